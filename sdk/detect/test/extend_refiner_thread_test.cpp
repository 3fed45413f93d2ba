// "ctx/detector/v2" with the extend refiner from several threads: contexts
// of their own and one shared, each result checked for the scene's faces and
// the refiner's attribute tail.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/context.h"
#include "sdk/entry.h"
#include "sdk/image/landmark.h"
#include "support/model_kit.h"
#include "vynbase_fd.h"

namespace {

constexpr int kOwnThreads = 4;
constexpr int kIterations = 20;

// Faces are matched by position: record k must belong to centres[k], so the same faces in another
// order fail, as does a missing or extra one.
bool holds_faces(const ResultList* r, const std::vector<cv::Point>& centres) {
    if (!r || r->count != centres.size()) return false;
    const auto* faces = static_cast<const FaceRecord*>(r->items);
    for (size_t k = 0; k < centres.size(); ++k) {
        const FaceRecord& f = faces[k];
        FaceAttributeTail t;
        // The tail is copied out of the record's attribute bytes into a properly typed local
        // before its fields are read.
        std::memcpy(&t, f.attributes, sizeof t);
        if (f.score != 0.75f || t.head_mask != 0xFFFFF || t.age != 33.f || !t.summary ||
            t.summary->eye_closed[1] != 0.875f || !t.segmentation)
            return false;
        // The landmark is looked up by its tag, not by a fixed index, and must lie less than half
        // a pixel from the drawn centre on both axes.
        bool found = false;
        for (uint64_t i = 0; i < f.landmarks.count; ++i)
            if (f.landmarks.tags[i] == sdk::landmark81_tags[40])
                found = std::fabs(f.landmarks.points[i].x - float(centres[k].x)) < 0.5f &&
                        std::fabs(f.landmarks.points[i].y - float(centres[k].y)) < 0.5f;
        if (!found) return false;
    }
    return true;
}

TEST(ExtendRefinerThreadTest, OwnAndSharedContexts) {
    sdk::start_engine();
    cv::setNumThreads(1);
    const std::vector<uint8_t> pack =
            sdk_test::read_file(sdk_test::test_pack_dir() + "/contexts/v2_code1_ext.mem");
    cv::Mat mat = cv::Mat::zeros(128, 192, CV_8UC1);
    std::vector<cv::Point> centres;
    for (const cv::Point& c : {cv::Point(1, 1), cv::Point(4, 2)}) {
        // Centres of 32-pixel cells: (1, 1) gives (48, 48) and (4, 2) gives (144, 80). Radius 15
        // keeps each disc inside its own cell.
        centres.emplace_back(32 * c.x + 16, 32 * c.y + 16);
        cv::circle(mat, centres.back(), 15, cv::Scalar::all(255), cv::FILLED);
    }
    ImageDesc d{};
    d.flags = VYN_IMAGE_GRAY;
    d.height = uint64_t(mat.rows);
    d.width = uint64_t(mat.cols);
    d.gray = mat.data;
    ::Image* image = nullptr;
    ASSERT_EQ(0, VYN_make_image(&d, &image));
    // Counted before the contexts are made, so the check at the end shows that releasing them
    // brings the count back.
    const int live = sdk::live_contexts();

    std::vector<void*> contexts(kOwnThreads + 1, nullptr);
    for (void*& ctx : contexts)
        ASSERT_EQ(0, VYN_make_detector_context_from_memory(pack.data(), nullptr, &ctx));
    void* shared = contexts.back();
    std::atomic<int> wrong{0};
    std::mutex shared_reads;
    auto run = [&](void* ctx, std::mutex* reads) {
        for (int i = 0; i < kIterations; ++i) {
            // Declared outside the if so that a taken lock lasts to the end of the iteration: on
            // the shared context the other thread's detect cannot come between this call and the
            // reading of r.
            std::unique_lock<std::mutex> lock;
            if (reads) lock = std::unique_lock<std::mutex>(*reads);
            const ResultList* r = nullptr;
            if (VYN_detect(ctx, image, nullptr, &r) != 0 || !holds_faces(r, centres)) ++wrong;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kOwnThreads; ++t) threads.emplace_back(run, contexts[size_t(t)], nullptr);
    // Six threads use the one image, making 6 * 20 = 120 checked detections.
    for (int t = 0; t < 2; ++t) threads.emplace_back(run, shared, &shared_reads);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, wrong.load());
    for (void* ctx : contexts) VYN_release(ctx);
    EXPECT_EQ(live, sdk::live_contexts());
    VYN_release(image);
}

}  // namespace
