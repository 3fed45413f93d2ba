/*
 * Builds the starting state for walking a tensor's elements in row-major order from a given
 * logical position.
 */
#include "dnn/tensor_iter.h"

#include "dnn/errors.h"

namespace dnn {

TensorIterState TensorIterState::make(const TensorLayout& layout, size_t offset) {
    dnn_assert(layout.ndim);
    TensorIterState rst;
    rst.m_tot_nr_elems = layout.total_nr_elems();
    dnn_assert(offset <= rst.m_tot_nr_elems);
    // Empty tensors leave here, before the modulo by a zero extent below.
    if (!rst.m_tot_nr_elems) return TensorIterState();

    rst.m_layout = layout;
    rst.m_logical_offset = offset;
    for (size_t i = layout.ndim; i-- > 0;) {
        size_t size = layout.shape[i];
        // Peels off indices from the last axis: offset 4 in shape {2,3} gives indices {1,1}, and
        // strides {8,1} then put it at element 9.
        rst.m_axis_offset[i] = offset % size;
        rst.m_axis_reset_stride[i] = layout.stride[i] * ptrdiff_t(size - 1);
        rst.m_offset_elem += layout.stride[i] * ptrdiff_t(rst.m_axis_offset[i]);
        offset /= size;
    }
    return rst;
}

}  // namespace dnn
