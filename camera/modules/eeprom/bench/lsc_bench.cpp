// hi1634q lens-shading conversion: eight values per step against the
// per-value loop (the baseline), over the four 221-value channels.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "lsc_convert.h"

namespace {

std::vector<uint8_t> channels() {
    std::vector<uint8_t> src(4 * 442);
    std::mt19937 rng(1);
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    return src;
}

template <void (*F)(const uint8_t*, float*, size_t)>
void run(benchmark::State& state) {
    auto src = channels();
    std::vector<float> out(4 * 221);
    for (auto _ : state) {
        for (int c = 0; c < 4; ++c) F(src.data() + 442 * c, out.data() + 221 * c, 221);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(run<kst_cal::lsc_words_to_float_scalar>)->Name("lsc_convert/baseline");
BENCHMARK(run<kst_cal::lsc_words_to_float>)->Name("lsc_convert/vector");
BENCHMARK_MAIN();
