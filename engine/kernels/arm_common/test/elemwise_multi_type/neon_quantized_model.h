#pragma once
// Scalar models of the NEON quantized kernels, one element at a time: the
// vector steps (polynomial exponential, reciprocal estimate with one step,
// fused dequantization, saturating conversions and narrowings) and the
// element tails (libm, true division, float clamps), written from the
// kernels' definitions independently of their code. The reciprocal estimate
// is the instruction itself (neon.h gives the architecture's on x86).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arm_common/neon.h"
#include "dnn/oprs/elemwise.h"
#include "elemwise_multi_type/quantized_ref.h"

namespace qmodel {

using dnn::DTypeEnum;
using qref::QType;
using EMode = dnn::Elemwise::Mode;

inline float f32(uint32_t u) {
    float x;
    std::memcpy(&x, &u, 4);
    return x;
}
inline uint32_t bits(float x) {
    uint32_t u;
    std::memcpy(&u, &x, 4);
    return u;
}

inline bool asymm(const QType& q) { return q.e == DTypeEnum::Quantized8Asymm; }

// Maximum and minimum of the vector instructions (a NaN wins); the sign of
// a zero does not reach a stored code.
inline float vmax(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
    return a > b ? a : b;
}
inline float vmin(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
    return a < b ? a : b;
}

// ---- exponential and reciprocal ----

struct ExpParts {
    float p, pow2n;
};

inline ExpParts vector_exp(float x) {
    if (!std::isnan(x)) x = std::max(std::min(x, f32(0x42B0C0A5u)), f32(0xC2B0C0A5u));
    float fx = std::fma(x, f32(0x3FB8AA3Bu), 0.5f);
    float t = std::isnan(fx) ? 0.0f : static_cast<float>(static_cast<int32_t>(fx));
    float fl = t > fx ? t - 1.0f : t;
    x = std::fma(-fl, f32(0x3F318000u), x);
    x = std::fma(-fl, f32(0xB95E8083u), x);
    float p = f32(0x39506967u);
    for (uint32_t c : {0x3AB743CEu, 0x3C088908u, 0x3D2AA9C1u, 0x3E2AAAAAu, 0x3F000000u})
        p = std::fma(p, x, f32(c));
    p = std::fma(p, x * x, x) + 1.0f;
    uint32_t e = (static_cast<uint32_t>(static_cast<int32_t>(fl)) << 23) + 0x3F800000u;
    return {p, f32(e)};
}

inline float exp_approx(float x) {
    ExpParts e = vector_exp(x);
    return e.p * e.pow2n;
}

inline float recpe(float d) { return vgetq_lane_f32(vrecpeq_f32(vdupq_n_f32(d)), 0); }
inline float recps(float a, float b) {
    if ((std::isinf(a) && b == 0.0f) || (a == 0.0f && std::isinf(b))) return 2.0f;
    return std::fma(-a, b, 2.0f);
}
inline float recip(float d) {
    float e = recpe(d);
    return e * recps(d, e);
}

constexpr uint32_t kSixth = 0x3E2AAAABu;

// ---- requantization ----

// Float to int32 halves away from zero, saturating, NaN to 0.
inline int64_t cvta(float y) {
    if (std::isnan(y)) return 0;
    if (y >= 2147483648.0f) return INT32_MAX;
    if (y < -2147483648.0f) return INT32_MIN;
    return static_cast<int64_t>(std::round(y));
}

inline int64_t vec_store(const QType& d, float y) {
    int64_t q = cvta(y);
    if (!asymm(d)) return std::min<int64_t>(127, std::max<int64_t>(-128, q));
    q = std::min<int64_t>(INT32_MAX, q + d.zp);  // saturating addition
    return std::min<int64_t>(255, std::max<int64_t>(0, q));
}

// Round in float, zd added as a float, clamps that return the bound for a
// NaN, truncation.
inline int64_t tail_store(const QType& d, float y) {
    float q = std::round(y);
    float lo = -128.0f, hi = 127.0f;
    if (asymm(d)) {
        q += static_cast<float>(d.zp);
        lo = 0.0f;
        hi = 255.0f;
    }
    return static_cast<int64_t>(std::fmin(std::fmax(q, lo), hi));
}

// ---- unary kernels ----

inline bool unary_has_kernel(const QType& s, const QType& d, EMode m) {
    bool s8 = s.e == DTypeEnum::QuantizedS8 && d.e == DTypeEnum::QuantizedS8;
    bool a8 = asymm(s) && asymm(d);
    bool s32 = s.e == DTypeEnum::QuantizedS32 &&
               (d.e == DTypeEnum::QuantizedS8 || d.e == DTypeEnum::Quantized8Asymm);
    switch (m) {
        case EMode::RELU:
        case EMode::H_SWISH: return s8 || a8 || s32;
        case EMode::ABS:
        case EMode::EXP:
        case EMode::SIGMOID:
        case EMode::TANH:
        case EMode::FAST_TANH: return s8 || a8;
        default: return false;
    }
}

// Elements per vector step.
inline size_t unary_step(const QType& s) { return s.e == DTypeEnum::QuantizedS32 ? 8 : 32; }

// Dequantization with factor f: fused a * f - zp * f in the vector steps,
// (a - zp) * f per element.
inline float deq_vec(const QType& s, int64_t a, float f) {
    if (asymm(s)) return std::fma(static_cast<float>(a), f, -(static_cast<float>(s.zp) * f));
    return static_cast<float>(a) * f;
}
inline float deq_tail(const QType& s, int64_t a, float f) {
    if (asymm(s)) return static_cast<float>(a - s.zp) * f;
    return static_cast<float>(a) * f;
}

// y, the result in destination units, of the vector steps and of the tail.
inline float unary_vec(EMode m, const QType& s, const QType& d, int64_t a) {
    if (m == EMode::RELU || m == EMode::ABS) {
        float v = deq_vec(s, a, s.scale / d.scale);
        return m == EMode::RELU ? vmax(v, 0.0f) : std::fabs(v);
    }
    float v = deq_vec(s, a, s.scale), g = 0;
    switch (m) {
        case EMode::EXP: g = exp_approx(v); break;
        case EMode::SIGMOID: g = recip(1.0f + exp_approx(-v)); break;
        case EMode::TANH: g = 1.0f - 2.0f * recip(exp_approx(v * 2.0f) + 1.0f); break;
        case EMode::FAST_TANH: {
            float v2 = v * v;
            g = (v * (27.0f + v2)) * recip(27.0f + 9.0f * v2);
            break;
        }
        case EMode::H_SWISH: g = (v * vmin(vmax(v + 3.0f, 0.0f), 6.0f)) * f32(kSixth); break;
        default: break;
    }
    return g * (1.0f / d.scale);
}

inline float unary_tail(EMode m, const QType& s, const QType& d, int64_t a) {
    if (m == EMode::RELU || m == EMode::ABS) {
        float v = deq_tail(s, a, s.scale / d.scale);
        return m == EMode::RELU ? vmax(v, 0.0f) : std::fabs(v);
    }
    float v = deq_tail(s, a, s.scale), g = 0;
    switch (m) {
        case EMode::EXP: g = std::exp(v); break;
        case EMode::SIGMOID: g = 1.0f / (1.0f + std::exp(-v)); break;
        case EMode::TANH: g = std::tanh(v); break;
        case EMode::FAST_TANH: {
            float v2 = v * v;
            g = (v * (27.0f + v2)) / (27.0f + 9.0f * v2);
            break;
        }
        case EMode::H_SWISH: g = (v * std::fmin(std::fmax(v + 3.0f, 0.0f), 6.0f)) / 6.0f; break;
        default: break;
    }
    return g * (1.0f / d.scale);
}

// Stored code of element i of a run of n (vector steps first).
inline int64_t unary_code(EMode m, const QType& s, const QType& d, int64_t a, size_t i, size_t n) {
    size_t step = unary_step(s);
    if (i < n - n % step) return vec_store(d, unary_vec(m, s, d, a));
    return tail_store(d, unary_tail(m, s, d, a));
}

// ---- FUSE_MUL_ADD3 ----

// y of one element; the vector steps and the tails compute the same y.
inline float fma3(const QType* q, const QType& d, int64_t x, int64_t y, int64_t z) {
    const int64_t c[3] = {x, y, z};
    float v[3];
    for (int k = 0; k < 3; ++k) {
        if (asymm(q[k])) {
            float szp = q[k].scale * static_cast<float>(q[k].zp);
            v[k] = std::fma(static_cast<float>(c[k]), q[k].scale, -szp);
        } else {
            v[k] = q[k].scale * static_cast<float>(c[k]);
        }
    }
    return std::fma(v[0], v[1], v[2]) * (1.0f / d.scale);
}

// ---- 32-lane activation blocks ----

enum class Block { SigmoidS8, TanhS8, SigmoidA8, TanhA8, HSwishA8 };

inline float block_sum(const QType& q0, const QType& q1, int64_t a, int64_t b) {
    if (!asymm(q0)) return std::fma(static_cast<float>(a), q0.scale, q1.scale * static_cast<float>(b));
    // negated brackets, then negated: exactly the sum of the brackets
    float n0 = std::fma(-static_cast<float>(a), q0.scale, q0.scale * static_cast<float>(q0.zp));
    float n1 = std::fma(-static_cast<float>(b), q1.scale, q1.scale * static_cast<float>(q1.zp));
    return -(n0 + n1);
}

inline float block_y(Block blk, const QType& q0, const QType& q1, const QType& d, int64_t a,
                     int64_t b) {
    float t = block_sum(q0, q1, a, b), g = 0;
    switch (blk) {
        case Block::SigmoidS8:
        case Block::SigmoidA8: {
            ExpParts e = vector_exp(-t);
            g = recip(std::fma(e.p, e.pow2n, 1.0f));
            break;
        }
        case Block::TanhS8:
        case Block::TanhA8: {
            ExpParts x = vector_exp(t);
            float e = x.p * x.pow2n;
            if (e == 0.0f) {
                g = -1.0f;
            } else {
                float r = recip(e);
                g = recip(r + e) * (e - r);
            }
            break;
        }
        case Block::HSwishA8: g = (vmax(vmin(t + 3.0f, 6.0f), 0.0f) * t) * f32(kSixth); break;
    }
    return g * (1.0f / d.scale);
}

// ---- test inputs ----

// Seeded codes over the dtype's range; every eleventh the minimum, the
// maximum or the zero point.
inline std::vector<int64_t> codes(const QType& q, size_t n, uint32_t seed, int64_t s32_span = 3000) {
    std::mt19937 rng(seed);
    int64_t lo = asymm(q) ? 0 : q.e == DTypeEnum::QuantizedS8 ? -128 : -s32_span;
    int64_t hi = asymm(q) ? 255 : q.e == DTypeEnum::QuantizedS8 ? 127 : s32_span;
    std::uniform_int_distribution<int64_t> dist(lo, hi);
    std::vector<int64_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = dist(rng);
        if (i % 11 == 3) v[i] = q.e == DTypeEnum::QuantizedS32 ? INT32_MIN : lo;
        if (i % 11 == 4) v[i] = q.e == DTypeEnum::QuantizedS32 ? INT32_MAX : hi;
        if (i % 11 == 5) v[i] = q.zp;
    }
    return v;
}

inline float uniform(std::mt19937& rng, float lo, float hi) {
    return std::uniform_real_distribution<float>(lo, hi)(rng);
}
inline uint8_t zero_point(std::mt19937& rng) {
    return static_cast<uint8_t>(std::uniform_int_distribution<int>(20, 235)(rng));
}

}  // namespace qmodel
