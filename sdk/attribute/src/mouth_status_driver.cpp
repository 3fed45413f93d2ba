/*
 * Classifies the mouth of each face from a gray 80 x 80 crop. run aligns the face by its
 * landmarks, boxes four mouth points in that aligned frame and crops the box; each output row then
 * supplies four scores and a state. The constructor compiles the network and warms it up with the
 * shape of a one-face batch.
 */
#include <algorithm>

#include "sdk/attribute/attribute_drivers.h"
#include "sdk/image/image.h"
#include "sdk/landmark/landmark_driver.h"
#include "sdk/log.h"

namespace sdk {

namespace {
constexpr size_t kMouthSide = 80;
}  // namespace

MouthStatusDriver::MouthStatusDriver(InputStream& stream, LoadContext& context,
                                     const DeviceOption& device, bool allow_sdk_graph)
    : AttributeDriver(stream, "MouthStatusDriver", {"attr/mouth_status"}) {
    load_attribute_network(stream, context, device, allow_sdk_graph);
    require_input("img");
    m_pred = bind_required_output("pred");
    compile();
    warm_up("img", {1, 1, kMouthSide, kMouthSide});
}

std::vector<MouthStatusResult> MouthStatusDriver::run(const std::vector<LandmarkInput>& inputs) {
    const size_t n = inputs.size();
    crop_faces_and_run("img", n, kMouthSide, Image::GRAY, [&](size_t i) {
        const LandmarkMap& map = inputs[i].map;
        const AffineTransform m = align_three_points(map);
        // The box starts inside out so that the first point sets all four sides, which holds for
        // aligned coordinates between -100 and 100.
        float x0 = 100.f, y0 = 100.f, x1 = -100.f, y1 = -100.f;
        for (uint32_t tag : {66u, 112u, 80u, 81u}) {
            const LandmarkPoint p = map.point(tag);
            const LandmarkPoint q = apply_affine(m, p.x, p.y);
            x0 = std::min(x0, q.x);
            y0 = std::min(y0, q.y);
            x1 = std::max(x1, q.x);
            y1 = std::max(y1, q.y);
        }
        const float w = x1 - x0, h = y1 - y0;
        // a flat box has no crop transform
        if (!(w > 0.f) || !(h > 0.f))
            sdk_error(10,
                      "the mouth box of face " + std::to_string(i) + " has zero width or height");
        // Appends a shift by the box corner and a division by the box size to the alignment, so
        // the box fills the unit square. With x0 = 0.2 and w = 0.5, an aligned x of 0.45 becomes
        // 0.5, the middle of the crop.
        return FaceCrop{inputs[i].image,
                        {m.a / w, m.b / w, (m.tx - x0) / w, m.c / h, m.d / h, (m.ty - y0) / h}};
    });
    // Results are built after the whole batch has run, so one flat mouth box fails the call for
    // all its faces.
    std::vector<MouthStatusResult> out(n);
    for (size_t i = 0; i < n; ++i) {
        const float* row = output_row(*m_pred, i, n, 4, "pred");
        std::copy(row, row + 4, out[i].scores);
        out[i].state = first_max_index(row, 4);
    }
    return out;
}

std::unique_ptr<MouthStatusDriver> make_mouth_status_driver(InputStream& stream,
                                                            LoadContext& context,
                                                            const DeviceOption& device,
                                                            bool allow_sdk_graph) {
    return std::make_unique<MouthStatusDriver>(stream, context, device, allow_sdk_graph);
}

}  // namespace sdk
