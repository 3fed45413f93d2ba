#pragma once
// The crop geometry of the drivers: 2 x 3 affine maps in float, and the
// builders of crop transforms, which map image pixels onto the unit square
// [0, 1] x [0, 1] of a crop (a model of input size S multiplies by S).
#include <cstdint>

#include "vynbase_fd.h"

namespace sdk {

// (x, y) -> (a x + b y + tx, c x + d y + ty).
struct AffineTransform {
    float a, b, tx, c, d, ty;
};

struct IntBox {
    int32_t left, top, right, bottom;
};

LandmarkPoint apply_affine(const AffineTransform& t, float x, float y);

// Not guarded: a singular t gives infinities.
AffineTransform invert_affine(const AffineTransform& t);
// Applies n first, then m.
AffineTransform compose_affine(const AffineTransform& m, const AffineTransform& n);

// The integer square (truncated toward zero) of the diagonal of t's unit
// square, around its centre. Error[10] when that square has no finite
// integer corners (a singular t).
IntBox affine_to_square_box(const AffineTransform& t);
// A unit square covering an s times larger region around the same centre.
AffineTransform scale_about_center(const AffineTransform& t, float s);
// The square of the given side centred at (cx, cy) of t's output frame.
AffineTransform crop_transform(const AffineTransform& t, float cx, float cy, float side);
// The same, centred at t(x, y).
AffineTransform crop_transform_at(const AffineTransform& t, float x, float y, float side);
// The box from corner (x0, y0) to (x1, y1), turned by the orientation:
// 0 upright, 1, 2 upside down, 3; another one fails with "Error[10] unknown
// orientation".
AffineTransform box_transform(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int orientation);
AffineTransform rect_transform(const DetectRect& rect);
AffineTransform rect_transform(const FaceRecord& face);

}  // namespace sdk
