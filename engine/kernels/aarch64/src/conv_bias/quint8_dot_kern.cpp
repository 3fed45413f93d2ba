// The quint8 GEMM entries with the dot-product instructions: 8 x 8 tiles
// (8 x 4, 4 x 8 and 4 x 4 at the edges) over depth groups of 4. The raw
// codes are multiplied; the zero points are taken out by row sums (zB times
// each A row's sum) and column sums (zA times each B column's sum) that
// ride along in the loop, and zA zB K (the true K) added back:
//   sum (a - zA)(b - zB) = sum ab - zB sum a - zA sum b + zA zB K,
// all modulo 2^32, which is exact while the result fits int32. The padding
// of the panels must therefore be 0. The 8 x 8 tile costs 16 by-lane dot
// products and 4 sum dot products per group.
//
// Built for the dot-product extension; nothing here runs unless the
// processor reports it.
#include "quint8_output.h"

namespace dnn {
namespace aarch64 {

namespace {

// One group of 4 depth values: R rows (4 R bytes of A) by W columns (4 W
// bytes of B).
template <int R, int W>
inline __attribute__((always_inline)) void dot_group(uint32x4_t (&acc)[R][W / 4],
                                                     uint32x4_t (&row_sums)[R / 4],
                                                     uint32x4_t (&col_sums)[W / 4],
                                                     const uint8_t* a, const uint8_t* b,
                                                     uint8x16_t za, uint8x16_t zb) {
    uint8x16_t bv[W / 4];
#pragma GCC unroll 2
    for (int v = 0; v < W / 4; ++v) {
        bv[v] = vld1q_u8(b + 16 * v);
        col_sums[v] = vdotq_u32(col_sums[v], bv[v], za);
    }
#pragma GCC unroll 2
    for (int q = 0; q < R / 4; ++q) {
        uint8x16_t av = vld1q_u8(a + 16 * q);
        row_sums[q] = vdotq_u32(row_sums[q], av, zb);
#pragma GCC unroll 2
        for (int v = 0; v < W / 4; ++v) {
            acc[4 * q + 0][v] = vdotq_laneq_u32(acc[4 * q + 0][v], bv[v], av, 0);
            acc[4 * q + 1][v] = vdotq_laneq_u32(acc[4 * q + 1][v], bv[v], av, 1);
            acc[4 * q + 2][v] = vdotq_laneq_u32(acc[4 * q + 2][v], bv[v], av, 2);
            acc[4 * q + 3][v] = vdotq_laneq_u32(acc[4 * q + 3][v], bv[v], av, 3);
        }
    }
}

struct MicroDot8x8x4 {
    size_t groups;
    uint8x16_t za, zb;
    uint32_t zazbk;  // zA zB K modulo 2^32

    // The R x W tile of an R-row A panel and a W-column B panel; the first
    // `rows` rows go to the tile buffer at row pitch W. The accumulators
    // start from zero.
    template <int R, int W>
    void run(const uint8_t* a, const uint8_t* b, int32_t* tile, size_t rows, size_t) const {
        uint32x4_t acc[R][W / 4], row_sums[R / 4], col_sums[W / 4];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
            for (int v = 0; v < W / 4; ++v) acc[r][v] = vdupq_n_u32(0);
#pragma GCC unroll 2
        for (int q = 0; q < R / 4; ++q) row_sums[q] = vdupq_n_u32(0);
#pragma GCC unroll 2
        for (int v = 0; v < W / 4; ++v) col_sums[v] = vdupq_n_u32(0);
        // an odd group first, then two a step
        if (groups % 2) {
            dot_group<R, W>(acc, row_sums, col_sums, a, b, za, zb);
            a += 4 * R;
            b += 4 * W;
        }
        for (size_t i = groups / 2; i > 0; --i, a += 8 * R, b += 8 * W) {
            __builtin_prefetch(a + 256);
            __builtin_prefetch(b + 256);
            dot_group<R, W>(acc, row_sums, col_sums, a, b, za, zb);
            dot_group<R, W>(acc, row_sums, col_sums, a + 4 * R, b + 4 * W, za, zb);
        }
        uint32_t row_terms[R];
#pragma GCC unroll 2
        for (int q = 0; q < R / 4; ++q)
            vst1q_u32(row_terms + 4 * q, vsubq_u32(row_sums[q], vdupq_n_u32(zazbk)));
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            if (size_t(r) >= rows) break;
            uint32x4_t row_term = vdupq_n_u32(row_terms[r]);
#pragma GCC unroll 2
            for (int v = 0; v < W / 4; ++v) {
                uint32x4_t t = vsubq_u32(vsubq_u32(acc[r][v], row_term), col_sums[v]);
                vst1q_s32(tile + r * W + 4 * v, vreinterpretq_s32_u32(t));
            }
        }
    }
};

template <bool kBias, QuantNonline kMode>
void quint8_dot_body(const GemmStrategy& s, const uint8_t* packed_a, const uint8_t* packed_b,
                     size_t M, size_t N, size_t K, uint8_t* C, size_t ldc, bool is_first_k,
                     const int32_t* bias, int32_t* tile) {
    // the true K, not the padded depth
    uint32_t k32 = uint32_t(K);
    quint8_body<kBias, kMode>(s, packed_a, packed_b, M, N, K, C, ldc, is_first_k, bias, tile, 4,
                              [k32](const Quint8Setup<kBias>& setup, size_t depth) {
                                  uint32_t zazbk = uint32_t(setup.za) * k32 * uint32_t(setup.zb);
                                  return MicroDot8x8x4{depth / 4, vdupq_n_u8(setup.za),
                                                       vdupq_n_u8(setup.zb), zazbk};
                              });
}

}  // namespace

VYN_QUANT_ENTRIES(quint8_dot_kern_, quint8_dot_body, uint8_t)

}  // namespace aarch64
}  // namespace dnn
