#pragma once
// Worker pool of a multithread comp node. A task of n parts is split over
// the workers and the calling thread; add_task returns when every part has
// run. Thread ids: worker i has id i, the calling thread has nr_threads - 1.
//
// A part that throws is recorded; the remaining parts are not started and
// add_task raises the first recorded error after all participants stopped.
// A worker's failing affinity callback is recorded the same way and raised
// by the next parallel add_task.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace engine {

struct ThreadPoolTask {
    std::function<void(size_t index, size_t thread_id)> task;
    size_t nr_parallelism = 1;
};

class ThreadPool {
public:
    explicit ThreadPool(size_t nr_threads);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool();

    void add_task(const ThreadPoolTask& task);
    // A task of one part, fn(0, 0): run on the calling thread as add_task
    // runs it, without a function object around it.
    template <class F>
    void run_single(F&& fn) {
        if (m_main_affinity_pending.load(std::memory_order_acquire))
            run_main_affinity();
        fn(0, 0);
    }
    // Runs callback(thread id) once on every thread of the pool: on the
    // workers at their next active pass, on the caller at its next add_task.
    void set_affinity(std::function<void(size_t thread_id)> affinity_cb);
    // Active workers poll for work (with a yield); inactive ones sleep.
    void activate();
    void deactivate();

    size_t nr_threads() const { return m_nr_threads; }

private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> work_flag{false};
        std::atomic<bool> affinity_flag{false};
    };

    // The calling thread's id: m_nr_threads - 1, and 0 for a pool of 0.
    size_t caller_thread_id() const { return m_nr_threads ? m_nr_threads - 1 : 0; }
    // The affinity callback that the calling thread has not run yet.
    void run_main_affinity();
    void worker_loop(size_t id);
    void run_sub_tasks(size_t thread_id);
    // Keeps the first error of a part or of a worker's affinity callback for
    // the end of the next parallel add_task.
    void record_error(std::exception_ptr error);
    void stop_workers();

    const size_t m_nr_threads;
    using AffinityCallback = std::function<void(size_t)>;
    // The current callback; a thread that runs it holds its own reference,
    // so a replacement never destroys a callback that is still running.
    std::shared_ptr<const AffinityCallback> affinity_cb() const;

    std::atomic<bool> m_main_affinity_pending{false};
    mutable std::mutex m_affinity_mutex;  // guards m_affinity_cb
    std::shared_ptr<const AffinityCallback> m_affinity_cb;
    size_t m_all_sub_task = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_active{false};
    // the running add_task's function: it returns only after every part
    const std::function<void(size_t, size_t)>* m_task = nullptr;
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::atomic<int32_t> m_task_iter{0};
    std::condition_variable m_worker_cv;
    std::mutex m_worker_mutex;
    // Serialises submission, affinity changes, deactivation and shutdown;
    // taken before m_worker_mutex.
    std::mutex m_enqueue_mutex;

    std::mutex m_error_mutex;  // guards m_error
    std::exception_ptr m_error;
};

}  // namespace engine
