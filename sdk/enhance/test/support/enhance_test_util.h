#pragma once
// Helpers of the enhancement family tests: pictures of known bytes and the
// values the echo networks compute from them.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace enhance_test {

// rows x cols x channels bytes that differ from pixel to pixel and by seed.
inline std::vector<uint8_t> picture(int rows, int cols, int channels, int seed) {
    std::vector<uint8_t> p(size_t(rows) * size_t(cols) * size_t(channels));
    for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * 37 + size_t(seed) * 11);
    return p;
}

// "glass" of the General echo networks: the mean of each pixel's channels.
inline std::vector<float> channel_means(const std::vector<uint8_t>& p, int channels) {
    std::vector<float> m;
    for (size_t i = 0; i < p.size(); i += size_t(channels)) {
        float s = 0;
        for (int c = 0; c < channels; ++c) s += float(p[i + size_t(c)]);
        m.push_back(s / float(channels));
    }
    return m;
}

template <typename T>
std::vector<float> floats(const T* p, size_t n) {
    return std::vector<float>(p, p + n);
}

}  // namespace enhance_test
