#pragma once
// Image operations: each runs one operator-library image operator on the
// process-wide operator handle, synchronously on the calling thread, over
// NHWC views (1, rows, cols, channels) of the buffers with their own row
// step. dst's shape is the output shape; the library checks it. Codes out of
// range are refused (un-numbered, no message) before a pixel is written.
#include <cstdint>

#include "sdk/image/buffer.h"

namespace dnn {
class Handle;
}

namespace sdk {

// Made on first use (after the engine's start-up) over an inline dispatcher
// at debug level 0; destroyed at process exit.
dnn::Handle* image_ops_handle();

constexpr int kNrConversions = 24;
// SDK conversion index 0..23 -> CvtColor mode; -1 for any other index.
int cvt_color_mode(int index);

// Interpolation codes 0..4 and border modes 0..6 are the library's.
enum Interpolation : int { kNearest = 0, kLinear = 1, kArea = 2, kCubic = 3, kLanczos4 = 4 };
enum BorderMode : int {
    kReplicate = 0,
    kReflect = 1,
    kReflect101 = 2,
    kWrap = 3,
    kConstant = 4,
    kTransparent = 5,
    kIsolated = 6
};

// uint8
void flip_image(const ImageBuffer<uint8_t>& src, const ImageBuffer<uint8_t>& dst, bool vertical,
                bool horizontal);
// uint8 and float; dst is src's cols x rows.
template <typename T>
void rotate_image(const ImageBuffer<T>& src, const ImageBuffer<T>& dst, bool clockwise);
// uint8 and float: rows [row_from, row_to) and columns [col_from, col_to).
template <typename T>
void crop_image(const ImageBuffer<T>& src, const ImageBuffer<T>& dst, uint32_t row_from,
                uint32_t row_to, uint32_t col_from, uint32_t col_to);
// uint8
void cvt_color_image(const ImageBuffer<uint8_t>& src, const ImageBuffer<uint8_t>& dst,
                     int conversion);
// uint8 and float: src scaled to dst's size.
template <typename T>
void resize_image(const ImageBuffer<T>& src, const ImageBuffer<T>& dst, int interpolation);
// uint8 and float. m maps destination pixels to source pixels (row-major
// 2 x 3); it is passed as float and must stay finite (else Error[10]).
template <typename T>
void warp_affine_image(const ImageBuffer<T>& src, const ImageBuffer<T>& dst, const double m[6],
                       int border_mode, int interpolation, T border_value);
// uint8; m is 3 x 3, destination to source.
void warp_perspective_image(const ImageBuffer<uint8_t>& src, const ImageBuffer<uint8_t>& dst,
                            const double m[9], int border_mode, int interpolation,
                            uint8_t border_value);

}  // namespace sdk
