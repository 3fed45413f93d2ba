#pragma once
// Error and log hooks of the operator library. Every failure of the library
// ends in the installed ErrorHandler and every diagnostic in the installed log
// handler, so the embedding engine decides what an error means.
#include <cstdarg>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace dnn {

// Thrown by the default handler, i.e. when no engine installed its own.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& msg) : std::runtime_error(msg) {}
};

class ErrorHandler {
public:
    // Neither operation returns to its caller.
    [[noreturn]] virtual void do_on_error(const std::string& msg) = 0;
    [[noreturn]] virtual void do_on_tensor_size_error(const std::string& msg) = 0;

    // The installed handler; installs the default one first when none is.
    static ErrorHandler* get_handler();
    static void set_handler(ErrorHandler* handler);

    [[noreturn]] static void on_error(const std::string& msg);
    [[noreturn]] static void on_error(const char* msg);
    [[noreturn]] static void on_tensor_size_error(const std::string& msg);

protected:
    ~ErrorHandler() = default;
};

// Log levels, shared with the engine log.
enum class LogLevel : unsigned { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

using LogHandler = void (*)(LogLevel level, const char* file, const char* func, int line,
                            const char* fmt, va_list args);

LogHandler set_log_handler(LogHandler handler);
LogHandler get_log_handler();

// Calls the installed log handler, if any; the library never filters by level.
void log_via_handler(LogLevel level, const char* file, const char* func, int line,
                     const char* fmt, ...) __attribute__((format(printf, 5, 6)));

// The formatting loop behind svsprintf, for callers that handle its
// failures in their own way.
enum class FormatStatus { OK, MALLOC_FAILED, VSNPRINTF_FAILED, REALLOC_FAILED };
FormatStatus try_svsprintf(std::string& out, const char* fmt, va_list ap)
        __attribute__((format(printf, 2, 0)));

std::string ssprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string svsprintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// Builds "assertion `expr' failed at file:line: func" (plus "\nextra message: "
// and the formatted message when msg_fmt is given) and raises it.
[[noreturn]] void assertion_failed(const char* file, int line, const char* func,
                                   const char* expr, const char* msg_fmt = nullptr, ...)
        __attribute__((format(printf, 5, 6)));

// Location text every check passes in this build.
constexpr const char* kNoLocation = "about location info, please build with debug";

}  // namespace dnn

// dnn_assert(cond) / dnn_assert(cond, fmt, args...): the failure text quotes
// the condition as written. dnn_assert_expr takes the quoted text explicitly,
// for checks whose reported text differs from the C++ expression.
#define dnn_assert(expr, ...)                                                        \
    do {                                                                             \
        if (__builtin_expect(!(expr), 0))                                            \
            ::dnn::assertion_failed(::dnn::kNoLocation, __LINE__, nullptr, #expr,    \
                                    ##__VA_ARGS__);                                  \
    } while (0)

#define dnn_assert_expr(text, cond, ...)                                             \
    do {                                                                             \
        if (__builtin_expect(!(cond), 0))                                            \
            ::dnn::assertion_failed(::dnn::kNoLocation, __LINE__, nullptr, text,     \
                                    ##__VA_ARGS__);                                  \
    } while (0)

#define dnn_throw(msg) ::dnn::ErrorHandler::on_error(msg)

#define dnn_log_debug(fmt, ...) \
    ::dnn::log_via_handler(::dnn::LogLevel::DEBUG, "", "", __LINE__, fmt, ##__VA_ARGS__)
#define dnn_log_warn(fmt, ...) \
    ::dnn::log_via_handler(::dnn::LogLevel::WARN, "", "", __LINE__, fmt, ##__VA_ARGS__)
#define dnn_log_error(fmt, ...)                                                   \
    ::dnn::log_via_handler(::dnn::LogLevel::ERROR, ::dnn::kNoLocation, "", __LINE__, \
                           fmt, ##__VA_ARGS__)
