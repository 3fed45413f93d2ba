// Recording of a node's queue work into a sequence, its replay, and the
// node's events.
#include <cinttypes>
#include <exception>
#include <new>

#include "engine/error.h"
#include "engine/log.h"
#include "opencl/errors.h"
#include "opencl/kernel.h"
#include "opencl_node.h"

namespace engine {
namespace opencl_node {
namespace {

// Copies a task into raw slot storage with placement new. T has to be the concrete class, or the
// copy would be sliced, which is why each task class has its own clone_into that passes *this. The
// slot owns the bytes, so the copy is ended by an explicit destructor call and not by delete.
template <class T>
RecordedTask* place(const T& task, void* slot) {
    // Placement new checks no bounds: a task larger than its slot would write past the end of it.
    // A class that outgrows kSlotSize stops the build here instead.
    static_assert(sizeof(T) <= RecordedTask::kSlotSize, "a recorded task fits its slot");
    return new (slot) T(task);
}

// Holds the event by plain pointer, so the event must stay alive for as long as the recording can
// be replayed.
class EventRecordTask final : public RecordedTask {
public:
    explicit EventRecordTask(CompNode::Event* event) : m_event(event) {}
    void run(cl_command_queue) override { m_event->record(); }
    RecordedTask* clone_into(void* slot) const override { return place(*this, slot); }
    std::string describe() const override {
        return ssprintf("comp_node_event_record(%p)", static_cast<void*>(m_event));
    }

private:
    CompNode::Event* m_event;
};

// Owns one reference to the kernel, but gives it back through release_resources and not in a
// destructor. The packed copy holds the same cl_kernel without retaining it, so a releasing
// destructor would drop that one reference twice.
class KernelTask final : public RecordedTask {
public:
    KernelTask(cl_kernel kernel, const WorkSize& global, const WorkSize& local)
            : m_kernel(kernel), m_global(global), m_local(local) {}
    void run(cl_command_queue queue) override {
        // A null event pointer tells OpenCL to create no event object, so no handle is left to
        // release after each run.
        cl_event* event = nullptr;
        opencl_check_text(
                "clEnqueueNDRangeKernel( queue, m_kernel, m_global.dimension(), nullptr, "
                "m_global.get(), m_local.get(), 0, nullptr, event)",
                clEnqueueNDRangeKernel(queue, m_kernel, static_cast<cl_uint>(m_global.dimension()),
                                       nullptr, m_global.get(), m_local.get(), 0, nullptr, event));
    }
    RecordedTask* clone_into(void* slot) const override { return place(*this, slot); }
    // Called on the tasks in m_tasks, not on their packed copies. Clearing the pointer makes a
    // second call do nothing.
    void release_resources() override {
        if (m_kernel) opencl_check_text("clReleaseKernel(m_kernel)", clReleaseKernel(m_kernel));
        m_kernel = nullptr;
    }
    std::string describe() const override {
        return ssprintf("kernel(%p,%s,%s)", static_cast<void*>(m_kernel),
                        m_global.to_string().c_str(), m_local.to_string().c_str());
    }

private:
    cl_kernel m_kernel;
    WorkSize m_global, m_local;
};

// The source bytes are read again on each replay, so the caller must keep that memory valid and
// may put new input there between replays. The work goes to m_queue; the queue passed to run is
// not used.
class H2DTask final : public RecordedTask {
public:
    H2DTask(OpenCLCompNodeQueue* queue, CLMemRef dst, const void* src, size_t size)
            : m_queue(queue), m_dst(dst), m_src(src), m_size(size) {}
    // the recording keeps its sources: no copy is made
    void run(cl_command_queue) override { m_queue->enqueue_h2d(m_dst, m_src, m_size, false); }
    RecordedTask* clone_into(void* slot) const override { return place(*this, slot); }
    std::string describe() const override {
        return ssprintf("H2D({%p,%zu},%p,s=%zu)", static_cast<void*>(m_dst.mem), m_dst.offset,
                        m_src, m_size);
    }

private:
    OpenCLCompNodeQueue* m_queue;
    CLMemRef m_dst;
    const void* m_src;
    size_t m_size;
};

// Each replay writes to the same host address, so that memory must stay valid for as long as the
// recording is replayed.
class D2HTask final : public RecordedTask {
public:
    D2HTask(OpenCLCompNodeQueue* queue, void* dst, CLMemRef src, size_t size)
            : m_queue(queue), m_dst(dst), m_src(src), m_size(size) {}
    void run(cl_command_queue) override { m_queue->enqueue_d2h(m_dst, m_src, m_size, false); }
    RecordedTask* clone_into(void* slot) const override { return place(*this, slot); }
    std::string describe() const override {
        return ssprintf("D2H(%p,{%p,%zu},s=%zu)", m_dst, static_cast<void*>(m_src.mem),
                        m_src.offset, m_size);
    }

private:
    OpenCLCompNodeQueue* m_queue;
    void* m_dst;
    CLMemRef m_src;
    size_t m_size;
};

// Takes the destination first, like the host copies above, while Buf2ImgTask takes its source
// first. OpenCL refuses a copy whose two ranges overlap within one buffer, with
// CL_MEM_COPY_OVERLAP.
class D2DTask final : public RecordedTask {
public:
    D2DTask(CLMemRef dst, CLMemRef src, size_t size) : m_dst(dst), m_src(src), m_size(size) {}
    void run(cl_command_queue queue) override {
        cl_event* event = nullptr;
        opencl_check_text(
                "clEnqueueCopyBuffer(queue, m_src.mem, m_dst.mem, m_src.offset, "
                "m_dst.offset, m_size, 0, nullptr, event)",
                clEnqueueCopyBuffer(queue, m_src.mem, m_dst.mem, m_src.offset, m_dst.offset, m_size,
                                    0, nullptr, event));
    }
    RecordedTask* clone_into(void* slot) const override { return place(*this, slot); }
    std::string describe() const override {
        return ssprintf("D2D({%p,%zu},{%p,%zu},s=%zu)", static_cast<void*>(m_dst.mem), m_dst.offset,
                        static_cast<void*>(m_src.mem), m_src.offset, m_size);
    }

private:
    CLMemRef m_dst, m_src;
    size_t m_size;
};

class Buf2ImgTask final : public RecordedTask {
public:
    Buf2ImgTask(CLMemRef src, cl_mem dst_img, const size_t origin[3], const size_t region[3])
            : m_src(src), m_dst_img(dst_img) {
        // Array parameters are really pointers, so the elements are copied; keeping the pointers
        // would leave the replay reading the caller's dead locals. OpenCL counts the origin and
        // region of an image in pixels, not bytes.
        for (int i = 0; i < 3; ++i) {
            m_dst_origin[i] = origin[i];
            m_region[i] = region[i];
        }
    }
    void run(cl_command_queue queue) override {
        cl_event* event = nullptr;
        opencl_check_text(
                "clEnqueueCopyBufferToImage( queue, m_src.mem, m_dst_img, m_src.offset, "
                "m_dst_origin, m_region, 0, nullptr, event)",
                clEnqueueCopyBufferToImage(queue, m_src.mem, m_dst_img, m_src.offset, m_dst_origin,
                                           m_region, 0, nullptr, event));
    }
    RecordedTask* clone_into(void* slot) const override { return place(*this, slot); }
    std::string describe() const override {
        return ssprintf("buf2img(%p,{%p,%zu},r={%zu,%zu,%zu})", static_cast<void*>(m_dst_img),
                        static_cast<void*>(m_src.mem), m_src.offset, m_region[0], m_region[1],
                        m_region[2]);
    }

private:
    CLMemRef m_src;
    cl_mem m_dst_img;
    size_t m_dst_origin[3], m_region[3];
};

class SetZeroTask final : public RecordedTask {
public:
    SetZeroTask(CLMemRef buf, size_t size) : m_buf(buf), m_size(size) {}
    void run(cl_command_queue queue) override {
        // OpenCL copies the pattern during the call, so a local is enough. The pattern is 4 bytes
        // wide, so offset and size must be multiples of 4: offset 8 with size 12 writes three zero
        // ints, while size 10 is rejected with CL_INVALID_VALUE.
        const int zero = 0;
        cl_event* event = nullptr;
        opencl_check_text(
                "clEnqueueFillBuffer(queue, m_buf.mem, &zero, sizeof(int), "
                "m_buf.offset, m_size, 0, nullptr, event)",
                clEnqueueFillBuffer(queue, m_buf.mem, &zero, sizeof(int), m_buf.offset, m_size, 0,
                                    nullptr, event));
    }
    RecordedTask* clone_into(void* slot) const override { return place(*this, slot); }
    std::string describe() const override {
        return ssprintf("set_zero({%p,%zu},size=%zu)", static_cast<void*>(m_buf.mem), m_buf.offset,
                        m_size);
    }

private:
    CLMemRef m_buf;
    size_t m_size;
};

// The recording and its packed copy share the task.
class UserCallTask final : public RecordedTask {
public:
    explicit UserCallTask(std::shared_ptr<const OpenCLProperty::UserTask> task)
            : m_task(std::move(task)) {}
    // An exception from the user's task passes through here and is caught in replay.
    void run(cl_command_queue) override { run_user_task(*m_task); }
    RecordedTask* clone_into(void* slot) const override { return place(*this, slot); }
    std::string describe() const override {
        return ssprintf("user_task(%p)", static_cast<const void*>(m_task.get()));
    }

private:
    std::shared_ptr<const OpenCLProperty::UserTask> m_task;
};

/* ---------------- events ---------------- */

class OpenCLCompNodeEvent final : public CompNode::Event {
public:
    OpenCLCompNodeEvent(OpenCLCompNodeImpl* node, size_t flags)
            : Event(node, flags), m_node(node) {}

protected:
    // While a recorder is current, the record becomes a task and m_synced is left alone, since
    // nothing has been queued yet. Otherwise the flag is cleared, so that the next query waits for
    // the queue again.
    void do_record() override {
        if (OpenCLSeqRecorder* rec = cur_recorder()) {
            rec->record_event(this, m_node);
            return;
        }
        m_synced = false;
    }

    // finished once the whole node has been finished after the record
    bool do_finished() override {
        wait_node();
        return true;
    }

    double do_elapsed_time(Event&) override { return 0; }

    void do_device_wait(CompNode) override { engine_throw("unimplemented opencl device_wait_by"); }

private:
    void wait_node() {
        // After one wait, further queries return at once until the next record clears the flag. An
        // event that was not recorded yet starts with false and so still waits for the queue.
        if (m_synced) return;
        if (m_node->env().property().type != CompNode::DeviceType::OPENCL)
            CompNodeContext::on_bad_device_type(CompNode::DeviceType::OPENCL,
                                                m_node->env().property().type);
        // while recording this marks the recording synchronized
        m_node->runtime().queue().finish();
        // Set after finish has returned: if finish throws, the flag stays false and the next query
        // waits again.
        m_synced = true;
    }

    OpenCLCompNodeImpl* const m_node;
    bool m_synced = false;  // guarded by the base's mutex
};

}  // namespace

// The caller hands over its reference to the kernel and must not release it afterwards.
std::unique_ptr<RecordedTask> make_kernel_task(cl_kernel kernel, const WorkSize& global,
                                               const WorkSize& local) {
    return std::make_unique<KernelTask>(kernel, global, local);
}
std::unique_ptr<RecordedTask> make_h2d_task(OpenCLCompNodeQueue* queue, CLMemRef dst,
                                            const void* src, size_t size) {
    return std::make_unique<H2DTask>(queue, dst, src, size);
}
std::unique_ptr<RecordedTask> make_d2h_task(OpenCLCompNodeQueue* queue, void* dst, CLMemRef src,
                                            size_t size) {
    return std::make_unique<D2HTask>(queue, dst, src, size);
}
std::unique_ptr<RecordedTask> make_d2d_task(CLMemRef dst, CLMemRef src, size_t size) {
    return std::make_unique<D2DTask>(dst, src, size);
}
std::unique_ptr<RecordedTask> make_buf2img_task(CLMemRef src, cl_mem dst_img,
                                                const size_t origin[3], const size_t region[3]) {
    return std::make_unique<Buf2ImgTask>(src, dst_img, origin, region);
}
std::unique_ptr<RecordedTask> make_set_zero_task(CLMemRef buf, size_t size) {
    return std::make_unique<SetZeroTask>(buf, size);
}

// Moves the callable into shared, const storage. A clone then copies a pointer instead of the
// callable, so the task fits its slot however much the callable captures.
std::unique_ptr<RecordedTask> make_user_task(OpenCLProperty::UserTask&& task) {
    return std::make_unique<UserCallTask>(
            std::make_shared<const OpenCLProperty::UserTask>(std::move(task)));
}

std::unique_ptr<CompNode::Event> create_opencl_event(OpenCLCompNodeImpl* node, size_t flags) {
    return std::make_unique<OpenCLCompNodeEvent>(node, flags);
}

/* ---------------- recorder ---------------- */

std::unique_ptr<CompNodeSeqRecorder> create_opencl_seq_recorder(OpenCLCompNodeQueue* queue,
                                                                OpenCLCompNodeImpl* node) {
    engine_assert_expr("!sm_cur_recorder", !cur_recorder(),
                       "one thread can't create multi recorders the same time");
    auto rec = std::make_unique<OpenCLSeqRecorder>(queue, node);
    // Set once construction has succeeded, so a constructor that throws leaves no dangling current
    // recorder.
    cur_recorder() = rec.get();
    return rec;
}

OpenCLSeqRecorder::OpenCLSeqRecorder(OpenCLCompNodeQueue* queue, OpenCLCompNodeImpl* node)
        : m_queue(queue), m_node(node), m_flags(std::make_shared<RecorderFlags>()) {
    // any allocation or release on the node while recording would leave the
    // recorded work with stale buffers
    std::shared_ptr<RecorderFlags> flags = m_flags;
    // The observer is held by the node's memory manager, so it captures the shared flags and not
    // this. During fake execution it lets allocations through; at other times while recording it
    // throws.
    auto check_recording_alloc = [flags](uint64_t, size_t) {
        if (!flags->fake_exec.load())
            engine_throw("dynamic mem alloc not allowed during comp seq recording");
    };
    OpenCLMemoryManager& mm = node->runtime().memory_manager();
    auto prev = mm.exchange_alloc_observer(check_recording_alloc);
    // The node takes one observer at a time. If one was already installed it is put back before
    // the assertion fails, so the failed construction leaves the other owner's check in place.
    if (prev) {
        mm.exchange_alloc_observer(std::move(prev));
        engine_assert_expr("!prev", false);
    }
}

// A recorder destroyed in mid-recording must first give up the current slot and the observer.
// Release errors are logged, because an exception must not leave a destructor, and one failure
// does not keep the remaining tasks from being released.
OpenCLSeqRecorder::~OpenCLSeqRecorder() {
    if (m_in_record) leave_recording();
    for (auto& task : m_tasks) {
        try {
            task->release_resources();
        } catch (const std::exception& e) {
            engine_log_error("%s", e.what());
        }
    }
    destroy_packed();
}

void OpenCLSeqRecorder::leave_recording() {
    // The comparison keeps this recorder from clearing an entry that belongs to another one.
    if (cur_recorder() == this) cur_recorder() = nullptr;
    m_in_record = false;
    // Replaces the observer installed by the constructor, so allocations on the node are no longer
    // refused.
    m_node->runtime().memory_manager().exchange_alloc_observer(std::move(m_prev_observer));
}

void OpenCLSeqRecorder::destroy_packed() {
    // The copies were built with placement new, so freeing the slots would not run their
    // destructors, and a UserCallTask would keep its share of the user's task for good. They must
    // end before m_packed goes, as the pointers lead into it.
    for (RecordedTask* task : m_packed_tasks) task->~RecordedTask();
    m_packed_tasks.clear();
    m_packed.reset();
}

// A null node passes unchecked; any other node must be the one being recorded.
void OpenCLSeqRecorder::check_comp_node(CompNode::Impl* node) const {
    CompNode::Impl* comp_node = node;
    if (!comp_node) return;
    engine_assert_expr("m_record_compnode == comp_node", m_node == comp_node,
                       "CompNode %s can't hook in CompNode %s when recording\n",
                       m_node->locator().to_string().c_str(),
                       comp_node->locator().to_string().c_str());
}

// No work may follow a wait: replay waits once, after its last task, so a wait in the middle of
// the sequence could not be reproduced.
void OpenCLSeqRecorder::check_can_record() const {
    engine_assert(m_in_record && !m_synchronized, "in_record=%d synchronized=%d",
                  static_cast<int>(m_in_record), static_cast<int>(m_synchronized));
}

void OpenCLSeqRecorder::record_event(CompNode::Event* event, CompNode::Impl* node) {
    check_comp_node(node);
    engine_assert(m_in_record, "try to record comp node after recording is stopped");
    // Under fake execution the checks above still apply, but nothing is stored.
    if (!m_fake_exec) m_tasks.push_back(std::make_unique<EventRecordTask>(event));
}

// Takes ownership and appends in call order, which is the replay order. The state is not tested
// here; check_can_record is the separate test for that.
void OpenCLSeqRecorder::add(std::unique_ptr<RecordedTask> task) {
    m_tasks.push_back(std::move(task));
}

void OpenCLSeqRecorder::enter_fake_exec(const CompNode& comp_node) {
    check_comp_node(comp_node.impl());
    // The mode is kept twice: m_fake_exec is read by the recorder itself, the shared flag by the
    // allocation observer. Both must change together.
    m_fake_exec = true;
    m_flags->fake_exec = true;
}

void OpenCLSeqRecorder::exit_fake_exec(const CompNode& comp_node) {
    check_comp_node(comp_node.impl());
    m_fake_exec = false;
    m_flags->fake_exec = false;
    // Forgets a wait noted up to this point, so that check_can_record accepts work again.
    m_synchronized = false;
}

// Ends the recording and packs it. The originals in m_tasks are kept, because they hold the
// resources to release and supply the texts of describe_tasks.
void OpenCLSeqRecorder::stop(const CompNode& comp_node) {
    check_comp_node(comp_node.impl());
    engine_assert(m_in_record);
    OpenCLSeqRecorder* recorder = this;
    engine_assert_expr("sm_cur_recorder == recorder", cur_recorder() == recorder);
    leave_recording();
    destroy_packed();
    // One block holds a slot for each task, and task i goes to slot i, so replay walks the memory
    // in recording order. An empty recording gives an empty block and a replay without tasks.
    m_packed.reset(new Slot[m_tasks.size()]);
    for (size_t i = 0; i < m_tasks.size(); ++i)
        m_packed_tasks.push_back(m_tasks[i]->clone_into(m_packed[i].bytes));
}

// Runs the packed copies, so stop must have been called first.
void OpenCLSeqRecorder::replay() {
    engine_assert(!m_in_record);
    cl_command_queue queue = m_queue->queue();
    // A failing task (a user's callback that throws) does not end the
    // replay: the later tasks, among them the record of the event that the
    // next wait waits on, still run, so that wait returns only once the
    // queue has done the run's work; the first failure is raised at the end.
    std::exception_ptr first_error;
    for (RecordedTask* task : m_packed_tasks) {
        try {
            task->run(queue);
        } catch (...) {
            if (!first_error) first_error = std::current_exception();
        }
        // Runs after a failed task too, so work queued before the failure is still pushed on to
        // the device.
        dnn::opencl::flush_queue_periodically(*m_queue);
    }
    // Blocks if a wait was recorded; otherwise replay may return while the device is still
    // working.
    if (m_synchronized) m_queue->finish_now();
    if (first_error) std::rethrow_exception(first_error);
}

// Reads the original tasks and not the packed ones, so it works both during recording and after
// stop.
std::vector<std::string> OpenCLSeqRecorder::describe_tasks() const {
    std::vector<std::string> texts;
    for (const auto& task : m_tasks) texts.push_back(task->describe());
    return texts;
}

}  // namespace opencl_node
}  // namespace engine
