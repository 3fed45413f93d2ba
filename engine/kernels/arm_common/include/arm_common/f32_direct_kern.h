#pragma once
// The plane kernel of the float32 direct convolutions, one instance per
// filter size and stride. Include only from code built for the NEON header.
#include <cstddef>

#include "arm_common/neon.h"

namespace dnn {
namespace arm_common {

// Four outputs a vector. Per output the products arrive channel by channel,
// then in row-major filter order, each added by a fused multiply-add, so
// any grouping of the columns gives the same bits.
template <int F, int S>
void f32_direct_plane_kern(const float* src, const float* filter, float* dst, size_t IH2,
                           size_t IW2, size_t OH, size_t OW, size_t IC) {
    for (size_t ic = 0; ic < IC; ++ic) {
        const float* plane = src + ic * IH2 * IW2;
        float32x4_t w[F * F];
        for (int i = 0; i < F * F; ++i) w[i] = vdupq_n_f32(filter[ic * F * F + i]);
        for (size_t oh = 0; oh < OH; ++oh) {
            float* out = dst + oh * OW;
            for (size_t ow = 0; ow < OW; ow += 4) {
                float32x4_t acc = vld1q_f32(out + ow);
                for (int kh = 0; kh < F; ++kh) {
                    const float* row = plane + (S * oh + kh) * IW2 + S * ow;
                    for (int kw = 0; kw < F; ++kw) {
                        float32x4_t x;
                        if (S == 1) {
                            x = vld1q_f32(row + kw);
                        } else if (kw == 0) {
                            x = vld2q_f32(row).val[0];
                        } else {
                            // the odd lanes of the pair before: never reads
                            // past the last column of the plane
                            x = vld2q_f32(row + kw - 1).val[1];
                        }
                        acc = vfmaq_f32(acc, x, w[kh * F + kw]);
                    }
                }
                vst1q_f32(out + ow, acc);
            }
        }
    }
}

}  // namespace arm_common
}  // namespace dnn
