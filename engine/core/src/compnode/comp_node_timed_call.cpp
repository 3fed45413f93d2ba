/*
 * Maps numeric ids to callables for the whole process: register_func stores a copy under m_mtx,
 * and call looks it up and runs it on the calling thread.
 */
#include "engine/comp_node_timed_call.h"

#include "engine/error.h"

namespace engine {

TimedCallRegistry& TimedCallRegistry::instance() {
    static TimedCallRegistry registry;
    return registry;
}

void TimedCallRegistry::register_func(uint64_t id, const Func& func) {
    std::lock_guard<std::mutex> lk(m_mtx);
    auto ins = m_funcs.emplace(id, nullptr);
    // emplace leaves an existing entry untouched, so a repeated id is caught before the assignment
    // below could replace its function.
    engine_assert(ins.second, "duplicated id: %zu", static_cast<size_t>(id));
    ins.first->second = std::make_unique<Func>(func);
}

Maybe<TimedCallRegistry::Result> TimedCallRegistry::call(uint64_t id, const Param& param) {
    Func* func;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        auto it = m_funcs.find(id);
        engine_assert_expr("iter != m_funcs.end()", it != m_funcs.end(),
                           "timed call id %zu is not registered", static_cast<size_t>(id));
        func = it->second.get();
    }
    // Runs after the lock is released, so the function may use the registry itself without
    // deadlocking; the pointer stays valid because each Func has its own heap allocation, which
    // later registrations don't move.
    return (*func)(param);
}

void TimedCallRegistry::fork_exec_impl_mainloop(const char*) {
    engine_throw("fork_exec_impl_mainloop should not be called in SLIM_SERVING build");
}

}  // namespace engine
