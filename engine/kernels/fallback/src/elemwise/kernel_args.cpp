/*
 * Prepares elementwise operands for the fallback kernels and recognises layouts that have a
 * cheaper loop. The factory functions go through make_param, which copies the operand refs into a
 * fixed-size argument pack, runs the operator's layout check, and then has init() collapse the
 * layouts and record the common element count. The two predicates at the end read layouts only,
 * never data. Their stride patterns are written for collapsed layouts, so kernels should ask them
 * after init() has run.
 */
#include <algorithm>
#include <utility>

#include "dnn/errors.h"
#include "dnn/oprs/elemwise_multi_type.h"
#include "dnn/tensor_format.h"
#include "fallback/elemwise.h"

namespace dnn {

template <int arity>
void ElemwiseKernelArgs<arity>::init() {
    // Guards against a second call: a fresh pack must still hold size 0 and max_ndim -1.
    dnn_assert(!size && max_ndim == -1);
    max_ndim = 0;
    for (int i = 0; i < arity; ++i) {
        TensorLayout& layout = param[i].layout;
        // Merging contiguous axes lets later stride tests be short: a dense default-format (2,3,4)
        // operand becomes one axis of 24 with stride 1.
        layout = layout.collapse_contiguous();
        // A layout without axes counts as 0 elements rather than 1, so it fails the final
        // assertion.
        size_t cur = layout.ndim ? 1 : 0;
        for (size_t j = 0; j < layout.ndim; ++j) cur = mul_overflow_checked(cur, layout.shape[j]);
        if (i == 0) {
            size = cur;
        } else {
            // Operand 0 sets the size. The others must already be broadcast to it, because the
            // kernels step through the operands with one shared counter.
            dnn_assert(size == cur);
        }
        max_ndim = std::max<int32_t>(max_ndim, static_cast<int32_t>(layout.ndim));
    }
    // Empty operands stop here, so kernels may assume at least one element and one axis.
    dnn_assert(size > 0 && max_ndim > 0);
}

// init() is defined in this source file, so other translation units can link only the arities
// instantiated here. A new arity needs its own line.
template struct ElemwiseKernelArgs<1>;
template struct ElemwiseKernelArgs<2>;
template struct ElemwiseKernelArgs<3>;
template struct ElemwiseKernelArgs<4>;
template struct ElemwiseKernelArgs<6>;

void elemwise_layout_check(const OperatorBase* opr, const TensorLayoutPtrArray& src,
                           const TensorLayout& dst) {
    // The cast is unchecked: opr must really be an Elemwise, so this function has to be paired
    // with the right operator class.
    static_cast<const Elemwise*>(opr)->check_layouts_for_exec(src, dst);
}

void elemwise_multi_type_layout_check(const OperatorBase* opr, const TensorLayoutPtrArray& src,
                                      const TensorLayout& dst) {
    static_cast<const ElemwiseMultiType*>(opr)->check_layouts_for_exec(src, dst);
}

namespace {

template <int arity>
ElemwiseKernelArgs<arity> make_param(const OperatorBase* opr, ElemwiseLayoutCheck check,
                                     const TensorNDArray& src, const TensorRef& dst) {
    dnn_assert(src.size() == static_cast<size_t>(arity));
    ElemwiseKernelArgs<arity> args;
    TensorLayoutPtrArray layouts;
    // The pointers in layouts refer to the copies inside args, not to src, and are valid only
    // while args stays in place.
    for (int i = 0; i < arity; ++i) {
        args.param[i] = src[i];
        layouts.push_back(&args.param[i].layout);
    }
    // The check has to come before init(), since collapsing discards the axis structure it would
    // compare with dst.
    check(opr, layouts, dst.layout);
    args.init();
    return args;
}

}  // namespace

ElemwiseKernelArgs<1> make_elemwise_op_param_unary(const OperatorBase* opr,
                                                   ElemwiseLayoutCheck check,
                                                   const TensorNDArray& src, const TensorRef& dst) {
    return make_param<1>(opr, check, src, dst);
}

ElemwiseKernelArgs<2> make_elemwise_op_param_binary(const OperatorBase* opr,
                                                    ElemwiseLayoutCheck check,
                                                    const TensorNDArray& src, const TensorRef& dst) {
    return make_param<2>(opr, check, src, dst);
}

ElemwiseKernelArgs<3> make_elemwise_op_param_ternary(const OperatorBase* opr,
                                                     ElemwiseLayoutCheck check,
                                                     const TensorNDArray& src,
                                                     const TensorRef& dst) {
    return make_param<3>(opr, check, src, dst);
}

ElemwiseKernelArgs<4> make_elemwise_op_param_quaternary(const Elemwise* opr,
                                                        const TensorNDArray& src,
                                                        const TensorRef& dst) {
    // The check is fixed here, which is why this variant takes an Elemwise pointer instead of a
    // general operator.
    return make_param<4>(opr, elemwise_layout_check, src, dst);
}

ElemwiseKernelArgs<6> make_elemwise_op_param_senary(const OperatorBase* opr,
                                                    ElemwiseLayoutCheck check,
                                                    const TensorNDArray& src, const TensorRef& dst) {
    return make_param<6>(opr, check, src, dst);
}

// Tells whether an operand holds one value per channel, repeated along the other axes. On success
// extents receives (outer, channels, inner); on false it is left untouched.
bool detect_channel_broadcast(const TensorLayout& layout, ChannelBroadcastExtents& extents) {
    if (layout.format.type() == TensorFormat::Type::DEFAULT) {
        // Shape (2,3,4) with strides (0,1,0) gives extents {2,3,4}: element (o,c,s) reads value c.
        if (layout.ndim == 3 && layout.stride[0] == 0 && layout.stride[1] == 1 &&
            layout.stride[2] == 0) {
            extents = {layout.shape[0], layout.shape[1], layout.shape[2]};
            return true;
        }
        // With no outer axis the outer extent is 1, so shape (3,4) with strides (1,0) gives
        // {1,3,4}.
        if (layout.ndim == 2 && layout.stride[0] == 1 && layout.stride[1] == 0) {
            extents = {1, layout.shape[0], layout.shape[1]};
            return true;
        }
        return false;
    }
    if (layout.format.type() != TensorFormat::Type::IMAGE2D_PACK4) return false;
    const auto& fmt = layout.format.as_impl<Image2DPack4TensorFormat>();
    fmt.assert_valid(layout);
    if (fmt.align_axis() != 1) return false;
    // An axis of extent 1 is never stepped along, so its stride does not matter. The repeated axis
    // is 2, and its length becomes the inner extent.
    if (layout.ndim == 4 && (layout.stride[0] == 0 || layout.shape[0] == 1) &&
        layout.stride[1] == 4 && layout.stride[2] == 0 && layout.stride[3] == 1) {
        extents = {1, 1, layout.shape[2]};
        return true;
    }
    if (layout.ndim == 3 && (layout.stride[0] == 0 || layout.shape[0] == 1) &&
        layout.stride[1] == 0 && layout.shape[2] == 4 && layout.stride[2] == 1) {
        extents = {1, 1, layout.shape[1]};
        return true;
    }
    return false;
}

// True when every axis has extent 1 or stride 0, so all positions read the same element and a
// kernel may use index 0 alone.
bool is_single_value(const TensorLayout& layout) {
    if (layout.format.type() != TensorFormat::Type::DEFAULT) return false;
    for (size_t i = 0; i < layout.ndim; ++i) {
        if (layout.shape[i] != 1 && layout.stride[i] != 0) return false;
    }
    return true;
}

}  // namespace dnn
