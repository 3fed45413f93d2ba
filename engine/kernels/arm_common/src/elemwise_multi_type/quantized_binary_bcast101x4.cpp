// Quantized two-operand kernels of the NCHW44 forms: a tensor of batch x
// channel blocks x spatial x 4 elements and one group of four values per
// channel block, second or first. Runs are the channel blocks (4 x spatial
// elements), so each group of four lanes meets the block's four values.
#include "fallback/nchw44_quantized_add.h"
#include "quantized_binary_ops.h"

namespace dnn {
namespace arm_common {
namespace qbinary {

template <>
struct FormLoop<BroadcastForm::VecBcast101x4> {
    template <class Op, class T = typename Op::Src::ctype, class DT = typename Op::Dst::ctype>
    static void kernel(const T* a, const T* b, DT* d, DType d0, DType d1, DType dd, size_t batch,
                       size_t channel_blocks, size_t spatial, size_t channel_block_dim) {
        check_block_dim(channel_block_dim, 438);
        broadcast_runs<false>(Op(d0, d1, dd), a, per_block(b), d, batch, channel_blocks, 4 * spatial);
    }
};

template <>
struct FormLoop<BroadcastForm::Bcast101x4Vec> {
    template <class Op, class T = typename Op::Src::ctype, class DT = typename Op::Dst::ctype>
    static void kernel(const T* a, const T* b, DT* d, DType d0, DType d1, DType dd, size_t batch,
                       size_t channel_blocks, size_t spatial, size_t channel_block_dim) {
        check_block_dim(channel_block_dim, 371);
        broadcast_runs<true>(Op(d0, d1, dd), b, per_block(a), d, batch, channel_blocks, 4 * spatial);
    }
};

namespace {

// QuantizedS32 ADD with the per-channel-block operand second: the portable
// kernel, whose arithmetic is this one's (a ra fused onto the rounded b rb).
template <class D>
void s32_vec_bcast101x4_add(const int32_t* a, const int32_t* b, typename D::ctype* d, DType d0,
                            DType d1, DType dd, size_t batch, size_t channel_blocks, size_t spatial,
                            size_t channel_block_dim) {
    check_block_dim(channel_block_dim, 438);
    fallback::nchw44_bcast_quantized_add<dtype::QuantizedS32, typename D::dtype>(
            a, b, d, d0, d1, dd, batch, channel_blocks, spatial, channel_block_dim);
}

}  // namespace
}  // namespace qbinary

template <>
BinaryKernel<QS32, QS8, BroadcastForm::VecBcast101x4>*
quantized_binary_kernel<QS32, QS8, BroadcastForm::VecBcast101x4>(Elemwise::Mode mode) {
    if (mode == Elemwise::Mode::ADD) return &qbinary::s32_vec_bcast101x4_add<QS8>;
    return qbinary::kernel_from_table<QS32, QS8, BroadcastForm::VecBcast101x4>(mode);
}
template <>
BinaryKernel<QS32, QA8, BroadcastForm::VecBcast101x4>*
quantized_binary_kernel<QS32, QA8, BroadcastForm::VecBcast101x4>(Elemwise::Mode mode) {
    if (mode == Elemwise::Mode::ADD) return &qbinary::s32_vec_bcast101x4_add<QA8>;
    return qbinary::kernel_from_table<QS32, QA8, BroadcastForm::VecBcast101x4>(mode);
}

QBINARY_FORM(QS8, QS8, VecBcast101x4)
QBINARY_FORM(QA8, QA8, VecBcast101x4)
QBINARY_COMBOS(Bcast101x4Vec)

}  // namespace arm_common
}  // namespace dnn
