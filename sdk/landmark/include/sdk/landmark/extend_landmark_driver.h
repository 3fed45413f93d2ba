#pragma once
// The refining drivers over the 81-point mean-shape crop: the extend driver
// (landmarks, score and up to eighteen attribute heads) and the dense driver
// (81, 92 or 266 points and a score).
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "sdk/image/buffer.h"
#include "sdk/landmark/landmark_driver.h"

namespace sdk {

// The value block the contexts copy into their C records as one unit: every
// field 4 bytes wide, no gaps, 260 bytes.
struct FaceAttributeBlock {
    float eye_closed[2];
    float pose[3];  // pose[0] is the in-plane roll
    float blurriness;
    LandmarkPoint gaze[4];  // image coordinates
    float age;
    uint32_t gender_class;
    float gender[2];
    uint32_t eye_occlusion_class[2];
    float eye_occlusion[2][4];
    float mouth_open;
    uint32_t mouth_occlusion_class;
    float mouth_occlusion[4];
    float attention;
    uint32_t nose_occlusion_class;
    float nose_occlusion[2];
    uint32_t minority_class;
    float minority[2];
    uint32_t headwear_class;
    float headwear[5];
    uint32_t beard_class;
    float beard[4];
    float reserved[4];
    uint32_t race_class;
    float race[5];
    uint32_t expression_class;
    float expression[2];
};
static_assert(sizeof(FaceAttributeBlock) == 260, "the attribute block is 260 bytes");
static_assert(offsetof(FaceAttributeBlock, pose) == 8 && offsetof(FaceAttributeBlock, gaze) == 24 &&
                      offsetof(FaceAttributeBlock, age) == 56 &&
                      offsetof(FaceAttributeBlock, gender_class) == 60 &&
                      offsetof(FaceAttributeBlock, eye_occlusion_class) == 72 &&
                      offsetof(FaceAttributeBlock, mouth_open) == 112 &&
                      offsetof(FaceAttributeBlock, mouth_occlusion_class) == 116 &&
                      offsetof(FaceAttributeBlock, attention) == 136 &&
                      offsetof(FaceAttributeBlock, nose_occlusion_class) == 140 &&
                      offsetof(FaceAttributeBlock, minority_class) == 152 &&
                      offsetof(FaceAttributeBlock, headwear_class) == 164 &&
                      offsetof(FaceAttributeBlock, beard_class) == 188 &&
                      offsetof(FaceAttributeBlock, reserved) == 208 &&
                      offsetof(FaceAttributeBlock, race_class) == 224 &&
                      offsetof(FaceAttributeBlock, expression_class) == 248,
              "the contexts copy the block to fixed places");

// Values of heads that were not decoded stay 0.
struct FaceAttributes {
    uint64_t head_mask = 0;
    std::vector<float> landmark_occlusion;
    FaceAttributeBlock values{};
};

struct EyeLandmarkResult {
    float score = 0.f;
    LandmarkMap landmarks;
    FaceAttributes attributes;
    ImageBuffer<float> segmentation;  // empty without the head
};

// The head bits of the extend driver's mask.
enum ExtendHead : int32_t {
    kHeadOcclusion = 0x1,
    kHeadEyeClosed = 0x2,
    kHeadPose = 0x4,
    kHeadBlurriness = 0x8,
    kHeadGaze = 0x10,
    kHeadAge = 0x20,
    kHeadGender = 0x40,
    kHeadEyeOcclusion = 0x80,
    kHeadMouthOcclusion = 0x100,
    kHeadMouthOpen = 0x200,
    kHeadLandmarks = 0x400,
    kHeadScore = 0x800,
    kHeadAttention = 0x1000,
    kHeadNoseOcclusion = 0x2000,
    kHeadMinority = 0x4000,
    kHeadHeadwear = 0x8000,
    kHeadBeard = 0x10000,
    kHeadRace = 0x20000,
    kHeadExpression = 0x40000,
    kHeadSegmentation = 0x80000,
};

// "lmk/extend_landmark": an S x S gray crop aligned by the 81 contour
// landmarks; optional inputs "lm" (the 81 points, {N, 162}) and "img_raw"
// (the whole gray plane).
class EyeLandmarkDriver final : public LandmarkDriver {
public:
    EyeLandmarkDriver(InputStream& stream, LoadContext& context, const DeviceOption& device,
                      uint64_t raw_height, uint64_t raw_width, bool single_face_mode);

    int color_spaces() const override { return 1; }
    std::vector<EyeLandmarkResult> run(const std::vector<LandmarkInput>& inputs);

    int64_t input_size() const { return m_input_size; }
    int64_t head_mask() const { return m_head_mask; }
    bool single_face_mode() const { return m_single_face_mode; }

private:
    void fill_extra_inputs(const LandmarkInput& face, size_t slot, size_t batch);
    void decode(EyeLandmarkResult& r, const Image& image, const AffineTransform& crop,
                size_t b) const;
    void decode_classes(FaceAttributeBlock& v, size_t b) const;

    bool m_single_face_mode;
    // "pred", "prob", "occ", "eye_closed_status", "pose", "blurriness",
    // "gaze", "age", "gender", "eye_occlusion", "mouth_open_status",
    // "mouth_occlusion", "segmentation"; null when not bound
    std::array<std::shared_ptr<engine::HostTensor>, 13> m_heads;
    // the later heads by bit
    std::map<int32_t, std::shared_ptr<engine::HostTensor>> m_keyed_heads;
    int64_t m_input_size = 0;
    int64_t m_head_mask = 0;
    bool m_has_lm = false, m_has_img_raw = false;
};

std::unique_ptr<EyeLandmarkDriver> make_eye_landmark_driver(InputStream& stream,
                                                            LoadContext& context,
                                                            const DeviceOption& device,
                                                            uint64_t raw_height, uint64_t raw_width,
                                                            bool single_face_mode);

// The tag lists of the dense models.
extern const std::array<uint32_t, 92> dense_tags_92;
extern const std::array<uint32_t, 266> dense_tags_266;

// "lmk/dense_landmark": the extend driver's crop; "pred" {N, 2 x tag count}
// normalised to the crop and "prob". Result maps have 386 slots.
class DenseLandmarkDriver final : public LandmarkDriver {
public:
    DenseLandmarkDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);

    int color_spaces() const override { return 1; }
    std::vector<ScoredLandmarkMap> run(const std::vector<LandmarkInput>& inputs);

    int64_t tag_count() const { return m_tag_count; }

private:
    std::shared_ptr<engine::HostTensor> m_pred, m_prob;
    int64_t m_input_size = 0;
    int64_t m_tag_count = 0;
    std::vector<uint32_t> m_tags;
};

std::unique_ptr<DenseLandmarkDriver> make_dense_landmark_driver(InputStream& stream,
                                                                LoadContext& context,
                                                                const DeviceOption& device);

}  // namespace sdk
