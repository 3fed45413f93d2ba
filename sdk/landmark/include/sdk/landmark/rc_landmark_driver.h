#pragma once
// The patch cropper a model stream carries in front of its network (input
// name, side, colour space, alignment), and the rc landmark driver that
// classifies faces by six heads through one.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/landmark/landmark_driver.h"
#include "vynbase_fd.h"

namespace sdk {

// A face for the box crops: three boxes, the one taken chosen by the
// cropper's alignment method (-3 the third, -2 the second, else the first).
struct FaceBoxRecord {
    int32_t orientation = 0;  // 0..3, as box_transform takes it
    IntBox boxes[3] = {};
    const Image* image = nullptr;  // not owned
};

using TensorMap = std::unordered_map<std::string, std::shared_ptr<engine::HostTensor>>;

class PatchCropper {
public:
    // Reads "PC", the input name, i32 side, i32 colour space (0 or 1), i32
    // alignment method (-3..6), f32 crop scale.
    explicit PatchCropper(InputStream& stream);
    virtual ~PatchCropper() = default;
    PatchCropper(const PatchCropper&) = delete;
    PatchCropper& operator=(const PatchCropper&) = delete;

    // One crop per face into the input; transforms, when given, is cleared
    // and receives each face's crop transform (image to crop pixels).
    virtual void crop_landmarks(const std::vector<LandmarkInput>& inputs, const TensorMap& tensors,
                                std::vector<AffineTransform>* transforms) const;
    virtual void crop_boxes(const std::vector<FaceBoxRecord>& inputs, const TensorMap& tensors,
                            std::vector<AffineTransform>* transforms) const;
    // The chosen box cut straight out of the plane and resized; a box wholly
    // outside the image leaves its slot zero.
    virtual void cut_boxes(const std::vector<FaceBoxRecord>& inputs,
                           const TensorMap& tensors) const;
    // 1 gray, 2 BGR.
    virtual int color_spaces() const { return m_color_space == 1 ? 1 : 2; }
    virtual int64_t input_size() const { return m_input_size; }

    const std::string& input_name() const { return m_input_name; }
    int32_t color_space() const { return m_color_space; }
    int32_t alignment_method() const { return m_alignment_method; }
    float crop_scale() const { return m_crop_scale; }

private:
    engine::HostTensor& batch_input(const TensorMap& tensors, size_t n) const;
    const IntBox& chosen_box(const FaceBoxRecord& r) const;
    template <typename Face, typename Transform>
    void crop_all(const std::vector<Face>& inputs, const TensorMap& tensors,
                  std::vector<AffineTransform>* transforms, const Transform& transform) const;

    std::string m_input_name;
    int64_t m_input_size = 0;
    int32_t m_color_space = 1;
    int32_t m_alignment_method = 0;
    float m_crop_scale = 1.f;
};

// "lmk/rc_lmk" and "lmk/rc_sstar_lmk": heads "hair", "beard", "hat",
// "respirator", "glasses", "skin_color" over the cropper's crop.
class RCLandmarkDriver final : public LandmarkDriver {
public:
    RCLandmarkDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);

    int color_spaces() const override { return m_cropper->color_spaces(); }
    std::vector<RCLandmarkResult> run(const std::vector<LandmarkInput>& inputs);

    const PatchCropper& cropper() const { return *m_cropper; }

private:
    std::array<std::shared_ptr<engine::HostTensor>, 6> m_heads;
    int32_t m_reserved = 0;
    std::unique_ptr<PatchCropper> m_cropper;
};

std::unique_ptr<RCLandmarkDriver> make_rc_landmark_driver(InputStream& stream, LoadContext& context,
                                                          const DeviceOption& device);

}  // namespace sdk
