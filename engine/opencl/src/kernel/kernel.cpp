// The kernel object, work sizes and the periodic queue flush.
#include "opencl/kernel.h"

#include "dnn/errors.h"
#include "dnn/tensor_format.h"
#include "opencl/device_info.h"
#include "opencl/errors.h"
#include "opencl/handle.h"
#include "opencl/memory_manager.h"
#include "opencl/program_cache.h"
#include "opencl/runtime.h"

namespace dnn {
namespace opencl {

// Two sizes of 16 and 8 give "{16,8}"; the comma goes before each element except the first.
std::string WorkSize::to_string() const {
    if (!m_dim) return "empty";
    std::string text = "{";
    for (size_t i = 0; i < m_dim; ++i) text += (i ? "," : "") + std::to_string(m_sizes[i]);
    return text + "}";
}

// A local size of dimension 0 means none was given and goes with any global size; otherwise both
// need the same number of dimensions. An empty global size is refused.
void check_work_size(const WorkSize& global, const WorkSize& local) {
    dnn_assert(global.dimension() &&
                       (local.dimension() == 0 || local.dimension() == global.dimension()),
               "the dimension of local work size and global work size is not equal");
}

OpenCLKernel::OpenCLKernel(OpenCLHandle* handle) : m_handle(handle) {
    m_kernel_cache.max_load_factor(1.0f);
}

// The cache owns one reference to each kernel it holds. Kernels handed over to a recording were
// erased from it in run(), so they are not released here a second time.
OpenCLKernel::~OpenCLKernel() {
    for (auto& item : m_kernel_cache)
        log_release_failure(clReleaseKernel(item.second), "clReleaseKernel(item.second)");
}

void OpenCLKernel::set_compile_options(std::string options, std::string file_name) {
    m_compile_options = std::move(options);
    m_filename = std::move(file_name);
    // Each define is appended when the device's extension string contains the name. Every option
    // starts with a space, which keeps it apart from the text before it.
    static const std::pair<const char*, const char*> kExtensionOptions[] = {
            {"cl_khr_fp16", " -DOPENCL_ENABLE_FP16=1 "},
            {"cl_intel_subgroups", " -DOPENCL_ENABLE_SUBGROUPS=1 "},
            {"cl_intel_subgroups_short", " -DOPENCL_ENABLE_SUBGROUPS_SHORT=1 "},
            {"cl_arm_integer_dot_product_int8", " -DOPENCL_ENABLE_DOT_PRODUCT_INT8"},
            {"cl_arm_integer_dot_product_accumulate_int8", " -DOPENCL_ENABLE_DOT_PRODUCT_ACC_INT8"},
    };
    const std::string& extensions = m_handle->device_info().m_extensions;
    for (const auto& e : kExtensionOptions)
        if (extensions.find(e.first) != std::string::npos) m_compile_options += e.second;
    m_compile_options += " -cl-fast-relaxed-math -cl-mad-enable";
}

// Selects the kernel for the current file, name and options, creating it only on a cache miss. The
// options are part of the key because the same source compiled with other defines is a different
// kernel, so the name and options must be set before this call.
void OpenCLKernel::build_kernel() {
    if (m_kernel_name.empty())
        dnn_throw(ssprintf("No kernel name set when build kernel: %s", m_filename.c_str()));
    std::string key = m_filename + m_kernel_name + m_compile_options;
    auto it = m_kernel_cache.find(key);
    if (it != m_kernel_cache.end()) {
        m_cur_key = std::move(key);
        m_kernel = it->second;
        return;
    }
    OpenCLRuntime& runtime = m_handle->runtime();
    cl_kernel kernel = opencl_program_cache().create_kernel(
            runtime.context(), runtime.property().device, m_filename, m_compile_options,
            m_handle->device_info().m_gpu_type.word(), m_kernel_name);
    // The key is copied here and moved only afterwards, because run() needs m_cur_key to find this
    // same cache entry.
    m_kernel_cache.emplace(key, kernel);
    m_cur_key = std::move(key);
    m_kernel = kernel;
}

void OpenCLKernel::check_built() const {
    dnn_assert(m_kernel != nullptr,
               "run build_kernel before add_tensor_args. kernel_name: %s filename: %s "
               "compile_options:%s",
               m_kernel_name.c_str(), m_filename.c_str(), m_compile_options.c_str());
}

// Binds a tensor as two consecutive arguments, the buffer and its start offset in elements, so
// m_args_idx advances by two. Without a memory manager the one of this handle's runtime resolves
// the address.
void OpenCLKernel::add_tensor_args(const TensorRef& tensor, OpenCLMemoryManager* memory_manager) {
    check_built();
    if (!memory_manager) memory_manager = &m_handle->runtime().memory_manager();
    const TensorLayout& layout = tensor.layout;
    // The span gives the lowest and highest byte the layout touches relative to raw_ptr, so the
    // lookup covers the accessed range and not just the first element.
    TensorLayout::Span span = layout.format.impl()->layout_span(layout);
    CLMemRef cur_mem = memory_manager->get_cl_mem(reinterpret_cast<uint64_t>(tensor.raw_ptr),
                                                  span.high_byte - span.low_byte, span.low_byte);
    // Low-bit types are rejected before size_log is used, since the offset arithmetic below needs
    // whole-byte elements.
    if (layout.dtype.is_low_bit()) DType::raise_lowbit_size_error(layout.dtype);
    const size_t dtype_size_log2 = layout.dtype.trait()->size_log;
    // The byte offset must be a multiple of the element size. With 4-byte elements (log2 of 2) an
    // offset of 64 passes and becomes element 16, while 6 & 3 = 2 fails.
    dnn_assert(!(cur_mem.offset & ((1 << dtype_size_log2) - 1)));
    const size_t elems = cur_mem.offset >> dtype_size_log2;
    dnn_assert_expr("offset <= UINT32_MAX", elems <= UINT32_MAX,
                    "element offset %zu does not fit the kernel's 32-bit offset", elems);
    const cl_uint offset = static_cast<cl_uint>(elems);
    opencl_check_text("clSetKernelArg(m_kernel, m_args_idx, sizeof(cl_mem), &cur_mem.mem)",
                      clSetKernelArg(m_kernel, static_cast<cl_uint>(m_args_idx), sizeof(cl_mem),
                                     &cur_mem.mem));
    ++m_args_idx;
    opencl_check_text(
            "clSetKernelArg(m_kernel, m_args_idx, sizeof(cl_uint), &offset)",
            clSetKernelArg(m_kernel, static_cast<cl_uint>(m_args_idx), sizeof(cl_uint), &offset));
    ++m_args_idx;
}

// Continues at the index where earlier calls stopped, so the call order must match the kernel's
// parameter order. clSetKernelArg copies the value, so arg.data need only live until the call
// returns.
void OpenCLKernel::set_args(const std::vector<Arg>& args) {
    check_built();
    for (const Arg& arg : args) {
        opencl_check_text(
                "clSetKernelArg(m_kernel, m_args_idx, arg.size, arg.data)",
                clSetKernelArg(m_kernel, static_cast<cl_uint>(m_args_idx), arg.size, arg.data));
        ++m_args_idx;
    }
}

// Clears the per-launch state but keeps the cached kernels and the compile options. The argument
// index has to return to 0, or the next launch would bind its arguments after the old ones.
void OpenCLKernel::reset() {
    m_kernel_name.clear();
    m_filename.clear();
    m_args_idx = 0;
    m_global_size = WorkSize();
    m_local_size = WorkSize();
}

bool OpenCLKernel::run() {
    // Runs on every way out, including an exception, so a failed launch leaves no name, sizes or
    // argument index behind for the next one.
    struct Reset {
        OpenCLKernel* self;
        ~Reset() { self->reset(); }
    } reset_at_exit{this};
    dnn_assert(
            m_local_size.dimension() == 0 || m_local_size.dimension() == m_global_size.dimension(),
            "the dimension of local work size and global work size is not equal");
    cl_int status = CL_SUCCESS;
    bool recorded = m_handle->runtime().command_queue().launch(&m_kernel, m_global_size,
                                                               m_local_size, &status);
    if (recorded) {
        // the kernel now belongs to the recording
        m_kernel_cache.erase(m_cur_key);
        m_cur_key.clear();
    }
    if (status != CL_SUCCESS) on_opencl_error(status, "err_code", "", "", __LINE__);
    return true;
}

// Counts launches and flushes the queue on every second one for ARM and every fourth for Qualcomm;
// other vendors get no flush here.
void flush_queue_periodically(OpenCLCommandQueue& queue) {
    static const GPUVendor vendor =
            OpenCLDeviceInfo(queue.runtime()->property().device).m_gpu_type.vendor();
    uint32_t count = queue.m_launch_count.fetch_add(1) + 1;
    if ((vendor == GPUVendor::ARM && count % 2 == 0) ||
        (vendor == GPUVendor::QUALCOMM && count % 4 == 0))
        opencl_check_text("clFlush(m_queue)", clFlush(queue.m_queue));
    // The counter restarts only if it still equals this thread's count. If another thread has
    // launched in between, the exchange fails and that thread, with a higher count, tries in its
    // turn.
    if (count >= 1026) queue.m_launch_count.compare_exchange_strong(count, 0);
}

}  // namespace opencl
}  // namespace dnn
