// The IR detector context ("ctx/twpdetector"): faces of an infrared image
// (detector, rect-score landmarks, extend refiner) and, with a second image
// of the scene, the same faces there (carried boxes, landmarks, tightened
// box, score, refined landmarks).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "detector_context_parts.h"
#include "sdk/context_maker.h"
#include "sdk/detect/detector_context.h"
#include "sdk/detect/detector_driver.h"
#include "sdk/device_option.h"
#include "sdk/family.h"
#include "sdk/image/image.h"
#include "sdk/landmark/landmark_drivers.h"
#include "sdk/log.h"
#include "sdk/model/pack_reader.h"

namespace sdk {

namespace {

using detect_detail::Candidate;

// trunc(v) of a landmark-derived value; not finite or out of range: Error[10].
int32_t checked_trunc(float v) {
    // The negated test also catches NaN, for which both comparisons are false. Casting a float
    // outside the i32 range is undefined behaviour, so the value must be refused before the cast.
    if (!(v > -2147483648.f && v < 2147483648.f)) sdk_error(10, "face box is degenerate");
    return static_cast<int32_t>(v);
}

// The tail is a plain byte array, so memcpy writes the index at any offset without an alignment
// requirement.
void set_tail_index(FaceRecord& face, size_t offset, int32_t index) {
    std::memcpy(face.attributes + offset, &index, sizeof index);
}

// One detection on the IR image feeds two separate paths, detect_ir and detect_other. Each
// rescores its own copy of the candidates and applies the floor to it, so the two result lists can
// differ in length and are matched through the index stored in each face's tail.
class TwpDetectorContext final : public TwpDetectingContext {
public:
    TwpDetectorContext(FileConfigReader& reader, const DetectorContextOption* option,
                       const StageMakers& makers) {
        // The config is read in sequence, so the second float has to be consumed even though its
        // value is not used.
        InputStream& config = *reader.config_stream();
        m_box_expansion = read_value<float>(config);
        (void)read_value<float>(config);  // the detector's threshold is always 0.4
        m_device_option = detect_detail::hold_device(option);
        const auto s = detect_detail::DetectorSettings::of(option);
        const DeviceOption dev = m_device_option.value();
        const bool fixed = s.fixed_input_shape;
        m_detector = make_detector_driver(*reader.model_stream(0), *reader.load_context(0, 0), dev,
                                          s.det_height, s.det_width, fixed);
        // m_nms_threshold already holds its default here, because member initializers run before
        // the constructor body.
        m_detector->set_nms_threshold(m_nms_threshold);
        // Model streams 1, 3 and 4 share this one load context, while streams 0, 2 and 5 each come
        // with their own.
        LoadContext& rect_score_context = *reader.load_context(1, 0);
        m_ir_landmarks = make_rect_score_landmark_driver(*reader.model_stream(1),
                                                         rect_score_context, dev, fixed, 0);
        m_ir_refiner = makers.extend(*reader.model_stream(2), *reader.load_context(2, 0), dev,
                                     s.refine_height, s.refine_width, fixed);
        m_other_landmarks = make_rect_score_landmark_driver(*reader.model_stream(3),
                                                            rect_score_context, dev, fixed, 1);
        m_other_scorer = make_rect_score_landmark_driver(*reader.model_stream(4),
                                                         rect_score_context, dev, fixed, 2);
        m_other_refiner = make_score_landmark_driver(*reader.model_stream(5),
                                                     *reader.load_context(5, 0), dev, fixed);
    }

    const char* describe() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return nullptr;
    }

    int color_spaces() override { return m_detector->color_spaces(); }

    // No lock, as specified: calls on one context must not overlap.
    const TwpResult* detect(const Image& ir, const Image* other,
                            const DetectParams* params) override {
        // Has to come before the detector runs, since it is handed the detector together with the
        // caller's parameters. The floor it returns is used later, once on each list.
        const float floor = detect_detail::apply_params(*m_detector, params);
        std::vector<Candidate> found = detect_detail::candidates_of(m_detector->detect(ir));
        // Only the counts are reset. The face pointers keep their old values, so a reader must go
        // by the counts.
        if (found.empty()) {
            m_result.face_count = 0;
            m_result.other_face_count = 0;
            return &m_result;
        }
        // The members change only once both lists are made, so a failed call
        // leaves the previous faces and their tails as they were.
        std::vector<FaceRecord> other_faces;
        // Passes a copy of the candidates, because detect_other rewrites boxes, scores and maps.
        // It must stay ahead of the next call, which moves the list away.
        if (other) other_faces = detect_other(ir, *other, found, floor);
        detect_detail::ExtendedFaces faces = detect_ir(ir, std::move(found), floor);
        // Moving a vector hands over its buffer, so addresses of elements taken while the lists
        // were built stay good.
        m_summaries = std::move(faces.summaries);
        m_attribute_records = std::move(faces.records);
        m_faces = std::move(faces.faces);
        // The result points into storage owned by this context; the next call that finds faces
        // replaces it.
        m_result.faces = m_faces.data();
        m_result.face_count = m_faces.size();
        m_result.other_face_count = 0;
        if (other) {
            m_other_faces = std::move(other_faces);
            m_result.other_faces = m_other_faces.data();
            m_result.other_face_count = m_other_faces.size();
        }
        return &m_result;
    }

private:
    // Works on its own copy of the candidates: carry each box over, place landmarks in it, tighten
    // the box around them, score that box, apply the floor, then refine the landmarks of what is
    // left.
    std::vector<FaceRecord> detect_other(const Image& ir, const Image& other,
                                         std::vector<Candidate> faces, float floor) {
        const float sy = float(other.height() / ir.height());
        const float sx = float(other.width() / ir.width());
        for (Candidate& c : faces)
            c.box = carry_box(c.box, m_box_expansion, ir.height(), ir.width(), sy, sx);
        std::vector<ScoredLandmarkMap> placed =
                m_other_landmarks->run(pair_rects_with_image(detect_detail::boxes_of(faces), &other));
        // Stage results are matched to the faces by position, so nothing may be removed from the
        // list between a run and the loop that reads it. The score of this stage is not used.
        for (size_t k = 0; k < faces.size(); ++k) {
            faces[k].map = std::move(placed[k].map);
            faces[k].box = tightened_box(faces[k].box, faces[k].map);
        }
        // The boxes are collected again because the scorer has to see the tightened ones. Only its
        // score is taken; the landmarks from the earlier stage go on to the refiner.
        std::vector<ScoredLandmarkMap> scored =
                m_other_scorer->run(pair_rects_with_image(detect_detail::boxes_of(faces), &other));
        for (size_t k = 0; k < faces.size(); ++k) faces[k].score = scored[k].score;
        detect_detail::apply_floor(faces, floor);
        std::vector<ScoredLandmarkMap> refined = m_other_refiner->run(
                pair_landmark_maps_with_image(detect_detail::maps_of(faces), &other));
        std::vector<FaceRecord> out;
        for (size_t k = 0; k < faces.size(); ++k) {
            faces[k].map = std::move(refined[k].map);
            FaceRecord f = detect_detail::face_of(faces[k]);
            // Stores the candidate's own index instead of k, since positions in this list need not
            // match those in the IR list.
            set_tail_index(f, VYN_TAIL_SOURCE_INDEX, faces[k].index);
            out.push_back(f);
        }
        return out;
    }

    // Keeps the detector's boxes but replaces its scores with those of the landmark stage, so the
    // floor judges the new score. The refiner then starts from the landmarks placed here.
    detect_detail::ExtendedFaces detect_ir(const Image& ir, std::vector<Candidate> faces,
                                           float floor) {
        std::vector<ScoredLandmarkMap> placed =
                m_ir_landmarks->run(pair_rects_with_image(detect_detail::boxes_of(faces), &ir));
        for (size_t k = 0; k < faces.size(); ++k) {
            faces[k].score = placed[k].score;
            faces[k].map = std::move(placed[k].map);
        }
        detect_detail::apply_floor(faces, floor);
        detect_detail::ExtendedFaces out = detect_detail::extended_faces(
                faces,
                m_ir_refiner.run(pair_landmark_maps_with_image(detect_detail::maps_of(faces), &ir)),
                false);
        // the detection index and 4 zero bytes in place of a segmentation
        for (size_t k = 0; k < out.faces.size(); ++k) {
            std::memset(out.faces[k].attributes + VYN_TAIL_DETECTION_INDEX, 0, 8);
            set_tail_index(out.faces[k], VYN_TAIL_DETECTION_INDEX, faces[k].index);
        }
        return out;
    }

    std::unique_ptr<DetectorDriver> m_detector;
    std::unique_ptr<RectScoreLandmarkDriver> m_ir_landmarks;
    ExtendStage m_ir_refiner;
    std::unique_ptr<RectScoreLandmarkDriver> m_other_landmarks;
    std::unique_ptr<RectScoreLandmarkDriver> m_other_scorer;
    std::unique_ptr<ScoreLandmarkDriver> m_other_refiner;
    DeviceOptionHolder m_device_option{true};
    std::vector<FaceAttributeSummary> m_summaries;
    std::vector<FaceAttributeValues> m_attribute_records;
    std::vector<FaceRecord> m_faces;
    std::vector<FaceRecord> m_other_faces;
    // Value-initialized, so the counts are zero and the pointers null until a detect call fills
    // them.
    TwpResult m_result{};
    std::mutex m_mutex;  // taken by describe only
    float m_nms_threshold = 0.4f;
    // Share of a box's width or height that carry_box adds on each side; read from the config.
    float m_box_expansion = 0.f;
};

// Connects ContextMaker to the factory below, which is called without stage makers.
struct TwpDetectorFamily : DefaultKeyPack {
    using Option = DetectorContextOption;
    static std::unique_ptr<ContextBase> make(FileConfigReader& reader, const Option* option) {
        return make_twp_detector_context(reader, option);
    }
};

}  // namespace

// Grows the box by e of its size on each side, cuts it to the IR image and only then scales it to
// the other image. With e = 0.25 and both scales 2, a box from (30, 40) to (70, 120) in a 640 x
// 480 image grows to (20, 20)-(80, 140) and comes out as (40, 40)-(160, 280).
DetectRect carry_box(const DetectRect& box, float e, uint64_t ir_height, uint64_t ir_width,
                     float sy, float sx) {
    // a saturated detector box's sides do not fit an i32
    const float w = float(int64_t(box.right) - box.left), h = float(int64_t(box.bottom) - box.top);
    const float top = std::max(0.f, float(box.top) - std::trunc(e * h));
    const float left = std::max(0.f, float(box.left) - std::trunc(e * w));
    const float bottom = std::min(float(ir_height), std::trunc(float(box.bottom) + e * h));
    const float right = std::min(float(ir_width), std::trunc(float(box.right) + e * w));
    // Starts from a copy so that the fields other than the four sides are carried along unchanged.
    DetectRect out = box;
    out.left = checked_trunc(sx * left);
    out.top = checked_trunc(sy * top);
    out.right = checked_trunc(sx * right);
    out.bottom = checked_trunc(sy * bottom);
    return out;
}

// Takes the extremes of the landmarks present and moves the left side out by a fifth of their
// width. Points spanning x 100 to 200 and y 50 to 180 give left 80, top 50, right 200, bottom 180.
DetectRect tightened_box(const DetectRect& box, const LandmarkMap& map) {
    float minx = std::numeric_limits<float>::infinity(), miny = minx;
    float maxx = -minx, maxy = -minx;
    for (uint32_t tag = 0; tag < LandmarkMap::kSlotCount; ++tag) {
        if (!map.has(tag)) continue;
        const LandmarkPoint& p = map.point(tag);
        // Checked for each point because std::min and std::max, called in this argument order,
        // would pass over a NaN without a trace.
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) sdk_error(10, "face box is degenerate");
        minx = std::min(minx, p.x);
        maxx = std::max(maxx, p.x);
        miny = std::min(miny, p.y);
        maxy = std::max(maxy, p.y);
    }
    DetectRect out = box;
    // With no landmark present the extremes are still infinite, and checked_trunc turns that into
    // Error[10]. Only the left side is held at 0; the top may be negative.
    out.left = checked_trunc(std::max(minx - 0.2f * (maxx - minx), 0.f));
    out.top = checked_trunc(miny);
    out.right = checked_trunc(maxx);
    out.bottom = checked_trunc(maxy);
    return out;
}

std::unique_ptr<ContextBase> make_twp_detector_context(FileConfigReader& reader,
                                                       const DetectorContextOption* option,
                                                       const StageMakers& makers) {
    // The kind is checked before the constructor reads anything, since the config values and the
    // six model streams only make sense in this layout.
    if (reader.kind() != "ctx/twpdetector")
        sdk_error(4, "TwpDetectorContext unknown config " + reader.kind());
    return std::make_unique<TwpDetectorContext>(reader, option, makers);
}

}  // namespace sdk

int VYN_make_twp_detector_context_from_file(const char* config_path,
                                            const DetectorContextOption* option, void** result) {
    return sdk::ContextMaker<sdk::TwpDetectorFamily>::from_file(config_path, option, result);
}

int VYN_make_twp_detector_context_from_memory(const void* config_data,
                                              const DetectorContextOption* option,
                                              void** result) {
    return sdk::ContextMaker<sdk::TwpDetectorFamily>::from_memory(config_data, option, result);
}

// image_other is not among the pointers named to context_entry because null is a valid value for
// it and means IR faces only. The result stays owned by the context and is overwritten by the next
// call on it.
int VYN_twp_detect(void* ctx, const Image* image_ir, const Image* image_other,
                   const DetectParams* params, const TwpResult** result) {
    return sdk::context_entry<sdk::TwpDetectingContext>(
            ctx, {{image_ir, "image_ir"}, {result, "result"}},
            [&](sdk::TwpDetectingContext& target) {
                *result = target.detect(*sdk::image_of(image_ir),
                                        image_other ? sdk::image_of(image_other) : nullptr,
                                        params);
                return int(VYN_STATUS_OK);
            });
}
