#pragma once
// The attribute drivers: age and gender, blurness, eye status, minority,
// mouth status, pose and quality. Each crops every face of a call into one
// batch of its input and runs its network once; results come in face order.
#include <cstdint>
#include <memory>
#include <vector>

#include "sdk/attribute/attribute_driver.h"
#include "vynbase_fd.h"

namespace sdk {

// The enlargement by 1.25 about the centre as the models were trained with
// it: one float step below 0.8, two below 0.1.
constexpr float kEnlarge125Scale = 0.799999952f;
constexpr float kEnlarge125Offset = 0.0999999866f;
// By 2.
constexpr float kEnlarge2Scale = 0.5f;
constexpr float kEnlarge2Offset = 0.25f;

// "attr/age_gender" (variant 1: 100 x 100 BGR, three-point frame enlarged
// 1.25) and "attr/age_gender/2" (variant 2: 128 x 128 BGR, five-point frame;
// the age output times 100). Input "data", outputs "age" and "gender".
class AgeGenderDriver final : public AttributeDriver {
public:
    AgeGenderDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    int color_spaces() const override { return 2; }
    // Per face: age, gender score 0, gender score 1.
    std::vector<float> run_raw(const std::vector<LandmarkInput>& inputs);
    std::vector<AgeGenderResult> run(const std::vector<LandmarkInput>& inputs);
    int32_t variant() const { return m_variant; }

private:
    std::shared_ptr<engine::HostTensor> m_age, m_gender;
    int32_t m_variant;
};

// "attr/blurness" (56, square landmark box, BGR), "/2" (its side after the
// network), "/3" and "/4" (side, alignment 0-2 and colour space: 0 BGR,
// another value gray). Input "data", output "pred": one value per face.
class BlurnessDriver final : public AttributeDriver {
public:
    BlurnessDriver(InputStream& stream, LoadContext& context, const DeviceOption& device,
                   bool allow_sdk_graph);
    int color_spaces() const override { return m_color_space == 0 ? 2 : 1; }
    std::vector<float> run(const std::vector<LandmarkInput>& inputs);
    std::vector<float> run_rects(const std::vector<RectInput>& inputs);
    int64_t input_size() const { return m_input_size; }
    int32_t alignment() const { return m_alignment; }
    int32_t color_space() const { return m_color_space; }

private:
    std::vector<float> run_frames(size_t n, const std::function<FaceCrop(size_t)>& face);
    int plane() const;

    int32_t m_alignment = 0;
    std::shared_ptr<engine::HostTensor> m_pred;
    int64_t m_input_size = 56;
    int32_t m_color_space = 0;
};

// "attr/eye_status": per face two 80 x 80 gray eye crops (the second
// mirrored) into "eye" and the 141 x 141 face crop twice into "face"; "pred"
// six scores per eye item.
class EyeStatusDriver final : public AttributeDriver {
public:
    EyeStatusDriver(InputStream& stream, LoadContext& context, const DeviceOption& device,
                    bool allow_sdk_graph);
    int color_spaces() const override { return 1; }
    // Per face 12 values: the eye around tag 36, then the eye around tag 52.
    std::vector<float> run_raw(const std::vector<LandmarkInput>& inputs);
    std::vector<EyeStatusResult> run(const std::vector<LandmarkInput>& inputs);

private:
    std::shared_ptr<engine::HostTensor> m_pred;
    CropBuffer m_eye_buffer;  // the face crops take the shared one
};

// "attr/minority": input_size and crop_mode before the network; S x S BGR
// crops into "data"; face i's score is "pred" (i, 1).
class MinorityDriver final : public AttributeDriver {
public:
    MinorityDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    int color_spaces() const override { return 2; }
    std::vector<float> run(const std::vector<LandmarkInput>& inputs);
    int64_t input_size() const { return m_input_size; }
    int32_t crop_mode() const { return m_crop_mode; }

private:
    int64_t m_input_size = 0;
    int32_t m_crop_mode = 0;
    std::shared_ptr<engine::HostTensor> m_pred;
};

// "attr/mouth_status": the box of landmarks 66, 112, 80 and 81 in the face
// frame filling an 80 x 80 gray "img"; "pred" four scores per face.
class MouthStatusDriver final : public AttributeDriver {
public:
    MouthStatusDriver(InputStream& stream, LoadContext& context, const DeviceOption& device,
                      bool allow_sdk_graph);
    int color_spaces() const override { return 1; }
    std::vector<MouthStatusResult> run(const std::vector<LandmarkInput>& inputs);

private:
    std::shared_ptr<engine::HostTensor> m_pred;
};

// The pose driver: "attr/pose" (65 x 65 gray, two-point box enlarged 1.1)
// and "attr/pose/2" (colour space, alignment 0-1, crop scale and side after
// the network). "pred" three values per face; the third less the crop's
// rotation is the roll.
class LmkForDet final : public AttributeDriver {
public:
    LmkForDet(InputStream& stream, LoadContext& context, const DeviceOption& device,
              bool allow_sdk_graph);
    int color_spaces() const override { return m_color_space == 1 ? 1 : 2; }
    std::vector<PoseResult> run(const std::vector<LandmarkInput>& inputs);
    int32_t color_space() const { return m_color_space; }
    int64_t input_size() const { return m_input_size; }
    float crop_scale() const { return m_crop_scale; }
    int32_t alignment() const { return m_alignment; }

private:
    std::shared_ptr<engine::HostTensor> m_pred;
    int32_t m_color_space = 1;
    int64_t m_input_size = 65;
    float m_crop_scale = 1.1f;
    int32_t m_alignment = 0;
};

// "attr/quality": input_size and alignment (0) before the network; the
// five-point frame in S x S BGR "img"; face i's score is "pred" (i, 1).
class QualityDriver final : public AttributeDriver {
public:
    QualityDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    int color_spaces() const override { return 2; }
    std::vector<float> run(const std::vector<LandmarkInput>& inputs);
    int64_t input_size() const { return m_input_size; }

private:
    std::shared_ptr<engine::HostTensor> m_pred;
    int64_t m_input_size = 0;
    int32_t m_alignment = 0;
};

std::unique_ptr<AgeGenderDriver> make_age_gender_driver(InputStream& stream, LoadContext& context,
                                                        const DeviceOption& device);
std::unique_ptr<BlurnessDriver> make_blurness_driver(InputStream& stream, LoadContext& context,
                                                     const DeviceOption& device,
                                                     bool allow_sdk_graph);
std::unique_ptr<EyeStatusDriver> make_eye_status_driver(InputStream& stream, LoadContext& context,
                                                        const DeviceOption& device,
                                                        bool allow_sdk_graph);
std::unique_ptr<MinorityDriver> make_minority_driver(InputStream& stream, LoadContext& context,
                                                     const DeviceOption& device);
std::unique_ptr<MouthStatusDriver> make_mouth_status_driver(InputStream& stream,
                                                            LoadContext& context,
                                                            const DeviceOption& device,
                                                            bool allow_sdk_graph);
std::unique_ptr<LmkForDet> make_pose_driver(InputStream& stream, LoadContext& context,
                                            const DeviceOption& device, bool allow_sdk_graph);
std::unique_ptr<QualityDriver> make_quality_driver(InputStream& stream, LoadContext& context,
                                                   const DeviceOption& device);

// The index of the largest of n values, the first of equal maxima (NaN
// never replaces).
int32_t first_max_index(const float* values, size_t n);

}  // namespace sdk
