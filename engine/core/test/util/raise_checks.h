#pragma once
// Helpers of the utility tests for the texts of raised engine errors.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "engine/error.h"
#include "engine/log.h"
#include "support/engine_checks.h"

namespace engine {
namespace util_test {

// Runs fn, which is expected to raise, with the log silenced (the raise
// would log "exception thrown: ..."); returns the error text or "<no error>".
template <typename F>
std::string error_of(F&& fn) {
    int old = set_log_level(4);
    std::string msg = ::engine::test::error_of(std::forward<F>(fn));
    set_log_level(old);
    return msg;
}

using ::engine::test::is_assertion;

}  // namespace util_test
}  // namespace engine
