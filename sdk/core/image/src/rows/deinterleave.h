#pragma once
// Row kernels of the packers: the three channels of an interleaved 8-bit
// row written to three planes, as bytes or as floats of the same values.
#include <cstddef>
#include <cstdint>

namespace sdk {

void deinterleave3_row(const uint8_t* src, uint8_t* d0, uint8_t* d1, uint8_t* d2, size_t cols);
void deinterleave3_row(const uint8_t* src, float* d0, float* d1, float* d2, size_t cols);

}  // namespace sdk
