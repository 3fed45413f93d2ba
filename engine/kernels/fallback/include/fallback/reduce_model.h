#pragma once
// The arithmetic of a single-precision reduction, element by element. The
// vector kernels keep four lanes per block of four elements (or per column
// group) and combine them in a fixed order; the portable reduction runs the
// same steps on scalars, so both give the same bits.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "dnn/param/reduce.h"
#include "fallback/half.h"

namespace dnn {
namespace fallback {
namespace reduce_model {

using Mode = param::Reduce::Mode;

// The NaN a vector maximum or minimum returns: a signalling one first, then
// the first operand's; quieted.
inline float pick_nan(float a, float b) {
    auto snan = [](float v) { return std::isnan(v) && !(float_bits(v) & 0x00400000u); };
    float n = snan(a) ? a : snan(b) ? b : std::isnan(a) ? a : b;
    return bits_float(float_bits(n) | 0x00400000u);
}

// Lane-wise maximum and minimum of the vector unit: NaN propagates, +0 is
// above -0.
inline float lane_max(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return pick_nan(a, b);
    if (a == b) return bits_float(float_bits(a) & float_bits(b));
    return a > b ? a : b;
}

inline float lane_min(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return pick_nan(a, b);
    if (a == b) return bits_float(float_bits(a) | float_bits(b));
    return a < b ? a : b;
}

inline float start(Mode m) {
    switch (m) {
        case Mode::PRODUCT:
            return 1.f;
        case Mode::MIN:
            return FLT_MAX;
        case Mode::MAX:
            return -FLT_MAX;
        default:
            return 0.f;
    }
}

// One element into a lane.
inline float lane_step(Mode m, float acc, float x) {
    switch (m) {
        case Mode::SUM_SQR:
            return std::fma(x, x, acc);
        case Mode::PRODUCT:
            return acc * x;
        case Mode::MIN:
            return lane_min(acc, x);
        case Mode::MAX:
            return lane_max(acc, x);
        default:
            return acc + x;
    }
}

// One element into a column reduced one at a time: minimum and maximum keep
// the number when the element is a NaN.
inline float scalar_step(Mode m, float acc, float x) {
    if (m == Mode::MAX) return x > acc ? x : acc;
    if (m == Mode::MIN) return x < acc ? x : acc;
    return lane_step(m, acc, x);
}

// 1 / B rounded to single precision; 0 for an empty axis, whose mean is 0.
inline float mean_factor(size_t B) {
    return B ? static_cast<float>(1.0 / static_cast<double>(B)) : 0.f;
}

// The four lanes and the scalar tail of a row of at least four elements.
inline float combine(Mode m, const float l[4], float t, float r) {
    switch (m) {
        case Mode::SUM:
            return ((l[0] + l[2]) + (l[1] + l[3])) + t;
        case Mode::SUM_SQR:
            return t + ((l[0] + l[1]) + (l[2] + l[3]));
        case Mode::PRODUCT:
            return ((l[0] * l[2]) * (l[1] * l[3])) * t;
        case Mode::MEAN:
            return (t + ((l[0] + l[1]) + (l[2] + l[3]))) * r;
        default:
            break;
    }
    // minimum and maximum: lanes 0 with 2 and 1 with 3, then the pair; a NaN
    // in either half is the result, as in the lane steps
    bool is_max = m == Mode::MAX;
    float m0 = is_max ? lane_max(l[0], l[2]) : lane_min(l[0], l[2]);
    float m1 = is_max ? lane_max(l[1], l[3]) : lane_min(l[1], l[3]);
    if (std::isnan(m0) || std::isnan(m1)) return pick_nan(m0, m1);
    if (is_max) return m0 >= m1 ? m0 : m1;
    return m0 <= m1 ? m0 : m1;
}

// Reduces the B elements at(0) .. at(B - 1) of one row (the C = 1 form).
template <class At>
float reduce_row(Mode m, size_t B, At&& at) {
    float s = start(m), r = mean_factor(B);
    float l[4] = {s, s, s, s};
    size_t k = 0;
    if (m == Mode::MIN || m == Mode::MAX) {
        // the remaining elements go into every lane
        for (; k + 4 <= B; k += 4)
            for (size_t i = 0; i < 4; ++i) l[i] = lane_step(m, l[i], at(k + i));
        for (; k < B; ++k) {
            float x = at(k);
            for (size_t i = 0; i < 4; ++i) l[i] = lane_step(m, l[i], x);
        }
        return combine(m, l, s, r);
    }
    if (B <= 3) {
        float acc = s;
        for (; k < B; ++k) acc = lane_step(m, acc, at(k));
        return m == Mode::MEAN ? acc * r : acc;
    }
    for (; k + 4 <= B; k += 4)
        for (size_t i = 0; i < 4; ++i) l[i] = lane_step(m, l[i], at(k + i));
    float t = s;
    for (; k < B; ++k) t = lane_step(m, t, at(k));
    return combine(m, l, t, r);
}

// Reduces column c over B rows (the C > 1 form): lanes for the columns of
// whole groups of four, one at a time for the others.
template <class At>
float reduce_column(Mode m, size_t B, size_t C, size_t c, At&& at) {
    bool in_group = C >= 4 && c < C / 4 * 4;
    float acc = start(m);
    for (size_t b = 0; b < B; ++b)
        acc = in_group ? lane_step(m, acc, at(b)) : scalar_step(m, acc, at(b));
    return m == Mode::MEAN ? acc * mean_factor(B) : acc;
}

}  // namespace reduce_model
}  // namespace fallback
}  // namespace dnn
