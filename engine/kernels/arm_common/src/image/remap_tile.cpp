// The bilinear remap tile worker of the 8-bit warps: 1 to 4 interleaved
// channels, Q15 table weights (+ 16384 >> 15), and the border modes of
// OpenCV's remap: REPLICATE, REFLECT, REFLECT_101, WRAP, CONSTANT (each
// outside tap reads the border value) and TRANSPARENT (a pixel whose
// neighbours are not all inside is left as it was).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "arm_common/image.h"
#include "arm_common/neon.h"
#include "dnn/errors.h"
#include "fallback/interp_table.h"
#include "fallback/warp_affine.h"
#include "fallback/warp_perspective.h"

namespace dnn {
namespace arm_common {

namespace {

using BMode = param::WarpAffine::BorderMode;

// Inside pixels always land in 0..255 (weights that sum to 2^15); the test
// keeps the common case to one well-predicted branch.
uint8_t sat_u8(int32_t v) {
    if (static_cast<uint32_t>(v) <= 255u) return static_cast<uint8_t>(v);
    return v < 0 ? 0 : 255;
}

// The neighbours (sx, sy), (sx + 1, sy), (sx, sy + 1), (sx + 1, sy + 1) of
// the one-channel pixel at p as the bytes s0 s1 s2 s3 of a word, lowest
// first (both targets are little endian).
inline void put_quad(uint32_t* word, const uint8_t* p, size_t step) {
    unsigned char* b = reinterpret_cast<unsigned char*>(word);
    std::memcpy(b, p, 2);
    std::memcpy(b + 2, p + step, 2);
}

// The same words for each channel k of a C-channel pixel: byte j of word
// k is byte kQuads[C].idx[4 k + j] of the 16 bytes that start at p in the
// low half and at p + step in the high half (0xFF past the C words).
struct QuadIndex {
    uint8_t idx[16];
};
constexpr QuadIndex make_quad_index(int C) {
    QuadIndex q{};
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 4; ++j)
            q.idx[4 * k + j] = k < C ? static_cast<uint8_t>((j / 2) * 8 + (j % 2) * C + k) : 0xFF;
    return q;
}
constexpr QuadIndex kQuads[5] = {make_quad_index(0), make_quad_index(1), make_quad_index(2),
                                 make_quad_index(3), make_quad_index(4)};

// 8 bytes from each row; writes four words, of which C are the pixel's.
inline void put_quads_vector(uint32_t* words, const uint8_t* p, size_t step, uint8x16_t idx) {
    uint8x16_t both = vcombine_u8(vld1_u8(p), vld1_u8(p + step));
    vst1q_u32(words, vreinterpretq_u32_u8(vqtbl1q_u8(both, idx)));
}

inline void put_quads(uint32_t* words, const uint8_t* p, size_t step, size_t C) {
    for (size_t k = 0; k < C; ++k)
        words[k] = uint32_t(p[k]) | uint32_t(p[C + k]) << 8 | uint32_t(p[step + k]) << 16 |
                   uint32_t(p[step + C + k]) << 24;
}

// The vertical step of weigh8 (below) on the horizontal sums h0, h1 of
// eight values.
inline int16x8_t blend_rows(int16x8_t h0, int16x8_t h1, int16x8_t fy) {
    int16x8_t d = vsubq_s16(h1, h0);
    int16x8_t dq = vshrq_n_s16(d, 5), dr = vandq_s16(d, vdupq_n_s16(31));
    int16x8_t t = vmlaq_s16(vshrq_n_s16(vmlaq_s16(vdupq_n_s16(512), fy, dr), 5), fy, dq);
    return vshrq_n_s16(vaddq_s16(h0, t), 5);
}

// The table block of an index: only its low ten bits count.
constexpr uint16_t kAlphaMask = 0x3FF;

// d[x] = sat((w0 s0 + w1 s1 + w2 s2 + w3 s3 + 16384) >> 15) with
// w = tab[a[x] & kAlphaMask]
// and the neighbours s0..s3 the bytes of word x of quad.
//
// The vector steps use that every LINEAR block but the first is the exact
// product w = 32 (32 - fx, fx) x (32 - fy, fy) (fx = a & 31, fy = a >> 5),
// so that with h0 = (32 - fx) s0 + fx s1, h1 = (32 - fx) s2 + fx s3 and
// d = h1 - h0 = 32 dq + dr (0 <= dr < 32) the sum is, exactly,
//   (w . s + 16384) >> 15 == (h0 + fy dq + ((fy dr + 512) >> 5)) >> 5,
// every term within int16 (h0, h1 <= 8160); the first block (32767, 0, 0,
// 1) gives s0 both ways. Eight values per step, no table lookups.
inline uint16x8_t weigh8(const uint32_t* quad, const uint16_t* a) {
    uint16x8_t q0 = vreinterpretq_u16_u32(vld1q_u32(quad));
    uint16x8_t q1 = vreinterpretq_u16_u32(vld1q_u32(quad + 4));
    // little endian: the low half of a word holds s0, s1, the high one s2, s3
    uint16x8_t top = vuzp1q_u16(q0, q1), bottom = vuzp2q_u16(q0, q1);
    const uint16x8_t m8 = vdupq_n_u16(255);
    uint16x8_t al = vandq_u16(vld1q_u16(a), vdupq_n_u16(kAlphaMask));
    uint16x8_t fx = vandq_u16(al, vdupq_n_u16(31)), fy = vshrq_n_u16(al, 5);
    uint16x8_t gx = vsubq_u16(vdupq_n_u16(32), fx);
    int16x8_t h0 = vreinterpretq_s16_u16(
            vmlaq_u16(vmulq_u16(vandq_u16(top, m8), gx), vshrq_n_u16(top, 8), fx));
    int16x8_t h1 = vreinterpretq_s16_u16(
            vmlaq_u16(vmulq_u16(vandq_u16(bottom, m8), gx), vshrq_n_u16(bottom, 8), fx));
    return vreinterpretq_u16_s16(blend_rows(h0, h1, vreinterpretq_s16_u16(fy)));
}

// One value from its word and the table block of its index.
inline uint8_t weigh_word(uint32_t word, const int16_t* tab, uint16_t a) {
    const int16_t* w = tab + (a & kAlphaMask) * 4;
    auto s = [&](int k) { return static_cast<int>((word >> (8 * k)) & 0xFF); };
    return sat_u8((w[0] * s(0) + w[1] * s(1) + w[2] * s(2) + w[3] * s(3) + 16384) >> 15);
}

void weigh_row(const uint32_t* quad, const uint16_t* a, const int16_t* tab, int n,
               uint8_t* d) {
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        uint16x8_t lo = weigh8(quad + x, a + x), hi = weigh8(quad + x + 8, a + x + 8);
        // the values lie in 0..255, so the saturating narrow keeps them
        vst1q_u8(d + x, vyn_qmovun_s16_x2(vreinterpretq_s16_u16(lo), vreinterpretq_s16_u16(hi)));
    }
    if (x + 8 <= n) {
        vst1_u8(d + x, vmovn_u16(weigh8(quad + x, a + x)));
        x += 8;
    }
    for (; x < n; ++x) d[x] = weigh_word(quad[x], tab, a[x]);
}

// The source view as the remap reads it.
struct RemapSource {
    const uint8_t* base;
    size_t step, channels;
    // The int16 map reaches only 32768 columns and rows: extents beyond
    // 65536 are taken as 65536, which answers every inside test the same
    // way and keeps the arithmetic in 32 bits for views of any size.
    int sw, sh;
    unsigned width1, height1;  // max(extent - 1, 0): inside means below both
    int64_t cols, rows;        // the true extents, for the border maps
    BMode bmode;
    uint8_t border[4];
    // offsets up to this value read 16 bytes of the next row in bounds
    int64_t vector_limit;

    RemapSource(const PlaneView<uint8_t>& src, BMode bmode, const uint8_t* border_value)
            : base(src.ptr(0)), step(src.step), channels(src.channels()), bmode(bmode) {
        const size_t kMapReach = size_t(1) << 16;
        sw = static_cast<int>(std::min(src.cols(), kMapReach));
        sh = static_cast<int>(std::min(src.rows(), kMapReach));
        width1 = static_cast<unsigned>(std::max(sw - 1, 0));
        height1 = static_cast<unsigned>(std::max(sh - 1, 0));
        cols = static_cast<int64_t>(src.cols());
        rows = static_cast<int64_t>(src.rows());
        for (size_t k = 0; k < 4; ++k) border[k] = border_value ? border_value[k] : 0;
        size_t end = src.rows() ? (src.rows() - 1) * step + src.cols() * channels : 0;
        vector_limit = static_cast<int64_t>(end) - static_cast<int64_t>(step) - 16;
    }

    bool inside(int sx, int sy) const {
        return unsigned(sx) < width1 && unsigned(sy) < height1;
    }

    // index along an axis, or -1 for the border value
    int64_t place(int64_t p, int64_t n, int clamp_to) const {
        if (bmode == BMode::REPLICATE) return std::min<int64_t>(std::max<int64_t>(p, 0), clamp_to);
        if (p >= 0 && p < n) return p;
        return fallback::warp_border_index(p, n, bmode);
    }

    // The words of a pixel whose neighbours are not all inside.
    void border_quads(int sx, int sy, uint32_t* words) const {
        const size_t C = channels;
        if (bmode == BMode::CONSTANT && (sx >= sw || sx + 1 < 0 || sy >= sh || sy + 1 < 0)) {
            for (size_t k = 0; k < C; ++k) words[k] = border[k] * 0x01010101u;
            return;
        }
        int64_t x0 = place(sx, cols, sw - 1), x1 = place(int64_t(sx) + 1, cols, sw - 1);
        int64_t y0 = place(sy, rows, sh - 1), y1 = place(int64_t(sy) + 1, rows, sh - 1);
        const int64_t ys[2] = {y0, y1}, xs[2] = {x0, x1};
        for (size_t k = 0; k < C; ++k) {
            uint32_t w = 0;
            for (int t = 0; t < 4; ++t) {
                int64_t y = ys[t / 2], x = xs[t % 2];
                uint32_t v = y < 0 || x < 0 ? border[k]
                                            : base[size_t(y) * step + size_t(x) * C + k];
                w |= v << (8 * t);
            }
            words[k] = w;
        }
    }
};

inline bool all_lanes(uint32x4_t mask) {
    uint64x2_t m = vreinterpretq_u64_u32(mask);
    return (vgetq_lane_u64(m, 0) & vgetq_lane_u64(m, 1)) == ~uint64_t(0);
}

// The pairs (sx, sy) of a map as 16-bit lanes (width1, height1) to
// compare them with: with both at most 2^15, a negative coordinate is a
// lane of 2^15 or more, so below the bounds means inside.
inline bool lanes_fit(const RemapSource& s) { return s.width1 <= 32768 && s.height1 <= 32768; }
inline uint16x8_t lane_bounds(const RemapSource& s) {
    return vreinterpretq_u16_u32(vdupq_n_u32(s.width1 | s.height1 << 16));
}

// The offsets sy * step + sx * C of four inside pixels from their pairs:
// both halves are below 2^15, so neither needs its sign.
template <size_t C>
inline int32x4_t inside_offsets(uint16x8_t pairs, int32x4_t step) {
    int32x4_t v = vreinterpretq_s32_u16(pairs);
    int32x4_t sx = vandq_s32(v, vdupq_n_s32(0xFFFF)), sy = vshrq_n_s32(v, 16);
    if (C > 1) sx = vmulq_s32(sx, vdupq_n_s32(static_cast<int32_t>(C)));
    return vmlaq_s32(sx, sy, step);
}

// The words of one destination row of a block: a one-channel row groups
// its inside pixels by four where it can, then by runs, as it does its
// border pixels; the result is the same. inside[x] records which pixels
// have all their neighbours inside.
void gather_row_c1(const RemapSource& s, const int16_t* m, int bw, uint32_t* quad,
                   uint8_t* inside) {
    const uint8_t* const sbase = s.base;
    const size_t sstep = s.step;
    // int32 offsets sy * step + sx reach every inside pixel
    const bool vector_offsets =
            sstep <= size_t(INT32_MAX) / std::max<int>(s.sh, 1) && lanes_fit(s);
    const uint16x8_t bounds = lane_bounds(s);
    const int32x4_t stepv = vdupq_n_s32(static_cast<int32_t>(vector_offsets ? sstep : 0));
    int x = 0;
    while (x < bw) {
        for (; vector_offsets && x + 4 <= bw; x += 4) {
            uint16x8_t pairs = vld1q_u16(reinterpret_cast<const uint16_t*>(m + x * 2));
            if (!all_lanes(vreinterpretq_u32_u16(vcltq_u16(pairs, bounds)))) break;
            int32_t off[4];
            vst1q_s32(off, inside_offsets<1>(pairs, stepv));
            for (int j = 0; j < 4; ++j) put_quad(&quad[x + j], sbase + off[j], sstep);
            std::memset(inside + x, 1, 4);
        }
        for (; x < bw; ++x) {
            int sx = m[x * 2], sy = m[x * 2 + 1];
            if (!s.inside(sx, sy)) break;
            put_quad(&quad[x], sbase + size_t(sy) * sstep + sx, sstep);
            inside[x] = 1;
        }
        for (; x < bw; ++x) {
            int sx = m[x * 2], sy = m[x * 2 + 1];
            if (s.inside(sx, sy)) break;
            inside[x] = 0;
            if (s.bmode != BMode::TRANSPARENT) s.border_quads(sx, sy, &quad[x]);
        }
    }
}

// ---- the one-channel affine rows ----

// Columns of a one-channel affine row taken per step, so that the step's
// arrays stay small on the stack.
constexpr int kGrayChunk = 256;

// The vector loops below take their pixels in blocks of kGrayBlock, a trip
// count the compiler knows, and then the rest one by one: the blocks are
// vectorised at the target's width at any level that vectorises (at -O2
// too, which adds no loop of remainders), the rest where the level allows.
constexpr int kGrayBlock = 32;
template <typename Step>
inline void in_blocks(int n, Step step) {
    const int full = n - n % kGrayBlock;
    for (int k = 0; k < full; k += kGrayBlock)
        for (int x = k; x < k + kGrayBlock; ++x) step(x);
    for (int x = full; x < n; ++x) step(x);
}

inline int32_t clamp_s16(int32_t v) { return std::min(std::max(v, -32768), 32767); }

// The map of up to kGrayChunk columns straight from the 32-bit affine sums
// X = X0 + adelta[x], Y likewise (2^-10 pixels, the +16 folded in): the
// int16 pair (sx, sy) of the general map gives inside[x], off[x] = sy * step
// + sx (meaningful for inside pixels) and the index alpha[x]. Plain loops
// the compiler vectorises at the target's width.
void map_row_c1(int32_t X0, int32_t Y0, const int32_t* adelta, const int32_t* bdelta, int n,
                unsigned width1, unsigned height1, uint32_t step, uint32_t* __restrict off,
                uint16_t* __restrict alpha, uint8_t* __restrict inside) {
    in_blocks(n, [=](int x) {
        const int32_t X = X0 + adelta[x], Y = Y0 + bdelta[x];
        const int32_t sx = clamp_s16(X >> fallback::kWarpAbBits);
        const int32_t sy = clamp_s16(Y >> fallback::kWarpAbBits);
        inside[x] = static_cast<uint8_t>((uint32_t(sx) < width1) & (uint32_t(sy) < height1));
        off[x] = uint32_t(sy) * step + uint32_t(sx);
        alpha[x] = affine_alpha(X, Y);
    });
}

// The same where every pixel is inside unsaturated, so that no clamp has
// work to do.
void map_inside_row_c1(int32_t X0, int32_t Y0, const int32_t* adelta, const int32_t* bdelta,
                       int n, uint32_t step, uint32_t* __restrict off,
                       uint16_t* __restrict alpha) {
    in_blocks(n, [=](int x) {
        const int32_t X = X0 + adelta[x], Y = Y0 + bdelta[x];
        off[x] = uint32_t(Y >> fallback::kWarpAbBits) * step +
                 uint32_t(X >> fallback::kWarpAbBits);
        alpha[x] = affine_alpha(X, Y);
    });
}

// The neighbour pairs top = s0 | s1 << 8 and bottom = s2 | s3 << 8 of
// inside pixels, each in a row of its own (two plain stores a pixel, no
// word to split later).
void gather_pairs(const uint8_t* base, size_t step, const uint32_t* off, int n,
                  uint16_t* __restrict top, uint16_t* __restrict bottom) {
    const uint8_t* const below = base + step;
    int x = 0;
#pragma GCC unroll 4
    for (; x + 2 <= n; x += 2) {
        uint64_t pair;
        std::memcpy(&pair, off + x, 8);
        const uint32_t o0 = static_cast<uint32_t>(pair), o1 = static_cast<uint32_t>(pair >> 32);
        std::memcpy(top + x, base + o0, 2);
        std::memcpy(bottom + x, below + o0, 2);
        std::memcpy(top + x + 1, base + o1, 2);
        std::memcpy(bottom + x + 1, below + o1, 2);
    }
    for (; x < n; ++x) {
        std::memcpy(top + x, base + off[x], 2);
        std::memcpy(bottom + x, below + off[x], 2);
    }
}

// The arithmetic of weigh8 on the pairs of gather_pairs, as a plain loop in
// 16 bits (the terms of weigh8 wrap nowhere, so the unsigned forms give its
// values), which the compiler vectorises at the target's width.
void weigh_pairs(const uint16_t* __restrict top, const uint16_t* __restrict bottom,
                 const uint16_t* __restrict alpha, int n, uint8_t* __restrict d) {
    in_blocks(n, [=](int x) {
        const uint16_t a = alpha[x];
        const uint16_t fx = a & 31, fy = a >> 5, gx = static_cast<uint16_t>(32 - fx);
        const uint16_t h0 = static_cast<uint16_t>((top[x] & 255) * gx + (top[x] >> 8) * fx);
        const uint16_t h1 =
                static_cast<uint16_t>((bottom[x] & 255) * gx + (bottom[x] >> 8) * fx);
        const int16_t dd = static_cast<int16_t>(h1 - h0);
        const int16_t dq = static_cast<int16_t>(dd >> 5);
        const uint16_t dr = static_cast<uint16_t>(dd) & 31;
        const uint16_t t = static_cast<uint16_t>(static_cast<uint16_t>(fy * dr + 512) >> 5) +
                           static_cast<uint16_t>(fy * dq);
        d[x] = static_cast<uint8_t>(static_cast<uint16_t>(h0 + t) >> 5);
    });
}

// One destination row of a one-channel affine tile whose sums stay within
// 32 bits and whose inside offsets fit uint32 (see cv_warp_affine_c1_tile).
// The column terms grow or shrink with x (products of x, rounded), and so
// do X >> 10 and Y >> 10: a step whose end pixels are inside unsaturated
// has all its pixels so. (Past 2^15 columns or rows a saturated pixel may
// be inside too, at another place than its unsaturated one.)
void affine_row_c1(const RemapSource& s, int32_t X0, int32_t Y0, const int32_t* adelta,
                   const int32_t* bdelta, int bw, uint8_t* d) {
    const bool transparent = s.bmode == BMode::TRANSPARENT;
    auto sx_of = [&](int32_t a) { return clamp_s16((X0 + a) >> fallback::kWarpAbBits); };
    auto sy_of = [&](int32_t b) { return clamp_s16((Y0 + b) >> fallback::kWarpAbBits); };
    const unsigned wlim = std::min(s.width1, 32768u), hlim = std::min(s.height1, 32768u);
    auto unsaturated_inside = [&](int32_t a, int32_t b) {
        return unsigned((X0 + a) >> fallback::kWarpAbBits) < wlim &&
               unsigned((Y0 + b) >> fallback::kWarpAbBits) < hlim;
    };
    uint32_t off[kGrayChunk];
    uint16_t alpha[kGrayChunk], top[kGrayChunk], bottom[kGrayChunk];
    uint8_t inside[kGrayChunk], out[kGrayChunk];
    for (int x0 = 0; x0 < bw; x0 += kGrayChunk) {
        const int n = std::min(kGrayChunk, bw - x0);
        const int32_t *a = adelta + x0, *b = bdelta + x0;
        if (unsaturated_inside(a[0], b[0]) && unsaturated_inside(a[n - 1], b[n - 1])) {
            map_inside_row_c1(X0, Y0, a, b, n, static_cast<uint32_t>(s.step), off, alpha);
            gather_pairs(s.base, s.step, off, n, top, bottom);
            weigh_pairs(top, bottom, alpha, n, d + x0);
            continue;
        }
        map_row_c1(X0, Y0, a, b, n, s.width1, s.height1, static_cast<uint32_t>(s.step), off,
                   alpha, inside);
        for (int x = 0; x < n; ++x) {
            if (inside[x]) {
                gather_pairs(s.base, s.step, off + x, 1, top + x, bottom + x);
                continue;
            }
            uint32_t word = 0;
            if (!transparent) s.border_quads(sx_of(a[x]), sy_of(b[x]), &word);
            top[x] = static_cast<uint16_t>(word);
            bottom[x] = static_cast<uint16_t>(word >> 16);
        }
        if (!transparent) {
            weigh_pairs(top, bottom, alpha, n, d + x0);
            continue;
        }
        // the pixels with outside neighbours keep their bytes
        weigh_pairs(top, bottom, alpha, n, out);
        for (int x = 0; x < n; ++x)
            if (inside[x]) d[x0 + x] = out[x];
    }
}

// Byte j of block b of a row of eight 16-bit values, each repeated C
// times: byte kRepeats[C].idx[b][j] of the row.
struct RepeatIndex {
    uint8_t idx[4][16];
};
constexpr RepeatIndex make_repeat_index(int C) {
    RepeatIndex r{};
    for (int b = 0; b < 4; ++b)
        for (int j = 0; j < 16; ++j) {
            int v = 8 * b + j / 2;  // value of the repeated row
            r.idx[b][j] = b < C ? static_cast<uint8_t>(2 * (v / C) + j % 2) : 0xFF;
        }
    return r;
}
constexpr RepeatIndex kRepeats[5] = {make_repeat_index(0), make_repeat_index(1),
                                     make_repeat_index(2), make_repeat_index(3),
                                     make_repeat_index(4)};

// The byte offsets of a run of eight pixels of C channels whose
// neighbours are all inside and whose 16-byte reads of both rows stay in
// bounds; false (o unset) for any other run.
template <size_t C>
class RunOffsets {
public:
    explicit RunOffsets(const RemapSource& s)
            : m_ok(int64_t(std::max(s.sh - 1, 0)) * int64_t(s.step) +
                                   int64_t(s.sw) * int64_t(C) <=
                           INT32_MAX &&
                   lanes_fit(s)),
              // offsets below this are at most vector_limit
              m_limit(vdupq_n_s32(static_cast<int32_t>(
                      std::min<int64_t>(std::max<int64_t>(s.vector_limit + 1, 0), INT32_MAX)))),
              m_bounds(lane_bounds(s)),
              m_step(vdupq_n_s32(static_cast<int32_t>(m_ok ? s.step : 0))) {}

    // every offset sy * step + sx * C of an inside pixel fits int32
    bool usable() const { return m_ok; }

    bool get(const int16_t* m, int32_t* o) const {
        const uint16x8_t v0 = vld1q_u16(reinterpret_cast<const uint16_t*>(m));
        const uint16x8_t v1 = vld1q_u16(reinterpret_cast<const uint16_t*>(m + 8));
        if (!all_lanes(vreinterpretq_u32_u16(
                    vandq_u16(vcltq_u16(v0, m_bounds), vcltq_u16(v1, m_bounds)))))
            return false;
        int32x4_t off[2];
        for (int h = 0; h < 2; ++h) {
            off[h] = inside_offsets<C>(h ? v1 : v0, m_step);
            if (!all_lanes(vcltq_s32(off[h], m_limit))) return false;
        }
        vst1q_s32(o, off[0]);
        vst1q_s32(o + 4, off[1]);
        return true;
    }

private:
    bool m_ok;
    int32x4_t m_limit;
    uint16x8_t m_bounds;
    int32x4_t m_step;
};

// C channels: one word per channel, the pixel's C words at quad + C x, and
// the pixel's table index repeated for each of them. Runs of eight inside
// pixels whose 16-byte reads stay in bounds take vector steps for their
// offsets, flags and indices; the words come out the same.
template <size_t C>
void gather_row(const RemapSource& s, const int16_t* m, const uint16_t* a, int bw,
                uint32_t* quad, uint16_t* arow, uint8_t* inside) {
    const uint8x16_t idx = vld1q_u8(kQuads[C].idx);
    const uint8_t* const base = s.base;
    const size_t step = s.step;
    const int64_t limit = s.vector_limit;
    const RunOffsets<C> runs(s);
    int x = 0, scalar_to = 0;
    while (x < bw) {
        int32_t o[8];
        if (runs.usable() && x >= scalar_to && x + 8 <= bw) {
            if (runs.get(m + x * 2, o)) {
                // each write's fourth word is the next pixel's first
                uint32_t* words = quad + size_t(x) * C;
                // destination rows a few below read source rows a few below:
                // ask for them ahead (a hint; it may point past the image)
                const uintptr_t ahead = uintptr_t(base) + uint32_t(o[0]) + 3 * step;
                __builtin_prefetch(reinterpret_cast<const void*>(ahead));
                for (int j = 0; j < 8; ++j)
                    put_quads_vector(words + j * C, base + o[j], step, idx);
                std::memset(inside + x, 1, 8);
                uint8x16_t row = vld1q_u8(reinterpret_cast<const uint8_t*>(a + x));
                uint8_t* ar = reinterpret_cast<uint8_t*>(arow + size_t(x) * C);
                for (size_t b = 0; b < C; ++b)
                    vst1q_u8(ar + 16 * b, vqtbl1q_u8(row, vld1q_u8(kRepeats[C].idx[b])));
                x += 8;
                continue;
            }
            // the run ends here: its next pixels go one by one
            scalar_to = x + 8;
        }
        int sx = m[x * 2], sy = m[x * 2 + 1];
        uint32_t* words = quad + size_t(x) * C;
        for (size_t k = 0; k < C; ++k) arow[size_t(x) * C + k] = a[x];
        inside[x] = s.inside(sx, sy);
        if (!inside[x]) {
            if (s.bmode != BMode::TRANSPARENT) s.border_quads(sx, sy, words);
        } else {
            size_t off = size_t(sy) * step + size_t(sx) * C;
            if (static_cast<int64_t>(off) <= limit) put_quads_vector(words, base + off, step, idx);
            else put_quads(words, base + off, step, C);
        }
        ++x;
    }
}

// Byte j of the table lookups of remap_eight_c3 (0xFF gives 0).
struct PairIndex {
    // from the 8 bytes at a pixel and the 8 below it: for each channel k
    // the pairs (s0, s1) and (s2, s3), lowest first
    uint8_t pairs[16];
    uint8_t pack[16];  // BGR of four pixels from four-lane groups
};
constexpr PairIndex make_pair_index() {
    PairIndex t{};
    for (int j = 0; j < 16; ++j) {
        const int k = j / 4, row = j / 2 % 2, right = j % 2;
        t.pairs[j] = k < 3 ? static_cast<uint8_t>(8 * row + 3 * right + k) : 0xFF;
        t.pack[j] = j < 12 ? static_cast<uint8_t>(4 * (j / 3) + j % 3) : 0xFF;
    }
    return t;
}
constexpr PairIndex kPairs = make_pair_index();

// Lanes 0-2 of the sums V = (32 - fy) h0 + fy h1 of the pixel at p, with
// h0 = (32 - fx) s0 + fx s1 and h1 = (32 - fx) s2 + fx s3 for its three
// channels (lane 3 is 0). wx holds the bytes (32 - fx, fx) twice, wy the
// halves (32 - fy, fy), of four pixels; the pixel's are lane J.
template <int J>
inline int32x4_t weigh_pixel_c3(const uint8_t* p, size_t step, uint8x16_t pairs, uint32x4_t wx,
                                uint32x4_t wy) {
    const uint8x16_t rows = vcombine_u8(vld1_u8(p), vld1_u8(p + step));
    // bytes times 0..32, two a sum: at most 8160, no saturation
    const uint16x8_t h = vyn_mull_paddq_u8_small(vqtbl1q_u8(rows, pairs),
                                                 vreinterpretq_u8_u32(vdupq_laneq_u32(wx, J)));
    return vyn_mull_paddq_s16(vreinterpretq_s16_u16(h),
                              vreinterpretq_s16_u32(vdupq_laneq_u32(wy, J)));
}

// The bytes of four such pixels (lanes 0-3 of the weights), packed into the
// first 12 bytes; the values lie in 0..255, so the saturating narrow keeps
// them. Inlined by force here and below: at -O2 GCC calls them out of line
// and passes their vectors through the stack.
__attribute__((always_inline)) inline uint8x16_t weigh_four_c3(const uint8_t* base, size_t step,
                                                               const int32_t* o, uint8x16_t pairs,
                                                               uint8x16_t pack, uint32x4_t wx,
                                                               uint32x4_t wy) {
    const int16x8_t v01 = vyn_rshrn_n_s32_x2<10>(
            weigh_pixel_c3<0>(base + o[0], step, pairs, wx, wy),
            weigh_pixel_c3<1>(base + o[1], step, pairs, wx, wy));
    const int16x8_t v23 = vyn_rshrn_n_s32_x2<10>(
            weigh_pixel_c3<2>(base + o[2], step, pairs, wx, wy),
            weigh_pixel_c3<3>(base + o[3], step, pairs, wx, wy));
    return vqtbl1q_u8(vyn_qmovun_s16_x2(v01, v23), pack);
}

// Eight pixels of three channels whose neighbours are all inside, at the
// byte offsets o, with the table indices a, one pixel a vector. For every
// LINEAR block but the first the table's weights are 32 times the products
// of (32 - fx, fx) and (32 - fy, fy) (fx = a & 31, fy = a >> 5), so that
// the table's sum is exactly (w . s + 16384) >> 15 == (V + 512) >> 10 with
// V as weigh_pixel_c3 forms it (V <= 1024 * 255); the first block (32767,
// 0, 0, 1) gives s0 both ways. So the bytes are weigh_row's. Writes the 24
// bytes at out.
__attribute__((always_inline)) inline void remap_eight_c3(const uint8_t* base, size_t step,
                                                          const int32_t* o, const uint16_t* a,
                                                          uint8_t* out) {
    const uint16x8_t al = vandq_u16(vld1q_u16(a), vdupq_n_u16(kAlphaMask));
    const uint16x8_t fx = vandq_u16(al, vdupq_n_u16(31)), fy = vshrq_n_u16(al, 5);
    const uint16x8_t gx = vsubq_u16(vdupq_n_u16(32), fx), gy = vsubq_u16(vdupq_n_u16(32), fy);
    // (32 - fx) | fx << 8 in bytes: twice per pixel, as the pairs repeat
    const uint16x8_t bx = vorrq_u16(gx, vshlq_n_u16(fx, 8));
    const uint8x16_t pairs = vld1q_u8(kPairs.pairs), pack = vld1q_u8(kPairs.pack);
    const uint8x16_t lo = weigh_four_c3(base, step, o, pairs, pack,
                                        vreinterpretq_u32_u16(vzip1q_u16(bx, bx)),
                                        vreinterpretq_u32_u16(vzip1q_u16(gy, fy)));
    const uint8x16_t hi = weigh_four_c3(base, step, o + 4, pairs, pack,
                                        vreinterpretq_u32_u16(vzip2q_u16(bx, bx)),
                                        vreinterpretq_u32_u16(vzip2q_u16(gy, fy)));
    vst1q_u8(out, lo);  // its last four bytes are rewritten next
    vst1_u8(out + 12, vget_low_u8(hi));
    const uint32_t last = vgetq_lane_u32(vreinterpretq_u32_u8(hi), 2);
    std::memcpy(out + 20, &last, 4);  // not aligned
}

// One destination row of three channels, gathered and weighed at once
// (any border mode but TRANSPARENT): runs of eight inside pixels by
// remap_eight_c3; other pixels are weighed one by one from their words
// with the table.
void remap_row_c3(const RemapSource& s, const int16_t* m, const uint16_t* a, int bw,
                  const int16_t* tab, uint8_t* d) {
    const uint8_t* const base = s.base;
    const size_t step = s.step;
    const RunOffsets<3> runs(s);
    int x = 0, scalar_to = 0;
    while (x < bw) {
        int32_t o[8];
        if (runs.usable() && x >= scalar_to && bw >= 8) {
            // a row's last run may start inside the one before it: its
            // pixels get the same bytes again
            const int g = std::min(x, bw - 8);
            if (runs.get(m + g * 2, o)) {
                const uintptr_t ahead = uintptr_t(base) + uint32_t(o[0]) + 3 * step;
                __builtin_prefetch(reinterpret_cast<const void*>(ahead));
                remap_eight_c3(base, step, o, a + g, d + size_t(g) * 3);
                x = g + 8;
                continue;
            }
            scalar_to = g + 8;
        }
        uint32_t words[4] = {};
        const int sx = m[x * 2], sy = m[x * 2 + 1];
        if (s.inside(sx, sy)) {
            put_quads(words, base + size_t(sy) * step + size_t(sx) * 3, step, 3);
        } else {
            s.border_quads(sx, sy, words);
        }
        for (int k = 0; k < 3; ++k) d[x * 3 + k] = weigh_word(words[k], tab, a[x]);
        ++x;
    }
}

}  // namespace

void cv_warp_remap_tile(const PlaneView<uint8_t>& src, const PlaneView<uint8_t>& dst,
                        const PlaneView<int16_t>& xy, const PlaneView<uint16_t>& alpha,
                        const uint8_t* border_value, BMode bmode) {
    const int16_t* tab = static_cast<const int16_t*>(
            fallback::get_interpolation_table(param::Remap::InterpolationMode::LINEAR, true));
    const int rows = static_cast<int>(dst.rows()), cols = static_cast<int>(dst.cols());
    if (rows == 0 || cols == 0) return;
    const int bc = std::min(cols, 16384 / std::min(rows, 128));
    const int br = std::min(rows, 16384 / bc);
    const RemapSource s(src, bmode, border_value);
    const size_t C = s.channels;
    const bool transparent = bmode == BMode::TRANSPARENT;
    // three channels weigh as they gather, without the words of a row
    const bool words = C != 3 || transparent;
    // four words of slack for the vector gather of the last pixel
    std::vector<uint32_t> quad(words ? static_cast<size_t>(bc) * C + 4 : 0);
    std::vector<uint16_t> arow(words && C > 1 ? static_cast<size_t>(bc) * C : 0);
    std::vector<uint8_t> inside(words ? static_cast<size_t>(bc) : 0);
    std::vector<uint8_t> out(transparent ? static_cast<size_t>(bc) * C : 0);
    for (int by = 0; by < rows; by += br) {
        for (int bx = 0; bx < cols; bx += bc) {
            int bh = std::min(br, rows - by), bw = std::min(bc, cols - bx);
            for (int y = 0; y < bh; ++y) {
                const int16_t* m = xy.ptr(size_t(by + y)) + size_t(bx) * 2;
                const uint16_t* a = alpha.ptr(size_t(by + y)) + bx;
                uint8_t* d = dst.ptr(size_t(by + y)) + size_t(bx) * C;
                if (!words) {
                    remap_row_c3(s, m, a, bw, tab, d);
                    continue;
                }
                // First the four neighbours of every value, as the bytes
                // s0 s1 s2 s3 of one word; then the weighting in vectors.
                if (C == 1) {
                    gather_row_c1(s, m, bw, quad.data(), inside.data());
                } else {
                    auto gather = C == 2 ? gather_row<2> : C == 3 ? gather_row<3> : gather_row<4>;
                    gather(s, m, a, bw, quad.data(), arow.data(), inside.data());
                    a = arow.data();
                }
                const int n = bw * static_cast<int>(C);
                if (!transparent) {
                    weigh_row(quad.data(), a, tab, n, d);
                    continue;
                }
                // the words of the border pixels are stale: weigh them
                // aside and keep only the inside pixels
                weigh_row(quad.data(), a, tab, n, out.data());
                for (int x = 0; x < bw; ++x)
                    if (inside[x]) std::memcpy(d + size_t(x) * C, out.data() + size_t(x) * C, C);
            }
        }
    }
}

bool cv_warp_affine_c1_tile(const PlaneView<uint8_t>& src, const PlaneView<uint8_t>& dst,
                            const float* M, size_t y0, const int32_t* adelta,
                            const int32_t* bdelta, const uint8_t* border_value, BMode bmode) {
    const RemapSource s(src, bmode, border_value);
    // the offsets of the lower neighbours: (sh - 2) * step + sw - 2 at most
    if (int64_t(std::max(s.sh - 1, 0)) * int64_t(s.step) + int64_t(s.sw) > int64_t(UINT32_MAX))
        return false;
    const size_t rows = dst.rows();
    const int cols = static_cast<int>(dst.cols());
    if (!affine_rows_narrow(M, y0, rows)) return false;
    for (size_t y = 0; y < rows; ++y) {
        int64_t X0, Y0;
        fallback::affine_row_terms(M, y0 + y, &X0, &Y0);
        affine_row_c1(s, static_cast<int32_t>(X0), static_cast<int32_t>(Y0), adelta, bdelta, cols,
                      dst.ptr(y));
    }
    return true;
}

void remap_inside_c3(const uint8_t* base, size_t step, const int32_t* off,
                     const uint16_t* alpha, size_t n, uint8_t* d) {
    for (size_t x = 0; x < n; x += 8) {
        // the last eight may start inside the eight before
        const size_t g = std::min(x, n - 8);
        remap_eight_c3(base, step, off + g, alpha + g, d + g * 3);
    }
}

}  // namespace arm_common
}  // namespace dnn
