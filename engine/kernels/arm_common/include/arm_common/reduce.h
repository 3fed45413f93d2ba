#pragma once
// The NEON reduce of the aarch64 handle: contiguous Float32 with the default
// data type in four-lane kernels, every other call through the portable
// reduce.
#include <cstddef>

#include "fallback/reduce.h"

namespace dnn {
namespace arm_common {

class ReduceImpl : public fallback::ReduceImpl {
public:
    explicit ReduceImpl(Handle* handle) : fallback::ReduceImpl(handle) {}

    void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) override;
};

// The kernels: A rows of B elements (C = 1), or A slices of B rows of C
// columns, into A x C outputs.
void reduce_f32(param::Reduce::Mode mode, const float* src, float* dst, size_t A, size_t B,
                size_t C);

// Registers the NEON operator in the type-AARCH64 Reduce slot.
void register_reduce_creator();

}  // namespace arm_common
}  // namespace dnn
