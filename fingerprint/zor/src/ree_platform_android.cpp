/*
 * Formats log messages for the Android log and supplies time values in microseconds. The
 * elapsed-time helper joins the two: it reads the clock again and sends the difference through the
 * same log function.
 */
#include "ree_platform_android.h"

#include <android/log.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include "platform/clock.h"

namespace {

constexpr int kMinPriority = ANDROID_LOG_INFO;
// Longer messages are cut by vsnprintf to 1023 characters plus the terminator.
constexpr size_t kMessageSize = 1024;

}  // namespace

extern "C" void ree_output_log(int32_t priority, const char* tag, const char* file, const char* function,
                               uint32_t line, const char* format, ...) {
    if (priority < kMinPriority || !format) return;
    char message[kMessageSize] = {};  // per call: any thread may log
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    __android_log_print(priority, tag, "[%s] [%s:%d] %s \n", file ? file : "", function ? function : "",
                        static_cast<int>(line), message);
}

extern "C" uint64_t REE_GET_TIME(void) {
    timeval tv;
    vyn_gettimeofday(&tv);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

extern "C" void REE_GET_TIME_DIFF(const char* label, uint64_t start) {
    uint64_t now = REE_GET_TIME();
    ree_output_log(ANDROID_LOG_DEBUG, "REE_CA", "ree_platform_android.cpp", "REE_GET_TIME_DIFF", 60,
                   "%s: %llu us", label ? label : "", static_cast<unsigned long long>(now - start));
}

// Microseconds by which local time is ahead of UTC. The UTC fields are read back as if they were
// local, so at UTC+8 they land 28800 s earlier and the result is 28800000000. Zones level with or
// behind UTC give 0, as does a failed conversion.
extern "C" uint64_t REE_GET_TIME_ZONE_DIFF(void) {
    time_t now = vyn_time(nullptr);
    tm local{}, utc{};
    if (!localtime_r(&now, &local) || !gmtime_r(&now, &utc)) return 0;
    // Both broken-down times go back through the local-time conversion.
    time_t local_back = mktime(&local);
    time_t utc_back = mktime(&utc);
    double diff = difftime(local_back, utc_back);
    if (diff <= 0) return 0;
    return static_cast<uint64_t>(diff) * 1000000u;
}
