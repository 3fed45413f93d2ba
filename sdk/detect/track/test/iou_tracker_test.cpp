// The IoU tracker over injected models: the background detection's pace
// (on a fake pace clock) and hand-over, reset and remove, failures, and the
// confidence rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "sdk/log.h"
#include "sdk/track/iou_tracker.h"
#include "support/fake_pace_clock.h"
#include "support/fakes.h"
#include "support/frame_copy_hooks.h"
#include "support/sdk_test_support.h"

namespace {

using namespace track_test;
using namespace std::chrono_literals;
using sdk_test::FakePaceClock;
using sdk_test::ms_of;
using State = FakeDetection::State;

// A tracker call: its status, and whether it started a detection (the
// recycled thread's start line).
struct Call {
    int status = 0;
    bool started = false;
};

// The tracker prints the recycled thread's lines on every call that moves
// the thread: each call runs with standard output captured, outside the
// test's assertions.
struct Rig {
    std::shared_ptr<State> state = std::make_shared<State>();
    float landmark_score = 0.9f;
    int32_t collapse_from = INT32_MAX;  // the score model's landmarks fall onto a point from here
    bool score_fails = false;
    std::unique_ptr<sdk::IouTracker> tracker;
    std::string created;  // what construction printed
    std::vector<uint8_t> px;

    explicit Rig(uint64_t min_job_ms) {
        state->boxes = {rect(100, 100, 199, 199, 0.8f)};
        auto score = [this](const std::vector<sdk::LandmarkInput>& in) {
            if (score_fails) sdk::sdk_error(5, "score model failed");
            std::vector<sdk::ScoredLandmarkMap> out;
            for (const auto& i : in) {
                sdk::TrackedBox b = corner_box()(i.map);
                if (b.left >= collapse_from) b = {b.left, b.top, b.left, b.top};
                out.push_back({landmark_score, box_map(b)});
            }
            return out;
        };
        created = sdk_test::stdout_of([&] {
            tracker = std::make_unique<sdk::IouTracker>(
                    std::make_unique<FakeDetection>(state), std::make_unique<FakeRectLandmarks>(true),
                    score, corner_box_refusing_points(), min_job_ms, 4, 0.5f);
        });
    }
    ~Rig() {
        sdk_test::stdout_of([&] { tracker.reset(); });
    }
    Call call(const sdk::Image* frame) {
        Call c;
        const std::string out =
                sdk_test::stdout_of([&] { c.status = status_of([&] { m_out = tracker->track(frame); }); });
        c.started = out.find("recycled_thread start.\n") != std::string::npos;
        return c;
    }
    // A call on a small frame that must not fail.
    std::vector<sdk::TrackedFace> track() {
        auto f = tagged_frame(px, 8);
        EXPECT_EQ(0, call(f.get()).status);
        return m_out;
    }
    void reset() {
        sdk_test::stdout_of([&] { tracker->reset(); });
    }
    int detections() { return state->calls_so_far(); }
    std::vector<double> starts_ms() { return state->starts(); }
    // Tracks frames until a face is reported.
    std::vector<sdk::TrackedFace> track_until_reported() {
        for (;;) {
            std::vector<sdk::TrackedFace> out = track();
            if (!out.empty()) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    std::vector<sdk::TrackedFace> m_out;
};

TEST(IouTracker, DetectsInTheBackgroundAndReportsConfirmedFaces) {
    Rig r(0);
    EXPECT_EQ("default recycled_thread created.\n", r.created);
    EXPECT_TRUE(r.track().empty());  // the first call starts a detection
    std::vector<sdk::TrackedFace> out = r.track_until_reported();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(1u, out[0].id);
    EXPECT_FLOAT_EQ(0.8f, out[0].score);  // the detection's score
    EXPECT_EQ(100, out[0].box.left);
    EXPECT_EQ(199, out[0].box.right);
    EXPECT_TRUE(out[0].one_miss);
    // not confident: matched, kept, not reported
    r.landmark_score = 0.4f;
    EXPECT_TRUE(r.track().empty());
    EXPECT_EQ(1u, r.tracker->associator().tracks().size());
    EXPECT_EQ(0, r.tracker->associator().tracks()[0]->miss_count);
}

// A pause over the steady clock ends by itself: detections go on and the
// face is reported (order and counts only).
TEST(IouTracker, PausesOverTheSteadyClockEnd) {
    Rig r(2);
    ASSERT_EQ(1u, r.track_until_reported().size());
    const int before = r.detections();
    while (r.detections() < before + 2) {
        r.track();
        std::this_thread::yield();
    }
    EXPECT_EQ(1u, r.tracker->associator().tracks().size());  // the same face, tracked on
}

TEST(IouTracker, AFaceWithoutABoxIsNotObserved) {
    Rig r(0);
    r.state->boxes = {rect(100, 100, 199, 199, 0.8f), rect(300, 100, 399, 199, 0.8f)};
    r.collapse_from = 300;
    std::vector<sdk::TrackedFace> out = r.track_until_reported();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(100, out[0].box.left);
}

// Tracks until the first detection's pause begins or the next detection
// starts, whichever the tracker does.
void track_until_paused_or_next(Rig& r, FakePaceClock& clock) {
    while (clock.waits().empty() && r.detections() < 2) {
        r.track();
        std::this_thread::yield();
    }
}

// A detection lasting `detect` on the pace clock (the fake detection moves
// it) pauses for the rest of min_job_ms, counted in whole milliseconds
// truncated, so that the next one starts min_job_ms or more after it.
TEST(IouTracker, ADetectionLastsAtLeastMinJobMs) {
    struct Case {
        uint64_t min_job_ms;
        std::chrono::microseconds detect, pause;  // pause 0: none
    } cases[] = {
            {32, 10ms, 22ms},     {32, 10500us, 22ms}, {32, 31999us, 1ms}, {32, 0us, 32ms},
            {32, 32ms, 0us},      {32, 40ms, 0us},     {0, 0us, 0us},      {1, 0us, 1ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.min_job_ms << " ms, detection " << c.detect.count()
                                        << " us");
        FakePaceClock clock;
        Rig r(c.min_job_ms);
        r.state->during = [&clock, d = c.detect] { clock.advance(d); };
        r.track();
        track_until_paused_or_next(r, clock);
        const std::vector<FakePaceClock::Wait> waits = clock.waits();
        if (c.pause == 0us) {
            EXPECT_TRUE(waits.empty());
        } else {
            ASSERT_EQ(1u, waits.size());
            EXPECT_EQ(c.pause, waits[0].deadline - waits[0].begun);
            EXPECT_NEAR(r.starts_ms()[0] + double(c.detect.count()) / 1000., ms_of(waits[0].begun),
                        1e-6);
            // the result waits for the pause: no call collects it
            r.track();
            EXPECT_EQ(1, r.detections());
            clock.advance(c.pause);
        }
        while (r.detections() < 2) {
            r.track();
            std::this_thread::yield();
        }
        const std::vector<double> starts = r.starts_ms();
        EXPECT_NEAR(double((c.detect + c.pause).count()) / 1000., starts[1] - starts[0], 1e-6);
        EXPECT_GE(starts[1] - starts[0], double(c.min_job_ms));
    }
}

// The job copies the frame beside the call, which returns only once the
// copy is made, on every way out (failing detections and score model too):
// what the caller writes into the frame afterwards, or freeing it, is never
// seen by a detection. Past frame 120 every frame is tracked until its call
// starts a detection, so that twelve detections are always seen.
TEST(IouTracker, ADetectionSeesTheFrameAsTheCallHadIt) {
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing);
        Rig r(0);
        r.state->read_pixels = true;
        std::atomic<int> calls{0};
        if (failing)
            r.state->during = [&] {
                if (++calls % 3 == 0) sdk::sdk_error(5, "detector failed");
            };
        int failed = 0;
        for (int value = 1; value <= 120 || r.detections() < 12; ++value) {
            ASSERT_LE(value, 250);
            Call c;
            do {
                auto px = std::make_unique<std::vector<uint8_t>>(8 * 4, uint8_t(value));
                std::unique_ptr<sdk::Image> frame = sdk_test::image_over(px->data(), 8, 4);
                r.score_fails = failing && value % 4 == 0;
                c = r.call(frame.get());
                if (c.status != 0) ++failed;
                px->assign(px->size(), 0);
                frame.reset();
                px.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } while (value > 120 && !c.started);
        }
        r.reset();  // the last detection over
        EXPECT_EQ(failing, failed > 0);
        std::lock_guard<std::mutex> lock(r.state->mutex);
        // the frames of the calls that started a detection, in order
        const std::vector<uint8_t>& seen = r.state->first_pixels;
        EXPECT_GE(seen.size(), 12u);
        EXPECT_EQ(seen.end(),
                  std::adjacent_find(seen.begin(), seen.end(), std::greater_equal<uint8_t>()));
        EXPECT_EQ(0, std::count(seen.begin(), seen.end(), 0));
    }
}

// min_job_ms counts from the job's copy of the frame (a big one here, whose
// copy takes 500 ms on the pace clock), as it would from a copy made by the
// caller.
TEST(IouTracker, MinJobMsLeavesOutTheFrameCopy) {
    FakePaceClock clock;
    Rig r(60);
    std::vector<uint8_t> px(size_t(3000) * 3000, 1);
    std::unique_ptr<sdk::Image> big = sdk_test::image_over(px.data(), 3000, 3000);
    g_copy_clock = &clock;
    const Call c = r.call(big.get());
    g_copy_clock = nullptr;
    ASSERT_EQ(0, c.status);
    ASSERT_TRUE(c.started);
    track_until_paused_or_next(r, clock);
    EXPECT_EQ(1, r.detections());  // the first pauses
    const std::vector<FakePaceClock::Wait> waits = clock.waits();
    ASSERT_EQ(1u, waits.size());
    EXPECT_EQ(60ms, waits[0].deadline - waits[0].begun);
    EXPECT_NEAR(r.starts_ms()[0], ms_of(waits[0].begun), 1e-6);  // after the copy
}

TEST(IouTracker, ResetWaitsDiscardsAndRestartsTheIds) {
    Rig r(0);
    ASSERT_EQ(1u, r.track_until_reported().size());
    {
        std::lock_guard<std::mutex> lock(r.state->mutex);
        r.state->block = true;
    }
    // a detection that runs when reset comes (most of the time)
    const int before = r.detections();
    while (r.detections() == before) {
        r.track();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> lock(r.state->mutex);
        r.state->block = false;
        r.state->cv.notify_all();
    });
    r.reset();
    {
        std::lock_guard<std::mutex> lock(r.state->mutex);
        EXPECT_EQ(size_t(r.state->calls), r.state->ends_ms.size());  // it had ended
    }
    release.join();
    EXPECT_TRUE(r.tracker->associator().tracks().empty());
    std::vector<sdk::TrackedFace> out = r.track_until_reported();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(1u, out[0].id);
}

// The pace of a rate of 0 is as long as the clock can count; the tracker's
// destruction ends it without the clock moving.
TEST(IouTracker, ALongPauseEndsWhenTheTrackerGoes) {
    FakePaceClock clock;
    const auto t0 = clock.now();
    {
        Rig r(UINT64_MAX);
        r.track();
        track_until_paused_or_next(r, clock);
        const std::vector<FakePaceClock::Wait> waits = clock.waits();
        ASSERT_EQ(1u, waits.size());
        EXPECT_GT(waits[0].deadline - waits[0].begun, std::chrono::hours(24 * 365 * 100));
        EXPECT_EQ(1, r.detections());
    }
    EXPECT_EQ(t0, clock.now());
}

TEST(IouTracker, AFailedDetectionFailsTheCollectingCallOnce) {
    Rig r(0);
    r.state->during = [] { sdk::sdk_error(5, "detector failed"); };
    r.track();
    int status = 0;
    while (status == 0) {
        auto f = tagged_frame(r.px, 8);
        status = r.call(f.get()).status;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(5, status);
    {
        std::lock_guard<std::mutex> lock(r.state->mutex);
        r.state->during = nullptr;
    }
    EXPECT_EQ(1u, r.track_until_reported().size());
}

}  // namespace
