#pragma once
// Denoise and flare on raw (RGGB or 4-channel float) batches: the engine
// graph drivers and their Hexagon NN variant, one context layout for both.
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

struct HexagonNetDescRecord;

namespace sdk {

// The Hexagon NN arithmetic (exposed for the benchmarks): the input gain
// (double, then single), the 16-bit codes (saturated) and the values. The
// codes of RGGB samples are those of the samples as floats.
float hexagon_gain(float iso, float iso_base);
void hexagon_quantize(const float* v, uint64_t n, float gain, uint16_t* codes);
void hexagon_quantize(const uint16_t* v, uint64_t n, float gain, uint16_t* codes);
struct HexagonDequant {
    float scale, offset;
};
HexagonDequant hexagon_dequant(const float p[5], float iso);
void hexagon_dequantize(const uint16_t* codes, uint64_t n, HexagonDequant d, float* out);
// The net name of a pack kind: cut before its last "_", "." and "-" as "_".
std::string hexagon_net_name(const std::string& kind);
// "pred" to uint16: truncation, saturated, NaN 0.
uint16_t pred_to_u16(float v);

// Calls row(src, at, n) for every row of a checked batch: src the row's n =
// width x 4 values, image i's RGGB samples (uint16) when images[0] has RGGB,
// else its f32c4 floats; at the offset of the row's first value in a batch
// of H x W x 4 values per image.
template <typename Row>
void for_each_raw_row(const Image* const* images, uint64_t count, uint64_t height,
                      uint64_t width, Row&& row) {
    const bool rggb = images[0]->has_rggb();
    const uint64_t n = width * 4;
    for (uint64_t i = 0; i < count; ++i)
        for (uint64_t r = 0; r < height; ++r) {
            const uint64_t at = (i * height + r) * n;
            if (rggb)
                row(images[i]->plane16(Image::RGGB).ptr(r), at, n);
            else
                row(images[i]->plane_f32(Image::F32C4).ptr(r), at, n);
        }
}

// Batch item i of dst (H x W x 4 floats each): image i's RGGB values as
// floats when images[0] has RGGB, else its f32c4 floats. The batch has been
// checked.
void pack_raw_planes(const Image* const* images, uint64_t count, uint64_t height,
                     uint64_t width, float* dst);

// Checks a batch before anything runs: count within bounds, no null image,
// every image of images[0]'s size carrying the batch's plane (RGGB when
// images[0] has it, else f32c4) of exactly that size. Status 10 (or 3).
int check_raw_batch(::Image* const* images, uint64_t count);

class DenoiseDriver : public ModelDriver {
public:
    // The engine graph variant: the stream is the network section.
    DenoiseDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    // The Hexagon NN variant: i32 size and the blob.
    DenoiseDriver(InputStream& stream, const std::string& kind);
    ~DenoiseDriver() override;
    int color_spaces() const override { return 8; }
    bool hexagon() const { return m_hexagon; }

    void warmup(uint64_t n, int64_t height, int64_t width);
    // masks is read when has_smask(); "iso" must hold count values (else
    // Error[10]).
    std::vector<const uint16_t*> run(const Image* const* images, const Image* const* masks,
                                     uint64_t count, uint64_t height, uint64_t width, float iso);
    bool has_smask() const { return m_smask; }
    // output_buffer, when given, receives 4 x N x H x W floats and the list
    // is empty; without it the driver mutex guards the float buffer.
    std::vector<const float*> run_hexagon(const Image* const* images, uint64_t count,
                                          uint64_t height, uint64_t width, float* output_buffer,
                                          float iso);
    const float* hexagon_params() const { return m_params; }

protected:
    void pack(const Image* const* images, uint64_t count, uint64_t height, uint64_t width);
    void execute();
    std::vector<const uint16_t*> pred_u16();
    std::vector<const float*> pred_f32();

    std::shared_ptr<engine::HostTensor> m_pred;
    std::vector<uint16_t> m_u16;
    std::vector<float> m_f32;

private:
    bool m_hexagon = false;
    bool m_smask = false;
    std::shared_ptr<HexagonNetDescRecord> m_desc;
    float m_params[5] = {};
    std::mutex m_mutex;  // guards m_f32 in the Hexagon run
};

class FlareDriver final : public DenoiseDriver {
public:
    using DenoiseDriver::DenoiseDriver;
    std::vector<const uint16_t*> run(const Image* const* images, uint64_t count, uint64_t height,
                                     uint64_t width);
    std::vector<const float*> run_f32(const Image* const* images, uint64_t count,
                                      uint64_t height, uint64_t width);
};

// The context of both families and both variants.
class RawContext : public ContextBase {
public:
    const char* describe() override { return m_describe.c_str(); }
    int color_spaces() override { return 8; }
    bool hexagon() const { return m_driver->hexagon(); }
    int32_t height() const { return m_height; }
    int32_t width() const { return m_width; }
    const int32_t* params() const { return m_params; }
    // No lock: one caller at a time.
    void warmup(uint64_t n) { m_driver->warmup(n, m_height, m_width); }
    int predict_hexagon(::Image* const* images, uint64_t count, DenoiseResult* result, bool lock,
                        float* output_buffer, float iso);

protected:
    // flare: the engine variant describes itself by the kind and always
    // reads the params.
    RawContext(FileConfigReader& reader, const DeviceOption* option, bool hexagon,
               const char* class_name, bool flare);

    std::unique_ptr<DenoiseDriver> m_driver;
    DeviceOptionHolder m_device_option{true};
    int32_t m_height = 0, m_width = 0;
    int32_t m_params[4] = {};
    std::string m_describe;
    std::vector<const uint16_t*> m_u16_list;
    std::vector<const float*> m_f32_list;
    std::mutex m_mutex;
};

class DenoiseContext final : public RawContext {
public:
    DenoiseContext(FileConfigReader& reader, const DeviceOption* option, bool hexagon);
    int predict(::Image* const* images, uint64_t count, DenoiseResult* result, ::Image* const* masks,
                float iso);
};

class FlareContext final : public RawContext {
public:
    FlareContext(FileConfigReader& reader, const DeviceOption* option, bool hexagon);
    int predict(::Image* const* images, uint64_t count, DenoiseResult* result, bool f32);
};

}  // namespace sdk
