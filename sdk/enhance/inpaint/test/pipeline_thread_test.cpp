// The pipeline's pool, segmentation thread and per-instance locks: the
// result bytes do not depend on thread_count or instance_count, and
// contexts used from several threads at once give the same bytes.
#include <gtest/gtest.h>

#include <thread>

#include "support/npy.h"
#include "support/pipeline.h"

namespace {

using namespace inpaint_test;

constexpr int kRows = 300, kCols = 560;

cv::Mat run(void* ctx, const cv::Mat& img, int* status) {
    MatImage image(img);
    auto left = face81(150, 150), right = face81(410, 150);
    InpaintPPLFace faces[] = {{left.data(), 81}, {right.data(), 81}};
    const InpaintPPLInput in{image.image, faces, 2, 0};
    InpaintPPLResult r{nullptr, 0};
    *status = VYN_Inpaint_PPL_predict(ctx, &in, &r);
    return r.data ? result_mat(r, kRows, kCols).clone() : cv::Mat();
}

TEST(PipelineThreadTest, ResultIndependentOfThreadsAndInstances) {
    const cv::Mat img = picture(kRows, kCols, 11);
    cv::Mat reference;
    // every thread count with two instances, every instance count with 8
    // threads (fewer instances than tasks: the instance locks serialise)
    std::vector<std::pair<uint64_t, uint64_t>> grid;
#if defined(__SANITIZE_THREAD__) || defined(__aarch64__)
    // instrumented or emulated: the corners of the grid
    grid = {{1, 1}, {8, 2}, {3, 1}, {8, 4}};
#else
    for (uint64_t threads = 1; threads <= 8; ++threads) grid.push_back({threads, 2});
    for (uint64_t instances : {1, 3, 4}) grid.push_back({8, instances});
#endif
    for (auto [threads, instances] : grid) {
        SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(instances) +
                     " instances");
        PipelineCtx c("inpaint7", threads, instances);
        ASSERT_EQ(0, c.status);
        int status = -1;
        const cv::Mat out = run(c.ctx, img, &status);
        ASSERT_EQ(0, status);
        if (reference.empty()) {
            reference = out;
            ASSERT_NE("", first_difference(img, reference));  // something was corrected
            continue;
        }
        EXPECT_EQ("", first_difference(reference, out));
    }
}

TEST(PipelineThreadTest, ContextsOnSeveralThreadsAtOnce) {
    const cv::Mat img = picture(kRows, kCols, 12);
    cv::Mat reference;
    {
        PipelineCtx c("inpaint7", 1, 1);
        int status = -1;
        reference = run(c.ctx, img, &status);
        ASSERT_EQ(0, status);
    }
    constexpr int kThreads = 3, kCalls = 2;
    std::vector<std::unique_ptr<PipelineCtx>> contexts;
    for (int t = 0; t < kThreads; ++t)
        contexts.push_back(std::make_unique<PipelineCtx>("inpaint7", 8, 2));
    std::vector<std::vector<cv::Mat>> outs(kThreads);
    std::vector<std::vector<int>> statuses(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kCalls; ++k) {
                int status = -1;
                outs[size_t(t)].push_back(run(contexts[size_t(t)]->ctx, img, &status));
                statuses[size_t(t)].push_back(status);
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kCalls; ++k) {
            EXPECT_EQ(0, statuses[size_t(t)][size_t(k)]) << t << " " << k;
            EXPECT_EQ("", first_difference(reference, outs[size_t(t)][size_t(k)])) << t << " " << k;
        }
}

}  // namespace
