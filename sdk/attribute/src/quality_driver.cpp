/*
 * Computes one quality value per face from a colour crop in the five-point frame. The constructor
 * reads the crop size and alignment, then loads and compiles the network; run crops all faces into
 * one batch and picks a value from each output row.
 */
#include <string>

#include "sdk/attribute/attribute_drivers.h"
#include "sdk/image/image.h"
#include "sdk/landmark/landmark_driver.h"
#include "sdk/log.h"

namespace sdk {

QualityDriver::QualityDriver(InputStream& stream, LoadContext& context, const DeviceOption& device)
    : AttributeDriver(stream, "QualityDriver", {"attr/quality"}) {
    // Both fields stand before the network in the stream, so an unsupported alignment is refused
    // before any network is loaded.
    m_input_size = checked_input_size(read_value<int32_t>(stream), "QualityDriver");
    m_alignment = read_value<int32_t>(stream);
    // the five-point frame is the only one defined
    if (m_alignment != 0)
        sdk_fail("QualityDriver: alignment " + std::to_string(m_alignment) + " is not 0");
    load_attribute_network(stream, context, device, false);
    require_input("img");
    m_pred = bind_required_output("pred");
    compile();
}

std::vector<float> QualityDriver::run(const std::vector<LandmarkInput>& inputs) {
    const size_t n = inputs.size();
    crop_faces_and_run("img", n, m_input_size, Image::BGR, [&](size_t i) {
        // The frame is used as it comes, with no enlargement.
        return FaceCrop{inputs[i].image, align_five_points(inputs[i].map, 0)};
    });
    return value_per_face(*m_pred, n, 2, 1, "pred");
}

std::unique_ptr<QualityDriver> make_quality_driver(InputStream& stream, LoadContext& context,
                                                   const DeviceOption& device) {
    return std::make_unique<QualityDriver>(stream, context, device);
}

}  // namespace sdk
