#pragma once
// Small helpers of the tests of operator layout rules: contiguous layouts of
// the common dtypes, and a capture of the library's log lines.
#include <cstdarg>
#include <string>
#include <vector>

#include "dnn/dtype.h"
#include "dnn/errors.h"
#include "dnn/tensor.h"

namespace dnn_test {

inline dnn::TensorLayout f32(const dnn::TensorShape& s) {
    return dnn::TensorLayout(s, dnn::dtype::Float32());
}
inline dnn::TensorLayout i32(const dnn::TensorShape& s) {
    return dnn::TensorLayout(s, dnn::dtype::Int32());
}
inline dnn::TensorLayout u8(const dnn::TensorShape& s) {
    return dnn::TensorLayout(s, dnn::dtype::Uint8());
}

// Replaces the library's log handler for its lifetime and keeps every line.
// One capture at a time (the handler is a plain function).
class LogCapture {
public:
    struct Line {
        dnn::LogLevel level;
        std::string text;
    };

    LogCapture() {
        lines().clear();
        m_prev = dnn::set_log_handler(&LogCapture::handle);
    }
    ~LogCapture() { dnn::set_log_handler(m_prev); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    static std::vector<Line>& lines() {
        static std::vector<Line> s;
        return s;
    }
    // The texts of the lines of one level, in order.
    static std::vector<std::string> texts(dnn::LogLevel level) {
        std::vector<std::string> ret;
        for (auto&& l : lines())
            if (l.level == level) ret.push_back(l.text);
        return ret;
    }

private:
    static void handle(dnn::LogLevel level, const char*, const char*, int, const char* fmt,
                       va_list ap) {
        lines().push_back({level, dnn::svsprintf(fmt, ap)});
    }

    dnn::LogHandler m_prev = nullptr;
};

}  // namespace dnn_test
