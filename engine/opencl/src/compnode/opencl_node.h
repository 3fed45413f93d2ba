#pragma once
// Internals of the OpenCL comp node: the node's runtime with its mapped host
// buffers, its queue object, the node record, the sequence recorder and its
// tasks, and the events.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/comp_node_env.h"
#include "engine/comp_node_seq_recorder.h"
#include "engine/utils/object_pool.h"
#include "engine/utils/spinlock.h"
#include "opencl/comp_node.h"
#include "opencl/memory_manager.h"
#include "opencl/opencl_property.h"
#include "opencl/runtime.h"

namespace engine {
namespace opencl_node {

using dnn::opencl::CLMemRef;
using dnn::opencl::OpenCLCommandQueue;
using dnn::opencl::OpenCLDeviceProperty;
using dnn::opencl::OpenCLMemoryManager;
using dnn::opencl::OpenCLRuntime;
using dnn::opencl::WorkSize;

class OpenCLCompNodeRuntime;
class OpenCLSeqRecorder;

// The recorder the calling thread records into, if any.
OpenCLSeqRecorder*& cur_recorder();

// Calls a user task with no recorder current on the thread: what it hands
// a node runs at once.
void run_user_task(const OpenCLProperty::UserTask& task);

// A host buffer the device can map; its host address stays fixed.
struct MappedBuffer {
    MappedBuffer(cl_mem mem, void* ptr, size_t size) : m_mem(mem), m_ptr(ptr), m_size(size) {}

    // a finish on one thread maps again what a copy on another unmapped
    std::atomic<int32_t> m_unmapped{0};
    cl_mem m_mem;
    void* m_ptr;
    size_t m_size;

    cl_mem unmap(cl_command_queue queue);
    void map(cl_command_queue queue, bool blocking);
};

class OpenCLCompNodeQueue final : public OpenCLCommandQueue {
public:
    ~OpenCLCompNodeQueue() override;

    bool launch(cl_kernel* kernel, const WorkSize& global, const WorkSize& local,
                cl_int* status) override;
    void write(cl_mem dst, size_t dst_offset, const void* src, size_t size) override;
    void read(void* dst, cl_mem src, size_t src_offset, size_t size, bool blocking) override;
    void copy(cl_mem dst, size_t dst_offset, cl_mem src, size_t src_offset, size_t size) override;
    void copy_buffer_to_image(cl_mem src, size_t src_offset, cl_mem dst_img, const size_t origin[3],
                              const size_t region[3]) override;
    void fill_zero(cl_mem buf, size_t offset, size_t size) override;
    void finish() override;
    // Code of the node's users, in order with the queue's work: called at
    // once, or recorded (a fake execution drops it) and called by every
    // replay.
    void dispatch_user_task(OpenCLProperty::UserTask&& task);

    // The immediate forms, also what replayed tasks run.
    void finish_now();
    // stage: the source is copied first, so it may go at once.
    void enqueue_h2d(CLMemRef dst, const void* src, size_t size, bool stage);
    void enqueue_d2h(void* dst, CLMemRef src, size_t size, bool blocking);

    // A mapped buffer about to go: no later finish maps it again.
    void forget_pending_remap(MappedBuffer* buf);

    OpenCLCompNodeRuntime& node_runtime() const;
    void set_node(CompNode::Impl* node) { m_node = node; }
    // The recorder the calling thread records into on this queue, or null;
    // a recorder of another node fails.
    OpenCLSeqRecorder* recorder_of_thread() const;

private:
    void add_pending_remap(MappedBuffer* buf);

    CompNode::Impl* m_node = nullptr;
    SpinLock m_remap_lock;  // guards m_pending_remap and m_staged
    std::vector<MappedBuffer*> m_pending_remap;
    // copies of host sources of writes in flight, freed after the next finish
    std::vector<std::unique_ptr<uint8_t[]>> m_staged;
};

class OpenCLCompNodeRuntime final : public OpenCLRuntime {
public:
    explicit OpenCLCompNodeRuntime(
            const OpenCLDeviceProperty& property,
            std::shared_ptr<OpenCLMemoryManager> memory_manager = {},
            std::unique_ptr<OpenCLCommandQueue> queue = std::make_unique<OpenCLCompNodeQueue>());
    ~OpenCLCompNodeRuntime() override;

    void* alloc_mapped_host(size_t size);
    void free_mapped_host(void* ptr);
    // The mapped buffer at ptr of exactly size bytes, or null.
    MappedBuffer* find_mapped(const void* ptr, size_t size);

    OpenCLCompNodeQueue& queue() const {
        return static_cast<OpenCLCompNodeQueue&>(command_queue());
    }

private:
    // guards m_cpu_map and m_mapped_pool; taken before the queue's m_remap_lock
    std::mutex m_cpu_map_mutex;
    std::unordered_map<const void*, MappedBuffer*> m_cpu_map;
    ObjectPool m_mapped_pool;
};

class OpenCLCompNodeImpl final : public CompNode::Impl {
public:
    OpenCLCompNodeImpl();
    ~OpenCLCompNodeImpl() override;

    static const void* type_tag();
    const void* type_id() const override { return type_tag(); }
    void* alloc_device(size_t size) override;
    void* alloc_host(size_t size) override;
    void copy_to_host(void* host_ptr, const void* device_ptr, size_t size) override;
    void copy_to_device(void* device_ptr, const void* host_ptr, size_t size) override;
    void peer_copy_to(Impl* dest_impl, void* dest, const void* src, size_t size) override;
    size_t get_mem_addr_alignment() override;
    std::unique_ptr<CompNode::Event> create_event(size_t flags) override;
    void sync() override;
    const void* mem_node() override;
    std::pair<size_t, size_t> get_mem_status_bytes() override;
    std::unique_ptr<CompNodeSeqRecorder> create_seq_recorder() override;

    bool initialized() const { return m_initialized; }
    bool matches(const CompNode::Locator& physical, const CompNode::Locator& logical) const {
        return m_locator == physical && m_locator_logical == logical;
    }
    // Makes the runtime and the environment.
    void init(const CompNode::Locator& physical, const CompNode::Locator& logical);
    // Environment and runtime go; the record is free again.
    void release();

    OpenCLCompNodeRuntime& runtime() const { return *m_node_runtime; }
    const std::shared_ptr<OpenCLProperty>& property() const { return m_property; }

private:
    static void free_device_impl(Impl* impl, void* ptr);
    static void free_host_impl(Impl* impl, void* ptr);
    // The guard's callback, before a release.
    void before_release(void* ptr) const;
    CLMemRef resolve(const void* ptr, size_t size) const;

    bool m_initialized = false;
    std::unique_ptr<OpenCLCompNodeRuntime> m_node_runtime;
    std::shared_ptr<OpenCLProperty> m_property;
};

/* ---------------- recording ---------------- */

class RecordedTask {
public:
    static constexpr size_t kSlotSize = 80;

    virtual ~RecordedTask() = default;
    virtual void run(cl_command_queue queue) = 0;
    // A copy placed in a slot of kSlotSize bytes.
    virtual RecordedTask* clone_into(void* slot) const = 0;
    virtual void release_resources() {}
    virtual std::string describe() const = 0;
};

// What check_recording_alloc reads, from any thread.
struct RecorderFlags {
    std::atomic<bool> fake_exec{false};
};

class OpenCLSeqRecorder final : public CompNodeSeqRecorder {
public:
    OpenCLSeqRecorder(OpenCLCompNodeQueue* queue, OpenCLCompNodeImpl* node);
    ~OpenCLSeqRecorder() override;

    void enter_fake_exec(const CompNode& comp_node) override;
    void exit_fake_exec(const CompNode& comp_node) override;
    void stop(const CompNode& comp_node) override;
    void replay() override;

    void check_comp_node(CompNode::Impl* node) const;
    // The check of every recorded queue operation.
    void check_can_record() const;
    void record_event(CompNode::Event* event, CompNode::Impl* node);
    void add(std::unique_ptr<RecordedTask> task);
    void set_synchronized() { m_synchronized = true; }

    bool fake_exec() const { return m_fake_exec; }
    bool in_record() const { return m_in_record; }
    bool synchronized() const { return m_synchronized; }
    OpenCLCompNodeQueue* queue() const { return m_queue; }
    // Texts of the tasks recorded so far, in order.
    std::vector<std::string> describe_tasks() const;
    size_t nr_tasks() const { return m_tasks.size(); }

private:
    struct alignas(alignof(std::max_align_t)) Slot {
        unsigned char bytes[RecordedTask::kSlotSize];
    };
    static_assert(sizeof(Slot) == RecordedTask::kSlotSize, "tasks are packed in 80-byte slots");

    void leave_recording();
    void destroy_packed();

    bool m_fake_exec = false;
    bool m_in_record = true;
    bool m_synchronized = false;
    std::vector<std::unique_ptr<RecordedTask>> m_tasks;
    std::unique_ptr<Slot[]> m_packed;
    std::vector<RecordedTask*> m_packed_tasks;  // placed in m_packed, in order
    OpenCLCompNodeQueue* m_queue;
    OpenCLCompNodeImpl* m_node;
    std::shared_ptr<RecorderFlags> m_flags;
    OpenCLMemoryManager::AllocObserver m_prev_observer;
};

std::unique_ptr<RecordedTask> make_kernel_task(cl_kernel kernel, const WorkSize& global,
                                               const WorkSize& local);
std::unique_ptr<RecordedTask> make_h2d_task(OpenCLCompNodeQueue* queue, CLMemRef dst,
                                            const void* src, size_t size);
std::unique_ptr<RecordedTask> make_d2h_task(OpenCLCompNodeQueue* queue, void* dst, CLMemRef src,
                                            size_t size);
std::unique_ptr<RecordedTask> make_d2d_task(CLMemRef dst, CLMemRef src, size_t size);
std::unique_ptr<RecordedTask> make_buf2img_task(CLMemRef src, cl_mem dst_img,
                                                const size_t origin[3], const size_t region[3]);
std::unique_ptr<RecordedTask> make_set_zero_task(CLMemRef buf, size_t size);
std::unique_ptr<RecordedTask> make_user_task(OpenCLProperty::UserTask&& task);

std::unique_ptr<CompNodeSeqRecorder> create_opencl_seq_recorder(OpenCLCompNodeQueue* queue,
                                                                OpenCLCompNodeImpl* node);
std::unique_ptr<CompNode::Event> create_opencl_event(OpenCLCompNodeImpl* node, size_t flags);

}  // namespace opencl_node
}  // namespace engine
