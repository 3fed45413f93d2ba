#pragma once
// Detector workers: a detection step, a rect landmark step and the
// suppression of faces the tracker already follows, run on a thread of their
// own (results one submission behind, paced by a duty ratio or a rate) or in
// the caller's thread; and the group that hands frames to several in turn.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/image/landmark.h"
#include "sdk/landmark/landmark_driver.h"
#include "vynbase_fd.h"

namespace sdk {

class Image;
class DetectorDriver;
class RectLandmarkDriver;
class RectScoreLandmarkDriver;
class ScoreLandmarkDriver;

struct TrackedBox {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// On both axes the overlap over the larger span is at least 0.3 and the two
// ratios add up to at least 1 (integer differences, f32 division, no
// clamping of a negative overlap).
bool is_same_face(const TrackedBox& a, const TrackedBox& b);

// The integer box of a face's landmarks.
using FaceBoxFn = std::function<TrackedBox(const LandmarkMap&)>;
// face_box of the detector contexts: the square on landmarks 37 and 53
// covering the 81.
FaceBoxFn landmark_face_box();
// The face box, or none for landmarks that make no box (a degenerate
// transform, Error[10]): such a face is lost instead of failing every frame
// it stays in.
std::optional<TrackedBox> box_if_any(const FaceBoxFn& face_box, const LandmarkMap& map);

// Bytes of TrackRecord's attribute part: the summary pointer and 280 bytes.
constexpr size_t kTrackAttributeBytes = 288;

// One tracked face, as both tracker engines hand it to the context.
struct TrackedFace {
    uint64_t id = 0;
    float score = 0.f;
    TrackedBox box;
    LandmarkMap landmarks;
    bool one_miss = true;  // dropped at its first miss
    int32_t miss_count = 0;
    std::vector<TrackedBox> box_history;  // newest first
    bool has_pose = false;
    std::array<float, 3> pose{};
    std::array<uint8_t, kTrackAttributeBytes> attributes{};
};

struct WorkerResult {
    int64_t frame_id = -1;  // -1: no result
    std::vector<ScoredLandmarkMap> candidates;
};

// The detection step of a worker: a detector driver, or the grid detector.
class DetectionStep {
public:
    virtual ~DetectionStep() = default;
    virtual std::string name() const = 0;
    virtual int color_spaces() const = 0;
    virtual std::vector<DetectRect> detect(const Image& frame) = 0;
    virtual void set_roi(int32_t left, int32_t top, int32_t right, int32_t bottom) = 0;
    virtual void set_min_face_size(uint64_t size) = 0;
    virtual void set_orientation(int32_t orientation) = 0;
    virtual void set_nms_threshold(float threshold) = 0;
};
std::unique_ptr<DetectionStep> detection_step(std::unique_ptr<DetectorDriver> driver);

// The rect landmark step: rect models score every face 1 (scored() false),
// rect-score models give their own scores.
class RectLandmarkStep {
public:
    virtual ~RectLandmarkStep() = default;
    virtual std::string name() const = 0;
    virtual int color_spaces() const = 0;
    virtual bool scored() const = 0;
    virtual std::vector<ScoredLandmarkMap> run(const std::vector<RectInput>& inputs) = 0;
};
std::unique_ptr<RectLandmarkStep> rect_landmark_step(std::unique_ptr<RectLandmarkDriver> driver);
std::unique_ptr<RectLandmarkStep> rect_landmark_step(
        std::unique_ptr<RectScoreLandmarkDriver> driver);

class DetectorWorker {
public:
    virtual ~DetectorWorker() = default;
    // The result of an earlier frame (threaded) or of this one (inline).
    // A failure of an earlier step is raised here once, after the frame was
    // handed over; the worker stays usable.
    virtual WorkerResult submit(std::shared_ptr<const Image> frame, int64_t frame_id) = 0;
    // submit for a frame that stays the caller's until release_frame: a
    // worker copies it where it runs (this one copies it at once), so the
    // copy leaves the caller's thread.
    virtual WorkerResult submit_borrowed(const Image& frame, int64_t frame_id);
    // Returns once nothing reads the borrowed frame any more; a copy that
    // fails here is raised by the next submit.
    virtual void release_frame() noexcept {}
    virtual bool is_idle() = 0;
    virtual void flush() = 0;
    virtual void set_tracked_boxes(const std::vector<TrackedBox>& boxes) = 0;
    virtual int color_spaces() const = 0;
    virtual void set_duty_ratio(float ratio) = 0;
    virtual void set_rate(float rate) = 0;
    // Drops the waiting frame and ends a running pause.
    virtual void wake() = 0;
};

// Threaded workers start their thread here. The landmark step decides the
// pipeline: rect landmarks (maps of tracked faces dropped, score 1) or
// rect-score landmarks (tracked boxes the candidates cover forgotten).
std::unique_ptr<DetectorWorker> make_threaded_worker(std::unique_ptr<DetectionStep> detect,
                                                     std::unique_ptr<RectLandmarkStep> landmarks,
                                                     FaceBoxFn face_box);
std::unique_ptr<DetectorWorker> make_inline_worker(std::unique_ptr<DetectionStep> detect,
                                                   std::unique_ptr<RectLandmarkStep> landmarks,
                                                   FaceBoxFn face_box);

// Hands successive frames to its workers in turn; holds at least one.
class DetectorWorkerGroup final : public DetectorWorker {
public:
    explicit DetectorWorkerGroup(std::vector<std::unique_ptr<DetectorWorker>> workers);

    WorkerResult submit(std::shared_ptr<const Image> frame, int64_t frame_id) override;
    WorkerResult submit_borrowed(const Image& frame, int64_t frame_id) override;
    void release_frame() noexcept override;
    bool is_idle() override;
    void flush() override;
    void set_tracked_boxes(const std::vector<TrackedBox>& boxes) override;
    int color_spaces() const override;
    void set_duty_ratio(float ratio) override;
    void set_rate(float rate) override;
    void wake() override;

private:
    DetectorWorker& next();

    std::vector<std::unique_ptr<DetectorWorker>> m_workers;
    uint64_t m_next_index = 0;
    DetectorWorker* m_borrower = nullptr;  // holds a borrowed frame
};

}  // namespace sdk
