#pragma once
// The contour landmarks as the liveness networks read them.
#include <cstddef>

#include "sdk/image/landmark.h"

namespace sdk {

// The length of the contour tag list (landmark81_tags).
constexpr size_t kContourPoints = 81;

// The 81 contour points, in the tag list's order, as x, y pairs into out
// (162 floats); a missing tag fails with Error[14].
void write_contour_points(const LandmarkMap& map, float* out);

}  // namespace sdk
