/*
 * Measures wall-clock time elapsed since a stored start, in milliseconds.
 */
#include "engine/utils/timer.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "engine/error.h"

namespace engine {

Timer::TimeSpec Timer::now() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) engine_throw("gettimeofday failed: %s", strerror(errno));
    return {static_cast<int64_t>(tv.tv_sec), static_cast<int64_t>(tv.tv_usec) * 1000};
}

double Timer::get_msecs() const {
    TimeSpec t = now();
    // The nanosecond difference may be negative: from 1.9 s to 2.1 s gives 1 - 0.8, or 200 ms.
    return (static_cast<double>(t.sec - m_start.sec) +
            static_cast<double>(t.nsec - m_start.nsec) * 1e-9) *
           1000;
}

}  // namespace engine
