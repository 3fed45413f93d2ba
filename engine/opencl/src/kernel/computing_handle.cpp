// The computing context of OpenCL comp nodes and the OpenCL handle.
#include "dnn/errors.h"
#include "opencl/handle.h"
#include "opencl/kernel.h"
#include "opencl/memory_manager.h"
#include "opencl/relayout.h"
#include "opencl/runtime.h"

namespace dnn {
namespace opencl {

// A context can exist without a runtime, so methods that need one fetch it here and fail with a
// clear message instead of following a null pointer.
OpenCLRuntime& OpenCLComputingContext::checked_runtime() const {
    if (!m_runtime) dnn_throw("OpenCL computing context is not bound to an OpenCL comp node");
    return *m_runtime;
}

void OpenCLComputingContext::memcpy(void*, const void*, size_t) {
    dnn_throw("Unsupport opencl memcpy kind");
}

// The device side arrives as a pointer but is really an address of the memory manager, which
// resolves it to a cl_mem and an offset. The host side is used as it is. Kinds other than the two
// host-device directions throw.
void OpenCLComputingContext::memcpy(void* dst, const void* src, size_t size, int kind) {
    OpenCLRuntime& runtime = checked_runtime();
    if (kind == HOST_TO_DEVICE) {
        CLMemRef mem =
                runtime.memory_manager().get_cl_mem(reinterpret_cast<uint64_t>(dst), size, 0);
        runtime.command_queue().write(mem.mem, mem.offset, src, size);
    } else if (kind == DEVICE_TO_HOST) {
        CLMemRef mem =
                runtime.memory_manager().get_cl_mem(reinterpret_cast<uint64_t>(src), size, 0);
        runtime.command_queue().read(dst, mem.mem, mem.offset, size, false);
    } else {
        dnn_throw("Unsupport opencl memcpy kind");
    }
}

void OpenCLComputingContext::memset(void*, int, size_t) { dnn_throw("Unsupport memset in opencl"); }

void OpenCLComputingContext::synchronize() { checked_runtime().command_queue().finish(); }

// Failures are raised as errors, so the return value is 0 whenever the function returns. The
// caller owns *out, which is written last. A null runtime is not refused here but on first use, by
// checked_runtime or runtime_of.
int make_opencl_computing_handle(ComputingHandle** out, DeviceHandle* device, int32_t flags,
                                 OpenCLRuntime* runtime) {
    DeviceHandle* handle = device;
    dnn_assert(handle && handle->context);
    if (handle->context->platform() != static_cast<uint32_t>(Platform::OPENCL))
        dnn_throw("platform should be OpenCL Platform");
    auto box = std::make_unique<ComputingHandle>();
    box->context = std::make_unique<OpenCLComputingContext>(device, flags, runtime);
    *out = box.release();
    return 0;
}

namespace {

// The cast gives null for another platform's context, so a wrong kind and an unbound context end
// in the same error.
OpenCLRuntime* runtime_of(ComputingHandle* computing_handle) {
    auto* ctx = dynamic_cast<OpenCLComputingContext*>(computing_handle->context.get());
    if (!ctx || !ctx->runtime())
        dnn_throw("OpenCL handle needs the computing context of an OpenCL comp node");
    return ctx->runtime();
}

}  // namespace

OpenCLHandle::OpenCLHandle(ComputingHandle* computing_handle, HandleType type)
        : Handle(computing_handle, type), m_runtime(runtime_of(computing_handle)) {
    m_device_info = std::make_unique<OpenCLDeviceInfo>(m_runtime->property().device);
}

OpenCLHandle::~OpenCLHandle() {
    m_device_info.reset();
    // The published pointer is cleared before its operator is freed, so it does not point at a
    // dead object. Doing this in the body ends the operator, which was built with this, while the
    // handle's members still exist.
    m_relayout.store(nullptr, std::memory_order_release);
    m_relayout_owned.reset();
}

size_t OpenCLHandle::alignment_requirement() const {
    return m_runtime->memory_manager().alignment();
}

size_t OpenCLHandle::image2d_pitch_alignment() const {
    return m_device_info->m_image_pitch_alignment;
}

// Vendor values 1 to 6 pass through, and anything else becomes 0.
uint32_t OpenCLHandle::image2d_vendor_type() const {
    uint32_t vendor = static_cast<uint32_t>(m_device_info->m_gpu_type.vendor());
    return vendor >= 1 && vendor <= 6 ? vendor : 0;
}

// Builds the operator on first use and returns the same one afterwards. The handle keeps
// ownership.
OperatorBase* OpenCLHandle::relayout_opr() {
    if (OperatorBase* opr = m_relayout.load(std::memory_order_acquire)) return opr;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Another thread may have built it between the first load and the lock; without this second
    // look its operator would be replaced while in use.
    if (OperatorBase* opr = m_relayout.load(std::memory_order_acquire)) return opr;
    auto ret = std::make_unique<RelayoutForwardImpl>(this);
    // All callers share this one instance, so it must allow concurrent use.
    dnn_assert(ret->is_thread_safe());
    m_relayout_owned = std::move(ret);
    // The release store pairs with the acquire loads above, so a thread that sees the pointer also
    // sees a fully built operator.
    m_relayout.store(m_relayout_owned.get(), std::memory_order_release);
    return m_relayout_owned.get();
}

std::unique_ptr<Handle> make_opencl_handle(ComputingHandle* computing_handle) {
    return std::make_unique<OpenCLHandle>(computing_handle, HandleType::OPENCL);
}

}  // namespace opencl
}  // namespace dnn
