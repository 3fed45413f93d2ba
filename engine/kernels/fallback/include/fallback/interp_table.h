#pragma once
// Process-wide two-dimensional interpolation coefficient tables for the
// separable modes, indexed by block fy * 32 + fx (fractional positions in
// 1/32 pixel), each block K * K coefficients row by row (ky, kx).
#include <cstdint>

#include "dnn/param/image.h"

namespace dnn {
namespace fallback {

constexpr int kInterTabSize = 32;
constexpr int kInterRemapCoefScale = 32768;

// LINEAR, CUBIC or LANCZOS4; anything else raises "unsupported interpolation
// mode". Returns the first coefficient of the Q15 table (int16_t) when
// fixed_point is set, else of the float table. Built once under the mode's
// own lock; the address stays valid until exit.
const void* get_interpolation_table(param::Remap::InterpolationMode mode, bool fixed_point);

// The four CUBIC taps (A = -0.75) at fractional position x, in single
// precision in the order the tables evaluate them.
void cubic_coeffs(float x, float* c);
// v rounded to nearest (ties to even) and saturated to int16.
int16_t saturate_s16(float v);

}  // namespace fallback
}  // namespace dnn
