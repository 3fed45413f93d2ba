#pragma once
// Human skeletons: the keypoint driver (a crop of each person on a
// mean-colour canvas, heat-map peaks biased toward the same person's peaks
// of the previous call, optional depth normalised to a fixed bone length),
// with several network copies on CPU devices of their own that run a
// frame's people at once; and its two contexts, one finding the people with
// the human detect driver, one taking the caller's boxes.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/context.h"
#include "sdk/device_option.h"
#include "sdk/human/human_detect.h"
#include "sdk/image/affine.h"
#include "sdk/image/image.h"
#include "sdk/model/driver.h"
#include "sdk/model/pack_reader.h"

namespace sdk {

// One network copy on its own device; started, then waited for.
class SkeletonNetworkCopy final : public ModelDriver {
public:
    SkeletonNetworkCopy(InputStream& stream, LoadContext& context, const DeviceOption& device,
                        int index, uint64_t input_height, uint64_t input_width);
    int color_spaces() const override { return 2; }
    engine::HostTensor& data() { return input("data"); }
    void start();
    void finish();
    const engine::HostTensor& output() const { return *m_output; }
    const engine::HostTensor* depth() const { return m_depth.get(); }

private:
    std::shared_ptr<engine::HostTensor> m_output, m_depth;
    bool m_running = false;
};

// Where one person's crop lies on the canvas.
struct SkeletonCrop {
    AffineTransform transform;
    uint64_t row_offset = 0, col_offset = 0;
};

class SkeletonDriver final : public ModelDriver {
public:
    // copies 0: one copy on the given device; else that many on dev_id 0 ...
    // copies - 1.
    SkeletonDriver(InputStream& stream, LoadContext& context, const DeviceOption& device,
                   uint64_t copies);
    int color_spaces() const override { return 2; }
    std::vector<SkeletonKeypoints> run(const Image& image, const std::vector<DetectRect>& rects);

    size_t copies() const { return m_copies.size(); }
    const SkeletonNetworkCopy& copy(size_t j) const { return *m_copies[j]; }
    // The crop of person p of the last run.
    const SkeletonCrop& crop(size_t p) const { return m_crops.at(p); }

private:
    struct Person {
        DetectRect rect;
        int32_t peaks[VYN_SKELETON_POINTS][2];
    };

    void prepare(const Image& image, const DetectRect& rect, SkeletonNetworkCopy& copy,
                 SkeletonCrop& crop);
    SkeletonKeypoints decode(const DetectRect& rect, const SkeletonCrop& crop,
                             SkeletonNetworkCopy& copy, Person& person);

    int32_t m_extra_channels = 0, m_gray_input = 0, m_input_height = 0, m_input_width = 0;
    ImageBuffer<uint8_t> m_template;
    std::vector<DeviceOptionHolder> m_copy_devices;
    std::vector<std::unique_ptr<SkeletonNetworkCopy>> m_copies;
    std::vector<SkeletonCrop> m_crops;
    std::vector<Person> m_previous;
};

// Both skeleton contexts: the detect driver when has_detector (model 0), the
// keypoint driver of the last model.
class SkeletonContextBase : public ContextBase {
public:
    const char* describe() override { return ""; }
    int color_spaces() override { return 2; }
    SkeletonDriver& skeleton() { return *m_skeleton; }

protected:
    SkeletonContextBase(FileConfigReader& reader, const SkeletonDeviceOption* option,
                        bool has_detector);
    // Runs the keypoint driver under the caller's lock; one record per rect.
    const ResultList& run(const Image& image, const std::vector<DetectRect>& rects);

    std::unique_ptr<HumanDetectDriver> m_detector;
    std::unique_ptr<SkeletonDriver> m_skeleton;
    DeviceOptionHolder m_device_option{true};
    std::vector<SkeletonRecord> m_records;
    ResultList m_list{};
    std::mutex m_mutex;  // held for a whole call
};

class HumanSkeletonContext final : public SkeletonContextBase {
public:
    HumanSkeletonContext(FileConfigReader& reader, const SkeletonDeviceOption* option);
    const ResultList& skeleton(const Image& image, const SkeletonDetectOptions* options);
};

class HumanSkeletonDetectContext final : public SkeletonContextBase {
public:
    HumanSkeletonDetectContext(FileConfigReader& reader, const SkeletonDeviceOption* option);
    // Error[10] "Invalid rect" before the lock for a rect of zero width or
    // height.
    const ResultList& detect(const Image& image, const HumanBoxList& rects, int32_t orientation);
};

}  // namespace sdk
