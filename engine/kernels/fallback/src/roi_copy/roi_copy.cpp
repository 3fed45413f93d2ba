/*
 * Copies a rectangular window out of a four-dimensional tensor without looping over pixels itself.
 * Layout deduction turns the row and column bounds into a destination shape, the execution check
 * holds the caller's destination against that shape, and exec describes the window as a strided
 * view into the source, which the handle's relayout operator then copies. The checks must run
 * first, because the view's pointer arithmetic depends on the rank and upper bounds they
 * establish.
 */
#include "fallback/roi_copy.h"

#include <cstdint>
#include <memory>

#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/image_common.h"
#include "fallback/relayout.h"

namespace dnn {

// Bounds are half-open: row_from 2 and row_to 5 give 3 rows, and row_to may equal the source
// height. Equal bounds are rejected, so a window has at least one row and one column.
void ROICopy::deduce_layout(const TensorLayout& src, TensorLayout& dst) const {
    dnn_assert_expr("src.ndim == 4_z", src.ndim == 4);
    size_t ih = src[1], iw = src[2], ic = src[3];
    const Param& p = param();
    dnn_assert_expr("param().row_to <= ih && param().row_to > param().row_from",
                    p.row_to <= ih && p.row_to > p.row_from);
    dnn_assert_expr("param().col_to <= iw && param().col_to > param().col_from",
                    p.col_to <= iw && p.col_to > p.col_from);
    dnn_assert_expr("ic == 1_z || ic == 3_z", ic == 1 || ic == 3);
    dst = TensorLayout(TensorShape{src[0], size_t(p.row_to - p.row_from),
                                   size_t(p.col_to - p.col_from), ic},
                       src.dtype);
}

void ROICopy::check_exec(const TensorLayout& src, const TensorLayout& dst) const {
    dnn_assert(src.dtype == dst.dtype, "%s is %s, %s is %s.", "src", src.dtype.name(), "dst",
               dst.dtype.name());
    TensorLayout dst_expected;
    deduce_layout(src, dst_expected);
    dnn_assert(dst_expected.eq_shape(dst), "%s is %s, %s is %s.", "dst_expected",
               dst_expected.to_string().c_str(), "dst", dst.to_string().c_str());
}

namespace fallback {

void ROICopyImpl::exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) {
    check_exec(src.layout, dst.layout);
    size_t workspace_in_bytes = workspace.size;
    size_t required_workspace_in_bytes = get_workspace_in_bytes(src.layout, dst.layout);
    dnn_assert(workspace_in_bytes >= required_workspace_in_bytes);
    const Param& p = param();
    const TensorLayout& sl = src.layout;
    // a span within signed 64 bits keeps the region's byte offset from wrapping
    check_byte_span(sl);
    // Strides count elements, so the byte size is applied only when the pointer is formed. For a
    // contiguous 1 x 4 x 5 x 3 Float32 source the strides are 60, 15, 3, 1; row_from 1 and
    // col_from 2 give 15 + 6 = 21 elements, or 84 bytes.
    ptrdiff_t off = static_cast<ptrdiff_t>(p.row_from) * sl.stride[1] +
                    static_cast<ptrdiff_t>(p.col_from) * sl.stride[2];
    TensorRef view;
    view.raw_ptr = static_cast<uint8_t*>(src.raw_ptr) +
                   off * static_cast<ptrdiff_t>(sl.dtype.size());
    // The window keeps the source's strides, so stepping to the next row skips the pixels outside
    // it; strides derived from the smaller shape would read the wrong pixels.
    view.layout = TensorLayout(TensorShape{sl[0], size_t(p.row_to - p.row_from),
                                           size_t(p.col_to - p.col_from), sl[3]},
                               {sl.stride[0], sl.stride[1], sl.stride[2], sl.stride[3]}, sl.dtype);
    auto* relayout = dynamic_cast<RelayoutForward*>(handle()->relayout_opr());
    // The cast yields null when the handle's operator is of another type, and this stops the call
    // before the dereference.
    dnn_assert(relayout);
    relayout->exec(view, dst, nullptr);
}

void register_roi_copy_creator() {
    register_creator(OprKind::ROICopy, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<ROICopyImpl>(handle);
    });
}

}  // namespace fallback
}  // namespace dnn
