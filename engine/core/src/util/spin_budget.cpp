#include "engine/utils/spin_budget.h"

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "engine/error.h"
#include "engine/utils/timer.h"

namespace engine {

namespace {

constexpr uint64_t kMinBudget = 100000;
constexpr uint64_t kMaxMeasureCount = uint64_t(1) << 24;
constexpr double kBudgetMs = 5;

std::atomic<uint64_t> g_spin_budget{0};

struct Measurement {
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    double elapsed_ms = 0;  // written by the measuring thread before it ends
    uint64_t count = 0;
};

void measure_loop(Measurement* m) {
    Timer::TimeSpec t0 = Timer::now();
    uint64_t cnt = 0;
    while (!m->stop.load(std::memory_order_relaxed) && cnt < kMaxMeasureCount) ++cnt;
    Timer::TimeSpec t1 = Timer::now();
    m->elapsed_ms = (static_cast<double>(t1.sec - t0.sec) +
                     static_cast<double>(t1.nsec - t0.nsec) * 1e-9) *
                    1000;
    m->count = cnt;
}

// Runs on its own thread: nothing may escape it. A failed clock read leaves
// elapsed_ms at 0, which gives the floor.
void measure(Measurement* m) {
    m->running.store(true, std::memory_order_release);
    try {
        measure_loop(m);
    } catch (...) {
        m->elapsed_ms = 0;
    }
}

}  // namespace

uint64_t compute_spin_budget(double elapsed_ms, uint64_t count) {
    // A zero or negative clock step would divide by zero: take the floor.
    if (!(elapsed_ms > 0)) return kMinBudget;
    double budget = kBudgetMs / elapsed_ms * static_cast<double>(count);
    if (!(budget > static_cast<double>(kMinBudget))) return kMinBudget;
    if (budget >= 18446744073709551615.0) return ~uint64_t(0);
    return static_cast<uint64_t>(budget);
}

uint64_t get_spin_budget() {
    uint64_t v = g_spin_budget.load(std::memory_order_acquire);
    if (v) return v;
    Measurement m;
    std::thread th;
    try {
        th = std::thread(measure, &m);
    } catch (const std::system_error& e) {
        engine_throw("thread constructor failed: %s", e.code().message().c_str());
    }
    while (!m.running.load(std::memory_order_acquire)) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::nanoseconds(5000000));
    m.stop.store(true, std::memory_order_relaxed);
    th.join();
    v = compute_spin_budget(m.elapsed_ms, m.count);
    g_spin_budget.store(v, std::memory_order_release);
    return v;
}

}  // namespace engine
