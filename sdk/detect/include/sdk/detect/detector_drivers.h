#pragma once
// The concrete detector drivers. Only make_detector_driver builds them; the
// header is for their tests and the benchmark.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk/detect/detector_driver.h"

namespace sdk {

// "det/densebox" (variant 1, stride 32), "det/densebox/2" (2) and
// "det/densebox/2pi/v1.0" (101, rows with cos and sin): a fully
// convolutional grid of (score, dl, dt, dr, db[, cos, sin]) rows.
class DenseboxDetectorDriver final : public DetectorDriver {
public:
    DenseboxDetectorDriver(std::string kind, InputStream& stream, LoadContext& context,
                           const DeviceOption& device, uint64_t det_height, uint64_t det_width,
                           int variant, bool fixed_input_shape);

    void set_nms_threshold(float threshold) override { m_threshold = threshold; }
    std::vector<DetectRect> run(const ImageBuffer<uint8_t>& buffer) override;
    uint64_t min_face_pixels() const override { return 40; }
    int32_t input_color_space() const override { return m_input_color_space; }

    uint64_t stride() const { return m_stride; }
    int32_t box_adjust() const { return m_box_adjust; }
    float threshold() const { return m_threshold; }
    // The shape of "data" in the last pass that ran.
    const dnn::TensorShape& last_input_shape() const { return m_last_input_shape; }
    // The network alone on the input as it stands (benchmarks).
    void run_network() { ModelDriver::run(); }

private:
    // One pass at scale s: the merged boxes of the buffer.
    std::vector<ScoredBox> run_pass(const ImageBuffer<uint8_t>& buffer, float s);

    int m_variant;
    int32_t m_input_color_space = 1;
    uint64_t m_stride = 32;
    uint64_t m_row_width = 5;
    float m_threshold = 0.995f;
    int32_t m_box_adjust = 0;
    std::shared_ptr<engine::HostTensor> m_pred;
    dnn::TensorShape m_last_input_shape;
};

// "det/legacy": a grey 33 x 33 window classifier over an image pyramid.
class LegacyDetectorDriver final : public DetectorDriver {
public:
    LegacyDetectorDriver(std::string kind, InputStream& stream, LoadContext& context,
                         const DeviceOption& device);

    void set_nms_threshold(float threshold) override { m_threshold = threshold; }
    std::vector<DetectRect> run(const ImageBuffer<uint8_t>& buffer) override;
    uint64_t min_face_pixels() const override { return 33; }
    int32_t input_color_space() const override { return 1; }
    int color_spaces() const override { return 1; }

private:
    float m_threshold = 0.5f;
    std::shared_ptr<engine::HostTensor> m_pred;
};

// "det/retina": rows of (logit, x1, y1, x2, y2[, quarter code]).
class RetinaDetectorDriver final : public DetectorDriver {
public:
    RetinaDetectorDriver(std::string kind, InputStream& stream, LoadContext& context,
                         const DeviceOption& device, uint64_t det_height, uint64_t det_width,
                         bool fixed_input_shape);

    // Stored and never read: decoding uses the model's threshold.
    void set_nms_threshold(float threshold) override { m_nms_threshold = threshold; }
    std::vector<DetectRect> run(const ImageBuffer<uint8_t>& buffer) override;
    uint64_t min_face_pixels() const override { return 40; }
    int32_t input_color_space() const override { return m_input_color_space; }

    float nms_threshold() const { return m_nms_threshold; }
    float decode_threshold() const { return m_decode_threshold; }
    const std::string& input_name() const { return m_input_name; }

private:
    std::string m_input_name;
    int32_t m_input_color_space = 1;
    uint64_t m_stride = 1;
    uint64_t m_row_width = 5;
    float m_decode_threshold = 0.4f;
    float m_nms_threshold = 0.3f;
    std::shared_ptr<engine::HostTensor> m_pred;
};

// Clusters legacy candidate windows by centre distance (weighted by density)
// and drops clusters overlapping a better one; rects is replaced by the
// result. Distances are computed when needed (linear memory); candidates
// without width or height are at infinite distance from every other.
void cluster_legacy_boxes(std::vector<DetectRect>& rects);

}  // namespace sdk
