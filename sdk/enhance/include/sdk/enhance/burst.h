#pragma once
// The burst and pair networks: HDR (a burst of BGR frames of the pack's
// size), super-resolution (a pair of frames, and the disparity refinement)
// and YUV super-resolution (the luma plane).
#include <cstdint>
#include <memory>
#include <mutex>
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

class HDRDriver final : public ModelDriver {
public:
    HDRDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    int color_spaces() const override { return 2; }
    void warmup(uint64_t count, uint64_t height, uint64_t width);
    // The frames have the size; one pointer per item of "pred".
    std::vector<const uint8_t*> run(const Image* const* images, uint64_t count, uint64_t height,
                                    uint64_t width);

private:
    std::shared_ptr<engine::HostTensor> m_pred;
};

class HDRContext final : public ContextBase {
public:
    HDRContext(FileConfigReader& reader, const DeviceOption* option);
    const char* describe() override { return ""; }
    int color_spaces() override { return 2; }
    int32_t height() const { return m_height; }
    int32_t width() const { return m_width; }
    // No lock: one caller at a time, not during a predict. 10 for a size
    // that cannot be a frame.
    int warmup(uint64_t count);
    // 10 (before the lock, nothing run) for an empty or too long burst or
    // a frame of another size.
    int predict(::Image* const* images, uint64_t count, ResultList* result);

private:
    std::unique_ptr<HDRDriver> m_driver;
    DeviceOptionHolder m_device_option{true};
    int32_t m_height = 0, m_width = 0;
    std::vector<const uint8_t*> m_items;
    std::mutex m_mutex;
};

class SRDriver final : public ModelDriver {
public:
    // A gray model (gray true) with the input "img" is refused.
    SRDriver(InputStream& stream, LoadContext& context, const DeviceOption& device, bool gray);
    int color_spaces() const override { return m_gray ? 1 : 2; }
    void warmup(uint64_t height, uint64_t width);
    const SRResult& run(const Image& a, const Image& b);
    const SRResult& run_disparity(const Image& left_hf, const Image& dis_hf,
                                  const Image& dis_lf_upscale);

private:
    bool m_gray;
    bool m_img;  // "img" in place of "data_a" and "data_b"
    std::shared_ptr<engine::HostTensor> m_pred;
    SRResult m_image_result{}, m_disparity_result{};
};

class SRContext final : public ContextBase {
public:
    SRContext(FileConfigReader& reader, const DeviceOption* option);
    const char* describe() override { return m_kind.c_str(); }
    int color_spaces() override { return m_gray ? 1 : 2; }
    const SRResult& predict(const Image& a, const Image& b);
    const SRResult& predict_disparity(const Image& left_hf, const Image& dis_hf,
                                      const Image& dis_lf_upscale);
    // No lock. 10 for a size that cannot be a frame.
    int warmup(uint64_t height, uint64_t width);

private:
    std::unique_ptr<SRDriver> m_driver;
    DeviceOptionHolder m_device_option{true};
    std::string m_kind;
    std::mutex m_mutex;
    int32_t m_gray = 0;
    int64_t m_second = 0;
};

class YUVSRDriver final : public ModelDriver {
public:
    YUVSRDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    int color_spaces() const override { return 2; }
    const float* run(const Image& image, uint64_t& width, uint64_t& height);

private:
    std::string m_second;
    std::shared_ptr<engine::HostTensor> m_result;
};

class YUVSRContext final : public ContextBase {
public:
    YUVSRContext(FileConfigReader& reader, const DeviceOption* option);
    const char* describe() override { return ""; }
    int color_spaces() override { return 2; }
    const YUVSRResult& run(const Image& image);

private:
    std::mutex m_mutex;
    std::unique_ptr<YUVSRDriver> m_driver;
    DeviceOptionHolder m_device_option{true};
    YUVSRResult m_result{};
};

}  // namespace sdk
