#pragma once
// The first landmark steps after detection (rect, rect-score) and the
// refining score-landmark step.
#include <cstdint>
#include <memory>
#include <vector>

#include "sdk/landmark/landmark_driver.h"

namespace sdk {

// "lmk/rect_landmark": a 112 x 112 gray crop of each box enlarged 1.2 times
// about its centre; "pred" {N, 162} normalised to the crop.
class RectLandmarkDriver final : public LandmarkDriver {
public:
    RectLandmarkDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);

    int color_spaces() const override { return 1; }
    std::vector<LandmarkMap> run(const std::vector<RectInput>& inputs);

private:
    std::shared_ptr<engine::HostTensor> m_pred;
};

// "lmk/rect_score_landmark" (gray) and "/2" (colour space from the model):
// an S x S crop of each box, turned upright by its snapped angle; optional
// outputs "landmark" {N, 162} in crop pixels and "score" {N, >= 2}.
class RectScoreLandmarkDriver final : public LandmarkDriver {
public:
    RectScoreLandmarkDriver(InputStream& stream, LoadContext& context, const DeviceOption& device,
                            uint8_t flag, uint32_t state_index);

    int color_spaces() const override { return 1; }
    std::vector<ScoredLandmarkMap> run(const std::vector<RectInput>& inputs);

    bool single_face_mode() const { return m_single_face_mode; }
    bool has_landmark_output() const { return m_has_landmark_output; }
    bool has_score_output() const { return m_has_score_output; }
    int64_t input_size() const { return m_input_size; }
    int32_t color_space() const { return m_color_space; }

private:
    bool m_single_face_mode;
    bool m_has_landmark_output = false;
    bool m_has_score_output = false;
    std::shared_ptr<engine::HostTensor> m_landmark, m_score;
    int64_t m_input_size = 0;
    int32_t m_color_space = 1;
};

// "lmk/score_landmark" (gray), "/2" (colour space from the model) and "/3"
// (gray, cropped by the landmark box): "pred" {N, 162} normalised to the
// crop and "prob" {N, >= 1}.
class ScoreLandmarkDriver final : public LandmarkDriver {
public:
    ScoreLandmarkDriver(InputStream& stream, LoadContext& context, const DeviceOption& device,
                        uint8_t flag);

    int color_spaces() const override { return 1; }
    std::vector<ScoredLandmarkMap> run(const std::vector<LandmarkInput>& inputs);

    bool single_face_mode() const { return m_single_face_mode; }
    int64_t input_size() const { return m_input_size; }
    int32_t color_space() const { return m_color_space; }
    bool use_landmark_box() const { return m_use_landmark_box; }

private:
    bool m_single_face_mode;
    std::shared_ptr<engine::HostTensor> m_pred, m_prob;
    int64_t m_input_size = 0;
    int32_t m_color_space = 1;
    bool m_use_landmark_box = false;
};

std::unique_ptr<RectLandmarkDriver> make_rect_landmark_driver(InputStream& stream,
                                                              LoadContext& context,
                                                              const DeviceOption& device);
std::unique_ptr<RectScoreLandmarkDriver> make_rect_score_landmark_driver(
        InputStream& stream, LoadContext& context, const DeviceOption& device, uint8_t flag,
        uint32_t state_index);
std::unique_ptr<ScoreLandmarkDriver> make_score_landmark_driver(InputStream& stream,
                                                                LoadContext& context,
                                                                const DeviceOption& device,
                                                                uint8_t flag);

// The crop of a rect turned by angle q about its centre (radians).
AffineTransform rotated_rect_transform(const DetectRect& rect, float q);
// The rect-score driver's angle snapping: the nearest quarter turn of
// [pi/4, 7pi/4), 0 for anything else.
float snap_angle(float angle);

}  // namespace sdk
