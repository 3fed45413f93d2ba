#pragma once
// The float32 8x12 matrix-multiply kernel and its packers.
//
// Packed A: panels of 8 rows (group k = the 8 values of column k), then
// panels of 4 rows, rows past the block as 0. Packed B: panels of 12
// columns (group k = the 12 values of row k), then panels of 4 columns.
// Ranges count from the matrix origin; the packers write only the panels.
#include <cstddef>
#include <cstdint>

#include "dnn/dtype.h"

namespace dnn {
namespace aarch64 {

void f32_8x12_pack_a(float* out, const float* in, int ldin, int y0, int ymax, int k0, int kmax);
void f32_8x12_pack_a_transposed(float* out, const float* in, int ldin, int y0, int ymax, int k0,
                                int kmax);
void f32_8x12_pack_b(float* out, const float* in, int ldin, int x0, int xmax, int k0, int kmax);
void f32_8x12_pack_b_transposed(float* out, const float* in, int ldin, int x0, int xmax, int k0,
                                int kmax);

// Instruction schedules; all give the same bits.
enum class F32Schedule { GENERIC, CORTEX_A53, CORTEX_A55 };
// The schedule for a core's uarch code.
F32Schedule f32_schedule_for(uint32_t uarch);

struct F32GemmStrategy {
    static constexpr size_t KERNEL_H = 8, KERNEL_W = 12, UNROLL_K = 1;
    size_t block_m = 0, block_n = 0, block_k = 0;
    DType A_dtype, B_dtype, C_dtype;
};

// C (M x N at stride ldC) = A x B, or C + A x B when is_first_k is false,
// from packed panels of depth K >= 1. Checks the dtypes, then picks the
// schedule from the current core.
void f32_8x12_kern(const F32GemmStrategy& strategy, const float* packed_a, const float* packed_b,
                   size_t M, size_t N, size_t K, float* C, size_t ldC, bool is_first_k,
                   const void* bias, void* workspace);
// The same with the schedule given.
void f32_8x12_kern_with(F32Schedule schedule, const float* packed_a, const float* packed_b,
                        size_t M, size_t N, size_t K, float* C, size_t ldC, bool is_first_k);

}  // namespace aarch64
}  // namespace dnn
