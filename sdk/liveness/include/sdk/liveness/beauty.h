#pragma once
// The beauty family: one image-to-image network on a BGR or gray face
// image, its Uint8 output "pred" handed back with three of its axes.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/tensor.h"
#include "sdk/context.h"
#include "sdk/device_option.h"
#include "sdk/image/image.h"
#include "sdk/model/driver.h"
#include "sdk/model/pack_reader.h"
#include "vynbase_fd.h"

namespace sdk {

class BeautyDriver final : public ModelDriver {
public:
    BeautyDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    const std::string& name() const override { return kind(); }
    int color_spaces() const override { return 2; }

    // "data" (1, C, H, W) from the buffer, planar; the output "pred".
    BeautyResult predict(const ImageBuffer<uint8_t>& input);
    // "data" (1, height, width, channels) of zeros, channel last.
    void warm_up(uint64_t height, uint64_t width, uint64_t channels);

private:
    std::shared_ptr<engine::HostTensor> m_pred;
};

class BeautyContext final : public ContextBase {
public:
    BeautyContext(FileConfigReader& reader, const DeviceOption* option);
    const char* describe() override { return m_kind.c_str(); }
    int color_spaces() override { return m_gray_flag == 0 ? 2 : 1; }

    // Under the context's mutex; the result stays until the next call.
    const BeautyResult& predict(const Image& image);
    // Without the mutex, as the interface says.
    void warm_up(uint64_t height, uint64_t width);

private:
    uint64_t channels() const { return m_gray_flag == 0 ? 3 : 1; }

    std::unique_ptr<BeautyDriver> m_driver;
    DeviceOptionHolder m_device_option{true};
    std::string m_kind;
    BeautyResult m_result{};
    std::mutex m_mutex;  // held for a whole prediction
    int32_t m_gray_flag = 0;
    int64_t m_second_word = 0;
};

}  // namespace sdk
