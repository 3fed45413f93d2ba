#pragma once
// The IoU tracker: detection (detector and rect-score landmarks) in the
// background on a recycled thread, at most one at a time and no faster than
// min_job_ms; every frame moves the newest detection's landmarks onto the
// frame with the score landmark model and associates them by box overlap.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/track/detector_worker.h"
#include "sdk/track/recycled_thread.h"
#include "sdk/track/track_associator.h"
#include "sdk/track/tracking.h"

namespace sdk {

// All calls from one thread at a time (the context's mutex); the detection
// job runs on the recycled thread.
class IouTracker {
public:
    IouTracker(std::unique_ptr<DetectionStep> detector,
               std::unique_ptr<RectLandmarkStep> rect_score_landmarks,
               TrackingRun<ScoredLandmarkMap> score_landmarks, FaceBoxFn face_box,
               uint64_t min_job_ms, int32_t max_misses, float track_threshold);
    ~IouTracker();

    // A failed background detection fails the call that collects it; the
    // next call starts a new one. The list stays valid until the next call.
    const std::vector<TrackedFace>& track(const Image* frame);
    bool remove(int64_t id);
    void reset();
    int color_spaces() const { return m_detector->color_spaces(); }
    void set_detector_options(int32_t left, int32_t top, int32_t right, int32_t bottom,
                              uint64_t min_face_size, int32_t orientation, uint64_t min_job_ms);

    uint64_t min_job_ms() const { return m_min_job_ms.load(); }
    TrackAssociator& associator() { return m_associator; }

private:
    class DetectionJob;
    // Waits for (and cuts the pause of) a running detection, drops its result.
    void settle();
    // Until the job has copied the frame lent to it.
    void wait_for_copy();

    std::vector<ScoredLandmarkMap> m_detections;
    std::vector<LandmarkInput> m_inputs;            // track's
    std::vector<TrackObservation> m_observations;  // track's
    std::vector<TrackReport> m_reports;            // track's
    std::vector<TrackedFace> m_out;                // what track returned
    std::unique_ptr<DetectionStep> m_detector;
    std::unique_ptr<RectLandmarkStep> m_rect_score_landmarks;
    TrackingRun<ScoredLandmarkMap> m_score_landmarks;
    FaceBoxFn m_face_box;
    std::atomic<uint64_t> m_min_job_ms;
    float m_confident_score = 0.4f;
    TrackAssociator m_associator;
    // A job's pause ends early when its result is going to be dropped.
    std::mutex m_pause_mutex;
    std::condition_variable m_pause_cv;
    bool m_cancel = false;  // guarded by m_pause_mutex
    // The caller's frame is lent to a job that has not copied it yet.
    std::mutex m_lend_mutex;
    std::condition_variable m_lend_cv;
    bool m_lent = false;  // guarded by m_lend_mutex
    std::future<std::vector<ScoredLandmarkMap>> m_pending_result;
    std::unique_ptr<recycled_thread> m_detection_thread;
};

}  // namespace sdk
