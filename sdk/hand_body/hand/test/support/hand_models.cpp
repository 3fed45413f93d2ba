#include "support/hand_models.h"

namespace hand_test {

std::vector<float> keypoint_maps(size_t channels, float plus) {
    const size_t n = kMapSide;
    std::vector<float> maps(channels * n * n, plus);
    for (size_t j = 0; j < channels; ++j) maps[(j * n + j % n) * n + (j * 3) % n] += 10.f + float(j);
    return maps;
}

}  // namespace hand_test
