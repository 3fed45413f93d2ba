// The multi-detector tracker core over a scripted worker and an injected
// tracking model: the delay line, room and the face limit, misses, ids,
// box smoothing, reset and failures. The smoothing table's answers come
// from tools/gen_face_rule_tables.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <thread>

#include "sdk/log.h"
#include "sdk/track/multi_detector_tracker.h"
#include "support/fake_pace_clock.h"
#include "support/fakes.h"
#include "track_rule_tables.h"

namespace {

using namespace track_test;
using sdk::TrackedBox;
using sdk::TrackedFace;

struct Script {
    std::deque<sdk::WorkerResult> results;  // handed out by submit, then -1
    std::vector<int64_t> submitted;
    std::vector<uint64_t> submitted_heights;
    std::vector<std::vector<TrackedBox>> boxes;
    bool idle = true;
    bool fail = false;  // submit takes the frame, then raises an earlier step's failure
    int flushes = 0;
};

class ScriptedWorker final : public sdk::DetectorWorker {
public:
    explicit ScriptedWorker(Script& s) : m_s(s) {}
    sdk::WorkerResult submit(std::shared_ptr<const sdk::Image> f, int64_t id) override {
        m_s.submitted.push_back(id);
        m_s.submitted_heights.push_back(f->height());
        if (std::exchange(m_s.fail, false)) sdk::sdk_error(5, "detection failed");
        if (m_s.results.empty()) return {};
        sdk::WorkerResult r = m_s.results.front();
        m_s.results.pop_front();
        return r;
    }
    bool is_idle() override { return m_s.idle; }
    void flush() override { ++m_s.flushes; }
    void set_tracked_boxes(const std::vector<TrackedBox>& b) override { m_s.boxes.push_back(b); }
    int color_spaces() const override { return 1; }
    void set_duty_ratio(float) override {}
    void set_rate(float) override {}
    void wake() override {}

private:
    Script& m_s;
};

// The tracking model: keeps every face where it is, or moves it by move;
// scores it by score (by left edge), records the frames' heights.
struct Model {
    std::function<float(const TrackedBox&)> score = [](const TrackedBox&) { return 1.f; };
    int32_t move = 0;
    std::array<int32_t, 4> edges{};  // added to left, top, right, bottom
    // faces for which the model's landmarks collapse onto one point
    std::function<bool(const TrackedBox&)> collapse = [](const TrackedBox&) { return false; };
    std::vector<uint64_t> heights;
    bool fail = false;
};

std::unique_ptr<sdk::TrackingStep> step_of(Model& m) {
    auto run = [&m](const std::vector<sdk::LandmarkInput>& in) {
        if (m.fail) sdk::sdk_error(5, "tracking model failed");
        if (!in.empty() && in[0].image) m.heights.push_back(in[0].image->height());
        std::vector<sdk::ScoredLandmarkMap> out;
        for (const auto& i : in) {
            TrackedBox b = corner_box()(i.map);
            b.left += m.move + m.edges[0];
            b.top += m.edges[1];
            b.right += m.move + m.edges[2];
            b.bottom += m.edges[3];
            if (m.collapse(b)) b = {b.left, b.top, b.left, b.top};
            out.push_back({m.score(b), box_map(b)});
        }
        return out;
    };
    return sdk::make_scored_landmark_tracking_step(nullptr, run, corner_box_refusing_points());
}

sdk::ScoredLandmarkMap cand(const TrackedBox& b, float score = 1.f) { return {score, box_map(b)}; }

struct Rig {
    Script script;
    Model model;
    std::unique_ptr<sdk::MultiDetectorTracker> tracker;
    std::vector<std::vector<uint8_t>> pixels = std::vector<std::vector<uint8_t>>(64);

    explicit Rig(sdk::MultiDetectorSettings s) {
        tracker = std::make_unique<sdk::MultiDetectorTracker>(
                std::make_unique<ScriptedWorker>(script), step_of(model), s);
    }
    std::vector<TrackedFace> track(uint64_t h) {
        auto f = tagged_frame(pixels[h], h);
        return tracker->track(f.get());
    }
};

sdk::MultiDetectorSettings settings(int32_t ring = 0, int32_t max_faces = -1) {
    sdk::MultiDetectorSettings s;
    s.ring_size = ring;
    s.max_faces = max_faces;
    s.track_threshold = 0.5f;
    return s;
}

TEST(MultiDetectorTracker, ARingOfThreeDelaysByThreeFrames) {
    Rig r(settings(3));
    // the worker answers one submission behind, tagged with the frame's id
    r.script.results = {{-1, {}}, {0, {cand({10, 10, 50, 50})}}, {1, {}}, {2, {}}};
    for (uint64_t h = 1; h <= 3; ++h) EXPECT_TRUE(r.track(h).empty());
    EXPECT_EQ((std::vector<int64_t>{0, 1, 2}), r.script.submitted);
    std::vector<TrackedFace> out = r.track(4);
    EXPECT_EQ((std::vector<uint64_t>{1}), r.model.heights);  // the frame of call 1
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(10, out[0].box.left);
}

TEST(MultiDetectorTracker, ALateResultJoinsTheLeavingFrame) {
    Rig r(settings(2));
    r.track(1);
    r.track(2);
    r.track(3);                                               // frame_count 2
    r.script.results = {{0, {cand({10, 10, 50, 50})}}};       // older than the line
    EXPECT_EQ(1u, r.track(4).size());
}

// The frame of a call that failed in submit never entered the line: what
// the worker found in it belongs to no frame of the line.
TEST(MultiDetectorTracker, AResultForAFrameOfAFailedCallIsDropped) {
    Rig r(settings(2));
    r.track(1);
    r.track(2);                                  // ids 0 and 1 in the line
    r.script.fail = true;
    EXPECT_EQ(5, status_of([&] { r.track(3); }));  // frame 3 handed over as id 2
    EXPECT_EQ(2, r.script.submitted.back());
    r.script.results = {{2, {cand({10, 10, 50, 50})}}};  // found in frame 3
    EXPECT_TRUE(r.track(4).empty());             // frame 1 leaves: not frame 3's face
    EXPECT_EQ((std::vector<uint64_t>{}), r.model.heights);
    r.track(5);
    EXPECT_TRUE(r.tracker->tracks().empty());
}

TEST(MultiDetectorTracker, TheFaceLimitKeepsTheLargestCandidates) {
    Rig r(settings(0, 2));
    r.script.results = {{0, {cand({0, 0, 10, 10})}}};
    ASSERT_EQ(1u, r.track(1).size());
    r.script.results = {{0, {cand({100, 0, 120, 20}), cand({200, 0, 260, 60}), cand({300, 0, 330, 30})}}};
    std::vector<TrackedFace> out = r.track(2);
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(200, out[1].box.left);
    // no room: the worker is not given the frame
    const size_t n = r.script.submitted.size();
    r.track(3);
    EXPECT_EQ(n, r.script.submitted.size());
}

TEST(MultiDetectorTracker, ABusyWorkerIsNotGivenTheFrame) {
    Rig r(settings());
    r.script.idle = false;
    r.track(1);
    EXPECT_TRUE(r.script.submitted.empty());
}

TEST(MultiDetectorTracker, MissesAndRemoval) {
    Rig r(settings());
    r.model.score = [](const TrackedBox& b) { return b.left < 100 ? 0.2f : 1.f; };
    r.script.results = {{0, {cand({0, 0, 40, 40}), cand({200, 0, 240, 40})}}};
    // the new face scoring low has one_miss set: gone at once
    std::vector<TrackedFace> out = r.track(1);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(1u, out[0].id);
    // a confirmed track scoring low: kept for max_misses frames, unreported
    r.model.score = [](const TrackedBox&) { return 0.2f; };
    for (int k = 1; k <= 3; ++k) {
        EXPECT_TRUE(r.track(2).empty());
        ASSERT_EQ(1u, r.tracker->tracks().size());
        EXPECT_EQ(k, r.tracker->tracks()[0].miss_count);
    }
    r.track(2);
    EXPECT_TRUE(r.tracker->tracks().empty());
    EXPECT_TRUE(r.script.boxes.back().empty());  // the worker learns it
}

TEST(MultiDetectorTracker, NextIdPassesTheLargestId) {
    Rig r(settings());
    std::vector<sdk::ScoredLandmarkMap> c;
    for (int k = 0; k < 10; ++k) c.push_back(cand({k * 50, 0, k * 50 + 40, 40}));
    r.script.results = {{0, c}};
    r.model.score = [](const TrackedBox& b) { return b.left == 250 || b.left == 450 ? 1.f : 0.f; };
    std::vector<TrackedFace> out = r.track(1);
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(5u, out[0].id);
    EXPECT_EQ(9u, out[1].id);
    EXPECT_EQ(10u, r.tracker->next_id());
    EXPECT_TRUE(r.tracker->remove(5));
    EXPECT_FALSE(r.tracker->remove(5));
    EXPECT_EQ(10u, r.tracker->next_id());
}

TEST(MultiDetectorTracker, SortsByAreaOrScore) {
    // the largest scores lowest and the best is the smallest: every order
    // differs from the others
    const struct {
        int32_t mode;
        std::vector<int32_t> lefts;
    } cases[] = {{1, {100, 300, 0}}, {2, {0, 300, 100}}, {0, {300, 100, 0}},
                 {3, {300, 100, 0}}, {-1, {300, 100, 0}}};
    for (const auto& c : cases) {
        auto s = settings();
        s.sort_mode = c.mode;
        Rig r(s);
        r.model.score = [](const TrackedBox& b) {
            return b.left == 0 ? 0.9f : b.left == 300 ? 0.8f : 0.7f;
        };
        r.script.results = {
                {0, {cand({300, 0, 350, 50}), cand({100, 0, 200, 100}), cand({0, 0, 10, 10})}}};
        std::vector<int32_t> lefts;
        for (const TrackedFace& t : r.track(1)) lefts.push_back(t.box.left);
        EXPECT_EQ(c.lefts, lefts) << "sort mode " << c.mode;
    }
}

// Every band of the blend weights at its bound and one pixel below it, the
// corner and the width the distance is measured with, the jump rule when
// one axis or both leave the band around the stored centres, and the
// history's length.
TEST(MultiDetectorTracker, SmoothingTable) {
    for (const auto& c : track_rules::smooth_cases()) {
        auto s = settings();
        s.smooth_history = c.smooth_history;
        Rig r(s);
        const auto& f = c.first;
        r.script.results = {{0, {cand({f[0], f[1], f[2], f[3]})}}};
        ASSERT_EQ(1u, r.track(1).size()) << c.name;
        for (size_t k = 0; k < c.moves.size(); ++k) {
            r.model.edges = c.moves[k];
            std::vector<TrackedFace> out = r.track(2);
            ASSERT_EQ(1u, out.size()) << c.name;
            const TrackedBox& b = out[0].box;
            EXPECT_EQ(c.want[k], (track_rules::Box{b.left, b.top, b.right, b.bottom}))
                    << c.name << ", move " << k;
        }
    }
}

TEST(MultiDetectorTracker, ThresholdsAtTheirBounds) {
    const float below = std::nextafter(0.5f, 0.f);
    // a candidate at the detection threshold is taken, one below is not, a
    // score that is no number is
    {
        auto s = settings();
        s.detection_threshold = 0.5f;
        Rig r(s);
        r.script.results = {{0, {cand({0, 0, 10, 10}, 0.5f), cand({100, 0, 110, 10}, below),
                                 cand({200, 0, 210, 10}, std::nanf(""))}}};
        std::vector<int32_t> lefts;
        for (const TrackedFace& t : r.track(1)) lefts.push_back(t.box.left);
        EXPECT_EQ((std::vector<int32_t>{0, 200}), lefts);
    }
    // a new face scoring the track threshold is confirmed; one below it,
    // missed at once, is gone
    {
        Rig r(settings());
        r.model.score = [&](const TrackedBox& b) { return b.left == 0 ? 0.5f : below; };
        r.script.results = {{0, {cand({0, 0, 10, 10}), cand({100, 0, 110, 10})}}};
        std::vector<TrackedFace> out = r.track(1);
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(0, out[0].box.left);
        EXPECT_EQ(1u, r.tracker->tracks().size());
    }
    // the first new face has the id next_id itself: next_id passes it
    {
        Rig r(settings());
        r.script.results = {{0, {cand({0, 0, 10, 10})}}};
        ASSERT_EQ(1u, r.track(1).size());
        EXPECT_EQ(0u, r.tracker->tracks()[0].id);
        EXPECT_EQ(1u, r.tracker->next_id());
    }
}

TEST(MultiDetectorTracker, FaceLimitBounds) {
    // max_faces 0 is no limit: the worker gets every frame
    {
        Rig r(settings(0, 0));
        r.script.results = {{0, {cand({0, 0, 10, 10}), cand({100, 0, 110, 10})}}};
        ASSERT_EQ(2u, r.track(1).size());
        r.track(2);
        EXPECT_EQ(2u, r.script.submitted.size());
    }
    // as many candidates as there is room for: none is dropped and their
    // order (and so their ids) stays
    {
        Rig r(settings(0, 2));
        r.script.results = {{0, {cand({0, 0, 10, 10}), cand({100, 0, 200, 100})}}};
        std::vector<TrackedFace> out = r.track(1);
        ASSERT_EQ(2u, out.size());
        EXPECT_EQ(0, out[0].box.left);
        EXPECT_EQ(0u, out[0].id);
        EXPECT_EQ(1u, out[1].id);
    }
    // landmark areas are products of truncated spans: 10.9 x 10.9 counts
    // 100, below the 11 x 10 face
    {
        Rig r(settings(0, 1));
        sdk::LandmarkMap a, b;
        a.set(0, {0.f, 0.f});
        a.set(1, {10.9f, 10.9f});
        b.set(0, {100.f, 0.f});
        b.set(1, {111.f, 10.f});
        r.script.results = {{0, {{1.f, a}, {1.f, b}}}};
        std::vector<TrackedFace> out = r.track(1);
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(100, out[0].box.left);
    }
}

TEST(MultiDetectorTracker, SmoothingHoldsASteadyBox) {
    auto s = settings();
    s.smooth_history = 3;
    Rig r(s);
    r.script.results = {{0, {cand({100, 100, 300, 300})}}};
    r.track(1);
    r.model.move = 1;  // 1 pixel of a 200-pixel face: under 1 %
    std::vector<TrackedFace> out = r.track(2);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(100, out[0].box.left);
    EXPECT_EQ(300, out[0].box.right);
    r.model.move = 50;  // a real move: the new box
    out = r.track(3);
    EXPECT_GT(out[0].box.left, 140);
}

// Boxes near the ends of the i32 range: areas, centres and blends do not
// overflow.
TEST(MultiDetectorTracker, SortsAndSmoothsFarBoxes) {
    auto s = settings();
    s.sort_mode = 1;
    s.smooth_history = 3;
    Rig r(s);
    const int32_t far = 2147483520;  // the largest float below 2^31
    r.script.results = {{0, {cand({0, 0, 10, 10}), cand({-far, -far, far, far}),
                             cand({far - 400, far - 400, far, far})}}};
    std::vector<TrackedFace> out = r.track(1);
    ASSERT_EQ(3u, out.size());
    EXPECT_EQ(-far, out[0].box.left);  // the largest first
    r.model.move = 1;
    out = r.track(2);
    ASSERT_EQ(3u, out.size());
    EXPECT_EQ(far, out[0].box.right);  // under 1 % of the width: the stored box
    EXPECT_EQ(far, out[1].box.right);

    Rig one(settings(0, 1));  // the face limit weighs the landmark boxes
    one.script.results = {{0, {cand({0, 0, 10, 10}), cand({-far, -far, far, far})}}};
    out = one.track(1);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(-far, out[0].box.left);
}

TEST(MultiDetectorTracker, ResetEmptiesEverything) {
    Rig r(settings(2));
    r.script.results = {{-1, {}}, {0, {cand({10, 10, 50, 50})}}};
    r.track(1);
    r.track(2);
    ASSERT_EQ(1u, r.track(3).size());
    r.tracker->reset();
    EXPECT_EQ(1, r.script.flushes);
    EXPECT_TRUE(r.tracker->tracks().empty());
    EXPECT_EQ(0u, r.tracker->next_id());
    EXPECT_TRUE(r.track(4).empty());  // the line fills again
    EXPECT_EQ(0, r.script.submitted.back());
}

TEST(MultiDetectorTracker, AFailedStepFailsTheCallOnly) {
    Rig r(settings());
    r.script.results = {{0, {cand({10, 10, 50, 50})}}};
    ASSERT_EQ(1u, r.track(1).size());
    r.model.fail = true;
    EXPECT_EQ(5, status_of([&] { r.track(2); }));
    r.model.fail = false;
    EXPECT_EQ(1u, r.track(3).size());
}

TEST(MultiDetectorTracker, AFaceWithoutABoxIsLostAndTheOthersTrackOn) {
    sdk::LandmarkMap point;
    for (uint32_t tag = 0; tag < sdk::LandmarkMap::kSlotCount; ++tag) point.set(tag, {5.f, 5.f});
    EXPECT_EQ(10, status_of([&] { sdk::landmark_face_box()(point); }));

    Rig r(settings());
    r.script.results = {{0, {cand({10, 10, 50, 50}), cand({200, 10, 240, 50})}}};
    ASSERT_EQ(2u, r.track(1).size());
    // the second face leaves; the model's landmarks for it fall onto a point
    r.model.collapse = [](const TrackedBox& b) { return b.left >= 200; };
    for (uint64_t h = 2; h <= 4; ++h) {
        std::vector<TrackedFace> out;
        ASSERT_EQ(0, status_of([&] { out = r.track(h); })) << "frame " << h;
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(10, out[0].box.left);
    }
    // a candidate without a box is not taken either
    r.script.results = {{0, {cand({300, 10, 340, 50})}}};
    EXPECT_EQ(1u, r.track(5).size());
    EXPECT_EQ(1u, r.tracker->tracks().size());
}

TEST(MultiDetectorTracker, RefusesLongRings) {
    Script s;
    Model m;
    EXPECT_EQ(10, status_of([&] {
                  sdk::MultiDetectorTracker(std::make_unique<ScriptedWorker>(s), step_of(m),
                                            settings(sdk::kMaxRingSize + 1));
              }));
}

// Two threaded workers take turns with the caller's frames while wake-ups
// and pace changes come from other threads, and steps and the tracking
// model fail now and then: a frame the caller zeroes and frees as soon as
// track returns is never detected. The last ten frames come once the other
// threads stopped, each detected before the next (the workers rest on a
// fake pace clock after every step), so that ten detections are always seen.
TEST(MultiDetectorTracker, WorkersNeverReadAFrameAfterTrackReturns) {
    std::unique_ptr<sdk_test::FakePaceClock> clock;  // for the last frames
    auto state = std::make_shared<FakeDetection::State>();
    state->read_pixels = true;
    state->boxes = {rect(100, 100, 199, 199)};
    std::atomic<int> steps{0};
    state->during = [&] {
        if (++steps % 5 == 0) sdk::sdk_error(5, "detector failed");
    };
    std::vector<std::unique_ptr<sdk::DetectorWorker>> ws;
    for (int k = 0; k < 2; ++k)
        ws.push_back(sdk::make_threaded_worker(std::make_unique<FakeDetection>(state),
                                               std::make_unique<FakeRectLandmarks>(true),
                                               corner_box()));
    auto group = std::make_unique<sdk::DetectorWorkerGroup>(std::move(ws));
    sdk::DetectorWorker* workers = group.get();
    Model model;
    auto tracker = std::make_unique<sdk::MultiDetectorTracker>(std::move(group), step_of(model),
                                                               settings());
    std::atomic<bool> done{false};
    std::thread waker([&] {
        while (!done) {
            workers->wake();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::thread pacer([&] {
        for (int k = 0; !done; ++k) {
            workers->set_duty_ratio(k % 3 == 0 ? 0.5f : 1.f);
            workers->set_rate(k % 3 == 1 ? 400.f : 0.f);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    int failed = 0;
    auto track = [&](int value) {
        model.fail = value % 9 == 0;
        auto px = std::make_unique<std::vector<uint8_t>>(8 * 4, uint8_t(value));
        std::unique_ptr<sdk::Image> frame = sdk_test::image_over(px->data(), 8, 4);
        if (status_of([&] { tracker->track(frame.get()); }) != 0) ++failed;
        px->assign(px->size(), 0);
        frame.reset();
        px.reset();
    };
    constexpr int kFrames = 250, kLast = 10;
    for (int value = 1; value <= kFrames - kLast; ++value) {
        track(value);
        if (value % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(400));
    }
    done = true;
    waker.join();
    pacer.join();
    workers->set_duty_ratio(1.f);
    workers->set_rate(10.f);
    clock = std::make_unique<sdk_test::FakePaceClock>();
    workers->flush();  // no frame left waiting, no step running
    // nor a rest (the longest, a day, for a step timed across the change of
    // clocks)
    clock->advance(std::chrono::hours(48));
    clock->await_no_waiter();
    for (int value = kFrames - kLast + 1; value <= kFrames; ++value) {
        const size_t rests = clock->waits().size();
        track(value);
        clock->finish_wait(rests);
    }
    tracker.reset();
    EXPECT_GT(failed, 0);
    std::lock_guard<std::mutex> lock(state->mutex);
    std::vector<uint8_t> seen = state->first_pixels;
    EXPECT_GE(seen.size(), 10u);
    EXPECT_EQ(0, std::count(seen.begin(), seen.end(), 0));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen.end(), std::adjacent_find(seen.begin(), seen.end()));  // each frame once
    for (uint64_t h : state->heights) EXPECT_EQ(8u, h);
}

}  // namespace
