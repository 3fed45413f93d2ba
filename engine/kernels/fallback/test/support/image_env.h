/*
 * Stacks a dispatcher, a device handle, a computing handle and an operator handle, and tears the
 * last three down in reverse.
 */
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
#include "support/threaded_dispatcher.h"

namespace image_test {

using fallback_test::ThreadedDispatcher;

class CpuEnv {
public:
    // The cast gives both branches one type; a count of 4, say, starts four fresh threads for each
    // multi-index task.
    explicit CpuEnv(size_t nr_threads = 1)
            : m_dispatcher(nr_threads == 1
                                   ? std::shared_ptr<dnn::CpuDispatcher>(
                                             std::make_shared<dnn::InlineCpuDispatcher>())
                                   : std::make_shared<ThreadedDispatcher>(nr_threads)),
              m_device(dnn::create_cpu_device_handle()),
              m_computing(dnn::create_computing_handle_with_dispatcher(m_device, m_dispatcher, 0)),
              m_handle(dnn::Handle::make(m_computing, 0)) {}
    ~CpuEnv() {
        // Reset by hand, since members are destroyed only after this body, when the computing
        // handle beneath it is gone.
        m_handle.reset();
        dnn::destroy_computing_handle(m_computing);
        dnn::destroy_device_handle(m_device);
    }
    // Still owned by this object, so it must not outlive it.
    dnn::Handle* handle() const { return m_handle.get(); }

private:
    // Members initialize in declaration order: m_computing needs the two above it, m_handle needs
    // m_computing.
    std::shared_ptr<dnn::CpuDispatcher> m_dispatcher;
    dnn::DeviceHandle* m_device;
    dnn::ComputingHandle* m_computing;
    std::unique_ptr<dnn::Handle> m_handle;
};

}  // namespace image_test
