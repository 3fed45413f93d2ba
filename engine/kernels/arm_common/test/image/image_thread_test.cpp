// The NEON affine warp's tiles spread over the threads of a dispatcher.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "arm_common/image.h"
#include "dnn/handle.h"
#include "engine/comp_node.h"
#include "engine/comp_node_env.h"
#include "engine/operator_registration.h"
#include "support/elemwise_tester.h"
#include "support/image_env.h"

namespace {

using namespace elemwise_test;
using BMode = dnn::param::WarpAffine::BorderMode;

// The operator is a local and is destroyed when this returns. On a handle that defers its tasks,
// they therefore run later without it. An empty string means exec raised no error, not that the
// pixels are written yet.
std::string warp(dnn::Handle* h, Tensor& src, Tensor& mat, Tensor& dst, BMode bm) {
    dnn::arm_common::WarpAffineImpl opr(h);
    opr.param().format = dnn::param::WarpAffine::Format::NHWC;
    opr.param().border_mode = bm;
    // Must equal the value the portable reference and the OpenCV call use below, since CONSTANT
    // images take it into their bytes.
    opr.param().border_value = 40;
    return error_of([&] { opr.exec(src.ref(), mat.ref(), dst.ref(), {}); });
}

// Three images of several tiles each: three threads give one thread's bytes.
TEST(ArmWarpAffineThreads, TilesGiveOneThreadsBytes) {
    image_test::CpuEnv threads(3);
    DType u8 = dtype_of(DTypeEnum::Uint8);
    for (size_t c : {1, 2, 3}) {
        for (BMode bm : {BMode::REPLICATE, BMode::CONSTANT, BMode::TRANSPARENT}) {
            // Whole buffers are compared below, and TRANSPARENT may leave pixels unwritten, so
            // both destinations must start from the same fill.
            Tensor src({3, 37, 45, c}, u8), one({3, 70, 90, c}, u8), three({3, 70, 90, c}, u8);
            Tensor mat({3, 2, 3}, dtype_of(DTypeEnum::Float32));
            std::mt19937 rng{uint32_t(c)};
            for (auto& b : src.bytes) b = static_cast<unsigned char>(rng());
            for (size_t i = 0; i < 3; ++i) {
                // The matrix maps destination to source. Row 0 starts at x = -3 in every image,
                // and at column 89 image 0 reaches 0.5 * 89 - 3 = 41.5, inside the 45 columns,
                // while image 2 reaches 0.9 * 89 - 3 = 77.1, far outside.
                const float m[6] = {0.5f + 0.2f * float(i), 0.1f, -3, -0.1f, 0.6f, 1};
                // The index counts floats, six to an image, so the matrix of image 2 starts at
                // element 12.
                std::memcpy(&mat.at<float>(i * 6), m, sizeof(m));
            }
            ASSERT_EQ(warp(handle(), src, mat, one, bm), "");
            ASSERT_EQ(warp(threads.handle(), src, mat, three, bm), "");
            EXPECT_EQ(one.bytes, three.bytes) << c << " " << int(bm);
        }
    }
}

// One-channel images of many tiles each, every image its own matrix, so
// that a tile which took another image's column terms, or terms not yet
// made, gives other bytes.
struct GrayBatch {
    static constexpr size_t kImages = 12;
    Tensor src{{kImages, 29, 41, 1}, dtype_of(DTypeEnum::Uint8)};
    Tensor mat{{kImages, 2, 3}, dtype_of(DTypeEnum::Float32)};
    Tensor want{{kImages, 70, 600, 1}, dtype_of(DTypeEnum::Uint8)};
    GrayBatch() {
        std::mt19937 rng{5};
        for (auto& b : src.bytes) b = static_cast<unsigned char>(rng());
        for (size_t i = 0; i < kImages; ++i) {
            // The column step grows from 0.05 to 0.16, so no two images share column terms. On row
            // 0 image 11 reaches x = 0.16 * 200 + 9 = 41 at column 200, one past the last source
            // column, while image 0 is only at 27.95 at column 599.
            const float k = 0.05f + 0.01f * float(i);
            const float m[6] = {k, 0.02f * float(i), -2 + float(i), -0.01f, k, float(i) - 3};
            std::memcpy(&mat.at<float>(i * 6), m, sizeof(m));
        }
        // The reference comes from the fallback operator, so the tests compare two implementations
        // and not two runs of one.
        dnn::fallback::WarpAffineImpl portable(handle());
        portable.param().format = dnn::param::WarpAffine::Format::NHWC;
        portable.param().border_mode = BMode::CONSTANT;
        portable.param().border_value = 40;
        portable.exec(src.ref(), mat.ref(), want.ref(), {});
    }
};

// Several callers at once, each over a dispatcher of three threads.
TEST(ArmWarpAffineThreads, GrayImagesFromManyCallers) {
    // Built before a caller starts and shared by reference. Each caller writes only to its own
    // destination and to the counter.
    GrayBatch batch;
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            image_test::CpuEnv threads(3);
            for (int round = 0; round < 3; ++round) {
                // A fresh destination each round, so right bytes left by an earlier round cannot
                // hide a tile that did not run.
                Tensor got(batch.want.layout, dtype_of(DTypeEnum::Uint8));
                // An error and wrong bytes count alike, once a round, so the counter can reach 4 *
                // 3 = 12.
                if (warp(threads.handle(), batch.src, batch.mat, got, BMode::CONSTANT) != "" ||
                    got.bytes != batch.want.bytes)
                    wrong.fetch_add(1);
            }
        });
    // The callers hold references to the batch and the counter, so they must end before the
    // counter is read and the batch goes away.
    for (std::thread& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Keeps the tasks and runs them on four threads only when synced.
class DeferredDispatcher final : public dnn::CpuDispatcher {
public:
    void dispatch(Task&& task) override { m_single.push_back(std::move(task)); }
    void dispatch(MultiThreadingTask&& task, size_t parallelism) override {
        m_multi.push_back({std::move(task), parallelism});
    }
    // Single tasks run first, on the syncing thread and in the order they came. Each multithreaded
    // task then runs to its end before the next one starts.
    void sync() override {
        for (Task& t : m_single) t();
        for (Pending& p : m_multi) {
            std::atomic<size_t> next{0};
            std::vector<std::thread> workers;
            for (size_t w = 0; w < 4; ++w)
                workers.emplace_back([&, w] {
                    // Each index is handed out once, to whichever worker asks first. With n = 5
                    // the values 0 to 4 run tiles and each of the four workers stops on a later
                    // one, leaving the counter at 9. The worker number is captured by copy because
                    // the loop changes it while threads run.
                    for (size_t i; (i = next.fetch_add(1)) < p.n;) p.task(i, w);
                });
            for (std::thread& w : workers) w.join();
        }
        // Without this a second sync would run the same tasks again, on tensors that may be gone.
        m_single.clear();
        m_multi.clear();
    }
    // Equals the number of workers sync starts, so the worker numbers passed to a task stay within
    // 0 to 3.
    size_t nr_threads() override { return 4; }

private:
    struct Pending {
        MultiThreadingTask task;
        size_t n;
    };
    std::vector<Task> m_single;
    std::vector<Pending> m_multi;
};

// A dispatcher may run the tiles after exec has returned and the
// operator is gone.
TEST(ArmWarpAffineThreads, GrayTilesRunAfterExecReturned) {
    GrayBatch batch;
    auto dispatcher = std::make_shared<DeferredDispatcher>();
    dnn::DeviceHandle* device = dnn::create_cpu_device_handle();
    dnn::ComputingHandle* computing =
            dnn::create_computing_handle_with_dispatcher(device, dispatcher, 0);
    {
        // The handle lives in this inner scope so that it is destroyed before the computing and
        // device handles it was made from.
        std::unique_ptr<dnn::Handle> h = dnn::Handle::make(computing, 0);
        Tensor got(batch.want.layout, dtype_of(DTypeEnum::Uint8));
        ASSERT_EQ(warp(h.get(), batch.src, batch.mat, got, BMode::CONSTANT), "");
        EXPECT_NE(got.bytes, batch.want.bytes);  // nothing ran yet
        // The operator inside warp is gone by now, so the stored tasks must hold all they need
        // themselves. The tensors and the handle are still alive.
        dispatcher->sync();
        EXPECT_EQ(got.bytes, batch.want.bytes);
    }
    dnn::destroy_computing_handle(computing);
    dnn::destroy_device_handle(device);
}

// Several callers at once warp batches of three-channel images, runs of the
// direct form among them (inside, reversed, ending on the last inside
// cell): four on handles of their own, one on a multithread comp node
// whose workers run the tiles after exec has returned and the operator is
// gone. Every image is OpenCV's, computed beforehand on the test's thread.
TEST(ArmWarpAffineThreads, ThreeChannelCallersAtOnce) {
    engine::register_dnn_operators();
    engine::CompNode cn = engine::CompNode::load("multithread:default:4");
    const size_t n = 4, h = 37, w = 45, oh = 40, ow = 300;
    const BMode modes[] = {BMode::REPLICATE, BMode::CONSTANT, BMode::TRANSPARENT};
    DType u8 = dtype_of(DTypeEnum::Uint8);
    Tensor src({n, h, w, 3}, u8);
    std::mt19937 rng(5);
    for (auto& b : src.bytes) b = static_cast<unsigned char>(rng());
    struct Job {
        Tensor mat;
        BMode bm;
        std::vector<unsigned char> want;
    };
    std::vector<Job> jobs;
    for (int j = 0; j < 6; ++j) {
        Job job{Tensor({n, 2, 3}, dtype_of(DTypeEnum::Float32)), modes[j % 3], {}};
        for (size_t i = 0; i < n; ++i) {
            // The step shrinks with the image and grows with the job: 0.1 for job 0, image 0, and
            // 0.6 / 4 = 0.15 for job 5, image 3.
            const float s = 0.1f * float(j + 1) / float(i + 1);
            // Odd images run backwards from x = 44, the last source column, and even ones forwards
            // from 0.5. In job 0 the fourth coefficient is 0, so a whole destination row reads at
            // one source height. Its image 1 goes from 44 down to 44 - 0.05 * 299 = 29.05 on row 0
            // and stays inside.
            const float m[6] = {(i % 2 ? -s : s), 0.02f * float(i), i % 2 ? 44.f : 0.5f,
                                0.01f * float(j), 0.8f, 1.f - 0.5f * float(i)};
            std::memcpy(&job.mat.at<float>(i * 6), m, sizeof(m));
        }
        Tensor want({n, oh, ow, 3}, u8);
        for (size_t i = 0; i < n; ++i) {
            cv::Mat sm(int(h), int(w), CV_8UC3, src.bytes.data() + i * h * w * 3);
            cv::Mat dm(int(oh), int(ow), CV_8UC3, want.bytes.data() + i * oh * ow * 3);
            // The size passed is the one dm already has, so OpenCV writes straight into the bytes
            // of want. With TRANSPARENT, pixels it skips keep the fill that each caller's
            // destination also starts with.
            cv::warpAffine(sm, dm, cv::Matx23f(&job.mat.at<float>(i * 6)), dm.size(),
                           cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                           job.bm == BMode::REPLICATE  ? cv::BORDER_REPLICATE
                           : job.bm == BMode::CONSTANT ? cv::BORDER_CONSTANT
                                                       : cv::BORDER_TRANSPARENT,
                           cv::Scalar::all(40));
        }
        job.want = want.bytes;
        jobs.push_back(std::move(job));
    }
    std::vector<std::shared_ptr<dnn::Handle>> own;
    for (int t = 0; t < 4; ++t) own.push_back(dnn::inplace_cpu_handle(0));
    std::atomic<int> wrong{0}, done{0};
    auto caller = [&](int id, dnn::Handle* hd, bool on_node) {
        for (int it = 0; it < 12; ++it) {
            // Twelve steps over six jobs visit each job twice. The callers start at different
            // jobs, for instance caller 4 at its step 3 takes job 7 % 6 = 1, so different matrices
            // and borders are in flight together.
            Job& job = jobs[size_t(id + it) % jobs.size()];
            Tensor dst({n, oh, ow, 3}, u8);
            std::string err = warp(hd, src, job.mat, dst, job.bm);
            // On the comp node exec only queues the tiles, so dst may be neither read nor
            // destroyed before this. The other handles have finished when warp returns.
            if (on_node) cn.sync();
            if (!err.empty() || dst.bytes != job.want) ++wrong;
            ++done;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(caller, t, own[size_t(t)].get(), false);
    threads.emplace_back(caller, 4, cn.env().dnn_handle(), true);
    for (auto& t : threads) t.join();
    // Five callers of twelve warps each. This shows that the zero below comes from comparisons
    // that were really made.
    EXPECT_EQ(done.load(), 60);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
