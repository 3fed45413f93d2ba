// The AArch64 and NEON conv-bias levels: list order, lookup, category
// order, the float32 direct convolutions and the portable naive loop against
// a scalar model of their fused accumulation, the direct ones against the portable im2col convolution, and the
// workspace sizes.
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aarch64/conv_bias.h"
#include "aarch64/matrix_mul.h"
#include "arm_common/cpu_features.h"
#include "arm_common/f32_direct_conv.h"
#include "dnn/handle.h"
#include "engine/operator_registration.h"
#include "support/conv_model.h"
#include "support/cpu_op_env.h"
#include "support/kernel_fixture.h"

namespace {

using fallback_test::error_of;
using namespace dnn;
using fallback::ConvBiasSizeParam;
using namespace conv_model;

// Checks the conv-bias algorithms through the handle supplied by the kernel fixture. Numeric tests
// build random tensors from fixed seeds, run an algorithm by name or by heuristic, and compare
// with a scalar model, another algorithm or a double-precision loop. The remaining tests read list
// order, descriptors, category order, workspace sizes and usability from size parameters, without
// running a convolution. Bit equality is demanded where the summation order is the same, and a
// tolerance is used elsewhere.
class Aarch64ConvBias : public aarch64_test::KernelTest {};

TEST_F(Aarch64ConvBias, DirectConvolutionsEqualTheFusedModel) {
    std::vector<Conv> grid;
    for (size_t stride : {1, 2})
        for (size_t f : {2, 3, 5, 7})
            for (size_t pad : {0, 1, 3})
                for (size_t iw : {8, 9, 13}) {
                    // A filter larger than the padded plane would have no output position.
                    if (iw + 2 * pad < f) continue;
                    // The height is one less than the width, so swapped plane dimensions would
                    // show up as wrong results.
                    grid.push_back({1, 1, 3, 2, iw - 1, iw, f, stride, pad});
                }
    grid.push_back({2, 3, 2, 3, 11, 12, 3, 2, 1});     // groups, batches
    grid.push_back({2, 2, 1, 2, 10, 10, 2, 1, 0});     // in place: no copy
    grid.push_back({1, 1, 4, 4, 12, 20, 5, 2, 2, 1, 1});  // channel bias, relu
    grid.push_back({2, 1, 2, 3, 9, 9, 3, 1, 1, 2, 3});    // full bias, h_swish
    grid.push_back({1, 2, 2, 2, 7, 9, 3, 2, 0, 1, 2});    // sigmoid
    uint32_t seed = 11;
    for (const Conv& c : grid) {
        // The seed moves on with each case: data differs between cases but repeats from run to
        // run.
        Tensors t = make(c, seed++);
        // Each direct algorithm handles a single stride, so the stride picks the name.
        const char* algo = c.stride == 2 ? "ARMV8F32STRD2" : "F32STRD1";
        std::vector<float> want = model(c, t);
        expect_bits(run(handle.get(), c, t, algo), want, c);
        // the portable naive loop keeps the same order: equal bits
        expect_bits(run(handle.get(), c, t, "FALLBACK_NAIVE"), want, c);
        // A fatal assertion inside a helper leaves just that helper; this check ends the test at
        // the first failing case.
        if (HasFatalFailure()) return;
    }
}

// The residual input: added after conv + bias where no nonlinearity follows;
// refused before dst is written where one does.
TEST_F(Aarch64ConvBias, ResidualInputIsAddedOrRefused) {
    // 2 strides, 3 bias forms and 2 filter sizes make 12 cases, and the grouped one below is the
    // thirteenth.
    std::vector<Conv> grid;
    for (size_t stride : {1, 2})
        for (uint32_t bias : {0u, 1u, 2u})
            for (size_t f : {2, 3}) grid.push_back({2, 1, 3, 4, 9, 10, f, stride, 1, bias});
    grid.push_back({2, 3, 2, 3, 11, 12, 3, 2, 1, 1});  // groups
    uint32_t seed = 31;
    for (const Conv& base : grid) {
        Tensors t = make(base, seed++);
        std::vector<float> z(t.dst.total_nr_elems());
        // The index is turned into an int before 6 is subtracted, since an unsigned value would
        // wrap. The values run from -2.25 at i = 0 to 2.25 at i = 12, all multiples of 0.375 and
        // exact in float.
        for (size_t i = 0; i < z.size(); ++i) z[i] = float(int(i % 13) - 6) * 0.375f;
        const char* direct = base.stride == 2 ? "ARMV8F32STRD2" : "F32STRD1";
        // The null name stands for the heuristic choice, so the residual is also tested on
        // whatever algorithm gets picked by default.
        for (const char* algo : {direct, "FALLBACK_NAIVE", static_cast<const char*>(nullptr)}) {
            std::string name = algo ? algo : "heuristic";
            std::vector<float> want = model(base, t);
            // The residual is added to the finished model output, not fed into the accumulation.
            // Adding it earlier would round differently and break the bit comparison.
            for (size_t i = 0; i < want.size(); ++i) want[i] += z[i];
            std::vector<float> got = run(handle.get(), base, t, algo, nullptr, &z);
            if (algo) {
                expect_bits(got, want, base);
            } else {  // another summation order
                ASSERT_EQ(got.size(), want.size());
                // The heuristic may choose a matrix-multiply algorithm, so the bound is relative
                // for large values and 1e-4 near zero.
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_NEAR(got[i], want[i], 1e-4f * (1 + std::fabs(want[i])))
                            << describe(base) << " at " << i;
            }
            if (HasFatalFailure()) return;
            for (uint32_t nl : {1u, 2u, 3u}) {
                Conv c = base;
                c.nonline = nl;
                // Passing err makes run hand back the error text, so the refusal can be matched
                // and the destination examined afterwards.
                std::string err;
                std::vector<float> got = run(handle.get(), c, t, algo, nullptr, &z, &err);
                EXPECT_NE(err.find("ConvBias: the reference conv-bias computation is not built"),
                          std::string::npos)
                        << name << " " << describe(c) << ": " << err;
                // The whole destination must still hold the sentinel, which proves that the
                // refusal came before the first write.
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_EQ(got[i], kSentinel) << name << " " << describe(c) << " at " << i;
            }
        }
    }
}

// Against the portable im2col product over the aarch64 8x12 kernel.
TEST_F(Aarch64ConvBias, DirectConvolutionsMatchThePortableConvolution) {
    // Covers both strides and the filter sizes 3, 5, 7 and 2, with one grouped or batched
    // variation in each of the two middle cases.
    const Conv grid[] = {{1, 1, 3, 5, 15, 17, 3, 2, 1}, {2, 1, 4, 3, 9, 11, 5, 1, 2},
                         {1, 2, 3, 2, 16, 16, 7, 2, 3}, {1, 1, 1, 1, 8, 8, 2, 2, 0}};
    uint32_t seed = 100;
    for (const Conv& c : grid) {
        Tensors t = make(c, seed++);
        std::vector<float> direct = run(handle.get(), c, t, c.stride == 2 ? "ARMV8F32STRD2" : "F32STRD1");
        // The full name pins the portable algorithm to the float32 8x12 product, so this test also
        // exercises that kernel and its packing.
        std::vector<float> portable = run(handle.get(), c, t, "IM2COLMATMUL:AARCH64_F32K8X12X1:192");
        // The bound grows with the number of products per output: 3 input channels and a 3 x 3
        // filter give 27 terms and a tolerance of 2.7e-4.
        for (size_t i = 0; i < direct.size(); ++i)
            ASSERT_NEAR(direct[i], portable[i], 1e-5f * float(c.ic * c.f * c.f)) << describe(c) << " at " << i;
    }
}

TEST_F(Aarch64ConvBias, HeuristicTakesTheDirectStride2ForFewChannels) {
    // 16 input channels still go to the direct convolution, while the 32 of the second case go to
    // the matrix product. CategoryOrder checks the same two channel counts on the ordering itself.
    Conv c{1, 1, 16, 16, 14, 14, 3, 2, 1};
    Tensors t = make(c, 5);
    std::string chosen;
    run(handle.get(), c, t, nullptr, &chosen);
    EXPECT_EQ(chosen, "ARMV8F32STRD2");
    Conv wide{1, 1, 32, 8, 9, 9, 3, 2, 1};
    Tensors tw = make(wide, 6);
    std::vector<float> got = run(handle.get(), wide, tw, nullptr, &chosen);
    EXPECT_EQ(chosen, "IM2COLMATMUL:AARCH64_F32K8X12X1:192");
    std::vector<float> want = model(wide, tw);
    // The matrix product sums in another order than the model, hence a tolerance instead of equal
    // bits.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4f);
}

TEST_F(Aarch64ConvBias, ListOrderLookupAndSetName) {
    auto opr = handle->create_operator<ConvBias>();
    auto* impl = dynamic_cast<aarch64::ConvBiasImpl*>(opr.get());
    ASSERT_NE(impl, nullptr);
    EXPECT_STREQ(impl->get_algorithm_set_name(), "AARCH64");
    auto list = impl->list_algorithms();
    // Checked fatally before the indexing below, because a shorter list would be read out of
    // range.
    ASSERT_GE(list.size(), 3u + 26u + 124u);
    EXPECT_STREQ(list[0]->name(), "QU8MATMUL");
    EXPECT_STREQ(list[1]->name(), "S8MATMUL");
    EXPECT_STREQ(list[2]->name(), "ARMV8F32STRD2");
    EXPECT_STREQ(list[3]->name(), "ARMDOTS8STRD1");
    // Index 28 is the last of the 26 NEON direct entries, which sit at 3 to 28; the portable ones
    // begin at 29.
    EXPECT_STREQ(list[3 + 25]->name(), "F32DIRECT");
    EXPECT_STREQ(list[3 + 26]->name(), "CONV1x1_GEMV");
    EXPECT_STREQ(list.back()->name(), "WINOGRAD_NCHW44:AARCH64_INT16X16X32_MK8_8X8:8:2:32");
    EXPECT_EQ(arm_common::ConvBiasImpl::winograd_algorithms().size(), 124u);
    size_t portable = fallback::ConvBiasImpl::portable_algorithms().size();
    // 3 + 26 + 156 + 124 = 309 entries: this level, NEON direct, portable, then Winograd.
    EXPECT_EQ(list.size(), 3u + 26u + portable + 124u);
    // CONV1x1_GEMV, then IM2COLMATMUL and CONV1x1 over the 22 packing
    // products of the matrix-multiply list, then FALLBACK_NAIVE
    EXPECT_EQ(portable, 156u);
    // The same slot reached in two ways: 3 + 181 and 3 + 26 + 156 - 1 are both 184. Of the 156
    // portable entries, 154 are left for the 22 products, seven for each.
    EXPECT_STREQ(list[3 + 181]->name(), "FALLBACK_NAIVE");
    EXPECT_STREQ(list[3 + 26 + portable - 1]->name(), "FALLBACK_NAIVE");

    AlgorithmId s8{int32_t(HandleType::AARCH64), 301, "", "S8MATMUL"};
    EXPECT_STREQ(impl->get_algorithm_from_desc(s8)->name(), "S8MATMUL");
    // Changing the name alone must make the lookup fail, so the type number is not enough to find
    // an algorithm.
    s8.name = "S8MATMUL2";
    EXPECT_NE(error_of([&] { impl->get_algorithm_from_desc(s8); })
                      .find("algo_pack().all_algos_map().find(desc)"),
              std::string::npos);
    // every NEON algorithm, Winograd ones included, is found by its descriptor
    for (size_t i = 3; i < list.size(); ++i) {
        // The list also holds entries of other handle types, which this loop leaves out.
        if (list[i]->handle_type() != HandleType::ARM_COMMON) continue;
        // Compares pointers: the lookup must return the very object in the list, not an
        // equal-looking one.
        ASSERT_EQ(impl->get_algorithm_from_desc(list[i]->info().desc), list[i]) << list[i]->name();
    }
    // classes 267 and 287 share a name, not a descriptor
    std::string name = "WINOGRAD_NCHW44:AARCH64_F32_MK4_K8X12X1:4:2:16";
    // Exactly two entries carry this name, which is why the lookup above has to go by descriptor.
    int same = 0;
    for (auto* a : arm_common::ConvBiasImpl::winograd_algorithms()) same += name == a->name();
    EXPECT_EQ(same, 2);
}

// Baseline size parameters that the tests below adjust. The 10 x 10 input and 8 x 8 output agree
// for a 3 x 3 filter at stride 1 without padding, 10 - 3 + 1 = 8; a test that depends on the
// output size for other shapes sets it again.
ConvBiasSizeParam size_param(uint32_t ic, uint32_t oc, uint32_t f, uint32_t stride,
                             DType dt = dtype::Float32()) {
    ConvBiasSizeParam p;
    // Clears every field not assigned below, such as padding, flip and bias mode. Without it they
    // could hold indeterminate values that sway the usability tests.
    std::memset(static_cast<void*>(&p), 0, sizeof(p));
    p.n = 1;
    p.ih = p.iw = 10;
    p.oh = p.ow = 8;
    p.filter_meta.group = 1;
    p.filter_meta.icpg = ic;
    p.filter_meta.ocpg = oc;
    p.filter_meta.spatial_ndim = 2;
    p.filter_meta.window[0] = p.filter_meta.window[1] = f;
    p.filter_meta.stride[0] = p.filter_meta.stride[1] = stride;
    p.filter_meta.dilation[0] = p.filter_meta.dilation[1] = 1;
    p.src_type = p.filter_type = p.dst_type = dt;
    p.nr_threads = 1;
    return p;
}

TEST_F(Aarch64ConvBias, CategoryOrder) {
    auto opr = handle->create_operator<ConvBias>();
    auto* impl = dynamic_cast<aarch64::ConvBiasImpl*>(opr.get());
    using C = fallback::ConvAlgoCategory;
    // The two orders differ in their first two places; the naive category stays last in both.
    std::vector<C> matmul{C::IM2COL, C::DIRECT, C::NAIVE}, direct{C::DIRECT, C::IM2COL, C::NAIVE};
    // A 1 x 1 filter prefers the matrix product even with 3 channels. The next two lines hold the
    // filter at 3 x 3 and show that 16 input channels choose direct and 32 do not.
    EXPECT_EQ(impl->algo_category_order(size_param(3, 3, 1, 1)), matmul);
    EXPECT_EQ(impl->algo_category_order(size_param(16, 16, 3, 1)), direct);
    EXPECT_EQ(impl->algo_category_order(size_param(32, 16, 3, 1)), matmul);
    // Again a 1 x 1 filter, but the NCHW44 format puts direct first.
    ConvBiasSizeParam nchw44 = size_param(3, 64, 1, 1);
    nchw44.filter_meta.format = param::ConvFormat::NCHW44;
    EXPECT_EQ(impl->algo_category_order(nchw44), direct);
    // quantized: decided by the 8-bit direct tests, per group
    DType qs8 = dtype::QuantizedS8(0.5f);
    ConvBiasSizeParam q = size_param(16, 16, 3, 1, qs8);
    q.bias_type = dtype::QuantizedS32(0.25f);
    // Four groups of 16 outputs make 64 in total and still count as few, because the decision uses
    // the channels of one group. Raising that figure to 40 flips it.
    q.filter_meta.group = 4;
    EXPECT_FALSE(impl->prefers_quantized_matmul(q));
    EXPECT_EQ(impl->algo_category_order(q), direct);
    q.filter_meta.ocpg = 40;
    EXPECT_TRUE(impl->prefers_quantized_matmul(q));
}

TEST_F(Aarch64ConvBias, WorkspaceSizes) {
    // The expected sizes are written as products of their factors, so a failing row can be traced
    // to the dimension that changed.
    struct Row {
        uint32_t f, pad, ih, stride;
        size_t ic, oc, threads, group;
        size_t chunk0, chunk1;
    } rows[] = {
            // F = 3, pad 1, 8x8: IH2 = IW2 = 9, a copy, no tile
            {3, 1, 8, 2, 1, 1, 1, 1, 9 * 9 * 4, 0},
            // F = 2, no pad, 8x8: nothing
            {2, 0, 8, 2, 1, 1, 1, 1, 0, 0},
            // OW = 5: OW4 = 8, IW2 = 2 * 7 + 3 = 17, one tile per thread
            {3, 0, 11, 2, 2, 1, 2, 1, 2 * 11 * 17 * 4, 5 * 2 * 8 * 4 + 16},
    };
    for (const Row& r : rows) {
        ConvBiasSizeParam p = size_param(uint32_t(r.ic), uint32_t(r.oc), r.f, r.stride);
        p.ih = p.iw = r.ih;
        p.filter_meta.pad[0] = p.filter_meta.pad[1] = r.pad;
        // Integer division drops a partial last step: (8 + 2 - 3) / 2 + 1 = 4 for the first row,
        // and (11 - 3) / 2 + 1 = 5 for the third.
        p.oh = p.ow = (r.ih + 2 * r.pad - r.f) / r.stride + 1;
        p.nr_threads = r.threads;
        p.filter_meta.group = uint32_t(r.group);
        WorkspaceLayout l = arm_common::f32_direct_conv_workspace_layout(p, false);
        EXPECT_EQ(l.sizes()[0], r.chunk0) << r.f << " " << r.ih;
        EXPECT_EQ(l.sizes()[1], r.chunk1) << r.f << " " << r.ih;
    }
    // Position 1 is S8MATMUL, as ListOrderLookupAndSetName checks; the cast reaches its layout and
    // shape tests.
    auto* s8 = dynamic_cast<aarch64::ConvBiasImpl::AlgoIm2colGemm*>(
            aarch64::ConvBiasImpl::aarch64_algorithms()[1]);
    ASSERT_NE(s8, nullptr);
    ConvBiasSizeParam q = size_param(3, 16, 3, 1, dtype::QuantizedS8(1.f));
    q.filter_meta.pad[0] = q.filter_meta.pad[1] = 1;
    // Padding 1 keeps the 10 x 10 plane for a 3 x 3 filter, so the 8 x 8 default has to be
    // replaced.
    q.oh = q.ow = 10;
    // Both settings are forced, so the expected sizes do not depend on the CPU running the test.
    // The totals differ by 512 bytes while the first two chunks stay the same, so the difference
    // arises outside those two.
    for (int dot : {1, 0}) {
        arm_common::override_dot_product(dot);
        EXPECT_EQ(s8->get_workspace(q), dot ? 9216u : 9728u);
        EXPECT_EQ(s8->get_workspace_layout(q).sizes()[0], 448u);
        EXPECT_EQ(s8->get_workspace_layout(q).sizes()[1], 2716u);
    }
    EXPECT_TRUE(s8->shape_usable(q));
    EXPECT_TRUE(s8->usable(q, fallback::AlgoSelectionStrategy::HEURISTIC));
    // Nothing but the thread count changes, so the refusal is due to the second thread.
    q.nr_threads = 2;
    EXPECT_FALSE(s8->shape_usable(q));
}

TEST_F(Aarch64ConvBias, BadModesFail) {
    Conv c{1, 1, 1, 1, 8, 8, 3, 2, 1};
    Tensors t = make(c, 1);
    // Modes 1 to 3 are used by the tests above; 4 lies beyond them and must raise an error. The
    // tensors are made first and do not depend on the mode.
    c.nonline = 4;
    EXPECT_NE(error_of([&] { run(handle.get(), c, t, "ARMV8F32STRD2"); }).find("unsupported nolinemode"),
              std::string::npos);
}

// Unequal vertical and horizontal padding (also beyond the filter) on
// non-square planes, against a double-precision direct convolution; the
// destination is sentinel-framed.
TEST_F(Aarch64ConvBias, DirectConvolutionsWithUnequalPadding) {
    // Several shapes pad one direction and not the other, so exchanging pad_h with pad_w changes
    // the result or the output size.
    struct Shape {
        size_t ih, iw, f, stride, ph, pw;
    } shapes[] = {{9, 6, 3, 2, 0, 2}, {6, 11, 3, 2, 2, 0}, {5, 7, 2, 2, 3, 1},
                  {7, 5, 5, 1, 0, 3}, {8, 9, 7, 2, 4, 1},  {4, 12, 2, 1, 1, 0}};
    uint32_t seed = 300;
    for (const Shape& s : shapes) {
        size_t ic = 2, oc = 3;
        // The first shape gives (9 + 0 - 3) / 2 + 1 = 4 rows and (6 + 4 - 3) / 2 + 1 = 4 columns.
        size_t oh = (s.ih + 2 * s.ph - s.f) / s.stride + 1, ow = (s.iw + 2 * s.pw - s.f) / s.stride + 1;
        TensorLayout src({1, ic, s.ih, s.iw}, dtype::Float32()),
                filter({oc, ic, s.f, s.f}, dtype::Float32()), dst({1, oc, oh, ow}, dtype::Float32()),
                none;
        std::mt19937 rng(seed++);
        std::uniform_real_distribution<float> d(-1.f, 1.f);
        std::vector<float> x(src.total_nr_elems()), w(filter.total_nr_elems());
        for (float& v : x) v = d(rng);
        for (float& v : w) v = d(rng);
        const char* algo = s.stride == 2 ? "ARMV8F32STRD2" : "F32STRD1";
        auto opr = handle->create_operator<ConvBias>();
        opr->param().pad_h = uint32_t(s.ph);
        opr->param().pad_w = uint32_t(s.pw);
        opr->param().stride_h = opr->param().stride_w = uint32_t(s.stride);
        auto* impl = dynamic_cast<fallback::ConvBiasImpl*>(opr.get());
        ASSERT_TRUE(aarch64_test::use_algorithm(impl, algo)) << algo;
        // The workspace has exactly the size asked for, with no slack added.
        std::vector<unsigned char> ws(opr->get_workspace_in_bytes(src, filter, none, none, dst, nullptr));
        size_t n = dst.total_nr_elems();
        // Eight extra elements form a frame of four on each side, and the destination starts at
        // element 4. A write up to four elements outside it would replace a sentinel.
        std::vector<float> out(n + 8, kSentinel);
        // Gives the empty bias tensor an address that is not null.
        float dummy = 0;
        // Catches the error as text, so a refusal shows its message and the algorithm's name in
        // the assertion below.
        std::string err = error_of([&] {
            opr->exec(TensorRef(x.data(), src), TensorRef(w.data(), filter), TensorRef(&dummy, none),
                      TensorRef(nullptr, none), TensorRef(out.data() + 4, dst), nullptr,
                      Workspace(ws.data(), ws.size()));
        });
        ASSERT_EQ(err, "") << algo;
        for (size_t i = 0; i < 4; ++i) {
            ASSERT_EQ(out[i], kSentinel);
            ASSERT_EQ(out[n + 4 + i], kSentinel);
        }
        for (size_t o = 0; o < oc; ++o)
            for (size_t y = 0; y < oh; ++y)
                for (size_t z = 0; z < ow; ++z) {
                    // Summed in double, so that rounding in the reference is negligible beside the
                    // 1e-5 bound.
                    double ref = 0;
                    for (size_t c = 0; c < ic; ++c)
                        for (size_t kh = 0; kh < s.f; ++kh)
                            for (size_t kw = 0; kw < s.f; ++kw) {
                                // Signed, because padding puts the first positions outside the
                                // plane: y = 0, kh = 0 and ph = 2 give row -2. Skipping such terms
                                // equals zero padding. With ph = 3 and a 2 x 2 filter the first
                                // output row sees no input at all and must be 0.
                                long r = long(y * s.stride + kh) - long(s.ph);
                                long q = long(z * s.stride + kw) - long(s.pw);
                                if (r < 0 || q < 0 || r >= long(s.ih) || q >= long(s.iw)) continue;
                                ref += double(w[((o * ic + c) * s.f + kh) * s.f + kw]) *
                                       x[(c * s.ih + size_t(r)) * s.iw + size_t(q)];
                            }
                    ASSERT_NEAR(out[4 + (o * oh + y) * ow + z], ref, 1e-5)
                            << algo << " " << s.ih << "x" << s.iw << " f=" << s.f << " ph=" << s.ph
                            << " pw=" << s.pw << " at " << o << "," << y << "," << z;
                }
    }
}

// The direct float32 algorithms take only what their kernels do: square
// 2/3/5/7 filters, their own stride in both directions, no dilation, no
// flip, float32 NCHW.
TEST_F(Aarch64ConvBias, DirectUsableTable) {
    // Position 2 is ARMV8F32STRD2. The stride 1 algorithm belongs to the NEON list and is searched
    // by name, so this test does not rely on its place there.
    auto* strd2 = aarch64::ConvBiasImpl::aarch64_algorithms()[2];
    fallback::ConvBiasAlgoBase* strd1 = nullptr;
    for (auto* a : arm_common::ConvBiasImpl::direct_algorithms())
        if (std::string(a->name()) == "F32STRD1") strd1 = a;
    ASSERT_NE(strd1, nullptr);
    struct Row {
        const char* what;
        // Each row applies one change to a valid parameter set, so a wrong answer points at that
        // property. The non-square row widens a 3 x 3 filter to 3 x 5, where both extents are
        // supported on their own.
        std::function<void(ConvBiasSizeParam&)> change;
        bool usable;
    } rows[] = {
            {"plain", [](ConvBiasSizeParam&) {}, true},
            {"4x4 filter", [](ConvBiasSizeParam& p) { p.filter_meta.window[0] = p.filter_meta.window[1] = 4; }, false},
            {"9x9 filter", [](ConvBiasSizeParam& p) { p.filter_meta.window[0] = p.filter_meta.window[1] = 9; }, false},
            {"non-square", [](ConvBiasSizeParam& p) { p.filter_meta.window[1] += 2; }, false},
            {"dilation 2", [](ConvBiasSizeParam& p) { p.filter_meta.dilation[1] = 2; }, false},
            {"flip", [](ConvBiasSizeParam& p) { p.filter_meta.flip = true; }, false},
            {"float16", [](ConvBiasSizeParam& p) { p.src_type = dtype::Float16(); }, false},
            {"int32 dst", [](ConvBiasSizeParam& p) { p.dst_type = dtype::Int32(); }, false},
            {"NCHW44", [](ConvBiasSizeParam& p) { p.filter_meta.format = param::ConvFormat::NCHW44; }, false},
            {"mixed strides", [](ConvBiasSizeParam& p) { p.filter_meta.stride[0] = 1; p.filter_meta.stride[1] = 2; }, false},
            {"groups, bias, relu", [](ConvBiasSizeParam& p) {
                 // Groups, a channel bias and RELU together must not stop the algorithm from being
                 // usable.
                 p.filter_meta.group = 3;
                 p.bias_mode = fallback::BiasMode::BROADCAST_CHANNEL;
                 p.nonlineMode = static_cast<param::ConvNonlineMode>(1);  // RELU
             }, true},
    };
    for (uint32_t stride : {1u, 2u})
        for (const Row& r : rows)
            for (uint32_t f : {2u, 3u, 5u, 7u}) {
                // Built anew for every combination, so one row's change does not leak into the
                // next.
                ConvBiasSizeParam p = size_param(4, 4, f, stride);
                r.change(p);
                // The two pointers have different static types, and the cast gives the conditional
                // a common one.
                auto* algo = stride == 2 ? static_cast<fallback::ConvBiasAlgoBase*>(strd2) : strd1;
                EXPECT_EQ(algo->usable(p, fallback::AlgoSelectionStrategy::HEURISTIC), r.usable)
                        << algo->name() << " " << r.what << " f=" << f;
                // the other stride's algorithm never takes it
                p.filter_meta.stride[0] = p.filter_meta.stride[1] = 3 - stride;
                // Rows that were refused already would be refused again for their own reason and
                // prove nothing about the stride.
                if (r.usable) {
                    EXPECT_FALSE(algo->usable(p, fallback::AlgoSelectionStrategy::HEURISTIC))
                            << algo->name() << " " << r.what;
                }
            }
}

}  // namespace
