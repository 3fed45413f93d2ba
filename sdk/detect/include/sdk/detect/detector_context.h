#pragma once
// The face detector contexts: the detector context ("ctx/detector" and
// "ctx/detector/v2": a detector chained with landmark stages, faces out),
// the rect detector context (boxes out) and the IR detector context (faces
// of an infrared image and of a second image of the scene), with the steps
// they share: orientation from the box angle, the face square from the
// landmarks, the landmark copy and the attribute tail.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/context.h"
#include "sdk/image/affine.h"
#include "sdk/image/buffer.h"
#include "sdk/image/landmark.h"
#include "sdk/model/driver.h"
#include "vynbase_fd.h"

namespace sdk {

class FileConfigReader;
class Image;
class InputStream;
class LoadContext;

// What VYN_detect (VYN_detect_rect, VYN_HAND_detect) calls.
class DetectingContext : public ContextBase {
public:
    // params may be null. The list and its records belong to the context.
    virtual const ResultList* detect(const Image& image, const DetectParams* params) = 0;
};

// 1 for pi/4 <= a < 3pi/4, 2 up to 5pi/4, 3 up to 7pi/4, else 0 (f32 bounds).
int32_t orientation_of_angle(float angle);

// refiner_type = code % 10 and lmk_score_type = code % 100 / 10 (C
// remainders, the code's sign); Error[4] "unkown lmk score type" for a
// remainder modulo 100 above 9, "unkown lmk refiner type" for a type above 2.
struct ConfigCode {
    int32_t refiner_type;
    int32_t lmk_score_type;
};
ConfigCode decode_config_code(int32_t code);

// The square aligned with landmarks 37 and 53 that covers the 81 landmarks;
// Error[10] when it is not finite.
IntBox face_box(const LandmarkMap& map);
// The present slots of the map in slot order, and their count.
void copy_landmarks(const LandmarkMap& map, LandmarkRecord& record);
std::vector<LandmarkInput> pair_landmark_maps_with_image(const std::vector<LandmarkMap>& maps,
                                                         const Image* image);

// A face's attributes as the extend landmark refiner gives them: head bits,
// the per-landmark occlusion scores and the value block (eye_closed to
// expression, 65 words) whose first 136 bytes the tail carries at 24.
struct FaceAttributeValues {
    uint64_t head_mask = 0;
    std::vector<float> landmark_occlusion;
    std::array<uint8_t, 260> values{};
};
struct FaceAttributes;
// The extend driver's attributes as that record (the block byte for byte).
FaceAttributeValues attribute_values_of(FaceAttributes attributes);
FaceAttributeSummary summarize(const FaceAttributeValues& attributes);
// The tail of an extended face (without its segmentation pointer).
void fill_attribute_tail(FaceAttributeTail& tail, const FaceAttributeSummary* summary,
                         const FaceAttributeValues& attributes);

// The landmark stages whose drivers this build may lack, each as one run
// over the faces: the driver for name() and color_spaces(), and its run.
template <typename In, typename Out>
struct Stage {
    std::shared_ptr<Driver> driver;
    std::function<std::vector<Out>(const std::vector<In>&)> run;
    explicit operator bool() const { return driver != nullptr; }
};
struct ExtendedFace {
    float score = 0.f;
    LandmarkMap map;
    FaceAttributeValues attributes;
    ImageBuffer<float> segmentation;  // empty without the head
};
using LandmarkStage = Stage<LandmarkInput, LandmarkMap>;   // fine, dense
using ScoreStage = Stage<LandmarkInput, float>;            // score post-filter
using ExtendStage = Stage<LandmarkInput, ExtendedFace>;    // extend refiner

// Where those stages are made: the one place that binds their drivers (the
// fine, dense, score and extend drivers by default; tests give stand-ins).
struct StageMakers {
    std::function<LandmarkStage(InputStream&, LoadContext&, const DeviceOption&)> fine;
    std::function<LandmarkStage(InputStream&, LoadContext&, const DeviceOption&)> dense;
    std::function<ScoreStage(InputStream&, LoadContext&, const DeviceOption&)> score;
    // raw height and width, single-face flag
    std::function<ExtendStage(InputStream&, LoadContext&, const DeviceOption&, uint64_t,
                              uint64_t, bool)>
            extend;
};
const StageMakers& default_stage_makers();

// The families' factories; option may be null.
std::unique_ptr<ContextBase> make_detector_context(
        FileConfigReader& reader, const DetectorContextOption* option,
        const StageMakers& makers = default_stage_makers());
std::unique_ptr<ContextBase> make_detector_rect_context(FileConfigReader& reader,
                                                        const DeviceOption* option);
std::unique_ptr<ContextBase> make_twp_detector_context(
        FileConfigReader& reader, const DetectorContextOption* option,
        const StageMakers& makers = default_stage_makers());

// What VYN_twp_detect calls.
class TwpDetectingContext : public ContextBase {
public:
    virtual const TwpResult* detect(const Image& ir, const Image* other,
                                    const DetectParams* params) = 0;
};

// The second image's box for an infrared detection: enlarged by e of its
// sides, clipped to the infrared image, scaled by the whole-number ratios of
// the image sizes.
DetectRect carry_box(const DetectRect& box, float expansion, uint64_t ir_height,
                     uint64_t ir_width, float sy, float sx);
// The box of the present landmarks, widened by a fifth to the left;
// Error[10] for non-finite landmarks.
DetectRect tightened_box(const DetectRect& box, const LandmarkMap& map);

}  // namespace sdk
