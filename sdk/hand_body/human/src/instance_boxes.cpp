/*
 * Turns raw network rows or grids into scored boxes and thins out overlapping ones. Two decoders
 * share a greedy suppression that works from the highest score down and clamps the survivors; the
 * third merges boxes as they come, without sorting or clamping. The score tests have the form !(s
 * > threshold), which also drops NaN, as NaN would break the ordering std::sort relies on.
 */
#include "sdk/human/instance_boxes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace sdk {
namespace instance {

namespace {

float plain_area(const ScoredBox& b) { return (b.x2 - b.x1) * (b.y2 - b.y1); }

// The intersection with one extra unit per axis over the union of the plain
// areas, given those areas.
inline float overlap_ratio(const ScoredBox& a, const ScoredBox& b, float area_a, float area_b) {
    // The extra unit lets boxes that merely share an edge overlap: (0, 0, 10, 10) and (10, 0, 20,
    // 10) give 1 * 11 = 11, and 11 / (200 - 11) is about 0.06.
    float iw = std::max(0.f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + 1);
    float ih = std::max(0.f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + 1);
    float inter = iw * ih;
    return inter / (area_b + area_a - inter);
}

// Sort, one quadratic pass over a keep bit vector, clamp, one compaction.
std::vector<ScoredBox> suppress(std::vector<ScoredBox> boxes, float overlap_threshold,
                                float max_x, float max_y) {
    // Sorting first means a box can be removed only by one that scores at least as high.
    sort_boxes_by_score(boxes);
    const size_t n = boxes.size();
    // the plain areas once per box: the floats boxes_overlap forms
    std::vector<float> area(n);
    for (size_t i = 0; i < n; ++i) area[i] = plain_area(boxes[i]);
    std::vector<bool> keep(n, true);
    for (size_t i = 0; i < n; ++i) {
        if (!keep[i]) continue;
        const ScoredBox a = boxes[i];
        for (size_t k = i + 1; k < n; ++k)
            if (keep[k] && overlap_ratio(a, boxes[k], area[i], area[k]) >= overlap_threshold)
                keep[k] = false;
    }
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!keep[i]) continue;
        ScoredBox b = boxes[i];
        // Clamping waits until the overlaps are settled, so the ratios use the coordinates and
        // areas of the unclamped boxes.
        if (b.x1 < 0) b.x1 = 0;
        if (b.y1 < 0) b.y1 = 0;
        if (b.x2 > max_x) b.x2 = max_x;
        if (b.y2 > max_y) b.y2 = max_y;
        boxes[kept++] = b;
    }
    boxes.resize(kept);
    return boxes;
}

}  // namespace

// The row holds score, x1, y1, x2, y2 and, at width 7, two more values whose atan2 gives the angle
// in radians. Any other width leaves box as it was.
void decode_box_row(ScoredBox& box, const float* row, uint64_t width) {
    if (width != 5 && width != 7) return;
    box = {row[0], row[1], row[2], row[3], row[4], 0.f};
    if (width == 7) box.angle = std::atan2(row[6], row[5]);
}

bool boxes_overlap(const ScoredBox& a, const ScoredBox& b, float threshold) {
    return overlap_ratio(a, b, plain_area(a), plain_area(b)) >= threshold;
}

void sort_boxes_by_score(std::vector<ScoredBox>& boxes) {
    std::sort(boxes.begin(), boxes.end(),
              [](const ScoredBox& a, const ScoredBox& b) { return a.score > b.score; });
}

std::vector<ScoredBox> decode_grid_boxes(const float* offsets, const float* scores, int32_t W,
                                         int32_t H, float overlap_threshold,
                                         float score_threshold) {
    if (W <= 0 || H <= 0) return {};
    const size_t plane = size_t(W) * size_t(H);
    std::vector<ScoredBox> boxes;
    for (int32_t i = 0; i < H; ++i)
        for (int32_t j = 0; j < W; ++j) {
            // The four offset planes lie one after another. With W = 4 and H = 3, row 1, column 2
            // is index 6, and its box reads offsets 6, 18, 30 and 42, each with the column or row
            // added.
            size_t at = size_t(i) * size_t(W) + size_t(j);
            float s = scores[at];
            if (!(s > score_threshold)) continue;
            float fj = float(j), fi = float(i);
            boxes.push_back({s, offsets[at] + fj, offsets[plane + at] + fi,
                             offsets[2 * plane + at] + fj, offsets[3 * plane + at] + fi, 0.f});
        }
    return suppress(std::move(boxes), overlap_threshold, float(W - 1), float(H - 1));
}

std::vector<ScoredBox> decode_box_rows(const float* rows, uint64_t step, uint64_t count,
                                       float width, float height, float overlap_threshold,
                                       float score_threshold) {
    std::vector<ScoredBox> boxes;
    for (uint64_t r = 0; r < count; ++r) {
        const float* row = rows + r * step;
        if (!(row[0] > score_threshold)) continue;
        ScoredBox b{};
        decode_box_row(b, row, step);
        boxes.push_back(b);
    }
    return suppress(std::move(boxes), overlap_threshold, width - 1, height - 1);
}

// Takes rows in input order. A row whose overlap with a kept box is above 0.5 is folded into the
// first such box, and the higher score takes the place. Boxes (0, 0, 10, 10) and (0, 0, 10, 8)
// share 80 of 100, so one remains.
std::vector<ScoredBox> merge_box_rows(const float* rows, uint64_t step, uint64_t count,
                                      float score_threshold) {
    std::vector<ScoredBox> kept;
    for (uint64_t r = 0; r < count; ++r) {
        const float* row = rows + r * step;
        if (!(row[0] > score_threshold)) continue;
        ScoredBox c{};
        decode_box_row(c, row, step);
        float area_c = plain_area(c);
        bool merged = false;
        for (ScoredBox& k : kept) {
            float x1 = std::max(c.x1, k.x1), x2 = std::min(c.x2, k.x2);
            float y1 = std::max(c.y1, k.y1), y2 = std::min(c.y2, k.y2);
            if (!(x1 < x2 && y1 < y2)) continue;
            float inter = (x2 - x1) * (y2 - y1);
            float ratio = inter / (area_c + plain_area(k) - inter);
            if (!(ratio > 0.5f)) continue;
            if (c.score > k.score) k = c;
            merged = true;
            break;
        }
        if (!merged) kept.push_back(c);
    }
    return kept;
}

}  // namespace instance

namespace {

// Casting an out-of-range double to int32_t is undefined, so large values stop at the limits and
// NaN gives 0.
int32_t truncate_double(double v) {
    if (!(v > -2147483648.0)) return v != v ? 0 : INT32_MIN;
    if (v >= 2147483647.0) return INT32_MAX;
    return int32_t(v);
}

}  // namespace

// Moves each edge outward by fraction of the box's size: at 0.25, left 100 and right 200 become 75
// and 225.
DetectRect enlarge_box(const DetectRect& box, double fraction) {
    double w = double(box.right) - double(box.left), h = double(box.bottom) - double(box.top);
    DetectRect r = box;
    r.left = truncate_double(double(box.left) - fraction * w);
    r.right = truncate_double(double(box.right) + fraction * w);
    r.top = truncate_double(double(box.top) - fraction * h);
    r.bottom = truncate_double(double(box.bottom) + fraction * h);
    return r;
}

}  // namespace sdk
