#pragma once
// The clock of the SDK's pacing (the detector workers' rests and flush
// deadline, the IoU tracker's minimum job time): the steady clock, and timed
// waits on a caller's condition variable. A test may put a clock of its own
// behind it, so that a pace is checked by value rather than by measuring it.
// The paced threads also wait for their next job through it (idle waits), so
// that such a clock knows when a thread has gone idle again.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace sdk {

class PaceClock {
public:
    using Clock = std::chrono::steady_clock;
    using time_point = Clock::time_point;

    virtual ~PaceClock() = default;
    virtual time_point now() = 0;
    // With lock held on cv's mutex: waits until done() holds or now()
    // reaches deadline; returns done(). Wake-ups of cv re-check both.
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            time_point deadline, const std::function<bool()>& done) = 0;
    // With lock held on cv's mutex: waits until done() holds, however long.
    virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      const std::function<bool()>& done) = 0;
};

// The clock in use: the steady clock unless another was installed.
PaceClock::time_point pace_now();
bool pace_wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                     PaceClock::time_point deadline, const std::function<bool()>& done);
// An idle wait until done() holds. On the steady clock it wakes every slice
// (if non-zero) to test done() again; an installed clock waits as it likes.
void pace_idle_wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    const std::function<bool()>& done,
                    std::chrono::nanoseconds slice = std::chrono::nanoseconds(0));

// For tests: installs clock (nullptr: the steady clock) and returns the one
// it replaces. The clock must outlive every object that paces by it.
PaceClock* install_pace_clock(PaceClock* clock);

}  // namespace sdk
