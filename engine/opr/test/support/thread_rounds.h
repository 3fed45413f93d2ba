#pragma once
// Graph tests that run rounds from several threads at once and count them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace engine {
namespace test {

// What the threads count: values found wrong, rounds finished.
struct RoundCounts {
    std::atomic<int> bad{0}, done{0};
};

// Starts body(t, counts) on `threads` threads at once and joins them; every
// thread must finish `rounds` rounds and find no wrong value.
template <class Body>
void run_on_threads(int threads, int rounds, Body body) {
    RoundCounts counts;
    std::vector<std::thread> started;
    for (int t = 0; t < threads; ++t)
        started.emplace_back([&body, &counts, t] { body(t, counts); });
    for (std::thread& th : started)
        th.join();
    EXPECT_EQ(0, counts.bad.load());
    EXPECT_EQ(threads * rounds, counts.done.load());
}

}  // namespace test
}  // namespace engine
