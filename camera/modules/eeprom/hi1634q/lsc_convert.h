#pragma once
// Lens-shading values of the hi1634q memory: big-endian 16-bit words widened
// to float, in memory order.
#include <cstddef>
#include <cstdint>

namespace kst_cal {

// The per-value rule: out[i] = float(src[2i] * 256 + src[2i + 1]).
void lsc_words_to_float_scalar(const uint8_t* src, float* out, size_t count);
// The same result, eight values per step.
void lsc_words_to_float(const uint8_t* src, float* out, size_t count);

}  // namespace kst_cal
