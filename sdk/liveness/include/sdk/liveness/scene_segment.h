#pragma once
// The scene-segmentation family: one network on the full-size BGR image,
// its Uint8 output handed back as a mask of the image's size.
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/tensor.h"
#include "sdk/context.h"
#include "sdk/device_option.h"
#include "sdk/image/image.h"
#include "sdk/model/driver.h"
#include "sdk/model/pack_reader.h"

namespace sdk {

class SceneSegmentationDriver final : public ModelDriver {
public:
    SceneSegmentationDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    const std::string& name() const override { return kind(); }
    int color_spaces() const override { return 2; }

    // The output bytes, valid until the next run; two timing lines on
    // standard output.
    const uint8_t* run(const Image& image);

private:
    std::shared_ptr<engine::HostTensor> m_prob;
};

class SceneSegmentationContext final : public ContextBase {
public:
    SceneSegmentationContext(FileConfigReader& reader, const DeviceOption* option);
    const char* describe() override { return ""; }
    int color_spaces() override { return 2; }

    void predict(const Image& image, SceneSegmentResult& result);

private:
    std::unique_ptr<SceneSegmentationDriver> m_driver;
    DeviceOptionHolder m_device_option{true};
    std::mutex m_mutex;  // held for a whole prediction
};

}  // namespace sdk
