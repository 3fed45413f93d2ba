#pragma once
// The hand detector: a context over one of two drivers, the grid detector
// ("hand/detmode": region of interest, long-side resize, orientation, greedy
// suppression with the context's thresholds) and the anchor detector
// ("hand/detmode/retina": top-left letterbox, fixed thresholds, two
// classes). The decoding steps are free functions so tests reach them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/tensor.h"
#include "sdk/context.h"
#include "sdk/model/driver.h"
#include "sdk/model/pack_reader.h"
#include "vynbase_fd.h"

namespace sdk {

class Image;

// The drivers of the hand family bind outputs that a network may lack.
class HandModelDriver : public ModelDriver {
protected:
    using ModelDriver::ModelDriver;
    // The output's host tensor when the network has it, else an empty one
    // (a decoder then fails on its axes).
    std::shared_ptr<engine::HostTensor> bind_output_if_present(const char* name);
};

// One box of a hand driver.
struct HandBox {
    float score = 0.f;
    int32_t orientation = 0;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    std::vector<float> extra;
    int32_t label = 0;
};

class HandDetectorDriver : public HandModelDriver {
public:
    int color_spaces() const override { return m_color_space == 1 ? 1 : 2; }

    // Not reentrant: the context serialises calls.
    virtual std::vector<HandBox> detect(const Image& image) = 0;

    // Stored without a lock: set while the context is made.
    void set_nms_threshold(float v) { m_nms_threshold = v; }
    void set_confidence_threshold(float v) { m_confidence_threshold = v; }
    void set_ready(bool v) { m_ready = v; }
    bool ready() const { return m_ready; }
    // Stored under the settings mutex; any thread.
    void set_roi(int32_t left, int32_t top, int32_t right, int32_t bottom);
    void set_long_side(uint64_t side);
    void set_orientation(int32_t orientation);

protected:
    HandDetectorDriver(std::string kind, InputStream& stream);

    struct Settings {
        int32_t left = 0, top = 0, right = 0, bottom = 0;
        uint64_t long_side = 0;
        int32_t orientation = 0;
    };
    Settings settings() const;

    int32_t m_color_space = 1;
    float m_nms_threshold = 0.1f;
    float m_confidence_threshold = 0.9f;
    bool m_ready = false;

private:
    // Lock order: the context's mutex, then this one; nothing is called
    // while it is held.
    mutable std::mutex m_settings_mutex;
    Settings m_settings;  // guarded by m_settings_mutex
};

// "hand/detmode", "hand/detmode/retina"; another kind fails with Error[5]
// "HandDetectorDriver meets a model that requires " + kind.
std::unique_ptr<HandDetectorDriver> make_hand_detector_driver(InputStream& stream,
                                                              LoadContext& context,
                                                              const DeviceOption& device,
                                                              uint64_t warmup_height,
                                                              uint64_t warmup_width);

namespace hand_detail {

// A grid candidate: (x, y) its top-left corner, width and height.
struct GridBox {
    float score = 0.f;
    float x = 0.f, y = 0.f, w = 0.f, h = 0.f;
    std::vector<float> extra;
};

// The candidates of rows (G1 x G2 cells of k floats, row-major) whose score
// is above the threshold, at stride d.
std::vector<GridBox> grid_candidates(const float* rows, uint64_t g1, uint64_t g2, uint64_t k,
                                     float d, float confidence);
// The (ix + 1)(iy + 1) overlap of two boxes; 0 when they do not meet.
float grid_overlap(const GridBox& a, const GridBox& b);
// The pending-list greedy suppression; the kept boxes, best first.
std::vector<GridBox> suppress_grid(std::vector<GridBox> candidates, float nms,
                                   float confidence);

// An anchor box: integer corners.
struct AnchorBox {
    float score = 0.f;
    int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    int32_t label = 0;
};
// n anchors of cls (2 floats each), anchor and offset (r floats each, r >= 4):
// the boxes scoring above 0.5 and wider and taller than 1 pixel, after the
// descending sort and the suppression above overlap 0.3.
std::vector<AnchorBox> decode_anchors(const float* cls, const float* anchor, const float* offset,
                                      uint64_t n, uint64_t r);

}  // namespace hand_detail

// The "ctx/hand_detector" context; option may be null.
std::unique_ptr<ContextBase> make_hand_detector_context(FileConfigReader& reader,
                                                        const HandDetectorOption* option);

}  // namespace sdk
