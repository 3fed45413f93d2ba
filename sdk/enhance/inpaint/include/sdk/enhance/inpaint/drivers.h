#pragma once
// The three small drivers of the glare pipeline: the discriminator, the
// occlusion model (loaded, never run by the pipeline) and the lens
// transparency model. No lock of their own: one thread at a time.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/tensor.h"
#include "sdk/model/driver.h"
#include "sdk/model/pack_reader.h"

namespace sdk {

// Kind, description, then the network with the output "pred". color_spaces 2.
class InpaintModelDriver : public ModelDriver {
public:
    int color_spaces() const override { return 2; }

protected:
    InpaintModelDriver(InputStream& stream, LoadContext& context, const DeviceOption& device,
                       const char* class_name, const char* kind);
    // Stand-ins of the tests load nothing.
    explicit InpaintModelDriver(const char* class_name)
            : ModelDriver(class_name), m_class_name(class_name) {}
    // "img" of shape (1, rows, cols, channels) filled with image.
    void feed_image(const uint8_t* image, uint64_t rows, uint64_t cols, uint64_t channels);
    // Runs and hands back "pred", refused when it holds fewer than count
    // floats.
    const float* run_for(uint64_t count);

private:
    const char* m_class_name;
    std::shared_ptr<engine::HostTensor> m_pred;
};

class DeglareDisDriver : public InpaintModelDriver {
public:
    DeglareDisDriver(InputStream& stream, LoadContext& context, const DeviceOption& device)
            : InpaintModelDriver(stream, context, device, "DeglareDisDriver", "deglare_dis") {}
    // image: 224 x 224 x 3 bytes; the first float of "pred".
    virtual float run(const uint8_t* image);

protected:
    DeglareDisDriver() : InpaintModelDriver("DeglareDisDriver") {}
};

class DetectOCCDriver : public InpaintModelDriver {
public:
    DetectOCCDriver(InputStream& stream, LoadContext& context, const DeviceOption& device)
            : InpaintModelDriver(stream, context, device, "DetectOCCDriver", "detect_occ") {}
    // image: 112 x 112 bytes; landmarks 162 floats; the first four of "pred".
    std::array<float, 4> run(const uint8_t* image, const float* landmarks);
};

class DetectTransparencyDriver : public InpaintModelDriver {
public:
    static constexpr uint64_t kRows = 384, kCols = 768;
    DetectTransparencyDriver(InputStream& stream, LoadContext& context, const DeviceOption& device)
            : InpaintModelDriver(stream, context, device, "DetectTransparencyDriver",
                                 "detect_transparency") {}
    // image: 384 x 768 x 3 bytes; all 294912 floats of "pred".
    std::vector<float> run(const uint8_t* image);
};

std::unique_ptr<DeglareDisDriver> make_deglare_dis_driver(InputStream& stream,
                                                          LoadContext& context,
                                                          const DeviceOption& device);
std::unique_ptr<DetectOCCDriver> make_detect_occ_driver(InputStream& stream, LoadContext& context,
                                                        const DeviceOption& device);
std::unique_ptr<DetectTransparencyDriver> make_detect_transparency_driver(
        InputStream& stream, LoadContext& context, const DeviceOption& device);

}  // namespace sdk
