// The residual input z of the conv-bias frame: added to every output element
// where the frame can add it, refused before dst is touched where it cannot.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conv_bias/conv_problem.h"

namespace {

using namespace conv_test;

// The remainder is cast to int before 15 is taken off, because size_t would wrap below zero.
// Values are quarters from -3.75 to 3.75, exact in float: i = 0 gives (3 - 15) / 4 = -3, i = 1
// gives (1 - 15) / 4 = -3.5.
float z_value(size_t i) { return float(int((i * 29 + 3) % 31) - 15) / 4.f; }

// problem_of leaves z empty, so it takes the whole dst layout here: one residual value for each
// output element, with the same dtype.
Problem problem_with_z(const conv_oracle::Case& c) {
    Problem p = problem_of(c);
    p.z = p.dst;
    return p;
}

struct Buffers {
    std::vector<float> src, flt, z, out;
    std::vector<unsigned char> ws;
};

// Sizes each buffer from its layout, so p.z must be set before the call for z to hold anything.
// The vectors own the memory that exec passes on as raw pointers, so the result has to outlive the
// exec call.
Buffers buffers_of(const Problem& p, size_t ws_size) {
    Buffers b;
    b.src.resize(p.src.total_nr_elems());
    b.flt.resize(p.filter.total_nr_elems());
    b.z.resize(p.z.total_nr_elems());
    for (size_t i = 0; i < b.src.size(); ++i) b.src[i] = src_value(i);
    for (size_t i = 0; i < b.flt.size(); ++i) b.flt[i] = filter_value(i);
    for (size_t i = 0; i < b.z.size(); ++i) b.z[i] = z_value(i);
    // NaN marks an element as not yet written. It fails ASSERT_NEAR where a result is expected,
    // and it still being there after a refusal shows that dst was left alone.
    b.out.assign(p.dst.total_nr_elems(), std::numeric_limits<float>::quiet_NaN());
    // Scratch memory starts as 0xA5 rather than zero, so a kernel that relied on a cleared
    // workspace would give wrong sums.
    b.ws.assign(ws_size, 0xA5);
    return b;
}

// The bias goes in as a null pointer with the empty layout from problem_of, so z is the only term
// added to the convolution.
void exec(ConvBiasImpl& opr, const Problem& p, Buffers& b) {
    opr.exec(TensorRef(b.src.data(), p.src), TensorRef(b.flt.data(), p.filter),
             TensorRef(nullptr, p.bias), TensorRef(b.z.data(), p.z),
             TensorRef(b.out.data(), p.dst), nullptr, Workspace(b.ws.data(), b.ws.size()));
}

class ConvBiasZ : public ::testing::Test {
protected:
    void SetUp() override { register_all(); }
};

// Finds the multiply by name, so its position in the list does not matter; the result is null when
// no entry has that name.
MatrixMulImpl::AlgoBase* fb_f32() {
    for (MatrixMulImpl::AlgoBase* a : MatrixMulImpl::portable_algorithms())
        if (std::strcmp(a->name(), "FB_F32_K8X12X1") == 0) return a;
    return nullptr;
}

// conv + z, every algorithm, inline and on several threads at once.
TEST_F(ConvBiasZ, IdentityAddsZToEveryElement) {
    ConvBiasImpl::AlgoIm2colMatmul im2col(fb_f32(), 96);
    ConvBiasImpl::AlgoConv1x1Matmul conv1x1(fb_f32(), 48);
    ConvBiasImpl::AlgoBase* algos[] = {&im2col, &conv1x1};
    size_t ran = 0;
    for (const conv_oracle::Case& c : conv_oracle::kCases) {
        for (ConvBiasImpl::AlgoBase* algo : algos) {
            for (size_t threads : {1, 3}) {
                std::shared_ptr<CpuDispatcher> d;
                if (threads == 1)
                    d = std::make_shared<InlineCpuDispatcher>();
                else
                    d = std::make_shared<ThreadedDispatcher>(threads);
                CpuEnv env(d);
                // With one algorithm in the set, the operator cannot quietly run a different one.
                // env is declared first and so is destroyed after the operator that uses its
                // handle.
                LimitedConvBias opr(env.handle(), {algo});
                Problem p = problem_with_z(c);
                opr.param() = p.param;
                ConvBiasSizeParam sp =
                        opr.make_kernel_size_args(p.src, p.filter, p.bias, p.dst, nullptr);
                // Some algorithms cannot take some table cases; those pairs are skipped, and ran
                // counts the ones that get through.
                if (!algo->usable(sp, AlgoSelectionStrategy::HEURISTIC)) continue;
                ++ran;
                size_t ws =
                        opr.get_workspace_in_bytes(p.src, p.filter, p.bias, p.z, p.dst, nullptr);
                Buffers b = buffers_of(p, ws);
                exec(opr, p, b);
                for (size_t i = 0; i < b.out.size(); ++i) {
                    // kOutputs holds the convolution without z, with this case's values starting
                    // at c.offset; z is added in double so that the expected value gains no float
                    // rounding.
                    double want = conv_oracle::kOutputs[c.offset + i] + double(b.z[i]);
                    // The tolerance grows with the result: want = 9 allows 1e-4 * 10 = 0.001. A
                    // NaN left in out fails too, since no comparison with NaN holds.
                    ASSERT_NEAR(b.out[i], want, 1e-4 * (1 + std::fabs(want)))
                            << algo->name() << " threads " << threads << " element " << i
                            << " of case at offset " << c.offset;
                }
            }
        }
    }
    // Without this bound the test would pass even if usable turned down every combination.
    EXPECT_GT(ran, 16u);
}

// Uses the full algorithm list, not a limited one: a non-empty z under the default nonlinearity
// must not push the choice down to DEFAULT.
TEST_F(ConvBiasZ, HeuristicKeepsItsAlgorithmWhereZIsAdded) {
    CpuEnv env;
    ConvBiasImpl opr(env.handle());
    Problem p = problem_with_z(conv_oracle::kCases[5]);
    opr.param() = p.param;
    Algorithm* with_z = opr.get_algorithm_heuristic({p.src, p.filter, p.bias, p.z, p.dst},
                                                    MultiAlgoOpr<5>::kUnlimitedWorkspace,
                                                    AlgorithmAttribute::DEFAULT,
                                                    AlgorithmAttribute::DEFAULT);
    EXPECT_STREQ(with_z->name(), "IM2COLMATMUL:FB_F32_K8X12X1:192");
}

// A nonlinearity after the sum, or an output type the frame does not add in:
// only the reference computation would do, and it is not built here.
TEST_F(ConvBiasZ, UnaddableZFallsToTheReferenceAndLeavesDstUntouched) {
    struct Row {
        const char* what;
        uint32_t nonline;
    };
    const Row rows[] = {{"RELU", 1}, {"SIGMOID", 2}, {"H_SWISH", 3}};
    for (const Row& r : rows) {
        for (size_t idx : {0, 5, 9}) {
            CpuEnv env;
            ConvBiasImpl opr(env.handle());
            Problem p = problem_with_z(conv_oracle::kCases[idx]);
            opr.param() = p.param;
            // Has to follow the copy of p.param, which would otherwise put the default
            // nonlinearity back.
            opr.param().nonlineMode = static_cast<param::ConvNonlineMode>(r.nonline);
            ConvBiasImpl::Layouts l{p.src, p.filter, p.bias, p.z, p.dst};
            std::vector<Algorithm*> all = opr.get_all_algorithms(l);
            // Fatal on a mismatch, because all[0] is read next.
            ASSERT_EQ(all.size(), 1u) << r.what;
            EXPECT_STREQ(all[0]->name(), "DEFAULT") << r.what;
            EXPECT_STREQ(opr.get_algorithm_heuristic(l, MultiAlgoOpr<5>::kUnlimitedWorkspace,
                                                     AlgorithmAttribute::DEFAULT,
                                                     AlgorithmAttribute::DEFAULT)
                                 ->name(),
                         "DEFAULT")
                    << r.what;
            size_t ws = opr.get_workspace_in_bytes(p.src, p.filter, p.bias, p.z, p.dst, nullptr);
            EXPECT_EQ(ws, ConvBiasImpl::reference_workspace(p.src, p.filter, p.bias, p.z, p.dst));
            Buffers b = buffers_of(p, ws);
            // This placeholder does not contain the expected text, so an exec that returns
            // normally fails the check below and prints it.
            std::string err = "<no error>";
            try {
                exec(opr, p, b);
            } catch (const std::exception& e) {
                err = e.what();
            }
            EXPECT_NE(err.find("ConvBias: the reference conv-bias computation is not built"),
                      std::string::npos)
                    << r.what << ": " << err;
            for (size_t i = 0; i < b.out.size(); ++i)
                ASSERT_TRUE(std::isnan(b.out[i])) << r.what << " wrote element " << i;
        }
    }
}

// An algorithm named by the policy does not get around the refusal.
TEST_F(ConvBiasZ, PolicyAlgorithmIsRefusedWithAnUnaddableZ) {
    CpuEnv env;
    ConvBiasImpl opr(env.handle());
    Problem p = problem_with_z(conv_oracle::kCases[5]);
    opr.param() = p.param;
    ConvBiasImpl::Layouts l{p.src, p.filter, p.bias, p.z, p.dst};
    Algorithm* algo = opr.get_algorithm_heuristic(l, MultiAlgoOpr<5>::kUnlimitedWorkspace,
                                                  AlgorithmAttribute::DEFAULT,
                                                  AlgorithmAttribute::DEFAULT);
    // The algorithm is chosen and stored while the nonlinearity is still the default one, when z
    // can be added. The mode changes only afterwards, so exec meets a policy that no longer fits
    // the problem.
    opr.execution_policy().algo = algo->info().desc;
    opr.param().nonlineMode = static_cast<param::ConvNonlineMode>(1);
    // A fixed 1 MiB workspace is used instead of asking the operator for a size, which keeps exec,
    // inside the EXPECT_ANY_THROW, as the one call made on the refused combination.
    Buffers b = buffers_of(p, 1 << 20);
    EXPECT_ANY_THROW(exec(opr, p, b));
    for (size_t i = 0; i < b.out.size(); ++i) ASSERT_TRUE(std::isnan(b.out[i])) << i;
}

}  // namespace
