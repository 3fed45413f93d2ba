#pragma once
// A dispatcher for the kernel tests that run one call on several threads.
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "dnn/dispatcher.h"

namespace fallback_test {

// Runs the indices of a multi-index task on nr_threads fresh threads and
// rethrows the first failure.
class ThreadedDispatcher final : public dnn::CpuDispatcher {
public:
    explicit ThreadedDispatcher(size_t nr_threads) : m_nr_threads(nr_threads) {}
    void dispatch(Task&& task) override { task(); }
    void dispatch(MultiThreadingTask&& task, size_t parallelism) override {
        std::atomic<size_t> next{0};
        std::mutex mutex;
        std::exception_ptr first;  // guarded by mutex
        std::vector<std::thread> workers;
        for (size_t t = 0; t < m_nr_threads; ++t) {
            workers.emplace_back([&, t] {
                try {
                    for (size_t i; (i = next.fetch_add(1)) < parallelism;) task(i, t);
                } catch (...) {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (!first) first = std::current_exception();
                }
            });
        }
        for (std::thread& w : workers) w.join();
        // as a comp node does: the first failure goes to the caller
        if (first) std::rethrow_exception(first);
    }
    void sync() override {}
    size_t nr_threads() override { return m_nr_threads; }

private:
    size_t m_nr_threads;
};

}  // namespace fallback_test
