#include "image_kernels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "neon.h"

namespace faced {

ImageView make_view(uint64_t rows, uint64_t cols, uint64_t channels, uint8_t* data) {
    ImageView v;
    v.rows = rows;
    v.cols = cols;
    v.channels = channels;
    v.step = cols * channels;
    v.data = data;
    v.holder = std::shared_ptr<uint8_t>(data, [](uint8_t*) {});
    return v;
}

namespace kernels {

namespace {
constexpr uint32_t kR = 4899, kG = 9617, kB = 1868;

#if defined(__aarch64__)
// The 14-bit weights split into bytes (w = 256 hi + lo), so that every
// sum fits 16 bits (the lo weights add up to 256), and
// (256 hi + lo + 8192) >> 14 == (32 + hi + (lo >> 8)) >> 6 exactly.
constexpr uint8_t kWeightBytes[6] = {kR & 255, kG & 255, kB & 255, kR >> 8, kG >> 8, kB >> 8};

// Widening multiply-accumulates by byte weights, a shift-accumulate and a
// narrowing shift.
struct GrayWeights {
    uint8x8_t w[6];

    GrayWeights() {
        for (int k = 0; k < 6; ++k) w[k] = vdup_n_u8(kWeightBytes[k]);
    }

    uint8x8_t operator()(uint8x8_t r, uint8x8_t g, uint8x8_t b) const {
        uint16x8_t lo = vmull_u8(r, w[0]);
        lo = vmlal_u8(lo, g, w[1]);
        lo = vmlal_u8(lo, b, w[2]);
        uint16x8_t hi = vmlal_u8(vdupq_n_u16(32), r, w[3]);
        hi = vmlal_u8(hi, g, w[4]);
        hi = vmlal_u8(hi, b, w[5]);
        return vshrn_n_u16(vsraq_n_u16(hi, lo, 8), 6);
    }

    uint8x16_t operator()(uint8x16_t r, uint8x16_t g, uint8x16_t b) const {
        return vcombine_u8((*this)(vget_low_u8(r), vget_low_u8(g), vget_low_u8(b)),
                           (*this)(vget_high_u8(r), vget_high_u8(g), vget_high_u8(b)));
    }
};

// Channels 0, 1 and 2 of blocks of 16 interleaved pixels.
template <int CH>
struct Deinterleave {
    using Channel = uint8x16_t;

    void operator()(const uint8_t* p, uint8x16_t* c) const {
        if constexpr (CH == 3) {
            const uint8x16x3_t v = vld3q_u8(p);
            c[0] = v.val[0], c[1] = v.val[1], c[2] = v.val[2];
        } else {
            const uint8x16x4_t v = vld4q_u8(p);
            c[0] = v.val[0], c[1] = v.val[1], c[2] = v.val[2];
        }
    }
};

#else
// SIMDe has no cheap widening or narrowing, and 16-bit multiplies cost as
// much as the table lookups: the lookups place each channel of 8 pixels in
// 16-bit lanes directly, and since the weights add up to 2^14,
// gray = G + ((256 (19 dR + 7 dB) + 35 dR + 76 dB + 8192) >> 14) with
// dR = R - G, dB = B - G: four multiplies where the byte weights take six.
// The last shift, (x + 32) >> 6, is a rounding multiply by 512 (PMULHRSW):
// it runs beside the lookups instead of with the other shifts, and takes
// the rounding constant with it.
constexpr int16_t kDiffWeights[5] = {kR & 255, kB & 255, kR >> 8, kB >> 8, 512};

// A channel of 16 pixels: pixels 0-7 and 8-15 in 16-bit lanes.
struct Halves {
    int16x8_t half[2];
};

struct GrayWeights {
    int16x8_t w[5];

    GrayWeights() {
        // Read once through a volatile pointer: with the weights in sight
        // the compiler turns the multiplies into far longer shift-add chains.
        const volatile int16_t* p = kDiffWeights;
        for (int k = 0; k < 5; ++k) w[k] = vdupq_n_s16(p[k]);
    }

    int16x8_t operator()(int16x8_t r, int16x8_t g, int16x8_t b) const {
        const int16x8_t dr = vsubq_s16(r, g), db = vsubq_s16(b, g);
        const int16x8_t lo = vmlaq_s16(vmulq_s16(dr, w[0]), db, w[1]);
        const int16x8_t hi = vmlaq_s16(vmulq_s16(dr, w[2]), db, w[3]);
        // x = hi + floor(lo / 256) is floor((256 hi + lo) / 256) exactly,
        // |x| < 6800, and (512 x + 2^14) >> 15 == (x + 32) >> 6
        return vaddq_s16(g, vyn_qrdmulhq_s16_nomin(vsraq_n_s16(hi, lo, 8), w[4]));
    }

    uint8x16_t operator()(const Halves& r, const Halves& g, const Halves& b) const {
        // every result lies in 0..255: the saturating pack keeps it
        return vyn_qmovun_s16_x2((*this)(r.half[0], g.half[0], b.half[0]),
                                 (*this)(r.half[1], g.half[1], b.half[1]));
    }
};

// Channels 0, 1 and 2 of blocks of 16 interleaved pixels, pixels 0-7 and
// 8-15 apart in 16-bit lanes, where the de-interleaving loads are emulated
// several times slower: each group of 4 pixels lies in one load, whose
// lookups give channels 0 and 1 (low and high half) and channel 2 (in the
// half of its group's place); the halves of two groups then join (0xFF
// selects 0).
template <int CH>
struct Deinterleave {
    // group g starts at byte CH 4 g; the last load of a 3-channel block
    // ends with the block
    static constexpr int load_at(int g) { return std::min(CH * 4 * g, CH * 16 - 16); }
    // [shift 0 or that of the last load][channels 0-1, 2 low, 2 high]
    uint8x16_t index[2][3];
    using Channel = Halves;

    Deinterleave() {
        uint8_t bytes[16];
        for (int shifted = 0; shifted < 2; ++shifted) {
            const int from = shifted ? CH * 12 - load_at(3) : 0;
            for (int k = 0; k < 8; ++k) {
                bytes[2 * k] = uint8_t(from + CH * (k % 4) + k / 4);
                bytes[2 * k + 1] = 0xFF;
            }
            index[shifted][0] = vld1q_u8(bytes);
            for (int high = 0; high < 2; ++high) {
                for (int k = 0; k < 8; ++k) {
                    bytes[2 * k] = k / 4 == high ? uint8_t(from + CH * (k % 4) + 2) : 0xFF;
                    bytes[2 * k + 1] = 0xFF;
                }
                index[shifted][1 + high] = vld1q_u8(bytes);
            }
        }
    }

    void operator()(const uint8_t* p, Halves* c) const {
        uint64x2_t first[4];
        uint8x16_t third[4];
        for (int g = 0; g < 4; ++g) {
            const uint8x16_t v = vld1q_u8(p + load_at(g));
            const int shifted = load_at(g) != CH * 4 * g;
            first[g] = vreinterpretq_u64_u8(vqtbl1q_u8(v, index[shifted][0]));
            third[g] = vqtbl1q_u8(v, index[shifted][1 + g % 2]);
        }
        for (int half = 0; half < 2; ++half) {
            const uint64x2_t a = first[2 * half], b = first[2 * half + 1];
            c[0].half[half] = vreinterpretq_s16_u64(vzip1q_u64(a, b));
            c[1].half[half] = vreinterpretq_s16_u64(vzip2q_u64(a, b));
            c[2].half[half] = vreinterpretq_s16_u8(vorrq_u8(third[2 * half], third[2 * half + 1]));
        }
    }
};

#endif

// The gray bytes of a block of 16 pixels.
template <int CH, bool BGR>
struct GrayOf16 {
    const Deinterleave<CH> load{};
    const GrayWeights gray;

    uint8x16_t operator()(const uint8_t* p) const {
        constexpr int r = BGR ? 2 : 0, b = 2 - r;
        typename Deinterleave<CH>::Channel c[3];
        load(p, c);
        return gray(c[r], c[1], c[b]);
    }
};

#if defined(__aarch64__)
constexpr size_t kBlocksPerStep = 2;  // keeps both multiply chains busy
#else
constexpr size_t kBlocksPerStep = 1;  // two would spill: 16 registers
#endif

template <int CH, bool BGR>
size_t gray_blocks(const uint8_t* src, uint8_t* dst, size_t n) {
    const GrayOf16<CH, BGR> gray;
    constexpr size_t step = 16 * kBlocksPerStep;
    size_t i = 0;
    for (; i + step <= n; i += step) {
        uint8x16_t v[kBlocksPerStep];
        for (size_t k = 0; k < kBlocksPerStep; ++k) v[k] = gray(src + (i + 16 * k) * CH);
        for (size_t k = 0; k < kBlocksPerStep; ++k) vst1q_u8(dst + i + 16 * k, v[k]);
    }
    for (; i + 16 <= n; i += 16) vst1q_u8(dst + i, gray(src + i * CH));
    return i;
}
}  // namespace

size_t gray_vector(const uint8_t* src, uint8_t* dst, size_t n, int channels, bool bgr_order) {
    if (channels == 3)
        return bgr_order ? gray_blocks<3, true>(src, dst, n) : gray_blocks<3, false>(src, dst, n);
    return bgr_order ? gray_blocks<4, true>(src, dst, n) : gray_blocks<4, false>(src, dst, n);
}

void gray_scalar(const uint8_t* src, uint8_t* dst, size_t n, int channels, bool bgr_order) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = src + i * size_t(channels);
        const uint32_t r = bgr_order ? p[2] : p[0], g = p[1], b = bgr_order ? p[0] : p[2];
        dst[i] = uint8_t((kR * r + kG * g + kB * b + 8192) >> 14);
    }
}

size_t bilinear_vertical_vector(const int32_t* h0, const int32_t* h1, uint8_t* dst, size_t n,
                                int32_t ay) {
    const int32x4_t a = vdupq_n_s32(ay);
    // the bytes of the four results, 4 i + k holding pixel 4 k + i, in order
    static const uint8_t kOrder[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    const uint8x16_t order = vld1q_u8(kOrder);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        uint32x4_t packed = vdupq_n_u32(0);
        for (int k = 0; k < 4; ++k) {
            // 2048 h0 + ay (h1 - h0): one multiply; every term and the sum
            // stay below 2^31, and the result fits 8 bits
            const int32x4_t v0 = vld1q_s32(h0 + i + 4 * k);
            const int32x4_t v = vmlaq_s32(vshlq_n_s32(v0, 11), vsubq_s32(vld1q_s32(h1 + i + 4 * k), v0), a);
            packed = vorrq_u32(packed, vshlq_u32(vreinterpretq_u32_s32(vshrq_n_s32(v, 22)), vdupq_n_s32(8 * k)));
        }
        vst1q_u8(dst + i, vqtbl1q_u8(vreinterpretq_u8_u32(packed), order));
    }
    return i;
}

void bilinear_vertical_scalar(const int32_t* h0, const int32_t* h1, uint8_t* dst, size_t n,
                              int32_t ay) {
    for (size_t i = 0; i < n; ++i) dst[i] = uint8_t((ay * h1[i] + (2048 - ay) * h0[i]) >> 22);
}

}  // namespace kernels

namespace {

bool same_size_gray(const ImageView& src, const ImageView& dst, uint64_t channels) {
    return !src.empty() && !dst.empty() && src.channels == channels && dst.channels == 1 &&
           src.rows == dst.rows && src.cols == dst.cols;
}

bool to_gray(const ImageView& src, const ImageView& dst, int channels, bool bgr_order) {
    if (!same_size_gray(src, dst, uint64_t(channels))) return false;
    for (uint64_t y = 0; y < src.rows; ++y) {
        const uint8_t* s = src.row(y);
        uint8_t* d = dst.row(y);
        const size_t done = kernels::gray_vector(s, d, src.cols, channels, bgr_order);
        kernels::gray_scalar(s + done * size_t(channels), d + done, src.cols - done, channels,
                             bgr_order);
    }
    return true;
}

// 32-bit rows of the horizontal passes.
using Row = std::vector<int32_t>;

// --- mode 0

void resize_nearest(const ImageView& src, const ImageView& dst) {
    const double sx_scale = double(src.cols) / double(dst.cols);
    const double sy_scale = double(src.rows) / double(dst.rows);
    const size_t ch = src.channels;
    std::vector<uint64_t> xs(dst.cols);
    for (uint64_t x = 0; x < dst.cols; ++x)
        xs[x] = std::min<uint64_t>(uint64_t(std::floor(double(x) * sx_scale)), src.cols - 1);
    for (uint64_t y = 0; y < dst.rows; ++y) {
        const uint64_t sy =
                std::min<uint64_t>(uint64_t(std::floor(double(y) * sy_scale)), src.rows - 1);
        const uint8_t* s = src.row(sy);
        uint8_t* d = dst.row(y);
        for (uint64_t x = 0; x < dst.cols; ++x)
            for (size_t c = 0; c < ch; ++c) d[x * ch + c] = s[xs[x] * ch + c];
    }
}

// --- mode 1

struct Tap {
    uint64_t index;
    int32_t weight;  // of index + 1, scale 2048
};

std::vector<Tap> bilinear_taps(uint64_t src, uint64_t dst) {
    const float scale = float(src) / float(dst);
    std::vector<Tap> taps(dst);
    for (uint64_t d = 0; d < dst; ++d) {
        const float f = std::fma(float(d) + 0.5f, scale, -0.5f);
        const float fl = std::floor(f);
        float frac;
        int64_t s = int64_t(fl);
        if (s < 0) {
            s = 0;
            frac = 0.f;
        } else if (uint64_t(s) + 1 < src) {
            frac = f - fl;
        } else {
            s = int64_t(src) - 2;
            frac = 1.f;
        }
        taps[d] = {uint64_t(s), int32_t(frac * 2048.f)};
    }
    return taps;
}

template <size_t CH>
void bilinear_row_of(const uint8_t* s, const std::vector<Tap>& xs, int32_t* h) {
    const Tap* t = xs.data();
    for (size_t x = 0; x < xs.size(); ++x) {
        const int32_t a = t[x].weight;
        const uint8_t* p = s + t[x].index * CH;
        for (size_t c = 0; c < CH; ++c) h[x * CH + c] = a * p[CH + c] + (2048 - a) * p[c];
    }
}

// The horizontal pass of one-channel rows in blocks of 16 destination
// columns whose taps lie within 32 source bytes: one table of indices
// fetches the first taps from two plain loads and the second ones from the
// same loads one byte on (SIMDe then prepares the indices once).
struct GrayBlocks {
#if defined(__aarch64__)
    using Weight = int16_t;
#else
    using Weight = int32_t;  // SIMDe would widen 16-bit multiplicands on every use
#endif
    struct Block {
        uint64_t base;  // first source byte of the block
        uint8_t i0[16];
        Weight weight[16];
    };
    std::vector<Block> blocks;  // blocks[k] covers columns 16 k .. 16 k + 15

    GrayBlocks(const std::vector<Tap>& xs, uint64_t src_cols) {
        blocks.reserve(xs.size() / 16);
        for (size_t x0 = 0; x0 + 16 <= xs.size(); x0 += 16) {
            Block b;
            b.base = xs[x0].index;
            // the loads (up to byte 32 of the block) must stay inside the row
            if (xs[x0 + 15].index + 1 - b.base >= 32 || b.base + 33 > src_cols) break;
            for (int k = 0; k < 16; ++k) {
                b.i0[k] = uint8_t(xs[x0 + size_t(k)].index - b.base);
                b.weight[k] = Weight(xs[x0 + size_t(k)].weight);
            }
            blocks.push_back(b);
        }
    }

    // Columns done: 16 per block.
    size_t run(const uint8_t* s, int32_t* h) const {
        // the stores into h could alias the vector's own pointers
        const Block* const all = blocks.data();
        const size_t count = blocks.size();
        for (size_t k = 0; k < count; ++k) {
            const Block& b = all[k];
            uint8x16x2_t src, next;
            src.val[0] = vld1q_u8(s + b.base);
            src.val[1] = vld1q_u8(s + b.base + 16);
            next.val[0] = vld1q_u8(s + b.base + 1);
            next.val[1] = vld1q_u8(s + b.base + 17);
            const uint8x16_t index = vld1q_u8(b.i0);
            const uint8x16_t p0 = vqtbl2q_u8(src, index);
            const uint8x16_t p1 = vqtbl2q_u8(next, index);
            // 2048 p0 + a (p1 - p0), in 32 bits
            int32_t* out = h + 16 * k;
#if defined(__aarch64__)
            const uint16x8_t q0[2] = {vmovl_u8(vget_low_u8(p0)), vmovl_u8(vget_high_u8(p0))};
            const uint16x8_t q1[2] = {vmovl_u8(vget_low_u8(p1)), vmovl_u8(vget_high_u8(p1))};
            for (int half = 0; half < 2; ++half) {
                const int16x8_t d = vreinterpretq_s16_u16(vsubq_u16(q1[half], q0[half]));
                const int16_t* w = b.weight + 8 * half;
                const int32x4_t base_lo = vreinterpretq_s32_u32(vshll_n_u16(vget_low_u16(q0[half]), 11));
                const int32x4_t base_hi = vreinterpretq_s32_u32(vshll_n_u16(vget_high_u16(q0[half]), 11));
                vst1q_s32(out + 8 * half, vmlal_s16(base_lo, vget_low_s16(d), vld1_s16(w)));
                vst1q_s32(out + 8 * half + 4, vmlal_s16(base_hi, vget_high_s16(d), vld1_s16(w + 4)));
            }
#else
            // SIMDe widens 64-bit halves slowly: zips with zero (or the
            // sign) widen whole registers in order
            const uint8x16_t zero8 = vdupq_n_u8(0);
            const uint16x8_t zero16 = vdupq_n_u16(0);
            const uint16x8_t q0[2] = {vreinterpretq_u16_u8(vzip1q_u8(p0, zero8)),
                                      vreinterpretq_u16_u8(vzip2q_u8(p0, zero8))};
            const uint16x8_t q1[2] = {vreinterpretq_u16_u8(vzip1q_u8(p1, zero8)),
                                      vreinterpretq_u16_u8(vzip2q_u8(p1, zero8))};
            for (int half = 0; half < 2; ++half) {
                const int16x8_t d = vreinterpretq_s16_u16(vsubq_u16(q1[half], q0[half]));
                const int16x8_t sign = vshrq_n_s16(d, 15);
                const int32x4_t d32[2] = {vreinterpretq_s32_s16(vzip1q_s16(d, sign)),
                                          vreinterpretq_s32_s16(vzip2q_s16(d, sign))};
                const int32x4_t base[2] = {
                        vshlq_n_s32(vreinterpretq_s32_u16(vzip1q_u16(q0[half], zero16)), 11),
                        vshlq_n_s32(vreinterpretq_s32_u16(vzip2q_u16(q0[half], zero16)), 11)};
                const int32_t* w = b.weight + 8 * half;
                vst1q_s32(out + 8 * half, vmlaq_s32(base[0], d32[0], vld1q_s32(w)));
                vst1q_s32(out + 8 * half + 4, vmlaq_s32(base[1], d32[1], vld1q_s32(w + 4)));
            }
#endif
        }
        return count * 16;
    }
};

void bilinear_row(const uint8_t* s, const std::vector<Tap>& xs, size_t ch, int32_t* h,
                  const GrayBlocks* blocks) {
    if (ch != 1) {
        bilinear_row_of<3>(s, xs, h);
        return;
    }
    const size_t done = blocks ? blocks->run(s, h) : 0;
    const Tap* t = xs.data();
    for (size_t x = done; x < xs.size(); ++x)
        h[x] = t[x].weight * s[t[x].index + 1] + (2048 - t[x].weight) * s[t[x].index];
}

void resize_bilinear(const ImageView& src, const ImageView& dst) {
    const size_t ch = src.channels, n = dst.cols * ch;
    const std::vector<Tap> xs = bilinear_taps(src.cols, dst.cols);
    const std::vector<Tap> ys = bilinear_taps(src.rows, dst.rows);
    const GrayBlocks blocks(xs, src.cols);
    const GrayBlocks* vector_rows = ch == 1 ? &blocks : nullptr;
    Row r0(n), r1(n);
    int64_t cached = -2;  // source row held in r0 (r1 holds the next)
    for (uint64_t y = 0; y < dst.rows; ++y) {
        const int64_t sy = int64_t(ys[y].index);
        if (sy == cached + 1) {
            r0.swap(r1);
            bilinear_row(src.row(uint64_t(sy) + 1), xs, ch, r1.data(), vector_rows);
        } else if (sy != cached) {
            bilinear_row(src.row(uint64_t(sy)), xs, ch, r0.data(), vector_rows);
            bilinear_row(src.row(uint64_t(sy) + 1), xs, ch, r1.data(), vector_rows);
        }
        cached = sy;
        uint8_t* d = dst.row(y);
        const size_t done = kernels::bilinear_vertical_vector(r0.data(), r1.data(), d, n,
                                                              ys[y].weight);
        kernels::bilinear_vertical_scalar(r0.data() + done, r1.data() + done, d + done, n - done,
                                          ys[y].weight);
    }
}

// --- mode 2 shrinking

bool whole(double v) {
    return std::fabs(v - std::round(v)) <= std::ldexp(1.0, -52) * std::max(1.0, v);
}

void resize_block_mean(const ImageView& src, const ImageView& dst, uint64_t bx, uint64_t by) {
    const size_t ch = src.channels;
    for (uint64_t y = 0; y < dst.rows; ++y) {
        const uint64_t y0 = y * by, y1 = std::min(y0 + by, src.rows);
        for (uint64_t x = 0; x < dst.cols; ++x) {
            const uint64_t x0 = x * bx, x1 = std::min(x0 + bx, src.cols);
            for (size_t c = 0; c < ch; ++c) {
                uint32_t sum = 0;
                for (uint64_t sy = y0; sy < y1; ++sy)
                    for (uint64_t sx = x0; sx < x1; ++sx) sum += src.row(sy)[sx * ch + c];
                const uint64_t count = (y1 - y0) * (x1 - x0);
                uint8_t v;
                if (bx == 2 && by == 2 && count == 4)
                    v = uint8_t((sum + 2) >> 2);
                else
                    v = uint8_t(std::min(255.f, float(sum) * (1.f / float(count))));
                dst.row(y)[x * ch + c] = v;
            }
        }
    }
}

struct AreaWeight {
    uint64_t src;
    float weight;
};

// The source pixels of each destination index with their weights.
std::vector<std::vector<AreaWeight>> area_table(uint64_t src, uint64_t dst) {
    const double scale = double(src) / double(dst);
    std::vector<std::vector<AreaWeight>> table(dst);
    for (uint64_t j = 0; j < dst; ++j) {
        const double f1 = double(j) * scale, f2 = f1 + scale;
        const double w = std::min(scale, double(src) - f1);
        const double s1 = std::ceil(f1);
        const double s2 = std::min(std::floor(f2), double(src));
        auto& out = table[j];
        if (s1 - f1 > 1e-3) out.push_back({uint64_t(s1) - 1, float((s1 - f1) / w)});
        for (double s = s1; s < s2; s += 1) out.push_back({uint64_t(s), float(1.0 / w)});
        if (s2 < double(src) && f2 - s2 > 1e-3)
            out.push_back({uint64_t(s2), float(std::min(f2 - s2, 1.0) / w)});
    }
    return table;
}

void resize_area(const ImageView& src, const ImageView& dst) {
    const size_t ch = src.channels;
    const auto xs = area_table(src.cols, dst.cols);
    const auto ys = area_table(src.rows, dst.rows);
    for (uint64_t y = 0; y < dst.rows; ++y)
        for (uint64_t x = 0; x < dst.cols; ++x)
            for (size_t c = 0; c < ch; ++c) {
                float sum = 0.f;
                for (const AreaWeight& wy : ys[y]) {
                    float row = 0.f;
                    for (const AreaWeight& wx : xs[x])
                        row += wx.weight * float(src.row(wy.src)[wx.src * ch + c]);
                    sum += wy.weight * row;
                }
                dst.row(y)[x * ch + c] = uint8_t(std::clamp(sum, 0.f, 255.f));
            }
}

// --- modes 2 (enlarging), 3 and 4: taps of fixed count

int16_t coefficient_to_fixed(float c) {
    const double v = std::nearbyint(double(c) * 2048.0);  // ties to even
    return int16_t(std::clamp(v, -32768.0, 32767.0));
}

uint8_t clamp_u8(int32_t v) { return uint8_t(std::clamp(v, 0, 255)); }

void lanczos4(float f, float* c) {
    if (f < FLT_EPSILON) {
        for (int k = 0; k < 8; ++k) c[k] = k == 3 ? 1.f : 0.f;
        return;
    }
    const double pi = 3.14159265358979323846;
    double sum = 0, v[8];
    for (int k = 0; k < 8; ++k) {
        const double d = double(f) + 3 - k;
        v[k] = d == 0 ? 1.0 : 4 * std::sin(pi * d) * std::sin(pi * d / 4) / (pi * pi * d * d);
        sum += v[k];
    }
    for (int k = 0; k < 8; ++k) c[k] = float(v[k] / sum);
}

void cubic(float f, float* c) {
    const float A = -0.75f;
    c[0] = ((A * (f + 1) - 5 * A) * (f + 1) + 8 * A) * (f + 1) - 4 * A;
    c[1] = ((A + 2) * f - (A + 3)) * f * f + 1;
    const float g = 1 - f;
    c[2] = ((A + 2) * g - (A + 3)) * g * g + 1;
    c[3] = 1.f - c[0] - c[1] - c[2];
}

struct FixedTaps {
    int ksize = 0;
    std::vector<int64_t> first;   // source index of tap 0 (may lie outside)
    std::vector<int16_t> coeffs;  // ksize per position
};

FixedTaps fixed_taps(uint64_t src, uint64_t dst, int mode) {
    FixedTaps t;
    t.ksize = mode == 2 ? 2 : mode == 3 ? 4 : 8;
    const double scale = double(src) / double(dst);
    t.first.resize(dst);
    t.coeffs.resize(dst * size_t(t.ksize));
    for (uint64_t d = 0; d < dst; ++d) {
        float c[8];
        int64_t sx;
        if (mode == 2) {
            sx = int64_t(std::floor(double(d) * scale));
            float f = float(double(d + 1) - double(sx + 1) / scale);
            f = f <= 0 ? 0.f : f - std::floor(f);
            c[0] = 1.f - f;
            c[1] = f;
            t.first[d] = sx;
        } else {
            const float fx = float((double(d) + 0.5) * scale - 0.5);
            sx = int64_t(std::floor(fx));
            const float f = fx - float(sx);
            if (mode == 3) {
                cubic(f, c);
                t.first[d] = sx - 1;
            } else {
                lanczos4(f, c);
                t.first[d] = sx - 3;
            }
        }
        for (int k = 0; k < t.ksize; ++k) t.coeffs[d * size_t(t.ksize) + size_t(k)] = coefficient_to_fixed(c[k]);
    }
    return t;
}

void fixed_row(const uint8_t* s, uint64_t cols, size_t ch, const FixedTaps& xs, int32_t* h) {
    const int64_t last = int64_t(cols) - 1;
    for (size_t x = 0; x < xs.first.size(); ++x) {
        const int16_t* c = &xs.coeffs[x * size_t(xs.ksize)];
        for (size_t k = 0; k < ch; ++k) {
            int32_t acc = 0;
            for (int j = 0; j < xs.ksize; ++j) {
                const int64_t sx = std::clamp<int64_t>(xs.first[x] + j, 0, last);
                acc += int32_t(c[j]) * s[size_t(sx) * ch + k];
            }
            h[x * ch + k] = acc;
        }
    }
}

void resize_fixed(const ImageView& src, const ImageView& dst, int mode) {
    const size_t ch = src.channels, n = dst.cols * ch;
    const FixedTaps xs = fixed_taps(src.cols, dst.cols, mode);
    const FixedTaps ys = fixed_taps(src.rows, dst.rows, mode);
    const int ks = xs.ksize;
    // a ring of ksize rows keyed by source row; rows already converted are reused
    std::vector<Row> ring(static_cast<size_t>(ks), Row(n));
    std::vector<int64_t> held(size_t(ks), -1);
    const int64_t last = int64_t(src.rows) - 1;
    std::vector<const int32_t*> rows(static_cast<size_t>(ks));
    for (uint64_t y = 0; y < dst.rows; ++y) {
        for (int j = 0; j < ks; ++j) {
            const int64_t sy = std::clamp<int64_t>(ys.first[y] + j, 0, last);
            const size_t slot = size_t(sy % ks);
            if (held[slot] != sy) {
                fixed_row(src.row(uint64_t(sy)), src.cols, ch, xs, ring[slot].data());
                held[slot] = sy;
            }
            rows[size_t(j)] = ring[slot].data();
        }
        const int16_t* c = &ys.coeffs[y * size_t(ks)];
        uint8_t* d = dst.row(y);
        for (size_t i = 0; i < n; ++i) {
            if (mode == 2) {
                const int32_t v = ((int32_t(c[0]) * (rows[0][i] >> 4)) >> 16) +
                                  ((int32_t(c[1]) * (rows[1][i] >> 4)) >> 16);
                d[i] = clamp_u8((v + 2) >> 2);
            } else {
                int64_t acc = 0;
                for (int j = 0; j < ks; ++j) acc += int64_t(c[j]) * rows[size_t(j)][i];
                d[i] = uint8_t(std::clamp<int64_t>((acc + (1 << 21)) >> 22, 0, 255));
            }
        }
    }
}

}  // namespace

bool bgr_to_gray(const ImageView& src, const ImageView& dst) { return to_gray(src, dst, 3, true); }
bool rgb_to_gray(const ImageView& src, const ImageView& dst) { return to_gray(src, dst, 3, false); }
bool rgba_to_gray(const ImageView& src, const ImageView& dst) {
    return to_gray(src, dst, 4, false);
}

bool resize_image(const ImageView& src, const ImageView& dst, int mode) {
    if (src.empty() || dst.empty() || src.channels != dst.channels) return false;
    if (src.channels != 1 && src.channels != 3) return false;
    if (mode < 0 || mode > 4) return false;
    switch (mode) {
    case 0:
        resize_nearest(src, dst);
        return true;
    case 1:
        if (src.rows < 2 || src.cols < 2 || dst.rows < 2 || dst.cols < 2) return false;
        resize_bilinear(src, dst);
        return true;
    default:
        break;
    }
    const double sx = double(src.cols) / double(dst.cols);
    const double sy = double(src.rows) / double(dst.rows);
    if (mode == 2 && sx >= 1 && sy >= 1) {
        if (whole(sx) && whole(sy))
            resize_block_mean(src, dst, uint64_t(std::round(sx)), uint64_t(std::round(sy)));
        else
            resize_area(src, dst);
        return true;
    }
    resize_fixed(src, dst, mode);
    return true;
}

}  // namespace faced
