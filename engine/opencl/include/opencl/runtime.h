#pragma once
// What the backend keeps per OpenCL device: the process-wide context cache
// (one context per platform and device, made with the vendor's hints), the
// per-node runtime that owns the command queue, the memory manager and the
// image caches, and the base of the object that owns a command queue.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "opencl/cl_headers.h"
#include "opencl/work_size.h"

namespace dnn {
namespace opencl {

class OpenCLMemoryManager;
class ImageFromBufferPool;
class OpenCLRuntime;

struct OpenCLDeviceProperty {
    bool profile = false;
    cl_platform_id platform = nullptr;
    cl_device_id device = nullptr;
};

// The cached context of (platform, device), created on the first request.
cl_context get_opencl_context(const OpenCLDeviceProperty& property);

// Owns the contexts; nothing else releases them.
class OpenCLContextCache {
public:
    static OpenCLContextCache& instance();
    ~OpenCLContextCache();

    cl_context get(const OpenCLDeviceProperty& property);
    // Releases every context and empties the cache.
    void release_all();
    size_t size();

private:
    struct KeyHash {
        size_t operator()(const std::pair<cl_platform_id, cl_device_id>& k) const {
            return std::hash<const void*>()(k.first) * 31 + std::hash<const void*>()(k.second);
        }
    };
    std::mutex m_mutex;  // held for whole requests, driver calls included
    std::unordered_map<std::pair<cl_platform_id, cl_device_id>, cl_context, KeyHash> m_contexts;
};

// The object that owns a command queue. The runtime binds it to its new
// queue; destroying it finishes the queue, empties the process-wide program
// cache and releases the queue.
class OpenCLCommandQueue {
public:
    OpenCLCommandQueue() = default;
    OpenCLCommandQueue(const OpenCLCommandQueue&) = delete;
    OpenCLCommandQueue& operator=(const OpenCLCommandQueue&) = delete;
    virtual ~OpenCLCommandQueue();

    // Returns true when the launch was recorded: *kernel then belongs to the
    // recording and is cleared. The status of an immediate launch goes to
    // *status, it is not raised.
    virtual bool launch(cl_kernel* kernel, const WorkSize& global, const WorkSize& local,
                        cl_int* status) = 0;
    virtual void write(cl_mem dst, size_t dst_offset, const void* src, size_t size) = 0;
    virtual void read(void* dst, cl_mem src, size_t src_offset, size_t size, bool blocking) = 0;
    virtual void copy(cl_mem dst, size_t dst_offset, cl_mem src, size_t src_offset,
                      size_t size) = 0;
    virtual void copy_buffer_to_image(cl_mem src, size_t src_offset, cl_mem dst_img,
                                      const size_t origin[3], const size_t region[3]) = 0;
    virtual void fill_zero(cl_mem buf, size_t offset, size_t size) = 0;
    virtual void finish() = 0;

    cl_command_queue queue() const { return m_queue; }
    OpenCLRuntime* runtime() const { return m_runtime; }
    uint32_t launch_count() const { return m_launch_count.load(); }

protected:
    friend class OpenCLRuntime;
    friend void flush_queue_periodically(OpenCLCommandQueue& queue);

    std::atomic<uint32_t> m_launch_count{0};  // for the periodic flush
    OpenCLRuntime* m_runtime = nullptr;
    cl_command_queue m_queue = nullptr;
};

class OpenCLRuntime {
public:
    // memory_manager: empty for a new manager of this device, or one to
    // share (same context); command_queue: the object to bind to the new
    // queue. Both are moved into the runtime.
    OpenCLRuntime(const OpenCLDeviceProperty& property,
                  std::shared_ptr<OpenCLMemoryManager>& memory_manager,
                  std::unique_ptr<OpenCLCommandQueue>& command_queue);
    virtual ~OpenCLRuntime();
    OpenCLRuntime(const OpenCLRuntime&) = delete;
    OpenCLRuntime& operator=(const OpenCLRuntime&) = delete;

    const OpenCLDeviceProperty& property() const { return m_property; }
    cl_context context() const { return m_context; }
    OpenCLCommandQueue& command_queue() const { return *m_command_queue; }
    OpenCLMemoryManager& memory_manager() const { return *m_memory_manager; }
    const std::shared_ptr<OpenCLMemoryManager>& shared_memory_manager() const {
        return m_memory_manager;
    }
    bool support_image_from_buffer() const { return m_support_image_from_buffer; }
    ImageFromBufferPool* image_pool() const { return m_image_pool.get(); }

private:
    OpenCLDeviceProperty m_property;
    bool m_support_image_from_buffer = false;
    std::unique_ptr<OpenCLCommandQueue> m_command_queue;
    std::shared_ptr<OpenCLMemoryManager> m_memory_manager;
    std::unique_ptr<ImageFromBufferPool> m_image_pool;
    cl_context m_context = nullptr;
    // No operation of this system adds images; destruction releases them.
    std::unordered_map<uint64_t, cl_mem> m_image_cache;
    std::mutex m_mutex;
};

}  // namespace opencl
}  // namespace dnn
