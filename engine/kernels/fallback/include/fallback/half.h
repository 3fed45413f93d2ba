#pragma once
// Storage of the 16-bit float dtypes and their conversions to and from
// Float32, in which every elementwise operation on them is computed.
#include <cstdint>
#include <cstring>

namespace dnn {
namespace fallback {

struct Half {
    uint16_t bits;
};
struct BFloat16 {
    uint16_t bits;
};

inline uint32_t float_bits(float x) {
    uint32_t u;
    std::memcpy(&u, &x, sizeof(u));
    return u;
}

inline float bits_float(uint32_t u) {
    float x;
    std::memcpy(&x, &u, sizeof(x));
    return x;
}

// Exact.
inline float widen(Half h) {
    uint32_t sign = static_cast<uint32_t>(h.bits & 0x8000u) << 16;
    uint32_t exp = (h.bits >> 10) & 0x1f;
    uint32_t mant = h.bits & 0x3ffu;
    if (exp == 0x1f) return bits_float(sign | 0x7f800000u | mant << 13);
    if (exp == 0) {
        if (!mant) return bits_float(sign);
        // subnormal: mant * 2^-24, exact in float
        float v = static_cast<float>(mant) * 0x1p-24f;
        return sign ? -v : v;
    }
    return bits_float(sign | (exp + 112) << 23 | mant << 13);
}

// Round to nearest, ties away from zero: the first dropped bit is added to
// the truncated value.
inline Half narrow_half(float x) {
    uint32_t w = float_bits(x);
    uint16_t sign = static_cast<uint16_t>((w >> 16) & 0x8000u);
    uint32_t a = w & 0x7fffffffu;
    if (a >= 0x7f800000u) {
        if (a == 0x7f800000u) return {static_cast<uint16_t>(sign | 0x7c00u)};
        return {static_cast<uint16_t>(sign | 0x7e00u | ((a >> 13) & 0x3ffu))};
    }
    int32_t exp = static_cast<int32_t>(a >> 23);
    uint32_t mant = (a & 0x7fffffu) | 0x800000u;
    int32_t e = exp - 112;  // binary16 biased exponent
    if (e >= 31) return {static_cast<uint16_t>(sign | 0x7c00u)};
    if (e <= 0) {
        int32_t shift = 126 - exp;  // mant * 2^(exp - 150) in units of 2^-24
        if (exp == 0 || shift > 24) return {sign};
        uint32_t h = (mant >> shift) + ((mant >> (shift - 1)) & 1u);
        return {static_cast<uint16_t>(sign | h)};
    }
    uint32_t h = (static_cast<uint32_t>(e) << 10 | ((mant >> 13) & 0x3ffu)) + ((mant >> 12) & 1u);
    return {static_cast<uint16_t>(sign | h)};  // a carry may reach infinity
}

inline float widen(BFloat16 b) { return bits_float(static_cast<uint32_t>(b.bits) << 16); }

// Round to nearest, ties to even; a NaN stays a NaN.
inline BFloat16 narrow_bfloat16(float x) {
    uint32_t w = float_bits(x);
    if ((w & 0x7f800000u) == 0x7f800000u) {
        if (w & 0xffffu) return {static_cast<uint16_t>((w >> 16) | 1u)};
        return {static_cast<uint16_t>(w >> 16)};
    }
    return {static_cast<uint16_t>((w + 0x7fffu + ((w >> 16) & 1u)) >> 16)};
}

}  // namespace fallback
}  // namespace dnn
