// CONV1x1_GEMV: block size and range, and its workers against plain loops
// (16-bit wrap-around, quint8 zero points and requantization, binary16
// accumulation), through the conv-bias operator.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "conv_bias/conv_test_util.h"
#include "conv_bias/gemv_oracle_table.h"
#include "kernels/fallback/half.h"

namespace {

using namespace conv_test;

// The creators have to be registered before a test builds an operator, so this happens in SetUp.
class Gemv : public ::testing::Test {
protected:
    void SetUp() override { register_all(); }
};

// The sizes are per group: 2 groups of 37 inputs and 40 outputs make a source of 74 channels and a
// destination of 80. src is also the filter's dtype in run, so both operands share one scale and
// zero point there.
struct GemvProblem {
    size_t n = 2, g = 2, icpg = 37, ocpg = 40;
    DType src, dst, bias_dtype;
    bool bias = false;
};

// Runs the problem through an operator limited to CONV1x1_GEMV; dst is
// pre-filled with 0xA5 bytes.
template <typename TIn, typename TOut, typename TBias>
std::vector<TOut> run(const GemvProblem& pr, const std::vector<TIn>& src,
                      const std::vector<TIn>& flt, const std::vector<TBias>& bias,
                      size_t threads = 4) {
    // Indices run last to first on one real thread while several workers are reported, so a worker
    // that depended on ascending order would show up in the results.
    CpuEnv env(std::make_shared<ShuffledDispatcher>(threads));
    ConvBiasImpl::AlgoConv1x1Gemv gemv;
    // gemv is the sole candidate, so a problem it cannot take has no other fast algorithm to fall
    // back on. It is declared before the operator and therefore outlives it.
    LimitedConvBias opr(env.handle(), {&gemv});
    opr.param().sparse = param::ConvSparse::GROUP;
    TensorLayout s = L({pr.n, pr.g * pr.icpg, 1, 1}, pr.src);
    TensorLayout f = L({pr.g, pr.ocpg, pr.icpg, 1, 1}, pr.src);
    TensorLayout d = L({pr.n, pr.g * pr.ocpg, 1, 1}, pr.dst);
    // Without a bias the layout is empty but still carries the dtype, because the quantized
    // workers read the accumulator scale from it.
    TensorLayout b = pr.bias ? L({1, pr.g * pr.ocpg, 1, 1}, pr.bias_dtype) : TensorLayout(pr.bias_dtype);
    std::vector<TOut> out(d.total_nr_elems());
    std::memset(out.data(), 0xA5, out.size() * sizeof(TOut));
    // Sized with the same layouts and the same parameters as the exec call below; the two have to
    // be changed together.
    std::vector<unsigned char> ws(opr.get_workspace_in_bytes(s, f, b, TensorLayout(), d, nullptr));
    // TensorRef takes a mutable pointer, hence the const_casts on inputs the caller passed as
    // const. An empty bias vector goes with the empty layout from above.
    opr.exec(TensorRef(const_cast<TIn*>(src.data()), s), TensorRef(const_cast<TIn*>(flt.data()), f),
             TensorRef(const_cast<TBias*>(bias.data()), b), TensorRef(nullptr, TensorLayout()),
             TensorRef(out.data(), d), nullptr, Workspace(ws.data(), ws.size()));
    return out;
}

TEST_F(Gemv, BlockSizeRangeAndWorkspace) {
    CpuEnv env(std::make_shared<ShuffledDispatcher>(4));
    ConvBiasImpl opr(env.handle());
    TensorLayout s = L({3, 37, 1, 1}, dtype::Quantized8Asymm(0.5f, 3));
    TensorLayout f = L({40, 37, 1, 1}, dtype::Quantized8Asymm(0.25f, 2));
    TensorLayout d = L({3, 40, 1, 1}, dtype::Quantized8Asymm(0.75f, 7));
    TensorLayout b(dtype::QuantizedS32(0.125f));
    ConvBiasSizeParam p = opr.make_kernel_size_args(s, f, b, d, nullptr);
    ConvBiasImpl::AlgoConv1x1Gemv gemv;
    EXPECT_EQ(ConvBiasImpl::AlgoConv1x1Gemv::block_size(p), 16u);
    // The range is batch, group and output block. 40 outputs in blocks of 16 give ceil(40 / 16) =
    // 3 blocks, the last holding 40 - 32 = 8 outputs.
    auto kerns = gemv.dispatch_kerns(p);
    ASSERT_EQ(kerns.size(), 1u);
    EXPECT_EQ(kerns[0].range[0], 3u);
    EXPECT_EQ(kerns[0].range[1], 1u);
    EXPECT_EQ(kerns[0].range[2], 3u);
    // 16 x 1 x 8 = 128 bytes per thread -> 1024; four threads -> 4096 + 512
    EXPECT_EQ(gemv.get_workspace(p), 4608u);
    EXPECT_TRUE(gemv.usable(p, AlgoSelectionStrategy::HEURISTIC));
    EXPECT_FALSE(gemv.is_preferred(p));  // quint8 NCHW
    // a 2 x 2 output is no matrix-vector product
    TensorLayout s2 = L({1, 37, 2, 2}, dtype::Float32()), f2 = L({40, 37, 1, 1}),
                 d2 = L({1, 40, 2, 2});
    EXPECT_FALSE(gemv.usable(opr.make_kernel_size_args(s2, f2, TensorLayout(), d2, nullptr),
                             AlgoSelectionStrategy::HEURISTIC));
}

TEST_F(Gemv, Int8x8x16WrapsBeforeAndAfterTheBias) {
    GemvProblem pr;
    pr.src = dtype::Int8();
    pr.dst = pr.bias_dtype = dtype::Int16();
    pr.bias = true;
    pr.icpg = 300;  // 300 x 127 x 127 overflows 16 bits
    // Three vectors of filter weights are laid out as group, output, input, the order the
    // reference loop below indexes them in.
    std::vector<int8_t> src(pr.n * pr.g * pr.icpg), flt(pr.g * pr.ocpg * pr.icpg);
    std::vector<int16_t> bias(pr.g * pr.ocpg);
    // Two of three source values are 127 and the rest lie between -128 and -122; with filter
    // values of 127 and -3 the sums run far past 16 bits.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<int8_t>(i % 3 ? 127 : -128 + i % 7);
    for (size_t i = 0; i < flt.size(); ++i) flt[i] = static_cast<int8_t>(i % 5 ? 127 : -3);
    // The biases are 32000, 31000 and 30000 in turn, close to the int16 maximum, so adding one can
    // wrap again after the products have already wrapped.
    for (size_t i = 0; i < bias.size(); ++i) bias[i] = static_cast<int16_t>(32000 - 1000 * (i % 3));
    auto out = run<int8_t, int16_t, int16_t>(pr, src, flt, bias);
    for (size_t b = 0; b < pr.n; ++b)
        for (size_t g = 0; g < pr.g; ++g)
            for (size_t o = 0; o < pr.ocpg; ++o) {
                // Summing in 64 bits and cutting once gives the same answer as wrapping at each
                // step, since addition modulo 65536 does not depend on when the cut is made.
                // Example: 300 * 127 * 127 = 4838700 leaves 54572; adding 32000 gives 86572, which
                // leaves 21036.
                int64_t acc = 0;
                for (size_t k = 0; k < pr.icpg; ++k)
                    acc += int64_t(src[(b * pr.g + g) * pr.icpg + k]) *
                           flt[(g * pr.ocpg + o) * pr.icpg + k];
                acc += bias[g * pr.ocpg + o];
                int16_t want = static_cast<int16_t>(static_cast<uint16_t>(acc & 0xffff));
                ASSERT_EQ(out[(b * pr.g + g) * pr.ocpg + o], want) << b << " " << g << " " << o;
            }
}

TEST_F(Gemv, Quint8SubtractsZeroPointsAndRequantizes) {
    GemvProblem pr;
    pr.src = dtype::Quantized8Asymm(0.5f, 3);
    std::vector<uint8_t> src(pr.n * pr.g * pr.icpg), flt(pr.g * pr.ocpg * pr.icpg);
    // The multipliers are odd, so these patterns go through all 256 byte values, including those
    // below the zero point, which turn negative once it is subtracted.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>((i * 29) % 256);
    for (size_t i = 0; i < flt.size(); ++i) flt[i] = static_cast<uint8_t>((i * 13 + 7) % 256);
    std::vector<int32_t> bias(pr.g * pr.ocpg);
    // The product is cast to int32_t before 2000 is taken off, so the early channels get a
    // negative bias: the 80 values run from -2000 to 5979.
    for (size_t i = 0; i < bias.size(); ++i) bias[i] = int32_t(i * 101) - 2000;
    // Both operands subtract 3 because run gives the filter the source's dtype. The sum is in
    // units of 0.5 * 0.5 = 0.25, which is the scale given to the bias dtype below.
    auto acc_of = [&](size_t b, size_t g, size_t o) {
        int32_t acc = 0;
        for (size_t k = 0; k < pr.icpg; ++k)
            acc += (int32_t(src[(b * pr.g + g) * pr.icpg + k]) - 3) *
                   (int32_t(flt[(g * pr.ocpg + o) * pr.icpg + k]) - 3);
        return acc;
    };
    // to QuantizedS32, with a channel bias
    pr.dst = pr.bias_dtype = dtype::QuantizedS32(0.25f);
    // The bias has the accumulator's scale, so it is added as a plain integer and the comparison
    // can be exact.
    pr.bias = true;
    auto out32 = run<uint8_t, int32_t, int32_t>(pr, src, flt, bias);
    for (size_t b = 0; b < pr.n; ++b)
        for (size_t g = 0; g < pr.g; ++g)
            for (size_t o = 0; o < pr.ocpg; ++o)
                ASSERT_EQ(out32[(b * pr.g + g) * pr.ocpg + o], acc_of(b, g, o) + bias[g * pr.ocpg + o]);
    // requantized to Quantized8Asymm, with and without bias
    for (bool with_bias : {true, false}) {
        // Quantized8Asymm(40, 100) covers rounded values from -100 to 155 before clamping; sums
        // outside that end up at 0 or 255.
        pr.dst = dtype::Quantized8Asymm(40.f, 100);
        pr.bias = with_bias;
        pr.bias_dtype = dtype::QuantizedS32(0.25f);
        // Three reported threads instead of the default four, which changes how indices map to
        // thread ids while the expected output stays the same.
        auto out8 = run<uint8_t, uint8_t, int32_t>(pr, src, flt, bias, 3);
        // Converts accumulator units to output units: 0.25 / 40 = 0.00625, so a sum of 1600 is 10
        // output steps, stored as 10 + 100 = 110.
        float r = 0.25f / 40.f;
        for (size_t b = 0; b < pr.n; ++b)
            for (size_t g = 0; g < pr.g; ++g)
                for (size_t o = 0; o < pr.ocpg; ++o) {
                    float acc = float(acc_of(b, g, o));
                    // The comparison is exact, so the float steps matter: with a bias the sum is
                    // scaled in a fused multiply-add onto the scaled bias, and without one it is a
                    // plain product. A sum of 1600 with a bias of 800 gives 10 + 5 = 15, stored as
                    // 115.
                    float v = with_bias ? std::fma(acc, r, r * float(bias[g * pr.ocpg + o])) : r * acc;
                    // std::round takes halves away from zero, and it is applied before the zero
                    // point is added; the clamp comes last so the cast to uint8_t stays in range.
                    float q = std::min(255.f, std::max(0.f, std::round(v) + 100.f));
                    ASSERT_EQ(out8[(b * pr.g + g) * pr.ocpg + o], uint8_t(q))
                            << with_bias << " " << b << " " << g << " " << o;
                }
    }
    // the accumulator scale comes from the bias dtype, which must be QuantizedS32
    pr.bias = false;
    // pr.dst is still the Quantized8Asymm of the last loop pass, so the bias dtype is what differs
    // from the problem that just ran.
    pr.bias_dtype = dtype::Int32();
    CpuEnv env;
    ConvBiasImpl::AlgoConv1x1Gemv gemv;
    ConvBiasImpl opr(env.handle());
    opr.param().sparse = param::ConvSparse::GROUP;
    // These literals repeat the GemvProblem defaults, 2 * 37 = 74 and 2 * 40 = 80, and need
    // changing along with them.
    ConvBiasSizeParam p = opr.make_kernel_size_args(
            L({2, 74, 1, 1}, pr.src), L({2, 40, 37, 1, 1}, pr.src), TensorLayout(dtype::Int32()),
            L({2, 80, 1, 1}, pr.dst), nullptr);
    EXPECT_FALSE(gemv.usable(p, AlgoSelectionStrategy::HEURISTIC));
}

TEST_F(Gemv, HalfAccumulatesInBinary16AndFloatMatches) {
    GemvProblem pr;
    pr.src = pr.dst = dtype::Float16();
    std::vector<uint16_t> src(pr.n * pr.g * pr.icpg), flt(pr.g * pr.ocpg * pr.icpg);
    for (size_t i = 0; i < src.size(); ++i) src[i] = float_to_half(float(int(i % 11) - 5) / 3.f);
    for (size_t i = 0; i < flt.size(); ++i) flt[i] = float_to_half(float(int(i % 7) - 3) / 7.f);
    auto out = run<uint16_t, uint16_t, uint16_t>(pr, src, flt, {});
    for (size_t b = 0; b < pr.n; ++b)
        for (size_t g = 0; g < pr.g; ++g)
            for (size_t o = 0; o < pr.ocpg; ++o) {
                // Zero bits are +0 in binary16. The accumulator is narrowed after each of the 37
                // steps, so both the rounding and the ascending order of k affect the exact result
                // compared below.
                uint16_t acc = 0;
                for (size_t k = 0; k < pr.icpg; ++k)
                    acc = float_to_half(std::fma(half_to_float(flt[(g * pr.ocpg + o) * pr.icpg + k]),
                                                 half_to_float(src[(b * pr.g + g) * pr.icpg + k]),
                                                 half_to_float(acc)));
                ASSERT_EQ(out[(b * pr.g + g) * pr.ocpg + o], acc);
            }
    // binary16 narrowing: ties away from zero
    EXPECT_EQ(float_to_half(1.f + std::ldexp(1.f, -11)), 0x3c01);
    // 2^-25 is halfway between 0 and the smallest subnormal, 2^-24, and goes up to 0x0001;
    // rounding ties to even would give 0. In the same way 1 + 2^-11, halfway between 0x3c00 and
    // 0x3c01, takes the upper value.
    EXPECT_EQ(float_to_half(std::ldexp(1.f, -25)), 0x0001);
    // 65520 is halfway between the largest finite value, 65504, and 65536, so it rounds up to
    // infinity, 0x7c00.
    EXPECT_EQ(float_to_half(65520.f), 0x7c00);

    // The same problem in Float32 is checked against a double sum with a tolerance, since here the
    // worker's summation order is not fixed by the test.
    pr.src = pr.dst = dtype::Float32();
    std::vector<float> fs(src.size()), ff(flt.size());
    for (size_t i = 0; i < fs.size(); ++i) fs[i] = float(int(i % 11) - 5) / 3.f;
    for (size_t i = 0; i < ff.size(); ++i) ff[i] = float(int(i % 7) - 3) / 7.f;
    auto outf = run<float, float, float>(pr, fs, ff, {});
    for (size_t b = 0; b < pr.n; ++b)
        for (size_t g = 0; g < pr.g; ++g)
            for (size_t o = 0; o < pr.ocpg; ++o) {
                double acc = 0;
                for (size_t k = 0; k < pr.icpg; ++k)
                    acc += double(ff[(g * pr.ocpg + o) * pr.icpg + k]) * fs[(b * pr.g + g) * pr.icpg + k];
                ASSERT_NEAR(outf[(b * pr.g + g) * pr.ocpg + o], acc, 1e-4);
            }
}

TEST_F(Gemv, RefusalsKeepTheirTexts) {
    GemvProblem pr;
    pr.src = pr.dst = pr.bias_dtype = dtype::Float16();
    pr.bias = true;
    // 0x3c00 is 1.0 in binary16.
    std::vector<uint16_t> src(pr.n * pr.g * pr.icpg, 0x3c00), flt(pr.g * pr.ocpg * pr.icpg, 0x3c00),
            bias(pr.g * pr.ocpg, 0), dst(pr.n * pr.g * pr.ocpg);
    // the half worker refuses a bias (so the algorithm is not usable for it)
    {
        CpuEnv env;
        ConvBiasImpl::AlgoConv1x1Gemv gemv;
        ConvBiasImpl opr(env.handle());
        opr.param().sparse = param::ConvSparse::GROUP;
        ConvBiasKernParam args;
        // Assigns just the size part of args through its base class; the data pointers are
        // separate fields and are filled in next.
        static_cast<ConvBiasSizeParam&>(args) = opr.make_kernel_size_args(
                L({pr.n, pr.g * pr.icpg, 1, 1}, pr.src), L({pr.g, pr.ocpg, pr.icpg, 1, 1}, pr.src),
                L({1, pr.g * pr.ocpg, 1, 1}, pr.bias_dtype), L({pr.n, pr.g * pr.ocpg, 1, 1}, pr.dst),
                nullptr);
        args.src_ptr = src.data();
        args.filter_ptr = flt.data();
        args.bias_ptr = bias.data();
        args.dst_ptr = dst.data();
        EXPECT_FALSE(gemv.usable(args, AlgoSelectionStrategy::HEURISTIC));
        // usable has already said no, so an operator would not pick this worker; running its
        // kernels directly is how the worker's own check and its text are reached.
        try {
            run_kernels_directly(gemv, args);
            // Reached only if the kernels return normally, which means that the refusal did not
            // happen.
            ADD_FAILURE();
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("biasmode or nonlineMode do not support"),
                      std::string::npos)
                    << e.what();
        }
    }
    // Float32 with a channel bias has no built worker: not usable, exec fails
    pr.src = pr.dst = pr.bias_dtype = dtype::Float32();
    std::vector<float> fs(src.size(), 1.f), ff(flt.size(), 1.f), fb(bias.size(), 1.f);
    // The extra parentheses keep the commas of the template argument list from being read as
    // separate macro arguments.
    EXPECT_ANY_THROW((run<float, float, float>(pr, fs, ff, fb)));
}

TEST_F(Gemv, IntegerWorkersMatchNumpy) {
    using namespace gemv_oracle;
    GemvProblem pr;
    pr.n = kN;
    pr.g = kG;
    pr.icpg = kIcpg;
    pr.ocpg = kOcpg;
    pr.bias = true;
    // Element counts for source, filter and bias, taken from the oracle's sizes. The fill formulas
    // below must match those the table was computed with, or each comparison loses its meaning.
    size_t ns = kN * kG * kIcpg, nf = kG * kOcpg * kIcpg, nb = kG * kOcpg;
    {
        pr.src = dtype::Int8();
        pr.dst = pr.bias_dtype = dtype::Int16();
        std::vector<int8_t> src(ns), flt(nf);
        std::vector<int16_t> bias(nb);
        // 53 is odd, so 256 consecutive elements visit each int8 value once, -128 included. The
        // cast to int comes before the subtraction because size_t cannot go negative.
        for (size_t i = 0; i < ns; ++i) src[i] = int8_t(int(i * 53 % 256) - 128);
        for (size_t i = 0; i < nf; ++i) flt[i] = int8_t(int((i * 29 + 3) % 256) - 128);
        // Spreads the biases over the int16 range, from -32768 for i = 0 in steps of 1777 that
        // wrap at 65536.
        for (size_t i = 0; i < nb; ++i) bias[i] = int16_t(int(i * 1777 % 65536) - 32768);
        auto out = run<int8_t, int16_t, int16_t>(pr, src, flt, bias, 3);
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], kInt16[i]) << i;
    }
    {
        pr.src = dtype::Quantized8Asymm(0.5f, kSrcZp);
        pr.dst = dtype::Quantized8Asymm(kDstScale, kDstZp);
        pr.bias_dtype = dtype::QuantizedS32(kBiasScale);
        std::vector<uint8_t> src(ns), flt(nf);
        std::vector<int32_t> bias(nb);
        for (size_t i = 0; i < ns; ++i) src[i] = uint8_t(i * 53 % 256);
        for (size_t i = 0; i < nf; ++i) flt[i] = uint8_t((i * 29 + 3) % 256);
        for (size_t i = 0; i < nb; ++i) bias[i] = int32_t(i * 911) - 20000;
        // the filter's zero point differs from the source's
        CpuEnv env(std::make_shared<ShuffledDispatcher>(4));
        // The operator is set up by hand here because run would give the filter the source's dtype
        // and with it the source's zero point.
        ConvBiasImpl::AlgoConv1x1Gemv gemv;
        LimitedConvBias opr(env.handle(), {&gemv});
        opr.param().sparse = param::ConvSparse::GROUP;
        TensorLayout s = L({pr.n, pr.g * pr.icpg, 1, 1}, pr.src);
        TensorLayout f = L({pr.g, pr.ocpg, pr.icpg, 1, 1}, dtype::Quantized8Asymm(0.5f, kFltZp));
        TensorLayout d = L({pr.n, pr.g * pr.ocpg, 1, 1}, pr.dst);
        TensorLayout b = L({1, pr.g * pr.ocpg, 1, 1}, pr.bias_dtype);
        std::vector<uint8_t> out(d.total_nr_elems(), 0xA5);
        std::vector<unsigned char> ws(opr.get_workspace_in_bytes(s, f, b, TensorLayout(), d, nullptr));
        opr.exec(TensorRef(src.data(), s), TensorRef(flt.data(), f), TensorRef(bias.data(), b),
                 TensorRef(nullptr, TensorLayout()), TensorRef(out.data(), d), nullptr,
                 Workspace(ws.data(), ws.size()));
        size_t distinct = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(out[i], kQuint8[i]) << i;
            // Counts the elements whose expected value differs from the one before, with the first
            // always counted. Output stuck at 0 or 255 would keep the count low and let a wrong
            // worker match by clamping.
            distinct += i == 0 || kQuint8[i] != kQuint8[i - 1];
        }
        EXPECT_GT(distinct, out.size() / 2);  // not saturated
    }
}

}  // namespace
