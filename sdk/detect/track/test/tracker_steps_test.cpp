// The tracking steps over real landmark networks through the tracker
// entries: the refining steps (fine-score, pose, extend, dense) against the
// score landmark step on the same drawn video, and networks whose runs fail.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "sdk/attribute/score_driver.h"
#include "sdk/entry.h"
#include "sdk/image/image.h"
#include "sdk/image/landmark.h"
#include "sdk/model/pack_reader.h"
#include "support/drawn_video.h"

namespace {

using namespace track_test;

using RecordCheck = std::function<void(const TrackRecord&)>;
using RecordHistory = std::vector<std::vector<TrackRecord>>;

// The records of every frame of the video, each checked while its
// pointers hold (until the next track).
RecordHistory track_records(const char* pack_name, const std::vector<std::unique_ptr<Frame>>& frames,
                            const RecordCheck& check) {
    std::vector<uint8_t> pack = tracker_pack(pack_name);
    Tracker t;
    EXPECT_EQ(0, VYN_make_tracker_context_from_memory(pack.data(), nullptr, &t.ctx));
    RecordHistory h;
    for (size_t k = 0; t.ctx && k < frames.size(); ++k) {
        const ResultList* r = nullptr;
        EXPECT_EQ(0, VYN_track_frame(t.ctx, frames[k]->image, &r));
        h.emplace_back(records(r), records(r) + r->count);
        for (const TrackRecord& rec : h.back()) check(rec);
    }
    return h;
}

void expect_no_extras(const TrackRecord& r) {
    EXPECT_EQ(0u, r.has_pose);
    const uint8_t zero[sizeof r.attributes] = {};
    EXPECT_EQ(0, std::memcmp(zero, r.attributes, sizeof zero));
}

void expect_pose(const TrackRecord& r) {
    EXPECT_EQ(1u, r.has_pose);
    EXPECT_NEAR(0.f, r.pose[0], 1e-3f);  // upright faces: no roll
    EXPECT_FLOAT_EQ(0.3f, r.pose[1]);
    EXPECT_FLOAT_EQ(-0.2f, r.pose[2]);
}

// The constant heads of the extend model (all but the segmentation).
void expect_extend_heads(const TrackRecord& r) {
    EXPECT_EQ(0u, r.has_pose);
    FaceAttributeTail t{};
    std::memcpy(&t, r.attributes, sizeof r.attributes);
    EXPECT_EQ(0x7FFFFu, t.head_mask);
    ASSERT_NE(nullptr, t.summary);
    ASSERT_NE(nullptr, t.landmark_occlusion);
    EXPECT_EQ(t.landmark_occlusion, t.summary->landmark_occlusion);
    EXPECT_EQ(0.125f, t.eye_closed[0]);
    EXPECT_EQ(0.875f, t.eye_closed[1]);
    EXPECT_NEAR(0.5f, t.pose[0], 1e-3f);  // less the crop's roll
    EXPECT_EQ(0.25f, t.pose[1]);
    EXPECT_EQ(-0.25f, t.pose[2]);
    EXPECT_EQ(0.25f, t.summary->pose[1]);
    EXPECT_EQ(0.375f, t.blurriness);
    EXPECT_EQ(33.f, t.age);
    EXPECT_EQ(0.8125f, t.mouth_open);
    EXPECT_EQ(2, t.mouth_occlusion_class);
    for (size_t b = 160; b < sizeof r.attributes; ++b) ASSERT_EQ(0, r.attributes[b]) << "byte " << b;
}

// The refining models predict what the score landmark model of the
// reference pack predicts (the mean shape moved by the same crop's
// centroid, the crop's brightness as the score): on the same video every
// step reports the reference's faces, ids, boxes and scores, plus its
// model's constant heads. The fine step's score model sees the crop of the
// refined landmarks (on the disc), the others the crop they refine from:
// its scores agree only roughly.
TEST(TrackingSteps, RefiningStepsPredictWhatTheirModelsDo) {
    const auto frames = draw_video(32);  // B gone from 24
    struct Case {
        const char* pack;
        const char* reference;  // the same rect step and engine, the score step
        const char* tracking_line;
        float score_tolerance;
        RecordCheck check;
    } cases[] = {
            {"trk_flags5", "trk_flags1", "tracking landmark: pose landmark\n", 1e-5f, expect_pose},
            {"trk_flags0", "trk_flags1", "tracking landmark: fine whole face score\n", 0.1f,
             expect_no_extras},
            {"trk_v2_code101", "trk_v2_code0", "tracking landmark: extend landmark\n", 1e-5f,
             expect_extend_heads},
            {"trk_v2_code2", "trk_v2_code0", "tracking landmark: dense landmark\n", 1e-5f,
             expect_no_extras},
    };
    std::map<std::string, RecordHistory> references;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pack);
        {
            std::vector<uint8_t> pack = tracker_pack(c.pack);
            Tracker t;
            ASSERT_EQ(0, VYN_make_tracker_context_from_memory(pack.data(), nullptr, &t.ctx));
            const char* text = nullptr;
            ASSERT_EQ(0, VYN_describe(t.ctx, &text));
            EXPECT_NE(nullptr, std::strstr(text, c.tracking_line)) << text;
        }
        auto it = references.find(c.reference);
        if (it == references.end())
            it = references.emplace(c.reference, track_records(c.reference, frames, expect_no_extras))
                         .first;
        const RecordHistory& want = it->second;
        const RecordHistory got = track_records(c.pack, frames, c.check);
        ASSERT_EQ(want.size(), got.size());
        size_t faces = 0;
        for (size_t k = 0; k < want.size(); ++k) {
            ASSERT_EQ(want[k].size(), got[k].size()) << "frame " << k;
            for (size_t i = 0; i < want[k].size(); ++i) {
                const TrackRecord &w = want[k][i], &g = got[k][i];
                EXPECT_EQ(w.track_id, g.track_id) << "frame " << k;
                EXPECT_NEAR(w.left, g.left, 1) << "frame " << k;
                EXPECT_NEAR(w.top, g.top, 1) << "frame " << k;
                EXPECT_NEAR(w.right, g.right, 1) << "frame " << k;
                EXPECT_NEAR(w.bottom, g.bottom, 1) << "frame " << k;
                EXPECT_NEAR(w.score, g.score, c.score_tolerance) << "frame " << k;
                EXPECT_GE(g.landmarks.count, 81u);  // the contour steps add derived points
                ++faces;
            }
        }
        EXPECT_GT(faces, 32u);
    }
}

// The fine-score step scores the faces on the landmarks it has just
// refined: each record's score is what the pack's score model gives for
// the record's landmarks on that frame.
TEST(TrackingSteps, FineScoreStepScoresTheRefinedLandmarks) {
    const auto frames = draw_video(32);
    std::vector<uint8_t> pack = tracker_pack("trk_flags0");
    auto reader = sdk::DefaultKeyPack::open_memory(pack.data());
    const DeviceOption cpu{VYN_DEVICE_CPU, VYN_DEFAULT_CPU_DEVICE, 0, 0, nullptr};
    std::unique_ptr<sdk::ScoreDriver> score =
            sdk::make_score_driver(*reader->model_stream(3), *reader->load_context(3, 0), cpu);
    Tracker t;
    ASSERT_EQ(0, VYN_make_tracker_context_from_memory(pack.data(), nullptr, &t.ctx));
    size_t faces = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        const ResultList* r = nullptr;
        ASSERT_EQ(0, VYN_track_frame(t.ctx, frames[k]->image, &r));
        const sdk::Image* image = sdk::image_of(frames[k]->image);
        for (uint64_t i = 0; i < r->count; ++i) {
            const TrackRecord& rec = records(r)[i];
            const std::vector<float> want = score->run({{sdk::landmark_map_of(rec.landmarks), image}});
            EXPECT_NEAR(want[0], rec.score, 1e-6f) << "frame " << k << " id " << rec.track_id;
            EXPECT_GE(rec.score, 0.3f);  // the track threshold: reported faces are seen
            ++faces;
        }
    }
    EXPECT_GT(faces, 32u);
}

// A network whose run fails in this build (a ConvBias node) in the
// tracking step (the caller's thread) or in the rect step (inline, on the
// detector workers' threads, on the IoU tracker's detection thread): a
// frame whose faces reach it fails with the engine's status and nothing
// escapes; frames without faces track, the other entries work, the next
// video fails the same way (nothing latched), and the context goes with its
// threads. The workers detect every frame before the next comes; an IoU
// tracker's frame is tracked again until its call collects a detection.
TEST(TrackingSteps, AFailingNetworkFailsTheFrame) {
    const auto frames = draw_video(8);
    Frame empty;
    draw_frame(empty, {}, 0);
    struct Case {
        const char* name;
        const char* pack;
        bool has_options;
        TrackerOptions options;
        Pace pace;
        bool iou;
    } cases[] = {
            {"tracking step", "trk_flags3_fails", false, {}, Pace::kFree, false},
            {"tracking step, threaded workers", "trk_flags3_fails", true, independent(2, 0),
             Pace::kStepPerFrame, false},
            {"rect step", "trk_flags3_rect_fails", false, {}, Pace::kFree, false},
            {"rect step, threaded workers", "trk_flags3_rect_fails", true, independent(2, 0),
             Pace::kStepPerFrame, false},
            {"rect step, IoU detection thread", "trk_iou_rect_fails", true, iou_options(),
             Pace::kFree, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int live = sdk::live_contexts();
        {
            std::vector<uint8_t> pack = tracker_pack(c.pack);
            sdk_test::FakePaceClock clock;
            const Pacing pacing{c.pace, &clock};
            Tracker t;
            ASSERT_EQ(0, VYN_make_tracker_context_from_memory(
                                 pack.data(), c.has_options ? &c.options : nullptr, &t.ctx));
            // One frame; the IoU tracker's until a call collects a detection
            // (which it says on standard output).
            auto track = [&](const Frame& f) {
                for (;;) {
                    const ResultList* r = nullptr;
                    int status = 0;
                    const std::string out = sdk_test::stdout_of(
                            [&] { status = track_paced(t.ctx, f, pacing, &r); });
                    if (status == 0) {
                        EXPECT_EQ(0u, r->count);
                    } else {
                        EXPECT_EQ(1, status);
                    }
                    if (!c.iou || out.find("recycled_thread wait util done.\n") != std::string::npos)
                        return status;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            };
            auto failures_of_video = [&] {
                start_pacing(t.ctx, pacing);
                int failed = 0;
                for (const auto& f : frames) failed += track(*f) != 0;
                return failed;
            };
            EXPECT_GE(failures_of_video(), c.has_options ? 2 : 4);
            // a failure still on its way comes with the first empty frames
            int status = 1;
            for (int k = 0; k < 4; ++k) status = track(empty);
            EXPECT_EQ(0, status);
            EXPECT_EQ(0, VYN_tracker_wake_up(t.ctx));
            EXPECT_EQ(0, VYN_set_tracker_detector_options(t.ctx, -1, nullptr));
            EXPECT_EQ(0, VYN_remove_track(t.ctx, 0));
            EXPECT_EQ(0, VYN_reset_tracker_context(t.ctx));
            EXPECT_GE(failures_of_video(), c.has_options ? 2 : 4);
        }
        EXPECT_EQ(live, sdk::live_contexts());
    }
}

}  // namespace
