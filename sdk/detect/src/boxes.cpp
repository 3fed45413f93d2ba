/*
 * Turns rows of network output into boxes and thins out the overlapping ones, first as float boxes
 * and later as integer face records. merge_box_rows filters rows by their first value, decodes
 * them and fuses neighbours through boxes_overlap and merge_box. suppress_across_scales and
 * suppress_overlapping_faces drop boxes instead of fusing them. No state is kept between calls,
 * but the order of the input affects the result.
 */
#include "sdk/detect/boxes.h"

#include <algorithm>
#include <cmath>

namespace sdk {

namespace {

constexpr float kOverlapRatio = 0.4f;
constexpr double kPi = 3.14159265358979323846;

}  // namespace

void decode_box_row(ScoredBox& box, const float* row, uint64_t row_width) {
    // Any other row width leaves the box as the caller set it.
    if (row_width != 5 && row_width != 7) return;
    box = {row[0], row[1], row[2], row[3], row[4], 0.f};
    if (row_width == 7) box.angle = std::atan2(row[6], row[5]);
}

void decode_retina_row(ScoredBox& box, const float* row, uint64_t row_width) {
    if (row_width != 5 && row_width != 6) return;
    box.score = 1.f / (1.f + std::exp(-row[0]));
    box.x = row[1];
    box.y = row[2];
    // The corners are inclusive pixels: x1 = 10 and x2 = 19 give a width of 10.
    box.w = row[3] - row[1] + 1.f;
    box.h = row[4] - row[2] + 1.f;
    // The quarter code counts down: 4 gives angle 0, 3 gives pi/2, 2 gives pi.
    box.angle = row_width == 6 ? static_cast<float>((4.0 - double(row[5])) * kPi / 2.0) : 0.f;
}

bool boxes_overlap(const ScoredBox& a, const ScoredBox& b) {
    const float area_a = a.w * a.h, area_b = b.w * b.h;
    // no division decides a merge: a box without area overlaps nothing
    if (!(area_a > 0.f) || !(area_b > 0.f)) return false;
    const float smaller = std::min(area_a, area_b);
    const float ix = std::max(0.f, std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x));
    const float iy = std::max(0.f, std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y));
    const float ratio = ix * iy / smaller;
    // The second test joins weak boxes sooner: scores 0.5 and 0.6 multiply to 0.3, so a ratio of
    // 0.35 is enough, while two boxes at 0.995 need the full 0.4.
    return ratio >= kOverlapRatio || a.score * b.score < ratio;
}

// The summed score makes a merged box weigh as much as its parts together: x 10 at score 1 and x
// 20 at score 3 give x 17.5 at score 4. The angle of a stays.
void merge_box(ScoredBox& a, const ScoredBox& b) {
    const float sa = a.score, sb = b.score, sum = sa + sb;
    a.x = (a.x * sa + b.x * sb) / sum;
    a.y = (a.y * sa + b.y * sb) / sum;
    a.w = (a.w * sa + b.w * sb) / sum;
    a.h = (a.h * sa + b.h * sb) / sum;
    a.score = sum;
}

std::vector<ScoredBox> merge_box_rows(const float* rows, uint64_t row_width, uint64_t row_count,
                                      float threshold, RowDecoder decode) {
    std::vector<ScoredBox> boxes;
    for (uint64_t i = 0; i < row_count; ++i) {
        const float* row = rows + i * row_width;
        // The raw value is tested before decoding, so for retina rows the threshold applies to the
        // logit. NaN is skipped as well.
        if (!(row[0] > threshold)) continue;
        ScoredBox box{};
        decode(box, row, row_width);
        if (!boxes.empty() && boxes_overlap(boxes.back(), box)) {
            merge_box(boxes.back(), box);
        } else {
            boxes.push_back(box);
        }
    }
    // The resize at the end would otherwise turn an empty list into one box.
    if (boxes.empty()) return boxes;
    // stable: equal left edges keep their raster order
    std::stable_sort(boxes.begin(), boxes.end(),
                     [](const ScoredBox& a, const ScoredBox& b) { return a.x < b.x; });
    // Kept boxes are compacted in place, which works because current stays below i. Each box is
    // compared with the last kept one only.
    size_t current = 0;
    for (size_t i = 1; i < boxes.size(); ++i) {
        if (boxes_overlap(boxes[current], boxes[i])) {
            merge_box(boxes[current], boxes[i]);
        } else {
            boxes[++current] = boxes[i];
        }
    }
    boxes.resize(current + 1);
    return boxes;
}

// The earlier box wins whatever its score, so the caller's order is the priority.
std::vector<ScoredBox> suppress_across_scales(const std::vector<ScoredBox>& boxes) {
    std::vector<ScoredBox> kept;
    for (const ScoredBox& box : boxes) {
        bool dropped = std::any_of(kept.begin(), kept.end(),
                                   [&](const ScoredBox& k) { return boxes_overlap(box, k); });
        if (!dropped) kept.push_back(box);
    }
    return kept;
}

namespace {

int64_t face_area(const FaceRecord& f) {
    return int64_t(f.right - f.left) * int64_t(f.bottom - f.top);
}

bool faces_overlap(const FaceRecord& a, const FaceRecord& b) {
    const int64_t smaller = std::min(face_area(a), face_area(b));
    if (smaller <= 0) return false;
    const int64_t iw = std::max<int64_t>(0, int64_t(std::min(a.right, b.right)) -
                                                    std::max(a.left, b.left));
    const int64_t ih = std::max<int64_t>(0, int64_t(std::min(a.bottom, b.bottom)) -
                                                    std::max(a.top, b.top));
    return float(iw * ih) / float(smaller) >= kOverlapRatio;
}

}  // namespace

void suppress_overlapping_faces(std::vector<FaceRecord>& faces) {
    // The best score comes first, so a face can only be dropped by one that scores at least as
    // high.
    std::stable_sort(faces.begin(), faces.end(),
                     [](const FaceRecord& a, const FaceRecord& b) { return a.score > b.score; });
    std::vector<FaceRecord> kept;
    for (const FaceRecord& face : faces) {
        bool dropped = std::any_of(kept.begin(), kept.end(),
                                   [&](const FaceRecord& k) { return faces_overlap(face, k); });
        if (!dropped) kept.push_back(face);
    }
    faces.swap(kept);
}

}  // namespace sdk
