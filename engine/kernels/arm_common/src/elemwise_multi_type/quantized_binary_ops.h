#pragma once
// The quantized two-operand modes on NEON: the arithmetic of every mode and
// dtype combination, and the run loop that the form kernels share. Each
// operation gives its per-call constants, the vector evaluation with the
// second operand's term formed apart (t1, f1: the dense and the
// second-broadcast forms) or the first's (t0, f0: the first-broadcast forms),
// and the element formula of the tails (y). Results are in destination
// units; the operation's Requant stores them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "quantized_kernels.h"

namespace dnn {
namespace arm_common {
namespace qbinary {

using EMode = Elemwise::Mode;

inline float32x4_t dup(float x) { return vdupq_n_f32(x); }

// The float nearest to 1/6, by which the vector steps multiply.
constexpr uint32_t kSixthBits = 0x3E2AAAABu;
// The tanh tail limits its argument as the polynomial exponential does.
constexpr uint32_t kTanhLimitBits = 0x42B0C0A5u;

// The three parameter records, read as the kernel's types in the order
// src0, src1, dst (raise_access_error at the first mismatch).
template <class S, class D>
struct Params {
    Params(DType d0, DType d1, DType dd)
            : p0(d0.param<typename S::dtype>()), p1(d1.param<typename S::dtype>()),
              pd(dd.param<typename D::dtype>()) {}
    const DTypeParam& p0;
    const DTypeParam& p1;
    const DTypeParam& pd;
    float ratio0() const { return p0.scale / pd.scale; }
    float ratio1() const { return p1.scale / pd.scale; }
    float inv_dst() const { return 1.0f / pd.scale; }
    float zp0() const { return static_cast<float>(p0.zero_point); }
    float zp1() const { return static_cast<float>(p1.zero_point); }
};

template <class S, class D>
struct OpBase {
    using Src = S;
    using Dst = D;
    static constexpr bool kBlock = false;
    explicit OpBase(const DTypeParam& pd) : rq(pd) {}
    Requant<D> rq;
};

// FUSE_ADD_RELU's cut at zero (the tail's maximum ignores a NaN). The
// vector result is only requantized, where a NaN stores 0 (zd) and a zero's
// sign is lost: x86 takes its own maximum, not SIMDe's NaN-exact one.
template <bool kRelu>
inline float32x4_t relu(float32x4_t y) {
    if (!kRelu) return y;
#if defined(__aarch64__)
    return vmaxq_f32(y, dup(0.0f));
#else
    return simde_float32x4_from_m128(_mm_max_ps(simde_float32x4_to_m128(y), _mm_setzero_ps()));
#endif
}
template <bool kRelu>
inline float relu(float y) {
    return kRelu ? std::fmax(y, 0.0f) : y;
}

// h_swish: x times x + 3 clamped to [0, 6] (minimum first), by 1/6.
inline float32x4_t h_swish(float32x4_t x) {
    float32x4_t c = vmaxq_f32(vminq_f32(vaddq_f32(x, dup(3.0f)), dup(6.0f)), dup(0.0f));
    return vmulq_f32(vmulq_f32(x, c), dup(detail::bits_f32(kSixthBits)));
}
inline float h_swish(float x) {
    float c = std::fmax(std::fmin(x + 3.0f, 6.0f), 0.0f);
    return (x * c) / 6.0f;
}

// ---- QuantizedS8 and QuantizedS32 sources: real value scale * q ----

// The constants ra, rb and the terms a ra, b rb.
template <class S, class D>
struct SymRatios : OpBase<S, D> {
    SymRatios(DType d0, DType d1, DType dd) : SymRatios(Params<S, D>(d0, d1, dd)) {}
    explicit SymRatios(const Params<S, D>& p)
            : OpBase<S, D>(p.pd), ra(p.ratio0()), rb(p.ratio1()) {}
    float32x4_t t0(float32x4_t a) const { return vmulq_f32(a, dup(ra)); }
    float32x4_t t1(float32x4_t b) const { return vmulq_f32(b, dup(rb)); }
    float ra, rb;
};

// The constants sa, sb, rd and the terms a sa, b sb.
template <class S, class D>
struct SymScales : OpBase<S, D> {
    SymScales(DType d0, DType d1, DType dd) : SymScales(Params<S, D>(d0, d1, dd)) {}
    explicit SymScales(const Params<S, D>& p)
            : OpBase<S, D>(p.pd), sa(p.p0.scale), sb(p.p1.scale), rd(p.inv_dst()) {}
    float32x4_t t0(float32x4_t a) const { return vmulq_f32(a, dup(sa)); }
    float32x4_t t1(float32x4_t b) const { return vmulq_f32(b, dup(sb)); }
    float sa, sb, rd;
};

// ADD, FUSE_ADD_RELU: a ra + b rb, b rb rounded and a ra fused onto it; the
// first-broadcast steps round a ra and fuse b rb.
template <class S, class D, bool kRelu>
struct SymAdd : SymRatios<S, D> {
    using SymRatios<S, D>::SymRatios;
    float32x4_t f1(float32x4_t a, float32x4_t t) const { return relu<kRelu>(vfmaq_f32(t, a, dup(this->ra))); }
    float32x4_t f0(float32x4_t t, float32x4_t b) const { return relu<kRelu>(vfmaq_f32(t, b, dup(this->rb))); }
    float y(float a, float b) const { return relu<kRelu>(std::fma(a, this->ra, b * this->rb)); }
};

// SUB: a ra - b rb with b rb rounded (the first-broadcast steps: a ra).
template <class S, class D>
struct SymSub : SymRatios<S, D> {
    using Base = SymRatios<S, D>;
    using Base::Base;
    float32x4_t t1(float32x4_t b) const { return vnegq_f32(Base::t1(b)); }
    float32x4_t f1(float32x4_t a, float32x4_t t) const { return vfmaq_f32(t, a, dup(this->ra)); }
    float32x4_t f0(float32x4_t t, float32x4_t b) const { return vfmsq_f32(t, b, dup(this->rb)); }
    float y(float a, float b) const { return std::fma(a, this->ra, -(b * this->rb)); }
};

// MIN, MAX of a ra and b rb.
template <class S, class D, bool kMax>
struct SymMinMax : SymRatios<S, D> {
    using SymRatios<S, D>::SymRatios;
    static float32x4_t pick(float32x4_t x, float32x4_t y) {
        return kMax ? vmaxq_f32(x, y) : vminq_f32(x, y);
    }
    float32x4_t f1(float32x4_t a, float32x4_t t) const { return pick(this->t0(a), t); }
    float32x4_t f0(float32x4_t t, float32x4_t b) const { return pick(t, this->t1(b)); }
    float y(float a, float b) const {
        const float x = a * this->ra, z = b * this->rb;
        return kMax ? std::fmax(x, z) : std::fmin(x, z);
    }
};

// MUL: (a sa)(b rb); the tail multiplies ((sa a) b) rb.
template <class S, class D>
struct SymMul : OpBase<S, D> {
    SymMul(DType d0, DType d1, DType dd) : SymMul(Params<S, D>(d0, d1, dd)) {}
    explicit SymMul(const Params<S, D>& p) : OpBase<S, D>(p.pd), sa(p.p0.scale), rb(p.ratio1()) {}
    float32x4_t t1(float32x4_t b) const { return vmulq_f32(b, dup(rb)); }
    float32x4_t f1(float32x4_t a, float32x4_t t) const { return vmulq_f32(t0(a), t); }
    float32x4_t t0(float32x4_t a) const { return vmulq_f32(a, dup(sa)); }
    float32x4_t f0(float32x4_t t, float32x4_t b) const { return vmulq_f32(t, t1(b)); }
    float y(float a, float b) const { return ((sa * a) * b) * rb; }
    float sa, rb;
};

// TRUE_DIV: ((a sa) / (b sb)) rd, a true division unguarded for zero.
template <class S, class D>
struct SymDiv : SymScales<S, D> {
    using SymScales<S, D>::SymScales;
    float32x4_t f1(float32x4_t a, float32x4_t t) const {
        return vmulq_f32(vdivq_f32(this->t0(a), t), dup(this->rd));
    }
    float32x4_t f0(float32x4_t t, float32x4_t b) const {
        return vmulq_f32(vdivq_f32(t, this->t1(b)), dup(this->rd));
    }
    float y(float a, float b) const { return ((a * this->sa) / (b * this->sb)) * this->rd; }
};

// FUSE_ADD_H_SWISH inline: x = a sa + b sb, b sb rounded (first-broadcast
// steps: a sa rounded).
template <class S, class D>
struct SymHSwish : SymScales<S, D> {
    using SymScales<S, D>::SymScales;
    float32x4_t f1(float32x4_t a, float32x4_t t) const {
        return vmulq_f32(h_swish(vfmaq_f32(t, a, dup(this->sa))), dup(this->rd));
    }
    float32x4_t f0(float32x4_t t, float32x4_t b) const {
        return vmulq_f32(h_swish(vfmaq_f32(t, b, dup(this->sb))), dup(this->rd));
    }
    float y(float a, float b) const { return h_swish(std::fma(a, this->sa, b * this->sb)) * this->rd; }
};

// ---- Quantized8Asymm sources: real value scale * (q - zero point) ----

// Zero-point removal in the vector steps: q r - zp r, one fused
// multiply-add with zp r formed once per call.
struct AsymDeq {
    AsymDeq(float r, float zp) : r(r), zp(zp), zr(zp * r) {}
    float32x4_t operator()(float32x4_t q) const { return vfmaq_f32(dup(-zr), q, dup(r)); }
    // its negation zp r - q r, one fused multiply-subtract
    float32x4_t neg(float32x4_t q) const { return vfmsq_f32(dup(zr), q, dup(r)); }
    // (q - zp) r with the exact difference, as the tails compute it
    float32x4_t exact(float32x4_t q) const { return vmulq_f32(vsubq_f32(q, dup(zp)), dup(r)); }
    float operator()(float q) const { return (q - zp) * r; }
    float r, zp, zr;
};

// ADD, FUSE_ADD_RELU: a ra + b rb - c, c = za ra + zb rb once per call.
template <bool kRelu>
struct AsymAdd : OpBase<QA8, QA8> {
    AsymAdd(DType d0, DType d1, DType dd) : AsymAdd(Params<QA8, QA8>(d0, d1, dd)) {}
    explicit AsymAdd(const Params<QA8, QA8>& p)
            : OpBase(p.pd), ra(p.ratio0()), rb(p.ratio1()),
              c(std::fma(p.zp0(), ra, rb * p.zp1())) {}
    float32x4_t t1(float32x4_t b) const { return vmulq_f32(b, dup(rb)); }
    float32x4_t f1(float32x4_t a, float32x4_t t) const {
        return relu<kRelu>(vsubq_f32(vfmaq_f32(t, a, dup(ra)), dup(c)));
    }
    float32x4_t t0(float32x4_t a) const { return vmulq_f32(a, dup(ra)); }
    float32x4_t f0(float32x4_t t, float32x4_t b) const {
        return relu<kRelu>(vsubq_f32(vfmaq_f32(t, b, dup(rb)), dup(c)));
    }
    float y(float a, float b) const { return relu<kRelu>(std::fma(a, ra, b * rb) - c); }
    float ra, rb, c;
};

// SUB: (a - za) ra - (b - zb) rb; the second operand enters as its negated
// term, so that both kinds of steps add the two terms.
struct AsymSub : OpBase<QA8, QA8> {
    AsymSub(DType d0, DType d1, DType dd) : AsymSub(Params<QA8, QA8>(d0, d1, dd)) {}
    explicit AsymSub(const Params<QA8, QA8>& p)
            : OpBase(p.pd), a_(p.ratio0(), p.zp0()), b_(p.ratio1(), p.zp1()) {}
    float32x4_t t1(float32x4_t b) const { return b_.neg(b); }
    float32x4_t f1(float32x4_t a, float32x4_t t) const { return vaddq_f32(a_(a), t); }
    float32x4_t t0(float32x4_t a) const { return a_(a); }
    float32x4_t f0(float32x4_t t, float32x4_t b) const { return vaddq_f32(t, b_.neg(b)); }
    // zero points removed exactly, (zb - b) rb rounded, one fused multiply-add
    float y(float a, float b) const { return std::fma(a - a_.zp, a_.r, (b_.zp - b) * b_.r); }
    AsymDeq a_, b_;
};

// MIN, MAX of (a - za) ra and (b - zb) rb.
template <bool kMax>
struct AsymMinMax : OpBase<QA8, QA8> {
    AsymMinMax(DType d0, DType d1, DType dd) : AsymMinMax(Params<QA8, QA8>(d0, d1, dd)) {}
    explicit AsymMinMax(const Params<QA8, QA8>& p)
            : OpBase(p.pd), a_(p.ratio0(), p.zp0()), b_(p.ratio1(), p.zp1()) {}
    static float32x4_t pick(float32x4_t x, float32x4_t y) {
        return kMax ? vmaxq_f32(x, y) : vminq_f32(x, y);
    }
    float32x4_t t1(float32x4_t b) const { return b_(b); }
    float32x4_t f1(float32x4_t a, float32x4_t t) const { return pick(a_(a), t); }
    float32x4_t t0(float32x4_t a) const { return a_(a); }
    float32x4_t f0(float32x4_t t, float32x4_t b) const { return pick(t, b_(b)); }
    float y(float a, float b) const { return kMax ? std::fmax(a_(a), b_(b)) : std::fmin(a_(a), b_(b)); }
    AsymDeq a_, b_;
};

// MUL and TRUE_DIV: ((a - za) sa) op ((b - zb) sb), times rd. TRUE_DIV
// removes the zero points exactly in the vector steps too: the fused form
// leaves the rounding residue of z s for a zero operand, which made a zero
// divisor a tiny number of either sign (x / 0 stored the wrong bound, 0 / 0
// a finite code).
template <bool kDiv>
struct AsymMulDiv : OpBase<QA8, QA8> {
    AsymMulDiv(DType d0, DType d1, DType dd) : AsymMulDiv(Params<QA8, QA8>(d0, d1, dd)) {}
    explicit AsymMulDiv(const Params<QA8, QA8>& p)
            : OpBase(p.pd), a_(p.p0.scale, p.zp0()), b_(p.p1.scale, p.zp1()), rd(p.inv_dst()) {}
    static float32x4_t deq(const AsymDeq& d, float32x4_t q) { return kDiv ? d.exact(q) : d(q); }
    static float32x4_t op(float32x4_t x, float32x4_t y) {
        return kDiv ? vdivq_f32(x, y) : vmulq_f32(x, y);
    }
    float32x4_t t1(float32x4_t b) const { return deq(b_, b); }
    float32x4_t f1(float32x4_t a, float32x4_t t) const { return vmulq_f32(op(deq(a_, a), t), dup(rd)); }
    float32x4_t t0(float32x4_t a) const { return deq(a_, a); }
    float32x4_t f0(float32x4_t t, float32x4_t b) const { return vmulq_f32(op(t, deq(b_, b)), dup(rd)); }
    float y(float a, float b) const {
        float x = a_(a), z = b_(b);
        return (kDiv ? x / z : x * z) * rd;
    }
    AsymDeq a_, b_;
    float rd;
};

// ---- the activations with a 32-lane block ----

struct SigmoidTail {
    static float f(float x) { return 1.0f / (1.0f + std::exp(-x)); }
};
struct TanhTail {
    static float f(float x) {
        const float lim = detail::bits_f32(kTanhLimitBits);
        x = std::fmin(std::fmax(x, -lim), lim);
        float e = std::exp(x), i = 1.0f / e;
        return (e - i) / (e + i);
    }
};
struct HSwishTail {
    static float f(float x) { return h_swish(x); }
};

// Vector steps through the block, one call per 32 elements; the tail sums
// as the block does: a sa + b sb (QuantizedS8, b sb rounded) or
// (a sa - sa za) + (b sb - sb zb) (Quantized8Asymm), then the activation
// with libm and true division.
template <class Q, class Act,
          void (*kFn)(const QuantizedBinaryOpParams*, const typename Q::ctype*,
                      const typename Q::ctype*, typename Q::ctype*)>
struct BlockOp {
    using Src = Q;
    using Dst = Q;
    static constexpr bool kBlock = true;
    BlockOp(DType d0, DType d1, DType dd)
            : p(quantized_binary_op_params<Q>(d0, d1, dd)),
              rq(p.dst_zero_point_v, static_cast<float>(p.dst_zero_point)) {}
    void block(const typename Q::ctype* a, const typename Q::ctype* b,
               typename Q::ctype* out) const {
        kFn(&p, a, b, out);
    }
    float x(float a, float b) const {
        if constexpr (std::is_same<Q, QA8>::value)
            return std::fma(a, p.scale0, -p.scaled_zp0) + std::fma(b, p.scale1, -p.scaled_zp1);
        return std::fma(a, p.scale0, b * p.scale1);
    }
    float y(float a, float b) const { return Act::f(x(a, b)) * p.inv_dst_scale; }
    QuantizedBinaryOpParams p;
    Requant<Q> rq;
};

// ---- operands and the run loop ----

// Elements per vector step, and per sub-step of four-lane groups.
template <class T>
constexpr size_t kStep = sizeof(T) == 1 ? 32 : 8;
template <class T>
constexpr size_t kSub = sizeof(T) == 1 ? 16 : 8;

inline void load_groups(const int8_t* p, float32x4_t* g) { to_f32x4x4(load16(p), g); }
inline void load_groups(const uint8_t* p, float32x4_t* g) { to_f32x4x4(load16(p), g); }
inline void load_groups(const int32_t* p, float32x4_t* g) {
    g[0] = vcvtq_f32_s32(vld1q_s32(p));
    g[1] = vcvtq_f32_s32(vld1q_s32(p + 4));
}

// An operand read densely.
template <class T>
struct Dense {
    static constexpr bool kFixed = false;
    const T* p;
    void groups(size_t i, float32x4_t* g) const { load_groups(p + i, g); }
    float raw(size_t i) const { return static_cast<float>(p[i]); }
    // the block's operand: a copy of the 32 elements
    const T* block(size_t i, T* buf) const {
        std::memcpy(buf, p + i, 32 * sizeof(T));
        return buf;
    }
};

// An operand of four values repeated along the run (one value four times, or
// the channels of an NCHW44 block): raw values for the tail, and for the
// steps its term (or, for a block, its values repeated over 32 lanes),
// formed once when a step will run.
template <class T, bool kBlock>
struct Fixed {
    static constexpr bool kFixed = true;
    template <class Op>
    Fixed(const Op& op, const T* four, bool first, bool steps) {
        for (int k = 0; k < 4; ++k) v[k] = static_cast<float>(four[k]);
        if (!steps) return;
        if constexpr (kBlock) {
            for (int l = 0; l < 32; ++l) buf[l] = four[l & 3];
        } else {
            float32x4_t x = vld1q_f32(v);
            term = first ? op.t0(x) : op.t1(x);
        }
    }
    void groups(size_t, float32x4_t* g) const {
        for (size_t k = 0; k < kSub<T> / 4; ++k) g[k] = term;
    }
    float raw(size_t i) const { return v[i & 3]; }
    const T* block(size_t, T*) const { return buf; }

    float v[4];
    float32x4_t term = vdupq_n_f32(0.0f);
    T buf[kBlock ? 32 : 1];
};

template <class Op>
using FixedOf = Fixed<typename Op::Src::ctype, Op::kBlock>;

// One run of L elements: vector steps while a whole step remains, then the
// tail one element at a time from the raw values.
template <class Op, class A, class B>
void run(const Op& op, const A& a, const B& b, typename Op::Dst::ctype* d, size_t L) {
    using T = typename Op::Src::ctype;
    constexpr size_t W = kStep<T>, H = kSub<T>, G = H / 4;
    size_t i = 0;
    if constexpr (Op::kBlock) {
        for (; i + W <= L; i += W) {
            T x[32], y[32];
            op.block(a.block(i, x), b.block(i, y), d + i);
        }
    } else if (L >= W) {
        // local copies: the byte stores could alias the callers' objects,
        // whose constants would be loaded again after every store
        const Op o = op;
        const A x = a;
        const B y = b;
        for (; i + W <= L; i += W) {
            #pragma GCC unroll 2
            for (size_t h = 0; h < W; h += H) {
                float32x4_t ga[G], gb[G], r[G];
                x.groups(i + h, ga);
                y.groups(i + h, gb);
                #pragma GCC unroll 4
                for (size_t k = 0; k < G; ++k) {
                    if constexpr (A::kFixed) {
                        r[k] = o.f0(ga[k], gb[k]);
                    } else if constexpr (B::kFixed) {
                        r[k] = o.f1(ga[k], gb[k]);
                    } else {
                        r[k] = o.f1(ga[k], o.t1(gb[k]));
                    }
                }
                if constexpr (G == 4) {
                    o.rq.store16(d + i + h, r);
                } else {
                    o.rq.store8(d + i + h, r[0], r[1]);
                }
            }
        }
    }
    for (; i < L; ++i) d[i] = op.rq(op.y(a.raw(i), b.raw(i)));
}

template <class T>
const T* repeat4(T v, T* four) {
    for (int k = 0; k < 4; ++k) four[k] = v;
    return four;
}

// batch items of `runs` runs of len elements, the dense operand and the
// destination running on without gaps; run r meets the four values
// four(r, buf) of the broadcast operand, first or second.
template <bool kFirst, class Op, class Four>
void broadcast_runs(const Op& op, const typename Op::Src::ctype* dense, Four four,
                    typename Op::Dst::ctype* d, size_t batch, size_t runs, size_t len) {
    using T = typename Op::Src::ctype;
    T buf[4];
    for (size_t n = 0; n < batch; ++n) {
        for (size_t r = 0; r < runs; ++r) {
            const FixedOf<Op> fixed(op, four(r, buf), kFirst, len >= kStep<T>);
            if constexpr (kFirst) {
                run(op, fixed, Dense<T>{dense}, d, len);
            } else {
                run(op, Dense<T>{dense}, fixed, d, len);
            }
            dense += len;
            d += len;
        }
    }
}

// The broadcast operand's values: one single value, one per channel, or
// four per channel block.
template <class T>
auto single_value(T v) {
    return [v](size_t, T* buf) { return repeat4(v, buf); };
}
template <class T>
auto per_channel(const T* p) {
    return [p](size_t c, T* buf) { return repeat4(p[c], buf); };
}
template <class T>
auto per_block(const T* p) {
    return [p](size_t c, T*) { return p + 4 * c; };
}

// ---- the kernel table ----

template <class Op>
struct Tag {
    using type = Op;
};

// The operation of each mode for the 8-bit sources.
template <class Q>
struct EightBitOps;
template <>
struct EightBitOps<QS8> {
    using Add = SymAdd<QS8, QS8, false>;
    using AddRelu = SymAdd<QS8, QS8, true>;
    using Sub = SymSub<QS8, QS8>;
    using Min = SymMinMax<QS8, QS8, false>;
    using Max = SymMinMax<QS8, QS8, true>;
    using Mul = SymMul<QS8, QS8>;
    using Div = SymDiv<QS8, QS8>;
    using Sigmoid = BlockOp<QS8, SigmoidTail, &fuse_add_sigmoid_qs8_block32>;
    using Tanh = BlockOp<QS8, TanhTail, &fuse_add_tanh_qs8_block32>;
    using HSwish = SymHSwish<QS8, QS8>;
};
template <>
struct EightBitOps<QA8> {
    using Add = AsymAdd<false>;
    using AddRelu = AsymAdd<true>;
    using Sub = AsymSub;
    using Min = AsymMinMax<false>;
    using Max = AsymMinMax<true>;
    using Mul = AsymMulDiv<false>;
    using Div = AsymMulDiv<true>;
    using Sigmoid = BlockOp<QA8, SigmoidTail, &fuse_add_sigmoid_q8asymm_block32>;
    using Tanh = BlockOp<QA8, TanhTail, &fuse_add_tanh_q8asymm_block32>;
    using HSwish = BlockOp<QA8, HSwishTail, &fuse_add_h_swish_q8asymm_block32>;
};

// Calls v with the operation of (S, S -> D, mode), or returns null where no
// kernel serves the mode: all ten for the 8-bit sources (only SUB and
// TRUE_DIV when kSubDivOnly), ADD, FUSE_ADD_RELU and FUSE_ADD_H_SWISH for
// QuantizedS32.
template <class S, class D, bool kSubDivOnly, class V>
auto with_op(EMode mode, V v) -> decltype(v(Tag<SymAdd<S, D, false>>{})) {
    if constexpr (std::is_same<S, QS32>::value) {
        if constexpr (!kSubDivOnly) {
            switch (mode) {
                case EMode::ADD: return v(Tag<SymAdd<S, D, false>>{});
                case EMode::FUSE_ADD_RELU: return v(Tag<SymAdd<S, D, true>>{});
                case EMode::FUSE_ADD_H_SWISH: return v(Tag<SymHSwish<S, D>>{});
                default: break;
            }
        }
        return nullptr;
    } else {
        using O = EightBitOps<S>;
        if (mode == EMode::SUB) return v(Tag<typename O::Sub>{});
        if (mode == EMode::TRUE_DIV) return v(Tag<typename O::Div>{});
        if constexpr (!kSubDivOnly) {
            switch (mode) {
                case EMode::ADD: return v(Tag<typename O::Add>{});
                case EMode::FUSE_ADD_RELU: return v(Tag<typename O::AddRelu>{});
                case EMode::MIN: return v(Tag<typename O::Min>{});
                case EMode::MAX: return v(Tag<typename O::Max>{});
                case EMode::MUL: return v(Tag<typename O::Mul>{});
                case EMode::FUSE_ADD_SIGMOID: return v(Tag<typename O::Sigmoid>{});
                case EMode::FUSE_ADD_TANH: return v(Tag<typename O::Tanh>{});
                case EMode::FUSE_ADD_H_SWISH: return v(Tag<typename O::HSwish>{});
                default: break;
            }
        }
        return nullptr;
    }
}

// The loops of each form: FormLoop<F>::kernel<Op> has the form's kernel
// signature (one file per family of forms defines them).
template <BroadcastForm F>
struct FormLoop;

// The forms with the single or per-channel operand first have kernels of
// their own only for the modes that do not commute.
constexpr bool first_broadcast_only_sub_div(BroadcastForm f) {
    return f == BroadcastForm::ScalarVec || f == BroadcastForm::Bcast101Vec;
}

template <class S, class D, BroadcastForm F>
BinaryKernel<S, D, F>* kernel_from_table(EMode mode) {
    return with_op<S, D, first_broadcast_only_sub_div(F)>(mode, [](auto tag) -> BinaryKernel<S, D, F>* {
        return &FormLoop<F>::template kernel<typename decltype(tag)::type>;
    });
}

// The NCHW44 kernels test the block width before anything else, with the
// line their messages carry.
inline void check_block_dim(size_t channel_block_dim, int line) {
    if (channel_block_dim != 4)
        assertion_failed(kNoLocation, line, nullptr, "channel_block_dim == 4", "only imp for nchw44");
}

}  // namespace qbinary

#define QBINARY_FORM(S, D, F)                                                   \
    template BinaryKernel<S, D, BroadcastForm::F>* quantized_binary_kernel<S, D, \
                                                                         BroadcastForm::F>(Elemwise::Mode);
// the four dtype combinations of a form
#define QBINARY_COMBOS(F) \
    QBINARY_FORM(QS8, QS8, F) QBINARY_FORM(QA8, QA8, F) QBINARY_FORM(QS32, QS8, F) QBINARY_FORM(QS32, QA8, F)

// The table; each form family's file instantiates it for its forms.
template <class S, class D, BroadcastForm F>
BinaryKernel<S, D, F>* quantized_binary_kernel(Elemwise::Mode mode) {
    return qbinary::kernel_from_table<S, D, F>(mode);
}

}  // namespace arm_common
}  // namespace dnn
