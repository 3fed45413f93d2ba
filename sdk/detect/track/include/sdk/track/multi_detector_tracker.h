#pragma once
// The multi-detector tracker: feeds the detector worker, keeps a delay line
// so that candidates found in the background meet their frame, limits and
// orders the faces, counts misses, keeps ids unique and steadies the boxes.
#include <cstdint>
#include <memory>
#include <vector>

#include "sdk/track/detector_worker.h"
#include "sdk/track/tracking.h"

namespace sdk {

// The longest delay line (cloned frames) a tracker keeps.
constexpr int32_t kMaxRingSize = 64;

struct MultiDetectorSettings {
    int32_t max_misses = 3;
    int32_t ring_size = 0;
    int32_t max_faces = -1;  // 0 or less: no limit
    uint64_t smooth_history = 0;
    int32_t sort_mode = 0;  // 1 by box area, 2 by score
    float detection_threshold = 0.f;
    float track_threshold = 0.f;
    bool direct = false;  // the worker runs on the caller's frame
};

// All calls in one thread at a time (the context's mutex).
class MultiDetectorTracker {
public:
    // Error[10] for a ring size outside 0..kMaxRingSize.
    MultiDetectorTracker(std::unique_ptr<DetectorWorker> worker,
                         std::unique_ptr<TrackingStep> tracking_step,
                         const MultiDetectorSettings& settings);

    // The list stays valid until the next call.
    const std::vector<TrackedFace>& track(const Image* frame);
    bool remove(uint64_t id);
    void reset();
    int color_spaces() const;

    uint64_t next_id() const { return m_next_id; }
    const std::vector<TrackedFace>& tracks() const { return m_tracks; }

private:
    void collect(const WorkerResult& r);
    void smooth(TrackedFace& t) const;

    std::unique_ptr<DetectorWorker> m_worker;
    std::unique_ptr<TrackingStep> m_tracking_step;
    MultiDetectorSettings m_settings;
    int32_t m_ring_index = 0;
    int64_t m_frame_count = -1;
    std::vector<std::shared_ptr<const Image>> m_ring_frames;
    std::vector<std::vector<ScoredLandmarkMap>> m_ring_candidates;
    std::vector<TrackedFace> m_tracks;
    std::vector<TrackedFace> m_stepped;  // the tracking step's, swapped with m_tracks
    std::vector<TrackedFace> m_out;      // what track returned
    uint64_t m_next_id = 0;
};

// trunc(max x - min x) * trunc(max y - min y) of the present landmarks; 0
// without landmarks or for no number.
double landmark_area(const LandmarkMap& map);

}  // namespace sdk
