/*
 * Scores a batch of equally sized images with one network and returns one float per item of the
 * "prob" output. The C entry point resolves the caller's handles into a list, DiffusorContext
 * checks the batch and takes its lock, and DiffusorDriver fills the tensor, runs and picks out the
 * scores. The scores are stored in the context, and the ResultList only points at them. The checks
 * must come before the driver call, because the driver sizes its input from count, height and
 * width without testing them.
 */
#include "sdk/liveness/diffusor.h"

#include "sdk/context_maker.h"
#include "sdk/family.h"
#include "sdk/model/load_context.h"

namespace sdk {

DiffusorDriver::DiffusorDriver(InputStream& stream, LoadContext& context,
                               const DeviceOption& device)
        : ModelDriver("DiffusorDriver") {
    m_prob = load_with_output(stream, context, device, "prob");
}

std::vector<float> DiffusorDriver::run(const Image* const* images, uint64_t count, uint64_t height,
                                       uint64_t width) {
    engine::HostTensor& data = input("data", {count, height, width, 3});
    // Each image is written as interleaved BGR straight into its slot of the batch through a
    // wrapped buffer, so the slot must hold height * width * 3 bytes.
    for (uint64_t i = 0; i < count; ++i) {
        engine::HostTensor item = data.batch_view(static_cast<int>(i));
        images[i]->copy_to(Image::BGR,
                           ImageBuffer<uint8_t>::wrap(item.ptr<uint8_t>(), height, width, 3));
    }
    ModelDriver::run();
    const engine::HostTensor& prob = *m_prob;
    size_t n = prob.shape(0);
    size_t total = prob.layout().total_nr_elems();
    const float* values = prob.ptr<float>();
    std::vector<float> out;
    out.reserve(n);
    // items of total / n values; an empty one has no first value
    size_t per_item = n ? total / n : 0;
    if (n && !per_item) sdk_fail("DiffusorDriver: the output \"prob\" has empty items");
    // Only the first value of each item is kept: for a shape of {4, 2}, total is 8 and per_item is
    // 2, so values 0, 2, 4 and 6 are returned.
    for (size_t i = 0; i < n; ++i) out.push_back(values[i * per_item]);
    return out;
}

DiffusorContext::DiffusorContext(FileConfigReader& reader, const DeviceOption* option) {
    check_single_model(reader, "DiffusorContext");
    m_device_option = hold_device_option(option);
    m_driver = make_model_driver<DiffusorDriver>(reader, m_device_option);
}

int DiffusorContext::predict(const Image* const* images, uint64_t count, ResultList& result) {
    // the batch is bounded before "data" is sized from it
    if (!client_count_ok(count)) return VYN_STATUS_BAD_IMAGE_BATCH;
    for (uint64_t i = 0; i < count; ++i)
        if (!images[i]) return null_argument("images");
    std::lock_guard<std::mutex> lock(m_mutex);
    // The batch shares one tensor, so the first image sets the size and a single image that
    // differs refuses the whole batch; nothing is resized.
    uint64_t height = images[0]->height(), width = images[0]->width();
    for (uint64_t i = 1; i < count; ++i)
        if (images[i]->height() != height || images[i]->width() != width)
            return VYN_STATUS_BAD_IMAGE_BATCH;
    // The product is not used afterwards; it is computed to refuse a batch whose byte count would
    // overflow 64 bits.
    uint64_t bytes = 0;
    if (!checked_product({count, height, width, 3}, bytes)) return VYN_STATUS_BAD_IMAGE_BATCH;
    m_results = m_driver->run(images, count, height, width);
    // The list borrows the vector's storage, which the next run on this context replaces, so the
    // values must be used or copied before then.
    result.items = m_results.data();
    result.count = m_results.size();
    return VYN_STATUS_OK;
}

}  // namespace sdk

using DiffusorFamily = sdk::DeviceOptionFamily<sdk::DiffusorContext>;

int VYN_make_diffusor_context_from_file(const char* config_path, const DeviceOption* option,
                                        void** ctx) {
    return sdk::ContextMaker<DiffusorFamily>::from_file(config_path, option, ctx);
}

int VYN_make_diffusor_context_from_memory(const void* config_data, const DeviceOption* option,
                                          void** ctx) {
    return sdk::ContextMaker<DiffusorFamily>::from_memory(config_data, option, ctx);
}

int VYN_predict_diffusor(void* ctx, Image* const* images, uint64_t count, ResultList* result) {
    return sdk::context_entry<sdk::DiffusorContext>(
            ctx, {{images, "images"}, {result, "result"}}, [&](sdk::DiffusorContext& c) {
                std::vector<const sdk::Image*> list;
                // With a bad count the list stays empty, and predict refuses that same count
                // before it reads the list.
                if (sdk::client_count_ok(count)) {
                    // Null entries are looked for before any handle is resolved, so a null at
                    // index 3 is reported even if index 0 has the wrong type.
                    for (uint64_t i = 0; i < count; ++i)
                        if (!images[i]) return sdk::null_argument("images");
                    for (uint64_t i = 0; i < count; ++i) {
                        list.push_back(sdk::image_as(images[i]));
                        if (!list.back()) return int(VYN_STATUS_WRONG_CONTEXT);
                    }
                }
                return c.predict(list.data(), count, *result);
            });
}
