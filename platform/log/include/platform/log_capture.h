#pragma once
// Test control of the log stand-in: while a capture is active, lines are
// recorded instead of written to standard error.
#include <string>
#include <vector>

namespace platform {

struct LogRecord {
    int priority;
    std::string tag;
    std::string text;
};

void log_capture_start();
// Ends the capture and returns what was logged since it started.
std::vector<LogRecord> log_capture_stop();

}  // namespace platform
