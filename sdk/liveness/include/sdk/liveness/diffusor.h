#pragma once
// The diffusor family: one classifier over a batch of equal-sized BGR
// images, one float per image from its output "prob".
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

class DiffusorDriver final : public ModelDriver {
public:
    DiffusorDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    const std::string& name() const override { return kind(); }
    int color_spaces() const override { return 2; }

    // images: count of them, all of (height, width).
    std::vector<float> run(const Image* const* images, uint64_t count, uint64_t height,
                           uint64_t width);

private:
    std::shared_ptr<engine::HostTensor> m_prob;
};

class DiffusorContext final : public ContextBase {
public:
    DiffusorContext(FileConfigReader& reader, const DeviceOption* option);
    const char* describe() override { return ""; }
    int color_spaces() override { return 2; }

    // Status 10 (the results kept) for a bad batch; else the new results.
    int predict(const Image* const* images, uint64_t count, ResultList& result);

private:
    std::unique_ptr<DiffusorDriver> m_driver;
    DeviceOptionHolder m_device_option{true};
    std::vector<float> m_results;
    std::mutex m_mutex;  // held for a whole prediction; guards m_results
};

}  // namespace sdk
