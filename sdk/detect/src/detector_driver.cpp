/*
 * Runs a detector network over an image and returns boxes in the image's own pixels. detect cuts
 * out the region of interest, shrinks it as far as the smallest wanted face allows and turns it
 * upright, then calls run and undoes the three steps on each box in reverse order. The setters and
 * detect share the settings under a mutex, and a running detect works on its own copy.
 * make_detector_driver picks the driver class from the kind string that leads the stream. The
 * remaining helpers pad the input, check network outputs before they are read, and repeat the
 * search on smaller copies of large images.
 */
#include "sdk/detect/detector_driver.h"

#include "detect_passes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/tensor.h"
#include "sdk/detect/detector_drivers.h"
#include "sdk/image/image.h"
#include "sdk/image/ops.h"
#include "sdk/image/pack.h"
#include "sdk/log.h"

namespace sdk {

namespace detect_detail {

// Orientations 1 and 3 swap the sides, so 480 rows by 640 columns come back as 640 by 480. The
// returned rows and columns are those after turning, which is what unturn expects. Orientation 0
// hands back the input buffer itself, without allocating an output.
Turned turn(const ImageBuffer<uint8_t>& in, int32_t orientation) {
    switch (orientation) {
        case 0:
            return {in, in.rows, in.cols};
        case 1:
        case 3: {
            ImageBuffer<uint8_t> out(in.cols, in.rows, in.channels, in.rows * in.channels);
            rotate_image(in, out, orientation == 3);
            return {out, out.rows, out.cols};
        }
        case 2: {
            ImageBuffer<uint8_t> out(in.rows, in.cols, in.channels, in.row_elems());
            flip_image(in, out, true, true);
            return {out, out.rows, out.cols};
        }
        default:
            sdk_error(10, "unknown orientation");
    }
}

// R and C are the rows and columns of the turned image. For orientation 1 with R = 640, the box
// 10, 20, 110, 220 (left, top, right, bottom) becomes 420, 10, 620, 110. Mirrored edges also
// change places, which keeps left below right. The sums run in 64 bits and are clamped when
// stored, so extreme coordinates cannot overflow.
void unturn(DetectRect& r, int32_t orientation, int64_t R, int64_t C) {
    const int64_t l = r.left, t = r.top, rt = r.right, b = r.bottom;
    int64_t out[4] = {l, t, rt, b};
    switch (orientation) {
        case 1:
            out[0] = R - b, out[1] = l, out[2] = R - t, out[3] = rt;
            break;
        case 2:
            out[0] = C - rt, out[1] = R - b, out[2] = C - l, out[3] = R - t;
            break;
        case 3:
            out[0] = t, out[1] = C - rt, out[2] = b, out[3] = C - l;
            break;
        default:
            break;
    }
    r.left = detect_detail::trunc_i32(double(out[0]));
    r.top = detect_detail::trunc_i32(double(out[1]));
    r.right = detect_detail::trunc_i32(double(out[2]));
    r.bottom = detect_detail::trunc_i32(double(out[3]));
}

}  // namespace detect_detail

namespace {

// The image's plane in the network's colour space, shared rather than
// copied: the detector only reads it.
ImageBuffer<uint8_t> source_plane(const Image& image, int32_t cs) {
    if (cs == Image::BGR || cs == Image::GRAY) {
        const ImageBuffer<uint8_t>& plane = image.plane(cs);
        if (plane.rows == image.height() && plane.cols == image.width() &&
            plane.channels == (cs == Image::GRAY ? 1u : 3u))
            return plane;
    }
    // Reached for another colour space, or when the plane does not match the image in size or
    // channels. Whatever is not GRAY gets three channels.
    const uint64_t channels = cs == Image::GRAY ? 1 : 3;
    ImageBuffer<uint8_t> copy(image.height(), image.width(), channels, image.width() * channels);
    image.copy_to(cs, copy);
    return copy;
}

}  // namespace

using detect_detail::Turned;
using detect_detail::turn;
using detect_detail::unturn;

DetectorDriver::DetectorDriver(std::string kind, InputStream& stream, bool face_nms)
        : ModelDriver(std::move(kind), stream), m_face_nms(face_nms) {}

void DetectorDriver::load_detector_network(InputStream& stream, LoadContext& context,
                                           const DeviceOption& device, uint64_t det_height,
                                           uint64_t det_width, bool fixed_input_shape) {
    // The sizes count only with fixed_input_shape, where the hook gives the network one
    // single-channel input of det_height by det_width. They are captured by value, so the hook
    // does not depend on this call's arguments staying alive.
    DriverLoad how;
    how.single_face_mode = fixed_input_shape ? 1 : 0;
    if (fixed_input_shape)
        how.input_shape_hook = [det_height, det_width](const std::string&) {
            return dnn::TensorShape{1, 1, size_t(det_height), size_t(det_width)};
        };
    load(stream, context, device, how);
}

void DetectorDriver::set_roi(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    m_settings.left = left;
    m_settings.top = top;
    m_settings.right = right;
    m_settings.bottom = bottom;
}

void DetectorDriver::set_min_face_size(uint64_t size) {
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    m_settings.min_face_size = size;
}

void DetectorDriver::set_orientation(int32_t orientation) {
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    m_settings.orientation = orientation;
}

std::vector<DetectRect> DetectorDriver::detect(const Image& image) {
    const ImageBuffer<uint8_t> source = source_plane(image, input_color_space());

    // Copied under the lock and then used without it, so the setters need not wait for the network
    // and this run sees no change halfway.
    Settings s;
    {
        std::lock_guard<std::mutex> lock(m_settings_mutex);
        s = m_settings;
    }

    ImageBuffer<uint8_t> work = source;
    // A region without area, such as four zeros, means the whole image. That differs from a proper
    // region lying outside the image, which gives no boxes.
    const bool roi = s.left < s.right && s.top < s.bottom;
    int64_t left = 0, top = 0;
    if (roi) {
        left = std::max<int64_t>(s.left, 0);
        top = std::max<int64_t>(s.top, 0);
        const int64_t right = std::min<int64_t>(s.right, int64_t(source.cols));
        const int64_t bottom = std::min<int64_t>(s.bottom, int64_t(source.rows));
        // nothing of the image lies in the region
        if (left >= right || top >= bottom) return {};
        // read in place: every later step writes into buffers of its own
        work = source.roi(uint64_t(top), uint64_t(bottom - top), uint64_t(left),
                          uint64_t(right - left));
    }

    float f = 1.f;
    // Shrinks until the smallest wanted face has the size the network can just find. With
    // min_face_pixels() at 20 and a minimum face of 80, f is 4 and 720 by 1280 becomes 180 by 320.
    // Including the sides in the minimum stops a large face size from shrinking the image below
    // what the network needs. A face size of 0 leaves the image at full size.
    const uint64_t m = std::min({work.rows, work.cols, s.min_face_size});
    if (m > min_face_pixels()) {
        f = float(m) / float(min_face_pixels());
        work = detect_detail::resized(work, uint64_t(float(work.rows) / f),
                                      uint64_t(float(work.cols) / f));
    }

    // set_orientation stores what it is given, so the value is checked again here for callers that
    // did not go through apply_params.
    if (s.orientation < 0 || s.orientation > 3) sdk_error(10, "unknown orientation");
    Turned net = turn(work, s.orientation);

    std::vector<DetectRect> boxes = run(net.buffer);
    // The steps are undone last first: turn, scale, region. The region's offset is in full-size
    // pixels and must be added after scaling: with f = 4 and left = 100, an edge at 30 becomes 120
    // and then 220.
    for (DetectRect& r : boxes) {
        r.orientation = s.orientation;
        unturn(r, s.orientation, int64_t(net.rows), int64_t(net.cols));
        if (f > 1.f) {
            r.left = detect_detail::trunc_i32(double(float(r.left) * f));
            r.top = detect_detail::trunc_i32(double(float(r.top) * f));
            r.right = detect_detail::trunc_i32(double(float(r.right) * f));
            r.bottom = detect_detail::trunc_i32(double(float(r.bottom) * f));
        }
        if (roi) {
            r.left = detect_detail::trunc_i32(double(int64_t(r.left) + left));
            r.right = detect_detail::trunc_i32(double(int64_t(r.right) + left));
            r.top = detect_detail::trunc_i32(double(int64_t(r.top) + top));
            r.bottom = detect_detail::trunc_i32(double(int64_t(r.bottom) + top));
        }
    }
    return boxes;
}

std::unique_ptr<DetectorDriver> make_detector_driver(InputStream& stream, LoadContext& context,
                                                     const DeviceOption& device,
                                                     uint64_t det_height, uint64_t det_width,
                                                     bool fixed_input_shape) {
    // Consumes the kind from the stream, so the drivers start reading right after it and receive
    // the string as an argument.
    std::string kind = read_string(stream);
    if (kind == "det/densebox" || kind == "det/densebox/2" || kind == "det/densebox/2pi/v1.0") {
        // Worked out in its own statement because kind is moved into the driver below.
        int variant = kind == "det/densebox" ? 1 : kind == "det/densebox/2" ? 2 : 101;
        return std::make_unique<DenseboxDetectorDriver>(std::move(kind), stream, context, device,
                                                        det_height, det_width, variant,
                                                        fixed_input_shape);
    }
    // Takes neither the input sizes nor the fixed shape flag, so these have no effect for this
    // kind.
    if (kind == "det/legacy")
        return std::make_unique<LegacyDetectorDriver>(std::move(kind), stream, context, device);
    if (kind == "det/retina")
        return std::make_unique<RetinaDetectorDriver>(std::move(kind), stream, context, device,
                                                      det_height, det_width, fixed_input_shape);
    sdk_error(5, "DetectorDriver meets a model that requires |" + kind + "|");
}

namespace detect_detail {

namespace {

// Images whose shorter side is at least this are searched again at 1/14.
constexpr uint64_t kSecondPassSide = 700;

}  // namespace

// Converting NaN or an out-of-range double to int32_t is undefined in C++, hence the tests before
// the cast. 3.9 gives 3, -3.9 gives -3, and 1e10 gives 2147483647.
int32_t trunc_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// 33 at stride 32 gives 64, while 64 stays 64. The stride must not be 0; read_stride ensures that
// for strides read from a model.
uint64_t round_up(uint64_t n, uint64_t stride) { return (n + stride - 1) / stride * stride; }

// Sizes the tensor for whole strides: 100 by 130 at stride 32 becomes 128 by 160, with 28 rows and
// 30 columns of padding. The resize has to come first, since the batch view is taken from the
// tensor's new shape.
void pack_padded(const ImageBuffer<uint8_t>& buffer, engine::HostTensor& input, uint64_t stride) {
    const uint64_t rp = round_up(buffer.rows, stride), cp = round_up(buffer.cols, stride);
    input.resize({1, size_t(buffer.channels), size_t(rp), size_t(cp)});
    image_to_chw_tensor(buffer, input.batch_view(0), rp - buffer.rows, cp - buffer.cols);
}

ImageBuffer<uint8_t> resized(const ImageBuffer<uint8_t>& buffer, uint64_t rows, uint64_t cols) {
    ImageBuffer<uint8_t> out(rows, cols, buffer.channels, cols * buffer.channels);
    resize_image(buffer, out, kLinear);
    return out;
}

// Checks type and size before handing out a raw pointer, as a decoder indexes it without further
// tests. n is a minimum, so a larger output passes. The pointer is into output and must not be
// used after it.
const float* output_values(const engine::HostTensor& output, uint64_t n, const char* what) {
    if (output.dtype() != dnn::dtype::Float32() || output.shape().total_nr_elems() < n)
        sdk_fail(std::string("the network output ") + what + " " + output.shape().to_string() +
                 " is smaller than its decoder reads (" + std::to_string(n) + " floats)");
    return output.ptr<float>();
}

// dim counts from 0, so asking a tensor of three axes for dim 3 is refused, with 4 as the number
// in the message.
uint64_t output_dim(const engine::HostTensor& output, size_t dim, const char* what) {
    if (output.shape().ndim <= dim)
        sdk_fail(std::string("the network output ") + what + " " + output.shape().to_string() +
                 " has fewer than " + std::to_string(dim + 1) + " axes");
    return output.shape(dim);
}

// The value comes from the model stream and is later used as a divisor, so 0 and negative numbers
// are refused before the cast to unsigned.
uint64_t read_stride(InputStream& stream, const char* driver) {
    const int32_t stride = read_value<int32_t>(stream);
    if (stride < 1 || stride > kMaxDetectorStride)
        sdk_fail(std::string("the ") + driver + " model's stride " + std::to_string(stride) +
                 " is outside 1.." + std::to_string(kMaxDetectorStride));
    return uint64_t(stride);
}

std::vector<ScoredBox> run_passes(const ImageBuffer<uint8_t>& buffer, const Pass& pass) {
    std::vector<ScoredBox> result;
    ImageBuffer<uint8_t> work = buffer;
    float s = 1.f;
    for (;;) {
        // The pass returns boxes in the pixels of work; the loop below multiplies them by s to
        // bring them back to the pixels of buffer.
        std::vector<ScoredBox> boxes = pass(work, s);
        for (ScoredBox& b : boxes) {
            b.x *= s;
            b.y *= s;
            b.w *= s;
            b.h *= s;
        }
        // the newest pass first
        boxes.insert(boxes.end(), result.begin(), result.end());
        result.swap(boxes);
        const uint64_t rows = work.rows, cols = work.cols;
        // The test follows the pass, so even a small image is searched once. An image of 1400 by
        // 2100 gets a second pass at 100 by 150 and stops there; a third needs a shorter side of
        // at least 9800.
        if (std::min(rows, cols) < kSecondPassSide) return result;
        work = resized(work, rows / 14, cols / 14);
        // Uses the ratio really reached, since the division drops a remainder: 1405 rows become
        // 100, a factor of 14.05. The factor from the rows serves the columns as well.
        s *= float(rows) / float(rows / 14);
    }
}

}  // namespace detect_detail

}  // namespace sdk
