// The rect detector context ("ctx/detector_rect"): the detector's boxes as
// they come, without landmarks, floor or face suppression.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "detector_context_parts.h"
#include "sdk/context_maker.h"
#include "sdk/detect/detector_context.h"
#include "sdk/detect/detector_driver.h"
#include "sdk/device_option.h"
#include "sdk/log.h"
#include "sdk/model/pack_reader.h"

namespace sdk {

namespace {

// The list that detect returns is m_result, which points into m_rects. A caller may use it until
// the next detect on the same context or until the context is destroyed.
class DetectorRectContext final : public DetectingContext {
public:
    DetectorRectContext(FileConfigReader& reader, const DeviceOption* option) {
        // The threshold is read first but can only be applied once the detector exists. The device
        // holder must likewise be filled before its value goes to the detector.
        m_nms_threshold = read_value<float>(*reader.config_stream());
        m_device_option = option ? DeviceOptionHolder(*option) : DeviceOptionHolder(false);
        m_detector = make_detector_driver(*reader.model_stream(0), *reader.load_context(0, 0),
                                          m_device_option.value(), 0, 0, false);
        m_detector->set_nms_threshold(m_nms_threshold);
    }

    const char* describe() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Built once and then left unchanged, so the pointer handed out stays valid as long as the
        // context.
        if (m_description.empty()) m_description = "detector: " + m_detector->name();
        return m_description.c_str();
    }

    int color_spaces() override { return m_detector->color_spaces(); }

    const ResultList* detect(const Image& image, const DetectParams* params) override {
        // Held over both the settings and the run, so that two callers cannot mix their regions or
        // orientations.
        std::lock_guard<std::mutex> lock(m_mutex);
        // no score floor here
        (void)detect_detail::apply_params(*m_detector, params);
        // If the detector fails, this assignment does not happen and the previous list stays as it
        // was.
        m_rects = m_detector->detect(image);
        m_result = {m_rects.data(), m_rects.size()};
        return &m_result;
    }

private:
    std::unique_ptr<DetectorDriver> m_detector;
    DeviceOptionHolder m_device_option{true};
    std::vector<DetectRect> m_rects;
    ResultList m_result{};
    std::mutex m_mutex;  // guards the detector's runs and the members above
    std::string m_description;
    float m_nms_threshold = 0.f;
};

// Gives ContextMaker the option type and the make function, so the file and memory entry points
// build the context in the same way.
struct DetectorRectFamily : DefaultKeyPack {
    using Option = DeviceOption;
    static std::unique_ptr<ContextBase> make(FileConfigReader& reader, const Option* option) {
        return make_detector_rect_context(reader, option);
    }
};

}  // namespace

std::unique_ptr<ContextBase> make_detector_rect_context(FileConfigReader& reader,
                                                        const DeviceOption* option) {
    // Tested before the constructor reads the config stream, whose first value it would otherwise
    // take for the threshold.
    if (reader.kind() != "ctx/detector_rect")
        sdk_error(4, "DetectorRectContext unknown config " + reader.kind());
    return std::make_unique<DetectorRectContext>(reader, option);
}

}  // namespace sdk

int VYN_make_detector_rect_context_from_file(const char* config_path, const DeviceOption* option,
                                             void** result) {
    return sdk::ContextMaker<sdk::DetectorRectFamily>::from_file(config_path, option, result);
}

int VYN_make_detector_rect_context_from_memory(const void* config_data,
                                               const DeviceOption* option, void** result) {
    return sdk::ContextMaker<sdk::DetectorRectFamily>::from_memory(config_data, option, result);
}
