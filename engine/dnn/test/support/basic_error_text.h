#pragma once
// Reading the text of a library failure in the tests of shapes, layouts,
// dtypes, formats and the small utilities: whole-text checks on top of
// error_text.h.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/error_text.h"

namespace basic_test {

using dnn_test::kNoError;

// The text fn fails with, without the newline an engine handler appends;
// kNoError when it does not fail.
template <typename Fn>
std::string error_of(Fn&& fn) {
    return dnn_test::error_text(std::forward<Fn>(fn));
}

// The quoted expression of a failed check's text; other texts unchanged.
inline std::string assert_expr(const std::string& msg) {
    const std::string head = "assertion `";
    if (msg.rfind(head, 0) != 0) return msg;
    return msg.substr(head.size(), msg.find("' failed at ") - head.size());
}

// The extra message of a failed check's text; empty when it has none.
inline std::string extra_of(const std::string& msg) {
    const std::string tag = "\nextra message: ";
    size_t pos = msg.find(tag);
    return pos == std::string::npos ? std::string() : msg.substr(pos + tag.size());
}

// The whole text of a failed check: "assertion `EXPR' failed at LOCATION:LINE:
// (null)", then "\nextra message: EXTRA" when extra is given. Only the line
// number is free.
inline void expect_assertion(const std::string& text, const std::string& expr,
                             const std::string& extra = "") {
    const std::string head =
            "assertion `" + expr + "' failed at about location info, please build with debug:";
    const std::string tail = ": (null)" + (extra.empty() ? "" : "\nextra message: " + extra);
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;
    ASSERT_GE(text.size(), head.size() + tail.size()) << text;
    std::string line = text.substr(head.size(), text.size() - head.size() - tail.size());
    EXPECT_FALSE(line.empty()) << text;
    EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

}  // namespace basic_test
