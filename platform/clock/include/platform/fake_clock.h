// Test control of the clock seam (platform/clock.h). While a FakeClock exists
// the wall clock and the monotonic clocks read its values, and every sleep
// returns at once: its length is recorded and, unless turned off, the clocks
// move on by it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace platform {

class FakeClock {
public:
    using Duration = std::chrono::nanoseconds;

    // Wall clock at 2026-01-01 00:00:00 UTC, monotonic clocks at 1000 s.
    FakeClock();
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void set_wall(std::int64_t seconds, std::int64_t nanoseconds = 0);
    void set_wall_ms(std::int64_t milliseconds);
    void set_monotonic(Duration since_boot);
    // Moves the wall clock and both monotonic clocks together.
    void advance(Duration d);

    std::int64_t wall_ns() const;
    std::int64_t monotonic_ns() const;

    // Lengths of the sleeps taken since the clock was made or last cleared.
    std::vector<Duration> sleeps() const;
    void clear_sleeps();
    void set_sleeps_advance(bool on);
    // Runs after each recorded sleep, outside the clock's lock, on the
    // sleeping thread (a test can change the world "during" the sleep).
    void set_sleep_hook(std::function<void(Duration)> hook);
};

}  // namespace platform
