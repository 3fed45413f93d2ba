// Quantized one-operand modes on NEON: RELU, ABS, EXP, SIGMOID, TANH,
// FAST_TANH and H_SWISH for QuantizedS8 -> QuantizedS8 and Quantized8Asymm
// -> Quantized8Asymm, RELU and H_SWISH for QuantizedS32 into either 8-bit
// type. Every other case goes to the portable kernels.
#include <cmath>
#include <utility>

#include "arm_common/elemwise_multi_type.h"
#include "arm_common/neon_helper.h"
#include "quantized_kernels.h"

namespace dnn {
namespace arm_common {

namespace {

using EMode = Elemwise::Mode;

// Dequantization with a factor s: a * s, or for Quantized8Asymm a * s - zp * s
// in the vector steps (one fused multiply-add) and (a - zp) * s per element.
template <class S>
struct Dequant {
    Dequant(float s, const DTypeParam& p)
            : m_s(s), m_zp(static_cast<int32_t>(p.zero_point)),
              m_neg_zs(-(static_cast<float>(p.zero_point) * s)) {}
    float32x4_t operator()(float32x4_t a) const {
        if constexpr (std::is_same<S, QA8>::value)
            return vfmaq_f32(vdupq_n_f32(m_neg_zs), a, vdupq_n_f32(m_s));
        return vmulq_f32(a, vdupq_n_f32(m_s));
    }
    float operator()(typename S::ctype a) const {
        if constexpr (std::is_same<S, QA8>::value)
            return static_cast<float>(static_cast<int32_t>(a) - m_zp) * m_s;
        return static_cast<float>(a) * m_s;
    }

    float m_s;
    int32_t m_zp;
    float m_neg_zs;
};

constexpr uint32_t kSixthBits = 0x3E2AAAABu;  // the float nearest to 1/6

// Each mode: g of the dequantized value in the vector steps (vec) and per
// element (elem), already times the requantization factor.
template <class S>
struct Relu {
    Dequant<S> v;
    Relu(const DTypeParam& ps, const DTypeParam& pd) : v(ps.scale / pd.scale, ps) {}
    float32x4_t vec(float32x4_t a) const { return vmaxq_f32(v(a), vdupq_n_f32(0.0f)); }
    float elem(typename S::ctype a) const { return neon_max(v(a), 0.0f); }
};

template <class S>
struct Abs {
    Dequant<S> v;
    Abs(const DTypeParam& ps, const DTypeParam& pd) : v(ps.scale / pd.scale, ps) {}
    float32x4_t vec(float32x4_t a) const { return vabsq_f32(v(a)); }
    float elem(typename S::ctype a) const { return std::fabs(v(a)); }
};

// The modes that requantize with f = 1 / sd.
template <class S, class G>
struct Scaled {
    Dequant<S> v;
    float f;
    Scaled(const DTypeParam& ps, const DTypeParam& pd) : v(ps.scale, ps), f(1.0f / pd.scale) {}
    float32x4_t vec(float32x4_t a) const { return vmulq_f32(G::vec(v(a)), vdupq_n_f32(f)); }
    float elem(typename S::ctype a) const { return G::elem(v(a)) * f; }
};

struct Exp {
    static float32x4_t vec(float32x4_t x) { return exp_approx(x); }
    static float elem(float x) { return std::exp(x); }
};

struct Sigmoid {
    static float32x4_t vec(float32x4_t x) {
        return recip(vaddq_f32(vdupq_n_f32(1.0f), exp_approx(vnegq_f32(x))));
    }
    static float elem(float x) { return 1.0f / (1.0f + std::exp(-x)); }
};

struct Tanh {
    static float32x4_t vec(float32x4_t x) {
        float32x4_t e = exp_approx(vmulq_f32(x, vdupq_n_f32(2.0f)));
        float32x4_t r = recip(vaddq_f32(e, vdupq_n_f32(1.0f)));
        return vsubq_f32(vdupq_n_f32(1.0f), vmulq_f32(vdupq_n_f32(2.0f), r));
    }
    static float elem(float x) { return std::tanh(x); }
};

struct FastTanh {
    static float32x4_t vec(float32x4_t x) {
        float32x4_t x2 = vmulq_f32(x, x);
        float32x4_t num = vmulq_f32(x, vaddq_f32(vdupq_n_f32(27.0f), x2));
        float32x4_t den = vaddq_f32(vdupq_n_f32(27.0f), vmulq_f32(vdupq_n_f32(9.0f), x2));
        return vmulq_f32(num, recip(den));
    }
    static float elem(float x) {
        float x2 = x * x;
        float num = x * (27.0f + x2);
        float den = 27.0f + 9.0f * x2;
        return num / den;
    }
};

struct HSwish {
    static float32x4_t vec(float32x4_t x) {
        float32x4_t c = vmaxq_f32(vaddq_f32(x, vdupq_n_f32(3.0f)), vdupq_n_f32(0.0f));
        c = vminq_f32(c, vdupq_n_f32(6.0f));
        return vmulq_f32(vmulq_f32(x, c), vdupq_n_f32(detail::bits_f32(kSixthBits)));
    }
    static float elem(float x) {
        float c = std::fmin(std::fmax(x + 3.0f, 0.0f), 6.0f);
        return (x * c) / 6.0f;
    }
};

// One vector step over 16 codes: widened, evaluated, requantized, stored.
template <class S, class D, class Op>
void step16(const Op& op, const Requant<D>& rq, const typename S::ctype* src,
            typename D::ctype* dst) {
    float32x4_t f[4];
    to_f32x4x4(load16(src), f);
    #pragma GCC unroll 4
    for (float32x4_t& x : f) x = op.vec(x);
    rq.store16(dst, f);
}

// The vector steps' result of each of the 256 codes, indexed by the code's
// byte. A lane's result depends on its own code only, so looking a code up
// gives the bytes its vector step stores.
template <class S, class D, class Op>
struct CodeTable {
    uint8x16x4_t part[4];

    CodeTable(const Op& op, const Requant<D>& rq) {
        alignas(16) typename S::ctype codes[256];
        alignas(16) typename D::ctype out[256];
        for (int k = 0; k < 256; ++k) codes[k] = static_cast<typename S::ctype>(k);
        for (int k = 0; k < 256; k += 16) step16<S, D>(op, rq, codes + k, out + k);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(out);
        for (int p = 0; p < 4; ++p)
            for (int q = 0; q < 4; ++q) part[p].val[q] = vld1q_u8(bytes + 64 * p + 16 * q);
    }

    // 16 codes loaded, then 16 results stored, as the vector step does: the
    // same bytes for a destination that overlaps the source. TBL gives 0
    // out of range, so each code hits one quarter of the table.
    void lookup16(const typename S::ctype* src, typename D::ctype* dst) const {
        const uint8x16_t i = vld1q_u8(reinterpret_cast<const uint8_t*>(src));
        uint8x16_t r = vqtbl4q_u8(part[0], i);
        r = vorrq_u8(r, vqtbl4q_u8(part[1], veorq_u8(i, vdupq_n_u8(0x40))));
        r = vorrq_u8(r, vqtbl4q_u8(part[2], veorq_u8(i, vdupq_n_u8(0x80))));
        r = vorrq_u8(r, vqtbl4q_u8(part[3], veorq_u8(i, vdupq_n_u8(0xC0))));
        vst1q_u8(reinterpret_cast<uint8_t*>(dst), r);
    }
};

// The common frame: 32 codes per vector step for 8-bit sources, 8 for
// QuantizedS32; the rest one element at a time. Long 8-bit runs evaluate
// the vector step once per code and look the codes up.
template <class S, class D, class Op>
void unary_kernel(const typename S::ctype* src, typename D::ctype* dst, DType sdt, DType ddt,
                  size_t n) {
    const DTypeParam& ps = sdt.param<typename S::dtype>();
    const DTypeParam& pd = ddt.param<typename D::dtype>();
    const Op op(ps, pd);
    const Requant<D> rq(pd);
    size_t i = 0;
    if constexpr (sizeof(typename S::ctype) == 1) {
        if (n >= kUnaryTableMin) {
            const CodeTable<S, D, Op> table(op, rq);
            for (; i + 32 <= n; i += 32) {
                table.lookup16(src + i, dst + i);
                table.lookup16(src + i + 16, dst + i + 16);
            }
        }
        for (; i + 32 <= n; i += 32) {
            step16<S, D>(op, rq, src + i, dst + i);
            step16<S, D>(op, rq, src + i + 16, dst + i + 16);
        }
    } else {
        for (; i + 8 <= n; i += 8) {
            float32x4_t lo = op.vec(vcvtq_f32_s32(vld1q_s32(src + i)));
            float32x4_t hi = op.vec(vcvtq_f32_s32(vld1q_s32(src + i + 4)));
            rq.store8(dst + i, lo, hi);
        }
    }
    for (; i < n; ++i) dst[i] = rq(op.elem(src[i]));
}

template <class S, class D>
UnaryKernel<S, D>* eight_bit_kernel(EMode mode) {
    switch (mode) {
        case EMode::RELU: return &unary_kernel<S, D, Relu<S>>;
        case EMode::ABS: return &unary_kernel<S, D, Abs<S>>;
        case EMode::EXP: return &unary_kernel<S, D, Scaled<S, Exp>>;
        case EMode::SIGMOID: return &unary_kernel<S, D, Scaled<S, Sigmoid>>;
        case EMode::TANH: return &unary_kernel<S, D, Scaled<S, Tanh>>;
        case EMode::FAST_TANH: return &unary_kernel<S, D, Scaled<S, FastTanh>>;
        case EMode::H_SWISH: return &unary_kernel<S, D, Scaled<S, HSwish>>;
        default: return nullptr;
    }
}

template <class D>
UnaryKernel<QS32, D>* s32_kernel(EMode mode) {
    switch (mode) {
        case EMode::RELU: return &unary_kernel<QS32, D, Relu<QS32>>;
        case EMode::H_SWISH: return &unary_kernel<QS32, D, Scaled<QS32, HSwish>>;
        default: return nullptr;
    }
}

}  // namespace

template <>
UnaryKernel<QS8, QS8>* quantized_unary_kernel<QS8, QS8>(EMode mode) {
    return eight_bit_kernel<QS8, QS8>(mode);
}
template <>
UnaryKernel<QA8, QA8>* quantized_unary_kernel<QA8, QA8>(EMode mode) {
    return eight_bit_kernel<QA8, QA8>(mode);
}
template <>
UnaryKernel<QS32, QS8>* quantized_unary_kernel<QS32, QS8>(EMode mode) {
    return s32_kernel<QS8>(mode);
}
template <>
UnaryKernel<QS32, QA8>* quantized_unary_kernel<QS32, QA8>(EMode mode) {
    return s32_kernel<QA8>(mode);
}

namespace {

// The task of (S -> D, mode), empty where no kernel serves it.
template <class S, class D>
CpuDispatcher::Task unary_task(const TensorRef& src, const TensorRef& dst, size_t n, EMode mode) {
    UnaryKernel<S, D>* kernel = quantized_unary_kernel<S, D>(mode);
    if (!kernel) return {};
    return UnaryTask<S, D>(kernel, {src}, dst, {n});
}

}  // namespace

void ElemwiseMultiTypeImpl::on_quantized_unary_mode(const ElemwiseKernelArgs<1>& args,
                                                    const TensorRef& dst, Elemwise::Mode mode) {
    const TensorRef& src = args.param[0];
    const DType& sdt = src.layout.dtype;
    dnn_assert_expr("param[0].layout.dtype.category() == DTypeCategory::QUANTIZED",
                    sdt.valid() && sdt.category() == DTypeCategory::QUANTIZED);
    dnn_assert_expr("dst.layout.dtype.category() == DTypeCategory::QUANTIZED",
                    dst.layout.dtype.valid() &&
                            dst.layout.dtype.category() == DTypeCategory::QUANTIZED);
    const size_t n = element_count(src.layout);
    if (is_plain_vector(src.layout)) {
        const DTypeEnum se = sdt.enumv(), de = dst.layout.dtype.enumv();
        CpuDispatcher::Task task;
        if (se == DTypeEnum::QuantizedS8 && de == DTypeEnum::QuantizedS8) {
            task = unary_task<QS8, QS8>(src, dst, n, mode);
        } else if (se == DTypeEnum::Quantized8Asymm && de == DTypeEnum::Quantized8Asymm) {
            task = unary_task<QA8, QA8>(src, dst, n, mode);
        } else if (se == DTypeEnum::QuantizedS32 && de == DTypeEnum::QuantizedS8) {
            task = unary_task<QS32, QS8>(src, dst, n, mode);
        } else if (se == DTypeEnum::QuantizedS32 && de == DTypeEnum::Quantized8Asymm) {
            task = unary_task<QS32, QA8>(src, dst, n, mode);
        }
        if (task) return dispatch(std::move(task));
    }
    portable_quantized_unary_mode(args, dst, mode);
}

}  // namespace arm_common
}  // namespace dnn
