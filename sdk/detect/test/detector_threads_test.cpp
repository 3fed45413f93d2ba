// Detector drivers from several threads: the region, minimum face and
// orientation set from other threads while one thread detects (each detect
// sees one whole setting), and separate drivers detecting at once.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sdk/detect/detector_drivers.h"
#include "sdk/entry.h"
#include "sdk/image/image.h"
#include "support/model_kit.h"
#include "support/engine_start.h"

namespace {

using namespace sdk;
using sdk_test::DriverModel;

using Box = std::tuple<int32_t, int32_t, int32_t, int32_t>;

std::vector<Box> boxes_of(const std::vector<DetectRect>& rects) {
    std::vector<Box> out;
    for (const DetectRect& r : rects) out.emplace_back(r.left, r.top, r.right, r.bottom);
    return out;
}

// Two bright cells of the stride-32 model, one in each half of the picture.
struct Scene {
    cv::Mat mat = cv::Mat::zeros(480, 640, CV_8UC1);
    std::unique_ptr<sdk::Image> image;
    const Box a{64, 96, 96, 128}, b{352, 224, 384, 256};

    Scene() {
        cv::rectangle(mat, cv::Rect(64, 96, 32, 32), cv::Scalar(255), cv::FILLED);
        cv::rectangle(mat, cv::Rect(352, 224, 32, 32), cv::Scalar(255), cv::FILLED);
        image = sdk_test::image_over(mat.data, 480, 640);
    }
};

std::unique_ptr<DetectorDriver> make_driver() {
    DriverModel m("det_cell32");
    return make_detector_driver(*m.stream, *m.context, sdk_test::cpu_device(), 0, 0, false);
}

TEST(DetectorThreadsTest, SettingsFromOtherThreadsApplyWhole) {
    Scene scene;
    auto d = make_driver();
    // left half finds a, right half b; a torn region would find both or none
    d->set_roi(0, 0, 320, 480);
    std::atomic<bool> stop{false};
    std::vector<std::thread> setters;
    setters.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            if (i % 2)
                d->set_roi(320, 0, 640, 480);
            else
                d->set_roi(0, 0, 320, 480);
        }
    });
    setters.emplace_back([&] {
        // every turn gives the same boxes in image coordinates; a minimum
        // face at or below the model's own scales nothing
        for (int i = 0; !stop; ++i) {
            d->set_orientation(i % 4);
            d->set_min_face_size(uint64_t(i % 41));
        }
    });
    int found_a = 0, found_b = 0;
    for (int run = 0; run < 40; ++run) {
        std::vector<DetectRect> rects = d->detect(*scene.image);
        const std::vector<Box> got = boxes_of(rects);
        ASSERT_EQ(1u, got.size()) << "run " << run;
        ASSERT_TRUE(got[0] == scene.a || got[0] == scene.b) << "run " << run;
        ASSERT_GE(rects[0].orientation, 0);
        ASSERT_LE(rects[0].orientation, 3);
        (got[0] == scene.a ? found_a : found_b)++;
    }
    stop = true;
    for (std::thread& t : setters) t.join();
    EXPECT_EQ(40, found_a + found_b);
}

TEST(DetectorThreadsTest, SeparateDriversDetectAtOnce) {
    Scene scene;
    constexpr int kThreads = 4, kRuns = 10;
    std::vector<std::unique_ptr<DetectorDriver>> drivers;
    for (int t = 0; t < kThreads; ++t) drivers.push_back(make_driver());
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            DetectorDriver& d = *drivers[size_t(t)];
            d.set_orientation(t % 4);
            for (int run = 0; run < kRuns; ++run) {
                std::vector<Box> got = boxes_of(d.detect(*scene.image));
                std::sort(got.begin(), got.end());
                if (got == std::vector<Box>{scene.a, scene.b}) ++good;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(kThreads * kRuns, good.load());
}

// Colour drivers on one gray image whose colour plane is made by the first
// detect: each thread reads its own region of that plane in place, with
// the boxes an image of its own gives.
TEST(DetectorThreadsTest, RegionsOfAPlaneMadeWhileOthersDetect) {
    Scene scene;
    constexpr int kThreads = 4, kRuns = 6;
    const int32_t regions[kThreads][4] = {
            {0, 0, 320, 480}, {320, 0, 640, 480}, {40, 80, 400, 300}, {0, 0, 640, 480}};
    std::vector<std::unique_ptr<DetectorDriver>> drivers;
    std::vector<std::vector<Box>> want(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        DriverModel m("det_bgr16");
        drivers.push_back(make_detector_driver(*m.stream, *m.context, sdk_test::cpu_device(), 0, 0,
                                               false));
        DetectorDriver& d = *drivers.back();
        d.set_roi(regions[t][0], regions[t][1], regions[t][2], regions[t][3]);
        d.set_orientation(t % 4);
        // the reference on an image of its own
        auto own = sdk_test::image_over(scene.mat.data, 480, 640);
        want[size_t(t)] = boxes_of(d.detect(*own));
        std::sort(want[size_t(t)].begin(), want[size_t(t)].end());
        ASSERT_FALSE(want[size_t(t)].empty()) << "region " << t;
    }
    auto shared = sdk_test::image_over(scene.mat.data, 480, 640);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int run = 0; run < kRuns; ++run) {
                std::vector<Box> got = boxes_of(drivers[size_t(t)]->detect(*shared));
                std::sort(got.begin(), got.end());
                if (got == want[size_t(t)]) ++good;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(kThreads * kRuns, good.load());
}

}  // namespace
