#pragma once
// The SDK log (Android log, tag "SDK") and its process-wide level, the error
// path built on it, and the null-argument message of the exported entries.
#include <stdexcept>
#include <string>

namespace sdk {

constexpr int kInitialLogLevel = 2;

int log_level();
void set_log_level(int level);
// Whether a line of this level is written: the level is at least the SDK's.
inline bool log_enabled(int level) { return log_level() <= level; }

// Writes one line: the level's prefix, the local time, the text. Callers test
// the level first. Level must be 0..4.
void sdk_log(int level, const std::string& text);

// An operation abandoned on the error path; number 0 for the failures that
// carry no error number.
class SdkError : public std::runtime_error {
public:
    SdkError(int number, const std::string& text) : std::runtime_error(text), m_number(number) {}
    int number() const { return m_number; }
    // What the exported entry returns for it.
    int status() const;

private:
    int m_number;
};

// Logs "Error[n] text" at level 4 (when enabled) and abandons the operation.
[[noreturn]] void sdk_error(int number, const std::string& text);
// The same for the failures without a number: the bare text is logged.
[[noreturn]] void sdk_fail(const std::string& text);

// Logs "null pointer: " + name at level 4 (when enabled); returns status 3.
int null_argument(const char* name);

}  // namespace sdk
