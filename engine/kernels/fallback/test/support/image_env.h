#pragma once
// A CPU handle over a dispatcher of the test's choice, for the image
// operator tests.
#include <atomic>
#include <exception>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include "dnn/dispatcher.h"
#include "dnn/handle.h"

namespace image_test {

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

class CpuEnv {
public:
    explicit CpuEnv(size_t nr_threads = 1)
            : m_dispatcher(nr_threads == 1
                                   ? std::shared_ptr<dnn::CpuDispatcher>(
                                             std::make_shared<dnn::InlineCpuDispatcher>())
                                   : std::make_shared<ThreadedDispatcher>(nr_threads)),
              m_device(dnn::create_cpu_device_handle()),
              m_computing(dnn::create_computing_handle_with_dispatcher(m_device, m_dispatcher, 0)),
              m_handle(dnn::Handle::make(m_computing, 0)) {}
    ~CpuEnv() {
        m_handle.reset();
        dnn::destroy_computing_handle(m_computing);
        dnn::destroy_device_handle(m_device);
    }
    dnn::Handle* handle() const { return m_handle.get(); }

private:
    std::shared_ptr<dnn::CpuDispatcher> m_dispatcher;
    dnn::DeviceHandle* m_device;
    dnn::ComputingHandle* m_computing;
    std::unique_ptr<dnn::Handle> m_handle;
};

}  // namespace image_test
