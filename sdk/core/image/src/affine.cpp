/*
 * Builds crop transforms as plain float values, with no shared state. Box builders write the
 * simpler direction, unit square to image, and invert it at the end. Scaling and re-centring
 * compose a small map after an existing one, so they work in that map's output frame. Turning a
 * transform back into a pixel box inverts it again.
 */
#include "sdk/image/affine.h"

#include <cmath>

#include "sdk/log.h"

namespace sdk {

namespace {

[[noreturn]] void unknown_orientation() { sdk_error(10, "unknown orientation"); }

// trunc(v) as an int, refused when v is not finite or out of range.
int32_t to_int(float v) {
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    if (!(v > -2147483648.f && v < 2147483648.f)) sdk_error(10, "face transform is degenerate");
    return static_cast<int32_t>(v);
}

}  // namespace

LandmarkPoint apply_affine(const AffineTransform& t, float x, float y) {
    return {t.a * x + t.b * y + t.tx, t.c * x + t.d * y + t.ty};
}

AffineTransform invert_affine(const AffineTransform& t) {
    const float g = 1.f / (t.a * t.d - t.b * t.c);
    // The shift is minus the inverted linear part times (tx, ty): with a = d = 2, b = c = 0, tx =
    // 10, g is 0.25 and the new tx is -20 * 0.25 = -5.
    return {t.d * g,  -t.b * g, (t.b * t.ty - t.d * t.tx) * g,
            -t.c * g, t.a * g,  (t.c * t.tx - t.a * t.ty) * g};
}

AffineTransform compose_affine(const AffineTransform& m, const AffineTransform& n) {
    return {m.a * n.a + m.b * n.c, m.a * n.b + m.b * n.d, m.a * n.tx + m.b * n.ty + m.tx,
            m.c * n.a + m.d * n.c, m.c * n.b + m.d * n.d, m.c * n.tx + m.d * n.ty + m.ty};
}

IntBox affine_to_square_box(const AffineTransform& t) {
    const AffineTransform inv = invert_affine(t);
    const LandmarkPoint centre = apply_affine(inv, 0.5f, 0.5f),
                        corner = apply_affine(inv, 0.f, 0.f);
    const float vx = centre.x - corner.x, vy = centre.y - corner.y;
    // (vx, vy) is half a diagonal, so h is half the side: corner (50, 50) and centre (100, 100)
    // give sqrt(0.5 * 5000) = 50, the box 50..150.
    const float h = std::sqrt(0.5f * (vx * vx + vy * vy));
    return {to_int(centre.x - h), to_int(centre.y - h), to_int(centre.x + h), to_int(centre.y + h)};
}

AffineTransform scale_about_center(const AffineTransform& t, float s) {
    if (s == 1.f) return t;
    // o keeps 0.5 fixed: s = 2 gives k = 0.5, o = 0.25, so the old 0..1 lands on 0.25..0.75.
    const float k = 1.f / s, o = (s - 1.f) / (2.f * s);
    return compose_affine({k, 0.f, o, 0.f, k, o}, t);
}

AffineTransform crop_transform(const AffineTransform& t, float cx, float cy, float side) {
    const float k = 1.f / side;
    return compose_affine({k, 0.f, -(cx - side / 2.f) / side, 0.f, k, -(cy - side / 2.f) / side},
                          t);
}

AffineTransform crop_transform_at(const AffineTransform& t, float x, float y, float side) {
    return crop_transform(t, t.tx + x * t.a + y * t.b, t.ty + x * t.c + y * t.d, side);
}

AffineTransform box_transform(int32_t x0_, int32_t y0_, int32_t x1_, int32_t y1_, int orientation) {
    const float x0 = float(x0_), y0 = float(y0_), x1 = float(x1_), y1 = float(y1_);
    AffineTransform b;
    // b maps the crop's origin to a box corner: (x0, y0), (x1, y0), (x1, y1), (x0, y1) for 0..3.
    // In 1 and 3 the crop's x axis runs along the image's y.
    switch (orientation) {
        case 0:
            b = {x1 - x0, 0.f, x0, 0.f, y1 - y0, y0};
            break;
        case 1:
            b = {0.f, x0 - x1, x1, y1 - y0, 0.f, y0};
            break;
        case 2:
            b = {x0 - x1, 0.f, x1, 0.f, y0 - y1, y1};
            break;
        case 3:
            b = {0.f, x1 - x0, x0, y0 - y1, 0.f, y1};
            break;
        default:
            unknown_orientation();
    }
    return invert_affine(b);
}

namespace {

template <class Record>
AffineTransform record_transform(const Record& r) {
    if (r.orientation < 0 || r.orientation > 3) unknown_orientation();
    return box_transform(r.left, r.top, r.right, r.bottom, r.orientation);
}

}  // namespace

AffineTransform rect_transform(const DetectRect& rect) { return record_transform(rect); }

AffineTransform rect_transform(const FaceRecord& face) { return record_transform(face); }

}  // namespace sdk
