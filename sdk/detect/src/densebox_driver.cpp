/*
 * Runs the densebox network and turns its grid of edge distances into face rectangles. The
 * constructor reads the network and then its settings from the same stream, so the reading order
 * is fixed. run hands run_pass to run_passes, which calls it per scale; each pass pads the image,
 * runs the network, decodes the output in place and merges the rows. The resulting boxes are
 * truncated to integers and adjusted last.
 */
#include <algorithm>
#include <cmath>

#include "detect_passes.h"
#include "sdk/detect/detector_drivers.h"
#include "sdk/log.h"

namespace sdk {

using detect_detail::trunc_i32;

namespace detect_detail {

void apply_box_adjust(DetectRect& r, int32_t box_adjust) {
    const int64_t l = r.left, t = r.top, rt = r.right, b = r.bottom;
    if (box_adjust == 2) {
        // A box from top 100 to bottom 200 gets its top at 90.
        r.top = trunc_i32(double(t - (b - t) / 10));
    } else if (box_adjust == 1) {
        const int64_t hw = (rt - l) / 2, hh = (b - t) / 2, cx = (l + rt) / 2;
        // For a box from (0, 0) to (100, 100) the centre moves from y 50 to 35 and half becomes
        // 80, giving left -30, top -45, right 130, bottom 115.
        const int64_t cy = int64_t(double((t + b) / 2) - 0.3 * double(hh));
        const int64_t half = int64_t(double(std::max(hw, hh)) * 1.6);
        r.left = trunc_i32(double(cx - half));
        r.top = trunc_i32(double(cy - half));
        r.right = trunc_i32(double(cx + half));
        r.bottom = trunc_i32(double(cy + half));
    }
}

}  // namespace detect_detail

DenseboxDetectorDriver::DenseboxDetectorDriver(std::string kind, InputStream& stream,
                                               LoadContext& context, const DeviceOption& device,
                                               uint64_t det_height, uint64_t det_width,
                                               int variant, bool fixed_input_shape)
        : DetectorDriver(std::move(kind), stream, true), m_variant(variant) {
    load_detector_network(stream, context, device, det_height, det_width, fixed_input_shape);
    require_input("data");
    require_output("pred");
    m_pred = bind_output("pred");
    compile();
    m_input_color_space = read_value<int32_t>(stream);
    m_box_adjust = read_value<int32_t>(stream);
    // Variant 1 has no stride field in the stream and keeps the default of 32.
    if (m_variant != 1) m_stride = detect_detail::read_stride(stream, "densebox");
    m_row_width = m_variant == 101 ? 7 : 5;
    // The warm-up comes last because its shape depends on the colour space and the stride just
    // read. A zero height or width skips it.
    if (det_height && det_width)
        warm_up("data", {1, m_input_color_space == 1 ? 1u : 3u,
                         size_t(detect_detail::round_up(det_height, m_stride)),
                         size_t(detect_detail::round_up(det_width, m_stride))});
}

// The scale is unused here, since run_passes scales the boxes of each pass.
std::vector<ScoredBox> DenseboxDetectorDriver::run_pass(const ImageBuffer<uint8_t>& buffer,
                                                        float) {
    engine::HostTensor& data = input("data");
    detect_detail::pack_padded(buffer, data, m_stride);
    m_last_input_shape = data.shape();
    ModelDriver::run();
    engine::HostTensor& pred = *m_pred;
    const uint64_t g1 = detect_detail::output_dim(pred, 1, "pred");
    const uint64_t g2 = detect_detail::output_dim(pred, 2, "pred");
    // Checked before the division by g1 below.
    if (g1 == 0) sdk_fail("the network output pred has no grid row");
    const uint64_t n = g1 * g2;
    float* rows = const_cast<float*>(detect_detail::output_values(pred, n * m_row_width, "pred"));
    // Input rows per grid row, used for both axes: 320 input rows and 10 grid rows give 32.
    const float step = float(m_last_input_shape[2] / g1);
    // in place: (score, dl, dt, dr, db) becomes (score, x, y, w, h)
    for (uint64_t i = 0; i < g1; ++i) {
        for (uint64_t j = 0; j < g2; ++j) {
            float* row = rows + (i * g2 + j) * m_row_width;
            const float dl = row[1], dt = row[2], dr = row[3], db = row[4];
            // With step 32, j = 3, dl = 20 and dr = 30 the box starts at x 76 and is 50 wide.
            // Cosine and sine in a seven-value row stay untouched for the decoder.
            row[1] = step * float(j) - dl;
            row[2] = step * float(i) - dt;
            row[3] = dl + dr;
            row[4] = dt + db;
        }
    }
    return merge_box_rows(rows, m_row_width, n, m_threshold, decode_box_row);
}

std::vector<DetectRect> DenseboxDetectorDriver::run(const ImageBuffer<uint8_t>& buffer) {
    std::vector<ScoredBox> boxes = detect_detail::run_passes(
            buffer, [this](const ImageBuffer<uint8_t>& b, float s) { return run_pass(b, s); });
    // With face NMS on, overlaps between scales are left to the owner, which suppresses on the
    // finished faces.
    if (!face_nms()) boxes = suppress_across_scales(boxes);
    std::vector<DetectRect> rects;
    rects.reserve(boxes.size());
    for (const ScoredBox& b : boxes) {
        // The far edges are truncated after the addition: x 10.6 and width 5.6 end at 16, not at
        // 15.
        DetectRect r{b.score,
                     0,
                     trunc_i32(b.x),
                     trunc_i32(b.y),
                     trunc_i32(b.x + b.w),
                     trunc_i32(b.y + b.h),
                     b.angle};
        detect_detail::apply_box_adjust(r, m_box_adjust);
        rects.push_back(r);
    }
    return rects;
}

}  // namespace sdk
