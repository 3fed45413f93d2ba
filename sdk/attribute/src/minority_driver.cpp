/*
 * Computes one float per face by cropping each face from its landmarks, running the crops through
 * a network as a batch and picking a value from each output row. The constructor's stream reads
 * fix the crop size and mode that run applies.
 */
#include "sdk/attribute/attribute_drivers.h"
#include "sdk/image/image.h"
#include "sdk/landmark/landmark_driver.h"

namespace sdk {

MinorityDriver::MinorityDriver(InputStream& stream, LoadContext& context,
                               const DeviceOption& device)
    : AttributeDriver(stream, "MinorityDriver", {"attr/minority"}) {
    // Size and crop mode precede the network in the stream, so these reads cannot move below the
    // load.
    m_input_size = checked_input_size(read_value<int32_t>(stream), "MinorityDriver");
    m_crop_mode = read_value<int32_t>(stream);
    load_attribute_network(stream, context, device, false);
    require_input("data");
    m_pred = bind_required_output("pred");
    compile();
}

std::vector<float> MinorityDriver::run(const std::vector<LandmarkInput>& inputs) {
    const size_t n = inputs.size();
    crop_faces_and_run("data", n, m_input_size, Image::BGR, [&](size_t i) {
        const AffineTransform m = align_three_points(inputs[i].map);
        // Mode 0 selects the kEnlarge125 pair; each other value selects the kEnlarge2 pair.
        return FaceCrop{inputs[i].image, m_crop_mode == 0
                                                 ? enlarged(m, kEnlarge125Scale, kEnlarge125Offset)
                                                 : enlarged(m, kEnlarge2Scale, kEnlarge2Offset)};
    });
    return value_per_face(*m_pred, n, 2, 1, "pred");
}

std::unique_ptr<MinorityDriver> make_minority_driver(InputStream& stream, LoadContext& context,
                                                     const DeviceOption& device) {
    return std::make_unique<MinorityDriver>(stream, context, device);
}

}  // namespace sdk
