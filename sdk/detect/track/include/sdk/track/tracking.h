#pragma once
// The detection grid (detectors take the cells of a rows x cols grid of
// overlapping regions in turn, then one pass over the whole region for large
// faces) and the tracking steps that move every track and candidate onto the
// new frame with a landmark model.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/detect/detector_context.h"
#include "sdk/track/detector_worker.h"

namespace sdk {

// Rows and columns a grid may have.
constexpr uint64_t kMaxGridCells = 1024;

class DetectionGrid {
public:
    // Error[10] for rows or columns outside 1..kMaxGridCells.
    DetectionGrid(uint64_t rows, uint64_t cols);

    // The next cell (or the full pass) into the detector, under the grid
    // mutex; Error[10] when the region is too small for a step of a pixel.
    // False, the detector untouched, for a region with no pixel in the
    // frame: nothing to detect.
    bool configure(DetectionStep& detector);
    void set_roi(int32_t left, int32_t top, int32_t right, int32_t bottom);
    void set_min_face_size(uint64_t size);
    void set_orientation(int32_t orientation);
    void set_image_size(uint64_t height, uint64_t width);

private:
    // Lock order: a context's mutex, the grid's, then a detector's settings.
    std::mutex m_mutex;
    const uint64_t m_rows, m_cols;
    // guarded by m_mutex:
    uint64_t m_row = 0, m_col = 0;
    bool m_full_pass_next = false;
    uint64_t m_height = 0, m_width = 0;
    int32_t m_left = 0, m_top = 0, m_right = 0, m_bottom = 0;
    uint64_t m_min_face_size = 0;
    int32_t m_orientation = 0;
};

// A detection step whose settings go to a shared grid, which sets the inner
// detector's region before each detection.
class GridDetectorDriver final : public DetectionStep {
public:
    GridDetectorDriver(std::unique_ptr<DetectionStep> inner, std::shared_ptr<DetectionGrid> grid);

    std::string name() const override { return m_inner->name(); }
    int color_spaces() const override { return m_inner->color_spaces(); }
    std::vector<DetectRect> detect(const Image& frame) override;
    void set_roi(int32_t l, int32_t t, int32_t r, int32_t b) override { m_grid->set_roi(l, t, r, b); }
    void set_min_face_size(uint64_t s) override { m_grid->set_min_face_size(s); }
    void set_orientation(int32_t o) override { m_grid->set_orientation(o); }
    void set_nms_threshold(float t) override { m_inner->set_nms_threshold(t); }
    void set_grid(std::shared_ptr<DetectionGrid> grid) { m_grid = std::move(grid); }

private:
    std::unique_ptr<DetectionStep> m_inner;
    std::shared_ptr<DetectionGrid> m_grid;
};

// Drops every track that is the same face as one kept before it.
void drop_duplicate_tracks(std::vector<TrackedFace>& tracks);

class TrackingStep {
public:
    explicit TrackingStep(FaceBoxFn face_box);
    virtual ~TrackingStep() = default;

    // The tracks (one_miss cleared), then the candidates as new tracks with
    // ids next_id + k, all moved onto frame; duplicates dropped.
    std::vector<TrackedFace> run(uint64_t next_id, const Image* frame,
                                 const std::vector<ScoredLandmarkMap>& candidates,
                                 const std::vector<TrackedFace>& tracks);
    // The same into out (its room kept; not tracks itself).
    void run(uint64_t next_id, const Image* frame, const std::vector<ScoredLandmarkMap>& candidates,
             const std::vector<TrackedFace>& tracks, std::vector<TrackedFace>& out);
    virtual int color_spaces() const = 0;
    // The model names, as the description's "tracking landmark: " line shows.
    virtual std::string name() const = 0;

protected:
    // New landmarks, score (and what else the step fills) for every face.
    virtual void refine(std::vector<TrackedFace>& faces,
                        const std::vector<LandmarkInput>& inputs) = 0;
    FaceBoxFn m_face_box;

private:
    std::vector<LandmarkInput> m_inputs;  // run's
};

// The step's model run over one list of faces: what the drivers give back.
struct PoseLandmarks {
    float score = 0.f;
    LandmarkMap map;
    std::array<float, 3> pose{};
};
template <typename Out>
using TrackingRun = std::function<std::vector<Out>(const std::vector<LandmarkInput>&)>;

// A model with landmarks and a score (score or dense landmarks).
std::unique_ptr<TrackingStep> make_scored_landmark_tracking_step(
        std::shared_ptr<Driver> driver, TrackingRun<ScoredLandmarkMap> run, FaceBoxFn face_box);
std::unique_ptr<TrackingStep> make_scored_landmark_tracking_step(
        std::unique_ptr<ScoreLandmarkDriver> driver, FaceBoxFn face_box);
// Fine landmarks, then the score model on them.
std::unique_ptr<TrackingStep> make_fine_score_tracking_step(LandmarkStage fine, ScoreStage score,
                                                            FaceBoxFn face_box);
std::unique_ptr<TrackingStep> make_pose_tracking_step(std::shared_ptr<Driver> driver,
                                                      TrackingRun<PoseLandmarks> run,
                                                      FaceBoxFn face_box);
// Landmarks and attributes: each face's attribute block points at a summary
// the step keeps until its next run.
std::unique_ptr<TrackingStep> make_extend_landmark_tracking_step(ExtendStage extend,
                                                                 FaceBoxFn face_box);

}  // namespace sdk
