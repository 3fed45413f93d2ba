#pragma once
// The eye-gaze driver: one prepared image (the network's input size) and
// two head-pose values a run; the first row of "pred" comes back.
#include <cstdint>
#include <memory>
#include <vector>

#include "sdk/model/driver.h"

namespace sdk {

class Image;

// The stream holds the network section only. Inputs "data" (Uint8 or
// Float32) and "headpose" (at least two values), output "pred" (at least
// two axes).
class EyeGazeDriver final : public ModelDriver {
public:
    EyeGazeDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);

    // The name (empty) and colour spaces serve only the driver shape.
    int color_spaces() const override { return m_color_space == 1 ? 1 : 2; }
    // data {1, C, H, W} planar; values = the first row of "pred".
    void run(const Image& image, std::vector<float>& values, float headpose0, float headpose1);
    // data {1, H, W, C} interleaved; the head pose only where the network
    // has "headpose".
    void run_nhwc(const Image& image, std::vector<float>& values, float headpose0, float headpose1);
    void configure(int64_t input_height, int64_t input_width, int32_t color_space,
                   int64_t output_index);
    void warm_up();

private:
    void run_on(const Image& image, std::vector<float>& values, float headpose0, float headpose1,
                bool nhwc);
    size_t channels() const { return m_color_space == 1 ? 1 : 3; }

    int64_t m_input_height = 0, m_input_width = 0;
    int32_t m_color_space = 0;
    int64_t m_output_index = 0;  // kept, not used here
    std::shared_ptr<engine::HostTensor> m_pred;
};

}  // namespace sdk
