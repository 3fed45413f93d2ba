/*
 * Splits a task into numbered parts that the calling thread and the pool's workers take from one
 * shared atomic counter. add_task publishes the task, wakes the workers, runs parts itself and
 * returns after each worker's flag is down, so the task object need not outlive the call.
 * m_enqueue_mutex keeps pooled tasks, deactivation, callback changes and destruction apart, while
 * m_worker_mutex covers the workers' sleep and wake-up. The first exception a part throws is kept
 * and rethrown from add_task.
 */
#include "engine/utils/thread_pool.h"

#include <unistd.h>

#include <cstdint>
#include <system_error>
#include <utility>

#include "engine/error.h"
#include "engine/log.h"

namespace engine {

// The caller takes part in the work, so a pool of 4 starts three workers, with ids 0 to 2.
ThreadPool::ThreadPool(size_t nr_threads) : m_nr_threads(nr_threads) {
    if (m_nr_threads < 2) return;
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    size_t nr_cpus = online > 0 ? static_cast<size_t>(online) : 1;
    if (nr_cpus < m_nr_threads) {
        engine_log_debug(
                "The number of threads is bigger than number of physical cpu cores, got: %zu "
                "core_number: %zu",
                m_nr_threads, nr_cpus);
    }
    for (size_t i = 0; i + 1 < m_nr_threads; ++i) {
        m_workers.emplace_back(new Worker);
    }
    // All Worker records exist before the first thread starts, because worker_loop indexes
    // m_workers and must not see the vector grow.
    for (size_t i = 0; i + 1 < m_nr_threads; ++i) {
        try {
            m_workers[i]->thread = std::thread(&ThreadPool::worker_loop, this, i);
        } catch (const std::system_error& e) {
            // Workers already started must not outlive a pool that never was.
            stop_workers();
            engine_throw("thread constructor failed: %s", e.code().message().c_str());
        }
    }
}

ThreadPool::~ThreadPool() {
    std::lock_guard<std::mutex> lock(m_enqueue_mutex);
    stop_workers();
}

void ThreadPool::stop_workers() {
    {
        std::lock_guard<std::mutex> lock(m_worker_mutex);
        // Set under the mutex so that a worker about to sleep cannot miss the wake-up. Clearing
        // m_active is needed too: the inner loop of worker_loop does not look at m_stop.
        m_stop.store(true);
        m_active.store(false);
        m_worker_cv.notify_all();
    }
    for (auto& w : m_workers) {
        if (w->thread.joinable()) w->thread.join();
    }
    m_workers.clear();
}

void ThreadPool::run_main_affinity() {
    std::lock_guard<std::mutex> lock(m_enqueue_mutex);
    auto cb = affinity_cb();
    // Checked again under the lock, since another caller may have run the callback after
    // add_task's unlocked look.
    if (m_main_affinity_pending.load() && cb) {
        (*cb)(caller_thread_id());
        m_main_affinity_pending.store(false);
    }
}

void ThreadPool::add_task(const ThreadPoolTask& task) {
    if (m_main_affinity_pending.load(std::memory_order_acquire))
        run_main_affinity();
    // A pool of 0 threads has no workers either: it runs like a pool of 1.
    if (task.nr_parallelism == 1 || m_nr_threads <= 1) {
        for (size_t i = 0; i < task.nr_parallelism; ++i) task.task(i, 0);
        return;
    }
    // The part counter is 32-bit signed; a larger count would silently run nothing.
    engine_assert(task.nr_parallelism <= static_cast<size_t>(INT32_MAX));
    std::lock_guard<std::mutex> lock(m_enqueue_mutex);
    // With 8 parts and four participants the counter ends at -4, as each takes one step past the
    // end; hence <= 0 and not == 0.
    engine_assert(m_task_iter.load(std::memory_order_acquire) <= 0,
                  "The init value of m_all_sub_task is not zero.");
    activate();
    m_all_sub_task = task.nr_parallelism;
    m_task = &task.task;
    m_task_iter.store(static_cast<int32_t>(task.nr_parallelism), std::memory_order_release);
    for (auto& w : m_workers) w->work_flag.store(true, std::memory_order_release);

    run_sub_tasks(caller_thread_id());

    // Every worker clears its flag once it takes no more parts.
    for (size_t i = 0; i < m_workers.size();) {
        if (m_workers[i]->work_flag.load(std::memory_order_acquire)) {
            std::this_thread::yield();
            i = 0;
            continue;
        }
        ++i;
    }
    // Cleared after the wait, since a worker whose flag is still up may be calling it.
    m_task = nullptr;

    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> elock(m_error_mutex);
        // The swap empties m_error, so a failure is reported once and the next task starts without
        // it.
        error.swap(m_error);
    }
    if (error) std::rethrow_exception(error);
}

// Parts are handed out one at a time in increasing order. After a failure
// the counter is emptied, so no participant starts another part.
void ThreadPool::run_sub_tasks(size_t thread_id) {
    for (;;) {
        // With 8 parts, old runs from 8 down to 1, which gives the indices 0 to 7.
        int32_t old = m_task_iter.fetch_sub(1, std::memory_order_acq_rel);
        if (old <= 0) return;
        try {
            (*m_task)(m_all_sub_task - static_cast<size_t>(old), thread_id);
        } catch (...) {
            m_task_iter.store(0, std::memory_order_release);
            // Stored before this thread leaves run_sub_tasks, so add_task finds it once the flags
            // are down.
            record_error(std::current_exception());
        }
    }
}

void ThreadPool::record_error(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(m_error_mutex);
    if (!m_error) m_error = std::move(error);
}

void ThreadPool::worker_loop(size_t id) {
    Worker& w = *m_workers[id];
    while (!m_stop.load()) {
        // While active, an idle worker polls with yields and starts a new task quickly; after
        // deactivate it sleeps on the condition variable.
        while (m_active.load()) {
            // Cleared before the run: a callback set meanwhile runs next pass.
            if (w.affinity_flag.exchange(false, std::memory_order_acq_rel)) {
                if (auto cb = affinity_cb()) {
                    try {
                        (*cb)(id);
                    } catch (...) {
                        // Nothing may end the worker; the next task reports it.
                        record_error(std::current_exception());
                    }
                }
            }
            if (w.work_flag.load(std::memory_order_acquire)) {
                run_sub_tasks(id);
                w.work_flag.store(false, std::memory_order_release);
            }
            std::this_thread::yield();
        }
        std::unique_lock<std::mutex> lock(m_worker_mutex);
        m_worker_cv.wait(lock, [this] { return m_stop.load() || m_active.load(); });
    }
}

void ThreadPool::activate() {
    // add_task holds m_enqueue_mutex here and deactivate needs it too, so the flag cannot be
    // cleared after this check.
    if (m_active.load()) return;
    std::lock_guard<std::mutex> lock(m_worker_mutex);
    m_active.store(true);
    m_worker_cv.notify_all();
}

void ThreadPool::deactivate() {
    std::lock_guard<std::mutex> elock(m_enqueue_mutex);
    std::lock_guard<std::mutex> wlock(m_worker_mutex);
    m_active.store(false);
}

// The returned reference keeps a callback alive while it runs, even if set_affinity replaces it
// meanwhile.
std::shared_ptr<const ThreadPool::AffinityCallback> ThreadPool::affinity_cb() const {
    std::lock_guard<std::mutex> lock(m_affinity_mutex);
    return m_affinity_cb;
}

void ThreadPool::set_affinity(std::function<void(size_t thread_id)> affinity_cb) {
    engine_assert(affinity_cb, "The affinity callback must not be nullptr");
    auto cb = std::make_shared<const AffinityCallback>(std::move(affinity_cb));
    std::lock_guard<std::mutex> lock(m_enqueue_mutex);
    {
        std::lock_guard<std::mutex> alock(m_affinity_mutex);
        m_affinity_cb = std::move(cb);
    }
    // Raised after the callback is stored, so a thread that sees its flag finds the new callback.
    for (auto& w : m_workers) w->affinity_flag.store(true, std::memory_order_release);
    m_main_affinity_pending.store(true, std::memory_order_release);
}

}  // namespace engine
