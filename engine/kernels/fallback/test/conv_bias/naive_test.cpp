// FALLBACK_NAIVE against torch's conv2d over a grid of dilations, strides,
// paddings, groups, flipped filters, bias modes and nonlinearities, through
// the conv-bias operator and through the convolution operator; what it
// accepts; the choice that lands on it.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conv_bias/conv_test_util.h"
#include "conv_bias/naive_oracle_table.h"

namespace {

using namespace conv_test;
using naive_oracle::Case;

// Exactly representable in binary, so the guard checks can compare with ASSERT_EQ. It also fills
// the payload, so an element the kernel skips is compared as -7777.25 and not as a plausible zero.
constexpr float kSentinel = -7777.25f;
constexpr size_t kGuard = 5;

// Each value is a multiple of 1/8 between -11/8 and 11/8; i = 1 gives 48 % 23 = 2, so -9/8. The
// cast to int comes before the subtraction, because size_t would wrap below zero. The expected
// outputs are a fixed table, so changing any of these three formulas invalidates it.
float src_value(size_t i) { return float(int((i * 37 + 11) % 23) - 11) / 8.f; }
// Multiples of 1/16 up to 9/16 in magnitude; i = 0 gives 5 - 9 = -4, so -0.25. A product with a
// source value is a multiple of 1/128, so float sums stay exact below 2^17 whatever the order of
// summation.
float filter_value(size_t i) { return float(int((i * 17 + 5) % 19) - 9) / 16.f; }
float bias_value(size_t i) { return float(int((i * 29 + 3) % 17) - 8) / 8.f; }

std::string describe(const Case& c) {
    return "n=" + std::to_string(c.n) + " g=" + std::to_string(c.group) +
           " icpg=" + std::to_string(c.icpg) + " ocpg=" + std::to_string(c.ocpg) +
           " in=" + std::to_string(c.ih) + "x" + std::to_string(c.iw) +
           " f=" + std::to_string(c.fh) + "x" + std::to_string(c.fw) +
           " pad=" + std::to_string(c.ph) + "," + std::to_string(c.pw) +
           " stride=" + std::to_string(c.sh) + "," + std::to_string(c.sw) +
           " dil=" + std::to_string(c.dh) + "," + std::to_string(c.dw) +
           " flip=" + std::to_string(c.flip) + " bias=" + std::to_string(c.bias) +
           " nl=" + std::to_string(c.nonline);
}

// A template because the conv-bias parameter and the plain convolution parameter are both filled
// through it. The nonlinearity is left to the callers, since only the conv-bias tests set it.
template <class Param>
void set_geometry(Param& param, const Case& c) {
    // Must agree with the filter shape built in Tensors: GROUP goes with the five-axis filter,
    // DENSE with the four-axis one, both decided by c.group > 1.
    param.sparse = c.group > 1 ? param::ConvSparse::GROUP : param::ConvSparse::DENSE;
    param.mode = c.flip ? param::ConvMode::FLIPPED : param::ConvMode::CROSS_CORRELATION;
    param.pad_h = uint32_t(c.ph);
    param.pad_w = uint32_t(c.pw);
    param.stride_h = uint32_t(c.sh);
    param.stride_w = uint32_t(c.sw);
    param.dilate_h = uint32_t(c.dh);
    param.dilate_w = uint32_t(c.dw);
}

// Owns the operand buffers of one case. The TensorRefs built in the tests point into these
// vectors, so the object has to outlive exec. z is left as a default layout and is passed with a
// null pointer.
struct Tensors {
    TensorLayout src, filter, bias, z, dst;
    std::vector<float> s, w, b;
    std::vector<float> out;  // dst with kGuard sentinels on both sides

    explicit Tensors(const Case& c) {
        src = L({c.n, c.group * c.icpg, c.ih, c.iw});
        filter = c.group > 1 ? L({c.group, c.ocpg, c.icpg, c.fh, c.fw})
                             : L({c.ocpg, c.icpg, c.fh, c.fw});
        dst = L({c.n, c.group * c.ocpg, c.oh, c.ow});
        // Mode 1 has one bias value per output channel and mode 2 one per output element.
        // Otherwise the layout stays default, which means no bias.
        if (c.bias == 1) bias = L({1, c.group * c.ocpg, 1, 1});
        if (c.bias == 2) bias = dst;
        s.resize(src.total_nr_elems());
        w.resize(filter.total_nr_elems());
        // Without a bias the vector still holds one element, so b.data() points at a real float
        // while the layout stays empty.
        b.resize(bias.ndim ? bias.total_nr_elems() : 1);
        for (size_t i = 0; i < s.size(); ++i) s[i] = src_value(i);
        for (size_t i = 0; i < w.size(); ++i) w[i] = filter_value(i);
        for (size_t i = 0; i < b.size(); ++i) b[i] = bias_value(i);
        out.assign(dst.total_nr_elems() + 2 * kGuard, kSentinel);
    }
    float* dst_ptr() { return out.data() + kGuard; }

    // Checks the guards first, then the payload. A failed ASSERT returns from this function only,
    // so the calling test goes on with its next case.
    void expect_matches(const Case& c, const std::string& what) const {
        size_t n = dst.total_nr_elems();
        for (size_t i = 0; i < kGuard; ++i) {
            ASSERT_EQ(out[i], kSentinel) << what << " " << describe(c);
            ASSERT_EQ(out[kGuard + n + i], kSentinel) << what << " " << describe(c);
        }
        for (size_t i = 0; i < n; ++i) {
            // The expected outputs of all cases lie in one flat array, and c.offset is where this
            // case begins.
            double want = naive_oracle::kOutputs[c.offset + i];
            // The tolerance is absolute near zero and relative for large values: 1e-5 for an
            // expected 0, about 1e-3 for an expected 100.
            ASSERT_NEAR(out[kGuard + i], want, 1e-5 * (1 + std::fabs(want)))
                    << what << " element " << i << " of " << describe(c);
        }
    }
};

ConvBiasImpl::AlgoBase* naive_algo() {
    // Relies on the naive algorithm being last in the portable list. If the order changes, the
    // name check fails, but the pointer is still returned and the caller carries on.
    ConvBiasImpl::AlgoBase* last = ConvBiasImpl::portable_algorithms().back();
    EXPECT_STREQ(last->name(), "FALLBACK_NAIVE");
    return last;
}

class ConvNaive : public ::testing::Test {
protected:
    // gtest builds a new fixture for every test, so registration is repeated within one process
    // and has to tolerate that.
    void SetUp() override { register_all(); }
};

// Named by the policy, on one thread and on three real threads.
TEST_F(ConvNaive, ConvBiasMatchesTorch) {
    for (size_t threads : {1, 3}) {
        CpuEnv env(std::make_shared<ThreadedDispatcher>(threads));
        for (const Case& c : naive_oracle::kCases) {
            // A new operator per case, so no parameter or policy carries over from the case
            // before.
            ConvBiasImpl opr(env.handle());
            set_geometry(opr.param(), c);
            // The table stores the nonlinearity as a number, so its numbering has to stay that of
            // the enum.
            opr.param().nonlineMode = static_cast<param::ConvNonlineMode>(c.nonline);
            // Naming the algorithm bypasses the heuristic, so the undilated cases of the table run
            // on the naive algorithm too.
            opr.execution_policy().algo = naive_algo()->info().desc;
            Tensors t(c);
            // A workspace of zero is what allows exec below to be given an empty Workspace.
            ASSERT_EQ(opr.get_workspace_in_bytes(t.src, t.filter, t.bias, t.z, t.dst, nullptr), 0u);
            opr.exec(TensorRef(t.s.data(), t.src), TensorRef(t.w.data(), t.filter),
                     TensorRef(t.b.data(), t.bias), TensorRef(nullptr, t.z),
                     TensorRef(t.dst_ptr(), t.dst), nullptr, Workspace());
            t.expect_matches(c, "threads " + std::to_string(threads));
        }
    }
}

// Nothing else takes a dilated convolution: the heuristic ends on the naive
// algorithm, for the conv-bias operator and through the convolution's
// wrapper of it.
TEST_F(ConvNaive, HeuristicChoosesItForDilatedConvolutions) {
    CpuEnv env;
    size_t dilated = 0;
    for (const Case& c : naive_oracle::kCases) {
        // Skips a case only if neither axis is dilated; dh = 2 with dw = 1 is kept.
        if (c.dh == 1 && c.dw == 1) continue;
        ++dilated;
        ConvBiasImpl opr(env.handle());
        set_geometry(opr.param(), c);
        opr.param().nonlineMode = static_cast<param::ConvNonlineMode>(c.nonline);
        Tensors t(c);
        EXPECT_STREQ(opr.get_algorithm_heuristic({t.src, t.filter, t.bias, t.z, t.dst},
                                                 MultiAlgoOpr<5>::kUnlimitedWorkspace,
                                                 AlgorithmAttribute::DEFAULT,
                                                 AlgorithmAttribute::DEFAULT)
                             ->name(),
                     "FALLBACK_NAIVE")
                << describe(c);
        opr.exec(TensorRef(t.s.data(), t.src), TensorRef(t.w.data(), t.filter),
                 TensorRef(t.b.data(), t.bias), TensorRef(nullptr, t.z),
                 TensorRef(t.dst_ptr(), t.dst), nullptr, Workspace());
        t.expect_matches(c, "heuristic conv-bias");
        // The plain convolution takes neither bias nor nonlinearity, so only cases without both
        // have a counterpart to compare.
        if (c.bias || c.nonline) continue;

        auto conv = env.handle()->create_operator<Convolution>();
        set_geometry(conv->param(), c);
        // Fresh buffers: reusing t would leave the correct conv-bias result in place and hide a
        // convolution that writes nothing.
        Tensors u(c);
        // create_operator returns the public interface, while the heuristic query belongs to the
        // three-operand MultiAlgoOpr base, hence the cast.
        auto* multi = dynamic_cast<MultiAlgoOpr<3>*>(conv.get());
        ASSERT_NE(multi, nullptr);
        EXPECT_STREQ(multi->get_algorithm_heuristic({u.src, u.filter, u.dst},
                                                    MultiAlgoOpr<3>::kUnlimitedWorkspace,
                                                    AlgorithmAttribute::DEFAULT,
                                                    AlgorithmAttribute::DEFAULT)
                             ->name(),
                     "CONVOLUTION_DEFAULT_FALLBACK_NAIVE");
        EXPECT_EQ(conv->get_workspace_in_bytes(u.src, u.filter, u.dst, nullptr), 0u);
        conv->exec(TensorRef(u.s.data(), u.src), TensorRef(u.w.data(), u.filter),
                   TensorRef(u.dst_ptr(), u.dst), nullptr, Workspace());
        u.expect_matches(c, "convolution");
    }
    // Keeps the test from passing on an empty loop if the table loses its dilated cases; at least
    // 21 are required.
    EXPECT_GT(dilated, 20u);
}

// Excluding naive algorithms leaves a dilated problem with nothing to run.
TEST_F(ConvNaive, ExcludedByTheNaiveAttribute) {
    CpuEnv env;
    ConvBiasImpl opr(env.handle());
    // A 3x3 filter at dilation 2 spans (3 - 1) * 2 + 1 = 5, which still fits the 7x7 source.
    opr.param().dilate_h = opr.param().dilate_w = 2;
    TensorLayout src = L({1, 2, 7, 7}), flt = L({3, 2, 3, 3}), dst;
    opr.deduce_layout(src, flt, TensorLayout(), TensorLayout(), dst);
    ConvBiasSizeParam p = opr.make_kernel_size_args(src, flt, TensorLayout(), dst, nullptr);
    // Shows that the problem itself has a solution, so the null result below can only come from
    // the excluded attribute, the last argument.
    EXPECT_EQ(opr.choose_algorithm_for(p, 0, AlgorithmAttribute::DEFAULT, AlgorithmAttribute::DEFAULT),
              naive_algo());
    EXPECT_EQ(opr.choose_algorithm_for(p, 0, AlgorithmAttribute::DEFAULT, AlgorithmAttribute::NAIVE),
              nullptr);
}

TEST_F(ConvNaive, WhatItAccepts) {
    CpuEnv env;
    ConvBiasImpl opr(env.handle());
    opr.param().dilate_h = 2;
    TensorLayout src = L({1, 4, 9, 9}), flt = L({4, 4, 3, 3}), dst;
    opr.deduce_layout(src, flt, TensorLayout(), TensorLayout(), dst);
    // Kept const: each check below changes a copy, so a refusal comes from that one change.
    const ConvBiasSizeParam base = opr.make_kernel_size_args(src, flt, TensorLayout(), dst, nullptr);
    ConvBiasImpl::AlgoBase* naive = naive_algo();
    EXPECT_TRUE(naive->usable(base, AlgoSelectionStrategy::HEURISTIC));
    EXPECT_EQ(naive->get_algo_type().data_type, 31u);
    EXPECT_EQ(naive->get_algo_type().algo_category, 3u);
    EXPECT_EQ(naive->attribute(), AlgorithmAttribute::REPRODUCIBLE | AlgorithmAttribute::NAIVE);
    EXPECT_FALSE(naive->is_preferred(base));
    struct Change {
        const char* what;
        void (*apply)(ConvBiasSizeParam&);
    } changes[] = {
            {"Float16 source", [](ConvBiasSizeParam& p) { p.src_type = dtype::Float16(); }},
            {"Float16 destination", [](ConvBiasSizeParam& p) { p.dst_type = dtype::Float16(); }},
            {"Int8 operands",
             [](ConvBiasSizeParam& p) {
                 // All three types move together to a consistent Int8 to Int32 set, so the refusal
                 // is not caused by mismatched operands.
                 p.src_type = p.filter_type = dtype::Int8();
                 p.dst_type = dtype::Int32();
             }},
            {"NCHW44", [](ConvBiasSizeParam& p) { p.filter_meta.format = param::ConvFormat::NCHW44; }},
            {"NHWC", [](ConvBiasSizeParam& p) { p.filter_meta.format = param::ConvFormat::NHWC; }},
            {"Float16 bias",
             [](ConvBiasSizeParam& p) {
                 // The base problem has no bias, so the mode is set along with the type; otherwise
                 // there would be no bias for the type to describe.
                 p.bias_mode = BiasMode::BROADCAST_CHANNEL;
                 p.bias_type = dtype::Float16();
             }},
            {"nonlinearity 4",
             [](ConvBiasSizeParam& p) { p.nonlineMode = static_cast<param::ConvNonlineMode>(4); }},
    };
    for (const Change& ch : changes) {
        ConvBiasSizeParam p = base;
        ch.apply(p);
        EXPECT_FALSE(naive->usable(p, AlgoSelectionStrategy::HEURISTIC)) << ch.what;
        // dispatch_kerns has to refuse by itself, even for a caller that never asked usable.
        EXPECT_ANY_THROW(naive->dispatch_kerns(p)) << ch.what;
    }
    // one task per output plane
    ConvBiasSizeParam p = base;
    // Two batches, so that the batch factor shows in the task count: 2 batches * 1 group * 4
    // output channels = 8.
    p.n = 2;
    std::vector<ConvBiasKernRecord> kerns = naive->dispatch_kerns(p);
    ASSERT_EQ(kerns.size(), 1u);
    EXPECT_EQ(kerns[0].range.total_size(), 2u * 1 * 4);
}

}  // namespace
