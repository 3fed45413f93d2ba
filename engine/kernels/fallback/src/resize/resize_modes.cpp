// NEAREST, AREA and CUBIC resize of Uint8 and Float32 NHWC images with the
// arithmetic of OpenCV 4.6's cv::resize, which the image callers rely on
// beside the bilinear rule. 8-bit results are bit for bit, including the
// places where OpenCV's vector steps round differently from its scalar
// ones; Float32 keeps OpenCV's order of operations.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "fallback/image_common.h"
#include "fallback/interp_table.h"
#include "fallback/resize.h"

namespace dnn {
namespace fallback {

namespace {

using IMode = param::Resize::InterpolationMode;

constexpr float kCoefScale = 2048.f;  // 8-bit weights in 2^-11

// out / in and its reciprocal in double: every mode starts from these.
struct AxisScale {
    double inv, scale;
    AxisScale(size_t in, size_t out)
            : inv(static_cast<double>(out) / static_cast<double>(in)), scale(1.0 / inv) {}
};

// ---- NEAREST: floor(i * in / out), the last sample past the end ----

std::vector<size_t> nearest_table(size_t in, size_t out) {
    AxisScale s(in, out);
    std::vector<size_t> t(out);
    for (size_t i = 0; i < out; ++i)
        t[i] = std::min(static_cast<size_t>(std::floor(static_cast<double>(i) * s.scale)), in - 1);
    return t;
}

template <typename T>
void resize_nearest(const ImagePlane<const T>& src, const ImagePlane<T>& dst) {
    std::vector<size_t> xs = nearest_table(src.cols, dst.cols),
                        ys = nearest_table(src.rows, dst.rows);
    const size_t ch = src.channels;
    for (size_t y = 0; y < dst.rows; ++y) {
        const T* s = src.row(ys[y]);
        T* d = dst.row(y);
        if (ch == 1) {
            for (size_t x = 0; x < dst.cols; ++x) d[x] = s[xs[x]];
            continue;
        }
        for (size_t x = 0; x < dst.cols; ++x)
            for (size_t k = 0; k < ch; ++k) d[x * ch + k] = s[xs[x] * ch + k];
    }
}

// ---- separable filters: CUBIC, and AREA when an axis grows ----

// Per output index, `taps` source samples (clamped into the axis) and their
// weights, in float and in 2^-11.
struct FilterAxis {
    size_t taps = 0;
    std::vector<size_t> index;
    std::vector<float> coef;
    std::vector<int16_t> fixed;
};

// CUBIC: f = (i + 0.5) * scale - 0.5 in double, narrowed to float, taps
// floor(f) - 1 .. floor(f) + 2. AREA on a growing axis is a two-tap filter
// whose fraction is what is left of the output cell past the last whole
// source sample: (i + 1) - (s + 1) * out / in for s = floor(i * scale).
// Only the column axis moves a cell past the last sample onto that sample.
FilterAxis filter_axis(size_t in, size_t out, bool cubic, bool columns) {
    AxisScale sc(in, out);
    FilterAxis a;
    a.taps = cubic ? 4 : 2;
    const int last = static_cast<int>(in) - 1;
    for (size_t i = 0; i < out; ++i) {
        double di = static_cast<double>(i);
        int s;
        float f, c[4];
        if (cubic) {
            f = static_cast<float>((di + 0.5) * sc.scale - 0.5);
            s = static_cast<int>(std::floor(f));
            f -= static_cast<float>(s);
            cubic_coeffs(f, c);
            s -= 1;
        } else {
            s = static_cast<int>(std::floor(di * sc.scale));
            f = static_cast<float>((di + 1) - (s + 1) * sc.inv);
            f = f <= 0 ? 0.f : f - std::floor(f);
            if (columns && s >= last) s = last, f = 0.f;
            c[0] = 1.f - f;
            c[1] = f;
        }
        for (size_t t = 0; t < a.taps; ++t) {
            int at = std::min(std::max(s + static_cast<int>(t), 0), last);
            a.index.push_back(static_cast<size_t>(at));
            a.coef.push_back(c[t]);
            a.fixed.push_back(saturate_s16(c[t] * kCoefScale));
        }
    }
    return a;
}

// One source row filtered along the columns: int32 sums of the 2^-11
// weights for 8-bit images, float sums in tap order for Float32.
void filter_row(const uint8_t* s, const FilterAxis& a, size_t ch, int32_t* out) {
    const size_t n = a.index.size() / a.taps;
    for (size_t x = 0; x < n; ++x) {
        const size_t* idx = &a.index[x * a.taps];
        const int16_t* w = &a.fixed[x * a.taps];
        for (size_t k = 0; k < ch; ++k) {
            int32_t v = 0;
            for (size_t t = 0; t < a.taps; ++t) v += s[idx[t] * ch + k] * w[t];
            out[x * ch + k] = v;
        }
    }
}

void filter_row(const float* s, const FilterAxis& a, size_t ch, float* out) {
    const size_t n = a.index.size() / a.taps;
    for (size_t x = 0; x < n; ++x) {
        const size_t* idx = &a.index[x * a.taps];
        const float* w = &a.coef[x * a.taps];
        for (size_t k = 0; k < ch; ++k) {
            float v = s[idx[0] * ch + k] * w[0];
            for (size_t t = 1; t < a.taps; ++t) v = v + s[idx[t] * ch + k] * w[t];
            out[x * ch + k] = v;
        }
    }
}

// The column pass of one output row from the `taps` filtered rows r with
// row weights of entry y. OpenCV narrows its 8-bit CUBIC sums through float
// in eight-value vector steps and in integers for the rest of the row, and
// its 8-bit two-tap sums in truncating 16-bit halves everywhere; its Float32
// CUBIC adds the taps innermost first in four-value steps.
void combine_rows(const int32_t* const* r, const FilterAxis& a, size_t y, size_t n,
                  uint8_t* d) {
    const int16_t* b = &a.fixed[y * a.taps];
    if (a.taps == 2) {
        for (size_t x = 0; x < n; ++x) {
            int32_t v = ((b[0] * (r[0][x] >> 4)) >> 16) + ((b[1] * (r[1][x] >> 4)) >> 16);
            d[x] = static_cast<uint8_t>(std::min((v + 2) >> 2, 255));
        }
        return;
    }
    const float q = 1.f / (kCoefScale * kCoefScale);
    const float f0 = b[0] * q, f1 = b[1] * q, f2 = b[2] * q, f3 = b[3] * q;
    const size_t vec = n / 8 * 8;
    size_t x = 0;
    for (; x < vec; ++x) {
        float v = static_cast<float>(r[0][x]) * f0 +
                  (static_cast<float>(r[1][x]) * f1 +
                   (static_cast<float>(r[2][x]) * f2 + static_cast<float>(r[3][x]) * f3));
        d[x] = image_value<uint8_t>(v);
    }
    for (; x < n; ++x) {
        int64_t v = int64_t(r[0][x]) * b[0] + int64_t(r[1][x]) * b[1] +
                    int64_t(r[2][x]) * b[2] + int64_t(r[3][x]) * b[3];
        v = (v + (1 << 21)) >> 22;
        d[x] = static_cast<uint8_t>(std::min<int64_t>(std::max<int64_t>(v, 0), 255));
    }
}

void combine_rows(const float* const* r, const FilterAxis& a, size_t y, size_t n, float* d) {
    const float* b = &a.coef[y * a.taps];
    if (a.taps == 2) {
        for (size_t x = 0; x < n; ++x) d[x] = r[0][x] * b[0] + r[1][x] * b[1];
        return;
    }
    const size_t vec = n / 4 * 4;
    size_t x = 0;
    for (; x < vec; ++x)
        d[x] = r[0][x] * b[0] + (r[1][x] * b[1] + (r[2][x] * b[2] + r[3][x] * b[3]));
    for (; x < n; ++x) d[x] = r[0][x] * b[0] + r[1][x] * b[1] + r[2][x] * b[2] + r[3][x] * b[3];
}

template <typename T>
using Acc = typename std::conditional<std::is_same<T, uint8_t>::value, int32_t, float>::type;

template <typename T>
void resize_separable(const ImagePlane<const T>& src, const ImagePlane<T>& dst, bool cubic) {
    FilterAxis xa = filter_axis(src.cols, dst.cols, cubic, true),
               ya = filter_axis(src.rows, dst.rows, cubic, false);
    const size_t n = dst.cols * src.channels, taps = ya.taps;
    // filtered rows, kept while consecutive output rows share them
    std::vector<std::vector<Acc<T>>> rows(taps, std::vector<Acc<T>>(n));
    std::vector<size_t> held(taps, SIZE_MAX);
    for (size_t y = 0; y < dst.rows; ++y) {
        const size_t* need = &ya.index[y * taps];
        auto needed = [&](size_t sy) { return std::find(need, need + taps, sy) != need + taps; };
        const Acc<T>* r[4];
        for (size_t t = 0; t < taps; ++t) {
            size_t slot = static_cast<size_t>(std::find(held.begin(), held.end(), need[t]) -
                                              held.begin());
            if (slot == taps) {
                // taps slots and at most taps rows wanted: one holds none of them
                slot = 0;
                while (needed(held[slot])) ++slot;
                filter_row(src.row(need[t]), xa, src.channels, rows[slot].data());
                held[slot] = need[t];
            }
            r[t] = rows[slot].data();
        }
        combine_rows(r, ya, y, n, dst.row(y));
    }
}

// ---- AREA on shrinking axes ----

// Whole-number factors on both axes: OpenCV's test, on its double scales.
bool integer_factors(const AxisScale& x, const AxisScale& y) {
    double ix = std::nearbyint(x.scale), iy = std::nearbyint(y.scale);
    return std::fabs(x.scale - ix) < DBL_EPSILON && std::fabs(y.scale - iy) < DBL_EPSILON;
}

// Means of kx x ky blocks. 8-bit 2 x 2 blocks of 1, 3 or 4 channels round
// the sum with + 2 >> 2; every other block multiplies its sum by
// 1 / (kx * ky) in float and rounds to nearest even. Float32 sums four
// samples at a time, and 2 x 2 blocks of 1 or 4 channels in pairs.
template <typename T>
void resize_area_blocks(const ImagePlane<const T>& src, const ImagePlane<T>& dst, size_t kx,
                        size_t ky) {
    const size_t ch = src.channels, n = dst.cols * ch, area = kx * ky;
    const float scale = 1.f / static_cast<float>(area);
    const bool pairs = kx == 2 && ky == 2 && (ch == 1 || ch == 4 || (ch == 3 && sizeof(T) == 1));
    std::vector<size_t> ofs;  // block taps, rows outermost
    for (size_t j = 0; j < ky; ++j)
        for (size_t i = 0; i < kx; ++i) ofs.push_back(j * src.step + i * ch);
    const size_t pair_end = sizeof(T) == 1 ? n : n / 4 * 4;
    for (size_t y = 0; y < dst.rows; ++y) {
        const T* s = src.row(y * ky);
        T* d = dst.row(y);
        for (size_t v = 0; v < n; ++v) {
            const T* p = s + (v / ch) * kx * ch + v % ch;
            if (pairs && v < pair_end) {
                const T *a = p, *b = p + src.step;
                if (sizeof(T) == 1) {
                    int sum = int(a[0]) + int(a[ch]) + int(b[0]) + int(b[ch]);
                    d[v] = static_cast<T>((sum + 2) >> 2);
                } else {
                    float top = float(a[0]) + float(a[ch]), bottom = float(b[0]) + float(b[ch]);
                    d[v] = image_value<T>((top + bottom) * 0.25f);
                }
                continue;
            }
            Acc<T> sum = 0;
            size_t k = 0;
            for (; k + 4 <= area; k += 4)
                sum += p[ofs[k]] + p[ofs[k + 1]] + p[ofs[k + 2]] + p[ofs[k + 3]];
            for (; k < area; ++k) sum += p[ofs[k]];
            d[v] = image_value<T>(static_cast<float>(sum) * scale);
        }
    }
}

// Source samples overlapping each output cell and their share of it.
struct AreaTap {
    size_t out, in;
    float weight;
};

std::vector<AreaTap> area_taps(size_t in, size_t out) {
    AxisScale sc(in, out);
    std::vector<AreaTap> t;
    const double n = static_cast<double>(in);
    for (size_t i = 0; i < out; ++i) {
        double f1 = static_cast<double>(i) * sc.scale, f2 = f1 + sc.scale;
        double cell = std::min(sc.scale, n - f1);
        int s1 = static_cast<int>(std::ceil(f1)), s2 = static_cast<int>(std::floor(f2));
        s2 = std::min(s2, static_cast<int>(in) - 1);
        s1 = std::min(s1, s2);
        if (s1 - f1 > 1e-3)
            t.push_back({i, size_t(s1 - 1), static_cast<float>((s1 - f1) / cell)});
        for (int s = s1; s < s2; ++s) t.push_back({i, size_t(s), static_cast<float>(1.0 / cell)});
        if (f2 - s2 > 1e-3)
            t.push_back({i, size_t(s2), static_cast<float>(std::min(std::min(f2 - s2, 1.), cell) /
                                                            cell)});
    }
    return t;
}

// Fractional cells: each source row is spread over its output cells in
// float, and the rows are summed into their output row by their share.
template <typename T>
void resize_area_cells(const ImagePlane<const T>& src, const ImagePlane<T>& dst) {
    std::vector<AreaTap> xt = area_taps(src.cols, dst.cols), yt = area_taps(src.rows, dst.rows);
    const size_t ch = src.channels, n = dst.cols * ch;
    std::vector<float> buf(n), sum(n, 0.f);
    size_t prev = yt.front().out;
    auto flush = [&](size_t row) {
        T* d = dst.row(row);
        for (size_t v = 0; v < n; ++v) d[v] = image_value<T>(sum[v]);
    };
    for (const AreaTap& ty : yt) {
        const T* s = src.row(ty.in);
        std::fill(buf.begin(), buf.end(), 0.f);
        for (const AreaTap& tx : xt)
            for (size_t k = 0; k < ch; ++k)
                buf[tx.out * ch + k] += static_cast<float>(s[tx.in * ch + k]) * tx.weight;
        if (ty.out != prev) {
            flush(prev);
            for (size_t v = 0; v < n; ++v) sum[v] = ty.weight * buf[v];
            prev = ty.out;
        } else {
            for (size_t v = 0; v < n; ++v) sum[v] += ty.weight * buf[v];
        }
    }
    flush(prev);
}

template <typename T>
void resize_area(const ImagePlane<const T>& src, const ImagePlane<T>& dst) {
    AxisScale sx(src.cols, dst.cols), sy(src.rows, dst.rows);
    // an axis that grows makes the whole image a two-tap filter
    if (!(sx.scale >= 1 && sy.scale >= 1)) return resize_separable(src, dst, false);
    if (integer_factors(sx, sy) && src.cols % dst.cols == 0 && src.rows % dst.rows == 0)
        return resize_area_blocks(src, dst, src.cols / dst.cols, src.rows / dst.rows);
    resize_area_cells(src, dst);
}

}  // namespace

template <typename T>
void resize_image_mode(const ImagePlane<const T>& src, const ImagePlane<T>& dst, IMode mode) {
    if (dst.rows == 0 || dst.cols == 0) return;
    const size_t n = src.cols * src.channels;
    if (src.rows == dst.rows && src.cols == dst.cols) {
        for (size_t y = 0; y < dst.rows; ++y) std::memcpy(dst.row(y), src.row(y), n * sizeof(T));
        return;
    }
    switch (mode) {
        case IMode::NEAREST: return resize_nearest(src, dst);
        case IMode::AREA: return resize_area(src, dst);
        case IMode::CUBIC: return resize_separable(src, dst, true);
        default: raise_not_built("this Resize interpolation mode");
    }
}

template void resize_image_mode<uint8_t>(const ImagePlane<const uint8_t>&,
                                         const ImagePlane<uint8_t>&, IMode);
template void resize_image_mode<float>(const ImagePlane<const float>&, const ImagePlane<float>&,
                                       IMode);

}  // namespace fallback
}  // namespace dnn
