// The quint8 GEMM entries without dot product: 8 x 8 tiles (8 x 4, 4 x 8
// and 4 x 4 at the edges) over depth blocks of 8. The zero points come off
// the bytes by widening subtractions, so each value lies in [-255, 255] and
// the padding (zero points) contributes nothing; the inner loop is then one
// multiply-accumulate by element per 4 products. The 8 x 8 tile keeps its
// 16 accumulators and the 8 widened A rows of a block in registers.
#include <utility>

#include "quint8_output.h"

namespace dnn {
namespace aarch64 {

namespace {

inline int16x8_t widen(uint8x8_t bytes, uint8x8_t zero_point) {
    return vreinterpretq_s16_u16(vsubl_u8(bytes, zero_point));
}

// B vector V of a depth block: depth step V of an 8-column panel (columns
// 0-3 low, 4-7 high), or steps 2 V and 2 V + 1 of a 4-column panel (low and
// high). acc[r] += A[r][step] x the columns. The next vector is loaded and
// widened before the products of this one are issued.
template <int R, int W, int V>
inline __attribute__((always_inline)) void b_vector_step(int32x4_t (&acc)[R][W / 4],
                                                         const int16x8_t (&a16)[R],
                                                         const uint8_t* b, uint8x8_t zb,
                                                         int16x8_t& cur) {
    constexpr int kVectors = W == 8 ? 8 : 4;
    int16x8_t next = cur;
    if constexpr (V + 1 < kVectors) next = widen(vld1_u8(b + 8 * (V + 1)), zb);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        if constexpr (W == 8) {
            acc[r][0] = vmlal_laneq_s16(acc[r][0], vget_low_s16(cur), a16[r], V);
            acc[r][1] = vmlal_high_laneq_s16(acc[r][1], cur, a16[r], V);
        } else {
            acc[r][0] = vmlal_laneq_s16(acc[r][0], vget_low_s16(cur), a16[r], 2 * V);
            acc[r][0] = vmlal_high_laneq_s16(acc[r][0], cur, a16[r], 2 * V + 1);
        }
    }
    cur = next;
}

template <int R, int W, int... V>
inline __attribute__((always_inline)) void depth_block(int32x4_t (&acc)[R][W / 4],
                                                       const uint8_t* a, const uint8_t* b,
                                                       uint8x8_t za, uint8x8_t zb,
                                                       std::integer_sequence<int, V...>) {
    int16x8_t a16[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) a16[r] = widen(vld1_u8(a + 8 * r), za);
    int16x8_t cur = widen(vld1_u8(b), zb);
    (b_vector_step<R, W, V>(acc, a16, b, zb, cur), ...);
}

struct Micro8x8x8 {
    size_t blocks;
    uint8x8_t za, zb;

    // The R x W tile of an R-row A panel and a W-column B panel; the first
    // `rows` rows go to the tile buffer at row pitch W.
    template <int R, int W>
    void run(const uint8_t* a, const uint8_t* b, int32_t* tile, size_t rows, size_t) const {
        int32x4_t acc[R][W / 4];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
            for (int v = 0; v < W / 4; ++v) acc[r][v] = vdupq_n_s32(0);
        for (size_t i = 0; i < blocks; ++i, a += 8 * R, b += 8 * W) {
            __builtin_prefetch(a + 256);
            __builtin_prefetch(b + 256);
            depth_block<R, W>(acc, a, b, za, zb, std::make_integer_sequence<int, W == 8 ? 8 : 4>{});
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            if (size_t(r) >= rows) break;
#pragma GCC unroll 2
            for (int v = 0; v < W / 4; ++v) vst1q_s32(tile + r * W + 4 * v, acc[r][v]);
        }
    }
};

template <bool kBias, QuantNonline kMode>
void quint8_8x8x8_body(const GemmStrategy& s, const uint8_t* packed_a, const uint8_t* packed_b,
                       size_t M, size_t N, size_t K, uint8_t* C, size_t ldc, bool is_first_k,
                       const int32_t* bias, int32_t* tile) {
    quint8_body<kBias, kMode>(s, packed_a, packed_b, M, N, K, C, ldc, is_first_k, bias, tile, 8,
                              [](const Quint8Setup<kBias>& setup, size_t depth) {
                                  return Micro8x8x8{depth / 8, vdup_n_u8(setup.za),
                                                    vdup_n_u8(setup.zb)};
                              });
}

}  // namespace

VYN_QUANT_ENTRIES(quint8_kern_, quint8_8x8x8_body, uint8_t)

Quint8KernEntry quint8_kern_entry(bool dot, bool bias, uint32_t nonline) {
    static const Quint8KernEntry kEntries[2][2][4] = {
            {{quint8_kern_identity, quint8_kern_relu, nullptr, quint8_kern_hswish},
             {quint8_kern_bias_identity, quint8_kern_bias_relu, nullptr,
              quint8_kern_bias_hswish}},
            {{quint8_dot_kern_identity, quint8_dot_kern_relu, nullptr, quint8_dot_kern_hswish},
             {quint8_dot_kern_bias_identity, quint8_dot_kern_bias_relu, nullptr,
              quint8_dot_kern_bias_hswish}}};
    return nonline < 4 ? kEntries[dot][bias][nonline] : nullptr;
}

}  // namespace aarch64
}  // namespace dnn
