/*
 * Filters log messages by level and writes them to stderr and the Android log. A global object
 * calls init_runtime at load time, which applies the level overrides, redirects the dnn library's
 * log here and installs the error handler. Messages enter through log_message or dnn_log_handler
 * and end in log_print, which tests the level again because it can also be called directly. The
 * level is an atomic shared by these functions.
 */
#include "engine/log.h"

#include <android/log.h>
#include <sys/system_properties.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "dnn/errors.h"
#include "engine/error.h"
#include "engine/utils/spinlock.h"

namespace engine {

void install_engine_error_handler();  // error.cpp

namespace {

constexpr const char* kOverrideName = "RUNTIME_OVERRIDE_LOG_LEVEL";
constexpr const char* kLevelTags[] = {"[DEBUG]", "", "[WARN]", "[ERR]"};
constexpr int kAndroidPriorities[] = {ANDROID_LOG_DEBUG, ANDROID_LOG_INFO, ANDROID_LOG_WARN,
                                      ANDROID_LOG_ERROR};

// Constant-initialised, so valid before any static initialiser runs.
std::atomic<int> g_level{3};

// Guards the local-time formatting and the writes of one line to stderr.
SpinLock g_log_lock;

// Decimal with leading blanks and a sign; stops at the first non-digit.
// Returns false when there is no number or it does not fit 32 bits.
bool parse_level(const char* text, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // Where long has 64 bits, strtol accepts values beyond int, hence the explicit range test:
    // 3000000000 is refused with either width of long.
    if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *out = v;
    return true;
}

// The environment first, then a non-empty property, which therefore wins.
int apply_override(int level) {
    long v = 0;
    // With the variable at "1" and the property at "2" the result is 2. A variable without a
    // number leaves the level as it was, whereas such a property sets it to 0.
    if (const char* env = std::getenv(kOverrideName)) {
        if (parse_level(env, &v)) level = static_cast<int>(v);
    }
    char prop[PROP_VALUE_MAX] = {};
    if (__system_property_get(kOverrideName, prop) > 0 && prop[0]) {
        // atoi semantics: a text without digits reads as 0.
        level = parse_level(prop, &v) ? static_cast<int>(v) : 0;
    }
    return level;
}

// Returns a pointer into the given string, so the result lives as long as file does. Both kinds of
// slash separate: "a/b\c.cpp" gives "c.cpp", and a path ending in a slash gives an empty name.
const char* base_name(const char* file) {
    if (!file) return "";
    const char* base = file;
    for (const char* p = file; *p; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

void forward_dnn_log(dnn::LogLevel level, const char* file, const char* func, int line,
                     const char* fmt, va_list args) {
    dnn_log_handler(level, file, func, line, fmt, args);
}

// Always linked: every check raises through throw_engine_error, which logs.
struct RuntimeInit {
    // The constructor runs during static initialisation; call_once makes later calls to
    // init_runtime harmless.
    RuntimeInit() { init_runtime(); }
} g_runtime_init;

}  // namespace

int get_log_level() { return g_level.load(std::memory_order_relaxed); }

int set_log_level(int level) {
    // An override beats the requested level, so the new level may differ from the argument. The
    // return value is the level in force before the call.
    return g_level.exchange(apply_override(level), std::memory_order_relaxed);
}

void init_log_level() {
    g_level.store(apply_override(3), std::memory_order_relaxed);
    dnn::set_log_handler(&forward_dnn_log);
}

void init_runtime() {
    static std::once_flag once;
    std::call_once(once, [] {
        init_log_level();
        install_engine_error_handler();
    });
}

void log_message(LogLevel level, const char* file, const char* func, int line, const char* fmt,
                 ...) {
    if (static_cast<int>(level) < get_log_level()) return;
    va_list ap;
    va_start(ap, fmt);
    log_print(level, file, func, line, fmt, ap);
    va_end(ap);
}

void log_print(LogLevel level, const char* file, const char* func, int line, const char* fmt,
               va_list args) {
    int lv = static_cast<int>(level);
    if (lv < get_log_level()) return;
    // lv indexes the two four-entry tables below, so a value outside 0 to 3 must not get past this
    // point.
    if (lv < 0 || lv > 3) throw_engine_error(EngineError("bad log level"));

    char time_buf[64];
    {
        std::lock_guard<SpinLock> lock(g_log_lock);
        std::time_t now = std::time(nullptr);
        std::tm tm_buf{};
        localtime_r(&now, &tm_buf);
        // When the text does not fit, strftime returns 0 and leaves the buffer unspecified, so it
        // is made an empty string.
        if (!std::strftime(time_buf, sizeof(time_buf), "%d %H:%M:%S", &tm_buf)) time_buf[0] = 0;
    }
    const char* base = base_name(file);
    {
        std::lock_guard<SpinLock> lock(g_log_lock);
        std::fprintf(stderr, "[%s %s@%s:%d]%s ", time_buf, func ? func : "", base, line,
                     kLevelTags[lv]);
        va_list ap;
        // Formatting uses up a va_list, so stderr and the Android log each read their own copy of
        // args.
        va_copy(ap, args);
        std::vfprintf(stderr, fmt, ap);
        va_end(ap);
        std::fputc('\n', stderr);
    }
    va_list ap;
    va_copy(ap, args);
    __android_log_vprint(kAndroidPriorities[lv], "runtime", fmt, ap);
    va_end(ap);
}

void dnn_log_handler(dnn::LogLevel level, const char* file, const char* func, int line,
                     const char* fmt, va_list args) {
    unsigned lv = static_cast<unsigned>(level);
    // The unsigned cast makes negative levels huge, so -1 and 7 both end up as 3, the error level.
    if (lv > 3) lv = 3;
    if (static_cast<int>(lv) < get_log_level()) return;
    // The prefix is joined to the format, not printed separately, so args still match its
    // conversions.
    std::string dnn_fmt = std::string("[dnn] ") + (fmt ? fmt : "");
    log_print(static_cast<LogLevel>(lv), file, func, line, dnn_fmt.c_str(), args);
}

}  // namespace engine
