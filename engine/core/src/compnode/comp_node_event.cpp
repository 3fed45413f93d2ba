// Comp node events (the base protocol and the CPU events) and the CPU
// sequence recorder.
#include <sched.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "cpu_comp_node.h"
#include "engine/error.h"
#include "engine/log.h"
#include "engine/utils/spin_budget.h"
#include "engine/utils/thread_pool.h"

namespace engine {

using DeviceType = CompNode::DeviceType;
using Locator = CompNode::Locator;

std::atomic<int> CompNode::Event::sm_cpu_sync_level{0};

/* ---------------- event base ---------------- */

void CompNode::Event::record() {
    std::lock_guard<std::mutex> lk(m_mtx);
    do_record();
    m_recorded = true;
    m_finished = false;
}

bool CompNode::Event::finished() {
    std::lock_guard<std::mutex> lk(m_mtx);
    if (m_finished)
        return true;
    engine_assert(m_recorded);
    if (do_finished()) {
        m_finished = true;
        m_recorded = false;
    }
    return m_finished;
}

void CompNode::Event::host_wait() {
    int level = sm_cpu_sync_level.load(std::memory_order_relaxed);
    if (level >= 2) {
        while (!finished()) {
        }
    } else if (level == 1) {
        while (!finished())
            sched_yield();
    } else {
        engine_assert_expr("!sm_cpu_sync_level", level == 0, "invalid cpu sync level: %d",
                           level);
        host_wait_cv();
    }
    after_host_wait();
}

void CompNode::Event::host_wait_cv() {
    while (!finished())
        sched_yield();
}

double CompNode::Event::elapsed_time(Event& end) {
    engine_assert(m_create_flags & NEED_TIMER);
    engine_assert(m_comp_node_impl == end.m_comp_node_impl);
    Event& end_ = end;
    engine_assert(finished() && end_.finished());
    return do_elapsed_time(end);
}

void CompNode::Event::device_wait(CompNode cn) {
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        engine_assert(m_recorded);
    }
    do_device_wait(cn);
}

/* ---------------- CPU events ---------------- */

namespace {

struct TimeStamp {
    int64_t sec = 0, nsec = 0;
};

TimeStamp now_stamp() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        engine_throw("gettimeofday failed: %s", strerror(errno));
    return {static_cast<int64_t>(tv.tv_sec), static_cast<int64_t>(tv.tv_usec) * 1000};
}

class CpuEvent;

// Ties a record made into a recording to its event: its marker runs at
// every replay while both exist.
class RecordLink {
public:
    explicit RecordLink(CpuEvent* ev) : m_event(ev) {}
    ~RecordLink();  // the recording is gone
    void run();     // a replay
    void cut();     // the event is gone

private:
    std::mutex m_mtx;
    CpuEvent* m_event;     // null once cut
    bool m_ran = false;    // the record counted at record time has run
};

class CpuEvent : public CompNode::Event {
public:
    CpuEvent(CpuCompNodeBase* node, size_t flags) : Event(node, flags), m_node(node) {}

    ~CpuEvent() override {
        cut_links();
        if (m_record_cnt.load() != m_finish_cnt.load() || m_waiter_cnt.load()) {
            engine_log_debug("event %p has unfinished callbacks when destructed; waiting ...",
                             static_cast<void*>(this));
            while (!do_finished() || m_waiter_cnt.load())
                sched_yield();
        }
        std::lock_guard<std::mutex> lk(m_cv_mtx);
    }

    // The marker that a record leaves in the node's stream of work.
    void on_marker() {
        if ((m_create_flags & NEED_TIMER) && m_finish_cnt.load() + 1 == m_record_cnt.load()) {
            std::lock_guard<std::mutex> lk(m_ts_mtx);
            m_stamp = now_stamp();
        }
        // Count and wake under the mutex: the destructor takes it once the
        // count is complete, so the event outlives this marker's last access.
        std::lock_guard<std::mutex> lk(m_cv_mtx);
        m_finish_cnt.fetch_add(1);
        m_cv.notify_all();
    }

    // A record counted but whose marker will never run.
    void drop_record() {
        std::lock_guard<std::mutex> lk(m_cv_mtx);
        m_record_cnt.fetch_sub(1);
        m_cv.notify_all();
    }

    // What a replayed record does: count it and run its marker at once.
    void replay_record() {
        m_record_cnt.fetch_add(1);
        on_marker();
    }

    TimeStamp stamp() {
        std::lock_guard<std::mutex> lk(m_ts_mtx);
        return m_stamp;
    }

protected:
    void do_record() override {
        if (CpuSeqRecorder* rec = m_node->cur_recorder()) {
            record_into(rec);
            return;
        }
        m_record_cnt.fetch_add(1);
        try {
            m_node->dispatch([this] { on_marker(); });
        } catch (...) {
            // refused (a node used after finalize): no marker will come, and
            // a wait or the destructor would block on it for ever
            drop_record();
            throw;
        }
    }

    // Recorded during recording: the marker runs at every replay, so every
    // replay but the first (which runs the record counted here) counts a
    // new record; a record dropped by fake execution counts nothing. A
    // recording dropped before its first replay takes its record back, and
    // an event that goes first cuts the recording off from it.
    void record_into(CpuSeqRecorder* rec) {
        rec->check_node(m_node);
        if (rec->fake_exec()) {
            rec->record_event_task([] {});
            return;
        }
        auto link = std::make_shared<RecordLink>(this);
        rec->record_event_task([link] { link->run(); });
        m_record_cnt.fetch_add(1);
        std::lock_guard<std::mutex> lk(m_links_mtx);
        m_links.erase(std::remove_if(m_links.begin(), m_links.end(),
                                     [](const std::weak_ptr<RecordLink>& w) { return w.expired(); }),
                      m_links.end());
        m_links.push_back(link);
    }

    // Called by the destructor of every CPU event class before it waits.
    void cut_links() {
        std::lock_guard<std::mutex> lk(m_links_mtx);
        for (auto& w : m_links)
            if (auto link = w.lock())
                link->cut();
        m_links.clear();
    }

    bool do_finished() override { return m_record_cnt.load() == m_finish_cnt.load(); }

    double do_elapsed_time(Event& end_) override {
        auto& end = static_cast<CpuEvent&>(end_);
        TimeStamp a = stamp(), b = end.stamp();
        return static_cast<double>(b.sec - a.sec) + static_cast<double>(b.nsec - a.nsec) * 1e-9;
    }

    void after_host_wait() override { m_node->raise_worker_error(); }

    void host_wait_cv() override {
        uint64_t tries = get_spin_budget() / 20;
        for (uint64_t i = 0; i < tries; ++i) {
            if (finished())
                return;
        }
        m_waiter_cnt.fetch_add(1);
        {
            std::unique_lock<std::mutex> lk(m_cv_mtx);
            m_cv.wait(lk, [this] { return do_finished(); });
        }
        m_waiter_cnt.fetch_sub(1);
        finished();
    }

    void do_device_wait(CompNode cn) override {
        bool inline_node = m_node->locator().device == Locator::DEVICE_CPU_DEFAULT;
        if (!cur_cpu_recorder() && inline_node) {
            uint64_t v0 = m_record_cnt.load(), v1 = m_finish_cnt.load();
            engine_assert(v0 && v0 == v1, "event on cpu:default hasn't been recorded inplace.");
            return;
        }
        switch (cn.device_type()) {
            case DeviceType::CPU:
            case DeviceType::CUDA:
            case DeviceType::FPGA:
                break;
            case DeviceType::CADENCE:
                engine_throw("Cadence comp_node used but CADENCE BUILD not enabled");
            case DeviceType::ATLAS:
                engine_throw("Atlas comp_node used but ATLAS BUILD not enabled");
            case DeviceType::ENFLAME:
                engine_throw("ENFLAME comp_node used but ENFLAME BUILD not enabled");
            default:
                engine_throw(
                        "currently CPU can only wait for CPU, CUDA, ATLAS, FPGA/CADENCE/ENFLAME");
        }
        uint64_t version = m_record_cnt.load();
        engine_assert(version, "device wait on non-recorded event");
        m_waiter_cnt.fetch_add(1);
        cn.add_callback([this, version] {
            {
                std::unique_lock<std::mutex> lk(m_cv_mtx);
                m_cv.wait(lk, [&] { return m_finish_cnt.load() >= version; });
            }
            m_waiter_cnt.fetch_sub(1);
        });
    }

    CpuCompNodeBase* const m_node;
    std::atomic<uint64_t> m_record_cnt{0};
    std::atomic<uint64_t> m_finish_cnt{0};
    std::atomic<uint64_t> m_waiter_cnt{0};
    std::mutex m_ts_mtx;  // guards m_stamp
    TimeStamp m_stamp;
    std::mutex m_cv_mtx;
    std::condition_variable m_cv;
    std::mutex m_links_mtx;  // guards m_links
    std::vector<std::weak_ptr<RecordLink>> m_links;
};

RecordLink::~RecordLink() {
    std::lock_guard<std::mutex> lk(m_mtx);
    if (m_event && !m_ran)
        m_event->drop_record();
}

void RecordLink::run() {
    std::lock_guard<std::mutex> lk(m_mtx);
    if (!m_event)
        return;
    if (m_ran)
        m_event->replay_record();
    else {
        m_ran = true;
        m_event->on_marker();
    }
}

void RecordLink::cut() {
    std::lock_guard<std::mutex> lk(m_mtx);
    if (m_event && !m_ran)
        m_event->drop_record();
    m_event = nullptr;
}

// Pooled nodes let their pool sleep once the host has waited.
class PooledCpuEvent : public CpuEvent {
public:
    using CpuEvent::CpuEvent;

protected:
    void host_wait_cv() override {
        CpuEvent::host_wait_cv();
        if (ThreadPool* pool = m_node->thread_pool())
            pool->deactivate();
    }
};

class RecordingCpuEvent final : public PooledCpuEvent {
public:
    RecordingCpuEvent(CpuCompNodeBase* node, size_t flags, CpuSeqRecorder* rec)
            : PooledCpuEvent(node, flags), m_recorder(rec), m_recorder_alive(rec->liveness()) {}

protected:
    void do_record() override {
        // a recorder that is gone was stopped before it went
        auto alive = m_recorder_alive.lock();
        engine_assert_expr("!m_stopped", alive != nullptr,
                           "dispatch should not be called after recording is stopped");
        m_recorder->record_event_task([this] { replay_record(); });
    }

    void do_device_wait(CompNode) override {
        engine_throw(
                "device_wait() should not be called on events created during comp node seq "
                "recording");
    }

private:
    CpuSeqRecorder* const m_recorder;
    const std::weak_ptr<const void> m_recorder_alive;
};

class DefaultCpuEvent final : public CpuEvent {
public:
    using CpuEvent::CpuEvent;
};

}  // namespace

std::unique_ptr<CompNode::Event> CpuCompNodeBase::create_event(size_t flags) {
    if (this == CpuCompNode::default_cpu_impl())
        return std::make_unique<DefaultCpuEvent>(this, flags);
    if (CpuSeqRecorder* rec = cur_recorder())
        return std::make_unique<RecordingCpuEvent>(this, flags, rec);
    return std::make_unique<PooledCpuEvent>(this, flags);
}

/* ---------------- CPU recorder ---------------- */

CpuSeqRecorder::CpuSeqRecorder(CpuCompNodeBase* node, ThreadPool* pool)
        : m_self_pointer(&cur_cpu_recorder()),
          m_thread_pool(pool),
          m_record_compnode(node),
          m_alive(std::make_shared<char>(0)) {
    engine_assert(!*m_self_pointer);
    *m_self_pointer = this;
}

CpuSeqRecorder::~CpuSeqRecorder() {
    // stop without the checks: a destructor must not throw. A stopped
    // recorder is in no slot, and the recording thread's slot is not read
    // from another thread.
    if (!m_stopped && *m_self_pointer == this) {
        *m_self_pointer = nullptr;
        m_stopped = true;
    }
}

void CpuSeqRecorder::check_node(CompNode::Impl* impl) const {
    CompNode::Impl* comp_node = impl;
    engine_assert(m_record_compnode == comp_node,
                  "CompNode %s can't hook in CompNode %s when recording\n",
                  m_record_compnode->locator().to_string().c_str(),
                  impl->locator().to_string().c_str());
}

void CpuSeqRecorder::check_can_dispatch() const {
    engine_assert(!m_synchronized, "no more tasks should be dispatched after synchronization");
    engine_assert(!m_stopped, "dispatch should not be called after recording is stopped");
}

void CpuSeqRecorder::dispatch(CompNode::Impl* impl, Task&& task) {
    check_node(impl);
    check_can_dispatch();
    if (m_fake_exec)
        return;
    m_tasks.push_back({{}, std::move(task), 1});
}

void CpuSeqRecorder::dispatch(CompNode::Impl* impl, MultiThreadingTask&& task,
                              size_t parallelism) {
    check_node(impl);
    check_can_dispatch();
    if (m_fake_exec)
        return;
    m_tasks.push_back({std::move(task), {}, parallelism});
}

void CpuSeqRecorder::record_event_task(Task&& task) {
    engine_assert(!m_stopped, "dispatch should not be called after recording is stopped");
    if (m_fake_exec)
        return;
    m_tasks.push_back({{}, std::move(task), 1, true});
}

void CpuSeqRecorder::on_sync(CompNode::Impl* impl) {
    check_node(impl);
    m_synchronized = true;
}

size_t CpuSeqRecorder::nr_threads(CompNode::Impl* impl) const {
    check_node(impl);
    return m_thread_pool ? m_thread_pool->nr_threads() : 1;
}

void CpuSeqRecorder::set_affinity(CompNode::Impl* impl,
                                  CompNodeCpuDispatcher::AffinityCallBack&& cb) {
    check_node(impl);
    if (m_thread_pool)
        return m_thread_pool->set_affinity(std::move(cb));
    cb(0);
}

void CpuSeqRecorder::enter_fake_exec(const CompNode& comp_node) {
    check_node(comp_node.impl());
    engine_assert(!m_stopped && !m_fake_exec);
    m_fake_exec = true;
}

void CpuSeqRecorder::exit_fake_exec(const CompNode& comp_node) {
    check_node(comp_node.impl());
    engine_assert(!m_stopped && m_fake_exec);
    engine_assert(m_tasks.empty());
    m_fake_exec = false;
    m_synchronized = false;
}

void CpuSeqRecorder::stop(const CompNode& comp_node) {
    check_node(comp_node.impl());
    do_stop();
}

void CpuSeqRecorder::do_stop() {
    engine_assert(*m_self_pointer == this);
    engine_assert(!m_fake_exec);
    *m_self_pointer = nullptr;
    m_stopped = true;
}

void CpuSeqRecorder::replay() {
    engine_assert(m_stopped, "not stopped yet");
    // The first replay guards the slot of the thread that replays, which
    // need not be the one that recorded (a callback on the node's worker
    // may run another function); the recording thread's slot is its own.
    CpuSeqRecorder** const slot = &cur_cpu_recorder();
    if (m_first_replay) {
        if (*slot) {
            // Nothing is replayed, but the events recorded into this
            // recording still get their markers: a later wait on them must
            // not block on work that will never be dispatched.
            for (auto& e : m_tasks)
                if (e.event_marker)
                    e.run_part(0, 0);
        }
        engine_assert_expr("!*m_self_pointer", !*slot,
                           "no other seq recorder should be created before first replay");
        *slot = this;
    }
    struct Restore {
        CpuSeqRecorder* self;
        CpuSeqRecorder** slot;
        ~Restore() {
            if (self->m_first_replay) {
                *slot = nullptr;
                self->m_first_replay = false;
            }
        }
    } restore{this, slot};
    // A failing entry does not end the replay: the later entries (among
    // them the markers of the events that a wait blocks on) still run, and
    // the first failure is raised at the end.
    std::exception_ptr first_error;
    auto keep_first = [&first_error] {
        if (!first_error)
            first_error = std::current_exception();
    };
    if (m_thread_pool) {
        m_thread_pool->activate();
        for (const Entry& e : m_tasks) {
            try {
                // by reference: a copy would allocate and clone the task
                auto run = [&e](size_t i, size_t tid) { e.run_part(i, tid); };
                if (e.parallelism == 1)
                    m_thread_pool->run_single(run);
                else
                    m_thread_pool->add_task({run, e.parallelism});
            } catch (...) {
                keep_first();
            }
        }
        m_thread_pool->deactivate();
    } else {
        for (const Entry& e : m_tasks) {
            if (e.single) {
                try {
                    e.single();
                } catch (...) {
                    keep_first();
                }
                continue;
            }
            for (size_t i = 0; i < e.parallelism; ++i) {
                try {
                    e.task(i, 0);
                } catch (...) {
                    keep_first();
                }
            }
        }
    }
    if (first_error)
        std::rethrow_exception(first_error);
}

}  // namespace engine
