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
//
// A negative float has its magnitude bits flipped, so that the float order
// is the signed order of the bits; the NaNs then lie above +inf and below
// -inf. Adding kNanWrap moves +inf to INT32_MAX and wraps the positive NaNs
// round to the bottom, below the negative ones.
constexpr int32_t kNanWrap = 0x007FFFFF;
constexpr int32_t kLowestKey = -0x7F000001;  // the key of -FLT_MAX

inline int32x4_t flip_negative(int32x4_t b) {
    uint32x4_t neg = vshrq_n_u32(vreinterpretq_u32_s32(vshrq_n_s32(b, 31)), 1);
    return veorq_s32(b, vreinterpretq_s32_u32(neg));
}

inline int32x4_t max_key(float32x4_t x) {
    return vaddq_s32(flip_negative(vreinterpretq_s32_f32(x)), vdupq_n_s32(kNanWrap));
}

// The float of a key that came from a number.
inline float32x4_t from_max_key(int32x4_t k) {
    return vreinterpretq_f32_s32(flip_negative(vsubq_s32(k, vdupq_n_s32(kNanWrap))));
}

inline uint32_t flip_negative(uint32_t b) { return b & 0x80000000u ? b ^ 0x7FFFFFFFu : b; }

inline int32_t max_key(float x) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return static_cast<int32_t>(flip_negative(b) + static_cast<uint32_t>(kNanWrap));
}

inline float from_max_key(int32_t k) {
    uint32_t b = flip_negative(static_cast<uint32_t>(k) - static_cast<uint32_t>(kNanWrap));
    float x;
    std::memcpy(&x, &b, 4);
    return x;
}

}  // namespace pooling
}  // namespace arm_common
}  // namespace dnn
