// The IoU tracker over injected models: the background detection's pace
// and hand-over, reset and remove, failures, and the confidence rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "sdk/log.h"
#include "sdk/track/iou_tracker.h"
#include "support/fakes.h"

namespace {

using namespace track_test;
using State = FakeDetection::State;

struct Rig {
    std::shared_ptr<State> state = std::make_shared<State>();
    float landmark_score = 0.9f;
    int32_t collapse_from = INT32_MAX;  // the score model's landmarks fall onto a point from here
    bool score_fails = false;
    std::unique_ptr<sdk::IouTracker> tracker;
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
        tracker = std::make_unique<sdk::IouTracker>(std::make_unique<FakeDetection>(state),
                                                    std::make_unique<FakeRectLandmarks>(true), score,
                                                    corner_box_refusing_points(), min_job_ms, 4,
                                                    0.5f);
    }
    std::vector<sdk::TrackedFace> track() {
        auto f = tagged_frame(px, 8);
        return tracker->track(f.get());
    }
    int detections() {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->calls;
    }
    // Tracks frames until n detections have been collected and m frames passed.
    std::vector<sdk::TrackedFace> track_until_reported() {
        for (int k = 0; k < 2000; ++k) {
            std::vector<sdk::TrackedFace> out = track();
            if (!out.empty()) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return {};
    }
};

TEST(IouTracker, DetectsInTheBackgroundAndReportsConfirmedFaces) {
    testing::internal::CaptureStdout();
    {
        Rig r(0);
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
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, out.find("default recycled_thread created.\n"));
}

TEST(IouTracker, AFaceWithoutABoxIsNotObserved) {
    testing::internal::CaptureStdout();
    {
        Rig r(0);
        r.state->boxes = {rect(100, 100, 199, 199, 0.8f), rect(300, 100, 399, 199, 0.8f)};
        r.collapse_from = 300;
        std::vector<sdk::TrackedFace> out;
        EXPECT_EQ(0, status_of([&] { out = r.track_until_reported(); }));
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(100, out[0].box.left);
    }
    testing::internal::GetCapturedStdout();
}

TEST(IouTracker, ADetectionLastsAtLeastMinJobMs) {
    testing::internal::CaptureStdout();
    {
        Rig r(32);
        r.state->during = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
        r.track();
        const double t0 = FakeDetection::now_ms();
        while (r.detections() < 2) {
            r.track();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_GE(FakeDetection::now_ms() - t0, 31.0);
    }
    testing::internal::GetCapturedStdout();
}

// The job copies the frame beside the call, which returns only once the
// copy is made, on every way out (failing detections and score model too):
// what the caller writes into the frame afterwards, or freeing it, is never
// seen by a detection.
TEST(IouTracker, ADetectionSeesTheFrameAsTheCallHadIt) {
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing);
        testing::internal::CaptureStdout();
        {
            Rig r(0);
            r.state->read_pixels = true;
            std::atomic<int> calls{0};
            if (failing)
                r.state->during = [&] {
                    if (++calls % 3 == 0) sdk::sdk_error(5, "detector failed");
                };
            int failed = 0;
            for (int value = 1; value <= 250 && (value <= 120 || r.detections() < 12); ++value) {
                auto px = std::make_unique<std::vector<uint8_t>>(8 * 4, uint8_t(value));
                std::unique_ptr<sdk::Image> frame = sdk_test::image_over(px->data(), 8, 4);
                r.score_fails = failing && value % 4 == 0;
                if (status_of([&] { r.tracker->track(frame.get()); }) != 0) ++failed;
                px->assign(px->size(), 0);
                frame.reset();
                px.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            r.tracker->reset();  // the last detection over
            EXPECT_EQ(failing, failed > 0);
            std::lock_guard<std::mutex> lock(r.state->mutex);
            // the frames of the calls that started a detection, in order
            const std::vector<uint8_t>& seen = r.state->first_pixels;
            EXPECT_GE(seen.size(), 10u);
            EXPECT_EQ(seen.end(),
                      std::adjacent_find(seen.begin(), seen.end(), std::greater_equal<uint8_t>()));
            EXPECT_EQ(0, std::count(seen.begin(), seen.end(), 0));
        }
        testing::internal::GetCapturedStdout();
    }
}

// min_job_ms counts from the job's copy of the frame (a big one here, so
// that the copy takes a while), as it would from a copy made by the caller.
TEST(IouTracker, MinJobMsLeavesOutTheFrameCopy) {
    testing::internal::CaptureStdout();
    {
        Rig r(60);
        std::vector<uint8_t> px(size_t(3000) * 3000, 1);
        std::unique_ptr<sdk::Image> big = sdk_test::image_over(px.data(), 3000, 3000);
        r.tracker->track(big.get());
        while (r.detections() < 2) {
            r.track();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard<std::mutex> lock(r.state->mutex);
        EXPECT_GE(r.state->starts_ms[1] - r.state->starts_ms[0], 59.0);
    }
    testing::internal::GetCapturedStdout();
}

TEST(IouTracker, ResetWaitsDiscardsAndRestartsTheIds) {
    testing::internal::CaptureStdout();
    {
        Rig r(0);
        ASSERT_EQ(1u, r.track_until_reported().size());
        {
            std::lock_guard<std::mutex> lock(r.state->mutex);
            r.state->block = true;
        }
        // a detection that is running when reset comes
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
        r.tracker->reset();
        release.join();
        EXPECT_TRUE(r.tracker->associator().tracks().empty());
        std::vector<sdk::TrackedFace> out = r.track_until_reported();
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(1u, out[0].id);
    }
    testing::internal::GetCapturedStdout();
}

TEST(IouTracker, ALongPauseEndsWhenTheTrackerGoes) {
    testing::internal::CaptureStdout();
    const double t0 = FakeDetection::now_ms();
    {
        Rig r(UINT64_MAX);  // the pace of a rate of 0
        r.track();
        while (r.detections() < 1) std::this_thread::yield();
    }
    EXPECT_LT(FakeDetection::now_ms() - t0, 5000.0);
    testing::internal::GetCapturedStdout();
}

TEST(IouTracker, AFailedDetectionFailsTheCollectingCallOnce) {
    testing::internal::CaptureStdout();
    {
        Rig r(0);
        r.state->during = [] { sdk::sdk_error(5, "detector failed"); };
        r.track();
        int status = 0;
        for (int k = 0; k < 2000 && status == 0; ++k) {
            status = status_of([&] { r.track(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(5, status);
        {
            std::lock_guard<std::mutex> lock(r.state->mutex);
            r.state->during = nullptr;
        }
        EXPECT_EQ(1u, r.track_until_reported().size());
    }
    testing::internal::GetCapturedStdout();
}

}  // namespace
