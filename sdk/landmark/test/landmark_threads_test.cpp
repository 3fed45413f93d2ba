// Separate landmark drivers made and run from several threads at once: the
// rect driver chained into a score-landmark network of the SDK's own
// operators (the operator table and kernels shared by every thread) gives
// every thread the results of one thread alone.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/entry.h"
#include "sdk/image/image.h"
#include "refine_kit.h"
#include "sdk/landmark/landmark_drivers.h"
#include "sdk/landmark/rc_landmark_driver.h"
#include "support/model_kit.h"
#include "support/engine_start.h"

namespace {

using namespace sdk;
using sdk_test::DriverModel;

// Rect landmarks of the box, refined by the SDK-operator score network.
std::vector<ScoredLandmarkMap> refine(const sdk::Image& image, const DetectRect& box, size_t faces) {
    DriverModel rm("rect_grid");
    auto rect = make_rect_landmark_driver(*rm.stream, *rm.context, sdk_test::cpu_device());
    const LandmarkMap map = rect->run({{box, &image}})[0];
    DriverModel sm("sl_sdk");
    auto score = make_score_landmark_driver(*sm.stream, *sm.context, sdk_test::cpu_device(), 0);
    return score->run(std::vector<LandmarkInput>(faces, LandmarkInput{map, &image}));
}

bool same(const std::vector<ScoredLandmarkMap>& a, const std::vector<ScoredLandmarkMap>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].score != b[i].score) return false;
        for (uint32_t tag : landmark81_tags) {
            const LandmarkPoint p = a[i].map.point(tag), q = b[i].map.point(tag);
            if (!a[i].map.has(tag) || !b[i].map.has(tag) || p.x != q.x || p.y != q.y)
                return false;
        }
    }
    return true;
}

TEST(LandmarkThreadsTest, SeparateDriversMadeAndRunAtOnce) {
    cv::Mat mat = cv::Mat::zeros(160, 200, CV_8UC1);
    cv::circle(mat, cv::Point(100, 80), 12, cv::Scalar(255), cv::FILLED);
    auto image = sdk_test::image_over(mat.data, 160, 200);
    const DetectRect box{0.9f, 0, 60, 40, 140, 120, 0.f};
    const std::vector<ScoredLandmarkMap> want = refine(*image, box, 3);
    ASSERT_EQ(3u, want.size());
    ASSERT_EQ(0.5f, want[0].score);

    constexpr int kThreads = 4, kRuns = 3;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int run = 0; run < kRuns; ++run)
                if (same(want, refine(*image, box, 3))) ++good;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(kThreads * kRuns, good.load());
}

// One const patch cropper serves several threads at once, each into its own
// input and with batches of one and two faces: every input holds the bytes
// of the same crop made alone.
TEST(LandmarkThreadsTest, SharedPatchCropperCropsAtOnce) {
    const refine_test::Picture pic = refine_test::picture({{100, 80, 10}});
    DriverModel m("rc");
    auto driver = make_rc_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device());
    const PatchCropper& cropper = driver->cropper();
    const std::vector<LandmarkInput> faces = {
            {refine_test::face_map(100, 80, 60), pic.image.get()},
            {refine_test::face_map(90, 70, 40, 0.3f), pic.image.get()}};
    auto crop = [&](size_t n) {
        TensorMap t;
        t["face"] = std::make_shared<engine::HostTensor>(
                sdk_test::host_tensor({1, 1, 2, 2}, {0, 0, 0, 0}));
        cropper.crop_landmarks({faces.begin(), faces.begin() + long(n)}, t, nullptr);
        const engine::HostTensor& in = *t.at("face");
        return std::vector<float>(in.ptr<float>(), in.ptr<float>() + in.shape().total_nr_elems());
    };
    const std::vector<float> want[2] = {crop(1), crop(2)};
    ASSERT_EQ(2 * want[0].size(), want[1].size());

    constexpr int kThreads = 4, kRuns = 10;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int run = 0; run < kRuns; ++run) {
                const size_t n = size_t((t + run) % 2);
                if (crop(n + 1) == want[n]) ++good;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(kThreads * kRuns, good.load());
}

}  // namespace
