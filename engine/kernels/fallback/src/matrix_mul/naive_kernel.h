#pragma once
// The plain matrix multiply behind the portable kernels:
// C = op(A) x op(B), accumulated in TAcc and stored as TC.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/fallback/half.h"
#include "kernels/fallback/matrix_mul.h"

namespace dnn {
namespace fallback {
namespace matmul_detail {

template <typename T>
inline T load(const T* p, size_t i) {
    return p[i];
}

template <typename TIn, typename TAcc>
struct Widen {
    static TAcc get(TIn v, int32_t zero) { return static_cast<TAcc>(v) - static_cast<TAcc>(zero); }
};
template <>
struct Widen<uint16_t, float> {  // binary16 storage
    static float get(uint16_t v, int32_t) { return half_to_float(v); }
};

template <typename TC, typename TAcc>
struct Narrow {
    static TC get(TAcc v) { return static_cast<TC>(v); }
};
template <>
struct Narrow<int16_t, int32_t> {  // 16-bit results wrap
    static int16_t get(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
};
template <>
struct Narrow<uint16_t, float> {
    static uint16_t get(float v) { return float_to_half(v); }
};

template <typename TA, typename TC, typename TAcc>
void naive_gemm(const MatrixMulKernelArgs& a, int32_t zero_a = 0, int32_t zero_b = 0) {
    const TA* A = a.A<TA>();
    const TA* B = a.B<TA>();
    TC* C = a.C<TC>();
    for (size_t m = 0; m < a.M; ++m) {
        for (size_t n = 0; n < a.N; ++n) {
            TAcc acc = 0;
            for (size_t k = 0; k < a.K; ++k) {
                TA va = a.transposeA ? A[k * a.LDA + m] : A[m * a.LDA + k];
                TA vb = a.transposeB ? B[n * a.LDB + k] : B[k * a.LDB + n];
                // unsigned arithmetic keeps integer sums wrapping, as the
                // kernels of the other levels do
                if constexpr (std::is_integral<TAcc>::value) {
                    using U = std::make_unsigned_t<TAcc>;
                    acc = static_cast<TAcc>(static_cast<U>(acc) +
                                            static_cast<U>(Widen<TA, TAcc>::get(va, zero_a)) *
                                                    static_cast<U>(Widen<TA, TAcc>::get(vb, zero_b)));
                } else {
                    acc += Widen<TA, TAcc>::get(va, zero_a) * Widen<TA, TAcc>::get(vb, zero_b);
                }
            }
            C[m * a.LDC + n] = Narrow<TC, TAcc>::get(acc);
        }
    }
}

}  // namespace matmul_detail
}  // namespace fallback
}  // namespace dnn
