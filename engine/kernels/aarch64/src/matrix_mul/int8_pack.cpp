// The four int8 GEMM packers (layouts in aarch64/int8_gemm.h). Full panels
// move with 16-byte vectors and in-register transposes; only the tails copy
// bytes. Source reads stay inside the block [start, end) x [k0, kmax).
#include <cstring>

#include "aarch64/int8_gemm.h"
#include "arm_common/neon.h"
#include "dnn/errors.h"

namespace dnn {
namespace aarch64 {

namespace {

// The packed depth of a block; kmax below k0 is the caller's fault.
int checked_depth(int k0, int kmax) {
    dnn_assert_expr("dividend >= 0", kmax >= k0, "Impossible: internal error.");
    return kmax - k0;
}

const int8_t* row_at(const int8_t* in, int ldin, int row, int col) {
    return in + static_cast<ptrdiff_t>(row) * ldin + col;
}

void prefetch_line(const int8_t* p) {
    __builtin_prefetch(p);
    __builtin_prefetch(p + 64);
}

uint32_t load_u32(const int8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// n bytes of src (or zeros for a null src) and zeros up to 16.
void copy_padded(int8_t* out, const int8_t* src, int n, int width) {
    if (src) std::memcpy(out, src, size_t(n));
    std::memset(out + (src ? n : 0), 0, size_t(width - (src ? n : 0)));
}

// ---- 4x16 panels of A ----

// Rows `rows` (1-4) of one panel, each 16 values a K block.
void pack_a_panel_4x16(int8_t* out, const int8_t* const* line, int rows, int depth) {
    int blocks = depth / 16, rem = depth % 16;
    for (int b = 0; b < blocks; ++b, out += 64)
        for (int r = 0; r < 4; ++r)
            vst1q_s8(out + 16 * r, r < rows ? vld1q_s8(line[r] + 16 * b) : vdupq_n_s8(0));
    if (!rem) return;
    for (int r = 0; r < 4; ++r)
        copy_padded(out + 16 * r, r < rows ? line[r] + 16 * blocks : nullptr, rem, 16);
}

// ---- 4x16 panels of B ----

// The 4 x 4 bytes of a vector (byte 4 r + c: row r, column c) as column-major.
const uint8_t kTranspose4x4[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};

// Columns x .. x + 3 of 8 rows, column c's 8 bytes in row order at 8 c.
void column_bytes_8x4(const int8_t* const* rows, int valid, int x, int8x16_t* out01,
                      int8x16_t* out23) {
    uint32_t w[8];
    for (int r = 0; r < 8; ++r) w[r] = r < valid ? load_u32(rows[r] + x) : 0u;
    uint8x16_t table = vld1q_u8(kTranspose4x4);
    int8x16_t lo = vreinterpretq_s8_u32(vld1q_u32(w)), hi = vreinterpretq_s8_u32(vld1q_u32(w + 4));
    int32x4_t tlo = vreinterpretq_s32_s8(vqtbl1q_s8(lo, table));
    int32x4_t thi = vreinterpretq_s32_s8(vqtbl1q_s8(hi, table));
    *out01 = vreinterpretq_s8_s32(vzip1q_s32(tlo, thi));
    *out23 = vreinterpretq_s8_s32(vzip2q_s32(tlo, thi));
}

template <bool kPrefetch>
void pack_b_4x16(int8_t* out, const int8_t* in, int ldin, int x0, int xmax, int k0, int kmax) {
    int depth = checked_depth(k0, kmax);
    if (x0 >= xmax || depth == 0) return;
    size_t panel_stride = size_t((depth + 15) / 16) * 64;
    for (int k = k0; k < kmax; k += 16, out += 64) {
        const int8_t* rows[16];
        int valid = kmax - k < 16 ? kmax - k : 16;
        for (int r = 0; r < valid; ++r) {
            rows[r] = row_at(in, ldin, k + r, 0);
            if (kPrefetch) prefetch_line(rows[r] + x0);
        }
        int8_t* panel = out;
        int x = x0;
        for (; x + 4 <= xmax; x += 4, panel += panel_stride) {
            int8x16_t c01[2], c23[2];
            column_bytes_8x4(rows, valid, x, &c01[0], &c23[0]);
            column_bytes_8x4(rows + 8, valid - 8, x, &c01[1], &c23[1]);
            int64x2_t a01 = vreinterpretq_s64_s8(c01[0]), b01 = vreinterpretq_s64_s8(c01[1]);
            int64x2_t a23 = vreinterpretq_s64_s8(c23[0]), b23 = vreinterpretq_s64_s8(c23[1]);
            vst1q_s8(panel, vreinterpretq_s8_s64(vzip1q_s64(a01, b01)));
            vst1q_s8(panel + 16, vreinterpretq_s8_s64(vzip2q_s64(a01, b01)));
            vst1q_s8(panel + 32, vreinterpretq_s8_s64(vzip1q_s64(a23, b23)));
            vst1q_s8(panel + 48, vreinterpretq_s8_s64(vzip2q_s64(a23, b23)));
        }
        // the slots of the missing columns stay as they are
        for (int c = 0; x + c < xmax; ++c)
            for (int r = 0; r < 16; ++r) panel[16 * c + r] = r < valid ? rows[r][x + c] : 0;
    }
}

// ---- dot-product panels ----

// Four K groups of 4 rows (16 values each): group g's 16 bytes are the 4
// rows' values 4g .. 4g + 3, row after row.
void groups_of_4_rows(const int8x16_t* r, int8x16_t* g) {
    int32x4_t r0 = vreinterpretq_s32_s8(r[0]), r1 = vreinterpretq_s32_s8(r[1]);
    int32x4_t r2 = vreinterpretq_s32_s8(r[2]), r3 = vreinterpretq_s32_s8(r[3]);
    int64x2_t t0 = vreinterpretq_s64_s32(vtrn1q_s32(r0, r1));
    int64x2_t t1 = vreinterpretq_s64_s32(vtrn2q_s32(r0, r1));
    int64x2_t t2 = vreinterpretq_s64_s32(vtrn1q_s32(r2, r3));
    int64x2_t t3 = vreinterpretq_s64_s32(vtrn2q_s32(r2, r3));
    g[0] = vreinterpretq_s8_s64(vzip1q_s64(t0, t2));
    g[1] = vreinterpretq_s8_s64(vzip1q_s64(t1, t3));
    g[2] = vreinterpretq_s8_s64(vzip2q_s64(t0, t2));
    g[3] = vreinterpretq_s8_s64(vzip2q_s64(t1, t3));
}

// One H-row panel (H = 8 or 4) of which `rows` are real.
template <int H>
int8_t* pack_dot_a_panel(int8_t* out, const int8_t* const* line, int rows, int depth) {
    int chunks = depth / 16;
    for (int c = 0; c < chunks; ++c, out += 16 * H) {
        int8x16_t r[H], g[4];
        for (int i = 0; i < H; ++i) r[i] = i < rows ? vld1q_s8(line[i] + 16 * c) : vdupq_n_s8(0);
        for (int q = 0; q < H / 4; ++q) {
            groups_of_4_rows(r + 4 * q, g);
            for (int j = 0; j < 4; ++j) vst1q_s8(out + 4 * H * j + 16 * q, g[j]);
        }
    }
    for (int k = chunks * 16; k < depth; k += 4, out += 4 * H) {
        int n = depth - k < 4 ? depth - k : 4;
        for (int i = 0; i < H; ++i) copy_padded(out + 4 * i, i < rows ? line[i] + k : nullptr, n, 4);
    }
    return out;
}

// Row r of a K group holds 16 bytes read from 12 (or 4) columns; column j's
// 4 row values land at 4 j.
void columns_of_4_rows(const int8x16_t* r, int8x16_t* out, int vectors) {
    int8x16_t z01lo = vzip1q_s8(r[0], r[1]), z23lo = vzip1q_s8(r[2], r[3]);
    int16x8_t a = vreinterpretq_s16_s8(z01lo), b = vreinterpretq_s16_s8(z23lo);
    out[0] = vreinterpretq_s8_s16(vzip1q_s16(a, b));
    if (vectors == 1) return;
    out[1] = vreinterpretq_s8_s16(vzip2q_s16(a, b));
    int16x8_t c = vreinterpretq_s16_s8(vzip2q_s8(r[0], r[1]));
    int16x8_t d = vreinterpretq_s16_s8(vzip2q_s8(r[2], r[3]));
    out[2] = vreinterpretq_s8_s16(vzip1q_s16(c, d));
}

// 12 (or 4) bytes of a row from column x, or zeros for a missing row.
int8x16_t load_row_12(const int8_t* row, int x) {
    if (!row) return vdupq_n_s8(0);
    uint32_t tail = load_u32(row + x + 8);
    return vcombine_s8(vld1_s8(row + x), vreinterpret_s8_u32(vdup_n_u32(tail)));
}
int8x16_t load_row_4(const int8_t* row, int x) {
    if (!row) return vdupq_n_s8(0);
    return vreinterpretq_s8_u32(vdupq_n_u32(load_u32(row + x)));
}

}  // namespace

void int8_pack_a_4x16(int8_t* out, const int8_t* in, int ldin, int y0, int ymax, int k0,
                      int kmax) {
    int depth = checked_depth(k0, kmax);
    if (y0 >= ymax || depth == 0) return;
    size_t panel = size_t((depth + 15) / 16) * 64;
    for (int y = y0; y < ymax; y += 4, out += panel) {
        int rows = ymax - y < 4 ? ymax - y : 4;
        const int8_t* line[4];
        for (int r = 0; r < rows; ++r) {
            line[r] = row_at(in, ldin, y + r, k0);
            prefetch_line(line[r]);
        }
        pack_a_panel_4x16(out, line, rows, depth);
    }
}

void int8_pack_b_4x16(int8_t* out, const int8_t* in, int ldin, int x0, int xmax, int k0,
                      int kmax) {
    pack_b_4x16<false>(out, in, ldin, x0, xmax, k0, kmax);
}

void int8_pack_b_4x16_prefetched(int8_t* out, const int8_t* in, int ldin, int x0, int xmax,
                                 int k0, int kmax) {
    pack_b_4x16<true>(out, in, ldin, x0, xmax, k0, kmax);
}

void int8_dot_pack_a_8x4(int8_t* out, const int8_t* in, int ldin, int y0, int ymax, int k0,
                         int kmax) {
    int depth = checked_depth(k0, kmax);
    if (y0 >= ymax || depth == 0) return;
    int y = y0;
    const int8_t* line[8];
    for (; y + 8 <= ymax; y += 8) {
        for (int r = 0; r < 8; ++r) {
            line[r] = row_at(in, ldin, y + r, k0);
            prefetch_line(line[r]);
        }
        out = pack_dot_a_panel<8>(out, line, 8, depth);
    }
    for (; y < ymax; y += 4) {
        int rows = ymax - y < 4 ? ymax - y : 4;
        for (int r = 0; r < rows; ++r) {
            line[r] = row_at(in, ldin, y + r, k0);
            prefetch_line(line[r]);
        }
        out = pack_dot_a_panel<4>(out, line, rows, depth);
    }
}

void int8_dot_pack_b_12x4(int8_t* out, const int8_t* in, int ldin, int x0, int xmax, int k0,
                          int kmax) {
    int depth = checked_depth(k0, kmax);
    if (x0 >= xmax || depth == 0) return;
    size_t k4 = size_t((depth + 3) / 4) * 4;
    int wide = (xmax - x0) / 12;
    int8_t* narrow_base = out + size_t(wide) * 12 * k4;
    for (int k = k0, g = 0; k < kmax; k += 4, ++g) {
        const int8_t* rows[4];
        for (int r = 0; r < 4; ++r) {
            rows[r] = k + r < kmax ? row_at(in, ldin, k + r, 0) : nullptr;
            if (rows[r]) prefetch_line(rows[r] + x0);
        }
        int x = x0;
        for (int p = 0; p < wide; ++p, x += 12) {
            int8x16_t r[4], c[3];
            for (int i = 0; i < 4; ++i) r[i] = load_row_12(rows[i], x);
            columns_of_4_rows(r, c, 3);
            int8_t* at = out + size_t(p) * 12 * k4 + 48 * size_t(g);
            for (int v = 0; v < 3; ++v) vst1q_s8(at + 16 * v, c[v]);
        }
        int8_t* at = narrow_base + 16 * size_t(g);
        for (; x + 4 <= xmax; x += 4, at += 4 * k4) {
            int8x16_t r[4], c;
            for (int i = 0; i < 4; ++i) r[i] = load_row_4(rows[i], x);
            columns_of_4_rows(r, &c, 1);
            vst1q_s8(at, c);
        }
        int size = xmax - x;
        if (size == 0) continue;
        dnn_assert_expr("size <= interleave", size <= 4);
        std::memset(at, 0, 16);
        for (int j = 0; j < size; ++j)
            for (int t = 0; t < 4; ++t) at[4 * j + t] = rows[t] ? rows[t][x + j] : 0;
    }
}

}  // namespace aarch64
}  // namespace dnn
