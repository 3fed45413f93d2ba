// CPU and MULTITHREAD comp nodes: the pool of nodes, their worker queues and
// dispatchers, host memory on them and the default inline node.
#include "cpu_comp_node.h"

#include <malloc.h>
#include <sys/sysinfo.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/async_error_sink.h"
#include "engine/error.h"
#include "engine/log.h"
#include "engine/utils/async_queue.h"
#include "engine/utils/spinlock.h"
#include "engine/utils/thread_pool.h"

namespace engine {

namespace {

using DeviceType = CompNode::DeviceType;
using Locator = CompNode::Locator;
using Task = CpuCompNodeBase::Task;
using MultiThreadingTask = CpuCompNodeBase::MultiThreadingTask;

thread_local CpuSeqRecorder* tl_cur_recorder = nullptr;

class WorkerQueue;
// The queue whose worker is the calling thread, if any.
thread_local const WorkerQueue* tl_worker_of = nullptr;
// Parts of a pooled task that a node without a queue runs on the calling
// thread and its pool threads.
thread_local int tl_inline_parts = 0;

thread_local const AsyncErrorSink* tl_error_sink = nullptr;

// The task as pushed to a worker queue: its error goes to the dispatching
// thread's sink, if one is set.
MultiThreadingTask to_sink(MultiThreadingTask&& task) {
    const AsyncErrorSink* sink = tl_error_sink;
    if (!sink)
        return std::move(task);
    return [task = std::move(task), sink](size_t i, size_t tid) {
        try {
            task(i, tid);
        } catch (...) {
            (*sink)(std::current_exception());
        }
    };
}

std::atomic<bool> g_pool_finalized_logged{false};
std::atomic<bool> g_default_finalized_logged{false};

void log_after_finalize(std::atomic<bool>& flag, const char* reason) {
    if (!flag.exchange(true))
        engine_log_debug("cpu comp node method called after global finalize: reason=%s", reason);
}

MultiThreadingTask as_multi(Task&& task) {
    return [t = std::move(task)](size_t, size_t) { t(); };
}

void run_parts(const MultiThreadingTask& task, size_t parallelism) {
    for (size_t i = 0; i < parallelism; ++i)
        task(i, 0);
}

// The queue of one physical (device, stream): one worker thread, started by
// the first entry, runs the entries in push order. A task that fails on the
// worker is recorded and raised by the next wait.
//
// Entries live in a chain of blocks of kBlockSize slots. A producer claims
// its slot index with one fetch-and-add on the pushed count, so the index
// order is the run order and a sync that read the pushed count after its own
// push waits exactly for the entries before it, whoever else pushes.
class WorkerQueue final : public AsyncQueue {
public:
    explicit WorkerQueue(const Locator& locator) : m_locator(locator) {}

    // the worker reads this object's members: stop it before they go
    ~WorkerQueue() override { stop_worker(); }

    void push(MultiThreadingTask&& task, size_t parallelism) {
        ensure_worker();
        uint64_t idx = m_nr_pushed.fetch_add(1);
        Slot& slot = slot_of(idx);
        slot.task = std::move(task);
        slot.parallelism = parallelism;
        slot.ready.store(true);
        notify_task_added();
    }

    // True on this queue's worker thread, inside one of its entries: all
    // entries pushed before the running one have finished.
    bool on_worker_thread() const { return tl_worker_of == this; }

    // Waits for the entries pushed before the call; raises the first error
    // that a task raised on the worker since the last wait. On the worker
    // itself everything before the running entry has run and what follows
    // it cannot, so it returns at once (errors stay for the next wait).
    void wait() {
        if (on_worker_thread())
            return;
        const uint64_t target = m_nr_pushed.load();
        // wait_all_task_finish counts what was announced; an entry claimed
        // before ours may be announced a moment later, so wait on our count
        for (;;) {
            wait_all_task_finish();
            if (!m_started.load() || m_nr_finished.load() >= target)
                break;
            std::this_thread::yield();
        }
        after_sync();
        raise_error();
    }

    void raise_error() {
        std::exception_ptr err;
        {
            std::lock_guard<std::mutex> lk(m_error_mtx);
            std::swap(err, m_error);
        }
        if (err)
            std::rethrow_exception(err);
    }

    void set_thread_pool(ThreadPool* pool) { m_thread_pool.store(pool); }
    // A node that shares this queue is going away with its pool.
    void forget_thread_pool(ThreadPool* pool) {
        m_thread_pool.compare_exchange_strong(pool, nullptr);
    }
    ThreadPool* thread_pool() const { return m_thread_pool.load(); }

private:
    static constexpr uint64_t kBlockSize = 256;

    struct Slot {
        MultiThreadingTask task;
        size_t parallelism = 1;
        std::atomic<bool> ready{false};
    };
    struct Block {
        std::atomic<uint64_t> first{0};  // index of slots[0]
        Block* next = nullptr;           // guarded by m_chain_lock
        Slot slots[kBlockSize];
    };

    void ensure_worker() {
        if (m_started.load(std::memory_order_acquire))
            return;
        std::lock_guard<SpinLock> lk(m_chain_lock);
        if (m_started.load(std::memory_order_relaxed))
            return;
        try {
            start_worker(std::thread([this] { worker_loop(); }));
        } catch (const std::system_error& e) {
            engine_throw("thread constructor failed: %s", e.what());
        }
        m_started.store(true, std::memory_order_release);
    }

    // A block is recycled only once all its slots ran, which needs the slot
    // of idx: a block found holding idx keeps holding it until it is filled.
    Slot& slot_of(uint64_t idx) {
        if (Block* b = m_tail.load(std::memory_order_acquire)) {
            uint64_t first = b->first.load(std::memory_order_acquire);
            if (idx >= first && idx - first < kBlockSize)
                return b->slots[idx - first];
        }
        std::lock_guard<SpinLock> lk(m_chain_lock);
        Block* b = m_head;
        for (;;) {
            if (!b)
                b = append_block();
            uint64_t first = b->first.load(std::memory_order_relaxed);
            if (idx - first < kBlockSize)
                return b->slots[idx - first];
            b = b->next;
        }
    }

    // Under m_chain_lock.
    Block* append_block() {
        Block* b;
        if (!m_recycled.empty()) {
            b = m_recycled.back();
            m_recycled.pop_back();
        } else {
            m_blocks.push_back(std::make_unique<Block>());
            b = m_blocks.back().get();
        }
        b->next = nullptr;
        b->first.store(m_next_first, std::memory_order_release);
        m_next_first += kBlockSize;
        if (m_last)
            m_last->next = b;
        else
            m_head = b;
        m_last = b;
        m_tail.store(b, std::memory_order_release);
        return b;
    }

    // Worker side: the block after a consumed one.
    Block* retire_block(Block* b) {
        std::lock_guard<SpinLock> lk(m_chain_lock);
        m_head = b->next;
        if (!m_head) {
            m_last = nullptr;
            m_tail.store(nullptr, std::memory_order_release);
        }
        m_recycled.push_back(b);
        return m_head;
    }

    Block* head() {
        std::lock_guard<SpinLock> lk(m_chain_lock);
        return m_head;
    }

    void after_sync() {
        if (ThreadPool* pool = m_thread_pool.load())
            pool->deactivate();
    }

    void on_worker_start() {
        engine_assert(m_locator.device >= 0);
        // the name a platform thread would carry; not applied here
        std::string name = m_locator.to_string();
        (void)name;
    }

    void worker_loop() {
        on_worker_start();
        tl_worker_of = this;
        Block* block = nullptr;
        uint64_t pos = 0;
        while (wait_task_available(1, 1)) {
            // an announced entry has its block in the chain
            if (!block)
                block = head();
            Slot& slot = block->slots[pos];
            // the entry announced may be a later one; ours is being filled
            for (unsigned spins = 0; !slot.ready.exchange(false); ++spins) {
                if (spins > 64)
                    std::this_thread::yield();
            }
            run_entry(slot.task, slot.parallelism);
            slot.task = nullptr;
            m_nr_finished.fetch_add(1);
            on_tasks_finished(1);
            if (++pos == kBlockSize) {
                block = retire_block(block);
                pos = 0;
            }
        }
    }

    void run_entry(const MultiThreadingTask& task, size_t parallelism) {
        try {
            ThreadPool* pool = m_thread_pool.load();
            if (pool) {
                // a pool thread running a part stands for the worker
                pool->add_task({[&task, this](size_t i, size_t tid) {
                                    const WorkerQueue* prev = tl_worker_of;
                                    tl_worker_of = this;
                                    struct Restore {
                                        const WorkerQueue* prev;
                                        ~Restore() { tl_worker_of = prev; }
                                    } restore{prev};
                                    task(i, tid);
                                },
                                parallelism});
            } else {
                run_parts(task, parallelism);
            }
        } catch (...) {
            // kept here rather than in the base: event waits raise it too
            std::lock_guard<std::mutex> lk(m_error_mtx);
            if (!m_error)
                m_error = std::current_exception();
        }
    }

    const Locator m_locator;
    std::atomic<ThreadPool*> m_thread_pool{nullptr};
    std::atomic<uint64_t> m_nr_pushed{0};
    std::atomic<uint64_t> m_nr_finished{0};
    std::atomic<bool> m_started{false};
    // where producers look first: the last block of the chain, if any
    std::atomic<Block*> m_tail{nullptr};

    SpinLock m_chain_lock;  // guards the chain, m_recycled, m_blocks and the start
    Block* m_head = nullptr;  // the worker's current block
    Block* m_last = nullptr;
    uint64_t m_next_first = 0;
    std::vector<Block*> m_recycled;
    std::vector<std::unique_ptr<Block>> m_blocks;  // owns every block

    std::mutex m_error_mtx;  // guards m_error
    std::exception_ptr m_error;
};

/* ---------------- dispatchers ---------------- */

// Around a user task as it runs: the thread counts as the worker of the
// node's queue (everything dispatched before the task has run) and no
// recorder captures what it does; a first replay keeps its recorder in the
// thread's slot, and what the task dispatches belongs to this run.
class UserTaskScope {
public:
    explicit UserTaskScope(const WorkerQueue* queue)
            : m_prev_worker(tl_worker_of), m_prev_recorder(tl_cur_recorder) {
        if (queue)
            tl_worker_of = queue;
        tl_cur_recorder = nullptr;
    }
    ~UserTaskScope() {
        tl_worker_of = m_prev_worker;
        tl_cur_recorder = m_prev_recorder;
    }
    UserTaskScope(const UserTaskScope&) = delete;
    UserTaskScope& operator=(const UserTaskScope&) = delete;

private:
    const WorkerQueue* const m_prev_worker;
    CpuSeqRecorder* const m_prev_recorder;
};

// queue: the node's worker queue, or none for a node that runs inline
Task as_user_task(Task&& task, const WorkerQueue* queue) {
    return [t = std::move(task), queue] {
        UserTaskScope scope(queue);
        t();
    };
}

struct InlinePart {
    InlinePart() { ++tl_inline_parts; }
    ~InlinePart() { --tl_inline_parts; }
    InlinePart(const InlinePart&) = delete;
    InlinePart& operator=(const InlinePart&) = delete;
};

class InplaceDispatcher final : public CompNodeCpuDispatcher {
public:
    InplaceDispatcher(CpuCompNodeBase* owner, ThreadPool* pool)
            : m_thread_pool(pool), m_owner(owner) {}

    void dispatch(Task&& task) override {
        if (auto rec = m_owner->cur_recorder())
            return rec->dispatch(m_owner, std::move(task));
        m_nr_dispatched.fetch_add(1);
        if (m_thread_pool) {
            m_thread_pool->run_single([&task](size_t, size_t) {
                InlinePart part;
                task();
            });
            return;
        }
        task();
    }

    void dispatch(MultiThreadingTask&& task, size_t parallelism) override {
        if (auto rec = m_owner->cur_recorder())
            return rec->dispatch(m_owner, std::move(task), parallelism);
        m_nr_dispatched.fetch_add(1);
        if (m_thread_pool) {
            // add_task returns when every part has run: no copy is needed
            m_thread_pool->add_task({[&task](size_t i, size_t tid) {
                                         InlinePart part;
                                         task(i, tid);
                                     },
                                     parallelism});
            return;
        }
        run_parts(task, parallelism);
    }

    void sync() override {
        if (auto rec = m_owner->cur_recorder())
            return rec->on_sync(m_owner);
        if (m_thread_pool)
            m_thread_pool->deactivate();
    }

    size_t nr_threads() override {
        if (auto rec = m_owner->cur_recorder())
            return rec->nr_threads(m_owner);
        return m_thread_pool ? m_thread_pool->nr_threads() : 1;
    }

    size_t nr_dispatched() const override { return m_nr_dispatched.load(); }

    void dispatch_user_task(Task&& task) override {
        dispatch(as_user_task(std::move(task), nullptr));
    }

    void set_affinity(AffinityCallBack&& cb) override {
        if (auto rec = m_owner->cur_recorder())
            return rec->set_affinity(m_owner, std::move(cb));
        if (m_thread_pool)
            return m_thread_pool->set_affinity(std::move(cb));
        cb(0);
    }

private:
    std::atomic<size_t> m_nr_dispatched{0};
    ThreadPool* const m_thread_pool;
    CpuCompNodeBase* const m_owner;
};

class WorkerQueueDispatcher final : public CompNodeCpuDispatcher {
public:
    WorkerQueueDispatcher(CpuCompNodeBase* owner, std::shared_ptr<WorkerQueue> queue)
            : m_queue(std::move(queue)), m_owner(owner) {}

    // Work dispatched from the queue's own worker (a callback that copies
    // a value out, say) runs at once: it is then in order after everything
    // dispatched before it, and before the entries other threads queued
    // behind the running one, which may already reuse the memory it reads.
    void dispatch(Task&& task) override {
        if (auto rec = m_owner->cur_recorder())
            return rec->dispatch(m_owner, std::move(task));
        m_nr_dispatched.fetch_add(1);
        if (m_queue->on_worker_thread())
            return task();
        m_queue->push(to_sink(as_multi(std::move(task))), 1);
    }

    void dispatch(MultiThreadingTask&& task, size_t parallelism) override {
        if (auto rec = m_owner->cur_recorder())
            return rec->dispatch(m_owner, std::move(task), parallelism);
        m_nr_dispatched.fetch_add(1);
        // the pool may be busy with the running entry: parts in order here
        if (m_queue->on_worker_thread())
            return run_parts(task, parallelism);
        m_queue->push(to_sink(std::move(task)), parallelism);
    }

    // Always behind the queued work, also from the worker: a buffer whose
    // last reference drops there may still be read by entries queued later,
    // and a waiting callback must not block the running entry.
    void dispatch_queued(Task&& task) {
        if (auto rec = m_owner->cur_recorder())
            return rec->dispatch(m_owner, std::move(task));
        m_nr_dispatched.fetch_add(1);
        m_queue->push(to_sink(as_multi(std::move(task))), 1);
    }

    void sync() override {
        if (auto rec = m_owner->cur_recorder())
            return rec->on_sync(m_owner);
        m_queue->wait();
    }

    size_t nr_threads() override {
        if (auto rec = m_owner->cur_recorder())
            return rec->nr_threads(m_owner);
        ThreadPool* pool = m_queue->thread_pool();
        return pool ? pool->nr_threads() : 1;
    }

    size_t nr_dispatched() const override { return m_nr_dispatched.load(); }

    void dispatch_user_task(Task&& task) override {
        dispatch(as_user_task(std::move(task), m_queue.get()));
    }

    void set_affinity(AffinityCallBack&& cb) override {
        if (auto rec = m_owner->cur_recorder())
            return rec->set_affinity(m_owner, std::move(cb));
        if (ThreadPool* pool = m_queue->thread_pool())
            return pool->set_affinity(std::move(cb));
        m_queue->push([cb = std::move(cb)](size_t, size_t) { cb(0); }, 1);
    }

private:
    std::atomic<size_t> m_nr_dispatched{0};
    std::shared_ptr<WorkerQueue> m_queue;
    CpuCompNodeBase* const m_owner;
};

/* ---------------- pooled nodes ---------------- */

class CpuCompNodeImpl;

struct LocatorLess {
    bool operator()(const Locator& a, const Locator& b) const {
        if (a.type != b.type)
            return a.type < b.type;
        if (a.device != b.device)
            return a.device < b.device;
        return a.stream < b.stream;
    }
};
struct LocatorPairLess {
    bool operator()(const std::pair<Locator, Locator>& a,
                    const std::pair<Locator, Locator>& b) const {
        LocatorLess l;
        if (l(a.first, b.first))
            return true;
        if (l(b.first, a.first))
            return false;
        return l(a.second, b.second);
    }
};

struct NodeMaps {
    std::map<std::pair<int, int>, std::weak_ptr<WorkerQueue>> queues;
    std::map<std::pair<Locator, Locator>, CpuCompNodeImpl*, LocatorPairLess> nodes;
};

struct CpuCompNodePool {
    static constexpr size_t MAX_NR_COMP_NODE = 1024;
    std::mutex mtx;  // serialises load, sync_all and finalize
    std::vector<std::unique_ptr<CpuCompNodeImpl>> impl_storage;
    size_t nr_used_impl_storage = 0;
    NodeMaps cpu, multithread;
};

std::mutex g_pool_create_mtx;  // guards creation and removal of the pool
std::unique_ptr<CpuCompNodePool> g_pool;
// A pool left to the end of the process (see CpuCompNode::abandon); kept
// reachable here.
CpuCompNodePool* g_abandoned_pool = nullptr;
std::atomic<CpuCompNodePool*> g_pool_ptr{nullptr};

class CpuCompNodeImpl final : public CpuCompNodeBase {
public:
    CpuCompNodeImpl(const Locator& physical, const Locator& logical,
                    std::shared_ptr<WorkerQueue> queue)
            : CpuCompNodeBase(free_device_impl, free_host_impl), m_queue(std::move(queue)) {
        m_locator = physical;
        m_locator_logical = logical;
        if (physical.type == DeviceType::MULTITHREAD) {
            m_thread_pool = std::make_unique<ThreadPool>(static_cast<size_t>(physical.stream));
            engine_assert(m_thread_pool, "ThradPool create failed");
        }
        std::shared_ptr<CompNodeCpuDispatcher> dispatcher;
        if (physical.device == Locator::DEVICE_CPU_DEFAULT ||
            physical.device == Locator::DEVICE_MULTITHREAD_DEFAULT) {
            dispatcher = std::make_shared<InplaceDispatcher>(this, m_thread_pool.get());
        } else {
            if (m_thread_pool)
                m_queue->set_thread_pool(m_thread_pool.get());
            auto queued = std::make_shared<WorkerQueueDispatcher>(this, m_queue);
            m_queue_dispatcher = queued.get();
            dispatcher = std::move(queued);
        }
        m_env.init_cpu(this, std::move(dispatcher));
    }

    ~CpuCompNodeImpl() override { fini(); }

    // Releases everything but the object; the function slots stay usable.
    void fini() {
        if (m_finalized.exchange(true))
            return;
        if (CpuSeqRecorder* rec = tl_cur_recorder) {
            // a recorder of this node left active on this thread
            try {
                rec->check_node(this);
                rec->stop(CompNodeImplHelper::make(this));
            } catch (...) {
            }
        }
        try {
            m_queue->wait();
        } catch (...) {
            // errors nobody waited for die with the node
        }
        m_env.fini();
        // the queue may outlive this node when another node shares it
        m_queue->forget_thread_pool(m_thread_pool.get());
        m_queue.reset();
        m_thread_pool.reset();
    }

    CpuSeqRecorder* cur_recorder() const override { return tl_cur_recorder; }
    ThreadPool* thread_pool() const override { return m_thread_pool.get(); }
    void raise_worker_error() override {
        if (m_queue)
            m_queue->raise_error();
    }

    void* alloc_device(size_t size) override {
        if (CpuSeqRecorder* rec = tl_cur_recorder) {
            rec->check_node(this);
            engine_assert_expr("m_fake_exec", rec->fake_exec(), "alloc is disallowed during comp node seq recording");
        }
        return aligned_alloc(size);
    }

    void peer_copy_to(Impl* dest_impl, void* dest, const void* src, size_t size) override {
        if (is_cpu_impl(dest_impl)) {
            dest_impl->copy_to_device(dest, src, size);
            return;
        }
        switch (dest_impl->env().property().type) {
            case DeviceType::CAMBRICON:
                engine_throw("Cambricon comp_node used but CAMBRICON BUILD not enabled");
            case DeviceType::CADENCE:
                engine_throw("Cadence comp_node used but CADENCE BUILD not enabled");
            case DeviceType::ATLAS:
                engine_throw("Atlas comp_node used but ATLAS BUILD not enabled");
            default:
                break;
        }
        engine_assert_expr("locator().device == Locator::DEVICE_CPU_DEFAULT",
                           m_locator.device == Locator::DEVICE_CPU_DEFAULT,
                           "currently only peer copy from default cpu comp nodes is implemented");
        dest_impl->copy_to_device(dest, src, size);
    }

    void sync() override {
        if (CpuSeqRecorder* rec = tl_cur_recorder) {
            rec->on_sync(this);
            return;
        }
        if (m_finalized.load())
            return;  // finalization drained the queue
        // from the worker (or a pool thread running its entry) everything
        // before has run; the pool is busy with the caller, leave it awake
        if (m_queue->on_worker_thread())
            return;
        try {
            m_queue->wait();
        } catch (...) {
            // a worker failure is raised, but the pool still goes to sleep
            deactivate_pool();
            throw;
        }
        deactivate_pool();
    }

    std::unique_ptr<CompNodeSeqRecorder> create_seq_recorder() override {
        return std::make_unique<CpuSeqRecorder>(this, m_thread_pool.get());
    }

    void add_callback(std::function<void()>&& cb) override {
        if (m_finalized.load()) {
            log_after_finalize(g_pool_finalized_logged, "add_callback()");
            cb();
            return;
        }
        dispatch_queued([cb = std::move(cb)] { cb(); });
    }

    WorkerQueue* queue() const { return m_queue.get(); }

private:
    void deactivate_pool() {
        if (m_thread_pool)
            m_thread_pool->deactivate();
    }

    static void free_device_impl(Impl* self_, void* ptr) {
        auto self = static_cast<CpuCompNodeImpl*>(self_);
        if (CpuSeqRecorder* rec = tl_cur_recorder) {
            rec->check_node(self);
            engine_assert_expr("m_fake_exec", rec->fake_exec(), "free is disallowed during comp node seq recording");
            free_now(ptr);
            return;
        }
        if (self->m_finalized.load()) {
            log_after_finalize(g_pool_finalized_logged, "free_device()");
            free_now(ptr);
            return;
        }
        self->dispatch_queued([ptr] { free_now(ptr); });
    }

    void dispatch_queued(Task&& task) {
        // the inline nodes, and a handle kept past finalize (which refuses)
        if (!m_queue_dispatcher || !m_env.dispatcher())
            return dispatch(std::move(task));
        if (m_env.property().type != DeviceType::CPU)
            CompNodeContext::on_bad_device_type(DeviceType::CPU, m_env.property().type);
        m_queue_dispatcher->dispatch_queued(std::move(task));
    }

    static void free_host_impl(Impl* self_, void* ptr) {
        if (static_cast<CpuCompNodeImpl*>(self_)->m_finalized.load())
            log_after_finalize(g_pool_finalized_logged, "free_host()");
        free_now(ptr);
    }

    std::unique_ptr<ThreadPool> m_thread_pool;
    std::shared_ptr<WorkerQueue> m_queue;
    // the environment's dispatcher when it is the queue's; owned there
    WorkerQueueDispatcher* m_queue_dispatcher = nullptr;
    std::atomic<bool> m_finalized{false};
};

// Nodes whose pool was finalized: kept so that handles that outlive the
// pool still reach the function slots, which then free directly. Never
// destroyed, as such handles may be dropped at any point of the exit.
std::mutex g_retired_mtx;  // guards g_retired_nodes
auto* const g_retired_nodes = new std::vector<std::unique_ptr<CpuCompNodeImpl>>();

/* ---------------- the default node ---------------- */

class CompNodeNoRecorder final : public CpuCompNodeBase {
public:
    CompNodeNoRecorder() : CpuCompNodeBase(free_device_impl, free_host_impl) {
        Locator loc{DeviceType::CPU, Locator::DEVICE_CPU_DEFAULT, 0};
        engine_assert_expr(
                "locator.type == DeviceType::CPU && locator.device == "
                "Locator::DEVICE_CPU_DEFAULT",
                loc.type == DeviceType::CPU && loc.device == Locator::DEVICE_CPU_DEFAULT,
                "CompNodeNoRecorder is only constructed On DEVICE_CPU_DEFAULT");
        m_locator = m_locator_logical = loc;
        m_env.init_cpu(this, std::make_shared<InplaceDispatcher>(this, nullptr));
    }

    // The node's end at exit: the environment goes, the object stays (see
    // default_cpu_impl) and frees directly from then on.
    void end() {
        sm_ended.store(true);
        m_env.fini();
    }

    CpuSeqRecorder* cur_recorder() const override { return nullptr; }

    void* alloc_device(size_t size) override { return aligned_alloc(size); }

    void peer_copy_to(Impl* dest_impl, void* dest, const void* src, size_t size) override {
        dest_impl->copy_to_device(dest, src, size);
    }

    void sync() override {}

    std::unique_ptr<CompNodeSeqRecorder> create_seq_recorder() override {
        engine_assert(false, "default_cpu has no ability to record");
        return {};
    }

    void add_callback(std::function<void()>&& cb) override {
        if (sm_ended.load()) {
            log_after_finalize(g_default_finalized_logged, "add_callback()");
            cb();
            return;
        }
        dispatch([cb = std::move(cb)] { cb(); });
    }

    static std::atomic<bool> sm_ended;

private:
    static void free_device_impl(Impl* self, void* ptr) {
        if (sm_ended.load()) {
            log_after_finalize(g_default_finalized_logged, "free_device()");
            free_now(ptr);
            return;
        }
        static_cast<CompNodeNoRecorder*>(self)->dispatch([ptr] { free_now(ptr); });
    }
    static void free_host_impl(Impl*, void* ptr) {
        if (sm_ended.load())
            log_after_finalize(g_default_finalized_logged, "free_host()");
        free_now(ptr);
    }
};

std::atomic<bool> CompNodeNoRecorder::sm_ended{false};

// Ends the default node at exit, in the place of the exit order where the
// node's own destructor would run.
struct DefaultNodeEnd {
    CompNodeNoRecorder* node;
    ~DefaultNodeEnd() { node->end(); }
};

}  // namespace

/* ---------------- CpuCompNodeBase ---------------- */

const void* cpu_mem_node() {
    static const char node = 0;
    return &node;
}

CpuSeqRecorder*& cur_cpu_recorder() {
    return tl_cur_recorder;
}

const void* CpuCompNodeBase::static_type_id() {
    static const char id = 0;
    return &id;
}

void CpuCompNodeBase::dispatch(Task&& task) {
    if (m_env.property().type != DeviceType::CPU)
        CompNodeContext::on_bad_device_type(DeviceType::CPU, m_env.property().type);
    auto& dispatcher = m_env.dispatcher();
    // a handle kept past CompNode::finalize: refuse rather than crash
    if (!dispatcher)
        engine_throw("comp node %s used after global finalize", m_locator.to_string().c_str());
    dispatcher->dispatch(std::move(task));
}

void* CpuCompNodeBase::aligned_alloc(size_t size) {
    return memalign(m_env.mem_alignment(), size);
}

void CpuCompNodeBase::free_now(void* ptr) {
    std::free(ptr);
}

void* CpuCompNodeBase::alloc_host(size_t size) {
    return aligned_alloc(size);
}

void CpuCompNodeBase::copy_to_host(void* host_ptr, const void* device_ptr, size_t size) {
    if (m_env.property().type != DeviceType::CPU)
        CompNodeContext::on_bad_device_type(DeviceType::CPU, m_env.property().type);
    dispatch([host_ptr, device_ptr, size] { std::memcpy(host_ptr, device_ptr, size); });
}

void CpuCompNodeBase::copy_to_device(void* device_ptr, const void* host_ptr, size_t size) {
    if (m_env.property().type != DeviceType::CPU)
        CompNodeContext::on_bad_device_type(DeviceType::CPU, m_env.property().type);
    dispatch([device_ptr, host_ptr, size] { std::memcpy(device_ptr, host_ptr, size); });
}

std::pair<size_t, size_t> CpuCompNodeBase::get_mem_status_bytes() {
    struct sysinfo info;
    int err = sysinfo(&info);
    engine_assert(!err);
    size_t unit = info.mem_unit;
    return {info.totalram * unit, (info.freeram + info.bufferram) * unit};
}

/* ---------------- factory ---------------- */

CompNode::Impl* CpuCompNode::default_cpu_impl() {
    // Never deleted: what it handed out may be freed after its end at exit
    // (by a process-wide cache or a client's static that dies later, or by a
    // thread still running), and those frees go through its function slots.
    static CompNodeNoRecorder* const node = new CompNodeNoRecorder;
    static const DefaultNodeEnd end{node};
    return node;
}

CompNode::Impl* CpuCompNode::load(const Locator& physical, const Locator& logical) {
    CpuCompNodePool* pool;
    {
        std::lock_guard<std::mutex> lk(g_pool_create_mtx);
        if (!g_pool) {
            g_pool = std::make_unique<CpuCompNodePool>();
            g_pool_ptr.store(g_pool.get());
        }
        pool = g_pool.get();
    }
    engine_assert_expr(
            "locator.device >= 0 || (locator.device == Locator::DEVICE_CPU_DEFAULT && "
            "locator.stream == 0) || locator.device == Locator::DEVICE_MULTITHREAD_DEFAULT",
            physical.device >= 0 ||
                    (physical.device == Locator::DEVICE_CPU_DEFAULT && physical.stream == 0) ||
                    physical.device == Locator::DEVICE_MULTITHREAD_DEFAULT,
            "failed to load cpu for device:%d stream:%d", physical.device, physical.stream);

    std::lock_guard<std::mutex> lk(pool->mtx);
    engine_assert_expr(
            "locator_logical.device >= -1 || locator_logical.device <= "
            "Locator::DEVICE_CPU_DEFAULT",
            logical.device >= -1 || logical.device <= Locator::DEVICE_CPU_DEFAULT);
    engine_assert_expr(
            "locator_logical.type == CompNode::DeviceType::CPU || locator_logical.type == "
            "CompNode::DeviceType::MULTITHREAD",
            logical.type == DeviceType::XPU || logical.type == DeviceType::CPU ||
                    logical.type == DeviceType::MULTITHREAD);
    bool is_mt = physical.type == DeviceType::MULTITHREAD;
    engine_assert_expr("locator.type == DeviceType::MULTITHREAD",
                       is_mt || physical.type == DeviceType::CPU);
    // the thread pool makes physical.stream threads
    engine_assert_expr("locator.stream > 0", !is_mt || physical.stream > 0,
                       "bad thread count of %s", physical.to_string().c_str());

    NodeMaps& maps = is_mt ? pool->multithread : pool->cpu;
    auto& weak_queue = maps.queues[{physical.device, physical.stream}];
    std::shared_ptr<WorkerQueue> queue = weak_queue.lock();
    if (!queue) {
        queue = std::make_shared<WorkerQueue>(physical);
        weak_queue = queue;
    }
    auto key = std::make_pair(physical, logical);
    auto it = maps.nodes.find(key);
    CpuCompNodeImpl* node;
    if (it != maps.nodes.end()) {
        node = it->second;
    } else {
        engine_assert_expr("sm_pool->nr_used_impl_storage < Pool::MAX_NR_COMP_NODE",
                           pool->nr_used_impl_storage < CpuCompNodePool::MAX_NR_COMP_NODE,
                           is_mt ? "too many cpu multithread comp nodes; max %d allowed"
                                 : "too many cpu comp nodes; max %d allowed",
                           static_cast<int>(CpuCompNodePool::MAX_NR_COMP_NODE));
        auto impl = std::make_unique<CpuCompNodeImpl>(physical, logical, queue);
        node = impl.get();
        pool->impl_storage.push_back(std::move(impl));
        ++pool->nr_used_impl_storage;
        maps.nodes[key] = node;
    }
    engine_log_debug("create CompNode %s from logical %s", physical.to_string().c_str(),
                     logical.to_string().c_str());
    return node;
}

namespace {
void sync_maps(NodeMaps& maps, std::exception_ptr& first_error) {
    for (auto& kv : maps.nodes) {
        try {
            kv.second->sync();
        } catch (...) {
            if (!first_error)
                first_error = std::current_exception();
        }
    }
}
}  // namespace

const AsyncErrorSink* set_thread_async_error_sink(const AsyncErrorSink* sink) {
    const AsyncErrorSink* prev = tl_error_sink;
    tl_error_sink = sink;
    return prev;
}

void CpuCompNode::sync_all() {
    CpuCompNodePool* pool = g_pool_ptr.load();
    if (!pool)
        return;
    std::exception_ptr err;
    {
        std::lock_guard<std::mutex> lk(pool->mtx);
        sync_maps(pool->cpu, err);
        sync_maps(pool->multithread, err);
    }
    if (err)
        std::rethrow_exception(err);
}

bool CpuCompNode::in_node_task() {
    return tl_worker_of != nullptr || tl_inline_parts > 0;
}

void CpuCompNode::abandon() {
    std::lock_guard<std::mutex> lk(g_pool_create_mtx);
    if (!g_pool)
        return;
    g_abandoned_pool = g_pool.release();
    g_pool_ptr.store(nullptr);
}

void CpuCompNode::finalize() {
    std::unique_ptr<CpuCompNodePool> pool;
    {
        std::lock_guard<std::mutex> lk(g_pool_create_mtx);
        pool = std::move(g_pool);
        g_pool_ptr.store(nullptr);
    }
    if (!pool)
        return;
    std::exception_ptr ignored;
    std::lock_guard<std::mutex> lk(pool->mtx);
    sync_maps(pool->cpu, ignored);
    sync_maps(pool->multithread, ignored);
    // MULTITHREAD nodes first, then CPU nodes; the storage outlives them
    auto fini_maps = [](NodeMaps& maps) {
        for (auto& kv : maps.nodes)
            kv.second->fini();
        maps.nodes.clear();
        maps.queues.clear();
    };
    fini_maps(pool->multithread);
    fini_maps(pool->cpu);
    std::lock_guard<std::mutex> rlk(g_retired_mtx);
    for (auto& impl : pool->impl_storage)
        g_retired_nodes->push_back(std::move(impl));
}

}  // namespace engine
