/*
 * Formats printf-style lines and writes them to the Android log under one tag. The wrapper level
 * gates debug_line, a separate threshold gates fd_log, and always_line passes neither check.
 * ScopedTrace builds its enter and leave lines on fd_log and times them with the monotonic clock.
 * Thread priority changes are logged here too.
 */
#include "fd_log.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <new>

#include <android/log.h>

namespace faced {

namespace {

const char kTag[] = "radeder";
// atomic: FD_CreateApiHandle and the load and unload functions trace
// outside the API lock while FD_SetLogLevel writes under it
std::atomic<int> g_log_level{1};
// At 4 fd_log writes nothing, as its highest level is 3; the threshold must be lowered to see
// traces.
std::atomic<int> g_trace_threshold{4};

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void vwrite(int priority, const char* format, va_list args) {
    std::string text;
    if (fd_log_format(text, format, args)) __android_log_write(priority, kTag, text.c_str());
}

}  // namespace

// Relaxed order is enough: the level stands alone and publishes no other data.
int wrapper_log_level() { return g_log_level.load(std::memory_order_relaxed); }
void set_wrapper_log_level(int level) { g_log_level.store(level, std::memory_order_relaxed); }

int fd_set_log_threshold(int threshold) {
    return g_trace_threshold.exchange(threshold, std::memory_order_relaxed);
}
int fd_log_threshold() { return g_trace_threshold.load(std::memory_order_relaxed); }

void debug_line(const char* format, ...) {
    const int level = wrapper_log_level();
    if (level == 0 || level > 1) return;
    va_list args;
    va_start(args, format);
    vwrite(ANDROID_LOG_DEBUG, format, args);
    va_end(args);
}

void always_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vwrite(ANDROID_LOG_DEBUG, format, args);
    va_end(args);
}

void fd_log(int level, const char* format, ...) {
    if (level > 3 || level < fd_log_threshold()) return;
    va_list args;
    va_start(args, format);
    // The Android priorities from DEBUG to ERROR are consecutive, so adding maps levels 0..3 onto
    // them.
    vwrite(level + ANDROID_LOG_DEBUG, format, args);
    va_end(args);
}

bool fd_log_format(std::string& out, const char* format, va_list args) {
    try {
        std::string buffer(100, '\0');
        va_list again;
        // The first vsnprintf uses up args, so the copy for a second pass must be made before it.
        va_copy(again, args);
        int n = std::vsnprintf(&buffer[0], buffer.size(), format, args);
        // n leaves out the terminator: 99 characters fit the 100 bytes, while 100 need a second
        // pass with 101.
        if (n >= 0 && size_t(n) >= buffer.size()) {
            buffer.assign(size_t(n) + 1, '\0');
            n = std::vsnprintf(&buffer[0], buffer.size(), format, again);
        }
        va_end(again);
        if (n < 0) {
            std::fprintf(stderr, "could not allocate memory for svsprintf; fmt=%s\n", format);
            return false;
        }
        buffer.resize(size_t(n));
        // Swapped in at the very end, so out is unchanged on failure.
        out.swap(buffer);
        return true;
    } catch (const std::bad_alloc&) {
        // the process goes on; the line is lost
        std::fprintf(stderr, "could not allocate memory for svsprintf; fmt=%s\n", format);
        return false;
    }
}

ScopedTrace::ScopedTrace(const char* name) {
    m_start = now_ns();
    phase(name);
}

void ScopedTrace::phase(const char* name) {
    // Closes the running phase first, so each enter line is paired with a leave line.
    if (!m_stopped) end();
    // Just the pointer is kept, so the name must outlive the phase, as a string literal does.
    m_name = name;
    m_stopped = false;
    m_start = now_ns();
    fd_log(0, "enter %s", m_name);
}

void ScopedTrace::end() {
    // Lets the destructor follow an explicit end() without a second leave line.
    if (m_stopped) return;
    fd_log(1, "leave %s %.3fms", m_name, double(now_ns() - m_start) * 1e-9 * 1000);
    m_stopped = true;
}

uint64_t now_us() { return uint64_t(now_ns() / 1000); }

void set_current_thread_priority(int priority) {
    // On Linux, PRIO_PROCESS with a thread id changes that one thread, not the whole process.
    const int tid = int(syscall(SYS_gettid));
    always_line("set_current_thread_priority: the tid is : %d, before set the pri is:%d", tid,
                getpriority(PRIO_PROCESS, id_t(tid)));
    (void)setpriority(PRIO_PROCESS, id_t(tid), priority);
    always_line("set_current_thread_priority: the tid is : %d, after set the pri  is:%d", tid,
                getpriority(PRIO_PROCESS, id_t(tid)));
}

int fd_boost_thread() {
    // -20 is the most favourable nice value. A refused change still returns 0; the "after set"
    // line shows what took effect.
    set_current_thread_priority(-20);
    return 0;
}

}  // namespace faced
