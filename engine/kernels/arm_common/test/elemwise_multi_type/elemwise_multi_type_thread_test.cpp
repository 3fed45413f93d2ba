// The NEON mixed-dtype paths from several threads at once, each with its own
// operator on one handle, and on a multithread comp node, where a failing
// task is reported by exec or the next sync and writes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "arm_common/elemwise_multi_type.h"
#include "engine/comp_node.h"
#include "engine/comp_node_env.h"
#include "engine/operator_registration.h"
#include "support/elemwise_tester.h"

namespace {

using namespace elemwise_test;
using MMode = dnn::ElemwiseMultiType::Mode;
using Neon = dnn::arm_common::ElemwiseMultiTypeImpl;

int want_shr(int32_t x, int k) {
    int64_t mask = (int64_t(1) << k) - 1;
    int64_t r = (int64_t(x) >> k) + ((x & mask) > ((mask >> 1) + (x < 0)) ? 1 : 0);
    return int(std::min<int64_t>(127, std::max<int64_t>(-128, r)));
}

TEST(NeonElemwiseMultiTypeThreads, OwnOperatorsOnOneHandle) {
    constexpr int kThreads = 6, kRounds = 40;
    std::vector<int> bad(kThreads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&, t] {
            // each thread its own length and shift, so a mixed-up call shows
            size_t n = 41 + 13 * size_t(t);
            int k = t + 1;
            Neon opr(handle());
            opr.param().mode = MMode::ROUND_SHR_SATURATE_IXxI8xI8;
            Tensor x({n}, dnn::dtype::Int32()), ks({1}, dnn::dtype::Int8());
            for (size_t i = 0; i < n; ++i) x.at<int32_t>(i) = int32_t(i * 37) - 900;
            ks.at<int8_t>(0) = int8_t(k);
            for (int r = 0; r < kRounds; ++r) {
                Tensor d({n}, dnn::dtype::Int8());
                opr.exec({x.ref(), ks.ref()}, d.ref());
                for (size_t i = 0; i < n; ++i)
                    if (int(d.at<int8_t>(i)) != want_shr(x.at<int32_t>(i), k)) ++bad[t];
            }
        });
    }
    for (auto& th : pool) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

TEST(NeonElemwiseMultiTypeThreads, FailingTaskOnAMultithreadNode) {
    engine::register_dnn_operators();
    engine::CompNode cn = engine::CompNode::load("multithread:default:4");
    Neon opr(cn.env().dnn_handle());
    opr.param().mode = MMode::ROUND_SHR_SATURATE_IXxI8xI8;
    Tensor u8({50}, dnn::dtype::Uint8()), ks({1}, dnn::dtype::Int8()), d({50}, dnn::dtype::Int8());
    ks.at<int8_t>(0) = 1;
    // the Uint8 task fails: nothing is written, and the caller hears of it
    std::string err = error_of([&] {
        opr.exec({u8.ref(), ks.ref()}, d.ref());
        cn.sync();
    });
    EXPECT_NE(err.find("only supports int8, int16 and int32 on ARM"), std::string::npos) << err;
    EXPECT_TRUE(untouched(d));
    // the node goes on computing
    Tensor x({50}, dnn::dtype::Int16());
    for (size_t i = 0; i < 50; ++i) x.at<int16_t>(i) = int16_t(int(i) * 5 - 120);
    opr.exec({x.ref(), ks.ref()}, d.ref());
    EXPECT_EQ(error_of([&] { cn.sync(); }), "");
    for (size_t i = 0; i < 50; ++i) EXPECT_EQ(int(d.at<int8_t>(i)), want_shr(x.at<int16_t>(i), 1)) << i;
}

// An NCHW44 per-channel-block operand of two lanes (a strided view) reaches
// the kernel, whose block-width assertion surfaces at the next sync; the
// destination stays untouched and the node goes on computing.
TEST(NeonElemwiseMultiTypeThreads, Nchw44BlockWidthOnAMultithreadNode) {
    engine::register_dnn_operators();
    engine::CompNode cn = engine::CompNode::load("multithread:default:4");
    Neon opr(cn.env().dnn_handle());
    opr.param().mode = MMode::QADD;
    const dnn::DType q = dnn::dtype::QuantizedS8(0.1f);
    Tensor x({2, 3, 5, 1, 2}, q), d({2, 3, 5, 1, 2}, q);
    // channels 0 and 1 of each block of four
    Tensor ch({1, 3, 1, 1, 2}, {12, 4, 4, 4, 1}, q);
    std::string err = error_of([&] {
        opr.exec({x.ref(), ch.ref()}, d.ref());
        cn.sync();
    });
    EXPECT_NE(err.find("channel_block_dim == 4"), std::string::npos) << err;
    EXPECT_NE(err.find("only imp for nchw44"), std::string::npos) << err;
    EXPECT_TRUE(untouched(d));
    Tensor y({60}, q), z({60}, q), e({60}, q);
    for (size_t i = 0; i < 60; ++i) {
        y.at<int8_t>(i) = int8_t(i);
        z.at<int8_t>(i) = 1;
    }
    opr.exec({y.ref(), z.ref()}, e.ref());
    EXPECT_EQ(error_of([&] { cn.sync(); }), "");
    for (size_t i = 0; i < 60; ++i) EXPECT_EQ(int(e.bytes[i]), int(i) + 1) << i;
}

// Quantized binary calls of every family from several threads at once,
// each thread with its own operator, shapes and values.
TEST(NeonElemwiseMultiTypeThreads, QuantizedBinaryFromSeveralThreads) {
    constexpr int kThreads = 6, kRounds = 30;
    std::vector<int> bad(kThreads, 0);
    std::vector<std::thread> pool;
    const dnn::DType q = dnn::dtype::QuantizedS8(1.0f);
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&, t] {
            const size_t c = 3, hw = 7 + 5 * size_t(t);
            Neon opr(handle());
            opr.param().mode = MMode::QADD;
            Tensor x({2, c, hw}, q), bias({1, c, 1}, q);
            for (size_t i = 0; i < x.elems(); ++i) x.at<int8_t>(i) = int8_t(i % 50);
            for (size_t k = 0; k < c; ++k) bias.at<int8_t>(k) = int8_t(t * 10 + int(k));
            for (int r = 0; r < kRounds; ++r) {
                Tensor d({2, c, hw}, q);
                opr.exec({x.ref(), bias.ref()}, d.ref());
                for (size_t i = 0; i < x.elems(); ++i) {
                    int want = int(i % 50) + t * 10 + int((i / hw) % c);
                    if (int(d.at<int8_t>(i)) != want) ++bad[t];
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

}  // namespace
