/*
 * Produces a float matte for a person from a BGR image and a gray guide image of the same scene,
 * and exposes it through C entry points. An entry point resolves the context, which locks its
 * mutex and hands both images to the driver. The driver picks a network size, packs the two images
 * into one input tensor, runs the model and brings the prediction back to the source size. The
 * caller receives row pointers into buffers held by the driver and context, so a later call on the
 * same context replaces the earlier result.
 */
#include "sdk/human/fine_segmentation.h"

#include "sdk/context_maker.h"
#include "sdk/family.h"
#include "sdk/human/common.h"
#include "sdk/image/ops.h"
#include "sdk/image/pack.h"
#include "sdk/log.h"

namespace sdk {

namespace {

constexpr uint64_t kShortSide = 960;

// Integer division drops the remainder, so adding multiple - 1 first lifts any partial step: 1706
// with a multiple of 32 gives 1737 / 32 = 54, then 1728. An exact multiple is unchanged, and
// multiple must not be zero.
uint64_t round_up(uint64_t v, uint64_t multiple) { return (v + multiple - 1) / multiple * multiple; }

}  // namespace

HumanFineSegmentationDriver::HumanFineSegmentationDriver(InputStream& stream,
                                                         LoadContext& context,
                                                         const DeviceOption& device)
        : ModelDriver(stream, "HumanSegmentationDriver", {"humanfineseg"}) {
    load(stream, context, device);
    require_input("data");
    m_pred = bind_required_output("pred");
    compile();
}

std::vector<const float*> HumanFineSegmentationDriver::segment(const Image& bgr_image,
                                                              const Image& gray_image) {
    uint64_t h = bgr_image.height(), w = bgr_image.width();
    ImageBuffer<uint8_t> bgr, gray;
    // Square images go in at their own size, with no resampling on the way in or out.
    if (h == w) {
        m_rows = m_cols = h;
        bgr = ImageBuffer<uint8_t>(h, h, 3, h * 3);
        gray = ImageBuffer<uint8_t>(h, h, 1, h);
        bgr_image.copy_to(Image::BGR, bgr);
        gray_image.copy_to(Image::GRAY, gray);
    } else {
        // The shorter side becomes 960 and the other follows the ratio before rounding up: 1080
        // rows by 1920 columns gives 0.5625, so 960 by 1706.
        float ratio = float(h) / float(w);
        uint64_t rows = kShortSide, cols = kShortSide;
        if (ratio <= 1) {
            cols = uint64_t(float(kShortSide) / ratio);
        } else {
            rows = uint64_t(ratio * float(kShortSide));
        }
        rows = round_up(rows, m_row_multiple);
        cols = round_up(cols, m_col_multiple);
        // the long side follows the aspect ratio: refused before it sizes anything
        check_scaled_size("HumanFineSegmentationDriver", h, w, rows, cols);
        m_rows = rows;
        m_cols = cols;
        bgr = ImageBuffer<uint8_t>(m_rows, m_cols, 3, m_cols * 3);
        gray = ImageBuffer<uint8_t>(m_rows, m_cols, 1, m_cols);
        resize_image<uint8_t>(bgr_image.plane(Image::BGR), bgr, kArea);
        resize_image<uint8_t>(gray_image.plane(Image::GRAY), gray, kNearest);
        uint8_t* g = gray.pixels();
        // Reduces the guide to three levels: 0 and 255 stay, and everything between becomes 128.
        for (uint64_t i = 0; i < m_rows * m_cols; ++i)
            if (g[i] != 0 && g[i] != 255) g[i] = 128;
    }
    merge_image_to_tensor(bgr, gray, input("data", {1, m_channels, m_rows, m_cols}).batch_view(0),
                          0, 0);
    run();
    // The wrap below reads rows * cols floats straight from the output memory, so the element
    // count has to be confirmed first.
    require_elements(*m_pred, m_rows * m_cols, "the pred output");
    auto view = ImageBuffer<float>::wrap(m_pred->ptr<float>(), m_rows, m_cols, 1);
    if (h == w) {
        m_matte = view;
    } else {
        m_matte = ImageBuffer<float>(h, w, 1, w);
        resize_image<float>(view, m_matte, kCubic);
    }
    std::vector<const float*> rows(h);
    // Rows are packed w floats apart, and the pointers stay tied to m_matte's storage.
    for (uint64_t i = 0; i < h; ++i) rows[i] = m_matte.pixels() + i * w;
    return rows;
}

HumanFineSegmentationContext::HumanFineSegmentationContext(FileConfigReader& reader,
                                                           const DeviceOption* option) {
    m_device_option = hold_device_option(option);
    m_driver = make_model_driver<HumanFineSegmentationDriver>(reader, m_device_option);
}

const HumanFineSegResult& HumanFineSegmentationContext::segment(const Image& bgr_image,
                                                                const Image& gray_image) {
    // Driver buffers, m_rows and m_result are all rewritten per call, so concurrent calls take
    // turns here.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rows = m_driver->segment(bgr_image, gray_image);
    // Takes the address of m_rows' storage, so it must follow the assignment above.
    m_result = {bgr_image.height(), bgr_image.width(), m_rows.data()};
    return m_result;
}

}  // namespace sdk

using HumanFineSegFamily = sdk::HumanFamily<sdk::HumanFineSegmentationContext, false>;

int VYN_HUM_make_human_fine_segmentation_context_from_file(const char* config_path,
                                                           const DeviceOption* device_option,
                                                           void** result) {
    return sdk::ContextMaker<HumanFineSegFamily>::from_file(config_path, device_option, result);
}

int VYN_HUM_make_human_fine_segmentation_context_from_memory(const void* config_data,
                                                             const DeviceOption* device_option,
                                                             void** result) {
    return sdk::ContextMaker<HumanFineSegFamily>::from_memory(config_data, device_option,
                                                              result);
}

int VYN_HUM_fine_segment(void* ctx, const Image* bgr_image, const Image* gray_image,
                         const void* /*unread*/, const HumanFineSegResult** result) {
    return sdk::context_entry<sdk::HumanFineSegmentationContext>(
            ctx, {{bgr_image, "bgr_image"}, {gray_image, "gray_image"}, {result, "result"}},
            [&](sdk::HumanFineSegmentationContext& c) {
                *result = &c.segment(*sdk::image_of(bgr_image), *sdk::image_of(gray_image));
                return int(VYN_STATUS_OK);
            });
}
