#pragma once
// The PERCLOS family: one single-channel face crop (gray, or the red
// channel once colour was asked for) resized into one model, its first
// value handed back. The context is outside ContextBase: no description.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/tensor.h"
#include "sdk/context.h"
#include "sdk/device_option.h"
#include "sdk/image/image.h"
#include "sdk/model/driver.h"
#include "sdk/model/pack_reader.h"
#include "vynbase_fd.h"

namespace sdk {

class PerclosDriver final : public ModelDriver {
public:
    PerclosDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    int color_spaces() const override { return 1; }

    // face lies inside the image and is not empty. The first shape[0] values
    // of a 2-D "pred"; none for another rank.
    std::vector<float> run(const Image& image, IntRect face, bool mirror, bool use_color);

private:
    int32_t m_height = 0, m_width = 0;
    int32_t m_color_space = Image::GRAY;  // BGR for good once colour was asked for
    std::shared_ptr<engine::HostTensor> m_pred;
};

// Takes no lock: one caller at a time. Counted as a live context.
class PerclosContext final : public Releasable {
public:
    PerclosContext(FileConfigReader& reader, const DeviceOption* option);

    // 10 for a box outside the image or empty, else the new value.
    int predict(const Image& image, IntRect face, bool mirror, bool use_color,
                const float*& result);

private:
    LiveContextToken m_token;
    std::unique_ptr<PerclosDriver> m_driver;
    DeviceOptionHolder m_device_option{true};
    float m_result = 0;
};

}  // namespace sdk
