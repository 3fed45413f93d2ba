#pragma once
// The Float32 bilinear sampling step of the perspective-warp tile tasks.
#include <cstddef>
#include <cstdint>

#include "arm_common/image.h"
#include "dnn/param/image.h"

namespace dnn {
namespace aarch64 {

// Writes every pixel of dst (the tile) from src through the tile's maps:
// xy the pairs (sx, sy), fraction fy * 32 + fx, both with row length
// dst.cols(). Each channel is p01 w1, then + p00 w0, + p10 w2, + p11 w3,
// each addition fused, with the single-precision LINEAR table entry of
// the fraction. A pixel whose 2 x 2 taps are not all inside takes them
// clamped to the image (REPLICATE) or, for taps outside it, border
// (CONSTANT; a pixel with no tap inside is border itself). src has at
// least one row and one column.
template <size_t C, param::WarpPerspective::BorderMode bmode>
void sample_bilinear_f32(const arm_common::PlaneView<float>& src,
                         const arm_common::PlaneView<float>& dst, const int16_t* xy,
                         const uint16_t* fraction, float border);

}  // namespace aarch64
}  // namespace dnn
