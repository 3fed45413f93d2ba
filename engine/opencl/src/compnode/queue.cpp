// The node's queue operations (at once, or into the thread's recording), its
// mapped host buffers and the host-device copies.
#include <algorithm>
#include <cstring>

#include "dnn/errors.h"
#include "engine/error.h"
#include "engine/log.h"
#include "opencl/errors.h"
#include "opencl/kernel.h"
#include "opencl_node.h"

namespace engine {
namespace opencl_node {
namespace {

// Counted apart, so a run of uploads does not use up the ten warnings of downloads. Atomic because
// threads may copy at the same time.
std::atomic<size_t> g_h2d_warnings{0};
std::atomic<size_t> g_d2h_warnings{0};

// One mapping serves both directions: the host fills the buffer for uploads and reads it after
// downloads.
constexpr cl_map_flags kMapFlags = CL_MAP_READ | CL_MAP_WRITE;

// A copy outside the mapped host buffers; the first ten of each direction
// are logged.
void warn_not_host_buf(std::atomic<size_t>& counter, const char* direction, const char* host_side,
                       const void* host, size_t size) {
    // The incremented value is kept in a local, so threads that copy at once each print their own
    // number. The 10th copy still logs "10/10", the 11th only counts.
    size_t n = ++counter;
    if (n <= 10)
        engine_log_warn("warning %zu/10 opencl %s copy src is not from host buf; this may cause "
                        "degraded performance: %s=%p size=%zu",
                        n, direction, host_side, host, size);
}

}  // namespace

// Returns a reference to the thread's own slot, so callers set the recorder by assigning to the
// result. It starts as null on each thread, and a recording on one thread does not catch work
// issued from another.
OpenCLSeqRecorder*& cur_recorder() {
    static thread_local OpenCLSeqRecorder* sm_cur_recorder = nullptr;
    return sm_cur_recorder;
}

void run_user_task(const OpenCLProperty::UserTask& task) {
    // no recorder takes the task's work: a replay on a thread that records
    // on another node leaves that recording as it was
    struct Scope {
        // Initialised before the constructor body clears the slot, so it holds the outer recorder.
        // The destructor puts it back even when the task throws.
        OpenCLSeqRecorder* const prev = cur_recorder();
        Scope() { cur_recorder() = nullptr; }
        ~Scope() { cur_recorder() = prev; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    } scope;
    task();
}

/* ---------------- mapped buffers ---------------- */

cl_mem MappedBuffer::unmap(cl_command_queue queue) {
    // The exchange lets just one caller enqueue the unmap: the first sees 0 and unmaps, a second
    // copy before the next map sees 1 and only gets the handle. The device may use the memory only
    // once it is unmapped.
    if (!m_unmapped.exchange(1)) {
        opencl_check_text("clEnqueueUnmapMemObject(queue, m_mem, m_ptr, 0, nullptr, nullptr)",
                          clEnqueueUnmapMemObject(queue, m_mem, m_ptr, 0, nullptr, nullptr));
    }
    return m_mem;
}

// Does nothing if the buffer is already mapped, so a buffer may be asked for more than once. With
// blocking false the host may not touch the contents until the queue has finished.
void MappedBuffer::map(cl_command_queue queue, bool blocking) {
    if (!m_unmapped.exchange(0)) return;
    cl_int err = CL_SUCCESS;
    void* ptr = clEnqueueMapBuffer(queue, m_mem, blocking ? CL_TRUE : CL_FALSE, kMapFlags, 0,
                                   m_size, 0, nullptr, nullptr, &err);
    opencl_check_created(ptr, err, "err");
    // Users keep the address from alloc_mapped_host, and m_cpu_map is keyed by it, so a mapping at
    // another address would break both.
    engine_assert(ptr == m_ptr, "opencl map ptr changed: %p vs %p", ptr, m_ptr);
}

OpenCLCompNodeRuntime::OpenCLCompNodeRuntime(const OpenCLDeviceProperty& property,
                                             std::shared_ptr<OpenCLMemoryManager> memory_manager,
                                             std::unique_ptr<OpenCLCommandQueue> queue)
        : OpenCLRuntime(property, memory_manager, queue) {}

// Runs before the base class is destroyed, while the queue can still take the unmaps. Failures are
// counted and logged because a destructor must not throw. Buffers that a copy left unmapped skip
// the unmap and are only released.
OpenCLCompNodeRuntime::~OpenCLCompNodeRuntime() {
    size_t failed = 0;
    cl_command_queue q = queue().queue();
    for (auto& i : m_cpu_map) {
        MappedBuffer* buf = i.second;
        if (!buf->m_unmapped.load() &&
            clEnqueueUnmapMemObject(q, buf->m_mem, buf->m_ptr, 0, nullptr, nullptr) != CL_SUCCESS)
            ++failed;
        if (clReleaseMemObject(buf->m_mem) != CL_SUCCESS) ++failed;
    }
    if (failed)
        engine_log_error("failed to release %zu mapped objects; error ignored in dtor", failed);
    m_cpu_map.clear();
    m_mapped_pool.clear();
}

void* OpenCLCompNodeRuntime::alloc_mapped_host(size_t size) {
    cl_int err = CL_SUCCESS;
    cl_mem mem = clCreateBuffer(memory_manager().context(),
                                CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR, size, nullptr, &err);
    opencl_check_created(mem, err, "err");
    // The map blocks, so the host can use the memory as soon as the call returns.
    void* ptr = clEnqueueMapBuffer(queue().queue(), mem, CL_TRUE, kMapFlags, 0, size, 0, nullptr,
                                   nullptr, &err);
    if (err != CL_SUCCESS || !ptr) {
        // The buffer is not in m_cpu_map yet, so nothing else would release it once the check
        // below fails.
        clReleaseMemObject(mem);
        opencl_check_created(ptr, err, "err");
    }
    std::lock_guard<std::mutex> lock(m_cpu_map_mutex);
    // The record lives in pool storage and starts with m_unmapped at 0, which matches the mapping
    // just made. Its storage goes back through m_mapped_pool, never through delete.
    auto* buf = new (m_mapped_pool.alloc(sizeof(MappedBuffer))) MappedBuffer(mem, ptr, size);
    bool ins_succ = m_cpu_map.emplace(ptr, buf).second;
    engine_assert(ins_succ);
    return ptr;
}

// Takes only an address that alloc_mapped_host returned and that was not freed since; anything
// else, null included, fails the assertion.
void OpenCLCompNodeRuntime::free_mapped_host(void* ptr) {
    cl_mem mem;
    {
        std::lock_guard<std::mutex> lock(m_cpu_map_mutex);
        auto iter = m_cpu_map.find(ptr);
        engine_assert(iter != m_cpu_map.end(), "can not find ptr %p", ptr);
        MappedBuffer* buf = iter->second;
        mem = buf->unmap(queue().queue());
        // Must come before the record is destroyed: m_pending_remap holds bare pointers, and the
        // next finish would otherwise map through a dead one. m_remap_lock is taken inside
        // m_cpu_map_mutex here, so no code may take them the other way round.
        queue().forget_pending_remap(buf);
        buf->~MappedBuffer();
        m_mapped_pool.free(buf);
        m_cpu_map.erase(iter);
    }
    // The handle was saved because the record is gone by now. No finish is needed first: OpenCL
    // keeps the memory object until the queued commands that use it are done.
    opencl_check_text("clReleaseMemObject(mem)", clReleaseMemObject(mem));
}

// Only a whole buffer matches, since the copies address it from offset 0 over its full size. For
// 4096 bytes at p, (p, 4096) is found, while (p, 1024) and (p + 64, 4032) give null and take the
// plain read or write path.
MappedBuffer* OpenCLCompNodeRuntime::find_mapped(const void* ptr, size_t size) {
    std::lock_guard<std::mutex> lock(m_cpu_map_mutex);
    auto iter = m_cpu_map.find(ptr);
    if (iter == m_cpu_map.end() || iter->second->m_size != size) return nullptr;
    return iter->second;
}

/* ---------------- queue ---------------- */

OpenCLCompNodeQueue::~OpenCLCompNodeQueue() {
    // the base finishes the queue; the staged copies must outlive that
    if (m_queue) dnn::opencl::log_release_failure(clFinish(m_queue), "clFinish(m_queue)");
    m_staged.clear();
    m_pending_remap.clear();
}

// The cast is unchecked: this queue must belong to an OpenCLCompNodeRuntime.
OpenCLCompNodeRuntime& OpenCLCompNodeQueue::node_runtime() const {
    return *static_cast<OpenCLCompNodeRuntime*>(m_runtime);
}

// Each queue operation asks this first: null means run now, otherwise the work goes to the
// returned recorder. The checks also run during a fake execution, before the caller looks at that
// flag.
OpenCLSeqRecorder* OpenCLCompNodeQueue::recorder_of_thread() const {
    OpenCLSeqRecorder* rec = cur_recorder();
    if (!rec) return nullptr;
    // work of another node must not be replayed on the recorded one
    if (rec->queue() != this) rec->check_comp_node(m_node);
    rec->check_can_record();
    return rec;
}

// A buffer can be listed twice, when two copies use it before a finish. The first map resets
// m_unmapped and the second returns at once.
void OpenCLCompNodeQueue::add_pending_remap(MappedBuffer* buf) {
    std::lock_guard<SpinLock> lock(m_remap_lock);
    m_pending_remap.push_back(buf);
}

void OpenCLCompNodeQueue::forget_pending_remap(MappedBuffer* buf) {
    std::lock_guard<SpinLock> lock(m_remap_lock);
    // Erases every entry of the buffer, as it may be listed more than once.
    m_pending_remap.erase(std::remove(m_pending_remap.begin(), m_pending_remap.end(), buf),
                          m_pending_remap.end());
}

// True means the recorder took the kernel: *kernel is null and *status is left untouched. False
// means the launch was tried at once: the caller still owns the kernel and must look at *status,
// as a failed enqueue is not raised here.
bool OpenCLCompNodeQueue::launch(cl_kernel* kernel, const WorkSize& global, const WorkSize& local,
                                 cl_int* status) {
    if (OpenCLSeqRecorder* rec = recorder_of_thread()) {
        cl_kernel k = *kernel;
        *kernel = nullptr;
        if (rec->fake_exec()) {
            // nothing keeps it: it is neither run nor recorded
            if (k) clReleaseKernel(k);
        } else {
            rec->add(make_kernel_task(k, global, local));
        }
        return true;
    }
    engine_assert(*kernel, "kernel");
    dnn::opencl::check_work_size(global, local);
    *status = clEnqueueNDRangeKernel(m_queue, *kernel, static_cast<cl_uint>(global.dimension()),
                                     nullptr, global.get(), local.get(), 0, nullptr, nullptr);
    if (*status == CL_SUCCESS) dnn::opencl::flush_queue_periodically(*this);
    return false;
}

void OpenCLCompNodeQueue::write(cl_mem dst, size_t dst_offset, const void* src, size_t size) {
    if (OpenCLSeqRecorder* rec = recorder_of_thread()) {
        if (!rec->fake_exec()) rec->add(make_h2d_task(this, {dst, dst_offset}, src, size));
        return;
    }
    // Staged, because the caller may reuse src as soon as this returns.
    enqueue_h2d({dst, dst_offset}, src, size, true);
}

void OpenCLCompNodeQueue::read(void* dst, cl_mem src, size_t src_offset, size_t size,
                               bool blocking) {
    if (OpenCLSeqRecorder* rec = recorder_of_thread()) {
        if (!rec->fake_exec()) rec->add(make_d2h_task(this, dst, {src, src_offset}, size));
        // Set in a fake execution too. The recorded task is not told of the blocking request; only
        // this mark keeps it.
        if (blocking) rec->set_synchronized();
        return;
    }
    enqueue_d2h(dst, {src, src_offset}, size, blocking);
}

void OpenCLCompNodeQueue::copy(cl_mem dst, size_t dst_offset, cl_mem src, size_t src_offset,
                               size_t size) {
    if (OpenCLSeqRecorder* rec = recorder_of_thread()) {
        if (!rec->fake_exec()) rec->add(make_d2d_task({dst, dst_offset}, {src, src_offset}, size));
        return;
    }
    // OpenCL takes the source before the destination, the reverse of this method's parameters.
    opencl_check_text(
            "clEnqueueCopyBuffer(m_queue, src.mem, dst.mem, src.offset, dst.offset, "
            "size, 0, nullptr, get_event_if_profiling(ev))",
            clEnqueueCopyBuffer(m_queue, src, dst, src_offset, dst_offset, size, 0, nullptr,
                                nullptr));
}

void OpenCLCompNodeQueue::copy_buffer_to_image(cl_mem src, size_t src_offset, cl_mem dst_img,
                                               const size_t origin[3], const size_t region[3]) {
    if (OpenCLSeqRecorder* rec = recorder_of_thread()) {
        if (!rec->fake_exec())
            rec->add(make_buf2img_task({src, src_offset}, dst_img, origin, region));
        return;
    }
    opencl_check_text(
            "clEnqueueCopyBufferToImage( m_queue, src.mem, dst_img, src.offset, "
            "dst_origin, region, 0, nullptr, get_event_if_profiling(ev))",
            clEnqueueCopyBufferToImage(m_queue, src, dst_img, src_offset, origin, region, 0,
                                       nullptr, nullptr));
}

// The pattern is a 4-byte int, so OpenCL accepts only offsets and sizes that are multiples of 4: 8
// bytes at offset 4 work, 6 bytes are refused and the check fails.
void OpenCLCompNodeQueue::fill_zero(cl_mem buf, size_t offset, size_t size) {
    if (OpenCLSeqRecorder* rec = recorder_of_thread()) {
        if (!rec->fake_exec()) rec->add(make_set_zero_task({buf, offset}, size));
        return;
    }
    const int zero = 0;
    opencl_check_text(
            "clEnqueueFillBuffer(m_queue, buf.mem, &zero, sizeof(int), buf.offset, "
            "size, 0, nullptr, get_event_if_profiling(ev))",
            clEnqueueFillBuffer(m_queue, buf, &zero, sizeof(int), offset, size, 0, nullptr,
                                nullptr));
}

void OpenCLCompNodeQueue::dispatch_user_task(OpenCLProperty::UserTask&& task) {
    if (OpenCLSeqRecorder* rec = recorder_of_thread()) {
        // a fake execution computes nothing for the task to see
        if (!rec->fake_exec()) rec->add(make_user_task(std::move(task)));
        return;
    }
    run_user_task(task);
}

// While recording, nothing is waited for and no task is added; the recorder is only marked as
// synchronized.
void OpenCLCompNodeQueue::finish() {
    if (OpenCLSeqRecorder* rec = recorder_of_thread()) {
        rec->set_synchronized();
        return;
    }
    finish_now();
}

void OpenCLCompNodeQueue::finish_now() {
    std::vector<std::unique_ptr<uint8_t[]>> staged;
    {
        std::lock_guard<SpinLock> lock(m_remap_lock);
        // The maps are enqueued without blocking and the clFinish below completes them, so the
        // host addresses are usable again when this returns.
        for (MappedBuffer* buf : m_pending_remap) buf->map(m_queue, false);
        m_pending_remap.clear();
        // Taken out before the finish, and freed only when the function ends. A copy that another
        // thread stages during clFinish lands in the emptied m_staged and waits for the next
        // finish, as its write may still be in flight.
        staged.swap(m_staged);
    }
    opencl_check(clFinish(m_queue));
}

// With stage false and a source outside the mapped buffers, src itself must stay valid and
// unchanged until the queue has finished.
void OpenCLCompNodeQueue::enqueue_h2d(CLMemRef dst, const void* src, size_t size, bool stage) {
    if (MappedBuffer* buf = node_runtime().find_mapped(src, size)) {
        cl_mem mem = buf->unmap(m_queue);
        opencl_check_text(
                "clEnqueueCopyBuffer( m_queue, mem, dst.mem, 0, dst.offset, size, 0, "
                "nullptr, event)",
                clEnqueueCopyBuffer(m_queue, mem, dst.mem, 0, dst.offset, size, 0, nullptr,
                                    nullptr));
        // The host may not touch the buffer from the unmap until a finish maps it again.
        add_pending_remap(buf);
        return;
    }
    // The write does not wait: a copy of the source lives until the next
    // finish, so the caller may free or reuse its memory at once.
    const void* const caller_src = src;
    std::unique_ptr<uint8_t[]> copy;
    if (stage && size) {
        copy.reset(new uint8_t[size]);
        std::memcpy(copy.get(), src, size);
        src = copy.get();
    }
    const cl_bool blocking = CL_FALSE;
    opencl_check_text(
            "clEnqueueWriteBuffer(m_queue, dst.mem, blocking, dst.offset, size, src, 0, "
            "nullptr, event)",
            clEnqueueWriteBuffer(m_queue, dst.mem, blocking, dst.offset, size, src, 0, nullptr,
                                 nullptr));
    // Kept only after the enqueue succeeded; if the check above throws, the copy is freed on the
    // way out.
    if (copy) {
        std::lock_guard<SpinLock> lock(m_remap_lock);
        m_staged.push_back(std::move(copy));
    }
    // Logs the caller's address, since src may point to the staged copy by now.
    warn_not_host_buf(g_h2d_warnings, "h2d", "src", caller_src, size);
}

// Without blocking, dst has no valid data until the next finish, and it must stay alive until
// then.
void OpenCLCompNodeQueue::enqueue_d2h(void* dst, CLMemRef src, size_t size, bool blocking) {
    if (MappedBuffer* buf = node_runtime().find_mapped(dst, size)) {
        cl_mem mem = buf->unmap(m_queue);
        opencl_check_text(
                "clEnqueueCopyBuffer(m_queue, src.mem, mem, src.offset, 0, size, 0, "
                "nullptr, event)",
                clEnqueueCopyBuffer(m_queue, src.mem, mem, src.offset, 0, size, 0, nullptr,
                                    nullptr));
        // The buffer copy has no blocking form, so the blocking map does the waiting. If an
        // earlier copy left the buffer in the pending list, the next finish finds it mapped and
        // skips it.
        if (blocking)
            buf->map(m_queue, true);
        else
            add_pending_remap(buf);
        return;
    }
    opencl_check_text(
            "clEnqueueReadBuffer( m_queue, src.mem, blocking ? CL_TRUE : CL_FALSE, "
            "src.offset, size, dst, 0, nullptr, event)",
            clEnqueueReadBuffer(m_queue, src.mem, blocking ? CL_TRUE : CL_FALSE, src.offset, size,
                                dst, 0, nullptr, nullptr));
    // Blocking reads are not counted, so they use up none of the ten warnings.
    if (!blocking) warn_not_host_buf(g_d2h_warnings, "d2h", "dst", dst, size);
}

}  // namespace opencl_node
}  // namespace engine
