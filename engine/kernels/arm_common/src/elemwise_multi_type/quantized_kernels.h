#pragma once
// Typed pieces of the NEON quantized elementwise modes, shared by the unary,
// binary and ternary dispatchers: dtype traits, the task records and their
// typed wrappers, the vector exponential and reciprocal, the requantizing
// stores, the 32-lane blocks and the kernels. Kernel code only (intrinsics).
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <tuple>
#include <utility>

#include "arm_common/elemwise_helper.h"
#include "arm_common/neon.h"
#include "dnn/basic_types.h"
#include "dnn/dispatcher.h"
#include "dnn/dtype.h"
#include "dnn/errors.h"
#include "dnn/oprs/elemwise.h"

namespace dnn {
namespace arm_common {

// Storage and dtype class of each quantized type the kernels serve.
struct QS8 {
    using ctype = int8_t;
    using dtype = dtype::QuantizedS8;
};
struct QA8 {
    using ctype = uint8_t;
    using dtype = dtype::Quantized8Asymm;
};
struct QS32 {
    using ctype = int32_t;
    using dtype = dtype::QuantizedS32;
};

// Element count of a layout, the product checked for overflow.
size_t element_count(const TensorLayout& layout);

namespace qtask {

// An operand the kernel reads densely (its pointer) ...
template <class Q>
struct Vec {
    using type = Q;
    using arg = const typename Q::ctype*;
    static arg get(const TensorRef& t) { return static_cast<arg>(t.raw_ptr); }
};
// ... or as its single stored value, read when the task runs.
template <class Q>
struct Scalar {
    using type = Q;
    using arg = typename Q::ctype;
    static arg get(const TensorRef& t) { return *static_cast<const typename Q::ctype*>(t.raw_ptr); }
};

// Extents handed to the kernel after the dtypes: K values captured when the
// task is built, or the element count of operand I, computed when it runs.
template <size_t K>
struct Captured {
    static constexpr size_t kSize = K;
};
template <size_t I>
struct CountOf {
    static constexpr size_t kSize = 1;
};

template <class T, size_t>
using Repeat = T;
template <class>
using DTypeArg = DType;

template <class D, class Ext, class Ops, class Seq = std::make_index_sequence<Ext::kSize>>
struct KernelSig;
template <class D, class Ext, class... Ops, size_t... E>
struct KernelSig<D, Ext, std::tuple<Ops...>, std::index_sequence<E...>> {
    // operands, destination, one dtype per operand and the destination's,
    // extents
    using type = void(typename Ops::arg..., typename D::ctype*, DTypeArg<Ops>..., DType,
                      Repeat<size_t, E>...);
};

template <class Ext>
struct ExtentsOf {
    template <size_t N>
    static std::array<size_t, Ext::kSize> get(const std::array<size_t, Ext::kSize>& captured,
                                              const std::array<TensorRef, N>&) {
        return captured;
    }
};
template <size_t I>
struct ExtentsOf<CountOf<I>> {
    template <size_t N>
    static std::array<size_t, 1> get(const std::array<size_t, 1>&,
                                     const std::array<TensorRef, N>& src) {
        return {element_count(src[I].layout)};
    }
};

// The record of one quantized task: the kernel (a function pointer held
// inline by the inner callable), copies of the operand and destination refs
// and the extents. Calling it is the typed wrapper: every tensor's parameter
// is read as its expected dtype (DType::raise_access_error otherwise), a
// scalar operand's value and a computed count are read, then the kernel runs
// once. Built only with a kernel.
template <class D, class Ext, class... Ops>
class Task {
public:
    using Kernel = typename KernelSig<D, Ext, std::tuple<Ops...>>::type;
    static constexpr size_t kIn = sizeof...(Ops);

    Task(Kernel* kernel, const std::array<TensorRef, kIn>& src, const TensorRef& dst,
         const std::array<size_t, Ext::kSize>& extents = {})
            : m_kernel(kernel), m_src(src), m_dst(dst), m_extents(extents) {
        dnn_assert_expr("kernel", kernel != nullptr, "a quantized task needs a kernel");
    }

    void operator()() const {
        run(std::index_sequence_for<Ops...>{}, std::make_index_sequence<Ext::kSize>{});
    }

private:
    template <class Q>
    static void check(const TensorRef& t) {
        (void)t.layout.dtype.param<typename Q::dtype>();
    }

    template <size_t... I, size_t... E>
    void run(std::index_sequence<I...>, std::index_sequence<E...>) const {
        (void)std::initializer_list<int>{(check<typename Ops::type>(m_src[I]), 0)...};
        check<D>(m_dst);
        const std::array<size_t, Ext::kSize> ext = ExtentsOf<Ext>::get(m_extents, m_src);
        (void)ext;
        m_kernel(Ops::get(m_src[I])..., static_cast<typename D::ctype*>(m_dst.raw_ptr),
                 m_src[I].layout.dtype..., m_dst.layout.dtype, ext[E]...);
    }

    InlineFunction<Kernel> m_kernel;
    std::array<TensorRef, kIn> m_src;
    TensorRef m_dst;
    std::array<size_t, Ext::kSize> m_extents;
};

}  // namespace qtask

// The task forms of the dispatchers. Binary and ternary operands share one
// dtype class S; unary and binary destinations may differ (D).
template <class S, class D>
using UnaryTask = qtask::Task<D, qtask::Captured<1>, qtask::Vec<S>>;
template <class S, class D>
using BinaryVecVecTask = qtask::Task<D, qtask::Captured<1>, qtask::Vec<S>, qtask::Vec<S>>;
template <class S, class D>
using BinaryVecScalarTask = qtask::Task<D, qtask::CountOf<0>, qtask::Vec<S>, qtask::Scalar<S>>;
template <class S, class D>
using BinaryScalarVecTask = qtask::Task<D, qtask::CountOf<1>, qtask::Scalar<S>, qtask::Vec<S>>;
// extents x, y, z of the channel broadcast
template <class S, class D>
using BinaryBcast101Task = qtask::Task<D, qtask::Captured<3>, qtask::Vec<S>, qtask::Vec<S>>;
// extents N, C4, HW, B of the NCHW44 channel broadcast
template <class S, class D>
using BinaryBcast101x4Task = qtask::Task<D, qtask::Captured<4>, qtask::Vec<S>, qtask::Vec<S>>;
template <class Q>
using TernaryVecVecVecTask =
        qtask::Task<Q, qtask::Captured<1>, qtask::Vec<Q>, qtask::Vec<Q>, qtask::Vec<Q>>;
template <class Q>
using TernaryVecVecScalarTask =
        qtask::Task<Q, qtask::CountOf<0>, qtask::Vec<Q>, qtask::Vec<Q>, qtask::Scalar<Q>>;
template <class Q>
using TernaryBcast101Task =
        qtask::Task<Q, qtask::Captured<3>, qtask::Vec<Q>, qtask::Vec<Q>, qtask::Vec<Q>>;
template <class Q>
using TernaryBcast101x4Task =
        qtask::Task<Q, qtask::Captured<4>, qtask::Vec<Q>, qtask::Vec<Q>, qtask::Vec<Q>>;

// ---- vector arithmetic -----------------------------------------------------

// The exponential as its polynomial p and its power of two 2^n, so that a
// caller can fuse the final product. p * 2^n, rounded, is exp_approx.
struct VectorExp {
    float32x4_t p, pow2n;
};

inline VectorExp vector_exp(float32x4_t x) {
    using detail::bits_f32;
    x = vminq_f32(x, vdupq_n_f32(bits_f32(detail::kExpHi)));
    x = vmaxq_f32(x, vdupq_n_f32(bits_f32(detail::kExpLo)));
    float32x4_t fx = vfmaq_f32(vdupq_n_f32(0.5f), x, vdupq_n_f32(bits_f32(detail::kLog2e)));
    float32x4_t fl = vcvtq_f32_s32(vcvtq_s32_f32(fx));
    uint32x4_t over = vcgtq_f32(fl, fx);
    fl = vsubq_f32(fl, vreinterpretq_f32_u32(vandq_u32(over, vreinterpretq_u32_f32(vdupq_n_f32(1.0f)))));
    x = vfmsq_f32(x, fl, vdupq_n_f32(bits_f32(detail::kLn2Hi)));
    x = vfmsq_f32(x, fl, vdupq_n_f32(bits_f32(detail::kLn2Lo)));
    float32x4_t p = vdupq_n_f32(bits_f32(detail::kExpPoly[0]));
    for (int i = 1; i < 6; ++i) p = vfmaq_f32(vdupq_n_f32(bits_f32(detail::kExpPoly[i])), p, x);
    p = vfmaq_f32(x, p, vmulq_f32(x, x));
    p = vaddq_f32(p, vdupq_n_f32(1.0f));
    // n = -127 wraps to the bits of +0
    uint32x4_t e = vaddq_u32(vshlq_n_u32(vreinterpretq_u32_s32(vcvtq_s32_f32(fl)), 23),
                             vdupq_n_u32(0x3F800000u));
    return {p, vreinterpretq_f32_u32(e)};
}

// Reciprocal estimate refined by one Newton-Raphson step (about 16 bits).
inline float32x4_t recip(float32x4_t d) {
    float32x4_t e = vrecpeq_f32(d);
    return vmulq_f32(e, vrecpsq_f32(d, e));
}

// 16 codes as four groups of four floats, in element order.
inline void to_f32x4x4(int8x16_t v, float32x4_t* out) {
    int16x8_t lo = vmovl_s8(vget_low_s8(v)), hi = vmovl_s8(vget_high_s8(v));
    out[0] = vcvtq_f32_s32(vmovl_s16(vget_low_s16(lo)));
    out[1] = vcvtq_f32_s32(vmovl_s16(vget_high_s16(lo)));
    out[2] = vcvtq_f32_s32(vmovl_s16(vget_low_s16(hi)));
    out[3] = vcvtq_f32_s32(vmovl_s16(vget_high_s16(hi)));
}
inline void to_f32x4x4(uint8x16_t v, float32x4_t* out) {
    uint16x8_t lo = vmovl_u8(vget_low_u8(v)), hi = vmovl_u8(vget_high_u8(v));
    out[0] = vcvtq_f32_u32(vmovl_u16(vget_low_u16(lo)));
    out[1] = vcvtq_f32_u32(vmovl_u16(vget_high_u16(lo)));
    out[2] = vcvtq_f32_u32(vmovl_u16(vget_low_u16(hi)));
    out[3] = vcvtq_f32_u32(vmovl_u16(vget_high_u16(hi)));
}
inline int8x16_t load16(const int8_t* p) { return vld1q_s8(p); }
inline uint8x16_t load16(const uint8_t* p) { return vld1q_u8(p); }

// Requantization of results y in destination units: halves away from zero,
// then saturation. The vector form converts with saturation and narrows
// (Quantized8Asymm: zd added with saturation, negatives to 0); the element
// form rounds in float, adds zd as a float and clamps with a maximum and a
// minimum that return the bound for a NaN, then truncates. They agree for
// every finite y; a NaN stores 0 (zd) in the vector form, -128 (0) in the
// element form.
template <class D>
struct Requant;

template <>
struct Requant<QS8> {
    explicit Requant(const DTypeParam&) {}
    Requant(int32x4_t, float) {}
    int8x8_t operator()(float32x4_t lo, float32x4_t hi) const {
        return vqmovn_s16(vcombine_s16(vqmovn_s32(vcvtaq_s32_f32(lo)), vqmovn_s32(vcvtaq_s32_f32(hi))));
    }
    int8_t operator()(float y) const {
        float q = std::fmin(std::fmax(std::round(y), -128.0f), 127.0f);
        return static_cast<int8_t>(static_cast<int32_t>(q));
    }
    static void store(int8_t* d, int8x8_t v) { vst1_s8(d, v); }
};

template <>
struct Requant<QA8> {
    explicit Requant(const DTypeParam& p)
            : m_zd(vdupq_n_s32(p.zero_point)), m_zdf(static_cast<float>(p.zero_point)) {}
    Requant(int32x4_t zd, float zdf) : m_zd(zd), m_zdf(zdf) {}
    uint8x8_t operator()(float32x4_t lo, float32x4_t hi) const {
        const int32x4_t zero = vdupq_n_s32(0);
        int32x4_t a = vmaxq_s32(vqaddq_s32(vcvtaq_s32_f32(lo), m_zd), zero);
        int32x4_t b = vmaxq_s32(vqaddq_s32(vcvtaq_s32_f32(hi), m_zd), zero);
        return vqmovun_s16(vcombine_s16(vqmovn_s32(a), vqmovn_s32(b)));
    }
    uint8_t operator()(float y) const {
        float q = std::fmin(std::fmax(std::round(y) + m_zdf, 0.0f), 255.0f);
        return static_cast<uint8_t>(static_cast<int32_t>(q));
    }
    static void store(uint8_t* d, uint8x8_t v) { vst1_u8(d, v); }

private:
    int32x4_t m_zd;
    float m_zdf;
};

// ---- 32-lane blocks ----------------------------------------------------------

// Filled once per call by the binary kernels that call the blocks; the
// four-lane copies are what the blocks read.
struct QuantizedBinaryOpParams {
    float scale0, scale1, inv_dst_scale;
    float32x4_t scale0_v, scale1_v, inv_dst_scale_v;
    // Quantized8Asymm only: scale times zero point, one rounded product each
    float scaled_zp0, scaled_zp1;
    float32x4_t scaled_zp0_v, scaled_zp1_v;
    uint8_t dst_zero_point;
    int32x4_t dst_zero_point_v;
};

// For Q = QS8 or QA8, every dtype read as Q (raise_access_error otherwise).
template <class Q>
QuantizedBinaryOpParams quantized_binary_op_params(DType src0, DType src1, DType dst);

void fuse_add_sigmoid_qs8_block32(const QuantizedBinaryOpParams* params, const int8_t* a,
                                  const int8_t* b, int8_t* out);
void fuse_add_tanh_qs8_block32(const QuantizedBinaryOpParams* params, const int8_t* a,
                               const int8_t* b, int8_t* out);
void fuse_add_sigmoid_q8asymm_block32(const QuantizedBinaryOpParams* params, const uint8_t* a,
                                      const uint8_t* b, uint8_t* out);
void fuse_add_tanh_q8asymm_block32(const QuantizedBinaryOpParams* params, const uint8_t* a,
                                   const uint8_t* b, uint8_t* out);
void fuse_add_h_swish_q8asymm_block32(const QuantizedBinaryOpParams* params, const uint8_t* a,
                                      const uint8_t* b, uint8_t* out);

// ---- unary kernels -------------------------------------------------------

template <class S, class D>
using UnaryKernel = typename UnaryTask<S, D>::Kernel;

// The kernel of (S -> D, mode), or null where the portable kernels compute.
template <class S, class D>
UnaryKernel<S, D>* quantized_unary_kernel(Elemwise::Mode mode);

// ---- ternary kernels -------------------------------------------------------

struct Fma3Q8AsymmParams {
    float scale0, scale1, scale2, inv_dst_scale;
    float32x4_t scale0_v, scale1_v, scale2_v, inv_dst_scale_v;
    float scaled_zp0, scaled_zp1, scaled_zp2;
    float32x4_t scaled_zp0_v, scaled_zp1_v, scaled_zp2_v;
    uint8_t dst_zero_point;
    int32x4_t dst_zero_point_v;
};

Fma3Q8AsymmParams fma3_q8asymm_params(DType src0, DType src1, DType src2, DType dst);
void fma3_q8asymm_block32(const Fma3Q8AsymmParams* params, const uint8_t* a, const uint8_t* b,
                          const uint8_t* c, uint8_t* out);

void fma3_qs8_vec_vec_vec(const int8_t* a, const int8_t* b, const int8_t* c, int8_t* dst,
                          DType da, DType db, DType dc, DType dd, size_t n);
void fma3_q8asymm_vec_vec_vec(const uint8_t* a, const uint8_t* b, const uint8_t* c,
                              uint8_t* dst, DType da, DType db, DType dc, DType dd, size_t n);
void fma3_qs8_vec_vec_scalar(const int8_t* a, const int8_t* b, int8_t c, int8_t* dst, DType da,
                             DType db, DType dc, DType dd, size_t n);
void fma3_q8asymm_vec_vec_scalar(const uint8_t* a, const uint8_t* b, uint8_t c, uint8_t* dst,
                                 DType da, DType db, DType dc, DType dd, size_t n);
void fma3_qs8_bcast101_vec_bcast101(const int8_t* a, const int8_t* b, const int8_t* c,
                                    int8_t* dst, DType da, DType db, DType dc, DType dd, size_t x,
                                    size_t y, size_t z);
void fma3_q8asymm_bcast101_vec_bcast101(const uint8_t* a, const uint8_t* b, const uint8_t* c,
                                        uint8_t* dst, DType da, DType db, DType dc, DType dd,
                                        size_t x, size_t y, size_t z);
void fma3_qs8_vec_bcast101x4_vec(const int8_t* a, const int8_t* b, const int8_t* c, int8_t* dst,
                                 DType da, DType db, DType dc, DType dd, size_t batch,
                                 size_t blocks, size_t hw, size_t block_dim);
void fma3_q8asymm_vec_bcast101x4_vec(const uint8_t* a, const uint8_t* b, const uint8_t* c,
                                     uint8_t* dst, DType da, DType db, DType dc, DType dd,
                                     size_t batch, size_t blocks, size_t hw, size_t block_dim);
void fma3_qs8_bcast101x4_vec_bcast101x4(const int8_t* a, const int8_t* b, const int8_t* c,
                                        int8_t* dst, DType da, DType db, DType dc, DType dd,
                                        size_t batch, size_t blocks, size_t hw,
                                        size_t block_dim);
void fma3_q8asymm_bcast101x4_vec_bcast101x4(const uint8_t* a, const uint8_t* b, const uint8_t* c,
                                            uint8_t* dst, DType da, DType db, DType dc, DType dd,
                                            size_t batch, size_t blocks, size_t hw,
                                            size_t block_dim);

}  // namespace arm_common
}  // namespace dnn
