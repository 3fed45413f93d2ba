#pragma once
// The frame of every exported entry: engine start-up first, then the body,
// and no exception leaves. A failure becomes its status (the error number,
// else VYN_STATUS_FAILED), false for the entries that answer a bool, nothing
// for those without a result.
#include <type_traits>

namespace sdk {

// Initialises the engine (kernels and graph operators, then the model-file
// registry) once per process, whichever thread comes first. Every entry runs
// it; so does any code that needs the engine outside an entry.
void start_engine();
// How many times start_engine initialised the engine: 0 or 1.
int engine_starts();

// The status of the exception in flight, logged where nobody logged it yet
// (SDK errors and engine errors are logged when raised).
int failure_status() noexcept;

namespace detail {
void enter_entry();
}  // namespace detail

template <typename F>
auto run_entry(F&& body) noexcept -> decltype(body()) {
    using R = decltype(body());
    try {
        detail::enter_entry();
        return body();
    } catch (...) {
        int status = failure_status();
        (void)status;
        if constexpr (std::is_same<R, bool>::value) {
            return false;
        } else if constexpr (!std::is_void<R>::value) {
            return status;
        }
    }
}

// Tests only: a function that every entry calls right after the start-up,
// to inject a failure into each of them; null removes it.
using EntryHook = void (*)();
void set_entry_hook_for_test(EntryHook hook);

}  // namespace sdk
