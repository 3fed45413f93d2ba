/*
 * Sends clock reads and sleeps either to one process-wide fake or to the system. The C functions
 * test g_fake under g_mutex on each call; FakeClock's constructor and destructor install and
 * remove it, and its other methods edit the same state. Sleeps pass through fake_sleep, which
 * records them, may move both clocks and then runs the hook with the mutex released. FakeClock's
 * other methods use g_fake without a null test, because the object's lifetime spans that of the
 * state.
 */
#include "platform/clock.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/fake_clock.h"

namespace {

constexpr std::int64_t kNsPerSec = 1000000000;
constexpr std::int64_t kDefaultWall = 1767225600;  // 2026-01-01 00:00:00 UTC
constexpr std::int64_t kDefaultMonotonic = 1000;

struct FakeState {
    std::int64_t wall_ns = kDefaultWall * kNsPerSec;
    std::int64_t mono_ns = kDefaultMonotonic * kNsPerSec;
    bool sleeps_advance = true;
    std::vector<std::chrono::nanoseconds> sleeps;
    std::function<void(std::chrono::nanoseconds)> hook;
};

std::mutex g_mutex;  // guards g_fake and what it points to
FakeState* g_fake = nullptr;

// Splits a count of nanoseconds: 1700000000005000000 gives tv_sec 1700000000 and tv_nsec 5000000.
timespec to_timespec(std::int64_t ns) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / kNsPerSec);
    ts.tv_nsec = static_cast<long>(ns % kNsPerSec);
    return ts;
}

// Records a sleep on the fake. Returns false when no fake is installed.
bool fake_sleep(std::int64_t ns) {
    std::function<void(std::chrono::nanoseconds)> hook;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_fake) return false;
        g_fake->sleeps.emplace_back(ns);
        if (g_fake->sleeps_advance) {
            g_fake->wall_ns += ns;
            g_fake->mono_ns += ns;
        }
        // The hook is copied so that it can run after the lock is dropped. It may then read the
        // clock or call FakeClock methods; g_mutex is not recursive, so calling it under the lock
        // could deadlock.
        hook = g_fake->hook;
    }
    if (hook) hook(std::chrono::nanoseconds(ns));
    return true;
}

}  // namespace

extern "C" int vyn_clock_gettime(clockid_t clock, struct timespec* ts) {
    // A null ts and clocks such as CLOCK_BOOTTIME skip the fake, so the system call decides their
    // result and errno.
    if (ts && (clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW)) {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_fake) {
            *ts = to_timespec(clock == CLOCK_REALTIME ? g_fake->wall_ns : g_fake->mono_ns);
            return 0;
        }
    }
    return clock_gettime(clock, ts);
}

extern "C" int vyn_gettimeofday(struct timeval* tv) {
    if (!tv) {
        errno = EFAULT;
        return -1;
    }
    timespec ts;
    vyn_clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    return 0;
}

extern "C" time_t vyn_time(time_t* t) {
    timespec ts;
    vyn_clock_gettime(CLOCK_REALTIME, &ts);
    if (t) *t = ts.tv_sec;
    return ts.tv_sec;
}

extern "C" int vyn_usleep(useconds_t usec) {
    // Widened first: in 32 bits the product would wrap from 4294968 microseconds on.
    if (fake_sleep(static_cast<std::int64_t>(usec) * 1000)) return 0;
    return usleep(usec);
}

extern "C" int vyn_nanosleep(const struct timespec* req, struct timespec* rem) {
    // Checked here so that a bad request fails under a fake as well, before a sleep is recorded.
    if (!req || req->tv_nsec < 0 || req->tv_nsec >= kNsPerSec || req->tv_sec < 0) {
        errno = req ? EINVAL : EFAULT;
        return -1;
    }
    if (fake_sleep(static_cast<std::int64_t>(req->tv_sec) * kNsPerSec + req->tv_nsec)) {
        if (rem) *rem = timespec{0, 0};
        return 0;
    }
    return nanosleep(req, rem);
}

extern "C" unsigned int vyn_sleep(unsigned int seconds) {
    if (fake_sleep(static_cast<std::int64_t>(seconds) * kNsPerSec)) return 0;
    return sleep(seconds);
}

namespace platform {

FakeClock::FakeClock() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // One fake at a time: a second would replace the shared state, and its destructor would take
    // the state away from the first.
    if (g_fake) {
        std::fprintf(stderr, "FakeClock: a fake clock is installed already\n");
        std::abort();
    }
    g_fake = new FakeState;
}

FakeClock::~FakeClock() {
    std::lock_guard<std::mutex> lock(g_mutex);
    delete g_fake;
    g_fake = nullptr;
}

void FakeClock::set_wall(std::int64_t seconds, std::int64_t nanoseconds) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fake->wall_ns = seconds * kNsPerSec + nanoseconds;
}

void FakeClock::set_wall_ms(std::int64_t milliseconds) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fake->wall_ns = milliseconds * 1000000;
}

void FakeClock::set_monotonic(Duration since_boot) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fake->mono_ns = since_boot.count();
}

void FakeClock::advance(Duration d) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fake->wall_ns += d.count();
    g_fake->mono_ns += d.count();
}

std::int64_t FakeClock::wall_ns() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_fake->wall_ns;
}

std::int64_t FakeClock::monotonic_ns() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_fake->mono_ns;
}

std::vector<FakeClock::Duration> FakeClock::sleeps() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The copy is made under the lock, so later sleeps do not alter what the caller holds.
    return g_fake->sleeps;
}

void FakeClock::clear_sleeps() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fake->sleeps.clear();
}

void FakeClock::set_sleeps_advance(bool on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fake->sleeps_advance = on;
}

void FakeClock::set_sleep_hook(std::function<void(Duration)> hook) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fake->hook = std::move(hook);
}

}  // namespace platform
