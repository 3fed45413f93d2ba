/*
 * Tracks faces from frame to frame and spreads face detection over a grid of regions. A
 * DetectionGrid keeps a cursor under a mutex and sets up each detector call for one cell;
 * GridDetectorDriver gives it the frame size first, then runs the inner detector on what it chose.
 * TrackingStep::run joins known tracks with new candidates, has a subclass refine them all with
 * its model in one batch, then drops faces without a box and duplicates. The subclasses differ
 * only in the models behind refine and the fields it fills, and the make_ functions at the end
 * build them. Faces, model inputs and model outputs are matched by index throughout.
 */
#include "sdk/track/tracking.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sdk/image/image.h"
#include "sdk/landmark/landmark_drivers.h"
#include "sdk/log.h"

namespace sdk {

// The limit holds for rows and columns separately, not for their product.
DetectionGrid::DetectionGrid(uint64_t rows, uint64_t cols) : m_rows(rows), m_cols(cols) {
    if (rows < 1 || rows > kMaxGridCells || cols < 1 || cols > kMaxGridCells)
        sdk_error(10, "grid rows and columns must be 1 to " + std::to_string(kMaxGridCells));
}

// Sets d up for the next pass and moves the cursor on. A 3 x 3 grid takes ten calls per round:
// nine cells, row by row, then one pass over the whole region. Returns false, with d untouched,
// when there is nothing to detect in.
bool DetectionGrid::configure(DetectionStep& d) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty or inverted region means the whole frame. The 64-bit type keeps the subtractions
    // below from overflowing for extreme edges.
    int64_t x0 = 0, y0 = 0, w = int64_t(m_width), h = int64_t(m_height);
    if (m_right > m_left && m_bottom > m_top) {
        x0 = std::max(m_left, 0);
        y0 = std::max(m_top, 0);
        // x0 is already clipped, so this is the width inside the frame: edges -20 to 100 give 100.
        // A region from 700 to 800 in a frame 640 wide gives -60, which the test below turns away.
        w = std::min<int64_t>(m_right, int64_t(m_width)) - x0;
        h = std::min<int64_t>(m_bottom, int64_t(m_height)) - y0;
    }
    // A region without a pixel in the frame has no faces, whatever the grid;
    // its cells stay where they were.
    if (w <= 0 || h <= 0) return false;
    // A single cell would equal the full pass, so there is no cursor to move. The region goes on
    // as it was set, neither clipped nor replaced when empty.
    if (m_rows == 1 && m_cols == 1) {
        d.set_roi(m_left, m_top, m_right, m_bottom);
        d.set_min_face_size(m_min_face_size);
        d.set_orientation(m_orientation);
        return true;
    }
    // Cells are two steps wide and start one step apart, so n cells span n + 1 steps. With a width
    // of 640 and 3 columns the step is 160 and the cells are 0-320, 160-480 and 320-640. A face no
    // larger than a step thus fits whole into some cell. The division's remainder, 3 pixels for a
    // width of 643, lies in no cell and is left to the full pass.
    const uint64_t step_x = uint64_t(w) / (m_cols + 1), step_y = uint64_t(h) / (m_rows + 1);
    // Happens when a side has fewer pixels than cells plus one, such as 3 pixels for 3 columns.
    // The cursor has not moved yet, so a later call with a larger region goes on from the same
    // cell.
    if (step_x == 0 || step_y == 0) sdk_error(10, "the detection grid is too fine for the region");
    if (m_full_pass_next) {
        m_full_pass_next = false;
        d.set_roi(m_left, m_top, m_right, m_bottom);
        // Faces smaller than a step are left to the cells, so the full pass looks for large ones
        // only. For a 640 x 480 region and a 3 x 3 grid the steps are 160 and 120, and a minimum
        // of 40 becomes 120.
        d.set_min_face_size(std::max(m_min_face_size, std::min(step_x, step_y)));
        d.set_orientation(m_orientation);
        return true;
    }
    // Read before the cursor advances below, which already points it at the next call's cell.
    const int32_t left = int32_t(x0 + int64_t(m_col * step_x));
    const int32_t top = int32_t(y0 + int64_t(m_row * step_y));
    if (++m_col == m_cols) {
        m_col = 0;
        if (++m_row == m_rows) {
            m_row = 0;
            m_full_pass_next = true;
        }
    }
    d.set_roi(left, top, left + 2 * int32_t(step_x), top + 2 * int32_t(step_y));
    d.set_min_face_size(m_min_face_size);
    d.set_orientation(m_orientation);
    return true;
}

// All four edges change under one lock, so configure cannot see half of a new region. The cursor
// is kept: the round goes on at the same cell of the new region.
void DetectionGrid::set_roi(int32_t l, int32_t t, int32_t r, int32_t b) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_left = l;
    m_top = t;
    m_right = r;
    m_bottom = b;
}
void DetectionGrid::set_min_face_size(uint64_t s) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_min_face_size = s;
}
void DetectionGrid::set_orientation(int32_t o) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_orientation = o;
}
// Takes the height first, then the width.
void DetectionGrid::set_image_size(uint64_t height, uint64_t width) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_height = height;
    m_width = width;
}

GridDetectorDriver::GridDetectorDriver(std::unique_ptr<DetectionStep> inner,
                                       std::shared_ptr<DetectionGrid> grid)
        : m_inner(std::move(inner)), m_grid(std::move(grid)) {}

// The size must be set before configure, which clips the region to it. When no pixel of the region
// is in the frame, the inner detector does not run.
std::vector<DetectRect> GridDetectorDriver::detect(const Image& frame) {
    m_grid->set_image_size(frame.height(), frame.width());
    if (!m_grid->configure(*m_inner)) return {};
    return m_inner->detect(frame);
}

// Keeps the first of each set of matching faces, so the order of the input decides which id
// survives. Each face is compared only with those already kept; one that matches nothing but a
// dropped face stays.
void drop_duplicate_tracks(std::vector<TrackedFace>& tracks) {
    size_t kept = tracks.empty() ? 0 : 1;
    for (size_t i = 1; i < tracks.size(); ++i) {
        bool same = false;
        for (size_t k = 0; k < kept && !same; ++k) same = is_same_face(tracks[i].box, tracks[k].box);
        if (same) continue;
        // Closes the gap left by dropped faces; the test avoids moving a face onto itself.
        if (kept != i) tracks[kept] = std::move(tracks[i]);
        ++kept;
    }
    tracks.resize(kept);
}

// Refuses an empty function at construction, before any frame is run. The member is tested because
// the parameter has been moved from.
TrackingStep::TrackingStep(FaceBoxFn face_box) : m_face_box(std::move(face_box)) {
    if (!m_face_box) sdk_fail("a tracking step needs a face box");
}

std::vector<TrackedFace> TrackingStep::run(uint64_t next_id, const Image* frame,
                                           const std::vector<ScoredLandmarkMap>& candidates,
                                           const std::vector<TrackedFace>& tracks) {
    std::vector<TrackedFace> out;
    run(next_id, frame, candidates, tracks, out);
    return out;
}

// Fills out with the tracks first and the new faces after them, an order the duplicate removal at
// the end relies on. out must not be the same vector as tracks, since it is assigned from it.
void TrackingStep::run(uint64_t next_id, const Image* frame,
                       const std::vector<ScoredLandmarkMap>& candidates,
                       const std::vector<TrackedFace>& tracks, std::vector<TrackedFace>& out) {
    // reserved once: a face is kilobytes of landmarks
    out.reserve(tracks.size() + candidates.size());
    out.assign(tracks.begin(), tracks.end());
    for (TrackedFace& t : out) t.one_miss = false;
    for (size_t k = 0; k < candidates.size(); ++k) {
        const std::optional<TrackedBox> box = box_if_any(m_face_box, candidates[k].map);
        if (!box) continue;
        TrackedFace& f = out.emplace_back();  // in place: a face is kilobytes
        // The id follows the candidate's index, so a candidate skipped for want of a box leaves a
        // gap: with next_id 10 and the second of three skipped, the ids are 10 and 12. The caller
        // must move next_id on by the number of candidates to keep ids unique.
        f.id = next_id + k;
        f.score = candidates[k].score;
        f.box = *box;
        f.landmarks = candidates[k].map;
    }
    // kept for its room from frame to frame
    std::vector<LandmarkInput>& inputs = m_inputs;
    // Needed although the list is cleared after use: if refine throws, that later clear is not
    // reached and old entries are still here.
    inputs.clear();
    for (const TrackedFace& f : out) inputs.push_back({f.landmarks, frame});
    if (!inputs.empty()) refine(out, inputs);
    inputs.clear();  // nothing keeps the frame
    // A face whose new landmarks make no box is lost.
    size_t kept = 0;
    // The box must be made again because refine has replaced the landmarks. Survivors move forward
    // in order, so tracks stay ahead of new faces.
    for (TrackedFace& f : out) {
        const std::optional<TrackedBox> box = box_if_any(m_face_box, f.landmarks);
        if (!box) continue;
        f.box = *box;
        if (&out[kept] != &f) out[kept] = std::move(f);
        ++kept;
    }
    out.resize(kept);
    // Done after refinement, when two faces may have come to rest on the same one. The older track
    // comes first and so keeps its id.
    drop_duplicate_tracks(out);
}

namespace {

// The refine methods index the output by face, so a model returning fewer entries would have them
// read past the end.
template <typename Out>
std::vector<Out> checked_run(const TrackingRun<Out>& run, const std::vector<LandmarkInput>& in) {
    std::vector<Out> out = run(in);
    if (out.size() != in.size()) sdk_fail("the tracking model returned a wrong number of faces");
    return out;
}

// One model gives both the new landmarks and the score. The driver answers for name and color
// spaces, while inference goes through m_run; holding the driver here also keeps it alive for a
// run that only points to it.
class ScoredLandmarkTrackingStep final : public TrackingStep {
public:
    ScoredLandmarkTrackingStep(std::shared_ptr<Driver> d, TrackingRun<ScoredLandmarkMap> run,
                               FaceBoxFn face_box)
            : TrackingStep(std::move(face_box)), m_driver(std::move(d)), m_run(std::move(run)) {}
    int color_spaces() const override { return m_driver->color_spaces(); }
    std::string name() const override { return m_driver->name(); }

private:
    void refine(std::vector<TrackedFace>& faces, const std::vector<LandmarkInput>& in) override {
        std::vector<ScoredLandmarkMap> out = checked_run(m_run, in);
        for (size_t i = 0; i < faces.size(); ++i) {
            faces[i].score = out[i].score;
            faces[i].landmarks = std::move(out[i].map);
        }
    }
    std::shared_ptr<Driver> m_driver;
    TrackingRun<ScoredLandmarkMap> m_run;
};

// Two models in a row: the first moves the landmarks, the second scores the moved ones.
class FineScoreTrackingStep final : public TrackingStep {
public:
    FineScoreTrackingStep(LandmarkStage fine, ScoreStage score, FaceBoxFn face_box)
            : TrackingStep(std::move(face_box)), m_fine(std::move(fine)), m_score(std::move(score)) {}
    int color_spaces() const override {
        // The same frame goes to both models, so the bits of both are joined.
        return m_fine.driver->color_spaces() | m_score.driver->color_spaces();
    }
    std::string name() const override {
        return m_fine.driver->name() + " " + m_score.driver->name();
    }

private:
    void refine(std::vector<TrackedFace>& faces, const std::vector<LandmarkInput>& in) override {
        std::vector<LandmarkMap> maps = checked_run(TrackingRun<LandmarkMap>(m_fine.run), in);
        std::vector<LandmarkInput> again;
        for (size_t i = 0; i < faces.size(); ++i) {
            faces[i].landmarks = std::move(maps[i]);
            // Built from the face after its landmarks were replaced, so the score belongs to the
            // new position.
            again.push_back({faces[i].landmarks, in[i].image});
        }
        std::vector<float> scores = checked_run(TrackingRun<float>(m_score.run), again);
        for (size_t i = 0; i < faces.size(); ++i) faces[i].score = scores[i];
    }
    LandmarkStage m_fine;
    ScoreStage m_score;
};

// Like the scored landmark step, but the model also gives a pose, and has_pose marks it as filled.
class PoseTrackingStep final : public TrackingStep {
public:
    PoseTrackingStep(std::shared_ptr<Driver> d, TrackingRun<PoseLandmarks> run, FaceBoxFn face_box)
            : TrackingStep(std::move(face_box)), m_driver(std::move(d)), m_run(std::move(run)) {}
    int color_spaces() const override { return m_driver->color_spaces(); }
    std::string name() const override { return m_driver->name(); }

private:
    void refine(std::vector<TrackedFace>& faces, const std::vector<LandmarkInput>& in) override {
        std::vector<PoseLandmarks> out = checked_run(m_run, in);
        for (size_t i = 0; i < faces.size(); ++i) {
            faces[i].score = out[i].score;
            faces[i].landmarks = std::move(out[i].map);
            faces[i].has_pose = true;
            faces[i].pose = out[i].pose;
        }
    }
    std::shared_ptr<Driver> m_driver;
    TrackingRun<PoseLandmarks> m_run;
};

// One model gives landmarks, score and attributes; the attributes are stored in the face as the
// leading bytes of a FaceAttributeTail.
class ExtendLandmarkTrackingStep final : public TrackingStep {
public:
    ExtendLandmarkTrackingStep(ExtendStage extend, FaceBoxFn face_box)
            : TrackingStep(std::move(face_box)), m_extend(std::move(extend)) {}
    int color_spaces() const override { return m_extend.driver->color_spaces(); }
    std::string name() const override { return m_extend.driver->name(); }

private:
    void refine(std::vector<TrackedFace>& faces, const std::vector<LandmarkInput>& in) override {
        std::vector<ExtendedFace> out = checked_run(TrackingRun<ExtendedFace>(m_extend.run), in);
        // Both lists get their full size before the loop, so the addresses passed to
        // fill_attribute_tail do not move while it runs.
        m_attribute_records.resize(out.size());
        m_summaries.resize(out.size());
        static_assert(offsetof(FaceAttributeTail, segmentation) == kTrackAttributeBytes,
                      "the attribute part is the tail without its segmentation pointer");
        for (size_t i = 0; i < faces.size(); ++i) {
            faces[i].score = out[i].score;
            faces[i].landmarks = std::move(out[i].map);
            m_attribute_records[i] = std::move(out[i].attributes);
            m_summaries[i] = summarize(m_attribute_records[i]);
            FaceAttributeTail tail{};
            fill_attribute_tail(tail, &m_summaries[i], m_attribute_records[i]);
            // Copies only the bytes before the segmentation pointer, so no pointer from the local
            // tail gets into the track. The assertion above ties the byte count to that layout.
            std::memcpy(faces[i].attributes.data(), &tail, kTrackAttributeBytes);
        }
    }
    ExtendStage m_extend;
    std::vector<FaceAttributeValues> m_attribute_records;
    std::vector<FaceAttributeSummary> m_summaries;
};

}  // namespace

std::unique_ptr<TrackingStep> make_scored_landmark_tracking_step(
        std::shared_ptr<Driver> driver, TrackingRun<ScoredLandmarkMap> run, FaceBoxFn face_box) {
    return std::make_unique<ScoredLandmarkTrackingStep>(std::move(driver), std::move(run),
                                                        std::move(face_box));
}

std::unique_ptr<TrackingStep> make_scored_landmark_tracking_step(
        std::unique_ptr<ScoreLandmarkDriver> driver, FaceBoxFn face_box) {
    std::shared_ptr<ScoreLandmarkDriver> d(std::move(driver));
    // The function holds a plain pointer; the step owns the driver through d, so the pointer stays
    // valid as long as the step does.
    ScoreLandmarkDriver* raw = d.get();
    return make_scored_landmark_tracking_step(
            d, [raw](const std::vector<LandmarkInput>& in) { return raw->run(in); },
            std::move(face_box));
}

std::unique_ptr<TrackingStep> make_fine_score_tracking_step(LandmarkStage fine, ScoreStage score,
                                                            FaceBoxFn face_box) {
    return std::make_unique<FineScoreTrackingStep>(std::move(fine), std::move(score),
                                                   std::move(face_box));
}

std::unique_ptr<TrackingStep> make_pose_tracking_step(std::shared_ptr<Driver> driver,
                                                      TrackingRun<PoseLandmarks> run,
                                                      FaceBoxFn face_box) {
    return std::make_unique<PoseTrackingStep>(std::move(driver), std::move(run),
                                              std::move(face_box));
}

std::unique_ptr<TrackingStep> make_extend_landmark_tracking_step(ExtendStage extend,
                                                                 FaceBoxFn face_box) {
    return std::make_unique<ExtendLandmarkTrackingStep>(std::move(extend), std::move(face_box));
}

}  // namespace sdk
