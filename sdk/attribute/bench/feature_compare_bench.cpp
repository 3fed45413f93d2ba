// All-against-all feature scores, 1000 x 1000 features of 128 values: the
// comparator's engine graph (two row norms, the product with the second
// operand transposed, the logistic) and that graph after the unscrambling
// the feature context does, against "compare_many/baseline", a plain loop
// over one-thread cblas_sgemm (|a|^2 + |b|^2 - 2 a.b, then the logistic).
// The graph computes on one worker thread of its comp node while the
// caller waits: give the process two cores or more (on one, the waiting
// caller takes turns with the worker).
#include <cblas.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "sdk/attribute/feature_context.h"
#include "sdk/attribute/l2_sigmoid.h"
#include "sdk/attribute/scrambler.h"
#include "sdk/entry.h"

namespace {

constexpr size_t kM = 1000, kN = 1000, kDim = 128;
constexpr float kSlope = 0.01f, kBias = -2.f;

std::vector<std::vector<float>> features(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.f, 1.f);
    std::vector<std::vector<float>> v(n, std::vector<float>(kDim));
    for (auto& f : v)
        for (float& x : f) x = d(rng);
    return v;
}

void baseline(benchmark::State& state) {
    openblas_set_num_threads(1);
    const auto a = features(kM, 1), b = features(kN, 2);
    std::vector<float> pa(kM * kDim), pb(kN * kDim), na(kM), nb(kN), out(kM * kN);
    for (auto _ : state) {
        for (size_t i = 0; i < kM; ++i) std::memcpy(&pa[i * kDim], a[i].data(), kDim * 4);
        for (size_t j = 0; j < kN; ++j) std::memcpy(&pb[j * kDim], b[j].data(), kDim * 4);
        for (size_t i = 0; i < kM; ++i) {
            float s = 0.f;
            for (size_t k = 0; k < kDim; ++k) s += pa[i * kDim + k] * pa[i * kDim + k];
            na[i] = s;
        }
        for (size_t j = 0; j < kN; ++j) {
            float s = 0.f;
            for (size_t k = 0; k < kDim; ++k) s += pb[j * kDim + k] * pb[j * kDim + k];
            nb[j] = s;
        }
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(kM), int(kN), int(kDim), 1.f,
                    pa.data(), int(kDim), pb.data(), int(kDim), 0.f, out.data(), int(kN));
        for (size_t i = 0; i < kM; ++i)
            for (size_t j = 0; j < kN; ++j) {
                const float d = na[i] + nb[j] - 2.f * out[i * kN + j];
                out[i * kN + j] = 100.f / (1.f + std::exp(kSlope * d + kBias));
            }
        benchmark::DoNotOptimize(out.data());
    }
}

void engine_graph(benchmark::State& state) {
    sdk::start_engine();
    const auto a = features(kM, 1), b = features(kN, 2);
    sdk::L2Sigmoid c(kSlope, kBias, 0);
    c.compare_many(a, b);  // builds the graph
    for (auto _ : state) benchmark::DoNotOptimize(c.compare_many(a, b).data());
}

// As the feature context reads scrambled features: one keystream, each
// feature XORed back into values, then the graph.
void context_steps(benchmark::State& state) {
    sdk::start_engine();
    auto scrambled = [](std::vector<std::vector<float>>& v) {
        std::vector<FeatureData> out;
        for (auto& f : v) {
            sdk::scramble_feature(reinterpret_cast<uint8_t*>(f.data()), kDim * 4);
            out.push_back({reinterpret_cast<const uint8_t*>(f.data()), kDim * 4});
        }
        return out;
    };
    auto va = features(kM, 1), vb = features(kN, 2);
    const std::vector<FeatureData> a = scrambled(va), b = scrambled(vb);
    sdk::L2Sigmoid c(kSlope, kBias, 0);
    c.compare_many(features(1, 0), features(1, 0));
    for (auto _ : state) {
        const std::vector<uint8_t> ks = sdk::feature_keystream(kDim * 4);
        benchmark::DoNotOptimize(
                c.compare_many(sdk::unscramble_features(a.data(), kM, kDim * 4, ks),
                               sdk::unscramble_features(b.data(), kN, kDim * 4, ks))
                        .data());
    }
}

}  // namespace

BENCHMARK(baseline)->Name("compare_many/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(engine_graph)->Name("compare_many/engine")->Unit(benchmark::kMillisecond);
BENCHMARK(context_steps)->Name("compare_many/unscrambled_engine")->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
