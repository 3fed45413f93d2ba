#pragma once
// The float32 direct convolutions with a square 2x2, 3x3, 5x5 or 7x7
// filter and equal strides, NCHW: the usable test, the workspace of padded
// source planes and per-thread output tiles, and the two kernel tasks
// (padding copy, convolution of one output plane plus bias and
// nonlinearity), shared by the stride-1 NEON algorithm and the AArch64
// stride-2 one, which plug in their own plane kernels.
#include <cstddef>
#include <vector>

#include "dnn/workspace_layout.h"
#include "kernels/fallback/conv_bias.h"

namespace dnn {
namespace arm_common {

// Adds the F x F cross-correlation with the given stride of every input
// channel to the OH x OW destination plane (OW a multiple of 4), channel
// after channel, each product by one fused multiply-add. src: IC planes of
// IH2 x IW2; filter: IC blocks of F x F.
using F32DirectKern = void (*)(const float* src, const float* filter, float* dst, size_t IH2,
                               size_t IW2, size_t OH, size_t OW, size_t IC);

// Bias (per channel or full) and nonlinearity on a finished output plane
// of the given output channel; fails on bad modes.
void f32_post_process(const fallback::ConvBiasKernParam& p, float* dst, size_t batch,
                      size_t channel, size_t plane);
using fallback::f32_nonline;

bool f32_direct_conv_usable(const fallback::ConvBiasSizeParam& p, uint32_t stride);

// Chunk 0: padded source planes (when a copy is needed); chunk 1: one
// OH x OW4 output tile per thread (when OW is not a multiple of 4).
WorkspaceLayout f32_direct_conv_workspace_layout(const fallback::ConvBiasSizeParam& p,
                                                 bool large_group);

// One combined record over {group, n, 1} when group >= threads, else the
// padding copy over {group, n, IC} and the convolution over {group, n, OC}.
std::vector<fallback::ConvBiasKernRecord> f32_direct_conv_dispatch(
        const fallback::ConvBiasSizeParam& p, F32DirectKern kern);

}  // namespace arm_common
}  // namespace dnn
