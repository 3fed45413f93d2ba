#pragma once
// Human video segmentation: the network's raw planes at the frame's size,
// and the post-process that turns them into instance rectangles and an
// 8-bit label image on OpenCV's parallel loop.
#include <cstdint>
#include <memory>

#include "sdk/human/common.h"
#include "sdk/image/image.h"
#include "sdk/model/driver.h"

namespace sdk {

class HumanVideoSegmentationDriver final : public ModelDriver {
public:
    HumanVideoSegmentationDriver(InputStream& stream, LoadContext& context,
                                 const DeviceOption& device);
    int color_spaces() const override { return 2; }
    // "data" (1, 3, h, w) from the BGR plane; the planes of the outputs the
    // network has (the others keep their last pointer, initially null), each
    // checked to hold h x w values (four planes of them for ins_offset).
    HumanVideoSegOutput run(const Image& image);
    int32_t input_height() const { return m_input_height; }
    int32_t input_width() const { return m_input_width; }

private:
    int32_t m_input_height = 0, m_input_width = 0;
    std::shared_ptr<engine::HostTensor> m_mask, m_cls, m_ins_offset;
    HumanVideoSegOutput m_planes{};
};

// Post-process settings without a record.
VideoSegPostParams default_video_seg_post_params();

// The post-process over W x H planes. Every row starts the cached instances
// anew (the loop's sub-ranges are whole rows), so the labels do not depend
// on the thread count. Only the first 255 instances are labelled. A
// num_threads above VYN_MAX_CLIENT_COUNT gives Error[10], result untouched.
void video_seg_post_process(const HumanVideoSegOutput& seg, int32_t W, int32_t H,
                            const VideoSegPostParams& params, HumanVideoSegInstances& result);

class HumanVideoSegmentationContext final : public HumanContext<HumanVideoSegmentationDriver> {
public:
    HumanVideoSegmentationContext(FileConfigReader& reader, const DeviceOption* option);
    const char* describe() override { return "HumanVideoSegmentationContext"; }
    void segment(const Image& image, HumanVideoSegOutput& out);
    // Takes no context lock (the caller keeps it apart from segment; distinct
    // contexts take turns on OpenCV's thread count): seg must be
    // the last run's planes, made at W x H, else Error[10].
    void post_process(const HumanVideoSegOutput& seg, const VideoSegPostParams& params,
                      HumanVideoSegInstances& result);

private:
    int64_t m_width = 0, m_height = 0;
    HumanVideoSegOutput m_last{};
    uint64_t m_last_rows = 0, m_last_cols = 0;
};

}  // namespace sdk
