#pragma once
// Packers of a prepared 8-bit picture into a model's input host tensor (a
// batch item: at least three axes, only the first three compared). The
// picture sits in the top-left corner, padded below and on the right. A
// Uint8 tensor gets the bytes, a Float32 tensor the same values as floats.
// A shape that does not match fails with "the images are not in the same
// shape"; another dtype fails the engine's dtype check.
#include <cstdint>

#include "engine/tensor.h"
#include "sdk/image/buffer.h"

namespace sdk {

class Image;

// (channels, rows + pad_h, cols + pad_w), padding 0.
void image_to_chw_tensor(const ImageBuffer<uint8_t>& img, const engine::HostTensor& t,
                         uint64_t pad_h, uint64_t pad_w);
// The same, padding channel k with the integer mean of its pixels.
void image_to_chw_tensor_mean_pad(const ImageBuffer<uint8_t>& img, const engine::HostTensor& t,
                                  uint64_t pad_h, uint64_t pad_w);
// a's planes, then b's (read over a's rows and columns, so b may not be
// smaller): (a.channels + b.channels, a.rows + pad_h, a.cols + pad_w).
// Another dtype than Uint8 or Float32: "DataFormat error in
// merge_image_to_tensor".
void merge_image_to_tensor(const ImageBuffer<uint8_t>& a, const ImageBuffer<uint8_t>& b,
                           const engine::HostTensor& t, uint64_t pad_h, uint64_t pad_w);
// (rows + pad_h, cols + pad_w, channels), interleaved, padding 0.
void image_to_hwc_tensor(const ImageBuffer<uint8_t>& img, const engine::HostTensor& t,
                         uint64_t pad_h, uint64_t pad_w);
// A model's crop: the plane of color_space of image under m (as
// Image::warp_affine_to takes it, bilinear) into buffer, then into the batch
// item slot as image_to_chw_tensor packs it.
void crop_into_chw_tensor(const Image& image, const float m[6], int color_space,
                          const ImageBuffer<uint8_t>& buffer, const engine::HostTensor& slot);

}  // namespace sdk
