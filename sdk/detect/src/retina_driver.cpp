/*
 * Detects boxes with a network that returns one row of values per candidate. The constructor reads
 * the input name, stride, row width and threshold from the stream, then loads and compiles the
 * network. run passes run_passes a function that packs an image, runs the network and merges the
 * decoded rows, and turns the boxes it gets back into corner rectangles.
 */
#include "detect_passes.h"
#include "sdk/detect/detector_drivers.h"
#include "sdk/log.h"

namespace sdk {

using detect_detail::trunc_i32;

RetinaDetectorDriver::RetinaDetectorDriver(std::string kind, InputStream& stream,
                                           LoadContext& context, const DeviceOption& device,
                                           uint64_t det_height, uint64_t det_width,
                                           bool fixed_input_shape)
        : DetectorDriver(std::move(kind), stream, false) {
    m_input_name = read_string(stream);
    m_input_color_space = read_value<int32_t>(stream);
    m_stride = detect_detail::read_stride(stream, "retina");
    // The sixth value of a row carries the angle; rows of five decode to angle 0.
    m_row_width = read_value<int32_t>(stream) != 0 ? 6 : 5;
    (void)read_value<int32_t>(stream);
    m_decode_threshold = read_value<float>(stream);
    load_detector_network(stream, context, device, det_height, det_width, fixed_input_shape);
    require_input(m_input_name.c_str());
    require_output("pred");
    m_pred = bind_output("pred");
    compile();
    // Needs both sizes, rounded up to the stride because run pads its input by the same stride.
    if (det_height && det_width)
        warm_up(m_input_name.c_str(),
                {1, m_input_color_space == 1 ? 1u : 3u,
                 size_t(detect_detail::round_up(det_height, m_stride)),
                 size_t(detect_detail::round_up(det_width, m_stride))});
}

std::vector<DetectRect> RetinaDetectorDriver::run(const ImageBuffer<uint8_t>& buffer) {
    auto pass = [this](const ImageBuffer<uint8_t>& b, float) {
        detect_detail::pack_padded(b, input(m_input_name.c_str()), m_stride);
        ModelDriver::run();
        const uint64_t n = detect_detail::output_dim(*m_pred, 2, "pred");
        const float* rows = detect_detail::output_values(*m_pred, n * m_row_width, "pred");
        return merge_box_rows(rows, m_row_width, n, m_decode_threshold, decode_retina_row);
    };
    std::vector<DetectRect> rects;
    // Right and bottom are inclusive: x = 10 with w = 40 ends at 49.
    for (const ScoredBox& b : detect_detail::run_passes(buffer, pass))
        rects.push_back({b.score, 0, trunc_i32(b.x), trunc_i32(b.y), trunc_i32(b.x + b.w - 1.f),
                         trunc_i32(b.y + b.h - 1.f), b.angle});
    return rects;
}

}  // namespace sdk
