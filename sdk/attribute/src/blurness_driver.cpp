/*
 * Scores one float a face from crops framed either by landmarks or by a rectangle. run and
 * run_rects differ only in the frame they hand to run_frames, which crops, runs the batch and
 * reads "pred". Settings read from the stream at construction then steer the crops.
 */
#include <string>

#include "sdk/attribute/attribute_drivers.h"
#include "sdk/image/image.h"
#include "sdk/landmark/landmark_driver.h"
#include "sdk/log.h"

namespace sdk {

BlurnessDriver::BlurnessDriver(InputStream& stream, LoadContext& context,
                               const DeviceOption& device, bool allow_sdk_graph)
    : AttributeDriver(stream, "BlurnessDriver",
                      {"attr/blurness", "attr/blurness/2", "attr/blurness/3", "attr/blurness/4"}) {
    load_attribute_network(stream, context, device, allow_sdk_graph);
    require_input("data");
    m_pred = bind_required_output("pred");
    compile();
    // These reads follow the network load and keep their order, since all draw on one stream. The
    // plain kind reads nothing more, "/2" only the side, "/3" and "/4" also alignment and colour
    // space.
    if (kind() != "attr/blurness")
        m_input_size = checked_input_size(read_value<int32_t>(stream), "BlurnessDriver");
    if (kind() == "attr/blurness/3" || kind() == "attr/blurness/4") {
        m_alignment = read_value<int32_t>(stream);
        m_color_space = read_value<int32_t>(stream);
    }
    // no face frame exists for another alignment
    if (m_alignment < 0 || m_alignment > 2)
        sdk_fail("BlurnessDriver: alignment " + std::to_string(m_alignment) + " is outside 0..2");
    const size_t s = size_t(m_input_size);
    warm_up("data", {1, color_space_channels(plane()), s, s});
}

// Every value but 0 means gray, so the colour space needs no range check.
int BlurnessDriver::plane() const {
    return m_color_space == 0 ? Image::BGR : Image::GRAY;
}

std::vector<float> BlurnessDriver::run_frames(size_t n,
                                              const std::function<FaceCrop(size_t)>& face) {
    crop_faces_and_run("data", n, m_input_size, plane(), face);
    return value_per_face(*m_pred, n, 1, 0, "pred");
}

std::vector<float> BlurnessDriver::run(const std::vector<LandmarkInput>& inputs) {
    const std::vector<uint32_t> contour(landmark81_tags.begin(), landmark81_tags.end());
    return run_frames(inputs.size(), [&](size_t i) {
        const LandmarkMap& map = inputs[i].map;
        // The last branch can only be alignment 2, as the constructor refuses others. Its factor
        // keeps the centre, 0.5 x 1.81818 - 0.40909 = 0.5, and shows the middle 0.55 of the
        // five-point frame.
        const AffineTransform frame =
                m_alignment == 0 ? landmark_box_transform(map, true, false)
                : m_alignment == 1
                        ? two_point_box_transform(map, 37, 53, contour)
                        : enlarged(align_five_points(map, 1), 1.81818175f, -0.409090877f);
        return FaceCrop{inputs[i].image, frame};
    });
}

// The alignment plays no part here; side and colour plane still apply.
std::vector<float> BlurnessDriver::run_rects(const std::vector<RectInput>& inputs) {
    return run_frames(inputs.size(), [&](size_t i) {
        return FaceCrop{inputs[i].image, rect_transform(inputs[i].rect)};
    });
}

std::unique_ptr<BlurnessDriver> make_blurness_driver(InputStream& stream, LoadContext& context,
                                                     const DeviceOption& device,
                                                     bool allow_sdk_graph) {
    return std::make_unique<BlurnessDriver>(stream, context, device, allow_sdk_graph);
}

}  // namespace sdk
