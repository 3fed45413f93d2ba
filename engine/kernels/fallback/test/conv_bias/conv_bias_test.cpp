// IM2COLMATMUL and CONV1x1 against torch's conv2d over a grid of shapes,
// through the conv-bias operator, over a plain packing algorithm and over
// FB_F32_K8X12X1; the tile, workspace and range numbers; the choice frame.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "conv_bias/conv_problem.h"

namespace {

using namespace conv_test;
using Format = param::ConvFormat;


// Searches the portable list by name and returns null when no entry matches. The tests hand the
// result straight to algorithm constructors, so this name has to stay in the list.
MatrixMulImpl::AlgoBase* fb_f32() {
    for (MatrixMulImpl::AlgoBase* a : MatrixMulImpl::portable_algorithms())
        if (std::strcmp(a->name(), "FB_F32_K8X12X1") == 0) return a;
    return nullptr;
}


// SetUp runs before every test of the fixture, so register_all is called many times in one process
// and has to tolerate repetition.
class ConvBiasFrame : public ::testing::Test {
protected:
    void SetUp() override { register_all(); }
};

// Runs the case through an operator limited to algo; false when the
// algorithm is not usable for it.
bool run_case(const conv_oracle::Case& c, ConvBiasImpl::AlgoBase* algo, size_t threads,
              std::vector<float>& out) {
    // The thread count belongs to the dispatcher. It reaches the size record through the handle,
    // so each thread count needs an environment of its own.
    CpuEnv env(std::make_shared<ShuffledDispatcher>(threads));
    LimitedConvBias opr(env.handle(), {algo});
    Problem p = problem_of(c);
    opr.param() = p.param;
    ConvBiasSizeParam sp = opr.make_kernel_size_args(p.src, p.filter, p.bias, p.dst, nullptr);
    // Leaves before any buffer is made, so out stays as the caller passed it. The return value is
    // what tells a skipped case from a computed one.
    if (!algo->usable(sp, AlgoSelectionStrategy::HEURISTIC)) return false;
    std::vector<float> src(p.src.total_nr_elems()), flt(p.filter.total_nr_elems());
    for (size_t i = 0; i < src.size(); ++i) src[i] = src_value(i);
    for (size_t i = 0; i < flt.size(); ++i) flt[i] = filter_value(i);
    // NaN compares false with everything, so an output element that no kernel writes fails the
    // later ASSERT_NEAR instead of passing by luck.
    out.assign(p.dst.total_nr_elems(), std::numeric_limits<float>::quiet_NaN());
    size_t ws_size = opr.get_workspace_in_bytes(p.src, p.filter, p.bias, p.z, p.dst, nullptr);
    // The workspace starts with a non-zero pattern, so a kernel that reads scratch memory before
    // writing it gets garbage rather than convenient zeros.
    std::vector<unsigned char> ws(ws_size, 0xA5);
    // Bias and z are passed with null data, since the cases compare a plain convolution without
    // either.
    opr.exec(TensorRef(src.data(), p.src), TensorRef(flt.data(), p.filter), TensorRef(nullptr, p.bias),
             TensorRef(nullptr, p.z), TensorRef(out.data(), p.dst), nullptr,
             Workspace(ws.data(), ws.size()));
    return true;
}

// Runs every oracle case with four algorithms at one and at three threads and compares each output
// value with the stored one. The tolerance grows with the expected magnitude: 1e-4 near zero,
// about 1.1e-3 for a value of 10.
TEST_F(ConvBiasFrame, MatchesTorchThroughIm2colAndConv1x1) {
    // The second argument is the block size. For IM2COLMATMUL it bounds a tile of output
    // positions, for CONV1x1 a tile of output channels. Different sizes over the two packing
    // algorithms exercise different tile splits.
    ConvBiasImpl::AlgoIm2colMatmul im2col_test(test_pack_algo(), 24), im2col_fb(fb_f32(), 96);
    ConvBiasImpl::AlgoConv1x1Matmul conv1x1_test(test_pack_algo(), 24), conv1x1_fb(fb_f32(), 48);
    ConvBiasImpl::AlgoBase* algos[] = {&im2col_test, &im2col_fb, &conv1x1_test, &conv1x1_fb};
    size_t ran[4] = {};
    for (const conv_oracle::Case& c : conv_oracle::kCases) {
        size_t runs = 0;
        for (size_t a = 0; a < 4; ++a) {
            for (size_t threads : {1, 3}) {
                std::vector<float> out;
                // An unusable pair is skipped silently here; the counts checked after the loops
                // keep such skips from hiding lost coverage.
                if (!run_case(c, algos[a], threads, out)) continue;
                ++runs;
                ++ran[a];
                for (size_t i = 0; i < out.size(); ++i) {
                    double want = conv_oracle::kOutputs[c.offset + i];
                    ASSERT_NEAR(out[i], want, 1e-4 * (1 + std::fabs(want)))
                            << algos[a]->name() << " threads " << threads << " element " << i
                            << " of case n=" << c.n << " g=" << c.group << " icpg=" << c.icpg
                            << " ocpg=" << c.ocpg << " ih=" << c.ih << " iw=" << c.iw
                            << " f=" << c.fh << "x" << c.fw << " pad=" << c.ph << "," << c.pw
                            << " stride=" << c.sh << "," << c.sw << " flip=" << c.flip;
                }
            }
        }
        // Each case should be taken by one kind of algorithm, over both packing algorithms and at
        // both thread counts: 2 x 2 = 4 runs. A smaller number means a case lost an algorithm, a
        // larger one that both kinds claim it.
        EXPECT_EQ(runs, 4u) << "case at offset " << c.offset;
    }
    // A usable case adds two runs, one per thread count, so more than 8 means that each algorithm
    // took at least five cases.
    for (size_t a = 0; a < 4; ++a) EXPECT_GT(ran[a], 8u) << algos[a]->name();
}

// Here the operator chooses from its own portable list instead of a list given by the test. The
// chosen name is checked first, then the values computed through the same operator.
TEST_F(ConvBiasFrame, HeuristicOfThePortablePackRunsFloatConvolutions) {
    CpuEnv env;
    ConvBiasImpl opr(env.handle());
    for (size_t idx : {0, 5, 9}) {
        const conv_oracle::Case& c = conv_oracle::kCases[idx];
        Problem p = problem_of(c);
        opr.param() = p.param;
        // The layouts go in the order src, filter, bias, z, dst. The workspace limit is lifted so
        // that memory size cannot influence which algorithm is chosen.
        auto* algo = opr.get_algorithm_heuristic({p.src, p.filter, p.bias, p.z, p.dst},
                                                 MultiAlgoOpr<5>::kUnlimitedWorkspace,
                                                 AlgorithmAttribute::DEFAULT,
                                                 AlgorithmAttribute::DEFAULT);
        // Case 0 is expected to go to CONV1x1 and the other two to IM2COLMATMUL. Block 192 is the
        // first IM2COLMATMUL entry of the portable list, so a change in the list's order shows up
        // here.
        std::string want = idx == 0 ? "CONV1x1:FB_F32_K8X12X1:48" : "IM2COLMATMUL:FB_F32_K8X12X1:192";
        EXPECT_EQ(algo->name(), want);
        std::vector<float> src(p.src.total_nr_elems()), flt(p.filter.total_nr_elems());
        for (size_t i = 0; i < src.size(); ++i) src[i] = src_value(i);
        for (size_t i = 0; i < flt.size(); ++i) flt[i] = filter_value(i);
        std::vector<float> out(p.dst.total_nr_elems(), std::nanf(""));
        std::vector<unsigned char> ws(
                opr.get_workspace_in_bytes(p.src, p.filter, p.bias, p.z, p.dst, nullptr));
        opr.exec(TensorRef(src.data(), p.src), TensorRef(flt.data(), p.filter),
                 TensorRef(nullptr, p.bias), TensorRef(nullptr, p.z), TensorRef(out.data(), p.dst),
                 nullptr, Workspace(ws.data(), ws.size()));
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_NEAR(out[i], conv_oracle::kOutputs[c.offset + i], 1e-4) << idx << " " << i;
    }
}

// The Convolution operator takes neither bias nor z, yet has to give the values that the oracle
// holds for the conv-bias cases.
TEST_F(ConvBiasFrame, PortableConvolutionRunsThroughTheConvBiasAlgorithms) {
    CpuEnv env;
    auto conv = env.handle()->create_operator<Convolution>();
    const conv_oracle::Case& c = conv_oracle::kCases[6];
    Problem p = problem_of(c);
    // Parameters are copied one by one, because the two operators have separate param types.
    // Whatever is not copied keeps its default, so the chosen case must not depend on any other
    // setting.
    conv->param().sparse = p.param.sparse;
    conv->param().mode = p.param.mode;
    conv->param().pad_h = c.ph;
    conv->param().pad_w = c.pw;
    conv->param().stride_h = c.sh;
    conv->param().stride_w = c.sw;
    std::vector<float> src(p.src.total_nr_elems()), flt(p.filter.total_nr_elems());
    for (size_t i = 0; i < src.size(); ++i) src[i] = src_value(i);
    for (size_t i = 0; i < flt.size(); ++i) flt[i] = filter_value(i);
    std::vector<float> out(p.dst.total_nr_elems(), std::nanf(""));
    std::vector<unsigned char> ws(conv->get_workspace_in_bytes(p.src, p.filter, p.dst, nullptr));
    conv->exec(TensorRef(src.data(), p.src), TensorRef(flt.data(), p.filter),
               TensorRef(out.data(), p.dst), nullptr, Workspace(ws.data(), ws.size()));
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_NEAR(out[i], conv_oracle::kOutputs[c.offset + i], 1e-4) << i;
}

// A size record of a plain NCHW Float32 problem.
ConvBiasSizeParam size_args(size_t n, size_t g, size_t icpg, size_t ocpg, size_t ih, size_t iw,
                            size_t f, size_t pad, size_t stride, size_t threads,
                            BiasMode bias = BiasMode::NO_BIAS) {
    // The environment and operator end with this call, while the record is returned by value. The
    // tests therefore use it for sizes, tiles and usability, not for running kernels.
    CpuEnv env(std::make_shared<ShuffledDispatcher>(threads));
    ConvBiasImpl opr(env.handle());
    opr.param().pad_h = opr.param().pad_w = static_cast<uint32_t>(pad);
    opr.param().stride_h = opr.param().stride_w = static_cast<uint32_t>(stride);
    // The sparse mode must agree with the filter's rank before the layout is deduced: groups add a
    // leading axis, so g = 2 gives {2, ocpg, icpg, f, f}, and g = 1 gives four axes.
    opr.param().sparse = g > 1 ? param::ConvSparse::GROUP : param::ConvSparse::DENSE;
    TensorLayout src = L({n, g * icpg, ih, iw});
    TensorLayout flt = g > 1 ? L({g, ocpg, icpg, f, f}) : L({ocpg, icpg, f, f});
    TensorLayout dst;
    opr.deduce_layout(src, flt, TensorLayout(), TensorLayout(), dst);
    TensorLayout b;
    // The bias layout alone expresses the requested mode. An empty layout stands for no bias, and
    // {1, g * ocpg, 1, 1} holds one value per output channel.
    if (bias == BiasMode::BROADCAST_CHANNEL) b = L({1, g * ocpg, 1, 1});
    // A full bias has the shape of dst, so this has to follow deduce_layout.
    if (bias == BiasMode::FULL) b = dst;
    return opr.make_kernel_size_args(src, flt, b, dst, nullptr);
}

// The bias mode in the record is derived from the bias layout's shape; no parameter of the
// operator names it. The test also covers the layouts and formats that must be refused.
TEST_F(ConvBiasFrame, SizeArgsAndBiasModes) {
    EXPECT_EQ(size_args(1, 1, 2, 3, 5, 5, 3, 1, 1, 1).bias_mode, BiasMode::NO_BIAS);
    EXPECT_EQ(size_args(1, 1, 2, 3, 5, 5, 3, 1, 1, 1, BiasMode::BROADCAST_CHANNEL).bias_mode,
              BiasMode::BROADCAST_CHANNEL);
    ConvBiasSizeParam full = size_args(2, 1, 2, 3, 5, 5, 3, 1, 1, 4, BiasMode::FULL);
    EXPECT_EQ(full.bias_mode, BiasMode::FULL);
    // The stride from one batch to the next counts elements, not bytes: 3 channels x 5 x 5
    // positions = 75.
    EXPECT_EQ(full.bias_batch_stride, 3 * 5 * 5);
    EXPECT_EQ(full.nr_threads, 4u);

    CpuEnv env;
    ConvBiasImpl opr(env.handle());
    for (Format f : {Format::NHWCD4, Format::NCHW32}) {
        opr.param().format = f;
        // A try block is used instead of a throw macro because the message is checked as well, and
        // it has to carry the numeric value of the format.
        try {
            opr.make_kernel_size_args(L({1, 4, 4, 4}), L({4, 4, 1, 1}), TensorLayout(), L({1, 4, 4, 4}),
                                      nullptr);
            ADD_FAILURE() << "format accepted";
        } catch (const std::exception& e) {
            // rfind with position 0 can match at the very start and nowhere else, so this is a
            // prefix test; more text may follow the number.
            EXPECT_EQ(std::string(e.what()).rfind("invalid conv format " +
                                                          std::to_string(static_cast<int>(f)),
                                                  0),
                      0u)
                    << e.what();
        }
    }
    // A valid format is restored first, so that the next throw is owed to the bias. A bias of the
    // single axis {4} is neither one value per channel in four axes nor the full dst shape.
    opr.param().format = Format::NCHW;
    EXPECT_ANY_THROW(opr.make_kernel_size_args(L({1, 4, 4, 4}), L({4, 4, 1, 1}), L({4}),
                                               L({1, 4, 4, 4}), nullptr));
}

// Checks how the position tile (ohw) and channel tile (oc) follow from shape and thread count. The
// 3 x 3 filters with padding 1 and stride 1 keep the spatial size, so OHW is simply ih x iw.
TEST_F(ConvBiasFrame, Im2colTileSizes) {
    ConvBiasImpl::AlgoIm2colMatmul a192(fb_f32(), 192);
    // T = 1: the channel tile stops at 512, the position tile at the block
    ConvBiasSizeParam p = size_args(1, 1, 2, 1000, 7, 10, 3, 1, 1, 1);  // OHW = 70
    // The 1000 output channels exceed the 512 limit, so they split into two tiles, while the 70
    // positions fit into the block of 192 whole.
    EXPECT_EQ(a192.tiles(p).oc, 512u);
    EXPECT_EQ(a192.tiles(p).ohw, 70u);
    // T = 4, OHW = 100: ceil(100 / 4) = 25 rounded up to the n block 12
    p = size_args(1, 1, 2, 16, 10, 10, 3, 1, 1, 4);
    // All 100 positions would fit into one block of 192, which leaves three of the four threads
    // idle, so the tile shrinks. At 36 positions there are three tiles, of 36, 36 and 28.
    EXPECT_EQ(a192.tiles(p).ohw, 36u);
    // OHW = 40: 12 positions is at most 31, so all positions and channel tiles
    p = size_args(1, 1, 2, 1000, 5, 8, 3, 1, 1, 4);
    // ceil(40 / 4) = 10 rounds up to 12. Tiles that small are given up: each tile keeps all 40
    // positions, and the channels are divided between the threads instead.
    EXPECT_EQ(a192.tiles(p).ohw, 40u);
    EXPECT_EQ(a192.tiles(p).oc, 256u);  // round_up(250, 8), at least 128
    // With 16 channels, ceil(16 / 4) = 4 rounds up to 8, and the minimum raises that to 128. The
    // tile is then larger than the channel count, so the work stays in one piece.
    p = size_args(1, 1, 2, 16, 5, 8, 3, 1, 1, 4);
    EXPECT_EQ(a192.tiles(p).oc, 128u);
    // enough position tiles for the threads: unchanged
    p = size_args(1, 1, 2, 16, 40, 40, 3, 1, 1, 4);
    // 1600 positions in blocks of 192 make nine tiles, already more than the four threads.
    EXPECT_EQ(a192.tiles(p).ohw, 192u);
}

// Pins the workspace arithmetic and the order of the kernels: filter packing, then copy-padding if
// there is any padding, then the kernel that does the convolution.
TEST_F(ConvBiasFrame, Im2colWorkspaceAndKernels) {
    ConvBiasImpl::AlgoIm2colMatmul a(fb_f32(), 192);
    ConvBiasSizeParam p = size_args(1, 1, 2, 3, 5, 5, 3, 1, 1, 1);
    // padded 784 -> 1024; packed filter 592 -> 1024; per thread: packed B
    // 2640 -> 3072, unfolded 3600 -> 4096, plus 512
    EXPECT_EQ(a.thread_layout(p).total_size_in_bytes(), 7680u);
    // Each part is rounded up to a multiple of 512 before it is added. The padded input is 2 x 7 x
    // 7 values x 8 bytes = 784. The packed filter takes 3 channels rounded up to 8, times 18
    // values x 4 bytes = 576, plus 16. The unfolded input is 18 values x 25 positions x 8 bytes =
    // 3600.
    EXPECT_EQ(a.get_workspace(p), 1024u + 1024u + 7680u + 512u);
    auto kerns = a.dispatch_kerns(p);
    ASSERT_EQ(kerns.size(), 3u);
    EXPECT_EQ(kerns[0].range.total_size(), 1u);  // (G, ceil(3 / 8))
    ASSERT_EQ(kerns[1].range.dimension(), 3u);   // (N, G, ICPG)
    EXPECT_EQ(kerns[1].range[2], 2u);
    // The convolving kernel has four axes, one more than copy-padding.
    ASSERT_EQ(kerns[2].range.dimension(), 4u);
    // no padding: no copy-padding kernel
    p = size_args(2, 2, 2, 3, 5, 5, 3, 0, 2, 1);
    kerns = a.dispatch_kerns(p);
    // Without the copy-padding kernel the convolving kernel moves up to index 1, so code that
    // indexes this vector has to take the padding into account.
    ASSERT_EQ(kerns.size(), 2u);
    // The leading axes are batch and group, both 2 in this problem.
    EXPECT_EQ(kerns[1].range[0], 2u);
    EXPECT_EQ(kerns[1].range[1], 2u);
    // Stride 2 over a 5 x 5 input with a 3 x 3 filter leaves 2 x 2 = 4 positions, hence the
    // arguments 3 channels and 4 positions. The first per-thread chunk must match what the matrix
    // algorithm itself reports for its packed B.
    EXPECT_EQ(a.thread_layout(p).sizes()[0],
              fb_f32()->packed_workspace_layout(a.matmul_args(p, 3, 4)).sizes()[1]);
}

TEST_F(ConvBiasFrame, Im2colPaddedInputChunkOfExtentsNear32Bits) {
    // IH + 2 PH and IW + 2 PW exceed 32 bits: the padded copy still needs
    // N x ICPG x IH2 x G x IW2 x 8 bytes
    ConvBiasImpl::AlgoIm2colMatmul a(fb_f32(), 192);
    // Chosen so that adding 2 for the padding gives exactly 2^32, which would become 0 in 32 bits.
    // big + 1 gives 2^32 + 1, which would become 1. The shift itself needs a 64-bit size_t.
    const size_t big = (size_t(1) << 32) - 2;
    struct {
        size_t ih, iw, pad_h, pad_w;
    } cases[] = {{big, 1, 1, 1}, {1, big, 1, 1}, {big + 1, 2, 1, 0}, {3, big + 1, 0, 1}};
    CpuEnv env;
    // These problems exist as layouts alone. No tensor data is allocated, so the huge extents cost
    // no memory.
    for (const auto& c : cases) {
        ConvBiasImpl opr(env.handle());
        opr.param().pad_h = static_cast<uint32_t>(c.pad_h);
        opr.param().pad_w = static_cast<uint32_t>(c.pad_w);
        TensorLayout src = L({1, 1, c.ih, c.iw}), flt = L({1, 1, 3, 3}), dst;
        // In this case the input is 2 wide without padding, so a filter 3 wide would not fit and
        // the filter becomes 3 x 1.
        if (c.pad_w == 0) flt = L({1, 1, 3, 1});
        if (c.pad_h == 0) flt = L({1, 1, 1, 3});
        opr.deduce_layout(src, flt, TensorLayout(), TensorLayout(), dst);
        ConvBiasSizeParam p = opr.make_kernel_size_args(src, flt, TensorLayout(), dst, nullptr);
        // The expected size is computed in size_t throughout. For the first case it is 2^32 x 3 x
        // 8 bytes; a product that passed through 32 bits would come out as 0.
        EXPECT_EQ(a.main_layout(p).sizes()[0], (c.ih + 2 * c.pad_h) * (c.iw + 2 * c.pad_w) * 8)
                << c.ih << " x " << c.iw;
    }
}

// Names, type numbers and descriptor bytes identify an algorithm when it is looked up, so a change
// in any of them alters which algorithm a stored descriptor finds.
TEST_F(ConvBiasFrame, NamesAndDescriptors) {
    ConvBiasImpl::AlgoIm2colMatmul im(fb_f32(), 96);
    ConvBiasImpl::AlgoConv1x1Matmul c1(fb_f32(), 48);
    EXPECT_STREQ(im.name(), "IM2COLMATMUL:FB_F32_K8X12X1:96");
    EXPECT_STREQ(c1.name(), "CONV1x1:FB_F32_K8X12X1:48");
    // The parameter is the block size as eight raw bytes, lowest first: 96 is 0x60 followed by
    // seven zeros. The explicit length is needed because the zeros would otherwise end the string
    // at once.
    EXPECT_EQ(im.param(), std::string("\x60\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(im.type(), 8u);
    EXPECT_EQ(c1.type(), 6u);
    EXPECT_EQ(im.get_algo_type().algo_category, 1u);
    // the portable pack: GEMV first, five IM2COLMATMUL and two CONV1x1 per
    // packing algorithm, FALLBACK_NAIVE last
    const auto& all = ConvBiasImpl::portable_algorithms();
    // The order matters as much as the count. Entries 1 to 7 belong to FB_F32_K8X12X1 and entry 8
    // starts the group of the next packing algorithm; other tests pick entries by index.
    ASSERT_EQ(all.size(), 1u + 7u * 2u + 1u);
    EXPECT_STREQ(all.front()->name(), "CONV1x1_GEMV");
    EXPECT_STREQ(all[1]->name(), "IM2COLMATMUL:FB_F32_K8X12X1:192");
    EXPECT_STREQ(all[5]->name(), "IM2COLMATMUL:FB_F32_K8X12X1:24");
    EXPECT_STREQ(all[7]->name(), "CONV1x1:FB_F32_K8X12X1:24");
    EXPECT_STREQ(all[8]->name(), "IM2COLMATMUL:FB_NAIVE:192");
    EXPECT_STREQ(all.back()->name(), "FALLBACK_NAIVE");
    CpuEnv env;
    ConvBiasImpl opr(env.handle());
    // Every descriptor must lead back to the same object, compared by address. Two entries with
    // equal descriptors would make the lookup return the wrong one for at least one of them.
    for (ConvBiasImpl::AlgoBase* algo : all) EXPECT_EQ(opr.get_algorithm_from_desc(algo->info().desc), algo);
}

// Covers the channel tile of CONV1x1, its workspace and kernels, and the split of pointwise
// problems between CONV1x1 and IM2COLMATMUL.
TEST_F(ConvBiasFrame, Conv1x1TileSizesAndWorkspace) {
    ConvBiasImpl::AlgoConv1x1Matmul a48(fb_f32(), 48), a24(fb_f32(), 24);
    ConvBiasSizeParam p = size_args(1, 1, 4, 32, 56, 56, 1, 0, 1, 4);  // OHW 3136
    // With 56 x 56 positions the block size is kept, although 32 channels then form a single tile
    // for four threads.
    EXPECT_EQ(a48.tile_size(p), 48u);
    p = size_args(1, 1, 4, 32, 45, 69, 1, 0, 1, 4);  // OHW 3105
    // Slightly fewer positions switch to a tile derived from the thread count: 32 channels over 4
    // threads is 8, rounded up to 24.
    EXPECT_EQ(a48.tile_size(p), 24u);
    // 32 channels in tiles of 24 make two, the second with 8 channels.
    EXPECT_EQ(a48.nr_tiles(p), 2u);
    p = size_args(1, 1, 4, 64, 4, 4, 1, 0, 1, 4);
    // 64 channels keep the configured block even with just 16 positions, for either block size.
    EXPECT_EQ(a24.tile_size(p), 24u);
    EXPECT_EQ(a48.tile_size(p), 48u);
    // t = 48: packed A 784 -> 1024, packed B 2 x 1168 -> 2560, no per-thread bytes
    p = size_args(2, 1, 4, 40, 8, 8, 1, 0, 1, 1);
    EXPECT_EQ(a48.tile_size(p), 48u);
    // Packed A is 48 channels x 4 inputs x 4 bytes = 768, plus 16. Packed B rounds the 64
    // positions up to 72, so 72 x 4 x 4 = 1152, plus 16, and there is one for each of the two
    // batches. 2 x 1168 = 2336 then rounds up to 2560.
    EXPECT_EQ(a48.get_workspace(p), 1024u + 2560u + 512u);
    auto kerns = a48.dispatch_kerns(p);
    ASSERT_EQ(kerns.size(), 3u);
    // Two batches and one group give two positions, in line with the two packed B buffers in the
    // workspace.
    EXPECT_EQ(kerns[1].range.total_size(), 2u);
    EXPECT_EQ(kerns[2].range.dimension(), 3u);
    EXPECT_EQ(a48.dispatch_preprocess_kerns(p).size(), 1u);
    // pointwise stride 2 belongs to IM2COLMATMUL
    ConvBiasImpl::AlgoIm2colMatmul im(fb_f32(), 48);
    p = size_args(1, 1, 4, 8, 8, 8, 1, 0, 2, 1);
    // The two kinds must never both claim a pointwise problem, nor both refuse it: stride 2 goes
    // to one, stride 1 to the other. The run count in the torch comparison depends on this split.
    EXPECT_FALSE(a48.usable(p, AlgoSelectionStrategy::HEURISTIC));
    EXPECT_TRUE(im.usable(p, AlgoSelectionStrategy::HEURISTIC));
    p = size_args(1, 1, 4, 8, 8, 8, 1, 0, 1, 1);
    EXPECT_TRUE(a48.usable(p, AlgoSelectionStrategy::HEURISTIC));
    EXPECT_FALSE(im.usable(p, AlgoSelectionStrategy::HEURISTIC));
}

// Usability has to be refused up front for whatever the algorithms cannot compute. The second half
// checks what the operator does when no listed algorithm is left.
TEST_F(ConvBiasFrame, UnbuiltConfigurationsAreNotUsable) {
    ConvBiasImpl::AlgoIm2colMatmul im(fb_f32(), 48);
    ConvBiasImpl::AlgoConv1x1Matmul c1(fb_f32(), 48);
    // The shape is the one used without bias in other tests, so the bias is what causes the
    // refusal.
    ConvBiasSizeParam p = size_args(1, 1, 2, 3, 5, 5, 3, 1, 1, 1, BiasMode::BROADCAST_CHANNEL);
    EXPECT_FALSE(im.usable(p, AlgoSelectionStrategy::HEURISTIC));
    p = size_args(1, 1, 2, 3, 5, 5, 1, 0, 1, 1, BiasMode::FULL);
    EXPECT_FALSE(c1.usable(p, AlgoSelectionStrategy::HEURISTIC));
    // over a non-packing algorithm nothing is built
    MatrixMulImpl::AlgoBase* naive = MatrixMulImpl::portable_algorithms()[2];
    ConvBiasImpl::AlgoIm2colMatmul im_naive(naive, 48);
    p = size_args(1, 1, 2, 3, 5, 5, 3, 1, 1, 1);
    EXPECT_FALSE(im_naive.usable(p, AlgoSelectionStrategy::HEURISTIC));
    // usable has to be asked first: for a matrix algorithm that does not pack, the workspace query
    // throws instead of returning a size.
    EXPECT_ANY_THROW(im_naive.get_workspace(p));

    // a dilated Float16 problem: no algorithm; the workspace query answers,
    // exec fails
    CpuEnv env;
    ConvBiasImpl opr(env.handle());
    // With dilation 2 the 3 x 3 filter spans 5 positions, so the 7 x 7 input still gives a valid 3
    // x 3 output.
    opr.param().dilate_h = opr.param().dilate_w = 2;
    TensorLayout src = L({1, 2, 7, 7}, dtype::Float16()), flt = L({3, 2, 3, 3}, dtype::Float16()),
                 dst;
    opr.deduce_layout(src, flt, TensorLayout(), TensorLayout(), dst);
    // A size of 0 is an answer, not a sign that the problem can be run; the failure is left to
    // exec.
    EXPECT_EQ(opr.get_workspace_in_bytes(src, flt, TensorLayout(), TensorLayout(), dst, nullptr), 0u);
    EXPECT_STREQ(opr.get_algorithm_heuristic({src, flt, TensorLayout(), TensorLayout(), dst},
                                             MultiAlgoOpr<5>::kUnlimitedWorkspace,
                                             AlgorithmAttribute::DEFAULT,
                                             AlgorithmAttribute::DEFAULT)
                         ->name(),
                 "DEFAULT");
    // Float16 values are held as raw 16-bit integers. Their content does not matter, since exec
    // has to throw.
    std::vector<uint16_t> s(src.total_nr_elems()), f(flt.total_nr_elems()),
            d(dst.total_nr_elems());
    EXPECT_ANY_THROW(opr.exec(TensorRef(s.data(), src), TensorRef(f.data(), flt),
                              TensorRef(nullptr, TensorLayout()), TensorRef(nullptr, TensorLayout()),
                              TensorRef(d.data(), dst), nullptr, Workspace()));
    // the data type of a BFloat16 source has no bit
    ConvBiasSizeParam bf = size_args(1, 1, 2, 3, 5, 5, 3, 1, 1, 1);
    // The type is changed in the finished record, so filter and destination stay Float32, which is
    // what the expected message spells out.
    bf.src_type = dtype::BFloat16();
    try {
        // An unsupported type has to throw even with a workspace limit of 0, where a supported one
        // that merely does not fit returns null.
        opr.choose_algorithm_for(bf, 0, AlgorithmAttribute::DEFAULT, AlgorithmAttribute::DEFAULT);
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("not support data type of BFloat16 * Float32 -> Float32", 0),
                  0u)
                << e.what();
    }
}

TEST_F(ConvBiasFrame, NotUsableWhereTheKernelsAlwaysRefuse) {
    // a usable algorithm that always fails would win the heuristic over
    // the algorithms after it
    ConvBiasImpl::AlgoConv1x1Gemv gemv;
    // CONV1x1 is built over a Float16 packing algorithm, so that the half rows are refused for
    // their bias or nonlinearity and not for a mismatch of data type.
    ConvBiasImpl::AlgoConv1x1Matmul c1(test_pack_algo(DTypeEnum::Float16), 24);
    DType f16 = dtype::Float16();
    DType q8a = dtype::Quantized8Asymm(0.5f, 3), q8a_out = dtype::Quantized8Asymm(2.f, 9);
    struct Case {
        const char* what;
        ConvBiasImpl::AlgoBase* algo;
        // The GEMV rows use 1, the CONV1x1 rows use 3, which gives each algorithm a spatial size
        // it accepts.
        size_t hw;  // input height and width
        DType in, out, bias;
        BiasMode bias_mode;
        uint32_t nonline;
    } cases[] = {
            {"half GEMV, channel bias", &gemv, 1, f16, f16, f16, BiasMode::BROADCAST_CHANNEL, 0},
            {"half GEMV, full bias", &gemv, 1, f16, f16, f16, BiasMode::FULL, 0},
            {"half GEMV, RELU", &gemv, 1, f16, f16, f16, BiasMode::NO_BIAS, 1},
            {"half CONV1x1, channel bias", &c1, 3, f16, f16, f16, BiasMode::BROADCAST_CHANNEL, 0},
            {"half CONV1x1, RELU", &c1, 3, f16, f16, f16, BiasMode::NO_BIAS, 1},
            {"requantizing GEMV, Float32 bias", &gemv, 1, q8a, q8a_out, dtype::Float32(),
             BiasMode::BROADCAST_CHANNEL, 0},
    };
    CpuEnv env;
    for (const Case& c : cases) {
        ConvBiasImpl opr(env.handle());
        opr.param().nonlineMode = static_cast<param::ConvNonlineMode>(c.nonline);
        TensorLayout src = L({2, 8, c.hw, c.hw}, c.in), flt = L({6, 8, 1, 1}, c.in);
        TensorLayout dst = L({2, 6, c.hw, c.hw}, c.out), bias;
        if (c.bias_mode == BiasMode::BROADCAST_CHANNEL) bias = L({1, 6, 1, 1}, c.bias);
        if (c.bias_mode == BiasMode::FULL) bias = L({2, 6, c.hw, c.hw}, c.bias);
        ConvBiasSizeParam p = opr.make_kernel_size_args(src, flt, bias, dst, nullptr);
        // Confirms that the bias layout produced the intended mode; otherwise the refusal below
        // could have another cause.
        ASSERT_EQ(p.bias_mode, c.bias_mode) << c.what;
        EXPECT_FALSE(c.algo->usable(p, AlgoSelectionStrategy::HEURISTIC)) << c.what;
        // without bias and nonlinearity the same problems are usable
        p.bias_mode = BiasMode::NO_BIAS;
        // The record is edited in place rather than rebuilt, so the second check differs from the
        // first just in bias and nonlinearity.
        p.nonlineMode = param::ConvNonlineMode::IDENTITY;
        // The quantized row needs an integer bias type whose scale is the product of the input and
        // filter scales, 0.5 x 0.5 = 0.25. Its original Float32 bias type would still be refused.
        p.bias_type = c.in == f16 ? f16 : dtype::QuantizedS32(0.25f);
        EXPECT_TRUE(c.algo->usable(p, AlgoSelectionStrategy::HEURISTIC)) << c.what;
    }
}

// Follows the choice through three influences: the order of the list, the workspace limit and an
// explicit policy.
TEST_F(ConvBiasFrame, ChoiceCacheAndPolicy) {
    auto dispatcher = std::make_shared<ShuffledDispatcher>(1);
    CpuEnv env(dispatcher);
    // The list order is the preference. The output has 7 x 7 = 49 positions, so block 192 covers
    // them all at once and needs more workspace than block 24.
    ConvBiasImpl::AlgoIm2colMatmul big(test_pack_algo(), 192), small(test_pack_algo(), 24);
    LimitedConvBias opr(env.handle(), {&big, &small});
    TensorLayout src = L({1, 2, 9, 9}), flt = L({3, 2, 3, 3}), dst;
    opr.deduce_layout(src, flt, TensorLayout(), TensorLayout(), dst);
    size_t ws_big = opr.get_workspace_in_bytes(src, flt, TensorLayout(), TensorLayout(), dst, nullptr);
    ConvBiasSizeParam p = opr.make_kernel_size_args(src, flt, TensorLayout(), dst, nullptr);
    EXPECT_EQ(ws_big, big.get_workspace(p));
    // within the category, a workspace above the limit skips a preferred one
    EXPECT_EQ(opr.choose_algorithm_for(p, small.get_workspace(p), AlgorithmAttribute::DEFAULT,
                                       AlgorithmAttribute::DEFAULT),
              &small);
    // One byte less than the smaller need leaves no candidate, and the result is null rather than
    // an exception.
    EXPECT_EQ(opr.choose_algorithm_for(p, small.get_workspace(p) - 1, AlgorithmAttribute::DEFAULT,
                                       AlgorithmAttribute::DEFAULT),
              nullptr);
    // a policy of type -1 is no policy; a named portable one wins
    opr.execution_policy().algo = AlgorithmId();
    EXPECT_EQ(opr.get_workspace_in_bytes(src, flt, TensorLayout(), TensorLayout(), dst, nullptr), ws_big);
    // This entry is not in the operator's own list of two. It shows that a policy is resolved
    // against the portable algorithms and overrides the limited list.
    ConvBiasImpl::AlgoBase* named = ConvBiasImpl::portable_algorithms()[5];
    opr.execution_policy().algo = named->info().desc;
    EXPECT_EQ(opr.get_workspace_in_bytes(src, flt, TensorLayout(), TensorLayout(), dst, nullptr),
              named->get_workspace(p));
    // The copy differs from a valid descriptor in its name alone, so a lookup that ignored the
    // name would wrongly succeed.
    AlgorithmId unknown = named->info().desc;
    unknown.name = "NOT_THERE";
    opr.execution_policy().algo = unknown;
    EXPECT_ANY_THROW(opr.get_workspace_in_bytes(src, flt, TensorLayout(), TensorLayout(), dst, nullptr));
    // An unknown handle type has to be refused as well, not treated like the absence of a policy.
    unknown.handle_type = 9;
    opr.execution_policy().algo = unknown;
    EXPECT_ANY_THROW(opr.get_workspace_in_bytes(src, flt, TensorLayout(), TensorLayout(), dst, nullptr));
}

// A conv-bias algorithm that counts what the frame asks of it and records
// the positions its kernels are called with.
class CountingAlgo final : public ConvBiasAlgoBase {
public:
    CountingAlgo() : ConvBiasAlgoBase(HandleType::FALLBACK) {}
    AlgorithmAttribute attribute() const override { return AlgorithmAttribute::REPRODUCIBLE; }
    const char* name() const override { return "COUNTING"; }
    uint32_t type() const override { return 77; }
    // Accepts everything, so the number of calls equals the number of times the frame had to make
    // a choice.
    bool usable(const ConvBiasSizeParam&, AlgoSelectionStrategy) const override {
        ++usable_calls;
        return true;
    }
    // Needs no memory, which lets the test call exec with an empty workspace.
    size_t get_workspace(const ConvBiasSizeParam&) const override { return 0; }
    std::vector<ConvBiasKernRecord> dispatch_kerns(const ConvBiasSizeParam&) const override {
        std::vector<ConvBiasKernRecord> ret;
        for (size_t k = 0; k < ranges.size(); ++k) {
            // The lambda keeps a pointer to this object, so the algorithm has to outlive every
            // kernel run. k is captured by value because the loop goes on changing it.
            auto kern = [this, k](const ConvBiasKernParam&, const ConvKernIndex& index,
                                  const CpuIndexRange& range) {
                // A record starts with the kernel's index, followed by one entry per axis: kernel
                // 1 at (0, 2) gives {1, 0, 2}, and a range without axes gives just {k}.
                std::vector<size_t> pos{k};
                for (size_t d = 0; d < range.dimension(); ++d) pos.push_back(index.ndrange_id[d]);
                // The vector has no lock, so this algorithm must run on a dispatcher that executes
                // its tasks one after another.
                calls.push_back(pos);
            };
            ret.push_back({kern, ranges[k]});
        }
        return ret;
    }
    std::vector<ConvBiasKernRecord> dispatch_preprocess_kerns(
            const ConvBiasSizeParam&) const override {
        ++preprocess_calls;
        return {};
    }
    // The preprocessing test passes 63 and then 64 bytes around this value.
    size_t get_preprocess_workspace(const ConvBiasSizeParam&) const override { return 64; }
    AlgoDataTypeCategory get_algo_type() const override { return {31, 1}; }

    // The counters are mutable because the frame calls the algorithm through const methods.
    mutable size_t usable_calls = 0, preprocess_calls = 0;
    mutable std::vector<std::vector<size_t>> calls;
    std::vector<CpuIndexRange> ranges;
};

// Runs every task at once on the calling thread, in index order and with thread id 0. The thread
// count is merely reported, so a test can change it without creating any threads.
class SettableDispatcher final : public CpuDispatcher {
public:
    void dispatch(Task&& task) override { task(); }
    void dispatch(MultiThreadingTask&& task, size_t parallelism) override {
        for (size_t i = 0; i < parallelism; ++i) task(i, 0);
    }
    void sync() override {}
    size_t nr_threads() override { return threads; }
    size_t threads = 1;
};

// Checks that the choice is kept between calls as long as the size record stays equal, and that
// each kernel is called at every position of its range.
TEST_F(ConvBiasFrame, ChoosesOncePerSizeRecordAndRunsEveryRangePosition) {
    auto dispatcher = std::make_shared<SettableDispatcher>();
    CpuEnv env(dispatcher);
    CountingAlgo algo;
    // One position for the range without axes and 2 x 3 for the other make seven calls in each
    // exec.
    algo.ranges = {CpuIndexRange{}, CpuIndexRange{2, 3}};
    LimitedConvBias opr(env.handle(), {&algo});
    TensorLayout src = L({1, 2, 5, 5}), flt = L({3, 2, 3, 3}), dst = L({1, 3, 3, 3});
    std::vector<float> a(50), b(54), c1(27), c2(27);
    auto exec = [&](std::vector<float>& out) {
        opr.exec(TensorRef(a.data(), src), TensorRef(b.data(), flt),
                 TensorRef(nullptr, TensorLayout()), TensorRef(nullptr, TensorLayout()),
                 TensorRef(out.data(), dst), nullptr, Workspace());
    };
    exec(c1);
    exec(c2);
    // The second call differs in its output buffer, which is not part of the size record, so the
    // first choice is reused.
    EXPECT_EQ(algo.usable_calls, 1u);
    // The thread count is part of the size record, so the same shapes now need a new choice.
    dispatcher->threads = 2;
    exec(c1);
    EXPECT_EQ(algo.usable_calls, 2u);
    // a range of dimension 0 runs once; (2, 3) runs every position, last axis fastest
    ASSERT_EQ(algo.calls.size(), 3u * 7u);
    std::vector<std::vector<size_t>> want{{0}, {1, 0, 0}, {1, 0, 1}, {1, 0, 2},
                                          {1, 1, 0}, {1, 1, 1}, {1, 1, 2}};
    // Compares the first exec alone. The order is fixed because the dispatcher runs positions in
    // sequence.
    EXPECT_EQ(std::vector<std::vector<size_t>>(algo.calls.begin(), algo.calls.begin() + 7), want);
    // preprocessing asks for the kernels only with enough workspace
    std::vector<unsigned char> ws(64);
    // One byte short of the 64 that the algorithm asks for. The call must return without an
    // exception and without asking for any kernels.
    opr.exec_preprocess(src, TensorRef(b.data(), flt), TensorRef(nullptr, TensorLayout()),
                        TensorLayout(), dst, nullptr, Workspace(ws.data(), 63));
    EXPECT_EQ(algo.preprocess_calls, 0u);
    opr.exec_preprocess(src, TensorRef(b.data(), flt), TensorRef(nullptr, TensorLayout()),
                        TensorLayout(), dst, nullptr, Workspace(ws.data(), 64));
    EXPECT_EQ(algo.preprocess_calls, 1u);
}

// The reference needs extra memory just where the result cannot be accumulated directly in dst;
// dst has 3 x 3 x 3 = 27 values.
TEST_F(ConvBiasFrame, ReferenceWorkspace) {
    TensorLayout src = L({1, 2, 5, 5}, dtype::Int8()), flt = L({3, 2, 3, 3}, dtype::Int8());
    TensorLayout dst = L({1, 3, 3, 3}, dtype::Int16());
    // bias of another dtype: dst's shape in the bias dtype
    EXPECT_EQ(ConvBiasImpl::reference_workspace(src, flt, L({1, 3, 1, 1}, dtype::Int32()),
                                                TensorLayout(), dst),
              27u * 4u);
    // The bias has the dtype of dst, so no buffer is needed.
    EXPECT_EQ(ConvBiasImpl::reference_workspace(src, flt, L({1, 3, 1, 1}, dtype::Int16()),
                                                TensorLayout(), dst),
              0u);
    // a non-float z: twice its Float32 bytes
    EXPECT_EQ(ConvBiasImpl::reference_workspace(src, flt, L({1, 3, 1, 1}, dtype::Int16()),
                                                L({1, 3, 3, 3}, dtype::Int16()), dst),
              2u * 27u * 4u);
    // z must have the shape of dst. Here its last axis is 2 instead of 3.
    EXPECT_ANY_THROW(ConvBiasImpl::reference_workspace(src, flt, L({1, 3, 1, 1}, dtype::Int16()),
                                                       L({1, 3, 3, 2}, dtype::Int16()), dst));
}

// A channel tile must begin at a multiple of the inner block, since the packed filter can be
// entered at whole blocks alone.
TEST_F(ConvBiasFrame, Im2colChannelTilesStartAtWholeFilterBlocks) {
    // inner block m = 12: the 128-channel minimum is raised to 132
    static TestPackAlgoT<12> algo(DTypeEnum::Float32);
    ConvBiasImpl::AlgoIm2colMatmul im(&algo, 192);
    CpuEnv env(std::make_shared<ShuffledDispatcher>(4));
    LimitedConvBias opr(env.handle(), {&im});
    opr.param().pad_h = opr.param().pad_w = 1;
    // ceil(200 / 4) = 50 channels rounds up to 60, and the minimum makes it 128. That is not a
    // multiple of 12, so the tile becomes 132 = 11 x 12. The second tile covers channels 132 to
    // 199.
    size_t ic = 2, oc = 200, h = 5, w = 5;
    TensorLayout src = L({1, ic, h, w}), flt = L({oc, ic, 3, 3}), dst;
    opr.deduce_layout(src, flt, TensorLayout(), TensorLayout(), dst);
    ConvBiasSizeParam p = opr.make_kernel_size_args(src, flt, TensorLayout(), dst, nullptr);
    EXPECT_EQ(im.tiles(p).ohw, 25u);
    EXPECT_EQ(im.tiles(p).oc, 132u);
    std::vector<float> a(src.total_nr_elems()), f(flt.total_nr_elems()),
            out(dst.total_nr_elems(), std::nanf(""));
    for (size_t i = 0; i < a.size(); ++i) a[i] = src_value(i);
    for (size_t i = 0; i < f.size(); ++i) f[i] = filter_value(i);
    std::vector<unsigned char> ws(
            opr.get_workspace_in_bytes(src, flt, TensorLayout(), TensorLayout(), dst, nullptr));
    opr.exec(TensorRef(a.data(), src), TensorRef(f.data(), flt), TensorRef(nullptr, TensorLayout()),
             TensorRef(nullptr, TensorLayout()), TensorRef(out.data(), dst), nullptr,
             Workspace(ws.data(), ws.size()));
    // Computes each output directly in double as the reference. A wrong offset for the second tile
    // shows up at output channels from 132 on.
    for (size_t o = 0; o < oc; ++o)
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                double acc = 0;
                for (size_t c = 0; c < ic; ++c)
                    for (size_t r = 0; r < 3; ++r)
                        for (size_t q = 0; q < 3; ++q) {
                            // Signed arithmetic is needed, because the padding of 1 makes the
                            // first row and column -1, which would wrap around in size_t.
                            long iy = long(y + r) - 1, ix = long(x + q) - 1;
                            // Positions in the padding count as zero, so they are skipped.
                            if (iy < 0 || ix < 0 || iy >= long(h) || ix >= long(w)) continue;
                            acc += double(a[(c * h + iy) * w + ix]) * f[((o * ic + c) * 3 + r) * 3 + q];
                        }
                ASSERT_NEAR(out[(o * h + y) * w + x], acc, 1e-4) << o << " " << y << " " << x;
            }
}

}  // namespace
