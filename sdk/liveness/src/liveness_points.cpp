/*
 * Lays out the 81 tagged points of a face as x, y pairs in landmark81_tags order.
 */
#include "sdk/liveness/liveness_points.h"

namespace sdk {

static_assert(kContourPoints == landmark81_tags.size(), "the contour is the 81-point set");

// out needs room for 162 floats.
void write_contour_points(const LandmarkMap& map, float* out) {
    for (uint32_t tag : landmark81_tags) {
        const LandmarkPoint& p = map.point(tag);
        *out++ = p.x;
        *out++ = p.y;
    }
}

}  // namespace sdk
