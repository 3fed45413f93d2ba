#pragma once
// Reading raised engine errors in the engine runtime tests.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/error.h"
#include "engine/log.h"

namespace engine {
namespace test {

// The engine error text of fn, or "<no error>".
inline std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const EngineError& e) {
        return e.what();
    }
    return "<no error>";
}

// The text of a failed check: quoted expression, fixed location, any line.
inline ::testing::AssertionResult is_assertion(const std::string& what, const std::string& expr,
                                               const std::string& extra = "") {
    std::string head = "assertion `" + expr +
                       "' failed at about location info, please build with debug:";
    std::string tail = ": (null)";
    if (!extra.empty())
        tail += "\nextra message: " + extra;
    tail += "\n";
    bool ok = what.compare(0, head.size(), head) == 0 && what.size() >= head.size() + tail.size() &&
              what.compare(what.size() - tail.size(), tail.size(), tail) == 0;
    if (ok) {
        std::string line = what.substr(head.size(), what.size() - head.size() - tail.size());
        ok = !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
    }
    if (ok)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got: " << what << "\nwant: " << head << "<line>"
                                         << tail;
}

}  // namespace test
}  // namespace engine

#define EXPECT_ASSERTION(stmt, ...) \
    EXPECT_TRUE(::engine::test::is_assertion(::engine::test::error_of([&] { stmt; }), __VA_ARGS__))
#define EXPECT_ENGINE_ERROR(stmt, msg) \
    EXPECT_EQ(std::string(msg) + "\n", ::engine::test::error_of([&] { stmt; }))
