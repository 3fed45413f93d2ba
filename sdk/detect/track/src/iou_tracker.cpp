/*
 * Tracks faces frame by frame while a slower detector works on a second thread. Each track call
 * first takes over a finished detection, then lends the frame to a new job if the thread is idle,
 * refines the latest detections' landmarks on the current frame and feeds the resulting boxes to
 * the associator, whose reports become the output. Caller and job share two flags, each under its
 * own mutex: one says the frame is still lent, the other cuts short the pause that pads quick
 * jobs. A detection is therefore used in a later call than the one that started it.
 */
#include "sdk/track/iou_tracker.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "sdk/image/image.h"
#include "sdk/detect/detector_driver.h"
#include "sdk/log.h"
#include "sdk/pace_clock.h"

namespace sdk {

using Clock = PaceClock::Clock;

class IouTracker::DetectionJob final : public Job {
public:
    // frame is the caller's until the job has copied it (see track).
    DetectionJob(const Image& frame, IouTracker& tracker,
                 std::promise<std::vector<ScoredLandmarkMap>> promise)
            : m_source(&frame), m_tracker(tracker), m_promise(std::move(promise)) {}

    // Whatever is thrown here, a failed copy included, travels through the promise and is rethrown
    // by result.get() in track, on the caller's thread.
    void run() override {
        try {
            // the job's time starts on the copy, as it did with the caller's
            const std::shared_ptr<const Image> frame = copy();
            const auto t0 = pace_now();
            std::vector<DetectRect> rects = m_tracker.m_detector->detect(*frame);
            std::vector<ScoredLandmarkMap> candidates =
                    m_tracker.m_rect_score_landmarks->run(pair_rects_with_image(rects, frame.get()));
            // The result is held back until the pause ends, so the thread stays busy and track
            // starts no new detection before the minimum time is up.
            pause(t0);
            m_promise.set_value(std::move(candidates));
        } catch (...) {
            m_promise.set_exception(std::current_exception());
        }
    }

private:
    // The copy is made here, beside the caller's tracking step; the caller
    // goes on once it is made or has failed.
    std::shared_ptr<const Image> copy() {
        std::exception_ptr failure;
        std::shared_ptr<const Image> frame;
        try {
            // The pointer is emptied as it is read, because the caller may change or free the
            // frame once m_lent is cleared.
            frame = std::shared_ptr<const Image>(std::exchange(m_source, nullptr)->clone());
        } catch (...) {
            failure = std::current_exception();
        }
        {
            // Cleared after a failed clone too: track does not return while m_lent is set, so it
            // would otherwise wait forever.
            std::lock_guard<std::mutex> lock(m_tracker.m_lend_mutex);
            m_tracker.m_lent = false;
        }
        m_tracker.m_lend_cv.notify_all();
        if (failure) std::rethrow_exception(failure);
        return frame;
    }

    void pause(Clock::time_point t0) {
        const uint64_t elapsed = uint64_t(
                std::chrono::duration_cast<std::chrono::milliseconds>(pace_now() - t0).count());
        // With a minimum of 100 ms and 30 ms spent, the wait is 70 ms. t0 was taken after the
        // copy, so copying time is not counted.
        const uint64_t min_ms = m_tracker.m_min_job_ms.load();
        if (elapsed >= min_ms) return;
        // No further than the clock can count.
        const auto now = pace_now();
        const uint64_t room = uint64_t(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
                        .count());
        // The early return keeps min_ms - elapsed from wrapping below zero, and the cap keeps a
        // huge minimum from overflowing the signed cast or the time point.
        const auto deadline =
                now + std::chrono::milliseconds(int64_t(std::min(min_ms - elapsed, room - 1)));
        std::unique_lock<std::mutex> lock(m_tracker.m_pause_mutex);
        pace_wait_until(lock, m_tracker.m_pause_cv, deadline, [this] { return m_tracker.m_cancel; });
    }

    const Image* m_source;
    IouTracker& m_tracker;
    std::promise<std::vector<ScoredLandmarkMap>> m_promise;
};

IouTracker::IouTracker(std::unique_ptr<DetectionStep> detector,
                       std::unique_ptr<RectLandmarkStep> rect_score_landmarks,
                       TrackingRun<ScoredLandmarkMap> score_landmarks, FaceBoxFn face_box,
                       uint64_t min_job_ms, int32_t max_misses, float track_threshold)
        : m_detector(std::move(detector)), m_rect_score_landmarks(std::move(rect_score_landmarks)),
          m_score_landmarks(std::move(score_landmarks)), m_face_box(std::move(face_box)),
          m_min_job_ms(min_job_ms), m_associator(track_threshold, max_misses) {
    if (!m_detector || !m_rect_score_landmarks || !m_score_landmarks || !m_face_box)
        sdk_fail("the IoU tracker needs its three models and a face box");
    m_detection_thread = std::make_unique<recycled_thread>();
    std::fputs("default recycled_thread created.\n", stdout);
    std::fflush(stdout);
}

IouTracker::~IouTracker() {
    {
        // Cancelling ends a pause in progress at once. The thread is then joined here, while the
        // members its job refers to still exist.
        std::lock_guard<std::mutex> lock(m_pause_mutex);
        m_cancel = true;
    }
    m_pause_cv.notify_all();
    m_detection_thread.reset();
}

// Brings the thread to rest and drops its result, so that a detection from before a remove or
// reset is not picked up afterwards.
void IouTracker::settle() {
    // started is asked before done: a job that ends between the two calls is then still seen as
    // done.
    if (m_detection_thread->started() || m_detection_thread->done()) {
        {
            std::lock_guard<std::mutex> lock(m_pause_mutex);
            m_cancel = true;
        }
        m_pause_cv.notify_all();
        m_detection_thread->wait_until_done();
        // Lowered only after the job has ended; any earlier and a job not yet in its pause would
        // miss the cancel and sleep in full.
        std::lock_guard<std::mutex> lock(m_pause_mutex);
        m_cancel = false;
    }
    m_pending_result = {};
}

void IouTracker::wait_for_copy() {
    std::unique_lock<std::mutex> lock(m_lend_mutex);
    m_lend_cv.wait(lock, [this] { return !m_lent; });
}

const std::vector<TrackedFace>& IouTracker::track(const Image* frame) {
    if (m_detection_thread->done()) {
        m_detection_thread->wait_until_done();
        auto result = std::move(m_pending_result);
        // If the job failed, get throws and m_detections keeps its older value. The done flag is
        // already cleared, so the next call can start a fresh job.
        if (result.valid()) m_detections = result.get();
    }
    // The caller's frame may change once the call returns, on every way out.
    struct Lent {
        IouTracker* tracker = nullptr;
        ~Lent() {
            if (tracker) tracker->wait_for_copy();
        }
    } lent;
    if (!m_detection_thread->started() && !m_detection_thread->done()) {
        std::promise<std::vector<ScoredLandmarkMap>> promise;
        m_pending_result = promise.get_future();
        m_detection_thread->set_job(std::make_unique<DetectionJob>(*frame, *this, std::move(promise)));
        {
            // Raised before the thread starts. If it were raised after, the job could clear it
            // first and wait_for_copy would never return.
            std::lock_guard<std::mutex> lock(m_lend_mutex);
            m_lent = true;
        }
        m_detection_thread->start();
        lent.tracker = this;
    }
    // the lists keep their room from frame to frame: a face is kilobytes
    std::vector<LandmarkInput>& inputs = m_inputs;
    inputs.clear();
    // The same detections are refined anew on each frame until a newer result replaces them.
    for (const ScoredLandmarkMap& d : m_detections) inputs.push_back({d.map, frame});
    std::vector<ScoredLandmarkMap> refined =
            inputs.empty() ? std::vector<ScoredLandmarkMap>() : m_score_landmarks(inputs);
    const size_t faces = inputs.size();
    inputs.clear();  // nothing keeps the frame
    if (refined.size() != faces) sdk_fail("the score landmark model returned a wrong number of faces");
    std::vector<TrackObservation>& obs = m_observations;
    obs.clear();
    for (size_t i = 0; i < refined.size(); ++i) {
        // landmarks without a box observe no face
        const std::optional<TrackedBox> b = box_if_any(m_face_box, refined[i].map);
        if (!b) continue;
        // made in place: an observation is kilobytes
        TrackObservation& o = obs.emplace_back();
        o.box = {float(b->left), float(b->top), float(b->right), float(b->bottom)};
        o.raw_box = o.box;
        // The score is the detector's, while confident is judged by the refined score on this
        // frame.
        o.score = o.raw_score = m_detections[i].score;
        o.confident = refined[i].score > m_confident_score;
        o.landmarks = std::move(refined[i].map);
    }
    // Called with an empty list as well, so that tracks without a match count a miss.
    m_associator.update(obs);
    std::vector<TrackReport>& reports = m_reports;
    m_associator.report(reports);
    std::vector<TrackedFace>& out = m_out;
    out.clear();
    out.reserve(reports.size());
    for (TrackReport& r : reports) {
        TrackedFace& f = out.emplace_back();
        f.id = uint64_t(int64_t(r.id));
        f.score = r.observation.score;
        const auto& b = r.observation.box;
        f.box = {detect_detail::trunc_i32(b[0]), detect_detail::trunc_i32(b[1]),
                 detect_detail::trunc_i32(b[2]), detect_detail::trunc_i32(b[3])};
        // The reports hold copies, so moving the landmarks out leaves the associator's history
        // whole.
        f.landmarks = std::move(r.observation.landmarks);
    }
    return out;
}

bool IouTracker::remove(int64_t id) {
    settle();
    return m_associator.remove(id);
}

void IouTracker::reset() {
    settle();
    m_associator.clear();
}

void IouTracker::set_detector_options(int32_t left, int32_t top, int32_t right, int32_t bottom,
                                      uint64_t min_face_size, int32_t orientation,
                                      uint64_t min_job_ms) {
    m_detector->set_roi(left, top, right, bottom);
    m_detector->set_min_face_size(min_face_size);
    m_detector->set_orientation(orientation);
    // The pause loads this value once, so a job already waiting keeps the older minimum.
    m_min_job_ms.store(min_job_ms);
}

}  // namespace sdk
