// The quint8 output stage: the value before rounding (quant_output.h),
// rounding half away from zero with int32 saturation, the output zero point
// added with saturation, then max with 0 and two saturating narrowings to
// 0 .. 255. One routine over the tile shape; the named routines are
// instances of it with a fixed shape, and full 8-row tiles go through them.
#include "quint8_output.h"

#include <cstring>

namespace dnn {
namespace aarch64 {

namespace {

template <bool kBias, QuantNonline kMode>
inline int32x4_t quantize(const Quint8Params<kBias>& p, const int32_t* sums, float32x4_t b) {
    float32x4_t y = value_before_rounding<kBias, kMode>(p, vld1q_s32(sums), b);
    int32x4_t q = vqaddq_s32(vcvtaq_s32_f32(y), p.dst_zero_point_v);
    return vmaxq_s32(q, vdupq_n_s32(0));
}

inline uint8x8_t narrow(int32x4_t lo, int32x4_t hi) {
    return vqmovun_s16(vcombine_s16(vqmovn_s32(lo), vqmovn_s32(hi)));
}

// n bytes of v from lane `from` to out (one 4-byte store for n = 4).
inline void store_bytes(uint8_t* out, uint8x8_t v, size_t from, size_t n) {
    uint8_t bytes[8];
    vst1_u8(bytes, v);
    std::memcpy(out, bytes + from, n);
}

// Eight values a step: a row of an 8-column tile, or two rows of a
// 4-column tile (a lone last row by itself).
template <bool kBias, QuantNonline kMode>
inline __attribute__((always_inline)) void store(const Quint8Params<kBias>& p,
                                                 const int32_t* bias, const int32_t* tile,
                                                 size_t pitch, size_t rows, size_t cols,
                                                 uint8_t* C, size_t ldc) {
    if (pitch == 8) {
        for (size_t r = 0; r < rows; ++r) {
            const int32_t* t = tile + 8 * r;
            float32x4_t b = bias_lanes<kBias>(bias, r);
            uint8x8_t v = narrow(quantize<kBias, kMode>(p, t, b),
                                 quantize<kBias, kMode>(p, t + 4, b));
            if (cols == 8)
                vst1_u8(C + r * ldc, v);
            else
                store_bytes(C + r * ldc, v, 0, cols);
        }
        return;
    }
    for (size_t r = 0; r < rows; r += 2) {
        const int32_t* t = tile + 4 * r;
        int32x4_t lo = quantize<kBias, kMode>(p, t, bias_lanes<kBias>(bias, r));
        bool pair = r + 1 < rows;
        int32x4_t hi = pair ? quantize<kBias, kMode>(p, t + 4, bias_lanes<kBias>(bias, r + 1))
                            : vdupq_n_s32(0);
        uint8x8_t v = narrow(lo, hi);
        store_bytes(C + r * ldc, v, 0, cols);
        if (pair) store_bytes(C + (r + 1) * ldc, v, 4, cols);
    }
}

using Store8 = void (*)(const int32_t*, uint8_t*, size_t, const Quint8OutputParams*);
using BiasStore8 = void (*)(const int32_t*, const int32_t*, uint8_t*, size_t,
                            const Quint8BiasOutputParams*);

// The named routine of an 8-row tile: [mode][0] for 8 x 8, [mode][n] for
// n columns of an 8 x 4 tile; null where none is named.
constexpr Store8 kNamed[3][5] = {
        {nullptr, nullptr, nullptr, nullptr, nullptr},
        {quint8_store_relu_8x8, nullptr, nullptr, nullptr, nullptr},
        {quint8_store_hswish_8x8, nullptr, nullptr, quint8_store_hswish_8x3, nullptr},
};
constexpr BiasStore8 kNamedBias[3][5] = {
        {quint8_store_bias_identity_8x8, nullptr, nullptr, quint8_store_bias_identity_8x3,
         nullptr},
        {quint8_store_bias_relu_8x8, nullptr, quint8_store_bias_relu_8x2,
         quint8_store_bias_relu_8x3, nullptr},
        {quint8_store_bias_hswish_8x8, quint8_store_bias_hswish_8x1, quint8_store_bias_hswish_8x2,
         quint8_store_bias_hswish_8x3, quint8_store_bias_hswish_8x4},
};

}  // namespace

template <bool kBias>
Quint8Setup<kBias> quint8_setup(const GemmStrategy& s) {
    const DTypeParam& a = s.A_dtype.param<dtype::Quantized8Asymm>();
    const DTypeParam& b = s.B_dtype.param<dtype::Quantized8Asymm>();
    const DTypeParam& c = s.C_dtype.param<dtype::Quantized8Asymm>();
    Quint8Setup<kBias> out;
    set_output_scales<kBias>(out.params, a.scale, b.scale, c.scale);
    out.params.dst_zero_point = c.zero_point;
    out.params.dst_zero_point_v = vdupq_n_s32(c.zero_point);
    out.za = a.zero_point;
    out.zb = b.zero_point;
    return out;
}

template <bool kBias, QuantNonline kMode>
void quint8_store_tile(const Quint8Params<kBias>& p, const int32_t* bias, const int32_t* tile,
                       size_t pitch, size_t rows, size_t cols, uint8_t* C, size_t LDC) {
    if (rows == 8) {
        size_t slot = pitch == 8 ? 0 : cols;
        if constexpr (kBias) {
            if (BiasStore8 f = kNamedBias[int(kMode)][slot]) return f(bias, tile, C, LDC, &p);
        } else {
            if (Store8 f = kNamed[int(kMode)][slot]) return f(tile, C, LDC, &p);
        }
        // the full tile without a named routine keeps its fixed shape
        if (pitch == 8) return store<kBias, kMode>(p, bias, tile, 8, 8, 8, C, LDC);
    }
    store<kBias, kMode>(p, bias, tile, pitch, rows, cols, C, LDC);
}

template Quint8Setup<false> quint8_setup<false>(const GemmStrategy&);
template Quint8Setup<true> quint8_setup<true>(const GemmStrategy&);
#define VYN_QUINT8_STORE_TILE(bias, mode)                                                   \
    template void quint8_store_tile<bias, QuantNonline::mode>(                              \
            const Quint8Params<bias>&, const int32_t*, const int32_t*, size_t, size_t, size_t, \
            uint8_t*, size_t);
VYN_QUINT8_STORE_TILE(false, IDENTITY)
VYN_QUINT8_STORE_TILE(false, RELU)
VYN_QUINT8_STORE_TILE(false, H_SWISH)
VYN_QUINT8_STORE_TILE(true, IDENTITY)
VYN_QUINT8_STORE_TILE(true, RELU)
VYN_QUINT8_STORE_TILE(true, H_SWISH)
#undef VYN_QUINT8_STORE_TILE

// name, nonlinearity, columns written, tile pitch
#define VYN_QUINT8_STORE(name, mode, cols, pitch)                                           \
    void quint8_store_##name(const int32_t* tile, uint8_t* C, size_t LDC,                 \
                             const Quint8OutputParams* p) {                               \
        store<false, QuantNonline::mode>(*p, nullptr, tile, pitch, 8, cols, C, LDC);      \
    }
#define VYN_QUINT8_BIAS_STORE(name, mode, cols, pitch)                                      \
    void quint8_store_bias_##name(const int32_t* bias, const int32_t* tile, uint8_t* C,   \
                                  size_t LDC, const Quint8BiasOutputParams* p) {          \
        store<true, QuantNonline::mode>(*p, bias, tile, pitch, 8, cols, C, LDC);          \
    }
VYN_QUINT8_STORE(relu_8x8, RELU, 8, 8)
VYN_QUINT8_STORE(hswish_8x8, H_SWISH, 8, 8)
VYN_QUINT8_STORE(hswish_8x3, H_SWISH, 3, 4)
VYN_QUINT8_BIAS_STORE(identity_8x8, IDENTITY, 8, 8)
VYN_QUINT8_BIAS_STORE(identity_8x3, IDENTITY, 3, 4)
VYN_QUINT8_BIAS_STORE(relu_8x8, RELU, 8, 8)
VYN_QUINT8_BIAS_STORE(relu_8x3, RELU, 3, 4)
VYN_QUINT8_BIAS_STORE(relu_8x2, RELU, 2, 4)
VYN_QUINT8_BIAS_STORE(hswish_8x8, H_SWISH, 8, 8)
VYN_QUINT8_BIAS_STORE(hswish_8x4, H_SWISH, 4, 4)
VYN_QUINT8_BIAS_STORE(hswish_8x3, H_SWISH, 3, 4)
VYN_QUINT8_BIAS_STORE(hswish_8x2, H_SWISH, 2, 4)
VYN_QUINT8_BIAS_STORE(hswish_8x1, H_SWISH, 1, 4)
#undef VYN_QUINT8_STORE
#undef VYN_QUINT8_BIAS_STORE

}  // namespace aarch64
}  // namespace dnn
