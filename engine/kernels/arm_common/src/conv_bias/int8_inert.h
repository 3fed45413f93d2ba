#pragma once
// The int8 NEON conv-bias algorithms that have no kernel in this build:
// their usable tests (kept for the day the kernels land; the algorithms
// answer usable false), the workspace of S8x8x16_NCHW44_DIRECT and the
// bundle and argument checks their kernel lists run before the missing
// kernel is reported.
#include "kernels/fallback/conv_bias.h"

namespace dnn {
namespace arm_common {
namespace int8_inert {

using fallback::ConvBiasSizeParam;

bool chanwise_stride1(const ConvBiasSizeParam& p);  // S8_CHAN_WISE_STRD1_NCHW44
bool chanwise_stride2(const ConvBiasSizeParam& p);  // S8_CHAN_WISE_STRD2_NCHW44
bool nchw44_dense(const ConvBiasSizeParam& p);      // S8_NCHW44_DIRECT
bool nchw44_8x8x16(const ConvBiasSizeParam& p);     // S8x8x16_NCHW44_DIRECT
bool first_conv(const ConvBiasSizeParam& p);        // S8_CONV_NCHW_NCHW44
bool dot_nchw44(const ConvBiasSizeParam& p);        // ARMDOTS8DIRECT_NCHW44
bool dot_first_conv(const ConvBiasSizeParam& p);    // ARMDOTS8_NCHW_NCHW44
bool first_conv_8x8x16(const ConvBiasSizeParam& p); // I8816_CONV_NCHW_NCHW44
bool stride2_2x2_8x8x16(const ConvBiasSizeParam& p);  // I8816STRD2F2
bool chanwise_8x8x16(const ConvBiasSizeParam& p);   // S8x8x16_CHAN_WISE_STRD1_STRD2_NCHW44

size_t nchw44_8x8x16_workspace(const ConvBiasSizeParam& p);

// Each returns on a valid path (whose kernel is not built) and fails with
// the specified message otherwise.
void nchw44_dense_kernels(const ConvBiasSizeParam& p);
void nchw44_8x8x16_kernels(const ConvBiasSizeParam& p);
void first_conv_kernels(const ConvBiasSizeParam& p);
void dot_first_conv_kernels(const ConvBiasSizeParam& p);
void first_conv_8x8x16_kernels(const ConvBiasSizeParam& p);

}  // namespace int8_inert
}  // namespace arm_common
}  // namespace dnn
