#pragma once
// Multi segmentation: a person box network, a per-person segmenter run on
// each enlarged box, and two whole-image segmenters, giving an 8-bit person
// label image and two 0/1 masks. The context is no ContextBase.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/context.h"
#include "sdk/device_option.h"
#include "sdk/human/instance_boxes.h"
#include "sdk/human/segmentation.h"
#include "sdk/image/image.h"
#include "sdk/model/driver.h"
#include "sdk/model/pack_reader.h"

namespace sdk {

class HumanBoxDriver final : public ModelDriver {
public:
    HumanBoxDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    int color_spaces() const override { return 2; }
    // Boxes of "pred" merged at 0.4, in image pixels; Error[10] for an
    // orientation outside 0 ... 3.
    std::vector<DetectRect> run(const Image& image);
    void set_first(float v) { m_first = v; }
    void set_second(float v) { m_second = v; }
    void set_orientation(int32_t v) { m_orientation = v; }

private:
    std::shared_ptr<engine::HostTensor> m_pred;
    std::vector<instance::ScoredBox> m_boxes;
    uint64_t m_input_height = 0, m_input_width = 0;
    float m_first = 0.f, m_second = 0.4f;  // not read by the run
    int32_t m_orientation = 0;
};

// Writes label where the plane's value is above 0.5 and strictly above the
// best value so far, which it then becomes.
void label_above_best(const ImageBuffer<float>& plane, const ImageBuffer<float>& best,
                      const ImageBuffer<uint8_t>& labels, uint8_t label);

class MutilSegContext final : public Releasable {
public:
    MutilSegContext(FileConfigReader& reader, const DeviceOption* option);
    ~MutilSegContext() override;
    const MutilSegResult& segment(const Image& image, const float* box_setting);

private:
    LiveContextToken m_live;
    std::unique_ptr<HumanBoxDriver> m_boxes;
    std::unique_ptr<HumanSegmentationDriver> m_person, m_full, m_inverse;
    DeviceOptionHolder m_device_option{true};
    MutilSegResult m_result{};
    ImageBuffer<uint8_t> m_labels, m_full_mask, m_inverse_mask;
    std::mutex m_mutex;  // held for a whole segment call
};

}  // namespace sdk
