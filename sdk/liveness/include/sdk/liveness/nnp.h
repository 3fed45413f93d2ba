#pragma once
// The NNP family: one face network on the gray plane aligned onto the mean
// face shape in 100 x 100; its output "pred" and the alignment handed back.
#include <memory>
#include <mutex>
#include <vector>

#include "engine/tensor.h"
#include "sdk/context.h"
#include "sdk/device_option.h"
#include "sdk/image/image.h"
#include "sdk/model/driver.h"
#include "sdk/model/pack_reader.h"
#include "vynbase_fd.h"

namespace sdk {

constexpr uint64_t kNnpSide = 100;

// The shape[0] x shape[1] Float32 values of "pred", in order; an output
// with fewer values (a later axis of 0) fails.
std::vector<float> pred_values(const engine::HostTensor& pred);

class NNPDriver final : public ModelDriver {
public:
    NNPDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    const std::string& name() const override { return kind(); }
    int color_spaces() const override { return 2; }

    // shape[0] x shape[1] values of "pred", then a, b, tx, c, d, ty of the
    // image-to-crop map.
    std::vector<float> run(const Image& image, const LandmarkRecord& landmarks);

private:
    std::shared_ptr<engine::HostTensor> m_pred;
};

class NNPContext final : public ContextBase {
public:
    NNPContext(FileConfigReader& reader, const DeviceOption* option);
    const char* describe() override { return ""; }
    int color_spaces() override { return 2; }

    void predict(const Image& image, const LandmarkRecord& landmarks, ResultList& result);

private:
    std::unique_ptr<NNPDriver> m_driver;
    DeviceOptionHolder m_device_option{true};
    std::vector<float> m_result;
    std::mutex m_mutex;  // held for a whole prediction; guards m_result
};

}  // namespace sdk
