/*
 * Checks that kernel sources kept in scrambled form read back as the right text. A small scrambler
 * in the test writes the stored form (seed first, then XORed words, then up to three plain tail
 * bytes), and the decoder under test must undo it. Fixed byte strings guard against the two sides
 * sharing the same mistake. The later tests leave these made-up inputs and go through the real
 * registry by name.
 */
#include "opencl/kernel_sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "opencl/kernel_source_format.h"
#include "support/opencl_test_support.h"

namespace {

using namespace dnn::opencl;

std::string unscramble(const std::vector<unsigned char>& stored) {
    return unscramble_kernel_source(stored.data(), stored.size());
}

// The stored form as the build-time scrambler writes it, for round trips.
std::vector<unsigned char> scramble(const std::string& text, uint32_t seed, size_t tail) {
    // Builds the seed in little-endian order, the text, then zeros until all but the last `tail`
    // bytes form whole words. Word 0 is the seed, so the XOR starts at word 1 and never touches
    // the tail. With "a\0b" and tail 3 there are 7 bytes, one whole word, and nothing is XORed.
    std::vector<unsigned char> out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(seed >> (8 * i)));
    for (char c : text) out.push_back(static_cast<unsigned char>(c));
    while ((out.size() - tail) % 4) out.push_back(0);
    uint32_t state = seed;
    for (size_t w = 1; w < (out.size() - tail) / 4; ++w) {
        for (int i = 0; i < 4; ++i) out[4 * w + i] ^= static_cast<unsigned char>(state >> (8 * i));
        state = kernel_source_stream_next(state);
    }
    return out;
}

TEST(KernelSources, HandComputedStoredForm) {
    // Seed 0x01020304; "abcd" XOR the seed, "efgh" XOR xorshift32(seed), "XY" as stored.
    std::vector<unsigned char> stored{0x04, 0x03, 0x02, 0x01, 0x65, 0x61, 0x61,
                                      0x65, 0x70, 0xb3, 0x51, 0x05, 0x58, 0x59};
    // The seed's low byte is applied first: 0x65 ^ 0x04 is 'a' and 0x61 ^ 0x03 is 'b'. The last
    // two bytes do not fill a word and pass through unchanged.
    EXPECT_EQ("abcdefghXY", unscramble(stored));
}

TEST(KernelSources, ShortTailAndZeroBytes) {
    struct Case {
        std::vector<unsigned char> stored;
        std::string text;
    } cases[] = {
            // Seven bytes or fewer are used as stored.
            {{1, 2, 3, 4, 'h', 'i', 0}, "hi"},
            {{1, 2, 3, 4, 'h'}, "h"},
            {{1, 2, 3, 4}, ""},
            {{1, 2}, ""},
            {{}, ""},
            // Nothing but zeros after the seed: no text.
            {scramble(std::string(8, '\0'), 0x9e3779b9u, 0), ""},
            // Trailing zeros pad, inner zeros belong to the text.
            {scramble(std::string("a\0b\0\0\0", 6), 77, 0), std::string("a\0b", 3)},
            {scramble(std::string("a\0b", 3), 77, 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, unscramble(c.stored)) << c.stored.size();
}

TEST(KernelSources, RoundTripsOverLengthsAndTails) {
    std::mt19937 rng(46);
    for (size_t len = 1; len < 40; ++len) {
        for (size_t tail = 0; tail < 4; ++tail) {
            std::string text(len, '\0');
            // Draws from 1 to 255, never zero, because trailing zeros are taken for padding and
            // would be missing from the result.
            for (char& c : text) c = static_cast<char>(rng() % 255 + 1);
            // Setting the low bit keeps the seed nonzero. Xorshift maps zero to zero, so a zero
            // seed would leave the text unscrambled and prove nothing.
            auto stored = scramble(text, static_cast<uint32_t>(rng()) | 1, tail);
            ASSERT_EQ(tail, stored.size() % 4);
            EXPECT_EQ(text, unscramble(stored)) << len << " " << tail;
        }
    }
}

TEST(KernelSources, RegistryHoldsTheSeventyEightNamesInByteOrder) {
    std::vector<std::string> names = kernel_source_names();
    ASSERT_EQ(78u, names.size());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // The sort check accepts equal neighbours, so the set is what rules out duplicate names.
    EXPECT_EQ(78u, std::set<std::string>(names.begin(), names.end()).size());
    for (const char* n : {"add_update", "relayout", "warp_perspective_fwd_hwcd4"})
        EXPECT_NE(names.end(), std::find(names.begin(), names.end(), n)) << n;
}

TEST(KernelSources, EverySourceIsStoredScrambledWithItsSeedAndReadsBack) {
    std::vector<std::string> names = kernel_source_names();
    // The index matters as well as the name: the expected seed is computed from the position in
    // the sorted list, so k must follow the order of kernel_source_names().
    for (uint32_t k = 0; k < names.size(); ++k) {
        const KernelSource* source = find_kernel_source(names[k]);
        ASSERT_NE(nullptr, source) << names[k];
        std::vector<unsigned char> before(source->stored_bytes,
                                          source->stored_bytes + source->stored_size);
        uint32_t seed = 0;
        std::memcpy(&seed, source->stored_bytes, 4);  // both lanes are little-endian
        EXPECT_EQ(kernel_source_seed(k), seed) << names[k];
        std::string raw(reinterpret_cast<const char*>(source->stored_bytes), source->stored_size);
        EXPECT_EQ(std::string::npos, raw.find("__kernel")) << names[k] << " is stored in the clear";

        std::string text = get_kernel_source(names[k]);
        EXPECT_NE(std::string::npos, text.find("__kernel void")) << names[k];
        EXPECT_NE('\0', text.back()) << names[k];
        // A second read must give the same text, and the stored bytes must equal the copy taken
        // before the first, which rules out decoding in place.
        EXPECT_EQ(text, get_kernel_source(names[k]));
        EXPECT_EQ(before, std::vector<unsigned char>(source->stored_bytes,
                                                     source->stored_bytes + source->stored_size));
    }
}

TEST(KernelSources, UnknownNameIsAnEngineError) {
    EXPECT_EQ("unknown kernel source: no_such_kernel",
              opencl_test::error_of([] { get_kernel_source("no_such_kernel"); }));
    // One letter short of the registered "relayout", so a lookup that accepted a prefix would fail
    // here. This lookup reports a miss with null, while get_kernel_source raises an error.
    EXPECT_EQ(nullptr, find_kernel_source("relayou"));
}

}  // namespace
