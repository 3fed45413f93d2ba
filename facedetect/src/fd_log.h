#pragma once
// The library's log output (tag "radeder"): debug lines gated by the wrapper
// log level, and the trace logger filtered by the trace threshold.
#include <cstdarg>
#include <cstdint>
#include <string>

namespace faced {

// Both written under the API lock (the load and unload functions excepted).
int wrapper_log_level();
void set_wrapper_log_level(int level);
// Returns the previous threshold.
int fd_set_log_threshold(int threshold);
int fd_log_threshold();

// Debug line: written while the wrapper log level is not 0 and at most 1.
void debug_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Written whatever the level.
void always_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Trace logger: levels 0..3 at priorities DEBUG..ERROR, dropped below the
// threshold.
void fd_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The formatted text; false (and a line on standard error) when it cannot
// be formatted or allocated, in which case the caller drops the line.
bool fd_log_format(std::string& out, const char* format, va_list args)
        __attribute__((format(printf, 2, 0)));

// The call tracer of every entry point: "enter %s" at level 0 and
// "leave %s %.3fms" at level 1.
class ScopedTrace {
public:
    explicit ScopedTrace(const char* name);
    ~ScopedTrace() { end(); }
    ScopedTrace(const ScopedTrace&) = delete;
    ScopedTrace& operator=(const ScopedTrace&) = delete;

    void phase(const char* name);
    void end();

private:
    const char* m_name = nullptr;
    int64_t m_start = 0;  // ns, monotonic clock
    bool m_stopped = true;
};

// Monotonic clock in microseconds, for the timing lines.
uint64_t now_us();

void set_current_thread_priority(int priority);
int fd_boost_thread();

}  // namespace faced
