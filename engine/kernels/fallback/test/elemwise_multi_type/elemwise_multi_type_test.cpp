// Portable mixed-dtype elementwise operator: the fused integer modes, their
// fast and generic paths, and the quantized mode mapping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "dnn/tensor_format.h"
#include "fallback/elemwise_multi_type.h"
#include "support/elemwise_tester.h"

namespace {

using namespace elemwise_test;
using dnn::TensorNDArray;
using dnn::fallback::ElemwiseMultiTypeImpl;
using MMode = dnn::ElemwiseMultiType::Mode;

// The third argument of round_shr is the bit width that bounds the shift. 5 / 2 = 2.5 gives 3 and
// -2.5 gives -3; at width 8 a shift of 40 acts as 7 and one of -3 as 0.
TEST(RoundShift, HalvesAwayFromZero) {
    using dnn::fallback::round_shr;
    EXPECT_EQ(round_shr(5, 1, 32), 3);
    EXPECT_EQ(round_shr(-5, 1, 32), -3);
    EXPECT_EQ(round_shr(6, 2, 32), 2);
    EXPECT_EQ(round_shr(-6, 2, 32), -2);
    EXPECT_EQ(round_shr(7, 0, 32), 7);
    EXPECT_EQ(round_shr(-7, 0, 8), -7);
    // shifts outside [0, width - 1] are clamped, never undefined
    EXPECT_EQ(round_shr(100, 40, 8), round_shr(100, 7, 8));
    EXPECT_EQ(round_shr(100, -3, 8), 100);
    // Doubling the product of the two minimums and keeping the high half gives 32768, one above
    // the int16 range, so the result saturates. It is the one input pair that overflows; the
    // 32-bit form behaves alike.
    EXPECT_EQ(dnn::fallback::rmulh16(INT16_MIN, INT16_MIN), INT16_MAX);
    EXPECT_EQ(dnn::fallback::rmulh32(INT32_MIN, INT32_MIN), INT32_MAX);
    // 16384 * 3 / 32768 is 1.5. Halves go towards positive infinity here, unlike round_shr, so the
    // negative case ends at -1 and not -2.
    EXPECT_EQ(dnn::fallback::rmulh16(16384, 3), 2);   // 1.5 rounds up
    EXPECT_EQ(dnn::fallback::rmulh16(-16384, 3), -1); // -1.5 rounds up
}

// Outcome of one operator call. The sources are kept with the result so that a test can derive the
// expected values from the operands actually used; err is empty when the call succeeded.
struct Run {
    std::vector<Tensor> src;
    Tensor dst;
    std::string err;
};

// Builds the operands, lets fill write them, then executes a fresh operator and captures its error
// text instead of letting it escape. A refused call must also leave the destination as it was, so
// tests of bad arguments get that check for free.
Run run(MMode mode, std::vector<std::pair<TensorShape, DTypeEnum>> srcs, TensorShape dshape,
        DTypeEnum ddt, const std::function<void(std::vector<Tensor>&)>& fill) {
    Run r;
    for (auto& s : srcs) r.src.emplace_back(s.first, dtype_of(s.second));
    fill(r.src);
    r.dst = Tensor(dshape, dtype_of(ddt));
    ElemwiseMultiTypeImpl opr(handle());
    opr.param().mode = mode;
    TensorNDArray refs;
    // The refs point into r.src, so that vector must not grow from here until exec has returned.
    for (Tensor& t : r.src) refs.push_back(t.ref());
    r.err = error_of([&] { opr.exec(refs, r.dst.ref()); });
    if (!r.err.empty()) {
        EXPECT_TRUE(untouched(r.dst)) << r.err;
    }
    return r;
}

// Each row is run with one shift shared by all elements and with one shift per element, at lengths
// 1 and 33. With n = 1 both shift shapes are {1}; 33 leaves one element over after a block of 32.
TEST(FallbackElemwiseMultiType, RoundShrSaturateFastAndGeneric) {
    struct Row {
        DTypeEnum dt;
        double x;
        int k;
        double want;
    };
    // 1000 / 4 = 250 saturates to 127 and -250 to -128. -5 / 2 = -2.5 rounds to -3. Uint8 255 with
    // shift 0 has to be read as unsigned and then cut to 127; read as signed it would give -1.
    const Row rows[] = {
            {DTypeEnum::Int32, 1000, 2, 127},  {DTypeEnum::Int32, -1000, 2, -128},
            {DTypeEnum::Int16, -5, 1, -3},     {DTypeEnum::Int8, 5, 1, 3},
            {DTypeEnum::Uint8, 255, 0, 127},   {DTypeEnum::Uint8, 5, 1, 3},
            {DTypeEnum::Int32, 7, 0, 7},
    };
    for (const Row& r : rows) {
        for (size_t n : {size_t(1), size_t(33)}) {
            for (bool per_element_k : {false, true}) {
                TensorShape ks = per_element_k ? TensorShape{n} : TensorShape{1};
                auto res = run(MMode::ROUND_SHR_SATURATE_IXxI8xI8, {{{n}, r.dt}, {ks, DTypeEnum::Int8}},
                               {n}, DTypeEnum::Int8, [&](std::vector<Tensor>& s) {
                                   for (size_t i = 0; i < n; ++i) set(s[0], i, r.x);
                                   for (size_t i = 0; i < s[1].elems(); ++i) set(s[1], i, r.k);
                               });
                ASSERT_EQ(res.err, "");
                for (size_t i = 0; i < n; ++i)
                    EXPECT_EQ(get(res.dst, i), r.want) << dtype_of(r.dt).name() << " " << r.x;
            }
        }
    }
    // The wider destination saturates at its own limits, not those of int8: 100000 becomes 32767,
    // while 12345 passes unchanged with shift 0.
    auto res = run(MMode::ROUND_SHR_SATURATE_IXxI8xI16, {{{3}, DTypeEnum::Int32}, {{1}, DTypeEnum::Int8}},
                   {3}, DTypeEnum::Int16, [](std::vector<Tensor>& s) {
                       set(s[0], 0, 100000);
                       set(s[0], 1, -100000);
                       set(s[0], 2, 12345);
                       set(s[1], 0, 0);
                   });
    ASSERT_EQ(res.err, "");
    EXPECT_EQ(get(res.dst, 0), 32767);
    EXPECT_EQ(get(res.dst, 1), -32768);
    EXPECT_EQ(get(res.dst, 2), 12345);
    // wrong destination dtype
    res = run(MMode::ROUND_SHR_SATURATE_IXxI8xI8, {{{3}, DTypeEnum::Int32}, {{1}, DTypeEnum::Int8}},
              {3}, DTypeEnum::Int16, [](std::vector<Tensor>&) {});
    // The mode needs an Int8 destination and gets Int16. run has already checked that nothing was
    // written.
    EXPECT_FALSE(res.err.empty());
}

// Results wrap modulo 2^32 instead of saturating, and the per-channel operands include both ends
// of the int32 range to provoke that. The last call uses a per-element b with a single c.
TEST(FallbackElemwiseMultiType, FuseMulAdd3Int16x32) {
    // channel fast path (a dense NCHW, b and c per channel) and generic
    for (size_t batch : {size_t(1), size_t(2)}) {
        TensorShape ds{batch, 3, 2, 5};
        auto res = run(MMode::FUSE_MUL_ADD3_INT16x32x32x32,
                       {{ds, DTypeEnum::Int16}, {{1, 3, 1, 1}, DTypeEnum::Int32},
                        {{1, 3, 1, 1}, DTypeEnum::Int32}},
                       ds, DTypeEnum::Int32, [](std::vector<Tensor>& s) {
                           fill_random(s[0], 1, -30000, 30000);
                           set(s[1], 0, 70000);
                           set(s[1], 1, -3);
                           set(s[1], 2, 2147483647);
                           set(s[2], 0, 5);
                           set(s[2], 1, -2147483647 - 1);
                           set(s[2], 2, 1);
                       });
        ASSERT_EQ(res.err, "");
        for (size_t i = 0; i < res.dst.elems(); ++i) {
            // Each channel holds 2 * 5 = 10 elements, and the remainder restarts the channels for
            // the second batch: element 37 gives 3 % 3 = channel 0.
            size_t ch = (i / 10) % 3;
            // The sum is formed in 64 bits, where it cannot overflow, and then cut to its low 32
            // bits through unsigned types. With a = 1, b = -3 and c = -2147483648 it is
            // -2147483651, which wraps to 2147483645.
            int64_t want = int64_t(get(res.src[0], i)) * int64_t(get(res.src[1], ch)) +
                           int64_t(get(res.src[2], ch));
            EXPECT_EQ(int32_t(res.dst.at<int32_t>(i)), int32_t(uint32_t(uint64_t(want))));
        }
    }
    auto res = run(MMode::FUSE_MUL_ADD3_INT16x32x32x32,
                   {{{4}, DTypeEnum::Int16}, {{4}, DTypeEnum::Int32}, {{1}, DTypeEnum::Int32}}, {4},
                   DTypeEnum::Int32, [](std::vector<Tensor>& s) {
                       for (size_t i = 0; i < 4; ++i) {
                           set(s[0], i, -int(i) - 1);
                           set(s[1], i, 1000 * int(i));
                       }
                       set(s[2], 0, 7);
                   });
    ASSERT_EQ(res.err, "");
    // a is -(i + 1) and b is 1000 * i, so i = 2 gives -3 * 2000 + 7 = -5993.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(get(res.dst, i), -(double(i) + 1) * 1000 * i + 7);
}

TEST(FallbackElemwiseMultiType, FuseMulAdd3ToInt8RoundsToEven) {
    struct Row {
        DTypeEnum dt;
        double a;
        float scale, bias;
        double want;
    };
    const Row rows[] = {
            {DTypeEnum::Int32, 3, 0.5f, 0, 2},      {DTypeEnum::Int16, 5, 0.5f, 0, 2},
            {DTypeEnum::Int8, 1000 % 128, 1, 0, 104}, {DTypeEnum::Int32, 1000, 1, 0, 127},
            {DTypeEnum::Uint8, 200, 1, 0, 127},     {DTypeEnum::Int32, -1000, 1, 0, -128},
            {DTypeEnum::Int32, 1, std::nanf(""), 0, 127},
    };
    for (const Row& r : rows) {
        // dense scale/bias (fast) and (rows, cols) broadcast (fast) and scalar (generic)
        for (TensorShape ss : {TensorShape{4}, TensorShape{1, 4}, TensorShape{1}}) {
            auto res = run(MMode::FUSE_MUL_ADD3_IXxF32xF32xI8,
                           {{{2, 4}, r.dt}, {ss, DTypeEnum::Float32}, {ss, DTypeEnum::Float32}},
                           {2, 4}, DTypeEnum::Int8, [&](std::vector<Tensor>& s) {
                               for (size_t i = 0; i < 8; ++i) set(s[0], i, r.a);
                               // Scale and bias have the same shape ss, so one loop bounded by the
                               // scale's element count fills both.
                               for (size_t i = 0; i < s[1].elems(); ++i) {
                                   set(s[1], i, r.scale);
                                   set(s[2], i, r.bias);
                               }
                           });
            ASSERT_EQ(res.err, "");
            for (size_t i = 0; i < 8; ++i) EXPECT_EQ(get(res.dst, i), r.want) << r.a;
        }
    }
}

// Adds the bias, takes the rounded high product with M, shifts right by 2 with rounding and
// clamps. The two roundings treat halves differently, so the expected value has to be computed in
// the same two steps; a single division by 16 would differ on some inputs.
TEST(FallbackElemwiseMultiType, FuseAddRmulhRoundShrSaturate) {
    // batch-1 NCHW: the bias collapses to (C, H*W) strides (1, 0): fast path
    for (bool wide : {false, true}) {
        DTypeEnum dt = wide ? DTypeEnum::Int32 : DTypeEnum::Int16;
        MMode mode = wide ? MMode::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT32x32x32x8
                          : MMode::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT16x16x16x8;
        for (bool scalar_m : {true, false}) {
            TensorShape ds{1, 3, 2, 5};
            TensorShape ms = scalar_m ? TensorShape{1} : ds;
            auto res = run(mode,
                           {{ds, dt}, {{1, 3, 1, 1}, dt}, {ms, dt}, {{1}, DTypeEnum::Int8},
                            {{1}, DTypeEnum::Int8}, {{1}, DTypeEnum::Int8}},
                           ds, DTypeEnum::Int8, [&](std::vector<Tensor>& s) {
                               fill_random(s[0], 5, -3000, 3000);
                               // The biases are -100, 0 and 100, so t stays within -3100 to 3100
                               // and the addition cannot overflow int16.
                               for (size_t c = 0; c < 3; ++c) set(s[1], c, 100.0 * c - 100);
                               for (size_t i = 0; i < s[2].elems(); ++i)
                                   set(s[2], i, wide ? 1 << 29 : 1 << 13);
                               set(s[3], 0, 2);
                               set(s[4], 0, -100);
                               set(s[5], 0, 100);
                           });
            ASSERT_EQ(res.err, "");
            for (size_t i = 0; i < 30; ++i) {
                int64_t t = int64_t(get(res.src[0], i)) + int64_t(get(res.src[1], i / 10));
                // M = 2^13 (2^29): r = t / 4, rounded half up; then / 4 away
                double r = std::floor(t / 4.0 + 0.5);
                // For t = 10, r = floor(2.5 + 0.5) = 3, q = 0.75 and s = 1. For t = -10, r =
                // floor(-2.5 + 0.5) = -2, q = -0.5 and s = -1.
                double q = r / 4;
                double s = q < 0 ? -std::floor(-q + 0.5) : std::floor(q + 0.5);
                // minv and maxv are operands 4 and 5. t = 3000 gives r = 750, q = 187.5 and s =
                // 188, which is cut to 100.
                s = std::max(-100.0, std::min(100.0, s));
                EXPECT_EQ(get(res.dst, i), s) << i;
            }
        }
    }
    // t = M = -32768 takes 32767; minv above maxv: minv wins
    auto res = run(MMode::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT16x16x16x8,
                   {{{2}, DTypeEnum::Int16}, {{1}, DTypeEnum::Int16}, {{1}, DTypeEnum::Int16},
                    {{1}, DTypeEnum::Int8}, {{1}, DTypeEnum::Int8}, {{1}, DTypeEnum::Int8}},
                   {2}, DTypeEnum::Int8, [](std::vector<Tensor>& s) {
                       set(s[0], 0, -32768);
                       set(s[0], 1, 0);
                       set(s[1], 0, 0);
                       set(s[2], 0, -32768);
                       set(s[3], 0, 8);
                       set(s[4], 0, 10);
                       set(s[5], 0, 5);
                   });
    ASSERT_EQ(res.err, "");
    // 32767 / 256 rounds to 128, is capped to 5 by maxv and then raised to 10 by minv. Applying
    // minv first and maxv last would give 5. The second element goes from 0 to 10 the same way.
    EXPECT_EQ(get(res.dst, 0), 10);
    EXPECT_EQ(get(res.dst, 1), 10);
}

TEST(FallbackElemwiseMultiType, QuantizedModeMappingAndBadModes) {
    dnn::DType qs8 = dnn::dtype::QuantizedS8(0.5f);
    Tensor a({4}, qs8), b({4}, qs8), d({4}, qs8);
    ElemwiseMultiTypeImpl opr(handle());
    EXPECT_EQ(ElemwiseMultiTypeImpl::quantized_elemwise_mode(MMode::QRELU), Mode::RELU);
    EXPECT_EQ(ElemwiseMultiTypeImpl::quantized_elemwise_mode(MMode::QH_SWISH_GRAD),
              Mode::H_SWISH_GRAD);
    EXPECT_EQ(ElemwiseMultiTypeImpl::quantized_elemwise_mode(MMode::QCOND_LEQ_MOV),
              Mode::COND_LEQ_MOV);
    // A number cast to the enum stands in for a mode the operator must reject. The message is
    // compared in full, so an error raised for some other reason fails the test.
    opr.param().mode = static_cast<MMode>(54);
    EXPECT_EQ(error_of([&] { opr.exec({a.ref(), b.ref()}, d.ref()); }), "invalid mode");
}

// Image2d per-channel operands are recognised with extents covering one row
// of the destination only; the fused modes must still compute every element.
TEST(FallbackElemwiseMultiType, Image2DChannelOperandsComputeEveryElement) {
    dnn::TensorFormat fmt = dnn::Image2DPack4TensorFormat::make(1, 4, 0);
    // The format has to be set before the strides are computed, because what counts as contiguous
    // depends on it.
    auto img = [&](TensorShape shape, DTypeEnum dt) {
        TensorLayout l(shape, dtype_of(dt));
        l.format = fmt;
        l.init_contiguous_stride();
        return l;
    };
    const TensorShape full{1, 2, 5, 4}, chan{1, 2, 1, 4};
    // logical element e = (0, r, s, p): the channel value at r*4 + p
    auto ch = [](size_t e) { return e / 20 * 4 + e % 4; };
    std::vector<int16_t> x(40), bias16(8);
    std::vector<int32_t> b32(8), c32(8);
    for (size_t i = 0; i < 40; ++i) x[i] = int16_t(i * 3 - 50);
    for (size_t i = 0; i < 8; ++i) {
        bias16[i] = int16_t(i * 7);
        b32[i] = int32_t(i + 2);
        c32[i] = int32_t(1000 * i);
    }
    struct Row {
        MMode mode;
        DTypeEnum ddt;
    };
    for (const Row& r : {Row{MMode::FUSE_MUL_ADD3_INT16x32x32x32, DTypeEnum::Int32},
                         Row{MMode::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT16x16x16x8,
                             DTypeEnum::Int8}}) {
        ElemwiseMultiTypeImpl opr(handle());
        opr.param().mode = r.mode;
        // Forty int32 slots are enough for either destination dtype. The Int8 mode uses only the
        // leading bytes, which is why its results are read back through an int8_t pointer.
        std::vector<int32_t> out(40, -77);
        int16_t m = 16384;
        int8_t k = 1, minv = -128, maxv = 127;
        TensorNDArray refs;
        TensorLayout one({1}, dnn::dtype::Int16()), one8({1}, dnn::dtype::Int8());
        if (r.mode == MMode::FUSE_MUL_ADD3_INT16x32x32x32) {
            refs = {TensorRef(x.data(), img(full, DTypeEnum::Int16)),
                    TensorRef(b32.data(), img(chan, DTypeEnum::Int32)),
                    TensorRef(c32.data(), img(chan, DTypeEnum::Int32))};
        } else {
            refs = {TensorRef(x.data(), img(full, DTypeEnum::Int16)),
                    TensorRef(bias16.data(), img(chan, DTypeEnum::Int16)), TensorRef(&m, one),
                    TensorRef(&k, one8), TensorRef(&minv, one8), TensorRef(&maxv, one8)};
        }
        opr.exec(refs, TensorRef(out.data(), img(full, r.ddt)));
        for (size_t e = 0; e < 40; ++e) {
            int32_t want, got;
            if (r.mode == MMode::FUSE_MUL_ADD3_INT16x32x32x32) {
                // For element 27, x = 31, b = 9 and c = 7000, so 7279 is expected.
                want = x[e] * b32[ch(e)] + c32[ch(e)];
                got = out[e];
            } else {
                // (x + bias) * 2^14 / 2^15 rounded half up, then halved
                // rounding half away from zero
                int32_t t = x[e] + bias16[ch(e)];
                // m = 2^14 halves t, and adding 1 before the floor sends halves up. Element 0 has
                // t = -50, so h = floor(-24.5) = -25 and lround(-12.5) = -13. Results stay within
                // -13 to 29, so the model needs no clamp to int8.
                int32_t h = int32_t(std::floor((t + 1) / 2.0));
                want = int32_t(std::lround(h / 2.0));
                got = reinterpret_cast<const int8_t*>(out.data())[e];
            }
            EXPECT_EQ(got, want) << int(r.mode) << " element " << e;
        }
    }
}

// An image2d layout whose rows are padded to the row pitch is contiguous for
// its format but not dense: it is computed at the right places or refused,
// never walked densely.
TEST(FallbackElemwiseMultiType, PaddedImage2DIsNeverWalkedDensely) {
    dnn::TensorFormat fmt = dnn::Image2DPack4TensorFormat::make(1, 64, 0);
    TensorLayout xl(TensorShape{2, 2, 1, 4}, dnn::dtype::Int8());
    xl.format = fmt;
    xl.init_contiguous_stride();
    ASSERT_TRUE(xl.is_contiguous());
    ASSERT_EQ(xl.stride[0], 64);  // 8 elements per row, pitch 64
    TensorLayout dense_l(TensorShape{2, 2, 1, 4}, dnn::dtype::Int8());
    TensorLayout kl({1}, dnn::dtype::Int8());
    struct Row {
        const char* name;
        bool image_source, image_dst;
    };
    // The padded layout is tried on both sides and on either side alone, since an operator that
    // checked only one of them could still walk the other as dense.
    for (const Row& r : {Row{"image source and destination", true, true},
                         Row{"image source", true, false}, Row{"image destination", false, true}}) {
        std::vector<int8_t> x(128), out(128, -77);
        // Two rows of 64 bytes make 128, and each byte stores its own offset. A read from the
        // wrong place therefore shows up as a value that belongs to another position.
        for (size_t i = 0; i < 128; ++i) x[i] = int8_t(i);
        int8_t k = 1;
        ElemwiseMultiTypeImpl opr(handle());
        opr.param().mode = MMode::ROUND_SHR_SATURATE_IXxI8xI8;
        TensorLayout sl = r.image_source ? xl : dense_l, dl = r.image_dst ? xl : dense_l;
        TensorNDArray refs{TensorRef(x.data(), sl), TensorRef(&k, kl)};
        std::string err = error_of([&] { opr.exec(refs, TensorRef(out.data(), dl)); });
        // Refusing the layout is an accepted outcome, but only with the "not built" kind of error
        // and with the whole output, padding included, left at -77.
        if (!err.empty()) {
            EXPECT_TRUE(is_not_built(err)) << r.name << ": " << err;
            for (int8_t v : out) EXPECT_EQ(v, -77) << r.name;
            continue;
        }
        for (size_t e = 0; e < 16; ++e) {
            // Eight elements fill a row and the next one starts 64 bytes on: element 13 sits at
            // offset 64 + 5 = 69. The dense side of a mixed call uses e itself.
            size_t img = e / 8 * 64 + e % 8;
            size_t si = r.image_source ? img : e, di = r.image_dst ? img : e;
            // The shift is 1 and the inputs are not negative, so rounding half away from zero is
            // (x + 1) / 2: 69 gives 35.
            EXPECT_EQ(out[di], (x[si] + 1) / 2) << r.name << " element " << e;
        }
        if (r.image_dst) {
            // Offset 8 is the first padding byte after row 0, and exactly where a dense walk would
            // store element 8.
            EXPECT_EQ(out[8], -77) << r.name << " padding";
        }
    }
}

}  // namespace
