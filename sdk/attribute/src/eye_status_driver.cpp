/*
 * Feeds each face to the network as two rows, one per eye, and reads six scores from each. Rows 2
 * i and 2 i + 1 belong to face i in both the "eye" and "face" inputs, so cropping, decoding and
 * results must keep that pairing. run_raw gives 12 floats a face; run splits them by eye and picks
 * the highest score.
 */
#include <algorithm>

#include "sdk/attribute/attribute_drivers.h"
#include "sdk/image/image.h"
#include "sdk/image/pack.h"
#include "sdk/landmark/landmark_driver.h"

namespace sdk {

namespace {
constexpr size_t kEyeSide = 80, kFaceSide = 141;
}  // namespace

EyeStatusDriver::EyeStatusDriver(InputStream& stream, LoadContext& context,
                                 const DeviceOption& device, bool allow_sdk_graph)
    : AttributeDriver(stream, "EyeStatusDriver", {"attr/eye_status"}) {
    load_attribute_network(stream, context, device, allow_sdk_graph);
    require_input("eye");
    require_input("face");
    m_pred = bind_required_output("pred");
    compile();
    // Two rows are the smallest real batch, since a single face already fills two.
    warm_up_inputs({{"eye", {2, 1, kEyeSide, kEyeSide}}, {"face", {2, 1, kFaceSide, kFaceSide}}});
}

std::vector<float> EyeStatusDriver::run_raw(const std::vector<LandmarkInput>& inputs) {
    const size_t n = inputs.size();
    std::vector<float> out;
    if (n == 0) return out;
    engine::HostTensor& eye = input("eye", {2 * n, 1, kEyeSide, kEyeSide});
    engine::HostTensor& face = input("face", {2 * n, 1, kFaceSide, kFaceSide});
    const ImageBuffer<uint8_t>& eye_buf = m_eye_buffer.get(kEyeSide, kEyeSide, 1);
    const ImageBuffer<uint8_t>& face_buf = m_crop_buffer.get(kFaceSide, kFaceSide, 1);
    for (size_t i = 0; i < n; ++i) {
        const LandmarkMap& map = inputs[i].map;
        const Image& image = *inputs[i].image;
        const AffineTransform m = align_three_points(map);
        // the face crop once, written twice
        crop_into_slot(face, 2 * i, image,
                       scaled_to_side(enlarged(m, 0.909090877f, 0.0454545617f), kFaceSide),
                       Image::GRAY, face_buf);
        // Both eye rows need the face beside them. face_buf still holds the warp just made, so
        // this copy must come before the next face is cropped.
        image_to_chw_tensor(face_buf, face.batch_view(int(2 * i + 1)), 0, 0);
        const AffineTransform a = enlarged(m, kEnlarge2Scale, kEnlarge2Offset);
        const LandmarkPoint p36 = map.point(36), p52 = map.point(52);
        crop_into_slot(eye, 2 * i, image,
                       scaled_to_side(crop_transform_at(a, p36.x, p36.y, 0.3125f), kEyeSide),
                       Image::GRAY, eye_buf);
        // The second eye is flipped so that both reach the network in one orientation. The flip
        // sits inside scaled_to_side because it works on unit coordinates.
        crop_into_slot(
                eye, 2 * i + 1, image,
                scaled_to_side(mirrored(crop_transform_at(a, p52.x, p52.y, 0.3125f)), kEyeSide),
                Image::GRAY, eye_buf);
    }
    // Qualified because the run of this class, which takes landmarks, hides the base's run without
    // arguments.
    AttributeDriver::run();
    out.resize(12 * n);
    for (size_t i = 0; i < n; ++i)
        for (size_t k = 0; k < 2; ++k) {
            // For face 1 and its second eye, output row 3 goes to out[18] through out[23].
            const float* row = output_row(*m_pred, 2 * i + k, 2 * n, 6, "pred");
            std::copy(row, row + 6, out.begin() + long(12 * i + 6 * k));
        }
    return out;
}

std::vector<EyeStatusResult> EyeStatusDriver::run(const std::vector<LandmarkInput>& inputs) {
    const std::vector<float> raw = run_raw(inputs);
    std::vector<EyeStatusResult> out(inputs.size());
    for (size_t i = 0; i < out.size(); ++i)
        for (size_t k = 0; k < 2; ++k) {
            const float* scores = &raw[12 * i + 6 * k];
            std::copy(scores, scores + 6, out[i].eye_scores[k]);
            // Equal scores give the lower index, so a row of six equal values yields state 0.
            out[i].eye_state[k] = first_max_index(scores, 6);
        }
    return out;
}

std::unique_ptr<EyeStatusDriver> make_eye_status_driver(InputStream& stream, LoadContext& context,
                                                        const DeviceOption& device,
                                                        bool allow_sdk_graph) {
    return std::make_unique<EyeStatusDriver>(stream, context, device, allow_sdk_graph);
}

}  // namespace sdk
