/*
 * Runs two networks over an image's BGR plane and serves their float maps through a C interface.
 * The drivers load a model, shape the input tensor from the image, run and read the output; the
 * contexts hold a mutex for the whole call and keep the last result in m_result. Pointers in a
 * result lead into memory held by the context, so a caller has to finish with them before the next
 * call on the same context. segment_box is a separate path that works at a fixed input size and
 * needs set_input_size first.
 */
#include "sdk/human/segmentation.h"

#include <algorithm>
#include <cstring>

#include "sdk/context_maker.h"
#include "sdk/image/ops.h"
#include "sdk/image/pack.h"
#include "sdk/log.h"

namespace sdk {

namespace {

// The image's BGR plane, packed from where it is (the bytes a copy of the
// plane would hold).
const ImageBuffer<uint8_t>& bgr_of(const Image& image) { return image.plane(Image::BGR); }

}  // namespace

HumanSegmentationDriver::HumanSegmentationDriver(InputStream& stream, LoadContext& context,
                                                 const DeviceOption& device)
        : ModelDriver(stream, "HumanSegmentationDriver", {"seg/human"}) {
    load(stream, context, device);
    require_input("data");
    m_score = bind_output("score");
    // The class output is optional: without it m_class stays unset and segment reports a class
    // value of 0.
    if (has_output("class")) m_class = bind_output("class");
    compile();
}

const float* HumanSegmentationDriver::run_on(const ImageBuffer<uint8_t>& bgr) {
    image_to_chw_tensor(bgr, input("data", {1, 3, bgr.rows, bgr.cols}).batch_view(0), 0, 0);
    run();
    m_score_data = m_score->ptr<float>();
    return m_score_data;
}

std::pair<std::vector<const float*>, float> HumanSegmentationDriver::segment(const Image& image,
                                                                           uint64_t& width,
                                                                           uint64_t& height) {
    uint64_t h = image.height(), w = image.width();
    run_on(bgr_of(image));
    width = w;
    height = h;
    uint64_t planes = m_score->shape(0);
    // One pointer per row over all planes: a score with shape(0) of 2 for a 480-row image gives
    // 960 pointers, each to a row of w floats.
    uint64_t count = 0;
    if (!checked_product({planes, h}, count)) sdk_fail("HumanSegmentationDriver: too many rows");
    std::vector<const float*> rows = map_rows(*m_score, count, w, "the score map");
    float class_value = 0;
    if (m_class) {
        require_elements(*m_class, 1, "the class output");
        class_value = m_class->ptr<float>()[0];
    }
    return {std::move(rows), class_value};
}

void HumanSegmentationDriver::set_input_size(int32_t rows, int32_t cols) {
    m_input_rows = rows;
    m_input_cols = cols;
}

// Scores only the part of the image inside box: that part is resized to the set input size and
// run, and the scores are resized back into the same place of a map as large as the image. box is
// also an output, since the caller gets it back clamped to the image.
ImageBuffer<float> HumanSegmentationDriver::segment_box(const Image& image, DetectRect& box) {
    if (m_input_rows <= 0 || m_input_cols <= 0)
        sdk_fail("HumanSegmentationDriver: segment_box before set_input_size");
    int64_t h = int64_t(image.height()), w = int64_t(image.width());
    const ImageBuffer<uint8_t>& bgr = bgr_of(image);
    box.left = std::max(box.left, 0);
    box.top = std::max(box.top, 0);
    // A right or bottom of 0 means the image's edge. On a 640x480 image a box of left -5, top 10,
    // right 0, bottom 500 becomes 0, 10, 640, 480.
    box.right = box.right == 0 ? int32_t(w) : int32_t(std::min<int64_t>(box.right, w));
    box.bottom = box.bottom == 0 ? int32_t(h) : int32_t(std::min<int64_t>(box.bottom, h));
    // Also catches a box wholly past an edge: left 700 on a 640-wide image meets a right clamped
    // to 640.
    if (box.left >= box.right || box.top >= box.bottom)
        sdk_error(10, "HumanSegmentationDriver: an empty box");
    uint64_t top = uint64_t(box.top), left = uint64_t(box.left);
    uint64_t box_rows = uint64_t(box.bottom) - top, box_cols = uint64_t(box.right) - left;
    uint64_t rows = uint64_t(m_input_rows), cols = uint64_t(m_input_cols);

    ImageBuffer<uint8_t> in(rows, cols, 3, cols * 3);
    resize_image<uint8_t>(bgr.roi(top, box_rows, left, box_cols), in, 1);
    run_on(in);
    // Guards the memcpy below, which takes rows * cols floats whatever shape the output has.
    require_elements(*m_score, rows * cols, "the score map");

    ImageBuffer<float> score(rows, cols, 1, cols);
    std::memcpy(score.pixels(), m_score_data, rows * cols * sizeof(float));
    ImageBuffer<float> result(uint64_t(h), uint64_t(w), 1, uint64_t(w));
    resize_image<float>(score, result.roi(top, box_rows, left, box_cols), 1);
    return result;
}

HumanSegContext::HumanSegContext(FileConfigReader& reader, const DeviceOption* option)
        : HumanContext(reader, option, "HumanSegContext") {}

const HumanSegResult& HumanSegContext::segment(const Image& image) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto out = m_driver->segment(image, m_result.width, m_result.height);
    m_rows = std::move(out.first);
    // Set after the move, since rows has to point into the vector that m_rows holds now.
    m_result.rows = m_rows.data();
    m_result.class_value = out.second;
    return m_result;
}

HumanNmlDriver::HumanNmlDriver(InputStream& stream, LoadContext& context,
                               const DeviceOption& device)
        : ModelDriver(stream, "HumanNmlDriver", {"nml/human"}) {
    load(stream, context, device);
    require_input("img");
    m_pred = bind_output("pred");
    compile();
}

const float* HumanNmlDriver::estimate(const Image& image, uint64_t& width, uint64_t& height) {
    uint64_t h = image.height(), w = image.width();
    const ImageBuffer<uint8_t>& bgr = bgr_of(image);
    image_to_chw_tensor(bgr, input("img", {1, 3, h, w}).batch_view(0), 0, 0);
    run();
    height = m_pred->shape(1);
    width = m_pred->shape(2);
    // the image's floats are scaled, the record's are read
    uint64_t listed = 0;
    if (!checked_product({height, width, 3}, listed)) sdk_fail("HumanNmlDriver: too large a pred");
    require_elements(*m_pred, std::max(h * w * 3, listed), "the pred output");
    float* pred = m_pred->ptr<float>();
    // Scales in the output tensor itself, so it has to happen exactly once per run; a second pass
    // over the same output would multiply by 255 again. A 480x640 image has 921600 floats to
    // scale.
    for (uint64_t i = 0; i < h * w * 3; ++i) pred[i] *= 255;
    m_pred_data = pred;
    return pred;
}

HumanNmlContext::HumanNmlContext(FileConfigReader& reader, const DeviceOption* option)
        : HumanContext(reader, option, "HumanNmlContext") {}

void HumanNmlContext::estimate(const Image& image, HumanNmlResult& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_result.data = m_driver->estimate(image, m_result.width, m_result.height);
    m_result.class_value = 0;
    // Copies the record but not the floats: out.data still points into the driver's output, which
    // the next call writes over.
    out = m_result;
}

}  // namespace sdk

using HumanSegFamily = sdk::HumanFamily<sdk::HumanSegContext>;
using HumanNmlFamily = sdk::HumanFamily<sdk::HumanNmlContext>;

int VYN_HUM_make_human_segmentation_context_from_file(const char* config_path,
                                                      const DeviceOption* device_option,
                                                      void** result) {
    return sdk::ContextMaker<HumanSegFamily>::from_file(config_path, device_option, result);
}

int VYN_HUM_make_human_segmentation_context_from_memory(const void* config_data,
                                                        const DeviceOption* device_option,
                                                        void** result) {
    return sdk::ContextMaker<HumanSegFamily>::from_memory(config_data, device_option, result);
}

// result receives the address of the context's own record, so the caller has nothing to free and
// sees it change with the next call.
int VYN_HUM_segment(void* ctx, const Image* image, const void* /*unused*/,
                    const HumanSegResult** result) {
    return sdk::context_entry<sdk::HumanSegContext>(
            ctx, {{image, "image"}, {result, "result"}}, [&](sdk::HumanSegContext& c) {
                *result = &c.segment(*sdk::image_of(image));
                return int(VYN_STATUS_OK);
            });
}

int VYN_HUM_make_human_Nml_context_from_file(const char* config_path,
                                             const DeviceOption* device_option, void** result) {
    return sdk::ContextMaker<HumanNmlFamily>::from_file(config_path, device_option, result);
}

int VYN_HUM_make_human_Nml_context_from_memory(const void* config_data,
                                               const DeviceOption* device_option, void** result) {
    return sdk::ContextMaker<HumanNmlFamily>::from_memory(config_data, device_option, result);
}

// Unlike VYN_HUM_segment this fills a record of the caller's, copied while the mutex is held.
int VYN_HUM_nml(void* ctx, const Image* image, const void* /*unused*/, HumanNmlResult* result) {
    return sdk::context_entry<sdk::HumanNmlContext>(
            ctx, {{image, "image"}, {result, "result"}}, [&](sdk::HumanNmlContext& c) {
                c.estimate(*sdk::image_of(image), *result);
                return int(VYN_STATUS_OK);
            });
}
