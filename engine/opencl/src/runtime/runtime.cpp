// The per-node runtime: context, command queue, memory manager and image
// caches; and the base of the command-queue object.
#include "opencl/runtime.h"

#include "dnn/errors.h"
#include "opencl/device_info.h"
#include "opencl/errors.h"
#include "opencl/global_settings.h"
#include "opencl/memory_manager.h"
#include "opencl/program_cache.h"

namespace dnn {
namespace opencl {
namespace {

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

cl_queue_properties queue_priority() {
    // Without hints the priority is medium. An unknown hint throws, and create_queue asks before
    // it looks at the device, so such a hint fails even where priorities are not used.
    if (!g_opencl_hints_set.load()) return CL_QUEUE_PRIORITY_MED_KHR;
    const uint32_t hint = g_opencl_priority_hint.load();
    switch (hint) {
        case GPU_PRIORITY_HINT_LOW:
            return CL_QUEUE_PRIORITY_LOW_KHR;
        case GPU_PRIORITY_HINT_NORMAL:
            return CL_QUEUE_PRIORITY_MED_KHR;
        case GPU_PRIORITY_HINT_HIGH:
            return CL_QUEUE_PRIORITY_HIGH_KHR;
        default:
            dnn_throw(ssprintf("unknown GPUPriorityHint value: %d", static_cast<int>(hint)));
    }
}

bool is_arm(const OpenCLDeviceInfo& info) { return info.m_gpu_type.vendor() == GPUVendor::ARM; }

cl_command_queue create_queue(cl_context context, cl_device_id device) {
    const cl_queue_properties priority = queue_priority();
    OpenCLDeviceInfo info(device);
    cl_int err = CL_SUCCESS;
    cl_command_queue queue;
    if (is_arm(info) && info.m_opencl_version >= 200 &&
        contains(info.m_extensions, "cl_khr_priority_hints")) {
        // The list holds name and value pairs and ends with 0. The 0 after CL_QUEUE_PROPERTIES
        // asks for an in-order queue without profiling, as the other branch does, where the
        // priority is dropped.
        const cl_queue_properties props[] = {CL_QUEUE_PROPERTIES, 0, CL_QUEUE_PRIORITY_KHR,
                                             priority, 0};
        queue = clCreateCommandQueueWithProperties(context, device, props, &err);
    } else {
        queue = clCreateCommandQueue(context, device, 0, &err);
    }
    opencl_check_created(queue, err, "err_num");
    return queue;
}

// Owns a queue until the queue object takes it.
struct QueueRef {
    // Null once ownership has moved on, which leaves the destructor nothing to do.
    cl_command_queue queue;
    ~QueueRef() {
        if (queue)
            log_release_failure(clReleaseCommandQueue(queue), "clReleaseCommandQueue(m_queue)");
    }
};

}  // namespace

OpenCLCommandQueue::~OpenCLCommandQueue() {
    // Without a queue there is nothing to finish, and the program cache stays as it is.
    if (!m_queue) return;
    // Queued work must end before the cached programs and the queue go.
    log_release_failure(clFinish(m_queue), "clFinish(m_queue)");
    try {
        reset_program_cache(opencl_program_cache());
    } catch (const std::exception& e) {
        dnn_log_error("failed to reset the program cache: %s", e.what());
    }
    log_release_failure(clReleaseCommandQueue(m_queue), "clReleaseCommandQueue(m_queue)");
    m_queue = nullptr;
}

OpenCLRuntime::OpenCLRuntime(const OpenCLDeviceProperty& property,
                             std::shared_ptr<OpenCLMemoryManager>& memory_manager,
                             std::unique_ptr<OpenCLCommandQueue>& command_queue)
        : m_property(property) {
    m_context = get_opencl_context(m_property);
    QueueRef queue{create_queue(m_context, m_property.device)};

    // The caller may pass a null pointer to get a new manager; either way its pointer is empty
    // after the move below. The contexts must match, as buffers of one context cannot be used on a
    // queue of another.
    if (!memory_manager) memory_manager = std::make_shared<OpenCLMemoryManager>(m_property);
    dnn_assert(memory_manager->context() == m_context);
    m_memory_manager = std::move(memory_manager);

    OpenCLDeviceInfo info(m_property.device);
    // An ARM device needs a version above 200: with the extension and version 200 it gets no pool
    // while another vendor's device does, and at 210 both do. Without support m_image_pool stays
    // null.
    m_support_image_from_buffer = contains(info.m_extensions, "cl_khr_image2d_from_buffer") &&
                                  info.m_opencl_version >= 200 &&
                                  (!is_arm(info) || info.m_opencl_version > 200);
    if (m_support_image_from_buffer)
        m_image_pool = std::make_unique<ImageFromBufferPool>(m_context, m_property.device);

    // The caller's queue object is taken only now, after the steps that can throw, so a failure
    // above leaves it untouched. Clearing queue.queue afterwards keeps the handle from being
    // released twice.
    dnn_assert_expr("!m_queue && queue", command_queue && !command_queue->m_queue && queue.queue);
    command_queue->m_runtime = this;
    command_queue->m_queue = queue.queue;
    queue.queue = nullptr;
    m_command_queue = std::move(command_queue);
}

OpenCLRuntime::~OpenCLRuntime() {
    for (auto& i : m_image_cache) {
        cl_mem image = i.second, mem = nullptr;
        cl_int status = clGetImageInfo(image, CL_IMAGE_BUFFER, sizeof(cl_mem), &mem, nullptr);
        log_release_failure(
                status, "clGetImageInfo(image, CL_IMAGE_BUFFER, sizeof(cl_mem), &mem, nullptr)");
        // If the query failed the buffer is unknown, and just the image is released.
        if (status == CL_SUCCESS && mem)
            log_release_failure(clReleaseMemObject(mem), "clReleaseMemObject(mem)");
        log_release_failure(clReleaseMemObject(image), "clReleaseMemObject(image)");
    }
    m_image_cache.clear();
    // The command queue goes last; its destructor finishes the queued work. The manager lives on
    // if others share it.
    m_image_pool.reset();
    m_memory_manager.reset();
    m_command_queue.reset();
}

}  // namespace opencl
}  // namespace dnn
