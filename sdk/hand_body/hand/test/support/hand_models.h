#pragma once
// Shapes of the hand test networks, shared by the graph writer and the
// tests that place values in them.
#include <cstddef>
#include <vector>

namespace hand_test {

// The grid detector: stride-16 cells, alignment 16, rows of 6 values whose
// box terms make each box its own cell and whose extra value is 0.25.
constexpr int kGridStride = 16;
constexpr int kGridRowWidth = 6;
inline std::vector<float> grid_terms() { return {0.f, 0.f, 0.f, 16.f, 16.f, 0.25f}; }

// The anchor detector's input and its constant outputs.
constexpr int kRetinaWidth = 96, kRetinaHeight = 64;
constexpr size_t kAnchors = 6;
// per anchor: c0, c1
inline std::vector<float> retina_cls() {
    return {2.f, -1.f, -1.f, 1.f, 0.f, -3.f, 3.f, 0.f, 1.5f, 0.f, -2.f, 0.5f};
}
inline std::vector<float> retina_anchor() {
    return {10, 10, 20, 20, 10, 10, 19, 21, 30, 30, 60, 60,
            100, 100, 101, 150, 10, 10, 20, 13, 60, 40, 80, 60};
}
inline std::vector<float> retina_offset() {
    std::vector<float> o(kAnchors * 4, 0.f);
    o[0] = 0.5f, o[1] = 0.7f, o[2] = 0.2f, o[3] = 0.9f;
    return o;
}

// The gesture network: input side 16, rows of 4 scores.
constexpr int kGestureSide = 16;
inline std::vector<float> gesture_row() { return {0.5f, -1.25f, 2.f, 3.5f}; }

// The key-point networks: input side 32, heat maps of 8 x 8 (stride 4).
constexpr int kKeypointSide = 32, kMapSide = 8;
// channels maps with a peak of channel j at cell (j % 8, (j * 3) % 8)
// (row, column; swapped: column, row) of value 10 + j, and the rest 0.
struct Cell {
    size_t row, col;
};
Cell keypoint_peak(size_t j, bool swapped = false);
std::vector<float> keypoint_maps(size_t channels, bool swapped = false);

}  // namespace hand_test
