#pragma once
// The feature byte scrambler: an XOR keystream that depends only on the
// buffer's length and a seed, so one call scrambles and the next unscrambles.
#include <cstddef>
#include <cstdint>

#include "sdk/attribute/feature_format.h"

namespace sdk {

// XORs the n bytes at data in place with the keystream of length n for seed.
// No allocation; calls on different buffers may run at once.
void scramble_bytes(uint8_t* data, size_t n, uint32_t seed);

// The same with the feature format's seed.
inline void scramble_feature(uint8_t* data, size_t n) {
    scramble_bytes(data, n, feature_format::kFeatureSeed);
}

}  // namespace sdk
