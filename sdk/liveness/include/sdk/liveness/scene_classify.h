#pragma once
// The scene-classification family: one classifier over the image resized
// (and turned back) to the model's input, as a graph or through an
// extern-C operator, one float per class, and the pack's two class texts.
#include <cstdint>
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

struct SceneScores {
    uint32_t count = 0;
    const float* scores = nullptr;
};

// The base of both drivers: the picture preparation they share.
class SceneDriverBase : public ModelDriver {
public:
    int color_spaces() const override { return 2; }
    virtual SceneScores run(const Image& image, uint32_t orientation) = 0;

protected:
    SceneDriverBase(const char* class_name, int32_t height, int32_t width);
    // The image into input (H x W x 3): shrunk straight from its plane when
    // larger in both sides, else its BGR plane turned back and resized.
    void prepare(const Image& image, uint32_t orientation, const ImageBuffer<uint8_t>& input) const;
    // The graph run: "data" prepared, executed, "prob" read.
    SceneScores run_graph(const Image& image, uint32_t orientation);
    // The graph frame: "prob", warm-up on (1, H, W, 3).
    void load_graph(InputStream& stream, LoadContext& context, const DeviceOption& device);

    size_t m_height, m_width;
    std::shared_ptr<engine::HostTensor> m_prob;
};

class SceneClassificationDriver final : public SceneDriverBase {
public:
    SceneClassificationDriver(InputStream& stream, LoadContext& context, const DeviceOption& device,
                              int32_t height, int32_t width);
    SceneScores run(const Image& image, uint32_t orientation) override {
        return run_graph(image, orientation);
    }
};

class SceneClassificationExternCOprDriver final : public SceneDriverBase {
public:
    SceneClassificationExternCOprDriver(InputStream& stream, LoadContext& context,
                                        const DeviceOption& device, int32_t height, int32_t width,
                                        std::string device_word);
    SceneScores run(const Image& image, uint32_t orientation) override;
    bool is_ready() const { return m_ready; }

private:
    SceneScores run_extern_c(const Image& image, uint32_t orientation);

    std::string m_device_word;
    double m_output_scale = 1.0, m_output_zero_point = 0.0;
    bool m_ready = true;
    bool m_graph = false;
    std::unique_ptr<ExternCOprDescHolder> m_opr;
    std::shared_ptr<engine::HostTensor> m_output;
    std::vector<float> m_dequantised;
};

class SceneClassificationContext final : public ContextBase {
public:
    // extern_c: the driver reads the pack's device word.
    SceneClassificationContext(FileConfigReader& reader, const DeviceOption* option, bool extern_c);
    const char* describe() override { return ""; }
    int color_spaces() override { return 2; }

    const ResultList& predict(const Image& image, uint32_t orientation);
    const std::string& class_string() const { return m_class_string; }
    const std::string& show_class_string() const { return m_show_class_string; }

private:
    std::string m_class_string, m_show_class_string;
    std::unique_ptr<SceneDriverBase> m_driver;
    DeviceOptionHolder m_device_option{true};
    SceneScores m_last;
    ResultList m_result{};
    std::mutex m_mutex;  // held for a whole prediction; guards m_last and m_result
};

}  // namespace sdk
