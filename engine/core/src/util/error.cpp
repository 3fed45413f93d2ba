/*
 * Turns failed checks, formatting failures and dnn library errors into EngineError exceptions.
 * Assertion text is built in one helper, whose result is either returned to the caller or passed
 * to throw_engine_error, which logs it before throwing. Once installed, the dnn handler sends
 * library errors down the same path.
 */
#include "engine/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "dnn/errors.h"
#include "engine/log.h"

namespace engine {

// The stored text ends in a newline, even when msg is empty.
EngineError::EngineError(const std::string& msg) : m_msg(msg + "\n") {}

EngineError::~EngineError() = default;

void throw_engine_error(const EngineError& error) {
    log_message(LogLevel::ERROR, kNoLocation, "", __LINE__, "exception thrown: %s", error.what());
    // Throws a copy of the static type, so an object of a derived class would arrive as a plain
    // EngineError.
    throw error;
}

namespace {

[[noreturn]] void svsprintf_failed(const char* fmt) {
    std::string text = std::string("could not allocate memory for svsprintf; fmt=") + fmt;
    // Written straight to stderr, so the text appears even when the log level filters out errors.
    std::fprintf(stderr, "%s\n", text.c_str());
    throw_engine_error(EngineError(text));
}

}  // namespace

std::string svsprintf(const char* fmt, va_list ap) {
    std::string ret;
    if (dnn::try_svsprintf(ret, fmt, ap) != dnn::FormatStatus::OK) svsprintf_failed(fmt);
    return ret;
}

std::string ssprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string ret = svsprintf(fmt, ap);
    va_end(ap);
    return ret;
}

namespace {

EngineError vassertion_error(const char* file, int line, const char* func, const char* expr,
                             const char* fmt, va_list ap) {
    // glibc prints a null %s as "(null)"; other libcs need not.
    std::string msg = ssprintf("assertion `%s' failed at %s:%d: %s", expr ? expr : "(null)",
                               file ? file : "(null)", line, func ? func : "(null)");
    // A null fmt means that the check gave no extra message; ap is then left unread.
    if (fmt) {
        msg += "\nextra message: ";
        msg += svsprintf(fmt, ap);
    }
    return EngineError(msg);
}

}  // namespace

void assertion_failed(const char* file, int line, const char* func, const char* expr,
                      const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The error is built first and thrown last, so that va_end runs before control leaves through
    // the exception.
    EngineError err = vassertion_error(file, line, func, expr, fmt, ap);
    va_end(ap);
    throw_engine_error(err);
}

EngineError assertion_error(const char* file, int line, const char* func, const char* expr,
                            const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    EngineError err = vassertion_error(file, line, func, expr, fmt, ap);
    va_end(ap);
    return err;
}

namespace {

class EngineErrorHandler final : public dnn::ErrorHandler {
public:
    [[noreturn]] void do_on_error(const std::string& msg) override { raise(msg); }
    [[noreturn]] void do_on_tensor_size_error(const std::string& msg) override { raise(msg); }

private:
    // Level 4 is the "quiet" level: library errors then carry no text.
    [[noreturn]] static void raise(const std::string& msg) {
        throw_engine_error(EngineError(get_log_level() == 4 ? std::string() : msg));
    }
};

}  // namespace

void install_engine_error_handler() {
    // Being static, the handler outlives this call, so the address given to the library stays
    // valid.
    static EngineErrorHandler handler;
    dnn::ErrorHandler::set_handler(&handler);
}

}  // namespace engine
