#pragma once
// The networks fed from several planes: full-NR denoise (float planes of
// the model's channel count), YUV denoise (a plane per input by colour
// space code) and the adapter runner (any one-model pack, graph or
// plug-in), with the input layouts they share.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/tensor.h"
#include "sdk/context.h"
#include "sdk/device_option.h"
#include "sdk/extern_c_loader.h"
#include "sdk/image/image.h"
#include "sdk/model/driver.h"
#include "sdk/model/pack_reader.h"
#include "vynbase_fd.h"

namespace sdk {

// An input's layout as loaded: C the smallest of its dimensions 1-3,
// channels first when dimension 1 is C (a tie included).
struct InputLayout {
    uint64_t channels = 0;
    bool planar = false;
};
// The layouts of the network's inputs of four dimensions, by name.
std::map<std::string, InputLayout> input_layouts(const Network& network);

// Fills batch item dst (Uint8 or Float32, (C, H, W) when planar, else
// (H, W, C)) from the image's plane of colour space cs, with the adapter's
// conversions (16-bit: low byte; float to bytes: truncated, saturated to
// 32 bits, low byte). cs 2 or outside 0-7 and other dtypes copy nothing.
// The plane must fill the item (checked by the caller).
void copy_image_to_tensor(const Image& image, const engine::HostTensor& dst, int cs, bool planar);
// The element and channel count of the plane cs of the image, for the
// checks; false for the codes that read no plane.
bool plane_geometry(const Image& image, int cs, uint64_t& rows, uint64_t& cols,
                    uint64_t& channels);

class FullNRDenoiseDriver final : public ModelDriver {
public:
    FullNRDenoiseDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    int color_spaces() const override { return 2; }
    int32_t channels() const { return m_channels; }
    int color_space() const { return m_color_space; }
    void warmup(uint64_t n, int64_t height, int64_t width);
    std::vector<const float*> run(const Image* const* images, uint64_t count, uint64_t height,
                                  uint64_t width);

private:
    std::string m_text1, m_text2;
    int32_t m_channels = 0;
    int m_color_space = Image::F32C4;
    std::shared_ptr<engine::HostTensor> m_pred;
};

// Outside ContextBase (no description, no colour spaces); counted live.
class FullNRDenoiseContext final : public Releasable {
public:
    FullNRDenoiseContext(FileConfigReader& reader, const DeviceOption* option);
    int predict(::Image* const* images, uint64_t count, FullNRDenoiseResult* result);
    int warmup(uint64_t n, int64_t height, int64_t width);

private:
    LiveContextToken m_token;
    std::unique_ptr<FullNRDenoiseDriver> m_driver;
    DeviceOptionHolder m_device_option{true};
    FullNRDenoiseResult m_result{};
    std::vector<const float*> m_planes;
    std::mutex m_mutex;
};

class YUVDenoiseDriver final : public ModelDriver {
public:
    YUVDenoiseDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    const std::string& name() const override { return m_name; }
    int color_spaces() const override { return 1; }
    // The inputs in byte order of their names, with their layouts.
    const std::vector<std::pair<std::string, InputLayout>>& inputs() const { return m_inputs; }
    void warmup(uint64_t n, int64_t height, int64_t width);
    // images: inputs().size() groups of count; checked by the caller.
    std::vector<const void*> run(const Image* const* images, uint64_t count,
                                 const int* color_spaces);

private:
    std::string m_name;
    std::vector<std::pair<std::string, InputLayout>> m_inputs;
    std::shared_ptr<engine::HostTensor> m_pred;
};

class YUVDenoiseContext final : public ContextBase {
public:
    YUVDenoiseContext(FileConfigReader& reader, const DeviceOption* option);
    const char* describe() override { return ""; }
    int color_spaces() override { return m_driver->color_spaces(); }
    int predict(::Image* const* images, uint64_t count, const int* color_spaces,
                const void* const** result);
    int warmup(uint64_t n, int64_t height, int64_t width);

private:
    std::unique_ptr<YUVDenoiseDriver> m_driver;
    DeviceOptionHolder m_device_option{true};
    std::vector<const void*> m_outputs;
    std::mutex m_mutex;
};

// The adapter's option bytes (a null option: all three 0).
struct AdapterTexts {
    bool kind = false, name = false, device = false;
};

class AdapterDriver final : public ModelDriver {
public:
    AdapterDriver(InputStream& stream, LoadContext& context, const DeviceOption& device,
                  AdapterTexts texts);
    const std::string& name() const override { return m_name; }
    int color_spaces() const override { return 1; }
    bool ready() const { return m_ready; }
    bool plugin() const { return m_plugin; }
    // The network's inputs in byte order of their names.
    std::vector<std::string> input_names() const;
    // Refuses (status, 0 when fine) what the run could not feed: unknown
    // names (1), sizes and planes that do not fill their items (10).
    int check(const AdapterInput& input, const std::vector<std::string>& names,
              const std::vector<const Image*>& images) const;
    std::vector<AdapterOutput> run(const AdapterInput& input,
                                   const std::vector<std::string>& names,
                                   const std::vector<const Image*>& images);

private:
    std::vector<AdapterOutput> records(uint64_t batch);

    std::string m_name = "NULL", m_device = "NULL";
    std::unique_ptr<ExternCOprDescHolder> m_desc;
    std::map<std::string, InputLayout> m_layouts;
    std::map<std::string, std::shared_ptr<engine::HostTensor>> m_results;
    std::vector<std::string> m_output_names;  // in the network's order
    std::vector<std::string> m_last_names;
    bool m_plugin = false;
    bool m_ready = false;
};

class DenoiseBaseContextImpl final : public ContextBase {
public:
    DenoiseBaseContextImpl(FileConfigReader& reader, const AdapterDeviceOption* option);
    const char* describe() override { return m_driver->name().c_str(); }
    int color_spaces() override { return 1; }
    AdapterDriver& driver() { return *m_driver; }
    // names null: the network's inputs.
    int run(const AdapterInput& input, bool indicated, ResultList* result);

private:
    std::unique_ptr<AdapterDriver> m_driver;
    DeviceOptionHolder m_device_option{true};
    std::vector<AdapterOutput> m_results;
    std::mutex m_mutex;
};

}  // namespace sdk
