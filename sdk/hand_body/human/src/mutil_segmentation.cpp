/*
 * Gives each pixel of an image the number of the detected box whose segmentation scores highest
 * there, and adds two whole-image masks. A box network finds the boxes, each usable one is
 * enlarged and segmented, and label_above_best folds the scores into one label plane; two more
 * networks then run on the whole image. The context holds its lock throughout and swaps in the new
 * buffers at the end, so the returned pointers last until the next successful call.
 */
#include "sdk/human/mutil_segmentation.h"

#include <cstring>

#include "sdk/context_maker.h"
#include "sdk/family.h"
#include "sdk/human/common.h"
#include "sdk/image/ops.h"
#include "sdk/image/pack.h"
#include "sdk/log.h"

namespace sdk {

namespace {

// Labels are bytes and 0 stands for no box, so box index 254 gets label 255 and the next would
// wrap round to 0.
constexpr size_t kMaxLabelled = 255;

uint64_t even(uint64_t v) { return (v + 1) / 2 * 2; }

}  // namespace

HumanBoxDriver::HumanBoxDriver(InputStream& stream, LoadContext& context,
                               const DeviceOption& device)
        : ModelDriver(read_string(stream), stream) {
    load(stream, context, device);
    m_pred = bind_output("pred");
    compile();
    engine::HostTensor& data = input("data");
    m_input_height = data.shape(3);
    m_input_width = data.shape(2);
    // The network runs once on zeros here, so the first real image isn't its first run.
    engine::HostTensor& in = input("data", {1, 3, m_input_height, m_input_width});
    std::memset(in.raw_ptr(), 0, in.layout().span().dist_byte());
    ModelDriver::run();
}

// Fits the image to the input, turned according to m_orientation, and maps the boxes found back to
// the unturned image. Orientations 1 and 3 are quarter turns, 2 is a half turn and 0 none.
std::vector<DetectRect> HumanBoxDriver::run(const Image& image) {
    if (m_orientation < 0 || m_orientation > 3) sdk_error(10, "unknown orientation");
    bool quarter = m_orientation == 1 || m_orientation == 3;
    // The image is scaled before it is turned, so quarter turns exchange the target's sides. With
    // an input 640 high and 480 wide, a 1280 by 720 image at orientation 0 scales by 0.5 to 640 by
    // 360.
    uint64_t ht = quarter ? m_input_width : m_input_height;
    uint64_t wt = quarter ? m_input_height : m_input_width;
    uint64_t h = image.height(), w = image.width();
    float sh = float(ht) / float(h), sw = float(wt) / float(w);
    float scale = sh < sw ? sh : sw;
    uint64_t rows = even(uint64_t(scale * float(h))), cols = even(uint64_t(scale * float(w)));
    if (rows == 0 || cols == 0) sdk_error(10, "HumanBoxDriver: the image is too narrow");
    ImageBuffer<uint8_t> bgr(rows, cols, 3, cols * 3);
    image.resize_to_bgr(bgr);
    ImageBuffer<uint8_t> turned = bgr;
    if (quarter) {
        turned = ImageBuffer<uint8_t>(cols, rows, 3, rows * 3);
        rotate_image<uint8_t>(bgr, turned, m_orientation == 3);
    } else if (m_orientation == 2) {
        turned = ImageBuffer<uint8_t>(rows, cols, 3, cols * 3);
        flip_image(bgr, turned, true, true);
    }
    const int64_t R = int64_t(turned.rows), C = int64_t(turned.cols);
    // an even size rounded past an odd input would pad by a negative amount
    if (turned.rows > m_input_height || turned.cols > m_input_width)
        sdk_fail("HumanBoxDriver: the image does not fit the input");
    // Padding goes below and to the right, so box coordinates need no offset on the way back.
    image_to_chw_tensor(turned, input("data", {1, 3, m_input_height, m_input_width}).batch_view(0),
                        m_input_height - turned.rows, m_input_width - turned.cols);
    ModelDriver::run();
    uint64_t count = 0, floats = 0;
    if (!checked_product({m_pred->shape(0), m_pred->shape(1)}, count) ||
        !checked_product({count, 5}, floats))
        sdk_fail("HumanBoxDriver: too many pred rows");
    (void)m_pred->shape(2);
    require_elements(*m_pred, floats, "the pred output");
    m_boxes = instance::merge_box_rows(m_pred->ptr<float>(), 5, count, 0.4f);

    std::vector<DetectRect> rects;
    for (const instance::ScoredBox& b : m_boxes) {
        int64_t l = saturate_to_int(b.x1), t = saturate_to_int(b.y1);
        int64_t r = saturate_to_int(b.x2), btm = saturate_to_int(b.y2);
        int64_t m[4] = {l, t, r, btm};
        // R and C are the turned picture's rows and columns. A mirrored axis swaps its low and
        // high edges so that left stays below right: at orientation 1 with R = 640, the box (10,
        // 20, 50, 100) becomes (540, 10, 620, 50).
        switch (m_orientation) {
            case 1: m[0] = R - btm, m[1] = l, m[2] = R - t, m[3] = r; break;
            case 2: m[0] = C - r, m[1] = R - btm, m[2] = C - l, m[3] = R - t; break;
            case 3: m[0] = t, m[1] = C - r, m[2] = btm, m[3] = C - l; break;
            default: break;
        }
        auto back = [scale](int64_t v) { return saturate_to_int(float(v) / scale); };
        rects.push_back({b.score, m_orientation, back(m[0]), back(m[1]), back(m[2]), back(m[3]),
                         b.angle});
    }
    return rects;
}

// A pixel changes hands only for a score above both 0.5 and the best so far, so on a tie the
// earlier label stays. best and labels are written through their row pointers and must be at least
// as large as plane.
void label_above_best(const ImageBuffer<float>& plane, const ImageBuffer<float>& best,
                      const ImageBuffer<uint8_t>& labels, uint8_t label) {
    for (uint64_t y = 0; y < plane.rows; ++y) {
        const float* v = plane.ptr(y);
        float* b = best.ptr(y);
        uint8_t* l = labels.ptr(y);
        for (uint64_t x = 0; x < plane.cols; ++x)
            if (v[x] > 0.5f && v[x] > b[x]) {
                b[x] = v[x];
                l[x] = label;
            }
    }
}

// The order of the models is fixed: stream 0 is the box network, streams 1 to 3 are the
// segmentation networks in the order of segs, each with its own input size.
MutilSegContext::MutilSegContext(FileConfigReader& reader, const DeviceOption* option) {
    uint64_t count = reader.model_count();
    if (count != 4)
        sdk_error(4, "MutilSegContext unexpected number of models: " + std::to_string(count));
    m_device_option = hold_device_option(option);
    DeviceOption device = m_device_option.value();
    m_boxes = std::make_unique<HumanBoxDriver>(*reader.model_stream(0), *reader.load_context(0, 0),
                                               device);
    std::unique_ptr<HumanSegmentationDriver>* segs[3] = {&m_person, &m_full, &m_inverse};
    const int32_t sizes[3][2] = {{640, 480}, {512, 512}, {1024, 768}};
    for (int i = 1; i <= 3; ++i) {
        auto& d = *segs[i - 1];
        d = std::make_unique<HumanSegmentationDriver>(*reader.model_stream(i),
                                                      *reader.load_context(i, 0), device);
        d->set_input_size(sizes[i - 1][0], sizes[i - 1][1]);
    }
}

MutilSegContext::~MutilSegContext() {
    // model 3's driver first
    m_inverse.reset();
    m_full.reset();
    m_person.reset();
}

const MutilSegResult& MutilSegContext::segment(const Image& image, const float* box_setting) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A null setting keeps the one from an earlier call.
    if (box_setting) m_boxes->set_first(*box_setting);
    const uint64_t h = image.height(), w = image.width();
    // new buffers go in only when the call is through: a failed call leaves
    // the last record's planes alive
    ImageBuffer<uint8_t> labels(h, w, 1, w), full_mask(h, w, 1, w), inverse_mask(h, w, 1, w);
    ImageBuffer<float> best(h, w, 1, w);

    std::vector<DetectRect> boxes = m_boxes->run(image);
    const int64_t ih = int64_t(h), iw = int64_t(w);
    for (size_t k = 0; k < boxes.size() && k < kMaxLabelled; ++k) {
        // A quarter of the size is added on each side, so the region segmented is 1.5 times as
        // wide and tall as the box.
        DetectRect r = enlarge_box(boxes[k], 0.25);
        // a box outside the image labels nothing (segment_box would take a
        // right or bottom of 0 for the image's edge)
        if (r.right <= 0 || r.bottom <= 0 || r.left >= iw || r.top >= ih || r.right <= r.left ||
            r.bottom <= r.top)
            continue;
        // Labels follow the box index, so a skipped box leaves a gap instead of shifting the later
        // numbers.
        label_above_best(m_person->segment_box(image, r), best, labels, uint8_t(k + 1));
    }
    // Right and bottom edges of 0 make segment_box take the whole image.
    DetectRect whole{0.f, 0, 0, 0, 0, 0, 0.f};
    DetectRect whole3 = whole;
    ImageBuffer<float> full = m_full->segment_box(image, whole);
    ImageBuffer<float> inverse = m_inverse->segment_box(image, whole3);
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) {
            // Both tests are strict, so a score of exactly 0.5 gives 0 in either mask; the inverse
            // mask marks the low scores.
            full_mask.ptr(y)[x] = full.ptr(y)[x] > 0.5f ? 1 : 0;
            inverse_mask.ptr(y)[x] = inverse.ptr(y)[x] < 0.5f ? 1 : 0;
        }
    m_labels = labels;
    m_full_mask = full_mask;
    m_inverse_mask = inverse_mask;
    m_result = {h, w, m_labels.pixels(), m_inverse_mask.pixels(), m_full_mask.pixels()};
    return m_result;
}

}  // namespace sdk

namespace {

// Gives ContextMaker the option type and the factory it needs to build this context.
struct MutilSegFamily : sdk::FallbackKeyPack {
    using Option = DeviceOption;
    static std::unique_ptr<sdk::Releasable> make(sdk::FileConfigReader& reader,
                                                 const DeviceOption* option) {
        return std::make_unique<sdk::MutilSegContext>(reader, option);
    }
};

}  // namespace

int VYN_HUM_make_mutil_segmentation_context_from_file(const char* config_path,
                                                      const DeviceOption* device_option,
                                                      void** result) {
    return sdk::ContextMaker<MutilSegFamily>::from_file(config_path, device_option, result);
}

int VYN_HUM_make_mutil_segmentation_context_from_memory(const void* config_data,
                                                        const DeviceOption* device_option,
                                                        void** result) {
    return sdk::ContextMaker<MutilSegFamily>::from_memory(config_data, device_option, result);
}

int VYN_HUM_mutil_segment(void* ctx, const Image* image, const float* box_setting,
                          const MutilSegResult** result) {
    return sdk::context_entry<sdk::MutilSegContext>(
            ctx, {{image, "image"}, {result, "result"}}, [&](sdk::MutilSegContext& c) {
                *result = &c.segment(*sdk::image_of(image), box_setting);
                return int(VYN_STATUS_OK);
            });
}
