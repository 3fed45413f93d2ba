#pragma once
// Internals shared by the CPU comp nodes, their events and their recorder.
#include <cstddef>
#include <memory>
#include <vector>

#include "dnn/dispatcher.h"
#include "engine/comp_node.h"
#include "engine/comp_node_env.h"
#include "engine/comp_node_seq_recorder.h"

namespace engine {

class ThreadPool;
class CpuSeqRecorder;

// Builds handles from implementations for the code of this folder.
class CompNodeImplHelper {
public:
    static CompNode make(CompNode::Impl* impl) { return CompNode(impl); }
};

// The memory node shared by all CPU and MULTITHREAD nodes.
const void* cpu_mem_node();

// The recorder active on the calling thread (recording is per thread).
CpuSeqRecorder*& cur_cpu_recorder();

class CpuCompNodeBase : public CompNode::Impl {
public:
    using Task = dnn::CpuDispatcher::Task;
    using MultiThreadingTask = dnn::CpuDispatcher::MultiThreadingTask;

    static const void* static_type_id();
    static bool is_cpu_impl(CompNode::Impl* impl) {
        return impl && impl->type_id() == static_type_id();
    }

    const void* type_id() const override { return static_type_id(); }

    void dispatch(Task&& task);

    // The recorder that captures this node's work on the calling thread.
    virtual CpuSeqRecorder* cur_recorder() const = 0;
    // Raises, once, the first failure of a task on the node's worker since
    // the last wait.
    virtual void raise_worker_error() {}
    // The pool that splits multi-part tasks; none for plain CPU nodes.
    virtual ThreadPool* thread_pool() const { return nullptr; }

    void* alloc_host(size_t size) override;
    void copy_to_host(void* host_ptr, const void* device_ptr, size_t size) override;
    void copy_to_device(void* device_ptr, const void* host_ptr, size_t size) override;
    size_t get_mem_addr_alignment() override { return m_env.mem_alignment(); }
    const void* mem_node() override { return cpu_mem_node(); }
    std::pair<size_t, size_t> get_mem_status_bytes() override;
    std::unique_ptr<CompNode::Event> create_event(size_t flags) override;

protected:
    using Impl::Impl;

    void* aligned_alloc(size_t size);
    static void free_now(void* ptr);
};

class CpuCompNode {
public:
    static CompNode::Impl* load(const CompNode::Locator& physical,
                                const CompNode::Locator& logical);
    static CompNode::Impl* default_cpu_impl();
    static void sync_all();
    static void finalize();
    // True on a thread that runs a task of a CPU node: its queue's worker,
    // or a thread running a part of a pooled task.
    static bool in_node_task();
    // Forgets the pool without ending its nodes, whose threads then run to
    // the end of the process: for an exit from inside a node's task, which
    // cannot join the threads it runs on.
    static void abandon();
};

// Records the dispatches of one thread to one pooled CPU node.
class CpuSeqRecorder final : public CompNodeSeqRecorder {
public:
    using Task = dnn::CpuDispatcher::Task;
    using MultiThreadingTask = dnn::CpuDispatcher::MultiThreadingTask;

    CpuSeqRecorder(CpuCompNodeBase* node, ThreadPool* pool);
    ~CpuSeqRecorder() override;

    void enter_fake_exec(const CompNode& comp_node) override;
    void exit_fake_exec(const CompNode& comp_node) override;
    void stop(const CompNode& comp_node) override;
    void replay() override;

    // Hooks of the node and its dispatcher while recording.
    void check_node(CompNode::Impl* impl) const;
    void dispatch(CompNode::Impl* impl, Task&& task);
    void dispatch(CompNode::Impl* impl, MultiThreadingTask&& task, size_t parallelism);
    void on_sync(CompNode::Impl* impl);
    size_t nr_threads(CompNode::Impl* impl) const;
    void set_affinity(CompNode::Impl* impl, CompNodeCpuDispatcher::AffinityCallBack&& cb);
    void record_event_task(Task&& task);
    bool fake_exec() const { return m_fake_exec; }
    // Expires when the recorder is destroyed.
    std::weak_ptr<const void> liveness() const { return m_alive; }

private:
    // A plain task is kept as it came: wrapped into a multi-part one it
    // would cost an allocation and a second indirect call per replay.
    struct Entry {
        MultiThreadingTask task;  // empty for a plain task
        Task single;
        size_t parallelism;
        bool event_marker = false;

        void run_part(size_t index, size_t thread_id) const {
            if (single)
                return single();
            task(index, thread_id);
        }
    };

    void check_can_dispatch() const;
    void do_stop();

    bool m_fake_exec = false;
    bool m_synchronized = false;
    bool m_stopped = false;
    bool m_first_replay = true;
    CpuSeqRecorder** const m_self_pointer;
    std::vector<Entry> m_tasks;
    ThreadPool* const m_thread_pool;
    CpuCompNodeBase* const m_record_compnode;
    const std::shared_ptr<const void> m_alive;
};

}  // namespace engine
