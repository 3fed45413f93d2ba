#pragma once
// Human segmentation through extern-C plug-ins chosen by the model's device
// word, or on the engine graph ("tqr"): the single-output driver, the
// several-output DLA driver and the AIA driver ("neuron-aia" only).
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/extern_c_loader.h"
#include "sdk/human/common.h"
#include "sdk/image/image.h"
#include "sdk/model/driver.h"

namespace sdk {

// The device words of the model sections, in the order they are compared.
enum class DeviceWord { kSnpe, kSnpeDsp, kSnpeAip, kNeuropilotApu, kNeuronAia, kTqr, kOther };
DeviceWord device_word(const std::string& word);
inline bool is_plugin_word(DeviceWord w) { return w <= DeviceWord::kNeuronAia; }

// The pieces between separators, empty ones and the last one included.
std::vector<std::string> split_text(const std::string& text, char separator);
// A number text of a model section: the whole text must convert, else an
// un-numbered failure naming the driver and the field.
double number_text(const std::string& text, const char* driver, const char* field);
int64_t integer_text(const std::string& text, const char* driver, const char* field);

// The most outputs a "seg/human_dla" model may declare.
constexpr int64_t kMaxDlaOutputs = 16;

using FloatRows = std::pair<std::vector<const float*>, float>;
using ByteRows = std::pair<std::vector<const uint8_t*>, float>;

// What the extern-C drivers share: name, device word, the descriptor made
// from the model's blob, the floats of the last run.
class ExternCOprDriverBase : public ModelDriver {
public:
    const std::string& name() const override { return m_name; }
    int color_spaces() const override { return 2; }
    bool initialized() const { return m_initialized; }
    const std::string& device() const { return m_device; }

protected:
    ExternCOprDriverBase(const char* class_name, InputStream& stream);
    // The i32 size and blob of the section, handed to the loader named by
    // the device word; m_initialized tells whether it made a descriptor.
    void load_blob(InputStream& stream);
    // False (and the line logged) when no descriptor was made.
    bool ready_to_segment() const;

    std::string m_name, m_device;
    DeviceWord m_word;
    bool m_initialized = true;
    std::vector<float> m_values;
    std::unique_ptr<ExternCOprDescHolder> m_desc;
};

// The context's drivers: "seg/human" (below) and "seg/human_dla".
class ExternSegmentationDriver : public ExternCOprDriverBase {
public:
    virtual FloatRows segment_f32(const Image& image, uint64_t& width, uint64_t& height,
                                  bool from_uint8, uint32_t in_channels,
                                  uint32_t out_channels) = 0;
    virtual FloatRows segment(const Image& image, uint64_t& width, uint64_t& height) = 0;
    virtual ByteRows segment_u8(const Image& image, uint64_t& width, uint64_t& height) = 0;

protected:
    using ExternCOprDriverBase::ExternCOprDriverBase;
};

class HumanSegmentationExternCOprDriver final : public ExternSegmentationDriver {
public:
    // The stream is past the kind.
    HumanSegmentationExternCOprDriver(InputStream& stream, LoadContext& context,
                                      const DeviceOption& device);
    FloatRows segment_f32(const Image& image, uint64_t& width, uint64_t& height, bool from_uint8,
                          uint32_t in_channels, uint32_t out_channels) override;
    FloatRows segment(const Image& image, uint64_t& width, uint64_t& height) override;
    ByteRows segment_u8(const Image& image, uint64_t& width, uint64_t& height) override;

private:
    // The graph path: "data" (1, C, H, W) from the plane, one run, the score
    // rows (shape[0] x shape[1], shape[2] floats apart).
    FloatRows segment_graph(const Image& image, int color_space, uint64_t channels,
                            uint64_t& width, uint64_t& height);

    double m_scale = 1.0, m_zero_point = 0.0;
    std::shared_ptr<engine::HostTensor> m_output, m_class;
};

class HumanSegmentationDlaDriver final : public ExternSegmentationDriver {
public:
    HumanSegmentationDlaDriver(InputStream& stream, LoadContext& context,
                               const DeviceOption& device);
    FloatRows segment_f32(const Image&, uint64_t&, uint64_t&, bool, uint32_t,
                          uint32_t) override {
        return {};
    }
    FloatRows segment(const Image& image, uint64_t& width, uint64_t& height) override;
    ByteRows segment_u8(const Image&, uint64_t&, uint64_t&) override { return {}; }

private:
    std::vector<double> m_scales, m_zero_points;
    int64_t m_output_count = 1;
    std::vector<engine::HostTensor> m_outputs;
};

// Reads the kind: "seg/human" or "seg/human_dla", else Error[5].
std::unique_ptr<ExternSegmentationDriver> make_human_segmentation_extern_c_opr_driver(
        InputStream& stream, LoadContext& context, const DeviceOption& device);

class HumanSegmentationExternCOprContext final : public HumanContext<ExternSegmentationDriver> {
public:
    HumanSegmentationExternCOprContext(FileConfigReader& reader, const DeviceOption* option);
    const HumanSegResult& segment(const Image& image, bool from_uint8, uint32_t in_channels,
                                  uint32_t out_channels);
    const HumanSegResult& segment_u8(const Image& image);

private:
    HumanSegResult m_result{}, m_result_u8{};
    std::vector<const float*> m_rows;
    std::vector<const uint8_t*> m_rows_u8;
};

class HumanSegmentationAIADriver final : public ExternCOprDriverBase {
public:
    HumanSegmentationAIADriver(InputStream& stream, LoadContext& context,
                               const DeviceOption& device);
    FloatRows segment(const Image& image, uint64_t& width, uint64_t& height, bool from_uint8,
                      int32_t in_channels);

private:
    double m_scale = 1.0, m_zero_point = 0.0;
    engine::HostTensor m_output;
};

class HumanSegmentationAIAExternCOprContext final
        : public HumanContext<HumanSegmentationAIADriver> {
public:
    HumanSegmentationAIAExternCOprContext(FileConfigReader& reader, const DeviceOption* option);
    const HumanSegResult& segment(const Image& image, bool from_uint8, int32_t in_channels);

private:
    HumanSegResult m_result{};
    std::vector<const float*> m_rows;
};

// value = (f32)(scale x ((f64)q - zero_point)) for each byte.
void dequantize(const uint8_t* q, uint64_t n, double scale, double zero_point, float* out);

}  // namespace sdk
