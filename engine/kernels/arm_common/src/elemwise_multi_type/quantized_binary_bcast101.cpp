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
        broadcast_runs<false>(Op(d0, d1, dd), a, per_channel(b), d, batch, channel, spatial);
    }
};

template <>
struct FormLoop<BroadcastForm::Bcast101Vec> {
    template <class Op, class T = typename Op::Src::ctype, class DT = typename Op::Dst::ctype>
    static void kernel(const T* a, const T* b, DT* d, DType d0, DType d1, DType dd, size_t batch,
                       size_t channel, size_t spatial) {
        broadcast_runs<true>(Op(d0, d1, dd), b, per_channel(a), d, batch, channel, spatial);
    }
};

}  // namespace qbinary

QBINARY_COMBOS(VecBcast101)
QBINARY_COMBOS(Bcast101Vec)

}  // namespace arm_common
}  // namespace dnn
