#pragma once
// The output stage of the int8 GEMM entries, shared by the families with and
// without dot product: int32 sums to float32, the value before rounding in
// its specified order (bias by one fused multiply-add), rounding half away
// from zero, saturation to int16 and then int8.
//
// Everything here has internal linkage: the dot-product file is built for a
// later architecture level, and its copies must never stand in for the ones
// the other family runs.
#include <cstring>
#include <type_traits>

#include "aarch64/int8_gemm.h"
#include "arm_common/neon.h"
#include "dnn/errors.h"

namespace dnn {
namespace aarch64 {
namespace {

enum class Int8Nonline { IDENTITY, RELU, H_SWISH };

struct Int8OutputParams {
    float scale;  // (sA x sB) / sC
    float32x4_t scale_v;
    float acc_scale;  // sA x sB
    float inv_dst_scale;  // 1 / sC
    float32x4_t acc_scale_v;
    float32x4_t inv_dst_scale_v;
};

struct Int8BiasOutputParams {
    float scale_acc, scale_bias;
    float32x4_t scale_acc_v, scale_bias_v;
    float acc_scale_acc, acc_scale_bias;
    float inv_dst_scale;
    float32x4_t acc_scale_acc_v, acc_scale_bias_v, inv_dst_scale_v;
};

// The float nearest to one sixth, bit pattern 0x3E2AAAAB.
constexpr float kOneSixth = 0.16666667163372039794921875f;

// (x x clamp(x + 3, 0, 6)) x (1/6), min before max.
inline float32x4_t hswish(float32x4_t x) {
    float32x4_t t = vaddq_f32(x, vdupq_n_f32(3.f));
    t = vminq_f32(t, vdupq_n_f32(6.f));
    t = vmaxq_f32(t, vdupq_n_f32(0.f));
    return vmulq_f32(vmulq_f32(x, t), vdupq_n_f32(kOneSixth));
}

template <bool kBias, Int8Nonline kMode>
class Int8OutputStage {
public:
    // Reads the scales of A, B and C, in that order: a dtype that is not
    // QuantizedS8 fails before anything is written.
    explicit Int8OutputStage(const GemmStrategy& s) {
        float sa = s.A_dtype.param<dtype::QuantizedS8>().scale;
        float sb = s.B_dtype.param<dtype::QuantizedS8>().scale;
        float sc = s.C_dtype.param<dtype::QuantizedS8>().scale;
        float acc_scale = sa * sb, inv = 1.f / sc, scale = acc_scale / sc;
        if constexpr (kBias) {
            m_p.scale_acc = m_p.scale_bias = scale;
            m_p.scale_acc_v = m_p.scale_bias_v = vdupq_n_f32(scale);
            m_p.acc_scale_acc = m_p.acc_scale_bias = acc_scale;
            m_p.inv_dst_scale = inv;
            m_p.acc_scale_acc_v = m_p.acc_scale_bias_v = vdupq_n_f32(acc_scale);
            m_p.inv_dst_scale_v = vdupq_n_f32(inv);
        } else {
            m_p.scale = scale;
            m_p.scale_v = vdupq_n_f32(scale);
            m_p.acc_scale = acc_scale;
            m_p.inv_dst_scale = inv;
            m_p.acc_scale_v = vdupq_n_f32(acc_scale);
            m_p.inv_dst_scale_v = vdupq_n_f32(inv);
        }
    }

    // Rows [0, rows) and columns [0, cols) of the tile (row pitch `pitch`,
    // columns <= pitch) into C; bias holds one value per row (bias entries).
    // Rows go in pairs, a lone last row with zeros that are never stored.
    void store(const int32_t* tile, size_t pitch, size_t rows, size_t cols, int8_t* C,
               size_t ldc, const int32_t* bias) const {
        for (size_t r = 0; r < rows; r += 2) {
            bool pair = r + 1 < rows;
            const int32_t* t = tile + r * pitch;
            float32x4_t b0 = bias_of(bias, r), b1 = pair ? bias_of(bias, r + 1) : b0;
            for (size_t c = 0; c < cols; c += 4) {
                int32x4_t q0 = vcvtaq_s32_f32(value(vld1q_s32(t + c), b0));
                int32x4_t q1 = pair ? vcvtaq_s32_f32(value(vld1q_s32(t + pitch + c), b1))
                                    : vdupq_n_s32(0);
                int8_t bytes[8];
                vst1_s8(bytes, vqmovn_s16(vcombine_s16(vqmovn_s32(q0), vqmovn_s32(q1))));
                size_t w = cols - c < 4 ? cols - c : 4;
                std::memcpy(C + r * ldc + c, bytes, w);
                if (pair) std::memcpy(C + (r + 1) * ldc + c, bytes + 4, w);
            }
        }
    }

private:
    static float32x4_t bias_of(const int32_t* bias, size_t r) {
        if constexpr (kBias) return vcvtq_f32_s32(vdupq_n_s32(bias[r]));
        (void)bias;
        (void)r;
        return vdupq_n_f32(0.f);
    }

    // The value before rounding of four sums of one row.
    float32x4_t value(int32x4_t sums, float32x4_t b) const {
        float32x4_t acc = vcvtq_f32_s32(sums);
        if constexpr (kBias) {
            if constexpr (kMode == Int8Nonline::H_SWISH) {
                float32x4_t x = vfmaq_f32(vmulq_f32(b, m_p.acc_scale_bias_v), acc,
                                          m_p.acc_scale_acc_v);
                return vmulq_f32(hswish(x), m_p.inv_dst_scale_v);
            }
            float32x4_t y = vfmaq_f32(vmulq_f32(b, m_p.scale_bias_v), acc, m_p.scale_acc_v);
            if constexpr (kMode == Int8Nonline::RELU) y = vmaxq_f32(y, vdupq_n_f32(0.f));
            return y;
        } else {
            (void)b;
            if constexpr (kMode == Int8Nonline::H_SWISH)
                return vmulq_f32(hswish(vmulq_f32(acc, m_p.acc_scale_v)), m_p.inv_dst_scale_v);
            float32x4_t y = vmulq_f32(acc, m_p.scale_v);
            if constexpr (kMode == Int8Nonline::RELU) y = vmaxq_f32(y, vdupq_n_f32(0.f));
            return y;
        }
    }

    std::conditional_t<kBias, Int8BiasOutputParams, Int8OutputParams> m_p;
};

// The requantizing body checks of every entry, after the dtypes.
inline void check_whole_reduction(bool is_first_k, size_t K) {
    dnn_assert_expr("is_first_k", is_first_k);
    dnn_assert_expr("K > 0", K > 0);
}

}  // namespace
}  // namespace aarch64
}  // namespace dnn

// The six entries of a family over its body template `body<kBias, kMode>`.
#define VYN_INT8_ENTRIES(prefix, body)                                                        \
    void prefix##identity(const GemmStrategy* s, const int8_t* a, const int8_t* b, size_t M,  \
                          size_t N, size_t K, int8_t* C, size_t LDC, bool first,              \
                          const int32_t* bias, int32_t* ws) {                                 \
        body<false, Int8Nonline::IDENTITY>(*s, a, b, M, N, K, C, LDC, first, bias, ws);      \
    }                                                                                         \
    void prefix##relu(const GemmStrategy* s, const int8_t* a, const int8_t* b, size_t M,      \
                      size_t N, size_t K, int8_t* C, size_t LDC, bool first,                  \
                      const int32_t* bias, int32_t* ws) {                                     \
        body<false, Int8Nonline::RELU>(*s, a, b, M, N, K, C, LDC, first, bias, ws);          \
    }                                                                                         \
    void prefix##hswish(const GemmStrategy* s, const int8_t* a, const int8_t* b, size_t M,    \
                        size_t N, size_t K, int8_t* C, size_t LDC, bool first,                \
                        const int32_t* bias, int32_t* ws) {                                   \
        body<false, Int8Nonline::H_SWISH>(*s, a, b, M, N, K, C, LDC, first, bias, ws);       \
    }                                                                                         \
    void prefix##bias_identity(const GemmStrategy* s, const int8_t* a, const int8_t* b,       \
                               size_t M, size_t N, size_t K, int8_t* C, size_t LDC,           \
                               bool first, const int32_t* bias, int32_t* ws) {                \
        body<true, Int8Nonline::IDENTITY>(*s, a, b, M, N, K, C, LDC, first, bias, ws);       \
    }                                                                                         \
    void prefix##bias_relu(const GemmStrategy* s, const int8_t* a, const int8_t* b, size_t M, \
                           size_t N, size_t K, int8_t* C, size_t LDC, bool first,             \
                           const int32_t* bias, int32_t* ws) {                                \
        body<true, Int8Nonline::RELU>(*s, a, b, M, N, K, C, LDC, first, bias, ws);           \
    }                                                                                         \
    void prefix##bias_hswish(const GemmStrategy* s, const int8_t* a, const int8_t* b,         \
                             size_t M, size_t N, size_t K, int8_t* C, size_t LDC, bool first, \
                             const int32_t* bias, int32_t* ws) {                              \
        body<true, Int8Nonline::H_SWISH>(*s, a, b, M, N, K, C, LDC, first, bias, ws);        \
    }
