#pragma once
// The perspective warp of the AArch64 handle: NHWC images of 1 to 3
// Float32 or Uint8 channels run as tile tasks (at most 1024 pixels each)
// on the handle's dispatcher; every other case goes to the ARM-common
// operator. Of the tile tasks, bilinear with REPLICATE or CONSTANT borders
// samples; the other combinations are refused before any task runs.
#include <cstddef>
#include <cstdint>

#include "arm_common/image.h"
#include "dnn/basic_types.h"
#include "dnn/param/image.h"

namespace dnn {
namespace aarch64 {

// What every tile task of one exec reads; plain data, copied byte for byte.
struct WarpPerspectiveTileTask {
    TensorRef src;
    const float* mat;        // nine per output image
    const int32_t* mat_idx;  // null when absent
    TensorRef dst;
    float border_value;
    size_t tiles_per_image;
};

// Tile t of an OH x OW output image.
struct WarpPerspectiveTile {
    size_t x0, y0, bw, bh;
};
// Tiles of arm_common::warp_perspective_tile's size, row by row, the last
// of a row or column cut to the image; none for an empty image.
size_t warp_perspective_tiles_per_image(size_t oh, size_t ow);
WarpPerspectiveTile warp_perspective_tile_at(size_t oh, size_t ow, size_t t);

// The source positions of a tile in 1/scale pixel (scale 1 for NEAREST,
// 32 otherwise) through the nine matrix entries m, bh rows of bw pairs in
// xy: (X, Y) saturated to int16 for scale 1, else (X >> 5, Y >> 5)
// saturated, with (Y & 31) * 32 + (X & 31) in fraction when it is not null.
// Columns in groups of four round halves away from zero, the columns left
// over to even.
void warp_perspective_tile_map(const float* m, const WarpPerspectiveTile& tile, double scale,
                               int16_t* xy, uint16_t* fraction);

// The planner: checks, one record, N * tiles_per_image tasks on the
// handle's dispatcher.
void dispatch_warp_perspective_tiles(const TensorRef& src, const TensorRef& mat,
                                     const TensorRef& mat_idx, const TensorRef& dst,
                                     float border_value, param::WarpPerspective::BorderMode bmode,
                                     param::WarpPerspective::InterpolationMode imode,
                                     Handle* handle);

class WarpPerspectiveImpl : public arm_common::WarpPerspectiveImpl {
public:
    explicit WarpPerspectiveImpl(Handle* handle) : arm_common::WarpPerspectiveImpl(handle) {}
    void exec(const TensorRef& src, const TensorRef& mat, const TensorRef& mat_idx,
              const TensorRef& dst, const Workspace& workspace) override;
};

// Puts the operator in the WarpPerspective slot (after the ARM-common
// image creators).
void register_warp_perspective_creator();

}  // namespace aarch64
}  // namespace dnn
