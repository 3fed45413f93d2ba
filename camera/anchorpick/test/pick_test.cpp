/*
 * Pins the anchor pick's frame orders, block geometry and sharpness values to results worked out
 * beforehand. The order tests share one set of settings, change a field or two, and hand PickOrder
 * either a callback with fixed ratings or real FD images. The lower-level tests build a BlockGrid
 * from a stream configuration, then check how far it reads and what FrameSharpness returns for it.
 * A test that looks at log lines starts the capture before the call and takes the records from the
 * stop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "anchorpick/anchor_pick.h"
#include "platform/log_capture.h"
#include "support/frame_gen.h"

namespace {

using anchorpick::FdImage;
using anchorpick::PickOrder;
using anchorpick::PickSettings;
using Order = std::vector<uint8_t>;

// Baseline that reaches the sharpness pick: algorithm 2 with selection mode 1. Three candidates
// and three evaluated frames mean that a case with more frames must raise numFramesToEvaluate for
// the later ratings to count.
PickSettings sharpness_settings() {
    PickSettings s{};
    s.algorithm = 2;
    s.anchorSelectionMode = 1;
    s.maxAnchorCandidates = 3;
    s.numFramesToEvaluate = 3;
    s.sharpness = {640, 480, 16, 0.9375f};
    return s;
}

// The lambda holds its own copy of the ratings, so a temporary list is fine. Indexes past its end
// rate 0, which makes values({}) a valid source.
anchorpick::SharpnessSource values(std::vector<float> v) {
    return [v](uint32_t e) { return e < v.size() ? v[e] : 0.0f; };
}

bool logged(const std::vector<platform::LogRecord>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.text == text; });
}

// In the second case frame 1 rates 7 and leads, then 2 with 4 and 0 with 2 follow, while the
// unrated frames 3 and 4 keep their places. In the first case frame 2 ties for the maximum, but
// the earlier frame 1 wins and 2 stays last.
TEST(PickOrder, SpecifiedOrders) {
    struct Case {
        const char* name;
        uint8_t n;
        std::vector<float> sharpness;
        Order expected;
    } cases[] = {
        {"first of equal maxima, last kept", 3, {5, 9, 9}, {1, 0, 2}},
        {"candidates first by falling sharpness", 5, {2, 7, 4}, {1, 2, 0, 3, 4}},
        {"all equal keeps identity", 4, {3, 3, 3}, {0, 1, 2, 3}},
        {"one frame", 1, {4, 0, 0}, {0}},
        {"two frames swap", 2, {1, 8, 0}, {1, 0}},
    };
    for (const auto& c : cases) {
        // Three FD frames go in whatever n is, so the bursts of one and two frames also cover more
        // FD frames than burst frames.
        EXPECT_EQ(PickOrder(c.n, 3, sharpness_settings(), values(c.sharpness)), c.expected) << c.name;
    }
}

TEST(PickOrder, IdentityWithoutSharpness) {
    PickSettings noFd = sharpness_settings();
    noFd.noFdStream = true;
    PickSettings algo0 = sharpness_settings();
    algo0.algorithm = 0;
    // These ratings would bring frame 1 to the front if they were used, so the identity order
    // shows that they were not.
    auto rate = values({1, 9, 5});
    platform::log_capture_start();
    EXPECT_EQ(PickOrder(3, 3, noFd, rate), (Order{0, 1, 2}));
    auto lines = platform::log_capture_stop();
    EXPECT_TRUE(logged(lines, "FD buffer is not available, skip sharpness based anchor pick"));
    EXPECT_EQ(PickOrder(3, 3, algo0, rate), (Order{0, 1, 2}));
}

TEST(PickOrder, ReverseOnlyWithFlagBitClear) {
    PickSettings s = sharpness_settings();
    s.anchorSelectionMode = 0;
    // All bits are set except bit 1 of the second word, and the other value below has just that
    // bit set. Together they show that the reversal hangs on this bit alone; null flags act as if
    // it were set.
    ChiFeature2RequestFlags clear{0xFFFFFFFFu, ~0x2u};
    ChiFeature2RequestFlags set{0, 0x2u};
    auto rate = values({});
    s.pFlags = &clear;
    EXPECT_EQ(PickOrder(4, 0, s, rate), (Order{3, 2, 1, 0}));
    s.pFlags = &set;
    EXPECT_EQ(PickOrder(4, 0, s, rate), (Order{0, 1, 2, 3}));
    s.pFlags = nullptr;
    EXPECT_EQ(PickOrder(4, 0, s, rate), (Order{0, 1, 2, 3}));
}

TEST(PickOrder, UnknownAlgorithmKeepsIdentity) {
    PickSettings s = sharpness_settings();
    s.algorithm = 5;
    platform::log_capture_start();
    EXPECT_EQ(PickOrder(3, 3, s, values({1, 2, 3})), (Order{0, 1, 2}));
    auto lines = platform::log_capture_stop();
    EXPECT_TRUE(logged(lines, "Unknown/Invalid anchor frame selection and frame order option"));
}

// Bursts the pick cannot rate keep their arrival order.
TEST(PickOrder, IdentityWhenThePickCannotRate) {
    // Each row breaks one limit: 17 frames is one over 16, 2 FD frames are fewer than the 3 to
    // evaluate, and a width of 16 leaves (16 - 1) / 16 = 0 block columns.
    struct Case {
        const char* name;
        uint8_t n;
        size_t fdFrames;
        uint32_t fdWidth, fdHeight;
    } cases[] = {
        {"more than 16 frames", 17, 17, 640, 480},
        {"fewer FD frames than evaluated", 5, 2, 640, 480},
        {"no whole block", 5, 5, 16, 480},
    };
    for (const auto& c : cases) {
        PickSettings s = sharpness_settings();
        s.sharpness.fdWidth = c.fdWidth;
        s.sharpness.fdHeight = c.fdHeight;
        // Counts calls to the rating source: the pick has to turn the burst down before it rates a
        // single frame.
        int calls = 0;
        auto order = PickOrder(c.n, c.fdFrames, s, [&](uint32_t) {
            ++calls;
            return 1.0f;
        });
        Order identity(c.n);
        for (uint8_t i = 0; i < c.n; ++i) identity[i] = i;
        EXPECT_EQ(order, identity) << c.name;
        EXPECT_EQ(calls, 0) << c.name;
    }
    EXPECT_TRUE(PickOrder(0, 3, sharpness_settings(), values({1, 2, 3})).empty());
}

TEST(PickOrder, TiedKeysMayComeInAnyOrder) {
    PickSettings s = sharpness_settings();
    // Rates all six frames. Frame 5 has the highest value, 9, yet does not become the anchor,
    // because the anchor comes from the three candidates.
    s.numFramesToEvaluate = 6;
    // Anchor 0 (first of the maxima); candidates 1 and 2 tie, so do 3 and 4
    // (frames past the candidates with equal values); 5 stays last.
    auto order = PickOrder(6, 6, s, values({5, 5, 5, 2, 2, 9}));
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ(order[0], 0);
    // Compares as sets, since the order within a tie is left open. Positions 1 and 2 must hold the
    // tied candidates, positions 3 and 4 the tied others.
    EXPECT_EQ(std::set<uint8_t>(order.begin() + 1, order.begin() + 3), (std::set<uint8_t>{1, 2}));
    EXPECT_EQ(std::set<uint8_t>(order.begin() + 3, order.begin() + 5), (std::set<uint8_t>{3, 4}));
    EXPECT_EQ(order[5], 5);
}

// Frames below maxAnchorCandidates come before all others, however sharp
// the others are; each side by falling sharpness, the last frame stays.
TEST(PickOrder, CandidatesComeFirstEvenWhenLessSharp) {
    PickSettings s = sharpness_settings();
    s.numFramesToEvaluate = 6;
    EXPECT_EQ(PickOrder(6, 6, s, values({1, 3, 2, 9, 8, 7})), (Order{1, 2, 0, 3, 4, 5}));
}

TEST(PickOrder, UnmappableFrameRatesZero) {
    PickSettings s = sharpness_settings();
    // Shrinks the FD stream to the size of the frames below, so that a zero rating comes from the
    // missing or flat luma and not from a size mismatch.
    s.sharpness = {64, 48, 16, 0.9375f};
    auto sharp = anchorpick_test::make_frame(3, 1, 64, 48);
    auto flat = std::vector<uint8_t>(64 * 48 * 3 / 2, 9);
    std::vector<FdImage> fd = {
        {nullptr, 0, 64, 48},
        {flat.data(), flat.size(), 64, 48},
        {sharp.data(), sharp.size(), 64, 48},
    };
    // The last frame wins and trades places with frame 0, which therefore ends up last.
    EXPECT_EQ(PickOrder(3, s, fd), (Order{2, 1, 0}));
    // Frame 2 keeps its non-zero size but loses its pointer, so the null luma alone must be enough
    // to rate it 0.
    fd[2].luma = nullptr;
    fd[1] = {sharp.data(), sharp.size(), 64, 48};
    EXPECT_EQ(PickOrder(3, s, fd), (Order{1, 0, 2}));
}

// A frame the FD stream's grid would read past rates 0; one byte more and
// it is measured. Frames smaller than the FD stream whose reads stay inside
// them are in the numpy reference.
TEST(FrameSharpness, FrameTheGridReadsPastRatesZero) {
    struct Case {
        uint32_t w, h, W, H;
        // First row: 3 columns and 2 rows of 16-pixel blocks at offsets 8 and 8 give (8 + 32) * 64
        // + 8 + 48 - 1 = 2615. The multiplier is the frame's own width w, not the stream's W.
        size_t lastByte;  // (rOff + rows·B)·w + cOff + cols·B - 1
    } cases[] = {
        {64, 48, 64, 48, 40 * 64 + 8 + 48 - 1},
        {64, 32, 64, 96, 88 * 64 + 8 + 48 - 1},   // reads past the chroma
        {32, 16, 160, 48, 40 * 32 + 8 + 144 - 1},  // wrapped rows run out
        {320, 240, 640, 480, 472 * 320 + 8 + 624 - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " in " << c.W << "x" << c.H);
        const anchorpick::SharpnessConfig config{c.W, c.H, 16, 0.9375f};
        anchorpick::BlockGrid g{};
        ASSERT_TRUE(anchorpick::MakeBlockGrid(config, &g));
        EXPECT_EQ(anchorpick::GridLastByte(g, c.w), c.lastByte);
        // The plane really holds the last byte. The two calls below differ only in the size they
        // state, so the stated size alone decides between 0 and a measured value.
        std::vector<uint8_t> plane(c.lastByte + 1);
        for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(i * 37 + (i >> 5));
        platform::log_capture_start();
        EXPECT_EQ(anchorpick::FrameSharpness({plane.data(), c.lastByte, c.w, c.h}, config), 0.0f);
        auto lines = platform::log_capture_stop();
        EXPECT_TRUE(logged(lines, "FD frame " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                                      " is smaller than the FD stream " + std::to_string(c.W) + "x" +
                                      std::to_string(c.H) + ", sharpness 0"));
        EXPECT_GT(anchorpick::FrameSharpness({plane.data(), plane.size(), c.w, c.h}, config), 0.0f);
    }
}

// A block column needs one pixel beyond it: 640 gives 639 / 16 = 39 columns, 641 gives 40. Rows
// follow the same rule. A spare of 10 puts the row offset at 5 but the column offset at 4. k is
// blocks times p rounded down, 1131 * 0.9375 = 1060, and is held within 0 to blocks - 1, as the
// rows with p 1.5 and -1 show.
TEST(BlockGrid, Geometry) {
    struct Case {
        uint32_t W, H;
        int32_t B;
        float p;
        bool ok;
        uint32_t cols, rows, cOff, rOff;
        size_t k;
    } cases[] = {
        {640, 480, 16, 0.9375f, true, 39, 29, 8, 8, 1060},
        {641, 481, 16, 0.9375f, true, 40, 30, 0, 0, 1125},
        {650, 490, 16, 0.9375f, true, 40, 30, 4, 5, 1125},
        {17, 17, 16, 0.9375f, true, 1, 1, 0, 0, 0},
        {16, 480, 16, 0.9375f, false, 0, 0, 0, 0, 0},
        {640, 480, 0, 0.9375f, false, 0, 0, 0, 0, 0},
        {640, 480, -3, 0.9375f, false, 0, 0, 0, 0, 0},
        {640, 480, 16, 1.5f, true, 39, 29, 8, 8, 1130},
        {640, 480, 16, -1.0f, true, 39, 29, 8, 8, 0},
    };
    for (const auto& c : cases) {
        anchorpick::BlockGrid g{};
        ASSERT_EQ(anchorpick::MakeBlockGrid({c.W, c.H, c.B, c.p}, &g), c.ok) << c.W << "x" << c.H << " B " << c.B;
        if (!c.ok) continue;
        EXPECT_EQ(g.cols, c.cols);
        EXPECT_EQ(g.rows, c.rows);
        EXPECT_EQ(g.colOffset, c.cOff);
        EXPECT_EQ(g.rowOffset, c.rOff);
        EXPECT_EQ(g.blocks, size_t{c.cols} * c.rows);
        EXPECT_EQ(g.k, c.k);
    }
}

// One line of the reference table. blocks is 0 where the configuration has no valid grid, kth is
// the block sum at rank k, and bits is the expected float as its raw 32 bits.
struct ReferenceCase {
    uint32_t seed, kind, frameW, frameH, fdW, fdH;
    int32_t block;
    float percentile;
    uint32_t blocks, k, kth;
    uint32_t bits;
};

const ReferenceCase kReference[] = {
#include "support/sharpness_reference.inc"
};

TEST(FrameSharpness, MatchesTheNumpyReference) {
    for (const auto& c : kReference) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed << " " << c.frameW << "x" << c.frameH << " B "
                                        << c.block);
        auto frame = anchorpick_test::make_frame(c.seed, c.kind, c.frameW, c.frameH);
        anchorpick::SharpnessConfig config{c.fdW, c.fdH, c.block, c.percentile};
        anchorpick::BlockGrid g{};
        const bool ok = anchorpick::MakeBlockGrid(config, &g);
        EXPECT_EQ(ok, c.blocks != 0);
        if (ok) {
            EXPECT_EQ(g.blocks, c.blocks);
            EXPECT_EQ(g.k, c.k);
            std::vector<uint16_t> blocks(g.blocks);
            anchorpick::AccumulateBlocks(anchorpick::BlockKernel::Scalar, frame.data(), c.frameW, g, blocks.data());
            // Puts the value of rank k at index k, which needs k below the block count. Checking
            // it against kth tells an error in the block sums from one in the final float.
            std::nth_element(blocks.begin(), blocks.begin() + g.k, blocks.end());
            EXPECT_EQ(blocks[g.k], c.kth);
        }
        float value = anchorpick::FrameSharpness({frame.data(), frame.size(), c.frameW, c.frameH}, config);
        uint32_t bits = 0;
        // Compares bit patterns, so a difference in the last place or in the sign of zero fails
        // too.
        std::memcpy(&bits, &value, 4);
        EXPECT_EQ(bits, c.bits) << value;
    }
}

}  // namespace
