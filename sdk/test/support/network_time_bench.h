#pragma once
// The two halves of an SDK frame benchmark over the driver frame's time
// sink (per thread): the baseline timed only inside the networks run on the
// calling thread, and the whole call with the share spent outside them
// (overhead_pct) and what the last call found (counter `found`).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "sdk/model/driver.h"

namespace sdk_test {

// run() -> the count of what the call found.
template <typename Run>
void bench_network_time(benchmark::State& state, Run&& run) {
    sdk::NetworkTime time;
    sdk::set_network_time_sink(&time);
    for (auto _ : state) {
        const uint64_t before = time.nanoseconds;
        benchmark::DoNotOptimize(run());
        state.SetIterationTime(double(time.nanoseconds - before) * 1e-9);
    }
    sdk::set_network_time_sink(nullptr);
}

template <typename Run>
void bench_frame_time(benchmark::State& state, const std::string& found, Run&& run) {
    sdk::NetworkTime time;
    sdk::set_network_time_sink(&time);
    uint64_t count = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) count = run();
    const double total = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
    sdk::set_network_time_sink(nullptr);
    state.counters[found] = double(count);
    state.counters["overhead_pct"] = 100.0 * (total - double(time.nanoseconds)) / total;
}

}  // namespace sdk_test
