/*
 * Carries the path shared by the attribute drivers: warp one crop per face into its batch slot,
 * run the network once, read one value back per face. crop_faces_and_run asks a callback for each
 * face's frame, whose crop spans 0 to 1, and scales it to pixels just before the warp. The affine
 * helpers reshape such unit frames, so they belong before that scaling.
 */
#include "sdk/attribute/attribute_driver.h"

#include <cstring>

#include "sdk/image/image.h"
#include "sdk/image/pack.h"
#include "sdk/landmark/landmark_driver.h"
#include "sdk/options.h"

namespace sdk {

// All six terms scale, the translation too: with k = 100 a point at 0.5 lands on pixel 50.
AffineTransform scaled_to_side(const AffineTransform& t, float k) {
    return {k * t.a, k * t.b, k * t.tx, k * t.c, k * t.d, k * t.ty};
}

// The centre stays put when offset is (1 - s) / 2: for s = 0.8 and offset 0.1, 0.5 maps to 0.4 +
// 0.1 = 0.5. An s below 1 takes in more of the surroundings.
AffineTransform enlarged(const AffineTransform& t, float s, float offset) {
    return {t.a * s, t.b * s, t.tx * s + offset, t.c * s, t.d * s, t.ty * s + offset};
}

// x becomes 1 - x, so 0.2 goes to 0.8, and y is kept. The 1 is the unit width, so this must
// precede scaled_to_side.
AffineTransform mirrored(const AffineTransform& t) {
    return {-t.a, -t.b, 1.f - t.tx, t.c, t.d, t.ty};
}

void AttributeDriver::load_attribute_network(InputStream& stream, LoadContext& context,
                                             const DeviceOption& device, bool allow_sdk_graph) {
    DriverLoad how;
    how.single_face_mode = allow_sdk_graph ? 1 : 0;
    load(stream, context, device, how);
}

void AttributeDriver::crop_into_slot(const engine::HostTensor& input, size_t slot,
                                     const Image& image, const AffineTransform& crop,
                                     int color_space, const ImageBuffer<uint8_t>& buffer) {
    const float m[6] = {crop.a, crop.b, crop.tx, crop.c, crop.d, crop.ty};
    crop_into_chw_tensor(image, m, color_space, buffer, input.batch_view(int(slot)));
}

std::vector<AffineTransform> AttributeDriver::crop_faces_and_run(
        const char* input_name, size_t n, int64_t side, int color_space,
        const std::function<FaceCrop(size_t)>& face) {
    std::vector<AffineTransform> crops;
    if (n == 0) return crops;
    const uint64_t s = uint64_t(side), channels = color_space_channels(color_space);
    engine::HostTensor& in = input(input_name);
    in.resize({n, size_t(channels), size_t(s), size_t(s)});
    // every pixel of the buffer is written by each warp
    const ImageBuffer<uint8_t>& crop = m_crop_buffer.get(s, s, channels);
    crops.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const FaceCrop f = face(i);
        crops.push_back(scaled_to_side(f.frame, float(side)));
        crop_into_slot(in, i, *f.image, crops.back(), color_space, crop);
    }
    run();
    return crops;
}

std::vector<float> AttributeDriver::value_per_face(const engine::HostTensor& output, size_t n,
                                                   size_t width, size_t index, const char* name) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = output_row(output, i, n, width, name)[index];
    return out;
}

void AttributeDriver::warm_up_inputs(
        std::initializer_list<std::pair<const char*, dnn::TensorShape>> inputs) {
    if (!global_option(4)) return;
    // Each listed input is shaped and zeroed before the single run, so a network with two inputs
    // never runs with one unset.
    for (const auto& in : inputs) {
        engine::HostTensor& t = input(in.first, in.second);
        std::memset(t.raw_ptr(), 0, t.layout().span().dist_byte());
    }
    run();
}

}  // namespace sdk
