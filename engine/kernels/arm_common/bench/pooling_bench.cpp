// One thread. 2 x 2 stride-2 max pooling of 1 M elements (4 planes of
// 512 x 512) against memcpy of the same source bytes, Float32 and Int8; the
// Float32 3 x 3 stride-1 maximum with padding 1 and the QuantizedS8 3 x 3
// stride-2 one over 64 planes of 112 x 112 against plain loops of the same
// rule; the portable pooling of each call for comparison.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "arm_common/pooling.h"
#include "dnn/handle.h"
#include "pooling_loops.h"

namespace {

using dnn::TensorLayout;
using Mode = dnn::param::Pooling::Mode;

// 1,048,576 elements: 4 MiB as float, 1 MiB as int8_t, so the two dtypes differ fourfold in bytes
// moved.
constexpr size_t kPlanes = 4, kSide = 512, kElems = kPlanes * kSide * kSide;

// The static shared_ptr keeps the handle alive between benchmarks, so the raw pointer stays valid
// and the operators built here share one handle.
dnn::Handle* handle() {
    static std::shared_ptr<dnn::Handle> h = dnn::inplace_cpu_handle(0);
    return h.get();
}

template <typename T>
std::vector<T> noise(size_t n) {
    std::vector<T> v(n);
    std::mt19937 rng(1);
    // rng() % 255 lies in 0..254, which gives -127..127; -128 does not occur. The conversion to
    // int comes before the subtraction because an unsigned remainder below 127 would wrap. The
    // fixed seed gives the compared variants the same input.
    for (auto& x : v) x = static_cast<T>(int(rng() % 255) - 127);
    return v;
}

template <typename T>
void BM_memcpy(benchmark::State& state) {
    std::vector<T> s = noise<T>(kElems), d(kElems);
    for (auto _ : state) {
        std::memcpy(d.data(), s.data(), kElems * sizeof(T));
        // Makes the compiler assume the destination is read, so it cannot drop the repeated copy.
        benchmark::ClobberMemory();
    }
}

template <typename T, class Opr>
void BM_pool(benchmark::State& state, dnn::DType dt) {
    // A 2 x 2 window at stride 2 halves both sides: 4 x 256 x 256 = 262,144 outputs, a quarter of
    // kElems.
    std::vector<T> s = noise<T>(kElems), d(kElems / 4);
    Opr opr(handle());
    TensorLayout sl({1, kPlanes, kSide, kSide}, dt), dl({1, kPlanes, kSide / 2, kSide / 2}, dt);
    for (auto _ : state) {
        // param() is left untouched, so the operator's defaults must agree with the halved sides
        // in dl.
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

// 3 x 3 windows over 64 planes of 112 x 112.
constexpr size_t kMaps = 64, kMapSide = 112;

struct Window3 {
    size_t S, P, O;
};
// The output side is (side + 2 * P - 3) / S + 1 in integer division. kS1: 111 / 1 + 1 = 112, the
// input side again; kS2: 111 / 2 + 1 = 55 + 1 = 56.
constexpr Window3 kS1{1, 1, kMapSide}, kS2{2, 1, (kMapSide + 2 - 3) / 2 + 1};

template <typename T>
void BM_window_plain(benchmark::State& state, Window3 w) {
    std::vector<T> s = noise<T>(kMaps * kMapSide * kMapSide), d(kMaps * w.O * w.O);
    for (auto _ : state) {
        // The branch not taken is not instantiated; with a plain if, the float case would also
        // have to compile the int8_t call and fail on the pointer types.
        if constexpr (sizeof(T) == 4)
            plain_max_pool_f32(s.data(), d.data(), kMaps, kMapSide, kMapSide, w.O, w.O, 3, w.S,
                               w.P);
        else
            plain_max_pool_s8(s.data(), d.data(), kMaps, kMapSide, kMapSide, w.O, w.O, 3, w.S,
                              w.P);
        benchmark::ClobberMemory();
    }
}

template <typename T, class Opr>
void BM_window(benchmark::State& state, dnn::DType dt, Window3 w) {
    std::vector<T> s = noise<T>(kMaps * kMapSide * kMapSide), d(kMaps * w.O * w.O);
    Opr opr(handle());
    opr.param().mode = Mode::MAX;
    opr.param().window_h = opr.param().window_w = 3;
    opr.param().stride_h = opr.param().stride_w = w.S;
    opr.param().pad_h = opr.param().pad_w = w.P;
    TensorLayout sl({1, kMaps, kMapSide, kMapSide}, dt), dl({1, kMaps, w.O, w.O}, dt);
    // Sized after the parameters are set, so the query and exec work from the same ones, and
    // allocated outside the timed loop.
    std::vector<uint8_t> ws(opr.get_workspace_in_bytes(sl, dl));
    for (auto _ : state) {
        opr.exec({s.data(), sl}, {d.data(), dl}, {ws.data(), ws.size()});
        benchmark::ClobberMemory();
    }
}

void BM_f32_s1_baseline(benchmark::State& s) { BM_window_plain<float>(s, kS1); }
void BM_f32_s1_neon(benchmark::State& s) {
    BM_window<float, dnn::arm_common::PoolingImpl>(s, dnn::dtype::Float32(), kS1);
}
void BM_f32_s1_portable(benchmark::State& s) {
    BM_window<float, dnn::naive::PoolingImpl>(s, dnn::dtype::Float32(), kS1);
}
void BM_qs8_s2_baseline(benchmark::State& s) { BM_window_plain<int8_t>(s, kS2); }
void BM_qs8_s2_neon(benchmark::State& s) {
    // Source and destination share the scale 0.5, so the largest stored code is already the
    // result, and the plain int8_t loop, which knows no scale, does comparable work.
    BM_window<int8_t, dnn::arm_common::PoolingImpl>(s, dnn::dtype::QuantizedS8(0.5f), kS2);
}
void BM_qs8_s2_portable(benchmark::State& s) {
    BM_window<int8_t, dnn::naive::PoolingImpl>(s, dnn::dtype::QuantizedS8(0.5f), kS2);
}

}  // namespace

// The text before the slash names the case and the text after it the variant; keep the case text
// identical within a group so that results can be paired.
BENCHMARK(BM_f32_baseline)->Name("maxpool2x2_f32_1M/baseline");
BENCHMARK(BM_f32_neon)->Name("maxpool2x2_f32_1M/neon");
BENCHMARK(BM_f32_portable)->Name("maxpool2x2_f32_1M/portable");
BENCHMARK(BM_s8_baseline)->Name("maxpool2x2_s8_1M/baseline");
BENCHMARK(BM_s8_neon)->Name("maxpool2x2_s8_1M/neon");
BENCHMARK(BM_s8_portable)->Name("maxpool2x2_s8_1M/portable");
BENCHMARK(BM_f32_s1_baseline)->Name("maxpool3x3s1p1_f32_64x112x112/baseline");
BENCHMARK(BM_f32_s1_neon)->Name("maxpool3x3s1p1_f32_64x112x112/neon");
BENCHMARK(BM_f32_s1_portable)->Name("maxpool3x3s1p1_f32_64x112x112/portable");
BENCHMARK(BM_qs8_s2_baseline)->Name("maxpool3x3s2p1_qs8_64x112x112/baseline");
BENCHMARK(BM_qs8_s2_neon)->Name("maxpool3x3s2p1_qs8_64x112x112/neon");
BENCHMARK(BM_qs8_s2_portable)->Name("maxpool3x3s2p1_qs8_64x112x112/portable");
BENCHMARK_MAIN();
