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

// ---- binary kernels ----

inline bool is_binary_mode(EMode m) {
    switch (m) {
        case EMode::ADD:
        case EMode::MAX:
        case EMode::MIN:
        case EMode::MUL:
        case EMode::SUB:
        case EMode::TRUE_DIV:
        case EMode::FUSE_ADD_RELU:
        case EMode::FUSE_ADD_SIGMOID:
        case EMode::FUSE_ADD_TANH:
        case EMode::FUSE_ADD_H_SWISH: return true;
        default: return false;
    }
}

// The modes whose vector steps are a 32-lane block.
inline bool binary_uses_block(EMode m, const QType& s) {
    if (s.e == DTypeEnum::QuantizedS32) return false;
    return m == EMode::FUSE_ADD_SIGMOID || m == EMode::FUSE_ADD_TANH ||
           (m == EMode::FUSE_ADD_H_SWISH && asymm(s));
}
inline Block binary_block(EMode m, const QType& s) {
    if (m == EMode::FUSE_ADD_H_SWISH) return Block::HSwishA8;
    if (m == EMode::FUSE_ADD_SIGMOID) return asymm(s) ? Block::SigmoidA8 : Block::SigmoidS8;
    return asymm(s) ? Block::TanhA8 : Block::TanhS8;
}

// Elements per vector step.
inline size_t binary_step(const QType& s) { return s.e == DTypeEnum::QuantizedS32 ? 8 : 32; }

inline float h_swish_vec(float x) { return (x * vmax(vmin(x + 3.0f, 6.0f), 0.0f)) * f32(kSixth); }
inline float h_swish_tail(float x) { return (x * std::fmax(std::fmin(x + 3.0f, 6.0f), 0.0f)) / 6.0f; }

// y of a vector step for stored values a (src0) and b (src1). With first,
// the broadcast operand is src0 (single value first, per-channel first,
// NCHW44 block first): where the mode adds the two products of a
// QuantizedS8 or QuantizedS32 pair, a's is rounded and b's fused onto it.
inline float binary_vec(EMode m, const QType& q0, const QType& q1, const QType& d, int64_t ca,
                        int64_t cb, bool first) {
    if (binary_uses_block(m, q0)) return block_y(binary_block(m, q0), q0, q1, d, ca, cb);
    const float a = static_cast<float>(ca), b = static_cast<float>(cb);
    const float sa = q0.scale, sb = q1.scale, ra = sa / d.scale, rb = sb / d.scale,
                rd = 1.0f / d.scale;
    if (asymm(q0)) {
        const float za = q0.zp, zb = q1.zp;
        // (q - z) r as q r - z r, fused, with z r rounded
        auto fused = [](float q, float z, float r) { return std::fma(q, r, -(z * r)); };
        switch (m) {
            case EMode::ADD:
            case EMode::FUSE_ADD_RELU: {
                float c = std::fma(za, ra, rb * zb);
                float y = (first ? std::fma(b, rb, a * ra) : std::fma(a, ra, b * rb)) - c;
                return m == EMode::ADD ? y : vmax(y, 0.0f);
            }
            case EMode::SUB: return fused(a, za, ra) - fused(b, zb, rb);
            case EMode::MIN: return vmin(fused(a, za, ra), fused(b, zb, rb));
            case EMode::MAX: return vmax(fused(a, za, ra), fused(b, zb, rb));
            case EMode::MUL: return (fused(a, za, sa) * fused(b, zb, sb)) * rd;
            // the zero points removed exactly, as in the tail
            case EMode::TRUE_DIV: return (((a - za) * sa) / ((b - zb) * sb)) * rd;
            default: return 0.0f;
        }
    }
    switch (m) {
        case EMode::ADD:
        case EMode::FUSE_ADD_RELU: {
            float y = first ? std::fma(b, rb, a * ra) : std::fma(a, ra, b * rb);
            return m == EMode::ADD ? y : vmax(y, 0.0f);
        }
        case EMode::SUB: return first ? std::fma(-b, rb, a * ra) : std::fma(a, ra, -(b * rb));
        case EMode::MIN: return vmin(a * ra, b * rb);
        case EMode::MAX: return vmax(a * ra, b * rb);
        case EMode::MUL: return (a * sa) * (b * rb);
        case EMode::TRUE_DIV: return ((a * sa) / (b * sb)) * rd;
        case EMode::FUSE_ADD_H_SWISH:
            return h_swish_vec(first ? std::fma(b, sb, a * sa) : std::fma(a, sa, b * sb)) * rd;
        default: return 0.0f;
    }
}

// y of the element tail, the same for every form.
inline float binary_tail(EMode m, const QType& q0, const QType& q1, const QType& d, int64_t ca,
                         int64_t cb) {
    const float a = static_cast<float>(ca), b = static_cast<float>(cb);
    const float sa = q0.scale, sb = q1.scale, ra = sa / d.scale, rb = sb / d.scale,
                rd = 1.0f / d.scale;
    float x = 0;  // the activations' sum
    if (asymm(q0)) {
        const float za = q0.zp, zb = q1.zp;
        switch (m) {
            case EMode::ADD:
            case EMode::FUSE_ADD_RELU: {
                float y = std::fma(a, ra, b * rb) - std::fma(za, ra, rb * zb);
                return m == EMode::ADD ? y : std::fmax(y, 0.0f);
            }
            case EMode::SUB: return std::fma(a - za, ra, (zb - b) * rb);
            case EMode::MIN: return std::fmin((a - za) * ra, (b - zb) * rb);
            case EMode::MAX: return std::fmax((a - za) * ra, (b - zb) * rb);
            case EMode::MUL: return (((a - za) * sa) * ((b - zb) * sb)) * rd;
            case EMode::TRUE_DIV: return (((a - za) * sa) / ((b - zb) * sb)) * rd;
            default: x = std::fma(a, sa, -(sa * za)) + std::fma(b, sb, -(sb * zb)); break;
        }
    } else {
        switch (m) {
            case EMode::ADD: return std::fma(a, ra, b * rb);
            case EMode::FUSE_ADD_RELU: return std::fmax(std::fma(a, ra, b * rb), 0.0f);
            case EMode::SUB: return std::fma(a, ra, -(b * rb));
            case EMode::MIN: return std::fmin(a * ra, b * rb);
            case EMode::MAX: return std::fmax(a * ra, b * rb);
            case EMode::MUL: return ((sa * a) * b) * rb;
            case EMode::TRUE_DIV: return ((a * sa) / (b * sb)) * rd;
            default: x = std::fma(a, sa, b * sb); break;
        }
    }
    switch (m) {
        case EMode::FUSE_ADD_SIGMOID: return (1.0f / (1.0f + std::exp(-x))) * rd;
        case EMode::FUSE_ADD_TANH: {
            x = std::fmin(std::fmax(x, -f32(0x42B0C0A5u)), f32(0x42B0C0A5u));
            float e = std::exp(x), i = 1.0f / e;
            return ((e - i) / (e + i)) * rd;
        }
        default: return h_swish_tail(x) * rd;
    }
}

// Stored code of one element, in a vector step or in the tail.
inline int64_t binary_code(EMode m, const QType& q0, const QType& q1, const QType& d, int64_t a,
                           int64_t b, bool in_step, bool first) {
    if (in_step) return vec_store(d, binary_vec(m, q0, q1, d, a, b, first));
    return tail_store(d, binary_tail(m, q0, q1, d, a, b));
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

// Codes from a fixed generator, and a digest of output bytes, for results
// that must be the same on every lane.
struct Lcg {
    uint32_t s;
    uint32_t next() { return s = s * 1664525u + 1013904223u; }
};
inline uint64_t fnv(uint64_t h, const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const unsigned char*>(p)[i]) * 1099511628211ull;
    return h;
}

inline float uniform(std::mt19937& rng, float lo, float hi) {
    return std::uniform_real_distribution<float>(lo, hi)(rng);
}
inline uint8_t zero_point(std::mt19937& rng) {
    return static_cast<uint8_t>(std::uniform_int_distribution<int>(20, 235)(rng));
}

}  // namespace qmodel
