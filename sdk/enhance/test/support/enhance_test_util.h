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

#include <functional>
#include <memory>

#include "vynbase_fd.h"

namespace enhance_test {

// An image over planes it keeps: fill the planes wanted (others empty),
// then make(). Moved only as a unique_ptr, so the planes stay put.
struct TestImage {
    uint64_t rows = 0, cols = 0, channels = 0;
    std::vector<uint8_t> gray, bgr, rgba;
    std::vector<uint16_t> rggb, rggbcn;
    std::vector<float> f32c1, f32c3, f32c4, f32cn;
    Image* image = nullptr;

    TestImage(uint64_t r, uint64_t c, uint64_t ch = 0) : rows(r), cols(c), channels(ch) {}
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;
    ~TestImage() { VYN_release(image); }
    // Status of VYN_make_image.
    int make();
};
using TestImagePtr = std::unique_ptr<TestImage>;

// The images' handles, in order.
inline std::vector<Image*> handles(const std::vector<TestImagePtr>& images) {
    std::vector<Image*> h;
    for (const auto& t : images) h.push_back(t->image);
    return h;
}

// Calls that must give 3 and log "null pointer: " + name, one line.
struct NullRow {
    std::function<int()> call;
    const char* name;
};
void expect_null_rows(const std::vector<NullRow>& rows);

// Seeded samples: n bytes, words below limit, floats in [0, 1024).
std::vector<uint8_t> bytes(size_t n, uint32_t seed);
std::vector<uint16_t> words(size_t n, uint32_t seed, uint32_t limit = 65536);
std::vector<float> reals(size_t n, uint32_t seed);

}  // namespace enhance_test
