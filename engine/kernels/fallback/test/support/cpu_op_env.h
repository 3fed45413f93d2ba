#pragma once
// What the single-operator kernel tests share: one CPU handle per debug
// level, made on first use, and the text of a raised error.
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

}  // namespace fallback_test
