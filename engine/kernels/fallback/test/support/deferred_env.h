#pragma once
// A CPU handle whose dispatcher keeps the tasks until the test runs them, as
// a comp node's worker does: what a task reads must outlive exec.
#include <memory>
#include <vector>

#include "dnn/dispatcher.h"
#include "dnn/handle.h"

namespace deferred_test {

class DeferredDispatcher final : public dnn::CpuDispatcher {
public:
    void dispatch(Task&& task) override { m_tasks.push_back(std::move(task)); }
    void dispatch(MultiThreadingTask&& task, size_t parallelism) override {
        m_tasks.push_back([task, parallelism] {
            for (size_t i = 0; i < parallelism; ++i) task(i, 0);
        });
    }
    void sync() override { run(); }
    size_t nr_threads() override { return 1; }

    size_t pending() const { return m_tasks.size(); }
    void run() {
        std::vector<Task> tasks;
        tasks.swap(m_tasks);
        for (Task& t : tasks) t();
    }

private:
    std::vector<Task> m_tasks;
};

class DeferredEnv {
public:
    DeferredEnv()
            : m_dispatcher(std::make_shared<DeferredDispatcher>()),
              m_device(dnn::create_cpu_device_handle()),
              m_computing(dnn::create_computing_handle_with_dispatcher(m_device, m_dispatcher, 0)),
              m_handle(dnn::Handle::make(m_computing, 0)) {}
    ~DeferredEnv() {
        m_handle.reset();
        dnn::destroy_computing_handle(m_computing);
        dnn::destroy_device_handle(m_device);
    }
    dnn::Handle* handle() const { return m_handle.get(); }
    DeferredDispatcher& dispatcher() { return *m_dispatcher; }

private:
    std::shared_ptr<DeferredDispatcher> m_dispatcher;
    dnn::DeviceHandle* m_device;
    dnn::ComputingHandle* m_computing;
    std::unique_ptr<dnn::Handle> m_handle;
};

// Runs exec on an operator that is destroyed, and its storage overwritten
// with `junk`, before the queued task runs.
template <typename Opr, typename Setup, typename Exec>
void exec_then_destroy(DeferredEnv& env, Setup setup, Exec exec, unsigned char junk) {
    alignas(Opr) unsigned char storage[sizeof(Opr)];
    Opr* opr = ::new (static_cast<void*>(storage)) Opr(env.handle());
    setup(*opr);
    exec(*opr);
    opr->~Opr();
    for (unsigned char& b : storage) b = junk;
    env.dispatcher().run();
}

}  // namespace deferred_test
