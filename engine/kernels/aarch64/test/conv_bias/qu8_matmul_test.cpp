// QU8MATMUL through the conv-bias operator: zero points, padding (with the
// source zero point), groups, strides, the flipped filter, per-channel bias,
// the nonlinearities and the direct 1x1 case equal the exact integer
// convolution with the reference output stage, in both kernel families;
// its usable test and safe forms, its workspace figures by family.
#include <cstring>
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

class QU8Matmul : public aarch64_test::KernelTest {};

aarch64::ConvBiasImpl::AlgoIm2colGemm* qu8_algo() {
    auto* a = dynamic_cast<aarch64::ConvBiasImpl::AlgoIm2colGemm*>(
            aarch64::ConvBiasImpl::aarch64_algorithms()[0]);
    EXPECT_STREQ(a->name(), "QU8MATMUL");
    return a;
}

TEST_F(QU8Matmul, EqualsTheExactConvolutionInBothFamilies) {
    const QConv grid[] = {
            // n, group, ic, oc, ih, iw, fh, fw, sh, sw, ph, pw, flip, bias, nonline, zs, zw, zd
            {1, 1, 3, 16, 10, 10, 3, 3, 1, 1, 1, 1, false, false, 0, 128, 128, 128},
            {2, 2, 4, 5, 9, 11, 3, 3, 2, 2, 1, 1, false, true, 1, 100, 140, 90},  // groups
            {1, 1, 3, 7, 8, 7, 3, 2, 2, 1, 2, 0, true, true, 3, 37, 201, 128},   // flip
            {2, 1, 5, 7, 6, 9, 1, 1, 1, 1, 0, 0, false, true, 1, 128, 3, 60},    // direct 1x1
            {1, 3, 2, 3, 5, 6, 1, 1, 1, 1, 1, 1, false, true, 0, 250, 128, 128}, // 1x1, padding
            {1, 1, 6, 9, 7, 7, 3, 3, 1, 1, 0, 0, true, false, 0, 128, 99, 200},  // OW 5
            {2, 1, 4, 13, 3, 3, 3, 3, 1, 1, 0, 0, false, true, 3, 70, 128, 30},  // N = 1
            {1, 1, 8, 20, 12, 12, 3, 3, 1, 1, 1, 1, false, true, 0, 128, 128, 128},
            {1, 3, 2, 4, 11, 10, 5, 5, 2, 2, 2, 2, true, false, 1, 128, 160, 10},  // 5x5, stride 2
            {1, 1, 2, 3, 9, 40, 2, 2, 3, 1, 0, 1, false, false, 0, 128, 128, 128}, // OW 41
            // zero points at the ends of the range; a padded border of 255s
            {1, 1, 3, 9, 6, 6, 3, 3, 1, 1, 2, 2, false, true, 3, 255, 0, 255},
            {1, 2, 3, 5, 7, 5, 3, 3, 1, 2, 1, 1, true, true, 1, 0, 255, 0},
    };
    uint32_t seed = 1;
    for (const QConv& c : grid) {
        expect_exact<uint8_t>(handle.get(), c, seed++, "QU8MATMUL");
        if (HasFatalFailure()) return;
    }
}

// Where no NEON direct quint8 convolution takes the problem (a flipped
// filter, or a filter that is not square), the heuristic picks QU8MATMUL.
TEST_F(QU8Matmul, HeuristicPicksItWhereNoDirectConvolutionServes) {
    const QConv cases[] = {
            {1, 1, 3, 12, 8, 8, 3, 3, 1, 1, 1, 1, true, true, 1, 128, 120, 128},
            {1, 2, 4, 6, 9, 8, 3, 2, 1, 1, 1, 0, false, true, 3, 20, 128, 140},
    };
    uint32_t seed = 50;
    for (const QConv& c : cases) {
        QTensors<uint8_t> t = make<uint8_t>(c, seed++);
        auto opr = make_operator(handle.get(), c, nullptr);
        auto* impl = dynamic_cast<fallback::ConvBiasImpl*>(opr.get());
        Algorithm* chosen = impl->get_algorithm_heuristic(
                {t.src, t.filter, t.bias, {}, t.dst}, SIZE_MAX, AlgorithmAttribute::DEFAULT,
                AlgorithmAttribute::DEFAULT);
        EXPECT_STREQ(chosen->name(), "QU8MATMUL") << describe(c);
        expect_exact<uint8_t>(handle.get(), c, seed++, nullptr);
    }
}

TEST_F(QU8Matmul, UsableTestAndItsSafeForms) {
    // K x 255^2 within int32 up to K = 33025
    expect_usable_table(qu8_algo(), dtype::Quantized8Asymm(0.5f, uint8_t(3)),
                        dtype::QuantizedS8(0.5f), 33025);
}

// M 16, K 27, N 100: the 8x8x4 family rounds K to 28, the 8x8x8 one to 32.
TEST_F(QU8Matmul, WorkspaceFiguresFollowTheFamily) {
    QConv spec{1, 1, 3, 16, 10, 10, 3, 3, 1, 1, 1, 1, false, false, 0, 128, 128, 128};
    QTensors<uint8_t> t = make<uint8_t>(spec, 6);
    auto opr = make_operator(handle.get(), spec, "QU8MATMUL");
    ConvBiasSizeParam p = size_param(dtype::Quantized8Asymm(0.5f, uint8_t(3)));
    for (int dot : {1, 0}) {
        arm_common::override_dot_product(dot);
        // packed A 464 / 528, packed B 2960 / 3344, tile buffer 256
        size_t gemm = dot ? 512 + 3072 + 512 + 512 : 1024 + 3584 + 512 + 512;
        WorkspaceLayout l = qu8_algo()->get_workspace_layout(p);
        EXPECT_EQ(l.sizes()[0], 448u);
        EXPECT_EQ(l.sizes()[1], 2716u);
        EXPECT_EQ(l.sizes()[2], gemm);
        EXPECT_EQ(opr->get_workspace_in_bytes(t.src, t.filter, t.bias, {}, t.dst, nullptr),
                  dot ? 8704u : 9728u);
    }
    // the direct case copies nothing
    p.filter_meta.window[0] = p.filter_meta.window[1] = 1;
    p.filter_meta.pad[0] = p.filter_meta.pad[1] = 0;
    EXPECT_EQ(qu8_algo()->get_workspace_layout(p).sizes()[0], 0u);
    EXPECT_EQ(qu8_algo()->get_workspace_layout(p).sizes()[1], 0u);
}

TEST_F(QU8Matmul, NamedOutsideItsExactFormFailsBeforeWriting) {
    for (int dot : aarch64_test::runnable_families()) {
        arm_common::override_dot_product(dot);
        expect_named_refusals<uint8_t>(handle.get(), "QU8MATMUL", 33025);
    }
}

}  // namespace
