#pragma once
// The refining steps that take landmarks a face already has: the fine
// driver (a whole-face crop, or four component crops of one network) and
// the pose driver (landmarks, score, in-plane roll and two pose values).
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "sdk/landmark/landmark_driver.h"

namespace sdk {

// The component lists (tags in output order) of the fine component model.
extern const std::array<uint32_t, 10> fine_nose_tags;
extern const std::array<uint32_t, 18> fine_mouth_tags;
extern const std::array<uint32_t, 17> fine_left_eye_tags;
extern const std::array<uint32_t, 17> fine_right_eye_tags;

// "lmk/fine_landmark/whole_face" and "lmk/fine_landmark/component".
class FineLandmarkDriver : public LandmarkDriver {
public:
    int color_spaces() const override { return 1; }
    virtual std::vector<LandmarkMap> run(const std::vector<LandmarkInput>& inputs) = 0;

protected:
    using LandmarkDriver::LandmarkDriver;
};

std::unique_ptr<FineLandmarkDriver> make_fine_landmark_driver(InputStream& stream,
                                                              LoadContext& context,
                                                              const DeviceOption& device);

struct PoseLandmarkResult {
    float score = 0.f;
    LandmarkMap landmarks;
    float roll = 0.f;  // radians
    float pose[2] = {0.f, 0.f};

    // What the tracker keeps as a face's three pose values.
    std::array<float, 3> pose_values() const { return {roll, pose[0], pose[1]}; }
};

// "lmk/pose_landmark": the mean-shape crop; "pred" {N, 162} normalised to
// the crop, "prob" {N, >= 1}, "pose" {N, >= 2}.
class PoseLandmarkDriver final : public LandmarkDriver {
public:
    PoseLandmarkDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);

    int color_spaces() const override { return 1; }
    std::vector<PoseLandmarkResult> run(const std::vector<LandmarkInput>& inputs);

private:
    std::shared_ptr<engine::HostTensor> m_pred, m_prob, m_pose;
    int64_t m_input_size = 0;
};

std::unique_ptr<PoseLandmarkDriver> make_pose_landmark_driver(InputStream& stream,
                                                              LoadContext& context,
                                                              const DeviceOption& device);

}  // namespace sdk
