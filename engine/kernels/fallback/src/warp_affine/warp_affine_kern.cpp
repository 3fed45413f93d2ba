// The portable affine warp of NHWC Uint8 and Float32 images, with the
// arithmetic of OpenCV 4.6's cv::warpAffine(WARP_INVERSE_MAP): the map in
// 2^-10 pixel units, 1/32-pixel LINEAR tables, and its border rules.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "fallback/interp_table.h"
#include "fallback/warp_affine.h"
#include "fallback/warp_perspective.h"

namespace dnn {
namespace fallback {

namespace {

using IMode = param::WarpAffine::InterpolationMode;
using BMode = param::WarpAffine::BorderMode;

// Saturates instead of wrapping, so a far-off coordinate such as 40000 becomes 32767 and stays on
// its own side of the image. It also leaves room for the sx + 1 and sy + 1 taken later in int.
int16_t sat_s16(int64_t v) {
    return static_cast<int16_t>(std::min<int64_t>(INT16_MAX, std::max<int64_t>(INT16_MIN, v)));
}

// The taps of the 2 x 2 neighbourhood weighted by one table block.
uint8_t weigh(const uint8_t* const* v, const int16_t* w) {
    // Weights are fixed point with 15 fractional bits, and adding 1 << 14 rounds to nearest. Taps
    // 10, 20, 30, 42 with 8192 each sum to 835584; adding 16384 and shifting gives 26 for the
    // exact 25.5.
    int sum = w[0] * v[0][0] + w[1] * v[1][0] + w[2] * v[2][0] + w[3] * v[3][0];
    sum = (sum + (1 << 14)) >> 15;
    return static_cast<uint8_t>(std::min(std::max(sum, 0), 255));
}

float weigh(const float* const* v, const float* w) {
    return v[0][0] * w[0] + v[1][0] * w[1] + v[2][0] * w[2] + v[3][0] * w[3];
}

// Must agree with the flag passed in linear_table: the table comes back untyped, so a mismatch
// would read int16_t weights as floats or the reverse.
template <typename T>
using Weight = typename std::conditional<std::is_same<T, uint8_t>::value, int16_t, float>::type;

template <typename T>
const Weight<T>* linear_table() {
    return static_cast<const Weight<T>*>(get_interpolation_table(
            param::Remap::InterpolationMode::LINEAR, std::is_same<T, uint8_t>::value));
}

template <typename T>
struct RowSampler {
    // Held by reference, so the sampler must not outlive the plane it was built from.
    const ImagePlane<const T>& src;
    BMode bmode;
    T cval;  // every outside tap of every channel reads it
    int64_t sw, sh;  // source columns and rows

    // index along an axis of n samples, or -1 for the border value
    int64_t place(int64_t p, int64_t n) const {
        if (p >= 0 && p < n) return p;
        return warp_border_index(p, n, bmode);
    }

    // channel 0 of the pixel (r, c); null for the border value
    const T* pixel(int64_t r, int64_t c) const {
        if (r < 0 || c < 0) return nullptr;
        return src.row(static_cast<size_t>(r)) + static_cast<size_t>(c) * src.channels;
    }

    // A negative v wraps to a huge unsigned value, so one comparison covers both ends. Clamping n
    // does the same job for the limit: with an empty source sw - 1 is -1, which unclamped would
    // accept every coordinate.
    static bool below(int64_t v, int64_t n) {
        return static_cast<uint64_t>(v) < static_cast<uint64_t>(std::max<int64_t>(n, 0));
    }

    // Taps are ordered top left, top right, bottom left, bottom right, and the weight blocks are
    // applied in that order. The fast path needs all four inside, so with 640 columns it ends at
    // sx = 638; at 639 the right-hand taps go through the border rules.
    void linear(int sx, int sy, const Weight<T>* w, T* d) const {
        const size_t C = src.channels;
        const T* v[4];
        if (below(sx, sw - 1) && below(sy, sh - 1)) {
            v[0] = pixel(sy, sx), v[1] = v[0] + C;
            v[2] = pixel(sy + 1, sx), v[3] = v[2] + C;
        } else {
            // One outside tap is enough to leave the destination pixel as it was.
            if (bmode == BMode::TRANSPARENT) return;
            // Applies only when the whole neighbourhood is outside. At sx = -1 the right-hand taps
            // still hit column 0, so that pixel is blended with the border value, not filled.
            if (bmode == BMode::CONSTANT &&
                (sx >= sw || sx + 1 < 0 || sy >= sh || sy + 1 < 0)) {
                std::fill(d, d + C, cval);
                return;
            }
            int64_t x0 = place(sx, sw), x1 = place(sx + 1, sw);
            int64_t y0 = place(sy, sh), y1 = place(sy + 1, sh);
            v[0] = pixel(y0, x0), v[1] = pixel(y0, x1), v[2] = pixel(y1, x0), v[3] = pixel(y1, x1);
        }
        for (size_t k = 0; k < C; ++k) {
            const T* vk[4];
            for (int t = 0; t < 4; ++t) vk[t] = v[t] ? v[t] + k : &cval;
            d[k] = weigh(vk, w);
        }
    }

    void nearest(int sx, int sy, T* d) const {
        const size_t C = src.channels;
        const T* v = nullptr;
        if (below(sx, sw) && below(sy, sh)) {
            v = pixel(sy, sx);
        } else if (bmode == BMode::TRANSPARENT) {
            return;
        } else if (bmode != BMode::CONSTANT) {
            v = pixel(place(sy, sh), place(sx, sw));
        }
        // A null v here means the border value: CONSTANT leaves it unset, and a placed index of -1
        // also yields null.
        if (v) std::copy(v, v + C, d);
        else std::fill(d, d + C, cval);
    }
};

}  // namespace

// Half of the step that the later shift drops, so the shift rounds to nearest. With 10 fractional
// bits that is 512, half a pixel, for NEAREST and 16, half of 1/32 pixel, otherwise.
int64_t warp_round_offset(IMode imode) {
    return imode == IMode::NEAREST ? 1 << (kWarpAbBits - 1) : 1 << (kWarpAbBits - 5 - 1);
}

uint8_t warp_border_byte(float v) { return image_value<uint8_t>(v, true); }

template <typename T>
void warp_affine_row(const ImagePlane<const T>& src, const ImagePlane<T>& dst, const float* M,
                     size_t y, IMode imode, BMode bmode, float border_value) {
    RowSampler<T> s{src, bmode, image_value<T>(border_value, true),
                    static_cast<int64_t>(src.cols), static_cast<int64_t>(src.rows)};
    // The null table doubles as the mode switch: anything but LINEAR is sampled as nearest, so
    // other modes have to be turned away before this call.
    const Weight<T>* tab = imode == IMode::LINEAR ? linear_table<T>() : nullptr;
    const int64_t off = warp_round_offset(imode);
    int64_t X0, Y0;
    affine_row_terms(M, y, &X0, &Y0);
    T* d = dst.row(y);
    const size_t C = dst.channels;
    for (size_t x = 0; x < dst.cols; ++x) {
        int64_t a, b;
        affine_column_terms(M, x, &a, &b);
        int64_t X = X0 + a + off, Y = Y0 + b + off;
        int sx = sat_s16(X >> kWarpAbBits), sy = sat_s16(Y >> kWarpAbBits);
        if (!tab) {
            s.nearest(sx, sy, d + x * C);
            continue;
        }
        // Bits 5 to 9 of each coordinate are its position in 1/32 pixel, with y selecting the
        // coarse step. X = 1300 and Y = 2560 give pixel (1, 2) with fractions 8 and 16, so alpha
        // is 16 * 32 + 8 = 520 and the four weights start at entry 2080.
        int alpha = static_cast<int>((((Y >> 5) & 31) << 5) | ((X >> 5) & 31));
        s.linear(sx, sy, tab + alpha * 4, d + x * C);
    }
}

// The template body is visible only in this source file, so the element types used by the row
// tasks are instantiated here; another type would fail to link.
template void warp_affine_row<uint8_t>(const ImagePlane<const uint8_t>&,
                                       const ImagePlane<uint8_t>&, const float*, size_t, IMode,
                                       BMode, float);
template void warp_affine_row<float>(const ImagePlane<const float>&, const ImagePlane<float>&,
                                     const float*, size_t, IMode, BMode, float);

}  // namespace fallback
}  // namespace dnn
