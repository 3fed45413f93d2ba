#pragma once
// The relayout (strided copy) operator of the OpenCL handle: one launch of
// one of the four kernels of the program "relayout", chosen by the
// contiguity of the collapsed layouts.
#include <mutex>

#include "fallback/relayout.h"
#include "opencl/kernel.h"

namespace dnn {
namespace opencl {

class OpenCLHandle;

// TYPE_ENUM of the kernels: Float32 1, Float16 2, Int32 and QuantizedS32 3,
// Int16 4, Int8 and QuantizedS8 5, Uint8 and Quantized8Asymm 6; any other
// dtype fails "Unspport datatype convert for opencl".
int opencl_type_enum(DType dtype);

class RelayoutForwardImpl final : public RelayoutForward {
public:
    explicit RelayoutForwardImpl(OpenCLHandle* handle);
    ~RelayoutForwardImpl() override;

    bool is_thread_safe() const override { return true; }
    // Enqueued on the node's queue; returns without waiting. Sizes, strides
    // and offsets must fit in 32 bits.
    void exec(const TensorRef& src, const TensorRef& dst, Handle* src_handle) override;

private:
    OpenCLHandle* m_cl_handle;
    OpenCLKernel m_relayout_kernel;
    std::mutex m_mutex;  // held for the setup and launch of each exec
};

}  // namespace opencl
}  // namespace dnn
