// Float32 GEMM and a 3x3 convolution on one thread against OpenBLAS:
// "<case>/baseline" is cblas_sgemm (plain im2col + cblas_sgemm for the
// convolution), the other variants run through the engine's operators.
// The "gemm<M>x<K>x<N>" cases put S8MATMUL's product (both packs and the
// requantizing kernel, with and without dot product) beside the float32
// 8x12 product (both packs and its kernel) and cblas_sgemm.
#include <cblas.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "aarch64/f32_8x12.h"
#include "aarch64/int8_gemm.h"
#include "dnn/handle.h"
#include "engine/operator_registration.h"
#include "kernels/fallback/conv_bias.h"
#include "kernels/fallback/matrix_mul.h"

namespace {

using namespace dnn;

// A fixed seed makes the data repeatable. Variants of one case pass the same seeds, so they work
// on identical operands and their times can be compared.
std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// The thread count is a setting of the whole OpenBLAS library, so each baseline sets it before its
// loop rather than rely on an earlier case having done so.
void single_thread_blas() { openblas_set_num_threads(1); }

void sgemm_baseline(benchmark::State& state, int n) {
    single_thread_blas();
    auto a = random_values(size_t(n) * n, 1), b = random_values(size_t(n) * n, 2);
    std::vector<float> c(size_t(n) * n);
    // Operands and output are allocated before this loop, so only the product is timed.
    for (auto _ : state) {
        // With beta 0 the old contents of c do not enter the result, so every iteration does the
        // same work.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.f, a.data(), n, b.data(),
                    n, 0.f, c.data(), n);
        benchmark::DoNotOptimize(c.data());
    }
    // One multiply and one add per inner step give 2 n^3 operations per iteration, 33,554,432 for
    // n = 256; the library scales this by the iteration count and divides by time. Starting the
    // product with 2.0 keeps it in double.
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * n * n * n, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

// Through the MatrixMul operator of the in-place handle (one inline
// dispatcher thread) with the named algorithm.
void sgemm_engine(benchmark::State& state, size_t n) {
    // Registration comes before create_operator so that the handle has the engine's
    // implementations to create from.
    engine::register_dnn_operators();
    auto handle = inplace_cpu_handle(0);
    auto opr = handle->create_operator<MatrixMul>();
    // The algorithm list and the execution policy are reached through the fallback implementation
    // type, not the MatrixMul interface that create_operator returns.
    auto* impl = dynamic_cast<fallback::MatrixMulImpl*>(opr.get());
    for (auto* algo : impl->list_algorithms())
        if (std::strcmp(algo->name(), "AARCH64_F32K8X12X1") == 0)
            impl->execution_policy().algo = algo->info().desc;
    auto a = random_values(n * n, 1), b = random_values(n * n, 2);
    std::vector<float> c(n * n);
    // All three matrices are n x n, so one layout serves both inputs and the output.
    TensorLayout L({n, n}, dtype::Float32());
    // The size is asked for after the policy is set, because the workspace depends on the
    // algorithm that will run.
    std::vector<unsigned char> ws(opr->get_workspace_in_bytes(L, L, L));
    for (auto _ : state) {
        opr->exec(TensorRef(a.data(), L), TensorRef(b.data(), L), TensorRef(c.data(), L),
                  Workspace(ws.data(), ws.size()));
        benchmark::DoNotOptimize(c.data());
    }
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * n * n * n, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

// These sizes give the im2col product K = 64 * 3 * 3 = 576 and N = 56 * 56 = 3136, the same shape
// as the second case in register_gemm_cases.
constexpr size_t kC = 64, kH = 56, kW = 56, kF = 3;

// im2col (pad 1) then one 64 x 3136 x 576 product.
void conv_baseline(benchmark::State& state) {
    single_thread_blas();
    auto src = random_values(kC * kH * kW, 3), flt = random_values(kC * kC * kF * kF, 4);
    size_t K = kC * kF * kF, N = kH * kW;
    std::vector<float> cols(K * N), dst(kC * N);
    for (auto _ : state) {
        // The im2col step is rebuilt inside the timed loop because it is part of the cost of a
        // convolution done this way.
        for (size_t c = 0; c < kC; ++c)
            for (size_t r = 0; r < kF; ++r)
                for (size_t s = 0; s < kF; ++s) {
                    // Each row of cols holds one filter tap over all output positions, in the
                    // filter's channel, row, column order. For c = 1, r = 2, s = 0 the row is (1 *
                    // 3 + 2) * 3 + 0 = 15, starting at 15 * 3136 = 47040.
                    float* row = cols.data() + ((c * kF + r) * kF + s) * N;
                    for (size_t y = 0; y < kH; ++y)
                        for (size_t x = 0; x < kW; ++x) {
                            // Signed arithmetic lets the padding show as -1: y = 0, r = 0 gives iy
                            // = -1, and y = 55, r = 2 gives iy = 56. Both fall outside the image
                            // and read as 0.
                            long iy = long(y + r) - 1, ix = long(x + s) - 1;
                            row[y * kW + x] = iy < 0 || ix < 0 || iy >= long(kH) || ix >= long(kW)
                                                      ? 0.f
                                                      : src[(c * kH + iy) * kW + ix];
                        }
                }
        // The filter acts as a 64 x 576 matrix, one row per output channel, so dst comes out as 64
        // consecutive 56 x 56 planes.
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
    // Padding 1 with a 3x3 filter keeps the image size, 56 + 2 - 3 + 1 = 56, which the dst layout
    // relies on.
    opr->param().pad_h = opr->param().pad_w = 1;
    // A null name skips the search and leaves the policy untouched, which is how the heuristic
    // case runs.
    if (algo)
        for (auto* a : impl->list_algorithms())
            if (std::strcmp(a->name(), algo) == 0) impl->execution_policy().algo = a->info().desc;
    // The default-constructed layout none, paired with a null pointer in exec, marks the two
    // optional operands as absent.
    TensorLayout src({1, kC, kH, kW}, dtype::Float32()), flt({kC, kC, kF, kF}, dtype::Float32()),
            dst({1, kC, kH, kW}, dtype::Float32()), none;
    // Seeds 3 and 4 match conv_baseline, so both convolve the same values.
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

// ---- S8MATMUL's product against the float32 8x12 one ----

struct Shape {
    // A is M x K, B is K x N and C is M x N.
    int M, K, N;
};

void gemm_baseline(benchmark::State& state, Shape s) {
    single_thread_blas();
    auto a = random_values(size_t(s.M) * s.K, 1), b = random_values(size_t(s.K) * s.N, 2);
    std::vector<float> c(size_t(s.M) * s.N);
    for (auto _ : state) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, s.M, s.N, s.K, 1.f, a.data(), s.K,
                    b.data(), s.N, 0.f, c.data(), s.N);
        benchmark::DoNotOptimize(c.data());
    }
}

// Rounds v up to a multiple of a, which need not be a power of two but must not be 0:
// round_to(256, 12) = 267 / 12 * 12 = 264.
size_t round_to(size_t v, size_t a) { return (v + a - 1) / a * a; }

// Packs A and B, then the kernel, as the matrix multiply's kernel does.
void gemm_f32_8x12(benchmark::State& state, Shape s) {
    auto a = random_values(size_t(s.M) * s.K, 1), b = random_values(size_t(s.K) * s.N, 2);
    // Packed panels are padded to whole widths, so the buffers are sized from rounded dimensions:
    // pb for N = K = 256 takes 264 * 256 + 16 floats.
    std::vector<float> c(size_t(s.M) * s.N), pa(round_to(s.M, 8) * s.K + 16),
            pb(round_to(s.N, 12) * s.K + 16);
    // The block sizes cover the whole matrix, so one call to each packer and one kernel call
    // complete the product. The kernel checks the dtypes, so they must be set.
    aarch64::F32GemmStrategy st;
    st.block_m = round_to(s.M, 8);
    st.block_n = round_to(s.N, 12);
    st.block_k = size_t(s.K);
    st.A_dtype = st.B_dtype = st.C_dtype = dtype::Float32();
    for (auto _ : state) {
        aarch64::f32_8x12_pack_a(pa.data(), a.data(), s.K, 0, s.M, 0, s.K);
        aarch64::f32_8x12_pack_b(pb.data(), b.data(), s.N, 0, s.N, 0, s.K);
        // Passing true for is_first_k overwrites C; false would add each iteration's product to
        // the last one.
        aarch64::f32_8x12_kern(st, pa.data(), pb.data(), size_t(s.M), size_t(s.N), size_t(s.K),
                               c.data(), size_t(s.N), true, nullptr, nullptr);
        benchmark::DoNotOptimize(c.data());
    }
}

std::vector<int8_t> random_codes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    // The distribution draws int because the standard does not define it for int8_t. The range is
    // symmetric, so -128 does not occur.
    std::uniform_int_distribution<int> d(-127, 127);
    std::vector<int8_t> v(n);
    for (int8_t& x : v) x = int8_t(d(rng));
    return v;
}

// The GEMM of one S8MATMUL group: both packs and the entry with a
// per-channel bias and RELU, into int8.
void gemm_s8(benchmark::State& state, Shape s, bool dot) {
    auto a = random_codes(size_t(s.M) * s.K, 1), b = random_codes(size_t(s.K) * s.N, 2);
    // Panel height, panel width and depth unit follow the kernel family: 8, 12 and 4 with dot
    // product, 4, 4 and 16 without. The rounded k only sizes the buffers; packers and kernel
    // receive the real s.K.
    size_t kh = dot ? 8 : 4, kw = dot ? 12 : 4, k = round_to(s.K, dot ? 4 : 16);
    std::vector<int8_t> c(size_t(s.M) * s.N), pa(round_to(s.M, kh) * k + 16),
            pb(round_to(s.N, kw) * k + 16);
    // The tile buffer of 96 values is one 8 x 12 tile, enough for the 16 values the other family
    // needs.
    std::vector<int32_t> bias(size_t(s.M), 1000), tile(96);
    aarch64::GemmStrategy st;
    // Sums carry the scale 0.25 * 0.5 = 0.125, so requantizing to 40 multiplies by 0.003125: a sum
    // of 31000 plus the bias 1000 becomes 100.
    st.A_dtype = dtype::QuantizedS8(0.25f);
    st.B_dtype = dtype::QuantizedS8(0.5f);
    st.C_dtype = dtype::QuantizedS8(40.f);
    aarch64::Int8KernEntry entry = aarch64::int8_kern_entry(dot, true, 1);
    for (auto _ : state) {
        // The packers must belong to the same family as entry, since the two panel layouts differ.
        if (dot) {
            aarch64::int8_dot_pack_a_8x4(pa.data(), a.data(), s.K, 0, s.M, 0, s.K);
            aarch64::int8_dot_pack_b_12x4(pb.data(), b.data(), s.N, 0, s.N, 0, s.K);
        } else {
            aarch64::int8_pack_a_4x16(pa.data(), a.data(), s.K, 0, s.M, 0, s.K);
            aarch64::int8_pack_b_4x16(pb.data(), b.data(), s.N, 0, s.N, 0, s.K);
        }
        entry(&st, pa.data(), pb.data(), size_t(s.M), size_t(s.N), size_t(s.K), c.data(),
              size_t(s.N), true, bias.data(), tile.data());
        benchmark::DoNotOptimize(c.data());
    }
}

void register_gemm_cases() {
    for (Shape s : {Shape{256, 256, 256}, Shape{64, 576, 3136}}) {
        std::string name = "gemm" + std::to_string(s.M) + "x" + std::to_string(s.K) + "x" +
                           std::to_string(s.N);
        benchmark::RegisterBenchmark((name + "/baseline").c_str(), gemm_baseline, s)
                ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "/f32_8x12").c_str(), gemm_f32_8x12, s)
                ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "/s8matmul_dot_8x12x4").c_str(), gemm_s8, s, true)
                ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "/s8matmul_4x4x16").c_str(), gemm_s8, s, false)
                ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

// Name replaces the generated name, so variants of one case share a prefix and can be selected
// together with a filter.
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
int main(int argc, char** argv) {
    // These cases are registered at run time, unlike the macro ones, so this must precede
    // RunSpecifiedBenchmarks.
    register_gemm_cases();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
