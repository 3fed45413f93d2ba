/*
 * Cuts faces into a network's input as its model file describes, and classifies several attributes
 * of each face from the result. PatchCropper reads its settings from the stream and later finds
 * the input tensor by name, resizes it and fills one slot per face. RCLandmarkDriver owns such a
 * cropper, runs the network on the batch and stores the best class and raw values of each head in
 * a fixed-size record. The cropper's settings come before the network in the stream, so it must be
 * built first.
 */
#include "sdk/landmark/rc_landmark_driver.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "sdk/image/image.h"
#include "sdk/image/ops.h"
#include "sdk/image/pack.h"
#include "sdk/log.h"

namespace sdk {

namespace {

uint64_t channels_of(int32_t color_space) {
    return color_space == 0 ? 3 : 1;
}

// Covers methods 0 to 6 only. The negative methods that PatchCropper also accepts select a face
// box instead, and reach the failing default if they are used with landmarks.
AffineTransform landmark_alignment(const LandmarkMap& map, int32_t method) {
    switch (method) {
        case 0: return align_five_points(map, 1);
        case 1: return align_two_points(map);
        case 2: return align_three_points(map);
        case 3: return align_to_mean_shape(map);
        case 4:
            return two_point_box_transform(
                    map, 37, 53,
                    std::vector<uint32_t>(landmark81_tags.begin(), landmark81_tags.end()));
        case 5: return landmark_box_transform(map, true, false);
        case 6: return align_five_points(map, 0);
        default: sdk_fail("Unexpected alignment method [" + std::to_string(method) + "]");
    }
}

}  // namespace

PatchCropper::PatchCropper(InputStream& stream) {
    // The marker string is checked before anything else is read, so a stream at the wrong position
    // fails here and not on some odd setting later.
    if (read_string(stream) != "PC")
        sdk_error(6,
                  "The magic number for patch cropper is not correct. Please ensure the file "
                  "is intact.");
    m_input_name = read_string(stream);
    m_input_size = checked_input_size(read_value<int32_t>(stream), "PatchCropper");
    m_color_space = read_value<int32_t>(stream);
    // The cast lets one comparison reject negative values as well: -1 becomes 4294967295, which is
    // above 1.
    if (uint32_t(m_color_space) > 1)
        sdk_fail("The color space [" + std::to_string(m_color_space) + "] is not valid.");
    m_alignment_method = read_value<int32_t>(stream);
    // Values -3 to -1 choose one of the boxes of a face record, and 0 to 6 choose a landmark
    // alignment.
    if (m_alignment_method < -3 || m_alignment_method > 6)
        sdk_fail("The alignment method [" + std::to_string(m_alignment_method) + "] is not valid.");
    m_crop_scale = read_value<float>(stream);
}

// Sets the input to n faces and returns the tensor held in the map, so it must be called before
// any slot is written. The method can be const because the tensor belongs to the network, not to
// the cropper.
engine::HostTensor& PatchCropper::batch_input(const TensorMap& tensors, size_t n) const {
    auto it = tensors.find(m_input_name);
    if (it == tensors.end()) sdk_fail("The network has no input node named [" + m_input_name + "]");
    const size_t side = size_t(m_input_size);
    it->second->resize({n, size_t(channels_of(m_color_space)), side, side});
    return *it->second;
}

// Methods other than -3 and -2 use the first box, the landmark methods included.
const IntBox& PatchCropper::chosen_box(const FaceBoxRecord& r) const {
    if (m_alignment_method == -3) return r.boxes[2];
    if (m_alignment_method == -2) return r.boxes[1];
    return r.boxes[0];
}

// Shared loop for landmark and box input; the transform argument turns one face into its image to
// unit square transform. The list of transforms is optional and, when given, ends up in the order
// of the faces. Empty input leaves both the tensor and the list as they were.
template <typename Face, typename Transform>
void PatchCropper::crop_all(const std::vector<Face>& inputs, const TensorMap& tensors,
                            std::vector<AffineTransform>* transforms,
                            const Transform& transform) const {
    if (inputs.empty()) return;
    if (transforms) transforms->clear();
    engine::HostTensor& in = batch_input(tensors, inputs.size());
    // a const cropper may serve several callers: the buffer is the call's
    CropBuffer buffer;
    for (size_t i = 0; i < inputs.size(); ++i) {
        // The scale applies to both kinds of input, about the centre of the crop.
        const AffineTransform u = scale_about_center(transform(inputs[i]), m_crop_scale);
        const AffineTransform t =
                crop_face_into_batch(*inputs[i].image, u, m_input_size, m_color_space,
                                     channels_of(m_color_space), in, i, buffer);
        if (transforms) transforms->push_back(t);
    }
}

void PatchCropper::crop_landmarks(const std::vector<LandmarkInput>& inputs,
                                  const TensorMap& tensors,
                                  std::vector<AffineTransform>* transforms) const {
    crop_all(inputs, tensors, transforms, [this](const LandmarkInput& face) {
        return landmark_alignment(face.map, m_alignment_method);
    });
}

void PatchCropper::crop_boxes(const std::vector<FaceBoxRecord>& inputs, const TensorMap& tensors,
                              std::vector<AffineTransform>* transforms) const {
    crop_all(inputs, tensors, transforms, [this](const FaceBoxRecord& face) {
        const IntBox& b = chosen_box(face);
        return box_transform(b.left, b.top, b.right, b.bottom, face.orientation);
    });
}

// Cuts the chosen box straight from the image and stretches it to the input size, so a box of 50
// by 100 loses its proportions. Orientation and crop scale play no part here, and no transform is
// reported.
void PatchCropper::cut_boxes(const std::vector<FaceBoxRecord>& inputs,
                             const TensorMap& tensors) const {
    if (inputs.empty()) return;
    engine::HostTensor& in = batch_input(tensors, inputs.size());
    const uint64_t side = uint64_t(m_input_size), channels = channels_of(m_color_space);
    for (size_t i = 0; i < inputs.size(); ++i) {
        const Image& image = *inputs[i].image;
        const IntBox& b = chosen_box(inputs[i]);
        // Clipping to the image keeps the region below inside the plane. A box from -10 to 50 in
        // an image 40 wide is cut to 0 to 40.
        const int64_t top = std::max<int64_t>(b.top, 0), left = std::max<int64_t>(b.left, 0);
        const int64_t bottom = std::min<int64_t>(b.bottom, int64_t(image.height()));
        const int64_t right = std::min<int64_t>(b.right, int64_t(image.width()));
        const engine::HostTensor slot = in.batch_view(int(i));
        // The slot is cleared rather than skipped, so the network does not read whatever the
        // tensor held there before. This test also keeps the unsigned sizes below from wrapping
        // around.
        if (bottom <= top || right <= left) {
            // nothing of the box lies in the image
            std::memset(slot.raw_ptr(), 0, slot.layout().span().dist_byte());
            continue;
        }
        // The region is given as top, height, left, width, in that order.
        const ImageBuffer<uint8_t> view = image.plane(m_color_space)
                                                  .roi(uint64_t(top), uint64_t(bottom - top),
                                                       uint64_t(left), uint64_t(right - left));
        ImageBuffer<uint8_t> patch(side, side, channels, side * channels);
        resize_image(view, patch, 1);
        image_to_chw_tensor(patch, slot, 0, 0);
    }
}

/* ---------------- rc ---------------- */

namespace {

// Describes one classifier output and where it goes in the result record. The class index takes 4
// bytes at class_offset, and one float per class follows directly after it.
struct RcHead {
    const char* output;
    size_t classes;
    size_t class_offset;  // of the head's class in the record; its values follow
};
// The order matches m_heads. The class counts must fit the arrays in RCLandmarkResult, because run
// copies that many floats without looking at the field's size.
constexpr RcHead kRcHeads[] = {
        {"hair", 5, offsetof(RCLandmarkResult, hair_class)},
        {"beard", 4, offsetof(RCLandmarkResult, beard_class)},
        {"hat", 9, offsetof(RCLandmarkResult, hat_class)},
        {"respirator", 7, offsetof(RCLandmarkResult, respirator_class)},
        {"glasses", 5, offsetof(RCLandmarkResult, glasses_class)},
        {"skin_color", 4, offsetof(RCLandmarkResult, skin_color_class)},
};
static_assert(sizeof(RCLandmarkResult) == 256, "clients read the record directly");

}  // namespace

RCLandmarkDriver::RCLandmarkDriver(InputStream& stream, LoadContext& context,
                                   const DeviceOption& device)
    : LandmarkDriver(stream, "RCLandmarkDriver", {"lmk/rc_lmk", "lmk/rc_sstar_lmk"}) {
    // The stream holds the cropper, the operator flag, one more integer and then the network, and
    // each read depends on the one before it having taken the right number of bytes.
    m_cropper = std::make_unique<PatchCropper>(stream);
    const bool use_sdk_operators = read_value<int32_t>(stream) != 0;
    m_reserved = read_value<int32_t>(stream);
    load_landmark_network(stream, context, device, 0, use_sdk_operators, false);
    // the cropper fills this input on every run
    if (!network().tensor_map.count(m_cropper->input_name()))
        sdk_fail("The network has no input node named [" + m_cropper->input_name() + "]");
    // Each head is required, so a model that lacks one fails while loading and not at the first
    // run.
    for (size_t k = 0; k < m_heads.size(); ++k)
        m_heads[k] = bind_required_output(kRcHeads[k].output);
    compile();
}

std::vector<RCLandmarkResult> RCLandmarkDriver::run(const std::vector<LandmarkInput>& inputs) {
    std::vector<RCLandmarkResult> results;
    if (inputs.empty()) return results;
    std::vector<AffineTransform> transforms;
    m_cropper->crop_landmarks(inputs, network().tensor_map, &transforms);
    LandmarkDriver::run();
    const size_t n = inputs.size();
    // Checks the shape of each head for the whole batch before any record is made, so a bad output
    // fails at once. The returned pointers are not needed yet.
    for (size_t k = 0; k < m_heads.size(); ++k)
        (void)output_row(*m_heads[k], 0, n, kRcHeads[k].classes, kRcHeads[k].output);
    results.assign(n, RCLandmarkResult{});
    for (size_t i = 0; i < n; ++i) {
        // Fields are reached by byte offset so that one loop can serve all heads, which is why the
        // table takes its offsets from the struct itself.
        auto* record = reinterpret_cast<unsigned char*>(&results[i]);
        for (size_t k = 0; k < m_heads.size(); ++k) {
            const RcHead& h = kRcHeads[k];
            const float* row = output_row(*m_heads[k], i, n, h.classes, h.output);
            uint32_t best = 0;
            // The comparison is strict, so the lowest index wins a tie: values 0.1, 0.7, 0.7, 0.0,
            // 0.2 give class 1.
            for (size_t c = 1; c < h.classes; ++c)
                if (row[c] > row[best]) best = uint32_t(c);
            std::memcpy(record + h.class_offset, &best, sizeof best);
            // The values start 4 bytes behind the class index; for glasses that is five floats,
            // filling bytes 4 to 23 counted from the class field. They are stored just as the
            // network gave them.
            std::memcpy(record + h.class_offset + 4, row, h.classes * sizeof(float));
        }
    }
    return results;
}

std::unique_ptr<RCLandmarkDriver> make_rc_landmark_driver(InputStream& stream, LoadContext& context,
                                                          const DeviceOption& device) {
    return std::make_unique<RCLandmarkDriver>(stream, context, device);
}

}  // namespace sdk
