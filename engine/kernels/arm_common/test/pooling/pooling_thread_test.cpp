// The NEON pooling spreads its planes over the worker threads of a
// multithread comp node; every plane must come out as on one thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "dnn/handle.h"
#include "dnn/oprs/pooling.h"
#include "engine/comp_node.h"
#include "engine/comp_node_env.h"
#include "engine/operator_registration.h"

namespace {

using dnn::TensorLayout;

template <typename T>
std::vector<T> pool(dnn::Handle* h, const std::vector<T>& src, const TensorLayout& sl,
                    dnn::param::Pooling::Mode mode, bool nchw44 = false) {
    auto opr = h->create_operator<dnn::Pooling>();
    opr->param().mode = mode;
    opr->param().pad_h = opr->param().pad_w = mode == dnn::param::Pooling::Mode::MAX ? 0 : 1;
    if (nchw44) {
        opr->param().format = dnn::param::Pooling::Format::NCHW44;
        opr->param().window_h = opr->param().window_w = 3;
        opr->param().stride_h = opr->param().stride_w = 2;
    }
    TensorLayout dl;
    opr->deduce_layout(sl, dl);
    std::vector<T> dst(dl.total_nr_elems());
    std::memset(dst.data(), 0xA5, dst.size() * sizeof(T));
    opr->exec({const_cast<T*>(src.data()), sl}, {dst.data(), dl}, {});
    return dst;
}

TEST(NeonPoolingThreads, PlanesOnSeveralWorkers) {
    engine::register_dnn_operators();
    engine::CompNode cn = engine::CompNode::load("multithread:default:4");
    dnn::Handle* mt = cn.env().dnn_handle();
    auto one = dnn::inplace_cpu_handle(0);
    std::mt19937 rng(2);
    std::vector<float> f(3 * 7 * 34 * 18);
    for (auto& v : f) v = float(int(rng() % 2001) - 1000) / 8.f;
    std::vector<int8_t> q(3 * 7 * 34 * 18);
    for (auto& v : q) v = static_cast<int8_t>(rng());
    TensorLayout fl({3, 7, 34, 18}, dnn::dtype::Float32()), ql({3, 7, 34, 18}, dnn::dtype::Int8());
    for (int round = 0; round < 5; ++round) {
        for (auto mode : {dnn::param::Pooling::Mode::MAX, dnn::param::Pooling::Mode::AVERAGE}) {
            auto got = pool(mt, f, fl, mode);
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
    }
}

}  // namespace
