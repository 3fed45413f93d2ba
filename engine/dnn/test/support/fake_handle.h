#pragma once
// Handles and operator kinds for tests.
//
// CpuEnv: a CPU device, computing handle (with the given dispatcher, by
// default an InlineCpuDispatcher) and handle of a debug level, torn down in
// the right order.
// FakeOpr<kind>: an operator of the kind, counting its live instances.
// ScopedCreator: registers a type-5 (or auxiliary) creator for the scope and
// restores the previous one afterwards.
#include <atomic>
#include <memory>
#include <utility>

#include "dnn/dispatcher.h"
#include "dnn/handle.h"
#include "dnn/operator.h"

namespace dnn_test {

class CpuEnv {
public:
    explicit CpuEnv(int debug_level = 0, std::shared_ptr<dnn::CpuDispatcher> dispatcher = nullptr)
            : m_dispatcher(dispatcher ? std::move(dispatcher)
                                      : std::make_shared<dnn::InlineCpuDispatcher>()),
              m_device(dnn::create_cpu_device_handle()),
              m_computing(dnn::create_computing_handle_with_dispatcher(m_device, m_dispatcher, 0)),
              m_handle(dnn::Handle::make(m_computing, debug_level)) {}
    ~CpuEnv() {
        m_handle.reset();
        dnn::destroy_computing_handle(m_computing);
        dnn::destroy_device_handle(m_device);
    }
    CpuEnv(const CpuEnv&) = delete;
    CpuEnv& operator=(const CpuEnv&) = delete;

    dnn::Handle* handle() const { return m_handle.get(); }
    dnn::ComputingHandle* computing_handle() const { return m_computing; }
    dnn::DeviceHandle* device_handle() const { return m_device; }
    dnn::CpuDispatcher* dispatcher() const { return m_dispatcher.get(); }

private:
    std::shared_ptr<dnn::CpuDispatcher> m_dispatcher;
    dnn::DeviceHandle* m_device;
    dnn::ComputingHandle* m_computing;
    std::unique_ptr<dnn::Handle> m_handle;
};

template <dnn::OprKind K, bool kThreadSafe = false>
class FakeOpr final : public dnn::OperatorBase {
public:
    static constexpr dnn::OprKind kKind = K;

    explicit FakeOpr(dnn::Handle* handle) : OperatorBase(handle) { live().fetch_add(1); }
    ~FakeOpr() override { live().fetch_sub(1); }

    bool is_thread_safe() const override { return kThreadSafe; }

    static std::atomic<int>& live() {
        static std::atomic<int> n{0};
        return n;
    }
    static dnn::OperatorCreator creator() {
        return [](dnn::Handle* h) -> std::unique_ptr<dnn::OperatorBase> {
            return std::make_unique<FakeOpr>(h);
        };
    }
};

class ScopedCreator {
public:
    enum class Table { OPERATOR, AUXILIARY };

    ScopedCreator(dnn::OprKind kind, dnn::OperatorCreator creator, Table table = Table::OPERATOR)
            : m_kind(kind), m_table(table), m_prev(exchange(std::move(creator))) {}
    ~ScopedCreator() { exchange(std::move(m_prev)); }
    ScopedCreator(const ScopedCreator&) = delete;
    ScopedCreator& operator=(const ScopedCreator&) = delete;

private:
    dnn::OperatorCreator exchange(dnn::OperatorCreator c) {
        return m_table == Table::OPERATOR ? dnn::register_creator(m_kind, std::move(c))
                                          : dnn::register_auxiliary_creator(m_kind, std::move(c));
    }

    dnn::OprKind m_kind;
    Table m_table;
    dnn::OperatorCreator m_prev;
};

}  // namespace dnn_test
