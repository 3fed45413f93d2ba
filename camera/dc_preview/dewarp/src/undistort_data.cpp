/*
 * Checks that a frame record's planes are large enough for its size and writes its pixels to a
 * file. dump_plane relies on fits_planes and leaves out row padding, while dump copies one
 * contiguous run from plane 0 and so checks that plane alone.
 */
#include <cstdio>

#include "dewarp/undistort.h"

namespace {

// Rows and bytes per row of plane i, as the engine and the dumps walk it.
int64_t plane_rows(const UndistortOneData& d, int i) {
    return i == 0 ? d.height : d.height / 2;
}

// For a width of 640 a chroma row is 640 bytes in formats 0 and 1, where both components share the
// row, and 320 otherwise.
int64_t plane_row_bytes(const UndistortOneData& d, int i) {
    if (i == 0 || d.format == 0 || d.format == 1) return d.width;
    return d.width / 2;
}

}  // namespace

bool UndistortOneData::fits_planes() const {
    if (planeCount < 1 || planeCount > kMaxPlanes) return false;
    for (int i = 0; i < planeCount; ++i) {
        if (!plane[i] || stride[i] < plane_row_bytes(*this, i) || planeSize[i] < 0) return false;
        // Both factors are below 2^32, so the product cannot overflow.
        if (plane_rows(*this, i) * stride[i] > planeSize[i]) return false;
    }
    return true;
}

int UndistortOneData::dump(const char* path) const {
    if (!path) return -1;
    // The comparison is done in signed 64 bits, so a negative planeSize is refused too.
    if (length > 0 && (planeCount < 1 || !plane[0] || planeSize[0] < length)) return -1;
    FILE* f = std::fopen(path, "wb+");
    if (!f) return -1;
    size_t written = length ? std::fwrite(plane[0], 1, length, f) : 0;
    std::fclose(f);
    return written == length ? 0 : -1;
}

int UndistortOneData::dump_plane(const char* path) const {
    if (!path || !fits_planes()) return -1;
    FILE* f = std::fopen(path, "wb+");
    if (!f) return -1;
    bool ok = true;
    for (int i = 0; i < planeCount && ok; ++i) {
        int64_t rows = plane_rows(*this, i);
        size_t bytes = static_cast<size_t>(plane_row_bytes(*this, i));
        for (int64_t r = 0; r < rows && ok; ++r) {
            ok = std::fwrite(plane[i] + r * stride[i], 1, bytes, f) == bytes;
        }
    }
    std::fclose(f);
    return ok ? 0 : -1;
}
