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

inline VectorExp vector_exp(float32x4_t x) {
    using detail::bits_f32;
    x = vminq_f32(x, vdupq_n_f32(bits_f32(detail::kExpHi)));
    x = vmaxq_f32(x, vdupq_n_f32(bits_f32(detail::kExpLo)));
    float32x4_t fx = vfmaq_f32(vdupq_n_f32(0.5f), x, vdupq_n_f32(bits_f32(detail::kLog2e)));
    float32x4_t fl = vcvtq_f32_s32(vcvtq_s32_f32(fx));
    uint32x4_t over = vcgtq_f32(fl, fx);
    fl = vsubq_f32(fl, vreinterpretq_f32_u32(vandq_u32(over, vreinterpretq_u32_f32(vdupq_n_f32(1.0f)))));
    x = vfmsq_f32(x, fl, vdupq_n_f32(bits_f32(detail::kLn2Hi)));
    x = vfmsq_f32(x, fl, vdupq_n_f32(bits_f32(detail::kLn2Lo)));
    float32x4_t p = vdupq_n_f32(bits_f32(detail::kExpPoly[0]));
    for (int i = 1; i < 6; ++i) p = vfmaq_f32(vdupq_n_f32(bits_f32(detail::kExpPoly[i])), p, x);
    p = vfmaq_f32(x, p, vmulq_f32(x, x));
    p = vaddq_f32(p, vdupq_n_f32(1.0f));
    // unsigned lanes: the shift of a negative n wraps as the scalar form's
    // (n = -127 gives the bits of +0)
    uint32x4_t e = vaddq_u32(vshlq_n_u32(vreinterpretq_u32_s32(vcvtq_s32_f32(fl)), 23),
                             vdupq_n_u32(0x3F800000u));
    return {p, vreinterpretq_f32_u32(e)};
}

// Four-lane single-precision exponential: p x 2^n, rounded once.
inline float32x4_t exp_approx(float32x4_t t) {
    VectorExp e = vector_exp(t);
    return vmulq_f32(e.p, e.pow2n);
}

}  // namespace arm_common
}  // namespace dnn
