#pragma once
// Synchronisation core of a task queue served by exactly one worker thread.
// The derived queue owns the task storage: a producer stores a task and calls
// notify_task_added; the worker loops over wait_task_available, runs the
// tasks and calls on_tasks_finished. Any thread may wait_all_task_finish.
//
// A task that throws on the worker is reported with record_worker_error; the
// next wait_all_task_finish raises the first such error once.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace engine {

class AsyncQueue {
public:
    AsyncQueue(const AsyncQueue&) = delete;
    AsyncQueue& operator=(const AsyncQueue&) = delete;

    // Takes over the started worker thread; only once. On failure the
    // caller still owns the thread.
    void start_worker(std::thread&& thread);
    // Producer side, after the task itself is in the storage.
    void notify_task_added();
    // Worker side: blocks until at least `min` unfinished tasks exist and
    // returns how many may be taken now (min..max), or 0 when stopping.
    size_t wait_task_available(size_t max, size_t min);
    // Worker side: `n` more tasks are done.
    void on_tasks_finished(size_t n);
    // Returns when every task submitted before the call has finished; then
    // raises the first error a task recorded since the last wait, if any.
    void wait_all_task_finish();
    // Worker side: keeps the first error of a failed task for the next wait.
    void record_worker_error(std::exception_ptr error);

    bool worker_started() const { return m_worker_started.load(std::memory_order_acquire); }

    // Stops and joins the worker (tasks not waited for are waited for first
    // and reported at error level). Never throws.
    virtual ~AsyncQueue();

protected:
    AsyncQueue();
    // The same, for a derived queue whose worker uses derived state: call it
    // from the derived destructor. Safe to call more than once.
    void stop_worker() noexcept;

private:
    void rethrow_recorded_error();

    static constexpr uint64_t kNoWaitTarget = ~uint64_t(0);

    const uint64_t m_max_spin;
    std::atomic<uint8_t> m_sleep_flag{0};
    std::atomic<bool> m_should_stop{false};
    std::atomic<bool> m_worker_started{false};
    std::atomic<bool> m_synced{true};
    std::atomic<uint64_t> m_finished_task{0};
    std::atomic<uint64_t> m_submitted_task{0};
    std::atomic<uint64_t> m_wait_target{kNoWaitTarget};

    std::deque<uint64_t> m_waiter_target_queue;  // guarded by m_waiter_mutex
    std::mutex m_worker_mutex;
    std::condition_variable m_worker_cv;
    std::mutex m_waiter_mutex;
    std::condition_variable m_waiter_cv;
    std::thread m_worker;

    std::mutex m_error_mutex;  // guards m_error
    std::exception_ptr m_error;
};

}  // namespace engine
