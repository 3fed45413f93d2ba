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

// Eight pixels of the lookups; p1 is added before narrowing.
inline int16x8_t luma8_wide(const LumaWeights& k, uint16x8_t p02, uint16x8_t p1) {
    uint16x8_t p0 = vandq_u16(p02, vdupq_n_u16(0xFF)), p2 = vshrq_n_u16(p02, 8);
    int16x8_t t = luma_corr(k, vreinterpretq_s16_u16(vsubq_u16(p0, p1)),
                            vreinterpretq_s16_u16(vsubq_u16(p2, p1)));
    return vsraq_n_s16(vreinterpretq_s16_u16(p1), t, 8);
}

inline uint8x16_t luma16_bgr(const LumaWeights& k, const uint8_t* p) {
    const Deinterleave3& t = kDeinterleave3;
    const uint8x16_t b[3] = {vld1q_u8(p), vld1q_u8(p + 16), vld1q_u8(p + 32)};
    int16x8_t lo = luma8_wide(k, lookup(b, t.idx[0][0]), lookup(b, t.idx[1][0]));
    int16x8_t hi = luma8_wide(k, lookup(b + 1, t.idx[0][1]), lookup(b + 1, t.idx[1][1]));
    return vuzp1q_u8(vreinterpretq_u8_s16(lo), vreinterpretq_u8_s16(hi));
}
#endif

// w holds the weights of channels 0 and 2; channel 1 has the rest of 2^14.
void gray_row(const uint8_t* s, uint8_t* d, size_t cols, size_t sch, const int16_t* w) {
    size_t c = 0;
    const LumaWeights k(w);
    if (sch == 3) {
        for (; c + 16 <= cols; c += 16) vst1q_u8(d + c, luma16_bgr(k, s + c * 3));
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

// 16 pixels as three planes -> 48 interleaved bytes
constexpr auto kStore3 = make_block_shuffle<3, 3>([](int b) { return 16 * (b % 3) + b / 3; });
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

// 16 pixels given as their B, G and R planes.
inline void store_bgr16(uint8_t* d, uint8x16_t b, uint8x16_t g, uint8x16_t r) {
#if defined(__aarch64__)
    vst3q_u8(d, (uint8x16x3_t{{b, g, r}}));
#else
    const uint8x16_t planes[3] = {b, g, r};
    shuffle_blocks(kStore3, planes, d);
#endif
}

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

// The vector steps work in 16-bit lanes on the sums split at bit 15:
// with y' = 2^15 yh + yl and t = 2^15 th + tl (0 <= yl, tl < 2^15),
//   (y' + t) >> 20 == (yh + th + (yl + tl >= 2^15)) >> 5,
// and the carry is the lane test yl > 32767 - tl. Every value fits int16:
// yh <= 8902, |th| <= 8242.
//
// y' itself from 8-bit pieces of CY = 18 * 2^16 + 159 * 2^8 + 190: with
// p = 190 y, q = 159 y + (p >> 8),
//   yh = 36 y + (q >> 7),  yl = ((q << 8) | (p & 255)) & 32767,
// all products below 2^16.
struct Luma8 {
    int16x8_t hi, lo;
};

// The three factors as vectors. They are read from memory once per row
// pair so that the compiler keeps them as multiplies rather than
// shift-and-add chains.
struct LumaPieces {
    uint16x8_t p, q, h;
    LumaPieces() {
        static const volatile uint16_t k[3] = {190, 159, 36};
        p = vdupq_n_u16(k[0]), q = vdupq_n_u16(k[1]), h = vdupq_n_u16(k[2]);
    }
};

inline Luma8 luma8(const LumaPieces& k, uint16x8_t y) {
    uint16x8_t p = vmulq_u16(y, k.p);
    uint16x8_t q = vaddq_u16(vmulq_u16(y, k.q), vshrq_n_u16(p, 8));
    uint16x8_t hi = vaddq_u16(vmulq_u16(y, k.h), vshrq_n_u16(q, 7));
    uint16x8_t lo = vandq_u16(vorrq_u16(vshlq_n_u16(q, 8), vandq_u16(p, vdupq_n_u16(255))),
                              vdupq_n_u16(32767));
    return {vreinterpretq_s16_u16(hi), vreinterpretq_s16_u16(lo)};
}

// th and 32767 - tl of one channel for 16 pixels (8 chroma pairs, each
// repeated for the two pixels it covers), two vectors each.
struct ChannelTerms {
    int16x8_t hi[2], lo[2];
};

struct ChromaVectors {
    ChannelTerms b, g, r;
};

// The low 16-bit halves of eight int32 lanes (values that fit).
inline int16x8_t narrow16(int32x4_t a, int32x4_t b) {
    return vuzp1q_s16(vreinterpretq_s16_s32(a), vreinterpretq_s16_s32(b));
}

inline ChannelTerms channel_terms(int32x4_t lo4, int32x4_t hi4) {
    const int32x4_t m15 = vdupq_n_s32(32767);
    int16x8_t th = narrow16(vshrq_n_s32(lo4, 15), vshrq_n_s32(hi4, 15));
    // 32767 - (t & 32767) == ~t & 32767
    int16x8_t tl = narrow16(vbicq_s32(m15, lo4), vbicq_s32(m15, hi4));
    return {{vzip1q_s16(th, th), vzip2q_s16(th, th)}, {vzip1q_s16(tl, tl), vzip2q_s16(tl, tl)}};
}

// Sign-extended halves of eight int16 lanes, without half-width vectors.
inline int32x4_t widen_low(int16x8_t v) {
    return vshrq_n_s32(vreinterpretq_s32_s16(vzip1q_s16(vdupq_n_s16(0), v)), 16);
}
inline int32x4_t widen_high(int16x8_t v) {
    return vshrq_n_s32(vreinterpretq_s32_s16(vzip2q_s16(vdupq_n_s16(0), v)), 16);
}

// u and v: 8 chroma values each in the low bytes of 16-bit lanes.
inline ChromaVectors chroma_vectors(uint16x8_t u, uint16x8_t v) {
    int16x8_t uu = vsubq_s16(vreinterpretq_s16_u16(u), vdupq_n_s16(128));
    int16x8_t vv = vsubq_s16(vreinterpretq_s16_u16(v), vdupq_n_s16(128));
    const int32x4_t half = vdupq_n_s32(kHalf);
    int32x4_t u0 = widen_low(uu), u1 = widen_high(uu), v0 = widen_low(vv), v1 = widen_high(vv);
    ChromaVectors c;
    c.b = channel_terms(vmlaq_n_s32(half, u0, kCUB), vmlaq_n_s32(half, u1, kCUB));
    c.g = channel_terms(vmlaq_n_s32(vmlaq_n_s32(half, v0, kCVG), u0, kCUG),
                        vmlaq_n_s32(vmlaq_n_s32(half, v1, kCVG), u1, kCUG));
    c.r = channel_terms(vmlaq_n_s32(half, v0, kCVR), vmlaq_n_s32(half, v1, kCVR));
    return c;
}

// (yh + th + carry) of 8 pixels.
inline int16x8_t yuv_sum8(const Luma8& y, int16x8_t th, int16x8_t ntl) {
    return vsubq_s16(vaddq_s16(y.hi, th), vreinterpretq_s16_u16(vcgtq_s16(y.lo, ntl)));
}

// sat(sum >> 5) of 16 pixels.
inline uint8x16_t yuv_narrow(int16x8_t a, int16x8_t b) {
#if defined(__aarch64__)
    return vqshrun_high_n_s16(vqshrun_n_s16(a, 5), b, 5);
#else
    const int16x8_t zero = vdupq_n_s16(0), top = vdupq_n_s16(255);
    a = vminq_s16(vmaxq_s16(vshrq_n_s16(a, 5), zero), top);
    b = vminq_s16(vmaxq_s16(vshrq_n_s16(b, 5), zero), top);
    return vuzp1q_u8(vreinterpretq_u8_s16(a), vreinterpretq_u8_s16(b));
#endif
}

inline uint8x16_t yuv_channel(const Luma8 (&y)[2], const ChannelTerms& t) {
    return yuv_narrow(yuv_sum8(y[0], t.hi[0], t.lo[0]), yuv_sum8(y[1], t.hi[1], t.lo[1]));
}

inline void yuv16(const LumaPieces& k, const uint8_t* ys, const ChromaVectors& c, uint8_t* d) {
    uint8x16_t y = vqsubq_u8(vld1q_u8(ys), vdupq_n_u8(16));
    const uint8x16_t zero = vdupq_n_u8(0);
    const Luma8 l[2] = {luma8(k, vreinterpretq_u16_u8(vzip1q_u8(y, zero))),
                        luma8(k, vreinterpretq_u16_u8(vzip2q_u8(y, zero)))};
    store_bgr16(d, yuv_channel(l, c.b), yuv_channel(l, c.g), yuv_channel(l, c.r));
}

// Two luma rows and their chroma row; v_first: V before U (NV21).
void yuv_rows(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* d0, uint8_t* d1,
              size_t cols, bool v_first) {
    size_t c = 0;
    const uint16x8_t low = vdupq_n_u16(255);
    const LumaPieces k;
    for (; c + 16 <= cols; c += 16) {
        uint16x8_t p = vreinterpretq_u16_u8(vld1q_u8(uv + c));
        uint16x8_t even = vandq_u16(p, low), odd = vshrq_n_u16(p, 8);
        ChromaVectors t = v_first ? chroma_vectors(odd, even) : chroma_vectors(even, odd);
        yuv16(k, y0 + c, t, d0 + c * 3);
        yuv16(k, y1 + c, t, d1 + c * 3);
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
