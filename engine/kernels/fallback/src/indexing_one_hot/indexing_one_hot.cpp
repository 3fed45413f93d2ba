/*
 * Gathers one value per position along a chosen axis: the index tensor says which entry of that
 * axis to take, and the result has the axis removed. exec checks the layouts and workspace, picks
 * a kernel by element size and dispatches it. Index values are checked only while the kernel runs,
 * so a bad one is reported from the task, after earlier elements have been written.
 */
#include "fallback/indexing_one_hot.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "dnn/errors.h"
#include "dnn/handle.h"

namespace dnn {
namespace fallback {

namespace {

// All three tensors are contiguous (check_exec): src is outer x mid x inner,
// index and dst outer x inner. Values are moved bit for bit.
template <size_t U>
void one_hot_kern(const TensorRef& src, const TensorRef& index, const TensorRef& dst,
                  size_t axis) {
    const TensorLayout& sl = src.layout;
    // Has to precede the loops and the read of sl[axis], which rely on axis being a real
    // dimension.
    dnn_assert_expr("ndim >= 2 && axis < ndim", sl.ndim >= 2 && axis < sl.ndim);
    // For a 2 x 3 x 4 source and axis 1, outer is 2, mid 3 and inner 4, so index and dst hold 8
    // elements each.
    size_t outer = 1, inner = 1;
    for (size_t i = 0; i < axis; ++i) outer *= sl[i];
    for (size_t i = axis + 1; i < sl.ndim; ++i) inner *= sl[i];
    size_t mid = sl[axis];
    size_t nr_elems = outer * inner;
    dnn_assert(nr_elems == index.layout.total_nr_elems() &&
               nr_elems == dst.layout.total_nr_elems());
    const uint8_t* s = static_cast<const uint8_t*>(src.raw_ptr);
    uint8_t* d = static_cast<uint8_t*>(dst.raw_ptr);
    const int32_t* idx_ptr = index.ptr<int32_t>();
    for (size_t o = 0; o < outer; ++o) {
        for (size_t i = 0; i < inner; ++i) {
            int32_t idx = idx_ptr[o * inner + i];
            // compared at full width: an axis may be longer than int holds
            size_t src_mid_shape = mid;
            // Checked for each element before the copy, as idx goes straight into the source
            // offset. An axis of length 0 refuses every index.
            dnn_assert_expr("idx >= 0 && idx < src_mid_shape",
                            idx >= 0 && static_cast<size_t>(idx) < src_mid_shape,
                            "bad value in IndexingOneHot index: input shape is %zu, index "
                            "value is %d",
                            src_mid_shape, idx);
            // Offsets are counted in elements and scaled by U at the end. In the 2 x 3 x 4
            // example, o = 1, i = 2 and idx = 2 read element (1 * 3 + 2) * 4 + 2 = 22 and write
            // element 6.
            std::memcpy(d + (o * inner + i) * U,
                        s + ((o * mid + static_cast<size_t>(idx)) * inner + i) * U, U);
        }
    }
}

}  // namespace

void IndexingOneHotImpl::exec(const TensorRef& src, const TensorRef& index, const TensorRef& dst,
                              const Workspace& workspace) {
    check_exec(src.layout, index.layout, dst.layout);
    size_t workspace_in_bytes = workspace.size;
    size_t required_workspace_in_bytes =
            get_workspace_in_bytes(src.layout, index.layout, dst.layout);
    dnn_assert(workspace_in_bytes >= required_workspace_in_bytes);
    using K = void (*)(const TensorRef&, const TensorRef&, const TensorRef&, size_t);
    K kern = nullptr;
    // Only the width matters, so types of equal size share a kernel; an unlisted dtype throws
    // before anything is dispatched.
    switch (src.layout.dtype.enumv()) {
        case DTypeEnum::Float32:
        case DTypeEnum::Int32: kern = one_hot_kern<4>; break;
        case DTypeEnum::Int16:
        case DTypeEnum::Float16:
        case DTypeEnum::BFloat16: kern = one_hot_kern<2>; break;
        case DTypeEnum::Uint8:
        case DTypeEnum::Int8:
        case DTypeEnum::Quantized8Asymm: kern = one_hot_kern<1>; break;
        default: dnn_throw("bad dtype");
    }
    // Read now, so the task carries plain values and need not reach back to the operator.
    size_t axis = static_cast<size_t>(param().axis);
    static_cast<CpuHandle*>(handle())->dispatcher()->dispatch(
            [kern, src, index, dst, axis] { kern(src, index, dst, axis); });
}

void register_indexing_one_hot_creator() {
    register_creator(OprKind::IndexingOneHot, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<IndexingOneHotImpl>(handle);
    });
}

}  // namespace fallback
}  // namespace dnn
