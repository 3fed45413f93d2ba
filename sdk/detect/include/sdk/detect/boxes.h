#pragma once
// Turning detector output rows into distinct boxes: the row decoders, the
// overlap test (intersection over the smaller area) and score-weighted merge
// of two boxes, the row pass that thresholds and merges rows, the
// cross-scale suppression of the densebox driver and the face-level
// suppression of the detector context.
#include <cstdint>
#include <vector>

#include "vynbase_fd.h"

namespace sdk {

// Box values: x (left edge), y (top edge), width, height, in network input
// pixels; angle in radians.
struct ScoredBox {
    float score;
    float x, y, w, h;
    float angle;
};
static_assert(sizeof(ScoredBox) == 24, "six f32");

// Width 5: (score, x, y, w, h), angle 0; width 7: angle atan2(row[6],
// row[5]). Other widths leave box untouched.
void decode_box_row(ScoredBox& box, const float* row, uint64_t row_width);
// Widths 5 and 6: sigmoid score, inclusive corners; width 6 adds the angle
// (4 - row[5]) pi / 2. Other widths leave box untouched.
void decode_retina_row(ScoredBox& box, const float* row, uint64_t row_width);

using RowDecoder = void (*)(ScoredBox&, const float*, uint64_t);

// Overlap of the smaller box at least 0.4, or a score product below it. A
// box without area overlaps nothing.
bool boxes_overlap(const ScoredBox& a, const ScoredBox& b);
// b into a: score-weighted box values, summed scores, a's angle.
void merge_box(ScoredBox& a, const ScoredBox& b);

// Rows with row[0] above the threshold, merged in raster order, then sorted
// by x and merged once more. rows holds row_count x row_width values.
std::vector<ScoredBox> merge_box_rows(const float* rows, uint64_t row_width, uint64_t row_count,
                                      float threshold, RowDecoder decode);

// Earlier boxes win: a box overlapping a kept one is dropped.
std::vector<ScoredBox> suppress_across_scales(const std::vector<ScoredBox>& boxes);

// Sorts faces by score (descending) and keeps those that overlap no kept
// face by 40 % of the smaller area. Faces without area overlap nothing.
void suppress_overlapping_faces(std::vector<FaceRecord>& faces);

}  // namespace sdk
