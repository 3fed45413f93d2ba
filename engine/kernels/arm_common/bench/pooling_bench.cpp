// 2 x 2 stride-2 max pooling of 1 M elements (4 planes of 512 x 512) on one
// thread against memcpy of the same source bytes, Float32 and Int8; the
// portable pooling of the same call for comparison.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "arm_common/pooling.h"
#include "dnn/handle.h"

namespace {

using dnn::TensorLayout;

constexpr size_t kPlanes = 4, kSide = 512, kElems = kPlanes * kSide * kSide;

dnn::Handle* handle() {
    static std::shared_ptr<dnn::Handle> h = dnn::inplace_cpu_handle(0);
    return h.get();
}

template <typename T>
std::vector<T> noise() {
    std::vector<T> v(kElems);
    std::mt19937 rng(1);
    for (auto& x : v) x = static_cast<T>(int(rng() % 255) - 127);
    return v;
}

template <typename T>
void BM_memcpy(benchmark::State& state) {
    std::vector<T> s = noise<T>(), d(kElems);
    for (auto _ : state) {
        std::memcpy(d.data(), s.data(), kElems * sizeof(T));
        benchmark::ClobberMemory();
    }
}

template <typename T, class Opr>
void BM_pool(benchmark::State& state, dnn::DType dt) {
    std::vector<T> s = noise<T>(), d(kElems / 4);
    Opr opr(handle());
    TensorLayout sl({1, kPlanes, kSide, kSide}, dt), dl({1, kPlanes, kSide / 2, kSide / 2}, dt);
    for (auto _ : state) {
        opr.exec({s.data(), sl}, {d.data(), dl}, {});
        benchmark::ClobberMemory();
    }
}

void BM_f32_baseline(benchmark::State& s) { BM_memcpy<float>(s); }
void BM_f32_neon(benchmark::State& s) {
    BM_pool<float, dnn::arm_common::PoolingImpl>(s, dnn::dtype::Float32());
}
void BM_f32_portable(benchmark::State& s) {
    BM_pool<float, dnn::naive::PoolingImpl>(s, dnn::dtype::Float32());
}
void BM_s8_baseline(benchmark::State& s) { BM_memcpy<int8_t>(s); }
void BM_s8_neon(benchmark::State& s) {
    BM_pool<int8_t, dnn::arm_common::PoolingImpl>(s, dnn::dtype::Int8());
}
void BM_s8_portable(benchmark::State& s) {
    BM_pool<int8_t, dnn::naive::PoolingImpl>(s, dnn::dtype::Int8());
}

}  // namespace

BENCHMARK(BM_f32_baseline)->Name("maxpool2x2_f32_1M/baseline");
BENCHMARK(BM_f32_neon)->Name("maxpool2x2_f32_1M/neon");
BENCHMARK(BM_f32_portable)->Name("maxpool2x2_f32_1M/portable");
BENCHMARK(BM_s8_baseline)->Name("maxpool2x2_s8_1M/baseline");
BENCHMARK(BM_s8_neon)->Name("maxpool2x2_s8_1M/neon");
BENCHMARK(BM_s8_portable)->Name("maxpool2x2_s8_1M/portable");
BENCHMARK_MAIN();
