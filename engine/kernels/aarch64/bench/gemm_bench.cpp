// Float32 GEMM and a 3x3 convolution on one thread against OpenBLAS:
// "<case>/baseline" is cblas_sgemm (plain im2col + cblas_sgemm for the
// convolution), the other variants run through the engine's operators.
#include <cblas.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "dnn/handle.h"
#include "engine/operator_registration.h"
#include "kernels/fallback/conv_bias.h"
#include "kernels/fallback/matrix_mul.h"

namespace {

using namespace dnn;

std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

void single_thread_blas() { openblas_set_num_threads(1); }

void sgemm_baseline(benchmark::State& state, int n) {
    single_thread_blas();
    auto a = random_values(size_t(n) * n, 1), b = random_values(size_t(n) * n, 2);
    std::vector<float> c(size_t(n) * n);
    for (auto _ : state) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.f, a.data(), n, b.data(),
                    n, 0.f, c.data(), n);
        benchmark::DoNotOptimize(c.data());
    }
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * n * n * n, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

// Through the MatrixMul operator of the in-place handle (one inline
// dispatcher thread) with the named algorithm.
void sgemm_engine(benchmark::State& state, size_t n) {
    engine::register_dnn_operators();
    auto handle = inplace_cpu_handle(0);
    auto opr = handle->create_operator<MatrixMul>();
    auto* impl = dynamic_cast<fallback::MatrixMulImpl*>(opr.get());
    for (auto* algo : impl->list_algorithms())
        if (std::strcmp(algo->name(), "AARCH64_F32K8X12X1") == 0)
            impl->execution_policy().algo = algo->info().desc;
    auto a = random_values(n * n, 1), b = random_values(n * n, 2);
    std::vector<float> c(n * n);
    TensorLayout L({n, n}, dtype::Float32());
    std::vector<unsigned char> ws(opr->get_workspace_in_bytes(L, L, L));
    for (auto _ : state) {
        opr->exec(TensorRef(a.data(), L), TensorRef(b.data(), L), TensorRef(c.data(), L),
                  Workspace(ws.data(), ws.size()));
        benchmark::DoNotOptimize(c.data());
    }
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * n * n * n, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

constexpr size_t kC = 64, kH = 56, kW = 56, kF = 3;

// im2col (pad 1) then one 64 x 3136 x 576 product.
void conv_baseline(benchmark::State& state) {
    single_thread_blas();
    auto src = random_values(kC * kH * kW, 3), flt = random_values(kC * kC * kF * kF, 4);
    size_t K = kC * kF * kF, N = kH * kW;
    std::vector<float> cols(K * N), dst(kC * N);
    for (auto _ : state) {
        for (size_t c = 0; c < kC; ++c)
            for (size_t r = 0; r < kF; ++r)
                for (size_t s = 0; s < kF; ++s) {
                    float* row = cols.data() + ((c * kF + r) * kF + s) * N;
                    for (size_t y = 0; y < kH; ++y)
                        for (size_t x = 0; x < kW; ++x) {
                            long iy = long(y + r) - 1, ix = long(x + s) - 1;
                            row[y * kW + x] = iy < 0 || ix < 0 || iy >= long(kH) || ix >= long(kW)
                                                      ? 0.f
                                                      : src[(c * kH + iy) * kW + ix];
                        }
                }
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(kC), int(N), int(K), 1.f,
                    flt.data(), int(K), cols.data(), int(N), 0.f, dst.data(), int(N));
        benchmark::DoNotOptimize(dst.data());
    }
}

// Through the ConvBias operator: the heuristic's choice, or a named one.
void conv_engine(benchmark::State& state, const char* algo) {
    engine::register_dnn_operators();
    auto handle = inplace_cpu_handle(0);
    auto opr = handle->create_operator<ConvBias>();
    auto* impl = dynamic_cast<fallback::ConvBiasImpl*>(opr.get());
    opr->param().pad_h = opr->param().pad_w = 1;
    if (algo)
        for (auto* a : impl->list_algorithms())
            if (std::strcmp(a->name(), algo) == 0) impl->execution_policy().algo = a->info().desc;
    TensorLayout src({1, kC, kH, kW}, dtype::Float32()), flt({kC, kC, kF, kF}, dtype::Float32()),
            dst({1, kC, kH, kW}, dtype::Float32()), none;
    auto s = random_values(src.total_nr_elems(), 3), f = random_values(flt.total_nr_elems(), 4);
    std::vector<float> d(dst.total_nr_elems());
    std::vector<unsigned char> ws(opr->get_workspace_in_bytes(src, flt, none, none, dst, nullptr));
    for (auto _ : state) {
        opr->exec(TensorRef(s.data(), src), TensorRef(f.data(), flt), TensorRef(nullptr, none),
                  TensorRef(nullptr, none), TensorRef(d.data(), dst), nullptr,
                  Workspace(ws.data(), ws.size()));
        benchmark::DoNotOptimize(d.data());
    }
}

}  // namespace

BENCHMARK_CAPTURE(sgemm_baseline, b256, 256)->Name("sgemm256/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sgemm_engine, e256, 256)
        ->Name("sgemm256/aarch64_f32k8x12x1")
        ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sgemm_baseline, b512, 512)->Name("sgemm512/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sgemm_engine, e512, 512)
        ->Name("sgemm512/aarch64_f32k8x12x1")
        ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sgemm_baseline, b1024, 1024)->Name("sgemm1024/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sgemm_engine, e1024, 1024)
        ->Name("sgemm1024/aarch64_f32k8x12x1")
        ->Unit(benchmark::kMillisecond);
BENCHMARK(conv_baseline)->Name("conv3x3_56x56x64/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(conv_engine, heuristic, nullptr)
        ->Name("conv3x3_56x56x64/heuristic")
        ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(conv_engine, direct, "F32STRD1")
        ->Name("conv3x3_56x56x64/f32strd1")
        ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
