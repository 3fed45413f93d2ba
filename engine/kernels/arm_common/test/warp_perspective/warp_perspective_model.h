#pragma once
// The perspective warp of the AArch64 handle written plainly: the tile map
// lane by lane (groups of four columns round halves away from zero, the
// tail to even), the bilinear samplers per pixel, and whole images made of
// them tile by tile. The NEON kernels must give these bits on every lane.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "arm_common/warp_perspective.h"
#include "fallback/interp_table.h"
#include "support/elemwise_tester.h"

namespace warp_model {

using dnn::aarch64::WarpPerspectiveTile;
using BMode = dnn::param::WarpPerspective::BorderMode;
using IMode = dnn::param::WarpPerspective::InterpolationMode;

inline int16_t sat16(int64_t v) { return int16_t(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); }

// One pixel of a tile map: the rounded position and what the sampler sees.
struct MapEntry {
    int32_t X, Y;
    int16_t sx, sy;
    uint16_t fraction;
    bool tie;  // a group column whose scaled X or Y is exactly k + 1/2
};

// Column j of row y of the tile, as the frame computes it.
inline MapEntry map_entry(const float* mf, const WarpPerspectiveTile& t, double K, size_t row,
                          size_t j) {
    double M[9];
    for (int k = 0; k < 9; ++k) M[k] = mf[k];
    const double x0 = double(t.x0), y = double(t.y0 + row);
    const double X0 = std::fma(M[1], y, M[0] * x0) + M[2];
    const double Y0 = std::fma(M[4], y, M[3] * x0) + M[5];
    const double W0 = std::fma(M[7], y, M[6] * x0) + M[8];
    const bool group = j < t.bw / 4 * 4;
    double W, Xn, Yn;
    if (group) {
        // lanes j, j + 1 of a group fused from their column, j + 2, j + 3
        // from those plus 2 m
        const double base = double(j - j % 4 + j % 2);
        W = std::fma(M[6], base, W0);
        Xn = std::fma(M[0], base, X0);
        Yn = std::fma(M[3], base, Y0);
        if (j % 4 >= 2) W += 2 * M[6], Xn += 2 * M[0], Yn += 2 * M[3];
    } else {
        W = std::fma(M[6], double(j), W0);
        Xn = std::fma(M[0], double(j), X0);
        Yn = std::fma(M[3], double(j), Y0);
    }
    const double s = W == 0 ? 0 : K / W;
    const double fX = Xn * s, fY = Yn * s;
    auto is_tie = [](double v) { return std::isfinite(v) && v - std::floor(v) == 0.5; };
    auto round = [&](double v) -> int32_t {
        const double lo = -2147483648.0, hi = 2147483647.0;
        if (group) return std::isnan(v) ? 0 : int32_t(std::round(std::clamp(v, lo, hi)));
        return std::isnan(v) ? INT32_MAX : int32_t(std::nearbyint(std::clamp(v, lo, hi)));
    };
    MapEntry e;
    e.X = round(fX);
    e.Y = round(fY);
    e.tie = group && (is_tie(fX) || is_tie(fY));
    if (K == 1) {
        e.sx = sat16(e.X), e.sy = sat16(e.Y), e.fraction = 0;
    } else {
        e.sx = sat16(e.X >> 5), e.sy = sat16(e.Y >> 5);
        e.fraction = uint16_t((e.Y & 31) * 32 + (e.X & 31));
    }
    return e;
}

struct Image {
    size_t rows, cols, ch;
    const void* data;  // packed rows
};

template <typename T>
T pixel(const Image& s, int64_t y, int64_t x, size_t k) {
    return static_cast<const T*>(s.data)[(size_t(y) * s.cols + size_t(x)) * s.ch + k];
}

// The four taps of (sx, sy) for channel k: clamped (REPLICATE) or the
// border value outside the image (CONSTANT).
template <typename T>
void taps(const Image& s, int sx, int sy, size_t k, BMode bm, T border, T* p) {
    const int64_t xs[2] = {sx, int64_t(sx) + 1}, ys[2] = {sy, int64_t(sy) + 1};
    for (int t = 0; t < 4; ++t) {
        int64_t y = ys[t / 2], x = xs[t % 2];
        if (bm == BMode::REPLICATE) {
            p[t] = pixel<T>(s, std::clamp<int64_t>(y, 0, int64_t(s.rows) - 1),
                            std::clamp<int64_t>(x, 0, int64_t(s.cols) - 1), k);
        } else {
            bool in = x >= 0 && y >= 0 && x < int64_t(s.cols) && y < int64_t(s.rows);
            p[t] = in ? pixel<T>(s, y, x, k) : border;
        }
    }
}

// Uint8: Q15 table weights, (sum + 16384) >> 15, saturated.
inline uint8_t sample_u8(const Image& s, const MapEntry& e, size_t k, BMode bm, uint8_t border) {
    const int16_t* w = static_cast<const int16_t*>(dnn::fallback::get_interpolation_table(
                               IMode::LINEAR, true)) +
                       (e.fraction & 0x3FF) * 4;
    uint8_t p[4];
    taps(s, e.sx, e.sy, k, bm, border, p);
    int v = (w[0] * p[0] + w[1] * p[1] + w[2] * p[2] + w[3] * p[3] + 16384) >> 15;
    return uint8_t(std::clamp(v, 0, 255));
}

// Float32: p01 w1, then fused + p00 w0, + p10 w2, + p11 w3; under
// CONSTANT a pixel with no tap inside is the border value itself.
inline float sample_f32(const Image& s, const MapEntry& e, size_t k, BMode bm, float border) {
    if (bm == BMode::CONSTANT && (e.sx >= int64_t(s.cols) || e.sx + 1 < 0 ||
                                  e.sy >= int64_t(s.rows) || e.sy + 1 < 0))
        return border;
    const float* w = static_cast<const float*>(
                             dnn::fallback::get_interpolation_table(IMode::LINEAR, false)) +
                     (e.fraction & 0x3FF) * 4;
    float p[4];
    taps(s, e.sx, e.sy, k, bm, border, p);
    float v = p[1] * w[1];
    v = std::fma(p[0], w[0], v);
    v = std::fma(p[2], w[2], v);
    return std::fma(p[3], w[3], v);
}

// The same weights in double precision, from the fractions themselves.
inline double sample_f64(const Image& s, const MapEntry& e, size_t k, BMode bm, float border) {
    const double tx = (e.fraction & 31) / 32.0, ty = (e.fraction >> 5) / 32.0;
    float p[4];
    taps(s, e.sx, e.sy, k, bm, border, p);
    return (1 - ty) * ((1 - tx) * p[0] + tx * p[1]) + ty * ((1 - tx) * p[2] + tx * p[3]);
}

// Every pixel of an oh x ow output image, tile by tile.
template <typename F>
void for_each_pixel(size_t oh, size_t ow, const float* m, double K, F&& f) {
    size_t tiles = dnn::aarch64::warp_perspective_tiles_per_image(oh, ow);
    for (size_t t = 0; t < tiles; ++t) {
        WarpPerspectiveTile tile = dnn::aarch64::warp_perspective_tile_at(oh, ow, t);
        for (size_t r = 0; r < tile.bh; ++r)
            for (size_t j = 0; j < tile.bw; ++j)
                f(tile.y0 + r, tile.x0 + j, map_entry(m, tile, K, r, j));
    }
}

// The bilinear warp of one image (rows x cols x ch of T, packed) into an
// oh x ow image.
template <typename T>
std::vector<T> warp_image(const Image& s, const float* m, size_t oh, size_t ow, BMode bm,
                          float border_value) {
    std::vector<T> d(oh * ow * s.ch);
    for_each_pixel(oh, ow, m, 32.0, [&](size_t y, size_t x, const MapEntry& e) {
        for (size_t k = 0; k < s.ch; ++k) {
            T v;
            if constexpr (std::is_same<T, float>::value)
                v = sample_f32(s, e, k, bm, border_value);
            else
                v = sample_u8(s, e, k, bm, dnn::fallback::image_value<uint8_t>(border_value));
            d[(y * ow + x) * s.ch + k] = v;
        }
    });
    return d;
}

}  // namespace warp_model
