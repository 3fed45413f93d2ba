#include "sdk/attribute/attribute_driver.h"

#include "sdk/image/image.h"
#include "sdk/image/pack.h"

namespace sdk {

void AttributeDriver::load_attribute_network(InputStream& stream, LoadContext& context,
                                             const DeviceOption& device, bool allow_sdk_graph) {
    DriverLoad how;
    how.single_face_mode = allow_sdk_graph ? 1 : 0;
    load(stream, context, device, how);
}

void AttributeDriver::crop_faces_and_run(const char* input_name, size_t n, int64_t side,
                                         int color_space,
                                         const std::function<FaceCrop(size_t)>& face) {
    if (n == 0) return;
    const uint64_t s = uint64_t(side), channels = color_space_channels(color_space);
    engine::HostTensor& in = input(input_name);
    in.resize({n, size_t(channels), size_t(s), size_t(s)});
    // every pixel of the buffer is written by each warp
    ImageBuffer<uint8_t> crop(s, s, channels, s * channels);
    const float k = float(side);
    for (size_t i = 0; i < n; ++i) {
        const FaceCrop f = face(i);
        const AffineTransform& t = f.frame;
        const float m[6] = {k * t.a, k * t.b, k * t.tx, k * t.c, k * t.d, k * t.ty};
        f.image->warp_affine_to(m, color_space, crop, 1);
        image_to_chw_tensor(crop, in.batch_view(int(i)), 0, 0);
    }
    run();
}

}  // namespace sdk
