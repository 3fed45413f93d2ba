/*
 * Runs a detection network on an image scaled so that its long side is 640 and padded at the right
 * and bottom, then maps boxes and mask back to the image. Because the picture sits at the top
 * left, the way back is a crop or a division by the scale, with no offset. The context sets the
 * thresholds, calls the driver under its lock and copies the boxes into its own record, which the
 * next call overwrites.
 */
#include "sdk/human/human_detect.h"

#include <iostream>

#include "sdk/context_maker.h"
#include "sdk/image/ops.h"
#include "sdk/image/pack.h"
#include "sdk/log.h"

namespace sdk {

namespace {

constexpr uint64_t kSide = 640;

}  // namespace

// The driver's name is read from the stream first, so the stream already stands past it when
// load() runs. The outputs are optional, and detect() skips the part of an absent one.
HumanDetectDriver::HumanDetectDriver(InputStream& stream, LoadContext& context,
                                     const DeviceOption& device)
        : ModelDriver(read_string(stream), stream) {
    load(stream, context, device);
    require_input("data");
    if (has_output("pred")) m_pred = bind_output("pred");
    if (has_output("mask")) m_mask = bind_output("mask");
    if (has_output("ins_offset")) m_ins_offset = bind_output("ins_offset");
    compile();
}

std::unique_ptr<HumanDetectDriver> make_human_detect_driver(InputStream& stream,
                                                            LoadContext& context,
                                                            const DeviceOption& device) {
    return std::make_unique<HumanDetectDriver>(stream, context, device);
}

HumanDetectOutput HumanDetectDriver::detect(const Image& image) {
    uint64_t h = image.height(), w = image.width();
    // One factor for both axes keeps the aspect ratio. A 1280x960 image gets 640 / 1280 = 0.5 and
    // becomes 640x480, leaving 160 rows of padding below and none at the right.
    float scale = float(kSide) / float(h <= w ? w : h);
    uint64_t new_w = uint64_t(scale * float(w)), new_h = uint64_t(scale * float(h));
    // Truncation can bring the short side to 0: a 2000x3 image scales by 0.32, and 3 * 0.32 is
    // below 1.
    if (new_w == 0 || new_h == 0)
        sdk_error(10, "HumanDetectDriver: the image is too narrow for its long side");
    ImageBuffer<uint8_t> bgr(new_h, new_w, 3, new_w * 3);
    image.resize_to_bgr(bgr);
    image_to_chw_tensor(bgr, input("data", {1, 3, kSide, kSide}).batch_view(0), kSide - new_h,
                        kSide - new_w);
    run();

    if (m_mask) {
        require_elements(*m_mask, kSide * kSide, "the mask output");
        auto map = ImageBuffer<float>::wrap(m_mask->ptr<float>(), kSide, kSide, 1);
        ImageBuffer<float> window(new_h, new_w, 1, new_w);
        // The mask covers the padded square, so the padding is cut off before the stretch to the
        // image's size; otherwise the mask would be squeezed against the image.
        crop_image<float>(map, window, 0, uint32_t(new_h), 0, uint32_t(new_w));
        m_mask_buffer = ImageBuffer<float>(h, w, 1, w);
        resize_image<float>(window, m_mask_buffer, kLinear);
        m_mask_data = m_mask_buffer.pixels();
    }
    if (m_pred) {
        uint64_t count = 0, floats = 0;
        // The products are checked for overflow so that a wrapped value can't pass the size test
        // below and let the row loop read past the tensor.
        if (!checked_product({m_pred->shape(1), m_pred->shape(2)}, count) ||
            !checked_product({count, 5}, floats))
            sdk_fail("HumanDetectDriver: too many pred rows");
        require_elements(*m_pred, floats, "the pred output");
        m_boxes = instance::decode_box_rows(m_pred->ptr<float>(), 5, count, float(new_w),
                                            float(new_h), m_overlap_threshold,
                                            m_score_threshold);
    }
    if (m_ins_offset) m_ins_offset_data = m_ins_offset->ptr<float>();

    HumanDetectOutput out;
    out.mask = m_mask_data;
    out.ins_offset = m_ins_offset_data;
    // Values become whole network pixels before the division, so at scale 0.5 the results move in
    // steps of 2.
    auto back = [scale](float v) { return saturate_to_int(float(saturate_to_int(v)) / scale); };
    for (const instance::ScoredBox& b : m_boxes)
        out.rects.push_back({b.score, 0, back(b.x1), back(b.y1), back(b.x2), back(b.y2),
                             b.angle});
    return out;
}

HumanDetectContext::HumanDetectContext(FileConfigReader& reader, const DeviceOption* option)
        : HumanContext(reader, option, "HumanSegContext",
                       [this](InputStream& s, LoadContext& l, const DeviceOption& d) {
                           m_timer.mark("HumanDetectContext:make device handler, elapsed: ");
                           return make_human_detect_driver(s, l, d);
                       }) {
    m_timer.report(std::cout);
}

const HumanDetectResult& HumanDetectContext::detect(const Image& image,
                                                    const HumanDetectParams* params) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // These settings stay in the driver, so a call with null params runs with the last values set.
    if (params) {
        m_driver->set_value0(params->value0);
        m_driver->set_value1(params->value1);
        m_driver->set_score_threshold(params->score_threshold);
        m_driver->set_overlap_threshold(params->overlap_threshold);
    }
    HumanDetectOutput out = m_driver->detect(image);
    m_boxes.resize(out.rects.size());
    for (size_t i = 0; i < out.rects.size(); ++i) {
        const DetectRect& r = out.rects[i];
        m_boxes[i] = {r.score, r.left, r.top, r.right, r.bottom};
    }
    // Built after the resize, which may move the array. Without detections the count is 0 and the
    // pointer isn't to be read.
    m_result = {m_boxes.data(), m_boxes.size(), out.mask};
    return m_result;
}

}  // namespace sdk

using HumanDetectFamily = sdk::HumanFamily<sdk::HumanDetectContext>;

int VYN_HUM_make_human_detect_context_from_file(const char* config_path,
                                                const DeviceOption* device_option,
                                                void** result) {
    return sdk::ContextMaker<HumanDetectFamily>::from_file(config_path, device_option, result);
}

int VYN_HUM_make_human_detect_context_from_memory(const void* config_data,
                                                  const DeviceOption* device_option,
                                                  void** result) {
    return sdk::ContextMaker<HumanDetectFamily>::from_memory(config_data, device_option, result);
}

int VYN_HUM_human_detect(void* ctx, const Image* image, const HumanDetectParams* params,
                         const HumanDetectResult** result) {
    return sdk::context_entry<sdk::HumanDetectContext>(
            ctx, {{image, "image"}, {result, "result"}}, [&](sdk::HumanDetectContext& c) {
                *result = &c.detect(*sdk::image_of(image), params);
                return int(VYN_STATUS_OK);
            });
}
