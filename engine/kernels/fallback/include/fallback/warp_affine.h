#pragma once
// The portable affine warp: the checks and the kernel parameter every CPU
// level builds on. It computes no case itself in this build.
#include <cstddef>

#include "dnn/oprs/image.h"

namespace dnn {
namespace fallback {

struct WarpAffineKernParam {
    param::WarpAffine::Format format;
    size_t n_src, n_mat, c, ih, iw, oh, ow;
    const void* sptr;
    void* dptr;
    const void* mptr;
    Workspace workspace;
};

class WarpAffineImpl : public WarpAffine {
public:
    explicit WarpAffineImpl(Handle* handle) : WarpAffine(handle) {}
    bool is_thread_safe() const override { return false; }
    void exec(const TensorRef& src, const TensorRef& mat, const TensorRef& dst,
              const Workspace& workspace) override;
    size_t get_workspace_in_bytes(const TensorLayout&, const TensorLayout&,
                                  const TensorLayout&) override {
        return 0;
    }

    // The parameter record of the source type; a dtype mismatch raises the
    // dtype access error.
    static WarpAffineKernParam make_param(const TensorRef& src, const TensorRef& mat,
                                          const TensorRef& dst, const Workspace& workspace,
                                          param::WarpAffine::Format format);

protected:
    void check_exec(const TensorLayout& src, const TensorLayout& mat, const TensorLayout& dst,
                    size_t workspace_in_bytes);
};

// The interpolation modes the image paths know (AREA excluded).
bool is_warp_imode_available(param::WarpAffine::InterpolationMode imode);

void register_warp_affine_creator();

}  // namespace fallback
}  // namespace dnn
