/*
 * Stands in for the SDK's pace clock while an instance exists, with time that moves only through
 * advance and finish_wait. A waiting thread reports itself through begin_wait, then polls its
 * condition and this clock until one lets it go. The test's side blocks on m_changed until the
 * recorded waits or the waiter count reach the state it needs. m_mutex guards what both sides
 * share and is not held while done runs.
 */
#include "support/fake_pace_clock.h"

#include <algorithm>

#include "support/sdk_test_support.h"

namespace sdk_test {

FakePaceClock::FakePaceClock() : m_now(std::chrono::seconds(1000)) {
    m_previous = sdk::install_pace_clock(this);
}

FakePaceClock::~FakePaceClock() { sdk::install_pace_clock(m_previous); }

FakePaceClock::time_point FakePaceClock::now() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_now;
}

// Lock order: the caller's lock, then m_mutex.
void FakePaceClock::begin_wait(const time_point* deadline) {
    {
        std::lock_guard<std::mutex> own(m_mutex);
        const long tid = thread_id();
        // Idle waits count too, so a thread that idles once and then begins a timed wait records
        // nth 2.
        const size_t nth = ++m_begun[tid];
        if (deadline) {
            m_waits.push_back({m_now, *deadline, tid, nth});
            ++m_waiting;
        }
    }
    m_changed.notify_all();
}

bool FakePaceClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                               time_point deadline, const std::function<bool()>& done) {
    begin_wait(&deadline);
    bool result = false;
    for (;;) {
        // Tested before the deadline, so a condition that holds when the deadline is reached still
        // gives true.
        if (done()) {
            result = true;
            break;
        }
        if (now() >= deadline) break;
        cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    {
        std::lock_guard<std::mutex> own(m_mutex);
        --m_waiting;
    }
    m_changed.notify_all();
    return result;
}

void FakePaceClock::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         const std::function<bool()>& done) {
    begin_wait(nullptr);  // idle
    while (!done()) cv.wait_for(lock, std::chrono::milliseconds(1));
}

void FakePaceClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // No notification of m_changed is needed: its waiters test counts, not the time.
    m_now += d;
}

std::vector<FakePaceClock::Wait> FakePaceClock::waits() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waits;
}

void FakePaceClock::await_waits(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_waits.size() >= n; });
}

void FakePaceClock::await_no_waiter() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_waiting == 0; });
}

void FakePaceClock::await_waits_of(long thread, size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_begun[thread] >= n; });
}

void FakePaceClock::finish_wait(size_t n) {
    await_waits(n + 1);
    const Wait w = waits()[n];
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Never moves back: at 1005 s with a deadline of 1003 s the clock stays at 1005 s.
        m_now = std::max(m_now, w.deadline);
    }
    await_no_waiter();
    // a thread waits once at a time: its next wait began after wait n ended
    await_waits_of(w.thread, w.nth + 1);
}

}  // namespace sdk_test
