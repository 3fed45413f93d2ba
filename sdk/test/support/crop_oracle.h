#pragma once
// The crop arithmetic of the drivers done outside them, in single precision
// operation by operation as the geometry of the SDK core writes it
// (composition, scaling, the folded enlargement, inversion), and the pixel
// oracle of a crop: OpenCV's linear warp with replicated borders over the
// very matrix the warp kernel is handed (the inverse taken in double, then
// rounded to float), so that its result is the kernel's bit for bit.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "sdk/image/affine.h"

namespace sdk_test {

// m after n.
inline sdk::AffineTransform composed(const sdk::AffineTransform& m, const sdk::AffineTransform& n) {
    return {m.a * n.a + m.b * n.c, m.a * n.b + m.b * n.d, m.a * n.tx + m.b * n.ty + m.tx,
            m.c * n.a + m.d * n.c, m.c * n.b + m.d * n.d, m.c * n.tx + m.d * n.ty + m.ty};
}

// Every coefficient times k.
inline sdk::AffineTransform times(const sdk::AffineTransform& t, float k) {
    return {t.a * k, t.b * k, t.tx * k, t.c * k, t.d * k, t.ty * k};
}

// The enlargement folded into constants: a, b, c, d times s, the offsets
// times s plus o.
inline sdk::AffineTransform folded(const sdk::AffineTransform& t, float s, float o) {
    return {t.a * s, t.b * s, t.tx * s + o, t.c * s, t.d * s, t.ty * s + o};
}

inline sdk::AffineTransform inverted(const sdk::AffineTransform& t) {
    const float g = 1.f / (t.a * t.d - t.b * t.c);
    return {t.d * g, -t.b * g, (t.b * t.ty - t.d * t.tx) * g,
            -t.c * g, t.a * g, (t.c * t.tx - t.a * t.ty) * g};
}

// The unit square enlarged k times about its centre: S after t.
inline sdk::AffineTransform scaled_about_centre(const sdk::AffineTransform& t, float k) {
    const float r = 1.f / k, o = (k - 1.f) / (2.f * k);
    return composed({r, 0.f, o, 0.f, r, o}, t);
}

// The square of the given side centred at t's image of (x, y).
inline sdk::AffineTransform square_at(const sdk::AffineTransform& t, float x, float y,
                                      float side) {
    const float cx = t.tx + x * t.a + y * t.b, cy = t.ty + x * t.c + y * t.d;
    return composed({1.f / side, 0.f, -(cx - side / 2.f) / side, 0.f, 1.f / side,
                     -(cy - side / 2.f) / side},
                    t);
}

// The plane (8-bit, 1 or 3 channels) warped by t (image pixel -> crop
// pixel) into rows x cols.
inline cv::Mat exact_crop(const cv::Mat& plane, const sdk::AffineTransform& t, int rows,
                          int cols) {
    const double a = t.a, b = t.b, c = t.tx, d = t.c, e = t.d, f = t.ty;
    const double det = a * e - b * d, r = det == 0 ? 0 : 1 / det;
    const double A = e * r, B = -b * r, D = -d * r, E = a * r;
    const cv::Mat m = (cv::Mat_<double>(2, 3) << double(float(A)), double(float(B)),
                       double(float(-A * c - B * f)), double(float(D)), double(float(E)),
                       double(float(-D * c - E * f)));
    cv::Mat out;
    cv::warpAffine(plane, out, m, cv::Size(cols, rows), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
    return out;
}

// The first pixel where the planar (C, rows, cols) item differs from the
// interleaved picture, "" when none does.
inline std::string first_chw_difference(const uint8_t* item, const cv::Mat& want) {
    const int c = want.channels();
    for (int ch = 0; ch < c; ++ch)
        for (int y = 0; y < want.rows; ++y)
            for (int x = 0; x < want.cols; ++x) {
                const int w = want.ptr<uint8_t>(y)[x * c + ch];
                const int g = item[(size_t(ch) * size_t(want.rows) + size_t(y)) *
                                           size_t(want.cols) +
                                   size_t(x)];
                if (w != g)
                    return "channel " + std::to_string(ch) + " at " + std::to_string(x) + ", " +
                           std::to_string(y) + ": " + std::to_string(g) + " for " +
                           std::to_string(w);
            }
    return "";
}

}  // namespace sdk_test
