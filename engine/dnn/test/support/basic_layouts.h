#pragma once
// Layouts with given sizes and strides, for the tests of shapes, layouts and
// element iterators.
#include <cstddef>
#include <vector>

#include "dnn/dtype.h"
#include "dnn/tensor.h"

namespace basic_test {

// Strides copied as given (no contiguity computed), default format.
inline dnn::TensorLayout make_layout(const std::vector<size_t>& shape,
                                     const std::vector<ptrdiff_t>& stride,
                                     dnn::DType dt = dnn::dtype::Float32()) {
    dnn::TensorLayout ly(dt);
    ly.ndim = shape.size();
    for (size_t i = 0; i < shape.size(); ++i) {
        ly.shape[i] = shape[i];
        ly.stride[i] = stride[i];
    }
    return ly;
}

inline dnn::TensorShape shape_of(const std::vector<size_t>& sizes) {
    dnn::TensorShape shape;
    shape.ndim = sizes.size();
    for (size_t i = 0; i < sizes.size(); ++i) shape.shape[i] = sizes[i];
    return shape;
}

}  // namespace basic_test
