#pragma once
// NEON elementwise kernels: one walk per operand-kind combination, with the
// arithmetic of each mode in a vector and an element form.
#include <cstddef>
#include <cstdint>

#include "arm_common/elemwise.h"
#include "arm_common/neon_helper.h"

namespace dnn {
namespace arm_common {

// Pointers and extents of one kernel call. Element-wise forms use extents
// (1, 1, n).
struct KernelCall {
    const void* src[3] = {};
    void* dst = nullptr;
    ChannelExtents ext;
};

// The kernel of a (form, dtype of the first operand, mode), or null.
KernelFn find_kernel(BroadcastForm form, DTypeEnum dtype, Elemwise::Mode mode);

}  // namespace arm_common
}  // namespace dnn
