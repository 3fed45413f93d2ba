#pragma once
// The detector driver family: one image in, face boxes (DetectRect) out. The
// base does what does not depend on the network (region of interest,
// scaling for the minimum face size, the four turns and the mapping of the
// boxes back); the densebox, legacy and retina drivers prepare the network
// input, run the network and decode its output.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/detect/boxes.h"
#include "sdk/image/buffer.h"
#include "sdk/model/driver.h"
#include "vynbase_fd.h"

namespace sdk {

class Image;

// Model fields that size tensors: strides and sides outside 1 to these caps
// refuse the model at load.
constexpr int64_t kMaxDetectorStride = 1024;

class DetectorDriver : public ModelDriver {
public:
    int color_spaces() const override { return input_color_space() == 1 ? 1 : 2; }

    // Converts, crops, scales and turns a copy of the image, runs the network
    // and maps the boxes back to image coordinates. Not reentrant: the owner
    // serialises calls (and the network with them). A region that is empty
    // after clamping gives no boxes.
    std::vector<DetectRect> detect(const Image& image);

    // The settings detect copies under the settings mutex at its start; they
    // may be set from any thread.
    void set_roi(int32_t left, int32_t top, int32_t right, int32_t bottom);
    void set_min_face_size(uint64_t size);
    // Checked when detect runs.
    void set_orientation(int32_t orientation);
    // Stored without a lock (the owner's mutex orders it with detect).
    virtual void set_nms_threshold(float threshold) = 0;
    void set_face_nms(bool value) { m_face_nms = value; }
    bool face_nms() const { return m_face_nms; }

    // The model-specific part, on the prepared buffer of the model's channels.
    virtual std::vector<DetectRect> run(const ImageBuffer<uint8_t>& buffer) = 0;
    // The smallest face side, in network input pixels, that the model finds.
    virtual uint64_t min_face_pixels() const = 0;
    // The Image::ColorSpace the model takes.
    virtual int32_t input_color_space() const = 0;

protected:
    DetectorDriver(std::string kind, InputStream& stream, bool face_nms);
    // load for index 0 of the load context; with fixed_input_shape an
    // SDK-built graph takes inputs of (1, 1, det_height, det_width).
    void load_detector_network(InputStream& stream, LoadContext& context,
                               const DeviceOption& device, uint64_t det_height,
                               uint64_t det_width, bool fixed_input_shape);

private:
    struct Settings {
        int32_t left = 0, top = 0, right = 0, bottom = 0;
        uint64_t min_face_size = 0;
        int32_t orientation = 0;
    };

    // Lock order: a context's mutex, the engine's locks, a detection grid's
    // lock, then this one; nothing is called while it is held.
    mutable std::mutex m_settings_mutex;
    Settings m_settings;  // guarded by m_settings_mutex
    bool m_face_nms;
};

// Reads the model kind and makes its driver: "det/densebox", "det/densebox/2",
// "det/densebox/2pi/v1.0", "det/legacy", "det/retina". Any other kind fails
// with Error[5] "DetectorDriver meets a model that requires |<kind>|".
// det_height and det_width size the warm-up run and a fixed input shape
// (0, 0 for none).
std::unique_ptr<DetectorDriver> make_detector_driver(InputStream& stream, LoadContext& context,
                                                     const DeviceOption& device,
                                                     uint64_t det_height, uint64_t det_width,
                                                     bool fixed_input_shape);

// Groups the model-free steps the drivers share.
namespace detect_detail {

// trunc(v) toward zero, saturated to the i32 range; NaN gives 0.
int32_t trunc_i32(double v);
// Rows and columns of the buffer padded up to a multiple of stride.
uint64_t round_up(uint64_t n, uint64_t stride);
// (1, channels, Rp, Cp) input, the buffer packed planar, zero padding below
// and to the right.
void pack_padded(const ImageBuffer<uint8_t>& buffer, engine::HostTensor& input, uint64_t stride);
// The buffer scaled to rows x cols, interpolation 1.
ImageBuffer<uint8_t> resized(const ImageBuffer<uint8_t>& buffer, uint64_t rows, uint64_t cols);
// A Float32 output holding at least n values; else the run fails.
const float* output_values(const engine::HostTensor& output, uint64_t n, const char* what);
// The densebox box adjustment: 1 a square of 1.6 times the larger half side
// centred a little above the box centre, 2 the top raised by a tenth of the
// height, anything else none.
void apply_box_adjust(DetectRect& r, int32_t box_adjust);
// The output's size on axis dim; the run fails when it has fewer axes.
uint64_t output_dim(const engine::HostTensor& output, size_t dim, const char* what);

// The buffer turned for orientation 0..3 (1 a quarter counter-clockwise, 2
// upside down, 3 a quarter clockwise); another one fails with Error[10]
// "unknown orientation".
struct Turned {
    ImageBuffer<uint8_t> buffer;
    uint64_t rows, cols;  // of the network buffer
};
Turned turn(const ImageBuffer<uint8_t>& in, int32_t orientation);
// Corners found in the turned buffer (R rows, C columns) back in the
// unturned one.
void unturn(DetectRect& r, int32_t orientation, int64_t R, int64_t C);

}  // namespace detect_detail

}  // namespace sdk
