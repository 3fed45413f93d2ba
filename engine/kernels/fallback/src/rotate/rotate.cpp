#include "fallback/rotate.h"

#include <cstddef>
#include <cstdint>
#include <memory>

#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/image_common.h"

namespace dnn {
namespace fallback {

namespace {

// One image of an NHWC batch, addressed through its tensor's strides.
template <typename T>
struct ImageView {
    size_t rows, cols, channels;
    ptrdiff_t row_stride, col_stride, ch_stride;
    T* data;

    ImageView(const TensorRef& t, size_t n)
            : rows(t.layout[1]),
              cols(t.layout[2]),
              channels(t.layout[3]),
              row_stride(t.layout.stride[1]),
              col_stride(t.layout.stride[2]),
              ch_stride(t.layout.stride[3]),
              // image n starts at the batch stride, so padded or strided
              // batches stay inside the tensor
              data(t.ptr<T>() + static_cast<ptrdiff_t>(n) * t.layout.stride[0]) {}

    T& at(size_t r, size_t c, size_t ch) const {
        return data[static_cast<ptrdiff_t>(r) * row_stride + static_cast<ptrdiff_t>(c) * col_stride +
                    static_cast<ptrdiff_t>(ch) * ch_stride];
    }
};

// Clockwise: source (r, c) goes to (c, rows - 1 - r); anticlockwise to
// (cols - 1 - c, r).
template <typename T>
void rotate_batch(const TensorRef& src, const TensorRef& dst, bool clockwise) {
    size_t N = src.layout[0];
    if (N == 0) return;
    {
        ImageView<T> s(src, 0), d(dst, 0);
        dnn_assert_expr("src.rows() == dst.cols()", s.rows == d.cols);
        dnn_assert_expr("src.cols() == dst.rows()", s.cols == d.rows);
        dnn_assert_expr("src.channels() == dst.channels()", s.channels == d.channels);
        dnn_assert_expr("src.channels() == 1 || src.channels() == 3",
                        s.channels == 1 || s.channels == 3);
    }
    for (size_t n = 0; n < N; ++n) {
        ImageView<T> s(src, n), d(dst, n);
        for (size_t r = 0; r < s.rows; ++r)
            for (size_t c = 0; c < s.cols; ++c) {
                size_t dr = clockwise ? c : s.cols - 1 - c;
                size_t dc = clockwise ? s.rows - 1 - r : r;
                for (size_t ch = 0; ch < s.channels; ++ch) d.at(dr, dc, ch) = s.at(r, c, ch);
            }
    }
}

}  // namespace

void RotateImpl::exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) {
    check_exec(src.layout, dst.layout);
    // the kernel forms byte offsets from the strides: none may wrap
    check_byte_span(src.layout);
    check_byte_span(dst.layout);
    size_t workspace_in_bytes = workspace.size;
    size_t required_workspace_in_bytes = get_workspace_in_bytes(src.layout, dst.layout);
    dnn_assert(workspace_in_bytes >= required_workspace_in_bytes);
    DTypeEnum e = dst.layout.dtype.enumv();
    if (e != DTypeEnum::Float32 && e != DTypeEnum::Int32 && e != DTypeEnum::Uint8)
        dnn_throw("Unsupported datatype of Rotate optr.");
    // the direction travels with the task: the operator may be gone when it runs
    bool cw = param().clockwise;
    static_cast<CpuHandle*>(handle())->dispatcher()->dispatch([cw, src, dst, e] {
        if (e == DTypeEnum::Float32) return rotate_batch<float>(src, dst, cw);
        if (e == DTypeEnum::Int32) return rotate_batch<int32_t>(src, dst, cw);
        rotate_batch<uint8_t>(src, dst, cw);
    });
}

void register_rotate_creator() {
    register_creator(OprKind::Rotate, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<RotateImpl>(handle);
    });
}

}  // namespace fallback
}  // namespace dnn
