#pragma once
// The driver-status family: a face box widened by the model's margins as the
// orientation turns them, cropped, resized and turned back into one
// classifier, whose first two scores meet two thresholds.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/tensor.h"
#include "sdk/context.h"
#include "sdk/device_option.h"
#include "sdk/image/image.h"
#include "sdk/model/driver.h"
#include "sdk/model/pack_reader.h"
#include "vynbase_fd.h"

namespace sdk {

constexpr size_t kDriverStatusScores = 13;

class DriverStatusDriver final : public ModelDriver {
public:
    DriverStatusDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    int color_spaces() const override { return 2; }

    // The face box widened for the orientation and clamped to the image;
    // false when nothing of it is left.
    bool crop_region(const Image& image, IntRect face, uint32_t orientation, Region& out) const;
    // The values of row 0 of a 2-D "pred"; none for another rank.
    std::vector<float> run(const Image& image, const Region& region, uint32_t orientation);

private:
    int32_t m_color_space = 0;
    int32_t m_height = 0, m_width = 0;
    float m_side_margin = 0, m_top_margin = 0, m_bottom_margin = 0;
    std::shared_ptr<engine::HostTensor> m_pred;
};

// Takes no lock: one caller at a time.
class DriverStatusContext final : public ContextBase {
public:
    DriverStatusContext(FileConfigReader& reader, const DeviceOption* option);
    const char* describe() override { return ""; }
    int color_spaces() override { return 2; }

    // 10 for a box with nothing left after clamping, else the new result.
    int predict(const Image& image, IntRect face, uint32_t orientation,
                const DriverStatusResult*& result);

private:
    float m_first_threshold = 0, m_second_threshold = 0;
    std::unique_ptr<DriverStatusDriver> m_driver;
    DeviceOptionHolder m_device_option{true};
    DriverStatusResult m_result{};
};

}  // namespace sdk
