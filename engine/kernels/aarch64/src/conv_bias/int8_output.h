#pragma once
// The output stage of the int8 GEMM entries, shared by the families with and
// without dot product: int32 sums to float32, the value before rounding
// (quant_output.h), rounding half away from zero, saturation to int16 and
// then int8.
//
// Everything here has internal linkage: the dot-product file is built for a
// later architecture level, and its copies must never stand in for the ones
// the other family runs.
#include <cstring>
#include <type_traits>

#include "aarch64/int8_gemm.h"
#include "quant_output.h"

namespace dnn {
namespace aarch64 {
namespace {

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

template <bool kBias, QuantNonline kMode>
class Int8OutputStage {
public:
    // Reads the scales of A, B and C, in that order: a dtype that is not
    // QuantizedS8 fails before anything is written.
    explicit Int8OutputStage(const GemmStrategy& s) {
        float sa = s.A_dtype.param<dtype::QuantizedS8>().scale;
        float sb = s.B_dtype.param<dtype::QuantizedS8>().scale;
        float sc = s.C_dtype.param<dtype::QuantizedS8>().scale;
        set_output_scales<kBias>(m_p, sa, sb, sc);
    }

    // Rows [0, rows) and columns [0, cols) of the tile (row pitch `pitch`,
    // columns <= pitch) into C; bias holds one value per row (bias entries).
    // Rows go in pairs, a lone last row with zeros that are never stored.
    void store(const int32_t* tile, size_t pitch, size_t rows, size_t cols, int8_t* C,
               size_t ldc, const int32_t* bias) const {
        for (size_t r = 0; r < rows; r += 2) {
            bool pair = r + 1 < rows;
            const int32_t* t = tile + r * pitch;
            float32x4_t b0 = bias_lanes<kBias>(bias, r);
            float32x4_t b1 = pair ? bias_lanes<kBias>(bias, r + 1) : b0;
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
    float32x4_t value(int32x4_t sums, float32x4_t b) const {
        return value_before_rounding<kBias, kMode>(m_p, sums, b);
    }

    std::conditional_t<kBias, Int8BiasOutputParams, Int8OutputParams> m_p;
};

}  // namespace
}  // namespace aarch64
}  // namespace dnn
