// S8MATMUL through the conv-bias operator: groups, padding, strides, the
// flipped filter, per-channel bias, the nonlinearities and the direct 1x1
// case equal the exact integer convolution with the reference output
// stage, in both kernel families; its usable test and its safe forms.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aarch64/conv_bias.h"
#include "arm_common/cpu_features.h"
#include "support/cpu_op_env.h"
#include "support/kernel_fixture.h"
#include "support/qconv_model.h"

namespace {

using namespace dnn;
using namespace qconv_model;
using fallback::ConvBiasSizeParam;

class S8Matmul : public aarch64_test::KernelTest {};

std::vector<int> families() {
    std::vector<int> out = {0};
    if (aarch64_test::dot_product_runs()) out.push_back(1);
    return out;
}

aarch64::ConvBiasImpl::AlgoIm2colGemm* s8_algo() {
    auto* a = dynamic_cast<aarch64::ConvBiasImpl::AlgoIm2colGemm*>(
            aarch64::ConvBiasImpl::aarch64_algorithms()[1]);
    EXPECT_STREQ(a->name(), "S8MATMUL");
    return a;
}

TEST_F(S8Matmul, EqualsTheExactConvolutionInBothFamilies) {
    const QConv grid[] = {
            // n, group, ic, oc, ih, iw, fh, fw, sh, sw, ph, pw
            {1, 1, 3, 16, 10, 10, 3, 3, 1, 1, 1, 1},                  // M 16, K 27, N 100
            {2, 2, 4, 5, 9, 11, 3, 3, 2, 2, 1, 1, false, true, 1},    // groups, bias, relu
            {1, 1, 3, 7, 8, 7, 3, 2, 2, 1, 2, 0, true, true, 3},      // flip, h_swish
            {2, 1, 5, 7, 6, 9, 1, 1, 1, 1, 0, 0, false, true, 1},     // direct 1x1
            {1, 3, 2, 3, 5, 6, 1, 1, 1, 1, 1, 1, false, true, 0},     // 1x1 with padding
            {1, 1, 6, 9, 7, 7, 3, 3, 1, 1, 0, 0, true},               // OW 5, unit strides
            {2, 1, 4, 13, 3, 3, 3, 3, 1, 1, 0, 0, false, true, 3},    // N = 1
            {1, 1, 8, 20, 12, 12, 3, 3, 1, 1, 1, 1, false, true, 0},  // several tiles
            {1, 3, 2, 4, 11, 10, 5, 5, 2, 2, 2, 2, true, false, 1},   // 5x5, stride 2
            {1, 1, 2, 3, 9, 40, 2, 2, 3, 1, 0, 1},                    // SW 1, SH 3, OW 41
    };
    uint32_t seed = 1;
    for (const QConv& c : grid) {
        QTensors t = make(c, seed++);
        std::vector<int8_t> want = model(c, t);
        for (int dot : families()) {
            arm_common::override_dot_product(dot);
            std::vector<int8_t> got = run(handle.get(), c, t, "S8MATMUL");
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(int(got[i]), int(want[i]))
                        << describe(c) << " dot=" << dot << " at " << i;
        }
    }
}

// Where no NEON direct convolution takes the problem, the heuristic picks
// S8MATMUL; the existing workspace figures hold for it.
TEST_F(S8Matmul, HeuristicPicksItWhereNoDirectConvolutionServes) {
    QConv c{1, 1, 3, 40, 8, 8, 3, 3, 1, 1, 1, 1, false, true, 1};
    QTensors t = make(c, 5);
    auto opr = make_operator(handle.get(), c, nullptr);
    auto* impl = dynamic_cast<fallback::ConvBiasImpl*>(opr.get());
    Algorithm* chosen = impl->get_algorithm_heuristic({t.src, t.filter, t.bias, {}, t.dst}, SIZE_MAX,
                                                      AlgorithmAttribute::DEFAULT,
                                                      AlgorithmAttribute::DEFAULT);
    EXPECT_STREQ(chosen->name(), "S8MATMUL");
    std::vector<int8_t> want = model(c, t);
    for (int dot : families()) {
        arm_common::override_dot_product(dot);
        std::vector<int8_t> got = run(handle.get(), c, t, nullptr);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size()), 0) << "dot=" << dot;
    }
    // the operator's query: the kernels need not run here
    QConv spec{1, 1, 3, 16, 10, 10, 3, 3, 1, 1, 1, 1};
    QTensors ts = make(spec, 6);
    auto s8 = make_operator(handle.get(), spec, "S8MATMUL");
    for (int dot : {1, 0}) {
        arm_common::override_dot_product(dot);
        EXPECT_EQ(s8->get_workspace_in_bytes(ts.src, ts.filter, ts.bias, {}, ts.dst, nullptr),
                  dot ? 9216u : 9728u);
    }
}

ConvBiasSizeParam size_param() {
    ConvBiasSizeParam p;
    std::memset(static_cast<void*>(&p), 0, sizeof(p));
    p.n = 1;
    p.ih = p.iw = 10;
    p.oh = p.ow = 10;
    p.filter_meta.group = 1;
    p.filter_meta.icpg = 3;
    p.filter_meta.ocpg = 16;
    p.filter_meta.spatial_ndim = 2;
    p.filter_meta.window[0] = p.filter_meta.window[1] = 3;
    p.filter_meta.stride[0] = p.filter_meta.stride[1] = 1;
    p.filter_meta.pad[0] = p.filter_meta.pad[1] = 1;
    p.filter_meta.dilation[0] = p.filter_meta.dilation[1] = 1;
    p.src_type = p.filter_type = p.dst_type = dtype::QuantizedS8(0.5f);
    p.bias_type = dtype::QuantizedS32(0.25f);
    p.bias_mode = fallback::BiasMode::BROADCAST_CHANNEL;
    p.nr_threads = 1;
    return p;
}

TEST_F(S8Matmul, UsableTestAndItsSafeForms) {
    using P = ConvBiasSizeParam&;
    struct Row {
        const char* what;
        std::function<void(P)> change;
        bool usable;
    } rows[] = {
            {"plain", [](P) {}, true},
            {"stride 3, flip, groups", [](P p) {
                 p.filter_meta.stride[0] = 3;
                 p.filter_meta.flip = 1;
                 p.filter_meta.group = 5;
             }, true},
            {"two threads", [](P p) { p.nr_threads = 2; }, false},
            {"dilation 2", [](P p) { p.filter_meta.dilation[0] = 2; }, false},
            {"full bias", [](P p) { p.bias_mode = fallback::BiasMode::FULL; }, false},
            {"sigmoid", [](P p) { p.nonlineMode = static_cast<param::ConvNonlineMode>(2); }, false},
            {"h_swish", [](P p) { p.nonlineMode = static_cast<param::ConvNonlineMode>(3); }, true},
            {"float32 source", [](P p) { p.src_type = dtype::Float32(); }, false},
            {"quantized int32 destination", [](P p) { p.dst_type = dtype::QuantizedS32(0.25f); }, false},
            {"NCHW44", [](P p) { p.filter_meta.format = param::ConvFormat::NCHW44; }, false},
            // the kernels read int32 bias values: a Float32 bias passes
            // the operator's checks but not this test
            {"float32 bias", [](P p) { p.bias_type = dtype::Float32(); }, false},
            {"float32 bias type, no bias", [](P p) {
                 p.bias_type = dtype::Float32();
                 p.bias_mode = fallback::BiasMode::NO_BIAS;
             }, true},
            {"depth 131071", [](P p) {
                 p.filter_meta.icpg = 131071;
                 p.filter_meta.window[0] = p.filter_meta.window[1] = 1;
             }, true},
            // beyond it K x 128^2 leaves int32
            {"depth 131072", [](P p) {
                 p.filter_meta.icpg = 131072;
                 p.filter_meta.window[0] = p.filter_meta.window[1] = 1;
             }, false},
    };
    for (const Row& r : rows) {
        ConvBiasSizeParam p = size_param();
        r.change(p);
        EXPECT_EQ(s8_algo()->usable(p, fallback::AlgoSelectionStrategy::HEURISTIC), r.usable)
                << r.what;
    }
    // QU8MATMUL has no kernels in this build
    ConvBiasSizeParam q = size_param();
    q.src_type = q.filter_type = q.dst_type = dtype::Quantized8Asymm(0.5f, uint8_t(3));
    auto* qu8 = dynamic_cast<aarch64::ConvBiasImpl::AlgoIm2colGemm*>(
            aarch64::ConvBiasImpl::aarch64_algorithms()[0]);
    EXPECT_TRUE(qu8->shape_usable(q));
    EXPECT_FALSE(qu8->usable(q, fallback::AlgoSelectionStrategy::HEURISTIC));
    EXPECT_NE(fallback_test::error_of([&] { qu8->dispatch_kerns(q); }).find("not built"),
              std::string::npos);
}

// A Float32 bias with a quantized source: S8MATMUL refuses it, so the
// operator reports the missing reference computation and writes nothing.
TEST_F(S8Matmul, Float32BiasEndsInTheOrderlyError) {
    QConv c{1, 1, 3, 8, 6, 6, 3, 3, 1, 1, 1, 1, false, true, 0};
    QTensors t = make(c, 9);
    t.bias.dtype = dtype::Float32();
    std::string err;
    std::vector<int8_t> got = run(handle.get(), c, t, nullptr, &err);
    EXPECT_NE(err.find("ConvBias: the reference conv-bias computation is not built in this system"),
              std::string::npos)
            << err;
    for (int8_t v : got) ASSERT_EQ(v, kSentinel);
}

}  // namespace
