// Quantized two-operand kernels of the per-channel forms: a tensor of batch x
// channel x spatial elements and one value per channel, second or (SUB,
// TRUE_DIV) first. Runs are the channels; the positions in the tensor and
// the destination run on over channels and batch items.
#include "quantized_binary_ops.h"

namespace dnn {
namespace arm_common {
namespace qbinary {

template <>
struct FormLoop<BroadcastForm::VecBcast101> {
    template <class Op, class T = typename Op::Src::ctype, class DT = typename Op::Dst::ctype>
    static void kernel(const T* a, const T* b, DT* d, DType d0, DType d1, DType dd, size_t batch,
                       size_t channel, size_t spatial) {
        const Op op(d0, d1, dd);
        T four[4];
        for (size_t n = 0; n < batch; ++n) {
            for (size_t c = 0; c < channel; ++c) {
                run(op, Dense<T>{a}, FixedOf<Op>(op, repeat4(b[c], four), false, spatial >= kStep<T>), d,
                    spatial);
                a += spatial;
                d += spatial;
            }
        }
    }
};

template <>
struct FormLoop<BroadcastForm::Bcast101Vec> {
    template <class Op, class T = typename Op::Src::ctype, class DT = typename Op::Dst::ctype>
    static void kernel(const T* a, const T* b, DT* d, DType d0, DType d1, DType dd, size_t batch,
                       size_t channel, size_t spatial) {
        const Op op(d0, d1, dd);
        T four[4];
        for (size_t n = 0; n < batch; ++n) {
            for (size_t c = 0; c < channel; ++c) {
                run(op, FixedOf<Op>(op, repeat4(a[c], four), true, spatial >= kStep<T>), Dense<T>{b}, d,
                    spatial);
                b += spatial;
                d += spatial;
            }
        }
    }
};

}  // namespace qbinary

QBINARY_COMBOS(VecBcast101)
QBINARY_COMBOS(Bcast101Vec)

}  // namespace arm_common
}  // namespace dnn
