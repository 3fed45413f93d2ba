/*
 * Chooses the order in which the frames of a burst are handed on, and measures the sharpness that
 * order can depend on. MakeBlockGrid lays the blocks over the configured FD stream, and
 * FrameSharpness checks the plane against that grid, accumulates the blocks and picks one ranked
 * value. PickOrder starts from arrival order and, depending on the settings, keeps it, reverses it
 * or passes it to sharpness_pick. Ratings come through a callback, so frames are measured just
 * when the sharpness path needs them. No state is kept between calls.
 */
#include "anchorpick/anchor_pick.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

namespace anchorpick {

// Dividing W - 1 and H - 1 leaves at least one column to the right of the grid and one row below
// it for the neighbour pixels. For 640x480 with block 16 this gives 39 columns, 29 rows, both
// offsets 8 and 1131 blocks; percentile 0.9375 gives 1060.3, so k is 1060. *grid is written just
// before true is returned and stays untouched on false.
bool MakeBlockGrid(const SharpnessConfig& config, BlockGrid* grid) {
    const int32_t b = config.blockSize;
    const uint32_t W = config.fdWidth, H = config.fdHeight;
    if (b <= 0 || W == 0 || H == 0) return false;
    const auto B = static_cast<uint32_t>(b);
    if (W - 1 < B || H - 1 < B) return false;
    BlockGrid g{};
    g.blockSize = B;
    g.cols = (W - 1) / B;
    g.rows = (H - 1) / B;
    // Rounding down to a multiple of 4 can move the grid left but not right, so the spare column
    // on the right survives.
    g.colOffset = ((W - g.cols * B) / 2) & ~3u;
    g.rowOffset = (H - g.rows * B) / 2;
    g.blocks = size_t{g.rows} * g.cols;
    // The product is taken in f32 and truncated, kept inside the table.
    float kf = config.percentile * static_cast<float>(g.blocks);
    // The negated test also catches NaN, for which every ordered comparison is false; converting
    // NaN to size_t would be undefined.
    if (!(kf >= 0.0f)) {
        g.k = 0;
    } else if (kf >= static_cast<float>(g.blocks)) {
        g.k = g.blocks - 1;
    } else {
        // A large block count can round up when converted to float, so a kf below that float may
        // still reach the count itself; the min keeps k a valid index.
        g.k = std::min(static_cast<size_t>(kf), g.blocks - 1);
    }
    *grid = g;
    return true;
}

// For the 640x480 grid with block 16 and stride 640, rowsEnd is 472 and colsEnd is 632, so the
// last byte is 472 * 640 + 631 = 302711. An overflow yields SIZE_MAX, which makes the size check
// in FrameSharpness reject the frame.
size_t GridLastByte(const BlockGrid& grid, size_t stride) {
    // The lower neighbour of the last pixel of the last block row.
    const size_t rowsEnd = size_t{grid.rowOffset} + size_t{grid.rows} * grid.blockSize;
    const size_t colsEnd = size_t{grid.colOffset} + size_t{grid.cols} * grid.blockSize;
    size_t last = 0;
    if (__builtin_mul_overflow(rowsEnd, stride, &last) || __builtin_add_overflow(last, colsEnd - 1, &last)) {
        return SIZE_MAX;
    }
    return last;
}

float FrameSharpness(const FdImage& image, const SharpnessConfig& config) {
    BlockGrid grid{};
    if (!image.luma || !MakeBlockGrid(config, &grid)) return 0.0f;
    // The grid follows the configured FD stream, the rows the frame's own
    // width: a smaller frame is measured as long as every byte read lies in
    // its mapping.
    if (GridLastByte(grid, image.width) >= image.size) {
        CHI_LOG_ERROR("FD frame %ux%u is smaller than the FD stream %ux%u, sharpness 0", image.width, image.height,
                      config.fdWidth, config.fdHeight);
        return 0.0f;
    }
    size_t bytes = 0;
    uint16_t* blocks = nullptr;
    if (!__builtin_mul_overflow(grid.blocks, sizeof(uint16_t), &bytes)) {
        blocks = static_cast<uint16_t*>(ChxUtils::Calloc(bytes));
    }
    if (!blocks) {
        CHI_LOG_ERROR("Calloc for pBlockSharpnessBuffer failed!");
        return 0.0f;
    }
    AccumulateBlocks(BlockKernel::Auto, image.luma, image.width, grid, blocks);
    // Just the k-th value has to be in its sorted place, so a full sort is not needed. This
    // reorders the block values, which is harmless because the array is scratch memory freed
    // below.
    std::nth_element(blocks, blocks + grid.k, blocks + grid.blocks);
    // Dividing by 2·B² makes values comparable between block sizes. With B = 16 the divisor is
    // 512, so a saturated block of 65535 gives just under 128.
    const float value = static_cast<float>(blocks[grid.k]) /
                        static_cast<float>(uint64_t{2} * grid.blockSize * grid.blockSize);
    ChxUtils::Free(blocks);
    return value;
}

namespace {

// Expects order to be 0 .. n-1 on entry, since frame numbers double as positions below. Each early
// return leaves that arrival order as the result.
void sharpness_pick(std::vector<uint8_t>& order, size_t numFdFrames, const PickSettings& s,
                    const SharpnessSource& rate) {
    if (s.noFdStream) {
        CHI_LOG_WARN("FD buffer is not available, skip sharpness based anchor pick");
        return;
    }
    const auto n = static_cast<uint32_t>(order.size());
    BlockGrid grid{};
    if (n == 0 || n > kMaxSharpnessFrames || numFdFrames < s.numFramesToEvaluate ||
        !MakeBlockGrid(s.sharpness, &grid)) {
        CHI_LOG_INFO("Sharpness pick skipped: frames %u, FD frames %zu, FD stream %ux%u, block %d", n, numFdFrames,
                     s.sharpness.fdWidth, s.sharpness.fdHeight, s.sharpness.blockSize);
        return;
    }
    std::array<float, kMaxSharpnessFrames> sharpness{};
    const uint32_t evaluated = std::min(s.numFramesToEvaluate, kMaxSharpnessFrames);
    for (uint32_t e = 0; e < evaluated; ++e) sharpness[e] = rate(e);
    // Frames past the table compare as 0.
    auto value = [&](uint32_t frame) { return frame < kMaxSharpnessFrames ? sharpness[frame] : 0.0f; };

    const uint32_t M = s.maxAnchorCandidates;
    uint32_t anchor = 0;
    // The strict comparison keeps the earliest of equally sharp frames, and frame 0 stays the
    // anchor when M is 0 or all ratings are 0.
    for (uint32_t i = 0; i < n && i < M; ++i) {
        if (value(i) > value(anchor)) anchor = i;
    }
    // Because order still holds 0 .. n-1, these two writes swap frame 0 with the anchor. With five
    // frames, M = 3 and ratings 1, 4, 2 the order becomes 1 0 2 3 4, and the sort below turns it
    // into 1 2 0 3 4.
    order[0] = static_cast<uint8_t>(anchor);
    order[anchor] = 0;
    // With a single frame the sort range would begin after its end; with two it would be empty.
    if (n < 3) return;
    // Candidates first, each side by falling sharpness; the last frame stays.
    std::sort(order.begin() + 1, order.end() - 1, [&](uint8_t x, uint8_t y) {
        const bool xc = x < M, yc = y < M;
        if (xc == yc) return value(x) > value(y);
        return xc;
    });
}

}  // namespace

// Any path taken here only rearranges the indices filled in by iota, which is what keeps the
// result a permutation. Under algorithm 2, mode 1 goes by sharpness; other modes reverse the burst
// (0 1 2 becomes 2 1 0) if a flag record exists and its bit 0x2 is clear. An unknown algorithm is
// logged and keeps arrival order.
std::vector<uint8_t> PickOrder(uint8_t numFrames, size_t numFdFrames, const PickSettings& settings,
                               const SharpnessSource& rate) {
    std::vector<uint8_t> order(numFrames);
    std::iota(order.begin(), order.end(), uint8_t{0});
    switch (settings.algorithm) {
        case 0:
            break;
        case 2:
            if (settings.anchorSelectionMode == 1) {
                sharpness_pick(order, numFdFrames, settings, rate);
            } else if (settings.pFlags && (settings.pFlags->word1 & 0x2u) == 0) {
                std::reverse(order.begin(), order.end());
            }
            break;
        default:
            CHI_LOG_ERROR("Unknown/Invalid anchor frame selection and frame order option");
            break;
    }
    return order;
}

std::vector<uint8_t> PickOrder(uint8_t numFrames, const PickSettings& settings,
                               const std::vector<FdImage>& fdFrames) {
    // The index check covers the lambda on its own; sharpness_pick has already refused bursts with
    // fewer FD frames than it is to evaluate.
    return PickOrder(numFrames, fdFrames.size(), settings, [&](uint32_t e) {
        return e < fdFrames.size() ? FrameSharpness(fdFrames[e], settings.sharpness) : 0.0f;
    });
}

}  // namespace anchorpick
