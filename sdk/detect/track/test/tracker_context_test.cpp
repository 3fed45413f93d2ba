// The tracker contexts through the exported entries, over the kit's tracker
// packs and drawn videos: discs moving 4 pixels a frame, one entering and
// one leaving, followed by every kind and tracker type; the records, the
// options entries, the factory's errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "sdk/entry.h"
#include "sdk/landmark/landmark_drivers.h"
#include "sdk/model/pack_reader.h"
#include "sdk/track/multi_detector_tracker.h"
#include "sdk/track/tracker_context.h"
#include "support/drawn_video.h"
#include "support/sdk_test_support.h"

namespace {

using namespace track_test;
using Texts = std::vector<std::string>;

// One row of the suite. The fields from delay on feed run_video and check_following, so a row
// holds both the way to build a tracker and what its video must look like.
struct VideoCase {
    const char* name;
    const char* pack;
    // When false the factory gets a null options pointer and the row's options member is not read,
    // which is why those rows leave it as {}.
    bool has_options;
    TrackerOptions options;
    // Both numbers go to check_following unchanged. The delay is 0 except in the row with a ring
    // of 2, where it is 2.
    int delay, max_misses;
    Pace pace;
    // Left at its default by the rows that end at the pace; the iou row alone sets it.
    bool flicker = false;
};

// The fixture is empty because each run builds its own pack, clock and tracker, so no state passes
// from one row to the next.
class TrackerVideo : public ::testing::TestWithParam<VideoCase> {};

TEST_P(TrackerVideo, FollowsTheDiscs) {
    const VideoCase& c = GetParam();
    std::vector<uint8_t> pack = tracker_pack(c.pack);
    // The clock comes before the tracker on purpose: locals are destroyed in reverse order, so it
    // outlives t and is in place before the context is built.
    sdk_test::FakePaceClock clock;
    Tracker t;
    ASSERT_EQ(0, VYN_make_tracker_context_from_memory(pack.data(), c.has_options ? &c.options : nullptr,
                                                      &t.ctx));
    // The pack is a plain char pointer, so it is wrapped in a string to compare the text and not
    // the addresses. The third field is true for the trk_iou row alone.
    const Pacing pacing{c.pace, &clock, std::string(c.pack) == "trk_iou"};
    check_following(run_video(t.ctx, kFrames, pacing), c.delay, c.max_misses, c.flicker);
}

// The lambda at the end turns each row's name into the test's suffix. GoogleTest wants these
// suffixes unique and made of letters, digits and underscores, so a new row's name must keep to
// that.
INSTANTIATE_TEST_SUITE_P(
        Kinds, TrackerVideo,
        ::testing::Values(
                VideoCase{"defaults", "trk_flags3", false, {}, 0, 3, Pace::kFree},
                VideoCase{"type0", "trk_flags3", true, independent(2, 0), 0, 3, Pace::kStepPerFrame},
                VideoCase{"type0_ring2", "trk_flags3", true, independent(1, 2), 2, 3,
                          Pace::kStepPerFrame},
                VideoCase{"type1", "trk_flags3", true, shared_grid(2, 2, 2), 0, 3,
                          Pace::kStepPerFrame},
                VideoCase{"type2_grid", "trk_flags3", true, single(1, 2), 0, 3, Pace::kFree},
                VideoCase{"v2", "trk_v2_code0", false, {}, 0, 3, Pace::kFree},
                VideoCase{"rect", "trk_flags1", false, {}, 0, 3, Pace::kFree},
                VideoCase{"rect_type0", "trk_flags1", true, independent(2, 0), 0, 3,
                          Pace::kStepPerFrame},
                VideoCase{"fine_score", "trk_flags0", false, {}, 0, 3, Pace::kFree},
                VideoCase{"pose", "trk_flags5", false, {}, 0, 3, Pace::kFree},
                VideoCase{"v2_extend", "trk_v2_code101", false, {}, 0, 3, Pace::kFree},
                VideoCase{"v2_dense", "trk_v2_code2", false, {}, 0, 3, Pace::kFree},
                VideoCase{"iou", "trk_iou", true, iou_options(), 0, 4, Pace::kStepPerFrame, true}),
        [](const ::testing::TestParamInfo<VideoCase>& i) { return std::string(i.param.name); });

TEST(TrackerContext, RecordsAndDescription) {
    std::vector<uint8_t> pack = tracker_pack("trk_flags3");
    Tracker t;
    ASSERT_EQ(0, VYN_make_tracker_context_from_memory(pack.data(), nullptr, &t.ctx));
    const char* text = nullptr;
    ASSERT_EQ(0, VYN_describe(t.ctx, &text));
    EXPECT_STREQ("NMS threshold: 0.500000\ntrack threshold: 0.300000\ndetector: densebox\n"
                 "rect score landmark: rect score landmark\ntracking landmark: score landmark\n"
                 "detection threshold: 0.500000\n",
                 text);
    Frame f;
    // A single disc in an otherwise empty frame, so the count of 1 and the record at index 0 below
    // are unambiguous.
    draw_frame(f, {{{336, 240}, {0, 0}, 15}}, 0);
    const ResultList* r = nullptr;
    ASSERT_EQ(0, VYN_track_frame(t.ctx, f.image, &r));
    ASSERT_EQ(1u, r->count);
    const TrackRecord& rec = records(r)[0];
    // The first track of a fresh context gets id 0, so 0 is a valid id and can't be used to mean
    // no track.
    EXPECT_EQ(0, rec.track_id);
    EXPECT_GE(rec.landmarks.count, 81u);
    // Starts at 1 to compare each tag with the one before it. Strictly rising tags also rule out
    // duplicates.
    for (uint64_t i = 1; i < rec.landmarks.count; ++i)
        EXPECT_LT(rec.landmarks.tags[i - 1], rec.landmarks.tags[i]);
    EXPECT_EQ(0u, rec.has_pose);
    // The size is that of the record's attribute part: 4984 bytes of record less its offset 4696
    // gives 288. With no extend step in this pack the whole part must be zero bytes.
    const uint8_t zero[288] = {};
    EXPECT_EQ(0, std::memcmp(zero, rec.attributes, sizeof zero));
    // an empty frame: no faces (a track counts one miss and is not reported)
    draw_frame(f, {}, 0);
    ASSERT_EQ(0, VYN_track_frame(t.ctx, f.image, &r));
    EXPECT_EQ(0u, r->count);

    // A second tracker over a rect pack shows that the description follows the pack: it has a rect
    // landmark line and lacks the detection threshold line seen above. strstr looks for one line,
    // so the rest of the text is left open.
    std::vector<uint8_t> rect_pack = tracker_pack("trk_flags1");
    Tracker u;
    ASSERT_EQ(0, VYN_make_tracker_context_from_memory(rect_pack.data(), nullptr, &u.ctx));
    ASSERT_EQ(0, VYN_describe(u.ctx, &text));
    EXPECT_EQ(nullptr, std::strstr(text, "detection threshold: "));
    EXPECT_NE(nullptr, std::strstr(text, "rect landmark: "));
}

TEST(TrackerContext, NullArguments) {
    std::vector<uint8_t> pack = tracker_pack("trk_flags3");
    Tracker t;
    ASSERT_EQ(0, VYN_make_tracker_context_from_memory(pack.data(), nullptr, &t.ctx));
    Frame f;
    draw_frame(f, {}, 0);
    const ResultList* r = nullptr;
    // The status is checked inside the callable and the log line outside it. In these three calls
    // the other arguments are valid, so the name in the text can come from the one null pointer
    // alone.
    EXPECT_EQ(Texts{"SDK[ERR] null pointer: ctx"},
              sdk_test::sdk_texts_of([&] { EXPECT_EQ(3, VYN_track_frame(nullptr, f.image, &r)); }));
    EXPECT_EQ(Texts{"SDK[ERR] null pointer: frame"},
              sdk_test::sdk_texts_of([&] { EXPECT_EQ(3, VYN_track_frame(t.ctx, nullptr, &r)); }));
    EXPECT_EQ(Texts{"SDK[ERR] null pointer: result"},
              sdk_test::sdk_texts_of([&] { EXPECT_EQ(3, VYN_track_frame(t.ctx, f.image, nullptr)); }));
    EXPECT_EQ(3, VYN_tracker_wake_up(nullptr));
    EXPECT_EQ(3, VYN_remove_track(nullptr, 1));
    EXPECT_EQ(3, VYN_reset_tracker_context(nullptr));
    // The options are null too, but status 3 is due to the context: with a real context null
    // options are accepted, as the DetectorOptions and iou tests show.
    EXPECT_EQ(3, VYN_set_tracker_detector_options(nullptr, -1, nullptr));
    void* out = nullptr;
    // The pack and the output slot are required, while the null in the middle is the optional
    // options argument, which the successful call at the top of this test also leaves null.
    EXPECT_EQ(3, VYN_make_tracker_context_from_memory(nullptr, nullptr, &out));
    EXPECT_EQ(3, VYN_make_tracker_context_from_memory(pack.data(), nullptr, nullptr));
}

// The five tracker entries refuse another family's context and an image
// handed in the tracker's place: VYN_STATUS_WRONG_CONTEXT, nothing logged.
TEST(TrackerContext, OtherFamiliesAreTheWrongContext) {
    std::vector<uint8_t> rect_pack = tracker_pack("rect");
    Tracker rect;
    ASSERT_EQ(0, VYN_make_detector_rect_context_from_memory(rect_pack.data(), nullptr, &rect.ctx));
    Frame f;
    draw_frame(f, {{{336, 240}, {0, 0}, 15}}, 0);
    // Valid options, so that a refusal in the table below can be due to the context alone.
    const TrackerDetectorOptions d = whole_frame();
    const ResultList* r = nullptr;
    // Each lambda hides the entry's other arguments and takes just the context, so one loop can
    // drive them all. The null options row checks that the context is judged even when there are
    // no options to apply.
    const std::pair<const char*, std::function<int(void*)>> entries[] = {
            {"track", [&](void* c) { return VYN_track_frame(c, f.image, &r); }},
            {"options", [&](void* c) { return VYN_set_tracker_detector_options(c, -1, &d); }},
            {"null options", [&](void* c) { return VYN_set_tracker_detector_options(c, 0, nullptr); }},
            {"wake", [](void* c) { return VYN_tracker_wake_up(c); }},
            {"remove", [](void* c) { return VYN_remove_track(c, 0); }},
            {"reset", [](void* c) { return VYN_reset_tracker_context(c); }},
    };
    for (void* other : {rect.ctx, static_cast<void*>(f.image)}) {
        for (const auto& e : entries) {
            // The capture hands back the logged texts, so the status has to leave the lambda
            // through this variable.
            int status = -1;
            const Texts texts = sdk_test::sdk_texts_of([&] { status = e.second(other); });
            EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, status) << e.first;
            EXPECT_EQ(Texts{}, texts) << e.first;
        }
    }
    // The refused track calls must not write to the result pointer, so it still holds the null it
    // began with.
    EXPECT_EQ(nullptr, r);
    // the rect detector is unharmed
    const ResultList* rects = nullptr;
    EXPECT_EQ(0, VYN_detect_rect(rect.ctx, f.image, nullptr, &rects));
    // a context handed as the frame of a real tracker
    std::vector<uint8_t> pack = tracker_pack("trk_flags3");
    Tracker t;
    ASSERT_EQ(0, VYN_make_tracker_context_from_memory(pack.data(), nullptr, &t.ctx));
    int status = -1;
    EXPECT_EQ(Texts{}, sdk_test::sdk_texts_of([&] {
                  // The cast makes a detector context pass for an image at compile time, so the
                  // refusal has to come from a check at run time. Here the tracker is real and the
                  // frame argument is at fault.
                  status = VYN_track_frame(t.ctx, static_cast<const Image*>(rect.ctx), &r);
              }));
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, status);
    EXPECT_EQ(nullptr, r);
}

// A region with no pixel in the frame finds no faces with every grid, and
// tracking goes on: the same context finds the face once the region is the
// whole frame again.
TEST(TrackerContext, ARegionOutsideTheFrameFindsNoFaces) {
    std::vector<uint8_t> pack = tracker_pack("trk_flags3");
    struct Region {
        // Right and bottom are exclusive. The region 640 to 700 misses a frame 640 pixels wide,
        // whose last column is 639, and -50 to 0 stops just before column 0.
        int32_t left, top, right, bottom;
    };
    // The extremes of the type test the arithmetic: a region from kMin to kMax spans 2^32 - 1,
    // which does not fit in 32 signed bits, so its size can't be computed in the type of its
    // edges.
    constexpr int32_t kMin = INT32_MIN, kMax = INT32_MAX;
    const Region outside[] = {{700, 0, 900, 480},       {640, 0, 700, 480},
                              {0, 480, 640, 600},       {-300, -300, -100, -100},
                              {-50, 0, 0, 480},         {kMax - 1, 0, kMax, 480},
                              {kMin, kMin, kMin + 1, kMax}, {0, kMax - 1, 640, kMax}};
    // A single cell, a square and both one-line shapes. With the eight regions this makes 32
    // combinations, each with a context of its own.
    const std::pair<uint64_t, uint64_t> grids[] = {{1, 1}, {2, 2}, {1, 3}, {3, 1}};
    Frame f;
    draw_frame(f, {{{336, 240}, {0, 0}, 15}}, 0);
    for (const auto& g : grids) {
        for (const Region& o : outside) {
            SCOPED_TRACE(::testing::Message() << g.first << "x" << g.second << " grid, region ("
                                              << o.left << "," << o.top << ")-(" << o.right << ","
                                              << o.bottom << ")");
            const TrackerOptions options = single(g.first, g.second);
            Tracker t;
            ASSERT_EQ(0, VYN_make_tracker_context_from_memory(pack.data(), &options, &t.ctx));
            // Starts from the whole-frame options so that only the four edges differ from a
            // setting that finds the face.
            TrackerDetectorOptions d = whole_frame();
            d.roi_left = o.left;
            d.roi_top = o.top;
            d.roi_right = o.right;
            d.roi_bottom = o.bottom;
            ASSERT_EQ(0, VYN_set_tracker_detector_options(t.ctx, -1, &d));
            const ResultList* r = nullptr;
            // Six frames cover a full round for the largest grid: 2 x 2 gives four cells and one
            // full pass, five calls, and the sixth begins the next round.
            for (int k = 0; k < 6; ++k) {
                ASSERT_EQ(0, VYN_track_frame(t.ctx, f.image, &r)) << "frame " << k;
                EXPECT_EQ(0u, r->count) << "frame " << k;
            }
            // within one round of the cells, the widest region as the whole frame
            d.roi_left = d.roi_top = kMin;
            d.roi_right = d.roi_bottom = kMax;
            // Changes the region on the live context that has just seen six frames without a face,
            // since the point is that it recovers without being rebuilt or reset.
            ASSERT_EQ(0, VYN_set_tracker_detector_options(t.ctx, -1, &d));
            uint64_t found = 0;
            // The bound is inclusive to leave room for the full pass after the cells: 2 x 2 allows
            // five calls, 1 x 1 two. The loop stops at the first frame with a face, because which
            // cell sees it depends on the grid.
            for (uint64_t k = 0; k <= g.first * g.second && !found; ++k) {
                ASSERT_EQ(0, VYN_track_frame(t.ctx, f.image, &r));
                found = r->count;
            }
            EXPECT_EQ(1u, found);
        }
    }
}

// The index rule depends on the tracker type. Separate detectors take -1 or an index below their
// count, so a count of 2 accepts -1, 0 and 1; the shared grid takes -1 alone; the single type
// accepts 0.
TEST(TrackerContext, DetectorOptions) {
    std::vector<uint8_t> pack = tracker_pack("trk_flags3");
    struct Case {
        const char* name;
        TrackerOptions options;
        int32_t index;
        int status;
        // Null here means that nothing may be logged, a stricter reading than in FactoryErrors.
        const char* text;
    } cases[] = {
            {"type0 -2", independent(2, 0), -2, 7, "SDK[ERR] Error[7] detector index is out of range"},
            {"type0 count", independent(2, 0), 2, 7, "SDK[ERR] Error[7] detector index is out of range"},
            {"type0 1", independent(2, 0), 1, 0, nullptr},
            {"type0 -1", independent(2, 0), -1, 0, nullptr},
            {"type1 0", shared_grid(2, 1, 1), 0, 7,
             "SDK[ERR] Error[7] detector index must be -1 for grid use"},
            {"type1 -1", shared_grid(2, 1, 1), -1, 0, nullptr},
            {"type2 0", single(1, 1), 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tracker t;
        ASSERT_EQ(0, VYN_make_tracker_context_from_memory(pack.data(), &c.options, &t.ctx));
        TrackerDetectorOptions d = whole_frame();
        d.rate = 5.f;
        const Texts texts = sdk_test::sdk_texts_of(
                [&] { EXPECT_EQ(c.status, VYN_set_tracker_detector_options(t.ctx, c.index, &d)); });
        EXPECT_EQ(c.text ? Texts{c.text} : Texts{}, texts);
        // The index is judged before the options matter: null options give the same status as real
        // ones, 7 for a bad index and 0 for a good one.
        EXPECT_EQ(c.status, VYN_set_tracker_detector_options(t.ctx, c.index, nullptr));
        EXPECT_EQ(0, VYN_tracker_wake_up(t.ctx));
        // the context stays usable
        Frame f;
        draw_frame(f, kDiscs, 0);
        const ResultList* r = nullptr;
        EXPECT_EQ(0, VYN_track_frame(t.ctx, f.image, &r));
    }
}

TEST(TrackerContext, IouOptionsWakeRemoveReset) {
    // The interval is 1000 ms divided by the rate, so 4 jobs a second give 250 ms.
    EXPECT_EQ(250u, sdk::iou_job_ms_of_rate(4.f));
    // A zero rate has no finite interval and gives the largest value. The tiny rate below would
    // need 1e33 ms, far above the 1.8e19 that 64 bits hold, and ends at the same limit.
    EXPECT_EQ(UINT64_MAX, sdk::iou_job_ms_of_rate(0.f));
    EXPECT_EQ(UINT64_MAX, sdk::iou_job_ms_of_rate(1e-30f));
    // A negative rate would give -500 ms. The result is unsigned, so it is held at 0 instead of
    // being converted.
    EXPECT_EQ(0u, sdk::iou_job_ms_of_rate(-2.f));
    std::vector<uint8_t> pack = tracker_pack("trk_iou");
    sdk_test::FakePaceClock clock;
    Tracker t;
    const TrackerOptions o = iou_options();
    ASSERT_EQ(0, VYN_make_tracker_context_from_memory(pack.data(), &o, &t.ctx));
    // The iou tracker does not judge the index: 99 and, below, -7 both return 0, where the other
    // types could answer 7.
    EXPECT_EQ(0, VYN_set_tracker_detector_options(t.ctx, 99, nullptr));
    TrackerDetectorOptions d = whole_frame();
    d.rate = 1000.f;  // min_job_ms 1
    EXPECT_EQ(0, VYN_set_tracker_detector_options(t.ctx, -7, &d));
    EXPECT_EQ(0, VYN_tracker_wake_up(t.ctx));
    // Uses the same pace and flag as the iou row of the video suite, so the fake clock drives the
    // timing and the outcome does not hang on the machine's speed.
    History h = run_video(t.ctx, 20, {Pace::kStepPerFrame, &clock, true});
    // Must be an ASSERT, since the first track of the last frame is read below.
    ASSERT_FALSE(h.back().empty());
    // Removing an id that no track has is not an error.
    EXPECT_EQ(0, VYN_remove_track(t.ctx, 12345));
    // The sum has the same low 32 bits as a live track's id, so the two differ only if the whole
    // 64 bits are kept.
    EXPECT_EQ(0, VYN_remove_track(t.ctx, h.back()[0].id + (int64_t(1) << 32)));  // 64-bit ids
    EXPECT_EQ(0, VYN_reset_tracker_context(t.ctx));
}

TEST(TrackerContext, MultiRemoveAndReset) {
    std::vector<uint8_t> pack = tracker_pack("trk_flags3");
    Tracker t;
    ASSERT_EQ(0, VYN_make_tracker_context_from_memory(pack.data(), nullptr, &t.ctx));
    Frame f;
    draw_frame(f, {{{336, 240}, {0, 0}, 15}}, 0);
    const ResultList* r = nullptr;
    ASSERT_EQ(0, VYN_track_frame(t.ctx, f.image, &r));
    ASSERT_EQ(1u, r->count);
    const int64_t id = records(r)[0].track_id;
    // An unknown id returns 0 and changes nothing: the next frame still reports the face under its
    // old id.
    EXPECT_EQ(0, VYN_remove_track(t.ctx, id + 100));
    ASSERT_EQ(0, VYN_track_frame(t.ctx, f.image, &r));
    ASSERT_EQ(1u, r->count);
    EXPECT_EQ(id, records(r)[0].track_id);
    EXPECT_EQ(0, VYN_remove_track(t.ctx, id));
    // the worker learns the new track set in the next call: one frame
    // without the face, then it is found again with a new id
    ASSERT_EQ(0, VYN_track_frame(t.ctx, f.image, &r));
    EXPECT_EQ(0u, r->count);
    ASSERT_EQ(0, VYN_track_frame(t.ctx, f.image, &r));
    ASSERT_EQ(1u, r->count);
    // A removed id is not handed out again. The counter goes on, so the same disc comes back as id
    // + 1.
    EXPECT_EQ(id + 1, records(r)[0].track_id);
    // Reset drops the tracks as a removal does, again at the cost of one frame without the face,
    // but it also sets the id counter back to 0.
    EXPECT_EQ(0, VYN_reset_tracker_context(t.ctx));
    ASSERT_EQ(0, VYN_track_frame(t.ctx, f.image, &r));
    EXPECT_EQ(0u, r->count);
    ASSERT_EQ(0, VYN_track_frame(t.ctx, f.image, &r));
    ASSERT_EQ(1u, r->count);
    EXPECT_EQ(0, records(r)[0].track_id);  // ids start again
}

TEST(TrackerContext, FactoryErrors) {
    struct Case {
        const char* pack;
        bool has_options;
        TrackerOptions options;
        int status;
        // Null means that the text is not compared, not that the log must be empty; the status is
        // checked in either case.
        const char* text;  // the logged line, or null
    };
    // Valid options with the type alone changed, so nothing else in them can cause the error.
    TrackerOptions type3 = single(1, 1);
    type3.tracker_type = 3;
    // One above the largest ring, with a valid detector count.
    TrackerOptions ring = independent(1, sdk::kMaxRingSize + 1);
    // The options rows sit just outside their limits. A detector count must lie from 1 to 16, the
    // number of option slots in the struct, so 0 and 17 are refused; the shared grid row has a 0
    // among otherwise small counts.
    const Case cases[] = {
            {"trk_blank", false, {}, 4, "SDK[ERR] Error[4] unknown config: ctx/tracker/multidet "},
            {"trk_flags3", true, type3, 8, "SDK[ERR] Error[8] unknown tracker type: 3"},
            {"trk_v2_code12", false, {}, 4, "SDK[ERR] Error[4] unkown lmk score type"},
            {"trk_v2_code3", false, {}, 4, "SDK[ERR] Error[4] unkown lmk refiner type"},
            {"trk_v2_code_neg", false, {}, 4, nullptr},
            {"trk_flags4", false, {}, 4, nullptr},
            // score landmark models where the pose, fine and extend drivers read
            {"trk_flags5_wrong_kind", false, {}, 5, nullptr},
            {"trk_flags0_wrong_kind", false, {}, 5, nullptr},
            {"trk_v2_code101_wrong_kind", false, {}, 5, nullptr},
            {"trk_wrong_kind", false, {}, 5, nullptr},
            {"trk_flags3", true, independent(0, 0), 10, nullptr},
            {"trk_flags3", true, independent(17, 0), 10, nullptr},
            {"trk_flags3", true, shared_grid(1, 0, 1), 10, nullptr},
            {"trk_flags3", true, ring, 10, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pack);
        std::vector<uint8_t> pack = tracker_pack(c.pack);
        // A recognisable non-null value that is compared but not dereferenced. A failed build must
        // leave the caller's pointer as it was, and starting from null could not tell that from a
        // write of null.
        void* out = reinterpret_cast<void*>(0x5a5a);
        // Taken before the call, so the comparison after it shows that a build that fails halfway
        // leaves no context counted as live.
        const int live = sdk::live_contexts();
        const Texts texts = sdk_test::sdk_texts_of([&] {
            EXPECT_EQ(c.status, VYN_make_tracker_context_from_memory(
                                        pack.data(), c.has_options ? &c.options : nullptr, &out));
        });
        EXPECT_EQ(reinterpret_cast<void*>(0x5a5a), out);
        EXPECT_EQ(live, sdk::live_contexts());
        if (c.text) {
            EXPECT_EQ(Texts{c.text}, texts);
        }
    }
}

// "/v2" code 101 (the hundreds ignored): the extend step, here a stand-in
// over the pack's score landmark model, fills the attribute part.
TEST(TrackerContext, ExtendStepFillsTheAttributePart) {
    std::vector<uint8_t> pack = tracker_pack("trk_v2_code101_wrong_kind");
    // Starts from the default makers and replaces the extend step alone, so the rest of the
    // pipeline is the ordinary one.
    sdk::StageMakers makers = sdk::default_stage_makers();
    makers.extend = [](sdk::InputStream& s, sdk::LoadContext& c, const DeviceOption& d, uint64_t,
                       uint64_t, bool one_face) {
        // This pack has a score landmark model where the extend step reads, and the default maker
        // refuses it with status 5. Reading it with the matching driver lets the build go on.
        std::shared_ptr<sdk::ScoreLandmarkDriver> driver(sdk::make_score_landmark_driver(s, c, d, one_face));
        sdk::ExtendStage stage;
        stage.driver = driver;
        // The lambda shares ownership of the driver, which therefore lives as long as the
        // callable, and the shared pointer keeps the callable copyable.
        stage.run = [driver](const std::vector<sdk::LandmarkInput>& in) {
            std::vector<sdk::ExtendedFace> out;
            for (sdk::ScoredLandmarkMap& m : driver->run(in)) {
                sdk::ExtendedFace f;
                f.score = m.score;
                f.map = std::move(m.map);
                f.attributes.head_mask = VYN_HEAD_EYE_CLOSED | VYN_HEAD_POSE;
                // The values lie in the order eye closed (two), then pose (three). Hence the
                // checks below: eye_closed[1] is 0.5, pose[1] is 0.125 and pose[2] is 0.375, each
                // unlike its neighbours so that a shift would show.
                const float v[5] = {0.25f, 0.5f, 0.f, 0.125f, 0.375f};
                std::memcpy(f.attributes.values.data(), v, sizeof v);
                out.push_back(std::move(f));
            }
            return out;
        };
        return stage;
    };
    auto reader = sdk::DefaultKeyPack::open_memory(pack.data());
    // Calls the C++ factory directly, because the exported entry takes no stage makers.
    std::unique_ptr<sdk::TrackerContext> ctx = sdk::make_tracker_context(*reader, nullptr, makers);
    ASSERT_TRUE(ctx->ready());
    Frame f;
    draw_frame(f, {{{336, 240}, {0, 0}, 15}}, 0);
    const ResultList* r = ctx->track(*sdk::image_of(f.image));
    ASSERT_EQ(1u, r->count);
    FaceAttributeTail tail{};
    // The record holds the attributes as raw bytes, so they are copied into the typed struct
    // before any field is read.
    std::memcpy(&tail, records(r)[0].attributes, sizeof records(r)[0].attributes);
    EXPECT_EQ(uint32_t(VYN_HEAD_EYE_CLOSED | VYN_HEAD_POSE), tail.head_mask);
    // The copy carries the summary's address and not its contents. An ASSERT guards the reads
    // through it below, which happen while the context and its result are still alive.
    ASSERT_NE(nullptr, tail.summary);
    EXPECT_EQ(VYN_HEAD_EYE_CLOSED | VYN_HEAD_POSE, tail.summary->mask);
    EXPECT_FLOAT_EQ(0.5f, tail.eye_closed[1]);
    EXPECT_FLOAT_EQ(0.125f, tail.pose[1]);
    EXPECT_FLOAT_EQ(0.375f, tail.summary->pose[2]);
}

// Pins sizes and offsets because callers of the exported entries hand over and read these structs
// as raw memory; a moved field would be misread without any error.
TEST(TrackerContext, RecordLayout) {
    EXPECT_EQ(40u, sizeof(TrackerDetectorOptions));
    EXPECT_EQ(1104u, sizeof(TrackerOptions));
    EXPECT_EQ(4984u, sizeof(TrackRecord));
    EXPECT_EQ(28u, offsetof(TrackerDetectorOptions, duty_ratio));
    EXPECT_EQ(8u, offsetof(TrackerOptions, device_option));
    EXPECT_EQ(32u, offsetof(TrackerOptions, config.independent.detector_count));
    EXPECT_EQ(40u, offsetof(TrackerOptions, config.independent.detector_device_options));
    // 40 plus sixteen device options of 24 bytes is 424. Sixteen detector options of 40 bytes then
    // lead to max_misses at 1064.
    EXPECT_EQ(424u, offsetof(TrackerOptions, config.independent.detector_options));
    EXPECT_EQ(1064u, offsetof(TrackerOptions, config.independent.max_misses));
    EXPECT_EQ(1072u, offsetof(TrackerOptions, config.independent.max_faces));
    EXPECT_EQ(424u, offsetof(TrackerOptions, config.shared_grid.grid_options));
    // The shared grid has one set of options where the independent layout has sixteen: 424 + 40 =
    // 464. The same field thus sits at another offset for each tracker type, and must be read
    // through the member that matches the type.
    EXPECT_EQ(464u, offsetof(TrackerOptions, config.shared_grid.max_misses));
    EXPECT_EQ(472u, offsetof(TrackerOptions, config.shared_grid.grid_rows));
    EXPECT_EQ(488u, offsetof(TrackerOptions, config.shared_grid.max_faces));
    EXPECT_EQ(72u, offsetof(TrackerOptions, config.single.max_misses));
    EXPECT_EQ(80u, offsetof(TrackerOptions, config.single.grid_rows));
    EXPECT_EQ(96u, offsetof(TrackerOptions, config.single.max_faces));
    EXPECT_EQ(40u, offsetof(TrackerOptions, config.iou.roi_left_top));
    EXPECT_EQ(64u, offsetof(TrackerOptions, config.iou.orientation));
    EXPECT_EQ(72u, offsetof(TrackerOptions, config.iou.min_job_ms));
    EXPECT_EQ(88u, offsetof(TrackerOptions, config.iou.det_width));
    // The fields common to the types follow the longest configuration, whose last field is at 1072
    // and takes 8 bytes.
    EXPECT_EQ(1080u, offsetof(TrackerOptions, one_face_at_a_time));
    EXPECT_EQ(1088u, offsetof(TrackerOptions, smooth_history));
    EXPECT_EQ(1096u, offsetof(TrackerOptions, sort_mode));
    EXPECT_EQ(32u, offsetof(TrackRecord, landmarks));
    // The tail has no gaps: a 4-byte flag at 4680, a 12-byte pose at 4684, then 288 bytes of
    // attributes from 4696 to the end at 4984.
    EXPECT_EQ(4680u, offsetof(TrackRecord, has_pose));
    EXPECT_EQ(4684u, offsetof(TrackRecord, pose));
    EXPECT_EQ(4696u, offsetof(TrackRecord, attributes));
}

}  // namespace
