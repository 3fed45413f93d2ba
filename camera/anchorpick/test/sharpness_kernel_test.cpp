#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "anchorpick/anchor_pick.h"
#include "support/frame_gen.h"

namespace {

using anchorpick::BlockKernel;

constexpr uint16_t kSentinel = 0xA5A5;

// Every vector form equals the scalar one, element for element, including
// saturated blocks and grids whose last columns fall outside a group of 16.
void check_kernels(uint32_t W, uint32_t H, int32_t B, uint32_t kind, uint32_t stride_extra) {
    SCOPED_TRACE(testing::Message() << W << "x" << H << " B " << B << " kind " << kind << " +" << stride_extra);
    anchorpick::BlockGrid g{};
    ASSERT_TRUE(anchorpick::MakeBlockGrid({W, H, B, 0.9375f}, &g));
    const uint32_t stride = W + stride_extra;
    auto frame = anchorpick_test::make_frame(W * 31 + H + static_cast<uint32_t>(B), kind, stride, H);
    std::vector<uint16_t> expected(g.blocks, kSentinel);
    anchorpick::AccumulateBlocks(BlockKernel::Scalar, frame.data(), stride, g, expected.data());
    for (BlockKernel k : {BlockKernel::BlockColumns, BlockKernel::BlockRow, BlockKernel::Auto}) {
        std::vector<uint16_t> got(g.blocks, kSentinel);
        anchorpick::AccumulateBlocks(k, frame.data(), stride, g, got.data());
        for (size_t i = 0; i < g.blocks; ++i) {
            ASSERT_EQ(got[i], expected[i]) << "kernel " << static_cast<int>(k) << " block row " << i / g.cols
                                           << " col " << i % g.cols;
        }
    }
}

TEST(SharpnessKernels, VectorFormsEqualScalarOverShapes) {
    const int32_t blocks[] = {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 32, 33, 64, 65, 100};
    for (int32_t B : blocks) {
        // Column counts around one and two groups of 16 blocks, and one row.
        for (uint32_t cols : {1u, 15u, 16u, 17u, 33u}) {
            const uint32_t W = cols * static_cast<uint32_t>(B) + 1 + static_cast<uint32_t>(B) % 7;
            for (uint32_t rows : {1u, 3u}) {
                const uint32_t H = rows * static_cast<uint32_t>(B) + 1 + 2;
                if (size_t{W} * H > 300000) continue;
                for (uint32_t kind : {1u, 3u}) check_kernels(W, H, B, kind, kind == 3 ? 5 : 0);
            }
        }
    }
}

// Planes that end at the last byte the grid reads, with rows closer than the
// FD stream's width (a frame smaller than the stream): every form reads
// only what the scalar one reads and gives its values.
TEST(SharpnessKernels, VectorFormsStayInsideTheLastByte) {
    struct Case {
        uint32_t W, H;
        int32_t B;
        size_t stride;
    } cases[] = {
        {640, 480, 16, 640}, {640, 480, 16, 600}, {641, 97, 2, 500}, {300, 40, 3, 257},
        {520, 70, 8, 400},   {700, 50, 1, 333},   {1100, 140, 65, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << " B " << c.B << " stride " << c.stride);
        anchorpick::BlockGrid g{};
        ASSERT_TRUE(anchorpick::MakeBlockGrid({c.W, c.H, c.B, 0.9375f}, &g));
        const size_t bytes = anchorpick::GridLastByte(g, c.stride) + 1;
        auto source = anchorpick_test::make_frame(c.W + c.H, 3, static_cast<uint32_t>(c.stride), c.H);
        ASSERT_GE(source.size(), bytes);
        // A heap block of exactly the bytes read, so that one more shows under
        // AddressSanitizer.
        std::unique_ptr<uint8_t[]> plane(new uint8_t[bytes]);
        std::copy(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(bytes), plane.get());
        std::vector<uint16_t> expected(g.blocks, kSentinel);
        anchorpick::AccumulateBlocks(BlockKernel::Scalar, plane.get(), c.stride, g, expected.data());
        for (BlockKernel k : {BlockKernel::BlockColumns, BlockKernel::BlockRow}) {
            std::vector<uint16_t> got(g.blocks, kSentinel);
            anchorpick::AccumulateBlocks(k, plane.get(), c.stride, g, got.data());
            EXPECT_EQ(got, expected) << "kernel " << static_cast<int>(k);
        }
    }
}

TEST(SharpnessKernels, StreamSizes) {
    check_kernels(640, 480, 16, 1, 0);
    check_kernels(640, 480, 16, 0, 0);
    check_kernels(640, 480, 4, 3, 0);
    check_kernels(1920, 1080, 16, 2, 0);
}

// Uniform 0/255 checkerboard: every pixel adds 510, so a 16-pixel block
// holds 130560 and saturates, and a 4-pixel block holds exactly 8160.
TEST(SharpnessKernels, SaturationAndExactSums) {
    const uint32_t W = 16 * 20 + 1, H = 16 * 2 + 1;
    std::vector<uint8_t> frame(size_t{W} * H);
    for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) frame[size_t{y} * W + x] = (x + y) & 1 ? 255 : 0;
    }
    for (int32_t B : {16, 4}) {
        anchorpick::BlockGrid g{};
        ASSERT_TRUE(anchorpick::MakeBlockGrid({W, H, B, 0.5f}, &g));
        const uint32_t want = std::min<uint32_t>(510u * B * B, 65535u);
        for (BlockKernel k : {BlockKernel::Scalar, BlockKernel::BlockColumns, BlockKernel::BlockRow}) {
            std::vector<uint16_t> got(g.blocks, kSentinel);
            anchorpick::AccumulateBlocks(k, frame.data(), W, g, got.data());
            for (uint16_t v : got) ASSERT_EQ(v, want) << "B " << B << " kernel " << static_cast<int>(k);
        }
    }
}

}  // namespace
