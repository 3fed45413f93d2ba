#pragma once
// The engine's one error type and the routines every check raises through.
// Raising logs "exception thrown: %s" at error level and then throws.
#include <cstdarg>
#include <exception>
#include <memory>
#include <string>

#include "engine/log.h"

namespace engine {

class EngineError : public std::exception {
public:
    // What a graph rewrite attaches to name the operator that caused an error.
    class ExtraInfo {
    public:
        virtual ~ExtraInfo() = default;
    };

    // The stored message is `msg` followed by one "\n".
    explicit EngineError(const std::string& msg);
    ~EngineError() override;

    const char* what() const noexcept override { return m_msg.c_str(); }

    const std::shared_ptr<ExtraInfo>& extra_info() const { return m_extra_info; }
    EngineError& set_extra_info(std::shared_ptr<ExtraInfo> info) {
        m_extra_info = std::move(info);
        return *this;
    }

private:
    std::string m_msg;
    std::shared_ptr<ExtraInfo> m_extra_info;
};

// Logs the error at error level and throws a copy of it.
[[noreturn]] void throw_engine_error(const EngineError& error);

std::string ssprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string svsprintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// Raises "assertion `expr' failed at file:line: func" (func "(null)" when
// absent), plus "\nextra message: " and the formatted text when fmt is given.
[[noreturn]] void assertion_failed(const char* file, int line, const char* func,
                                   const char* expr, const char* fmt = nullptr, ...)
        __attribute__((format(printf, 5, 6)));
// The same error, neither logged nor thrown: for a check whose failure is an
// expected outcome to some callers, which decide whether it is an error.
EngineError assertion_error(const char* file, int line, const char* func, const char* expr,
                            const char* fmt = nullptr, ...) __attribute__((format(printf, 5, 6)));

}  // namespace engine

#define engine_assert(expr, ...)                                                        \
    do {                                                                                \
        if (__builtin_expect(!(expr), 0))                                               \
            ::engine::assertion_failed(::engine::kNoLocation, __LINE__, nullptr, #expr, \
                                       ##__VA_ARGS__);                                  \
    } while (0)

// For checks whose quoted text differs from the C++ condition.
#define engine_assert_expr(text, cond, ...)                                            \
    do {                                                                               \
        if (__builtin_expect(!(cond), 0))                                              \
            ::engine::assertion_failed(::engine::kNoLocation, __LINE__, nullptr, text, \
                                       ##__VA_ARGS__);                                 \
    } while (0)

#define engine_throw(fmt, ...) \
    ::engine::throw_engine_error(::engine::EngineError(::engine::ssprintf(fmt, ##__VA_ARGS__)))
