// The 32-lane blocks of the quantized activations and of the asymmetric
// fused multiply-add, with the records they read.
#include "quantized_kernels.h"

namespace dnn {
namespace arm_common {

// An ndim of 0 runs no iteration and gives 1, the empty product.
size_t element_count(const TensorLayout& layout) {
    size_t n = 1;
    for (size_t i = 0; i < layout.ndim; ++i) n = mul_overflow_checked(n, layout.shape[i]);
    return n;
}

// The extents are read only after detection has succeeded. The product must equal size, so a
// pattern that covers just part of the operation is refused.
bool channel_operand(const TensorLayout& layout, size_t size, ChannelExtents& e) {
    return detect_channel_broadcast(layout, e) && e.x * e.y * e.z == size;
}

// The extents are written only on success; after a false return ext keeps its old contents.
bool nchw44_operand(const TensorLayout& bcast, const TensorLayout& vec, size_t size,
                    std::array<size_t, 4>& ext) {
    ChannelExtents e;
    if (!is_channel_broadcast_nchw44(bcast, e)) return false;
    const size_t per_batch = e.x * e.y * e.z;
    // Guards the division by per_batch and the read of shape[0] below.
    if (per_batch == 0 || vec.ndim == 0) return false;
    // The division truncates, so multiplying back exposes a remainder. With x, y, z = 2, 3, 4 a
    // block is 24: a first size of 96 gives batch 4 and matches size 96, while 100 also gives 4
    // but fails against size 100.
    const size_t batch = vec.shape[0] / per_batch;
    if (batch * per_batch != size) return false;
    ext = {batch, e.x, e.y, e.z};
    return true;
}

namespace {

// An input's scale and scale times zero point, each with its four-lane copy.
void fill_input(const DTypeParam& p, float& scale, float32x4_t& scale_v, float& scaled_zp,
                float32x4_t& scaled_zp_v) {
    scale = p.scale;
    scale_v = vdupq_n_f32(scale);
    scaled_zp = p.scale * static_cast<float>(p.zero_point);
    scaled_zp_v = vdupq_n_f32(scaled_zp);
}

// The destination's reciprocal scale and zero point, with their copies.
template <class R>
void fill_dst(const DTypeParam& p, R& r) {
    // Results are multiplied by this reciprocal instead of being divided by the scale; a scale of
    // 0.5 gives 2, so a result of 3 becomes 6 destination units.
    r.inv_dst_scale = 1.0f / p.scale;
    r.inv_dst_scale_v = vdupq_n_f32(r.inv_dst_scale);
    r.dst_zero_point = p.zero_point;
    r.dst_zero_point_v = vdupq_n_s32(p.zero_point);
}

}  // namespace

template <class Q>
QuantizedBinaryOpParams quantized_binary_op_params(DType src0, DType src1, DType dst) {
    using T = typename Q::dtype;
    QuantizedBinaryOpParams p{};
    fill_input(src0.param<T>(), p.scale0, p.scale0_v, p.scaled_zp0, p.scaled_zp0_v);
    fill_input(src1.param<T>(), p.scale1, p.scale1_v, p.scaled_zp1, p.scaled_zp1_v);
    fill_dst(dst.param<T>(), p);
    return p;
}

// The template body is visible only here, so callers elsewhere link against these two
// instantiations; another Q needs its own line.
template QuantizedBinaryOpParams quantized_binary_op_params<QS8>(DType, DType, DType);
template QuantizedBinaryOpParams quantized_binary_op_params<QA8>(DType, DType, DType);

namespace {

// The activations of the blocks on the sum t (sigmoid: on its negation).
inline float32x4_t sigmoid_of_neg(float32x4_t neg_t) {
    // Computes 1 / (1 + e^-t). The exponential stays in two factors so that 1 + p * 2^n is rounded
    // once. For t = 0 the denominator is 2 and the result about 0.5.
    VectorExp e = vector_exp(neg_t);
    return recip(vfmaq_f32(vdupq_n_f32(1.0f), e.p, e.pow2n));
}

// Computes (e^t - e^-t) / (e^t + e^-t) from one exponential, taking e^-t as its approximate
// reciprocal. When e is 0, r is infinite, the reciprocal of the sum is 0, and 0 times minus
// infinity gives the NaN that the final select replaces by -1.
inline float32x4_t tanh_of(float32x4_t t) {
    VectorExp x = vector_exp(t);
    float32x4_t e = vmulq_f32(x.p, x.pow2n);
    float32x4_t r = recip(e);
    float32x4_t y = vmulq_f32(recip(vaddq_f32(r, e)), vsubq_f32(e, r));
    // below about -87.68 the exponential is 0 and the ratio no number
    return vbslq_f32(vceqq_f32(e, vdupq_n_f32(0.0f)), vdupq_n_f32(-1.0f), y);
}

// Computes t * clamp(t + 3, 0, 6) / 6, the division done as a product with the float nearest 1/6.
// t = 1 gives 4 / 6, about 0.667; t at or below -3 gives zero.
inline float32x4_t h_swish_of(float32x4_t t) {
    float32x4_t c = vminq_f32(vaddq_f32(t, vdupq_n_f32(3.0f)), vdupq_n_f32(6.0f));
    c = vmaxq_f32(c, vdupq_n_f32(0.0f));
    return vmulq_f32(vmulq_f32(c, t), vdupq_n_f32(detail::bits_f32(0x3E2AAAABu)));
}

// QuantizedS8 sums: b * s1 rounded, a * s0 added fused.
inline float32x4_t qs8_sum(const QuantizedBinaryOpParams* p, float32x4_t a, float32x4_t b) {
    // The zero points are not used. The two products are rounded differently, so swapping the
    // operands can change the last bit.
    return vfmaq_f32(vmulq_f32(b, p->scale1_v), a, p->scale0_v);
}

// Quantized8Asymm sums, negated: (s0 zp0 - a s0) + (s1 zp1 - b s1), each
// bracket one fused multiply-subtract; exactly -t.
inline float32x4_t qa8_neg_sum(const QuantizedBinaryOpParams* p, float32x4_t a, float32x4_t b) {
    // With s0 = 0.5, zp0 = 128, a = 130 and s1 = 0.25, zp1 = 100, b = 104, the brackets are 64 -
    // 65 and 25 - 26, giving -2 for t = 2.
    return vaddq_f32(vfmsq_f32(p->scaled_zp0_v, a, p->scale0_v),
                     vfmsq_f32(p->scaled_zp1_v, b, p->scale1_v));
}

// Reads exactly 32 codes from each input and writes 32, with no tail handling. f receives the
// codes as plain floats and must apply scales and zero points itself. Each half loads both inputs
// before it stores, so out may be the same pointer as a or b.
template <class Q, class F>
void binary_block32(const QuantizedBinaryOpParams* p, const typename Q::ctype* a,
                    const typename Q::ctype* b, typename Q::ctype* out, F f) {
    const Requant<Q> rq(p->dst_zero_point_v, static_cast<float>(p->dst_zero_point));
    #pragma GCC unroll 2
    for (int h = 0; h < 32; h += 16) {
        float32x4_t fa[4], fb[4], y[4];
        to_f32x4x4(load16(a + h), fa);
        to_f32x4x4(load16(b + h), fb);
        #pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) y[k] = vmulq_f32(f(fa[k], fb[k]), p->inv_dst_scale_v);
        rq.store16(out + h, y);
    }
}

}  // namespace

void fuse_add_sigmoid_qs8_block32(const QuantizedBinaryOpParams* p, const int8_t* a,
                                  const int8_t* b, int8_t* out) {
    binary_block32<QS8>(p, a, b, out, [p](float32x4_t x, float32x4_t y) {
        // qs8_sum yields t itself, so it is negated here.
        return sigmoid_of_neg(vnegq_f32(qs8_sum(p, x, y)));
    });
}

void fuse_add_tanh_qs8_block32(const QuantizedBinaryOpParams* p, const int8_t* a,
                               const int8_t* b, int8_t* out) {
    binary_block32<QS8>(p, a, b, out,
                        [p](float32x4_t x, float32x4_t y) { return tanh_of(qs8_sum(p, x, y)); });
}

void fuse_add_sigmoid_q8asymm_block32(const QuantizedBinaryOpParams* p, const uint8_t* a,
                                      const uint8_t* b, uint8_t* out) {
    binary_block32<QA8>(p, a, b, out, [p](float32x4_t x, float32x4_t y) {
        // The sum already comes negated, as the sigmoid needs it.
        return sigmoid_of_neg(qa8_neg_sum(p, x, y));
    });
}

void fuse_add_tanh_q8asymm_block32(const QuantizedBinaryOpParams* p, const uint8_t* a,
                                   const uint8_t* b, uint8_t* out) {
    binary_block32<QA8>(p, a, b, out, [p](float32x4_t x, float32x4_t y) {
        // Negating again restores t, which tanh takes with its true sign.
        return tanh_of(vnegq_f32(qa8_neg_sum(p, x, y)));
    });
}

void fuse_add_h_swish_q8asymm_block32(const QuantizedBinaryOpParams* p, const uint8_t* a,
                                      const uint8_t* b, uint8_t* out) {
    binary_block32<QA8>(p, a, b, out, [p](float32x4_t x, float32x4_t y) {
        return h_swish_of(vnegq_f32(qa8_neg_sum(p, x, y)));
    });
}

Fma3Q8AsymmParams fma3_q8asymm_params(DType src0, DType src1, DType src2, DType dst) {
    using T = dtype::Quantized8Asymm;
    Fma3Q8AsymmParams p{};
    fill_input(src0.param<T>(), p.scale0, p.scale0_v, p.scaled_zp0, p.scaled_zp0_v);
    fill_input(src1.param<T>(), p.scale1, p.scale1_v, p.scaled_zp1, p.scaled_zp1_v);
    fill_input(src2.param<T>(), p.scale2, p.scale2_v, p.scaled_zp2, p.scaled_zp2_v);
    fill_dst(dst.param<T>(), p);
    return p;
}

void fma3_q8asymm_block32(const Fma3Q8AsymmParams* p, const uint8_t* a, const uint8_t* b,
                          const uint8_t* c, uint8_t* out) {
    const Requant<QA8> rq(p->dst_zero_point_v, static_cast<float>(p->dst_zero_point));
    // x * s - s * zp, one fused multiply-subtract
    auto deq = [](float32x4_t x, float32x4_t s, float32x4_t szp) {
        // With x = 130, s = 0.5 and szp = 64 this gives 1.
        return vfmaq_f32(vnegq_f32(szp), x, s);
    };
    #pragma GCC unroll 2
    for (int h = 0; h < 32; h += 16) {
        float32x4_t fa[4], fb[4], fc[4], y[4];
        to_f32x4x4(load16(a + h), fa);
        to_f32x4x4(load16(b + h), fb);
        to_f32x4x4(load16(c + h), fc);
        #pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            float32x4_t va = deq(fa[k], p->scale0_v, p->scaled_zp0_v);
            float32x4_t vb = deq(fb[k], p->scale1_v, p->scaled_zp1_v);
            float32x4_t vc = deq(fc[k], p->scale2_v, p->scaled_zp2_v);
            // Forms a * b + c with a single rounding, then scales it. Real values 2, 3 and 1 give
            // 7; an inverse scale of 10 makes 70, and a zero point of 100 stores 170.
            y[k] = vmulq_f32(vfmaq_f32(vc, va, vb), p->inv_dst_scale_v);
        }
        rq.store16(out + h, y);
    }
}

}  // namespace arm_common
}  // namespace dnn
