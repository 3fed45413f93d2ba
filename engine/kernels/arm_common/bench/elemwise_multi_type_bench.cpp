// QuantizedS8 FUSE_MUL_ADD3 (three dense operands), SIGMOID, EXP, TANH and
// RELU, and the binary QuantizedS8 ADD of two vectors and Quantized8Asymm
// FUSE_ADD_RELU with a per-channel operand, on 1 M elements through the
// NEON mixed-dtype operator and through the portable one, against a memcpy
// (the baseline): of the destination's bytes, for the binary cases of as
// many bytes as the kernel reads and writes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "arm_common/elemwise_multi_type.h"
#include "dnn/handle.h"

namespace {

using MMode = dnn::ElemwiseMultiType::Mode;
// Elements here are one byte wide, so this is both an element count and a byte count.
constexpr size_t kN = 1 << 20;

// The odd multipliers make 256 consecutive elements run through all 256 byte values, so the
// kernels meet the whole input range, both signs included. The cast keeps the low 8 bits: a[7] is
// 7 * 37 + 11 = 270, stored as 14.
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

// The scale changes what the bytes stand for, not the bytes: 20 at scale 0.05 is the real value
// 1.0.
dnn::TensorRef ref(std::vector<int8_t>& v, float scale) {
    return dnn::TensorRef(v.data(), dnn::TensorLayout(dnn::TensorShape{kN}, dnn::dtype::QuantizedS8(scale)));
}

// Runs the operator class Opr on the shared vectors, so that both implementations get the same
// input. arity must fit mode, and sd is the scale of the destination. Each instantiation has its
// own static handle; it and the operator are set up before the timed loop.
template <class Opr>
void run_opr(benchmark::State& state, MMode mode, int arity, float sd) {
    static std::shared_ptr<dnn::Handle> handle = dnn::inplace_cpu_handle(0);
    Opr opr(handle.get());
    opr.param().mode = mode;
    Data& x = data();
    // The three scales differ, so raw bytes of a, b and c are not in the same unit: 20 means 1.0
    // in a, 0.6 in b and 0.4 in c.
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
        // Reads kN bytes and writes kN, whatever the arity of the case it is compared with.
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
// At scale 1/127 the byte 127 stands for 1.0, so the sigmoid's range of 0 to 1 fits the
// destination. The tanh cases use the same scale, where -1 to 1 takes -127 to 127.
void BM_sigmoid_portable(benchmark::State& s) { run_opr<Portable>(s, MMode::QSIGMOID, 1, 1 / 127.f); }
void BM_sigmoid_neon(benchmark::State& s) { run_opr<Neon>(s, MMode::QSIGMOID, 1, 1 / 127.f); }
void BM_exp_baseline(benchmark::State& s) { memcpy_baseline(s); }
// The destination reaches 127 * 0.05 = 6.35. Input byte 38 is 1.9 and e^1.9 is about 6.69, so
// inputs from there up have results beyond the range.
void BM_exp_portable(benchmark::State& s) { run_opr<Portable>(s, MMode::QEXP, 1, 0.05f); }
void BM_exp_neon(benchmark::State& s) { run_opr<Neon>(s, MMode::QEXP, 1, 0.05f); }
void BM_tanh_baseline(benchmark::State& s) { memcpy_baseline(s); }
void BM_tanh_portable(benchmark::State& s) { run_opr<Portable>(s, MMode::QTANH, 1, 1 / 127.f); }
void BM_tanh_neon(benchmark::State& s) { run_opr<Neon>(s, MMode::QTANH, 1, 1 / 127.f); }
void BM_relu_baseline(benchmark::State& s) { memcpy_baseline(s); }
// The destination scale differs from the source's 0.05, so positive values need rescaling too:
// byte 20 is 1.0, which is 25 steps of 0.04.
void BM_relu_portable(benchmark::State& s) { run_opr<Portable>(s, MMode::QRELU, 1, 0.04f); }
void BM_relu_neon(benchmark::State& s) { run_opr<Neon>(s, MMode::QRELU, 1, 0.04f); }

// A binary case: two operands of the given shapes (the second broadcast)
// into a destination of the first's shape, 1 M elements.
struct Binary {
    // src and dst are built on the data pointers of these vectors, so the vectors must not be
    // resized afterwards. The cases live in function statics and are passed by reference.
    std::vector<uint8_t> a, b, d;
    dnn::TensorNDArray src;
    dnn::TensorRef dst;
    Binary(const dnn::TensorShape& s0, const dnn::TensorShape& s1, dnn::DType t0, dnn::DType t1,
           dnn::DType td)
            : a(s0.total_nr_elems()), b(s1.total_nr_elems()), d(s0.total_nr_elems(), 1) {
        // Signed types share this byte storage: a stored 200 is read as -56 under QuantizedS8.
        // Each operand is filled over its own element count, which is smaller for the broadcast
        // one.
        for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 37 + 11);
        for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 53 + 5);
        src = {dnn::TensorRef(a.data(), dnn::TensorLayout(s0, t0)),
               dnn::TensorRef(b.data(), dnn::TensorLayout(s1, t1))};
        dst = dnn::TensorRef(d.data(), dnn::TensorLayout(s0, td));
    }
};

// Three different scales, so the sum needs rescaling: bytes 20 and 20 are 1.0 and 0.6, and 1.6 is
// about 26.7 steps of 0.06.
Binary& add_vec_vec() {
    static Binary c({kN}, {kN}, dnn::dtype::QuantizedS8(0.05f), dnn::dtype::QuantizedS8(0.03f),
                    dnn::dtype::QuantizedS8(0.06f));
    return c;
}
// 4 * 64 * 4,096 = 1,048,576 elements, the same as kN, against 64 in the second operand, one per
// channel. The second dtype argument is the zero point: bytes 140 and 120 are (140 - 120) * 0.05 =
// 1.0 and (120 - 100) * 0.03 = 0.6, and the sum 1.6 is 1.6 / 0.04 + 10 = 50 in the destination.
Binary& relu_bcast101() {
    static Binary c({4, 64, 64 * 64}, {1, 64, 1}, dnn::dtype::Quantized8Asymm(0.05f, 120),
                    dnn::dtype::Quantized8Asymm(0.03f, 100), dnn::dtype::Quantized8Asymm(0.04f, 10));
    return c;
}

// Counterpart of run_opr for a prepared case. The case is an argument, so its static is built
// before the function is entered and its fill is not timed.
template <class Opr>
void run_binary(benchmark::State& state, Binary& c, MMode mode) {
    static std::shared_ptr<dnn::Handle> handle = dnn::inplace_cpu_handle(0);
    Opr opr(handle.get());
    opr.param().mode = mode;
    for (auto _ : state) {
        opr.exec(c.src, c.dst);
        benchmark::ClobberMemory();
    }
}

// memcpy of n bytes moves 2 n: half of the bytes the kernel moves.
void memcpy_bytes(benchmark::State& state, size_t n) {
    // n may be at most 2 * kN, the size of both buffers. They are static and filled on creation,
    // so their memory is already written to when the loop starts.
    static std::vector<uint8_t> from(2 * kN, 3), to(2 * kN);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), n);
        benchmark::ClobberMemory();
    }
}

// The kernel reads two vectors and writes one, 3 * kN bytes; a copy of 1.5 * kN = 1,572,864 bytes
// reads and writes the same total.
void BM_add_baseline(benchmark::State& s) { memcpy_bytes(s, 3 * kN / 2); }
void BM_add_portable(benchmark::State& s) { run_binary<Portable>(s, add_vec_vec(), MMode::QADD); }
void BM_add_neon(benchmark::State& s) { run_binary<Neon>(s, add_vec_vec(), MMode::QADD); }
// The 64 bytes of the per-channel operand are left out of the count: the kernel reads about kN and
// writes kN, as this copy does.
void BM_relu101_baseline(benchmark::State& s) { memcpy_bytes(s, kN); }
void BM_relu101_portable(benchmark::State& s) {
    run_binary<Portable>(s, relu_bcast101(), MMode::QFUSE_ADD_RELU);
}
void BM_relu101_neon(benchmark::State& s) { run_binary<Neon>(s, relu_bcast101(), MMode::QFUSE_ADD_RELU); }

}  // namespace

// The part before the slash names the case and the part after it the implementation, so a
// benchmark filter on the prefix selects a case with its baseline.
BENCHMARK(BM_add_baseline)->Name("qs8_add_vec_vec_1m/baseline");
BENCHMARK(BM_add_portable)->Name("qs8_add_vec_vec_1m/portable");
BENCHMARK(BM_add_neon)->Name("qs8_add_vec_vec_1m/neon");
BENCHMARK(BM_relu101_baseline)->Name("qa8_fuse_add_relu_bcast101_1m/baseline");
BENCHMARK(BM_relu101_portable)->Name("qa8_fuse_add_relu_bcast101_1m/portable");
BENCHMARK(BM_relu101_neon)->Name("qa8_fuse_add_relu_bcast101_1m/neon");
BENCHMARK(BM_fma3_baseline)->Name("qs8_fma3_1m/baseline");
BENCHMARK(BM_fma3_portable)->Name("qs8_fma3_1m/portable");
BENCHMARK(BM_fma3_neon)->Name("qs8_fma3_1m/neon");
BENCHMARK(BM_sigmoid_baseline)->Name("qs8_sigmoid_1m/baseline");
BENCHMARK(BM_sigmoid_portable)->Name("qs8_sigmoid_1m/portable");
BENCHMARK(BM_sigmoid_neon)->Name("qs8_sigmoid_1m/neon");
BENCHMARK(BM_exp_baseline)->Name("qs8_exp_1m/baseline");
BENCHMARK(BM_exp_portable)->Name("qs8_exp_1m/portable");
BENCHMARK(BM_exp_neon)->Name("qs8_exp_1m/neon");
BENCHMARK(BM_tanh_baseline)->Name("qs8_tanh_1m/baseline");
BENCHMARK(BM_tanh_portable)->Name("qs8_tanh_1m/portable");
BENCHMARK(BM_tanh_neon)->Name("qs8_tanh_1m/neon");
BENCHMARK(BM_relu_baseline)->Name("qs8_relu_1m/baseline");
BENCHMARK(BM_relu_portable)->Name("qs8_relu_1m/portable");
BENCHMARK(BM_relu_neon)->Name("qs8_relu_1m/neon");
BENCHMARK_MAIN();
