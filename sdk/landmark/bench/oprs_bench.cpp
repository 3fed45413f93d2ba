// The SDK operator kernels against plain scalar loops of the same rules
// (the baselines, kept from vectorising so that they stay the scalar form):
// "Xor", "shr" and "hardtanh" on 64 Ki elements, "FC" 1 x 1024 -> 256 and
// "pool2x2_avg" on 1 x 64 x 112 x 112.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "sdk/oprs/kernels.h"

namespace {

using namespace sdk::oprs;

// The fixed seed makes each call with the same type and size return the same data, so the baseline
// and the kernel of a pair work on identical input. The cast keeps the low bits of each 32-bit
// draw, so int8_t covers its whole range: a low byte of 0xFF becomes -1.
template <typename T>
std::vector<T> noise(size_t n) {
    std::mt19937 rng(7);
    std::vector<T> v(n);
    for (T& x : v) x = static_cast<T>(rng());
    return v;
}

constexpr size_t kCount = 64 * 1024;

// A GCC function attribute, so the rest of the file keeps the build's own optimisation flags.
#define SCALAR __attribute__((optimize("no-tree-vectorize")))

// With k = 0x80 the flipped top bit equals subtracting 128: 0 becomes -128 and 200 becomes 72.
SCALAR void xor_scalar(const uint8_t* in, int8_t* out, size_t n, uint8_t k) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<int8_t>(in[i] ^ k);
}

// The clamp has to come before the narrowing cast, which would otherwise wrap. With s = 9, 100000
// >> 9 is 195 and saturates to 127; the shift rounds down, so -1 stays -1.
SCALAR void shr_scalar(const int32_t* in, int8_t* out, size_t n, int32_t s) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<int8_t>(std::min(127, std::max(-128, in[i] >> s)));
}

SCALAR void hardtanh_scalar(const int8_t* in, int8_t* out, size_t n, int8_t lo, int8_t hi) {
    for (size_t i = 0; i < n; ++i) out[i] = std::min(hi, std::max(lo, in[i]));
}

// An odd last row or column is dropped: h = 5 gives oh = 2 and row 4 is never read.
SCALAR void pool_scalar(const int8_t* in, int8_t* out, size_t planes, size_t h, size_t w) {
    const size_t oh = h / 2, ow = w / 2;
    for (size_t p = 0; p < planes; ++p)
        for (size_t y = 0; y < oh; ++y)
            for (size_t x = 0; x < ow; ++x) {
                const int8_t* r0 = in + (p * h + 2 * y) * w + 2 * x;
                const int8_t* r1 = r0 + w;
                // Adding 2 before the shift rounds to nearest with halves going up: a sum of 6
                // gives 2, a sum of -6 gives -1. The result always fits int8_t, as the extreme
                // sums 508 and -512 give 127 and -128.
                out[(p * oh + y) * ow + x] =
                        static_cast<int8_t>((int32_t(r0[0]) + r0[1] + r1[0] + r1[1] + 2) >> 2);
            }
}

// Weights are stored input by input, so y[j] is the dot product of x with column j, read at a
// stride of out.
SCALAR void fc_scalar(const int8_t* x, int32_t* y, size_t in, size_t out, const int8_t* w) {
    const size_t blocks = out / 8 * 8, groups = in / 4 * 4;
    for (size_t j = 0; j < out; ++j) {
        int32_t acc = 0;
        size_t k = 0;
        // Columns from blocks onward skip this loop and take the 32-bit path below for all inputs.
        for (; j < blocks && k < groups; k += 4) {
            int32_t g = 0;
            for (size_t q = k; q < k + 4; ++q) g += int32_t(x[q]) * w[q * out + j];
            // Each sum of four products wraps to 16 bits before it is added. Four times 127 * 127
            // is 64516, which becomes -1020 here but stays 64516 in a leftover column, so
            // regrouping the inputs can change results.
            acc += static_cast<int16_t>(g);
        }
        for (; k < in; ++k) acc += int32_t(x[k]) * w[k * out + j];
        y[j] = acc;
    }
}

void BM_xor_baseline(benchmark::State& state) {
    auto in = noise<uint8_t>(kCount);
    std::vector<int8_t> out(kCount);
    for (auto _ : state) {
        xor_scalar(in.data(), out.data(), kCount, 0x80);
        benchmark::DoNotOptimize(out.data());
    }
}
void BM_xor(benchmark::State& state) {
    auto in = noise<uint8_t>(kCount);
    std::vector<int8_t> out(kCount);
    for (auto _ : state) {
        xor_kernel(in.data(), out.data(), kCount, 0x80);
        benchmark::DoNotOptimize(out.data());
    }
}
// The noise spans all of int32_t, and only inputs from -65536 to 65535 stay unclamped after a
// shift by 9, about 1 in 32768.
void BM_shr_baseline(benchmark::State& state) {
    auto in = noise<int32_t>(kCount);
    std::vector<int8_t> out(kCount);
    for (auto _ : state) {
        shr_scalar(in.data(), out.data(), kCount, 9);
        benchmark::DoNotOptimize(out.data());
    }
}
void BM_shr(benchmark::State& state) {
    auto in = noise<int32_t>(kCount);
    std::vector<int8_t> out(kCount);
    for (auto _ : state) {
        shr_kernel(in.data(), out.data(), kCount, 9);
        benchmark::DoNotOptimize(out.data());
    }
}
void BM_hardtanh_baseline(benchmark::State& state) {
    auto in = noise<int8_t>(kCount);
    std::vector<int8_t> out(kCount);
    for (auto _ : state) {
        hardtanh_scalar(in.data(), out.data(), kCount, -64, 63);
        benchmark::DoNotOptimize(out.data());
    }
}
void BM_hardtanh(benchmark::State& state) {
    auto in = noise<int8_t>(kCount);
    std::vector<int8_t> out(kCount);
    for (auto _ : state) {
        hardtanh_kernel(in.data(), out.data(), kCount, -64, 63);
        benchmark::DoNotOptimize(out.data());
    }
}

// kSide must stay even, or the output size computed as a quarter of the input no longer matches (h
// / 2) * (w / 2) per plane.
constexpr size_t kPlanes = 64, kSide = 112;

void BM_pool_baseline(benchmark::State& state) {
    auto in = noise<int8_t>(kPlanes * kSide * kSide);
    std::vector<int8_t> out(kPlanes * kSide * kSide / 4);
    for (auto _ : state) {
        pool_scalar(in.data(), out.data(), kPlanes, kSide, kSide);
        benchmark::DoNotOptimize(out.data());
    }
}
void BM_pool(benchmark::State& state) {
    auto in = noise<int8_t>(kPlanes * kSide * kSide);
    std::vector<int8_t> out(kPlanes * kSide * kSide / 4);
    for (auto _ : state) {
        avg_pool2x2_kernel(in.data(), out.data(), kPlanes, kSide, kSide);
        benchmark::DoNotOptimize(out.data());
    }
}

// kIn is a multiple of 4 and kOut of 8, so fc_scalar runs entirely in its 16-bit groups and its
// tail loop is never timed.
constexpr size_t kIn = 1024, kOut = 256;

void BM_fc_baseline(benchmark::State& state) {
    auto x = noise<int8_t>(kIn);
    auto w = noise<int8_t>(kIn * kOut);
    std::vector<int32_t> y(kOut);
    for (auto _ : state) {
        fc_scalar(x.data(), y.data(), kIn, kOut, w.data());
        benchmark::DoNotOptimize(y.data());
    }
}
void BM_fc(benchmark::State& state) {
    auto x = noise<int8_t>(kIn);
    auto w = noise<int8_t>(kIn * kOut);
    std::vector<int32_t> y(kOut);
    for (auto _ : state) {
        fc_kernel(x.data(), y.data(), 1, kIn, kOut, w.data());
        benchmark::DoNotOptimize(y.data());
    }
}

}  // namespace

// The sizes in these names are plain text and must be changed along with the constants.
BENCHMARK(BM_xor_baseline)->Name("xor_64k/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_xor)->Name("xor_64k/kernel")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_shr_baseline)->Name("shr_64k/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_shr)->Name("shr_64k/kernel")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_hardtanh_baseline)->Name("hardtanh_64k/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_hardtanh)->Name("hardtanh_64k/kernel")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_pool_baseline)->Name("pool2x2_avg_64x112x112/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_pool)->Name("pool2x2_avg_64x112x112/kernel")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_fc_baseline)->Name("fc_1024x256/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_fc)->Name("fc_1024x256/kernel")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
