// Each intrinsic that neon.h defines itself (or takes from SIMDe where it
// computes otherwise than the architecture) against values taken on the
// aarch64 lane, so that both builds give the same bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "arm_common/neon.h"

namespace {

// Runs NEON intrinsics on chosen inputs and compares the results, mostly bit for bit, with tables
// of expected patterns or with a reference worked out in the same test. In the tables a bit
// pattern becomes a float, is spread over a vector, goes through the intrinsic and is read back as
// bits, so the sign of a zero and the payload of a NaN count too. The sweeps instead set the
// combined vyn_ forms against the longer sequences of intrinsics, or scalar arithmetic, that they
// have to equal. The tests share only the small conversion helpers and no state, so they can run
// in any order.
uint32_t bits(float x) {
    uint32_t u;
    std::memcpy(&u, &x, 4);
    return u;
}

// Reinterprets the pattern and does not convert the number: 0x40400000 has to become 3.0, not
// 1077936128.0. The copy through memcpy keeps to the aliasing rules, which a pointer cast would
// break.
float f32(uint32_t u) {
    float x;
    std::memcpy(&x, &u, 4);
    return x;
}

// Needed where == is too weak for doubles: -0.0 == 0.0 holds, yet their patterns differ in the top
// bit.
uint64_t bits64(double x) {
    uint64_t u;
    std::memcpy(&u, &x, 8);
    return u;
}

// All four lanes get the same value, so the table tests read back just one lane of the result.
float32x4_t splat(uint32_t u) { return vdupq_n_f32(f32(u)); }

TEST(NeonShim, ReciprocalAndReciprocalSquareRootEstimates) {
    // input, FRECPE, FRSQRTE
    const uint32_t rows[][3] = {
        {0x40400000u, 0x3eaa8000u, 0x3f138000u},
        {0x3f800000u, 0x3f7f8000u, 0x3f7f8000u},
        {0xbf800000u, 0xbf7f8000u, 0x7fc00000u},
        {0x00000000u, 0x7f800000u, 0x7f800000u},
        {0x80000000u, 0xff800000u, 0xff800000u},
        {0x7f800000u, 0x00000000u, 0x00000000u},
        {0xff800000u, 0x80000000u, 0x7fc00000u},
        {0x7fc00001u, 0x7fc00001u, 0x7fc00001u},
        {0x7f800001u, 0x7fc00001u, 0x7fc00001u},
        {0x00000001u, 0x7f800000u, 0x64b48000u},
        {0x00400000u, 0x7eff8000u, 0x5f348000u},
        {0x00200000u, 0x7f7f8000u, 0x5f7f8000u},
        {0x00800000u, 0x7e7f8000u, 0x5eff8000u},
        {0x7f7fffffu, 0x00200000u, 0x1f800000u},
        {0x7e800000u, 0x007fc000u, 0x1fff8000u},
        {0x7f000000u, 0x003fe000u, 0x1fb48000u},
        {0x3f7fffffu, 0x3f800000u, 0x3f800000u},
        {0x3fffffffu, 0x3f000000u, 0x3f350000u},
        {0x42f6e979u, 0x3c050000u, 0x3db88000u},
        {0xc2f6e979u, 0xbc050000u, 0x7fc00000u},
        {0x3eaa8000u, 0x40400000u, 0x3fde0000u},
        {0x00100000u, 0x7f800000u, 0x5fb48000u},
        {0x00c00000u, 0x7e2a8000u, 0x5ed10000u},
        {0x3e000001u, 0x40ff8000u, 0x40348000u},
        {0x4b000001u, 0x33ff8000u, 0x39b48000u}};
    for (const auto& r : rows) {
        EXPECT_EQ(bits(vgetq_lane_f32(vrecpeq_f32(splat(r[0])), 0)), r[1]) << std::hex << r[0];
        EXPECT_EQ(bits(vgetq_lane_f32(vrsqrteq_f32(splat(r[0])), 0)), r[2]) << std::hex << r[0];
    }
}

// The steps are 2 - a*b and (3 - a*b) / 2, rounded once at the end. First row: 3 * 0.3330078125 =
// 0.9990234375, so the results are 1.0009765625 and 1.00048828125. Zero times infinity counts as a
// product of 0 here and gives 2 and 1.5 instead of NaN. A NaN taken from a comes back with its
// sign turned over, one taken from b keeps its sign.
TEST(NeonShim, ReciprocalSteps) {
    // a, b, FRECPS, FRSQRTS
    const uint32_t rows[][4] = {
        {0x40400000u, 0x3eaa8000u, 0x3f802000u, 0x3f801000u},
        {0x7f800000u, 0x00000000u, 0x40000000u, 0x3fc00000u},
        {0x00000000u, 0xff800000u, 0x40000000u, 0x3fc00000u},
        {0x7fc00001u, 0x3f800000u, 0xffc00001u, 0xffc00001u},
        {0x3f800000u, 0x7fc00001u, 0x7fc00001u, 0x7fc00001u},
        {0xffc00001u, 0x7fc00002u, 0x7fc00001u, 0x7fc00001u},
        {0x7f800001u, 0x7fc00002u, 0xffc00001u, 0xffc00001u},
        {0x3f800000u, 0x7f800001u, 0x7fc00001u, 0x7fc00001u},
        {0x3f800001u, 0x3f7ffffeu, 0x3f800000u, 0x3f800000u},
        {0x5f000000u, 0x5f000000u, 0xfe800000u, 0xfe000000u},
        {0x3fc00000u, 0x3f2aaaabu, 0x3f800000u, 0x3f800000u},
        {0x00800000u, 0x00800000u, 0x40000000u, 0x3fc00000u},
        // 3 - a*b overflows, its half does not
        {0x7f000000u, 0x40000000u, 0xff800000u, 0xff000000u},
        {0x40000000u, 0x7f7fffffu, 0xff800000u, 0xff7fffffu},
        {0xff000000u, 0x40400000u, 0x7f800000u, 0x7f400000u}};
    for (const auto& r : rows) {
        float32x4_t a = splat(r[0]), b = splat(r[1]);
        EXPECT_EQ(bits(vgetq_lane_f32(vrecpsq_f32(a, b), 0)), r[2]) << std::hex << r[0] << " " << r[1];
        // The halving has to come before the rounding: for 2^127 and 2 the difference is about
        // -2^128, beyond the float range, but its half is -2^127 (0xff000000). Halving a rounded
        // difference would leave -infinity.
        EXPECT_EQ(bits(vgetq_lane_f32(vrsqrtsq_f32(a, b), 0)), r[3]) << std::hex << r[0] << " " << r[1];
    }
}

// The table holds ties, the ends of the int32 range, infinities, NaN and the values where adding
// 0.5 and cutting off fails. In float, 0x3effffff (just below 0.5) plus 0.5 rounds to 1.0, but the
// right answer is 0; 16777215 plus 0.5 rounds to 16777216.
TEST(NeonShim, RoundingConversions) {
    struct Row {
        uint32_t in;
        // Both conversions go to the nearest integer and differ on ties only: 2.5 gives 3 away
        // from zero and 2 to even. Out of range inputs saturate and NaN gives 0.
        int32_t away, even;
        // Kept as a pattern because the sign outlives rounding to zero: -0.25 (0xbe800000) must
        // give 0x80000000, which a float comparison could not tell from +0.
        uint32_t rnda;
    };
    // input, FCVTAS, FCVTNS, FRINTA
    const Row rows[] = {
        {0x40200000u, 3, 2, 0x40400000u},
        {0xc0200000u, -3, -2, 0xc0400000u},
        {0xbf000000u, -1, 0, 0xbf800000u},
        {0x3f000000u, 1, 0, 0x3f800000u},
        {0x3fc00000u, 2, 2, 0x40000000u},
        {0xbfc00000u, -2, -2, 0xc0000000u},
        {0x4f32d05eu, 2147483647, 2147483647, 0x4f32d05eu},
        {0xcf32d05eu, -2147483648, -2147483648, 0xcf32d05eu},
        {0x7fc00000u, 0, 0, 0x7fc00000u},
        {0x7f800000u, 2147483647, 2147483647, 0x7f800000u},
        {0xff800000u, -2147483648, -2147483648, 0xff800000u},
        {0x4effffffu, 2147483520, 2147483520, 0x4effffffu},
        {0xcf000000u, -2147483648, -2147483648, 0xcf000000u},
        {0x80000000u, 0, 0, 0x80000000u},
        {0xbe800000u, 0, 0, 0x80000000u},
        {0x4b7fffffu, 16777215, 16777215, 0x4b7fffffu},
        {0x3effffffu, 0, 0, 0x00000000u}};
    for (const Row& r : rows) {
        float32x4_t v = splat(r.in);
        EXPECT_EQ(vgetq_lane_s32(vcvtaq_s32_f32(v), 0), r.away) << std::hex << r.in;
        EXPECT_EQ(vgetq_lane_s32(vcvtnq_s32_f32(v), 0), r.even) << std::hex << r.in;
        EXPECT_EQ(bits(vgetq_lane_f32(vrndaq_f32(v), 0)), r.rnda) << std::hex << r.in;
    }
}

// The same rules in two 64-bit lanes, followed by the combined conversion and narrow and by
// division. Just below 0.5 and at 2^51 to 2^52 the spacing of doubles is what an add-half method
// trips over, hence 0.49999999999999994 and 4503599627370495.5.
TEST(NeonShim, DoubleRoundingConversionsAndDivision) {
    struct Row {
        double in;
        int64_t away;  // FCVTAS
        double rnda;   // FRINTA
    };
    const double inf = INFINITY;
    const Row rows[] = {{2.5, 3, 3.0},
                        {-2.5, -3, -3.0},
                        {-0.5, -1, -1.0},
                        {0.49999999999999994, 0, 0.0},
                        {-0.3, 0, -0.0},
                        {0.5, 1, 1.0},
                        {1.5, 2, 2.0},
                        {-1.4999999999999998, -1, -1.0},
                        {4503599627370495.5, 4503599627370496, 4503599627370496.0},
                        {4503599627370497.0, 4503599627370497, 4503599627370497.0},
                        {2251799813685247.5, 2251799813685248, 2251799813685248.0},
                        {-2251799813685246.5, -2251799813685247, -2251799813685247.0},
                        {2147483647.0, 2147483647, 2147483647.0},
                        {-2147483648.5, -2147483649, -2147483649.0},
                        {9223372036854775808.0, INT64_MAX, 9223372036854775808.0},
                        {-9223372036854775808.0, INT64_MIN, -9223372036854775808.0},
                        {-1e19, INT64_MIN, -1e19},
                        {inf, INT64_MAX, inf},
                        {-inf, INT64_MIN, -inf},
                        {NAN, 0, NAN}};
    for (const Row& r : rows) {
        float64x2_t v = vdupq_n_f64(r.in);
        // Lane 1 is read here and for the rounded value below, so the upper half of the vector is
        // what gets checked.
        EXPECT_EQ(vgetq_lane_s64(vcvtaq_s64_f64(v), 1), r.away) << r.in;
        double got = vgetq_lane_f64(vrndaq_f64(v), 1);
        // NaN compares unequal to everything, itself included, so this row has to leave the loop
        // before the equality checks.
        if (std::isnan(r.in)) {
            EXPECT_TRUE(std::isnan(got));
            continue;
        }
        EXPECT_EQ(got, r.rnda) << r.in;
        // The equality above accepts either zero; this line insists that -0.3 rounds to -0.0.
        EXPECT_EQ(std::signbit(got), std::signbit(r.rnda)) << r.in;
    }
    // the one-step conversion and narrow, against the two steps
    const double more[] = {2147483647.4, 2147483647.5, 2147483648.0, -2147483648.0,
                           -2147483648.4, -2147483648.5, 1e300, -1e300, 40000.5, -0.5};
    // The row inputs are added to the int32 edge values, so NaN, infinities and int64 limits go
    // through the narrowing form as well.
    std::vector<double> all(more, more + sizeof(more) / sizeof(more[0]));
    for (const Row& r : rows) all.push_back(r.in);
    for (double x : all) {
        // The four lanes are x, -x, -7x and x / 3, different for most x so that exchanged lanes
        // show. For x = 2147483647.5 they give INT32_MAX (saturated from 2^31), INT32_MIN (an
        // exact fit), INT32_MIN (saturated) and 715827883.
        float64x2_t v = vsetq_lane_f64(-x, vdupq_n_f64(x), 1);
        float64x2_t w = vsetq_lane_f64(x / 3, vdupq_n_f64(-x * 7), 1);
        int32_t one[4], two[4];
        vst1q_s32(one, vyn_qmovn_cvtaq_s64_f64_x2(v, w));
        vst1q_s32(two, vcombine_s32(vqmovn_s64(vcvtaq_s64_f64(v)), vqmovn_s64(vcvtaq_s64_f64(w))));
        for (int k = 0; k < 4; ++k) EXPECT_EQ(one[k], two[k]) << x << " lane " << k;
    }
    EXPECT_EQ(vget_lane_s32(vqmovn_s64(vcvtaq_s64_f64(vdupq_n_f64(2147483647.5))), 0), INT32_MAX);
    // The second vector's results are in lanes 2 and 3, so lane 3 belongs to -3e9, which lies
    // below the int32 range.
    EXPECT_EQ(vgetq_lane_s32(vyn_qmovn_cvtaq_s64_f64_x2(vdupq_n_f64(1), vdupq_n_f64(-3e9)), 3),
              INT32_MIN);
    const double a[2] = {1.0, -3.0}, b[2] = {3.0, 0.0};
    float64x2_t q = vdivq_f64(vld1q_f64(a), vld1q_f64(b));
    EXPECT_EQ(vgetq_lane_f64(q, 0), 1.0 / 3.0);
    EXPECT_EQ(vgetq_lane_f64(q, 1), -inf);
}

// The same three over random bit patterns and values next to halves at
// every magnitude, against their definitions: FRINTA is round(), FCVTAS
// round() saturated to int64 with NaN giving 0, SQXTN a clamp to int32.
TEST(NeonShim, DoubleRoundingOverManyValues) {
    // The fixed seed makes each run test the same values, so a failure can be repeated.
    std::mt19937_64 rng(11);
    std::vector<double> v;
    // Random patterns spread evenly over exponents, so huge and tiny magnitudes dominate and few
    // values lie near a rounding boundary; the next loop supplies those.
    for (int i = 0; i < 20000; ++i) {
        uint64_t u = rng();
        double x;
        std::memcpy(&x, &u, 8);
        v.push_back(x);
    }
    for (int e = -4; e <= 65; ++e)
        for (int i = 0; i < 40; ++i) {
            // k is a whole number of magnitude about 2^e, or 0 while e is negative. From e = 52
            // on, k + 0.5 is rounded back to k, and from 63 on k is past the int64 range. Each k
            // yields 18 values: three offsets, each with its two neighbours, in both signs.
            double k = std::floor(std::ldexp(1.0 + double(rng() % 1024) / 1024, e));
            for (double x : {k + 0.5, k, k + 0.25})
                for (double y : {x, std::nextafter(x, 0.0), std::nextafter(x, 1e300)})
                    v.push_back(y), v.push_back(-y);
        }
    // Scalar reference for the conversion. The range is tested before the cast because casting an
    // out of range double to int64_t is undefined.
    auto cvta = [](double x) -> int64_t {
        if (std::isnan(x)) return 0;
        double r = std::round(x);
        // INT64_MAX has no exact double, so the limit is 2^63 itself with >=. At the lower end
        // -2^63 is representable and passes through the cast.
        if (r >= 9223372036854775808.0) return INT64_MAX;
        return r < -9223372036854775808.0 ? INT64_MIN : int64_t(r);
    };
    int wrong = 0;
    // lo goes through all three operations, hi only through the narrowing one. The list has 20000
    // + 70 * 40 * 18 = 70400 entries, a multiple of four, so no tail is left over.
    for (size_t i = 0; i + 4 <= v.size(); i += 4) {
        float64x2_t lo = vld1q_f64(&v[i]), hi = vld1q_f64(&v[i + 2]);
        int64_t c[2];
        double r[2];
        int32_t q[4];
        vst1q_s64(c, vcvtaq_s64_f64(lo));
        vst1q_f64(r, vrndaq_f64(lo));
        vst1q_s32(q, vyn_qmovn_cvtaq_s64_f64_x2(lo, hi));
        for (int k = 0; k < 2; ++k) {
            double want = std::round(v[i + k]);
            // Compares patterns so that -0.0 and 0.0 differ; for NaN it is enough that the result
            // is a NaN, whatever its payload.
            bool same = std::isnan(want) ? std::isnan(r[k]) : bits64(r[k]) == bits64(want);
            // The count goes up on each mismatch but only the first ten are printed, which keeps a
            // broken build's log readable; the check after the loop still fails on the total.
            if ((c[k] != cvta(v[i + k]) || !same) && wrong++ < 10)
                ADD_FAILURE() << std::hexfloat << v[i + k] << ": " << c[k] << " " << r[k];
        }
        for (int k = 0; k < 4; ++k) {
            // Narrowing clamps the value already saturated to int64, so 1e300 becomes INT64_MAX
            // and then INT32_MAX.
            int64_t want = std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, cvta(v[i + k])));
            if (q[k] != want && wrong++ < 10) ADD_FAILURE() << std::hexfloat << v[i + k] << ": " << q[k];
        }
    }
    EXPECT_EQ(wrong, 0);
}

// First row: (1 + 2^-23) * (1 - 2^-24) is 1 + 2^-24 - 2^-47, so the fused result is -(2^-24 -
// 2^-47), or 0xb37ffffe. A product rounded on its own would be 1.0 and leave 0.
TEST(NeonShim, FusedMultiplySubtract) {
    // a, b, c, a - b * c with one rounding
    const uint32_t rows[][4] = {
        {0x3f800000u, 0x3f800001u, 0x3f7fffffu, 0xb37ffffeu},
        {0x00000000u, 0x3f800000u, 0x00000000u, 0x00000000u},
        {0x40000000u, 0x3fc00000u, 0x3faaaaabu, 0xb3800000u},
        {0x7f7fffffu, 0x7f7fffffu, 0x3f800000u, 0x00000000u}};
    for (const auto& r : rows) {
        float32x4_t v = vfmsq_f32(splat(r[0]), splat(r[1]), splat(r[2]));
        EXPECT_EQ(bits(vgetq_lane_f32(v, 0)), r[3]) << std::hex << r[0];
    }
}

// The inputs are chosen so that a separately rounded product shows. With element 0 and lane 0, (1
// + 2^-12) squared is 1 + 2^-11 + 2^-24; adding -(1 + 2^-11) leaves 2^-24 (0x33800000), while two
// roundings would leave 0.
TEST(NeonShim, FusedMultiplyAddOfEveryWidthAndLane) {
    // a + b * c with one rounding: 64-bit forms, by-lane and by-scalar forms
    const uint32_t a[4] = {0xbf801000u, 0xbf800000u, 0x3f800000u, 0x40400000u};
    const uint32_t b[4] = {0x3f800800u, 0x3f800001u, 0x3f800001u, 0x3eaaaaabu};
    const uint32_t v[4] = {0x3f800800u, 0x3f7fffffu, 0xbf7fffffu, 0xc0400000u};
    // a + b * v[lane], lanes 0 to 3
    const uint32_t by_lane[4][4] = {{0x33800000u, 0x39801001u, 0x40000401u, 0x405556abu},
                                    {0xb9800800u, 0x337ffffeu, 0x40000000u, 0x40555555u},
                                    {0xc0000c00u, 0xc0000000u, 0xb37ffffeu, 0x402aaaabu},
                                    {0xc0800a00u, 0xc0800001u, 0xc0000002u, 0x40000000u}};
    float fa[4], fb[4], fv[4];
    for (int i = 0; i < 4; ++i) {
        fa[i] = f32(a[i]);
        fb[i] = f32(b[i]);
        fv[i] = f32(v[i]);
    }
    float32x4_t va = vld1q_f32(fa), vb = vld1q_f32(fb), vv = vld1q_f32(fv);
    float out[4];
    // Expects four patterns in lane order; a row of by_lane is indexed by the lane of v, its
    // columns by the element of a and b.
    auto check4 = [&](float32x4_t r, const uint32_t* want, const char* what) {
        vst1q_f32(out, r);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(bits(out[i]), want[i]) << what << " lane " << i;
    };
    // The lane number must be a constant expression, so the four lanes are written out instead of
    // looped over.
    check4(vfmaq_laneq_f32(va, vb, vv, 0), by_lane[0], "vfmaq_laneq_f32 0");
    check4(vfmaq_laneq_f32(va, vb, vv, 1), by_lane[1], "vfmaq_laneq_f32 1");
    check4(vfmaq_laneq_f32(va, vb, vv, 2), by_lane[2], "vfmaq_laneq_f32 2");
    check4(vfmaq_laneq_f32(va, vb, vv, 3), by_lane[3], "vfmaq_laneq_f32 3");
    // The high half holds v[2] and v[3], so its lane 1 is v[3] and the expected row is 3.
    check4(vfmaq_lane_f32(va, vb, vget_high_f32(vv), 1), by_lane[3], "vfmaq_lane_f32");
    // Without a lane selector element i is multiplied by v[i], which is the diagonal of the table.
    const uint32_t elementwise[4] = {by_lane[0][0], by_lane[1][1], by_lane[2][2], by_lane[3][3]};
    check4(vfmaq_f32(va, vb, vv), elementwise, "vfmaq_f32");
    float two[2];
    auto check2 = [&](float32x2_t r, uint32_t w0, uint32_t w1, const char* what) {
        vst1_f32(two, r);
        EXPECT_EQ(bits(two[0]), w0) << what;
        EXPECT_EQ(bits(two[1]), w1) << what;
    };
    float32x2_t la = vget_low_f32(va), lb = vget_low_f32(vb), lv = vget_low_f32(vv);
    check2(vfma_f32(la, lb, lv), by_lane[0][0], by_lane[1][1], "vfma_f32");
    check2(vfma_n_f32(la, lb, fv[0]), by_lane[0][0], by_lane[0][1], "vfma_n_f32");
    check2(vfma_lane_f32(la, lb, lv, 0), by_lane[0][0], by_lane[0][1], "vfma_lane_f32");
    // The lane counts within the full vector while a and b are the upper halves, so row 2 is
    // expected at columns 2 and 3.
    check2(vfma_laneq_f32(vget_high_f32(va), vget_high_f32(vb), vv, 2), by_lane[2][2],
           by_lane[2][3], "vfma_laneq_f32");
}

TEST(NeonShim, MaximumNumber) {
    // a, b, FMAXNM: a single quiet NaN gives way to the number; a signalling
    // NaN, or two NaNs, give a quieted NaN
    const uint32_t rows[][3] = {{0x7f800001u, 0x3f800000u, 0x7fc00001u},
                                {0x3f800000u, 0xff800005u, 0xffc00005u},
                                {0x7fc00001u, 0x3f800000u, 0x3f800000u},
                                {0x3f800000u, 0x7fc00001u, 0x3f800000u},
                                {0x7fc00001u, 0xffc00005u, 0x7fc00001u},
                                {0x7f800001u, 0x7fc00002u, 0x7fc00001u},
                                {0x7fc00002u, 0xff800001u, 0xffc00001u},
                                {0x00000000u, 0x80000000u, 0x00000000u},
                                {0x80000000u, 0x00000000u, 0x00000000u},
                                {0x80000000u, 0x80000000u, 0x80000000u},
                                {0x7f800000u, 0xffc00000u, 0x7f800000u},
                                {0xff800000u, 0x7fc00003u, 0xff800000u}};
    // Operand order matters between NaNs: a signalling one wins from either side (0x7fc00002 with
    // 0xff800001 gives 0xffc00001), and of two quiet ones the first is kept. For zeros +0 beats -0
    // in both orders.
    for (const auto& r : rows) {
        float32x4_t v = vmaxnmq_f32(splat(r[0]), splat(r[1]));
        EXPECT_EQ(bits(vgetq_lane_f32(v, 0)), r[2]) << std::hex << r[0] << " " << r[1];
    }
}

// A plain a > b ? a : b fails here: it returns b for two zeros, so max(+0, -0) would be -0, and it
// returns 1.0 for NaN against 1.0, where the NaN has to come through.
TEST(NeonShim, MaxMinOfZerosAndNaN) {
    // a, b, FMAX, FMIN
    const uint32_t rows[][4] = {
        {0x00000000u, 0x80000000u, 0x00000000u, 0x80000000u},
        {0x80000000u, 0x00000000u, 0x00000000u, 0x80000000u},
        {0x7fc00000u, 0x3f800000u, 0x7fc00000u, 0x7fc00000u},
        {0x3f800000u, 0x7fc00000u, 0x7fc00000u, 0x7fc00000u},
        // the NaN's payload and sign are kept, a signalling NaN is quieted
        // and taken before a quiet one
        {0x7f000000u, 0x7fc00001u, 0x7fc00001u, 0x7fc00001u},
        {0x00000000u, 0x7fc00001u, 0x7fc00001u, 0x7fc00001u},
        {0x40000000u, 0x7f800001u, 0x7fc00001u, 0x7fc00001u},
        {0x40000000u, 0xffc00005u, 0xffc00005u, 0xffc00005u},
        {0x7f800001u, 0x7f000000u, 0x7fc00001u, 0x7fc00001u},
        {0x7fc00001u, 0xffc00005u, 0x7fc00001u, 0x7fc00001u},
        {0x7fc00001u, 0x7f800001u, 0x7fc00001u, 0x7fc00001u},
        {0xffc00005u, 0x7f800001u, 0x7fc00001u, 0x7fc00001u},
        {0x7f800001u, 0xffc00005u, 0x7fc00001u, 0x7fc00001u}};
    for (const auto& r : rows) {
        float32x4_t a = splat(r[0]), b = splat(r[1]);
        EXPECT_EQ(bits(vgetq_lane_f32(vmaxq_f32(a, b), 0)), r[2]) << std::hex << r[0];
        EXPECT_EQ(bits(vgetq_lane_f32(vminq_f32(a, b), 0)), r[3]) << std::hex << r[0];
    }
}

TEST(NeonShim, DivisionAndPairStores) {
    // Each lane is a case of its own: 1/3 correctly rounded, a finite number over zero, zero over
    // zero and an exact quotient.
    const float a[4] = {1.0f, -3.0f, 0.0f, 7.0f}, b[4] = {3.0f, 0.0f, 0.0f, -2.0f};
    float out[4];
    vst1q_f32(out, vdivq_f32(vld1q_f32(a), vld1q_f32(b)));
    EXPECT_EQ(out[0], 1.0f / 3.0f);
    EXPECT_EQ(bits(out[1]), 0xff800000u);
    // Only a NaN is unequal to itself, so this demands NaN for 0 / 0 whatever its sign and
    // payload.
    EXPECT_NE(out[2], out[2]);
    EXPECT_EQ(out[3], -3.5f);
    // One byte more than the 32 that the pair store writes; its 0xA5 must survive, which shows a
    // store that runs too far.
    uint8_t bytes[33];
    std::memset(bytes, 0xA5, sizeof(bytes));
    uint8x16x2_t pair = {{vdupq_n_u8(1), vdupq_n_u8(2)}};
    vst1q_u8_x2(bytes, pair);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(bytes[i], i < 16 ? 1 : 2);
    EXPECT_EQ(bytes[32], 0xA5);
    // The ninth float plays the same guarding part for the store of two float vectors.
    float fl[9];
    fl[8] = -1.0f;
    float32x4x2_t fp = {{vdupq_n_f32(1.5f), vdupq_n_f32(2.5f)}};
    vst1q_f32_x2(fl, fp);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(fl[i], i < 4 ? 1.5f : 2.5f);
    EXPECT_EQ(fl[8], -1.0f);
}

TEST(NeonShim, SaturatingRoundingDoublingHighProduct) {
    const int16_t a16[8] = {-32768, 16384, -16384, 32767, -32768, 100, -1, 0};
    const int16_t b16[8] = {-32768, 3, 3, 32767, 32767, -200, -1, 5};
    const int16_t w16[8] = {32767, 2, -1, 32766, -32767, -1, 0, 0};
    int16_t o16[8];
    vst1q_s16(o16, vqrdmulhq_s16(vld1q_s16(a16), vld1q_s16(b16)));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(o16[i], w16[i]) << i;
    const int32_t a32[4] = {INT32_MIN, 1 << 30, -(1 << 30), INT32_MAX};
    const int32_t b32[4] = {INT32_MIN, 3, 3, INT32_MAX};
    const int32_t w32[4] = {INT32_MAX, 2, -1, INT32_MAX - 1};
    int32_t o32[4];
    vst1q_s32(o32, vqrdmulhq_s32(vld1q_s32(a32), vld1q_s32(b32)));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(o32[i], w32[i]) << i;
}

// Without INT16_MIN as the second operand the short form agrees with the
// general one, INT16_MIN as the first operand included.
TEST(NeonShim, RoundingDoublingHighProductWithoutMinimum) {
    // Starting at -32767 keeps the excluded -32768 out of the second operand.
    for (int32_t b = -32767; b <= 32767; b += 251) {
        for (int32_t a0 = -32768; a0 < 32768; a0 += 8 * 97) {
            int16_t a[8], want[8], got[8];
            // The outer step is eight times 97, so the lanes carry on one even stride from -32768.
            // The last group starts at 32416 and its upper four lanes would pass the int16 range,
            // so they are held at 32767.
            for (int i = 0; i < 8; ++i) a[i] = int16_t(std::min(a0 + i * 97, 32767));
            const int16x8_t va = vld1q_s16(a), vb = vdupq_n_s16(int16_t(b));
            vst1q_s16(want, vqrdmulhq_s16(va, vb));
            vst1q_s16(got, vyn_qrdmulhq_s16_nomin(va, vb));
            for (int i = 0; i < 8; ++i) ASSERT_EQ(got[i], want[i]) << a[i] << " x " << b;
        }
    }
}

TEST(NeonShim, RoundingShiftDoesNotOverflow) {
    // negative counts shift right, adding half of the last bit dropped
    // without wrapping; counts beyond the width give 0
    const int32_t a32[8] = {INT32_MAX, INT32_MIN, -3, 5, INT32_MAX, INT32_MIN, 7, -7};
    // INT32_MAX by -1 is (2^31 - 1 + 1) >> 1 = 2^30; a sum kept in 32 bits would wrap and turn the
    // result negative. INT32_MIN by -31 is (-2^31 + 2^30) >> 31 = -1, since the shift rounds down
    // after the half is added.
    const int32_t b32[8] = {-1, -1, -1, 2, -32, -31, -64, 0};
    const int32_t w32[8] = {1073741824, -1073741824, -1, 20, 0, -1, 0, -7};
    int32_t o32[8];
    for (int h = 0; h < 2; ++h)
        vst1q_s32(o32 + 4 * h, vrshlq_s32(vld1q_s32(a32 + 4 * h), vld1q_s32(b32 + 4 * h)));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(o32[i], w32[i]) << i;
    const int16_t a16[8] = {32767, -32768, -5, 3, 100, -100, 1, -1};
    // A count of -16 equals the width: (100 + 2^15) >> 16 is 0. For -5 by -2 the sum is -3, and -3
    // >> 2 is -1.
    const int16_t b16[8] = {-1, -1, -2, 3, -16, -15, -8, 0};
    const int16_t w16[8] = {16384, -16384, -1, 24, 0, 0, 0, -1};
    int16_t o16[8];
    vst1q_s16(o16, vrshlq_s16(vld1q_s16(a16), vld1q_s16(b16)));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(o16[i], w16[i]) << i;
    const int8_t a8[16] = {127, -128, -3, 5, 1, -1, 64, -64, 9, 0, 0, 0, 0, 0, 0, 0};
    // Here too the half may not fit the lane: 127 + 1 is 128, shifted to 64. At -7, 64 gives 1 and
    // -64 gives 0, as ties go up.
    const int8_t b8[16] = {-1, -1, -1, 1, -1, -1, -7, -7, 0, 0, 0, 0, 0, 0, 0, 0};
    const int8_t w8[16] = {64, -64, -1, 10, 1, 0, 1, 0, 9, 0, 0, 0, 0, 0, 0, 0};
    int8_t o8[16];
    vst1q_s8(o8, vrshlq_s8(vld1q_s8(a8), vld1q_s8(b8)));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(o8[i], w8[i]) << i;
}

TEST(NeonShim, RefinedReciprocalOfThree) {
    // one Newton-Raphson step on the estimate, as the quantized kernels use it
    float32x4_t x = vdupq_n_f32(3.0f);
    float32x4_t e = vrecpeq_f32(x);
    e = vmulq_f32(vrecpsq_f32(x, e), e);
    // Estimate 0.3330078125 times step 1.0009765625 gives 0x3eaaaaa0, 11 units below the nearest
    // float to 1/3 (0x3eaaaaab). A true division in place of the refinement would therefore fail.
    EXPECT_EQ(bits(vgetq_lane_f32(e, 0)), 0x3eaaaaa0u);
}

// The pair forms of the bilinear weighing against their plain definitions:
// bytes 0, 1, 127, 128, 254 and 255 in every lane with every pair of
// weights up to 64 (sums to 2^15, the limit of the short form), each pair of
// lanes seeing each pair of bytes.
TEST(NeonShim, ByteProductPairSums) {
    const uint8_t v[6] = {0, 1, 127, 128, 254, 255};
    for (int w0 = 0; w0 <= 64; ++w0)
        for (int w1 = 0; w1 <= 64; ++w1)
            for (int r = 0; r < 36; ++r) {
                uint8_t a[16], b[16];
                for (int i = 0; i < 8; ++i) {
                    // 5 and 36 have no common factor, so the eight lanes hold eight different byte
                    // pairs, and each lane meets all 36 as r runs.
                    const int k = (r + 5 * i) % 36;
                    a[2 * i] = v[k / 6];
                    a[2 * i + 1] = v[k % 6];
                    // odd pairs take the weights the other way round
                    b[2 * i] = uint8_t(i % 2 ? w1 : w0);
                    b[2 * i + 1] = uint8_t(i % 2 ? w0 : w1);
                }
                const uint8x16_t va = vld1q_u8(a), vb = vld1q_u8(b);
                uint16_t want[8], got[8];
                vst1q_u16(want, vpaddq_u16(vmull_u8(vget_low_u8(va), vget_low_u8(vb)),
                                           vmull_high_u8(va, vb)));
                // The weights are the second operand and go no higher than 64 each. The largest
                // sum is then 255 * 64 * 2 = 32640, which fits a signed 16-bit lane; larger
                // weights are not tested.
                vst1q_u16(got, vyn_mull_paddq_u8_small(va, vb));
                for (int i = 0; i < 8; ++i)
                    ASSERT_EQ(got[i], want[i]) << int(a[2 * i]) << " " << int(a[2 * i + 1])
                                               << " by " << w0 << " " << w1;
            }
}

// Every pair of extreme halves in every lane, the one sum that wraps (four
// INT16_MIN) included.
TEST(NeonShim, HalfProductPairSums) {
    const int16_t v[8] = {INT16_MIN, INT16_MIN + 1, -1, 0, 1, 32, 8160, INT16_MAX};
    for (int r = 0; r < 64; ++r)
        for (int s = 0; s < 64; ++s) {
            int16_t a[8], b[8];
            for (int i = 0; i < 4; ++i) {
                // j and k each encode two indices into v as base-8 digits. The offsets make the
                // lanes differ, and since r and s run through all 64 values independently, each
                // lane sees every combination.
                const int j = (r + 9 * i) % 64, k = (s + 13 * i) % 64;
                a[2 * i] = v[j / 8];
                a[2 * i + 1] = v[j % 8];
                b[2 * i] = v[k / 8];
                b[2 * i + 1] = v[k % 8];
            }
            const int16x8_t va = vld1q_s16(a), vb = vld1q_s16(b);
            int32_t want[4], got[4];
            vst1q_s32(want, vpaddq_s32(vmull_s16(vget_low_s16(va), vget_low_s16(vb)),
                                       vmull_high_s16(va, vb)));
            vst1q_s32(got, vyn_mull_paddq_s16(va, vb));
            for (int i = 0; i < 4; ++i) {
                const int64_t sum =
                        int64_t(a[2 * i]) * b[2 * i] + int64_t(a[2 * i + 1]) * b[2 * i + 1];
                // With four INT16_MIN the sum is 2^31, one more than INT32_MAX, and has to become
                // INT32_MIN. Going through uint32_t reduces it modulo 2^32 without signed
                // overflow.
                const int32_t wrapped = int32_t(uint32_t(uint64_t(sum)));
                // The two-step sequence is itself checked against scalar arithmetic first, so a
                // mismatch on the next line points at the combined form.
                ASSERT_EQ(want[i], wrapped) << i;
                ASSERT_EQ(got[i], want[i]) << a[2 * i] << " " << a[2 * i + 1] << " by "
                                           << b[2 * i] << " " << b[2 * i + 1];
            }
        }
}

// The rounding narrow of two vectors over its whole range [-2^(14 + N),
// 2^(14 + N)): both ends, every remainder around zero and around the ends,
// and a stride through the rest, for the shortest, the widest and the
// weighing's shift.
template <int N>
void check_rounding_narrow() {
    // After the shift by N the results lie within -2^14 to 2^14, well inside int16, so neither
    // wrapping nor saturation comes into the comparison.
    const int64_t lim = int64_t(1) << (14 + N), unit = int64_t(1) << N;
    std::vector<int32_t> xs;
    // The three runs are 2 * unit + 2 long: up from -lim, from -unit - 1 to unit, and from lim - 2
    // * unit - 2 to lim - 1. Each passes through all remainders of the shift at least twice.
    for (int64_t d = 0; d < 2 * unit + 2; ++d)
        for (int64_t base : {-lim, -unit - 1, lim - 2 * unit - 2})
            xs.push_back(int32_t(base + d));
    // lim / 4096 is a multiple of unit, so it is the added 7 that changes the remainder from one
    // step to the next.
    for (int64_t x = -lim; x < lim; x += lim / 4096 + 7) xs.push_back(int32_t(x));
    xs.push_back(int32_t(lim - 1));
    while (xs.size() % 8) xs.push_back(0);
    for (size_t k = 0; k < xs.size(); k += 8) {
        // every value in every lane: rotate the eight
        for (int r = 0; r < 8; ++r) {
            int32_t in[8];
            for (int i = 0; i < 8; ++i) in[i] = xs[k + (i + r) % 8];
            const int32x4_t a = vld1q_s32(in), b = vld1q_s32(in + 4);
            int16_t want[8], got[8];
            // The reference adds half a unit and shifts, so ties go up: for N = 10, 1536 gives 2
            // and -1536 gives -1.
            vst1q_s16(want, vcombine_s16(vrshrn_n_s32(a, N), vrshrn_n_s32(b, N)));
            vst1q_s16(got, vyn_rshrn_n_s32_x2<N>(a, b));
            for (int i = 0; i < 8; ++i) ASSERT_EQ(got[i], want[i]) << N << ": " << in[i];
        }
    }
}

// A failed ASSERT in the helper returns from that call only, so the remaining shifts are still
// tried. The shift is a template argument because the intrinsics need it as a constant.
TEST(NeonShim, RoundingNarrowPairs) {
    check_rounding_narrow<1>();
    check_rounding_narrow<10>();
    check_rounding_narrow<16>();
}

}  // namespace
