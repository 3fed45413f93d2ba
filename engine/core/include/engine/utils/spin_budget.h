#pragma once
// The number of busy-wait iterations that take about 5 ms on this machine
// (at least 100000); measured once per process on first use.
#include <cstdint>

namespace engine {

uint64_t get_spin_budget();

// The budget from one measurement: `count` empty-loop iterations took
// `elapsed_ms` milliseconds.
uint64_t compute_spin_budget(double elapsed_ms, uint64_t count);

}  // namespace engine
