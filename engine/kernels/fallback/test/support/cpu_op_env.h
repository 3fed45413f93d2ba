#pragma once
// What the single-operator kernel tests share: one CPU handle per debug
// level, made on first use, the text of a raised error, and an algorithm
// named in an operator's execution policy.
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "dnn/handle.h"

namespace fallback_test {

template <int DebugLevel>
dnn::Handle* handle_at() {
    static std::shared_ptr<dnn::Handle> h = dnn::inplace_cpu_handle(DebugLevel);
    return h.get();
}

inline dnn::Handle* handle() { return handle_at<1>(); }

// The failure text of fn, or "" when it returns.
inline std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        // Once the engine runtime is loaded, library failures arrive as
        // engine errors, whose text ends in a newline; compare the bare text.
        std::string text = e.what();
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    return "";
}

// Names the algorithm of impl's list (a conv-bias or matrix-multiply
// operator) in its execution policy; false when there is none of that name.
template <class Impl>
bool use_algorithm(Impl* impl, const char* name) {
    for (auto* a : impl->list_algorithms()) {
        if (std::strcmp(a->name(), name) != 0) continue;
        impl->execution_policy().algo = a->info().desc;
        return true;
    }
    return false;
}

}  // namespace fallback_test
