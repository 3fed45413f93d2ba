#pragma once
// The 3 x 3 perspective solver of the panorama liveness pictures, and the
// small matrix helpers around it. Matrices are row-major.
#include <array>
#include <cstddef>

#include "vynbase_fd.h"

namespace sdk {

using Matrix3f = std::array<float, 9>;
using Matrix3d = std::array<double, 9>;

// The map taking src[i] to dst[i] (h8 = 1). Four points: Gauss elimination
// with partial pivoting; more: least squares through the normal equations.
// Fewer than four points, non-finite points and a zero (or non-finite) pivot
// fail with Error[10]: a degenerate point set has no map.
Matrix3f solve_perspective_transform(const LandmarkPoint* src, const LandmarkPoint* dst, size_t n);

// c = a b for an 8 x k matrix a and a k x n matrix b; c (8 x n) is cleared
// first.
void multiply_8_rows(const float* a, const float* b, size_t k, size_t n, float* c);

Matrix3f multiply3(const Matrix3f& a, const Matrix3f& b);
// The adjugate over the determinant; a determinant of 0 gives the zero
// matrix.
Matrix3d invert3(const Matrix3d& m);
Matrix3d to_double(const Matrix3f& m);

}  // namespace sdk
