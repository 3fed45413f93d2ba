#pragma once
// What the int8 and quint8 GEMM output stages compute alike: the scales of
// the parameter records, the float32 value before rounding in its
// specified order (the bias by one fused multiply-add; H_SWISH's products
// each rounded), and the checks of a whole reduction.
//
// The functions have internal linkage: the dot-product files are built for
// a later architecture level, and their copies must never stand in for the
// ones the other families run.
#include <cstddef>

#include "arm_common/neon.h"
#include "dnn/errors.h"

namespace dnn {
namespace aarch64 {

enum class QuantNonline { IDENTITY, RELU, H_SWISH };

namespace {

// The float nearest to one sixth, bit pattern 0x3E2AAAAB.
constexpr float kOneSixth = 0.16666667163372039794921875f;

// (x x clamp(x + 3, 0, 6)) x (1/6), min before max.
inline float32x4_t hswish(float32x4_t x) {
    float32x4_t t = vaddq_f32(x, vdupq_n_f32(3.f));
    t = vminq_f32(t, vdupq_n_f32(6.f));
    t = vmaxq_f32(t, vdupq_n_f32(0.f));
    return vmulq_f32(vmulq_f32(x, t), vdupq_n_f32(kOneSixth));
}

// The scale fields of a parameter record (without bias: scale, acc_scale,
// inv_dst_scale and their lanes; with bias: the _acc and _bias pairs) from
// the scales of A, B and C: scale is one division of sA x sB by sC.
template <bool kBias, class Params>
void set_output_scales(Params& p, float sa, float sb, float sc) {
    float acc_scale = sa * sb, inv = 1.f / sc, scale = acc_scale / sc;
    p.inv_dst_scale = inv;
    p.inv_dst_scale_v = vdupq_n_f32(inv);
    if constexpr (kBias) {
        p.scale_acc = p.scale_bias = scale;
        p.scale_acc_v = p.scale_bias_v = vdupq_n_f32(scale);
        p.acc_scale_acc = p.acc_scale_bias = acc_scale;
        p.acc_scale_acc_v = p.acc_scale_bias_v = vdupq_n_f32(acc_scale);
    } else {
        p.scale = scale;
        p.scale_v = vdupq_n_f32(scale);
        p.acc_scale = acc_scale;
        p.acc_scale_v = vdupq_n_f32(acc_scale);
    }
}

// The row's bias in float32 lanes (zeros without bias; never read then).
template <bool kBias>
inline float32x4_t bias_lanes(const int32_t* bias, size_t r) {
    if constexpr (kBias) return vcvtq_f32_s32(vdupq_n_s32(bias[r]));
    (void)bias;
    (void)r;
    return vdupq_n_f32(0.f);
}

// The value before rounding of four sums of one row, in output units.
template <bool kBias, QuantNonline kMode, class Params>
inline float32x4_t value_before_rounding(const Params& p, int32x4_t sums, float32x4_t b) {
    float32x4_t acc = vcvtq_f32_s32(sums);
    if constexpr (kBias) {
        if constexpr (kMode == QuantNonline::H_SWISH) {
            float32x4_t x = vfmaq_f32(vmulq_f32(b, p.acc_scale_bias_v), acc, p.acc_scale_acc_v);
            return vmulq_f32(hswish(x), p.inv_dst_scale_v);
        }
        float32x4_t y = vfmaq_f32(vmulq_f32(b, p.scale_bias_v), acc, p.scale_acc_v);
        if constexpr (kMode == QuantNonline::RELU) y = vmaxq_f32(y, vdupq_n_f32(0.f));
        return y;
    } else {
        (void)b;
        if constexpr (kMode == QuantNonline::H_SWISH)
            return vmulq_f32(hswish(vmulq_f32(acc, p.acc_scale_v)), p.inv_dst_scale_v);
        float32x4_t y = vmulq_f32(acc, p.scale_v);
        if constexpr (kMode == QuantNonline::RELU) y = vmaxq_f32(y, vdupq_n_f32(0.f));
        return y;
    }
}

// The requantizing body checks of every entry, after the dtypes: the whole
// reduction in one call, and at least one depth step.
inline void check_whole_reduction(bool is_first_k, size_t K) {
    dnn_assert_expr("is_first_k", is_first_k);
    dnn_assert_expr("K > 0", K > 0);
}

}  // namespace
}  // namespace aarch64
}  // namespace dnn

// The six entries of a family over its body template `body<kBias, kMode>`;
// T is the element type of the packed operands and of C.
#define VYN_QUANT_ENTRY(name, body, T, bias, mode)                                          \
    void name(const GemmStrategy* s, const T* a, const T* b, size_t M, size_t N, size_t K,  \
              T* C, size_t LDC, bool first, const int32_t* bias_ptr, int32_t* ws) {         \
        body<bias, QuantNonline::mode>(*s, a, b, M, N, K, C, LDC, first, bias_ptr, ws);     \
    }
#define VYN_QUANT_ENTRIES(prefix, body, T)                           \
    VYN_QUANT_ENTRY(prefix##identity, body, T, false, IDENTITY)      \
    VYN_QUANT_ENTRY(prefix##relu, body, T, false, RELU)              \
    VYN_QUANT_ENTRY(prefix##hswish, body, T, false, H_SWISH)         \
    VYN_QUANT_ENTRY(prefix##bias_identity, body, T, true, IDENTITY)  \
    VYN_QUANT_ENTRY(prefix##bias_relu, body, T, true, RELU)          \
    VYN_QUANT_ENTRY(prefix##bias_hswish, body, T, true, H_SWISH)
