#pragma once
// The drivers and contexts over hand rectangles of one image: class scores
// of a gesture network ("hand/gesture"), heat-map key points with sub-cell
// refinement ("hand/keypoint"), and key points of a symmetric crop
// ("hand/keypoint/skele") with the finger-state gesture. All hands of a call
// run as one batch.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/tensor.h"
#include "sdk/context.h"
#include "sdk/hand/hand_detector.h"
#include "sdk/image/landmark.h"
#include "sdk/model/pack_reader.h"
#include "vynbase_fd.h"

namespace sdk {

class Image;

// What the three predict names call.
class HandPredictingContext : public ContextBase {
public:
    // count hands (bounded by the entry); the result belongs to the context.
    virtual const void* predict(const Image& image, const DetectRect* hands, uint64_t count) = 0;
};

// The fields the heat-map drivers share.
class HandHeatmapDriver : public HandModelDriver {
public:
    // 2 when the colour space is 0, else 1.
    int color_spaces() const override { return m_color_space == 0 ? 2 : 1; }
    virtual std::vector<LandmarkMap> predict(const Image& image, const DetectRect* hands,
                                             uint64_t count) = 0;

protected:
    using HandModelDriver::HandModelDriver;
    // Input size S and heat-map size N, checked: 1 <= N <= S.
    void read_sizes(InputStream& stream);
    // The heat maps of count hands: (count, 6 or 21, N, N) floats, else the
    // run fails ("Unsupported Hand Keypoint Model." for another channel count).
    const float* heat_maps(uint64_t count, uint64_t& channels) const;

    std::shared_ptr<engine::HostTensor> m_output;
    int64_t m_input_size = 1;
    int64_t m_map_size = 1;
    int32_t m_color_space = 0;
};

class HandGestureDriver final : public HandModelDriver {
public:
    HandGestureDriver(InputStream& stream, LoadContext& context, const DeviceOption& device,
                      uint64_t warmup_batch);
    int color_spaces() const override { return m_color_space == 1 ? 1 : 2; }
    // K scores per hand.
    std::vector<std::vector<float>> predict(const Image& image, const DetectRect* hands,
                                            uint64_t count);
    int64_t input_height() const { return m_input_size; }
    int64_t input_width() const { return m_input_size; }

private:
    std::shared_ptr<engine::HostTensor> m_pred;
    int32_t m_color_space = 1;
    int64_t m_class_count = 1;
    int64_t m_input_size = 1;
};

class HandKeypointDriver final : public HandHeatmapDriver {
public:
    HandKeypointDriver(InputStream& stream, LoadContext& context, const DeviceOption& device,
                       uint64_t warmup_batch);
    std::vector<LandmarkMap> predict(const Image& image, const DetectRect* hands,
                                     uint64_t count) override;
};

class HandKeypointGestureDriver final : public HandHeatmapDriver {
public:
    HandKeypointGestureDriver(InputStream& stream, LoadContext& context,
                              const DeviceOption& device);
    std::vector<LandmarkMap> predict(const Image& image, const DetectRect* hands,
                                     uint64_t count) override;
};

namespace hand_detail {

// The tag of heat-map channel j of a 6- or 21-channel output.
uint32_t keypoint_tag(uint64_t channels, uint64_t j);

// One heat map of HandKeypointDriver: the first greatest value of its
// rows x cols top-left part (N values a row), refined between cells; the
// point in map cells, or the unrefined negative average.
struct CellPoint {
    float x, y;
    bool found;  // false: X or Y below 0 (negative weights)
};
CellPoint refine_peak(const float* map, uint64_t n, uint64_t rows, uint64_t cols);

// The crop of HandKeypointGestureDriver for a hand in a width x height
// image: clamped, then symmetric about the clamped box's centre.
struct SymmetricCrop {
    double x1, y1, x2, y2;
};
SymmetricCrop symmetric_crop(const DetectRect& hand, uint64_t width, uint64_t height,
                             double aspect);
// The integer nearest to v, halves away from zero.
int64_t nearest_int(double v);

}  // namespace hand_detail

// The contexts; option may be null.
std::unique_ptr<ContextBase> make_hand_gesture_context(FileConfigReader& reader,
                                                       const HandBatchOption* option);
std::unique_ptr<ContextBase> make_hand_keypoint_context(FileConfigReader& reader,
                                                        const HandBatchOption* option);
std::unique_ptr<ContextBase> make_hand_keypoint_gesture_context(FileConfigReader& reader,
                                                                const HandBatchOption* option);

}  // namespace sdk
