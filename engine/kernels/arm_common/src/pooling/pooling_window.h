#pragma once
// Square-window NCHW pooling kernels for one plane, with results equal bit
// for bit to the portable pooling's; and the order keys of Float32 maxima
// that the 2 x 2 stride-2 kernel shares.
#include <cstdint>
#include <cstring>

#include "arm_common/neon.h"

namespace dnn {
namespace arm_common {
namespace pooling {

// One plane: sizes, padding, window side K and stride S (1 or 2). Every
// window must reach the image: padding below K, IH and IW not 0.
struct PlaneGeometry {
    int64_t IH, IW, OH, OW, PH, PW, K, S;
};

// MAX (NaN elements ignored, +0 above -0, from -FLT_MAX) or AVERAGE (float
// sum in window order over the inside positions, divided by K * K).
void pool_plane_f32(const float* src, float* dst, const PlaneGeometry& g, bool is_max);
// Int8 and QuantizedS8 MAX, or QuantizedS8 AVERAGE (32-bit sum, float
// division by K * K, rounded half away from zero, saturated).
void pool_plane_s8(const int8_t* src, int8_t* dst, const PlaneGeometry& g, bool is_max);
// Quantized8Asymm MAX (unsigned) or AVERAGE (the zero point stands in for
// every position outside the image; rounded half away from zero, saturated).
void pool_plane_q8a(const uint8_t* src, uint8_t* dst, const PlaneGeometry& g, bool is_max,
                    uint8_t zero_point);

// Float32 maxima on integer keys: the key order is the float order with -0
// below +0 and every NaN below -FLT_MAX, so that an integer maximum from the
// key of -FLT_MAX is the portable maximum, NaN elements ignored (quiet or
// signalling), in operations that both vector units run natively.
constexpr int32_t kLowestKey = -0x7F800000;  // the key of -FLT_MAX

inline int32x4_t max_key(float32x4_t x) {
    int32x4_t b = vreinterpretq_s32_f32(x);
    // negative floats: the magnitude bits flipped, so that a larger
    // magnitude is a smaller integer
    uint32x4_t neg = vshrq_n_u32(vreinterpretq_u32_s32(vshrq_n_s32(b, 31)), 1);
    int32x4_t k = veorq_s32(b, vreinterpretq_s32_u32(neg));
    // the positive NaNs lie above +inf: complemented, they fall below -inf
    // with the negative ones
    return veorq_s32(k, vreinterpretq_s32_u32(vcgtq_s32(k, vdupq_n_s32(0x7F800000))));
}

// The float of a key that came from a number.
inline float32x4_t from_max_key(int32x4_t k) {
    uint32x4_t neg = vshrq_n_u32(vreinterpretq_u32_s32(vshrq_n_s32(k, 31)), 1);
    return vreinterpretq_f32_s32(veorq_s32(k, vreinterpretq_s32_u32(neg)));
}

inline int32_t max_key(float x) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    uint32_t k = b & 0x80000000u ? b ^ 0x7FFFFFFFu : b;
    int32_t s = static_cast<int32_t>(k);
    return s > 0x7F800000 ? ~s : s;
}

inline float from_max_key(int32_t k) {
    uint32_t b = static_cast<uint32_t>(k);
    if (k < 0) b ^= 0x7FFFFFFFu;
    float x;
    std::memcpy(&x, &b, 4);
    return x;
}

}  // namespace pooling
}  // namespace arm_common
}  // namespace dnn
