// The int8 GEMM entries with the dot-product instructions: 8 x 12 tiles
// (8 x 4, 4 x 12 and 4 x 4 at the edges) over K groups of 4. One by-lane
// dot product adds, for one row, the 4-term sums of 4 columns: 24 of them
// a group for the full tile, whose 24 accumulators, two A vectors and three
// B vectors fill the 32 vector registers. Sums are exact in 32 bits.
//
// Built for the dot-product extension; nothing here runs unless the
// processor reports it.
#include "int8_output.h"

namespace dnn {
namespace aarch64 {

namespace {

// acc[r][v] += the dot products of A row r (R rows, 8 or 4) with columns
// 4 v .. 4 v + 3 (V vectors, 3 or 1) for one K group.
template <int R, int V>
inline void __attribute__((always_inline)) dot_group(int32x4_t (&acc)[R][V], const int8_t* a,
                                                     const int8_t* b) {
    int8x16_t bv[V];
#pragma GCC unroll 3
    for (int v = 0; v < V; ++v) bv[v] = vld1q_s8(b + 16 * v);
#pragma GCC unroll 2
    for (int q = 0; q < R / 4; ++q) {
        int8x16_t av = vld1q_s8(a + 16 * q);
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) {
            acc[4 * q + 0][v] = vdotq_laneq_s32(acc[4 * q + 0][v], bv[v], av, 0);
            acc[4 * q + 1][v] = vdotq_laneq_s32(acc[4 * q + 1][v], bv[v], av, 1);
            acc[4 * q + 2][v] = vdotq_laneq_s32(acc[4 * q + 2][v], bv[v], av, 2);
            acc[4 * q + 3][v] = vdotq_laneq_s32(acc[4 * q + 3][v], bv[v], av, 3);
        }
    }
}

// One micro-kernel: the tile of an A panel (4 R bytes a group) and a B panel
// (16 V bytes a group) over `groups` K groups; rows below mr go to the tile
// buffer at row pitch 4 V. The accumulators start from zero.
template <int R, int V>
void dot_micro_kernel(const int8_t* a, const int8_t* b, size_t groups, int32_t* tile,
                      size_t mr) {
    int32x4_t acc[R][V];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) acc[r][v] = vdupq_n_s32(0);
    for (size_t g = 0; g < groups; ++g, a += 4 * R, b += 16 * V) {
        if (R == 8 && V == 3) {
            __builtin_prefetch(a + 320);
            __builtin_prefetch(b + 512);
        }
        dot_group<R, V>(acc, a, b);
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        if (size_t(r) >= mr) break;
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) vst1q_s32(tile + r * 4 * V + 4 * v, acc[r][v]);
    }
}

template <bool kBias, Int8Nonline kMode>
void int8_dot_body(const GemmStrategy& s, const int8_t* packed_a, const int8_t* packed_b,
                   size_t M, size_t N, size_t K, int8_t* C, size_t ldc, bool is_first_k,
                   const int32_t* bias, int32_t* tile) {
    Int8OutputStage<kBias, kMode> stage(s);
    check_whole_reduction(is_first_k, K);
    size_t k4 = (K + 3) & ~size_t(3), groups = k4 / 4;
    const int8_t* a = packed_a;
    auto row_bias = [&](size_t m) { return kBias ? bias + m : nullptr; };
    // Column tiles of one row block of `rows` (8, or 1-4 in a 4-row panel).
    auto row_block = [&](size_t m, size_t rows, bool eight) {
        const int8_t* b = packed_b;
        int8_t* c = C + m * ldc;
        size_t n = 0;
        for (; n + 12 <= N; n += 12, b += 12 * k4) {
            if (eight)
                dot_micro_kernel<8, 3>(a, b, groups, tile, 8);
            else
                dot_micro_kernel<4, 3>(a, b, groups, tile, rows);
            stage.store(tile, 12, rows, 12, c + n, ldc, row_bias(m));
        }
        for (; n < N; n += 4, b += 4 * k4) {
            size_t nr = N - n < 4 ? N - n : 4;
            if (eight)
                dot_micro_kernel<8, 1>(a, b, groups, tile, 8);
            else
                dot_micro_kernel<4, 1>(a, b, groups, tile, rows);
            stage.store(tile, 4, rows, nr, c + n, ldc, row_bias(m));
        }
    };
    size_t m = 0;
    for (; m + 8 <= M; m += 8, a += 8 * k4) row_block(m, 8, true);
    for (; m < M; m += 4, a += 4 * k4) row_block(m, M - m < 4 ? M - m : 4, false);
}

}  // namespace

VYN_INT8_ENTRIES(int8_dot_kern_, int8_dot_body)

}  // namespace aarch64
}  // namespace dnn
