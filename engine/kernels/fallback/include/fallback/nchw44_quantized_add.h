#pragma once
// Addition of a QuantizedS32 NCHW44 tensor and a per-channel QuantizedS32
// operand (channel blocks x 4), requantized to 8 bits.
#include <cstddef>
#include <cstdint>

#include "dnn/dtype.h"

namespace dnn {
namespace fallback {

// src0: batch x blocks x spatial x 4; src1: blocks x 4; dst like src0.
// Src and Dst are the dtype classes (dtype::QuantizedS32 with
// dtype::Quantized8Asymm or dtype::QuantizedS8).
template <typename Src, typename Dst>
void nchw44_bcast_quantized_add(const int32_t* src0, const int32_t* src1, void* dst,
                                DType src0_dtype, DType src1_dtype, DType dst_dtype,
                                size_t batch, size_t channel_blocks, size_t spatial,
                                size_t channel_block_dim);

}  // namespace fallback
}  // namespace dnn
