#pragma once
// The QR-code family: one detection network on the gray plane resized to
// the model's input; the first five output values go to the caller.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/tensor.h"
#include "sdk/context.h"
#include "sdk/device_option.h"
#include "sdk/image/image.h"
#include "sdk/model/driver.h"
#include "sdk/model/pack_reader.h"

namespace sdk {

constexpr size_t kQrCodeValues = 5;

class QRCodeDetectDriver final : public ModelDriver {
public:
    QRCodeDetectDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    const std::string& name() const override { return kind(); }
    int color_spaces() const override { return 2; }

    // The output's shape[0] x shape[1] values.
    std::vector<float> run(const Image& image);

private:
    int32_t m_height, m_width;
    std::shared_ptr<engine::HostTensor> m_prob;
};

class QRCodeDetectContext final : public ContextBase {
public:
    QRCodeDetectContext(FileConfigReader& reader, const DeviceOption* option);
    const char* describe() override { return ""; }
    int color_spaces() override { return 2; }

    void detect(const Image& image, float result[kQrCodeValues]);

private:
    std::unique_ptr<QRCodeDetectDriver> m_driver;
    DeviceOptionHolder m_device_option{true};
    std::mutex m_mutex;  // held for a whole detection
};

}  // namespace sdk
