// Fuzz target of the anchor pick: random bursts, settings and FD frames,
// each frame in a buffer of exactly its size so that a read past it shows
// under AddressSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "anchorpick/anchor_pick.h"
#include "platform/log_capture.h"

namespace {

// Decodes the fuzz input byte by byte. Reads past the end give 0, so an input of any length, even
// an empty one, still yields a full set of settings and frames.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t u8() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Returns 0; fails the test on a result that is not a permutation.
int AnchorPickFuzzOne(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t n = in.u8();
    anchorpick::PickSettings s{};
    // Three of the six entries are 2, the algorithm that reaches the sharpness pick, so about half
    // of random inputs get there.
    static const int32_t kAlgorithms[] = {0, 2, 2, 2, 5, -1};
    s.algorithm = kAlgorithms[in.u8() % 6];
    s.anchorSelectionMode = static_cast<int8_t>(in.u8() % 4) - 1;
    s.noFdStream = (in.u8() & 7) == 0;
    ChiFeature2RequestFlags flags{in.u16(), in.u16()};
    s.pFlags = (in.u8() & 1) ? &flags : nullptr;
    s.maxAnchorCandidates = in.u8() % 24;
    s.numFramesToEvaluate = in.u8() % 24;
    const uint32_t fdW = in.u8() % 80, fdH = in.u8() % 60;
    // Block size runs from -4 to 35 and percentile from 0 to 1.275, so both leave their useful
    // ranges.
    s.sharpness = {fdW, fdH, static_cast<int8_t>(in.u8() % 40) - 4, static_cast<float>(in.u8()) / 200.0f};

    const size_t numFd = in.u8() % 20;
    std::vector<std::vector<uint8_t>> frames(numFd);
    std::vector<anchorpick::FdImage> images(numFd);
    for (size_t e = 0; e < numFd; ++e) {
        const uint8_t shape = in.u8();
        // Each side lands between 2 below and 3 above the FD stream's. With fdW 0 and only bit 4
        // set, 0 - 2 wraps to 4294967294 and becomes 0 below; real widths end at 79 + 3 = 82.
        uint32_t w = fdW + (shape & 3) - ((shape & 4) ? 2 : 0);
        uint32_t h = fdH + ((shape >> 3) & 3) - ((shape & 32) ? 2 : 0);
        if (w > 200) w = 0;  // wrapped below zero
        if (h > 200) h = 0;
        frames[e].resize(size_t{w} * h * 3 / 2);
        // Mixing in the index keeps a frame from going flat once the input runs out and u8() gives
        // 0.
        for (auto& b : frames[e]) b = in.u8() ^ static_cast<uint8_t>(&b - frames[e].data());
        const bool unmapped = (shape & 0xC0) == 0xC0;
        images[e] = {unmapped || frames[e].empty() ? nullptr : frames[e].data(), frames[e].size(), w, h};
    }
    std::vector<uint8_t> order = anchorpick::PickOrder(n, s, images);
    std::vector<uint8_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(order.size(), n);
    for (size_t i = 0; i < sorted.size(); ++i) {
        // In a sorted permutation, value i sits at index i; {0, 0, 2} fails at index 1.
        if (sorted[i] != i) {
            ADD_FAILURE() << "not a permutation of 0.." << int(n) - 1;
            break;
        }
    }
    return 0;
}

TEST(AnchorPickFuzz, SeededInputsGivePermutations) {
    std::mt19937 rng(20261219);
    platform::log_capture_start();
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> input(rng() % 2048);
        for (auto& b : input) b = static_cast<uint8_t>(rng());
        // Bias towards bursts the sharpness pick takes on.
        if (!input.empty() && (i & 1)) input[0] %= 17;
        // Byte 1 selects kAlgorithms[1], which is 2, and byte 2 gives selection mode 2 - 1 = 1.
        if (input.size() > 2 && (i & 2)) input[1] = 1, input[2] = 2;
        AnchorPickFuzzOne(input.data(), input.size());
        if (i % 500 == 0) platform::log_capture_stop(), platform::log_capture_start();
        if (HasFailure()) break;
    }
    platform::log_capture_stop();
}

}  // namespace
