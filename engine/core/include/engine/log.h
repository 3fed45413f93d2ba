#pragma once
// The engine log: one process-wide level, one line format, two sinks
// (standard error and the Android log, tag "runtime").
#include <cstdarg>

namespace dnn {
enum class LogLevel : unsigned;
}

namespace engine {

// Location text of every engine check; no source locations are recorded.
constexpr const char* kNoLocation = "about location info, please build with debug";

enum class LogLevel : int { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

// Writes the line when level is at least the current level; below it nothing
// is formatted.
void log_message(LogLevel level, const char* file, const char* func, int line, const char* fmt,
                 ...) __attribute__((format(printf, 5, 6)));

// Writes one line "[time func@file:line]tag message". A level outside 0..3
// that passes the filter raises "bad log level".
void log_print(LogLevel level, const char* file, const char* func, int line, const char* fmt,
               va_list args) __attribute__((format(printf, 5, 0)));

// Stores a new level (0..3; above 3 silences the log, 4 also empties
// operator-library error messages) and returns the previous one. While
// "RUNTIME_OVERRIDE_LOG_LEVEL" is set in the environment or as a property,
// its value wins over the argument.
int set_log_level(int level);
inline LogLevel set_log_level(LogLevel level) {
    return static_cast<LogLevel>(set_log_level(static_cast<int>(level)));
}
int get_log_level();

// Sets the level to 3 with the overrides applied and installs the operator
// library's log handler. Run at load time; may be run again (tests do, after
// changing the override).
void init_log_level();

// Load-time set-up of the runtime, in order: the log level and the operator
// library's log handler, then the engine's error handler for the operator
// library (from then on every library failure raises an EngineError). Runs
// once per process however often it is called, from any thread; a static
// initialiser of the log runs it, and code that needs it before its own
// static objects are made calls it first.
void init_runtime();

// The operator library's log handler: level clamped to 3, "[dnn] " prefix.
void dnn_log_handler(dnn::LogLevel level, const char* file, const char* func, int line,
                     const char* fmt, va_list args) __attribute__((format(printf, 5, 0)));

}  // namespace engine

#define engine_log_debug(fmt, ...) \
    ::engine::log_message(::engine::LogLevel::DEBUG, "", "", __LINE__, fmt, ##__VA_ARGS__)
#define engine_log_info(fmt, ...) \
    ::engine::log_message(::engine::LogLevel::INFO, "", "", __LINE__, fmt, ##__VA_ARGS__)
#define engine_log_warn(fmt, ...) \
    ::engine::log_message(::engine::LogLevel::WARN, "", "", __LINE__, fmt, ##__VA_ARGS__)
#define engine_log_error(fmt, ...)                                                    \
    ::engine::log_message(::engine::LogLevel::ERROR, ::engine::kNoLocation, "", __LINE__, \
                          fmt, ##__VA_ARGS__)
