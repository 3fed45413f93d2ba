#pragma once
// The portable perspective warp: the Float32 row kernel (any format the row
// addressing knows, parallel over output rows) and the Int8 separable
// kernel for axis-aligned matrices on NCHW.
#include <cstddef>
#include <cstdint>

#include "dnn/dtype.h"
#include "dnn/oprs/image.h"
#include "dnn/workspace_layout.h"

namespace dnn {
namespace fallback {

struct WarpPerspectiveKernParam {
    param::WarpPerspective::Format format;
    param::WarpPerspective::BorderMode bmode;
    float border_value;
    size_t n_src, n_mat, c, ih, iw, oh, ow;
    const void* sptr;
    void* dptr;
    DType src_dtype, dst_dtype;
    const void* mptr;
    const int32_t* midx;  // null without mat_idx
    Workspace workspace;
};

// p mapped into 0..size-1 by the border mode, or -1 for "outside"
// (CONSTANT, and TRANSPARENT / ISOLATED, which are not sampled).
int warp_border_index(int64_t p, int64_t size, param::WarpPerspective::BorderMode bmode);

// The source image of output image i; fails "idx < N_SRC" when mat_idx
// points outside the source batch.
size_t warp_source_index(const WarpPerspectiveKernParam& p, size_t i);

// Row y of output image i, every channel (Float32).
void warp_perspective_row_kern(const WarpPerspectiveKernParam& p, size_t i, size_t y);
// Output image i of an axis-aligned matrix (Int8, NCHW, not CONSTANT).
void warp_perspective_separable_kern(const WarpPerspectiveKernParam& p, size_t i);

// The eight chunks of the separable kernel (NCHW only).
WorkspaceLayout warp_perspective_workspace(void* base, size_t oh, size_t ow);

class WarpPerspectiveImpl : public WarpPerspective {
public:
    explicit WarpPerspectiveImpl(Handle* handle) : WarpPerspective(handle) {}
    bool is_thread_safe() const override { return false; }
    void exec(const TensorRef& src, const TensorRef& mat, const TensorRef& mat_idx,
              const TensorRef& dst, const Workspace& workspace) override;
    size_t get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& mat,
                                  const TensorLayout& mat_idx, const TensorLayout& dst) override;

protected:
    void exec_general(const TensorRef& src, const TensorRef& mat, const TensorRef& mat_idx,
                      const TensorRef& dst, const Workspace& workspace);
    void check_exec(const TensorLayout& src, const TensorLayout& mat,
                    const TensorLayout& mat_idx, const TensorLayout& dst,
                    size_t workspace_in_bytes);
    WarpPerspectiveKernParam make_param(const TensorRef& src, const TensorRef& mat,
                                        const TensorRef& mat_idx, const TensorRef& dst,
                                        const Workspace& workspace, DTypeEnum mat_type);
};

void register_warp_perspective_creator();

}  // namespace fallback
}  // namespace dnn
