#pragma once
// The bookkeeping half of the IoU tracker: tracks predicted by a straight
// line through their recent boxes, matched to a frame's observations by a
// minimum-cost assignment on 1 - IoU, aged, born and reported.
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "sdk/image/landmark.h"

namespace sdk {

struct TrackObservation {
    std::array<float, 4> box{};  // left, top, right, bottom
    float score = 0.f;
    std::array<float, 4> raw_box{};
    float raw_score = 0.f;
    bool confident = false;
    LandmarkMap landmarks;
};

struct LinearPredictor {
    float slope = 0.f, intercept = 0.f;
    void fit(const std::vector<float>& ts, const std::vector<float>& vs);
    void fit(const float* ts, const float* vs, size_t n);
    float predict(float t) const { return slope * t + intercept; }
};

struct MotionTrack {
    int32_t id = -1;
    // oldest first; a deque, so that the oldest leaves without the rest moving
    std::deque<TrackObservation> observations;
    std::vector<uint64_t> frames;
    std::array<LinearPredictor, 4> box_predictors;
    float best_score = 0.f;
    int32_t miss_count = 0, hit_count = 0, confident_count = 0;
};

struct TrackReport {
    TrackObservation observation;
    int32_t id = 0;
};

// Inclusive sizes (+1), the union at least 1.
float inclusive_iou(const std::array<float, 4>& a, const std::array<float, 4>& b);

// Munkres' starred-zero Hungarian method, minimum total cost: each row's
// column, or -1. A negative entry writes "All matrix elements have to be
// non-negative." to standard error and the solve goes on.
std::vector<int> solve_assignment(const std::vector<std::vector<float>>& cost);

class TrackAssociator {
public:
    TrackAssociator(float track_threshold, int32_t max_misses);

    void update(const std::vector<TrackObservation>& obs);
    std::vector<TrackReport> report() const;
    // The same into out (its room kept).
    void report(std::vector<TrackReport>& out) const;
    bool remove(int64_t id);
    void clear();

    const std::vector<std::shared_ptr<MotionTrack>>& tracks() const { return m_tracks; }
    uint64_t frame_counter() const { return m_frame_counter; }
    void set_last_id(int32_t id) { m_last_id = id; }

private:
    void fit(MotionTrack& t) const;
    float cost(const MotionTrack& t, const TrackObservation& o) const;

    float m_track_threshold;
    float m_max_cost = 0.7f;
    int32_t m_min_confident = 3;
    int32_t m_max_misses;
    uint64_t m_history_length = 6;
    float m_smoothing = 0.5f;
    uint64_t m_frame_counter = 0;
    int32_t m_last_id = 0;
    int32_t m_id_modulus = 65535;
    std::vector<std::shared_ptr<MotionTrack>> m_tracks;
    std::vector<std::vector<float>> m_cost;  // update's, kept for its room
};

}  // namespace sdk
