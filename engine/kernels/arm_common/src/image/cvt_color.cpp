// Colour conversions of 8-bit NHWC images: luma, Y-plane copies, gray,
// BGRA, RGBA and RGB to BGR, and semi-planar 4:2:0 (NV21, NV12) to BGR with
// OpenCV's fixed-point BT.601 arithmetic.
#include <algorithm>
#include <cstring>

#include "arm_common/image.h"
#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/image_common.h"
#include "arm_common/neon.h"

namespace dnn {
namespace arm_common {

namespace {

// Q14 luma weights of the channels in memory order, + 8192 >> 14.
//
// The weights sum to 2^14, so with d0 = p0 - p1 and d2 = p2 - p1
//   (w0 p0 + w1 p1 + w2 p2 + 8192) >> 14 == p1 + ((w0 d0 + w2 d2 + 8192) >> 14)
// (arithmetic shift), two products a pixel instead of three. The vector
// steps stay in signed 16-bit lanes: with w = 64 h + l (l < 64),
// A = h0 d0 + h2 d2 and B = l0 d0 + l2 d2,
//   (64 A + B + 8192) >> 14 == (A + ((B + 8192) >> 6)) >> 8
// exactly, as A is an integer. The weights in use have h0 + h2 = 105 and
// l0 + l2 = 47, so |A| <= 26775, -3793 <= B + 8192 <= 20177 and
// |A + ((B + 8192) >> 6)| <= 27090: nothing overflows, and the high byte of
// that sum is the correction to p1 modulo 256.
struct LumaWeights {
    int16x8_t h0, h2, l0, l2;
    LumaWeights(const int16_t* w)
            : h0(vdupq_n_s16(static_cast<int16_t>(w[0] >> 6))),
              h2(vdupq_n_s16(static_cast<int16_t>(w[1] >> 6))),
              l0(vdupq_n_s16(static_cast<int16_t>(w[0] & 63))),
              l2(vdupq_n_s16(static_cast<int16_t>(w[1] & 63))) {}
};

// A + ((B + 8192) >> 6) of eight pixels.
inline int16x8_t luma_corr(const LumaWeights& k, int16x8_t d0, int16x8_t d2) {
    int16x8_t a = vmlaq_s16(vmulq_s16(d0, k.h0), d2, k.h2);
    int16x8_t b = vmlaq_s16(vmlaq_s16(vdupq_n_s16(8192), d0, k.l0), d2, k.l2);
    return vsraq_n_s16(a, b, 6);
}

// 16 pixels from their channel planes: widening subtracts, and the
// corrections' high bytes added to p1 in byte lanes.
inline uint8x16_t luma16(const LumaWeights& k, uint8x16_t p0, uint8x16_t p1, uint8x16_t p2) {
    int16x8_t lo = luma_corr(k, vreinterpretq_s16_u16(vsubl_u8(vget_low_u8(p0), vget_low_u8(p1))),
                             vreinterpretq_s16_u16(vsubl_u8(vget_low_u8(p2), vget_low_u8(p1))));
    int16x8_t hi = luma_corr(k, vreinterpretq_s16_u16(vsubl_high_u8(p0, p1)),
                             vreinterpretq_s16_u16(vsubl_high_u8(p2, p1)));
    return vaddq_u8(p1, vuzp2q_u8(vreinterpretq_u8_s16(lo), vreinterpretq_u8_s16(hi)));
}

#if defined(__aarch64__)
inline uint8x16_t luma16_bgr(const LumaWeights& k, const uint8_t* p) {
    uint8x16x3_t v = vld3q_u8(p);
    return luma16(k, v.val[0], v.val[1], v.val[2]);
}
#else
// The de-interleaving load is emulated element by element off aarch64; byte
// lookups over the three 16-byte blocks place the channels straight into
// 16-bit lanes: channels 0 and 2 of a pixel share a lane (low and high
// byte; a mask and a shift split them), channel 1 is zero-extended.
// idx[kind][half][block][byte], kind 0 the shared lanes, 0xFF for none
// (constant, so that the range fix-up of the emulated lookup folds away);
// half h draws on blocks h and h + 1.
struct Deinterleave3 {
    uint8_t idx[2][2][2][16];
};
constexpr Deinterleave3 make_deinterleave3() {
    Deinterleave3 t{};
    for (int kind = 0; kind < 2; ++kind)
        for (int h = 0; h < 2; ++h)
            for (int b = 0; b < 2; ++b)
                for (int j = 0; j < 16; ++j) {
                    int ch = kind == 1 ? (j % 2 == 0 ? 1 : -1) : 2 * (j % 2);
                    int at = 3 * (8 * h + j / 2) + ch - 16 * (h + b);
                    t.idx[kind][h][b][j] = ch >= 0 && at >= 0 && at < 16
                                                   ? static_cast<uint8_t>(at)
                                                   : 0xFF;
                }
    return t;
}
constexpr Deinterleave3 kDeinterleave3 = make_deinterleave3();

inline uint16x8_t lookup(const uint8x16_t* b, const uint8_t (&idx)[2][16]) {
    return vreinterpretq_u16_u8(
            vorrq_u8(vqtbl1q_u8(b[0], vld1q_u8(idx[0])), vqtbl1q_u8(b[1], vld1q_u8(idx[1]))));
}

// This path splits the weights at 2^8 instead (w = 256 h + l, l < 256),
// one step less a pixel on the host: with A = h0 d0 + h2 d2 and
// B = l0 d0 + l2 d2,
//   (256 A + B + 8192) >> 14 == (A + (B >> 8) + 32) >> 6
// exactly, and the rounding shift is one rounding multiply by 2^9 (never
// by INT16_MIN). h0 + h2 = 26 and l0 + l2 = 111: |A| <= 6630, |B| <= 28305.
struct LumaWeights256 {
    int16x8_t h0, h2, l0, l2, round6;
    LumaWeights256(const int16_t* w)
            : h0(vdupq_n_s16(static_cast<int16_t>(w[0] >> 8))),
              h2(vdupq_n_s16(static_cast<int16_t>(w[1] >> 8))),
              l0(vdupq_n_s16(static_cast<int16_t>(w[0] & 255))),
              l2(vdupq_n_s16(static_cast<int16_t>(w[1] & 255))) {
        // from memory, or the compiler turns the multiply into shifts
        static const volatile int16_t k512 = 512;
        round6 = vdupq_n_s16(k512);
    }
};

// Eight pixels of the lookups, p1 added before narrowing.
inline int16x8_t luma8_wide(const LumaWeights256& k, uint16x8_t p02, uint16x8_t p1) {
    int16x8_t d0 = vreinterpretq_s16_u16(vsubq_u16(vandq_u16(p02, vdupq_n_u16(0xFF)), p1));
    int16x8_t d2 = vreinterpretq_s16_u16(vsubq_u16(vshrq_n_u16(p02, 8), p1));
    int16x8_t a = vmlaq_s16(vmulq_s16(d0, k.h0), d2, k.h2);
    int16x8_t b = vmlaq_s16(vmulq_s16(d0, k.l0), d2, k.l2);
    return vaddq_s16(vreinterpretq_s16_u16(p1),
                     vyn_qrdmulhq_s16_nomin(vsraq_n_s16(a, b, 8), k.round6));
}

inline uint8x16_t luma16_bgr(const LumaWeights256& k, const uint8_t* p) {
    const Deinterleave3& t = kDeinterleave3;
    const uint8x16_t b[3] = {vld1q_u8(p), vld1q_u8(p + 16), vld1q_u8(p + 32)};
    int16x8_t lo = luma8_wide(k, lookup(b, t.idx[0][0]), lookup(b, t.idx[1][0]));
    int16x8_t hi = luma8_wide(k, lookup(b + 1, t.idx[0][1]), lookup(b + 1, t.idx[1][1]));
    return vyn_qmovun_s16_x2(lo, hi);  // the lanes hold 0-255
}
#endif

// w holds the weights of channels 0 and 2; channel 1 has the rest of 2^14.
void gray_row(const uint8_t* s, uint8_t* d, size_t cols, size_t sch, const int16_t* w) {
    size_t c = 0;
    const LumaWeights k(w);
    if (sch == 3) {
#if defined(__aarch64__)
        const LumaWeights& k3 = k;
#else
        const LumaWeights256 k3(w);
#endif
        // two blocks a step: the loop's own instructions weigh on the host
        for (; c + 32 <= cols; c += 32) {
            vst1q_u8(d + c, luma16_bgr(k3, s + c * 3));
            vst1q_u8(d + c + 16, luma16_bgr(k3, s + c * 3 + 48));
        }
        for (; c + 16 <= cols; c += 16) vst1q_u8(d + c, luma16_bgr(k3, s + c * 3));
    } else {
        for (; c + 16 <= cols; c += 16) {
            uint8x16x4_t v = vld4q_u8(s + c * 4);
            vst1q_u8(d + c, luma16(k, v.val[0], v.val[1], v.val[2]));
        }
    }
    const int w0 = w[0], w2 = w[1], w1 = 16384 - w0 - w2;
    for (; c < cols; ++c) {
        const uint8_t* p = s + c * sch;
        d[c] = static_cast<uint8_t>((w0 * p[0] + w1 * p[1] + w2 * p[2] + 8192) >> 14);
    }
}

// ---- interleaved layouts: gray to BGR, alpha dropped, R and B swapped ----

#if !defined(__aarch64__)
// A byte permutation of 16-byte blocks, for the interleaving loads and
// stores that are emulated element by element off aarch64: output byte j
// of block o is byte idx[o][i][j] of input block i (0xFF where block i has
// no part in it).
template <int In, int Out>
struct BlockShuffle {
    uint8_t idx[Out][In][16];
    bool used[Out][In];
};

template <int In, int Out, typename Source>
constexpr BlockShuffle<In, Out> make_block_shuffle(Source source) {
    BlockShuffle<In, Out> t{};
    for (int o = 0; o < Out; ++o)
        for (int i = 0; i < In; ++i) {
            t.used[o][i] = false;
            for (int j = 0; j < 16; ++j) {
                int at = source(16 * o + j) - 16 * i;
                bool here = at >= 0 && at < 16;
                t.idx[o][i][j] = here ? static_cast<uint8_t>(at) : 0xFF;
                t.used[o][i] = t.used[o][i] || here;
            }
        }
    return t;
}

template <int In, int Out>
inline void shuffle_blocks(const BlockShuffle<In, Out>& t, const uint8x16_t* in, uint8_t* out) {
    for (int o = 0; o < Out; ++o) {
        uint8x16_t r = vdupq_n_u8(0);
        for (int i = 0; i < In; ++i)
            if (t.used[o][i]) r = vorrq_u8(r, vqtbl1q_u8(in[i], vld1q_u8(t.idx[o][i])));
        vst1q_u8(out + 16 * o, r);
    }
}

constexpr auto kGrayToBgr = make_block_shuffle<1, 3>([](int b) { return b / 3; });
constexpr auto kBgraToBgr = make_block_shuffle<4, 3>([](int b) { return 4 * (b / 3) + b % 3; });
constexpr auto kRgbaToBgr =
        make_block_shuffle<4, 3>([](int b) { return 4 * (b / 3) + 2 - b % 3; });
constexpr auto kSwapRb = make_block_shuffle<3, 3>([](int b) { return 3 * (b / 3) + 2 - b % 3; });

template <int In, int Out>
inline void shuffle_pixels(const BlockShuffle<In, Out>& t, const uint8_t* s, uint8_t* d) {
    uint8x16_t in[In];
    for (int i = 0; i < In; ++i) in[i] = vld1q_u8(s + 16 * i);
    shuffle_blocks(t, in, d);
}
#endif

#if defined(__aarch64__)
// 16 pixels given as their B, G and R planes.
inline void store_bgr16(uint8_t* d, uint8x16_t b, uint8x16_t g, uint8x16_t r) {
    vst3q_u8(d, (uint8x16x3_t{{b, g, r}}));
}
#endif

void gray_to_bgr_row(const uint8_t* s, uint8_t* d, size_t cols) {
    size_t c = 0;
    for (; c + 16 <= cols; c += 16) {
#if defined(__aarch64__)
        uint8x16_t g = vld1q_u8(s + c);
        vst3q_u8(d + c * 3, (uint8x16x3_t{{g, g, g}}));
#else
        shuffle_pixels(kGrayToBgr, s + c, d + c * 3);
#endif
    }
    for (; c < cols; ++c) d[c * 3] = d[c * 3 + 1] = d[c * 3 + 2] = s[c];
}

// BGRA -> BGR keeps the order, RGBA -> BGR (reverse) turns it round; the
// alpha channel is dropped.
void drop_alpha_row(const uint8_t* s, uint8_t* d, size_t cols, bool reverse) {
    size_t c = 0;
    for (; c + 16 <= cols; c += 16) {
#if defined(__aarch64__)
        uint8x16x4_t v = vld4q_u8(s + c * 4);
        store_bgr16(d + c * 3, reverse ? v.val[2] : v.val[0], v.val[1],
                    reverse ? v.val[0] : v.val[2]);
#else
        shuffle_pixels(reverse ? kRgbaToBgr : kBgraToBgr, s + c * 4, d + c * 3);
#endif
    }
    const int k0 = reverse ? 2 : 0;
    for (; c < cols; ++c) {
        d[c * 3] = s[c * 4 + k0];
        d[c * 3 + 1] = s[c * 4 + 1];
        d[c * 3 + 2] = s[c * 4 + 2 - k0];
    }
}

void swap_rb_row(const uint8_t* s, uint8_t* d, size_t cols) {
    size_t c = 0;
    for (; c + 16 <= cols; c += 16) {
#if defined(__aarch64__)
        uint8x16x3_t v = vld3q_u8(s + c * 3);
        store_bgr16(d + c * 3, v.val[2], v.val[1], v.val[0]);
#else
        shuffle_pixels(kSwapRb, s + c * 3, d + c * 3);
#endif
    }
    for (; c < cols; ++c) {
        d[c * 3] = s[c * 3 + 2];
        d[c * 3 + 1] = s[c * 3 + 1];
        d[c * 3 + 2] = s[c * 3];
    }
}

// ---- semi-planar 4:2:0 to BGR ----
//
// BT.601 limited range in 2^-20 fixed point (the weights 1.164, 2.018,
// -0.391, -0.813, 1.596 of OpenCV's YUV420sp conversion):
//   y' = max(Y - 16, 0) * CY
//   B = sat((y' + 2^19 + CUB u) >> 20)
//   G = sat((y' + 2^19 + CUG u + CVG v) >> 20)
//   R = sat((y' + 2^19 + CVR v) >> 20),  u = U - 128, v = V - 128.
// Each chroma pair serves a 2 x 2 block of pixels.
constexpr int32_t kCY = 1220542, kCUB = 2116026, kCUG = -409993, kCVG = -852492,
                  kCVR = 1673527, kHalf = 1 << 19;

struct ChromaTerms {
    int32_t b, g, r;
};

inline ChromaTerms chroma_terms(int u, int v) {
    u -= 128, v -= 128;
    return {kHalf + kCUB * u, kHalf + kCVG * v + kCUG * u, kHalf + kCVR * v};
}

inline uint8_t yuv_sat(int32_t v) {
    v >>= 20;
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

inline void yuv_pixel(int y, const ChromaTerms& t, uint8_t* d) {
    int32_t yy = std::max(y - 16, 0) * kCY;
    d[0] = yuv_sat(yy + t.b);
    d[1] = yuv_sat(yy + t.g);
    d[2] = yuv_sat(yy + t.r);
}

// The vector steps work in 16-bit lanes on the sums split at bit 15, the
// high parts rounded: with y' = 2^15 yh + yl and t = 2^15 th + tl
// (-2^14 <= yl, tl < 2^14),
//   (y' + t) >> 20 == (yh + th - (yl + tl < 0)) >> 5,
// the test taken as 2 yl < -2 tl, whose sides are low halves of products
// (-2 tl saturated, which keeps the test as 2 yl is even). Every value fits
// int16: yh <= 8902, |th| <= 8242.
//
// A term c x with c = 2^15 k + m (0 <= m < 2^15, |x| <= 239) splits as
//   high k x + qrdmulh(x, m), doubled low part (2 m x) mod 2^16.
// y' is CY y with y = max(Y - 16, 0), and for 0 <= y <= 239 its rounded
// high part CY y / 2^15 is qrdmulh(47 y, 25969) (checked for every y; no
// other factor pair fits 16 bits). A chroma term has x = U - 128 or V - 128, and 2^19 adds
// 16 to th. G has two terms: their low parts are
// added (halved first, both are even) and rounded again, which moves th by
// -1, 0 or 1.
//
// Pixels go in even and odd lanes: eight chroma pairs serve the eight
// even and the eight odd pixels of 16 columns without being repeated.

// The multipliers as vectors, read from memory once per row pair so that
// the compiler keeps them as multiplies rather than shift-and-add chains.
struct YuvFactors {
    int16x8_t y_k, y_m, y_m2;       // CY: 47 and 25969, 2 CY mod 2^16
    int16x8_t b_m, b_m2;            // CUB (k = 64)
    int16x8_t r_k, r_m, r_m2;       // CVR
    int16x8_t gu_k, gu_m, gu_m2;    // CUG
    int16x8_t gv_k, gv_m, gv_m2;    // CVG
    uint8x16_t y_black;             // 16
    YuvFactors() {
        static const volatile int16_t k[14] = {47,   25969, 16252, 18874, -27788, 51,   2359,
                                               4718, -13,   15991, 31982, -27,    32244, -1048};
        int16x8_t* v[14] = {&y_k,  &y_m,  &y_m2,  &b_m,  &b_m2, &r_k, &r_m,
                            &r_m2, &gu_k, &gu_m, &gu_m2, &gv_k, &gv_m, &gv_m2};
        for (int i = 0; i < 14; ++i) *v[i] = vdupq_n_s16(k[i]);
        static const volatile uint8_t black = 16;
        y_black = vdupq_n_u8(black);
    }
};

// th and the saturated -2 tl of one channel for 8 chroma pairs.
struct ChannelTerms {
    int16x8_t hi, nlo;
};

struct ChromaVectors {
    ChannelTerms b, g, r;
};

inline int16x8_t neg_sat(int16x8_t x) { return vqsubq_s16(vdupq_n_s16(0), x); }

// u = U - 128, v = V - 128 of 8 pairs.
inline ChromaVectors chroma_vectors(const YuvFactors& f, int16x8_t u, int16x8_t v) {
    const int16x8_t c16 = vdupq_n_s16(16);
    ChromaVectors c;
    c.b = {vaddq_s16(vaddq_s16(vshlq_n_s16(u, 6), c16), vyn_qrdmulhq_s16_nomin(u, f.b_m)),
           neg_sat(vmulq_s16(u, f.b_m2))};
    c.r = {vaddq_s16(vmlaq_s16(c16, v, f.r_k), vyn_qrdmulhq_s16_nomin(v, f.r_m)),
           neg_sat(vmulq_s16(v, f.r_m2))};
    int16x8_t lo = vaddq_s16(vshrq_n_s16(vmulq_s16(u, f.gu_m2), 1),
                             vshrq_n_s16(vmulq_s16(v, f.gv_m2), 1));
    // rounded again: -1 below -2^14, +1 from 2^14 on
    int16x8_t carry = vsubq_s16(vreinterpretq_s16_u16(vcgtq_s16(vdupq_n_s16(-16384), lo)),
                                vreinterpretq_s16_u16(vcgtq_s16(lo, vdupq_n_s16(16383))));
    int16x8_t hi = vmlaq_s16(vmlaq_s16(c16, u, f.gu_k), v, f.gv_k);
    hi = vaddq_s16(hi, vaddq_s16(vyn_qrdmulhq_s16_nomin(u, f.gu_m),
                                 vyn_qrdmulhq_s16_nomin(v, f.gv_m)));
    c.g = {vaddq_s16(hi, carry), neg_sat(vshlq_n_s16(lo, 1))};
    return c;
}

// yh and 2 yl of 8 pixels.
struct Luma8 {
    int16x8_t hi, lo2;
};

inline Luma8 luma8(const YuvFactors& f, int16x8_t y) {
    return {vyn_qrdmulhq_s16_nomin(vmulq_s16(y, f.y_k), f.y_m), vmulq_s16(y, f.y_m2)};
}

// yh + th - (yl + tl < 0) of 8 pixels.
inline int16x8_t yuv_sum8(const Luma8& y, const ChannelTerms& t) {
    return vaddq_s16(vaddq_s16(y.hi, t.hi), vreinterpretq_s16_u16(vcgtq_s16(t.nlo, y.lo2)));
}

// sat(sum >> 5) of the even and the odd pixels: in pixel order on aarch64,
// the even ones then the odd ones elsewhere (the store puts them in place).
inline uint8x16_t yuv_channel(const Luma8& e, const Luma8& o, const ChannelTerms& t) {
    int16x8_t se = yuv_sum8(e, t), so = yuv_sum8(o, t);
#if defined(__aarch64__)
    return vqshrun_high_n_s16(vqshrun_n_s16(vzip1q_s16(se, so), 5), vzip2q_s16(se, so), 5);
#else
    return vyn_qmovun_s16_x2(vshrq_n_s16(se, 5), vshrq_n_s16(so, 5));
#endif
}

#if !defined(__aarch64__)
// 16 pixels as three planes of even then odd pixels -> 48 interleaved bytes
constexpr auto kStore3EvenOdd = make_block_shuffle<3, 3>(
        [](int b) { return 16 * (b % 3) + (b / 3) % 2 * 8 + b / 6; });
#endif

inline void yuv16(const YuvFactors& f, const uint8_t* ys, const ChromaVectors& c, uint8_t* d) {
    uint16x8_t y = vreinterpretq_u16_u8(vqsubq_u8(vld1q_u8(ys), f.y_black));
    const Luma8 e = luma8(f, vreinterpretq_s16_u16(vandq_u16(y, vdupq_n_u16(255))));
    const Luma8 o = luma8(f, vreinterpretq_s16_u16(vshrq_n_u16(y, 8)));
    const uint8x16_t b = yuv_channel(e, o, c.b), g = yuv_channel(e, o, c.g),
                     r = yuv_channel(e, o, c.r);
#if defined(__aarch64__)
    store_bgr16(d, b, g, r);
#else
    const uint8x16_t planes[3] = {b, g, r};
    shuffle_blocks(kStore3EvenOdd, planes, d);
#endif
}

// Two luma rows and their chroma row; v_first: V before U (NV21).
void yuv_rows(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* d0, uint8_t* d1,
              size_t cols, bool v_first) {
    size_t c = 0;
    const YuvFactors f;
    for (; c + 16 <= cols; c += 16) {
        uint16x8_t p = vreinterpretq_u16_u8(vld1q_u8(uv + c));
        const int16x8_t c128 = vdupq_n_s16(128);
        int16x8_t even = vsubq_s16(vreinterpretq_s16_u16(vandq_u16(p, vdupq_n_u16(255))), c128);
        int16x8_t odd = vsubq_s16(vreinterpretq_s16_u16(vshrq_n_u16(p, 8)), c128);
        ChromaVectors t = v_first ? chroma_vectors(f, odd, even) : chroma_vectors(f, even, odd);
        yuv16(f, y0 + c, t, d0 + c * 3);
        yuv16(f, y1 + c, t, d1 + c * 3);
    }
    for (; c < cols; c += 2) {
        int a = uv[c], b = uv[c + 1];
        ChromaTerms t = v_first ? chroma_terms(b, a) : chroma_terms(a, b);
        yuv_pixel(y0[c], t, d0 + c * 3);
        yuv_pixel(y0[c + 1], t, d0 + c * 3 + 3);
        yuv_pixel(y1[c], t, d1 + c * 3);
        yuv_pixel(y1[c + 1], t, d1 + c * 3 + 3);
    }
}

// ---- checks and dispatch ----

void check_gray(const PlaneView<uint8_t>& src, const PlaneView<uint8_t>& dst, uint32_t mode) {
    if (mode == 0) {
        dnn_assert(src.rows() == dst.rows());
        dnn_assert(src.cols() == dst.cols());
        dnn_assert(src.channels() == 3);
        dnn_assert(dst.channels() == 1);
        return;
    }
    dnn_assert(src.channels() == (mode == 6 ? 4u : 3u), "%s",
               mode == 6 ? "src.channels() == 4" : "src.channels() == 3");
    dnn_assert(dst.channels() == 1);
    dnn_assert(src.rows() == dst.rows());
    dnn_assert(src.cols() == dst.cols());
}

// The channel counts, then the geometry, as for the luma modes.
void check_same_size(const PlaneView<uint8_t>& src, const PlaneView<uint8_t>& dst, size_t sch) {
    static const char* const kSrcText[] = {nullptr, "src.channels() == 1", nullptr,
                                           "src.channels() == 3", "src.channels() == 4"};
    dnn_assert(src.channels() == sch, "%s", kSrcText[sch]);
    dnn_assert(dst.channels() == 3);
    dnn_assert(src.rows() == dst.rows());
    dnn_assert(src.cols() == dst.cols());
}

void check_yuv(const PlaneView<uint8_t>& src, const PlaneView<uint8_t>& dst) {
    dnn_assert(src.channels() == 1);
    dnn_assert(dst.channels() == 3);
    dnn_assert(src.rows() % 3 == 0);
    dnn_assert(src.cols() % 2 == 0);
    dnn_assert(dst.rows() == src.rows() / 3 * 2);
    dnn_assert(dst.cols() == src.cols());
}

bool is_built(uint32_t mode) {
    switch (mode) {
        case 0: case 3: case 4: case 5: case 6: case 7: case 8:
        case 10: case 13: case 16: case 19: case 25: case 27:
            return true;
        default:
            return false;
    }
}

void convert_image(const PlaneView<uint8_t>& s, const PlaneView<uint8_t>& d, uint32_t mode) {
    switch (mode) {
        case 0:
        case 6:
        case 8: {
            check_gray(s, d, mode);
            // mode 8 is the same sum with the channels reversed
            // (4899 p2 + 9617 p1 + 1868 p0), so it shares the vector path;
            // the weights come from memory so that the compiler keeps
            // them as multiplies rather than shift-and-add chains
            static const int16_t kWeights[2][2] = {{4899, 1868}, {1868, 4899}};
            const int16_t* w = kWeights[mode == 8];
            for (size_t r = 0; r < s.rows(); ++r)
                gray_row(s.ptr(r), d.ptr(r), s.cols(), s.channels(), w);
            return;
        }
        case 3:  // gray -> BGR
            check_same_size(s, d, 1);
            for (size_t r = 0; r < s.rows(); ++r) gray_to_bgr_row(s.ptr(r), d.ptr(r), s.cols());
            return;
        case 4:  // BGRA -> BGR
        case 5:  // RGBA -> BGR
            check_same_size(s, d, 4);
            for (size_t r = 0; r < s.rows(); ++r)
                drop_alpha_row(s.ptr(r), d.ptr(r), s.cols(), mode == 5);
            return;
        case 7:  // RGB -> BGR
            check_same_size(s, d, 3);
            for (size_t r = 0; r < s.rows(); ++r) swap_rb_row(s.ptr(r), d.ptr(r), s.cols());
            return;
        case 25:  // NV21 -> BGR
        case 27:  // NV12 -> BGR
            check_yuv(s, d);
            for (size_t r = 0; r < d.rows(); r += 2)
                yuv_rows(s.ptr(r), s.ptr(r + 1), s.ptr(d.rows() + r / 2), d.ptr(r),
                         d.ptr(r + 1), s.cols(), mode == 25);
            return;
        default:  // 10, 13, 16, 19: the Y plane
            for (size_t r = 0; r < d.rows(); ++r) std::memcpy(d.ptr(r), s.ptr(r), d.cols());
            return;
    }
}

void cvt_color_task(const TensorRef& src, const TensorRef& dst, uint32_t mode) {
    for (size_t i = 0; i < src.layout.shape[0]; ++i) {
        src.ptr<uint8_t>();
        dst.ptr<uint8_t>();
        convert_image(image_view<uint8_t>(src, i), image_view<uint8_t>(dst, i), mode);
    }
}

}  // namespace

void CvtColorImpl::exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) {
    check_exec(src.layout, dst.layout, workspace.size);
    // the kernels write dst row by row through its row stride, so a region
    // of a larger image (padded rows) is a destination too
    fallback::check_image_rows(src.layout, dst.layout);
    DType dd = dst.layout.dtype;
    if (!dd.valid() || (dd.enumv() != DTypeEnum::Uint8 && dd.enumv() != DTypeEnum::Float32))
        dnn_throw("Unsupported datatype of CvtColor optr.");
    uint32_t mode = param().mode;
    if (mode > 31) dnn_throw("Can not find property cvt_color operator.");
    if (dd.enumv() == DTypeEnum::Float32) fallback::raise_not_built("Float32 CvtColor");
    if (!is_built(mode)) fallback::raise_not_built(ssprintf("CvtColor mode %u", mode).c_str());
    TensorRef s = src, d = dst;
    fallback::dispatcher_of(handle())->dispatch([s, d, mode] { cvt_color_task(s, d, mode); });
}

}  // namespace arm_common
}  // namespace dnn
