// One thread. QuantizedS8 MEAN over the last axis of 256 x 4096 through the
// NEON reduce, against the portable reduce and against memcpy of the source
// bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "arm_common/reduce.h"
#include "dnn/handle.h"

namespace {

using dnn::TensorLayout;

constexpr size_t kRows = 256, kCols = 4096;

// Created on the first call and kept until exit, so the raw pointer outlives the operators built
// on it.
dnn::Handle* handle() {
    static std::shared_ptr<dnn::Handle> h = dnn::inplace_cpu_handle(0);
    return h.get();
}

std::vector<int8_t> noise() {
    std::vector<int8_t> v(kRows * kCols);
    std::mt19937 rng(1);
    // Keeps the low eight bits of each draw, so codes span -128..127; the fixed seed gives each
    // variant the same bytes.
    for (auto& x : v) x = static_cast<int8_t>(rng());
    return v;
}

template <class Opr>
void BM_mean(benchmark::State& state) {
    std::vector<int8_t> s = noise(), d(kRows);
    Opr opr(handle());
    opr.param().mode = dnn::param::Reduce::Mode::MEAN;
    opr.param().axis = 1;
    dnn::DType dt = dnn::dtype::QuantizedS8(0.5f);
    // Axis 1 stays in the layout with size 1: 256 x 4096 codes shrink to 256 x 1, which is why d
    // holds kRows elements.
    TensorLayout sl({kRows, kCols}, dt), dl({kRows, 1}, dt);
    std::vector<uint8_t> ws(opr.get_workspace_in_bytes(sl, dl));
    for (auto _ : state) {
        opr.exec({s.data(), sl}, {d.data(), dl}, {ws.data(), ws.size()});
        benchmark::ClobberMemory();
    }
}

void BM_memcpy(benchmark::State& state) {
    // The copy writes the whole 1 MiB, whereas the reduce reads as much but writes 256 bytes.
    std::vector<int8_t> s = noise(), d(s.size());
    for (auto _ : state) {
        std::memcpy(d.data(), s.data(), s.size());
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_mean<dnn::fallback::ReduceImpl>)->Name("mean_qs8_256x4096/baseline");
BENCHMARK(BM_mean<dnn::arm_common::ReduceImpl>)->Name("mean_qs8_256x4096/neon");
BENCHMARK(BM_memcpy)->Name("mean_qs8_256x4096_bytes/baseline");
// The same function as mean_qs8_256x4096/neon, registered again so that the memcpy baseline has a
// partner under its own case name.
BENCHMARK(BM_mean<dnn::arm_common::ReduceImpl>)->Name("mean_qs8_256x4096_bytes/neon");
BENCHMARK_MAIN();
