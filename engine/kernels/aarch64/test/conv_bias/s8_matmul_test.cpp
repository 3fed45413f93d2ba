// S8MATMUL through the conv-bias operator: groups, padding, strides, the
// flipped filter, per-channel bias, the nonlinearities and the direct 1x1
// case equal the exact integer convolution with the reference output
// stage, in both kernel families; its usable test and its safe forms.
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

class S8Matmul : public aarch64_test::KernelTest {};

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
        expect_exact<int8_t>(handle.get(), c, seed++, "S8MATMUL");
        if (HasFatalFailure()) return;
    }
}

// Where no NEON direct convolution takes the problem, the heuristic picks
// S8MATMUL; the existing workspace figures hold for it.
TEST_F(S8Matmul, HeuristicPicksItWhereNoDirectConvolutionServes) {
    QConv c{1, 1, 3, 40, 8, 8, 3, 3, 1, 1, 1, 1, false, true, 1};
    QTensors<int8_t> t = make<int8_t>(c, 5);
    auto opr = make_operator(handle.get(), c, nullptr);
    auto* impl = dynamic_cast<fallback::ConvBiasImpl*>(opr.get());
    Algorithm* chosen = impl->get_algorithm_heuristic({t.src, t.filter, t.bias, {}, t.dst}, SIZE_MAX,
                                                      AlgorithmAttribute::DEFAULT,
                                                      AlgorithmAttribute::DEFAULT);
    EXPECT_STREQ(chosen->name(), "S8MATMUL");
    expect_exact<int8_t>(handle.get(), c, 5, nullptr);
    // the operator's query: the kernels need not run here
    QConv spec{1, 1, 3, 16, 10, 10, 3, 3, 1, 1, 1, 1};
    QTensors<int8_t> ts = make<int8_t>(spec, 6);
    auto s8 = make_operator(handle.get(), spec, "S8MATMUL");
    for (int dot : {1, 0}) {
        arm_common::override_dot_product(dot);
        EXPECT_EQ(s8->get_workspace_in_bytes(ts.src, ts.filter, ts.bias, {}, ts.dst, nullptr),
                  dot ? 9216u : 9728u);
    }
}

TEST_F(S8Matmul, UsableTestAndItsSafeForms) {
    // K x 128^2 within int32 up to K = 131071
    expect_usable_table(s8_algo(), dtype::QuantizedS8(0.5f),
                        dtype::Quantized8Asymm(0.5f, uint8_t(3)), 131071);
}

// A Float32 bias with a quantized source: S8MATMUL refuses it, so the
// operator reports the missing reference computation and writes nothing.
TEST_F(S8Matmul, Float32BiasEndsInTheOrderlyError) {
    QConv c{1, 1, 3, 8, 6, 6, 3, 3, 1, 1, 1, 1, false, true, 0};
    QTensors<int8_t> t = make<int8_t>(c, 9);
    t.bias.dtype = dtype::Float32();
    std::string err;
    std::vector<int8_t> got = run(handle.get(), c, t, nullptr, &err);
    EXPECT_NE(err.find("ConvBias: the reference conv-bias computation is not built in this system"),
              std::string::npos)
            << err;
    for (int8_t v : got) ASSERT_EQ(v, int8_t(kSentinel));
}

TEST_F(S8Matmul, NamedOutsideItsExactFormFailsBeforeWriting) {
    for (int dot : aarch64_test::runnable_families()) {
        arm_common::override_dot_product(dot);
        expect_named_refusals<int8_t>(handle.get(), "S8MATMUL", 131071);
    }
}

}  // namespace
