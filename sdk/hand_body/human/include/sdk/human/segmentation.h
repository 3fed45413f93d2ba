#pragma once
// Human segmentation on the engine graph at the image's own size (and one
// box of it at a fixed size), and the Nml network that shares its frame.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "sdk/human/common.h"
#include "sdk/image/image.h"
#include "sdk/model/driver.h"

namespace sdk {

class HumanSegmentationDriver final : public ModelDriver {
public:
    HumanSegmentationDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    int color_spaces() const override { return 2; }

    // Rows of the "score" map (shape[0] x height, width floats apart) and
    // the "class" value (0 without one); valid until the next run.
    std::pair<std::vector<const float*>, float> segment(const Image& image, uint64_t& width,
                                                        uint64_t& height);
    // The box clamped in place (0 right or bottom: the image's edge), run at
    // the set input size and pasted back into a map of the image's size,
    // zero outside the box.
    ImageBuffer<float> segment_box(const Image& image, DetectRect& box);
    void set_input_size(int32_t rows, int32_t cols);

private:
    // "data" from a BGR buffer, one run; the score's data.
    const float* run_on(const ImageBuffer<uint8_t>& bgr);

    std::shared_ptr<engine::HostTensor> m_score, m_class;
    int32_t m_input_rows = 0, m_input_cols = 0;
    const float* m_score_data = nullptr;
};

class HumanSegContext final : public HumanContext<HumanSegmentationDriver> {
public:
    HumanSegContext(FileConfigReader& reader, const DeviceOption* option);
    const HumanSegResult& segment(const Image& image);

private:
    HumanSegResult m_result{};
    std::vector<const float*> m_rows;
};

class HumanNmlDriver final : public ModelDriver {
public:
    HumanNmlDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    int color_spaces() const override { return 2; }

    // "pred" times 255 in place, its axes 2 and 1 as width and height.
    const float* estimate(const Image& image, uint64_t& width, uint64_t& height);

private:
    std::shared_ptr<engine::HostTensor> m_pred;
    const float* m_pred_data = nullptr;
};

class HumanNmlContext final : public HumanContext<HumanNmlDriver> {
public:
    HumanNmlContext(FileConfigReader& reader, const DeviceOption* option);
    void estimate(const Image& image, HumanNmlResult& out);

private:
    HumanNmlResult m_result{};
};

}  // namespace sdk
