#pragma once
// Task records of the portable quantized elementwise kernels. One record is
// allocated per launch and carried by the dispatcher's task; it owns nothing,
// its iterators point into operand memory that the caller keeps alive until
// the task has run.
#include <cstdint>

#include "dnn/dtype.h"
#include "dnn/tensor_iter.h"

namespace dnn {
namespace fallback {

// S and D are the source and destination code types (uint8_t for
// Quantized8Asymm, int8_t for QuantizedS8, int32_t for QuantizedS32).
template <typename S, typename D>
struct QuantizedUnaryTask {
    uint64_t size;
    TensorIterator<const S> src_iter;
    D* dst;
    DTypeParam src_param;
    DTypeParam dst_param;
};

template <typename S, typename D>
struct QuantizedBinaryTask {
    uint64_t size;
    TensorIterator<const S> src0_iter, src1_iter;
    D* dst;
    DTypeParam src0_param, src1_param;
    DTypeParam dst_param;
};

template <typename S, typename D>
struct QuantizedTernaryTask {
    uint64_t size;
    TensorIterator<const S> src0_iter, src1_iter, src2_iter;
    D* dst;
    DTypeParam src0_param, src1_param, src2_param;
    DTypeParam dst_param;
};

}  // namespace fallback
}  // namespace dnn
