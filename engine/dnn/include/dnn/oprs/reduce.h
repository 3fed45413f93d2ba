#pragma once
// The reduce operator: folds one axis of a tensor viewed as A x B x C (B the
// axis) into A x 1 x C.
#include <cstddef>

#include "dnn/basic_types.h"
#include "dnn/operator.h"
#include "dnn/oprs/param_operator.h"
#include "dnn/param/reduce.h"
#include "dnn/tensor.h"

namespace dnn {

// A = product of the sizes before axis (1 for axis 0), B = the axis's size,
// C = product of the sizes after it (1 for the last axis); products are
// overflow-checked.
struct ReduceExtents {
    size_t A, B, C;
};
ReduceExtents reduce_axis_extents(const TensorLayout& layout, size_t axis);

class Reduce : public OperatorWithParam<param::Reduce> {
public:
    static constexpr OprKind kKind = OprKind::Reduce;
    using Mode = Param::Mode;
    using DataType = Param::DataType;

    // The destination dtype that the record's data_type asks of src; fails
    // as the checks do for pairs that no data_type admits.
    static DType expected_dst_dtype(const Param& param, DType src, DType dst);

    // Layouts, dtypes and that workspace_in_bytes covers
    // get_workspace_in_bytes(src, dst).
    void check_exec(const TensorLayout& src, const TensorLayout& dst, size_t workspace_in_bytes);

    virtual void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) = 0;
    virtual size_t get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& dst) = 0;

protected:
    explicit Reduce(Handle* handle) : OperatorWithParam(handle) {}
};

}  // namespace dnn
