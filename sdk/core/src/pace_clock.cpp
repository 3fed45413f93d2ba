/*
 * Lets an installed PaceClock take over the time and the waits of its callers; with none installed
 * they use the real clock and the condition variable. The pointer is read once per call, so a swap
 * does not reach a wait already under way.
 */
#include "sdk/pace_clock.h"

#include <atomic>

namespace sdk {

namespace {
std::atomic<PaceClock*> g_clock{nullptr};
}  // namespace

PaceClock::time_point pace_now() {
    if (PaceClock* c = g_clock.load(std::memory_order_acquire)) return c->now();
    return PaceClock::Clock::now();
}

bool pace_wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                     PaceClock::time_point deadline, const std::function<bool()>& done) {
    if (PaceClock* c = g_clock.load(std::memory_order_acquire))
        return c->wait_until(lock, cv, deadline, done);
    return cv.wait_until(lock, deadline, done);
}

void pace_idle_wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    const std::function<bool()>& done, std::chrono::nanoseconds slice) {
    if (PaceClock* c = g_clock.load(std::memory_order_acquire)) return c->wait(lock, cv, done);
    // A slice of 0 or less relies on notifies alone; a positive one retests done() after each
    // slice even if no notify comes.
    if (slice.count() <= 0) return cv.wait(lock, done);
    while (!done()) cv.wait_for(lock, slice);
}

// Returns the clock it replaces, so a caller can put it back; null restores the real clock.
PaceClock* install_pace_clock(PaceClock* clock) {
    return g_clock.exchange(clock, std::memory_order_acq_rel);
}

}  // namespace sdk
