#pragma once
// The library's small image toolkit: 8-bit interleaved views, conversions
// to gray and resize_image (modes 0 nearest, 1 bilinear in fixed point,
// 2 area, 3 bicubic, 4 Lanczos).
#include <cstddef>
#include <cstdint>
#include <memory>

namespace faced {

struct ImageView {
    uint64_t rows = 0;
    uint64_t cols = 0;
    uint64_t channels = 0;
    uint64_t step = 0;  // bytes per row
    uint8_t* data = nullptr;
    std::shared_ptr<uint8_t> holder;  // never frees bytes it does not own
    uint64_t offset = 0;

    bool empty() const { return rows == 0 || cols == 0 || channels == 0 || !data; }
    uint8_t* row(uint64_t y) const { return data + y * step; }
};

// A view over existing bytes, tightly packed; the bytes are not owned.
ImageView make_view(uint64_t rows, uint64_t cols, uint64_t channels, uint8_t* data);

// gray = (4899 R + 9617 G + 1868 B + 8192) >> 14. false (destination
// untouched) for wrong channel counts or sizes.
bool bgr_to_gray(const ImageView& src, const ImageView& dst);
bool rgb_to_gray(const ImageView& src, const ImageView& dst);
bool rgba_to_gray(const ImageView& src, const ImageView& dst);

// false, the destination untouched, for empty views, channel counts that
// differ or are not 1 or 3, a mode above 4, or (mode 1) a side below 2.
bool resize_image(const ImageView& src, const ImageView& dst, int mode);

namespace kernels {
// The vector paths cover whole blocks of 16 pixels and end where a block no
// longer fits; the scalar functions take the rest (and are the reference).
size_t gray_vector(const uint8_t* src, uint8_t* dst, size_t n, int channels, bool bgr_order);
void gray_scalar(const uint8_t* src, uint8_t* dst, size_t n, int channels, bool bgr_order);
size_t bilinear_vertical_vector(const int32_t* h0, const int32_t* h1, uint8_t* dst, size_t n,
                                int32_t ay);
void bilinear_vertical_scalar(const int32_t* h0, const int32_t* h1, uint8_t* dst, size_t n,
                              int32_t ay);
}  // namespace kernels

}  // namespace faced
