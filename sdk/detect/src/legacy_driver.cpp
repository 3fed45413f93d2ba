/*
 * Finds faces by moving a fixed-size network window over an image that is shrunk step by step. The
 * driver's run feeds each level to the network, turns map cells above the threshold into boxes in
 * the coordinates of the input buffer and gathers the boxes of all levels in one list.
 * cluster_legacy_boxes then joins boxes that lie close together into weighted averages and drops
 * clusters that overlap a better one. The constructor has to bind the pred output first, because
 * run reads its results through m_pred.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "sdk/detect/detector_drivers.h"
#include "sdk/image/pack.h"
#include "sdk/log.h"

namespace sdk {

using detect_detail::trunc_i32;

namespace {

// Side, in pixels of a level, of the area one map cell stands for; a level with a shorter side is
// not run.
constexpr uint64_t kWindow = 33;
constexpr int kCellStep = 4;

struct Candidate {
    int32_t left, top, right, bottom;
    float score;
    int32_t cx, cy;
    // Sum of 1 / d² over the other candidates, so a candidate in a crowd weighs more and is taken
    // as a seed earlier.
    float weight;
};

// Centre distance in units of the larger sides; candidates without width or
// height are infinitely far from every other.
float distance(const Candidate& a, const Candidate& b) {
    // Sides are computed in i64 because the difference of two i32 coordinates can exceed the i32
    // range.
    const int64_t w = std::max<int64_t>(int64_t(a.right) - a.left, int64_t(b.right) - b.left);
    const int64_t h = std::max<int64_t>(int64_t(a.bottom) - a.top, int64_t(b.bottom) - b.top);
    // w and h are the larger of the two boxes' sides, so this applies when neither box has width
    // or neither has height, and it prevents a division by zero.
    if (w <= 0 || h <= 0) return std::numeric_limits<float>::infinity();
    return float(std::llabs(int64_t(a.cx) - b.cx)) / float(w) +
           float(std::llabs(int64_t(a.cy) - b.cy)) / float(h);
}

struct Cluster {
    int32_t count = 0;
    float left = 0.f, top = 0.f, right = 0.f, bottom = 0.f;
    float total = 0.f;

    void add(const Candidate& c) {
        ++count;
        // The 0.001 keeps the weight of a zero score above zero, so rect can divide by the total.
        // It also shows in the cluster's score: 0.6 and 0.3 add up to 0.902.
        const double w = double(c.score) + 0.001;
        total = float(double(total) + w);
        left = float(double(left) + double(c.left) * w);
        top = float(double(top) + double(c.top) * w);
        right = float(double(right) + double(c.right) * w);
        bottom = float(double(bottom) + double(c.bottom) * w);
    }
    // The score is the summed weight and can exceed 1. Lefts 0 and 4 with scores 0.25 and 0.75
    // give 3.004 / 1.002, which rounds to 3.
    DetectRect rect() const {
        const float k = 1.f / total;
        return {total,
                0,
                trunc_i32(std::round(left * k)),
                trunc_i32(std::round(top * k)),
                trunc_i32(std::round(right * k)),
                trunc_i32(std::round(bottom * k)),
                0.f};
    }
};

int64_t area(const DetectRect& r) { return int64_t(r.right - r.left) * int64_t(r.bottom - r.top); }

// Intersection over the smaller area; 0 for a rectangle without area.
float overlap_ratio(const DetectRect& a, const DetectRect& b) {
    const int64_t smaller = std::min(area(a), area(b));
    if (smaller <= 0) return 0.f;
    const int64_t iw = int64_t(std::min(a.right, b.right)) - std::max(a.left, b.left);
    const int64_t ih = int64_t(std::min(a.bottom, b.bottom)) - std::max(a.top, b.top);
    // Both sides are tested because two negative ones would multiply to a positive area.
    if (iw <= 0 || ih <= 0) return 0.f;
    return float(iw * ih) / float(smaller);
}

}  // namespace

// Replaces the list in place: weigh the candidates, grow clusters from the heaviest down, then
// keep the clusters that pass the overlap test, best score first.
void cluster_legacy_boxes(std::vector<DetectRect>& rects) {
    std::vector<Candidate> items;
    items.reserve(rects.size());
    for (const DetectRect& r : rects)
        items.push_back({r.left, r.top, r.right, r.bottom, r.score,
                         int32_t((int64_t(r.left) + r.right) / 2),
                         int32_t((int64_t(r.top) + r.bottom) / 2), 0.f});
    rects.clear();
    const size_t n = items.size();
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            const float d = distance(items[i], items[j]);
            // Coinciding centres give d = 0 and an infinite weight, which sorts first; an infinite
            // distance adds 0.
            const float add = 1.f / (d * d);
            items[i].weight += add;
            items[j].weight += add;
        }
    }
    std::vector<size_t> queue(n);
    for (size_t i = 0; i < n; ++i) queue[i] = i;
    std::stable_sort(queue.begin(), queue.end(),
                     [&](size_t a, size_t b) { return items[a].weight > items[b].weight; });

    std::vector<DetectRect> clusters;
    size_t front = 0;  // queue[front..] is what is left, in order
    std::vector<size_t> members;
    while (front < queue.size()) {
        members.assign(1, queue[front++]);
        Cluster cluster;
        cluster.add(items[members[0]]);
        // Indexed because members grows inside the loop: each candidate that joins gets its own
        // turn to pull in others.
        for (size_t k = 0; k < members.size(); ++k) {
            const Candidate& m = items[members[k]];
            size_t out = front;
            for (size_t q = front; q < queue.size(); ++q) {
                const Candidate& x = items[queue[q]];
                // A candidate must be near the current member and not far from any other, which
                // stops a chain from drifting. With boxes 100 wide and centres at 0, 24 and 48,
                // the second joins the first, but the third is 0.48 from the first and stays out.
                bool joins = distance(m, x) < 0.25f &&
                             std::all_of(members.begin(), members.end(), [&](size_t y) {
                                 return distance(x, items[y]) <= 0.4f;
                             });
                if (joins) {
                    members.push_back(queue[q]);
                    cluster.add(x);
                } else {
                    // Closes the gaps in place and keeps the order; out never passes q, so no
                    // unread entry is overwritten.
                    queue[out++] = queue[q];
                }
            }
            queue.resize(out);
        }
        clusters.push_back(cluster.rect());
    }

    std::stable_sort(clusters.begin(), clusters.end(),
                     [](const DetectRect& a, const DetectRect& b) { return a.score > b.score; });
    for (const DetectRect& c : clusters) {
        bool dropped = std::any_of(rects.begin(), rects.end(), [&](const DetectRect& k) {
            const float ratio = overlap_ratio(k, c);
            // The second condition is stricter for weak clusters: a score of 0.5 is dropped at any
            // ratio above 0.25.
            return ratio >= 0.4f || c.score * c.score < ratio;
        });
        if (!dropped) rects.push_back(c);
    }
}

LegacyDetectorDriver::LegacyDetectorDriver(std::string kind, InputStream& stream,
                                           LoadContext& context, const DeviceOption& device)
        : DetectorDriver(std::move(kind), stream, false) {
    load(stream, context, device);
    require_input("data");
    require_output("pred");
    m_pred = bind_output("pred");
    compile();
}

std::vector<DetectRect> LegacyDetectorDriver::run(const ImageBuffer<uint8_t>& buffer) {
    std::vector<DetectRect> rects;
    const uint64_t r0 = buffer.rows;
    ImageBuffer<uint8_t> level = buffer;
    // Each level is made from the one before. 100 rows give levels of 100, 80, 64, 51 and 40; the
    // next would have 32 and ends the loop.
    while (std::min(level.rows, level.cols) >= kWindow) {
        engine::HostTensor& data = input("data");
        data.resize({1, 1, size_t(level.rows), size_t(level.cols)});
        image_to_chw_tensor(level, data.batch_view(0), 0, 0);
        ModelDriver::run();
        const uint64_t channels = detect_detail::output_dim(*m_pred, 1, "pred");
        const uint64_t h = detect_detail::output_dim(*m_pred, 2, "pred");
        const uint64_t w = detect_detail::output_dim(*m_pred, 3, "pred");
        if (channels < 2) sdk_fail("the network output pred has no face channel");
        // Skips the first channel's h * w values; the scores are read from the second.
        const float* map = detect_detail::output_values(*m_pred, 2 * h * w, "pred") + h * w;
        const float s = float(r0) / float(level.rows);
        for (uint64_t i = 0; i < h; ++i) {
            for (uint64_t j = 0; j < w; ++j) {
                const float v = map[i * w + j];
                if (!(v > m_threshold)) continue;
                // With s = 2, row 10 gives 80.5 to 146.5. The centre is 113.5 and the half side 33
                // grows by 12 % to 36.96, so the box runs from 76 to 150.
                const float y0 = s * float(kCellStep * i) + 0.5f, y1 = y0 + s * float(kWindow);
                const float x0 = s * float(kCellStep * j) + 0.5f, x1 = x0 + s * float(kWindow);
                const float cy = (y0 + y1) / 2.f, hy = (y1 - y0) / 2.f * 1.12f;
                const float cx = (x0 + x1) / 2.f, hx = (x1 - x0) / 2.f * 1.12f;
                rects.push_back({v, 0, trunc_i32(cx - hx), trunc_i32(cy - hy), trunc_i32(cx + hx),
                                 trunc_i32(cy + hy), 0.f});
            }
        }
        level = detect_detail::resized(level, uint64_t(float(level.rows) / 1.25f),
                                       uint64_t(float(level.cols) / 1.25f));
    }
    // Clustering waits for all levels so that boxes found at different scales can join.
    cluster_legacy_boxes(rects);
    return rects;
}

}  // namespace sdk
