#pragma once
// The portable resize: bilinear with pixel-centre alignment for NCHW and
// NHWC images of Float32, Float16, Int8 and Uint8 (and their quantized
// twins), one task per exec.
#include <cstddef>
#include <cstdint>

#include "dnn/oprs/image.h"

namespace dnn {
namespace fallback {

struct ResizeKernParam {
    param::Resize::Format format;
    size_t n, c, ih, iw, oh, ow;
    ptrdiff_t s_in, s_ic, s_ih, s_iw;  // elements; NCHW only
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

class ResizeImpl : public Resize {
public:
    explicit ResizeImpl(Handle* handle) : Resize(handle) {}
    bool is_thread_safe() const override { return false; }
    void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) override;
    size_t get_workspace_in_bytes(const TensorLayout&, const TensorLayout&) override { return 0; }

protected:
    void exec_other_formats(const TensorRef& src, const TensorRef& dst,
                            const Workspace& workspace);
    void check_exec(const TensorLayout& src, const TensorLayout& dst, size_t workspace_in_bytes);
};

// Registers the portable operator in the type-AARCH64 Resize slot.
void register_resize_creator();

}  // namespace fallback
}  // namespace dnn
