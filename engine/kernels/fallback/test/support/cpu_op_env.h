#pragma once
// What the single-operator tests of the portable kernels share: one
// single-threaded CPU handle and the text of a raised error.
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "dnn/handle.h"

namespace fallback_test {

inline dnn::Handle* handle() {
    static std::shared_ptr<dnn::Handle> h = dnn::inplace_cpu_handle(1);
    return h.get();
}

// The failure text of fn, or "" when it returns.
inline std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace fallback_test
