// Detector workers over injected steps: the hand-over one submission
// behind, the pending slot, the pace, flush's deadline, wake-ups, the
// suppression of tracked faces, failures delivered to the next submit, and
// the group's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "engine/error.h"
#include "sdk/entry.h"
#include "sdk/log.h"
#include "support/fake_pace_clock.h"
#include "support/fakes.h"
#include "support/frame_copy_hooks.h"

namespace {

using namespace track_test;
using namespace std::chrono_literals;
using sdk::TrackedBox;
using sdk_test::FakePaceClock;
using sdk_test::ms_of;
using State = FakeDetection::State;

struct Fixture {
    std::shared_ptr<State> state = std::make_shared<State>();
    std::unique_ptr<sdk::DetectorWorker> worker;
    std::vector<std::vector<uint8_t>> pixels = std::vector<std::vector<uint8_t>>(16);

    explicit Fixture(bool threaded = true, bool scored = true) {
        auto det = std::make_unique<FakeDetection>(state);
        auto lmk = std::make_unique<FakeRectLandmarks>(scored);
        worker = threaded ? sdk::make_threaded_worker(std::move(det), std::move(lmk), corner_box())
                          : sdk::make_inline_worker(std::move(det), std::move(lmk), corner_box());
    }
    std::shared_ptr<const sdk::Image> frame(uint64_t h) { return tagged_frame(pixels[h], h); }
    void set_block(bool b) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->block = b;
        state->cv.notify_all();
    }
    void wait_calls(int n) {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->cv.wait(lock, [&] { return state->calls >= n; });
    }
    void wait_ends(size_t n) {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->cv.wait(lock, [&] { return state->ends_ms.size() >= n; });
    }
    int calls() { return state->calls_so_far(); }
    std::vector<double> starts_ms() { return state->starts(); }
    // Until the thread rests after a step or has started step n, whichever
    // it does.
    void await_rest_or_step(FakePaceClock& clock, int n) {
        while (clock.waits().empty() && calls() < n) std::this_thread::yield();
    }
    // The next result of the worker, submitting frame h until it comes.
    sdk::WorkerResult next_result(uint64_t h, int64_t id) {
        for (;;) {
            sdk::WorkerResult r = worker->submit(frame(h), id);
            if (r.frame_id != -1) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

TEST(SameFace, Table) {
    const TrackedBox t{0, 0, 100, 100};
    struct Case {
        TrackedBox b;
        bool same;
    } cases[] = {
            {{0, 0, 100, 100}, true},     // ratios 1 and 1
            {{50, 40, 150, 140}, true},   // 0.5 and 0.6
            {{60, 50, 160, 150}, false},  // 0.4 and 0.5
            {{-50, 0, 50, 100}, true},    // 0.5 and 1
            {{200, 0, 300, 100}, false},  // negative overlap
            {{0, 75, 100, 175}, false},   // 1 and 0.25
            // spans past the i32 range (far landmarks, saturated detections)
            {{-2147483520, -2147483520, 2147483520, 2147483520}, false},
            {{INT32_MIN, 0, INT32_MAX, 100}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.same, sdk::is_same_face(t, c.b)) << c.b.left << "," << c.b.top;
        EXPECT_EQ(c.same, sdk::is_same_face(c.b, t));
    }
}

TEST(ThreadedWorker, ResultsComeOneSubmissionBehind) {
    Fixture f;
    f.state->boxes = {rect(10, 10, 50, 50)};
    f.set_block(true);
    EXPECT_EQ(-1, f.worker->submit(f.frame(1), 1).frame_id);
    f.wait_calls(1);
    EXPECT_FALSE(f.worker->is_idle());
    EXPECT_EQ(-1, f.worker->submit(f.frame(2), 2).frame_id);  // the step still runs
    f.worker->wake();  // frame 2 goes: the next result is frame 1's
    f.set_block(false);
    f.wait_ends(1);
    while (!f.worker->is_idle()) std::this_thread::yield();
    sdk::WorkerResult r = f.worker->submit(f.frame(3), 3);
    EXPECT_EQ(1, r.frame_id);
    ASSERT_EQ(1u, r.candidates.size());
    EXPECT_FLOAT_EQ(0.9f, r.candidates[0].score);
    // a result is returned once
    EXPECT_NE(1, f.worker->submit(f.frame(3), 3).frame_id);
}

// The same rests over the steady clock: each frame still runs, in turn
// (order and counts only; the durations are the fake clock's tests).
TEST(ThreadedWorker, RestsOverTheSteadyClockLetEveryFrameRun) {
    Fixture f;
    f.worker->set_duty_ratio(1.f);
    f.worker->set_rate(500.f);  // the rest of a 2 ms period after each step
    for (int id = 1; id <= 3; ++id) {
        f.worker->submit(f.frame(id), id);
        f.wait_ends(id);
    }
    EXPECT_EQ(3, f.calls());
}

TEST(ThreadedWorker, OnlyTheNewestPendingFrameRuns) {
    Fixture f;
    f.set_block(true);
    f.worker->submit(f.frame(1), 1);
    f.wait_calls(1);
    for (uint64_t h = 2; h <= 4; ++h) f.worker->submit(f.frame(h), int64_t(h));
    f.set_block(false);
    f.wait_ends(2);
    std::lock_guard<std::mutex> lock(f.state->mutex);
    EXPECT_EQ((std::vector<uint64_t>{1, 4}), f.state->heights);
}

// The rest after a step, on the pace clock (the fake detection moves it by
// the step's length): elapsed / d x (1 - d) for a duty ratio d other than 0
// and 1, else the rest of the rate's period, else none. The next frame is
// taken when the rest is over.
TEST(ThreadedWorker, ThePaceRestsBetweenSteps) {
    struct Case {
        float duty_ratio, rate;
        std::chrono::milliseconds step, rest;  // rest 0: none
    } cases[] = {
            {0.5f, 0.f, 40ms, 40ms},   {0.25f, 0.f, 30ms, 90ms}, {0.5f, 10.f, 40ms, 40ms},
            {1.f, 10.f, 30ms, 70ms},   {0.f, 10.f, 30ms, 70ms},  {1.f, 10.f, 0ms, 100ms},
            {1.f, 10.f, 100ms, 0ms},   {1.f, 10.f, 150ms, 0ms},  {1.f, 0.f, 30ms, 0ms},
            {0.f, 0.f, 30ms, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "duty ratio " << c.duty_ratio << ", rate " << c.rate
                                        << ", step " << c.step.count() << " ms");
        FakePaceClock clock;
        Fixture f;
        f.state->during = [&clock, d = c.step] { clock.advance(d); };
        f.worker->set_duty_ratio(c.duty_ratio);
        f.worker->set_rate(c.rate);
        f.worker->submit(f.frame(1), 1);
        f.wait_ends(1);
        f.worker->submit(f.frame(2), 2);
        f.await_rest_or_step(clock, 2);
        const std::vector<FakePaceClock::Wait> waits = clock.waits();
        if (c.rest == 0ms) {
            EXPECT_TRUE(waits.empty());
        } else {
            ASSERT_EQ(1u, waits.size());
            EXPECT_EQ(c.rest, waits[0].deadline - waits[0].begun);
            EXPECT_NEAR(f.starts_ms()[0] + double(c.step.count()), ms_of(waits[0].begun), 1e-6);
            EXPECT_EQ(1, f.calls());  // frame 2 waits for the rest
            clock.advance(c.rest - 1ns);
            EXPECT_EQ(1, f.calls());
            clock.advance(1ns);
        }
        f.wait_calls(2);
        const std::vector<double> starts = f.starts_ms();
        EXPECT_NEAR(double((c.step + c.rest).count()), starts[1] - starts[0], 1e-6);
    }
}

// wake ends a rest of 10 s with the clock standing still, and drops the
// frame that waited for it.
TEST(ThreadedWorker, WakeEndsAPauseAndDropsThePendingFrame) {
    FakePaceClock clock;
    Fixture f;
    f.worker->set_rate(0.1f);
    f.worker->submit(f.frame(1), 1);
    f.wait_ends(1);
    f.worker->submit(f.frame(2), 2);
    f.await_rest_or_step(clock, 2);
    EXPECT_EQ(1, f.calls());
    const std::vector<FakePaceClock::Wait> waits = clock.waits();
    ASSERT_EQ(1u, waits.size());
    EXPECT_EQ(10s, waits[0].deadline - waits[0].begun);
    const auto t0 = clock.now();
    f.worker->wake();  // drops frame 2, ends the rest
    f.worker->submit(f.frame(3), 3);
    f.wait_calls(2);
    EXPECT_EQ(t0, clock.now());
    std::lock_guard<std::mutex> lock(f.state->mutex);
    EXPECT_EQ(3u, f.state->heights[1]);
}

// flush waits for a running step until 5 s after its call on the pace
// clock; a step that ends first ends the wait.
TEST(ThreadedWorker, FlushGivesUpAfterFiveSeconds) {
    for (bool step_ends : {false, true}) {
        SCOPED_TRACE(step_ends);
        FakePaceClock clock;
        Fixture f;
        f.state->boxes = {rect(10, 10, 50, 50)};
        f.set_block(true);
        f.worker->submit(f.frame(1), 1);
        f.wait_calls(1);
        const auto t0 = clock.now();
        std::atomic<bool> flushed{false};
        std::thread flusher([&] {
            f.worker->flush();
            flushed = true;
        });
        while (clock.waits().empty() && !flushed) std::this_thread::yield();
        const std::vector<FakePaceClock::Wait> waits = clock.waits();
        ASSERT_EQ(1u, waits.size());
        EXPECT_EQ(t0 + 5s, waits[0].deadline);
        EXPECT_FALSE(flushed);
        if (step_ends) {
            f.set_block(false);
            flusher.join();
            EXPECT_EQ(t0, clock.now());
            f.wait_ends(1);
        } else {
            clock.advance(5s - 1ns);
            EXPECT_FALSE(flushed);
            clock.advance(1ns);
            flusher.join();
            EXPECT_FALSE(f.worker->is_idle());  // the step still runs
            f.set_block(false);
            f.wait_ends(1);
        }
        while (!f.worker->is_idle()) std::this_thread::yield();
        // a step that ended after the flush keeps its result for the next
        // submit; one that ended during the flush is emptied with it
        sdk::WorkerResult r = f.worker->submit(f.frame(2), 2);
        EXPECT_EQ(1, r.frame_id);
        EXPECT_EQ(step_ends ? 0u : 1u, r.candidates.size());
    }
}

TEST(ThreadedWorker, FlushEmptiesAFinishedResult) {
    Fixture f;
    f.state->boxes = {rect(10, 10, 50, 50)};
    f.worker->submit(f.frame(1), 1);
    f.wait_ends(1);
    while (!f.worker->is_idle()) std::this_thread::yield();
    f.worker->flush();
    sdk::WorkerResult r = f.worker->submit(f.frame(2), 2);
    EXPECT_EQ(1, r.frame_id);
    EXPECT_TRUE(r.candidates.empty());
}

// A failing step, as the table of the errors a step can raise: the next
// submit fails with the step's status, the thread survives, the worker
// works again.
TEST(ThreadedWorker, AFailedStepFailsTheNextSubmitOnce) {
    struct Case {
        const char* what;
        std::function<void()> fail;
        int status;
    } cases[] = {
            {"sdk error", [] { sdk::sdk_error(5, "DetectorDriver meets a model that requires |x|"); }, 5},
            {"engine error", [] { throw engine::EngineError("kernel not supported in this build"); }, 1},
            {"bad_alloc", [] { throw std::bad_alloc(); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.state->boxes = {rect(10, 10, 50, 50)};
        f.state->during = c.fail;
        f.worker->submit(f.frame(1), 1);
        // wait until the failed step is over
        while (true) {
            {
                std::lock_guard<std::mutex> lock(f.state->mutex);
                if (f.state->calls >= 1 && f.worker->is_idle()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        {
            std::lock_guard<std::mutex> lock(f.state->mutex);
            f.state->during = nullptr;
        }
        EXPECT_EQ(c.status, status_of([&] { f.worker->submit(f.frame(2), 2); }));
        sdk::WorkerResult r = f.next_result(3, 3);
        EXPECT_GE(r.frame_id, 2);  // frame 2, or 3 when it replaced 2 in time
        EXPECT_EQ(1u, r.candidates.size());
    }
}

// flush (the tracker's reset) drops what the steps so far left, their
// failure too: the next submit does not fail for a frame before the reset.
TEST(ThreadedWorker, FlushDropsAFailureWithTheResult) {
    Fixture f;
    f.state->during = [] { sdk::sdk_error(5, "tracking model failed"); };
    f.worker->submit(f.frame(1), 1);
    f.wait_calls(1);
    f.worker->flush();  // waits for the failing step
    EXPECT_EQ(0, status_of([&] { f.worker->submit(f.frame(2), 2); }));
}

// A borrowed frame is the caller's again once release_frame returns: what
// the caller writes into it then is never detected. The worker is idle
// (it copies the frame), busy with another (release_frame copies it) or
// woken (the frame is dropped).
TEST(ThreadedWorker, ABorrowedFrameIsCopiedBeforeItIsGivenBack) {
    enum Mode { kIdle, kBusy, kWoken };
    for (Mode mode : {kIdle, kBusy, kWoken}) {
        SCOPED_TRACE(mode);
        Fixture f;
        f.state->read_pixels = true;
        std::vector<uint8_t> expected;
        for (uint8_t value = 1; value <= 20; ++value) {
            if (mode != kIdle) {
                int before = 0;
                {
                    std::lock_guard<std::mutex> lock(f.state->mutex);
                    before = f.state->calls;
                }
                f.set_block(true);
                f.worker->submit(f.frame(1), 0);
                f.wait_calls(before + 1);
            }
            std::vector<uint8_t> px(2 * 4, value);
            std::unique_ptr<sdk::Image> frame = sdk_test::image_over(px.data(), 2, 4);
            f.worker->submit_borrowed(*frame, value);
            if (mode == kWoken) f.worker->wake();
            f.worker->release_frame();
            px.assign(px.size(), 0);
            frame.reset();
            if (mode != kIdle) f.set_block(false);
            if (mode != kWoken) expected.push_back(value);
            // every step over, the borrowed frame's included
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(f.state->mutex);
                    const size_t borrowed =
                            size_t(std::count(f.state->heights.begin(), f.state->heights.end(), 2u));
                    if (borrowed == expected.size() &&
                        f.state->ends_ms.size() == f.state->heights.size() && f.worker->is_idle())
                        break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        std::vector<uint8_t> seen;
        std::lock_guard<std::mutex> lock(f.state->mutex);
        for (size_t k = 0; k < f.state->heights.size(); ++k)
            if (f.state->heights[k] == 2) seen.push_back(f.state->first_pixels[k]);
        EXPECT_EQ(expected, seen);
    }
}

// The rate paces the step: copying a borrowed frame (a big one here, whose
// copy takes 500 ms on the pace clock) comes before the period starts.
TEST(ThreadedWorker, RatePeriodsLeaveOutTheBorrowedFrameCopy) {
    FakePaceClock clock;
    Fixture f;
    f.worker->set_rate(10.f);
    std::vector<uint8_t> px(size_t(3000) * 3000, 1);
    std::unique_ptr<sdk::Image> big = sdk_test::image_over(px.data(), 3000, 3000);
    g_copy_clock = &clock;
    f.worker->submit_borrowed(*big, 1);
    f.wait_calls(1);  // the worker made the copy
    g_copy_clock = nullptr;
    f.worker->release_frame();
    f.wait_ends(1);
    f.worker->submit(f.frame(2), 2);
    f.await_rest_or_step(clock, 2);
    EXPECT_EQ(1, f.calls());  // the first step rests
    const std::vector<FakePaceClock::Wait> waits = clock.waits();
    ASSERT_EQ(1u, waits.size());
    EXPECT_EQ(100ms, waits[0].deadline - waits[0].begun);
    EXPECT_NEAR(f.starts_ms()[0], ms_of(waits[0].begun), 1e-6);  // after the copy
}

// A borrowed frame whose copy fails, made by the worker (idle) or by
// release_frame (busy with another frame): the next submit fails with the
// allocation's status once, and the worker detects again.
TEST(ThreadedWorker, AFailedCopyOfABorrowedFrameFailsTheNextSubmit) {
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy);
        Fixture f;
        f.state->boxes = {rect(10, 10, 50, 50)};
        if (busy) {
            f.set_block(true);
            f.worker->submit(f.frame(1), 1);
            f.wait_calls(1);
        }
        std::vector<uint8_t> px(size_t(1024) * 1024, 1);
        std::unique_ptr<sdk::Image> big = sdk_test::image_over(px.data(), 1024, 1024);
        g_refuse_big = true;
        f.worker->submit_borrowed(*big, 2);
        if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        f.worker->release_frame();
        g_refuse_big = false;
        big.reset();
        if (busy) f.set_block(false);
        while (!f.worker->is_idle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(1, status_of([&] { f.worker->submit(f.frame(3), 3); }));
        sdk::WorkerResult r = f.next_result(4, 4);
        EXPECT_GE(r.frame_id, 3);
        EXPECT_EQ(1u, r.candidates.size());
        std::lock_guard<std::mutex> lock(f.state->mutex);
        for (uint64_t h : f.state->heights) EXPECT_NE(1024u, h);  // never detected
    }
}

// A worker destroyed (or flushed first) with a frame still lent to it: once
// it is gone the caller may free the frame.
TEST(ThreadedWorker, DestroyedWithAFrameLentReadsItNoMore) {
    for (int k = 0; k < 40; ++k) {
        Fixture f;
        f.state->read_pixels = true;
        auto px = std::make_unique<std::vector<uint8_t>>(2 * 4, uint8_t(7));
        std::unique_ptr<sdk::Image> frame = sdk_test::image_over(px->data(), 2, 4);
        f.worker->submit_borrowed(*frame, 1);
        if (k % 2) f.worker->flush();
        f.worker.reset();
        px->assign(px->size(), 0);
        frame.reset();
        px.reset();
        std::lock_guard<std::mutex> lock(f.state->mutex);
        for (uint8_t p : f.state->first_pixels) EXPECT_EQ(7, p);
    }
}

TEST(InlineWorker, RunsAtOnceAndSuppressesTrackedFaces) {
    for (bool scored : {false, true}) {
        SCOPED_TRACE(scored);
        Fixture f(false, scored);
        f.state->boxes = {rect(0, 0, 100, 100), rect(300, 300, 340, 340)};
        f.worker->set_tracked_boxes({{0, 0, 100, 100}, {500, 0, 540, 40}});
        sdk::WorkerResult r = f.worker->submit(f.frame(1), 7);
        EXPECT_EQ(7, r.frame_id);
        ASSERT_EQ(1u, r.candidates.size());  // the tracked face is not new
        EXPECT_EQ(300, corner_box()(r.candidates[0].map).left);
        EXPECT_FLOAT_EQ(scored ? 0.9f : 1.f, r.candidates[0].score);
        EXPECT_TRUE(f.worker->is_idle());
    }
}

// The detection (0..100) is not the tracked face (80..180), its landmarks
// (moved 80 to the right) are: the rect pipeline drops the map, the
// rect-score one keeps it and forgets the tracked box.
TEST(InlineWorker, TrackedFacesMetByTheLandmarks) {
    for (bool scored : {false, true}) {
        SCOPED_TRACE(scored);
        auto state = std::make_shared<State>();
        state->boxes = {rect(0, 0, 100, 100)};
        auto w = sdk::make_inline_worker(std::make_unique<FakeDetection>(state),
                                         std::make_unique<FakeRectLandmarks>(scored, 80),
                                         corner_box());
        std::vector<uint8_t> px;
        w->set_tracked_boxes({{80, 0, 180, 100}});
        EXPECT_EQ(scored ? 1u : 0u, w->submit(tagged_frame(px, 1), 1).candidates.size());
        // a detection on the tracked box itself: kept only where it was forgotten
        state->boxes = {rect(80, 0, 180, 100)};
        EXPECT_EQ(scored ? 1u : 0u, w->submit(tagged_frame(px, 1), 2).candidates.size());
    }
}

// Landmarks on one point make no face box: that candidate goes, the step
// does not fail.
TEST(InlineWorker, LandmarksWithoutABoxAreNoCandidate) {
    for (bool scored : {false, true}) {
        SCOPED_TRACE(scored);
        auto state = std::make_shared<State>();
        state->boxes = {rect(300, 300, 300, 340), rect(0, 0, 100, 100)};
        auto w = sdk::make_inline_worker(std::make_unique<FakeDetection>(state),
                                         std::make_unique<FakeRectLandmarks>(scored),
                                         corner_box_refusing_points());
        std::vector<uint8_t> px;
        sdk::WorkerResult r;
        ASSERT_EQ(0, status_of([&] { r = w->submit(tagged_frame(px, 1), 1); }));
        ASSERT_EQ(1u, r.candidates.size());
        EXPECT_EQ(0, corner_box()(r.candidates[0].map).left);
    }
}

class CountingWorker final : public sdk::DetectorWorker {
public:
    CountingWorker(int index, std::vector<int>& log) : m_index(index), m_log(log) {}
    sdk::WorkerResult submit(std::shared_ptr<const sdk::Image>, int64_t id) override {
        m_log.push_back(m_index);
        return {id, {}};
    }
    void release_frame() noexcept override { m_log.push_back(-m_index); }
    bool is_idle() override { return m_index == 3; }
    void flush() override {}
    void set_tracked_boxes(const std::vector<TrackedBox>&) override {}
    int color_spaces() const override { return m_index == 1 ? 1 : 2; }
    void set_duty_ratio(float) override {}
    void set_rate(float) override {}
    void wake() override {}

private:
    int m_index;
    std::vector<int>& m_log;
};

TEST(WorkerGroup, HandsFramesOutInTurn) {
    std::vector<int> log;
    std::vector<std::unique_ptr<sdk::DetectorWorker>> ws;
    for (int i = 1; i <= 3; ++i) ws.push_back(std::make_unique<CountingWorker>(i, log));
    sdk::DetectorWorkerGroup g(std::move(ws));
    for (int64_t k = 1; k <= 4; ++k) EXPECT_EQ(k, g.submit(nullptr, k).frame_id);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 1}), log);
    // a borrowed frame goes back to the worker that had it
    std::vector<uint8_t> px(4, 0);
    EXPECT_EQ(5, g.submit_borrowed(*sdk_test::image_over(px.data(), 1, 4), 5).frame_id);
    g.release_frame();
    g.release_frame();  // nothing lent any more
    EXPECT_EQ((std::vector<int>{1, 2, 3, 1, 2, -2}), log);
    EXPECT_TRUE(g.is_idle());
    EXPECT_EQ(3, g.color_spaces());
    EXPECT_EQ(10, status_of([] { sdk::DetectorWorkerGroup empty({}); }));
}

}  // namespace
