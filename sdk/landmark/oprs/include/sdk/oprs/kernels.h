#pragma once
// The kernels of the SDK's quantized graph operators, on dense arrays. NEON
// steps (16 elements, "shr" 8, "FC" eight output columns, the poolings 16
// input columns of two rows, the affine maps four) with scalar tails that
// give the same results. 32-bit sums wrap (two's complement).
#include <cstddef>
#include <cstdint>

namespace sdk {
namespace oprs {

// out[i] = in[i] ^ operand, read as i8.
void xor_kernel(const uint8_t* in, int8_t* out, size_t count, uint8_t operand);
// out[i] = in[i] >> 1.
void div2_kernel(const uint8_t* in, int8_t* out, size_t count);
// NCHW: out[n, c, p] = bias[c] + in[n, c, p] * scale[c], p < hw.
void conv_affine_kernel(const int16_t* in, int32_t* out, size_t batch, size_t channels, size_t hw,
                        const int16_t* scale, const int32_t* bias);
// out[i] = saturate_i8(in[i] >> shift), arithmetic; shift 1..16.
void shr_kernel(const int32_t* in, int8_t* out, size_t count, int32_t shift);
// out[i] = min(upper, max(lower, in[i])).
void hardtanh_kernel(const int8_t* in, int8_t* out, size_t count, int8_t lower, int8_t upper);
// planes of h x w (even) into planes of h/2 x w/2: the largest of each 2x2.
void max_pool2x2_kernel(const int8_t* in, int8_t* out, size_t planes, size_t h, size_t w);
// planes of h x w into h/2 x w/2: (a + b + c + d + 2) >> 2 of each 2x2; an
// odd last row or column is not read.
void avg_pool2x2_kernel(const int8_t* in, int8_t* out, size_t planes, size_t h, size_t w);
// out[n, j] = sum over k of in[n, k] * weights[k * out_features + j]. In the
// blocks of eight columns the four products of each complete group of four
// features are summed in 16 bits (wrapping) before they join the 32-bit sum.
void fc_kernel(const int8_t* in, int32_t* out, size_t batch, size_t in_features,
               size_t out_features, const int8_t* weights);
// out[n, j] = bias[j] + in[n, j] * scale[j], j < features.
void fc_affine_kernel(const int32_t* in, int32_t* out, size_t batch, size_t features,
                      const int32_t* scale, const int32_t* bias);

}  // namespace oprs
}  // namespace sdk
