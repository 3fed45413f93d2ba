#pragma once
// A fixed-size pool of threads over one blocking queue of tasks, taken in
// push order. Progress lines go to standard output.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace sdk {

class PoolTask {
public:
    virtual void run() = 0;
    virtual ~PoolTask() = default;
};

class BlockingTaskQueue {
public:
    // An empty task is a worker's stop signal.
    void push(std::unique_ptr<PoolTask> task);
    // Waits for a task.
    std::unique_ptr<PoolTask> pop();

private:
    std::mutex m_mutex;  // guards m_tasks
    // Shared holders, so that an element copies while its task moves out once.
    std::deque<std::shared_ptr<std::unique_ptr<PoolTask>>> m_tasks;
    std::condition_variable m_cv;
};

class WorkerPool {
public:
    // Fails as the thread start failed when not every thread starts.
    explicit WorkerPool(uint64_t n);
    // Every task pushed so far runs first. Must not run on a worker.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void push(std::unique_ptr<PoolTask> task) { m_queue.push(std::move(task)); }
    void stop_workers();

private:
    void work();
    void join_workers();

    uint64_t m_nr_threads;
    BlockingTaskQueue m_queue;
    std::vector<std::thread> m_threads;
};

}  // namespace sdk
