/*
 * Implements the Android log calls on standard error, with a capture mode for tests. The print
 * variants format their text and end in __android_log_write, which either records the line or
 * prints it. One mutex covers the mode and the records, so each line goes wholly to one side.
 */
#include <android/log.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log_capture.h"

namespace {

std::mutex g_mutex;  // guards g_capturing and g_records
bool g_capturing = false;
std::vector<platform::LogRecord> g_records;

// The priority is the index: 3 gives 'D' and 6 gives 'E'. Values outside the table give '?'.
char priority_letter(int prio) {
    static const char kLetters[] = "??VDIWEFS";
    return prio >= 0 && prio <= ANDROID_LOG_SILENT ? kLetters[prio] : '?';
}

}  // namespace

namespace platform {

void log_capture_start() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_records.clear();
    g_capturing = true;
}

std::vector<LogRecord> log_capture_stop() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_capturing = false;
    return std::move(g_records);
}

}  // namespace platform

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
    if (!tag) tag = "";
    if (!text) text = "";
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_capturing) {
        g_records.push_back({prio, tag, text});
    } else {
        std::fprintf(stderr, "%c/%s: %s\n", priority_letter(prio), tag, text);
    }
    return 1;
}

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    va_list copy;
    // The measuring pass uses up its argument list, so it works on a copy and leaves ap for the
    // real one.
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) return -1;
    // One byte more than the text for vsnprintf's terminator, cut off again below.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), fmt, ap);
    text.resize(static_cast<size_t>(n));
    return __android_log_write(prio, tag, text.c_str());
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return r;
}
