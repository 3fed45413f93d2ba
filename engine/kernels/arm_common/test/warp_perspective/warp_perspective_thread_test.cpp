// The perspective warp's tile tasks on the workers of a multithread comp
// node, several at once: the bytes of the inline dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "arm_common/warp_perspective.h"
#include "dnn/handle.h"
#include "engine/comp_node.h"
#include "engine/comp_node_env.h"
#include "engine/operator_registration.h"
#include "support/elemwise_tester.h"
#include "warp_perspective/warp_perspective_model.h"

namespace {

using namespace elemwise_test;
using BMode = dnn::param::WarpPerspective::BorderMode;

// Checks that the warp gives the same bytes however its work is spread over threads. The first
// test runs one input through an inline handle and through a four-worker node and compares the two
// outputs. The second starts five threads, each building its own tensors and operators, and
// compares every output with the reference model. Work sent to the node must be synced before its
// output is read.
std::string warp(dnn::Handle* h, Tensor& src, Tensor& mat, Tensor& idx, Tensor& dst, BMode bm) {
    dnn::aarch64::WarpPerspectiveImpl opr(h);
    opr.param().format = dnn::param::WarpPerspective::Format::NHWC;
    opr.param().bmode = bm;
    opr.param().border_value = 40;
    return error_of([&] { opr.exec(src.ref(), mat.ref(), idx.ref(), dst.ref(), {}); });
}

TEST(Aarch64WarpPerspectiveThreads, FourWorkersGiveInlineBytes) {
    engine::register_dnn_operators();
    engine::CompNode cn = engine::CompNode::load("multithread:default:4");
    dnn::Handle* workers = cn.env().dnn_handle();
    auto inline_handle = dnn::inplace_cpu_handle(0);
    for (DTypeEnum e : {DTypeEnum::Uint8, DTypeEnum::Float32})
        for (size_t c : {1, 2, 3})
            for (BMode bm : {BMode::REPLICATE, BMode::CONSTANT}) {
                DType dt = dtype_of(e);
                Tensor src({2, 37, 45, c}, dt), one({3, 70, 190, c}, dt), four({3, 70, 190, c}, dt);
                Tensor mat({3, 3, 3}, dtype_of(DTypeEnum::Float32));
                Tensor idx({3}, dtype_of(DTypeEnum::Int32));
                fill_random(src, uint32_t(c));
                for (size_t i = 0; i < 3; ++i) {
                    // The first entry is 0.5, 0.7 and 0.9 for the three outputs, so a result
                    // written to the wrong output slot would show up.
                    const float m[9] = {0.5f + 0.2f * float(i), 0.1f, -3, -0.1f, 0.6f, 1,
                                        1e-3f * float(i), -5e-4f, 1};
                    // The index is a flat element offset: matrix i starts at element i * 9, so 0,
                    // 9 and 18.
                    std::memcpy(&mat.at<float>(i * 9), m, sizeof(m));
                    // Sources 0, 1, 0: outputs 0 and 2 read the same image through different
                    // matrices.
                    idx.at<int32_t>(i) = int32_t(i % 2);
                }
                ASSERT_EQ(warp(inline_handle.get(), src, mat, idx, one, bm), "");
                ASSERT_EQ(warp(workers, src, mat, idx, four, bm), "");
                // The workers may still be writing when exec returns; without the wait the
                // comparison could read unfinished bytes.
                cn.sync();
                EXPECT_EQ(one.bytes, four.bytes) << dt.name() << " c" << c << " " << int(bm);
            }
}

// Several callers at once, each with its own operator: four on inline
// handles and one on the multithread node's workers, every result the
// model's.
TEST(Aarch64WarpPerspectiveThreads, SeveralCallersAtOnce) {
    engine::register_dnn_operators();
    engine::CompNode cn = engine::CompNode::load("multithread:default:4");
    dnn::Handle* workers = cn.env().dnn_handle();
    std::vector<std::shared_ptr<dnn::Handle>> own;
    for (int t = 0; t < 4; ++t) own.push_back(dnn::inplace_cpu_handle(0));
    std::atomic<int> wrong{0};
    auto caller = [&](int id, dnn::Handle* h, bool on_node) {
        for (int it = 0; it < 6; ++it) {
            // The sum id + it takes six consecutive values per caller, so its remainders by 3 and
            // 2 give each pairing of channel count and dtype exactly once.
            const size_t c = 1 + size_t(id + it) % 3;
            const bool is_float = (id + it) % 2;
            // The border mode follows it alone: callers with an even id run floats with CONSTANT,
            // those with an odd id run them with REPLICATE.
            const BMode bm = it % 2 ? BMode::CONSTANT : BMode::REPLICATE;
            DType dt = dtype_of(is_float ? DTypeEnum::Float32 : DTypeEnum::Uint8);
            Tensor src({1, 37, 45, c}, dt), dst({1, 50, 130, c}, dt);
            Tensor mat({1, 3, 3}, dtype_of(DTypeEnum::Float32));
            fill_random(src, uint32_t(id * 10 + it), 0, 100);
            const float m[9] = {0.7f + 0.01f * float(id), 0.1f, -3, -0.1f, 0.6f, 1, 1e-3f, -5e-4f, 1};
            std::memcpy(mat.bytes.data(), m, sizeof(m));
            dnn::aarch64::WarpPerspectiveImpl opr(h);
            opr.param().format = dnn::param::WarpPerspective::Format::NHWC;
            opr.param().bmode = bm;
            opr.param().border_value = 40;
            std::string err = error_of([&] { opr.exec(src.ref(), mat.ref(), {}, dst.ref(), {}); });
            // Must come before the comparison and before this iteration's tensors and operator go
            // out of scope, since the tasks use them.
            if (on_node) cn.sync();
            const warp_model::Image si{37, 45, c, src.bytes.data()};
            bool same;
            if (is_float) {
                auto want = warp_model::warp_image<float>(si, m, 50, 130, bm, 40);
                // A bitwise comparison: a float that differs only in its last bit counts as wrong.
                same = !std::memcmp(want.data(), dst.bytes.data(), want.size() * 4);
            } else {
                auto want = warp_model::warp_image<uint8_t>(si, m, 50, 130, bm, 40);
                same = !std::memcmp(want.data(), dst.bytes.data(), want.size());
            }
            // Counts at most one per iteration, so 30 at most; atomic because the five threads
            // share it.
            if (!err.empty() || !same) ++wrong;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(caller, t, own[size_t(t)].get(), false);
    threads.emplace_back(caller, 4, workers, true);
    // The callers hold references to locals of this test and raw pointers to its handles, so all
    // must finish before it returns.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
