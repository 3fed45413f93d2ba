#pragma once
// Two synchronisation tools of sequence execution: the per-var ready-event
// waiter, by which consumers wait for a producer's mark and get an event for
// their own comp node, and the worker group of "comp_node_dispatch:" threads
// that run one cycle of work on all threads at a time.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/comp_node.h"

namespace engine {

class ReadyEventWaiter {
public:
    ReadyEventWaiter() = default;
    ReadyEventWaiter(const ReadyEventWaiter&) = delete;
    ReadyEventWaiter& operator=(const ReadyEventWaiter&) = delete;

    CompNode comp_node() const { return m_comp_node; }
    void set_comp_node(CompNode cn);
    void reset();
    // Announces nr_waiter waits per production.
    void add_waiter_record(bool need_ready_event, size_t nr_waiter);
    // The producer's mark; once per production.
    void record_ready();
    // The mark, when waits were announced.
    void record_ready_if_waited() {
        if (m_nr_waiter)
            record_ready();
    }
    void wait_ready();
    size_t nr_waiter() const { return m_nr_waiter; }
    CompNode::Event& get_ready_event();

private:
    CompNode m_comp_node;
    std::unique_ptr<CompNode::Event> m_ready_event;
    bool m_have_been_waited = false;
    size_t m_nr_waiter = 0;
    std::atomic<size_t> m_nr_ready{0};
    std::mutex m_mtx;  // with m_cv, the slow path of wait_ready
    std::condition_variable m_cv;
};

class SyncWorkerGroup {
public:
    using Task = std::function<void()>;

    SyncWorkerGroup() = default;
    SyncWorkerGroup(const SyncWorkerGroup&) = delete;
    SyncWorkerGroup& operator=(const SyncWorkerGroup&) = delete;
    ~SyncWorkerGroup();

    void spawn(const std::string& name, Task task);
    void start_cycle();
    // Raises the first error a task raised since the last wait.
    void wait_cycle();
    void stop();
    size_t nr_workers() const { return m_workers.size(); }

private:
    void worker_loop(std::string name, Task task, uint64_t last_cycle);

    bool m_stop = false;
    uint64_t m_cycle = 0;
    size_t m_nr_worker_to_wait = 0;
    std::atomic<bool> m_worker_started{false};
    std::mutex m_mtx;  // guards every field above but m_worker_started
    std::condition_variable m_cv_start, m_cv_end;
    std::exception_ptr m_error;  // guarded by m_mtx
    std::vector<std::thread> m_workers;
};

}  // namespace engine
