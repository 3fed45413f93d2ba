#pragma once
// Human detect: the image at a long side of 640 in the top-left corner of a
// 640 x 640 input, box rows decoded and suppressed, boxes and the person
// mask mapped back to the image. The skeleton context runs the same driver.
#include <cstdint>
#include <memory>
#include <vector>

#include "sdk/human/common.h"
#include "sdk/human/instance_boxes.h"
#include "sdk/human/scoped_timer.h"
#include "sdk/image/image.h"
#include "sdk/model/driver.h"

namespace sdk {

struct HumanDetectOutput {
    std::vector<DetectRect> rects;
    const float* mask = nullptr;
    const float* ins_offset = nullptr;
};

class HumanDetectDriver final : public ModelDriver {
public:
    HumanDetectDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    int color_spaces() const override { return 2; }
    HumanDetectOutput detect(const Image& image);
    void set_value0(float v) { m_value0 = v; }
    void set_score_threshold(float v) { m_score_threshold = v; }
    void set_overlap_threshold(float v) { m_overlap_threshold = v; }
    void set_value1(int32_t v) { m_value1 = v; }

private:
    std::shared_ptr<engine::HostTensor> m_pred, m_mask, m_ins_offset;
    float m_value0 = 0, m_score_threshold = 0.4f, m_overlap_threshold = 0.4f;
    int32_t m_value1 = 0;
    std::vector<instance::ScoredBox> m_boxes;
    ImageBuffer<float> m_mask_buffer;
    const float* m_mask_data = nullptr;
    const float* m_ins_offset_data = nullptr;
};

// Reads and drops the kind, then builds the driver.
std::unique_ptr<HumanDetectDriver> make_human_detect_driver(InputStream& stream,
                                                            LoadContext& context,
                                                            const DeviceOption& device);

class HumanDetectContext final : private ConstructionTimer,
                                 public HumanContext<HumanDetectDriver> {
public:
    HumanDetectContext(FileConfigReader& reader, const DeviceOption* option);
    const HumanDetectResult& detect(const Image& image, const HumanDetectParams* params);

private:
    std::vector<HumanBox> m_boxes;
    HumanDetectResult m_result{};
};

}  // namespace sdk
