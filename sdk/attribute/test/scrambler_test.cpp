// The feature scrambler against keystreams from an independent Python model
// (tools/gen_feature_scrambler_vectors.py), and its XOR properties.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "scrambler_vectors.h"
#include "sdk/attribute/scrambler.h"

namespace {

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; ++k) v[k] = uint8_t(k * 37 + 11);
    return v;
}

#if !defined(VYN_FEATURE_SEED)
static_assert(sdk::feature_format::kFeatureSeed == scrambler_vectors::kSeed,
              "the vectors are of the built-in seed");
#endif

// With the vectors' seed, whatever seed the build chose.
void scramble(std::vector<uint8_t>& data) {
    sdk::scramble_bytes(data.data(), data.size(), scrambler_vectors::kSeed);
}

TEST(ScramblerTest, GoldenKeystreams) {
    for (const auto& v : scrambler_vectors::vectors()) {
        std::vector<uint8_t> zeros(v.length, 0);
        scramble(zeros);
        EXPECT_EQ(v.keystream, zeros) << "length " << v.length;
        // any buffer: the keystream XORed in; a second call restores it
        std::vector<uint8_t> data = pattern(v.length), want = data;
        for (size_t k = 0; k < want.size(); ++k) want[k] ^= v.keystream[k];
        scramble(data);
        EXPECT_EQ(want, data) << "length " << v.length;
        scramble(data);
        EXPECT_EQ(pattern(v.length), data) << "length " << v.length;
    }
}

TEST(ScramblerTest, TheKeystreamDependsOnTheLengthAndTheSeed) {
    std::vector<uint8_t> a(512, 0), b(516, 0), c(512, 0);
    sdk::scramble_feature(a.data(), a.size());
    sdk::scramble_feature(b.data(), b.size());
    sdk::scramble_bytes(c.data(), c.size(), sdk::feature_format::kFeatureSeed ^ 1u);
    EXPECT_NE(a, std::vector<uint8_t>(b.begin(), b.begin() + 512));
    EXPECT_NE(a, c);
    // the features' scrambler is the generator with the format's seed
    std::vector<uint8_t> d(512, 0);
    sdk::scramble_bytes(d.data(), d.size(), sdk::feature_format::kFeatureSeed);
    EXPECT_EQ(a, d);
    // a null buffer of no bytes is left alone
    sdk::scramble_feature(nullptr, 0);
}

}  // namespace
