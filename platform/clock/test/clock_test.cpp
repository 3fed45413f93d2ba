/*
 * Checks the clock seam by value, with a fake installed and without one. Each FakeClock test holds
 * its own clock in local scope, so the fake is gone before the next test starts and the system
 * test reads real time. read_ns folds a timespec into one integer so that readings can be compared
 * exactly. Only the system test really waits, for 2 ms.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/fake_clock.h"

using namespace std::chrono_literals;

namespace {

std::int64_t read_ns(clockid_t clock) {
    timespec ts;
    EXPECT_EQ(vyn_clock_gettime(clock, &ts), 0);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

TEST(FakeClock, EveryClockReadsTheFake) {
    platform::FakeClock clock;
    // The 5000000 ns must show as 5000 microseconds in vyn_gettimeofday. After the 1500 ms advance
    // the seconds carry: 0.005 + 1.500 gives 1700000001.505.
    clock.set_wall(1700000000, 5000000);
    clock.set_monotonic(42s);
    EXPECT_EQ(read_ns(CLOCK_REALTIME), 1700000000005000000);
    EXPECT_EQ(read_ns(CLOCK_MONOTONIC), 42000000000);
    EXPECT_EQ(read_ns(CLOCK_MONOTONIC_RAW), 42000000000);
    timeval tv;
    ASSERT_EQ(vyn_gettimeofday(&tv), 0);
    EXPECT_EQ(tv.tv_sec, 1700000000);
    EXPECT_EQ(tv.tv_usec, 5000);
    time_t t = 0;
    EXPECT_EQ(vyn_time(&t), 1700000000);
    EXPECT_EQ(t, 1700000000);

    clock.advance(1500ms);
    EXPECT_EQ(read_ns(CLOCK_REALTIME), 1700000001505000000);
    EXPECT_EQ(read_ns(CLOCK_MONOTONIC), 43500000000);
    clock.set_wall_ms(1234);
    EXPECT_EQ(read_ns(CLOCK_REALTIME), 1234000000);
}

TEST(FakeClock, SleepsReturnAtOnceRecordedAndMoveTheClocks) {
    platform::FakeClock clock;
    const std::int64_t mono = clock.monotonic_ns();
    const std::int64_t wall = clock.wall_ns();
    EXPECT_EQ(vyn_usleep(6666), 0);
    EXPECT_EQ(vyn_sleep(2), 0u);
    // rem starts nonzero so that the zeros checked below can only come from the call.
    timespec req{0, 400000000}, rem{9, 9};
    EXPECT_EQ(vyn_nanosleep(&req, &rem), 0);
    EXPECT_EQ(rem.tv_sec, 0);
    EXPECT_EQ(rem.tv_nsec, 0);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{6666us, 2s, 400ms}));
    // 6666 us + 2 s + 400 ms = 2406666000 ns, added to both clocks alike.
    EXPECT_EQ(clock.monotonic_ns() - mono, 2406666000);
    EXPECT_EQ(clock.wall_ns() - wall, 2406666000);

    clock.clear_sleeps();
    clock.set_sleeps_advance(false);
    vyn_usleep(10);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{10us}));
    // Still the old sum: the 10 us sleep was recorded but moved nothing.
    EXPECT_EQ(clock.monotonic_ns() - mono, 2406666000);
}

TEST(FakeClock, BadSleepRequestsFail) {
    platform::FakeClock clock;
    // One more than the largest valid tv_nsec, 999999999.
    timespec bad{0, 1000000000};
    errno = 0;
    EXPECT_EQ(vyn_nanosleep(&bad, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(vyn_nanosleep(nullptr, nullptr), -1);
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST(FakeClock, HookRunsOnTheSleepingThreadAfterTheClockMoved) {
    platform::FakeClock clock;
    std::int64_t seen = 0;
    std::chrono::nanoseconds length{};
    clock.set_sleep_hook([&](std::chrono::nanoseconds d) {
        length = d;
        seen = read_ns(CLOCK_MONOTONIC);  // the hook may read the clock: no lock held
    });
    const std::int64_t before = clock.monotonic_ns();
    vyn_usleep(20000);
    EXPECT_EQ(length, 20ms);
    EXPECT_EQ(seen, before + 20000000);
}

TEST(FakeClock, ConcurrentSleepsAreAllCounted) {
    platform::FakeClock clock;
    const std::int64_t before = clock.monotonic_ns();
    constexpr int kThreads = 6, kSleeps = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kSleeps; ++i) {
                vyn_usleep(3);
                // The reads make the threads contend for the lock on the read path as well as the
                // sleep path.
                read_ns(CLOCK_MONOTONIC_RAW);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(clock.sleeps().size(), static_cast<size_t>(kThreads * kSleeps));
    // 6 threads x 500 sleeps x 3000 ns = 9000000 ns; a lost update would leave the sum short.
    EXPECT_EQ(clock.monotonic_ns() - before, std::int64_t{kThreads} * kSleeps * 3000);
}

TEST(SystemClock, WithoutAFakeTheSeamIsTheSystem) {
    const std::int64_t a = read_ns(CLOCK_MONOTONIC);
    EXPECT_EQ(vyn_usleep(2000), 0);
    const std::int64_t b = read_ns(CLOCK_MONOTONIC);
    // Only a lower bound, since the system may sleep longer than asked.
    EXPECT_GE(b - a, 2000000);
    timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    // The seam's second must lie between two direct reads, which holds even when a second ticks
    // over in between.
    const time_t seam = vyn_time(nullptr);
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_LE(before.tv_sec, seam);
    EXPECT_LE(seam, after.tv_sec);
}

}  // namespace
