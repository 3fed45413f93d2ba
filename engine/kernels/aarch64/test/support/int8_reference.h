#pragma once
// The reference output stage of the int8 GEMM entries: the float32 value
// before rounding in the specified operation order (the bias by std::fma),
// then rounding half away from zero and saturation to int8.
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace aarch64_test {

// Scales of A (filter), B (source) and C (destination).
struct Int8Scales {
    float a, b, c;
};

// mode: 0 IDENTITY, 1 RELU, 3 H_SWISH.
inline float int8_value_before_rounding(int32_t acc_i, int32_t bias_i, bool bias, uint32_t mode,
                                        const Int8Scales& s) {
    float acc = float(acc_i), acc_scale = s.a * s.b, inv = 1.f / s.c, scale = acc_scale / s.c;
    const float sixth = 0.16666667163372039794921875f;  // 0x3E2AAAAB
    float b = float(bias_i);
    if (mode == 3) {
        float x = bias ? std::fma(acc, acc_scale, b * acc_scale) : acc * acc_scale;
        float t = std::max(std::min(x + 3.f, 6.f), 0.f);
        return ((x * t) * sixth) * inv;
    }
    float y = bias ? std::fma(acc, scale, b * scale) : acc * scale;
    return mode == 1 ? std::max(y, 0.f) : y;
}

inline int8_t int8_requantize(float y) {
    if (std::isnan(y)) return 0;
    float q = std::round(y);  // halves away from zero
    return int8_t(q > 127.f ? 127 : q < -128.f ? -128 : int(q));
}

}  // namespace aarch64_test
