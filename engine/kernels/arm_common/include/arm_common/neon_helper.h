#pragma once
// Vector forms of the shared elementwise helpers; kernel code only.
#include "arm_common/elemwise_helper.h"
#include "arm_common/neon.h"

namespace dnn {
namespace arm_common {

// The four-lane exponential (Cephes-style polynomial) as its polynomial p
// and its power of two 2^n, so that a caller can fuse the final product.
struct VectorExp {
    float32x4_t p, pow2n;
};

// min(x, hi) then max(x, lo) as FMIN and FMAX give them for bounds that are
// numbers other than zero: x clamped, a NaN quieted. The x86 min and max
// return their second operand for a NaN, so x passes through and only the
// quiet bit is missing (the general shims check for signed zeros and NaN
// order, at four times the cost).
inline float32x4_t clamp_to(float32x4_t x, float lo, float hi) {
#if defined(__aarch64__)
    return vmaxq_f32(vminq_f32(x, vdupq_n_f32(hi)), vdupq_n_f32(lo));
#else
    __m128 v = simde_float32x4_to_m128(x);
    v = _mm_max_ps(_mm_set1_ps(lo), _mm_min_ps(_mm_set1_ps(hi), v));
    __m128 nan = _mm_cmpunord_ps(v, v);
    v = _mm_or_ps(v, _mm_and_ps(nan, _mm_castsi128_ps(_mm_set1_epi32(0x00400000))));
    return simde_float32x4_from_m128(v);
#endif
}

inline VectorExp vector_exp(float32x4_t x) {
    using detail::bits_f32;
    x = clamp_to(x, bits_f32(detail::kExpLo), bits_f32(detail::kExpHi));
    float32x4_t fx = vfmaq_f32(vdupq_n_f32(0.5f), x, vdupq_n_f32(bits_f32(detail::kLog2e)));
    // floor(fx), as the truncation less one where it lies above: fx is never
    // -0 (an exact zero sum of x log2e and 0.5 is +0). A NaN gives 0, as the
    // conversion did, so that x's NaN is the only one in the later steps.
    float32x4_t fl = vreinterpretq_f32_u32(
            vandq_u32(vreinterpretq_u32_f32(vrndmq_f32(fx)), vceqq_f32(fx, fx)));
    x = vfmsq_f32(x, fl, vdupq_n_f32(bits_f32(detail::kLn2Hi)));
    x = vfmsq_f32(x, fl, vdupq_n_f32(bits_f32(detail::kLn2Lo)));
    float32x4_t p = vdupq_n_f32(bits_f32(detail::kExpPoly[0]));
    for (int i = 1; i < 6; ++i) p = vfmaq_f32(vdupq_n_f32(bits_f32(detail::kExpPoly[i])), p, x);
    p = vfmaq_f32(x, p, vmulq_f32(x, x));
    p = vaddq_f32(p, vdupq_n_f32(1.0f));
    // unsigned lanes: the shift of a negative n wraps as the scalar form's
    // (n = -127 gives the bits of +0). n + 1.5 * 2^23 is exact for these
    // small integers and holds n in its low bits; the rest of its bits
    // (0x4B400000, a multiple of 2^9) leave the shift.
    uint32x4_t n = vreinterpretq_u32_f32(vaddq_f32(fl, vdupq_n_f32(12582912.0f)));
    uint32x4_t e = vaddq_u32(vshlq_n_u32(n, 23), vdupq_n_u32(0x3F800000u));
    return {p, vreinterpretq_f32_u32(e)};
}

// Four-lane single-precision exponential: p x 2^n, rounded once.
inline float32x4_t exp_approx(float32x4_t t) {
    VectorExp e = vector_exp(t);
    return vmulq_f32(e.p, e.pow2n);
}

}  // namespace arm_common
}  // namespace dnn
