#pragma once
// The process-wide table of profiling functions that lives beside the CPU
// comp nodes, keyed by fixed 64-bit ids.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "engine/utils/maybe.h"

namespace engine {

class TimedCallRegistry {
public:
    // What a registered function takes and returns; its meaning is the
    // registering code's.
    using Param = std::shared_ptr<const void>;
    using Result = std::shared_ptr<const void>;
    using Func = std::function<Result(const Param&)>;

    static TimedCallRegistry& instance();

    virtual ~TimedCallRegistry() = default;

    // A repeated id fails ("duplicated id: %zu").
    virtual void register_func(uint64_t id, const Func& func);
    // Calls the function registered under id; the id must be registered.
    virtual Maybe<Result> call(uint64_t id, const Param& param);
    // Running profiling in a child process is not built in this system.
    virtual void fork_exec_impl_mainloop(const char* arg);

private:
    std::mutex m_mtx;  // guards m_funcs
    std::unordered_map<uint64_t, std::unique_ptr<Func>> m_funcs;
};

}  // namespace engine
