#pragma once
// Frame order of a burst with the anchor frame first, and the per-frame
// sharpness measure it can rest on. Pure functions: the feature wraps them
// with the framework's metadata and buffer mapping.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "chi/chifeature2.h"

namespace anchorpick {

// Luma plane of an 8-bit 4:2:0 frame (rows `width` bytes apart); a null
// `luma` is a frame that could not be mapped.
struct FdImage {
    const uint8_t* luma;
    size_t size;  // bytes readable at luma
    uint32_t width;
    uint32_t height;
};

struct SharpnessConfig {
    uint32_t fdWidth;   // of the configured FD stream
    uint32_t fdHeight;
    int32_t blockSize;
    float percentile;
};

// Block grid over the configured FD stream.
struct BlockGrid {
    uint32_t blockSize;
    uint32_t cols;
    uint32_t rows;
    uint32_t colOffset;  // a multiple of 4
    uint32_t rowOffset;
    size_t blocks;  // E
    size_t k;       // position of the selected block value
};

// False when the stream holds no whole block (E = 0).
bool MakeBlockGrid(const SharpnessConfig& config, BlockGrid* grid);

enum class BlockKernel {
    Scalar,
    BlockColumns,  // 16 neighbouring blocks per vector; needs cols >= 16
    BlockRow,      // 16 pixels of one block row per vector; needs blockSize >= 16
    Auto,
};

// Offset of the highest byte the grid reads in a plane whose rows are
// `stride` bytes apart (SIZE_MAX when it does not fit a size_t).
size_t GridLastByte(const BlockGrid& grid, size_t stride);

// Gradient energy of every block, saturated at 65535, row-major into
// out[grid.blocks]. The plane (rows `stride` bytes apart) must hold the
// byte at GridLastByte(grid, stride); every form reads only bytes up to it.
// A kernel whose condition does not hold falls back to the scalar one.
void AccumulateBlocks(BlockKernel kernel, const uint8_t* luma, size_t stride, const BlockGrid& grid, uint16_t* out);

// Sharpness of one FD frame: the k-th smallest block value over 2·B²,
// rows `width` bytes apart. 0 (with an error line) for an unmapped frame, a
// frame whose `size` bytes end before the last byte the grid of the
// configured FD stream reads, or no memory for the block values.
float FrameSharpness(const FdImage& image, const SharpnessConfig& config);

struct PickSettings {
    int32_t algorithm;
    int32_t anchorSelectionMode;
    bool noFdStream;                        // the instance's missing-FD flag
    const ChiFeature2RequestFlags* pFlags;  // the request's flag record, may be null
    uint32_t maxAnchorCandidates;
    uint32_t numFramesToEvaluate;
    SharpnessConfig sharpness;
};

// Rates FD frame e (called for e below numFramesToEvaluate only).
using SharpnessSource = std::function<float(uint32_t frame)>;

// The sharpness table's size: bursts longer than this keep their order.
constexpr uint32_t kMaxSharpnessFrames = 16;

// Order of numFrames frames (indices into the RDI list). numFdFrames FD
// frames are available to `rate`. Always a permutation of 0 .. numFrames-1.
std::vector<uint8_t> PickOrder(uint8_t numFrames, size_t numFdFrames, const PickSettings& settings,
                               const SharpnessSource& rate);

// The same over FD images already mapped.
std::vector<uint8_t> PickOrder(uint8_t numFrames, const PickSettings& settings, const std::vector<FdImage>& fdFrames);

}  // namespace anchorpick
