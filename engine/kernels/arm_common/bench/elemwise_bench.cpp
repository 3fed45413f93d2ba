// Dense Float32 ADD, MUL and FUSE_MUL_ADD3 on 1 M elements through the NEON
// elementwise operator, against a memcpy of the destination's bytes (the
// baseline) and against plain loops the compiler vectorises; ADD also on 64
// and 1,024 elements, where the cost of a call shows.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "arm_common/elemwise.h"
#include "dnn/handle.h"
#include "plain_loops.h"

namespace {

// 2^20 = 1,048,576 floats, 4 MiB a vector. It is the length of the four vectors in Data, so an n
// handed to ref, run_opr or memcpy_baseline must not exceed it.
constexpr size_t kN = 1 << 20;

// Constant operands: an ADD stores 1.25 and a MUL -0.375, so no denormal value can slow the
// arithmetic. Filling d as well writes to its pages before a loop is timed.
struct Data {
    std::vector<float> a, b, c, d;
    Data() : a(kN, 1.5f), b(kN, -0.25f), c(kN, 2.0f), d(kN) {}
};

// Built at the first call and then shared by the benchmarks. Callers fetch it ahead of the timed
// loop, which keeps the fill out of the measurement.
Data& data() {
    static Data d;
    return d;
}

// Points at the first n floats of v without checking n against its size; v must stay alive and
// unresized while the tensor is in use.
dnn::TensorRef ref(std::vector<float>& v, size_t n = kN) {
    return dnn::TensorRef(v.data(), dnn::TensorLayout(dnn::TensorShape{n}, dnn::dtype::Float32()));
}

// arity has to fit mode, since c is passed for 3 alone. The handle is made once and the operator
// once per run, both outside the loop, so the time is that of exec.
void run_opr(benchmark::State& state, dnn::Elemwise::Mode mode, int arity, size_t n = kN) {
    static std::shared_ptr<dnn::Handle> handle = dnn::inplace_cpu_handle(0);
    dnn::arm_common::ElemwiseImpl opr(handle.get());
    opr.param().mode = mode;
    Data& x = data();
    dnn::TensorNDArray src{ref(x.a, n), ref(x.b, n)};
    if (arity == 3) src.push_back(ref(x.c, n));
    dnn::TensorRef dst = ref(x.d, n);
    for (auto _ : state) {
        opr.exec(src, dst);
        // Makes the compiler assume the stored results are read, so the writes to d cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
}

void memcpy_baseline(benchmark::State& state, size_t n = kN) {
    Data& x = data();
    for (auto _ : state) {
        // n counts floats: 64 elements copy 256 bytes, 1,024 copy 4 KiB.
        std::memcpy(x.d.data(), x.a.data(), n * sizeof(float));
        benchmark::ClobberMemory();
    }
}

void BM_add_baseline(benchmark::State& s) { memcpy_baseline(s); }
void BM_add_plain(benchmark::State& s) {
    Data& x = data();
    for (auto _ : s) {
        plain_add(x.a.data(), x.b.data(), x.d.data(), kN);
        benchmark::ClobberMemory();
    }
}
void BM_add_neon(benchmark::State& s) { run_opr(s, dnn::Elemwise::Mode::ADD, 2); }

void BM_mul_baseline(benchmark::State& s) { memcpy_baseline(s); }
void BM_mul_plain(benchmark::State& s) {
    Data& x = data();
    for (auto _ : s) {
        plain_mul(x.a.data(), x.b.data(), x.d.data(), kN);
        benchmark::ClobberMemory();
    }
}
void BM_mul_neon(benchmark::State& s) { run_opr(s, dnn::Elemwise::Mode::MUL, 2); }

void BM_fma3_baseline(benchmark::State& s) { memcpy_baseline(s); }
void BM_fma3_plain(benchmark::State& s) {
    Data& x = data();
    for (auto _ : s) {
        plain_fma(x.a.data(), x.b.data(), x.c.data(), x.d.data(), kN);
        benchmark::ClobberMemory();
    }
}
void BM_fma3_neon(benchmark::State& s) { run_opr(s, dnn::Elemwise::Mode::FUSE_MUL_ADD3, 3); }

// 64 and 1,024 elements: what one call costs besides the kernel
void BM_add_64_baseline(benchmark::State& s) { memcpy_baseline(s, 64); }
// Works on the first 256 bytes of the same large vectors.
void BM_add_64_neon(benchmark::State& s) { run_opr(s, dnn::Elemwise::Mode::ADD, 2, 64); }
void BM_add_1k_baseline(benchmark::State& s) { memcpy_baseline(s, 1024); }
void BM_add_1k_neon(benchmark::State& s) { run_opr(s, dnn::Elemwise::Mode::ADD, 2, 1024); }

}  // namespace

BENCHMARK(BM_add_baseline)->Name("add_f32_1m/baseline");
BENCHMARK(BM_add_plain)->Name("add_f32_1m/plain_loop");
BENCHMARK(BM_add_neon)->Name("add_f32_1m/neon");
BENCHMARK(BM_mul_baseline)->Name("mul_f32_1m/baseline");
BENCHMARK(BM_mul_plain)->Name("mul_f32_1m/plain_loop");
BENCHMARK(BM_mul_neon)->Name("mul_f32_1m/neon");
BENCHMARK(BM_fma3_baseline)->Name("fma3_f32_1m/baseline");
BENCHMARK(BM_fma3_plain)->Name("fma3_f32_1m/plain_loop");
BENCHMARK(BM_fma3_neon)->Name("fma3_f32_1m/neon");
BENCHMARK(BM_add_64_baseline)->Name("add_f32_64/baseline");
BENCHMARK(BM_add_64_neon)->Name("add_f32_64/neon");
BENCHMARK(BM_add_1k_baseline)->Name("add_f32_1k/baseline");
BENCHMARK(BM_add_1k_neon)->Name("add_f32_1k/neon");
BENCHMARK_MAIN();
