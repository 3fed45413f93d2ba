#include "sdk/worker_pool.h"

#include <cstdio>

#include "sdk/entry.h"

namespace sdk {

void BlockingTaskQueue::push(std::unique_ptr<PoolTask> task) {
    auto holder = std::make_shared<std::unique_ptr<PoolTask>>(std::move(task));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tasks.push_back(std::move(holder));
    m_cv.notify_one();
}

std::unique_ptr<PoolTask> BlockingTaskQueue::pop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return !m_tasks.empty(); });
    std::unique_ptr<PoolTask> task = std::move(*m_tasks.front());
    m_tasks.pop_front();
    return task;
}

WorkerPool::WorkerPool(uint64_t n) : m_nr_threads(n) {
    try {
        for (uint64_t i = 0; i < n; ++i) m_threads.emplace_back([this] { work(); });
    } catch (...) {
        // the threads that did start are stopped and joined, else the
        // failure would end the process when the thread list goes
        m_nr_threads = m_threads.size();
        join_workers();
        throw;
    }
    std::printf("thread pool create %u threads\n", static_cast<unsigned>(n));
}

WorkerPool::~WorkerPool() {
    join_workers();
    std::puts("thread pool joined");
}

void WorkerPool::join_workers() {
    stop_workers();
    for (std::thread& t : m_threads)
        if (t.joinable()) t.join();
}

void WorkerPool::stop_workers() {
    for (uint64_t i = 0; i < m_nr_threads; ++i) m_queue.push(nullptr);
}

namespace {

// A failing task must not end the process: its failure is logged as an
// entry's would be, and the worker goes on with the next task.
void run_task(PoolTask& task) noexcept {
    try {
        task.run();
    } catch (...) {
        failure_status();
    }
}

}  // namespace

void WorkerPool::work() {
    while (std::unique_ptr<PoolTask> task = m_queue.pop()) {
        run_task(*task);
        task.reset();
    }
    std::puts("thread complete.");
}

}  // namespace sdk
