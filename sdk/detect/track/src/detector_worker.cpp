/*
 * Finds new faces in a frame and leaves out those the tracker already follows. A pipeline detects
 * rects, drops the ones that match a tracked box, runs the landmark step on the rest, and then
 * compares the resulting faces with the tracked boxes again. One worker runs this inside submit;
 * the other passes frames to its own thread through a single waiting slot and returns a finished
 * result at a later submit. The tracked boxes are shared between the tracker, which sets them, and
 * the pipeline, which reads them and with a scored landmark step also replaces them. A borrowed
 * frame needs release_frame after its submit and before the caller reuses it. The group spreads
 * successive frames over several such workers.
 */
#include "sdk/track/detector_worker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "sdk/detect/detector_context.h"
#include "sdk/detect/detector_driver.h"
#include "sdk/image/image.h"
#include "sdk/landmark/landmark_drivers.h"
#include "sdk/log.h"
#include "sdk/pace_clock.h"

namespace sdk {

namespace {
// Overlap of [a0, a1) and [b0, b1) over the larger span; 64-bit differences,
// as i32 spans may not fit in 32 bits.
float span_ratio(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
    // Disjoint spans give a negative ratio: [0, 10) and [30, 40) make (10 - 30) / 10 = -2. Two
    // empty spans divide by zero, and the NaN or minus infinity that comes out fails the
    // comparisons in is_same_face.
    return float(std::min(a1, b1) - std::max(a0, b0)) / float(std::max(a1 - a0, b1 - b0));
}
}  // namespace

bool is_same_face(const TrackedBox& a, const TrackedBox& b) {
    const float h = span_ratio(a.left, a.right, b.left, b.right);
    const float v = span_ratio(a.top, a.bottom, b.top, b.bottom);
    // Two 100 x 100 boxes shifted by 50 on both axes give 0.5 + 0.5 and are the same face; shifted
    // by 60 on both they give 0.4 + 0.4 and are not. A shift of 75 on one axis alone fails on the
    // 0.25, however well the other axis fits.
    return h >= 0.3f && v >= 0.3f && h + v >= 1.0f;
}

FaceBoxFn landmark_face_box() {
    return [](const LandmarkMap& map) {
        const IntBox b = face_box(map);
        return TrackedBox{b.left, b.top, b.right, b.bottom};
    };
}

std::optional<TrackedBox> box_if_any(const FaceBoxFn& face_box, const LandmarkMap& map) {
    try {
        return face_box(map);
    } catch (const SdkError& e) {
        // Only number 10 means that the landmarks make no box; other errors go on to the caller,
        // so that a real failure is not mistaken for a lost face.
        if (e.number() != 10) throw;
        return std::nullopt;
    }
}

namespace {

TrackedBox box_of(const DetectRect& r) { return {r.left, r.top, r.right, r.bottom}; }

// False for an empty list, so with nothing tracked no face is suppressed.
bool covers_any(const TrackedBox& box, const std::vector<TrackedBox>& boxes) {
    for (const TrackedBox& t : boxes)
        if (is_same_face(box, t)) return true;
    return false;
}

class DriverDetectionStep final : public DetectionStep {
public:
    explicit DriverDetectionStep(std::unique_ptr<DetectorDriver> d) : m_driver(std::move(d)) {}
    std::string name() const override { return m_driver->name(); }
    int color_spaces() const override { return m_driver->color_spaces(); }
    std::vector<DetectRect> detect(const Image& frame) override { return m_driver->detect(frame); }
    void set_roi(int32_t l, int32_t t, int32_t r, int32_t b) override {
        m_driver->set_roi(l, t, r, b);
    }
    void set_min_face_size(uint64_t s) override { m_driver->set_min_face_size(s); }
    void set_orientation(int32_t o) override { m_driver->set_orientation(o); }
    void set_nms_threshold(float t) override { m_driver->set_nms_threshold(t); }

private:
    std::unique_ptr<DetectorDriver> m_driver;
};

// Adapts both rect landmark drivers to one interface. kScored must match what the driver's run
// returns, and through scored() it also selects how Pipeline::run treats tracked faces.
template <typename Driver, bool kScored>
class DriverRectStep final : public RectLandmarkStep {
public:
    explicit DriverRectStep(std::unique_ptr<Driver> d) : m_driver(std::move(d)) {}
    std::string name() const override { return m_driver->name(); }
    int color_spaces() const override { return m_driver->color_spaces(); }
    bool scored() const override { return kScored; }
    std::vector<ScoredLandmarkMap> run(const std::vector<RectInput>& inputs) override {
        // Has to be a compile-time branch: the two drivers return different element types, so the
        // branch not taken would not compile.
        if constexpr (kScored) {
            return m_driver->run(inputs);
        } else {
            std::vector<ScoredLandmarkMap> out;
            for (LandmarkMap& m : m_driver->run(inputs)) out.push_back({1.f, std::move(m)});
            return out;
        }
    }

private:
    std::unique_ptr<Driver> m_driver;
};

// The pipeline both worker kinds run; boxes() copies the tracked boxes,
// keep() replaces them.
class Pipeline {
public:
    Pipeline(std::unique_ptr<DetectionStep> detect, std::unique_ptr<RectLandmarkStep> landmarks,
             FaceBoxFn face_box)
            : m_detect(std::move(detect)), m_landmarks(std::move(landmarks)),
              m_face_box(std::move(face_box)) {
        if (!m_detect || !m_landmarks || !m_face_box)
            sdk_fail("a detector worker needs a detection step, a landmark step and a face box");
    }

    int color_spaces() const { return m_detect->color_spaces() | m_landmarks->color_spaces(); }

    // The boxes come in through callables because the two workers store them differently: the
    // threaded one locks a mutex around each access, the inline one reads its member directly.
    template <typename Boxes, typename Keep>
    std::vector<ScoredLandmarkMap> run(const Image& frame, Boxes boxes, Keep keep) {
        std::vector<DetectRect> rects = m_detect->detect(frame);
        // This first check saves the landmark model the work on faces that are already tracked.
        const std::vector<TrackedBox> tracked = boxes();
        std::vector<DetectRect> fresh;
        for (const DetectRect& r : rects)
            if (!covers_any(box_of(r), tracked)) fresh.push_back(r);
        std::vector<ScoredLandmarkMap> out = m_landmarks->run(pair_rects_with_image(fresh, &frame));
        // Read a second time because a threaded worker's owner may have set new boxes while the
        // models ran; the check below should use the newest ones.
        std::vector<TrackedBox> now = boxes();
        const bool scored = m_landmarks->scored();
        std::vector<ScoredLandmarkMap> kept;
        std::vector<TrackedBox> faces;
        for (ScoredLandmarkMap& c : out) {
            const std::optional<TrackedBox> box = box_if_any(m_face_box, c.map);
            // A face without a box is dropped in both modes. A face on a tracked box is dropped
            // only by the unscored step; the scored step keeps it, and the tracked box gives way
            // further down.
            if (!box || (!scored && covers_any(*box, now))) continue;
            // The box is noted before the map is moved out, and faces stays parallel to kept.
            faces.push_back(*box);
            kept.push_back(std::move(c));
        }
        if (!scored) return kept;
        std::vector<TrackedBox> left;
        // With tracked boxes A and B and a candidate lying on A, only B is put back, so A no
        // longer suppresses detections until the boxes are set again. Without candidates the list
        // goes back unchanged.
        for (const TrackedBox& t : now)
            if (!covers_any(t, faces)) left.push_back(t);
        keep(std::move(left));
        return kept;
    }

private:
    std::unique_ptr<DetectionStep> m_detect;
    std::unique_ptr<RectLandmarkStep> m_landmarks;
    FaceBoxFn m_face_box;
};

// Runs the pipeline in the caller's thread, so the result belongs to the submitted frame and a
// failure leaves submit directly. With nothing waiting or running between calls, the pacing, flush
// and wake calls have nothing to act on.
class InlineDetectorWorker final : public DetectorWorker {
public:
    explicit InlineDetectorWorker(Pipeline p) : m_pipeline(std::move(p)) {}

    WorkerResult submit(std::shared_ptr<const Image> frame, int64_t frame_id) override {
        return submit_borrowed(*frame, frame_id);
    }
    // No copy: the frame is done with before this returns.
    WorkerResult submit_borrowed(const Image& frame, int64_t frame_id) override {
        WorkerResult r;
        r.frame_id = frame_id;
        r.candidates = m_pipeline.run(
                frame, [this] { return m_boxes; },
                [this](std::vector<TrackedBox> b) { m_boxes = std::move(b); });
        return r;
    }
    bool is_idle() override { return true; }
    void flush() override {}
    void set_tracked_boxes(const std::vector<TrackedBox>& boxes) override { m_boxes = boxes; }
    int color_spaces() const override { return m_pipeline.color_spaces(); }
    void set_duty_ratio(float) override {}
    void set_rate(float) override {}
    void wake() override {}

private:
    Pipeline m_pipeline;
    std::vector<TrackedBox> m_boxes;
};

class ThreadedDetectorWorker final : public DetectorWorker {
public:
    explicit ThreadedDetectorWorker(Pipeline p) : m_pipeline(std::move(p)) {
        // Started in the constructor body, not in the initializer list: m_thread is declared
        // before the mutex and the condition variables that body() uses, and those must exist
        // first.
        m_thread = std::thread([this] { body(); });
    }

    ~ThreadedDetectorWorker() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set under the lock so that the thread cannot check its wait condition, miss the flag
            // and then sleep through the notification.
            m_stop = true;
            m_pending.reset();
            m_borrowed = nullptr;
            m_pending_id = -1;
        }
        // The thread may be in its pause or waiting for a frame, so both are notified. A step
        // already running is not interrupted; join waits for it to end.
        m_throttle_cv.notify_all();
        m_request_cv.notify_all();
        m_thread.join();
    }

    WorkerResult submit(std::shared_ptr<const Image> frame, int64_t frame_id) override {
        return hand_over(std::move(frame), nullptr, frame_id);
    }
    WorkerResult submit_borrowed(const Image& frame, int64_t frame_id) override {
        return hand_over(nullptr, &frame, frame_id);
    }

    void release_frame() noexcept override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The thread has taken the borrowed pointer and is cloning from it; the caller's frame
        // must stay untouched until that is over.
        m_copied_cv.wait(lock, [this] { return !m_copying; });
        const Image* frame = std::exchange(m_borrowed, nullptr);
        if (!frame) return;
        // Still busy with an earlier frame: the copy is made here.
        try {
            // Made with the lock held, so the thread sees either the borrowed pointer or the
            // finished copy, and nothing in between. No notification is needed: the thread was
            // notified at the submit and checks for m_pending before it waits.
            m_pending = std::shared_ptr<const Image>(frame->clone());
        } catch (...) {
            m_pending_id = -1;
            // An earlier failure not yet raised takes precedence. With no frame left waiting, the
            // thread simply has nothing to run for this submission.
            if (!m_failure) m_failure = std::current_exception();
        }
    }

    bool is_idle() override { return m_busy.load() == 0; }

    // Drops the waiting frame, then gives a running step up to 5 seconds to finish before its
    // result is discarded. The pause after a step does not count as busy, so it is not waited for.
    void flush() override {
        const auto deadline = pace_now() + std::chrono::nanoseconds(5000000000LL);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_pending.reset();
        m_borrowed = nullptr;
        pace_wait_until(lock, m_done_cv, deadline, [this] { return m_busy.load() == 0; });
        m_result.candidates.clear();
        m_result_ready = false;
        m_failure = nullptr;  // it belongs to the dropped result
    }

    void set_tracked_boxes(const std::vector<TrackedBox>& boxes) override {
        std::lock_guard<std::mutex> lock(m_boxes_mutex);
        m_boxes = boxes;
    }
    int color_spaces() const override { return m_pipeline.color_spaces(); }
    void set_duty_ratio(float r) override { m_duty_ratio.store(r); }
    void set_rate(float r) override { m_rate.store(r); }

    void wake() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pending.reset();
            m_borrowed = nullptr;
            // The flag outlives the notification: if the step is still running, throttle finds it
            // set and skips the pause. The step itself runs on to its end.
            m_woken = true;
        }
        m_throttle_cv.notify_all();
    }

private:
    // Swaps the new frame for the last finished result in one locked section. Submitting frame 1
    // returns id -1; once frame 1 is done, submitting 2 returns the result of 1. If 3 and 4 arrive
    // while 2 still runs, 4 replaces 3, which is never detected.
    WorkerResult hand_over(std::shared_ptr<const Image> frame, const Image* borrowed,
                           int64_t frame_id) {
        std::exception_ptr failure;
        WorkerResult out;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            out = std::move(m_result);
            m_result = WorkerResult{};
            m_result_ready = false;
            m_pending = std::move(frame);
            m_borrowed = borrowed;
            m_pending_id = frame_id;
            failure = std::exchange(m_failure, nullptr);
        }
        m_request_cv.notify_one();
        // Raised only after the new frame is in place and the thread notified, so a failure of an
        // old frame does not cost the new one.
        if (failure) std::rethrow_exception(failure);
        return out;
    }

    // The borrowed frame's copy; the caller may go on once it is made (or
    // has failed).
    std::shared_ptr<const Image> copy_of(const Image& frame) {
        std::shared_ptr<const Image> copy;
        std::exception_ptr failure;
        try {
            copy = std::shared_ptr<const Image>(frame.clone());
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Cleared after a failed clone too; otherwise release_frame would wait forever.
            m_copying = false;
        }
        m_copied_cv.notify_all();
        if (failure) std::rethrow_exception(failure);
        return copy;
    }

    std::vector<TrackedBox> boxes() {
        std::lock_guard<std::mutex> lock(m_boxes_mutex);
        return m_boxes;
    }

    // Nothing escapes the thread: a failed step is kept for the next submit.
    void body() {
        for (;;) {
            std::shared_ptr<const Image> frame;
            const Image* borrowed = nullptr;
            int64_t frame_id = -1;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                pace_idle_wait(
                        lock, m_request_cv, [this] { return m_pending || m_borrowed || m_stop; },
                        std::chrono::seconds(100));
                if (m_stop) return;
                // Set in the same locked section that takes the frame, so flush sees the frame
                // either still waiting or already being worked on.
                m_busy.store(1);
                frame = std::move(m_pending);
                borrowed = std::exchange(m_borrowed, nullptr);
                m_copying = borrowed != nullptr;
                frame_id = std::exchange(m_pending_id, -1);
                // Forgets wakes from before this frame; one that arrives from here on cuts the
                // pause that follows it.
                m_woken = false;
            }
            auto t0 = pace_now();
            std::vector<ScoredLandmarkMap> candidates;
            std::exception_ptr failure;
            try {
                // the pace counts the step alone, as with a frame copied by the caller
                if (borrowed) {
                    frame = copy_of(*borrowed);
                    t0 = pace_now();
                }
                candidates = m_pipeline.run(
                        *frame, [this] { return boxes(); },
                        [this](std::vector<TrackedBox> b) { set_tracked_boxes(b); });
            } catch (...) {
                failure = std::current_exception();
            }
            const auto t1 = pace_now();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Idle from here on, although the pause is still to come. A frame handed over
                // during the pause stays in the slot until the pause ends.
                m_busy.store(0);
                // After a failure the candidates are empty, and the next submit raises m_failure
                // instead of returning this result.
                m_result = WorkerResult{frame_id, std::move(candidates)};
                if (failure) m_failure = failure;
                m_result_ready = true;
            }
            m_done_cv.notify_all();
            throttle(float(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
            frame.reset();
        }
    }

    // Pauses after a step that took elapsed nanoseconds. The duty ratio is the share of time spent
    // working and goes before the rate, which counts only when the ratio is 0 or 1; the defaults
    // of 1 and 0 mean no pause.
    void throttle(float elapsed) {
        const float d = m_duty_ratio.load();
        const float r = m_rate.load();
        float idle = 0.f;
        if (d != 1.0f && d != 0.0f) {
            // A ratio of 0.25 after a 10 ms step gives 10 / 0.25 * 0.75 = 30 ms of pause, so 10 of
            // 40 ms are work. A ratio above 1 comes out negative and makes no pause.
            idle = elapsed / d * (1.f - d);
        } else if (r != 0.f) {
            // Steps per second turned into a period in nanoseconds: a rate of 20 gives 50 ms, so a
            // 30 ms step is followed by 20 ms of pause and a 60 ms step by none.
            const float period = 1000.f / r * 1000000.f;
            if (period > elapsed) idle = period - elapsed;
        }
        // Written as a negation so that NaN returns here as well.
        if (!(idle > 0.f)) return;
        // Pauses beyond a day are clamped rather than overflowing the clock.
        const double ns = std::min(double(idle), 86400e9);
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto deadline = pace_now() + std::chrono::nanoseconds(int64_t(ns));
        pace_wait_until(lock, m_throttle_cv, deadline, [this] { return m_stop || m_woken; });
    }

    Pipeline m_pipeline;
    bool m_stop = false;           // guarded by m_mutex
    // Atomic so that is_idle needs no lock, but written under m_mutex so that flush, waiting on
    // m_done_cv, cannot miss the change.
    std::atomic<int> m_busy{0};
    std::thread m_thread;
    std::mutex m_mutex;
    std::shared_ptr<const Image> m_pending;  // guarded by m_mutex
    const Image* m_borrowed = nullptr;       // guarded by m_mutex; the caller's, to copy
    bool m_copying = false;                  // guarded by m_mutex; m_borrowed was taken
    int64_t m_pending_id = -1;               // guarded by m_mutex
    std::condition_variable m_request_cv, m_throttle_cv, m_done_cv, m_copied_cv;
    WorkerResult m_result;                   // guarded by m_mutex
    bool m_result_ready = false;             // guarded by m_mutex
    std::exception_ptr m_failure;            // guarded by m_mutex
    bool m_woken = false;                    // guarded by m_mutex
    // Separate from m_mutex, so that the pipeline's reads and the tracker's updates of the boxes
    // do not hold up the handing over of frames.
    std::mutex m_boxes_mutex;
    std::vector<TrackedBox> m_boxes;  // guarded by m_boxes_mutex
    // Read once as each pause begins; a new value does not change a pause already running.
    std::atomic<float> m_duty_ratio{1.0f}, m_rate{0.0f};
};

}  // namespace

std::unique_ptr<DetectionStep> detection_step(std::unique_ptr<DetectorDriver> driver) {
    return std::make_unique<DriverDetectionStep>(std::move(driver));
}
std::unique_ptr<RectLandmarkStep> rect_landmark_step(std::unique_ptr<RectLandmarkDriver> driver) {
    return std::make_unique<DriverRectStep<RectLandmarkDriver, false>>(std::move(driver));
}
std::unique_ptr<RectLandmarkStep> rect_landmark_step(
        std::unique_ptr<RectScoreLandmarkDriver> driver) {
    return std::make_unique<DriverRectStep<RectScoreLandmarkDriver, true>>(std::move(driver));
}

std::unique_ptr<DetectorWorker> make_threaded_worker(std::unique_ptr<DetectionStep> detect,
                                                     std::unique_ptr<RectLandmarkStep> landmarks,
                                                     FaceBoxFn face_box) {
    // The pipeline is built and checked first; the thread starts only in the worker's constructor
    // after that.
    return std::make_unique<ThreadedDetectorWorker>(
            Pipeline(std::move(detect), std::move(landmarks), std::move(face_box)));
}
std::unique_ptr<DetectorWorker> make_inline_worker(std::unique_ptr<DetectionStep> detect,
                                                   std::unique_ptr<RectLandmarkStep> landmarks,
                                                   FaceBoxFn face_box) {
    return std::make_unique<InlineDetectorWorker>(
            Pipeline(std::move(detect), std::move(landmarks), std::move(face_box)));
}

DetectorWorkerGroup::DetectorWorkerGroup(std::vector<std::unique_ptr<DetectorWorker>> workers)
        : m_workers(std::move(workers)) {
    // next() indexes the list and takes a remainder by its size, neither of which is defined for
    // an empty one.
    if (m_workers.empty()) sdk_error(10, "a detector worker group needs at least one worker");
}

// The clone is made before submit returns, so a worker relying on this version keeps no borrowed
// pointer and can leave release_frame empty.
WorkerResult DetectorWorker::submit_borrowed(const Image& frame, int64_t frame_id) {
    return submit(std::shared_ptr<const Image>(frame.clone()), frame_id);
}

DetectorWorker& DetectorWorkerGroup::next() {
    DetectorWorker& w = *m_workers[m_next_index];
    m_next_index = (m_next_index + 1) % m_workers.size();
    return w;
}

// The result comes from the chosen worker's own earlier frame. With two threaded workers, frame 3
// goes to the first one and returns the result of frame 1, if that is finished.
WorkerResult DetectorWorkerGroup::submit(std::shared_ptr<const Image> frame, int64_t frame_id) {
    return next().submit(std::move(frame), frame_id);
}

WorkerResult DetectorWorkerGroup::submit_borrowed(const Image& frame, int64_t frame_id) {
    // Noted before the call, because a threaded worker may raise an old failure after it has taken
    // the frame; release_frame must still reach that worker.
    m_borrower = &next();
    return m_borrower->submit_borrowed(frame, frame_id);
}

void DetectorWorkerGroup::release_frame() noexcept {
    if (DetectorWorker* w = std::exchange(m_borrower, nullptr)) w->release_frame();
}

bool DetectorWorkerGroup::is_idle() {
    // One idle worker is enough, whether or not it is the next in turn.
    for (auto& w : m_workers)
        if (w->is_idle()) return true;
    return false;
}

int DetectorWorkerGroup::color_spaces() const {
    int cs = 0;
    for (const auto& w : m_workers) cs |= w->color_spaces();
    return cs;
}

void DetectorWorkerGroup::flush() {
    // One after the other, so the waits add up: three busy threaded workers may take up to 15
    // seconds.
    for (auto& w : m_workers) w->flush();
}
void DetectorWorkerGroup::set_tracked_boxes(const std::vector<TrackedBox>& boxes) {
    // Each worker gets the whole list, as any of them may receive the next frame. A box that one
    // worker forgets stays with the others.
    for (auto& w : m_workers) w->set_tracked_boxes(boxes);
}
void DetectorWorkerGroup::set_duty_ratio(float r) {
    for (auto& w : m_workers) w->set_duty_ratio(r);
}
void DetectorWorkerGroup::set_rate(float r) {
    for (auto& w : m_workers) w->set_rate(r);
}
void DetectorWorkerGroup::wake() {
    for (auto& w : m_workers) w->wake();
}

}  // namespace sdk
