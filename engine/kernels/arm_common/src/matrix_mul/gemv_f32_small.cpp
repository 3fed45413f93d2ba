// Float32 products with few rows of C (or one column): no packing, A values
// broadcast against vectors of four columns of B.
#include <cmath>

#include "arm_common/matrix_mul.h"
#include "arm_common/neon.h"
#include "dnn/errors.h"

namespace dnn {
namespace arm_common {

namespace {

// Rows r0 .. r0 + R of C over all N columns; K consumed 4, 2, then 1 at a
// time, each output updated by one fused multiply-add per k in ascending k
// (vectors and pairs) or by the fused sum of the step (single columns).
template <size_t R>
void small_m_rows(const float* A, const float* B, float* C, size_t N, size_t K, size_t lda,
                  size_t ldb, size_t ldc) {
    for (size_t r = 0; r < R; ++r)
        for (size_t n = 0; n < N; ++n) C[r * ldc + n] = 0.f;
    size_t k = 0;
    auto step = [&](size_t ks) {
        size_t n = 0;
        for (; n + 4 <= N; n += 4) {
            for (size_t r = 0; r < R; ++r) {
                float32x4_t c = vld1q_f32(C + r * ldc + n);
                for (size_t i = 0; i < ks; ++i)
                    c = vfmaq_f32(c, vld1q_f32(B + (k + i) * ldb + n),
                                  vdupq_n_f32(A[r * lda + k + i]));
                vst1q_f32(C + r * ldc + n, c);
            }
        }
        for (; n + 2 <= N; n += 2) {
            for (size_t r = 0; r < R; ++r) {
                float32x2_t c = vld1_f32(C + r * ldc + n);
                for (size_t i = 0; i < ks; ++i)
                    c = vfma_f32(c, vld1_f32(B + (k + i) * ldb + n),
                                 vdup_n_f32(A[r * lda + k + i]));
                vst1_f32(C + r * ldc + n, c);
            }
        }
        for (; n < N; ++n) {
            for (size_t r = 0; r < R; ++r) {
                float s = A[r * lda + k] * B[k * ldb + n];
                for (size_t i = 1; i < ks; ++i)
                    s = std::fma(A[r * lda + k + i], B[(k + i) * ldb + n], s);
                C[r * ldc + n] += s;
            }
        }
        k += ks;
    };
    while (k + 4 <= K) step(4);
    while (k + 2 <= K) step(2);
    while (k < K) step(1);
}

void dot_rows(const float* A, const float* B, float* C, size_t M, size_t K, size_t lda,
              size_t ldc) {
    for (size_t m = 0; m < M; ++m) {
        const float* a = A + m * lda;
        size_t k4 = K / 4 * 4;
        float lanes = 0.f;
        if (k4) {
            float32x4_t acc = vdupq_n_f32(0.f);
            for (size_t k = 0; k < k4; k += 4) acc = vfmaq_f32(acc, vld1q_f32(a + k), vld1q_f32(B + k));
            lanes = (vgetq_lane_f32(acc, 0) + vgetq_lane_f32(acc, 1)) +
                    (vgetq_lane_f32(acc, 2) + vgetq_lane_f32(acc, 3));
        }
        float tail = 0.f;
        for (size_t k = k4; k < K; ++k) tail = std::fma(a[k], B[k], tail);
        C[m * ldc] = k4 ? tail + lanes : tail;
    }
}

}  // namespace

void gemv_f32_small(const float* A, const float* B, float* C, size_t M, size_t N, size_t K,
                    size_t Astride, size_t Bstride, size_t Cstride) {
    if (M == 0 || N == 0) return;
    bool small_m = M < 8 || (M == 8 && K <= 2);
    if (small_m && N > 1) {
        size_t m = 0;
        for (; m + 4 <= M; m += 4)
            small_m_rows<4>(A + m * Astride, B, C + m * Cstride, N, K, Astride, Bstride, Cstride);
        for (; m + 2 <= M; m += 2)
            small_m_rows<2>(A + m * Astride, B, C + m * Cstride, N, K, Astride, Bstride, Cstride);
        for (; m < M; ++m)
            small_m_rows<1>(A + m * Astride, B, C + m * Cstride, N, K, Astride, Bstride, Cstride);
        return;
    }
    if (small_m) dnn_assert_expr("N == 1 && Bstride == 1", N == 1 && Bstride == 1);
    dnn_assert_expr("M < 8 || (M == 8 && K <= 2) || (N == 1 && Bstride == 1)",
                    N == 1 && Bstride == 1);
    dot_rows(A, B, C, M, K, Astride, Cstride);
}

}  // namespace arm_common
}  // namespace dnn
