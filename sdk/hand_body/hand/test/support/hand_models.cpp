/*
 * Fills planar heat maps with a single peak per channel, whose place and height both follow from
 * the channel index.
 */
#include "support/hand_models.h"

namespace hand_test {

Cell keypoint_peak(size_t j, bool swapped) {
    const size_t a = j % kMapSide, b = (j * 3) % kMapSide;
    return swapped ? Cell{b, a} : Cell{a, b};
}

std::vector<float> keypoint_maps(size_t channels, bool swapped) {
    const size_t n = kMapSide;
    std::vector<float> maps(channels * n * n, 0.f);
    for (size_t j = 0; j < channels; ++j) {
        const Cell c = keypoint_peak(j, swapped);
        // Channel 1 peaks at row 1, column 3: index (1 * 8 + 1) * 8 + 3 = 75 holds 11.
        maps[(j * n + c.row) * n + c.col] = 10.f + float(j);
    }
    return maps;
}

}  // namespace hand_test
