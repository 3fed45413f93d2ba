// The shared vector pieces of the quantized kernels: the exponential in two
// parts against its model and against exp_approx bit for bit, the refined
// reciprocal, the five 32-lane activation blocks against their models, their
// edge values, the parameter records; and one digest of every kernel's
// output over fixed inputs, the same on every lane.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "arm_common/neon_helper.h"
#include "arm_common/src/elemwise_multi_type/quantized_kernels.h"
#include "elemwise_multi_type/neon_quantized_model.h"
#include "support/elemwise_tester.h"

namespace {

using namespace qmodel;
using elemwise_test::error_of;
namespace ac = dnn::arm_common;

// Reads lane 0 and ignores the other three. The tests that splat a single input with vdupq_n_f32
// lose nothing by this; in ParameterRecords it means that one lane stands for the whole vector.
float lane0(float32x4_t v) { return vgetq_lane_f32(v, 0); }

// Inputs over the whole clamp range and beyond, dense near zero and near
// the bounds, and the special values.
std::vector<float> exp_inputs() {
    std::vector<float> v;
    // Steps of 0.001 from -120 to 120, which is 240001 values and runs well past the bounds on
    // both sides.
    for (int i = -120000; i <= 120000; ++i) v.push_back(float(i) * 0.001f);
    // 0x42B0C000 is 88.375, and floats of this size are 2^-17 apart, so the 256 patterns walk one
    // float at a time up to just under 88.377, in both signs.
    for (uint32_t b = 0x42B0C000u; b < 0x42B0C100u; ++b) {
        v.push_back(f32(b));
        v.push_back(-f32(b));
    }
    for (float x : {0.0f, -0.0f, 1e-30f, -1e-30f, 1e30f, -1e30f}) v.push_back(x);
    v.push_back(std::numeric_limits<float>::infinity());
    v.push_back(-std::numeric_limits<float>::infinity());
    return v;
}

// Bit patterns are compared instead of floats, so that +0 and -0 count as different. The parts are
// checked before their product: a failure on p or pow2n points to the split itself, a failure on
// the product alone to a difference from exp_approx.
TEST(NeonQuantizedBlocks, VectorExpIsExpApproxInTwoParts) {
    for (float x : exp_inputs()) {
        ac::VectorExp e = ac::vector_exp(vdupq_n_f32(x));
        ExpParts m = vector_exp(x);
        ASSERT_EQ(bits(lane0(e.p)), bits(m.p)) << x;
        ASSERT_EQ(bits(lane0(e.pow2n)), bits(m.pow2n)) << x;
        float product = lane0(vmulq_f32(e.p, e.pow2n));
        ASSERT_EQ(bits(product), bits(lane0(ac::exp_approx(vdupq_n_f32(x))))) << x;
    }
    // the two parts at the bounds: 2^-127 is +0
    EXPECT_EQ(bits(lane0(ac::vector_exp(vdupq_n_f32(-100.0f)).pow2n)), 0u);
    // 0x3F800000 is 1.0f, that is 2^0.
    EXPECT_EQ(bits(lane0(ac::vector_exp(vdupq_n_f32(0.0f)).pow2n)), 0x3F800000u);
}

TEST(NeonQuantizedBlocks, RefinedReciprocal) {
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; ++i) {
        // Adding an offset below 0x7E000000 to the smallest normal pattern gives positive normal
        // floats below 2^126. Drawing the pattern instead of the value spreads the inputs evenly
        // over the exponents. Zero, subnormals, infinity and NaN cannot come up here; zero and
        // infinity are tested after the loop.
        float d = f32(0x00800000u + uint32_t(rng() % 0x7E000000u));
        float r = lane0(ac::recip(vdupq_n_f32(d)));
        ASSERT_EQ(bits(r), bits(recip(d))) << d;
        // one step from the 8-bit estimate: about 16 correct bits
        if (d < 1e37f) {
            // r * d - 1 is the relative error, so one limit, 2^-15, fits divisors of every size.
            // Divisors from 1e37 up are held to the model's bits alone.
            ASSERT_LT(std::fabs(r * d - 1.0f), 1.0f / 32768) << d;
        }
    }
    // the step of 0 and infinity is 2: recip(0) is infinity, recip(inf) 0
    EXPECT_TRUE(std::isinf(lane0(ac::recip(vdupq_n_f32(0.0f)))));
    // The estimate for infinity is 0, and a plain 2 - inf * 0 would be NaN. The step instruction
    // defines that product's result as 2, which keeps the answer at 0 * 2 = 0.
    EXPECT_EQ(lane0(ac::recip(vdupq_n_f32(std::numeric_limits<float>::infinity()))), 0.0f);
}

// The kernels' conversion, estimate and step forms give what neon.h's
// exact emulation of the instructions gives (on aarch64 they are the
// instructions themselves).
TEST(NeonQuantizedBlocks, InstructionFormsAsTheEmulation) {
#if defined(__aarch64__)
    // GTEST_SKIP returns from the test, so the code below does not run on aarch64, but it must
    // still compile there.
    GTEST_SKIP() << "the instructions themselves";
#endif
    std::vector<uint32_t> pats;
    std::mt19937 rng(11);
    // Covers both signs, all 256 exponent fields and all values of the top 8 mantissa bits, each
    // with the low 15 bits clear, set and random: 2 * 256 * 256 * 3 = 393216 patterns. Exponent
    // field 0 brings in zeros and subnormals, 255 infinities and NaNs.
    for (uint32_t sign : {0u, 0x80000000u})
        for (uint32_t e = 0; e < 256; ++e)
            for (uint32_t m = 0; m < 256; ++m)
                for (int k = 0; k < 3; ++k)
                    pats.push_back(sign | e << 23 | m << 15 | (k == 0 ? 0u : k == 1 ? 0x7FFFu : rng() & 0x7FFFu));
    for (int i = 0; i < 200000; ++i) pats.push_back(rng());
    // halves and the int32 bounds for the conversion
    for (int i = -70000; i < 70000; ++i) pats.push_back(bits(float(i) * 0.5f));
    // 0x4F000000 is 2^31, the first float too large for int32. The loop takes the 16 floats below
    // it, 128 apart, and 16 from it upwards, 256 apart; the sign bit then gives the same around
    // -2^31, which still fits.
    for (uint32_t b = 0x4EFFFFF0u; b < 0x4F000010u; ++b) {
        pats.push_back(b);
        pats.push_back(b | 0x80000000u);
    }
    while (pats.size() % 4) pats.push_back(0);
    // Four patterns are loaded at a time, which stays within the vector because the padding above
    // made its size a multiple of 4.
    for (size_t i = 0; i < pats.size(); i += 4) {
        float32x4_t x = vreinterpretq_f32_u32(vld1q_u32(&pats[i]));
        // The next four patterns serve as an unrelated second operand. The modulo pairs the last
        // group with the first instead of reading past the end.
        float32x4_t y = vreinterpretq_f32_u32(vld1q_u32(&pats[(i + 4) % pats.size()]));
        uint32_t got[4], want[4];
        vst1q_u32(got, vreinterpretq_u32_f32(ac::recpe_f32(x)));
        vst1q_u32(want, vreinterpretq_u32_f32(vrecpeq_f32(x)));
        for (int l = 0; l < 4; ++l) ASSERT_EQ(got[l], want[l]) << "FRECPE " << std::hex << pats[i + size_t(l)];
        int32_t gc[4], wc[4];
        // This conversion rounds halves away from zero, so 2.5 must give 3 where rounding to even
        // would give 2. Values out of range saturate and NaN gives 0.
        vst1q_s32(gc, ac::cvta_s32(x));
        vst1q_s32(wc, vcvtaq_s32_f32(x));
        for (int l = 0; l < 4; ++l) ASSERT_EQ(gc[l], wc[l]) << "FCVTAS " << std::hex << pats[i + size_t(l)];
        // the step: with the estimate, as recip uses it, and with other values
        for (float32x4_t b : {vrecpeq_f32(x), y}) {
            vst1q_u32(got, vreinterpretq_u32_f32(ac::recps_f32(x, b)));
            vst1q_u32(want, vreinterpretq_u32_f32(vrecpsq_f32(x, b)));
            for (int l = 0; l < 4; ++l) {
                // For the step, one NaN is as good as another. The estimate above is stricter:
                // there the bits of a NaN result must agree too.
                if (std::isnan(f32(want[l]))) {
                    ASSERT_TRUE(std::isnan(f32(got[l])));
                } else {
                    ASSERT_EQ(got[l], want[l]) << "FRECPS " << std::hex << pats[i + size_t(l)];
                }
            }
        }
    }
}

using BlockFn8 = void (*)(const ac::QuantizedBinaryOpParams*, const int8_t*, const int8_t*, int8_t*);
using BlockFnU8 = void (*)(const ac::QuantizedBinaryOpParams*, const uint8_t*, const uint8_t*, uint8_t*);

// A row sets one of s8 and u8 and leaves the other null. run_block and block_type both take a
// non-null s8 to mean signed codes, so a row with both set would never run its u8 function, and a
// row with neither would call a null pointer.
struct BlockCase {
    Block blk;
    const char* name;
    BlockFn8 s8;
    BlockFnU8 u8;
};
// EdgeValues picks these rows by index, 0 to 4, so a new row belongs at the end.
const BlockCase kBlocks[] = {
        {Block::SigmoidS8, "sigmoid_qs8", &ac::fuse_add_sigmoid_qs8_block32, nullptr},
        {Block::TanhS8, "tanh_qs8", &ac::fuse_add_tanh_qs8_block32, nullptr},
        {Block::SigmoidA8, "sigmoid_q8asymm", nullptr, &ac::fuse_add_sigmoid_q8asymm_block32},
        {Block::TanhA8, "tanh_q8asymm", nullptr, &ac::fuse_add_tanh_q8asymm_block32},
        {Block::HSwishA8, "h_swish_q8asymm", nullptr, &ac::fuse_add_h_swish_q8asymm_block32},
};

// 32 codes of each operand through a block; the params built from the dtypes.
std::vector<int64_t> run_block(const BlockCase& bc, const QType& q0, const QType& q1, const QType& d,
                               const int64_t* a, const int64_t* b) {
    // Results are widened to int64_t so that signed and unsigned blocks can be compared by the
    // same code. The input codes must already fit the 8-bit type, since the casts below would wrap
    // them silently.
    std::vector<int64_t> out(32);
    if (bc.s8) {
        // The output has 8 elements more than a block writes; they keep the fill value 0x5A unless
        // a store runs past lane 31.
        int8_t x[32], y[32], o[40];
        std::fill(o, o + 40, int8_t(0x5A));
        for (int i = 0; i < 32; ++i) {
            x[i] = int8_t(a[i]);
            y[i] = int8_t(b[i]);
        }
        auto p = ac::quantized_binary_op_params<ac::QS8>(q0.dtype(), q1.dtype(), d.dtype());
        bc.s8(&p, x, y, o);
        for (int i = 0; i < 32; ++i) out[size_t(i)] = o[i];
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and so compile
        // only in functions returning void.
        for (int i = 32; i < 40; ++i) EXPECT_EQ(o[i], int8_t(0x5A));
    } else {
        uint8_t x[32], y[32], o[40];
        std::fill(o, o + 40, uint8_t(0x5A));
        for (int i = 0; i < 32; ++i) {
            x[i] = uint8_t(a[i]);
            y[i] = uint8_t(b[i]);
        }
        auto p = ac::quantized_binary_op_params<ac::QA8>(q0.dtype(), q1.dtype(), d.dtype());
        bc.u8(&p, x, y, o);
        for (int i = 0; i < 32; ++i) out[size_t(i)] = o[i];
        for (int i = 32; i < 40; ++i) EXPECT_EQ(o[i], uint8_t(0x5A));
    }
    return out;
}

// The zero point is dropped for signed codes, so callers can pass one for any row.
QType block_type(const BlockCase& bc, float s, uint8_t zp) {
    if (bc.s8) return {DTypeEnum::QuantizedS8, s};
    return {DTypeEnum::Quantized8Asymm, s, zp};
}

TEST(NeonQuantizedBlocks, EveryBlockMatchesItsModel) {
    std::mt19937 rng(38);
    for (const BlockCase& bc : kBlocks) {
        for (int rep = 0; rep < 200; ++rep) {
            // sums over about [-12, 12]; some scales push them past the
            // exponential's bounds
            float big = rep % 10 == 0 ? 2.0f : 0.05f;
            // With big at 2.0, a signed code of -128 stands for as much as -256 and two operands
            // for -512; with 0.05 two of them reach -12.8.
            QType q0 = block_type(bc, uniform(rng, 0.005f, big), zero_point(rng));
            QType q1 = block_type(bc, uniform(rng, 0.005f, big), zero_point(rng));
            // At the smallest scale, 1/127, an output of 1 becomes 127, the top of the signed
            // range. For unsigned codes the zero point is added, so 127 + 200 would have to
            // saturate at 255.
            QType d = block_type(bc, uniform(rng, 1 / 127.f, 0.05f), zero_point(rng));
            // The offset of 999 keeps the two operands' seeds apart: they run over 0 to 199 and
            // 999 to 1198.
            std::vector<int64_t> a = codes(q0, 32, uint32_t(rep)), b = codes(q1, 32, uint32_t(rep + 999));
            std::vector<int64_t> got = run_block(bc, q0, q1, d, a.data(), b.data());
            for (size_t i = 0; i < 32; ++i)
                ASSERT_EQ(got[i], vec_store(d, block_y(bc.blk, q0, q1, d, a[i], b[i])))
                        << bc.name << " rep " << rep << " i=" << i << " codes " << a[i] << "," << b[i];
        }
    }
}

TEST(NeonQuantizedBlocks, EdgeValues) {
    // These indices must follow the order of kBlocks.
    const BlockCase& sig_s8 = kBlocks[0];
    const BlockCase& tanh_s8 = kBlocks[1];
    const BlockCase& sig_a8 = kBlocks[2];
    const BlockCase& tanh_a8 = kBlocks[3];
    const BlockCase& hs_a8 = kBlocks[4];
    // a zero sum: sigmoid 0.5 within the reciprocal's accuracy
    ExpParts e = vector_exp(-0.0f);
    // exp(-0) is 1, so this is the refined reciprocal of 2, which need not be exactly 0.5.
    float half = recip(std::fma(e.p, e.pow2n, 1.0f));
    EXPECT_LT(std::fabs(half - 0.5f), 1.0f / 65536);
    std::vector<int64_t> zero(32, 0), zp(32, 77);
    auto all = [](const std::vector<int64_t>& v, int64_t want) {
        for (int64_t x : v)
            if (x != want) return false;
        return true;
    };
    QType s1{DTypeEnum::QuantizedS8, 0.1f};
    // 0.5 / 0.01 = 50.
    EXPECT_TRUE(all(run_block(sig_s8, s1, s1, {DTypeEnum::QuantizedS8, 0.01f}, zero.data(), zero.data()), 50));
    // just below the half: 63 in the block where the tail would store 64
    EXPECT_TRUE(all(run_block(sig_s8, s1, s1, {DTypeEnum::QuantizedS8, 1 / 127.f}, zero.data(), zero.data()), 63));
    // Codes equal to the zero point 77 stand for 0, so the sum is zero here as well.
    QType a1{DTypeEnum::Quantized8Asymm, 0.1f, 77};
    EXPECT_TRUE(all(run_block(sig_a8, a1, a1, {DTypeEnum::Quantized8Asymm, 0.01f, 100}, zp.data(), zp.data()),
                    150));
    // 50 + 230 = 280 saturates at 255.
    EXPECT_TRUE(all(run_block(sig_a8, a1, a1, {DTypeEnum::Quantized8Asymm, 0.01f, 230}, zp.data(), zp.data()),
                    255));
    // tanh of a zero sum: below 1e-5, so 0 or the zero point for scales from 1e-4
    ExpParts one = vector_exp(0.0f);
    // tanh is computed as (ex - r) / (ex + r), where r is the reciprocal of ex. At a zero sum ex
    // is 1, and what is left of the difference is the reciprocal's error.
    float ex = one.p * one.pow2n, r = recip(ex);
    EXPECT_LT(std::fabs(recip(r + ex) * (ex - r)), 1e-5f);
    EXPECT_TRUE(all(run_block(tanh_s8, s1, s1, {DTypeEnum::QuantizedS8, 1e-4f}, zero.data(), zero.data()), 0));
    EXPECT_TRUE(all(run_block(tanh_a8, a1, a1, {DTypeEnum::Quantized8Asymm, 1e-4f, 9}, zp.data(), zp.data()), 9));
    // sums below -87.68, where the exponential is 0: tanh is -1
    QType wide{DTypeEnum::QuantizedS8, 0.75f};
    // -128 * 0.75 = -96 per operand, a sum of -192. The output -1 gives -1 * 127 = -127, so the
    // code -128 is not reached.
    std::vector<int64_t> low(32, -128);
    EXPECT_TRUE(all(run_block(tanh_s8, wide, wide, {DTypeEnum::QuantizedS8, 1 / 127.f}, low.data(), low.data()),
                    -127));
    std::vector<int64_t> high(32, 127);
    EXPECT_TRUE(all(run_block(tanh_s8, wide, wide, {DTypeEnum::QuantizedS8, 1 / 127.f}, high.data(), high.data()),
                    127));
    // With zero point 255 the code 0 stands for -255 * 0.75 = -191.25, and the sum is -382.5. The
    // output is then -1 * 100 + 120 = 20.
    QType wa{DTypeEnum::Quantized8Asymm, 0.75f, 255};
    std::vector<int64_t> u0(32, 0);
    EXPECT_TRUE(all(run_block(tanh_a8, wa, wa, {DTypeEnum::Quantized8Asymm, 1 / 100.f, 120}, u0.data(), u0.data()),
                    20));
    // h_swish: t <= -3 gives the zero point, t >= 3 the requantized t; the
    // zero point clamps at 0 and 255
    QType h{DTypeEnum::Quantized8Asymm, 0.05f, 100};
    // The sums are -6 for m3 and, with (140 - 100) * 0.05 = 2 per operand, 4 for p4.
    std::vector<int64_t> m3(32, 40), p4(32, 140);  // (40 - 100) * 0.05 = -3 per operand
    EXPECT_TRUE(all(run_block(hs_a8, h, h, {DTypeEnum::Quantized8Asymm, 0.1f, 60}, m3.data(), m3.data()), 60));
    // 4 / 0.1 + 60 = 100; with the scale 0.01 in the next check it is 400 + 60 = 460, which
    // saturates at 255.
    EXPECT_TRUE(all(run_block(hs_a8, h, h, {DTypeEnum::Quantized8Asymm, 0.1f, 60}, p4.data(), p4.data()), 100));
    EXPECT_TRUE(all(run_block(hs_a8, h, h, {DTypeEnum::Quantized8Asymm, 0.01f, 60}, p4.data(), p4.data()), 255));
}

TEST(NeonQuantizedBlocks, ParameterRecords) {
    dnn::DType a = dnn::dtype::Quantized8Asymm(0.1f, 3), b = dnn::dtype::Quantized8Asymm(0.3f, 200),
               d = dnn::dtype::Quantized8Asymm(0.07f, 9);
    // The fields are compared for exact equality with the same float operations, so a record
    // computed in another way, say through double, could fail by one unit in the last place.
    auto p = ac::quantized_binary_op_params<ac::QA8>(a, b, d);
    EXPECT_EQ(lane0(p.scale0_v), 0.1f);
    EXPECT_EQ(lane0(p.scale1_v), 0.3f);
    EXPECT_EQ(lane0(p.inv_dst_scale_v), 1.0f / 0.07f);
    EXPECT_EQ(lane0(p.scaled_zp0_v), 0.1f * 3.0f);
    EXPECT_EQ(lane0(p.scaled_zp1_v), 0.3f * 200.0f);
    EXPECT_EQ(vgetq_lane_s32(p.dst_zero_point_v, 3), 9);
    // d is passed both as the third source and as the destination, so 0.07 and 9 are expected in
    // scaled_zp2_v and 9 again as the destination zero point.
    auto f = ac::fma3_q8asymm_params(a, b, d, d);
    EXPECT_EQ(lane0(f.scaled_zp2_v), 0.07f * 9.0f);
    EXPECT_EQ(f.dst_zero_point, 9);
    dnn::DType s = dnn::dtype::QuantizedS8(0.1f);
    // The message names the dtype that was passed first and the one the record asked for second.
    EXPECT_EQ(error_of([&] { ac::quantized_binary_op_params<ac::QS8>(s, a, s); }),
              "attempt to access dtype Quantized8Asymm as QuantizedS8");
    EXPECT_EQ(error_of([&] { ac::fma3_q8asymm_params(a, a, s, a); }),
              "attempt to access dtype QuantizedS8 as Quantized8Asymm");
}

template <class T>
std::vector<T> fixed_codes(size_t n, uint32_t seed) {
    Lcg g{seed};
    std::vector<T> v(n);
    // The 32-bit codes keep the top 12 bits with their sign, -2048 to 2047. The 8-bit ones take
    // the top byte, which wraps for int8_t: 200 becomes -56.
    for (T& x : v) x = T(sizeof(T) == 4 ? int32_t(g.next()) >> 20 : int32_t(g.next() >> 24));
    return v;
}

template <class S, class D>
uint64_t unary_digest(uint64_t h, float ss, uint8_t zs, float sd, uint8_t zd, uint32_t seed) {
    const dnn::DType sdt = QType{S::dtype::kEnum, ss, zs}.dtype(), ddt = QType{D::dtype::kEnum, sd, zd}.dtype();
    // The order of the modes is part of the digest, because h is carried from one kernel to the
    // next.
    for (dnn::Elemwise::Mode m : {dnn::Elemwise::Mode::RELU, dnn::Elemwise::Mode::ABS, dnn::Elemwise::Mode::EXP,
                                  dnn::Elemwise::Mode::SIGMOID, dnn::Elemwise::Mode::TANH,
                                  dnn::Elemwise::Mode::FAST_TANH, dnn::Elemwise::Mode::H_SWISH}) {
        auto* k = ac::quantized_unary_kernel<S, D>(m);
        // Modes without a kernel for this pair of types are passed over, so adding a kernel for
        // one of them changes the expected digest.
        if (!k) continue;
        // The mode's numeric value goes into the seed, so renumbering the enum changes the inputs
        // and with them the digest.
        std::vector<typename S::ctype> src = fixed_codes<typename S::ctype>(100, seed + uint32_t(m));
        std::vector<typename D::ctype> dst(100);
        // 100 elements leave 4 over after steps of 8, 16 or 32.
        k(src.data(), dst.data(), sdt, ddt, 100);
        h = fnv(h, dst.data(), dst.size() * sizeof(typename D::ctype));
    }
    return h;
}

// Every kernel on fixed inputs: the digest must be the one the aarch64 lane
// gives (under both processors), so the x86 build computes the same bits.
TEST(NeonQuantizedBlocks, OneDigestOnEveryLane) {
    uint64_t h = 1469598103934665603ull;
    h = unary_digest<ac::QS8, ac::QS8>(h, 0.045f, 0, 0.02f, 0, 1);
    h = unary_digest<ac::QA8, ac::QA8>(h, 0.037f, 131, 0.015f, 97, 2);
    h = unary_digest<ac::QS32, ac::QS8>(h, 0.0007f, 0, 0.05f, 0, 3);
    h = unary_digest<ac::QS32, ac::QA8>(h, 0.0009f, 0, 0.04f, 201, 4);
    // h is never reset, so ternary and blocks also contain what came before them. When several of
    // the final checks fail, the first one shows where the difference starts.
    const uint64_t unary = h;

    dnn::DType s[4] = {dnn::dtype::QuantizedS8(0.07f), dnn::dtype::QuantizedS8(0.11f),
                       dnn::dtype::QuantizedS8(0.13f), dnn::dtype::QuantizedS8(0.017f)};
    dnn::DType a[4] = {dnn::dtype::Quantized8Asymm(0.07f, 120), dnn::dtype::Quantized8Asymm(0.11f, 9),
                       dnn::dtype::Quantized8Asymm(0.13f, 250), dnn::dtype::Quantized8Asymm(0.017f, 133)};
    // 216 = 2 * 3 * 36 = 2 * 3 * 9 * 4, so the same buffers fit the flat calls, the channel
    // broadcasts and the blocks of four lanes.
    auto x8 = fixed_codes<int8_t>(216, 10), y8 = fixed_codes<int8_t>(216, 11), z8 = fixed_codes<int8_t>(216, 12);
    auto xu = fixed_codes<uint8_t>(216, 13), yu = fixed_codes<uint8_t>(216, 14), zu = fixed_codes<uint8_t>(216, 15);
    std::vector<int8_t> d8(216);
    std::vector<uint8_t> du(216);
    // Hashes both destinations in full, signed first. They are not cleared between calls, so
    // whatever a kernel leaves unwritten goes in with its earlier contents.
    auto mix = [&] {
        h = fnv(h, d8.data(), d8.size());
        h = fnv(h, du.data(), du.size());
    };
    ac::fma3_qs8_vec_vec_vec(x8.data(), y8.data(), z8.data(), d8.data(), s[0], s[1], s[2], s[3], 216);
    ac::fma3_q8asymm_vec_vec_vec(xu.data(), yu.data(), zu.data(), du.data(), a[0], a[1], a[2], a[3], 216);
    mix();
    ac::fma3_qs8_vec_vec_scalar(x8.data(), y8.data(), -77, d8.data(), s[0], s[1], s[2], s[3], 216);
    ac::fma3_q8asymm_vec_vec_scalar(xu.data(), yu.data(), 201, du.data(), a[0], a[1], a[2], a[3], 216);
    mix();
    ac::fma3_qs8_bcast101_vec_bcast101(x8.data(), y8.data(), z8.data(), d8.data(), s[0], s[1], s[2], s[3], 2, 3, 36);
    ac::fma3_q8asymm_bcast101_vec_bcast101(xu.data(), yu.data(), zu.data(), du.data(), a[0], a[1], a[2], a[3], 2,
                                           3, 36);
    mix();
    ac::fma3_qs8_vec_bcast101x4_vec(x8.data(), y8.data(), z8.data(), d8.data(), s[0], s[1], s[2], s[3], 2, 3, 9, 4);
    ac::fma3_q8asymm_vec_bcast101x4_vec(xu.data(), yu.data(), zu.data(), du.data(), a[0], a[1], a[2], a[3], 2, 3,
                                        9, 4);
    mix();
    ac::fma3_qs8_bcast101x4_vec_bcast101x4(x8.data(), y8.data(), z8.data(), d8.data(), s[0], s[1], s[2], s[3], 2, 3,
                                           9, 4);
    ac::fma3_q8asymm_bcast101x4_vec_bcast101x4(xu.data(), yu.data(), zu.data(), du.data(), a[0], a[1], a[2], a[3],
                                               2, 3, 9, 4);
    mix();
    const uint64_t ternary = h;

    // The scale 1/120 keeps sigmoid and tanh off the limits: an output of 1 gives 120 signed and
    // 128 + 120 = 248 unsigned.
    dnn::DType bs[3] = {dnn::dtype::QuantizedS8(0.09f), dnn::dtype::QuantizedS8(0.21f), dnn::dtype::QuantizedS8(1 / 120.f)};
    dnn::DType ba[3] = {dnn::dtype::Quantized8Asymm(0.09f, 140), dnn::dtype::Quantized8Asymm(0.21f, 70),
                        dnn::dtype::Quantized8Asymm(1 / 120.f, 128)};
    auto ps = ac::quantized_binary_op_params<ac::QS8>(bs[0], bs[1], bs[2]);
    auto pa = ac::quantized_binary_op_params<ac::QA8>(ba[0], ba[1], ba[2]);
    // Six whole blocks cover 192 elements. The last 24 of d8 and du still hold the results of the
    // final ternary calls and are hashed again by each mix below.
    for (size_t i = 0; i < 216; i += 32) {
        if (i + 32 > 216) break;
        ac::fuse_add_sigmoid_qs8_block32(&ps, x8.data() + i, y8.data() + i, d8.data() + i);
        ac::fuse_add_sigmoid_q8asymm_block32(&pa, xu.data() + i, yu.data() + i, du.data() + i);
    }
    mix();
    for (size_t i = 0; i + 32 <= 216; i += 32) {
        ac::fuse_add_tanh_qs8_block32(&ps, x8.data() + i, z8.data() + i, d8.data() + i);
        ac::fuse_add_tanh_q8asymm_block32(&pa, xu.data() + i, zu.data() + i, du.data() + i);
    }
    mix();
    for (size_t i = 0; i + 32 <= 216; i += 32)
        ac::fuse_add_h_swish_q8asymm_block32(&pa, yu.data() + i, zu.data() + i, du.data() + i);
    // The h_swish block exists for unsigned codes only, so d8 enters this hash with the tanh
    // results unchanged.
    mix();
    const uint64_t blocks = h;
    EXPECT_EQ(unary, 0x94c83deca10211b5ull) << std::hex << unary;
    EXPECT_EQ(ternary, 0xb294e46efa031881ull) << std::hex << ternary;
    EXPECT_EQ(blocks, 0xf3ace2f2a8aee31eull) << std::hex << blocks;
}

}  // namespace
