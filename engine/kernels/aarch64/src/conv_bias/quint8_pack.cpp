// The quint8 GEMM packers (layouts in aarch64/quint8_gemm.h). The forms as
// stored move 16 bytes of a row (8 of a depth line) per step and build the
// blocks with doubleword and word interleaves; only the tails copy bytes.
// The transposed forms, which the convolution never asks for, write the
// layout byte by byte. The dot-product layouts are those of the int8
// dot-product packers, bytes being bytes.
#include <algorithm>
#include <cstring>

#include "aarch64/gemm_common.h"
#include "aarch64/quint8_gemm.h"
#include "arm_common/neon.h"
#include "dnn/dtype.h"

namespace dnn {
namespace aarch64 {

namespace {

using gemm_common::checked_depth;
using gemm_common::line_at;
using gemm_common::prefetch_line;

// interleave_8_padded over N cursors.
template <int N>
void interleave_padded(const uint8_t** src, uint8_t*& out, int interleave, int size,
                       uint8_t pad) {
    for (int pos = 0; pos < size; pos += interleave) {
        int n = std::min(size - pos, interleave);
        for (int i = 0; i < N; ++i) {
            std::memcpy(out, src[i], size_t(n));
            src[i] += n;
            std::memset(out + n, pad, size_t(interleave - n));
            out += interleave;
        }
    }
}

// Rows (1 to 4 real) of a 4-row panel, or the 8 rows of a full one, 16
// depth values a step: block b takes the low halves, block b + 1 the high.
template <int H>
void pack_a_rows(uint8_t*& out, const uint8_t** line, int rows, int depth, uint8_t za) {
    int x = depth;
    for (; x > 15; x -= 16, out += 16 * H) {
        uint64x2_t v[H];
        for (int r = 0; r < H; ++r) {
            v[r] = vreinterpretq_u64_u8(vld1q_u8(line[r]));
            if (r < rows) line[r] += 16;
        }
        for (int r = 0; r < H; r += 2) {
            vst1q_u8(out + 8 * r, vreinterpretq_u8_u64(vzip1q_u64(v[r], v[r + 1])));
            vst1q_u8(out + 8 * H + 8 * r, vreinterpretq_u8_u64(vzip2q_u64(v[r], v[r + 1])));
        }
    }
    if (x > 0) interleave_padded<H>(line, out, 8, x, za);
}

void pack_a_stored(uint8_t* out, const uint8_t* in, int ldin, int y0, int ymax, int k0,
                   int kmax, uint8_t za) {
    int depth = kmax - k0;
    if (depth <= 0) return;
    // rows past ymax read this row; the tails read at most 15 bytes of it
    uint8_t pad_row[16];
    std::memset(pad_row, za, sizeof(pad_row));
    const uint8_t* line[8];
    int y = y0;
    for (; y + 7 < ymax; y += 8) {
        for (int r = 0; r < 8; ++r) {
            line[r] = line_at(in, ldin, y + r, k0);
            prefetch_line(line[r]);
        }
        pack_a_rows<8>(out, line, 8, depth, za);
    }
    for (; y < ymax; y += 4) {
        int rows = std::min(ymax - y, 4);
        for (int r = 0; r < 4; ++r) {
            line[r] = r < rows ? line_at(in, ldin, y + r, k0) : pad_row;
            if (r < rows) prefetch_line(line[r]);
        }
        pack_a_rows<4>(out, line, rows, depth, za);
    }
}

void pack_b_stored(uint8_t* out, const uint8_t* in, int ldin, int x0, int xmax, int k0,
                   int kmax, uint8_t zb) {
    int depth = checked_depth(k0, kmax);
    if (depth == 0 || x0 >= xmax) return;
    uint8_t pad_row[16];
    std::memset(pad_row, zb, sizeof(pad_row));
    size_t k8 = size_t(depth + 7) / 8 * 8;
    int n = xmax - x0, wide = n / 8;
    uint8_t* narrow_base = out + size_t(wide) * 8 * k8;
    for (int k = k0, block = 0; k < kmax; k += 8, ++block) {
        // depth lines past kmax read the zero point row, never advanced
        const uint8_t* line[8];
        bool real[8];
        for (int j = 0; j < 8; ++j) {
            real[j] = k + j < kmax;
            line[j] = real[j] ? line_at(in, ldin, k + j, x0) : pad_row;
            if (real[j]) prefetch_line(line[j]);
        }
        auto at = [&](int j, int x) { return real[j] ? line[j] + x : pad_row; };
        int x = 0;
        for (int p = 0; p < wide; ++p, x += 8) {
            uint8_t* dst = out + size_t(p) * 8 * k8 + 64 * size_t(block);
            for (int j = 0; j < 8; j += 2)
                vst1q_u8(dst + 8 * j, vcombine_u8(vld1_u8(at(j, x)), vld1_u8(at(j + 1, x))));
        }
        uint8_t* dst = narrow_base + 32 * size_t(block);
        for (; x + 4 <= n; x += 4, dst += 4 * k8) {
            uint32_t w[8];
            for (int j = 0; j < 8; ++j) std::memcpy(&w[j], at(j, x), 4);
            vst1q_u8(dst, vreinterpretq_u8_u32(vld1q_u32(w)));
            vst1q_u8(dst + 16, vreinterpretq_u8_u32(vld1q_u32(w + 4)));
        }
        if (x == n) continue;
        const uint8_t* src[8];
        for (int j = 0; j < 8; ++j) src[j] = at(j, x);
        interleave_padded<8>(src, dst, 4, n - x, zb);
    }
}

// The layout of `lines` lines over `depth` by value(line, k): 8-line then
// 4-line panels of depth blocks of 8, line-major in a block (line r's 8
// values at 8 r, A) or depth-major (step j's w values at w j, B).
template <bool kLineMajor, class Value>
void write_blocks(uint8_t* out, int lines, int depth, uint8_t pad, Value value) {
    int k8 = (depth + 7) / 8 * 8;
    for (int first = 0; first < lines;) {
        int w = lines - first >= 8 ? 8 : 4;
        for (int k = 0; k < k8; k += 8)
            for (int i = 0; i < 8 * w; ++i) {
                int line = first + (kLineMajor ? i / 8 : i % w);
                int d = k + (kLineMajor ? i % 8 : i / w);
                *out++ = line < lines && d < depth ? value(line, d) : pad;
            }
        first += w;
    }
}

}  // namespace

void interleave_8_padded(const uint8_t*& src0, const uint8_t*& src1, const uint8_t*& src2,
                         const uint8_t*& src3, const uint8_t*& src4, const uint8_t*& src5,
                         const uint8_t*& src6, const uint8_t*& src7, uint8_t*& out,
                         int interleave, int size, uint8_t pad) {
    const uint8_t* src[8] = {src0, src1, src2, src3, src4, src5, src6, src7};
    interleave_padded<8>(src, out, interleave, size, pad);
    const uint8_t** cursor[8] = {&src0, &src1, &src2, &src3, &src4, &src5, &src6, &src7};
    for (int i = 0; i < 8; ++i) *cursor[i] = src[i];
}

void quint8_pack_a(const GemmStrategy* strategy, uint8_t* out, const uint8_t* in, int ldin,
                   int y0, int ymax, int k0, int kmax, bool transpose) {
    uint8_t za = strategy->A_dtype.param<dtype::Quantized8Asymm>().zero_point;
    if (!transpose) return pack_a_stored(out, in, ldin, y0, ymax, k0, kmax, za);
    int depth = checked_depth(k0, kmax);
    if (depth == 0 || y0 >= ymax) return;
    write_blocks<true>(out, ymax - y0, depth, za,
                       [&](int y, int k) { return *line_at(in, ldin, k0 + k, y0 + y); });
}

void quint8_pack_b(const GemmStrategy* strategy, uint8_t* out, const uint8_t* in, int ldin,
                   int x0, int xmax, int k0, int kmax, bool transpose) {
    uint8_t zb = strategy->B_dtype.param<dtype::Quantized8Asymm>().zero_point;
    if (!transpose) return pack_b_stored(out, in, ldin, x0, xmax, k0, kmax, zb);
    if (kmax <= k0 || x0 >= xmax) return;
    write_blocks<false>(out, xmax - x0, kmax - k0, zb,
                        [&](int x, int k) { return *line_at(in, ldin, x0 + x, k0 + k); });
}

void quint8_dot_pack_a(uint8_t* out, const uint8_t* in, int ldin, int y0, int ymax, int k0,
                       int kmax) {
    if (kmax <= k0) return;
    int8_dot_pack_a_8x4(reinterpret_cast<int8_t*>(out), reinterpret_cast<const int8_t*>(in), ldin,
                        y0, ymax, k0, kmax);
}

void quint8_dot_pack_b(uint8_t* out, const uint8_t* in, int ldin, int x0, int xmax, int k0,
                       int kmax) {
    int8_dot_pack_b_8x4(reinterpret_cast<int8_t*>(out), reinterpret_cast<const int8_t*>(in), ldin,
                        x0, xmax, k0, kmax);
}

}  // namespace aarch64
}  // namespace dnn
