// The int8 GEMM entries without dot product: 4 x 4 tiles over K blocks of
// 16. Each lane of an accumulator takes the 16-bit pair sums
// a[i] b[i] + a[i+8] b[i+8] (which wrap to -32768 only when both products
// are (-128) x (-128)), two of them per lane a block.
#include "int8_output.h"

namespace dnn {
namespace aarch64 {

namespace {

using Acc4x4 = int32x4_t[4][4];

// One K block: 16 bytes of each of the 4 A rows and 4 B columns, 16
// multiply-accumulates of 16 products each.
inline void __attribute__((always_inline)) multiply_block(Acc4x4& acc, const int8_t* a,
                                                          const int8_t* b) {
    int8x16_t ar[4], bc[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        ar[i] = vld1q_s8(a + 16 * i);
        bc[i] = vld1q_s8(b + 16 * i);
    }
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r)
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
            int16x8_t p = vmull_s8(vget_low_s8(ar[r]), vget_low_s8(bc[c]));
            p = vmlal_high_s8(p, ar[r], bc[c]);
            acc[r][c] = vpadalq_s16(acc[r][c], p);
        }
}

// The 4 x 4 sums of one A panel and one B panel of `blocks` K blocks, row r
// at tile + 4 r. Short tiles compute all 16 too. The 16 accumulators and the
// 8 operand vectors of a block stay in registers.
void tile_4x4x16(const int8_t* a, const int8_t* b, size_t blocks, int32_t* tile) {
    Acc4x4 acc;
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r)
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) acc[r][c] = vdupq_n_s32(0);
    for (size_t i = 0; i < blocks; ++i, a += 64, b += 64) {
        __builtin_prefetch(a + 256);
        __builtin_prefetch(b + 256);
        multiply_block(acc, a, b);
    }
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
        int32x4_t lo = vpaddq_s32(acc[r][0], acc[r][1]), hi = vpaddq_s32(acc[r][2], acc[r][3]);
        vst1q_s32(tile + 4 * r, vpaddq_s32(lo, hi));
    }
}

template <bool kBias, Int8Nonline kMode>
void int8_4x4x16_body(const GemmStrategy& s, const int8_t* packed_a, const int8_t* packed_b,
                      size_t M, size_t N, size_t K, int8_t* C, size_t ldc, bool is_first_k,
                      const int32_t* bias, int32_t* tile) {
    Int8OutputStage<kBias, kMode> stage(s);
    check_whole_reduction(is_first_k, K);
    size_t k16 = (K + 15) / 16 * 16, blocks = k16 / 16;
    for (size_t m = 0; m < M; m += 4) {
        size_t h = M - m < 4 ? M - m : 4;
        const int8_t* a = packed_a + m * k16;
        const int32_t* row_bias = kBias ? bias + m : nullptr;
        for (size_t n = 0; n < N; n += 4) {
            size_t w = N - n < 4 ? N - n : 4;
            tile_4x4x16(a, packed_b + n * k16, blocks, tile);
            stage.store(tile, 4, h, w, C + m * ldc + n, ldc, row_bias);
        }
    }
}

}  // namespace

VYN_INT8_ENTRIES(int8_kern_, int8_4x4x16_body)

Int8KernEntry int8_kern_entry(bool dot, bool bias, uint32_t nonline) {
    static const Int8KernEntry kEntries[2][2][4] = {
            {{int8_kern_identity, int8_kern_relu, nullptr, int8_kern_hswish},
             {int8_kern_bias_identity, int8_kern_bias_relu, nullptr, int8_kern_bias_hswish}},
            {{int8_dot_kern_identity, int8_dot_kern_relu, nullptr, int8_dot_kern_hswish},
             {int8_dot_kern_bias_identity, int8_dot_kern_bias_relu, nullptr,
              int8_dot_kern_bias_hswish}}};
    return nonline < 4 ? kEntries[dot][bias][nonline] : nullptr;
}

}  // namespace aarch64
}  // namespace dnn
