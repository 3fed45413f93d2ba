#pragma once
// The portable mixed-dtype elementwise operator: the fused integer modes,
// and the hand-over of the quantized modes to the quantized kernels.
#include <cstdint>

#include "dnn/oprs/elemwise_multi_type.h"
#include "fallback/elemwise.h"

namespace dnn {
namespace fallback {

class ElemwiseMultiTypeImpl : public ElemwiseMultiType {
public:
    explicit ElemwiseMultiTypeImpl(Handle* handle) : ElemwiseMultiType(handle) {}

    void exec(const TensorNDArray& src, const TensorRef& dst) override;

    // The Elemwise mode that a quantized mode (values 6 to 53) computes.
    static Elemwise::Mode quantized_elemwise_mode(Mode mode);

protected:
    virtual void on_fuse_mul_add3_int16x32x32x32(const ElemwiseKernelArgs<3>& args, int32_t* dst);
    virtual void on_fuse_mul_add3_ixxf32xf32xi8(const ElemwiseKernelArgs<3>& args, int8_t* dst);
    virtual void on_round_shr_saturate(const ElemwiseKernelArgs<2>& args, int8_t* dst);
    virtual void on_fuse_add_rmulh_round_shr_saturate_int16x16x16x8(
            const ElemwiseKernelArgs<6>& args, int8_t* dst);
    virtual void on_fuse_add_rmulh_round_shr_saturate_int32x32x32x8(
            const ElemwiseKernelArgs<6>& args, int8_t* dst);
    virtual void on_round_shr_saturate_ixxi8xi16(const ElemwiseKernelArgs<2>& args, int16_t* dst);

    // Quantized modes, by Elemwise mode value: check the dtype categories
    // and launch the scalar kernel of the (operand 0, destination) dtype pair.
    virtual void on_quantized_unary_mode(const ElemwiseKernelArgs<1>& args, const TensorRef& dst,
                                         Elemwise::Mode mode);
    virtual void on_quantized_binary_mode(const ElemwiseKernelArgs<2>& args, const TensorRef& dst,
                                          Elemwise::Mode mode);
    virtual void on_quantized_ternary_mode(const ElemwiseKernelArgs<3>& args,
                                           const TensorRef& dst, Elemwise::Mode mode);

    void dispatch(CpuDispatcher::Task&& task) const;
};

// Registers the portable operator in the type-AARCH64 ElemwiseMultiType slot.
void register_elemwise_multi_type_creator();

// Element formulas of the fixed-point modes, shared with the levels above.
// The shift k is clamped to [0, bits - 1] of x's width.
int32_t round_shr(int32_t x, int k, int bits);
int64_t round_shr64(int64_t x, int k);
uint32_t round_shr_unsigned(uint32_t x, int k);
// t * M / 2^15 rounded half up, 32767 for -32768 * -32768.
int16_t rmulh16(int16_t t, int16_t m);
// t * M / 2^31 rounded half up, INT32_MAX for INT32_MIN * INT32_MIN.
int32_t rmulh32(int32_t t, int32_t m);

}  // namespace fallback
}  // namespace dnn
