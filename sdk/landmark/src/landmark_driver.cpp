/*
 * Holds the steps shared by the landmark drivers: loading a network, cutting faces into its input,
 * running it and reading points back. Callers supply transforms from the image to the unit square;
 * cropping scales them to pixels and returns the result, which decoding later inverts. run_faces
 * fixes the order of crop, run and decode, and the drivers plug their own work in as callbacks.
 */
#include "sdk/landmark/landmark_driver.h"

#include <cmath>

#include "engine/tensor.h"
#include "sdk/image/image.h"
#include "sdk/image/pack.h"
#include "sdk/log.h"
#include "sdk/oprs/sdk_oprs.h"
#include "serialization/opr_context.h"

namespace sdk {

// A missing operator stops the load here with its name, so a null loader is never returned.
engine::serialization::OprRegistry::Loader sdk_opr_loader_maker(const std::string& name) {
    auto loader = oprs::find_sdk_opr_loader(name);
    if (!loader) sdk_fail("cannot find such operator: " + name);
    return loader;
}

// Scales t from the unit square to pixels, so with side 112 a point at 0.5 lands at 56, and writes
// the crop into entry b of the batch. The caller must keep the returned transform, not t, for
// decoding. The buffer is scratch space that can be used again for the next face.
AffineTransform crop_face_into_batch(const Image& image, const AffineTransform& t, int64_t side,
                                     int color_space, uint64_t channels,
                                     const engine::HostTensor& input, size_t b,
                                     CropBuffer& buffer) {
    const float s = float(side);
    const AffineTransform scaled{s * t.a, s * t.b, s * t.tx, s * t.c, s * t.d, s * t.ty};
    const uint64_t n = uint64_t(side);
    const ImageBuffer<uint8_t>& crop = buffer.get(n, n, channels);
    const float m[6] = {scaled.a, scaled.b, scaled.tx, scaled.c, scaled.d, scaled.ty};
    crop_into_chw_tensor(image, m, color_space, crop, input.batch_view(int(b)));
    return scaled;
}

// Returns row b, where a row is all that lies behind the first dimension: shape {4, 81, 2} has
// rows of 162 floats. Only rows and width are checked, so b must be below rows.
const float* output_row(const engine::HostTensor& output, size_t b, size_t rows, size_t width,
                        const char* name) {
    const dnn::TensorShape& shape = output.shape();
    const size_t total = shape.total_nr_elems();
    // An empty or shapeless output gives a row length of 0 instead of a division by zero, and the
    // test below then rejects it.
    const size_t row = shape.ndim && shape[0] ? total / shape[0] : 0;
    if (output.dtype() != dnn::dtype::Float32() || shape.ndim < 1 || shape[0] < rows ||
        row < width)
        sdk_fail(std::string("the network output ") + name + " " + shape.to_string() +
                 " is smaller than " + std::to_string(rows) + " rows of " +
                 std::to_string(width) + " values");
    return output.ptr<float>() + b * row;
}

// Values are x, y pairs. k turns them into crop pixels: the crop side for fractions, 1 for values
// already in pixels. The inverse of the crop transform then takes them to the image.
void decode_landmark_row(const engine::HostTensor& output, size_t b, const uint32_t* tags,
                         size_t nr_tags, float k, const AffineTransform& crop, LandmarkMap& map) {
    const float* row = output_row(output, b, b + 1, 2 * nr_tags, "of landmarks");
    const AffineTransform m = invert_affine(crop);
    for (size_t j = 0; j < nr_tags; ++j) {
        const float x = k * row[2 * j], y = k * row[2 * j + 1];
        map.set(tags[j], {m.tx + (m.a * x + m.b * y), m.ty + (m.c * x + m.d * y)});
    }
}

// Takes two points along the crop's x axis back to the image and measures the direction between
// them, in radians from -pi to pi. Scale and position cancel out.
float crop_roll(const AffineTransform& crop) {
    const AffineTransform m = invert_affine(crop);
    const LandmarkPoint p0 = apply_affine(m, 0.f, 0.f), p1 = apply_affine(m, 1.f, 0.f);
    return std::atan2(p1.y - p0.y, p1.x - p0.x);
}

int64_t checked_input_size(int32_t side, const char* driver) {
    if (side < 1 || side > kMaxLandmarkInputSize)
        sdk_fail(std::string(driver) + ": input size " + std::to_string(side) +
                 " is outside 1.." + std::to_string(kMaxLandmarkInputSize));
    return side;
}

void LandmarkDriver::load_landmark_network(InputStream& stream, LoadContext& context,
                                           const DeviceOption& device, int state_index,
                                           bool use_sdk_operators, bool single_face_mode) {
    DriverLoad how;
    how.index = state_index;
    how.single_face_mode = single_face_mode ? 1 : 0;
    if (use_sdk_operators)
        how.extend_config = [](engine::serialization::LoadConfig& c) {
            c.opr_loader_maker = sdk_opr_loader_maker;
        };
    load(stream, context, device, how);
}

// In single face mode the batch stays at 1 and slot 0 is used again for each face, so decode has
// to run before the next crop overwrites it. Otherwise face i owns slot i and the network runs
// once for all of them.
void LandmarkDriver::run_faces(size_t n, bool single_face_mode, const char* input_name,
                               const dnn::TensorShape& face_shape,
                               const std::function<void(size_t, size_t)>& crop,
                               const std::function<void(size_t, size_t)>& decode) {
    if (n == 0) return;
    engine::HostTensor& in = input(input_name);
    dnn::TensorShape shape = face_shape;
    shape[0] = single_face_mode ? 1 : n;
    in.resize(shape);
    if (single_face_mode) {
        for (size_t i = 0; i < n; ++i) {
            crop(i, 0);
            run();
            decode(i, 0);
        }
        return;
    }
    for (size_t i = 0; i < n; ++i) crop(i, i);
    run();
    for (size_t i = 0; i < n; ++i) decode(i, i);
}

}  // namespace sdk
