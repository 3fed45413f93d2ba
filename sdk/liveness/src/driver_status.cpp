/*
 * Classifies a driver's state from one image, a face box and an orientation. The C entry point
 * checks the orientation and the image handle, then DriverStatusContext asks the driver for a crop
 * region around the face and runs the network on it. The region must come from crop_region, since
 * run cuts it out without testing its bounds. The output row is copied into a result record owned
 * by the context, and two thresholds from the config turn two of its scores into a status.
 */
#include "sdk/liveness/driver_status.h"

#include <algorithm>

#include "monitor_frame.h"
#include "sdk/context_maker.h"
#include "sdk/family.h"
#include "sdk/image/ops.h"
#include "sdk/model/load_context.h"

namespace sdk {

// The kind is checked while the base class is being initialised, before a field is read from the
// stream. The reads that follow must keep the order of the model header, with the network itself
// last.
DriverStatusDriver::DriverStatusDriver(InputStream& stream, LoadContext& context,
                                       const DeviceOption& device)
        : ModelDriver(check_barred_kind(stream, "DriverStatusDriver", "drv/driver_status"),
                      stream) {
    m_color_space = read_value<int32_t>(stream);
    m_height = read_input_side(stream, "DriverStatusDriver");
    m_width = read_input_side(stream, "DriverStatusDriver");
    m_side_margin = read_value<float>(stream);
    m_top_margin = read_value<float>(stream);
    m_bottom_margin = read_value<float>(stream);
    m_pred = load_with_output(stream, context, device, "pred");
}

// Widens the face box by margins that are fractions of its own size, then clips it to the image.
// For a box from (100, 100) to (200, 300) with side 0.25, top 0.5 and bottom 0.125, orientation 0
// gives left 75, right 225, top 0 and bottom 325. Returns false, leaving out untouched, when
// nothing of the box remains inside the image.
bool DriverStatusDriver::crop_region(const Image& image, IntRect face, uint32_t orientation,
                                     Region& out) const {
    // sides in 64 bits: right - left of two i32 may not fit 32
    float w = float(int64_t(face.right) - face.left), h = float(int64_t(face.bottom) - face.top);
    float side = m_side_margin, top = m_top_margin, bottom = m_bottom_margin;
    // margins before the left, right, top and bottom edge, per orientation
    float grow[4] = {side * w, side * w, top * h, bottom * h};
    // The top and bottom margins follow the face as it turns. Here they lie on the left and right
    // and scale with the width, so the same box gives left 50, right 212 (from 212.5), top 50 and
    // bottom 350. Orientation 2 swaps top and bottom, and orientation 3 mirrors this case.
    if (orientation == 1) grow[0] = top * w, grow[1] = bottom * w, grow[2] = grow[3] = side * h;
    if (orientation == 2) grow[2] = bottom * h, grow[3] = top * h;
    if (orientation == 3) grow[0] = bottom * w, grow[1] = top * w, grow[2] = grow[3] = side * h;
    // truncated toward zero, saturated (NaN margins give 0)
    int64_t left = saturate_to_int(float(face.left) - grow[0]);
    int64_t right = saturate_to_int(float(face.right) + grow[1]);
    int64_t top_edge = saturate_to_int(float(face.top) - grow[2]);
    int64_t bottom_edge = saturate_to_int(float(face.bottom) + grow[3]);
    // Each edge is clipped on one side only. A box wholly beyond the image therefore ends up with
    // right <= left or bottom <= top, which the test below catches before the unsigned casts.
    left = std::max<int64_t>(left, 0);
    top_edge = std::max<int64_t>(top_edge, 0);
    right = std::min<int64_t>(right, int64_t(image.width()));
    bottom_edge = std::min<int64_t>(bottom_edge, int64_t(image.height()));
    if (right <= left || bottom_edge <= top_edge) return false;
    out = {uint64_t(top_edge), uint64_t(bottom_edge - top_edge), uint64_t(left),
           uint64_t(right - left)};
    return true;
}

std::vector<float> DriverStatusDriver::run(const Image& image, const Region& region,
                                           uint32_t orientation) {
    // BGR is the one colour space read as 3 channels; any other value of m_color_space is taken as
    // a single-channel plane.
    uint64_t channels = m_color_space == Image::BGR ? 3 : 1;
    const ImageBuffer<uint8_t>& plane = image.plane(m_color_space);
    if (plane.channels != channels) sdk_fail("number of channels not correct");
    ImageBuffer<uint8_t> crop = plane;
    // The region lies within the image, so having the full height and width means it starts at 0,
    // 0 and the plane can be used uncropped.
    if (region.height != image.height() || region.width != image.width()) {
        crop = ImageBuffer<uint8_t>(region.height, region.width, channels, region.width * channels);
        crop_image<uint8_t>(plane, crop, uint32_t(region.top), uint32_t(region.top + region.height),
                            uint32_t(region.left), uint32_t(region.left + region.width));
    }
    size_t rows = size_t(m_height), cols = size_t(m_width);
    engine::HostTensor& data = input("data", {1, rows, cols, channels});
    auto in = ImageBuffer<uint8_t>::wrap(data.batch_view(0).ptr<uint8_t>(), rows, cols, channels);
    // The resize is passed in as a callback because the buffer it has to fill is handed over by
    // resize_then_turn, which also gets the orientation.
    resize_then_turn([&](const ImageBuffer<uint8_t>& dst) { resize_image(crop, dst, kLinear); }, in,
                     orientation);
    ModelDriver::run();
    const engine::HostTensor& pred = *m_pred;
    // An output that is not a two-dimensional table with at least one row gives an empty vector,
    // which the context turns into status 4. Otherwise the first row alone is returned.
    if (pred.shape().ndim != 2 || pred.shape(0) == 0) return {};
    const float* row = pred.ptr<float>();
    return std::vector<float>(row, row + pred.shape(1));
}

DriverStatusContext::DriverStatusContext(FileConfigReader& reader, const DeviceOption* option) {
    check_single_model(reader, "DriverStatusContext");
    m_device_option = hold_device_option(option);
    InputStream& config = *reader.config_stream();
    // Both thresholds precede the model in the config, so they are read before the driver is made.
    m_first_threshold = read_value<float>(config);
    m_second_threshold = read_value<float>(config);
    m_driver = make_model_driver<DriverStatusDriver>(reader, m_device_option);
}

int DriverStatusContext::predict(const Image& image, IntRect face, uint32_t orientation,
                                 const DriverStatusResult*& result) {
    Region region{};
    // A face without any overlap with the image is refused here, before the network runs and
    // before result is set.
    if (!m_driver->crop_region(image, face, orientation, region)) return VYN_STATUS_BAD_IMAGE_BATCH;
    std::vector<float> values = m_driver->run(image, region, orientation);
    if (values.empty()) {
        m_result.status = 4;
    } else {
        // the record holds 13; a longer row keeps its first 13
        std::copy_n(values.begin(), std::min(values.size(), kDriverStatusScores), m_result.scores);
        // Both comparisons are strict and the first one wins: with thresholds 0.5 and 0.6,
        // scores[1] = 0.7 and scores[2] = 0.9 give status 1, while scores[1] = 0.5 and scores[2] =
        // 0.9 give 2.
        m_result.status = m_result.scores[1] > m_first_threshold    ? 1
                          : m_result.scores[2] > m_second_threshold ? 2
                                                                    : 0;
    }
    // The caller receives a pointer into the context, and the next prediction writes over the same
    // record.
    result = &m_result;
    return VYN_STATUS_OK;
}

}  // namespace sdk

using DriverStatusFamily = sdk::DeviceOptionFamily<sdk::DriverStatusContext>;

int VYN_make_driver_status_context_from_file(const char* config_path, const DeviceOption* option,
                                             void** ctx) {
    return sdk::ContextMaker<DriverStatusFamily>::from_file(config_path, option, ctx);
}

int VYN_make_driver_status_context_from_memory(const void* config_data, const DeviceOption* option,
                                               void** ctx) {
    return sdk::ContextMaker<DriverStatusFamily>::from_memory(config_data, option, ctx);
}

int VYN_predict_driver_status(void* ctx, const Image* image, IntRect face, uint32_t orientation,
                              const DriverStatusResult** result) {
    return sdk::context_entry<sdk::DriverStatusContext>(
            ctx, {{image, "image"}, {result, "result"}}, [&](sdk::DriverStatusContext& c) {
                // The orientation is tested here because crop_region does not reject unknown
                // values; it would treat them like orientation 0.
                if (!sdk::orientation_ok(orientation)) return int(VYN_STATUS_BAD_IMAGE_BATCH);
                const sdk::Image* im = sdk::image_as(image);
                if (!im) return int(VYN_STATUS_WRONG_CONTEXT);
                return c.predict(*im, face, orientation, *result);
            });
}
