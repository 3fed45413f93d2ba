#pragma once
// The mixed-dtype elementwise operator of the CPU handle: NEON paths for the
// rounding shift and the fused add-rmulh-shift modes on contiguous data with
// single-value (and per-channel bias) companions; the portable operator for
// every other call, the quantized modes included.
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

    // No NEON quantized kernel is built: every quantized call goes to the
    // portable kernels with its arguments unchanged.
    void on_quantized_unary_mode(const ElemwiseKernelArgs<1>& args, const TensorRef& dst,
                                 Elemwise::Mode mode) override;
    void on_quantized_binary_mode(const ElemwiseKernelArgs<2>& args, const TensorRef& dst,
                                  Elemwise::Mode mode) override;
    void on_quantized_ternary_mode(const ElemwiseKernelArgs<3>& args, const TensorRef& dst,
                                   Elemwise::Mode mode) override;

    // True when the NEON path took the call and dispatched its task.
    bool dispatch_fuse_add_rmulh_round_shr_saturate(const ElemwiseKernelArgs<6>& args,
                                                    int8_t* dst);
};

// Kernels of the NEON paths, callable on their own for the tests: count
// elements of x, a single shift k in [0, width - 1].
void round_shr_saturate_int8(const int8_t* x, int8_t k, size_t count, int8_t* dst);
void round_shr_saturate_int16(const int16_t* x, int8_t k, size_t count, int8_t* dst);
void round_shr_saturate_int32(const int32_t* x, int8_t k, size_t count, int8_t* dst);

// Registers the creator of the type-AARCH64 ElemwiseMultiType slot.
void register_elemwise_multi_type_creator();

}  // namespace arm_common
}  // namespace dnn
