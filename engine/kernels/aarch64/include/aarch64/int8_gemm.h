#pragma once
// The int8 GEMM pieces: the blocking record, the four packers, the twelve
// requantizing kernel entries of the int8 im2col convolution (4x4x16
// without dot product, 8x12x4 with it) and the int8x8x16 4x4x16 kernel.
//
// Packed layouts (byte offsets from the start of the output):
//  int8_pack_a_4x16 / int8_pack_b_4x16: panels of 4 lines (rows of A,
//    columns of B) of 4 x K16 bytes; K block b of a panel at 64 b holds
//    line r's 16 values at 64 b + 16 r. Missing rows of A are zeros; the
//    slots of missing B columns are not written.
//  int8_dot_pack_a_8x4: 8-row panels while 8 rows remain, then 4-row panels
//    (missing rows zero); group g of an h-row panel at 4 h g holds row r's 4
//    values at 4 r.
//  int8_dot_pack_b_12x4: 12-column panels while 12 columns remain, then
//    4-column panels (missing columns zero); group g of a w-column panel at
//    4 w g holds column j's 4 values at 4 j. int8_dot_pack_b_8x4: the same
//    with 8-column panels.
// K is padded with zeros to the panel's K unit.
#include <cstddef>
#include <cstdint>

#include "dnn/dtype.h"

namespace dnn {
namespace aarch64 {

// One blocked product: the blocking and the dtypes of A (filter), B
// (source) and C (destination).
struct GemmStrategy {
    size_t block_m = 0, block_n = 0, block_k = 0;
    DType A_dtype, B_dtype, C_dtype;
};

// Packers: rows (A) or columns (B) [start, end) over depth [k0, kmax) of a
// row-major source with row stride ldin. kmax < k0 fails "dividend >= 0".
void int8_pack_a_4x16(int8_t* out, const int8_t* in, int ldin, int y0, int ymax, int k0,
                      int kmax);
void int8_pack_b_4x16(int8_t* out, const int8_t* in, int ldin, int x0, int xmax, int k0,
                      int kmax);
// The same layout; prefetches the source lines it starts on (the matrix
// multiply's copy).
void int8_pack_b_4x16_prefetched(int8_t* out, const int8_t* in, int ldin, int x0, int xmax,
                                 int k0, int kmax);
void int8_dot_pack_a_8x4(int8_t* out, const int8_t* in, int ldin, int y0, int ymax, int k0,
                         int kmax);
void int8_dot_pack_b_12x4(int8_t* out, const int8_t* in, int ldin, int x0, int xmax, int k0,
                          int kmax);
// The same layout with 8-column panels (the quint8 dot-product B panels).
void int8_dot_pack_b_8x4(int8_t* out, const int8_t* in, int ldin, int x0, int xmax, int k0,
                         int kmax);

// The requantizing entries: C (M x N, row stride LDC) from the exact int32
// sums of packed A and packed B, requantized to C's scale with the bias
// (the bias entries; one int32 per row, in the accumulator's scale) and the
// nonlinearity. All three dtypes must be QuantizedS8; is_first_k must be
// true. workspace is the int32 tile buffer (16 values without dot product,
// 96 with it).
// The entry's function type for the element type T of the packed operands
// and of C (int8_t here, uint8_t in quint8_gemm.h).
template <class T>
using QuantKernFn = void(const GemmStrategy* strategy, const T* packed_a, const T* packed_b,
                         size_t M, size_t N, size_t K, T* C, size_t LDC, bool is_first_k,
                         const int32_t* bias, int32_t* workspace);
using Int8KernEntry = QuantKernFn<int8_t>*;

QuantKernFn<int8_t> int8_kern_identity;
QuantKernFn<int8_t> int8_kern_relu;
QuantKernFn<int8_t> int8_kern_hswish;
QuantKernFn<int8_t> int8_kern_bias_identity;
QuantKernFn<int8_t> int8_kern_bias_relu;
QuantKernFn<int8_t> int8_kern_bias_hswish;
// Only on a processor with the dot-product instructions.
QuantKernFn<int8_t> int8_dot_kern_identity;
QuantKernFn<int8_t> int8_dot_kern_relu;
QuantKernFn<int8_t> int8_dot_kern_hswish;
QuantKernFn<int8_t> int8_dot_kern_bias_identity;
QuantKernFn<int8_t> int8_dot_kern_bias_relu;
QuantKernFn<int8_t> int8_dot_kern_bias_hswish;

// The entry of a family for (bias, nonlinearity 0 IDENTITY, 1 RELU,
// 3 H_SWISH); null for another nonlinearity.
Int8KernEntry int8_kern_entry(bool dot, bool bias, uint32_t nonline);

// C (M x N at stride ldC) = A x B in 16-bit wrapping arithmetic, or C +
// A x B when is_first_k is false, from the 4x16 panels of depth K. The
// dtypes must be Int8, Int8, Int16.
void int8x8x16_4x4x16_kern(const GemmStrategy& strategy, const int8_t* packed_a,
                           const int8_t* packed_b, size_t M, size_t N, size_t K, int16_t* C,
                           size_t ldC, bool is_first_k);

}  // namespace aarch64
}  // namespace dnn
