/*
 * Wraps a hand detector driver as a context with C entries to build it from a file or from memory.
 * Construction reads two thresholds from the configuration, loads the driver and hands it the
 * thresholds. Each detect call passes the caller's parameters to the driver, runs it and turns the
 * boxes into plain records whose extra pointers lead into boxes the context keeps. Results
 * therefore last until the next detect call.
 */
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/context_maker.h"
#include "sdk/detect/detector_context.h"
#include "sdk/family.h"
#include "sdk/hand/hand_common.h"
#include "sdk/hand/hand_detector.h"
#include "sdk/image/image.h"
#include "sdk/model/pack_reader.h"

namespace sdk {

namespace {

// printf "%f" of any float: up to 39 digits before the point.
std::string printf_f(float v) {
    // The longest text is a sign, 39 digits, the point, 6 decimals and the terminator, 48 bytes in
    // all.
    char text[64];
    std::snprintf(text, sizeof text, "%f", double(v));
    return text;
}

class HandDetectorContext final : public DetectingContext {
public:
    HandDetectorContext(FileConfigReader& reader, const HandDetectorOption* option) {
        check_context_kind(reader, "ctx/hand_detector", "DetectorContext unknown config ");
        InputStream& config = *reader.config_stream();
        // The stream is sequential: the NMS threshold comes first, the confidence threshold
        // second. Swapping the reads would swap the values silently.
        m_nms_threshold = read_value<float>(config);
        m_confidence_threshold = read_value<float>(config);
        m_device_option = hold_hand_device(option ? &option->device : nullptr);
        // Zero sizes ask for no warm-up.
        const uint64_t h = option ? option->warmup_height : 0, w = option ? option->warmup_width : 0;
        m_driver = make_hand_detector_driver(*reader.model_stream(0), *reader.load_context(0, 0),
                                             m_device_option.value(), h, w);
        // The driver gets its own copies; the members here remain for the description.
        m_driver->set_nms_threshold(m_nms_threshold);
        m_driver->set_confidence_threshold(m_confidence_threshold);
    }

    const char* describe() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_description.empty())
            m_description = "detector: " + m_driver->name() + "\n" + "NMS threshold: " +
                            printf_f(m_nms_threshold) + "\n" + "Confidence threshold: " +
                            printf_f(m_confidence_threshold) + "\n";
        return m_description.c_str();
    }

    int color_spaces() override { return m_driver->color_spaces(); }

    const ResultList* detect(const Image& image, const DetectParams* params) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Null params leave the region, long side and orientation of an earlier call in force,
        // because the driver stores them.
        if (params) {
            m_driver->set_roi(params->roi_left, params->roi_top, params->roi_right,
                              params->roi_bottom);
            // The field min_face_size carries the long side the image is scaled to; 0 asks for no
            // scaling.
            m_driver->set_long_side(params->min_face_size);
            m_driver->set_orientation(params->orientation);
        }
        // Runs before any member changes, so a failed detection leaves the previous result intact.
        std::vector<HandBox> boxes = m_driver->detect(image);
        // the extra values move with their boxes, so the records point at
        // storage that stays where it is
        m_boxes = std::move(boxes);
        // Fresh zeroed records, so fields not set below carry nothing over from an earlier call.
        m_records.assign(m_boxes.size(), HandDetectRect{});
        for (size_t i = 0; i < m_boxes.size(); ++i) {
            const HandBox& b = m_boxes[i];
            HandDetectRect& r = m_records[i];
            r.score = b.score;
            r.left = b.left;
            r.top = b.top;
            r.right = b.right;
            r.bottom = b.bottom;
            // The three pointers mirror a vector's begin, end and capacity; the storage stays
            // owned by m_boxes and must not be freed by the reader.
            r.extra_begin = b.extra.data();
            r.extra_end = b.extra.data() + b.extra.size();
            r.extra_capacity = b.extra.data() + b.extra.capacity();
            r.label = b.label;
        }
        // Taken after the records have their final size, since assign may move them.
        m_result = {m_records.data(), m_records.size()};
        return &m_result;
    }

    HandDetectorDriver& driver() { return *m_driver; }

private:
    std::unique_ptr<HandDetectorDriver> m_driver;
    DeviceOptionHolder m_device_option{true};
    std::vector<HandBox> m_boxes;  // the extra values the records point at
    std::vector<HandDetectRect> m_records;
    ResultList m_result{nullptr, 0};
    float m_nms_threshold = 0.f, m_confidence_threshold = 0.f;
    std::mutex m_mutex;  // held for a whole detect or describe
    std::string m_description;
};

struct HandDetectorFamily : DefaultKeyPack {
    using Option = HandDetectorOption;
    static std::unique_ptr<ContextBase> make(FileConfigReader& reader, const Option* option) {
        return make_hand_detector_context(reader, option);
    }
};

}  // namespace

std::unique_ptr<ContextBase> make_hand_detector_context(FileConfigReader& reader,
                                                        const HandDetectorOption* option) {
    return std::make_unique<HandDetectorContext>(reader, option);
}

HandDetectorDriver* hand_detector_driver_of(void* ctx) {
    // Null when ctx is not a hand detector context. The context keeps ownership, so the pointer
    // ends with it, and calls through it do not take the context's mutex.
    auto* c = context_as<HandDetectorContext>(ctx);
    return c ? &c->driver() : nullptr;
}

}  // namespace sdk

int VYN_HAND_make_detector_context_from_file(const char* config_path,
                                             const HandDetectorOption* option, void** result) {
    return sdk::ContextMaker<sdk::HandDetectorFamily>::from_file(config_path, option, result);
}

int VYN_HAND_make_detector_context_from_memory(const void* config_data,
                                               const HandDetectorOption* option, void** result) {
    return sdk::ContextMaker<sdk::HandDetectorFamily>::from_memory(config_data, option, result);
}
