// Logger and clock of the second fingerprint stack. The agent exports them;
// the HAL module compiles the same source with REE_PLATFORM_HIDDEN so that its
// own copy never binds to the agent's.
#pragma once

#include <stdint.h>

#if defined(REE_PLATFORM_HIDDEN)
#define REE_PLATFORM_API __attribute__((visibility("hidden")))
#else
#define REE_PLATFORM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Android log priorities: 3 debug, 4 info, 6 error. Priorities below 4 and a
// null format are dropped; the message is cut at 1023 characters.
REE_PLATFORM_API void ree_output_log(int32_t priority, const char* tag, const char* file, const char* function,
                                     uint32_t line, const char* format, ...)
        __attribute__((format(printf, 6, 7)));

// Wall clock since the epoch in microseconds.
REE_PLATFORM_API uint64_t REE_GET_TIME(void);
// Debug trace of the time since start; debug lines are never written.
REE_PLATFORM_API void REE_GET_TIME_DIFF(const char* label, uint64_t start);
// The local zone's offset east of UTC in microseconds; 0 west of UTC.
REE_PLATFORM_API uint64_t REE_GET_TIME_ZONE_DIFF(void);

#ifdef __cplusplus
}
#endif

// A call site's log line: base name of the source file, the function, the line.
#define REE_LOG(priority, tag, ...) \
    ree_output_log((priority), (tag), __FILE_NAME__, __func__, __LINE__, __VA_ARGS__)
