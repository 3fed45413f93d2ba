#pragma once
// What an OpenCL comp node's environment carries (CompNodeContext's OpenCL
// property): the node's context, queue, device information and runtime, the
// entry that hands the node its users' code, and the memory-release callback
// slot that a recording guard fills.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "opencl/cl_headers.h"

namespace dnn {
namespace opencl {
class OpenCLDeviceInfo;
class OpenCLRuntime;
}  // namespace opencl
}  // namespace dnn

namespace engine {

struct OpenCLProperty {
    // Called before the node releases device or host memory. The first
    // argument is set when the releasing thread records on the node in fake
    // execution, where nothing recorded refers to the memory. A callback that
    // raises keeps the memory.
    using MemReleaseCallback = std::function<void(bool in_fake_exec, void* ptr)>;
    using UserTask = std::function<void()>;

    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    std::shared_ptr<const dnn::opencl::OpenCLDeviceInfo> device_info;
    dnn::opencl::OpenCLRuntime* runtime = nullptr;
    int device = -1;  // index in the process's OpenCL device list
    // Hands code of the node's users (an output callback) to the node's
    // queue as a piece of its work: called at once, or, while the thread
    // records on the node, kept in the recording (a fake execution drops
    // it) and called by every replay. While it runs, what it hands the node
    // is done at once, so a replay repeats the call with that replay's
    // results. Set when the node is loaded.
    std::function<void(UserTask&&)> dispatch_user_task;

    // Installs cb (or none); returns the callback it replaces.
    MemReleaseCallback exchange_mem_release_callback(MemReleaseCallback cb) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::swap(cb, m_mem_release_cb);
        return cb;
    }
    MemReleaseCallback mem_release_callback() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_mem_release_cb;
    }

private:
    mutable std::mutex m_mutex;  // guards m_mem_release_cb
    MemReleaseCallback m_mem_release_cb;
};

}  // namespace engine
