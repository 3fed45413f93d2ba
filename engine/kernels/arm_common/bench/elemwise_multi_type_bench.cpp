// QuantizedS8 FUSE_MUL_ADD3 (three dense operands), SIGMOID and RELU on 1 M
// elements through the NEON mixed-dtype operator and through the portable
// one, against a memcpy of the destination's bytes (the baseline).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "arm_common/elemwise_multi_type.h"
#include "dnn/handle.h"

namespace {

using MMode = dnn::ElemwiseMultiType::Mode;
constexpr size_t kN = 1 << 20;

struct Data {
    std::vector<int8_t> a, b, c, d;
    Data() : a(kN), b(kN), c(kN), d(kN, 1) {
        for (size_t i = 0; i < kN; ++i) {
            a[i] = int8_t(i * 37 + 11);
            b[i] = int8_t(i * 53 + 5);
            c[i] = int8_t(i * 29 + 3);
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

template <class Opr>
void run_opr(benchmark::State& state, MMode mode, int arity, float sd) {
    static std::shared_ptr<dnn::Handle> handle = dnn::inplace_cpu_handle(0);
    Opr opr(handle.get());
    opr.param().mode = mode;
    Data& x = data();
    dnn::TensorNDArray src{ref(x.a, 0.05f)};
    if (arity > 1) src.push_back(ref(x.b, 0.03f));
    if (arity > 2) src.push_back(ref(x.c, 0.02f));
    dnn::TensorRef dst = ref(x.d, sd);
    for (auto _ : state) {
        opr.exec(src, dst);
        benchmark::ClobberMemory();
    }
}

void memcpy_baseline(benchmark::State& state) {
    Data& x = data();
    for (auto _ : state) {
        std::memcpy(x.d.data(), x.a.data(), kN);
        benchmark::ClobberMemory();
    }
}

using Neon = dnn::arm_common::ElemwiseMultiTypeImpl;
using Portable = dnn::fallback::ElemwiseMultiTypeImpl;

void BM_fma3_baseline(benchmark::State& s) { memcpy_baseline(s); }
void BM_fma3_portable(benchmark::State& s) { run_opr<Portable>(s, MMode::QFUSE_MUL_ADD3, 3, 0.1f); }
void BM_fma3_neon(benchmark::State& s) { run_opr<Neon>(s, MMode::QFUSE_MUL_ADD3, 3, 0.1f); }
void BM_sigmoid_baseline(benchmark::State& s) { memcpy_baseline(s); }
void BM_sigmoid_portable(benchmark::State& s) { run_opr<Portable>(s, MMode::QSIGMOID, 1, 1 / 127.f); }
void BM_sigmoid_neon(benchmark::State& s) { run_opr<Neon>(s, MMode::QSIGMOID, 1, 1 / 127.f); }
void BM_relu_baseline(benchmark::State& s) { memcpy_baseline(s); }
void BM_relu_portable(benchmark::State& s) { run_opr<Portable>(s, MMode::QRELU, 1, 0.04f); }
void BM_relu_neon(benchmark::State& s) { run_opr<Neon>(s, MMode::QRELU, 1, 0.04f); }

}  // namespace

BENCHMARK(BM_fma3_baseline)->Name("qs8_fma3_1m/baseline");
BENCHMARK(BM_fma3_portable)->Name("qs8_fma3_1m/portable");
BENCHMARK(BM_fma3_neon)->Name("qs8_fma3_1m/neon");
BENCHMARK(BM_sigmoid_baseline)->Name("qs8_sigmoid_1m/baseline");
BENCHMARK(BM_sigmoid_portable)->Name("qs8_sigmoid_1m/portable");
BENCHMARK(BM_sigmoid_neon)->Name("qs8_sigmoid_1m/neon");
BENCHMARK(BM_relu_baseline)->Name("qs8_relu_1m/baseline");
BENCHMARK(BM_relu_portable)->Name("qs8_relu_1m/portable");
BENCHMARK(BM_relu_neon)->Name("qs8_relu_1m/neon");
BENCHMARK_MAIN();
