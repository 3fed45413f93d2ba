#pragma once
// Human fine segmentation: a colour image and a gray guide as four planes of
// one input, the matte back at the colour image's size, row by row.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/context.h"
#include "sdk/device_option.h"
#include "sdk/image/image.h"
#include "sdk/model/driver.h"
#include "sdk/model/pack_reader.h"

namespace sdk {

class HumanFineSegmentationDriver final : public ModelDriver {
public:
    HumanFineSegmentationDriver(InputStream& stream, LoadContext& context,
                                const DeviceOption& device);
    int color_spaces() const override { return 2; }
    // Square images as they are; others at a short side of 960, both sides
    // rounded up to multiples of 32, area (colour) and nearest (guide, whose
    // values other than 0 and 255 become 128), the matte back by cubic
    // resize. Row pointers into the matte, valid until the next run.
    std::vector<const float*> segment(const Image& bgr_image, const Image& gray_image);
    // The network input's rows and columns of the last run.
    uint64_t input_rows() const { return m_rows; }
    uint64_t input_cols() const { return m_cols; }

private:
    std::shared_ptr<engine::HostTensor> m_pred;
    const uint64_t m_channels = 4, m_row_multiple = 32, m_col_multiple = 32;
    uint64_t m_rows = 0, m_cols = 0;
    ImageBuffer<float> m_matte;
};

// Takes any number of models (at least one) and runs model 0.
class HumanFineSegmentationContext final : public ContextBase {
public:
    HumanFineSegmentationContext(FileConfigReader& reader, const DeviceOption* option);
    const char* describe() override { return ""; }
    int color_spaces() override { return 2; }
    const HumanFineSegResult& segment(const Image& bgr_image, const Image& gray_image);

private:
    std::unique_ptr<HumanFineSegmentationDriver> m_driver;
    DeviceOptionHolder m_device_option{true};
    HumanFineSegResult m_result{};
    std::vector<const float*> m_rows;
    std::mutex m_mutex;  // held for a whole segment call
};

}  // namespace sdk
