/*
 * Adds a per-channel int32 tensor to a full int32 tensor in blocks of four channels and
 * requantizes the sum to 8 bits in a single step.
 */
#include "fallback/nchw44_quantized_add.h"

#include <algorithm>
#include <cmath>

#include "dnn/errors.h"

namespace dnn {
namespace fallback {

// src0 is dense, with batch * channel_blocks * spatial * 4 values; src1 has one value per channel
// and is reused for every batch and position. With scales 0.5 and 0.25, a dst scale of 1 and zero
// point 128, the inputs 10 and 6 give 5 + 1.5 = 6.5, rounded to 7 and stored as 135.
template <typename Src, typename Dst>
void nchw44_bcast_quantized_add(const int32_t* src0, const int32_t* src1, void* dst,
                                DType src0_dtype, DType src1_dtype, DType dst_dtype,
                                size_t batch, size_t channel_blocks, size_t spatial,
                                size_t channel_block_dim) {
    dnn_assert(channel_block_dim == 4, "only imp for nchw44");
    float s0 = src0_dtype.param<Src>().scale;
    float s1 = src1_dtype.param<Src>().scale;
    const DTypeParam& dp = dst_dtype.param<Dst>();
    const float f0 = s0 / dp.scale, f1 = s1 / dp.scale;
    constexpr bool kAsymm = Dst::kEnum == DTypeEnum::Quantized8Asymm;
    const int zp = kAsymm ? dp.zero_point : 0;
    const int lo = kAsymm ? 0 : -128, hi = kAsymm ? 255 : 127;
    // Runs through src0 and dst without a reset, so both must share one contiguous order.
    size_t i = 0;
    for (size_t b = 0; b < batch; ++b) {
        for (size_t c = 0; c < channel_blocks; ++c) {
            float add[4];
            // These terms stay the same over all spatial positions of the block.
            for (int l = 0; l < 4; ++l) add[l] = f1 * static_cast<float>(src1[c * 4 + l]);
            for (size_t s = 0; s < spatial; ++s) {
                for (int l = 0; l < 4; ++l, ++i) {
                    float r = std::round(std::fma(static_cast<float>(src0[i]), f0, add[l]));
                    // clamp in float first: the rounded value may not fit an int
                    r = std::min(static_cast<float>(hi - zp), std::max(static_cast<float>(lo - zp), r));
                    int v = static_cast<int>(r) + zp;
                    if (kAsymm) {
                        static_cast<uint8_t*>(dst)[i] = static_cast<uint8_t>(v);
                    } else {
                        static_cast<int8_t*>(dst)[i] = static_cast<int8_t>(v);
                    }
                }
            }
        }
    }
}

// The template body lives here, so another pair of dtypes needs its own instantiation to link.
template void nchw44_bcast_quantized_add<dtype::QuantizedS32, dtype::Quantized8Asymm>(
        const int32_t*, const int32_t*, void*, DType, DType, DType, size_t, size_t, size_t,
        size_t);
template void nchw44_bcast_quantized_add<dtype::QuantizedS32, dtype::QuantizedS8>(
        const int32_t*, const int32_t*, void*, DType, DType, DType, size_t, size_t, size_t,
        size_t);

}  // namespace fallback
}  // namespace dnn
