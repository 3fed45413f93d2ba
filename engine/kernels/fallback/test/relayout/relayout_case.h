#pragma once
// The source and destination layouts of a generated relayout case, shared
// by the portable and NEON relayout tests.
#include <utility>

#include "dnn/tensor.h"
#include "relayout/relayout_table.h"

namespace relayout_test {

inline std::pair<dnn::TensorLayout, dnn::TensorLayout> layouts_of(const relayout_table::Case& k,
                                                                  dnn::DType dt) {
    dnn::TensorShape shape;
    shape.ndim = k.ndim;
    for (size_t i = 0; i < k.ndim; ++i) shape[i] = k.shape[i];
    dnn::TensorLayout sl(shape, dt), dl(shape, dt);
    for (size_t i = 0; i < k.ndim; ++i) {
        sl.stride[i] = k.src_stride[i];
        dl.stride[i] = k.dst_stride[i];
    }
    return {sl, dl};
}

}  // namespace relayout_test
