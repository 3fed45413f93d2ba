#pragma once
// The quint8 GEMM pieces of the quint8 im2col convolution: the four packers,
// their shared tail copy and the twelve requantizing kernel entries (8x8x8
// without dot product, 8x8x4 with it). A, B and C are Quantized8Asymm.
//
// Packed layouts (byte offsets from the start of the output). Panels of 8
// lines (rows of A, columns of B) while 8 remain, then panels of 4; lines
// past the end of the last panel are padding. K8 / K4: the depth rounded up
// to 8 / 4.
//  quint8_pack_a: block b (depth 8 b .. 8 b + 7) of an h-row panel at
//    8 h b holds row r's 8 values at 8 r. Padding is A's zero point.
//  quint8_pack_b: block b of a w-column panel at 8 w b holds depth step j's
//    w column values at w j. Padding is B's zero point.
//  quint8_dot_pack_a / quint8_dot_pack_b: group g (depth 4 g .. 4 g + 3) of
//    an h-line panel at 4 h g holds line r's 4 values at 4 r. Padding is 0.
#include <cstddef>
#include <cstdint>

#include "aarch64/int8_gemm.h"

namespace dnn {
namespace aarch64 {

// For pos = 0, interleave, ... below size: n = min(size - pos, interleave)
// bytes from each source in turn, each followed by interleave - n copies of
// pad. The cursors are left past what was read or written.
void interleave_8_padded(const uint8_t*& src0, const uint8_t*& src1, const uint8_t*& src2,
                         const uint8_t*& src3, const uint8_t*& src4, const uint8_t*& src5,
                         const uint8_t*& src6, const uint8_t*& src7, uint8_t*& out,
                         int interleave, int size, uint8_t pad);

// Rows [y0, ymax) (A) or columns [x0, xmax) (B) over depth [k0, kmax) of a
// source with row stride ldin: A[y][k] at in + y ldin + k and B[k][x] at
// in + k ldin + x, or A[y][k] at in + k ldin + y and B[k][x] at
// in + x ldin + k when transposed. The zero point comes from the
// strategy's A_dtype or B_dtype, which must be Quantized8Asymm. kmax < k0
// fails "dividend >= 0" in quint8_pack_b as stored and quint8_pack_a
// transposed; the other forms write nothing for it.
void quint8_pack_a(const GemmStrategy* strategy, uint8_t* out, const uint8_t* in, int ldin,
                   int y0, int ymax, int k0, int kmax, bool transpose);
void quint8_pack_b(const GemmStrategy* strategy, uint8_t* out, const uint8_t* in, int ldin,
                   int x0, int xmax, int k0, int kmax, bool transpose);
// Lines [y0, ymax) of a matrix whose lines hold depth contiguously (A as
// stored, B transposed); writes nothing for kmax <= k0.
void quint8_dot_pack_a(uint8_t* out, const uint8_t* in, int ldin, int y0, int ymax, int k0,
                       int kmax);
// Columns [x0, xmax) of a matrix stored depth-major (B as stored, A
// transposed); kmax < k0 fails "dividend >= 0".
void quint8_dot_pack_b(uint8_t* out, const uint8_t* in, int ldin, int x0, int xmax, int k0,
                       int kmax);

// The requantizing entries: C (M x N, row stride LDC) from the exact int32
// sums of (a - zA)(b - zB) over packed A and packed B, requantized to C's
// scale and zero point with the bias (the bias entries; one int32 per row,
// in the scale sA sB) and the nonlinearity. The dtypes of A, B and C must
// be Quantized8Asymm, is_first_k true and K at least 1; workspace is the
// int32 tile buffer of 64 values. Sums are exact while K 255^2 fits int32.
using Quint8KernEntry = QuantKernFn<uint8_t>*;

QuantKernFn<uint8_t> quint8_kern_identity;
QuantKernFn<uint8_t> quint8_kern_relu;
QuantKernFn<uint8_t> quint8_kern_hswish;
QuantKernFn<uint8_t> quint8_kern_bias_identity;
QuantKernFn<uint8_t> quint8_kern_bias_relu;
QuantKernFn<uint8_t> quint8_kern_bias_hswish;
// Only on a processor with the dot-product instructions.
QuantKernFn<uint8_t> quint8_dot_kern_identity;
QuantKernFn<uint8_t> quint8_dot_kern_relu;
QuantKernFn<uint8_t> quint8_dot_kern_hswish;
QuantKernFn<uint8_t> quint8_dot_kern_bias_identity;
QuantKernFn<uint8_t> quint8_dot_kern_bias_relu;
QuantKernFn<uint8_t> quint8_dot_kern_bias_hswish;

// The entry of a family for (bias, nonlinearity 0 IDENTITY, 1 RELU,
// 3 H_SWISH); null for another nonlinearity.
Quint8KernEntry quint8_kern_entry(bool dot, bool bias, uint32_t nonline);

}  // namespace aarch64
}  // namespace dnn
