#pragma once
// Expecting a failed check: the expression and the optional extra message of
// "assertion `EXPR' failed at LOCATION:LINE: (null)[\nextra message: MSG]".
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/error_text.h"

namespace dnn_test {

inline void expect_check(const std::function<void()>& fn, const std::string& expr,
                         const std::string& extra = "") {
    EXPECT_EQ(check_error(fn), extra.empty() ? expr : expr + " | " + extra);
}

}  // namespace dnn_test
