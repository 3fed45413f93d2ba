/*
 * Carries detections from the detector's boxes to the flat records a caller receives. Boxes become
 * candidates, landmark maps are set on them, a score floor may drop some, and what is left is
 * turned into FaceRecords, with an attribute tail when the extend stage supplied the results. The
 * stage makers wrap the landmark, score and extend drivers in closures that take a batch of
 * LandmarkInput, so a context can run them without knowing the driver classes. Attribute values
 * travel as one byte block plus a head mask, and the mask decides which bytes are copied out. The
 * C entry points look up the context and forward to its own detect.
 */
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "detector_context_parts.h"
#include "sdk/detect/detector_context.h"
#include "sdk/entry.h"
#include "sdk/family.h"
#include "sdk/image/image.h"
#include "sdk/attribute/score_driver.h"
#include "sdk/landmark/extend_landmark_driver.h"
#include "sdk/landmark/fine_landmark_driver.h"
#include "sdk/log.h"
#include "sdk/option_flag.h"

namespace sdk {

// Rounds an angle in radians to the nearest quarter turn: 1.5 gives 1, 3.0 gives 2, 5.0 gives 3.
// Whatever misses the three ranges, NaN included, gives 0.
int32_t orientation_of_angle(float a) {
    // the f32 values of pi/4, 3pi/4, 5pi/4 and 7pi/4
    if (a >= 0.7853982f && a < 2.3561945f) return 1;
    if (a >= 2.3561945f && a < 3.926991f) return 2;
    if (a >= 3.926991f && a < 5.4977875f) return 3;
    return 0;
}

// Uses the last two decimal digits only, so 102 and 2 decode alike. A tens digit other than 0 is
// refused (112 leaves 12, which is over 9), and then a units digit above 2.
ConfigCode decode_config_code(int32_t code) {
    const int32_t low = code % 100;
    if (low > 9) sdk_error(4, "unkown lmk score type");
    const ConfigCode c{code % 10, low / 10};
    if (c.refiner_type > 2) sdk_error(4, "unkown lmk refiner type");
    return c;
}

IntBox face_box(const LandmarkMap& map) {
    // Built on the first call and reused afterwards; the language makes this initialisation
    // thread-safe.
    static const std::vector<uint32_t> tags(landmark81_tags.begin(), landmark81_tags.end());
    return affine_to_square_box(two_point_box_transform(map, 37, 53, tags));
}

// Packs the sparse map: with slots 0, 2 and 5 present, tags become 0, 2, 5, points fill entries 0
// to 2 and count is 3. Entries from count on are not written, so the record must have room for
// each present slot and be cleared beforehand if its rest matters.
void copy_landmarks(const LandmarkMap& map, LandmarkRecord& record) {
    uint64_t n = 0;
    for (uint32_t tag = 0; tag < map.slot_count(); ++tag) {
        if (!map.has(tag)) continue;
        record.tags[n] = tag;
        record.points[n] = map.point(tag);
        ++n;
    }
    record.count = n;
}

// Keeps the order of maps, so a result at position k belongs to the map at k. The inputs all carry
// the same image pointer, which has to stay valid until the stage has run.
std::vector<LandmarkInput> pair_landmark_maps_with_image(const std::vector<LandmarkMap>& maps,
                                                         const Image* image) {
    std::vector<LandmarkInput> out;
    out.reserve(maps.size());
    for (const LandmarkMap& m : maps) out.push_back({m, image});
    return out;
}

namespace {

// Bytes of the value block the tail carries, and where they go.
constexpr size_t kTailValueOffset = 24;
constexpr size_t kTailValueBytes = 136;
// The tail is filled by byte offset instead of by field name, so these checks tie the value fields
// to bytes 24 up to 160 (24 + 136). A field moved or resized in the struct stops the build here.
static_assert(offsetof(FaceAttributeTail, eye_closed) == kTailValueOffset, "tail layout");
static_assert(offsetof(FaceAttributeTail, reserved1) == kTailValueOffset + kTailValueBytes,
              "tail layout");

// (head bit, first and last byte + 1 of its values within the block)
struct HeadSpan {
    uint32_t bit;
    size_t begin, end;
};
// The spans follow each other without a gap from 0 to 136, the size of the value block. Pose, for
// example, has bytes 8 to 20, which is three floats. A change to one span shifts those after it
// and the fixed offsets used in summarize.
constexpr HeadSpan kHeadSpans[] = {
        {VYN_HEAD_EYE_CLOSED, 0, 8},       {VYN_HEAD_POSE, 8, 20},
        {VYN_HEAD_BLURRINESS, 20, 24},     {VYN_HEAD_GAZE, 24, 56},
        {VYN_HEAD_AGE, 56, 60},            {VYN_HEAD_GENDER, 60, 72},
        {VYN_HEAD_EYE_OCCLUSION, 72, 112}, {VYN_HEAD_MOUTH_OPEN, 112, 116},
        {VYN_HEAD_MOUTH_OCCLUSION, 116, 136}};

// memcpy avoids the alignment and aliasing rules that a cast from bytes to float would break. The
// argument counts bytes, not floats.
float value_at(const FaceAttributeValues& a, size_t byte) {
    float v;
    std::memcpy(&v, a.values.data() + byte, sizeof v);
    return v;
}

}  // namespace

// Heads missing from the mask leave their fields zero or null. The result points into the
// occlusion data of a, so it must not outlive a, nor may that vector be resized meanwhile.
FaceAttributeSummary summarize(const FaceAttributeValues& a) {
    FaceAttributeSummary s{};
    s.mask = int32_t(a.head_mask & 7);
    if (a.head_mask & VYN_HEAD_LANDMARK_OCCLUSION) s.landmark_occlusion = a.landmark_occlusion.data();
    if (a.head_mask & VYN_HEAD_EYE_CLOSED) {
        s.eye_closed[0] = value_at(a, 0);
        s.eye_closed[1] = value_at(a, 4);
    }
    if (a.head_mask & VYN_HEAD_POSE) {
        // Of the pose floats at bytes 8, 12 and 16, the last two are taken; pose[0] keeps its
        // zero.
        s.pose[1] = value_at(a, 12);
        s.pose[2] = value_at(a, 16);
    }
    return s;
}

// Writes only what the mask names, so the tail has to arrive zeroed. It stores pointers to the
// summary and to the occlusion data, and both must outlive it.
void fill_attribute_tail(FaceAttributeTail& tail, const FaceAttributeSummary* summary,
                         const FaceAttributeValues& a) {
    tail.summary = summary;
    tail.head_mask = uint32_t(a.head_mask);
    if (a.head_mask & VYN_HEAD_LANDMARK_OCCLUSION) tail.landmark_occlusion = a.landmark_occlusion.data();
    // Spans count from the start of the value block: eye occlusion at 72 to 112 lands in bytes 96
    // to 136 of the tail.
    auto* block = reinterpret_cast<uint8_t*>(&tail) + kTailValueOffset;
    for (const HeadSpan& h : kHeadSpans)
        if (a.head_mask & h.bit)
            std::memcpy(block + h.begin, a.values.data() + h.begin, h.end - h.begin);
}

namespace {

// The closure holds its own shared_ptr, so the driver lives as long as a copy of the stage's
// function does.
LandmarkStage fine_stage(InputStream& stream, LoadContext& context, const DeviceOption& device) {
    std::shared_ptr<FineLandmarkDriver> d = make_fine_landmark_driver(stream, context, device);
    return {d, [d](const std::vector<LandmarkInput>& in) { return d->run(in); }};
}

// Drops the driver's scores and moves the maps out, which gives this stage the same result type as
// fine_stage.
LandmarkStage dense_stage(InputStream& stream, LoadContext& context, const DeviceOption& device) {
    std::shared_ptr<DenseLandmarkDriver> d = make_dense_landmark_driver(stream, context, device);
    return {d, [d](const std::vector<LandmarkInput>& in) {
                std::vector<ScoredLandmarkMap> out = d->run(in);
                std::vector<LandmarkMap> maps;
                maps.reserve(out.size());
                for (ScoredLandmarkMap& m : out) maps.push_back(std::move(m.map));
                return maps;
            }};
}

ScoreStage score_stage(InputStream& stream, LoadContext& context, const DeviceOption& device) {
    std::shared_ptr<ScoreDriver> d = make_score_driver(stream, context, device);
    return {d, [d](const std::vector<LandmarkInput>& in) { return d->run(in); }};
}

ExtendStage extend_stage(InputStream& stream, LoadContext& context, const DeviceOption& device,
                         uint64_t raw_height, uint64_t raw_width, bool single_face_mode) {
    std::shared_ptr<EyeLandmarkDriver> d = make_eye_landmark_driver(
            stream, context, device, raw_height, raw_width, single_face_mode);
    return {d, [d](const std::vector<LandmarkInput>& in) {
                std::vector<EyeLandmarkResult> out = d->run(in);
                std::vector<ExtendedFace> faces(out.size());
                for (size_t k = 0; k < out.size(); ++k) {
                    faces[k].score = out[k].score;
                    faces[k].map = std::move(out[k].landmarks);
                    faces[k].attributes = attribute_values_of(std::move(out[k].attributes));
                    faces[k].segmentation = std::move(out[k].segmentation);
                }
                return faces;
            }};
}

}  // namespace

// Takes the attributes by value so the occlusion vector can be moved instead of copied. The value
// block is copied whole, including heads the mask leaves out, so readers must test head_mask
// first.
FaceAttributeValues attribute_values_of(FaceAttributes attributes) {
    static_assert(sizeof(FaceAttributeBlock) == sizeof(FaceAttributeValues::values),
                  "the block is carried whole");
    FaceAttributeValues v;
    v.head_mask = attributes.head_mask;
    v.landmark_occlusion = std::move(attributes.landmark_occlusion);
    std::memcpy(v.values.data(), &attributes.values, sizeof attributes.values);
    return v;
}

const StageMakers& default_stage_makers() {
    static const StageMakers makers{fine_stage, dense_stage, score_stage, extend_stage};
    return makers;
}

}  // namespace sdk

// The assignment happens after detect has returned, so a call that fails inside detect leaves
// *result as it was.
int VYN_detect(void* ctx, const Image* image, const DetectParams* params,
               const ResultList** result) {
    return sdk::context_entry<sdk::DetectingContext>(
            ctx, {{image, "image"}, {result, "result"}}, [&](sdk::DetectingContext& target) {
                *result = target.detect(*sdk::image_of(image), params);
                return int(VYN_STATUS_OK);
            });
}

// One function under every name its callers use.
int VYN_detect_rect(void* ctx, const Image* image, const DetectParams* params,
                    const ResultList** result) __attribute__((alias("VYN_detect")));
// The alias attribute adds another symbol for the same code. It needs its target defined in this
// translation unit under exactly the quoted symbol name, so renaming VYN_detect means changing
// these strings too.
int VYN_HAND_detect(void* ctx, const Image* image, const DetectParams* params,
                    const ResultList** result) __attribute__((alias("VYN_detect")));

namespace sdk {
namespace detect_detail {

DetectorSettings DetectorSettings::of(const DetectorContextOption* o) {
    if (!o) return {};
    return {o->det_height, o->det_width, o->refine_height, o->refine_width,
            client_byte(&o->fixed_input_shape) != 0};
}

// Both ids must be -1 for the default: dev_id -1 with stream_id 2 is still passed on as given.
DeviceOptionHolder hold_device(const DetectorContextOption* option) {
    if (!option || (option->device.dev_id == -1 && option->device.stream_id == -1))
        return DeviceOptionHolder(false);
    return DeviceOptionHolder(option->device);
}

float apply_params(DetectorDriver& detector, const DetectParams* params) {
    // Nothing is reset here: without params the detector keeps the region, face size and
    // orientation of an earlier call.
    if (!params) return 0.f;
    // refused before anything is set, so that later calls keep the last good
    // settings
    if (params->orientation < 0 || params->orientation > 3) sdk_error(10, "unknown orientation");
    // Each setter locks on its own, so a caller that shares the detector between threads needs a
    // lock around these calls and the detect that follows.
    detector.set_roi(params->roi_left, params->roi_top, params->roi_right, params->roi_bottom);
    detector.set_min_face_size(params->min_face_size);
    detector.set_orientation(params->orientation);
    return params->score_floor;
}

std::vector<Candidate> candidates_of(const std::vector<DetectRect>& boxes) {
    std::vector<Candidate> out(boxes.size());
    for (size_t k = 0; k < boxes.size(); ++k) {
        out[k].box = boxes[k];
        out[k].orientation = orientation_of_angle(boxes[k].angle);
        // Still names the detector's box after apply_floor has removed candidates and shifted
        // positions.
        out[k].index = int32_t(k);
    }
    return out;
}

std::vector<DetectRect> boxes_of(const std::vector<Candidate>& faces) {
    std::vector<DetectRect> out;
    out.reserve(faces.size());
    for (const Candidate& c : faces) out.push_back(c.box);
    return out;
}

std::vector<LandmarkMap> maps_of(const std::vector<Candidate>& faces) {
    std::vector<LandmarkMap> out;
    out.reserve(faces.size());
    for (const Candidate& c : faces) out.push_back(c.map);
    return out;
}

// Stops at the shorter of the two: surplus maps are dropped and surplus faces keep the map they
// had.
void set_maps(std::vector<Candidate>& faces, std::vector<LandmarkMap> maps) {
    for (size_t k = 0; k < faces.size() && k < maps.size(); ++k) faces[k].map = std::move(maps[k]);
}

void apply_floor(std::vector<Candidate>& faces, float floor) {
    // Written as a negation so that a NaN floor also leaves the faces alone.
    if (!(floor > 0.f)) return;
    // Goes from the back because erase shifts only later elements, which have been tested already.
    // A score equal to the floor stays.
    for (size_t k = faces.size(); k-- > 0;)
        if (faces[k].score < floor) faces.erase(faces.begin() + std::ptrdiff_t(k));
}

// The box comes from the landmarks and not from c.box, so the candidate's map has to be set before
// this is called.
FaceRecord face_of(const Candidate& c) {
    FaceRecord f;
    std::memset(&f, 0, sizeof f);
    f.score = c.score;
    f.orientation = c.orientation;
    const IntBox b = face_box(c.map);
    f.left = b.left;
    f.top = b.top;
    f.right = b.right;
    f.bottom = b.bottom;
    copy_landmarks(c.map, f.landmarks);
    return f;
}

// Indexes faces by the position in out, so faces must be at least as long as out and in the same
// order.
ExtendedFaces extended_faces(std::vector<Candidate>& faces, std::vector<ExtendedFace> out,
                             bool keep_segmentation) {
    ExtendedFaces e;
    e.summaries.resize(out.size());
    e.records.resize(out.size());
    if (keep_segmentation) e.segmentation.resize(out.size());
    for (size_t k = 0; k < out.size(); ++k) {
        faces[k].map = std::move(out[k].map);
        e.records[k] = std::move(out[k].attributes);
        // Taken from the stored record, not from out[k], because the summary keeps a pointer into
        // that record's occlusion data.
        e.summaries[k] = summarize(e.records[k]);
        if (keep_segmentation) e.segmentation[k] = out[k].segmentation;
    }
    // A second loop, so that pointers are taken once the vectors have their final size and
    // contents.
    for (size_t k = 0; k < out.size(); ++k) {
        FaceRecord f = face_of(faces[k]);
        FaceAttributeTail tail{};
        fill_attribute_tail(tail, &e.summaries[k], e.records[k]);
        if (keep_segmentation && !e.segmentation[k].empty())
            tail.segmentation = e.segmentation[k].pixels();
        std::memcpy(f.attributes, &tail, sizeof tail);
        e.faces.push_back(f);
    }
    // Returning moves the vectors at most. A copy of this struct would have tails that still point
    // into the one it was copied from.
    return e;
}

}  // namespace detect_detail
}  // namespace sdk
