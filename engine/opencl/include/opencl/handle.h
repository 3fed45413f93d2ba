#pragma once
// The operator-library handle of the OpenCL platform (type 7). It creates no
// operator kind; its one operator is the relayout it hands out itself.
#include <atomic>
#include <memory>
#include <mutex>

#include "dnn/handle.h"
#include "opencl/device_info.h"

namespace dnn {
namespace opencl {

class OpenCLRuntime;

class OpenCLHandle final : public Handle {
public:
    // The computing handle must come from make_opencl_computing_handle with
    // a runtime.
    OpenCLHandle(ComputingHandle* computing_handle, HandleType type);
    ~OpenCLHandle() override;

    // The memory manager's alignment.
    size_t alignment_requirement() const override;
    size_t image2d_pitch_alignment() const override;
    // The GPU vendor number when 1..6, else 0.
    uint32_t image2d_vendor_type() const override;
    // The handle's relayout operator, made on first request.
    OperatorBase* relayout_opr() override;

    OpenCLRuntime& runtime() const { return *m_runtime; }
    const OpenCLDeviceInfo& device_info() const { return *m_device_info; }

private:
    OpenCLRuntime* m_runtime;
    std::unique_ptr<OperatorBase> m_relayout_owned;
    std::atomic<OperatorBase*> m_relayout{nullptr};  // release store, acquire load
    std::mutex m_mutex;                              // guards the creation of the relayout operator
    std::unique_ptr<OpenCLDeviceInfo> m_device_info;
};

// The handle factory registered with the operator library.
std::unique_ptr<Handle> make_opencl_handle(ComputingHandle* computing_handle);

}  // namespace opencl
}  // namespace dnn
