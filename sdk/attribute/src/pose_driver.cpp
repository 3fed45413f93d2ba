/*
 * Estimates a roll and two further pose values per face. run crops each face in a frame taken from
 * its landmarks and keeps the crop transforms, because the network sees the face as turned by the
 * crop and the roll has to be corrected for that afterwards.
 */
#include <string>

#include "sdk/attribute/attribute_drivers.h"
#include "sdk/image/image.h"
#include "sdk/landmark/landmark_driver.h"
#include "sdk/log.h"

namespace sdk {

LmkForDet::LmkForDet(InputStream& stream, LoadContext& context, const DeviceOption& device,
                     bool allow_sdk_graph)
    : AttributeDriver(stream, "LmkForDet", {"attr/pose", "attr/pose/2"}) {
    load_attribute_network(stream, context, device, allow_sdk_graph);
    require_input("data");
    m_pred = bind_required_output("pred");
    compile();
    // The second kind stores four more fields behind the network, to be read in this order. The
    // first kind keeps the values the members already have.
    if (kind() == "attr/pose/2") {
        m_color_space = read_value<int32_t>(stream);
        m_alignment = read_value<int32_t>(stream);
        m_crop_scale = read_value<float>(stream);
        m_input_size = checked_input_size(read_value<int32_t>(stream), "LmkForDet");
    }
    // no face frame exists for another alignment
    if (m_alignment < 0 || m_alignment > 1)
        sdk_fail("LmkForDet: alignment " + std::to_string(m_alignment) + " is outside 0..1");
    // Warming up waits until the fields are read, since size and colour space decide its shape;
    // the channel count must agree with the plane chosen in run.
    const size_t s = size_t(m_input_size);
    warm_up("data", {1, m_color_space == 1 ? 1u : 3u, s, s});
}

std::vector<PoseResult> LmkForDet::run(const std::vector<LandmarkInput>& inputs) {
    const size_t n = inputs.size();
    const std::vector<uint32_t> contour(landmark81_tags.begin(), landmark81_tags.end());
    // the plane that matches the channel count: gray for 1, else BGR
    const int plane = m_color_space == 1 ? Image::GRAY : Image::BGR;
    const std::vector<AffineTransform> crops =
            crop_faces_and_run("data", n, m_input_size, plane, [&](size_t i) {
                const LandmarkMap& map = inputs[i].map;
                const AffineTransform frame =
                        m_alignment == 0 ? two_point_box_transform(map, 37, 53, contour)
                                         : align_five_points(map, 0);
                return FaceCrop{inputs[i].image, scale_about_center(frame, m_crop_scale)};
            });
    std::vector<PoseResult> out(n);
    for (size_t i = 0; i < n; ++i) {
        const float* row = output_row(*m_pred, i, n, 3, "pred");
        // The network puts roll last and PoseResult puts it first. A network roll of 0.1 on a crop
        // with a roll of 0.3 gives -0.2.
        out[i] = {row[2] - crop_roll(crops[i]), row[0], row[1]};
    }
    return out;
}

std::unique_ptr<LmkForDet> make_pose_driver(InputStream& stream, LoadContext& context,
                                            const DeviceOption& device, bool allow_sdk_graph) {
    return std::make_unique<LmkForDet>(stream, context, device, allow_sdk_graph);
}

}  // namespace sdk
