// Relayout transpositions against memcpy of the same bytes and, for the
// 2-D case, the OpenCV transpose.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "dnn/handle.h"
#include "fallback/relayout.h"

namespace {

// Times transpositions of 4 MiB of floats. The relayout cases describe the source by permuted
// strides and the destination as contiguous, so copying between the two layouts performs the
// transpose. Both fetch the operator here, from one handle kept for the whole run.
dnn::RelayoutForward& opr() {
    // The comma expression registers the creator once, before the handle below is asked for its
    // operator.
    static bool once = (dnn::fallback::register_relayout_creator(), true);
    (void)once;
    static std::shared_ptr<dnn::Handle> h = dnn::inplace_cpu_handle(1);
    return *dynamic_cast<dnn::RelayoutForward*>(h->relayout_opr());
}

// Equals both 4 * 64 * 64 * 64 and 1024 * 1024, so every case moves the same number of bytes.
constexpr size_t kElems = 1 << 20;

void transpose4d_baseline(benchmark::State& st) {
    std::vector<float> a(kElems, 1.f), b(kElems);
    for (auto _ : st) {
        std::memcpy(b.data(), a.data(), kElems * sizeof(float));
        benchmark::DoNotOptimize(b.data());
    }
}

// (4, 64, 64, 64) float NCHW read as NHWC
void transpose4d_relayout(benchmark::State& st) {
    std::vector<float> a(kElems, 1.f), b(kElems);
    dnn::DType f32 = dnn::dtype::Float32();
    // Strides count elements: index (1, 2, 3, 4) reads 262144 + 2 * 64 + 3 + 4 * 4096 = 278659.
    dnn::TensorLayout src({4, 64, 64, 64}, {64 * 64 * 64, 64, 1, 64 * 64}, f32);
    dnn::TensorLayout dst({4, 64, 64, 64}, f32);
    for (auto _ : st) {
        opr().exec({a.data(), src}, {b.data(), dst}, nullptr);
        benchmark::DoNotOptimize(b.data());
    }
}

void transpose2d_baseline(benchmark::State& st) {
    std::vector<float> a(kElems, 1.f), b(kElems);
    for (auto _ : st) {
        std::memcpy(b.data(), a.data(), kElems * sizeof(float));
        benchmark::DoNotOptimize(b.data());
    }
}

void transpose2d_relayout(benchmark::State& st) {
    std::vector<float> a(kElems, 1.f), b(kElems);
    dnn::DType f32 = dnn::dtype::Float32();
    // Row and column strides are swapped: index (2, 3) reads element 2 + 3 * 1024 = 3074 and lands
    // at 2 * 1024 + 3 = 2051.
    dnn::TensorLayout src({1024, 1024}, {1, 1024}, f32);
    dnn::TensorLayout dst({1024, 1024}, f32);
    for (auto _ : st) {
        opr().exec({a.data(), src}, {b.data(), dst}, nullptr);
        benchmark::DoNotOptimize(b.data());
    }
}

void transpose2d_opencv(benchmark::State& st) {
    // Keeps OpenCV from splitting the transpose over its thread pool.
    cv::setNumThreads(1);
    // b already has the result's size and type, so the timed call reuses its buffer instead of
    // allocating.
    cv::Mat a(1024, 1024, CV_32F, cv::Scalar(1)), b(1024, 1024, CV_32F);
    for (auto _ : st) {
        cv::transpose(a, b);
        benchmark::DoNotOptimize(b.data);
    }
}

}  // namespace

BENCHMARK(transpose4d_baseline)->Name("transpose4d/baseline");
BENCHMARK(transpose4d_relayout)->Name("transpose4d/relayout");
BENCHMARK(transpose2d_baseline)->Name("transpose2d/baseline");
BENCHMARK(transpose2d_relayout)->Name("transpose2d/relayout");
BENCHMARK(transpose2d_opencv)->Name("transpose2d/opencv");
BENCHMARK_MAIN();
