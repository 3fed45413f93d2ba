#pragma once
// Hair segmentation: one matting network on one to four images, the first
// letterboxed into the network's input (turned clockwise when its
// orientation differs), the maps turned and scaled back to the image.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "sdk/human/common.h"
#include "sdk/human/scoped_timer.h"
#include "sdk/image/image.h"
#include "sdk/model/driver.h"

namespace sdk {

// The strategy word the search mode selects once a profile cache is
// installed (global option 8): 1 -> 2, 2 -> 3, 3 -> 6, 4 -> 5, else 1.
uint32_t search_mode_strategy(int mode);

// Sets the execution policy of every MatrixMul and convolution-family node
// reachable from vars, before the graph's first compile. This engine has no
// profiling selection (its selector refuses the profile bit), so a word with
// that bit runs with the heuristic in its place, its other bits kept, after
// one warning line; returns the word applied.
uint32_t apply_algo_strategy(const engine::VarNodeArray& vars, uint32_t strategy);

class HairSegmentationDriver final : public ModelDriver {
public:
    HairSegmentationDriver(InputStream& stream, LoadContext& context, const DeviceOption& device);
    // Takes the load context out of the loaded-model registry.
    ~HairSegmentationDriver() override;
    int color_spaces() const override { return 2; }

    using Outputs = std::map<std::string, const float*>;
    // images holds one image per image input the network has, none null;
    // channels is 1 or 3. Map entries only for the outputs the network has.
    Outputs segment_nchw(const Image* const* images, uint32_t channels, uint64_t& width,
                         uint64_t& height, float angle);
    Outputs segment_nhwc(const Image* const* images, uint32_t channels, uint64_t& width,
                         uint64_t& height, float angle);
    void warmup();
    // How many images a call reads.
    size_t image_count() const;

private:
    struct Letterbox {
        uint64_t H = 0, W = 0, h = 0, w = 0;
        bool same = false, rotated = false, interleaved = false;
        uint64_t new_rows = 0, new_cols = 0, pad_top = 0, pad_left = 0;
    };
    Outputs segment(const Image* const* images, uint32_t channels, uint64_t& width,
                    uint64_t& height, float angle, bool interleaved);
    void fill_letterboxed_input(const char* name, const Image& image, uint64_t planes);
    void restore_output_plane(const char* name, ImageBuffer<float>& buffer);

    int32_t m_dims[3] = {};
    const char* m_main_input = "img";
    std::map<std::string, std::shared_ptr<engine::HostTensor>> m_outputs;
    LoadContext* m_load_context;
    ImageBuffer<float> m_mask, m_hair, m_hole, m_hand, m_depth;
    float m_trimap = 0, m_trimap2 = 0, m_homo[9] = {};
    Letterbox m_box;
};

class HairSegmentationContext final : private ConstructionTimer,
                                      public HumanContext<HairSegmentationDriver> {
public:
    HairSegmentationContext(FileConfigReader& reader, const DeviceOption* option);
    const HairSegResult& segment(const ::Image* const* images, const HairSegParams* params);
    void warmup() { m_driver->warmup(); }

private:
    HairSegResult m_result{};
    std::map<std::string, const float*> m_outputs;
};

}  // namespace sdk
