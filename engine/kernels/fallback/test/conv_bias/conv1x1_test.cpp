// CONV1x1 strategies of the 8-bit and half dtypes (bias addition in the
// output width, wrapping) over a plain packing algorithm, and the
// preprocessed-filter path.
#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "conv_bias/conv_test_util.h"

namespace {

using namespace conv_test;

// Default problem for these tests: with two groups the source is {2, 10, 3, 7}, the filter {2, 30,
// 5, 1, 1} and the destination {2, 60, 3, 7}.
struct Pointwise {
    size_t n = 2, g = 2, icpg = 5, ocpg = 30, h = 3, w = 7;
    BiasMode bias = BiasMode::NO_BIAS;
};

struct Layouts {
    TensorLayout src, flt, bias, dst;
};

// The bias takes the output type because it is added in the output width. For NO_BIAS its layout
// stays default-constructed, and the tests recognise that by ndim being 0.
Layouts layouts(const Pointwise& pw, DType in, DType out) {
    Layouts r;
    r.src = L({pw.n, pw.g * pw.icpg, pw.h, pw.w}, in);
    r.flt = L({pw.g, pw.ocpg, pw.icpg, 1, 1}, in);
    r.dst = L({pw.n, pw.g * pw.ocpg, pw.h, pw.w}, out);
    if (pw.bias == BiasMode::BROADCAST_CHANNEL) r.bias = L({1, pw.g * pw.ocpg, 1, 1}, out);
    if (pw.bias == BiasMode::FULL) r.bias = r.dst;
    return r;
}

// dst[b, g*ocpg + o, p] = sum_c src[b, g*icpg + c, p] x flt[g, o, c] + bias, in int64.
template <typename TIn, typename TBias>
std::vector<int64_t> reference(const Pointwise& pw, const std::vector<TIn>& src,
                               const std::vector<TIn>& flt, const std::vector<TBias>& bias) {
    // Height and width are merged into one index, since a 1x1 filter treats all positions alike.
    size_t hw = pw.h * pw.w, oc = pw.g * pw.ocpg;
    std::vector<int64_t> out(pw.n * oc * hw);
    for (size_t b = 0; b < pw.n; ++b)
        for (size_t g = 0; g < pw.g; ++g)
            for (size_t o = 0; o < pw.ocpg; ++o)
                for (size_t p = 0; p < hw; ++p) {
                    // The 64-bit sum does not wrap for these inputs, so each test decides how to
                    // narrow it to the output type.
                    int64_t acc = 0;
                    for (size_t c = 0; c < pw.icpg; ++c)
                        acc += int64_t(src[((b * pw.g + g) * pw.icpg + c) * hw + p]) *
                               flt[(g * pw.ocpg + o) * pw.icpg + c];
                    // With the default sizes, b=1, g=1 and o=2 give channel 32 and offset (60 +
                    // 32) * 21 + p. A channel bias is indexed by ch, a full bias by the same
                    // offset as the output.
                    size_t ch = g * pw.ocpg + o, at = (b * oc + ch) * hw + p;
                    if (pw.bias == BiasMode::BROADCAST_CHANNEL) acc += bias[ch];
                    if (pw.bias == BiasMode::FULL) acc += bias[at];
                    out[at] = acc;
                }
    return out;
}

// Runs one convolution through an operator that is given just this algorithm, optionally packing
// the filter beforehand. Buffers must match the shapes built by layouts.
template <typename TOut, typename TIn>
std::vector<TOut> run(const Pointwise& pw, DType in, DType out_dt, const std::vector<TIn>& src,
                      const std::vector<TIn>& flt, const std::vector<TOut>& bias, size_t threads,
                      bool preprocess = false) {
    register_all();
    CpuEnv env(std::make_shared<ShuffledDispatcher>(threads));
    ConvBiasImpl::AlgoConv1x1Matmul algo(test_pack_algo(in.enumv()), 24);
    LimitedConvBias opr(env.handle(), {&algo});
    opr.param().sparse = param::ConvSparse::GROUP;
    Layouts r = layouts(pw, in, out_dt);
    ConvBiasSizeParam sp = opr.make_kernel_size_args(r.src, r.flt, r.bias, r.dst, nullptr);
    EXPECT_TRUE(algo.usable(sp, AlgoSelectionStrategy::HEURISTIC));
    std::vector<TOut> out(r.dst.total_nr_elems());
    // A recognisable fill, so that an element the kernels leave unwritten is likely to show up as
    // a mismatch.
    std::memset(out.data(), 0xA5, out.size() * sizeof(TOut));
    TensorRef bias_ref(const_cast<TOut*>(bias.data()), r.bias);
    PreprocessedFilter pf;
    std::vector<unsigned char> packed;
    if (preprocess) {
        // room for every packed tile of every group
        WorkspaceLayout ml = algo.matmul()->packed_workspace_layout(
                algo.matmul_args(sp, algo.tile_size(sp)));
        // Sized from the algorithm's own packed layout, times tiles and groups. It must be filled
        // before pf takes its address, because a later reallocation would leave the pointer
        // dangling.
        packed.assign(pw.g * algo.nr_tiles(sp) * ml.sizes()[0], 0xA5);
        pf.algorithm = &algo;
        pf.tensors.push_back(TensorRef(packed.data(), TensorLayout({packed.size()}, dtype::Int8())));
        opr.exec_preprocess(r.src, TensorRef(const_cast<TIn*>(flt.data()), r.flt), bias_ref,
                            TensorLayout(), r.dst, &pf, Workspace());
    }
    // The same pointer goes to the workspace query and to exec, so the size asked for matches the
    // path that is run.
    const PreprocessedFilter* pfp = preprocess ? &pf : nullptr;
    std::vector<unsigned char> ws(
            opr.get_workspace_in_bytes(r.src, r.flt, r.bias, TensorLayout(), r.dst, pfp), 0xA5);
    // the filter is not read again once preprocessed
    std::vector<TIn> flt_used = flt;
    if (preprocess) std::memset(flt_used.data(), 0x7f, flt_used.size() * sizeof(TIn));
    opr.exec(TensorRef(const_cast<TIn*>(src.data()), r.src), TensorRef(flt_used.data(), r.flt),
             bias_ref, TensorRef(nullptr, TensorLayout()), TensorRef(out.data(), r.dst), pfp,
             Workspace(ws.data(), ws.size()));
    return out;
}

TEST(Conv1x1, Int8ToInt32WithEveryBiasMode) {
    for (BiasMode mode : {BiasMode::NO_BIAS, BiasMode::BROADCAST_CHANNEL, BiasMode::FULL}) {
        for (size_t threads : {1, 4}) {
            Pointwise pw;
            pw.bias = mode;
            Layouts r = layouts(pw, dtype::Int8(), dtype::Int32());
            std::vector<int8_t> src(r.src.total_nr_elems()), flt(r.flt.total_nr_elems());
            // Gives source values from -127 to 127, and the next line gives filter values from
            // -128 to 126, so both signs and the extremes take part.
            for (size_t i = 0; i < src.size(); ++i) src[i] = int8_t(int(i * 37 % 255) - 127);
            for (size_t i = 0; i < flt.size(); ++i) flt[i] = int8_t(int(i * 11 % 255) - 128);
            std::vector<int32_t> bias(r.bias.ndim ? r.bias.total_nr_elems() : 0);
            // Starts at -100000 and turns positive at i=13, so both signs are added. Five products
            // reach at most 81280 in magnitude, so no sum leaves int32 and the comparison needs no
            // narrowing.
            for (size_t i = 0; i < bias.size(); ++i) bias[i] = int32_t(i * 7919) - 100000;
            auto out = run<int32_t>(pw, dtype::Int8(), dtype::Int32(), src, flt, bias, threads);
            auto want = reference(pw, src, flt, bias);
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(out[i], want[i]) << "bias mode " << int(mode) << " threads " << threads
                                           << " at " << i;
        }
    }
}

TEST(Conv1x1, Int8ToInt16WrapsAndPreprocessedFilterIsUsed) {
    for (bool preprocess : {false, true}) {
        Pointwise pw;
        // Nine channels push the sums well past int16: 9 * 127 * 127 = 145161.
        pw.icpg = 9;
        pw.bias = BiasMode::BROADCAST_CHANNEL;
        Layouts r = layouts(pw, dtype::Int8(), dtype::Int16());
        std::vector<int8_t> src(r.src.total_nr_elems(), 127), flt(r.flt.total_nr_elems(), 127);
        // A plane has 21 positions, a multiple of 3, so the channels of one position are all -128
        // or all 127. Sums are thus -146304 or 145161 and wrap in both directions.
        for (size_t i = 0; i < src.size(); i += 3) src[i] = -128;
        std::vector<int16_t> bias(r.bias.total_nr_elems());
        for (size_t i = 0; i < bias.size(); ++i) bias[i] = int16_t(30000 + int(i));
        auto out = run<int16_t>(pw, dtype::Int8(), dtype::Int16(), src, flt, bias, 3, preprocess);
        auto want = reference(pw, src, flt, bias);
        // Keeps the low 16 bits of the exact sum. For channel 0, 145161 + 30000 = 175161 leaves
        // 44089, which reads as -21447 in int16.
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], int16_t(uint16_t(want[i] & 0xffff))) << preprocess << " at " << i;
    }
}

TEST(Conv1x1, HalfWithoutBiasAndItsRefusal) {
    Pointwise pw;
    Layouts r = layouts(pw, dtype::Float16(), dtype::Float16());
    std::vector<uint16_t> src(r.src.total_nr_elems()), flt(r.flt.total_nr_elems());
    // Sources are multiples of 0.5 up to 2 and filters multiples of 0.25 up to 0.5. Every sum is
    // then a multiple of 0.125 no larger than 5, which a half holds exactly, so equality can be
    // demanded whatever the order of addition.
    for (size_t i = 0; i < src.size(); ++i) src[i] = float_to_half(float(int(i % 9) - 4) / 2.f);
    for (size_t i = 0; i < flt.size(); ++i) flt[i] = float_to_half(float(int(i % 5) - 2) / 4.f);
    auto out = run<uint16_t>(pw, dtype::Float16(), dtype::Float16(), src, flt, {}, 2);
    size_t hw = pw.h * pw.w;
    for (size_t b = 0; b < pw.n; ++b)
        for (size_t g = 0; g < pw.g; ++g)
            for (size_t o = 0; o < pw.ocpg; ++o)
                for (size_t p = 0; p < hw; ++p) {
                    double acc = 0;
                    for (size_t c = 0; c < pw.icpg; ++c)
                        acc += double(half_to_float(src[((b * pw.g + g) * pw.icpg + c) * hw + p])) *
                               half_to_float(flt[(g * pw.ocpg + o) * pw.icpg + c]);
                    size_t at = ((b * pw.g + g) * pw.ocpg + o) * hw + p;
                    ASSERT_EQ(out[at], float_to_half(float(acc))) << at;
                }
    // the half strategy refuses a bias after the product (so the algorithm
    // is not usable for it)
    pw.bias = BiasMode::BROADCAST_CHANNEL;
    std::vector<uint16_t> bias(pw.g * pw.ocpg, 0), dst(out.size());
    r = layouts(pw, dtype::Float16(), dtype::Float16());
    CpuEnv env;
    ConvBiasImpl::AlgoConv1x1Matmul algo(test_pack_algo(DTypeEnum::Float16), 24);
    ConvBiasImpl opr(env.handle());
    opr.param().sparse = param::ConvSparse::GROUP;
    ConvBiasKernParam args;
    // Fills the size part of the kernel arguments by assigning to the base class. The data
    // pointers and the workspace are set separately below.
    static_cast<ConvBiasSizeParam&>(args) =
            opr.make_kernel_size_args(r.src, r.flt, r.bias, r.dst, nullptr);
    EXPECT_FALSE(algo.usable(args, AlgoSelectionStrategy::HEURISTIC));
    std::vector<unsigned char> ws(algo.get_workspace(args));
    args.src_ptr = src.data();
    args.filter_ptr = flt.data();
    args.bias_ptr = bias.data();
    args.dst_ptr = dst.data();
    args.workspace = Workspace(ws.data(), ws.size());
    try {
        // Goes around the usable check that has just returned false, to reach the refusal inside
        // the kernel itself.
        run_kernels_directly(algo, args);
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("biasmode or nonlineMode do not support"),
                  std::string::npos)
                << e.what();
    }
    // the first tile's product was written before the refusal
    size_t first_tile = std::min(algo.tile_size(args), pw.ocpg) * pw.h * pw.w;
    // The product is written before any bias is added, so this part must equal the output of the
    // earlier run without bias. It covers the first tile of batch 0, group 0; the rest of dst is
    // not compared.
    EXPECT_EQ(std::vector<uint16_t>(dst.begin(), dst.begin() + first_tile),
              std::vector<uint16_t>(out.begin(), out.begin() + first_tile));
}

}  // namespace
