#pragma once
// Deflare through extern-C plug-ins: the raw-output driver ("snpe-dsp",
// "snpe-aip"; the 16-bit plane of colour space 8 as Int16, else BGR bytes)
// and the AIA driver ("deflare/scene" on "neuron-aia", dequantised rows).
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/human/extern_segmentation.h"
#include "vynbase_fd.h"

namespace sdk {

class DeflareExternCOprImpl final : public ExternCOprDriverBase {
public:
    DeflareExternCOprImpl(InputStream& stream, LoadContext& context, const DeviceOption& device);
    // One output data pointer, or none (nothing usable ran).
    std::vector<const void*> run(const Image& image, uint64_t& width, uint64_t& height,
                                 uint64_t& channels);

private:
    engine::HostTensor m_output;  // of the last run that gave one
};

class DeflareDriver final : public ExternCOprDriverBase {
public:
    DeflareDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    // Mode 0 feeds the image's RGBA bytes; other modes a zero input. The
    // rows point into values(); a run that fails keeps the last ones.
    std::vector<const float*> run(const Image& image, int mode, uint64_t& width,
                                  uint64_t& height);
    double scale() const { return m_scale; }
    double zero_point() const { return m_zero_point; }
    const std::vector<float>& values() const { return m_values; }

private:
    double m_scale = 1.0, m_zero_point = 0.0;
    engine::HostTensor m_output;
};

class DeflareExternCOprContext final : public HumanContext<DeflareExternCOprImpl> {
public:
    DeflareExternCOprContext(FileConfigReader& reader, const DeviceOption* option);
    // 1 when the run gave no output (the last record is copied still).
    int predict(const Image& image, DeflareExternCOprResult& out);

private:
    DeflareExternCOprResult m_result{};
};

class DeflareAIAExternCOprContext final : public HumanContext<DeflareDriver> {
public:
    DeflareAIAExternCOprContext(FileConfigReader& reader, const DeviceOption* option);
    const DeflareAIAResult& predict(const Image& image, int mode);

private:
    DeflareAIAResult m_result{};
    std::vector<const float*> m_rows;
};

}  // namespace sdk
