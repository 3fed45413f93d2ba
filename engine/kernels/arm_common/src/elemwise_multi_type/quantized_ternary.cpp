// Quantized three-operand modes on NEON: FUSE_MUL_ADD3 of QuantizedS8 or
// Quantized8Asymm operands into the same dtype, on five layout forms. Every
// other call, COND_LEQ_MOV included, goes to the portable kernels.
#include <cmath>
#include <cstring>
#include <utility>

#include "arm_common/elemwise_multi_type.h"
#include "quantized_kernels.h"

namespace dnn {
namespace arm_common {

namespace {

using EMode = Elemwise::Mode;

// QuantizedS8: r = (s0 x)(s1 y) + s2 z, one fused multiply-add, times 1/sd.
// Operands are dense runs or one value per lane of a 4-lane pattern (a
// single value, or the channels of an NCHW44 block), dequantized once.
class Fma3Qs8 {
public:
    using ctype = int8_t;

    // Scales are stored by operand position, so the index given to dense() and fixed() must be the
    // operand's place in s0 x * s1 y + s2 z. The output scale is kept as its reciprocal, which
    // turns a division per element into a multiplication.
    Fma3Qs8(DType da, DType db, DType dc, DType dd)
            : m_s{da.param<dtype::QuantizedS8>().scale, db.param<dtype::QuantizedS8>().scale,
                  dc.param<dtype::QuantizedS8>().scale},
              m_inv(1.0f / dd.param<dtype::QuantizedS8>().scale), m_rq(DTypeParam{}) {}

    // The scale travels with the pointer because these elements are converted afresh at each step;
    // only Fixed can do that work up front.
    struct Dense {
        const int8_t* p;
        float s;
        // 16 elements from i as four groups of four
        void groups(size_t i, float32x4_t* g) const {
            // load16 reads a full 16 bytes from p + i, so groups() is valid only where that many
            // elements remain. run() ensures this by entering step32 with at least 32 left.
            to_f32x4x4(load16(p + i), g);
            #pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) g[k] = vmulq_f32(g[k], vdupq_n_f32(s));
        }
        float elem(size_t i) const { return s * static_cast<float>(p[i]); }
    };
    // Holds four values that are already multiplied by their scale, so neither accessor scales
    // again.
    struct Fixed {
        float f[4];
        // The index is ignored because i is a multiple of 16 here: run() steps by 32 from zero and
        // step32 adds 0 or 16. Lane l of each group therefore belongs to pattern entry l.
        void groups(size_t, float32x4_t* g) const {
            float32x4_t v = vld1q_f32(f);
            #pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) g[k] = v;
        }
        // Picks the same entry the vector lanes would: element 34 of a run takes f[2], since 34 &
        // 3 is 2.
        float elem(size_t i) const { return f[i & 3]; }
    };

    Dense dense(const int8_t* p, int k) const { return {p, m_s[k]}; }
    // Reads four values from v4 and copies the scaled results, so the source array may be
    // overwritten as soon as this returns.
    Fixed fixed(const int8_t* v4, int k) const {
        Fixed r;
        for (int l = 0; l < 4; ++l) r.f[l] = m_s[k] * static_cast<float>(v4[l]);
        return r;
    }

    template <class A, class B, class C>
    void step32(const A& a, const B& b, const C& c, size_t i, int8_t* out) const {
        #pragma GCC unroll 2
        // Two halves of 16, because one store16 call takes four float vectors of four lanes each.
        for (size_t h = 0; h < 32; h += 16) {
            float32x4_t ga[4], gb[4], gc[4], y[4];
            a.groups(i + h, ga);
            b.groups(i + h, gb);
            c.groups(i + h, gc);
            #pragma GCC unroll 4
            // vfmaq_f32 adds the product of its last two arguments to its first, so gc is the
            // addend. With scales 0.5, 0.5 and 1 and output scale 0.5, inputs 10, 4 and 3 give 5 *
            // 2 + 3 = 13, then 13 * 2 = 26 goes to m_rq.
            for (int k = 0; k < 4; ++k) y[k] = vmulq_f32(vfmaq_f32(gc[k], ga[k], gb[k]), vdupq_n_f32(m_inv));
            m_rq.store16(out + h, y);
        }
    }
    template <class A, class B, class C>
    int8_t elem(const A& a, const B& b, const C& c, size_t i) const {
        // Uses std::fma to round once, as vfmaq_f32 does, so a tail element reaches the same float
        // before requantization as it would inside a 32-element step.
        return m_rq(std::fma(a.elem(i), b.elem(i), c.elem(i)) * m_inv);
    }

private:
    float m_s[3];
    float m_inv;
    Requant<QS8> m_rq;
};

// Quantized8Asymm: every 32-element step through fma3_q8asymm_block32; a
// pattern operand is replicated into a 32-byte buffer once.
class Fma3Qa8 {
public:
    using ctype = uint8_t;

    // m_rq is built from m_p, which works because members are initialized in declaration order;
    // m_p must stay declared ahead of m_rq.
    Fma3Qa8(DType da, DType db, DType dc, DType dd)
            : m_p(fma3_q8asymm_params(da, db, dc, dd)),
              m_rq(m_p.dst_zero_point_v, static_cast<float>(m_p.dst_zero_point)) {}

    struct Dense {
        const uint8_t* p;
        // Hands out raw bytes with no scale attached, since the scales and zero points of all
        // three operands sit in m_p.
        const uint8_t* at(size_t i) const { return p + i; }
        uint8_t elem(size_t i) const { return p[i]; }
    };
    struct Fixed {
        // Eight copies of the four-byte pattern fill one whole step, so at() can return the same
        // address whatever the index.
        uint8_t buf[32];
        const uint8_t* at(size_t) const { return buf; }
        uint8_t elem(size_t i) const { return buf[i & 3]; }
    };

    // The operand index is unused but kept so that both kernel classes offer the same interface to
    // the templates below.
    Dense dense(const uint8_t* p, int) const { return {p}; }
    Fixed fixed(const uint8_t* v4, int) const {
        Fixed r;
        for (int l = 0; l < 32; l += 4) std::memcpy(r.buf + l, v4, 4);
        return r;
    }

    template <class A, class B, class C>
    void step32(const A& a, const B& b, const C& c, size_t i, uint8_t* out) const {
        // The arguments must stay in operand order, because m_p ties scale0, scale1 and scale2 to
        // the first, second and third.
        fma3_q8asymm_block32(&m_p, a.at(i), b.at(i), c.at(i), out);
    }
    template <class A, class B, class C>
    uint8_t elem(const A& a, const B& b, const C& c, size_t i) const {
        // Dequantizes as q * scale - scaled_zp in one rounding. With scale0 0.5 and scaled_zp0 64,
        // a byte of 130 becomes 65 - 64 = 1.
        float x = std::fma(static_cast<float>(a.elem(i)), m_p.scale0, -m_p.scaled_zp0);
        float y = std::fma(static_cast<float>(b.elem(i)), m_p.scale1, -m_p.scaled_zp1);
        float z = std::fma(static_cast<float>(c.elem(i)), m_p.scale2, -m_p.scaled_zp2);
        // The output zero point is not added here, because m_rq was constructed with it.
        return m_rq(std::fma(x, y, z) * m_p.inv_dst_scale);
    }

private:
    Fma3Q8AsymmParams m_p;
    Requant<QA8> m_rq;
};

// n elements: 32 per step, then one at a time.
template <class K, class A, class B, class C>
void run(const K& k, const A& a, const B& b, const C& c, typename K::ctype* out, size_t n) {
    // The index restarts at zero for each run, and Fixed operands rely on that: a run must begin
    // at the first channel of a block for the lanes to line up.
    size_t i = 0;
    // For n = 70 this takes steps at 0 and 32 and leaves elements 64 to 69 to the scalar loop.
    // Below 32 everything is scalar, and zero writes nothing.
    for (; i + 32 <= n; i += 32) k.step32(a, b, c, i, out + i);
    for (; i < n; ++i) out[i] = k.elem(a, b, c, i);
}

// Fills the caller's array and returns it, so a single value can be passed straight to fixed(),
// which expects four.
template <class T>
const T* repeat4(T v, T* four) {
    for (int l = 0; l < 4; ++l) four[l] = v;
    return four;
}

template <class K, class T = typename K::ctype>
void fma3_vec_vec_vec(const K& k, const T* a, const T* b, const T* c, T* d, size_t n) {
    run(k, k.dense(a, 0), k.dense(b, 1), k.dense(c, 2), d, n);
}

template <class K, class T = typename K::ctype>
void fma3_vec_vec_scalar(const K& k, const T* a, const T* b, T c, T* d, size_t n) {
    T four[4];
    run(k, k.dense(a, 0), k.dense(b, 1), k.fixed(repeat4(c, four), 2), d, n);
}

template <class K, class T = typename K::ctype>
void fma3_bcast101_vec_bcast101(const K& k, const T* a, const T* b, const T* c, T* d, size_t x,
                                size_t y, size_t z) {
    T fa[4], fc[4];
    // a and c hold one value per channel and are indexed from zero again for each outer step,
    // while b and d move on through x * y * z elements. With x = 2, y = 3 and z = 5 there are six
    // runs of five.
    for (size_t o = 0; o < x; ++o) {
        for (size_t ch = 0; ch < y; ++ch) {
            run(k, k.fixed(repeat4(a[ch], fa), 0), k.dense(b, 1), k.fixed(repeat4(c[ch], fc), 2), d, z);
            b += z;
            d += z;
        }
    }
}

// The layouts below hardwire four channels per block in their strides and lane patterns, so
// another block size has to be stopped before they start.
void check_block_dim(size_t block_dim) {
    dnn_assert_expr("channel_block_dim == 4", block_dim == 4, "only imp for nchw44");
}

// Per-channel operands: the 4 bytes at 4 j are the channels of block j.
template <class K, class T = typename K::ctype>
void fma3_vec_bcast101x4_vec(const K& k, const T* a, const T* b, const T* c, T* d, size_t batch,
                             size_t blocks, size_t hw) {
    // Counts elements, not pixels. Being a multiple of four, it ends each run on a block boundary:
    // hw = 9 gives 36, one vector step and then elements 32 to 35 on lanes 0 to 3.
    const size_t run_len = hw * 4;
    for (size_t n = 0; n < batch; ++n) {
        for (size_t j = 0; j < blocks; ++j) {
            // The offset into b depends on j alone, so each batch reuses the same per-channel
            // values, while a, c and d advance continuously.
            run(k, k.dense(a, 0), k.fixed(b + 4 * j, 1), k.dense(c, 2), d, run_len);
            a += run_len;
            c += run_len;
            d += run_len;
        }
    }
}

template <class K, class T = typename K::ctype>
void fma3_bcast101x4_vec_bcast101x4(const K& k, const T* a, const T* b, const T* c, T* d,
                                    size_t batch, size_t blocks, size_t hw) {
    const size_t run_len = hw * 4;
    for (size_t n = 0; n < batch; ++n) {
        for (size_t j = 0; j < blocks; ++j) {
            // The mirror case: the outer operands are per channel and the middle one is dense, so
            // only b and d advance.
            run(k, k.fixed(a + 4 * j, 0), k.dense(b, 1), k.fixed(c + 4 * j, 2), d, run_len);
            b += run_len;
            d += run_len;
        }
    }
}

}  // namespace

void fma3_qs8_vec_vec_vec(const int8_t* a, const int8_t* b, const int8_t* c, int8_t* dst,
                          DType da, DType db, DType dc, DType dd, size_t n) {
    fma3_vec_vec_vec(Fma3Qs8(da, db, dc, dd), a, b, c, dst, n);
}
void fma3_q8asymm_vec_vec_vec(const uint8_t* a, const uint8_t* b, const uint8_t* c,
                              uint8_t* dst, DType da, DType db, DType dc, DType dd, size_t n) {
    fma3_vec_vec_vec(Fma3Qa8(da, db, dc, dd), a, b, c, dst, n);
}
void fma3_qs8_vec_vec_scalar(const int8_t* a, const int8_t* b, int8_t c, int8_t* dst, DType da,
                             DType db, DType dc, DType dd, size_t n) {
    fma3_vec_vec_scalar(Fma3Qs8(da, db, dc, dd), a, b, c, dst, n);
}
void fma3_q8asymm_vec_vec_scalar(const uint8_t* a, const uint8_t* b, uint8_t c, uint8_t* dst,
                                 DType da, DType db, DType dc, DType dd, size_t n) {
    fma3_vec_vec_scalar(Fma3Qa8(da, db, dc, dd), a, b, c, dst, n);
}
void fma3_qs8_bcast101_vec_bcast101(const int8_t* a, const int8_t* b, const int8_t* c,
                                    int8_t* dst, DType da, DType db, DType dc, DType dd, size_t x,
                                    size_t y, size_t z) {
    fma3_bcast101_vec_bcast101(Fma3Qs8(da, db, dc, dd), a, b, c, dst, x, y, z);
}
void fma3_q8asymm_bcast101_vec_bcast101(const uint8_t* a, const uint8_t* b, const uint8_t* c,
                                        uint8_t* dst, DType da, DType db, DType dc, DType dd,
                                        size_t x, size_t y, size_t z) {
    fma3_bcast101_vec_bcast101(Fma3Qa8(da, db, dc, dd), a, b, c, dst, x, y, z);
}
void fma3_qs8_vec_bcast101x4_vec(const int8_t* a, const int8_t* b, const int8_t* c, int8_t* dst,
                                 DType da, DType db, DType dc, DType dd, size_t batch,
                                 size_t blocks, size_t hw, size_t block_dim) {
    check_block_dim(block_dim);
    fma3_vec_bcast101x4_vec(Fma3Qs8(da, db, dc, dd), a, b, c, dst, batch, blocks, hw);
}
void fma3_q8asymm_vec_bcast101x4_vec(const uint8_t* a, const uint8_t* b, const uint8_t* c,
                                     uint8_t* dst, DType da, DType db, DType dc, DType dd,
                                     size_t batch, size_t blocks, size_t hw, size_t block_dim) {
    check_block_dim(block_dim);
    fma3_vec_bcast101x4_vec(Fma3Qa8(da, db, dc, dd), a, b, c, dst, batch, blocks, hw);
}
void fma3_qs8_bcast101x4_vec_bcast101x4(const int8_t* a, const int8_t* b, const int8_t* c,
                                        int8_t* dst, DType da, DType db, DType dc, DType dd,
                                        size_t batch, size_t blocks, size_t hw,
                                        size_t block_dim) {
    check_block_dim(block_dim);
    fma3_bcast101x4_vec_bcast101x4(Fma3Qs8(da, db, dc, dd), a, b, c, dst, batch, blocks, hw);
}
void fma3_q8asymm_bcast101x4_vec_bcast101x4(const uint8_t* a, const uint8_t* b, const uint8_t* c,
                                            uint8_t* dst, DType da, DType db, DType dc, DType dd,
                                            size_t batch, size_t blocks, size_t hw,
                                            size_t block_dim) {
    check_block_dim(block_dim);
    fma3_bcast101x4_vec_bcast101x4(Fma3Qa8(da, db, dc, dd), a, b, c, dst, batch, blocks, hw);
}

namespace {

// Equal ndim, sizes and strides: the kernels read the third operand with
// the first one's addressing.
bool same_layout(const TensorLayout& a, const TensorLayout& b) {
    // Comparing ndim first keeps the loop bound valid for both layouts. Strides count as well as
    // shapes: a 2x3 layout with strides 3, 1 does not match one with strides 1, 2. The dtype is
    // not compared.
    if (a.ndim != b.ndim) return false;
    for (size_t i = 0; i < a.ndim; ++i) {
        if (a.shape[i] != b.shape[i] || a.stride[i] != b.stride[i]) return false;
    }
    return true;
}

// Maps a dtype tag to its kernel addresses so that fma3_task is written once. The primary template
// has no definition, so an unsupported tag fails to compile.
template <class Q>
struct KernelsOf;
template <>
struct KernelsOf<QS8> {
    static constexpr auto vvv = &fma3_qs8_vec_vec_vec;
    static constexpr auto vvs = &fma3_qs8_vec_vec_scalar;
    static constexpr auto b101 = &fma3_qs8_bcast101_vec_bcast101;
    static constexpr auto vb4v = &fma3_qs8_vec_bcast101x4_vec;
    static constexpr auto b4vb4 = &fma3_qs8_bcast101x4_vec_bcast101x4;
};
template <>
struct KernelsOf<QA8> {
    static constexpr auto vvv = &fma3_q8asymm_vec_vec_vec;
    static constexpr auto vvs = &fma3_q8asymm_vec_vec_scalar;
    static constexpr auto b101 = &fma3_q8asymm_bcast101_vec_bcast101;
    static constexpr auto vb4v = &fma3_q8asymm_vec_bcast101x4_vec;
    static constexpr auto b4vb4 = &fma3_q8asymm_bcast101x4_vec_bcast101x4;
};

// The five forms in order; an empty task when none holds.
template <class Q>
CpuDispatcher::Task fma3_task(const ElemwiseKernelArgs<3>& args, const TensorRef& dst) {
    using K = KernelsOf<Q>;
    const TensorLayout &l0 = args.param[0].layout, &l1 = args.param[1].layout,
                       &l2 = args.param[2].layout;
    const std::array<TensorRef, 3> src{args.param[0], args.param[1], args.param[2]};
    const bool v0 = is_plain_vector(l0), v1 = is_plain_vector(l1);
    // The first matching form wins, so a third operand that is both a plain vector and a scalar
    // broadcast is handled here.
    if (v0 && v1 && is_plain_vector(l2))
        return TernaryVecVecVecTask<Q>(K::vvv, src, dst, {element_count(l0)});
    if (v0 && v1 && is_scalar_broadcast(l2)) return TernaryVecVecScalarTask<Q>(K::vvs, src, dst);
    ChannelExtents e;
    // e is read only after channel_operand has returned true.
    if (channel_operand(l0, args.size, e) && v1 && same_layout(l0, l2))
        return TernaryBcast101Task<Q>(K::b101, src, dst, {e.x, e.y, e.z});
    // blocks of four channels only: the portable kernels take the others
    std::array<size_t, 4> ext;
    // ext starts uninitialized, so ext[3] must be tested last; short-circuiting reaches it only
    // once nchw44_operand has accepted the layout.
    if (v0 && same_layout(l0, l2) && nchw44_operand(l1, l0, args.size, ext) && ext[3] == 4)
        return TernaryBcast101x4Task<Q>(K::vb4v, src, dst, ext);
    // The layout arguments swap places: here operand 0 is the per-channel one and operand 1
    // supplies the full shape.
    if (v1 && same_layout(l0, l2) && nchw44_operand(l0, l1, args.size, ext) && ext[3] == 4)
        return TernaryBcast101x4Task<Q>(K::b4vb4, src, dst, ext);
    return {};
}

}  // namespace

void ElemwiseMultiTypeImpl::on_quantized_ternary_mode(const ElemwiseKernelArgs<3>& args,
                                                      const TensorRef& dst, Elemwise::Mode mode) {
    const DType &d0 = args.param[0].layout.dtype, &d1 = args.param[1].layout.dtype,
                &d2 = args.param[2].layout.dtype;
    // The valid() tests come first so that enumv() is not asked of an invalid dtype. Only the
    // dtype kind has to agree; each operand may carry its own scale, which the kernels take
    // separately.
    dnn_assert_expr(
            "param[0].layout.dtype.enumv() == param[1].layout.dtype.enumv() && "
            "param[0].layout.dtype.enumv() == param[2].layout.dtype.enumv() && "
            "param[0].layout.dtype.category() == DTypeCategory::QUANTIZED",
            d0.valid() && d1.valid() && d2.valid() && d0.enumv() == d1.enumv() &&
                    d0.enumv() == d2.enumv() && d0.category() == DTypeCategory::QUANTIZED);
    // The destination has to be quantized but may be of another kind than the inputs; such a call
    // passes here and ends in the portable path.
    dnn_assert_expr("dst.layout.dtype.category() == DTypeCategory::QUANTIZED",
                    dst.layout.dtype.valid() &&
                            dst.layout.dtype.category() == DTypeCategory::QUANTIZED);
    const DTypeEnum e = d0.enumv();
    CpuDispatcher::Task task;
    if (mode == EMode::FUSE_MUL_ADD3 && dst.layout.dtype.enumv() == e) {
        if (e == DTypeEnum::QuantizedS8) task = fma3_task<QS8>(args, dst);
        if (e == DTypeEnum::Quantized8Asymm) task = fma3_task<QA8>(args, dst);
    }
    // The task stays empty when the mode, the dtype or the layout did not match, and testing it
    // covers all three. Returning here keeps the portable path from computing the result a second
    // time.
    if (task) return dispatch(std::move(task));
    portable_quantized_ternary_mode(args, dst, mode);
}

}  // namespace arm_common
}  // namespace dnn
