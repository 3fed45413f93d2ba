#pragma once
// A clock for the SDK's pacing that stands still until the test moves it.
// While one exists the workers and trackers pace by it: every timed wait is
// recorded (when it began on this clock, and its deadline) and ends when
// its condition holds or this clock reaches the deadline; idle waits are
// counted per thread. A waiting thread looks again after every
// notification and every millisecond of real time, which delays it at most:
// what it finds depends on this clock alone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "sdk/pace_clock.h"

namespace sdk_test {

class FakePaceClock final : public sdk::PaceClock {
public:
    struct Wait {
        time_point begun, deadline;
        long thread;  // the waiting thread's id
        size_t nth;   // the waits (timed or idle) that thread had begun, this one too
    };

    // Installed from here to the destructor; it reads 1000 s at first.
    FakePaceClock();
    ~FakePaceClock() override;
    FakePaceClock(const FakePaceClock&) = delete;
    FakePaceClock& operator=(const FakePaceClock&) = delete;

    time_point now() override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    time_point deadline, const std::function<bool()>& done) override;
    void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
              const std::function<bool()>& done) override;

    void advance(std::chrono::nanoseconds d);
    // The timed waits begun so far, in order.
    std::vector<Wait> waits();
    // Until n timed waits have begun (those that ended count).
    void await_waits(size_t n);
    // Until no thread is in a timed wait.
    void await_no_waiter();
    // Until thread (an id as thread_id() gives) has begun n waits, timed
    // or idle.
    void await_waits_of(long thread, size_t n);
    // Waits for timed wait n (0 the first) to begin, moves this clock on to
    // its deadline, and returns once no thread is in a timed wait and the
    // thread of wait n has begun its next wait (with what it did after wait
    // n done).
    void finish_wait(size_t n);

private:
    // Counts a wait of the calling thread, and records it if timed (with a
    // deadline).
    void begin_wait(const time_point* deadline);

    sdk::PaceClock* m_previous = nullptr;
    std::mutex m_mutex;  // guards the members below
    std::condition_variable m_changed;
    time_point m_now;
    std::vector<Wait> m_waits;
    size_t m_waiting = 0;
    std::map<long, size_t> m_begun;  // waits begun, by thread
};

// Milliseconds of a clock's time point, for readable comparisons.
inline double ms_of(sdk::PaceClock::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

}  // namespace sdk_test
