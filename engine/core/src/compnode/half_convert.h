#pragma once
// Bit-level conversions of the 16-bit float dtypes.
#include <cmath>
#include <cstdint>
#include <cstring>

namespace engine {

inline float bits_to_float(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

inline uint32_t float_to_bits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    return bits;
}

// IEEE half to float; exact.
inline float half_to_float(uint16_t h) {
    uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
    uint32_t exp = (h >> 10) & 0x1f;
    uint32_t mant = h & 0x3ff;
    if (exp == 0x1f)
        return bits_to_float(sign | 0x7f800000 | (mant << 13));
    if (exp == 0) {
        // zero or subnormal: mant x 2^-24
        float v = std::ldexp(static_cast<float>(mant), -24);
        return sign ? -v : v;
    }
    return bits_to_float(sign | ((exp + 112) << 23) | (mant << 13));
}

// Float to IEEE half, rounding to nearest with ties away from zero.
inline uint16_t float_to_half_round_away(float f) {
    uint32_t bits = float_to_bits(f);
    uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
    uint32_t abs = bits & 0x7fffffff;
    if (abs >= 0x7f800000)  // inf or NaN
        return sign | 0x7c00 | (abs > 0x7f800000 ? 0x200 : 0);
    float a = bits_to_float(abs);
    if (a >= 65520.0f)  // rounds past the largest half
        return sign | 0x7c00;
    if (a < 6.103515625e-05f) {
        // subnormal half: units of 2^-24
        float units = std::ldexp(a, 24);
        uint32_t q = static_cast<uint32_t>(units);
        if (units - static_cast<float>(q) >= 0.5f)
            ++q;
        return sign | static_cast<uint16_t>(q);
    }
    uint32_t exp = (abs >> 23) - 112;
    uint32_t mant = abs & 0x7fffff;
    uint32_t h = (exp << 10) | (mant >> 13);
    if (mant & 0x1000)  // the dropped half-unit bit: ties and above go up
        ++h;
    return sign | static_cast<uint16_t>(h);
}

inline float bf16_to_float(uint16_t v) {
    return bits_to_float(static_cast<uint32_t>(v) << 16);
}

// Float to bfloat16, rounding to nearest even; NaN stays a quiet NaN.
inline uint16_t float_to_bf16(float f) {
    uint32_t bits = float_to_bits(f);
    if ((bits & 0x7fffffff) > 0x7f800000)
        return static_cast<uint16_t>((bits >> 16) | 0x40);
    uint32_t rounding = 0x7fff + ((bits >> 16) & 1);
    return static_cast<uint16_t>((bits + rounding) >> 16);
}

}  // namespace engine
