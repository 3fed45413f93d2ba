// Float32 bilinear sampling of a perspective-warp tile. Each row is walked
// as runs of inside pixels, whose four taps are read directly, and border
// pixels, whose taps go through the border mode; both give the same value.
#include "bilinear.h"

#include <algorithm>
#include <cmath>

#include "arm_common/neon.h"
#include "fallback/interp_table.h"

namespace dnn {
namespace aarch64 {

namespace {

using BMode = param::WarpPerspective::BorderMode;
using arm_common::PlaneView;

struct Taps {
    const float *p00, *p01, *p10, *p11;
};

template <size_t C>
inline void weigh(const Taps& t, const float* w, float* d) {
    for (size_t k = 0; k < C; ++k) {
        float v = t.p01[k] * w[1];
        v = std::fma(t.p00[k], w[0], v);
        v = std::fma(t.p10[k], w[2], v);
        d[k] = std::fma(t.p11[k], w[3], v);
    }
}

template <size_t C, BMode bmode>
struct Source {
    const float* base;
    size_t step;
    int64_t cols, rows;
    // inside means sx below width1 and sy below height1, compared unsigned;
    // the int16 map reaches no further than 32767, so larger extents need
    // not be exact here
    uint32_t width1, height1;
    float border[C];

    Source(const PlaneView<float>& src, float border_value)
            : base(src.ptr(0)), step(src.step), cols(static_cast<int64_t>(src.cols())),
              rows(static_cast<int64_t>(src.rows())) {
        const int64_t reach = int64_t(1) << 16;
        width1 = static_cast<uint32_t>(std::min(cols, reach) - 1);
        height1 = static_cast<uint32_t>(std::min(rows, reach) - 1);
        std::fill(border, border + C, border_value);
    }

    bool inside(int sx, int sy) const {
        return static_cast<uint32_t>(sx) < width1 && static_cast<uint32_t>(sy) < height1;
    }

    const float* at(int64_t y, int64_t x) const {
        return base + static_cast<size_t>(y) * step + static_cast<size_t>(x) * C;
    }

    Taps inner(int sx, int sy) const {
        const float* p = at(sy, sx);
        return {p, p + C, p + step, p + step + C};
    }

    // A tap through the border mode: clamped, or the border value.
    const float* tap(int64_t y, int64_t x) const {
        if (bmode == BMode::REPLICATE)
            return at(std::min(std::max<int64_t>(y, 0), rows - 1),
                      std::min(std::max<int64_t>(x, 0), cols - 1));
        if (x < 0 || x >= cols || y < 0 || y >= rows) return border;
        return at(y, x);
    }

    Taps outer(int sx, int sy) const {
        const int64_t x = sx, y = sy;
        return {tap(y, x), tap(y, x + 1), tap(y + 1, x), tap(y + 1, x + 1)};
    }

    // CONSTANT: none of the four taps inside; such a pixel is the border
    // value itself, as OpenCV makes it (weighing it would turn an infinite
    // border into NaN through the zero weights)
    bool beyond(int sx, int sy) const {
        return bmode == BMode::CONSTANT &&
               (sx >= cols || int64_t(sx) + 1 < 0 || sy >= rows || int64_t(sy) + 1 < 0);
    }
};

// Inside pixels j.. of a one-channel row four at a time, while all four
// are inside: the same products and fused sums per lane. Returns the first
// pixel left.
template <BMode bmode>
size_t weigh_inside_by_four(const Source<1, bmode>& s, const int16_t* m, const uint16_t* a,
                            const float* tab, size_t j, size_t bw, float* d) {
    const uint32x4_t width1 = vdupq_n_u32(s.width1), height1 = vdupq_n_u32(s.height1);
    for (; j + 4 <= bw; j += 4) {
        int32x4_t v = vreinterpretq_s32_s16(vld1q_s16(m + 2 * j));
        int32x4_t sx = vshrq_n_s32(vshlq_n_s32(v, 16), 16), sy = vshrq_n_s32(v, 16);
        uint32x4_t in = vandq_u32(vcltq_u32(vreinterpretq_u32_s32(sx), width1),
                                  vcltq_u32(vreinterpretq_u32_s32(sy), height1));
        if (vminvq_u32(in) == 0) break;
        float32x4_t top[2], bottom[2], w[4];
        for (int k = 0; k < 4; ++k) {
            const float* p = s.at(m[2 * (j + k) + 1], m[2 * (j + k)]);
            float32x2_t t = vld1_f32(p), b = vld1_f32(p + s.step);
            // pixels 0, 1 in the first register, 2, 3 in the second
            top[k / 2] = k % 2 ? vcombine_f32(vget_low_f32(top[k / 2]), t) : vcombine_f32(t, t);
            bottom[k / 2] = k % 2 ? vcombine_f32(vget_low_f32(bottom[k / 2]), b)
                                  : vcombine_f32(b, b);
            w[k] = vld1q_f32(tab + (a[j + k] & 0x3FF) * 4);
        }
        float32x4_t p00 = vuzp1q_f32(top[0], top[1]), p01 = vuzp2q_f32(top[0], top[1]);
        float32x4_t p10 = vuzp1q_f32(bottom[0], bottom[1]), p11 = vuzp2q_f32(bottom[0], bottom[1]);
        // the four table entries transposed: weight k of each pixel
        float32x4_t t0 = vtrn1q_f32(w[0], w[1]), t1 = vtrn2q_f32(w[0], w[1]);
        float32x4_t t2 = vtrn1q_f32(w[2], w[3]), t3 = vtrn2q_f32(w[2], w[3]);
        auto low = [](float32x4_t x, float32x4_t y) {
            return vreinterpretq_f32_f64(
                    vzip1q_f64(vreinterpretq_f64_f32(x), vreinterpretq_f64_f32(y)));
        };
        auto high = [](float32x4_t x, float32x4_t y) {
            return vreinterpretq_f32_f64(
                    vzip2q_f64(vreinterpretq_f64_f32(x), vreinterpretq_f64_f32(y)));
        };
        float32x4_t w0 = low(t0, t2), w1 = low(t1, t3), w2 = high(t0, t2), w3 = high(t1, t3);
        float32x4_t r = vmulq_f32(p01, w1);
        r = vfmaq_f32(r, p00, w0);
        r = vfmaq_f32(r, p10, w2);
        r = vfmaq_f32(r, p11, w3);
        vst1q_f32(d + j, r);
    }
    return j;
}

}  // namespace

template <size_t C, BMode bmode>
void sample_bilinear_f32(const PlaneView<float>& src, const PlaneView<float>& dst,
                         const int16_t* xy, const uint16_t* fraction, float border) {
    const float* tab = static_cast<const float*>(
            fallback::get_interpolation_table(param::Remap::InterpolationMode::LINEAR, false));
    const Source<C, bmode> s(src, border);
    const size_t bw = dst.cols();
    for (size_t r = 0; r < dst.rows(); ++r) {
        const int16_t* m = xy + r * bw * 2;
        const uint16_t* a = fraction + r * bw;
        float* d = dst.ptr(r);
        size_t j = 0;
        while (j < bw) {
            if constexpr (C == 1) j = weigh_inside_by_four(s, m, a, tab, j, bw, d);
            for (; j < bw && s.inside(m[2 * j], m[2 * j + 1]); ++j)
                weigh<C>(s.inner(m[2 * j], m[2 * j + 1]), tab + (a[j] & 0x3FF) * 4, d + j * C);
            for (; j < bw && !s.inside(m[2 * j], m[2 * j + 1]); ++j) {
                if (s.beyond(m[2 * j], m[2 * j + 1])) std::copy(s.border, s.border + C, d + j * C);
                else weigh<C>(s.outer(m[2 * j], m[2 * j + 1]), tab + (a[j] & 0x3FF) * 4, d + j * C);
            }
        }
    }
}

#define INSTANTIATE(C, B)                                                                    \
    template void sample_bilinear_f32<C, BMode::B>(const PlaneView<float>&,                  \
                                                   const PlaneView<float>&, const int16_t*,  \
                                                   const uint16_t*, float);
INSTANTIATE(1, REPLICATE)
INSTANTIATE(2, REPLICATE)
INSTANTIATE(3, REPLICATE)
INSTANTIATE(1, CONSTANT)
INSTANTIATE(2, CONSTANT)
INSTANTIATE(3, CONSTANT)
#undef INSTANTIATE

}  // namespace aarch64
}  // namespace dnn
