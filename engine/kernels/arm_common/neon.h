#pragma once
// The one include of the NEON intrinsics for every kernel.
//
// On aarch64 this is <arm_neon.h>. Elsewhere SIMDe maps the intrinsics onto
// the host's vector unit; the intrinsics that SIMDe lacks, or computes
// otherwise than the architecture does, are defined below from the
// architecture's own definitions, so that both builds give the same bits.
// Kernel code is built with -ffp-contract=off; every fused multiply-add is
// written out.
#if defined(__aarch64__)

#include <arm_neon.h>

#else

#if !defined(__FMA__) || !defined(__AVX2__)
#error "NEON kernels on x86 need -mavx2 -mfma: SIMDe lowers vfmaq_f32 to a fused multiply-add only then"
#endif

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vyn_neon_shim {

inline uint32_t f32_bits(float x) {
    uint32_t u;
    std::memcpy(&u, &x, sizeof(u));
    return u;
}

inline float bits_f32(uint32_t u) {
    float x;
    std::memcpy(&x, &u, sizeof(x));
    return x;
}

inline float quiet(float x) { return bits_f32(f32_bits(x) | 0x00400000u); }

// Float to int32 as FCVT*S does: saturating, NaN giving 0. x is integral.
inline int32_t sat_s32(float x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483648.0f) return INT32_MAX;
    if (x < -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(x);
}

// Halves away from zero, independent of the current rounding mode.
inline float round_away(float x) { return std::round(x); }

// Halves to even, independent of the current rounding mode.
inline float round_even(float x) {
    if (!std::isfinite(x) || std::fabs(x) >= 8388608.0f) return x;
    float t = std::trunc(x);
    float d = std::fabs(x - t);  // exact
    if (d > 0.5f || (d == 0.5f && std::fmod(t, 2.0f) != 0.0f)) t += std::copysign(1.0f, x);
    return t == 0.0f ? std::copysign(0.0f, x) : t;
}

// RecipEstimate of the architecture: a in [256, 512).
inline uint32_t recip_estimate(uint32_t a) {
    a = a * 2 + 1;
    uint32_t b = (1u << 19) / a;
    return (b + 1) / 2;
}

// FRECPE, single precision, FPCR.FZ and .DN clear, round to nearest.
inline float recpe(float x) {
    uint32_t u = f32_bits(x);
    uint32_t sign = u & 0x80000000u;
    int32_t exp = static_cast<int32_t>((u >> 23) & 0xff);
    uint64_t frac = static_cast<uint64_t>(u & 0x7fffff) << 29;  // 52-bit fraction
    if (std::isnan(x)) return quiet(x);
    if (std::isinf(x)) return bits_f32(sign);
    if ((u & 0x7fffffffu) == 0) return bits_f32(sign | 0x7f800000u);
    if (std::fabs(x) < 0x1p-128f) return bits_f32(sign | 0x7f800000u);  // overflows
    if (exp == 0) {
        if (((frac >> 51) & 1) == 0) {
            exp = -1;
            frac = (frac << 2) & ((uint64_t(1) << 52) - 1);
        } else {
            frac = (frac << 1) & ((uint64_t(1) << 52) - 1);
        }
    }
    uint32_t scaled = 0x100u | static_cast<uint32_t>((frac >> 44) & 0xff);
    int32_t result_exp = 253 - exp;
    uint32_t estimate = recip_estimate(scaled);
    frac = static_cast<uint64_t>(estimate & 0xff) << 44;
    if (result_exp == 0) {
        frac = (uint64_t(1) << 51) | (frac >> 1);
    } else if (result_exp == -1) {
        frac = (uint64_t(1) << 50) | (frac >> 2);
        result_exp = 0;
    }
    return bits_f32(sign | (static_cast<uint32_t>(result_exp) & 0xff) << 23 |
                    static_cast<uint32_t>(frac >> 29));
}

// RecipSqrtEstimate of the architecture: a in [128, 512).
inline uint32_t rsqrt_estimate(uint32_t a) {
    if (a < 256) {
        a = a * 2 + 1;
    } else {
        a = (a >> 1) << 1;
        a = (a + 1) * 2;
    }
    uint32_t b = 512;
    while (uint64_t(a) * (b + 1) * (b + 1) < (uint64_t(1) << 28)) ++b;
    return (b + 1) / 2;
}

// FRSQRTE, single precision, FPCR.FZ and .DN clear.
inline float rsqrte(float x) {
    uint32_t u = f32_bits(x);
    uint32_t sign = u & 0x80000000u;
    if (std::isnan(x)) return quiet(x);
    if ((u & 0x7fffffffu) == 0) return bits_f32(sign | 0x7f800000u);
    if (sign) return bits_f32(0x7fc00000u);
    if (std::isinf(x)) return 0.0f;
    int32_t exp = static_cast<int32_t>((u >> 23) & 0xff);
    uint64_t frac = static_cast<uint64_t>(u & 0x7fffff) << 29;
    const uint64_t mask = (uint64_t(1) << 52) - 1;
    if (exp == 0) {
        while (((frac >> 51) & 1) == 0) {
            frac = (frac << 1) & mask;
            --exp;
        }
        frac = (frac << 1) & mask;
    }
    uint32_t scaled = (exp & 1) == 0 ? (0x100u | static_cast<uint32_t>((frac >> 44) & 0xff))
                                     : (0x80u | static_cast<uint32_t>((frac >> 45) & 0x7f));
    int32_t result_exp = (380 - exp) / 2;
    uint32_t estimate = rsqrt_estimate(scaled);
    return bits_f32(sign | (static_cast<uint32_t>(result_exp) & 0xff) << 23 |
                    (estimate & 0xff) << 15);
}

// FRECPS / FRSQRTS: the first operand is negated before NaNs are looked at.
inline float step_nan(float a, float b, float* out) {
    if (std::isnan(a) || std::isnan(b)) {
        float na = bits_f32(f32_bits(a) ^ 0x80000000u);
        bool sa = std::isnan(a) && !(f32_bits(a) & 0x00400000u);
        bool sb = std::isnan(b) && !(f32_bits(b) & 0x00400000u);
        if (sa) *out = quiet(na);
        else if (sb) *out = quiet(b);
        else if (std::isnan(a)) *out = na;
        else *out = b;
        return true;
    }
    return false;
}

inline float recps(float a, float b) {
    float r;
    if (step_nan(a, b, &r)) return r;
    if ((std::isinf(a) && b == 0.0f) || (a == 0.0f && std::isinf(b))) return 2.0f;
    return std::fma(-a, b, 2.0f);
}

inline float rsqrts(float a, float b) {
    float r;
    if (step_nan(a, b, &r)) return r;
    if ((std::isinf(a) && b == 0.0f) || (a == 0.0f && std::isinf(b))) return 1.5f;
    // (3 - a*b) / 2 with one rounding. Rounding the fused sum and halving
    // it is exact, as the sum is never below the normal range, unless the
    // sum overflows while its half does not: then halve the larger factor
    // first, which is exact as it is at least 2^64.
    float sum = std::fma(-a, b, 3.0f);
    if (!std::isinf(sum)) return sum * 0.5f;
    if (std::fabs(a) >= std::fabs(b)) return std::fma(-(a * 0.5f), b, 1.5f);
    return std::fma(-a, b * 0.5f, 1.5f);
}

template <typename F>
inline float32x4_t map_f32(float32x4_t a, F f) {
    float v[4];
    vst1q_f32(v, a);
    for (float& x : v) x = f(x);
    return vld1q_f32(v);
}

template <typename F>
inline float32x4_t map2_f32(float32x4_t a, float32x4_t b, F f) {
    float va[4], vb[4];
    vst1q_f32(va, a);
    vst1q_f32(vb, b);
    for (int i = 0; i < 4; ++i) va[i] = f(va[i], vb[i]);
    return vld1q_f32(va);
}

template <typename F>
inline int32x4_t cvt_s32(float32x4_t a, F f) {
    float v[4];
    int32_t r[4];
    vst1q_f32(v, a);
    for (int i = 0; i < 4; ++i) r[i] = sat_s32(f(v[i]));
    return vld1q_s32(r);
}

}  // namespace vyn_neon_shim

// Missing in SIMDe.
inline int32x4_t vcvtaq_s32_f32(float32x4_t a) {
    return vyn_neon_shim::cvt_s32(a, vyn_neon_shim::round_away);
}
inline int32x4_t vcvtnq_s32_f32(float32x4_t a) {
    return vyn_neon_shim::cvt_s32(a, vyn_neon_shim::round_even);
}
inline float32x4_t vrndaq_f32(float32x4_t a) {
    return vyn_neon_shim::map_f32(a, vyn_neon_shim::round_away);
}
inline float32x4_t vfmsq_f32(float32x4_t a, float32x4_t b, float32x4_t c) {
    // a - b*c with one rounding is exactly fma(-b, c, a)
    return vfmaq_f32(a, vnegq_f32(b), c);
}
inline float32x4_t vdivq_f32(float32x4_t a, float32x4_t b) {
    return vyn_neon_shim::map2_f32(a, b, [](float x, float y) { return x / y; });
}
// Double lanes, on the host's own vector unit: FRINTA (halves away from
// zero), FCVTAS (saturating, NaN giving 0) and FDIV.
namespace vyn_neon_shim {
template <typename To, typename From>
inline To same_bits(const From& v) {
    static_assert(sizeof(To) == sizeof(From), "a 128-bit register");
    To r;
    std::memcpy(&r, &v, sizeof(r));
    return r;
}
// trunc(x + copysign(0.5 - 2^-54, x)) is x rounded half away from zero for
// every double: below a half the sum stays under the next integer, from a
// half on it reaches it, and integral values stay as they are.
inline __m128d round_away_pd(__m128d x) {
    const __m128d sign = _mm_set1_pd(-0.0), almost_half = _mm_set1_pd(0.49999999999999994);
    __m128d sum = _mm_add_pd(x, _mm_or_pd(_mm_and_pd(x, sign), almost_half));
    return _mm_round_pd(sum, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}
}  // namespace vyn_neon_shim
inline float64x2_t vrndaq_f64(float64x2_t a) {
    using namespace vyn_neon_shim;
    return same_bits<float64x2_t>(round_away_pd(same_bits<__m128d>(a)));
}
inline int64x2_t vcvtaq_s64_f64(float64x2_t a) {
    using namespace vyn_neon_shim;
    __m128d t = round_away_pd(same_bits<__m128d>(a));
    // below 2^51 the low bits of t + 1.5 * 2^52 are t in two's complement
    const __m128d magic = _mm_set1_pd(6755399441055744.0);
    const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(INT64_MAX));
    __m128d small = _mm_cmplt_pd(_mm_and_pd(t, abs_mask), _mm_set1_pd(2251799813685248.0));
    if (_mm_movemask_pd(small) == 3)
        return same_bits<int64x2_t>(_mm_sub_epi64(_mm_castpd_si128(_mm_add_pd(t, magic)),
                                                  _mm_castpd_si128(magic)));
    // cvttsd gives INT64_MIN out of range and for NaN
    __m128i r = _mm_set_epi64x(_mm_cvttsd_si64(_mm_unpackhi_pd(t, t)), _mm_cvttsd_si64(t));
    __m128i big = _mm_castpd_si128(_mm_cmpge_pd(t, _mm_set1_pd(9223372036854775808.0)));
    r = _mm_blendv_epi8(r, _mm_set1_epi64x(INT64_MAX), big);
    r = _mm_andnot_si128(_mm_castpd_si128(_mm_cmpunord_pd(t, t)), r);
    return same_bits<int64x2_t>(r);
}
inline float64x2_t vdivq_f64(float64x2_t a, float64x2_t b) {
    using namespace vyn_neon_shim;
    return same_bits<float64x2_t>(_mm_div_pd(same_bits<__m128d>(a), same_bits<__m128d>(b)));
}
inline void vst1q_u8_x2(uint8_t* ptr, uint8x16x2_t v) {
    vst1q_u8(ptr, v.val[0]);
    vst1q_u8(ptr + 16, v.val[1]);
}
inline void vst1q_f32_x2(float* ptr, float32x4x2_t v) {
    vst1q_f32(ptr, v.val[0]);
    vst1q_f32(ptr + 4, v.val[1]);
}

// SIMDe computes these otherwise than the architecture.
#undef vrecpeq_f32
#undef vrecpsq_f32
#undef vrsqrteq_f32
#undef vrsqrtsq_f32
#define vrecpeq_f32(a) vyn_neon_shim_vrecpeq_f32(a)
#define vrecpsq_f32(a, b) vyn_neon_shim_vrecpsq_f32(a, b)
#define vrsqrteq_f32(a) vyn_neon_shim_vrsqrteq_f32(a)
#define vrsqrtsq_f32(a, b) vyn_neon_shim_vrsqrtsq_f32(a, b)
inline float32x4_t vyn_neon_shim_vrecpeq_f32(float32x4_t a) {
    return vyn_neon_shim::map_f32(a, vyn_neon_shim::recpe);
}
inline float32x4_t vyn_neon_shim_vrecpsq_f32(float32x4_t a, float32x4_t b) {
    return vyn_neon_shim::map2_f32(a, b, vyn_neon_shim::recps);
}
inline float32x4_t vyn_neon_shim_vrsqrteq_f32(float32x4_t a) {
    return vyn_neon_shim::map_f32(a, vyn_neon_shim::rsqrte);
}
inline float32x4_t vyn_neon_shim_vrsqrtsq_f32(float32x4_t a, float32x4_t b) {
    return vyn_neon_shim::map2_f32(a, b, vyn_neon_shim::rsqrts);
}

// SIMDe's SSSE3 form gives INT_MIN instead of the saturated INT_MAX for
// INT_MIN * INT_MIN.
#undef vqrdmulhq_s16
#undef vqrdmulhq_s32
inline int16x8_t vqrdmulhq_s16(int16x8_t a, int16x8_t b) {
    using namespace vyn_neon_shim;
    // PMULHRSW rounds alike; only -32768 * -32768 wraps to -32768, which no
    // other product gives
    __m128i r = _mm_mulhrs_epi16(same_bits<__m128i>(a), same_bits<__m128i>(b));
    return same_bits<int16x8_t>(_mm_xor_si128(r, _mm_cmpeq_epi16(r, _mm_set1_epi16(INT16_MIN))));
}
inline int32x4_t vqrdmulhq_s32(int32x4_t a, int32x4_t b) {
    int32_t va[4], vb[4];
    vst1q_s32(va, a);
    vst1q_s32(vb, b);
    for (int i = 0; i < 4; ++i) {
        if (va[i] == INT32_MIN && vb[i] == INT32_MIN) {
            va[i] = INT32_MAX;
            continue;
        }
        int64_t p = int64_t(va[i]) * int64_t(vb[i]);
        va[i] = static_cast<int32_t>((p + (int64_t(1) << 30)) >> 31);
    }
    return vld1q_s32(va);
}

// SIMDe adds the rounding constant in the lane width, so INT_MAX shifted
// right by one with rounding wraps negative; SRSHL rounds without overflow.
namespace vyn_neon_shim {
template <typename T>
inline T rshl(T x, int8_t shift) {
    constexpr int kBits = int(sizeof(T) * 8);
    if (shift >= 0) {
        if (shift >= kBits) return 0;
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<U>(static_cast<U>(x) << shift));
    }
    int s = -int(shift);
    if (s > kBits) return 0;
    return static_cast<T>((int64_t(x) + (int64_t(1) << (s - 1))) >> s);
}
}  // namespace vyn_neon_shim
#undef vrshlq_s8
#undef vrshlq_s16
#undef vrshlq_s32
inline int8x16_t vrshlq_s8(int8x16_t a, int8x16_t b) {
    int8_t va[16], vb[16];
    vst1q_s8(va, a);
    vst1q_s8(vb, b);
    for (int i = 0; i < 16; ++i) va[i] = vyn_neon_shim::rshl(va[i], vb[i]);
    return vld1q_s8(va);
}
inline int16x8_t vrshlq_s16(int16x8_t a, int16x8_t b) {
    int16_t va[8], vb[8];
    vst1q_s16(va, a);
    vst1q_s16(vb, b);
    for (int i = 0; i < 8; ++i) va[i] = vyn_neon_shim::rshl(va[i], static_cast<int8_t>(vb[i]));
    return vld1q_s16(va);
}
inline int32x4_t vrshlq_s32(int32x4_t a, int32x4_t b) {
    int32_t va[4], vb[4];
    vst1q_s32(va, a);
    vst1q_s32(vb, b);
    for (int i = 0; i < 4; ++i) va[i] = vyn_neon_shim::rshl(va[i], static_cast<int8_t>(vb[i]));
    return vld1q_s32(va);
}

namespace vyn_neon_shim {
// The NaN that FMAX and FMIN return where an operand is a NaN: a signalling
// NaN of the first operand, then one of the second, then the first quiet
// one, then the second; quieted. All ones in the mask where either is a NaN.
inline float32x4_t pick_nan(float32x4_t a, float32x4_t b, uint32x4_t* any_nan) {
    uint32x4_t ua = vreinterpretq_u32_f32(a), ub = vreinterpretq_u32_f32(b);
    uint32x4_t quiet_bit = vdupq_n_u32(0x00400000u);
    uint32x4_t a_nan = vmvnq_u32(vceqq_f32(a, a)), b_nan = vmvnq_u32(vceqq_f32(b, b));
    uint32x4_t a_snan = vandq_u32(a_nan, vceqq_u32(vandq_u32(ua, quiet_bit), vdupq_n_u32(0)));
    uint32x4_t b_snan = vandq_u32(b_nan, vceqq_u32(vandq_u32(ub, quiet_bit), vdupq_n_u32(0)));
    uint32x4_t take_b = vorrq_u32(vbicq_u32(b_snan, a_snan), vmvnq_u32(a_nan));
    *any_nan = vorrq_u32(a_nan, b_nan);
    return vreinterpretq_f32_u32(vorrq_u32(vbslq_u32(take_b, ub, ua), quiet_bit));
}
}  // namespace vyn_neon_shim

// SIMDe returns the second operand for equal zeros and does not pick the NaN
// as the architecture does; FMAX gives +0 and FMIN -0 for a pair of zeros of
// opposite signs.
#undef vmaxq_f32
#undef vminq_f32
inline float32x4_t vmaxq_f32(float32x4_t a, float32x4_t b) {
    uint32x4_t eq = vceqq_f32(a, b);
    uint32x4_t both = vandq_u32(vreinterpretq_u32_f32(a), vreinterpretq_u32_f32(b));
    uint32x4_t any_nan;
    float32x4_t nan = vyn_neon_shim::pick_nan(a, b, &any_nan);
    float32x4_t r = vbslq_f32(eq, vreinterpretq_f32_u32(both), simde_vmaxq_f32(a, b));
    return vbslq_f32(any_nan, nan, r);
}
inline float32x4_t vminq_f32(float32x4_t a, float32x4_t b) {
    uint32x4_t eq = vceqq_f32(a, b);
    uint32x4_t either = vorrq_u32(vreinterpretq_u32_f32(a), vreinterpretq_u32_f32(b));
    uint32x4_t any_nan;
    float32x4_t nan = vyn_neon_shim::pick_nan(a, b, &any_nan);
    float32x4_t r = vbslq_f32(eq, vreinterpretq_f32_u32(either), simde_vminq_f32(a, b));
    return vbslq_f32(any_nan, nan, r);
}

// SIMDe's maximum number gives the second operand for equal zeros and lets
// a signalling NaN give way to the number; FMAXNM gives +0 for a pair of
// zeros of opposite signs, and a NaN (pick_nan) where an operand signals or
// both are NaNs. Only a single quiet NaN gives way to the number.
#undef vmaxnmq_f32
inline float32x4_t vmaxnmq_f32(float32x4_t a, float32x4_t b) {
    uint32x4_t eq = vceqq_f32(a, b);
    uint32x4_t ua = vreinterpretq_u32_f32(a), ub = vreinterpretq_u32_f32(b);
    uint32x4_t both = vandq_u32(ua, ub);
    uint32x4_t any_nan;
    float32x4_t nan = vyn_neon_shim::pick_nan(a, b, &any_nan);
    uint32x4_t quiet_bit = vdupq_n_u32(0x00400000u);
    uint32x4_t a_nan = vmvnq_u32(vceqq_f32(a, a)), b_nan = vmvnq_u32(vceqq_f32(b, b));
    uint32x4_t a_snan = vandq_u32(a_nan, vceqq_u32(vandq_u32(ua, quiet_bit), vdupq_n_u32(0)));
    uint32x4_t b_snan = vandq_u32(b_nan, vceqq_u32(vandq_u32(ub, quiet_bit), vdupq_n_u32(0)));
    uint32x4_t take_nan = vorrq_u32(vorrq_u32(a_snan, b_snan), vandq_u32(a_nan, b_nan));
    float32x4_t r = vbslq_f32(eq, vreinterpretq_f32_u32(both), simde_vmaxnmq_f32(a, b));
    return vbslq_f32(take_nan, nan, r);
}

// SIMDe computes the 64-bit and the by-lane fused multiply-adds as a product
// and a sum, rounding twice; FMLA rounds once.
#undef vfma_f32
#undef vfma_n_f32
#undef vfma_lane_f32
#undef vfma_laneq_f32
#undef vfmaq_lane_f32
#undef vfmaq_laneq_f32
inline float32x2_t vfma_f32(float32x2_t a, float32x2_t b, float32x2_t c) {
    return vget_low_f32(vfmaq_f32(vcombine_f32(a, a), vcombine_f32(b, b), vcombine_f32(c, c)));
}
inline float32x2_t vfma_n_f32(float32x2_t a, float32x2_t b, float c) {
    return vfma_f32(a, b, vdup_n_f32(c));
}
#define vfma_lane_f32(a, b, v, lane) vfma_f32((a), (b), vdup_lane_f32((v), (lane)))
#define vfma_laneq_f32(a, b, v, lane) vfma_f32((a), (b), vdup_laneq_f32((v), (lane)))
#define vfmaq_lane_f32(a, b, v, lane) vfmaq_f32((a), (b), vdupq_lane_f32((v), (lane)))
#define vfmaq_laneq_f32(a, b, v, lane) vfmaq_f32((a), (b), vdupq_laneq_f32((v), (lane)))

// SDOT and UDOT. SIMDe's portable SDOT adds in signed 32-bit arithmetic,
// whose overflow C++ leaves undefined, and its UDOT is slow; the
// instructions wrap. Each lane of r gains the 4-term dot product of its 4
// bytes of a with the matching 4 bytes of b, modulo 2^32: the bytes widened
// to 16 bits (signed or unsigned), the pair sums of their products are exact
// in signed 32 bits, the rest wraps.
namespace vyn_neon_shim {
inline __m128i dot4(__m128i r, __m256i a16, __m256i b16) {
    __m256i pairs = _mm256_madd_epi16(a16, b16);
    __m128i sums = _mm_hadd_epi32(_mm256_castsi256_si128(pairs),
                                  _mm256_extracti128_si256(pairs, 1));
    return _mm_add_epi32(r, sums);
}
inline int32x4_t sdot(int32x4_t r, int8x16_t a, int8x16_t b) {
    return simde_int32x4_from_m128i(dot4(simde_int32x4_to_m128i(r),
                                         _mm256_cvtepi8_epi16(simde_int8x16_to_m128i(a)),
                                         _mm256_cvtepi8_epi16(simde_int8x16_to_m128i(b))));
}
inline uint32x4_t udot(uint32x4_t r, uint8x16_t a, uint8x16_t b) {
    return simde_uint32x4_from_m128i(dot4(simde_uint32x4_to_m128i(r),
                                          _mm256_cvtepu8_epi16(simde_uint8x16_to_m128i(a)),
                                          _mm256_cvtepu8_epi16(simde_uint8x16_to_m128i(b))));
}
}  // namespace vyn_neon_shim
#undef vdotq_s32
#undef vdotq_laneq_s32
#undef vdotq_u32
#undef vdotq_laneq_u32
#define vdotq_s32(r, a, b) vyn_neon_shim::sdot((r), (a), (b))
#define vdotq_laneq_s32(r, a, b, lane) \
    vyn_neon_shim::sdot((r), (a),      \
                        vreinterpretq_s8_s32(vdupq_laneq_s32(vreinterpretq_s32_s8(b), (lane))))
#define vdotq_u32(r, a, b) vyn_neon_shim::udot((r), (a), (b))
#define vdotq_laneq_u32(r, a, b, lane) \
    vyn_neon_shim::udot((r), (a),      \
                        vreinterpretq_u8_u32(vdupq_laneq_u32(vreinterpretq_u32_u8(b), (lane))))

// Missing in SIMDe: SMLAL2 by element, the high half of b times one lane.
#define vmlal_high_laneq_s16(a, b, v, lane) vmlal_laneq_s16((a), vget_high_s16(b), (v), (lane))

// vcombine_s32(vqmovn_s64(vcvtaq_s64_f64(lo)), vqmovn_s64(vcvtaq_s64_f64(hi)))
// in one step: the conversions and saturating narrows emulated apart cost
// several times the plain conversion.
inline int32x4_t vyn_qmovn_cvtaq_s64_f64_x2(float64x2_t lo, float64x2_t hi) {
    using namespace vyn_neon_shim;
    __m128d t0 = round_away_pd(same_bits<__m128d>(lo)), t1 = round_away_pd(same_bits<__m128d>(hi));
    // exact within the int32 range; INT32_MIN beyond it and for NaN
    __m128i r = _mm_unpacklo_epi64(_mm_cvttpd_epi32(t0), _mm_cvttpd_epi32(t1));
    if (!_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(r, _mm_set1_epi32(INT32_MIN)))))
        return same_bits<int32x4_t>(r);
    // the 64-bit masks of both as four 32-bit lanes
    auto lanes = [](__m128d m0, __m128d m1) {
        return _mm_castps_si128(
                _mm_shuffle_ps(_mm_castpd_ps(m0), _mm_castpd_ps(m1), _MM_SHUFFLE(2, 0, 2, 0)));
    };
    const __m128d top = _mm_set1_pd(2147483648.0);
    __m128i over = lanes(_mm_cmpge_pd(t0, top), _mm_cmpge_pd(t1, top));
    __m128i nan = lanes(_mm_cmpunord_pd(t0, t0), _mm_cmpunord_pd(t1, t1));
    r = _mm_blendv_epi8(r, _mm_set1_epi32(INT32_MAX), over);
    return same_bits<int32x4_t>(_mm_andnot_si128(nan, r));
}

// vcombine_u8(vqmovun_s16(a), vqmovun_s16(b)) in one step: SIMDe clamps and
// narrows apart.
inline uint8x16_t vyn_qmovun_s16_x2(int16x8_t a, int16x8_t b) {
    using namespace vyn_neon_shim;
    return same_bits<uint8x16_t>(_mm_packus_epi16(same_bits<__m128i>(a), same_bits<__m128i>(b)));
}

// vqrdmulhq_s16 where one operand is never INT16_MIN, so that no product
// saturates: PMULHRSW alone, without the fix-up of the general shim.
inline int16x8_t vyn_qrdmulhq_s16_nomin(int16x8_t a, int16x8_t b) {
    using namespace vyn_neon_shim;
    return same_bits<int16x8_t>(_mm_mulhrs_epi16(same_bits<__m128i>(a), same_bits<__m128i>(b)));
}

// vpaddq_u16(vmull_u8(vget_low_u8(a), vget_low_u8(b)), vmull_high_u8(a, b))
// where every byte of b is below 128 and every pair sum below 2^15: PMADDUBSW,
// which takes b as signed and saturates, then neither matters.
inline uint16x8_t vyn_mull_paddq_u8_small(uint8x16_t a, uint8x16_t b) {
    using namespace vyn_neon_shim;
    return same_bits<uint16x8_t>(
            _mm_maddubs_epi16(same_bits<__m128i>(a), same_bits<__m128i>(b)));
}

// vpaddq_s32(vmull_s16(vget_low_s16(a), vget_low_s16(b)), vmull_high_s16(a, b)):
// PMADDWD, which wraps its one overflowing sum (four INT16_MIN) as ADDP does.
inline int32x4_t vyn_mull_paddq_s16(int16x8_t a, int16x8_t b) {
    using namespace vyn_neon_shim;
    return same_bits<int32x4_t>(_mm_madd_epi16(same_bits<__m128i>(a), same_bits<__m128i>(b)));
}

// vcombine_s16(vrshrn_n_s32(a, N), vrshrn_n_s32(b, N)) for lanes in
// [-2^(14 + N), 2^(14 + N)): x >> (N - 1) then fits int16 unsaturated, and
// PMULHRSW by 2^14 rounds its last bit off as the rounding shift would.
template <int N>
inline int16x8_t vyn_rshrn_n_s32_x2(int32x4_t a, int32x4_t b) {
    static_assert(N >= 1 && N <= 16, "vrshrn_n_s32 shifts by 1 to 16");
    using namespace vyn_neon_shim;
    const __m128i packed = _mm_packs_epi32(_mm_srai_epi32(same_bits<__m128i>(a), N - 1),
                                           _mm_srai_epi32(same_bits<__m128i>(b), N - 1));
    return same_bits<int16x8_t>(_mm_mulhrs_epi16(packed, _mm_set1_epi16(1 << 14)));
}

#endif

// The same on the architecture itself: FCVTAS, SQXTN, SQXTN2; SQXTUN, SQXTUN2;
// SQRDMULH; UMULL, UMULL2, ADDP; SMULL, SMULL2, ADDP; RSHRN, RSHRN2.
#if defined(__aarch64__)
inline int16x8_t vyn_qrdmulhq_s16_nomin(int16x8_t a, int16x8_t b) { return vqrdmulhq_s16(a, b); }
inline int32x4_t vyn_qmovn_cvtaq_s64_f64_x2(float64x2_t lo, float64x2_t hi) {
    return vqmovn_high_s64(vqmovn_s64(vcvtaq_s64_f64(lo)), vcvtaq_s64_f64(hi));
}
inline uint8x16_t vyn_qmovun_s16_x2(int16x8_t a, int16x8_t b) {
    return vqmovun_high_s16(vqmovun_s16(a), b);
}
inline uint16x8_t vyn_mull_paddq_u8_small(uint8x16_t a, uint8x16_t b) {
    return vpaddq_u16(vmull_u8(vget_low_u8(a), vget_low_u8(b)), vmull_high_u8(a, b));
}
inline int32x4_t vyn_mull_paddq_s16(int16x8_t a, int16x8_t b) {
    return vpaddq_s32(vmull_s16(vget_low_s16(a), vget_low_s16(b)), vmull_high_s16(a, b));
}
template <int N>
inline int16x8_t vyn_rshrn_n_s32_x2(int32x4_t a, int32x4_t b) {
    return vrshrn_high_n_s32(vrshrn_n_s32(a, N), b, N);
}
#endif
