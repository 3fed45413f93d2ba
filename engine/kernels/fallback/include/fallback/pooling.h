#pragma once
// The reference pooling (plain loops over contiguous tensors of every
// recognised format, one kernel per dtype and mode, one task) and the
// portable pooling operator in front of it.
#include <cstddef>

#include "dnn/oprs/pooling.h"

namespace dnn {
namespace naive {

// MAX and AVERAGE of Float32, Float16, BFloat16, Int8, QuantizedS8,
// QuantizedS32 and Quantized8Asymm in NCHW, NHWC, NHWCD4, NCHW4,
// NCHW32, NCHW88, NCHW44 and CHWN4. Averages divide by the whole
// window (outside positions count as 0, or the zero point). A MAX window
// wholly outside the image fails inside the task; an AVERAGE one gives 0
// (the zero point).
class PoolingImpl : public Pooling {
public:
    explicit PoolingImpl(Handle* handle) : Pooling(handle) {}

    void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) override;
    size_t get_workspace_in_bytes(const TensorLayout&, const TensorLayout&) override { return 0; }

protected:
    // check_exec and the workspace test against this operator's query.
    void check_call(const TensorRef& src, const TensorRef& dst, const Workspace& workspace);
};

}  // namespace naive

namespace fallback {

// Float32 MAX 3 x 3 stride 1 and the 8-bit 2 x 2 stride 2 windows, which
// have no faster portable form, run the reference kernels as well.
class PoolingImpl : public naive::PoolingImpl {
public:
    explicit PoolingImpl(Handle* handle) : naive::PoolingImpl(handle) {}

    void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) override;
};

// Registers the portable operator in the type-AARCH64 Pooling slot.
void register_pooling_creator();

}  // namespace fallback
}  // namespace dnn
