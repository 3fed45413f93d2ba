/*
 * Reads attributes for several boxes of one image in a single network run. The C entry point
 * checks the count, the caller's item array and the image handle, then HumanAttributeContext takes
 * its lock and calls the driver. The driver fills the image and box inputs and returns a Rows view
 * of the "prob" output, which is not a copy. The context therefore checks and decodes the rows
 * while it still holds the lock, writing one item per row into the caller's array.
 */
#include "sdk/liveness/human_attr.h"

#include <string>

#include "sdk/context_maker.h"
#include "sdk/family.h"
#include "sdk/model/load_context.h"

namespace sdk {

HumanAttributeDriver::HumanAttributeDriver(InputStream& stream, LoadContext& context,
                                           const DeviceOption& device)
        : ModelDriver("HumanAttributeDriver") {
    // The string is not kept, but it has to be read so that the stream stands at the model that
    // follows.
    read_string(stream);
    m_prob = load_with_output(stream, context, device, "prob");
    require_input("bbox");
}

HumanAttributeDriver::Rows HumanAttributeDriver::run(const Image& image, const IntRect* rects,
                                                     size_t count) {
    size_t h = image.height(), w = image.width();
    engine::HostTensor& data = input("data", {1, h, w, 3});
    image.copy_to(Image::BGR,
                  ImageBuffer<uint8_t>::wrap(data.batch_view(0).ptr<uint8_t>(), h, w, 3));
    // Each box takes four consecutive floats, left, top, right, bottom, in image pixels without
    // scaling; box 1 fills b[4] to b[7].
    engine::HostTensor& bbox = input("bbox", {count, 2, 2});
    float* b = bbox.ptr<float>();
    for (size_t i = 0; i < count; ++i) {
        b[4 * i] = float(rects[i].left);
        b[4 * i + 1] = float(rects[i].top);
        b[4 * i + 2] = float(rects[i].right);
        b[4 * i + 3] = float(rects[i].bottom);
    }
    ModelDriver::run();
    Rows rows;
    rows.count = m_prob->shape(0);
    rows.data = m_prob->ptr<float>();
    // An output without rows gets a row length of 0, which avoids dividing by zero.
    rows.row_values = rows.count ? m_prob->layout().total_nr_elems() / rows.count : 0;
    return rows;
}

HumanAttributeContext::HumanAttributeContext(FileConfigReader& reader, const DeviceOption* option) {
    check_single_model(reader, "HumanAttributeContext");
    m_device_option = hold_device_option(option);
    m_driver = make_model_driver<HumanAttributeDriver>(reader, m_device_option);
}

void HumanAttributeContext::predict(const Image& image, const IntRect* rects, size_t count,
                                    HumanAttributeResult& result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    HumanAttributeDriver::Rows rows = m_driver->run(image, rects, count);
    // the caller's array holds one item per box
    if (rows.count > count)
        sdk_fail("HumanAttributeContext: the model gives " + std::to_string(rows.count) +
                 " rows for " + std::to_string(count) + " boxes");
    // Both size checks precede the first write, so an unsuitable output leaves the caller's items
    // untouched. The row length matters only when there are rows.
    if (rows.count && rows.row_values < kHumanAttributeValues)
        sdk_fail("HumanAttributeContext: rows of " + std::to_string(rows.row_values) + " values, " +
                 std::to_string(kHumanAttributeValues) + " are read");
    for (size_t i = 0; i < rows.count; ++i)
        result.items[i] = human_attributes_of(rows.data + i * rows.row_values);
    // The model may give fewer rows than there were boxes, so the count reported is that of the
    // rows, not of the boxes.
    result.count = static_cast<int32_t>(rows.count);
}

// Picks the best class of each of 13 attributes. The first 12 have 3 values each and the last has
// 7, starting at 36, so a row must hold at least 43 floats.
HumanAttributeItem human_attributes_of(const float* row) {
    HumanAttributeItem item{};
    for (size_t k = 0; k < 13; ++k) {
        size_t first = 3 * k, size = k < 12 ? 3 : 7;
        // Starting from class 0 with a strict comparison means ties go to the lower class. For k =
        // 2 the values begin at row[6]; 0.1, 0.7, 0.2 give class 1 with score 0.7.
        HumanAttributeScore best{0, row[first]};
        for (size_t j = 1; j < size; ++j)
            if (row[first + j] > best.score) best = {int32_t(j), row[first + j]};
        item.attributes[k] = best;
    }
    return item;
}

}  // namespace sdk

using HumanAttributeFamily = sdk::DeviceOptionFamily<sdk::HumanAttributeContext>;

int VYN_make_human_attr_context_from_file(const char* config_path, const DeviceOption* option,
                                          void** ctx) {
    return sdk::ContextMaker<HumanAttributeFamily>::from_file(config_path, option, ctx);
}

int VYN_make_human_attr_context_from_memory(const void* config_data, const DeviceOption* option,
                                            void** ctx) {
    return sdk::ContextMaker<HumanAttributeFamily>::from_memory(config_data, option, ctx);
}

int VYN_predict_human_attr(void* ctx, const Image* image, const IntRect* rects, int count,
                           HumanAttributeResult* result) {
    return sdk::context_entry<sdk::HumanAttributeContext>(
            ctx, {{image, "image"}, {rects, "rects"}, {result, "result"}},
            [&](sdk::HumanAttributeContext& c) {
                // The signed test comes first because a negative count would turn into a huge
                // number in the unsigned cast.
                if (count < 1 || !sdk::client_count_ok(uint64_t(count)))
                    return int(VYN_STATUS_BAD_IMAGE_BATCH);
                // The array inside the result is a separate pointer from result itself, so it
                // needs its own null test before items are written.
                if (!result->items) return sdk::null_argument("items");
                const sdk::Image* im = sdk::image_as(image);
                if (!im) return int(VYN_STATUS_WRONG_CONTEXT);
                c.predict(*im, rects, size_t(count), *result);
                return int(VYN_STATUS_OK);
            });
}
