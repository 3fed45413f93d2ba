// The NEON pooling spreads its planes over the worker threads of a
// multithread comp node; every plane must come out as on one thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "arm_common/pooling.h"
#include "fallback/pooling.h"

#include "dnn/handle.h"
#include "dnn/oprs/pooling.h"
#include "engine/comp_node.h"
#include "engine/comp_node_env.h"
#include "engine/operator_registration.h"

namespace {

using dnn::TensorLayout;

// Runs one pooling of src on handle h and returns the raw output. The output layout comes from
// deduce_layout, so callers give only the input layout and the parameters. The
// PlanesOnSeveralWorkers test calls it once with the comp node's handle and once with the inplace
// one, then compares the two vectors for exact equality.
template <typename T>
std::vector<T> pool(dnn::Handle* h, const std::vector<T>& src, const TensorLayout& sl,
                    const dnn::param::Pooling& p) {
    auto opr = h->create_operator<dnn::Pooling>();
    opr->param() = p;
    TensorLayout dl;
    opr->deduce_layout(sl, dl);
    std::vector<T> dst(dl.total_nr_elems());
    // Both runs start from the same fill, so a plane left out by only one of them still holds 0xA5
    // bytes and differs from the computed one.
    std::memset(dst.data(), 0xA5, dst.size() * sizeof(T));
    std::vector<uint8_t> workspace(opr->get_workspace_in_bytes(sl, dl));
    opr->exec({const_cast<T*>(src.data()), sl}, {dst.data(), dl},
              {workspace.data(), workspace.size()});
    return dst;
}

// Builds the parameters for the mode-based cases and passes them to the overload above. Without
// nchw44 the window and stride keep the defaults of the parameter struct.
template <typename T>
std::vector<T> pool(dnn::Handle* h, const std::vector<T>& src, const TensorLayout& sl,
                    dnn::param::Pooling::Mode mode, bool nchw44 = false) {
    dnn::param::Pooling p;
    p.mode = mode;
    // MAX runs unpadded and AVERAGE with a border of 1. With the 3 x 3 stride 2 window below, a 17
    // x 9 input thus gives 8 x 4 for MAX, (17 - 3) / 2 + 1 by (9 - 3) / 2 + 1, and 9 x 5 for
    // AVERAGE.
    p.pad_h = p.pad_w = mode == dnn::param::Pooling::Mode::MAX ? 0 : 1;
    if (nchw44) {
        p.format = dnn::param::Pooling::Format::NCHW44;
        p.window_h = p.window_w = 3;
        p.stride_h = p.stride_w = 2;
    }
    return pool(h, src, sl, p);
}

// One operator shared by several callers at once, the first of them building
// the algorithm list: each caller's output is the portable pooling's.
TEST(NeonPoolingThreads, ConcurrentCallersOfOneOperator) {
    auto h = dnn::inplace_cpu_handle(0);
    dnn::arm_common::PoolingImpl neon(h.get());
    dnn::fallback::PoolingImpl portable(h.get());
    // Both operators need identical parameters, as the portable result is the expected value for
    // the NEON one.
    for (dnn::param::Pooling* p : {&neon.param(), &portable.param()}) {
        p->format = dnn::param::Pooling::Format::NCHW44;
        p->mode = dnn::param::Pooling::Mode::AVERAGE;
        p->window_h = p->window_w = 3;
        p->stride_h = p->stride_w = 1;
        p->pad_h = p->pad_w = 1;
    }
    constexpr int kCallers = 4, kRounds = 20;
    TensorLayout sl({2, 3, 11, 13, 4}, dnn::dtype::QuantizedS8(0.5f)), dl;
    portable.deduce_layout(sl, dl);
    std::vector<std::vector<int8_t>> src(kCallers), want(kCallers);
    std::mt19937 rng(8);
    for (int t = 0; t < kCallers; ++t) {
        src[t].resize(sl.total_nr_elems());
        for (auto& v : src[t]) v = static_cast<int8_t>(rng());
        want[t].resize(dl.total_nr_elems());
        portable.exec({src[t].data(), sl}, {want[t].data(), dl}, {});
    }
    size_t ws = neon.get_workspace_in_bytes(sl, dl);
    // Each thread adds only to its own element, so the counters need no lock; they are read after
    // the joins.
    std::vector<int> mismatches(kCallers, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t)
        callers.emplace_back([&, t] {
            std::vector<uint8_t> workspace(ws);
            std::vector<int8_t> dst(dl.total_nr_elems());
            for (int r = 0; r < kRounds; ++r) {
                // Refilled in every round, otherwise the correct output of the round before could
                // hide a write that was skipped.
                std::memset(dst.data(), 0x5A, dst.size());
                neon.exec({src[t].data(), sl}, {dst.data(), dl}, {workspace.data(), ws});
                mismatches[t] += dst != want[t];
            }
        });
    for (auto& c : callers) c.join();
    for (int t = 0; t < kCallers; ++t) EXPECT_EQ(mismatches[t], 0) << "caller " << t;
}

TEST(NeonPoolingThreads, PlanesOnSeveralWorkers) {
    engine::register_dnn_operators();
    engine::CompNode cn = engine::CompNode::load("multithread:default:4");
    dnn::Handle* mt = cn.env().dnn_handle();
    auto one = dnn::inplace_cpu_handle(0);
    std::mt19937 rng(2);
    // 3 * 7 * 34 * 18 = 12852 elements, the same count as 3 * 7 * 17 * 9 * 4, so the NCHW44
    // layouts below can reuse these buffers.
    std::vector<float> f(3 * 7 * 34 * 18);
    // Multiples of 1/8 from -125 to 125 are exact in float, and so are the sums over these small
    // windows.
    for (auto& v : f) v = float(int(rng() % 2001) - 1000) / 8.f;
    std::vector<int8_t> q(3 * 7 * 34 * 18);
    for (auto& v : q) v = static_cast<int8_t>(rng());
    TensorLayout fl({3, 7, 34, 18}, dnn::dtype::Float32()), ql({3, 7, 34, 18}, dnn::dtype::Int8());
    for (int round = 0; round < 5; ++round) {
        for (auto mode : {dnn::param::Pooling::Mode::MAX, dnn::param::Pooling::Mode::AVERAGE}) {
            auto got = pool(mt, f, fl, mode);
            // Waits for the work given to the node; the comparison must come after it.
            cn.sync();
            EXPECT_EQ(got, pool(one.get(), f, fl, mode));
        }
        auto got = pool(mt, q, ql, dnn::param::Pooling::Mode::MAX);
        cn.sync();
        EXPECT_EQ(got, pool(one.get(), q, ql, dnn::param::Pooling::Mode::MAX));
        // NCHW44: one task per block of four channels
        TensorLayout f44({3, 7, 17, 9, 4}, dnn::dtype::Float32());
        for (auto mode : {dnn::param::Pooling::Mode::MAX, dnn::param::Pooling::Mode::AVERAGE}) {
            auto got44 = pool(mt, f, f44, mode, true);
            cn.sync();
            EXPECT_EQ(got44, pool(one.get(), f, f44, mode, true));
        }
        TensorLayout q44({3, 7, 17, 9, 4}, dnn::dtype::Int8());
        auto gotq = pool(mt, q, q44, dnn::param::Pooling::Mode::MAX, true);
        cn.sync();
        EXPECT_EQ(gotq, pool(one.get(), q, q44, dnn::param::Pooling::Mode::MAX, true));
        // the square-window kernels: 3 x 3 stride 1 and 5 x 5 stride 2
        dnn::param::Pooling w;
        w.mode = dnn::param::Pooling::Mode::AVERAGE;
        w.window_h = w.window_w = 3;
        w.stride_h = w.stride_w = 1;
        w.pad_h = w.pad_w = 1;
        // Reads the same bytes as q, now as QuantizedS8, to reach an average on 8-bit data.
        TensorLayout qs8({3, 7, 34, 18}, dnn::dtype::QuantizedS8(0.5f));
        auto gotw = pool(mt, q, qs8, w);
        cn.sync();
        EXPECT_EQ(gotw, pool(one.get(), q, qs8, w));
        // Reuses w, so every field that differs from the 3 x 3 case has to be set again here.
        w.mode = dnn::param::Pooling::Mode::MAX;
        w.window_h = w.window_w = 5;
        w.stride_h = w.stride_w = 2;
        w.pad_h = w.pad_w = 2;
        auto gotf = pool(mt, f, fl, w);
        cn.sync();
        EXPECT_EQ(gotf, pool(one.get(), f, fl, w));
    }
}

}  // namespace
