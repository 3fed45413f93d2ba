/*
 * Does the integer arithmetic on bare pointers, keeping no state and checking no size: counts and
 * shapes have to be valid on entry. Most loops take whole vector blocks while they fit and finish
 * the rest one value at a time, so lengths need not be multiples of a block. Both poolings share
 * one template that walks planes and rows. The fully connected kernel splits output columns and
 * input features into blocks, and that grouping shapes its sums.
 */
#include "sdk/oprs/kernels.h"

#include <algorithm>

#include "neon.h"

namespace sdk {
namespace oprs {

namespace {

// Two's-complement 32-bit arithmetic without signed overflow.
inline int32_t wrap_add(int32_t a, int32_t b) {
    // Unsigned addition is modulo 2^32, so 2147483647 + 1 gives -2147483648, as in the vector
    // lanes; a plain signed sum would be undefined behaviour.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrap_mul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

inline int8_t saturate_i8(int32_t v) {
    return static_cast<int8_t>(std::min(127, std::max(-128, v)));
}

}  // namespace

// An operand of 0x80 flips the top bit and so maps 0..255 onto -128..127: 200 becomes 72.
void xor_kernel(const uint8_t* in, int8_t* out, size_t count, uint8_t operand) {
    const uint8x16_t k = vdupq_n_u8(operand);
    size_t i = 0;
    for (; i + 16 <= count; i += 16)
        vst1q_s8(out + i, vreinterpretq_s8_u8(veorq_u8(vld1q_u8(in + i), k)));
    for (; i < count; ++i) out[i] = static_cast<int8_t>(in[i] ^ operand);
}

void div2_kernel(const uint8_t* in, int8_t* out, size_t count) {
    size_t i = 0;
    for (; i + 16 <= count; i += 16)
        vst1q_s8(out + i, vreinterpretq_s8_u8(vshrq_n_u8(vld1q_u8(in + i), 1)));
    for (; i < count; ++i) out[i] = static_cast<int8_t>(in[i] >> 1);
}

void conv_affine_kernel(const int16_t* in, int32_t* out, size_t batch, size_t channels, size_t hw,
                        const int16_t* scale, const int32_t* bias) {
    for (size_t n = 0; n < batch; ++n) {
        for (size_t c = 0; c < channels; ++c) {
            const size_t base = (n * channels + c) * hw;
            const int16_t* src = in + base;
            int32_t* dst = out + base;
            const int32x4_t b = vdupq_n_s32(bias[c]);
            const int16_t s = scale[c];
            size_t p = 0;
            for (; p + 4 <= hw; p += 4) vst1q_s32(dst + p, vmlal_n_s16(b, vld1_s16(src + p), s));
            // An i16 product is at most 2^30 in magnitude and fits 32 bits, so just the sum with
            // the bias needs wrapping.
            for (; p < hw; ++p) dst[p] = wrap_add(bias[c], int32_t(src[p]) * int32_t(s));
        }
    }
}

void shr_kernel(const int32_t* in, int8_t* out, size_t count, int32_t shift) {
    // The vector shift goes right when its count is negative, and keeps the sign: -5 with shift 1
    // gives -3.
    const int32x4_t k = vdupq_n_s32(-shift);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // Saturating to 16 and then to 8 bits equals one clamp to i8: 70000 >> 1 is 35000, becomes
        // 32767, then 127.
        const int16x4_t lo = vqmovn_s32(vshlq_s32(vld1q_s32(in + i), k));
        const int16x4_t hi = vqmovn_s32(vshlq_s32(vld1q_s32(in + i + 4), k));
        vst1_s8(out + i, vqmovn_s16(vcombine_s16(lo, hi)));
    }
    for (; i < count; ++i) out[i] = saturate_i8(in[i] >> shift);
}

// Both loops apply the lower bound first and the upper last, so a lower above upper yields upper
// for every input.
void hardtanh_kernel(const int8_t* in, int8_t* out, size_t count, int8_t lower, int8_t upper) {
    const int8x16_t lo = vdupq_n_s8(lower), hi = vdupq_n_s8(upper);
    size_t i = 0;
    for (; i + 16 <= count; i += 16) vst1q_s8(out + i, vminq_s8(hi, vmaxq_s8(lo, vld1q_s8(in + i))));
    for (; i < count; ++i) out[i] = std::min(upper, std::max(lower, in[i]));
}

namespace {

// One output row from input rows r0 and r1: 16 input columns per step.
template <bool kMax>
void pool_row(const int8_t* r0, const int8_t* r1, int8_t* dst, size_t ow) {
    size_t x = 0;
    for (; x + 8 <= ow; x += 8) {
        const int8x16_t a = vld1q_s8(r0 + 2 * x), b = vld1q_s8(r1 + 2 * x);
        if (kMax) {
            const int8x16_t m = vmaxq_s8(a, b);
            vst1_s8(dst + x, vpmax_s8(vget_low_s8(m), vget_high_s8(m)));
        } else {
            // Pairs are widened first, as four i8 values can reach -512. The rounding shift adds
            // 2, and the mean is back in i8 range, so narrowing loses nothing: -1, -2, -2, -2 give
            // (-7 + 2) >> 2 = -2.
            const int16x8_t s = vaddq_s16(vpaddlq_s8(a), vpaddlq_s8(b));
            vst1_s8(dst + x, vmovn_s16(vrshrq_n_s16(s, 2)));
        }
    }
    for (; x < ow; ++x) {
        const int8_t a = r0[2 * x], b = r0[2 * x + 1], c = r1[2 * x], d = r1[2 * x + 1];
        if (kMax) {
            dst[x] = std::max(std::max(a, b), std::max(c, d));
        } else {
            dst[x] = static_cast<int8_t>((int32_t(a) + b + c + d + 2) >> 2);
        }
    }
}

template <bool kMax>
void pool2x2(const int8_t* in, int8_t* out, size_t planes, size_t h, size_t w) {
    const size_t oh = h / 2, ow = w / 2;
    for (size_t p = 0; p < planes; ++p) {
        const int8_t* plane = in + p * h * w;
        // Input rows advance by the full w even when it is odd: a 5 x 5 plane gives 2 x 2 outputs
        // from rows and columns 0 to 3.
        for (size_t y = 0; y < oh; ++y)
            pool_row<kMax>(plane + 2 * y * w, plane + (2 * y + 1) * w, out + (p * oh + y) * ow, ow);
    }
}

}  // namespace

void max_pool2x2_kernel(const int8_t* in, int8_t* out, size_t planes, size_t h, size_t w) {
    pool2x2<true>(in, out, planes, h, w);
}

void avg_pool2x2_kernel(const int8_t* in, int8_t* out, size_t planes, size_t h, size_t w) {
    pool2x2<false>(in, out, planes, h, w);
}

void fc_kernel(const int8_t* in, int32_t* out, size_t batch, size_t in_features,
               size_t out_features, const int8_t* weights) {
    // With 10 input and 20 output features, blocks is 16 and groups is 8: columns 16 to 19 take
    // the scalar loop, and in the blocks features 8 and 9 are added singly.
    const size_t blocks = out_features / 8 * 8, groups = in_features / 4 * 4;
    for (size_t n = 0; n < batch; ++n) {
        const int8_t* x = in + n * in_features;
        int32_t* y = out + n * out_features;
        for (size_t j = 0; j < blocks; j += 8) {
            int32x4_t lo = vdupq_n_s32(0), hi = vdupq_n_s32(0);
            const int8_t* w = weights + j;
            size_t k = 0;
            for (; k < groups; k += 4) {
                // four products summed in 16 bits, wrapping
                int16x8_t s = vmull_s8(vdup_n_s8(x[k]), vld1_s8(w + k * out_features));
                s = vmlal_s8(s, vdup_n_s8(x[k + 1]), vld1_s8(w + (k + 1) * out_features));
                s = vmlal_s8(s, vdup_n_s8(x[k + 2]), vld1_s8(w + (k + 2) * out_features));
                s = vmlal_s8(s, vdup_n_s8(x[k + 3]), vld1_s8(w + (k + 3) * out_features));
                // The 16-bit step shows in the result: four products of 127 * 127 = 16129 add to
                // 64516, which wraps to -1020 before it is widened. Regrouping the features would
                // change outputs.
                lo = vaddw_s16(lo, vget_low_s16(s));
                hi = vaddw_s16(hi, vget_high_s16(s));
            }
            // A single product is at most 16384 in magnitude, so each leftover feature is widened
            // without wrapping.
            for (; k < in_features; ++k) {
                const int16x8_t p = vmull_s8(vdup_n_s8(x[k]), vld1_s8(w + k * out_features));
                lo = vaddw_s16(lo, vget_low_s16(p));
                hi = vaddw_s16(hi, vget_high_s16(p));
            }
            vst1q_s32(y + j, lo);
            vst1q_s32(y + j + 4, hi);
        }
        for (size_t j = blocks; j < out_features; ++j) {
            int32_t acc = 0;
            for (size_t k = 0; k < in_features; ++k)
                acc = wrap_add(acc, int32_t(x[k]) * int32_t(weights[k * out_features + j]));
            y[j] = acc;
        }
    }
}

// Just the low 32 bits of each product count: 65536 * 65536 is 2^32, whose low word is 0, so the
// output is the bias.
void fc_affine_kernel(const int32_t* in, int32_t* out, size_t batch, size_t features,
                      const int32_t* scale, const int32_t* bias) {
    for (size_t n = 0; n < batch; ++n) {
        const int32_t* x = in + n * features;
        int32_t* y = out + n * features;
        size_t j = 0;
        // exact 64-bit products narrowed to their low words, summed in
        // unsigned lanes: the wrapped result without a signed overflow in
        // any emulation of the intrinsics
        for (; j + 4 <= features; j += 4) {
            const int32x4_t v = vld1q_s32(x + j), k = vld1q_s32(scale + j);
            const int32x4_t p = vcombine_s32(vmovn_s64(vmull_s32(vget_low_s32(v), vget_low_s32(k))),
                                             vmovn_s64(vmull_s32(vget_high_s32(v), vget_high_s32(k))));
            const uint32x4_t sum = vaddq_u32(vreinterpretq_u32_s32(vld1q_s32(bias + j)),
                                             vreinterpretq_u32_s32(p));
            vst1q_s32(y + j, vreinterpretq_s32_u32(sum));
        }
        for (; j < features; ++j) y[j] = wrap_add(bias[j], wrap_mul(x[j], scale[j]));
    }
}

}  // namespace oprs
}  // namespace sdk
