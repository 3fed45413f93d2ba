#pragma once
// The human contexts of one network and one entry: tarvo (a depth face
// score), Ctupper (the gray picture's raw output), inpainting (two float
// pictures) and segmentation v2 (colour, depth and infrared inputs).
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "sdk/human/common.h"
#include "sdk/image/image.h"
#include "sdk/model/driver.h"

namespace sdk {

class TarvoClassifierDriver final : public ModelDriver {
public:
    TarvoClassifierDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    int color_spaces() const override { return 2; }
    // {first "clsfy" value, 0}, as two 32-bit words.
    TarvoScore classify(const Image& image, const int32_t face_rect[4]);

private:
    std::shared_ptr<engine::HostTensor> m_clsfy;
};

class TarvoContext final : public HumanContext<TarvoClassifierDriver> {
public:
    TarvoContext(FileConfigReader& reader, const DeviceOption* option);
    TarvoScore detect(const Image& image, const int32_t face_rect[4]);
};

// The byte the tarvo driver feeds for a depth sample, given the image's
// mean and deviation (all f32): NaN 0, clamped to 0..255, truncated.
uint8_t tarvo_byte(uint16_t v, float mean, float deviation);

class HumanCtupperDriver final : public ModelDriver {
public:
    HumanCtupperDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    int color_spaces() const override { return 2; }
    const float* predict(const Image& image, uint64_t& dim0, uint64_t& dim1);

private:
    std::shared_ptr<engine::HostTensor> m_pred;
};

class HumanCtupperContext final : public HumanContext<HumanCtupperDriver> {
public:
    HumanCtupperContext(FileConfigReader& reader, const DeviceOption* option);
    void predict(const Image& image, HumanCtupperResult& out);

private:
    HumanCtupperResult m_result{};
};

class HumanInpaintingDriver final : public ModelDriver {
public:
    HumanInpaintingDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    int color_spaces() const override { return 2; }
    const float* inpaint(const Image& image, const Image& mask);

private:
    // The image's f32c3 plane for the input as loaded; Error[10] when the
    // input holds fewer floats than the plane.
    const ImageBuffer<float>& f32c3_for_input(const char* name, const Image& image);
    // The plane into the front of the input.
    void feed_f32c3_input(const char* name, const ImageBuffer<float>& plane);

    std::shared_ptr<engine::HostTensor> m_mask;
};

class HumanInpaintingContext final : public HumanContext<HumanInpaintingDriver> {
public:
    HumanInpaintingContext(FileConfigReader& reader, const DeviceOption* option);
    const HumanInpaintingResult& inpaint(const Image& image, const Image& mask);

private:
    HumanInpaintingResult m_result{};
};

class HumanSegmentationV2Driver final : public ModelDriver {
public:
    enum : uint8_t { kColour = 1, kDepth = 2, kInfrared = 4 };
    HumanSegmentationV2Driver(InputStream& stream, LoadContext& context,
                              const DeviceOption& device);
    const std::string& name() const override { return m_name; }
    int color_spaces() const override { return 2; }
    // The network's inputs as bits.
    uint8_t input_mask() const { return m_input_mask; }
    // Feeds the images whose bit is set in both masks (each present), runs,
    // and lists the planes slot by slot.
    std::vector<SegPlane> run(const Image* const* images, uint64_t mask);

private:
    std::string m_name;
    uint8_t m_input_mask = 0;
    std::map<int32_t, std::shared_ptr<engine::HostTensor>> m_slots;
    const float* m_slot_data[3] = {};
};

class HumanSegmentationV2Context final : public HumanContext<HumanSegmentationV2Driver> {
public:
    HumanSegmentationV2Context(FileConfigReader& reader, const DeviceOption* option);
    // Status 3 (logged) when a requested image is null, 2 when it is not an
    // image.
    int segment(const ::Image* const* handles, uint64_t mask, const ResultList*& out);

private:
    std::vector<SegPlane> m_planes;
    ResultList m_list{};
};

// 255 / 4095: the depth plane's 12-bit range onto bytes.
constexpr float kDepthToByte = 0.062271062f;

}  // namespace sdk
