// The affine and perspective warps of 8-bit one-channel NHWC images
// (bilinear, REPLICATE), their remap tile worker, and the perspective-warp
// routing.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "arm_common/image.h"
#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/image_common.h"
#include "fallback/interp_table.h"
#include "arm_common/neon.h"

namespace dnn {
namespace arm_common {

namespace {

using IMode = param::WarpAffine::InterpolationMode;
using BMode = param::WarpAffine::BorderMode;

constexpr int kAbBits = 10;  // map coordinates in 2^-10
constexpr int kTabBits = 5;  // sub-pixel positions kept
constexpr size_t kTilePixels = 4096;
constexpr size_t kPerspectivePixels = 1024;

int16_t sat_s16(int64_t v) {
    return static_cast<int16_t>(std::min<int64_t>(INT16_MAX, std::max<int64_t>(INT16_MIN, v)));
}

// round(v) to nearest even, clamped so that no conversion overflows; the
// clamp only touches coordinates that saturate the int16 map anyway.
int64_t round_clamped(double v) {
    const double lim = 4.0e15;
    if (!(v > -lim)) return static_cast<int64_t>(-lim);
    if (v > lim) return static_cast<int64_t>(lim);
    return static_cast<int64_t>(std::nearbyint(v));
}

// The border value toward zero as a byte, as the remap worker takes it
// (and does not read). Outside the int range, NaN included, the conversion
// would be undefined: such values give 0.
uint8_t border_byte(float v) {
    if (!(v > -2147483648.f && v < 2147483648.f)) return 0;
    return static_cast<uint8_t>(static_cast<int>(v));
}

// Inside pixels always land in 0..255 (weights that sum to 2^15); the test
// keeps the common case to one well-predicted branch.
uint8_t sat_u8(int32_t v) {
    if (static_cast<uint32_t>(v) <= 255u) return static_cast<uint8_t>(v);
    return v < 0 ? 0 : 255;
}

// Map of one tile row in 32-bit lanes, eight columns per step: X = X0 +
// adelta + 16 and Y likewise, which the caller has bounded below 2^31.
// sx, sy saturated to int16 and packed as the pair (sx, sy); alpha as
// ((Y >> 5) & 31) << 5 | ((X >> 5) & 31).
size_t map_row_vector(int32_t X0, int32_t Y0, const int32_t* adelta, const int32_t* bdelta,
                      size_t bw, int16_t* xy, uint16_t* alpha) {
    const int32x4_t x0 = vdupq_n_s32(X0), y0 = vdupq_n_s32(Y0);
    const int32x4_t lo = vdupq_n_s32(INT16_MIN), hi = vdupq_n_s32(INT16_MAX);
    const int32x4_t m31 = vdupq_n_s32(31);
    auto four = [&](size_t x, int16_t* pair) {
        int32x4_t X = vaddq_s32(x0, vld1q_s32(adelta + x));
        int32x4_t Y = vaddq_s32(y0, vld1q_s32(bdelta + x));
        int32x4_t sx = vminq_s32(vmaxq_s32(vshrq_n_s32(X, kAbBits), lo), hi);
        int32x4_t sy = vminq_s32(vmaxq_s32(vshrq_n_s32(Y, kAbBits), lo), hi);
        // little endian: the low half of each lane is the first of the pair
        int32x4_t packed = vorrq_s32(vandq_s32(sx, vdupq_n_s32(0xFFFF)), vshlq_n_s32(sy, 16));
        vst1q_s16(pair, vreinterpretq_s16_s32(packed));
        int32x4_t fx = vandq_s32(vshrq_n_s32(X, kTabBits), m31);
        int32x4_t fy = vandq_s32(vshrq_n_s32(Y, kTabBits), m31);
        return vreinterpretq_u16_s32(vorrq_s32(vshlq_n_s32(fy, kTabBits), fx));
    };
    size_t x = 0;
    for (; x + 8 <= bw; x += 8) {
        uint16x8_t a = vuzp1q_u16(four(x, xy + x * 2), four(x + 4, xy + x * 2 + 8));
        vst1q_u16(alpha + x, a);
    }
    return x;
}

struct WarpAffineTask {
    TensorRef src, dst;
    const float* mat;
    float border_value;
    size_t tiles;  // per image
    WarpTile tile;
    size_t tiles_x;

    void operator()(size_t t, size_t) const {
        size_t i = t / tiles, k = t - i * tiles;
        size_t H = dst.layout.shape[1], W = dst.layout.shape[2];
        size_t y0 = (k / tiles_x) * tile.bh, x0 = (k % tiles_x) * tile.bw;
        size_t bh = std::min(H - y0, tile.bh), bw = std::min(W - x0, tile.bw);
        const float* M = mat + i * 6;
        const int64_t half = 1 << (kAbBits - kTabBits - 1);  // 16
        // only the tile's columns are needed; the +16 is folded in here
        std::vector<int64_t> adelta(bw), bdelta(bw);
        int64_t amax = 0, bmax = 0;
        for (size_t xx = 0; xx < bw; ++xx) {
            double x = static_cast<double>(x0 + xx);
            adelta[xx] = round_clamped(static_cast<double>(M[0]) * x * (1 << kAbBits)) + half;
            bdelta[xx] = round_clamped(static_cast<double>(M[3]) * x * (1 << kAbBits)) + half;
            amax = std::max(amax, std::abs(adelta[xx]));
            bmax = std::max(bmax, std::abs(bdelta[xx]));
        }
        // rows whose sums all stay within 32 bits take the vector steps
        const int64_t lim = int64_t(1) << 30;
        const bool narrow = amax < lim && bmax < lim;
        std::vector<int32_t> adelta32(narrow ? bw : 0), bdelta32(narrow ? bw : 0);
        for (size_t xx = 0; narrow && xx < bw; ++xx) {
            adelta32[xx] = static_cast<int32_t>(adelta[xx]);
            bdelta32[xx] = static_cast<int32_t>(bdelta[xx]);
        }
        int16_t xy[kTilePixels * 2];
        uint16_t alpha[kTilePixels];
        for (size_t yy = 0; yy < bh; ++yy) {
            double y = static_cast<double>(y0 + yy);
            int64_t X0 = round_clamped(std::fma(double(M[1]), y, double(M[2])) * (1 << kAbBits));
            int64_t Y0 = round_clamped(std::fma(double(M[4]), y, double(M[5])) * (1 << kAbBits));
            int16_t* xyr = xy + yy * bw * 2;
            uint16_t* ar = alpha + yy * bw;
            size_t xx = 0;
            if (narrow && std::abs(X0) < lim && std::abs(Y0) < lim)
                xx = map_row_vector(static_cast<int32_t>(X0), static_cast<int32_t>(Y0),
                                    adelta32.data(), bdelta32.data(), bw, xyr, ar);
            for (; xx < bw; ++xx) {
                int64_t X = X0 + adelta[xx];
                int64_t Y = Y0 + bdelta[xx];
                xyr[xx * 2] = sat_s16(X >> kAbBits);
                xyr[xx * 2 + 1] = sat_s16(Y >> kAbBits);
                ar[xx] = static_cast<uint16_t>((((Y >> kTabBits) & 31) << kTabBits) |
                                               ((X >> kTabBits) & 31));
            }
        }
        PlaneView<uint8_t> s = image_view<uint8_t>(src, i);
        PlaneView<uint8_t> d = image_view<uint8_t>(dst, i);
        PlaneView<uint8_t> dt(bh, bw, d.channels(), d.step, d.data, y0 * d.step + x0 * d.channels());
        PlaneView<int16_t> xyv(bh, bw, 2, bw * 2, xy);
        PlaneView<uint16_t> av(bh, bw, 1, bw, alpha);
        uint8_t bv = border_byte(border_value);
        uint8_t border[3] = {bv, bv, bv};
        cv_warp_remap_tile(s, dt, xyv, av, border);
    }
};

// The neighbours (sx, sy), (sx + 1, sy), (sx, sy + 1), (sx + 1, sy + 1) of
// the pixel at p as the bytes s0 s1 s2 s3 of a word, lowest first (both
// targets are little endian).
inline void put_quad(uint32_t* word, const uint8_t* p, size_t step) {
    unsigned char* b = reinterpret_cast<unsigned char*>(word);
    std::memcpy(b, p, 2);
    std::memcpy(b + 2, p + step, 2);
}

// d[x] = sat((w0 s0 + w1 s1 + w2 s2 + w3 s3 + 16384) >> 15) with w = tab[a[x]]
// and the neighbours s0..s3 the bytes of word x of quad. Four pixels per
// lane group, one pixel per lane.
void weigh_row(const uint32_t* quad, const uint16_t* a, const int16_t* tab, int n,
               uint8_t* d) {
    const uint32x4_t m8 = vdupq_n_u32(0xFF);
    const int32x4_t round = vdupq_n_s32(16384), zero = vdupq_n_s32(0), top = vdupq_n_s32(255);
    auto four = [&](int x) {
        uint32x4_t g = vld1q_u32(quad + x);
        int32x4_t s0 = vreinterpretq_s32_u32(vandq_u32(g, m8));
        int32x4_t s1 = vreinterpretq_s32_u32(vandq_u32(vshrq_n_u32(g, 8), m8));
        int32x4_t s2 = vreinterpretq_s32_u32(vandq_u32(vshrq_n_u32(g, 16), m8));
        int32x4_t s3 = vreinterpretq_s32_u32(vshrq_n_u32(g, 24));
        int16x8_t w01 = vcombine_s16(vld1_s16(tab + a[x] * 4), vld1_s16(tab + a[x + 1] * 4));
        int16x8_t w23 = vcombine_s16(vld1_s16(tab + a[x + 2] * 4), vld1_s16(tab + a[x + 3] * 4));
        // lanes (w0, w2) and (w1, w3) of each pixel
        int32x4_t even = vreinterpretq_s32_s16(vuzp1q_s16(w01, w23));
        int32x4_t odd = vreinterpretq_s32_s16(vuzp2q_s16(w01, w23));
        int32x4_t r = vmlaq_s32(round, vshrq_n_s32(vshlq_n_s32(even, 16), 16), s0);
        r = vmlaq_s32(r, vshrq_n_s32(vshlq_n_s32(odd, 16), 16), s1);
        r = vmlaq_s32(r, vshrq_n_s32(even, 16), s2);
        r = vmlaq_s32(r, vshrq_n_s32(odd, 16), s3);
        r = vminq_s32(vmaxq_s32(vshrq_n_s32(r, 15), zero), top);
        return vreinterpretq_u16_s32(r);
    };
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        uint16x8_t lo = vuzp1q_u16(four(x), four(x + 4));
        uint16x8_t hi = vuzp1q_u16(four(x + 8), four(x + 12));
        vst1q_u8(d + x, vuzp1q_u8(vreinterpretq_u8_u16(lo), vreinterpretq_u8_u16(hi)));
    }
    for (; x < n; ++x) {
        const int16_t* w = tab + a[x] * 4;
        auto s = [&](int k) { return static_cast<int>((quad[x] >> (8 * k)) & 0xFF); };
        d[x] = sat_u8((w[0] * s(0) + w[1] * s(1) + w[2] * s(2) + w[3] * s(3) + 16384) >> 15);
    }
}

// round(v) to nearest even as an int, v first clamped to the int range;
// a NaN takes the upper end.
int32_t round_to_int(double v) {
    v = std::max(static_cast<double>(INT32_MIN), std::min(static_cast<double>(INT32_MAX), v));
    return static_cast<int32_t>(std::nearbyint(v));
}

#if defined(__aarch64__)
inline float64x2_t div_f64(float64x2_t a, float64x2_t b) { return vdivq_f64(a, b); }
#else
// SIMDe lacks the double division; lane by lane, which the compiler turns
// into one vector division.
inline float64x2_t div_f64(float64x2_t a, float64x2_t b) {
    double va[2], vb[2];
    vst1q_f64(va, a);
    vst1q_f64(vb, b);
    va[0] /= vb[0];
    va[1] /= vb[1];
    return vld1q_f64(va);
}
#endif

// Column x1 of a tile row of the perspective map (see the task below).
inline void perspective_pixel(double X0, double Y0, double W0, const double* M, size_t x,
                              int16_t* xy, uint16_t* alpha) {
    double x1 = static_cast<double>(x);
    double w = W0 + M[6] * x1;
    w = w != 0 ? (1 << kTabBits) / w : 0;
    int32_t X = round_to_int((X0 + M[0] * x1) * w);
    int32_t Y = round_to_int((Y0 + M[3] * x1) * w);
    xy[x * 2] = sat_s16(X >> kTabBits);
    xy[x * 2 + 1] = sat_s16(Y >> kTabBits);
    alpha[x] = static_cast<uint16_t>(((Y & 31) << kTabBits) | (X & 31));
}

// One tile row of the perspective map, eight columns per step in double
// lanes with the operations of perspective_pixel. When every product of a
// step lies within +-(2^31 - 1) the clamp has nothing to do, and adding
// 1.5 * 2^52 rounds to the nearest integer (ties to even) in the low
// 32 bits; any other step (NaN, far coordinates) is done per pixel.
void perspective_row(double X0, double Y0, double W0, const double* M, size_t bw, int16_t* xy,
                     uint16_t* alpha) {
    const float64x2_t x0 = vdupq_n_f64(X0), y0 = vdupq_n_f64(Y0), w0 = vdupq_n_f64(W0);
    const float64x2_t m0 = vdupq_n_f64(M[0]), m3 = vdupq_n_f64(M[3]), m6 = vdupq_n_f64(M[6]);
    const float64x2_t scale = vdupq_n_f64(1 << kTabBits), zero = vdupq_n_f64(0);
    const float64x2_t lim = vdupq_n_f64(INT32_MAX);
    const float64x2_t magic = vdupq_n_f64(6755399441055744.0);
    const int32x4_t slo = vdupq_n_s32(INT16_MIN), shi = vdupq_n_s32(INT16_MAX);
    const int32x4_t m31 = vdupq_n_s32(31), m16 = vdupq_n_s32(0xFFFF);
    const double first[2] = {0.0, 1.0};
    const float64x2_t step = vdupq_n_f64(2.0);
    size_t x = 0;
    for (; x + 8 <= bw; x += 8) {
        float64x2_t x1 = vaddq_f64(vld1q_f64(first), vdupq_n_f64(static_cast<double>(x)));
        uint64x2_t ok = vceqq_f64(zero, zero);
        int32x4_t Xs[4], Ys[4];
        for (int j = 0; j < 4; ++j, x1 = vaddq_f64(x1, step)) {
            float64x2_t w = vaddq_f64(w0, vmulq_f64(m6, x1));
            w = vbslq_f64(vceqq_f64(w, zero), zero, div_f64(scale, w));
            float64x2_t fx = vmulq_f64(vaddq_f64(x0, vmulq_f64(m0, x1)), w);
            float64x2_t fy = vmulq_f64(vaddq_f64(y0, vmulq_f64(m3, x1)), w);
            ok = vandq_u64(ok, vandq_u64(vcleq_f64(vabsq_f64(fx), lim),
                                         vcleq_f64(vabsq_f64(fy), lim)));
            Xs[j] = vreinterpretq_s32_f64(vaddq_f64(fx, magic));
            Ys[j] = vreinterpretq_s32_f64(vaddq_f64(fy, magic));
        }
        if ((vgetq_lane_u64(ok, 0) & vgetq_lane_u64(ok, 1)) != ~uint64_t(0)) {
            for (size_t k = x; k < x + 8; ++k) perspective_pixel(X0, Y0, W0, M, k, xy, alpha);
            continue;
        }
        uint16x8_t a[2];
        for (int h = 0; h < 2; ++h) {
            // the low halves of the 64-bit lanes
            int32x4_t X = vuzp1q_s32(Xs[2 * h], Xs[2 * h + 1]);
            int32x4_t Y = vuzp1q_s32(Ys[2 * h], Ys[2 * h + 1]);
            int32x4_t sx = vminq_s32(vmaxq_s32(vshrq_n_s32(X, kTabBits), slo), shi);
            int32x4_t sy = vminq_s32(vmaxq_s32(vshrq_n_s32(Y, kTabBits), slo), shi);
            // little endian: the low half of each lane is the first of the pair
            vst1q_s16(xy + (x + 4 * h) * 2,
                      vreinterpretq_s16_s32(vorrq_s32(vandq_s32(sx, m16), vshlq_n_s32(sy, 16))));
            a[h] = vreinterpretq_u16_s32(
                    vorrq_s32(vshlq_n_s32(vandq_s32(Y, m31), kTabBits), vandq_s32(X, m31)));
        }
        vst1q_u16(alpha + x, vuzp1q_u16(a[0], a[1]));
    }
    for (; x < bw; ++x) perspective_pixel(X0, Y0, W0, M, x, xy, alpha);
}

// One (image, tile) of the 8-bit one-channel perspective warp (bilinear,
// REPLICATE): the map in double precision, 2^-5 sub-pixel steps,
//   w = 32 / (W0 + m6 x1), or 0 where the divisor is 0,
//   X = round(clamp((X0 + m0 x1) w)), Y likewise,
// with X0, Y0, W0 taken at the tile's left column and x1 the offset from
// it, then the remap tile worker.
struct WarpPerspectiveTask {
    fallback::WarpPerspectiveKernParam p;
    size_t tiles;  // per image
    WarpTile tile;
    size_t tiles_x;

    void operator()(size_t t, size_t) const {
        size_t i = t / tiles, k = t - i * tiles;
        size_t s = fallback::warp_source_index(p, i);
        size_t y0 = (k / tiles_x) * tile.bh, x0 = (k % tiles_x) * tile.bw;
        size_t bh = std::min(p.oh - y0, tile.bh), bw = std::min(p.ow - x0, tile.bw);
        double M[9];
        for (int j = 0; j < 9; ++j) M[j] = static_cast<const float*>(p.mptr)[i * 9 + j];
        int16_t xy[kPerspectivePixels * 2];
        uint16_t alpha[kPerspectivePixels];
        const double x = static_cast<double>(x0);
        for (size_t yy = 0; yy < bh; ++yy) {
            double y = static_cast<double>(y0 + yy);
            double X0 = M[0] * x + M[1] * y + M[2];
            double Y0 = M[3] * x + M[4] * y + M[5];
            double W0 = M[6] * x + M[7] * y + M[8];
            perspective_row(X0, Y0, W0, M, bw, xy + yy * bw * 2, alpha + yy * bw);
        }
        const uint8_t* sp = static_cast<const uint8_t*>(p.sptr) + s * p.ih * p.iw;
        uint8_t* dp = static_cast<uint8_t*>(p.dptr) + i * p.oh * p.ow;
        PlaneView<uint8_t> sv(p.ih, p.iw, 1, p.iw, const_cast<uint8_t*>(sp));
        PlaneView<uint8_t> dt(bh, bw, 1, p.ow, dp, y0 * p.ow + x0);
        PlaneView<int16_t> xyv(bh, bw, 2, bw * 2, xy);
        PlaneView<uint16_t> av(bh, bw, 1, bw, alpha);
        uint8_t bv = border_byte(p.border_value);
        uint8_t border[3] = {bv, bv, bv};
        cv_warp_remap_tile(sv, dt, xyv, av, border);
    }
};

}  // namespace

WarpTile warp_perspective_tile(size_t h, size_t w) {
    size_t hm = std::min<size_t>(h, 16);
    size_t bw = hm ? std::min(w, kPerspectivePixels / hm) : 0;
    size_t bh = bw ? std::min(h, kPerspectivePixels / bw) : 0;
    return {bw, bh};
}

WarpTile warp_affine_tile(size_t h, size_t w) {
    size_t hm = std::min<size_t>(h, 32);
    size_t bw = hm ? std::min(w, kTilePixels / hm) : 0;
    size_t bh = bw ? std::min(h, kTilePixels / bw) : 0;
    return {bw, bh};
}

void cv_warp_remap_tile(const PlaneView<uint8_t>& src, const PlaneView<uint8_t>& dst,
                        const PlaneView<int16_t>& xy, const PlaneView<uint16_t>& alpha,
                        const uint8_t*) {
    const int16_t* tab = static_cast<const int16_t*>(
            fallback::get_interpolation_table(param::Remap::InterpolationMode::LINEAR, true));
    const int rows = static_cast<int>(dst.rows()), cols = static_cast<int>(dst.cols());
    if (rows == 0 || cols == 0) return;
    const int bc = std::min(cols, 16384 / std::min(rows, 128));
    const int br = std::min(rows, 16384 / bc);
    std::vector<uint16_t> abuf(static_cast<size_t>(br) * bc, 0);
    std::vector<uint32_t> quad(static_cast<size_t>(bc));
    // The int16 map reaches only 32768 columns and rows: extents beyond
    // 65536 are taken as 65536, which answers every test below the same
    // way and keeps the arithmetic in 32 bits for views of any size.
    const size_t kMapReach = size_t(1) << 16;
    const int sw = static_cast<int>(std::min(src.cols(), kMapReach));
    const int sh = static_cast<int>(std::min(src.rows(), kMapReach));
    const unsigned width1 = static_cast<unsigned>(std::max(sw - 1, 0));
    const unsigned height1 = static_cast<unsigned>(std::max(sh - 1, 0));
    // locals, so that the byte stores below do not make every read of the
    // view reload
    const uint8_t* const sbase = src.ptr(0);
    const size_t sstep = src.step;
    // int32 offsets sy * step + sx reach every inside pixel
    const bool vector_offsets = sstep <= size_t(INT32_MAX) / std::max<size_t>(src.rows(), 1);
    const uint32x4_t w1v = vdupq_n_u32(width1), h1v = vdupq_n_u32(height1);
    const int32x4_t stepv = vdupq_n_s32(static_cast<int32_t>(vector_offsets ? sstep : 0));
    for (int by = 0; by < rows; by += br) {
        for (int bx = 0; bx < cols; bx += bc) {
            int bh = std::min(br, rows - by), bw = std::min(bc, cols - bx);
            for (int y = 0; y < bh; ++y) {
                const uint16_t* a = alpha.ptr(size_t(by + y)) + bx;
                uint16_t* o = abuf.data() + size_t(y) * bw;
                for (int x = 0; x < bw; ++x) o[x] = a[x] & 0x3FF;
            }
            for (int y = 0; y < bh; ++y) {
                const int16_t* m = xy.ptr(size_t(by + y)) + size_t(bx) * 2;
                const uint16_t* a = abuf.data() + size_t(y) * bw;
                uint8_t* d = dst.ptr(size_t(by + y)) + bx;
                // First the four neighbours of every pixel, as the bytes
                // s0 s1 s2 s3 of one word; then the weighting in vectors.
                // Inside pixels are grouped by four where they can be, then
                // by runs, as are the border pixels; the result is the same.
                int x = 0;
                while (x < bw) {
                    // groups of four pixels all inside: the test and the
                    // offsets in vectors
                    for (; vector_offsets && x + 4 <= bw; x += 4) {
                        int32x4_t v = vreinterpretq_s32_s16(vld1q_s16(m + x * 2));
                        int32x4_t sx = vshrq_n_s32(vshlq_n_s32(v, 16), 16);
                        int32x4_t sy = vshrq_n_s32(v, 16);
                        uint64x2_t in = vreinterpretq_u64_u32(
                                vandq_u32(vcltq_u32(vreinterpretq_u32_s32(sx), w1v),
                                          vcltq_u32(vreinterpretq_u32_s32(sy), h1v)));
                        if ((vgetq_lane_u64(in, 0) & vgetq_lane_u64(in, 1)) != ~uint64_t(0))
                            break;
                        int32_t off[4];
                        vst1q_s32(off, vmlaq_s32(sx, sy, stepv));
                        for (int j = 0; j < 4; ++j) {
                            put_quad(&quad[x + j], sbase + off[j], sstep);
                        }
                    }
                    // a run of pixels whose four neighbours lie inside
                    for (; x < bw; ++x) {
                        int sx = m[x * 2], sy = m[x * 2 + 1];
                        if (!(unsigned(sx) < width1 && unsigned(sy) < height1)) break;
                        put_quad(&quad[x], sbase + size_t(sy) * sstep + sx, sstep);
                    }
                    // a run of border pixels, replicated
                    for (; x < bw; ++x) {
                        int sx = m[x * 2], sy = m[x * 2 + 1];
                        if (unsigned(sx) < width1 && unsigned(sy) < height1) break;
                        int x0 = std::min(std::max(sx, 0), sw - 1);
                        int x1 = std::min(std::max(sx + 1, 0), sw - 1);
                        int y0 = std::min(std::max(sy, 0), sh - 1);
                        int y1 = std::min(std::max(sy + 1, 0), sh - 1);
                        const uint8_t* r0 = sbase + size_t(y0) * sstep;
                        const uint8_t* r1 = sbase + size_t(y1) * sstep;
                        quad[x] = uint32_t(r0[x0]) | uint32_t(r0[x1]) << 8 |
                                  uint32_t(r1[x0]) << 16 | uint32_t(r1[x1]) << 24;
                    }
                }
                weigh_row(quad.data(), a, tab, bw, d);
            }
        }
    }
}

void WarpAffineImpl::exec(const TensorRef& src, const TensorRef& mat, const TensorRef& dst,
                          const Workspace& workspace) {
    check_forward_layouts(src.layout, mat.layout, dst.layout);
    size_t required_workspace_in_bytes = get_workspace_in_bytes(src.layout, mat.layout, dst.layout);
    dnn_assert(workspace.size >= required_workspace_in_bytes);
    const TensorLayout& s = src.layout;
    DType sd = s.dtype;
    bool image = param().format == param::WarpAffine::Format::NHWC && s.shape[3] >= 1 &&
                 s.shape[3] <= 3 && sd.valid() &&
                 (sd.enumv() == DTypeEnum::Float32 || sd.enumv() == DTypeEnum::Uint8) &&
                 static_cast<uint32_t>(param().imode) <= 4 && param().imode != IMode::AREA;
    if (!image) return fallback::WarpAffineImpl::exec(src, mat, dst, workspace);
    const size_t N = dst.layout.shape[0], H = dst.layout.shape[1], W = dst.layout.shape[2],
                 C = dst.layout.shape[3];
    WarpTile tile = warp_affine_tile(H, W);
    size_t divisor = std::min(tile.bw, tile.bh);
    dnn_assert(divisor > 0, "Impossible: internal error.");
    size_t ch = C;
    dnn_assert(ch == 1 || ch == 3 || ch == 2, "unsupported src channel: %zu, avaiable channel "
               "size: 1/2/3", ch);
    const float* mptr = mat.ptr<float>();
    BMode bm = param().border_mode;
    bool modes_in_range = static_cast<uint32_t>(bm) <= 4;
    DType dd = dst.layout.dtype;
    if (dd.enumv() != DTypeEnum::Uint8 && dd.enumv() != DTypeEnum::Float32)
        dnn_throw("Unsupported datatype of WarpAffine optr.");
    if (!modes_in_range) dnn_assert(0, "unsupport border mode for cv");
    bool built = dd.enumv() == DTypeEnum::Uint8 && param().imode == IMode::LINEAR &&
                 bm == BMode::REPLICATE && C == 1;
    // the combinations without a NEON kernel go to the portable warp
    if (!built) return fallback::WarpAffineImpl::exec(src, mat, dst, workspace);
    // the kernel addresses both images through their row stride only
    dnn_assert(src.layout.is_contiguous() && dst.layout.is_contiguous(), "%s",
               warp_affine_layouts_message(src.layout, mat.layout, dst.layout).c_str());
    size_t tiles_x = (W + tile.bw - 1) / tile.bw, tiles_y = (H + tile.bh - 1) / tile.bh;
    WarpAffineTask task{src, dst, mptr, param().border_value, tiles_x * tiles_y, tile, tiles_x};
    fallback::dispatcher_of(handle())->dispatch(task, N * task.tiles);
}

void WarpPerspectiveImpl::exec(const TensorRef& src, const TensorRef& mat,
                               const TensorRef& mat_idx, const TensorRef& dst,
                               const Workspace& workspace) {
    check_forward_layouts(src.layout, mat.layout, mat_idx.layout, dst.layout);
    size_t required_workspace_in_bytes =
            get_workspace_in_bytes(src.layout, mat.layout, mat_idx.layout, dst.layout);
    dnn_assert(workspace.size >= required_workspace_in_bytes);
    uint32_t f = static_cast<uint32_t>(param().format);
    bool listed = f == 0 || f == 1 || f == 3 || f == 12 || f == 13 || f == 14;
    if (!listed) dnn_assert(!mat_idx.layout.ndim, "mat_idx not supported for current format");
    // One case of the NHWC 1-3 channel Float32 / Uint8 images has a kernel
    // here: 8-bit, one channel, bilinear, REPLICATE, non-empty images. The
    // portable warp answers every other case.
    const TensorLayout& s = src.layout;
    using PMode = param::WarpPerspective::InterpolationMode;
    using PBorder = param::WarpPerspective::BorderMode;
    bool built = param().format == param::WarpPerspective::Format::NHWC && s.ndim == 4 &&
                 s.shape[3] == 1 && s.dtype.valid() && s.dtype.enumv() == DTypeEnum::Uint8 &&
                 param().imode == PMode::LINEAR && param().bmode == PBorder::REPLICATE &&
                 s.shape[1] > 0 && s.shape[2] > 0;
    if (!built) return fallback::WarpPerspectiveImpl::exec(src, mat, mat_idx, dst, workspace);
    fallback::WarpPerspectiveKernParam p =
            make_param(src, mat, mat_idx, dst, workspace, DTypeEnum::Float32);
    if (p.n_mat == 0 || p.oh == 0 || p.ow == 0) return;
    WarpTile tile = warp_perspective_tile(p.oh, p.ow);
    size_t tiles_x = (p.ow + tile.bw - 1) / tile.bw, tiles_y = (p.oh + tile.bh - 1) / tile.bh;
    WarpPerspectiveTask task{p, tiles_x * tiles_y, tile, tiles_x};
    fallback::dispatcher_of(handle())->dispatch(task, p.n_mat * task.tiles);
}

void register_image_creators() {
    register_creator(OprKind::CvtColor, [](Handle* h) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<CvtColorImpl>(h);
    });
    register_creator(OprKind::Resize, [](Handle* h) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<ResizeImpl>(h);
    });
    register_creator(OprKind::WarpAffine, [](Handle* h) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<WarpAffineImpl>(h);
    });
    register_creator(OprKind::WarpPerspective, [](Handle* h) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<WarpPerspectiveImpl>(h);
    });
}

}  // namespace arm_common
}  // namespace dnn
