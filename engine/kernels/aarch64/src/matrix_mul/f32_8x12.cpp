// The float32 8x12 kernel. Each accumulator takes its products in ascending
// k, one fused multiply-add each, in every schedule and on every build; the
// schedules differ only in prefetch placement, so they agree bit for bit.
#include "aarch64/f32_8x12.h"

#include <algorithm>

#include "arm_common/cpu_features.h"
#include "arm_common/neon.h"
#include "dnn/errors.h"

#if !defined(__aarch64__) && defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define VYN_F32_8X12_AVX2 1
#endif

namespace dnn {
namespace aarch64 {

namespace {

// Prefetch distances in floats.
struct Prefetch {
    size_t a, b;
};
constexpr Prefetch prefetch_of(F32Schedule s) {
    return s == F32Schedule::GENERIC ? Prefetch{16, 16} : Prefetch{112, 144};
}

// Rows computed together: the whole tile on AArch64 (24 accumulators, the
// two A vectors and three B vectors fill the 32 registers); 4 rows on the
// SIMDe build, whose 16 registers hold 12 accumulators, three B vectors and
// a broadcast A value.
#if defined(__aarch64__)
constexpr int kGroupRows = 8;
#else
constexpr int kGroupRows = 4;
#endif

template <int G, int V>
struct Acc {
    float32x4_t v[G][V];
};

// acc(r, j) += A(r, k) x B(k, 4j .. 4j + 3) for k = 0 .. K-1; the A panel
// has `pstride` values per k, the B panel 4V.
template <int G, int V, F32Schedule S>
inline void depth_loop(const float* pa, size_t pstride, const float* pb, size_t K,
                       Acc<G, V>& out) {
    constexpr Prefetch pf = prefetch_of(S);
    // a local copy: the panel loads could alias the caller's object, which
    // would keep the accumulators in memory
    Acc<G, V> acc = out;
    for (size_t k = 0; k < K; ++k) {
        const float* ak = pa + k * pstride;
        const float* bk = pb + k * 4 * V;
        __builtin_prefetch(ak + pf.a);
        __builtin_prefetch(bk + pf.b);
        float32x4_t b[V];
#pragma GCC unroll 3
        for (int j = 0; j < V; ++j) b[j] = vld1q_f32(bk + 4 * j);
#if defined(__aarch64__)
#pragma GCC unroll 2
        for (int q = 0; q < G / 4; ++q) {
            float32x4_t a = vld1q_f32(ak + 4 * q);
#pragma GCC unroll 3
            for (int j = 0; j < V; ++j) {
                acc.v[4 * q + 0][j] = vfmaq_laneq_f32(acc.v[4 * q + 0][j], b[j], a, 0);
                acc.v[4 * q + 1][j] = vfmaq_laneq_f32(acc.v[4 * q + 1][j], b[j], a, 1);
                acc.v[4 * q + 2][j] = vfmaq_laneq_f32(acc.v[4 * q + 2][j], b[j], a, 2);
                acc.v[4 * q + 3][j] = vfmaq_laneq_f32(acc.v[4 * q + 3][j], b[j], a, 3);
            }
        }
#else
#pragma GCC unroll 8
        for (int r = 0; r < G; ++r) {
            float32x4_t a = vld1q_dup_f32(ak + r);
#pragma GCC unroll 3
            for (int j = 0; j < V; ++j) acc.v[r][j] = vfmaq_f32(acc.v[r][j], b[j], a);
        }
#endif
    }
    out = acc;
}

// Start values: zeros, or the h valid rows of w valid columns of C.
template <int G, int V>
inline void load_start(Acc<G, V>& acc, const float* C, size_t ldc, bool first, int h, int w) {
    for (int r = 0; r < G; ++r)
        for (int j = 0; j < V; ++j) acc.v[r][j] = vdupq_n_f32(0.f);
    if (first) return;
    for (int r = 0; r < G && r < h; ++r) {
        const float* c = C + r * ldc;
        if (V == 3 || w == 4) {
            for (int j = 0; j < V; ++j) acc.v[r][j] = vld1q_f32(c + 4 * j);
            continue;
        }
        float part[4] = {0.f, 0.f, 0.f, 0.f};
        for (int i = 0; i < w; ++i) part[i] = c[i];
        acc.v[r][0] = vld1q_f32(part);
    }
}

template <int G, int V>
inline void store(const Acc<G, V>& acc, float* C, size_t ldc, int h, int w) {
    for (int r = 0; r < G && r < h; ++r) {
        float* c = C + r * ldc;
        if (V == 3 || w == 4) {
            for (int j = 0; j < V; ++j) vst1q_f32(c + 4 * j, acc.v[r][j]);
            continue;
        }
        float part[4];
        vst1q_f32(part, acc.v[r][0]);
        for (int i = 0; i < w; ++i) c[i] = part[i];
    }
}

// One tile of R rows (8 or 4) and V vectors of columns (3 or 1); h valid
// rows, w valid columns of a 4-column tile.
template <int R, int V, F32Schedule S>
void tile(const float* pa, const float* pb, size_t K, float* C, size_t ldc, bool first, int h,
          int w) {
    constexpr int G = R < kGroupRows ? R : kGroupRows;
    for (int g0 = 0; g0 < R && g0 < h; g0 += G) {
        Acc<G, V> acc;
        load_start(acc, C + g0 * ldc, ldc, first, h - g0, w);
        depth_loop<G, V, S>(pa + g0, R, pb, K, acc);
        store(acc, C + g0 * ldc, ldc, h - g0, w);
    }
}

#if defined(VYN_F32_8X12_AVX2)
// The SIMDe build's full 8 x 12 tile from zero: the 16 x86 registers hold
// twelve column accumulators of all 8 rows (one A load and twelve
// broadcast B values per k), where the NEON form's 4-wide vectors fit only
// 4 rows. Each element is the same ascending-k chain of fused
// multiply-adds, so the bits are those of the NEON tile; the columns
// become rows on the way out.
inline void store_columns_8x12(const __m256 (&c)[12], float* C, size_t ldc) {
    // columns 0 .. 7: an 8 x 8 transpose
    __m256 t[8], s[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_ps(c[2 * i], c[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_ps(c[2 * i], c[2 * i + 1]);
    }
    for (int h = 0; h < 2; ++h) {
        s[4 * h + 0] = _mm256_shuffle_ps(t[4 * h + 0], t[4 * h + 2], 0x44);
        s[4 * h + 1] = _mm256_shuffle_ps(t[4 * h + 0], t[4 * h + 2], 0xEE);
        s[4 * h + 2] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0x44);
        s[4 * h + 3] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0xEE);
    }
    // columns 8 .. 11: rows r and r + 4 of each vector
    __m256 u0 = _mm256_unpacklo_ps(c[8], c[9]), u1 = _mm256_unpackhi_ps(c[8], c[9]);
    __m256 u2 = _mm256_unpacklo_ps(c[10], c[11]), u3 = _mm256_unpackhi_ps(c[10], c[11]);
    __m256 v[4] = {_mm256_shuffle_ps(u0, u2, 0x44), _mm256_shuffle_ps(u0, u2, 0xEE),
                   _mm256_shuffle_ps(u1, u3, 0x44), _mm256_shuffle_ps(u1, u3, 0xEE)};
    for (int r = 0; r < 4; ++r) {
        float* lo = C + size_t(r) * ldc;
        float* hi = C + size_t(r + 4) * ldc;
        _mm256_storeu_ps(lo, _mm256_permute2f128_ps(s[r], s[r + 4], 0x20));
        _mm256_storeu_ps(hi, _mm256_permute2f128_ps(s[r], s[r + 4], 0x31));
        _mm_storeu_ps(lo + 8, _mm256_castps256_ps128(v[r]));
        _mm_storeu_ps(hi + 8, _mm256_extractf128_ps(v[r], 1));
    }
}

// No software prefetch: the hardware streams both panels, and prefetches
// measured slower on this loop of six cycles per k.
void tile_8x12_first(const float* pa, const float* pb, size_t K, float* C, size_t ldc) {
    __m256 acc[12];
#pragma GCC unroll 12
    for (int j = 0; j < 12; ++j) acc[j] = _mm256_setzero_ps();
    for (size_t k = 0; k < K; ++k) {
        const __m256 a = _mm256_loadu_ps(pa + k * 8);
        const float* bk = pb + k * 12;
#pragma GCC unroll 12
        for (int j = 0; j < 12; ++j)
            acc[j] = _mm256_fmadd_ps(a, _mm256_broadcast_ss(bk + j), acc[j]);
    }
    // a copy for the store: with the loop's own array handed on by
    // reference, the accumulators would live in memory through the loop
    __m256 out[12];
#pragma GCC unroll 12
    for (int j = 0; j < 12; ++j) out[j] = acc[j];
    store_columns_8x12(out, C, ldc);
}
#endif

template <F32Schedule S>
void tile_8x12(const float* pa, const float* pb, size_t K, float* C, size_t ldc, bool first) {
#if defined(VYN_F32_8X12_AVX2)
    if (first) return tile_8x12_first(pa, pb, K, C, ldc);
#endif
    tile<8, 3, S>(pa, pb, K, C, ldc, first, 8, 12);
}

template <F32Schedule S>
void walk(const float* packed_a, const float* packed_b, size_t M, size_t N, size_t K, float* C,
          size_t ldc, bool first) {
    size_t m = 0;
    for (; m + 8 <= M; m += 8) {
        const float* pa = packed_a + m * K;
        size_t n = 0;
        for (; n + 12 <= N; n += 12)
            tile_8x12<S>(pa, packed_b + n * K, K, C + m * ldc + n, ldc, first);
        for (; n < N; n += 4)
            tile<8, 1, S>(pa, packed_b + n * K, K, C + m * ldc + n, ldc, first, 8,
                          int(std::min<size_t>(N - n, 4)));
    }
    for (; m < M; m += 4) {
        const float* pa = packed_a + m * K;
        int h = int(std::min<size_t>(M - m, 4));
        size_t n = 0;
        for (; n + 12 <= N; n += 12)
            tile<4, 3, S>(pa, packed_b + n * K, K, C + m * ldc + n, ldc, first, h, 12);
        for (; n < N; n += 4)
            tile<4, 1, S>(pa, packed_b + n * K, K, C + m * ldc + n, ldc, first, h,
                          int(std::min<size_t>(N - n, 4)));
    }
}

// Lines x0 .. xmax (rows of A, columns of B) of depth k0 .. kmax: panels
// of `big` lines, then of 4 with missing lines as 0. Element (x, k) lies at
// in[x * ld + k] (interleaving form) or in[k * ld + x] (copying form).
template <int BIG, bool K_MAJOR>
void pack_lines(float* out, const float* in, int ld, int x0, int xmax, int k0, int kmax) {
    auto at = [&](int x, int k) -> float {
        return K_MAJOR ? in[size_t(k) * ld + x] : in[size_t(x) * ld + k];
    };
    int x = x0;
    for (; x + BIG <= xmax; x += BIG) {
        if (K_MAJOR) {
            for (int k = k0; k < kmax; ++k) {
                const float* row = in + size_t(k) * ld + x;
                std::copy(row, row + BIG, out);
                out += BIG;
            }
            continue;
        }
        for (int k = k0; k < kmax; ++k)
            for (int i = 0; i < BIG; ++i) *out++ = at(x + i, k);
    }
    for (; x < xmax; x += 4) {
        int valid = std::min(4, xmax - x);
        for (int k = k0; k < kmax; ++k) {
            for (int i = 0; i < 4; ++i) *out++ = i < valid ? at(x + i, k) : 0.f;
        }
    }
}

}  // namespace

void f32_8x12_pack_a(float* out, const float* in, int ldin, int y0, int ymax, int k0, int kmax) {
    pack_lines<8, false>(out, in, ldin, y0, ymax, k0, kmax);
}

void f32_8x12_pack_a_transposed(float* out, const float* in, int ldin, int y0, int ymax, int k0,
                                int kmax) {
    pack_lines<8, true>(out, in, ldin, y0, ymax, k0, kmax);
}

void f32_8x12_pack_b(float* out, const float* in, int ldin, int x0, int xmax, int k0, int kmax) {
    pack_lines<12, true>(out, in, ldin, x0, xmax, k0, kmax);
}

void f32_8x12_pack_b_transposed(float* out, const float* in, int ldin, int x0, int xmax, int k0,
                                int kmax) {
    pack_lines<12, false>(out, in, ldin, x0, xmax, k0, kmax);
}

F32Schedule f32_schedule_for(uint32_t uarch) {
    if (uarch == arm_common::kUarchCortexA55) return F32Schedule::CORTEX_A55;
    if (uarch == arm_common::kUarchCortexA53) return F32Schedule::CORTEX_A53;
    return F32Schedule::GENERIC;
}

void f32_8x12_kern_with(F32Schedule schedule, const float* packed_a, const float* packed_b,
                        size_t M, size_t N, size_t K, float* C, size_t ldC, bool is_first_k) {
    switch (schedule) {
        case F32Schedule::CORTEX_A53:
            return walk<F32Schedule::CORTEX_A53>(packed_a, packed_b, M, N, K, C, ldC, is_first_k);
        case F32Schedule::CORTEX_A55:
            return walk<F32Schedule::CORTEX_A55>(packed_a, packed_b, M, N, K, C, ldC, is_first_k);
        case F32Schedule::GENERIC:
            break;
    }
    walk<F32Schedule::GENERIC>(packed_a, packed_b, M, N, K, C, ldC, is_first_k);
}

void f32_8x12_kern(const F32GemmStrategy& s, const float* packed_a, const float* packed_b,
                   size_t M, size_t N, size_t K, float* C, size_t ldC, bool is_first_k,
                   const void*, void*) {
    bool ok = s.A_dtype.valid() && s.B_dtype.valid() && s.C_dtype.valid() &&
              s.A_dtype.enumv() == s.B_dtype.enumv() && s.A_dtype.enumv() == s.C_dtype.enumv() &&
              s.A_dtype.enumv() == DTypeEnum::Float32;
    dnn_assert_expr("A_dtype.enumv() == B_dtype.enumv() && A_dtype.enumv() == C_dtype.enumv() && "
                    "A_dtype.enumv() == DTypeEnum::Float32",
                    ok);
    f32_8x12_kern_with(f32_schedule_for(arm_common::current_core_uarch()), packed_a, packed_b, M,
                       N, K, C, ldC, is_first_k);
}

}  // namespace aarch64
}  // namespace dnn
