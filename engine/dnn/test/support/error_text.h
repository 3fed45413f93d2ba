#pragma once
// Reading the text of a library failure in tests.
#include <exception>
#include <regex>
#include <string>
#include <utility>

#include "dnn/errors.h"

namespace dnn_test {

constexpr const char* kNoError = "<no error>";

// The message fn fails with. The library's default handler raises the
// message as is; an engine handler appends a newline, which is dropped.
template <typename Fn>
std::string error_text(Fn&& fn) {
    try {
        std::forward<Fn>(fn)();
    } catch (const dnn::Error& e) {
        return e.what();
    } catch (const std::exception& e) {
        std::string s = e.what();
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    return kNoError;
}

// A failed check's text "assertion `EXPR' failed at LOCATION:LINE: (null)
// [\nextra message: MSG]" reduced to "EXPR" or "EXPR | MSG"; other texts
// are returned unchanged.
inline std::string check_text(const std::string& msg) {
    static const std::regex re(
            "assertion `([\\s\\S]*?)' failed at about location info, please build with debug:"
            "[0-9]+: \\(null\\)(\nextra message: ([\\s\\S]*))?");
    std::smatch m;
    if (!std::regex_match(msg, m, re)) return msg;
    if (!m[2].matched) return m[1].str();
    return m[1].str() + " | " + m[3].str();
}

template <typename Fn>
std::string check_error(Fn&& fn) {
    return check_text(error_text(std::forward<Fn>(fn)));
}

}  // namespace dnn_test
