#pragma once
// The portable reduce over the A x B x C view of a tensor, every mode and
// data type its checks admit, and the arg-index (argmax) operator.
#include <cstddef>

#include "dnn/oprs/indexing.h"
#include "dnn/oprs/reduce.h"

namespace dnn {
namespace fallback {

// Floating sources (and every source with a float data type) reduce in
// single precision by the lane order of reduce_model.h; integer sources
// wrap to their width (minimum and maximum exact, mean truncated toward
// zero); 8-bit quantized sums, means, minima and maxima are exact on
// q - zero point and requantized to the destination (half away from zero,
// saturated), their squares and products go through real values.
class ReduceImpl : public Reduce {
public:
    explicit ReduceImpl(Handle* handle) : Reduce(handle) {}

    void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) override;
    // Room for src and dst converted into the work dtype where theirs differ.
    size_t get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& dst) override;
};

// Argmax along the axis: the Int32 index of the largest element, the lowest
// index among equal maxima. Float32, Float16, BFloat16, Int32, Int16, Int8
// and Uint8 sources; other dtypes are refused.
class AxisArgReduceImpl : public Argmax {
public:
    explicit AxisArgReduceImpl(Handle* handle) : Argmax(handle) {}

    void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) override;
    size_t get_workspace_in_bytes(const TensorLayout&, const TensorLayout&) override { return 0; }
};

// Registers the portable reduce and the argmax operator in their
// type-AARCH64 slots.
void register_reduce_creators();

}  // namespace fallback
}  // namespace dnn
