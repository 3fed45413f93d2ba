#pragma once
// One face score from a small gray network, for the detector, tracker and
// refiner contexts.
#include <cstdint>
#include <memory>
#include <vector>

#include "sdk/attribute/attribute_driver.h"

namespace sdk {

// "attr/score" (a 45 x 45 crop of the two-point box enlarged 1.35 times,
// score mode 0) and "attr/score/2" (crop scale, alignment 0-2, side and
// score mode after the network). Input "data" {N, 1, S, S}, output "pred".
class ScoreDriver final : public AttributeDriver {
public:
    ScoreDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);

    int color_spaces() const override { return 1; }
    std::vector<float> run(const std::vector<LandmarkInput>& inputs);

    float crop_scale() const { return m_crop_scale; }
    int32_t alignment() const { return m_alignment; }
    int64_t input_size() const { return m_input_size; }
    int32_t score_mode() const { return m_score_mode; }

private:
    std::shared_ptr<engine::HostTensor> m_pred;
    float m_crop_scale = 1.35f;
    int32_t m_alignment = 0;
    int64_t m_input_size = 45;
    int32_t m_score_mode = 0;
};

std::unique_ptr<ScoreDriver> make_score_driver(InputStream& stream, LoadContext& context,
                                               const DeviceOption& device);

}  // namespace sdk
