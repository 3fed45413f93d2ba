/*
 * XORs a buffer in place with an RC4-style byte stream derived from the seed and the buffer
 * length. A second call with the same seed and length restores the bytes, so a buffer must be
 * processed whole.
 */
#include "sdk/attribute/scrambler.h"

#include <utility>

namespace sdk {

namespace {

uint32_t xorshift32(uint32_t g) {
    g ^= g << 13;
    g ^= g >> 17;
    g ^= g << 5;
    return g;
}

}  // namespace

void scramble_bytes(uint8_t* data, size_t n, uint32_t seed) {
    uint8_t s[256];
    for (int k = 0; k < 256; ++k) s[k] = uint8_t(k);
    uint32_t g = uint32_t(uint64_t(n)) ^ seed;
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        g = xorshift32(g);
        const uint8_t key = uint8_t(g >> (8 * (i % 4)));
        j = uint8_t(j + s[i] + key);
        std::swap(s[i], s[j]);
    }
    // Skips between 800 and 4895 steps before the first byte is used.
    const uint32_t drop = (xorshift32(g) & 0xFFFu) + 800u;
    uint8_t i = 0;
    j = 0;
    for (uint32_t k = 0; k < drop; ++k) {
        i = uint8_t(i + 1);
        j = uint8_t(j + s[i]);
        std::swap(s[i], s[j]);
    }
    for (size_t k = 0; k < n; ++k) {
        i = uint8_t(i + 1);
        j = uint8_t(j + s[i]);
        std::swap(s[i], s[j]);
        data[k] ^= s[uint8_t(s[i] + s[j])];
    }
}

}  // namespace sdk
