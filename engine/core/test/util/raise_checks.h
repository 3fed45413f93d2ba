#pragma once
// Helpers of the utility tests for the texts of raised engine errors.
#include <gtest/gtest.h>

#include <string>

#include "engine/error.h"
#include "engine/log.h"

namespace engine {
namespace util_test {

// Runs fn, which is expected to raise, with the log silenced (the raise
// would log "exception thrown: ..."); returns the error text or "<no error>".
template <typename F>
std::string error_of(F&& fn) {
    int old = set_log_level(4);
    std::string msg = "<no error>";
    try {
        fn();
    } catch (const EngineError& e) {
        msg = e.what();
    }
    set_log_level(old);
    return msg;
}

// A failed check's whole text: the quoted expression, the fixed location
// with some line number, "(null)" for the function, the extra message if
// any, and the trailing newline.
inline ::testing::AssertionResult is_assertion(const std::string& what, const std::string& expr,
                                               const std::string& extra = "") {
    const std::string head = "assertion `" + expr + "' failed at " + kNoLocation + ":";
    std::string tail = ": (null)";
    if (!extra.empty()) tail += "\nextra message: " + extra;
    tail += "\n";
    bool ok = what.size() > head.size() + tail.size() && what.compare(0, head.size(), head) == 0 &&
              what.compare(what.size() - tail.size(), tail.size(), tail) == 0;
    if (ok) {
        std::string line = what.substr(head.size(), what.size() - head.size() - tail.size());
        ok = line.find_first_not_of("0123456789") == std::string::npos;
    }
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got:  " << what << "\nwant: " << head << "<line>"
                                         << tail;
}

}  // namespace util_test
}  // namespace engine
