#pragma once
// Wall-clock timer with microsecond resolution.
#include <cstdint>

namespace engine {

class Timer {
public:
    struct TimeSpec {
        int64_t sec;
        int64_t nsec;
    };

    Timer() { reset(); }
    static TimeSpec now();
    void reset() { m_start = now(); }
    double get_msecs() const;

private:
    TimeSpec m_start;
};

}  // namespace engine
