// Packing of 10,000 random chunk intervals; the baseline is the plain sweep
// that finds the peak of live bytes, which every packing must reach.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "graph/impl/static_mem_alloc.h"

namespace {

struct Iv {
    size_t begin, end, size;
};

// The fixed seed gives the same intervals in every run. About seven in eight last 1 to 8 steps and
// the rest 1 to 200, so an end may pass n; sizes run from 64 bytes to 1 MiB plus 63.
std::vector<Iv> make_intervals(size_t n) {
    std::mt19937_64 rng(42);
    std::vector<Iv> ivs;
    for (size_t i = 0; i < n; ++i) {
        size_t b = rng() % n;
        size_t len = 1 + (rng() % 8 ? rng() % 8 : rng() % 200);
        ivs.push_back({b, b + len, 64 + rng() % (1 << 20)});
    }
    std::sort(ivs.begin(), ivs.end(), [](const Iv& a, const Iv& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    return ivs;
}

// Pairs sort by position, then by signed size, so frees come before allocations at the same point:
// {0, 5, 100} and {5, 9, 50} give running sums 100, 0, 50, 0 and a peak of 100, not 150.
size_t peak_live(const std::vector<Iv>& ivs) {
    std::vector<std::pair<size_t, long long>> ev;
    for (auto& i : ivs) {
        ev.emplace_back(i.begin, static_cast<long long>(i.size));
        ev.emplace_back(i.end, -static_cast<long long>(i.size));
    }
    std::sort(ev.begin(), ev.end());
    long long cur = 0, peak = 0;
    for (auto& e : ev) {
        cur += e.second;
        peak = std::max(peak, cur);
    }
    return static_cast<size_t>(peak);
}

constexpr size_t kN = 10000;

void pack_random(benchmark::State& state) {
    auto ivs = make_intervals(kN);
    // Only the addresses of the elements are passed on, a distinct key for each interval.
    std::vector<size_t> keys(kN);
    size_t tot = 0;
    for (auto _ : state) {
        // A new packer per iteration, so the timing covers construction and every add as well as
        // solve.
        auto packer = engine::IntervalPacker::make_best_fit();
        packer->set_alignment(64);
        for (size_t i = 0; i < kN; ++i)
            packer->add(ivs[i].begin, ivs[i].end, ivs[i].size, &keys[i]);
        packer->solve();
        tot = packer->tot_alloc();
        benchmark::DoNotOptimize(tot);
    }
    size_t peak = peak_live(ivs);
    state.counters["total_MiB"] = tot / 1048576.0;
    state.counters["peak_MiB"] = peak / 1048576.0;
    // 1.0 means the packing needs no more than the peak of the unrounded sizes.
    state.counters["total_over_peak"] = static_cast<double>(tot) / static_cast<double>(peak);
}

void pack_baseline(benchmark::State& state) {
    auto ivs = make_intervals(kN);
    for (auto _ : state)
        benchmark::DoNotOptimize(peak_live(ivs));
}

}  // namespace

BENCHMARK(pack_baseline)->Name("static_mem_pack_10k/baseline");
BENCHMARK(pack_random)->Name("static_mem_pack_10k/best_fit_pushdown");
BENCHMARK_MAIN();
