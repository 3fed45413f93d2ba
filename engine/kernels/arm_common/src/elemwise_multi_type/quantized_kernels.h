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
#include <type_traits>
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

// A per-channel operand whose extents cover the whole operation of size
// elements (those of the image2d forms cover one row: the portable kernels
// take them).
bool channel_operand(const TensorLayout& layout, size_t size, ChannelExtents& extents);
// An NCHW44 per-channel-block operand: extents (N, blocks, spatial, block
// width), N from the vector operand's first size; the blocks must tile the
// operation exactly.
bool nchw44_operand(const TensorLayout& bcast, const TensorLayout& vec, size_t size,
                    std::array<size_t, 4>& extents);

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

// The conversion, reciprocal estimate and reciprocal step instructions. On
// aarch64 these are the intrinsics; elsewhere the same results from
// operations that SIMDe maps to vector instructions, where neon.h's exact
// emulation works lane by lane (tested against it). A NaN lane of the
// step may carry another payload: only conversions read these results, and
// they give 0 for any NaN.
#if defined(__aarch64__)
inline int32x4_t cvta_s32(float32x4_t x) { return vcvtaq_s32_f32(x); }
inline float32x4_t recpe_f32(float32x4_t x) { return vrecpeq_f32(x); }
inline float32x4_t recps_f32(float32x4_t a, float32x4_t b) { return vrecpsq_f32(a, b); }
#else
// Halves away from zero, saturating, NaN to 0: the truncation saturates and
// gives 0 for a NaN, and the difference to it is exact.
inline int32x4_t cvta_s32(float32x4_t x) {
    int32x4_t t = vcvtq_s32_f32(x);
    float32x4_t d = vsubq_f32(x, vcvtq_f32_s32(t));
    uint32x4_t away = vcgeq_f32(vabsq_f32(d), vdupq_n_f32(0.5f));
    int32x4_t sign = vorrq_s32(vshrq_n_s32(vreinterpretq_s32_f32(x), 31), vdupq_n_s32(1));
    return vqaddq_s32(t, vandq_s32(sign, vreinterpretq_s32_u32(away)));
}

// RecipEstimate of the architecture for a = 256 + i, i the 8 fraction bits:
// (2^19 / (2a + 1) + 1) / 2 in integers. The float quotient floors to the
// integer one: 2a + 1 is odd, so the exact quotient lies at least 1/1023
// from an integer, far beyond the division's rounding.
inline uint32x4_t recip_estimate8(uint32x4_t i) {
    // small positive values: the signed conversions, which SSE has
    int32x4_t d = vreinterpretq_s32_u32(vaddq_u32(vshlq_n_u32(i, 1), vdupq_n_u32(513)));
    float32x4_t q = simde_float32x4_from_m128(
            _mm_div_ps(_mm_set1_ps(524288.0f), simde_float32x4_to_m128(vcvtq_f32_s32(d))));
    uint32x4_t b = vreinterpretq_u32_s32(vcvtq_s32_f32(q));
    return vandq_u32(vshrq_n_u32(vaddq_u32(b, vdupq_n_u32(1)), 1), vdupq_n_u32(0xFF));
}

// FRECPE: 8 bits of the fraction (normalised for subnormals) index the
// estimate; the result exponent is 253 minus the input's, with subnormal
// results for the two largest exponents.
inline float32x4_t recpe_f32(float32x4_t x) {
    const uint32x4_t u = vreinterpretq_u32_f32(x);
    const uint32x4_t sign = vandq_u32(u, vdupq_n_u32(0x80000000u));
    const uint32x4_t man = vandq_u32(u, vdupq_n_u32(0x007FFFFFu));
    const int32x4_t exp = vreinterpretq_s32_u32(vshrq_n_u32(vandq_u32(u, vdupq_n_u32(0x7FFFFFFFu)), 23));
    const uint32x4_t sub = vceqq_s32(exp, vdupq_n_s32(0));
    const uint32x4_t top = vtstq_u32(man, vdupq_n_u32(0x00400000u));
    // subnormals: exponent 0 with the top fraction bit, else -1 and a shift more
    uint32x4_t idx = vshrq_n_u32(man, 15);
    idx = vbslq_u32(vandq_u32(sub, top), vandq_u32(vshrq_n_u32(man, 14), vdupq_n_u32(0xFF)), idx);
    idx = vbslq_u32(vbicq_u32(sub, top), vandq_u32(vshrq_n_u32(man, 13), vdupq_n_u32(0xFF)), idx);
    const int32x4_t e = vbslq_s32(vbicq_u32(sub, top), vdupq_n_s32(-1), exp);
    const uint32x4_t est = recip_estimate8(idx);
    const int32x4_t rexp = vsubq_s32(vdupq_n_s32(253), e);
    uint32x4_t r = vorrq_u32(vshlq_n_u32(vreinterpretq_u32_s32(rexp), 23), vshlq_n_u32(est, 15));
    r = vbslq_u32(vceqq_s32(rexp, vdupq_n_s32(0)), vorrq_u32(vdupq_n_u32(0x00400000u), vshlq_n_u32(est, 14)), r);
    r = vbslq_u32(vceqq_s32(rexp, vdupq_n_s32(-1)), vorrq_u32(vdupq_n_u32(0x00200000u), vshlq_n_u32(est, 13)), r);
    r = vorrq_u32(r, sign);
    // below 2^-128 (zeros too): infinity; infinities: zero; NaNs: quieted
    const uint32x4_t tiny = vandq_u32(sub, vcltq_u32(man, vdupq_n_u32(0x00200000u)));
    r = vbslq_u32(tiny, vorrq_u32(sign, vdupq_n_u32(0x7F800000u)), r);
    const uint32x4_t top_exp = vceqq_s32(exp, vdupq_n_s32(0xFF));
    r = vbslq_u32(vandq_u32(top_exp, vceqq_u32(man, vdupq_n_u32(0))), sign, r);
    r = vbslq_u32(vandq_u32(top_exp, vtstq_u32(man, man)), vorrq_u32(u, vdupq_n_u32(0x00400000u)), r);
    return vreinterpretq_f32_u32(r);
}

// FRECPS: 2 - a b fused, 2 for a zero times an infinity.
inline float32x4_t recps_f32(float32x4_t a, float32x4_t b) {
    const float32x4_t two = vdupq_n_f32(2.0f), inf = vdupq_n_f32(INFINITY), zero = vdupq_n_f32(0.0f);
    float32x4_t r = vfmaq_f32(two, vnegq_f32(a), b);
    uint32x4_t special = vorrq_u32(vandq_u32(vceqq_f32(vabsq_f32(a), inf), vceqq_f32(b, zero)),
                                   vandq_u32(vceqq_f32(a, zero), vceqq_f32(vabsq_f32(b), inf)));
    return vbslq_f32(special, two, r);
}
#endif

// Reciprocal estimate refined by one Newton-Raphson step (about 16 bits).
inline float32x4_t recip(float32x4_t d) {
    float32x4_t e = recpe_f32(d);
    return vmulq_f32(e, recps_f32(d, e));
}

// 16 codes as four groups of four floats, in element order.
#if defined(__aarch64__)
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
#else
// SIMDe widens through its 64-bit halves; four bytes at a time go straight
// to int32 lanes.
template <bool kSigned>
inline float32x4_t bytes_to_f32(__m128i x) {
    return simde_float32x4_from_m128(_mm_cvtepi32_ps(kSigned ? _mm_cvtepi8_epi32(x) : _mm_cvtepu8_epi32(x)));
}
template <bool kSigned>
inline void bytes_to_f32x4x4(__m128i x, float32x4_t* out) {
    out[0] = bytes_to_f32<kSigned>(x);
    out[1] = bytes_to_f32<kSigned>(_mm_srli_si128(x, 4));
    out[2] = bytes_to_f32<kSigned>(_mm_srli_si128(x, 8));
    out[3] = bytes_to_f32<kSigned>(_mm_srli_si128(x, 12));
}
inline void to_f32x4x4(int8x16_t v, float32x4_t* out) {
    bytes_to_f32x4x4<true>(simde_int8x16_to_m128i(v), out);
}
inline void to_f32x4x4(uint8x16_t v, float32x4_t* out) {
    bytes_to_f32x4x4<false>(simde_uint8x16_to_m128i(v), out);
}

// The vector requantization into 8 bits on x86: y rounded halves away from
// zero into int32 lanes, NaN to 0, after limiting y to [-300, 300], beyond
// which every 8-bit store saturates as the saturating conversion's would.
// Inside that range trunc(y + copysign(0.49999997, y)) is exact (checked
// for every float there).
inline __m128i round_for_8bit(float32x4_t y) {
    __m128 v = simde_float32x4_to_m128(y);
    v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
    v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(-300.0f)), _mm_set1_ps(300.0f));
    const __m128 h = _mm_or_ps(_mm_and_ps(v, _mm_set1_ps(-0.0f)), _mm_set1_ps(0.49999997f));
    return _mm_cvttps_epi32(_mm_add_ps(v, h));
}
#endif
inline int8x16_t load16(const int8_t* p) { return vld1q_s8(p); }
inline uint8x16_t load16(const uint8_t* p) { return vld1q_u8(p); }

// Requantization of results y in destination units: halves away from zero,
// then saturation. The vector form converts with saturation and narrows
// (Quantized8Asymm: zd added with saturation, negatives to 0), storing 8 or
// 16 results; the element form rounds in float, adds zd as a float and
// clamps with a maximum and a minimum that return the bound for a NaN, then
// truncates. They agree for every finite y; a NaN stores 0 (zd) in the
// vector form, -128 (0) in the element form.
template <class D>
struct Requant;

// The stores of 8 and 16 results, from the type's narrowing of two groups
// to 16 bits and its final saturating pack.
template <class R, class T>
struct NarrowingStores {
    void store8(T* d, float32x4_t lo, float32x4_t hi) const {
        const auto v = static_cast<const R*>(this)->narrow(lo, hi);
#if defined(__aarch64__)
        R::store_half(d, R::pack_half(v));
#else
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), R::pack(v, v));
#endif
    }
    void store16(T* d, const float32x4_t* y) const {
        const R& r = *static_cast<const R*>(this);
#if defined(__aarch64__)
        R::store_whole(d, R::pack(R::pack_half(r.narrow(y[0], y[1])), r.narrow(y[2], y[3])));
#else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), R::pack(r.narrow(y[0], y[1]), r.narrow(y[2], y[3])));
#endif
    }
};

template <>
struct Requant<QS8> : NarrowingStores<Requant<QS8>, int8_t> {
    explicit Requant(const DTypeParam&) {}
    Requant(int32x4_t, float) {}
#if defined(__aarch64__)
    int16x8_t narrow(float32x4_t lo, float32x4_t hi) const {
        return vqmovn_high_s32(vqmovn_s32(cvta_s32(lo)), cvta_s32(hi));
    }
    static int8x8_t pack_half(int16x8_t v) { return vqmovn_s16(v); }
    static int8x16_t pack(int8x8_t lo, int16x8_t hi) { return vqmovn_high_s16(lo, hi); }
    static void store_half(int8_t* d, int8x8_t v) { vst1_s8(d, v); }
    static void store_whole(int8_t* d, int8x16_t v) { vst1q_s8(d, v); }
#else
    __m128i narrow(float32x4_t lo, float32x4_t hi) const {
        return _mm_packs_epi32(round_for_8bit(lo), round_for_8bit(hi));
    }
    static __m128i pack(__m128i lo, __m128i hi) { return _mm_packs_epi16(lo, hi); }
#endif
    int8_t operator()(float y) const {
        float q = std::fmin(std::fmax(std::round(y), -128.0f), 127.0f);
        return static_cast<int8_t>(static_cast<int32_t>(q));
    }
};

template <>
struct Requant<QA8> : NarrowingStores<Requant<QA8>, uint8_t> {
    explicit Requant(const DTypeParam& p)
            : m_zd(vdupq_n_s32(p.zero_point)), m_zdf(static_cast<float>(p.zero_point)) {}
    Requant(int32x4_t zd, float zdf) : m_zd(zd), m_zdf(zdf) {}
#if defined(__aarch64__)
    int16x8_t narrow(float32x4_t lo, float32x4_t hi) const {
        const int32x4_t zero = vdupq_n_s32(0);
        int32x4_t a = vmaxq_s32(vqaddq_s32(cvta_s32(lo), m_zd), zero);
        int32x4_t b = vmaxq_s32(vqaddq_s32(cvta_s32(hi), m_zd), zero);
        return vqmovn_high_s32(vqmovn_s32(a), b);
    }
    static uint8x8_t pack_half(int16x8_t v) { return vqmovun_s16(v); }
    static uint8x16_t pack(uint8x8_t lo, int16x8_t hi) { return vqmovun_high_s16(lo, hi); }
    static void store_half(uint8_t* d, uint8x8_t v) { vst1_u8(d, v); }
    static void store_whole(uint8_t* d, uint8x16_t v) { vst1q_u8(d, v); }
#else
    // the rounded values are small: zd added without overflow, negatives
    // and values above 255 saturated by the unsigned pack
    __m128i narrow(float32x4_t lo, float32x4_t hi) const {
        const __m128i zd = simde_int32x4_to_m128i(m_zd);
        return _mm_packs_epi32(_mm_add_epi32(round_for_8bit(lo), zd), _mm_add_epi32(round_for_8bit(hi), zd));
    }
    static __m128i pack(__m128i lo, __m128i hi) { return _mm_packus_epi16(lo, hi); }
#endif
    uint8_t operator()(float y) const {
        float q = std::fmin(std::fmax(std::round(y) + m_zdf, 0.0f), 255.0f);
        return static_cast<uint8_t>(static_cast<int32_t>(q));
    }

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

// From this many elements the 8-bit kernels take their vector steps' results
// from a table of the 256 codes, filled per call: a quarter of the direct
// work at the threshold.
constexpr size_t kUnaryTableMin = 1024;

// The kernel of (S -> D, mode), or null where the portable kernels compute.
template <class S, class D>
UnaryKernel<S, D>* quantized_unary_kernel(Elemwise::Mode mode);

// ---- binary kernels --------------------------------------------------------

// The task of each operand form; the mirrored per-channel forms share theirs.
template <class S, class D, BroadcastForm F>
using BinaryTaskOf = std::conditional_t<
        F == BroadcastForm::VecVec, BinaryVecVecTask<S, D>,
        std::conditional_t<
                F == BroadcastForm::VecScalar, BinaryVecScalarTask<S, D>,
                std::conditional_t<
                        F == BroadcastForm::ScalarVec, BinaryScalarVecTask<S, D>,
                        std::conditional_t<F == BroadcastForm::VecBcast101 ||
                                                   F == BroadcastForm::Bcast101Vec,
                                           BinaryBcast101Task<S, D>, BinaryBcast101x4Task<S, D>>>>>;

template <class S, class D, BroadcastForm F>
using BinaryKernel = typename BinaryTaskOf<S, D, F>::Kernel;

// The kernel of (S, S -> D, form F, mode), or null where the portable kernels
// compute. Defined for (QS8, QS8), (QA8, QA8), (QS32, QS8) and (QS32, QA8).
template <class S, class D, BroadcastForm F>
BinaryKernel<S, D, F>* quantized_binary_kernel(Elemwise::Mode mode);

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
