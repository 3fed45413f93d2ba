#pragma once
// The mixed-dtype elementwise operator of the CPU handle: NEON paths for the
// rounding shift and the fused add-rmulh-shift modes on contiguous data with
// single-value (and per-channel bias) companions, for the quantized unary
// modes on contiguous sources, for ten quantized binary modes on seven
// operand forms and for the quantized FUSE_MUL_ADD3 on five layout forms;
// the portable operator for every other call.
#include <cstddef>
#include <cstdint>

#include "fallback/elemwise_multi_type.h"

namespace dnn {
namespace arm_common {

class ElemwiseMultiTypeImpl : public fallback::ElemwiseMultiTypeImpl {
public:
    explicit ElemwiseMultiTypeImpl(Handle* handle) : fallback::ElemwiseMultiTypeImpl(handle) {}

protected:
    void on_round_shr_saturate(const ElemwiseKernelArgs<2>& args, int8_t* dst) override;
    void on_fuse_add_rmulh_round_shr_saturate_int16x16x16x8(const ElemwiseKernelArgs<6>& args,
                                                            int8_t* dst) override;
    void on_fuse_add_rmulh_round_shr_saturate_int32x32x32x8(const ElemwiseKernelArgs<6>& args,
                                                            int8_t* dst) override;

    // Each quantized call that no NEON kernel serves goes to the portable
    // dispatcher of its arity with its arguments unchanged.
    void on_quantized_unary_mode(const ElemwiseKernelArgs<1>& args, const TensorRef& dst,
                                 Elemwise::Mode mode) override;
    void on_quantized_binary_mode(const ElemwiseKernelArgs<2>& args, const TensorRef& dst,
                                  Elemwise::Mode mode) override;
    void on_quantized_ternary_mode(const ElemwiseKernelArgs<3>& args, const TensorRef& dst,
                                   Elemwise::Mode mode) override;

    // The portable dispatchers, one step apart so that a test can watch what
    // is handed over.
    virtual void portable_quantized_unary_mode(const ElemwiseKernelArgs<1>& args,
                                               const TensorRef& dst, Elemwise::Mode mode);
    virtual void portable_quantized_binary_mode(const ElemwiseKernelArgs<2>& args,
                                                const TensorRef& dst, Elemwise::Mode mode);
    virtual void portable_quantized_ternary_mode(const ElemwiseKernelArgs<3>& args,
                                                 const TensorRef& dst, Elemwise::Mode mode);

    // True when the NEON path took the call and dispatched its task.
    bool dispatch_fuse_add_rmulh_round_shr_saturate(const ElemwiseKernelArgs<6>& args,
                                                    int8_t* dst);
};

// Bodies of the ROUND_SHR_SATURATE tasks, callable on their own for the
// tests: count elements of x, a single shift k (clamped into [0, width - 1]).
void round_shr_saturate_int8_to_int8(const int8_t* x, int8_t k, size_t count, int8_t* dst);
void round_shr_saturate_int16_to_int8(const int16_t* x, int8_t k, size_t count, int8_t* dst);
void round_shr_saturate_int32_to_int8(const int32_t* x, int8_t k, size_t count, int8_t* dst);
// The body of a task with a Uint8 source: raises the unsupported-dtype error.
[[noreturn]] void round_shr_saturate_reject_uint8();

// Registers the creator of the type-AARCH64 ElemwiseMultiType slot.
void register_elemwise_multi_type_creator();

}  // namespace arm_common
}  // namespace dnn
