/*
 * Mirrors a batch of images top to bottom, left to right or both, by computing where each source
 * row and pixel lands in the destination. exec checks layouts, strides, workspace size and element
 * type on the calling thread, then dispatches a task that picks the matching flip_image instance.
 * With neither flag set the result is a plain copy.
 */
#include "fallback/flip.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/image_common.h"

namespace dnn {
namespace fallback {

namespace {

// Each tensor is addressed by its own strides; rows whose pixels are dense
// on both sides are copied as one block when not mirrored.
template <typename T>
void flip_image(const TensorRef& src, const TensorRef& dst, bool vertical, bool horizontal) {
    const TensorLayout& sl = src.layout;
    const TensorLayout& dl = dst.layout;
    const T* s = src.ptr<T>();
    T* d = dst.ptr<T>();
    size_t N = sl[0], H = sl[1], W = sl[2], C = sl[3];
    // Only pixels and channels must be packed, not rows: a padded row stride still allows the
    // block copy, since each row's start is computed separately.
    bool dense_rows = sl.stride[3] == 1 && dl.stride[3] == 1 &&
                      sl.stride[2] == static_cast<ptrdiff_t>(C) &&
                      dl.stride[2] == static_cast<ptrdiff_t>(C);
    for (size_t n = 0; n < N; ++n) {
        for (size_t j = 0; j < H; ++j) {
            // With H = 4, source row 0 goes to row 3 and row 3 to row 0.
            size_t dj = vertical ? H - 1 - j : j;
            // Strides count elements of T, not bytes. The casts keep the products signed, so a
            // negative stride steps backwards instead of wrapping.
            const T* srow = s + static_cast<ptrdiff_t>(n) * sl.stride[0] +
                            static_cast<ptrdiff_t>(j) * sl.stride[1];
            T* drow = d + static_cast<ptrdiff_t>(n) * dl.stride[0] +
                      static_cast<ptrdiff_t>(dj) * dl.stride[1];
            if (!horizontal && dense_rows) {
                // memcpy requires that the source and destination rows do not overlap.
                std::memcpy(drow, srow, W * C * sizeof(T));
                continue;
            }
            for (size_t p = 0; p < W; ++p) {
                // Whole pixels are mirrored while the channels inside each keep their order: with
                // W = 3, pixel 0 goes to 2 and pixel 1 stays.
                size_t dp = horizontal ? W - 1 - p : p;
                for (size_t c = 0; c < C; ++c)
                    drow[static_cast<ptrdiff_t>(dp) * dl.stride[2] +
                         static_cast<ptrdiff_t>(c) * dl.stride[3]] =
                            srow[static_cast<ptrdiff_t>(p) * sl.stride[2] +
                                 static_cast<ptrdiff_t>(c) * sl.stride[3]];
            }
        }
    }
}

}  // namespace

void FlipImpl::exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) {
    check_exec(src.layout, dst.layout);
    // the kernel forms byte offsets from the strides: none may wrap
    check_byte_span(src.layout);
    check_byte_span(dst.layout);
    size_t workspace_in_bytes = workspace.size;
    size_t required_workspace_in_bytes = get_workspace_in_bytes(src.layout, dst.layout);
    dnn_assert(workspace_in_bytes >= required_workspace_in_bytes);
    DTypeEnum e = dst.layout.dtype.enumv();
    // Refused before dispatch, which is why the task can treat whatever is neither Float32 nor
    // Int32 as Uint8.
    if (e != DTypeEnum::Float32 && e != DTypeEnum::Int32 && e != DTypeEnum::Uint8)
        dnn_throw("Unsupported datatype of Flip optr.");
    // the flags travel with the task: the operator may be gone when it runs
    bool v = param().vertical, h = param().horizontal;
    static_cast<CpuHandle*>(handle())->dispatcher()->dispatch([v, h, src, dst, e] {
        if (e == DTypeEnum::Float32) return flip_image<float>(src, dst, v, h);
        if (e == DTypeEnum::Int32) return flip_image<int32_t>(src, dst, v, h);
        flip_image<uint8_t>(src, dst, v, h);
    });
}

void register_flip_creator() {
    register_creator(OprKind::Flip, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<FlipImpl>(handle);
    });
}

}  // namespace fallback
}  // namespace dnn
