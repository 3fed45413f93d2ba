/*
 * Hands readiness from one thread to others in two ways. A ReadyEventWaiter counts its expected
 * consumers in advance; record_ready publishes that many marks and each wait_ready takes one, so
 * consumers must be added before the recording. A SyncWorkerGroup runs one task per thread for
 * each cycle: start_cycle raises a counter, the workers catch up with it, and the last to finish
 * wakes wait_cycle.
 */
#include "graph/impl/ready_event.h"

#include <pthread.h>
#include <sched.h>

#include <system_error>

#include "engine/error.h"
#include "engine/utils/spin_budget.h"

namespace engine {

/* ---------------- ReadyEventWaiter ---------------- */

void ReadyEventWaiter::set_comp_node(CompNode cn) {
    engine_assert(cn.valid());
    if (cn == m_comp_node)
        return;
    reset();
    m_comp_node = cn;
}

// Asserts that no marks are left, since clearing the waiter count under pending consumers would
// strand them.
void ReadyEventWaiter::reset() {
    engine_assert(!m_nr_ready.load(), "there are unused ready events");
    m_ready_event.reset();
    m_have_been_waited = false;
    m_nr_waiter = 0;
}

// Counts add up: calls with 1 and 2 make record_ready publish 3 marks. The device event is created
// once, for the first caller that needs it.
void ReadyEventWaiter::add_waiter_record(bool need_ready_event, size_t nr_waiter) {
    engine_assert(!m_have_been_waited && m_comp_node.valid() && nr_waiter);
    if (need_ready_event && !m_ready_event)
        m_ready_event = m_comp_node.create_event(0);
    m_nr_waiter += nr_waiter;
}

void ReadyEventWaiter::record_ready() {
    engine_assert(m_comp_node.valid());
    m_have_been_waited = true;
    size_t nr_ready = m_nr_ready.load();
    engine_assert(!nr_ready, "new ready event while previous ones have not been fetched (%zu prev)",
                  nr_ready);
    // Recorded before the marks are published, so a consumer leaving wait_ready finds the event
    // already recorded.
    if (m_ready_event)
        m_ready_event->record();
    {
        // Storing under the mutex keeps the notification from falling between a waiter's test and
        // its sleep.
        std::lock_guard<std::mutex> lock(m_mtx);
        m_nr_ready.store(m_nr_waiter);
    }
    m_cv.notify_all();
}

void ReadyEventWaiter::wait_ready() {
    engine_assert(m_nr_waiter,
                  "before actually waiting on a tensor, you must call set_has_waiter first");
    uint64_t budget = get_spin_budget();
    bool ready = false;
    for (uint64_t i = 0; i < budget && !ready; ++i)
        ready = m_nr_ready.load() != 0;
    if (!ready) {
        std::unique_lock<std::mutex> lock(m_mtx);
        m_cv.wait(lock, [this] { return m_nr_ready.load() != 0; });
    }
    // another consumer may have taken the last mark meanwhile
    size_t v = m_nr_ready.load();
    // A failed exchange reloads v, so the loop ends after taking one mark or on seeing zero.
    while (v && !m_nr_ready.compare_exchange_weak(v, v - 1)) {
    }
    engine_assert(v, "more waiters than add_waiter_record calls");
}

CompNode::Event& ReadyEventWaiter::get_ready_event() {
    wait_ready();
    engine_assert(m_ready_event);
    return *m_ready_event;
}

/* ---------------- SyncWorkerGroup ---------------- */

SyncWorkerGroup::~SyncWorkerGroup() {
    // Must precede the joins, or workers asleep on m_cv_start would never return.
    stop();
    for (auto& t : m_workers)
        t.join();
}

void SyncWorkerGroup::spawn(const std::string& name, Task task) {
    m_worker_started.store(false);
    uint64_t last_cycle;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        // Read before the thread exists, so a cycle started while it is still starting up counts
        // as new to it.
        last_cycle = m_cycle;
    }
    try {
        m_workers.emplace_back(&SyncWorkerGroup::worker_loop, this, name, std::move(task),
                               last_cycle);
    } catch (const std::system_error&) {
        engine_throw("thread constructor failed");
    }
    while (!m_worker_started.load())
        sched_yield();
}

void SyncWorkerGroup::worker_loop(std::string name, Task task, uint64_t last_cycle) {
    // thread names are at most 15 bytes
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    m_worker_started.store(true);
    std::unique_lock<std::mutex> lock(m_mtx);
    for (;;) {
        if (m_stop)
            return;
        if (m_cycle == last_cycle) {
            m_cv_start.wait(lock);
            continue;
        }
        uint64_t target = m_cycle;
        lock.unlock();
        std::exception_ptr error;
        // Runs the task once per missed cycle: with last_cycle 3 and target 5 it runs twice.
        for (; last_cycle < target; ++last_cycle) {
            {
                std::lock_guard<std::mutex> stop_lock(m_mtx);
                if (m_stop)
                    break;
            }
            try {
                task();
            } catch (...) {
                // a failed task must not end the thread; the next wait raises
                if (!error)
                    error = std::current_exception();
            }
        }
        lock.lock();
        if (error && !m_error)
            m_error = error;
        last_cycle = target;
        // If a newer cycle began meanwhile, the count was reset for it, so the worker signs off
        // only after catching up.
        if (m_cycle == target) {
            engine_assert(m_nr_worker_to_wait);
            if (!--m_nr_worker_to_wait)
                m_cv_end.notify_all();
        }
    }
}

void SyncWorkerGroup::start_cycle() {
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        ++m_cycle;
        m_nr_worker_to_wait = m_workers.size();
    }
    m_cv_start.notify_all();
}

void SyncWorkerGroup::wait_cycle() {
    std::unique_lock<std::mutex> lock(m_mtx);
    m_cv_end.wait(lock, [this] { return !m_nr_worker_to_wait || m_stop; });
    if (m_error) {
        // Taken out before rethrowing, so the next wait does not raise the same error again.
        std::exception_ptr error = m_error;
        m_error = nullptr;
        lock.unlock();
        std::rethrow_exception(error);
    }
}

void SyncWorkerGroup::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_stop = true;
    }
    m_cv_start.notify_all();
    m_cv_end.notify_all();
}

}  // namespace engine
