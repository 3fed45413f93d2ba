// Block gradient energy: the scalar form and two vector forms that give the
// same values. The vector forms use NEON intrinsics, through SIMDe off ARM.
#include <algorithm>
#include <cstdlib>

#if defined(__ARM_NEON) || defined(__aarch64__)
#include <arm_neon.h>
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>
#endif

#include "anchorpick/anchor_pick.h"

namespace anchorpick {
namespace {

constexpr uint32_t kSaturated = 65535;

inline uint32_t pixel_energy(const uint8_t* row, const uint8_t* next, uint32_t x) {
    int here = row[x];
    return static_cast<uint32_t>(std::abs(row[x + 1] - here) + std::abs(next[x] - here));
}

// One block; the row sum fits 32 bits because a mapped frame holding a
// block of side B has fewer than 2^32 / 510 columns per row.
uint16_t block_scalar(const uint8_t* luma, size_t stride, const BlockGrid& g, uint32_t r, uint32_t c) {
    const uint32_t B = g.blockSize;
    const uint32_t x0 = g.colOffset + c * B;
    uint32_t acc = 0;
    for (uint32_t j = 0; j < B; ++j) {
        const uint8_t* row = luma + (size_t{g.rowOffset} + size_t{r} * B + j) * stride;
        const uint8_t* next = row + stride;
        uint32_t sum = 0;
        for (uint32_t i = 0; i < B; ++i) sum += pixel_energy(row, next, x0 + i);
        acc = std::min(acc + sum, kSaturated);
    }
    return static_cast<uint16_t>(acc);
}

void blocks_scalar(const uint8_t* luma, size_t stride, const BlockGrid& g, uint32_t c_begin, uint16_t* out) {
    for (uint32_t r = 0; r < g.rows; ++r) {
        for (uint32_t c = c_begin; c < g.cols; ++c) out[size_t{r} * g.cols + c] = block_scalar(luma, stride, g, r, c);
    }
}

// Adds |b-a| + |d-a| of 16 lanes to two u16x8 sums.
inline void add_energy(uint8x16_t a, uint8x16_t b, uint8x16_t d, uint16x8_t& lo, uint16x8_t& hi) {
    uint8x16_t h = vabdq_u8(b, a);
    uint8x16_t v = vabdq_u8(d, a);
    lo = vaddq_u16(lo, vaddl_u8(vget_low_u8(h), vget_low_u8(v)));
    hi = vaddq_u16(hi, vaddl_u8(vget_high_u8(h), vget_high_u8(v)));
}

// Block row: 16 pixels of one block row per step. Each step adds at most
// 510 to a u16 lane, so the lanes are widened every 32 steps.
void blocks_row(const uint8_t* luma, size_t stride, const BlockGrid& g, uint16_t* out) {
    const uint32_t B = g.blockSize;
    const uint32_t vec_end = B / 16 * 16;
    for (uint32_t r = 0; r < g.rows; ++r) {
        for (uint32_t c = 0; c < g.cols; ++c) {
            const uint32_t x0 = g.colOffset + c * B;
            uint32_t acc = 0;
            for (uint32_t j = 0; j < B; ++j) {
                const uint8_t* row = luma + (size_t{g.rowOffset} + size_t{r} * B + j) * stride;
                const uint8_t* next = row + stride;
                uint32_t sum = 0;
                uint32_t i = 0;
                while (i < vec_end) {
                    uint16x8_t lo = vdupq_n_u16(0), hi = vdupq_n_u16(0);
                    const uint32_t chunk_end = std::min(vec_end, i + 32 * 16);
                    for (; i < chunk_end; i += 16) {
                        const uint8_t* p = row + x0 + i;
                        add_energy(vld1q_u8(p), vld1q_u8(p + 1), vld1q_u8(next + x0 + i), lo, hi);
                    }
                    sum += vaddlvq_u16(lo) + vaddlvq_u16(hi);
                }
                for (; i < B; ++i) sum += pixel_energy(row, next, x0 + i);
                acc = std::min(acc + sum, kSaturated);
            }
            out[size_t{r} * g.cols + c] = static_cast<uint16_t>(acc);
        }
    }
}

inline uint8x16_t gather16(const uint8_t* p, uint32_t step) {
    alignas(16) uint8_t tmp[16];
    for (uint32_t l = 0; l < 16; ++l) tmp[l] = p[size_t{l} * step];
    return vld1q_u8(tmp);
}

// Sums of one pixel row of 16 blocks into the u16 lane sums. The pixel
// after the 16th block is still inside the grid's span, so the shifted loads
// stay in the row.
//
// Three-pixel blocks load the strided pixels with a de-interleaving load.
inline void row_energy_b3(const uint8_t* row, const uint8_t* next, uint16x8_t& lo, uint16x8_t& hi) {
    uint8x16x3_t a = vld3q_u8(row), b = vld3q_u8(row + 1), d = vld3q_u8(next);
    for (int i = 0; i < 3; ++i) add_energy(a.val[i], b.val[i], d.val[i], lo, hi);
}

// Power-of-two blocks: the energies of 16·kB neighbouring pixels, then
// pairwise sums until each lane holds one block.
template <uint32_t kB>
inline void row_energy_pow2(const uint8_t* row, const uint8_t* next, uint16x8_t& lo, uint16x8_t& hi) {
    uint16x8_t e[2 * kB];
    for (uint32_t v = 0; v < kB; ++v) {
        uint8x16_t a = vld1q_u8(row + 16 * v);
        uint8x16_t h = vabdq_u8(vld1q_u8(row + 16 * v + 1), a);
        uint8x16_t d = vabdq_u8(vld1q_u8(next + 16 * v), a);
        e[2 * v] = vaddl_u8(vget_low_u8(h), vget_low_u8(d));
        e[2 * v + 1] = vaddl_u8(vget_high_u8(h), vget_high_u8(d));
    }
    for (uint32_t count = 2 * kB; count > 2; count /= 2) {
        for (uint32_t j = 0; j < count / 2; ++j) e[j] = vpaddq_u16(e[2 * j], e[2 * j + 1]);
    }
    lo = vaddq_u16(lo, e[0]);
    hi = vaddq_u16(hi, e[1]);
}

void row_energy(const uint8_t* row, const uint8_t* next, uint32_t B, uint16x8_t& lo, uint16x8_t& hi) {
    switch (B) {
        case 1: add_energy(vld1q_u8(row), vld1q_u8(row + 1), vld1q_u8(next), lo, hi); return;
        case 2: row_energy_pow2<2>(row, next, lo, hi); return;
        case 3: row_energy_b3(row, next, lo, hi); return;
        case 4: row_energy_pow2<4>(row, next, lo, hi); return;
        case 8: row_energy_pow2<8>(row, next, lo, hi); return;
        default: break;
    }
    for (uint32_t i = 0; i < B; ++i) {
        add_energy(gather16(row + i, B), gather16(row + i + 1, B), gather16(next + i, B), lo, hi);
    }
}

// Block columns: lane l holds block c0 + l. A u16 lane takes at most 510 per
// pixel, so pixel rows are summed in slices of 64 pixels before they join
// the saturating 32-bit accumulators.
void blocks_columns(const uint8_t* luma, size_t stride, const BlockGrid& g, uint16_t* out) {
    const uint32_t B = g.blockSize;
    const uint32_t groups = g.cols / 16;
    for (uint32_t r = 0; r < g.rows; ++r) {
        for (uint32_t grp = 0; grp < groups; ++grp) {
            const uint32_t x0 = g.colOffset + grp * 16 * B;
            uint32x4_t acc[4] = {vdupq_n_u32(0), vdupq_n_u32(0), vdupq_n_u32(0), vdupq_n_u32(0)};
            for (uint32_t j = 0; j < B; ++j) {
                const uint8_t* row = luma + (size_t{g.rowOffset} + size_t{r} * B + j) * stride + x0;
                const uint8_t* next = row + stride;
                uint32x4_t row_sum[4] = {vdupq_n_u32(0), vdupq_n_u32(0), vdupq_n_u32(0), vdupq_n_u32(0)};
                for (uint32_t i0 = 0; i0 < B; i0 += 64) {
                    const uint32_t width = std::min<uint32_t>(64, B - i0);
                    uint16x8_t lo = vdupq_n_u16(0), hi = vdupq_n_u16(0);
                    if (i0 == 0 && width == B) {
                        row_energy(row, next, B, lo, hi);
                    } else {
                        for (uint32_t i = i0; i < i0 + width; ++i) {
                            add_energy(gather16(row + i, B), gather16(row + i + 1, B), gather16(next + i, B), lo, hi);
                        }
                    }
                    row_sum[0] = vaddw_u16(row_sum[0], vget_low_u16(lo));
                    row_sum[1] = vaddw_u16(row_sum[1], vget_high_u16(lo));
                    row_sum[2] = vaddw_u16(row_sum[2], vget_low_u16(hi));
                    row_sum[3] = vaddw_u16(row_sum[3], vget_high_u16(hi));
                }
                for (int q = 0; q < 4; ++q) {
                    acc[q] = vminq_u32(vaddq_u32(acc[q], row_sum[q]), vdupq_n_u32(kSaturated));
                }
            }
            uint16x8_t lo16 = vcombine_u16(vqmovn_u32(acc[0]), vqmovn_u32(acc[1]));
            uint16x8_t hi16 = vcombine_u16(vqmovn_u32(acc[2]), vqmovn_u32(acc[3]));
            uint16_t* dst = out + size_t{r} * g.cols + grp * 16;
            vst1q_u16(dst, lo16);
            vst1q_u16(dst + 8, hi16);
        }
    }
    blocks_scalar(luma, stride, g, groups * 16, out);
}

}  // namespace

void AccumulateBlocks(BlockKernel kernel, const uint8_t* luma, size_t stride, const BlockGrid& grid, uint16_t* out) {
    if (kernel == BlockKernel::Auto) {
        kernel = grid.blockSize >= 16 ? BlockKernel::BlockRow
                 : grid.cols >= 16    ? BlockKernel::BlockColumns
                                      : BlockKernel::Scalar;
    }
    if (kernel == BlockKernel::BlockRow && grid.blockSize >= 16) return blocks_row(luma, stride, grid, out);
    if (kernel == BlockKernel::BlockColumns && grid.cols >= 16) return blocks_columns(luma, stride, grid, out);
    blocks_scalar(luma, stride, grid, 0, out);
}

}  // namespace anchorpick
