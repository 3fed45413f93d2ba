#pragma once
// binary16 storage of Float16 data; the kernels compute in float32.
#include <cmath>
#include <cstdint>
#include <cstring>

namespace dnn {
namespace fallback {

inline float half_to_float(uint16_t h) {
    uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1fu;
    uint32_t mant = h & 0x3ffu;
    uint32_t bits;
    if (exp == 0x1f) {
        bits = sign | 0x7f800000u | (mant << 13);
    } else if (exp == 0) {
        float v = std::ldexp(static_cast<float>(mant), -24);  // zero or subnormal
        return sign ? -v : v;
    } else {
        bits = sign | ((exp + 112) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

// Rounds to nearest, ties away from zero (the magnitude's half rounds up).
inline uint16_t float_to_half(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    uint32_t abs = bits & 0x7fffffffu;
    if (abs >= 0x7f800000u) {  // inf or NaN; a NaN stays a NaN
        uint32_t mant = abs & 0x7fffffu;
        return static_cast<uint16_t>(sign | 0x7c00u | (mant ? (0x200u | (mant >> 13)) : 0));
    }
    int exp = static_cast<int>(abs >> 23) - 127;
    if (exp > 15) return static_cast<uint16_t>(sign | 0x7c00u);
    if (exp >= -14) {
        // normal: keep 10 mantissa bits, add half an ulp of the result
        uint32_t rounded = abs + 0x1000u;
        uint32_t e = (rounded >> 23) - 112;
        if (e >= 31) return static_cast<uint16_t>(sign | 0x7c00u);
        return static_cast<uint16_t>(sign | (e << 10) | ((rounded >> 13) & 0x3ffu));
    }
    if (exp < -25) return sign;
    // subnormal result: mantissa with the implicit bit, scaled to 2^-24 units
    uint32_t mant = (abs & 0x7fffffu) | 0x800000u;
    int shift = -exp - 1;  // 14 + (-exp - 14) - 1 + ... = bits below 2^-24
    uint32_t value = (mant + (1u << (shift - 1))) >> shift;
    return static_cast<uint16_t>(sign | value);
}

}  // namespace fallback
}  // namespace dnn
