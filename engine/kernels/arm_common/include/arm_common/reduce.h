#pragma once
// The NEON reduce of the aarch64 handle: contiguous Float32 with the default
// data type in four-lane kernels, contiguous QuantizedS8 and Quantized8Asymm
// minima, maxima and means in sixteen-lane kernels, every other call through
// the portable reduce.
#include <cstddef>

#include "dnn/dtype.h"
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

// QuantizedS8 (signed) or Quantized8Asymm (unsigned) MIN, MAX or MEAN in
// the same two forms. A mean is round(s * r) half away from zero with r the
// single-precision 1 / B; for Quantized8Asymm s excludes the zero point z,
// which is added back after the rounding.
void reduce_quantized(param::Reduce::Mode mode, DType dtype, const void* src, void* dst, size_t A,
                      size_t B, size_t C);

// Whether the quantized kernels take a reduction of B elements per output:
// B is not 0 and, for a mean, the 32-bit sums cannot overflow.
bool quantized_kernel_takes(DType dtype, param::Reduce::Mode mode, size_t B);

// Registers the NEON operator in the type-AARCH64 Reduce slot.
void register_reduce_creator();

}  // namespace arm_common
}  // namespace dnn
