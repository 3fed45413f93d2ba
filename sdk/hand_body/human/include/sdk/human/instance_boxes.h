#pragma once
// Instance box decoders of the human-body drivers: a dense grid of box
// offsets and a list of box rows, both suppressed by overlap, and a greedy
// row merger. Their boxes hold corners, unlike the face detector's boxes of
// the same name, hence a namespace of their own.
#include <cstdint>
#include <vector>

#include "vynbase_fd.h"

namespace sdk {
namespace instance {

// Corners (x1, y1) top-left and (x2, y2) bottom-right, in the pixel grid of
// the output decoded; angle in radians.
struct ScoredBox {
    float score;
    float x1, y1, x2, y2;
    float angle;
};
static_assert(sizeof(ScoredBox) == 24, "six f32");

// Width 5: (score, x1, y1, x2, y2), angle 0; width 7: angle atan2(row[6],
// row[5]). Other widths leave box untouched.
void decode_box_row(ScoredBox& box, const float* row, uint64_t width);

// Intersection with one extra unit per axis over the union of the plain
// areas, at least threshold. Two identical boxes of side s give
// (s + 1)^2 / (2 s^2 - (s + 1)^2): above 1 from s = 3, negative below.
bool boxes_overlap(const ScoredBox& a, const ScoredBox& b, float threshold);

// Highest score first; equal scores in no fixed order.
void sort_boxes_by_score(std::vector<ScoredBox>& boxes);

// Cells of the W x H score map strictly above score_threshold, their box
// from the four offset planes (left, top, right, bottom) plus the cell's
// column and row, sorted, suppressed at overlap_threshold, clamped to
// [0, W - 1] x [0, H - 1]. Nothing for W or H <= 0.
std::vector<ScoredBox> decode_grid_boxes(const float* offsets, const float* scores, int32_t W,
                                         int32_t H, float overlap_threshold,
                                         float score_threshold);

// The same over count rows step floats apart (decode_box_row of the step),
// clamped to width - 1 and height - 1.
std::vector<ScoredBox> decode_box_rows(const float* rows, uint64_t step, uint64_t count,
                                       float width, float height, float overlap_threshold,
                                       float score_threshold);

// Rows above score_threshold in order; a row meeting a kept box by more
// than half (plain intersection over union) replaces the first such box
// when its score is strictly higher, else goes; others are appended.
// Neither sorted nor clamped.
std::vector<ScoredBox> merge_box_rows(const float* rows, uint64_t step, uint64_t count,
                                      float score_threshold);

}  // namespace instance

// The box widened by fraction of its width on the left and on the right and
// of its height at the top and at the bottom (double, truncated toward zero,
// saturated).
DetectRect enlarge_box(const DetectRect& box, double fraction);

}  // namespace sdk
