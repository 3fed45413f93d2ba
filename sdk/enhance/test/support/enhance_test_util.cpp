/*
 * Backs the enhancement tests with pictures, checks and sample data. TestImage::make turns
 * whichever plane vectors are filled into one image handle, expect_null_rows runs a table of calls
 * and compares both status and log text, and the generators fill vectors from a seed. The
 * generators share one linear congruential step, so equal arguments give equal samples on each
 * run.
 */
#include "support/enhance_test_util.h"

#include <gtest/gtest.h>

#include <string>

#include "support/sdk_test_support.h"

namespace enhance_test {

namespace {
// Advances x and returns its upper 24 bits; the low bits of a generator modulo 2^32 repeat after
// short periods.
uint32_t next(uint32_t& x) {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
}
template <typename T>
const T* or_null(const std::vector<T>& v) {
    return v.empty() ? nullptr : v.data();
}
}  // namespace

int TestImage::make() {
    ImageDesc d{};
    d.height = rows;
    d.width = cols;
    d.channels = channels;
    const struct {
        bool present;
        int flag;
    } planes[] = {{!gray.empty(), VYN_IMAGE_GRAY},     {!bgr.empty(), VYN_IMAGE_BGR},
                  {!rgba.empty(), VYN_IMAGE_RGBA},     {!rggb.empty(), VYN_IMAGE_RGGB},
                  {!rggbcn.empty(), VYN_IMAGE_RGGBCN}, {!f32c1.empty(), VYN_IMAGE_F32C1},
                  {!f32c3.empty(), VYN_IMAGE_F32C3},   {!f32c4.empty(), VYN_IMAGE_F32C4},
                  {!f32cn.empty(), VYN_IMAGE_F32CN}};
    // Flags and pointers both follow emptiness, so no flag is set for a null plane.
    for (const auto& p : planes)
        if (p.present) d.flags |= p.flag;
    d.gray = or_null(gray);
    d.bgr = or_null(bgr);
    d.rgba = or_null(rgba);
    d.rggb = or_null(rggb);
    d.rggbcn = or_null(rggbcn);
    d.f32c1 = or_null(f32c1);
    d.f32c3 = or_null(f32c3);
    d.f32c4 = or_null(f32c4);
    d.f32cn = or_null(f32cn);
    return VYN_make_image(&d, &image);
}

void expect_null_rows(const std::vector<NullRow>& rows) {
    for (const NullRow& k : rows) {
        std::vector<std::string> lines =
                sdk_test::sdk_texts_of([&] { EXPECT_EQ(3, k.call()) << k.name; });
        EXPECT_EQ(std::vector<std::string>{std::string("SDK[ERR] null pointer: ") + k.name},
                  lines);
    }
}

std::vector<uint8_t> bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 3;
    for (auto& b : v) b = uint8_t(next(x));
    return v;
}

std::vector<uint16_t> words(size_t n, uint32_t seed, uint32_t limit) {
    std::vector<uint16_t> v(n);
    uint32_t x = seed * 2654435761u + 5;
    for (auto& w : v) w = uint16_t(next(x) % limit);
    return v;
}

std::vector<float> reals(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    uint32_t x = seed * 2654435761u + 9;
    // A multiple of 1/8, at most 8191 / 8 = 1023.875, which float holds exactly.
    for (auto& f : v) f = float(next(x) % 8192) / 8;
    return v;
}

}  // namespace enhance_test
