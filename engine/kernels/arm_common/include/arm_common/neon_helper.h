#pragma once
// Vector forms of the shared elementwise helpers; kernel code only.
#include "arm_common/elemwise_helper.h"
#include "arm_common/neon.h"

namespace dnn {
namespace arm_common {

// Four-lane single-precision exponential (Cephes-style polynomial).
inline float32x4_t exp_approx(float32x4_t t) {
    using detail::bits_f32;
    t = vminq_f32(t, vdupq_n_f32(bits_f32(detail::kExpHi)));
    t = vmaxq_f32(t, vdupq_n_f32(bits_f32(detail::kExpLo)));
    float32x4_t f = vfmaq_f32(vdupq_n_f32(0.5f), t, vdupq_n_f32(bits_f32(detail::kLog2e)));
    float32x4_t n = vcvtq_f32_s32(vcvtq_s32_f32(f));
    uint32x4_t over = vcgtq_f32(n, f);
    n = vsubq_f32(n, vreinterpretq_f32_u32(vandq_u32(over, vreinterpretq_u32_f32(vdupq_n_f32(1.0f)))));
    float32x4_t r = vfmsq_f32(t, n, vdupq_n_f32(bits_f32(detail::kLn2Hi)));
    r = vfmsq_f32(r, n, vdupq_n_f32(bits_f32(detail::kLn2Lo)));
    float32x4_t p = vdupq_n_f32(bits_f32(detail::kExpPoly[0]));
    for (int i = 1; i < 6; ++i) p = vfmaq_f32(vdupq_n_f32(bits_f32(detail::kExpPoly[i])), p, r);
    float32x4_t u = vfmaq_f32(r, p, vmulq_f32(r, r));
    float32x4_t y = vaddq_f32(u, vdupq_n_f32(1.0f));
    // unsigned lanes: the shift of a negative n wraps as the scalar form's
    uint32x4_t e = vaddq_u32(vshlq_n_u32(vreinterpretq_u32_s32(vcvtq_s32_f32(n)), 23),
                             vdupq_n_u32(0x3F800000u));
    return vmulq_f32(y, vreinterpretq_f32_u32(e));
}

}  // namespace arm_common
}  // namespace dnn
