#pragma once
// The portable elementwise operator and the operand records that every
// elementwise level shares: the kernel-argument record and its builders, the
// fused multiply-add reorderings and the per-channel operand recognizer.
#include <cstddef>
#include <cstdint>

#include "dnn/basic_types.h"
#include "dnn/dispatcher.h"
#include "dnn/oprs/elemwise.h"

namespace dnn {

// Operands broadcast to the destination shape, collapsed and counted.
template <int arity>
struct ElemwiseKernelArgs {
    // -1 until init runs, then the largest operand ndim (at least 1).
    int32_t max_ndim = -1;
    // 0 until init runs, then the element count of every operand.
    size_t size = 0;
    TensorRef param[arity];

    // Collapses every operand and counts the elements.
    void init();
};

// Checks the copied operand layouts against dst and broadcasts them in place.
using ElemwiseLayoutCheck = void (*)(const OperatorBase* opr, const TensorLayoutPtrArray& src,
                                     const TensorLayout& dst);

// The checks of the two elementwise kinds, in the form the builders take.
void elemwise_layout_check(const OperatorBase* opr, const TensorLayoutPtrArray& src,
                           const TensorLayout& dst);
void elemwise_multi_type_layout_check(const OperatorBase* opr, const TensorLayoutPtrArray& src,
                                      const TensorLayout& dst);

ElemwiseKernelArgs<1> make_elemwise_op_param_unary(const OperatorBase* opr,
                                                   ElemwiseLayoutCheck check,
                                                   const TensorNDArray& src, const TensorRef& dst);
ElemwiseKernelArgs<2> make_elemwise_op_param_binary(const OperatorBase* opr,
                                                    ElemwiseLayoutCheck check,
                                                    const TensorNDArray& src, const TensorRef& dst);
ElemwiseKernelArgs<3> make_elemwise_op_param_ternary(const OperatorBase* opr,
                                                     ElemwiseLayoutCheck check,
                                                     const TensorNDArray& src,
                                                     const TensorRef& dst);
// Always checks with Elemwise's rule.
ElemwiseKernelArgs<4> make_elemwise_op_param_quaternary(const Elemwise* opr,
                                                        const TensorNDArray& src,
                                                        const TensorRef& dst);
ElemwiseKernelArgs<6> make_elemwise_op_param_senary(const OperatorBase* opr,
                                                    ElemwiseLayoutCheck check,
                                                    const TensorNDArray& src, const TensorRef& dst);

// A per-channel operand: the element at channel c, outer index b and inner
// index s of the destination lies at (b * y + c) * z + s.
struct ChannelBroadcastExtents {
    size_t x = 0, y = 0, z = 0;
};

// True (and extents filled) when a collapsed operand holds one value per
// channel laid out consecutively.
bool detect_channel_broadcast(const TensorLayout& layout, ChannelBroadcastExtents& extents);

// One value broadcast everywhere: the default format and stride 0 on every
// axis whose size is not 1.
bool is_single_value(const TensorLayout& layout);

namespace fallback {

// Raised for a computation that the portable level does not carry.
[[noreturn]] void raise_elemwise_not_built(Elemwise::Mode mode, DType dtype, const char* form);

class ElemwiseImpl : public Elemwise {
public:
    explicit ElemwiseImpl(Handle* handle) : Elemwise(handle) {}

    // Every call keeps its state on its own stack.
    bool is_thread_safe() const override { return true; }

    void exec(const TensorNDArray& src, const TensorRef& dst) override;
    // The path of every layout without a fast kernel.
    void exec_generic(const TensorNDArray& src, const TensorRef& dst);

    // FUSE_MUL_ADD3 (a * b + c): the normalised three-operand record and
    // whether the third source, as given, holds one value; factors_swapped,
    // when given, tells whether param[0] and param[1] hold the second and
    // the first source.
    void build_kernel_args(const TensorNDArray& src, const TensorRef& dst,
                           ElemwiseKernelArgs<3>& args, bool& c_is_scalar,
                           bool* factors_swapped = nullptr) const;
    // FUSE_MUL_ADD4 (a * b + c * d): param[2] pairs with param[0], param[3]
    // with param[1].
    ElemwiseKernelArgs<4> build_fma4_kernel_args(const TensorNDArray& src,
                                                 const TensorRef& dst) const;

protected:
    void dispatch(CpuDispatcher::Task&& task) const;

private:
    void exec_float_unary(const TensorNDArray& src, const TensorRef& dst);
    void exec_float_binary(const TensorNDArray& src, const TensorRef& dst);
    void exec_int(const TensorNDArray& src, const TensorRef& dst);
};

// Registers the portable operator in the type-AARCH64 Elemwise slot.
void register_elemwise_creator();

}  // namespace fallback
}  // namespace dnn
