#pragma once
// Conversion of a tensor between memory formats (feature maps and weights,
// optionally into image2d tensors for OpenCL devices): the output layout and
// format of each mode. The rules are static functions of the record and the
// handle (which supplies the image2d alignment); the members use param() and
// handle().
#include "dnn/basic_types.h"
#include "dnn/operator.h"
#include "dnn/oprs/param_operator.h"
#include "dnn/param/relayout_format.h"
#include "dnn/tensor.h"

namespace dnn {

class RelayoutFormat : public OperatorWithParam<param::RelayoutFormat> {
public:
    static constexpr OprKind kKind = OprKind::RelayoutFormat;

    // Shape by mode, dtype kept when dst has one (else src's), format from
    // deduce_format, strides from that format.
    static void deduce_layout(const Param& param, const Handle& handle, const TensorLayout& src,
                              TensorLayout& dst);
    // Image2d outputs only on NAIVE and OPENCL handles.
    static void deduce_format(const Param& param, const Handle& handle, TensorFormat src,
                              TensorFormat& dst);

    void deduce_layout(const TensorLayout& src, TensorLayout& dst) const {
        deduce_layout(param(), *handle(), src, dst);
    }
    void deduce_format(TensorFormat src, TensorFormat& dst) const {
        deduce_format(param(), *handle(), src, dst);
    }

protected:
    explicit RelayoutFormat(Handle* handle) : OperatorWithParam(handle) {}
};

}  // namespace dnn
