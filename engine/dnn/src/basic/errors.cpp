/*
 * Routes failures and log messages to process-wide handlers and formats their text. Failing checks
 * build a message with the printf-style helpers and pass it through ErrorHandler to the installed
 * handler, which must leave by throwing or ending the process; the default one throws Error.
 * Logging goes through a separate handler that may be absent. Both handlers are atomics, so
 * reading them takes no lock once an error handler is in place.
 */
#include "dnn/errors.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace dnn {
namespace {

class DefaultErrorHandler final : public ErrorHandler {
public:
    [[noreturn]] void do_on_error(const std::string& msg) override { throw Error(msg); }
    [[noreturn]] void do_on_tensor_size_error(const std::string& msg) override {
        // Goes back through get_handler rather than throwing here, so size errors end in the same
        // do_on_error as other failures.
        get_handler()->do_on_error(msg);
        std::abort();  // a handler must not return
    }
};

// Read without a lock once set; the install-if-null path is locked.
std::atomic<ErrorHandler*> g_handler{nullptr};
// Null means logging is off, and log_via_handler then drops the message before any formatting.
std::atomic<LogHandler> g_log_handler{nullptr};

std::mutex& install_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// The acquire load pairs with the release stores, so a thread that sees the pointer also sees a
// fully built handler. Null is read again under the lock because another thread may have installed
// a handler in between.
ErrorHandler* ErrorHandler::get_handler() {
    ErrorHandler* h = g_handler.load(std::memory_order_acquire);
    if (h) return h;
    std::lock_guard<std::mutex> lock(install_mutex());
    h = g_handler.load(std::memory_order_acquire);
    if (!h) {
        static DefaultErrorHandler default_handler;
        h = &default_handler;
        g_handler.store(h, std::memory_order_release);
    }
    return h;
}

// Shares the mutex with the install-if-null path; otherwise that path could overwrite a handler
// set just after its null test. The pointer is stored without taking ownership, and passing null
// brings the default handler back at the next get_handler.
void ErrorHandler::set_handler(ErrorHandler* handler) {
    std::lock_guard<std::mutex> lock(install_mutex());
    g_handler.store(handler, std::memory_order_release);
}

void ErrorHandler::on_error(const std::string& msg) {
    get_handler()->do_on_error(msg);
    std::abort();  // a handler must not return
}

void ErrorHandler::on_error(const char* msg) { on_error(std::string(msg ? msg : "")); }

void ErrorHandler::on_tensor_size_error(const std::string& msg) {
    get_handler()->do_on_tensor_size_error(msg);
    std::abort();  // a handler must not return
}

LogHandler set_log_handler(LogHandler handler) {
    return g_log_handler.exchange(handler, std::memory_order_acq_rel);
}

LogHandler get_log_handler() { return g_log_handler.load(std::memory_order_acquire); }

void log_via_handler(LogLevel level, const char* file, const char* func, int line,
                     const char* fmt, ...) {
    LogHandler h = get_log_handler();
    if (!h) return;
    va_list ap;
    va_start(ap, fmt);
    // The handler gets the unformatted arguments and must consume them during this call, since ap
    // ends right after it.
    h(level, file, func, line, fmt, ap);
    va_end(ap);
}

// Formats into a growing heap buffer and writes out only on success. ap_orig is copied for each
// attempt because vsnprintf consumes the list it is given; ending ap_orig stays with the caller.
FormatStatus try_svsprintf(std::string& out, const char* fmt, va_list ap_orig) {
    size_t size = 100;
    char* p = static_cast<char*>(std::malloc(size));
    if (!p) return FormatStatus::MALLOC_FAILED;
    for (;;) {
        va_list ap;
        va_copy(ap, ap_orig);
        int n = std::vsnprintf(p, size, fmt, ap);
        va_end(ap);
        if (n < 0) {
            std::free(p);
            return FormatStatus::VSNPRINTF_FAILED;
        }
        // vsnprintf returns the length without the terminator, so a result equal to size was
        // truncated. A 100-character text fails in the first buffer of 100, grows it to 101 and
        // fits on the second pass.
        if (static_cast<size_t>(n) < size) break;
        size = static_cast<size_t>(n) + 1;
        char* np = static_cast<char*>(std::realloc(p, size));
        if (!np) {
            // A failed realloc leaves the old block allocated, so it still has to be freed.
            std::free(p);
            return FormatStatus::REALLOC_FAILED;
        }
        p = np;
    }
    out.assign(p);
    std::free(p);
    return FormatStatus::OK;
}

// Formatting failures come back as ordinary text instead of an error, because this function is
// itself used to build error messages.
std::string svsprintf(const char* fmt, va_list ap) {
    std::string ret;
    switch (try_svsprintf(ret, fmt, ap)) {
        case FormatStatus::OK:
            return ret;
        case FormatStatus::MALLOC_FAILED:
            return "svsprintf: malloc failed";
        case FormatStatus::VSNPRINTF_FAILED:
            return "svsprintf: vsnprintf failed";
        case FormatStatus::REALLOC_FAILED:
            return "svsprintf: realloc failed";
    }
    return ret;
}

std::string ssprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string ret = svsprintf(fmt, ap);
    va_end(ap);
    return ret;
}

void assertion_failed(const char* file, int line, const char* func, const char* expr,
                      const char* msg_fmt, ...) {
    std::string extra;
    if (msg_fmt) {
        va_list ap;
        va_start(ap, msg_fmt);
        // Expanded separately and later inserted through %s, so percent signs in the finished text
        // are not taken as format directives.
        extra = "\nextra message: " + svsprintf(msg_fmt, ap);
        va_end(ap);
    }
    // The checks record no function name; print it the way the engine's own
    // assertions do.
    ErrorHandler::on_error(ssprintf("assertion `%s' failed at %s:%d: %s%s", expr,
                                    file ? file : "(null)", line, func ? func : "(null)",
                                    extra.c_str()));
}

}  // namespace dnn
