// Quantized two-operand modes on NEON: ADD, MIN, MAX, MUL, SUB, TRUE_DIV and
// the four FUSE_ADD modes for QuantizedS8 and Quantized8Asymm, ADD,
// FUSE_ADD_RELU and FUSE_ADD_H_SWISH for QuantizedS32 into either 8-bit
// type, on seven operand forms. Every other call goes to the portable
// kernels with its record as passed.
#include <array>
#include <utility>

#include "arm_common/elemwise_multi_type.h"
#include "quantized_kernels.h"

namespace dnn {
namespace arm_common {

namespace {

using EMode = Elemwise::Mode;
using BF = BroadcastForm;

// The task of the first form that holds and has a kernel, in the fixed order
// of the forms; empty when none. The operands are working copies: the
// commutative modes exchange them for the forms with the broadcast operand
// first, and later tests see the exchange.
template <class S, class D>
CpuDispatcher::Task binary_task(TensorRef s0, TensorRef s1, const TensorRef& dst, size_t size,
                                EMode mode) {
    const bool commutes = mode != EMode::SUB && mode != EMode::TRUE_DIV;
    auto vec = [](const TensorRef& t) { return is_plain_vector(t.layout); };
    auto scalar = [](const TensorRef& t) { return is_scalar_broadcast(t.layout); };
    if (vec(s0) && vec(s1)) {
        const size_t n = element_count(s0.layout);
        if (auto* k = quantized_binary_kernel<S, D, BF::VecVec>(mode))
            return BinaryVecVecTask<S, D>(k, {s0, s1}, dst, {n});
    }
    if (vec(s0) && scalar(s1)) {
        if (auto* k = quantized_binary_kernel<S, D, BF::VecScalar>(mode))
            return BinaryVecScalarTask<S, D>(k, {s0, s1}, dst);
    }
    if (vec(s1) && scalar(s0)) {
        if (!commutes) {
            if (auto* k = quantized_binary_kernel<S, D, BF::ScalarVec>(mode))
                return BinaryScalarVecTask<S, D>(k, {s0, s1}, dst);
        } else {
            std::swap(s0, s1);
            if (auto* k = quantized_binary_kernel<S, D, BF::VecScalar>(mode))
                return BinaryVecScalarTask<S, D>(k, {s0, s1}, dst);
        }
    }
    ChannelExtents e;
    if (vec(s0) && channel_operand(s1.layout, size, e)) {
        if (auto* k = quantized_binary_kernel<S, D, BF::VecBcast101>(mode))
            return BinaryBcast101Task<S, D>(k, {s0, s1}, dst, {e.x, e.y, e.z});
    }
    if (vec(s1) && channel_operand(s0.layout, size, e)) {
        if (!commutes) {
            if (auto* k = quantized_binary_kernel<S, D, BF::Bcast101Vec>(mode))
                return BinaryBcast101Task<S, D>(k, {s0, s1}, dst, {e.x, e.y, e.z});
        } else {
            std::swap(s0, s1);
            if (auto* k = quantized_binary_kernel<S, D, BF::VecBcast101>(mode))
                return BinaryBcast101Task<S, D>(k, {s0, s1}, dst, {e.x, e.y, e.z});
        }
    }
    std::array<size_t, 4> ext;
    if (vec(s0) && nchw44_operand(s1.layout, s0.layout, size, ext)) {
        if (auto* k = quantized_binary_kernel<S, D, BF::VecBcast101x4>(mode))
            return BinaryBcast101x4Task<S, D>(k, {s0, s1}, dst, ext);
    }
    if (vec(s1) && nchw44_operand(s0.layout, s1.layout, size, ext)) {
        if (auto* k = quantized_binary_kernel<S, D, BF::Bcast101x4Vec>(mode))
            return BinaryBcast101x4Task<S, D>(k, {s0, s1}, dst, ext);
    }
    return {};
}

}  // namespace

void ElemwiseMultiTypeImpl::on_quantized_binary_mode(const ElemwiseKernelArgs<2>& args,
                                                     const TensorRef& dst, Elemwise::Mode mode) {
    const DType &d0 = args.param[0].layout.dtype, &d1 = args.param[1].layout.dtype;
    dnn_assert_expr(
            "param[0].layout.dtype.enumv() == param[1].layout.dtype.enumv() && "
            "param[0].layout.dtype.category() == DTypeCategory::QUANTIZED",
            d0.valid() && d1.valid() && d0.enumv() == d1.enumv() &&
                    d0.category() == DTypeCategory::QUANTIZED);
    dnn_assert_expr("dst.layout.dtype.category() == DTypeCategory::QUANTIZED",
                    dst.layout.dtype.valid() &&
                            dst.layout.dtype.category() == DTypeCategory::QUANTIZED);
    const DTypeEnum se = d0.enumv(), de = dst.layout.dtype.enumv();
    const TensorRef &s0 = args.param[0], &s1 = args.param[1];
    CpuDispatcher::Task task;
    if (se == DTypeEnum::QuantizedS8 && de == DTypeEnum::QuantizedS8) {
        task = binary_task<QS8, QS8>(s0, s1, dst, args.size, mode);
    } else if (se == DTypeEnum::Quantized8Asymm && de == DTypeEnum::Quantized8Asymm) {
        task = binary_task<QA8, QA8>(s0, s1, dst, args.size, mode);
    } else if (se == DTypeEnum::QuantizedS32 && de == DTypeEnum::QuantizedS8) {
        task = binary_task<QS32, QS8>(s0, s1, dst, args.size, mode);
    } else if (se == DTypeEnum::QuantizedS32 && de == DTypeEnum::Quantized8Asymm) {
        task = binary_task<QS32, QA8>(s0, s1, dst, args.size, mode);
    }
    if (task) return dispatch(std::move(task));
    portable_quantized_binary_mode(args, dst, mode);
}

}  // namespace arm_common
}  // namespace dnn
