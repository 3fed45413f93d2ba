#include "engine/utils/async_queue.h"

#include <algorithm>
#include <utility>

#include "engine/error.h"
#include "engine/log.h"
#include "engine/utils/spin_budget.h"

namespace engine {

AsyncQueue::AsyncQueue() : m_max_spin(get_spin_budget()) {}

AsyncQueue::~AsyncQueue() { stop_worker(); }

void AsyncQueue::start_worker(std::thread&& thread) {
    engine_assert(!m_worker_started);
    m_worker = std::move(thread);
    m_worker_started.store(true, std::memory_order_release);
}

// The producer counts the task before it tests the flag, and the worker
// re-checks the count under the worker mutex before it sleeps, so a wake-up
// cannot be lost.
void AsyncQueue::notify_task_added() {
    m_synced.store(false, std::memory_order_relaxed);
    m_submitted_task.fetch_add(1);
    if (m_sleep_flag.exchange(1, std::memory_order_acquire)) {
        // The worker holds the flag: it sleeps or is about to.
        std::lock_guard<std::mutex> lock(m_worker_mutex);
        m_worker_cv.notify_all();
        return;
    }
    m_sleep_flag.store(0, std::memory_order_release);
}

size_t AsyncQueue::wait_task_available(size_t max, size_t min) {
    engine_assert(max >= min && min >= 1);
    const uint64_t base = m_finished_task.load();
    uint64_t spins = 0;
    while (m_submitted_task.load() < base + min) {
        if (++spins >= m_max_spin) {
            while (m_sleep_flag.exchange(1, std::memory_order_acquire)) {
            }
            bool enough;
            {
                std::unique_lock<std::mutex> lock(m_worker_mutex);
                if (m_should_stop.load()) {
                    lock.unlock();
                    m_sleep_flag.store(0, std::memory_order_release);
                    return 0;
                }
                if (m_submitted_task.load() < base + min) m_worker_cv.wait(lock);
                enough = m_submitted_task.load() >= base + min;
            }
            m_sleep_flag.store(0, std::memory_order_release);
            if (enough) break;
        }
        if (m_should_stop.load()) return 0;
    }
    uint64_t avail = m_submitted_task.load() - base;
    size_t ret = static_cast<size_t>(std::min<uint64_t>(max, avail));
    engine_assert(ret >= min);
    return ret;
}

void AsyncQueue::on_tasks_finished(size_t n) {
    uint64_t old = m_finished_task.fetch_add(n);
    if (old + n >= m_wait_target.load()) {
        std::lock_guard<std::mutex> lock(m_waiter_mutex);
        m_waiter_cv.notify_all();
    }
}

void AsyncQueue::wait_all_task_finish() {
    uint64_t wait_target = m_submitted_task.load();
    if (m_worker_started.load(std::memory_order_acquire) && m_finished_task.load() < wait_target) {
        std::unique_lock<std::mutex> lock(m_waiter_mutex);
        wait_target = m_submitted_task.load();
        if (m_waiter_target_queue.empty()) {
            // The worker adds to the finished count, then reads the target;
            // we set the target, then read the count: one of us must see the
            // other. An exchange, not a store: a release store may pass a
            // later acquire load on some emulated processors.
            m_wait_target.exchange(wait_target);
            m_waiter_target_queue.push_back(wait_target);
        } else {
            engine_assert(wait_target >= m_waiter_target_queue.back());
            if (wait_target > m_waiter_target_queue.back())
                m_waiter_target_queue.push_back(wait_target);
        }
        while (m_finished_task.load() < wait_target) m_waiter_cv.wait(lock);
        while (!m_waiter_target_queue.empty() &&
               m_waiter_target_queue.front() <= m_finished_task.load())
            m_waiter_target_queue.pop_front();
        m_wait_target.store(m_waiter_target_queue.empty() ? kNoWaitTarget
                                                          : m_waiter_target_queue.front());
        m_waiter_cv.notify_all();
    }
    m_synced.store(true, std::memory_order_relaxed);
    rethrow_recorded_error();
}

void AsyncQueue::record_worker_error(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(m_error_mutex);
    if (!m_error) m_error = std::move(error);
}

void AsyncQueue::rethrow_recorded_error() {
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(m_error_mutex);
        error.swap(m_error);
    }
    if (error) std::rethrow_exception(error);
}

void AsyncQueue::stop_worker() noexcept {
    if (!m_worker.joinable()) return;
    if (!m_synced.load()) {
        // Destroying a queue whose tasks nobody waited for is a caller bug;
        // report it, but finish them rather than abandon a running worker.
        try {
            engine_log_error("async queue not finished in destructor");
            wait_all_task_finish();
        } catch (...) {
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_worker_mutex);
        m_should_stop.store(true);
        m_worker_cv.notify_all();
    }
    m_worker.join();
}

}  // namespace engine
