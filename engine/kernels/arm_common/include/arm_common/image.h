#pragma once
// NEON image operators of the CPU handle: colour conversion, resize and
// the affine and perspective warps on 8-bit NHWC images, and the bilinear
// remap tile worker. What they do not cover goes to the portable
// operators.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "dnn/oprs/image.h"
#include "fallback/resize.h"
#include "fallback/warp_affine.h"
#include "fallback/warp_perspective.h"

namespace dnn {
namespace arm_common {

// One image plane: element (r, c, k) at data + offset + r * step + c *
// channels + k. holder owns the data block, or is empty for borrowed memory.
template <typename T>
struct PlaneView {
    size_t m_rows = 0, m_cols = 0, m_channels = 0;
    size_t step = 0;  // elements
    T* data = nullptr;
    std::shared_ptr<void> holder;
    size_t offset = 0;

    PlaneView() = default;
    PlaneView(size_t rows, size_t cols, size_t channels, size_t step, T* data, size_t offset = 0)
            : m_rows(rows), m_cols(cols), m_channels(channels), step(step), data(data),
              offset(offset) {}
    size_t rows() const { return m_rows; }
    size_t cols() const { return m_cols; }
    size_t channels() const { return m_channels; }
    T* ptr(size_t r) const { return data + offset + r * step; }
    T& at(size_t r, size_t c, size_t k = 0) const { return ptr(r)[c * m_channels + k]; }
};

// Image i of an NHWC tensor. The image starts at its batch stride, which
// for packed images is rows * step; a padded or broadcast batch (the resize
// accepts any) is read where it lies.
template <typename T>
PlaneView<T> image_view(const TensorRef& t, size_t i) {
    const TensorLayout& l = t.layout;
    size_t step = static_cast<size_t>(l.stride[1]);
    return PlaneView<T>(l.shape[1], l.shape[2], l.shape[3], step,
                        static_cast<T*>(t.raw_ptr) + i * static_cast<size_t>(l.stride[0]));
}

class CvtColorImpl : public CvtColor {
public:
    explicit CvtColorImpl(Handle* handle) : CvtColor(handle) {}
    bool is_thread_safe() const override { return false; }
    void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) override;
    size_t get_workspace_in_bytes(const TensorLayout&, const TensorLayout&) override { return 0; }
};

class ResizeImpl : public fallback::ResizeImpl {
public:
    explicit ResizeImpl(Handle* handle) : fallback::ResizeImpl(handle) {}
    void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) override;
};

class WarpAffineImpl : public fallback::WarpAffineImpl {
public:
    explicit WarpAffineImpl(Handle* handle) : fallback::WarpAffineImpl(handle) {}
    void exec(const TensorRef& src, const TensorRef& mat, const TensorRef& dst,
              const Workspace& workspace) override;
};

class WarpPerspectiveImpl : public fallback::WarpPerspectiveImpl {
public:
    explicit WarpPerspectiveImpl(Handle* handle) : fallback::WarpPerspectiveImpl(handle) {}
    void exec(const TensorRef& src, const TensorRef& mat, const TensorRef& mat_idx,
              const TensorRef& dst, const Workspace& workspace) override;
};

// Bilinear remap of an 8-bit tile of 1 to 4 interleaved channels: xy holds
// (sx, sy) per destination pixel, alpha (fy << 5) | fx. A pixel whose 2 x 2
// neighbours are not all inside takes them through bmode (any but
// ISOLATED); CONSTANT reads border_value (one byte per channel, 4 bytes;
// null for 0) for every tap outside the source, TRANSPARENT leaves such a
// pixel unwritten.
void cv_warp_remap_tile(const PlaneView<uint8_t>& src, const PlaneView<uint8_t>& dst,
                        const PlaneView<int16_t>& xy, const PlaneView<uint16_t>& alpha,
                        const uint8_t* border_value,
                        param::WarpAffine::BorderMode bmode =
                                param::WarpAffine::BorderMode::REPLICATE);

// One tile of the 8-bit one-channel bilinear affine warp under any border
// mode of cv_warp_remap_tile, straight from the 32-bit column terms (2^-10
// pixels, the +16 folded in, each below 2^30) and the row terms of M from
// row y0 on, with the bytes of the remap worker. False, with nothing
// written, where a row term reaches 2^30 or the source is too large for
// 32-bit offsets.
bool cv_warp_affine_c1_tile(const PlaneView<uint8_t>& src, const PlaneView<uint8_t>& dst,
                            const float* M, size_t y0, const int32_t* adelta,
                            const int32_t* bdelta, const uint8_t* border_value,
                            param::WarpAffine::BorderMode bmode);

// The same for three channels: the destination tile dst from row y0 on,
// whose column terms (with the + 16 of the rounding) are adelta, bdelta:
// runs whose samples are all inside are computed directly, the others by
// cv_warp_remap_tile (any border mode). False, with nothing written, for a
// source of fewer than 2 or more than 2^15 rows or columns or of byte
// offsets beyond 31 bits, or row terms of 2^30 or more: the caller's
// worker path then.
bool cv_warp_affine_c3_tile(const PlaneView<uint8_t>& src, const PlaneView<uint8_t>& dst,
                            const float* M, size_t y0, const int32_t* adelta,
                            const int32_t* bdelta, const uint8_t* border_value,
                            param::WarpAffine::BorderMode bmode);

// Eight or more (n) pixels of three channels whose 2 x 2 neighbours are
// all inside and whose 8-byte reads at off and off + step stay in the
// source, at the byte offsets off from base, with the table indices alpha:
// the bytes cv_warp_remap_tile gives them.
void remap_inside_c3(const uint8_t* base, size_t step, const int32_t* off,
                     const uint16_t* alpha, size_t n, uint8_t* d);

// The table index ((Y >> 5) & 31) << 5 | ((X >> 5) & 31) of a pixel of an
// affine map from its 32- or 64-bit sums X, Y.
template <typename T>
inline uint16_t affine_alpha(T X, T Y) {
    return static_cast<uint16_t>((Y & (31 << 5)) | ((X >> 5) & 31));
}

// Whether the row terms of rows y0 .. y0 + rows - 1 under M all stay
// below 2^30, so that with the column terms their sums fit 32 bits (false
// for no row).
bool affine_rows_narrow(const float* M, size_t y0, size_t rows);

// The int16 map of one row of an affine tile in 32-bit lanes (the caller
// bounds X0 + adelta[x] and Y0 + bdelta[x] below 2^31): (sx, sy) saturated
// to int16 and the table index of each pixel.
void map_row_narrow(int32_t X0, int32_t Y0, const int32_t* adelta, const int32_t* bdelta,
                    size_t bw, int16_t* __restrict xy, uint16_t* __restrict alpha);

// Tile width and height of the warp-affine tasks for an H x W destination.
struct WarpTile {
    size_t bw, bh;
};
WarpTile warp_affine_tile(size_t h, size_t w);
// The same for the perspective warp, whose tiles hold at most 1024 pixels
// and 16 rows first.
WarpTile warp_perspective_tile(size_t h, size_t w);

// Fills the CvtColor, Resize, WarpAffine and WarpPerspective slots.
void register_image_creators();

}  // namespace arm_common
}  // namespace dnn
