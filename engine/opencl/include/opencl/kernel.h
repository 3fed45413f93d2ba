#pragma once
// What an OpenCL operator runs a kernel with: the kernel object (built from a
// program of the program cache, given its arguments, launched on the node's
// queue), the periodic queue flush, and the computing context of an OpenCL
// comp node.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "dnn/basic_types.h"
#include "dnn/handle.h"
#include "opencl/cl_headers.h"
#include "opencl/work_size.h"

namespace dnn {
namespace opencl {

class OpenCLCommandQueue;
class OpenCLHandle;
class OpenCLMemoryManager;
class OpenCLRuntime;

// Not thread-safe: one user at a time. A launch resets the name, the file,
// the arguments and the work sizes; the options and the built kernels stay.
class OpenCLKernel {
public:
    struct Arg {
        const void* data;
        size_t size;
    };

    explicit OpenCLKernel(OpenCLHandle* handle);
    ~OpenCLKernel();
    OpenCLKernel(const OpenCLKernel&) = delete;
    OpenCLKernel& operator=(const OpenCLKernel&) = delete;

    void set_kernel_name(std::string name) { m_kernel_name = std::move(name); }
    // The options, then what the device's extensions ask for and the fast
    // math flags; the file name of the program.
    void set_compile_options(std::string options, std::string file_name);
    void set_global_size(const WorkSize& size) { m_global_size = size; }
    void set_local_size(const WorkSize& size) { m_local_size = size; }

    // The kernel of (file, name, options), from this object's cache or new.
    void build_kernel();
    // The tensor's buffer and its element offset, two arguments. Resolved in
    // memory_manager, the handle's own when null.
    void add_tensor_args(const TensorRef& tensor, OpenCLMemoryManager* memory_manager = nullptr);
    void set_args(const std::vector<Arg>& args);
    // Launches (or records) and resets; returns true.
    bool run();
    // Clears what one launch set up (also after a failed one).
    void reset();

    const std::string& kernel_name() const { return m_kernel_name; }
    const std::string& compile_options() const { return m_compile_options; }
    const std::string& filename() const { return m_filename; }
    cl_kernel kernel() const { return m_kernel; }
    size_t nr_cached_kernels() const { return m_kernel_cache.size(); }

private:
    void check_built() const;

    OpenCLHandle* m_handle;
    std::string m_kernel_name;
    std::string m_cur_key;  // cache entry in use; empty for none
    cl_kernel m_kernel = nullptr;
    size_t m_args_idx = 0;
    WorkSize m_local_size;
    WorkSize m_global_size;
    std::string m_compile_options;
    std::string m_filename;
    std::unordered_map<std::string, cl_kernel> m_kernel_cache;  // owns the kernels
};

// After every immediate launch and every replayed task: flushes the queue
// every 2nd launch on Mali and every 4th on Adreno (the vendor of the first
// queue seen in the process), never on others; the count restarts after
// reaching 1026.
void flush_queue_periodically(OpenCLCommandQueue& queue);

// The computing context of an OpenCL comp node: host-device copies through
// its runtime's queue.
class OpenCLComputingContext final : public ComputingContext {
public:
    enum CopyKind : int { HOST_TO_DEVICE = 1, DEVICE_TO_HOST = 2 };

    OpenCLComputingContext(DeviceHandle* device, int32_t flags, OpenCLRuntime* runtime)
            : ComputingContext(device, flags), m_runtime(runtime) {}

    // The kind is not known here: fails "Unsupport opencl memcpy kind".
    void memcpy(void* dst, const void* src, size_t size) override;
    void memcpy(void* dst, const void* src, size_t size, int kind);
    // Fails "Unsupport memset in opencl".
    void memset(void* dst, int value, size_t size) override;
    // Finishes the queue.
    void synchronize() override;

    // Null for a context made without a comp node.
    OpenCLRuntime* runtime() const { return m_runtime; }

private:
    OpenCLRuntime& checked_runtime() const;
    OpenCLRuntime* m_runtime;
};

// A computing handle of the OpenCL platform bound to runtime; returns 0.
// Fails "handle" for a null device and "platform should be OpenCL Platform"
// for another platform.
int make_opencl_computing_handle(ComputingHandle** out, DeviceHandle* device, int32_t flags,
                                 OpenCLRuntime* runtime);

}  // namespace opencl
}  // namespace dnn
