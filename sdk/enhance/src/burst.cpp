/*
 * Puts three image models behind C entry points: one merges a batch of equal-sized frames, one
 * takes a pair of images or a disparity triple, and one enlarges a single picture. A maker entry
 * builds a context from a model pack, and a predict entry resolves the handle and passes the
 * images to that context. The context takes its mutex and calls its driver, which fills the named
 * input tensors, runs the network and reads the output. Results are pointers into tensors and
 * records owned by the context, not copies, so the next run on the same context may overwrite what
 * an earlier call handed out.
 */
#include "sdk/enhance/burst.h"

#include <cstdio>
#include <cstring>

#include "sdk/context_maker.h"
#include "sdk/enhance/common.h"
#include "sdk/family.h"
#include "sdk/image/pack.h"
#include "sdk/log.h"

namespace sdk {

// The order of steps matters: load fills m_network, the graph options and the output binding are
// then set on it, and compile comes last so that it sees them.
HDRDriver::HDRDriver(InputStream& stream, LoadContext& context, const DeviceOption& device)
        : ModelDriver("HDRDriver") {
    load(stream, context, device);
    if (device.device_type == VYN_DEVICE_OPENCL) {
        // The flush pushes the line out at once, even when stdout goes to a pipe or a file and is
        // therefore fully buffered.
        std::fputs("--record-comp-seq\n", stdout);
        std::fflush(stdout);
    }
    set_opencl_graph_options(m_network, device);
    m_pred = bind_required_output("pred");
    compile();
}

// Runs the network once on an all-zero batch shaped like the one run builds, and leaves the output
// unread.
void HDRDriver::warmup(uint64_t count, uint64_t height, uint64_t width) {
    zero_tensor(input("data", {count, height, width, 3}));
    ModelDriver::run();
}

// Each image writes its BGR bytes straight into its own slot of the input tensor. The images must
// already have the given height and width, which HDRContext::predict checks before it calls this.
std::vector<const uint8_t*> HDRDriver::run(const Image* const* images, uint64_t count,
                                           uint64_t height, uint64_t width) {
    engine::HostTensor& data = input("data", {count, height, width, 3});
    uint8_t* base = data.ptr<uint8_t>();
    // Slot i starts at byte i * height * width * 3: with frames of 4 x 5, image 2 starts at byte
    // 120.
    for (uint64_t i = 0; i < count; ++i)
        images[i]->copy_to(Image::BGR, ImageBuffer<uint8_t>::wrap(base + i * height * width * 3,
                                                                  height, width, 3));
    ModelDriver::run();
    const uint8_t* pred = m_pred->ptr<uint8_t>();
    // The number of items comes from the output's first axis and need not equal count. An output
    // of {2, 4, 5, 3} has c = 120, so the pointers lie 60 bytes apart. The division sits inside
    // the loop, so an output of no item gives an empty list and not a division by zero.
    const uint64_t n = m_pred->shape(0), c = m_pred->shape().total_nr_elems();
    std::vector<const uint8_t*> items;
    for (uint64_t i = 0; i < n; ++i) items.push_back(pred + i * (c / n));
    return items;
}

// The config stream holds the height before the width, and both are read in that order. The device
// option is stored first because the driver is built from the stored one.
HDRContext::HDRContext(FileConfigReader& reader, const DeviceOption* option) {
    check_single_model(reader, "HDRContext");
    m_device_option = hold_device_option(option);
    InputStream& config = *reader.config_stream();
    m_height = read_value<int32_t>(config);
    m_width = read_value<int32_t>(config);
    m_driver = make_model_driver<HDRDriver>(reader, m_device_option);
}

int HDRContext::warmup(uint64_t count) {
    // The size check comes before the casts below: frame_fits refuses a height or width of zero or
    // less, which would otherwise turn into a huge unsigned number.
    if (!client_count_ok(count) || !frame_fits(count, m_height, m_width, 3))
        return VYN_STATUS_BAD_IMAGE_BATCH;
    m_driver->warmup(count, uint64_t(m_height), uint64_t(m_width));
    return VYN_STATUS_OK;
}

// Every image is checked before the mutex is taken, so a refused batch neither waits for a running
// one nor disturbs the last result.
int HDRContext::predict(::Image* const* images, uint64_t count, ResultList* result) {
    if (!client_count_ok(count) || !frame_fits(count, m_height, m_width, 3))
        return VYN_STATUS_BAD_IMAGE_BATCH;
    std::vector<const Image*> frames;
    for (uint64_t i = 0; i < count; ++i) {
        if (!images[i]) return null_argument("images");
        const Image* image = image_as(images[i]);
        if (!image) return VYN_STATUS_WRONG_CONTEXT;
        // The frame size is fixed by the model's config. The driver lays the batch out with one
        // stride for all frames, so an image of another size would not match its slot.
        if (image->height() != uint64_t(m_height) || image->width() != uint64_t(m_width))
            return VYN_STATUS_BAD_IMAGE_BATCH;
        frames.push_back(image);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The pointer list is kept in a member because result->items points into it after this call
    // returns; the next predict replaces it.
    m_items = m_driver->run(frames.data(), count, uint64_t(m_height), uint64_t(m_width));
    result->items = m_items.data();
    result->count = m_items.size();
    return VYN_STATUS_OK;
}

SRDriver::SRDriver(InputStream& stream, LoadContext& context, const DeviceOption& device,
                   bool gray)
        : ModelDriver("SRDriver"), m_gray(gray) {
    load(stream, context, device);
    // The model's own tensor names choose the input layout: one interleaved tensor "img" with six
    // bytes per pixel, or the two planar tensors "data_a" and "data_b".
    m_img = m_network.tensor_map.count("img") != 0;
    // The "img" path of run copies three bytes per pixel from each picture, while a gray buffer
    // holds one, so the two cannot be combined.
    if (m_img && m_gray)
        sdk_fail("SRContext: a gray model cannot take the six-byte input img");
    set_opencl_graph_options(m_network, device);
    m_pred = bind_required_output("pred");
    compile();
}

// Fills the same inputs with the same shapes as run does for the layout in use, so the two must be
// changed together.
void SRDriver::warmup(uint64_t height, uint64_t width) {
    if (m_img) {
        zero_tensor(input("img", {1, height, width, 6}));
    } else {
        const uint64_t c = m_gray ? 1 : 3;
        zero_tensor(input("data_a", {1, c, height, width}));
        zero_tensor(input("data_b", {1, c, height, width}));
    }
    ModelDriver::run();
}

// Converts both pictures to the model's colour space in dense local buffers, then arranges them in
// the layout the constructor found. The returned reference is to a member that the next call
// rewrites.
const SRResult& SRDriver::run(const Image& a, const Image& b) {
    // Both pictures share one height and width when the tensors are shaped and indexed below, so a
    // mismatch has to stop here.
    if (a.height() != b.height() || a.width() != b.width())
        sdk_fail("The images for the SRContext input are not in the same shape");
    const uint64_t h = a.height(), w = a.width(), c = m_gray ? 1 : 3;
    const int space = m_gray ? Image::GRAY : Image::BGR;
    ImageBuffer<uint8_t> fa(h, w, c, w * c), fb(h, w, c, w * c);
    a.copy_to(space, fa);
    b.copy_to(space, fb);
    if (m_img) {
        uint8_t* dst = input("img", {1, h, w, 6}).ptr<uint8_t>();
        for (uint64_t r = 0; r < h; ++r)
            for (uint64_t x = 0; x < w; ++x) {
                // The pixel index is scaled by six bytes: with w = 5, row 1 and column 2 give
                // pixel 7 and byte 42. The first picture fills bytes 42 to 44 and the second 45 to
                // 47.
                uint8_t* px = dst + (r * w + x) * 6;
                std::memcpy(px, fa.ptr(r) + x * 3, 3);
                std::memcpy(px + 3, fb.ptr(r) + x * 3, 3);
            }
    } else {
        // These models want whole channel planes one after the other, so the interleaved buffers
        // are rearranged on the way into item 0 of each tensor.
        image_to_chw_tensor(fa, input("data_a", {1, c, h, w}).batch_view(0), 0, 0);
        image_to_chw_tensor(fb, input("data_b", {1, c, h, w}).batch_view(0), 0, 0);
    }
    ModelDriver::run();
    // Axis 0 is the batch, so the record takes its three sizes from axes 1 to 3 of the output.
    m_image_result = {m_pred->ptr<uint8_t>(), m_pred->shape(1), m_pred->shape(2),
                      m_pred->shape(3)};
    return m_image_result;
}

// Feeds three float planes to inputs with fixed names, whatever m_img and m_gray say. Each tensor
// takes its size from its own plane, so the three may differ as far as this code is concerned.
// Here "pred" is read as float where run reads it as bytes, so the entry called has to suit the
// loaded model.
const SRResult& SRDriver::run_disparity(const Image& left_hf, const Image& dis_hf,
                                        const Image& dis_lf_upscale) {
    const ImageBuffer<float>& left = left_hf.plane_f32(Image::F32C3);
    const ImageBuffer<float>& hf = dis_hf.plane_f32(Image::F32C1);
    const ImageBuffer<float>& lf = dis_lf_upscale.plane_f32(Image::F32C1);
    copy_rows(left, input("imgL_hf", {1, left.rows, left.cols, 3}).ptr<float>());
    // A plane with one channel has the same element order whether the channel axis comes first or
    // last, so a plain row copy is enough for this {1, 1, rows, cols} shape.
    copy_rows(hf, input("dis_LR_hf", {1, 1, hf.rows, hf.cols}).ptr<float>());
    copy_rows(lf, input("dis_LR_lf_upscale", {1, 1, lf.rows, lf.cols}).ptr<float>());
    ModelDriver::run();
    m_disparity_result = {m_pred->ptr<float>(), m_pred->shape(1), m_pred->shape(2),
                          m_pred->shape(3)};
    return m_disparity_result;
}

SRContext::SRContext(FileConfigReader& reader, const DeviceOption* option) {
    check_single_model(reader, "SRContext");
    m_device_option = hold_device_option(option);
    InputStream& config = *reader.config_stream();
    // The gray flag is the first config word and any nonzero value turns it on; the driver needs
    // it at construction to test it against the model's inputs.
    m_gray = read_value<int32_t>(config);
    m_second = read_value<int32_t>(config);
    m_kind = reader.kind();
    m_driver = make_model_driver<SRDriver>(reader, m_device_option, m_gray != 0);
}

// The lock covers the run only. The returned reference is to the driver's record, so callers
// sharing a context have to finish with one result before the next run starts.
const SRResult& SRContext::predict(const Image& a, const Image& b) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_driver->run(a, b);
}

const SRResult& SRContext::predict_disparity(const Image& left_hf, const Image& dis_hf,
                                             const Image& dis_lf_upscale) {
    // This is the mutex that predict takes too, because both calls write the inputs and outputs of
    // the same network.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_driver->run_disparity(left_hf, dis_hf, dis_lf_upscale);
}

int SRContext::warmup(uint64_t height, uint64_t width) {
    // Six channels is the larger of the two input layouts, so a size that passes here also fits
    // the three-channel pair. A frame of 20000 x 20000 needs 2400000000 elements, more than
    // INT32_MAX, and is refused.
    if (!frame_fits(1, int64_t(height), int64_t(width), 6) || height > uint64_t(INT32_MAX) ||
        width > uint64_t(INT32_MAX))
        return VYN_STATUS_BAD_IMAGE_BATCH;
    m_driver->warmup(height, width);
    return VYN_STATUS_OK;
}

YUVSRDriver::YUVSRDriver(InputStream& stream, LoadContext& context, const DeviceOption& device)
        : ModelDriver(stream, "YUVSRDriver", {"yuv/sr"}, EngineLogLevel::kKeep) {
    // This string lies in the stream ahead of the part that load takes, so it has to be read
    // first.
    m_second = read_string(stream);
    load(stream, context, device);
    m_result = bind_required_output("result");
    compile();
}

const float* YUVSRDriver::run(const Image& image, uint64_t& width, uint64_t& height) {
    const uint64_t h = image.height(), w = image.width(), c = image.channels();
    ImageBuffer<uint8_t> luma(h, w, c, w * c);
    image.copy_to(Image::GRAY, luma);
    image_to_hwc_tensor(luma, input("data", {1, h, w, c}).batch_view(0), 0, 0);
    ModelDriver::run();
    // The sizes handed back are those of the output, not of the input picture, so they can only be
    // read once the network has run.
    height = m_result->shape(1);
    width = m_result->shape(2);
    return m_result->ptr<float>();
}

YUVSRContext::YUVSRContext(FileConfigReader& reader, const DeviceOption* option) {
    check_single_model(reader, "YUVSRContext");
    m_device_option = hold_device_option(option);
    m_driver = make_model_driver<YUVSRDriver>(reader, m_device_option);
}

// Keeps the record in a member so that the C entry can hand out its address; its data pointer
// leads into the driver's output tensor.
const YUVSRResult& YUVSRContext::run(const Image& image) {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t width = 0, height = 0;
    const float* data = m_driver->run(image, width, height);
    m_result = {height, width, data, 0};
    return m_result;
}

}  // namespace sdk

namespace {

using HDRFamily = sdk::DeviceOptionFamily<sdk::HDRContext>;
using SRFamily = sdk::DeviceOptionFamily<sdk::SRContext>;

// Tells ContextMaker how to build this context: make supplies the construction, and the handling
// of the pack is inherited from DefaultKeyPack.
struct YUVSRFamily : sdk::DefaultKeyPack {
    using Option = DeviceOption;
    static std::unique_ptr<sdk::YUVSRContext> make(sdk::FileConfigReader& reader,
                                                   const DeviceOption* option) {
        return std::make_unique<sdk::YUVSRContext>(reader, option);
    }
};

// The image behind a handle, or the status that refuses it.
int image_arg(const Image* handle, const sdk::Image*& out) {
    out = sdk::image_as(handle);
    return out ? VYN_STATUS_OK : VYN_STATUS_WRONG_CONTEXT;
}

}  // namespace

int VYN_make_hdr_context_from_file(const char* config_path, const DeviceOption* option,
                                   void** ctx) {
    return sdk::ContextMaker<HDRFamily>::from_file(config_path, option, ctx);
}

int VYN_make_hdr_context_from_memory(const void* config_data, const DeviceOption* option,
                                     void** ctx) {
    return sdk::ContextMaker<HDRFamily>::from_memory(config_data, option, ctx);
}

// Reports the frame size read from the model's config, which is the exact size that
// VYN_predict_hdr demands of each image.
int VYN_hdr_input_size(void* ctx, int* height, int* width) {
    return sdk::context_entry<sdk::HDRContext>(
            ctx, {{height, "height"}, {width, "width"}}, [&](sdk::HDRContext& c) {
                *height = c.height();
                *width = c.width();
                return int(VYN_STATUS_OK);
            });
}

int VYN_hdr_model_warmup(void* ctx, uint64_t count) {
    return sdk::context_entry<sdk::HDRContext>(ctx, {},
                                               [&](sdk::HDRContext& c) { return c.warmup(count); });
}

// The list names the array and the result only; the handles inside the array are tested one by one
// in HDRContext::predict.
int VYN_predict_hdr(void* ctx, Image** images, uint64_t count, ResultList* result) {
    return sdk::context_entry<sdk::HDRContext>(
            ctx, {{images, "images"}, {result, "result"}},
            [&](sdk::HDRContext& c) { return c.predict(images, count, result); });
}

int VYN_make_sr_context_from_file(const char* config_path, const DeviceOption* option,
                                  void** ctx) {
    return sdk::ContextMaker<SRFamily>::from_file(config_path, option, ctx);
}

int VYN_make_sr_context_from_memory(const void* config_data, const DeviceOption* option,
                                    void** ctx) {
    return sdk::ContextMaker<SRFamily>::from_memory(config_data, option, ctx);
}

int VYN_predict_sr(void* ctx, Image* image_a, Image* image_b, const SRResult** result) {
    return sdk::context_entry<sdk::SRContext>(
            ctx, {{image_a, "image_a"}, {image_b, "image_b"}, {result, "result"}},
            [&](sdk::SRContext& c) {
                const sdk::Image *a = nullptr, *b = nullptr;
                // A nonzero status ends the call, which relies on VYN_STATUS_OK being zero.
                // *result is written only after both handles have resolved.
                if (int s = image_arg(image_a, a)) return s;
                if (int s = image_arg(image_b, b)) return s;
                *result = &c.predict(*a, *b);
                return int(VYN_STATUS_OK);
            });
}

int VYN_predict_sr_for_disparity_map(void* ctx, Image* imgL_hf, Image* dis_LR_hf,
                                     Image* dis_LR_lf_upscale, const SRResult** result) {
    return sdk::context_entry<sdk::SRContext>(
            ctx,
            {{imgL_hf, "imgL_hf"},
             {dis_LR_hf, "dis_LR_hf"},
             {dis_LR_lf_upscale, "dis_LR_lf_upscale"},
             {result, "result"}},
            [&](sdk::SRContext& c) {
                // The three handles are resolved in argument order, so when several are of the
                // wrong kind the first one decides the return and the network is not run.
                const sdk::Image *l = nullptr, *h = nullptr, *u = nullptr;
                if (int s = image_arg(imgL_hf, l)) return s;
                if (int s = image_arg(dis_LR_hf, h)) return s;
                if (int s = image_arg(dis_LR_lf_upscale, u)) return s;
                *result = &c.predict_disparity(*l, *h, *u);
                return int(VYN_STATUS_OK);
            });
}

int VYN_sr_model_warmup(void* ctx, uint64_t height, uint64_t width) {
    return sdk::context_entry<sdk::SRContext>(
            ctx, {}, [&](sdk::SRContext& c) { return c.warmup(height, width); });
}

int VYN_YUVSR_make_sr_context_from_file(const char* config_path, const DeviceOption* option,
                                        void** result) {
    return sdk::ContextMaker<YUVSRFamily>::from_file(config_path, option, result);
}

int VYN_YUVSR_make_sr_context_from_memory(const void* config_data, const DeviceOption* option,
                                          void** result) {
    return sdk::ContextMaker<YUVSRFamily>::from_memory(config_data, option, result);
}

// The third parameter is ignored but holds its place in the C signature. On success *result points
// at the context's own record, which the next call rewrites.
int VYN_YUVSR_sr(void* ctx, Image* image, const void* /*unused*/, const YUVSRResult** result) {
    return sdk::context_entry<sdk::YUVSRContext>(
            ctx, {{image, "image"}, {result, "result"}}, [&](sdk::YUVSRContext& c) {
                const sdk::Image* i = nullptr;
                if (int s = image_arg(image, i)) return s;
                *result = &c.run(*i);
                return int(VYN_STATUS_OK);
            });
}
