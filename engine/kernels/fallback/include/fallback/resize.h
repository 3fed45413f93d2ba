#pragma once
// The portable resize: bilinear with pixel-centre alignment for NCHW and
// NHWC images of Float32, Float16, Int8 and Uint8 (and their quantized
// twins), and OpenCV's NEAREST, AREA and CUBIC for NHWC Uint8 and Float32
// images of any channel count; one task per exec.
#include <cstddef>
#include <cstdint>

#include "dnn/oprs/image.h"
#include "fallback/image_common.h"

namespace dnn {
namespace fallback {

struct ResizeKernParam {
    param::Resize::Format format;
    size_t n, c, ih, iw, oh, ow;
    // source strides in elements: batch, channel, row, column for NCHW;
    // batch and row for NHWC, whose pixels are dense within a row
    ptrdiff_t s_in, s_ic, s_ih, s_iw;
    ptrdiff_t d_in, d_ih;  // destination batch and row strides (NHWC)
    const void* sptr;
    void* dptr;
    Workspace workspace;
};

// (index, weight) of one output index along an axis of in_size samples.
struct ResizeCoord {
    int index;
    float weight;
};
ResizeCoord resize_coord(size_t i, size_t in_size, size_t out_size);

template <typename T>
void resize_linear_kern(const ResizeKernParam& p);

// One image by NEAREST, AREA or CUBIC (T uint8_t or float); LANCZOS4 is not
// built.
template <typename T>
void resize_image_mode(const ImagePlane<const T>& src, const ImagePlane<T>& dst,
                       param::Resize::InterpolationMode mode);

class ResizeImpl : public Resize {
public:
    explicit ResizeImpl(Handle* handle) : Resize(handle) {}
    bool is_thread_safe() const override { return false; }
    void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) override;
    size_t get_workspace_in_bytes(const TensorLayout&, const TensorLayout&) override { return 0; }

protected:
    void exec_other_formats(const TensorRef& src, const TensorRef& dst,
                            const Workspace& workspace);
    // NHWC with an interpolation other than LINEAR.
    void exec_image_modes(const TensorRef& src, const TensorRef& dst);
    void check_exec(const TensorLayout& src, const TensorLayout& dst, size_t workspace_in_bytes);
};

// Registers the portable operator in the type-AARCH64 Resize slot.
void register_resize_creator();

}  // namespace fallback
}  // namespace dnn
