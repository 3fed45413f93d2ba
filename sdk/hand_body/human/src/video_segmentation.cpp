/*
 * Runs a segmentation network over a BGR image and turns its raw planes into box rectangles and an
 * 8-bit label map. The driver hands out pointers into its bound outputs, and the context remembers
 * the pointers and size of its last run, so segmentation has to come before post-processing, which
 * takes only those planes. Post-processing decodes boxes, gives each masked pixel to the box it
 * overlaps best or well enough, counts pixels per box, then clears the labels of poorly filled
 * boxes. The extern-C functions at the end wrap these steps for callers holding an opaque context.
 */
#include "sdk/human/video_segmentation.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/context_maker.h"
#include "sdk/human/instance_boxes.h"
#include "sdk/image/pack.h"
#include "sdk/log.h"

namespace sdk {

HumanVideoSegmentationDriver::HumanVideoSegmentationDriver(InputStream& stream,
                                                           LoadContext& context,
                                                           const DeviceOption& device)
        : ModelDriver(read_string(stream), stream) {
    load(stream, context, device);
    engine::HostTensor& data = input("data");
    // Read before any run: run() asks for the input at the image's own size, so the model's own
    // height and width are kept here.
    m_input_height = int32_t(data.shape(2));
    m_input_width = int32_t(data.shape(3));
    // "pred" is bound as the detect driver binds it, and read by nobody
    for (const char* name : {"pred", "cls", "mask", "ins_offset"}) {
        // A model may lack an output; run() tests each bound member and leaves the matching plane
        // pointer alone when there is none.
        if (!has_output(name)) continue;
        auto out = bind_output(name);
        if (std::string(name) == "cls") m_cls = out;
        if (std::string(name) == "mask") m_mask = out;
        if (std::string(name) == "ins_offset") m_ins_offset = out;
    }
    compile();
}

HumanVideoSegOutput HumanVideoSegmentationDriver::run(const Image& image) {
    uint64_t h = image.height(), w = image.width();
    // The tensor takes the image's size, not the model's. Such a run succeeds at another size, but
    // post_process() then refuses its planes.
    image_to_chw_tensor(image.plane(Image::BGR), input("data", {1, 3, h, w}).batch_view(0), 0,
                        0);
    // Qualified because run(const Image&) hides the base class's run().
    ModelDriver::run();
    uint64_t plane = h * w;
    if (m_mask) {
        require_elements(*m_mask, plane, "the mask output");
        m_planes.mask = m_mask->ptr<float>();
    }
    if (m_cls) {
        require_elements(*m_cls, plane, "the cls output");
        m_planes.cls = m_cls->ptr<float>();
    }
    if (m_ins_offset) {
        // Four planes lie one after the other, one per box edge: a 5 x 6 image needs 120 values.
        // Later code indexes them by width and height alone, so the size is checked here.
        require_elements(*m_ins_offset, 4 * plane, "the ins_offset output");
        m_planes.ins_offset = m_ins_offset->ptr<float>();
    }
    return m_planes;
}

VideoSegPostParams default_video_seg_post_params() {
    // Matched to the fields by position, so reordering the fields of VideoSegPostParams changes
    // the defaults.
    return {0.6f, 0.6f, 0.5f, 0.1f, 500, 0.25f, 4, 0.75f};
}

namespace {

// Label 0 is background and box k is written as k + 1, so an 8-bit label reaches box index 254 at
// most.
constexpr size_t kMaxLabelled = 255;

using instance::ScoredBox;

// The assignment pass over whole rows.
class AssignRows final : public cv::ParallelLoopBody {
public:
    AssignRows(const HumanVideoSegOutput& seg, int32_t W, int32_t H,
               const VideoSegPostParams& p, const std::vector<ScoredBox>& boxes,
               const std::vector<int32_t>& area, cv::Mat& labels, std::atomic<int32_t>* count)
            : m_seg(seg), m_W(W), m_plane(size_t(W) * size_t(H)), m_p(p), m_boxes(boxes),
              m_area(area), m_labels(labels), m_count(count) {}

    // Counts of the sub-range, added to the shared ones once at its end.
    void operator()(const cv::Range& rows) const override {
        // Counting locally spares the threads an atomic operation for every pixel.
        std::vector<int32_t> counts(m_boxes.size(), 0);
        for (int r = rows.start; r < rows.end; ++r) assign_row(r, counts);
        for (size_t k = 0; k < counts.size(); ++k)
            if (counts[k]) m_count[k].fetch_add(counts[k], std::memory_order_relaxed);
    }

private:
    struct PixelBox {
        float x1, y1, x2, y2;
    };

    // Intersection over union of a pixel's own box and box k. Boxes (0,0)-(10,10) and
    // (5,0)-(15,10) share 50 of 100 + 100 - 50, giving 1/3. An index past the end gives 0, which
    // assign_row() needs: its second candidate starts at 1 even when there is a single box.
    float overlap(size_t k, const PixelBox& p) const {
        if (k >= m_boxes.size()) return 0.f;
        const ScoredBox& b = m_boxes[k];
        float iw = std::max(0.f, std::min(p.x2, b.x2) - std::max(p.x1, b.x1));
        float ih = std::max(0.f, std::min(p.y2, b.y2) - std::max(p.y1, b.y1));
        float inter = iw * ih;
        float pixel_area = (p.x2 - p.x1) * (p.y2 - p.y1);
        return inter / (pixel_area + float(m_area[k]) - inter);
    }

    static void assign(uint8_t* row_labels, int col, size_t k, std::vector<int32_t>& counts) {
        // Boxes from index 255 on are counted but leave the pixel at 0.
        if (k < kMaxLabelled) row_labels[col] = uint8_t(k + 1);
        ++counts[k];
    }

    // Tries the two latest candidates before scanning all boxes, as neighbouring pixels mostly
    // share a box. The candidates restart on each row, so the labels do not depend on how OpenCV
    // splits the rows among threads.
    void assign_row(int r, std::vector<int32_t>& counts) const {
        uint8_t* row_labels = m_labels.ptr<uint8_t>(r);
        const float* o = m_seg.ins_offset;
        size_t c = 0, b = 1;
        for (int col = 0; col < m_W; ++col) {
            size_t i = size_t(r) * size_t(m_W) + size_t(col);
            // Written as a negated comparison so that a NaN mask value is skipped too.
            if (!(m_seg.mask[i] > m_p.mask_threshold)) continue;
            // Offsets are relative to the pixel. At column 10, row 5, offsets -3, -2, 4, 6 give
            // the box (7,3)-(14,11).
            PixelBox pb{o[i] + float(col), o[m_plane + i] + float(r),
                        o[2 * m_plane + i] + float(col), o[3 * m_plane + i] + float(r)};
            float oc = overlap(c, pb);
            // An overlap above match_iou is accepted at once, even if another box would overlap
            // more.
            if (oc > m_p.match_iou) {
                assign(row_labels, col, c, counts);
                continue;
            }
            float ob = overlap(b, pb);
            if (ob > m_p.match_iou) {
                assign(row_labels, col, b, counts);
                // The box just matched is tried first at the next pixel.
                std::swap(c, b);
                continue;
            }
            float best = oc;
            size_t best_k = c;
            for (size_t j = 0; j < m_boxes.size(); ++j) {
                if (j == c) continue;
                float v = j == b ? ob : overlap(j, pb);
                if (v > best) {
                    // b receives the previous leader, not always the second best: scores 0.1 for
                    // c, then 0.3 and 0.2, leave b on the old c. This keeps c and b distinct.
                    b = best_k;
                    best = v;
                    best_k = j;
                }
            }
            if (best >= m_p.min_match_iou) assign(row_labels, col, best_k, counts);
            // The candidate moves on even when the overlap was too small to label the pixel.
            c = best_k;
        }
    }

    const HumanVideoSegOutput& m_seg;
    int32_t m_W;
    size_t m_plane;
    const VideoSegPostParams& m_p;
    const std::vector<ScoredBox>& m_boxes;
    const std::vector<int32_t>& m_area;
    // Written without a lock: each thread gets its own range of rows.
    cv::Mat& m_labels;
    std::atomic<int32_t>* m_count;
};

class ClearDropped final : public cv::ParallelLoopBody {
public:
    ClearDropped(cv::Mat& labels, const std::vector<uint8_t>& dropped)
            : m_labels(labels), m_dropped(dropped) {}
    void operator()(const cv::Range& rows) const override {
        for (int r = rows.start; r < rows.end; ++r) {
            // Label v looks up m_dropped[v - 1]. The lookup stays in range because assign() writes
            // no label above the flagged boxes. Surviving labels are not renumbered.
            uint8_t* row = m_labels.ptr<uint8_t>(r);
            for (int c = 0; c < m_labels.cols; ++c)
                if (row[c] >= 1 && m_dropped[row[c] - 1]) row[c] = 0;
        }
    }

private:
    cv::Mat& m_labels;
    const std::vector<uint8_t>& m_dropped;
};

}  // namespace

// The mask and offset planes are indexed by W and H without bounds checks, so the caller must pass
// the size they were made at. Without boxes the result is an all-zero map and no rectangles.
void video_seg_post_process(const HumanVideoSegOutput& seg, int32_t W, int32_t H,
                            const VideoSegPostParams& p, HumanVideoSegInstances& result) {
    // OpenCV's pool brings the process down on counts far above what it runs
    if (p.num_threads > VYN_MAX_CLIENT_COUNT)
        sdk_error(10, "HumanVideoSegmentationContext: num_threads " +
                              std::to_string(p.num_threads) + " is above " +
                              std::to_string(VYN_MAX_CLIENT_COUNT));
    cv::Mat labels = cv::Mat::zeros(H, W, CV_8UC1);
    std::vector<ScoredBox> boxes = instance::decode_grid_boxes(
            seg.ins_offset, seg.cls, W, H, p.nms_threshold, p.score_threshold);
    const size_t n = boxes.size();
    std::vector<int32_t> area(n);
    std::vector<cv::Rect> rects(n);
    for (size_t k = 0; k < n; ++k) {
        const ScoredBox& b = boxes[k];
        area[k] = saturate_to_int((b.x2 - b.x1) * (b.y2 - b.y1));
        rects[k] = cv::Rect(saturate_to_int(b.x1), saturate_to_int(b.y1),
                            saturate_to_int(b.x2 - b.x1), saturate_to_int(b.y2 - b.y1));
    }
    std::unique_ptr<std::atomic<int32_t>[]> count(new std::atomic<int32_t>[n]);
    // A new array of atomics is not sure to start at zero, hence the explicit stores.
    for (size_t k = 0; k < n; ++k) count[k].store(0, std::memory_order_relaxed);
    // OpenCV's thread count is process-wide and its change is not safe
    // against a parallel loop of another caller: post-processes of distinct
    // contexts take turns here
    static std::mutex opencv_threads;
    // Held until the function returns, so both parallel passes run with the thread count set next.
    std::lock_guard<std::mutex> lock(opencv_threads);
    cv::setNumThreads(p.num_threads);
    if (n != 0) {
        // Returns only when all rows are done, so the counts can be read with relaxed loads
        // afterwards.
        cv::parallel_for_(cv::Range(0, H),
                          AssignRows(seg, W, H, p, boxes, area, labels, count.get()));
        std::vector<uint8_t> dropped(std::min(n, kMaxLabelled));
        bool any = false;
        for (size_t k = 0; k < dropped.size(); ++k) {
            int32_t c = count[k].load(std::memory_order_relaxed);
            // Either test drops a box. With a ratio of 0.1 and a minimum of 500, 600 pixels in an
            // area of 4000 stay, 300 in 2000 fail the count and 700 in 8000 fail the ratio.
            dropped[k] = float(c) / float(area[k]) < p.min_fill_ratio || c < p.min_pixels;
            any = any || dropped[k];
        }
        if (any) cv::parallel_for_(cv::Range(0, H), ClearDropped(labels, dropped));
    }
    // Dropped boxes keep their rectangle, so label k + 1 still belongs to rects[k].
    result.rects = std::move(rects);
    result.labels = labels;
}

HumanVideoSegmentationContext::HumanVideoSegmentationContext(FileConfigReader& reader,
                                                             const DeviceOption* option)
        : HumanContext(reader, option, "HumanSegContextV4") {
    m_width = m_driver->input_width();
    m_height = m_driver->input_height();
}

void HumanVideoSegmentationContext::segment(const Image& image, HumanVideoSegOutput& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared first, so that if the run throws, post_process() finds null pointers and refuses
    // planes from an earlier run.
    m_last = {};
    m_last = m_driver->run(image);
    m_last_rows = image.height();
    m_last_cols = image.width();
    out = m_last;
}

void HumanVideoSegmentationContext::post_process(const HumanVideoSegOutput& seg,
                                                 const VideoSegPostParams& params,
                                                 HumanVideoSegInstances& result) {
    // Compares pointers, not contents: a copy of the planes is refused, and so is a run that
    // lacked one of the three outputs.
    bool last = seg.ins_offset && seg.cls && seg.mask && seg.ins_offset == m_last.ins_offset &&
                seg.cls == m_last.cls && seg.mask == m_last.mask;
    if (!last || m_last_rows != uint64_t(m_height) || m_last_cols != uint64_t(m_width))
        sdk_error(10, "HumanVideoSegmentationContext: the planes are not this context's last "
                      "run at its input size");
    video_seg_post_process(seg, int32_t(m_width), int32_t(m_height), params, result);
}

}  // namespace sdk

using HumanVideoSegFamily = sdk::HumanFamily<sdk::HumanVideoSegmentationContext, false>;

int VYN_HUM_make_human_video_segmentation_context_from_file(const char* config_path,
                                                            const DeviceOption* device_option,
                                                            void** result) {
    return sdk::ContextMaker<HumanVideoSegFamily>::from_file(config_path, device_option, result);
}

int VYN_HUM_make_human_video_segmentation_context_from_memory(const void* config_data,
                                                              const DeviceOption* device_option,
                                                              void** result) {
    return sdk::ContextMaker<HumanVideoSegFamily>::from_memory(config_data, device_option,
                                                               result);
}

int VYN_HUM_video_segment(void* ctx, const Image* image, HumanVideoSegOutput* result) {
    return sdk::context_entry<sdk::HumanVideoSegmentationContext>(
            ctx, {{image, "image"}, {result, "result"}},
            [&](sdk::HumanVideoSegmentationContext& c) {
                c.segment(*sdk::image_of(image), *result);
                return int(VYN_STATUS_OK);
            });
}

int VYN_HUM_video_segment_post_process(void* ctx, const HumanVideoSegOutput* seg,
                                       const VideoSegPostParams* params,
                                       HumanVideoSegInstances* result) {
    // params is not among the named pointers because null is a valid value for it and selects the
    // defaults.
    return sdk::context_entry<sdk::HumanVideoSegmentationContext>(
            ctx, {{seg, "seg"}, {result, "result"}}, [&](sdk::HumanVideoSegmentationContext& c) {
                VideoSegPostParams p = params ? *params : sdk::default_video_seg_post_params();
                c.post_process(*seg, p, *result);
                return int(VYN_STATUS_OK);
            });
}
