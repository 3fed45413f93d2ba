/*
 * Predicts facial landmarks, and for one model head pose too, for faces that already have a rough
 * landmark map. Each driver uses that map to place gray crops, fills a batch tensor with them,
 * runs the network once and carries the predicted points back to image coordinates. The link
 * between the two halves is the transform returned when a crop is made: it is kept per face and
 * inverted during decoding. Constructors read their model from a sequential stream, so the order
 * of their reads is the file format and must not be changed.
 */
#include "sdk/landmark/fine_landmark_driver.h"

#include <cmath>
#include <string>

#include "sdk/image/image.h"
#include "sdk/log.h"

namespace sdk {

// The order of each tag list is that of the network's output: entry j names the point held in
// values 2j and 2j+1 of a row. Reordering a list moves points to the wrong tags without any error.
const std::array<uint32_t, 10> fine_nose_tags = {68, 69, 70, 67, 71, 72, 73, 64, 65, 66};
const std::array<uint32_t, 18> fine_mouth_tags = {80, 85, 92, 93, 94, 95, 96, 97, 84,
                                                  81, 83, 86, 87, 88, 89, 90, 91, 82};
const std::array<uint32_t, 17> fine_left_eye_tags = {35, 32, 40, 41, 37, 33, 34, 38, 39,
                                                     0,  5,  6,  7,  1,  2,  3,  4};
const std::array<uint32_t, 17> fine_right_eye_tags = {51, 49, 57, 56, 53, 48, 50, 55, 54,
                                                      17, 23, 22, 21, 16, 20, 19, 18};

namespace {

constexpr const char kWholeFace[] = "lmk/fine_landmark/whole_face";
constexpr const char kComponent[] = "lmk/fine_landmark/component";

// The network gives points as fractions of the crop, so k is the crop side in pixels and brings
// them to the scale of the crop transform. The centre points are added last, once this row's
// points are in the map.
void decode_contour(const engine::HostTensor& pred, size_t row, float k,
                    const AffineTransform& crop, LandmarkMap& map) {
    decode_landmark_row(pred, row, landmark81_tags.data(), landmark81_tags.size(), k, crop, map);
    map.add_center_points();
}

// Uses one crop and one output for the whole contour. The returned maps start out empty, so
// nothing of the input map is carried over; it only places the crop.
class WholeFaceDriver final : public FineLandmarkDriver {
public:
    WholeFaceDriver(std::string kind, InputStream& stream, LoadContext& context,
                    const DeviceOption& device)
        : FineLandmarkDriver(std::move(kind), stream) {
        // The network comes first in the stream, and the three crop settings follow it.
        load_landmark_network(stream, context, device, 0, false, false);
        require_input("data");
        m_pred = bind_required_output("pred");
        compile();
        m_alignment = read_value<int32_t>(stream);
        m_input_size = checked_input_size(read_value<int32_t>(stream), "FineLandmarkDriver");
        m_crop_scale = read_value<float>(stream);
        // no crop exists for another alignment
        if (m_alignment != 0 && m_alignment != 1)
            sdk_fail("FineLandmarkDriver: alignment " + std::to_string(m_alignment) +
                     " is neither 0 nor 1");
    }

    std::vector<LandmarkMap> run(const std::vector<LandmarkInput>& inputs) override {
        std::vector<LandmarkMap> maps(inputs.size());
        std::vector<AffineTransform> crops(inputs.size());
        const std::vector<uint32_t> contour(landmark81_tags.begin(), landmark81_tags.end());
        // The crop transform is stored under the face index, because decode needs its inverse
        // after the batch has run. The tensor position is passed separately as slot.
        auto crop = [&](size_t i, size_t slot) {
            const LandmarkMap& map = inputs[i].map;
            const AffineTransform t = m_alignment == 1
                                              ? align_to_mean_shape(map)
                                              : two_point_box_transform(map, 37, 53, contour);
            // The stored scale is applied about the centre, so it changes how much surrounding
            // area is seen without shifting the face in the crop.
            crops[i] = crop_face_into_batch(*inputs[i].image, scale_about_center(t, m_crop_scale),
                                            m_input_size, Image::GRAY, 1, input("data"), slot, m_crop_buffer);
        };
        auto decode = [&](size_t i, size_t row) {
            decode_contour(*m_pred, row, float(m_input_size), crops[i], maps[i]);
        };
        const size_t side = size_t(m_input_size);
        // The leading 0 is a placeholder that run_faces replaces with the number of faces in the
        // batch.
        run_faces(inputs.size(), false, "data", {0, 1, side, side}, crop, decode);
        return maps;
    }

private:
    int32_t m_alignment = 0;
    int64_t m_input_size = 0;
    float m_crop_scale = 1.f;
    std::shared_ptr<engine::HostTensor> m_pred;
};

constexpr int64_t kComponentSide = 64;

// Ties one facial part to its network input and output, the two landmarks that orient its box, and
// the tags that serve both to bound the box and to decode the output.
struct Component {
    const char* input;
    const char* output;
    uint32_t anchor_a, anchor_b;
    bool mirrored;
    const uint32_t* tags;
    size_t nr_tags;
};
// The position in this table is also the index into m_preds and into the crop list of run. Only
// the right eye is mirrored, which gives the network both eyes facing the same way.
const Component kComponents[] = {
        {"nose-data", "nose-pred", 64, 65, false, fine_nose_tags.data(), fine_nose_tags.size()},
        {"mouth-data", "mouth-pred", 80, 81, false, fine_mouth_tags.data(), fine_mouth_tags.size()},
        {"lefteye-data", "lefteye-pred", 32, 33, false, fine_left_eye_tags.data(),
         fine_left_eye_tags.size()},
        {"righteye-data", "righteye-pred", 48, 49, true, fine_right_eye_tags.data(),
         fine_right_eye_tags.size()},
};

// The component box fills the middle 1/1.3 of the crop.
constexpr AffineTransform kComponentMargin{0.76923084f, 0.f,         0.115384616f,
                                           0.f,         0.76923084f, 0.115384616f};
// Left to right in the unit square.
constexpr AffineTransform kMirror{-1.f, 0.f, 1.f, 0.f, 1.f, 0.f};

// Cuts four small crops per face, one for each entry of kComponents, and feeds them to four inputs
// of a single network.
class ComponentDriver final : public FineLandmarkDriver {
public:
    ComponentDriver(std::string kind, InputStream& stream, LoadContext& context,
                    const DeviceOption& device)
        : FineLandmarkDriver(std::move(kind), stream) {
        load_landmark_network(stream, context, device, 0, false, false);
        for (const Component& c : kComponents) require_input(c.input);
        for (size_t k = 0; k < 4; ++k) m_preds[k] = bind_required_output(kComponents[k].output);
        compile();
    }

    std::vector<LandmarkMap> run(const std::vector<LandmarkInput>& inputs) override {
        std::vector<LandmarkMap> maps;
        // Returning here keeps the inputs from being resized to a batch of zero faces.
        if (inputs.empty()) return maps;
        const size_t n = inputs.size(), side = size_t(kComponentSide);
        // Crops are grouped by component and then by face: with 3 faces, the mouth (k = 1) of face
        // 2 is at 1 * 3 + 2 = 5.
        std::vector<AffineTransform> crops(4 * n);
        for (size_t k = 0; k < 4; ++k) {
            const Component& c = kComponents[k];
            engine::HostTensor& in = input(c.input);
            in.resize({n, 1, side, side});
            const std::vector<uint32_t> tags(c.tags, c.tags + c.nr_tags);
            for (size_t i = 0; i < n; ++i) {
                const AffineTransform t =
                        two_point_box_transform(inputs[i].map, c.anchor_a, c.anchor_b, tags);
                // The margin acts on the unit square, so it has to come after t. Box edges 0 and 1
                // move to about 0.115 and 0.885, which is pixels 7.4 to 56.6 of a 64 pixel crop.
                AffineTransform u = compose_affine(kComponentMargin, t);
                // The mirror turns x into 1 - x. As it is part of the stored transform, the
                // inverse used in decoding also undoes it, and the right eye needs no special case
                // there.
                if (c.mirrored) u = compose_affine(kMirror, u);
                crops[k * n + i] = crop_face_into_batch(*inputs[i].image, u, kComponentSide,
                                                        Image::GRAY, 1, in, i, m_crop_buffer);
            }
        }
        // One run serves all four components, so their inputs must be filled by now. The qualified
        // name is needed because run(inputs) hides the base overload.
        LandmarkDriver::run();
        // Starting from the input map keeps the landmarks that no component predicts; the decoding
        // below overwrites only the tags in the four lists.
        for (const LandmarkInput& face : inputs) maps.push_back(face.map);
        for (size_t k = 0; k < 4; ++k)
            for (size_t i = 0; i < n; ++i)
                decode_landmark_row(*m_preds[k], i, kComponents[k].tags, kComponents[k].nr_tags,
                                    float(kComponentSide), crops[k * n + i], maps[i]);
        // This waits until all four components are decoded, so that the added points go with the
        // new landmarks and not the input ones.
        for (LandmarkMap& m : maps) m.add_center_points();
        return maps;
    }

private:
    std::shared_ptr<engine::HostTensor> m_preds[4];
};

}  // namespace

std::unique_ptr<FineLandmarkDriver> make_fine_landmark_driver(InputStream& stream,
                                                              LoadContext& context,
                                                              const DeviceOption& device) {
    // The kind string is consumed here, which is why the constructors receive it as an argument
    // and start reading at the network. The final return relies on the list given here having just
    // two kinds.
    std::string kind = check_model_kind(stream, "FineLandmarkDriver", {kWholeFace, kComponent});
    if (kind == kWholeFace)
        return std::make_unique<WholeFaceDriver>(std::move(kind), stream, context, device);
    return std::make_unique<ComponentDriver>(std::move(kind), stream, context, device);
}

/* ---------------- pose ---------------- */

PoseLandmarkDriver::PoseLandmarkDriver(InputStream& stream, LoadContext& context,
                                       const DeviceOption& device)
    : LandmarkDriver(stream, "PoseLandmarkDriver", {"lmk/pose_landmark"}) {
    // Here the input size precedes the network in the stream, unlike in WholeFaceDriver.
    m_input_size = checked_input_size(read_value<int32_t>(stream), "PoseLandmarkDriver");
    load_landmark_network(stream, context, device, 0, false, false);
    require_input("img");
    m_pred = bind_required_output("pred");
    m_prob = bind_required_output("prob");
    m_pose = bind_required_output("pose");
    compile();
}

std::vector<PoseLandmarkResult> PoseLandmarkDriver::run(const std::vector<LandmarkInput>& inputs) {
    std::vector<PoseLandmarkResult> results(inputs.size());
    std::vector<AffineTransform> crops(inputs.size());
    auto crop = [&](size_t i, size_t slot) {
        crops[i] = crop_face_into_batch(*inputs[i].image, align_to_mean_shape(inputs[i].map),
                                        m_input_size, Image::GRAY, 1, input("img"), slot, m_crop_buffer);
    };
    auto decode = [&](size_t i, size_t row) {
        PoseLandmarkResult& r = results[i];
        // Asking for row + 1 rows makes output_row fail if the batch dimension of the output is
        // too short for this face.
        r.score = output_row(*m_prob, row, row + 1, 1, "prob")[0];
        const float* pose = output_row(*m_pose, row, row + 1, 2, "pose");
        decode_contour(*m_pred, row, float(m_input_size), crops[i], r.landmarks);
        // Roll does not come from the network: it is the negated angle, in radians, of the crop's
        // x axis in the image. The other two pose values are copied from the output unchanged.
        r.roll = -crop_roll(crops[i]);
        r.pose[0] = pose[0];
        r.pose[1] = pose[1];
    };
    const size_t side = size_t(m_input_size);
    run_faces(inputs.size(), false, "img", {0, 1, side, side}, crop, decode);
    return results;
}

std::unique_ptr<PoseLandmarkDriver> make_pose_landmark_driver(InputStream& stream,
                                                              LoadContext& context,
                                                              const DeviceOption& device) {
    return std::make_unique<PoseLandmarkDriver>(stream, context, device);
}

}  // namespace sdk
