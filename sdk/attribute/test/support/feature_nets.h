#pragma once
// The feature networks of the feature tests: "feat" is a fixed linear map of
// the crops (Reshape, then MatrixMul by a constant), so extraction is
// checkable against numpy, and the capture networks whose "feat" is the crop
// itself. The weights are a formula both sides compute.
#include <cstddef>
#include <string>
#include <vector>

namespace feature_nets {

// Side of the square test crops, and the feature length of the linear nets.
constexpr size_t kSide = 16;
constexpr size_t kDim = 8;
// The second input of the two-input net: rows x cols.
constexpr size_t kRows2 = 12, kCols2 = 16;
// The width of the tall capture net (kSide rows).
constexpr size_t kTallWidth = 12;
// The landmark-feature net's crop side.
constexpr size_t kLmkSide = 8;

// Weight (k, d) of a (K, kDim) matrix, salt telling matrices apart.
inline float weight(size_t k, size_t d, size_t salt) {
    return float(int((k * 7 + d * 13 + salt * 5) % 17) - 8) / 256.f;
}

// Writes every graph into dir (name.graph).
void write_graphs(const std::string& dir);

}  // namespace feature_nets
