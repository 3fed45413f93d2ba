// Quantized two-operand kernels of the forms with whole vectors and single
// values: two vectors, a vector and a single value, and (SUB, TRUE_DIV) a
// single value and a vector.
#include "quantized_binary_ops.h"

namespace dnn {
namespace arm_common {
namespace qbinary {

template <>
struct FormLoop<BroadcastForm::VecVec> {
    template <class Op, class T = typename Op::Src::ctype, class DT = typename Op::Dst::ctype>
    static void kernel(const T* a, const T* b, DT* d, DType d0, DType d1, DType dd, size_t n) {
        const Op op(d0, d1, dd);
        run(op, Dense<T>{a}, Dense<T>{b}, d, n);
    }
};

template <>
struct FormLoop<BroadcastForm::VecScalar> {
    template <class Op, class T = typename Op::Src::ctype, class DT = typename Op::Dst::ctype>
    static void kernel(const T* a, T b, DT* d, DType d0, DType d1, DType dd, size_t n) {
        broadcast_runs<false>(Op(d0, d1, dd), a, single_value(b), d, 1, 1, n);
    }
};

template <>
struct FormLoop<BroadcastForm::ScalarVec> {
    template <class Op, class T = typename Op::Src::ctype, class DT = typename Op::Dst::ctype>
    static void kernel(T a, const T* b, DT* d, DType d0, DType d1, DType dd, size_t n) {
        broadcast_runs<true>(Op(d0, d1, dd), b, single_value(a), d, 1, 1, n);
    }
};

}  // namespace qbinary

QBINARY_COMBOS(VecVec)
QBINARY_COMBOS(VecScalar)
QBINARY_COMBOS(ScalarVec)

}  // namespace arm_common
}  // namespace dnn
