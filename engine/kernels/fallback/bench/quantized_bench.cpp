// QuantizedS8 ADD and SIGMOID on 1 M contiguous elements through the
// portable mixed-dtype operator on a one-thread CPU handle, against a plain
// loop of the same per-element formula (dequantize, f, requantize halves
// away from zero, clamp, NaN to 0) over the same codes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "dnn/handle.h"
#include "fallback/elemwise_multi_type.h"

namespace {

// Times quantized addition and sigmoid, each once as a plain loop and once through the operator.
// All four benchmarks read the same input codes and overwrite the same output buffer, which is
// built on first use. The operator runs share one setup routine that picks the mode, the number of
// inputs and the output scale.
constexpr size_t kN = 1 << 20;
constexpr float kS0 = 0.05f, kS1 = 0.03f, kSd = 0.04f, kSdSigmoid = 1 / 127.f;

struct Data {
    std::vector<int8_t> a, b, d;
    Data() : a(kN), b(kN), d(kN, 1) {
        for (size_t i = 0; i < kN; ++i) {
            // The cast keeps the low 8 bits; as 37 is odd, every 256 consecutive elements hold
            // each int8 code once.
            a[i] = int8_t(i * 37 + 11);
            b[i] = int8_t(i * 53 + 5);
        }
    }
};

Data& data() {
    static Data d;
    return d;
}

dnn::TensorRef ref(std::vector<int8_t>& v, float scale) {
    return dnn::TensorRef(v.data(), dnn::TensorLayout(dnn::TensorShape{kN}, dnn::dtype::QuantizedS8(scale)));
}

void run_opr(benchmark::State& state, dnn::ElemwiseMultiType::Mode mode, int arity, float sd) {
    static std::shared_ptr<dnn::Handle> handle = dnn::inplace_cpu_handle(0);
    dnn::fallback::ElemwiseMultiTypeImpl opr(handle.get());
    opr.param().mode = mode;
    Data& x = data();
    dnn::TensorNDArray src{ref(x.a, kS0)};
    if (arity == 2) src.push_back(ref(x.b, kS1));
    dnn::TensorRef dst = ref(x.d, sd);
    for (auto _ : state) {
        opr.exec(src, dst);
        benchmark::ClobberMemory();
    }
}

inline int8_t store(float r, float sd) {
    float u = std::round(r / sd);
    // Clamping precedes the integer cast, which is undefined for floats out of range. Both
    // comparisons are false for NaN, so it reaches the test below.
    if (u < -128.f) u = -128.f;
    if (u > 127.f) u = 127.f;
    if (std::isnan(u)) return 0;
    return int8_t(int32_t(u));
}

void BM_add_baseline(benchmark::State& s) {
    Data& x = data();
    for (auto _ : s) {
        for (size_t i = 0; i < kN; ++i)
            x.d[i] = store(std::fma(kS0, float(x.a[i]), kS1 * float(x.b[i])), kSd);
        benchmark::ClobberMemory();
    }
}
void BM_add_portable(benchmark::State& s) { run_opr(s, dnn::ElemwiseMultiType::Mode::QADD, 2, kSd); }

void BM_sigmoid_baseline(benchmark::State& s) {
    Data& x = data();
    for (auto _ : s) {
        for (size_t i = 0; i < kN; ++i) {
            float e = std::exp(-(kS0 * float(x.a[i])));
            // Inputs span -6.4 to 6.35, so the quotient runs from about 0.21 to 126.78 and the
            // codes from 0 to 127.
            x.d[i] = store(1.f / (e + 1.f), kSdSigmoid);
        }
        benchmark::ClobberMemory();
    }
}
void BM_sigmoid_portable(benchmark::State& s) {
    run_opr(s, dnn::ElemwiseMultiType::Mode::QSIGMOID, 1, kSdSigmoid);
}

}  // namespace

BENCHMARK(BM_add_baseline)->Name("qs8_add_1m/baseline");
BENCHMARK(BM_add_portable)->Name("qs8_add_1m/portable");
BENCHMARK(BM_sigmoid_baseline)->Name("qs8_sigmoid_1m/baseline");
BENCHMARK(BM_sigmoid_portable)->Name("qs8_sigmoid_1m/portable");
BENCHMARK_MAIN();
