/*
 * Keeps a list of tracked faces and steps it from frame to frame, adding candidates from a
 * detection worker. With a ring, frames are held back for ring_size calls so that late detections
 * can meet the frame they belong to; without one, the worker runs inline or borrows the frame
 * while it is idle. Candidates are filtered and cut to the free places before the tracking step,
 * and then tracks are sorted, dropped after too many misses, reported to the worker and smoothed.
 * Tracks in a miss stay in the list but are left out of the output.
 */
#include "sdk/track/multi_detector_tracker.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "sdk/detect/detector_driver.h"
#include "sdk/image/image.h"
#include "sdk/log.h"

namespace sdk {

double landmark_area(const LandmarkMap& map) {
    bool any = false;
    float x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    for (uint32_t tag = 0; tag < LandmarkMap::kSlotCount; ++tag) {
        if (!map.has(tag)) continue;
        const LandmarkPoint& p = map.point(tag);
        // The first point present sets all four bounds; starting from the zeros would stretch the
        // box to the origin.
        if (!any) {
            x0 = x1 = p.x;
            y0 = y1 = p.y;
            any = true;
        }
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    if (!any) return 0;
    // truncated in double: far or non-finite points must not overflow an
    // integer; an area that is no number counts as none
    const double area = std::trunc(double(x1 - x0)) * std::trunc(double(y1 - y0));
    return area == area ? area : 0.0;
}

MultiDetectorTracker::MultiDetectorTracker(std::unique_ptr<DetectorWorker> worker,
                                           std::unique_ptr<TrackingStep> tracking_step,
                                           const MultiDetectorSettings& settings)
        : m_worker(std::move(worker)), m_tracking_step(std::move(tracking_step)),
          m_settings(settings) {
    if (!m_worker || !m_tracking_step) sdk_fail("the tracker needs a worker and a tracking step");
    if (settings.ring_size < 0 || settings.ring_size > kMaxRingSize)
        sdk_error(10, "ring size must be 0 to " + std::to_string(kMaxRingSize));
    m_ring_frames.resize(size_t(settings.ring_size));
    m_ring_candidates.resize(size_t(settings.ring_size));
}

int MultiDetectorTracker::color_spaces() const {
    return m_worker->color_spaces() | m_tracking_step->color_spaces();
}

// Files a worker result under the frame it was made from. It must run before track empties the
// slot at m_ring_index, since that slot takes the results that come too late.
void MultiDetectorTracker::collect(const WorkerResult& r) {
    // Newer than the line: its frame came with a call that failed (or before
    // a reset) and never entered the line, so it has no slot.
    if (r.frame_id == -1 || r.frame_id > m_frame_count) return;
    const int64_t n = m_settings.ring_size;
    if (r.frame_id > m_frame_count - n) {
        // The newest frame sits one slot behind m_ring_index. With n = 4, m_frame_count = 9 and
        // m_ring_index = 2, frame 8 gives 8 - 9 + 4 + 2 - 1 = 4, so slot 0. The sum cannot be
        // negative, as the test above leaves at least 1 for the first three terms.
        m_ring_candidates[size_t((r.frame_id - m_frame_count + n + m_ring_index - 1) % n)] =
                r.candidates;
        return;
    }
    // Too old for the line: it joins the frame that leaves it now.
    auto& slot = m_ring_candidates[size_t(m_ring_index)];
    slot.insert(slot.end(), r.candidates.begin(), r.candidates.end());
}

namespace {
// The worker may read the caller's frame until this goes, on every way out.
struct LentFrame {
    DetectorWorker* worker = nullptr;
    ~LentFrame() {
        if (worker) worker->release_frame();
    }
};
}  // namespace

const std::vector<TrackedFace>& MultiDetectorTracker::track(const Image* frame) {
    const MultiDetectorSettings& s = m_settings;
    LentFrame lent;
    // A max_faces below 1 means no limit. When the list is full, no frame is submitted at all.
    const bool room = s.max_faces < 1 || int64_t(m_tracks.size()) < s.max_faces;
    std::shared_ptr<const Image> held;
    const Image* f = frame;
    std::vector<ScoredLandmarkMap> c;
    if (s.ring_size > 0) {
        std::shared_ptr<const Image> clone(frame->clone());
        if (room) collect(m_worker->submit(clone, m_frame_count + 1));
        // The slot gives up its old frame and takes the new one, so with ring_size 3 the fourth
        // call steps the frame of the first.
        held = std::exchange(m_ring_frames[size_t(m_ring_index)], clone);
        c = std::move(m_ring_candidates[size_t(m_ring_index)]);
        // A moved-from vector has no guaranteed content, and the slot now belongs to the new
        // frame, so it must start empty.
        m_ring_candidates[size_t(m_ring_index)].clear();
        m_ring_index = (m_ring_index + 1) % s.ring_size;
        m_frame_count += 1;
        f = held.get();
    } else if (s.direct) {
        // Not owned: the inline worker is done with it before submit returns.
        if (room) c = m_worker->submit(std::shared_ptr<const Image>(frame, [](const Image*) {}), 0)
                              .candidates;
    } else if (room && m_worker->is_idle()) {
        // The worker copies it beside the tracking step.
        lent.worker = m_worker.get();
        c = m_worker->submit_borrowed(*frame, 0).candidates;
    }
    m_out.clear();
    // While the ring is still filling, at the start or after a reset, no frame leaves it and the
    // output is empty.
    if (!f) return m_out;

    c.erase(std::remove_if(c.begin(), c.end(),
                           [&](const ScoredLandmarkMap& m) {
                               return m.score < s.detection_threshold;
                           }),
            c.end());
    // Only free places are filled, largest faces first: with max_faces 5 and 3 tracks, 4
    // candidates shrink to the 2 largest.
    if (s.max_faces > 0 && int64_t(c.size()) > s.max_faces - int64_t(m_tracks.size())) {
        std::stable_sort(c.begin(), c.end(), [](const ScoredLandmarkMap& a, const ScoredLandmarkMap& b) {
            return landmark_area(a.map) > landmark_area(b.map);
        });
        c.resize(size_t(std::max<int64_t>(0, s.max_faces - int64_t(m_tracks.size()))));
    }

    // into the other list: the lists keep their room from frame to frame
    m_tracking_step->run(m_next_id, f, c, m_tracks, m_stepped);
    std::swap(m_tracks, m_stepped);

    auto area = [](const TrackedFace& t) {
        // in double: two spans of 33 bits overflow a 64-bit product
        return double(int64_t(t.box.right) - t.box.left) * double(int64_t(t.box.bottom) - t.box.top);
    };
    if (s.sort_mode == 1)
        std::stable_sort(m_tracks.begin(), m_tracks.end(),
                         [&](const TrackedFace& a, const TrackedFace& b) { return area(a) > area(b); });
    else if (s.sort_mode == 2)
        std::stable_sort(m_tracks.begin(), m_tracks.end(),
                         [](const TrackedFace& a, const TrackedFace& b) { return a.score > b.score; });

    // Counts misses in a row, since one score at or above the threshold sets it back to 0.
    for (TrackedFace& t : m_tracks) t.miss_count = t.score < s.track_threshold ? t.miss_count + 1 : 0;
    m_tracks.erase(std::remove_if(m_tracks.begin(), m_tracks.end(),
                                  [&](const TrackedFace& t) {
                                      // With max_misses 3 a track goes at its fourth miss in a
                                      // row, but a one_miss track goes at its first.
                                      return t.one_miss ? t.miss_count > 0
                                                        : t.miss_count > s.max_misses;
                                  }),
                   m_tracks.end());
    std::vector<TrackedBox> boxes;
    boxes.reserve(m_tracks.size());
    for (const TrackedFace& t : m_tracks) {
        // Keeps m_next_id above the ids in the list, so the next step is not handed one that is in
        // use.
        if (t.id >= m_next_id) m_next_id = t.id + 1;
        boxes.push_back(t.box);
    }
    // The worker gets the boxes as stepped, before smoothing changes them.
    m_worker->set_tracked_boxes(boxes);
    if (s.smooth_history > 1)
        for (TrackedFace& t : m_tracks) smooth(t);

    m_out.reserve(m_tracks.size());
    for (const TrackedFace& t : m_tracks)
        if (t.miss_count == 0) m_out.push_back(t);
    return m_out;
}

// Steadies a box against its history, which is kept newest first. The result replaces t.box and
// enters the history, so later calls blend with smoothed boxes and the next tracking step receives
// the smoothed one.
void MultiDetectorTracker::smooth(TrackedFace& t) const {
    std::vector<TrackedBox>& h = t.box_history;
    TrackedBox cur = t.box;
    if (!h.empty()) {
        // centres in 64 bits: the sums of two i32 edges need 33
        auto mid = [](int32_t a, int32_t b) { return (int64_t(a) + b) / 2; };
        const int64_t cx = mid(cur.left, cur.right), cy = mid(cur.top, cur.bottom);
        int64_t x0 = INT64_MAX, x1 = INT64_MIN, y0 = INT64_MAX, y1 = INT64_MIN;
        for (const TrackedBox& b : h) {
            const int64_t bx = mid(b.left, b.right), by = mid(b.top, b.bottom);
            x0 = std::min(x0, bx);
            x1 = std::max(x1, bx);
            y0 = std::min(y0, by);
            y1 = std::max(y1, by);
        }
        // A jump counts only when the centre leaves the range of past centres by more than 5 on
        // both axes; a move along one axis alone keeps the history.
        const bool out_x = cx < x0 - 5 || cx > x1 + 5;
        const bool out_y = cy < y0 - 5 || cy > y1 + 5;
        if (out_x && out_y) h.clear();
    }
    // One box is added per call, so dropping one is enough to hold the list at smooth_history + 1
    // at most.
    if (h.size() > m_settings.smooth_history) h.pop_back();
    const size_t n = std::min<size_t>(h.size(), m_settings.smooth_history);
    for (size_t k = 0; k < n; ++k) {
        const TrackedBox& o = h[k];
        const double dx = double(int64_t(cur.left) - o.left), dy = double(int64_t(cur.bottom) - o.bottom);
        const double d = std::sqrt(dx * dx + dy * dy);
        const double w = std::abs(double(cur.right) - double(cur.left));
        float a = 1.f, b = 0.f;
        // The smaller the shift of the left-bottom corner against the width, the more the old box
        // counts. At width 200 a shift of 3 lies between 2 and 4, so a left edge moving from 100
        // to 103 becomes 100 * 0.7 + 103 * 0.3 = 100.9, truncated to 100. From 4% of the width on,
        // the current box stays as it is.
        if (d < 0.01 * w) a = 0.f, b = 1.f;
        else if (d < 0.02 * w) a = 0.3f, b = 0.7f;
        else if (d < 0.03 * w) a = 0.5f, b = 0.5f;
        else if (d < 0.035 * w) a = 0.7f, b = 0.3f;
        else if (d < 0.04 * w) a = 0.9f, b = 0.1f;
        // saturating: an edge near 2^31 rounds up to it in f32
        auto mix = [&](int32_t p, int32_t q) {
            return detect_detail::trunc_i32(double(float(p) * a + float(q) * b));
        };
        // The blend becomes the current box for the next, older entry, so the order of the history
        // affects the result.
        cur = {mix(cur.left, o.left), mix(cur.top, o.top), mix(cur.right, o.right),
               mix(cur.bottom, o.bottom)};
    }
    t.box = cur;
    h.insert(h.begin(), cur);
}

// Returns false if no track has the id. The worker is not told here; the next track call that
// steps a frame passes it the shortened list.
bool MultiDetectorTracker::remove(uint64_t id) {
    for (auto it = m_tracks.begin(); it != m_tracks.end(); ++it) {
        if (it->id != id) continue;
        m_tracks.erase(it);
        return true;
    }
    return false;
}

void MultiDetectorTracker::reset() {
    m_tracks.clear();
    m_next_id = 0;
    m_worker->flush();
    m_ring_index = 0;
    // The next frame is then number 0 and goes to slot 0, which the slot formula in collect relies
    // on.
    m_frame_count = -1;
    for (auto& f : m_ring_frames) f.reset();
    for (auto& c : m_ring_candidates) c.clear();
}

}  // namespace sdk
