#pragma once
// Operand-shape classification of elementwise calls and the arithmetic
// helpers that the NEON elementwise and quantized kernels share. Each helper
// with a vector form (neon_helper.h) has a scalar form here that gives the
// same bits. This header needs no intrinsics.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "dnn/tensor.h"
#include "fallback/elemwise.h"

namespace dnn {
namespace arm_common {

enum class BroadcastForm : int32_t {
    Unary = 0,
    VecVec = 1,
    VecBcast101 = 2,
    VecBcast101x4 = 3,
    VecScalar = 4,
    ScalarVec = 5,
    Bcast101Vec = 6,
    Bcast101x4Vec = 7,
    VecVecVec = 8,
    VecVecScalar = 9,
    Bcast101VecBcast101 = 10,
    Bcast101x4VecBcast101x4 = 11,
    VecBcast101Vec = 12,
    VecBcast101x4Vec = 13,
    VecScalarVec = 14,
    VecScalarScalar = 15,
    Unclassified = 16,
};

using ChannelExtents = ChannelBroadcastExtents;

// One dense axis (default format), or contiguous by the layout's own format.
bool is_plain_vector(const TensorLayout& layout);
// Default format, stride 0 on every axis whose size is not 1.
bool is_scalar_broadcast(const TensorLayout& layout);
// Default format, strides (0, 4, 0, 1) over 4 axes or (4, 0, 1) over 3;
// sizes are not tested.
bool is_channel_broadcast_nchw44(const TensorLayout& layout, ChannelExtents& extents);

// Nearest integer, halves away from zero.
inline float round_half_away(float x) { return std::round(x); }

namespace detail {
inline float bits_f32(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}
inline uint32_t f32_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}
// Constants of exp_approx, by their bits.
constexpr uint32_t kExpHi = 0x42B0C0A5u, kExpLo = 0xC2B0C0A5u, kLog2e = 0x3FB8AA3Bu,
                   kLn2Hi = 0x3F318000u, kLn2Lo = 0xB95E8083u;
constexpr uint32_t kExpPoly[6] = {0x39506967u, 0x3AB743CEu, 0x3C088908u,
                                  0x3D2AA9C1u, 0x3E2AAAAAu, 0x3F000000u};
}  // namespace detail

// The steps of the four-lane exp_approx (neon_helper.h) on one value.
inline float exp_approx(float t) {
    using detail::bits_f32;
    // the vector clamp: min, then max, a NaN passing through
    float hi = bits_f32(detail::kExpHi), lo = bits_f32(detail::kExpLo);
    if (!std::isnan(t)) t = t > hi ? hi : (t < lo ? lo : t);
    float f = std::fma(t, bits_f32(detail::kLog2e), 0.5f);
    float n = std::isnan(f) ? 0.0f : static_cast<float>(static_cast<int32_t>(f));
    if (n > f) n -= 1.0f;
    float r = std::fma(-n, bits_f32(detail::kLn2Hi), t);
    r = std::fma(-n, bits_f32(detail::kLn2Lo), r);
    float p = bits_f32(detail::kExpPoly[0]);
    for (int i = 1; i < 6; ++i) p = std::fma(p, r, bits_f32(detail::kExpPoly[i]));
    float u = std::fma(p, r * r, r);
    float y = u + 1.0f;
    uint32_t e = (static_cast<uint32_t>(static_cast<int32_t>(n)) << 23) + 0x3F800000u;
    return y * bits_f32(e);
}

// Maximum and minimum as the NEON instructions compute them: a NaN operand
// gives a NaN (pick_nan), and of two zeros the maximum is +0 unless both are
// -0 (the minimum -0 unless both are +0).
// The NaN that a two-operand instruction returns: a signalling NaN first,
// then the first quiet one; quieted.
inline float pick_nan(float a, float b) {
    using detail::bits_f32;
    using detail::f32_bits;
    auto signalling = [](float x) { return std::isnan(x) && !(f32_bits(x) & 0x00400000u); };
    float n = signalling(a) ? a : signalling(b) ? b : std::isnan(a) ? a : b;
    return bits_f32(f32_bits(n) | 0x00400000u);
}
inline float neon_max(float a, float b) {
    using detail::bits_f32;
    using detail::f32_bits;
    if (std::isnan(a) || std::isnan(b)) return pick_nan(a, b);
    if (a == b) return bits_f32(f32_bits(a) & f32_bits(b));
    return a > b ? a : b;
}
inline float neon_min(float a, float b) {
    using detail::bits_f32;
    using detail::f32_bits;
    if (std::isnan(a) || std::isnan(b)) return pick_nan(a, b);
    if (a == b) return bits_f32(f32_bits(a) | f32_bits(b));
    return a < b ? a : b;
}

}  // namespace arm_common
}  // namespace dnn
