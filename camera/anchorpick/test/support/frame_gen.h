#pragma once
// Test FD frames from a seed; make_sharpness_reference.py draws the same.
#include <cstdint>
#include <vector>

namespace anchorpick_test {

inline uint32_t xorshift32(uint32_t& s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// Kinds: 0 random bytes, 1 a 0/255 checkerboard with random specks
// (saturates blocks), 2 a wrapping ramp with a little noise, 3 random
// patches on a flat ground.
inline uint8_t pattern_pixel(uint32_t kind, uint32_t x, uint32_t y, uint32_t r) {
    switch (kind) {
        case 0: return static_cast<uint8_t>(r & 0xFF);
        case 1: return (r & 7) == 0 ? static_cast<uint8_t>((r >> 8) & 0xFF) : ((x + y) & 1 ? 255 : 0);
        case 2: return static_cast<uint8_t>((x * 3 + y * 2 + (r & 15)) & 0xFF);
        default: return (x / 8 + y / 8) % 3 == 0 ? static_cast<uint8_t>(r & 0xFF) : 100;
    }
}

// A w·h·3/2 frame whose luma comes from the pattern and whose chroma is 0.
inline std::vector<uint8_t> make_frame(uint32_t seed, uint32_t kind, uint32_t w, uint32_t h) {
    std::vector<uint8_t> f(size_t{w} * h * 3 / 2, 0);
    uint32_t s = seed ? seed : 1;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) f[size_t{y} * w + x] = pattern_pixel(kind, x, y, xorshift32(s));
    }
    return f;
}

}  // namespace anchorpick_test
