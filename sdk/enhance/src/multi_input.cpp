/*
 * Denoises batches of images with two kinds of network: full-NR, which has one float input, and
 * YUV, which has several inputs, each fed from a colour space the client picks. In both, the
 * context's predict checks the count, the handles and the plane sizes before it takes its lock,
 * and the driver then fills the input tensors and runs. The drivers copy without checking sizes
 * again, so they depend on those checks. Results are pointers into the output tensor pred, listed
 * in a vector the context keeps, so they hold only until the network runs again.
 */
#include "sdk/enhance/multi_input.h"

#include <algorithm>
#include <cstring>

#include "sdk/context_maker.h"
#include "sdk/enhance/common.h"
#include "sdk/family.h"
#include "sdk/log.h"
#include "sdk/model/network.h"

namespace sdk {

namespace {

// The shape of an input of that layout for n items of h x w.
dnn::TensorShape shaped(const InputLayout& l, uint64_t n, uint64_t h, uint64_t w) {
    // For 2 items of 4 x 6 with 3 channels, planar gives {2, 3, 4, 6} and interleaved {2, 4, 6,
    // 3}.
    if (l.planar) return {n, l.channels, h, w};
    return {n, h, w, l.channels};
}

template <typename D, typename S>
D convert(S v) {
    // Values are not rescaled: a byte of 255 becomes 255.0f. Narrowing to a byte keeps the low 8
    // bits and does not clamp, so a 16-bit 300 becomes 44. The branches are resolved at compile
    // time because & would not compile for a float.
    if constexpr (std::is_same_v<D, float>) {
        return float(v);
    } else if constexpr (std::is_same_v<S, float>) {
        return uint8_t(saturate_to_int(v) & 0xFF);
    } else {
        return uint8_t(v & 0xFF);
    }
}

template <typename D, typename S>
void copy_plane(const ImageBuffer<S>& p, D* dst, bool planar) {
    // The sizes come from the source plane alone, so dst must have room for rows x cols x channels
    // elements. The source is read through a pointer per row, while dst is written without gaps.
    const uint64_t ch = p.channels, rows = p.rows, cols = p.cols;
    for (uint64_t r = 0; r < rows; ++r) {
        const S* src = p.ptr(r);
        if (!planar) {
            for (uint64_t k = 0; k < cols * ch; ++k) dst[r * cols * ch + k] = convert<D>(src[k]);
            continue;
        }
        // Splits interleaved pixels into one plane per channel. In a 4 x 6 plane of 3 channels,
        // row 1, column 2, channel 1 is read from src[7] and goes to dst[(1 x 4 + 1) x 6 + 2] =
        // dst[32]; interleaved it would go to dst[25].
        for (uint64_t c = 0; c < ch; ++c)
            for (uint64_t x = 0; x < cols; ++x)
                dst[(c * rows + r) * cols + x] = convert<D>(src[x * ch + c]);
    }
}

template <typename S>
void copy_plane_to(const ImageBuffer<S>& p, const engine::HostTensor& dst, bool planar) {
    // A tensor of another type is left as it was, with no more than a log line at level 4; the
    // caller gets no status.
    if (dst.dtype() == dnn::dtype::Uint8()) return copy_plane(p, dst.ptr<uint8_t>(), planar);
    if (dst.dtype() == dnn::dtype::Float32()) return copy_plane(p, dst.ptr<float>(), planar);
    if (log_enabled(4))
        sdk_log(4, "copy image to tensor failed, unsupported tensor type, expected uint8 or float32");
}

// The images behind a client's list, or the status that refuses it.
int images_of(::Image* const* handles, uint64_t n, std::vector<const Image*>& out) {
    // Stops at the first handle that is refused, so out may then be partly filled. With n = 0 it
    // succeeds and leaves out empty, which callers must expect before they use the first element.
    for (uint64_t i = 0; i < n; ++i) {
        if (!handles[i]) return null_argument("images");
        const Image* image = image_as(handles[i]);
        if (!image) return VYN_STATUS_WRONG_CONTEXT;
        out.push_back(image);
    }
    return VYN_STATUS_OK;
}

// The plane of code cs fills an item of h x w x channels.
bool fills(const Image& image, int cs, uint64_t h, uint64_t w, uint64_t channels) {
    uint64_t rows = 0, cols = 0, ch = 0;
    // A code without a plane counts as filling, since copy_image_to_tensor copies nothing for it
    // and no size can mismatch.
    if (!plane_geometry(image, cs, rows, cols, ch)) return true;
    return rows == h && cols == w && ch == channels;
}

}  // namespace

std::map<std::string, InputLayout> input_layouts(const Network& network) {
    std::map<std::string, InputLayout> layouts;
    for (const auto& kv : network.tensor_map) {
        const dnn::TensorShape& s = kv.second->shape();
        // Inputs of another rank are left out rather than refused; the YUV driver finds them by
        // their absence from this map.
        if (s.ndim != 4) continue;
        // The channel axis is taken to be the smallest of the three axes after the batch: {1, 3,
        // 256, 256} gives 3 channels, planar, and {1, 256, 256, 3} gives 3 channels, interleaved.
        // On a tie with axis 1 planar wins. This relies on the loaded height and width being no
        // smaller than the channel count.
        const uint64_t c = std::min({s[1], s[2], s[3]});
        layouts[kv.first] = {c, s[1] == c};
    }
    return layouts;
}

bool plane_geometry(const Image& image, int cs, uint64_t& rows, uint64_t& cols,
                    uint64_t& channels) {
    // The lambda is generic because the three groups of codes below return buffers of different
    // element types. When no group matches, the result is false and the three outputs keep their
    // old values.
    auto take = [&](const auto& p) {
        rows = p.rows;
        cols = p.cols;
        channels = p.channels;
        return true;
    };
    if (cs == Image::BGR || cs == Image::GRAY) return take(image.plane(cs));
    if (cs == Image::RGGB) return take(image.plane16(cs));
    if (cs >= Image::F32C1 && cs <= Image::F32CN) return take(image.plane_f32(cs));
    return false;
}

void copy_image_to_tensor(const Image& image, const engine::HostTensor& dst, int cs, bool planar) {
    // The groups of codes must stay the same as in plane_geometry, or predict would check a
    // different plane from the one copied here. For a code outside them dst keeps its contents.
    if (cs == Image::BGR || cs == Image::GRAY) return copy_plane_to(image.plane(cs), dst, planar);
    if (cs == Image::RGGB) return copy_plane_to(image.plane16(cs), dst, planar);
    if (cs >= Image::F32C1 && cs <= Image::F32CN)
        return copy_plane_to(image.plane_f32(cs), dst, planar);
}

// Full-NR.

FullNRDenoiseDriver::FullNRDenoiseDriver(InputStream& stream, LoadContext& context,
                                         const DeviceOption& device)
        : ModelDriver("FullNRDenoiseDriver") {
    // The stream is read in sequence, so these three fields have to be taken in this order before
    // load reads on from the same stream.
    m_text1 = read_string(stream);
    m_text2 = read_string(stream);
    m_channels = read_value<int32_t>(stream);
    if (m_channels < 1) sdk_fail("FullNRDenoiseDriver: a model of " + std::to_string(m_channels) +
                                 " channels");
    // Every count other than 3 selects the four-channel plane. Whether that plane really has
    // m_channels channels is settled per image by fills in predict.
    m_color_space = m_channels == 3 ? Image::F32C3 : Image::F32C4;
    load(stream, context, device);
    set_opencl_graph_options(m_network, device);
    m_pred = bind_required_output("pred");
    compile();
}

void FullNRDenoiseDriver::warmup(uint64_t n, int64_t height, int64_t width) {
    // Uses the same input name and axis order as run, so a warmup of the size used later prepares
    // for the same input shape. The output is not read.
    zero_tensor(input("data", {n, uint64_t(height), uint64_t(width), uint64_t(m_channels)}));
    ModelDriver::run();
}

std::vector<const float*> FullNRDenoiseDriver::run(const Image* const* images, uint64_t count,
                                                   uint64_t height, uint64_t width) {
    // The floats in one image, and also the distance between images in both the input and the
    // output: 1080 x 1920 x 4 gives 8294400.
    const uint64_t item = height * width * uint64_t(m_channels);
    float* data = input("data", {count, height, width, uint64_t(m_channels)}).ptr<float>();
    for (uint64_t i = 0; i < count; ++i) {
        const ImageBuffer<float>& p = images[i]->plane_f32(m_color_space);
        // Rows are placed row_elems() apart, which has to equal width x m_channels for them to
        // fill the item exactly.
        for (uint64_t r = 0; r < height; ++r)
            std::memcpy(data + i * item + r * p.row_elems(), p.ptr(r),
                        p.row_elems() * sizeof(float));
    }
    ModelDriver::run();
    // Checked before any pointer is formed, since the last image's pointer plus one item must
    // still lie inside pred. A larger output passes, and its tail is ignored.
    if (m_pred->shape().total_nr_elems() < count * item)
        sdk_fail("FullNRDenoiseDriver: the output pred is smaller than the batch");
    std::vector<const float*> planes;
    for (uint64_t i = 0; i < count; ++i) planes.push_back(m_pred->ptr<float>() + i * item);
    return planes;
}

FullNRDenoiseContext::FullNRDenoiseContext(FileConfigReader& reader, const DeviceOption* option) {
    check_single_model(reader, "FullNRDenoiseContext");
    m_device_option = hold_device_option(option);
    m_driver = make_model_driver<FullNRDenoiseDriver>(reader, m_device_option);
}

int FullNRDenoiseContext::predict(::Image* const* images, uint64_t count,
                                  FullNRDenoiseResult* result) {
    // This has to come first: all[0] below sets the reference size for the batch and needs at
    // least one image.
    if (!client_count_ok(count)) return VYN_STATUS_BAD_IMAGE_BATCH;
    std::vector<const Image*> all;
    if (int status = images_of(images, count, all)) return status;
    const uint64_t h = all[0]->height(), w = all[0]->width();
    const uint64_t ch = uint64_t(m_driver->channels());
    if (!frame_fits(count, int64_t(h), int64_t(w), ch)) return VYN_STATUS_BAD_IMAGE_BATCH;
    for (const Image* image : all) {
        const bool has = m_driver->color_space() == Image::F32C3 ? image->has_f32c3()
                                                                 : image->has_f32c4();
        // The presence flag is tested before fills, so an image lacking the float plane is refused
        // without that plane being asked for.
        if (!has || image->height() != h || image->width() != w ||
            !fills(*image, m_driver->color_space(), h, w, ch))
            return VYN_STATUS_BAD_IMAGE_BATCH;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_planes = m_driver->run(all.data(), count, h, w);
    // The result points at the list in m_planes, not at a copy of it, so the next predict on this
    // context replaces what an earlier result refers to.
    m_result = {m_planes.data(), count, h, w, ch};
    *result = m_result;
    return VYN_STATUS_OK;
}

int FullNRDenoiseContext::warmup(uint64_t n, int64_t height, int64_t width) {
    if (!client_count_ok(n) ||
        !frame_fits(n, height, width, uint64_t(m_driver->channels())))
        return VYN_STATUS_BAD_IMAGE_BATCH;
    m_driver->warmup(n, height, width);
    return VYN_STATUS_OK;
}

// YUV denoise.

YUVDenoiseDriver::YUVDenoiseDriver(InputStream& stream, LoadContext& context,
                                   const DeviceOption& device)
        : ModelDriver("YUVDenoiseDriver") {
    check_model_kind(stream, "YUVDenoiseDriver", {"denoise/yuv"});
    m_name = read_string(stream);
    load(stream, context, device);
    // The layouts are derived from the shapes the model was loaded with, before run or warmup
    // gives the inputs the size of a batch.
    const std::map<std::string, InputLayout> layouts = input_layouts(m_network);
    for (const auto& kv : m_network.tensor_map)
        if (!layouts.count(kv.first))
            sdk_fail("YUVDenoiseDriver: the input " + kv.first + " has not 4 dimensions");
    // The map is sorted by name, so this fixes the order in which a client passes its colour codes
    // and image groups. With inputs img and mean, img is input 0 and mean is input 1, whatever
    // their order in the model.
    m_inputs.assign(layouts.begin(), layouts.end());
    m_pred = bind_required_output("pred");
    compile();
}

void YUVDenoiseDriver::warmup(uint64_t n, int64_t height, int64_t width) {
    // Unlike run, which follows m_inputs, this names the two inputs and gives both one channel in
    // planar order.
    zero_tensor(input("img", {n, 1, uint64_t(height), uint64_t(width)}));
    zero_tensor(input("mean", {n, 1, uint64_t(height), uint64_t(width)}));
    ModelDriver::run();
}

std::vector<const void*> YUVDenoiseDriver::run(const Image* const* images, uint64_t count,
                                               const int* color_spaces) {
    const uint64_t h = images[0]->height(), w = images[0]->width();
    uint64_t c = 0;
    for (size_t p = 0; p < m_inputs.size(); ++p) {
        const InputLayout& l = m_inputs[p].second;
        // After the loop c holds the channels of the last input in name order, and the item size
        // of pred is computed from it.
        c = l.channels;
        engine::HostTensor& in = input(m_inputs[p].first.c_str(), shaped(l, count, h, w));
        // Cleared first because the codes skipped below copy nothing, and the input would
        // otherwise keep the values of an earlier batch.
        zero_tensor(in);
        const int code = color_spaces[p];
        // What remains is 0, 1, 3, 4 and 6, the same set as reads in predict. The two must change
        // together, as predict checks plane sizes only for the codes it lists.
        if (code == 2 || code == 5 || code < 0 || code > 6) continue;
        // Images are grouped by input, not by item: with count = 2, input 1 takes images[2] and
        // images[3].
        for (uint64_t i = 0; i < count; ++i)
            copy_image_to_tensor(*images[p * count + i], in.batch_view(i), code, l.planar);
    }
    ModelDriver::run();
    const uint64_t item = h * w * c;
    if (m_pred->shape().total_nr_elems() < count * item)
        sdk_fail("YUVDenoiseDriver: the output pred is smaller than the batch");
    std::vector<const void*> out;
    const bool f32 = m_pred->dtype() == dnn::dtype::Float32();
    const bool u8 = m_pred->dtype() == dnn::dtype::Uint8();
    // pred may be float or byte, and the step between items is counted in elements of its type.
    // Any other type gives an empty list.
    for (uint64_t i = 0; i < count && (f32 || u8); ++i)
        out.push_back(f32 ? static_cast<const void*>(m_pred->ptr<float>() + i * item)
                          : static_cast<const void*>(m_pred->ptr<uint8_t>() + i * item));
    return out;
}

YUVDenoiseContext::YUVDenoiseContext(FileConfigReader& reader, const DeviceOption* option) {
    check_single_model(reader, "YUVDenoiseContext");
    m_device_option = hold_device_option(option);
    m_driver = make_model_driver<YUVDenoiseDriver>(reader, m_device_option);
}

int YUVDenoiseContext::predict(::Image* const* images, uint64_t count, const int* color_spaces,
                               const void* const** result) {
    if (!client_count_ok(count)) return VYN_STATUS_BAD_IMAGE_BATCH;
    if (!color_spaces) return null_argument("color_spaces");
    const auto& inputs = m_driver->inputs();
    std::vector<const Image*> all;
    // The client passes count images for each input, so a model with two inputs and count = 3
    // needs six handles, and color_spaces needs two codes.
    if (int status = images_of(images, count * inputs.size(), all)) return status;
    // Also covers a model without inputs, where all[0] would not exist.
    if (all.empty()) return VYN_STATUS_BAD_IMAGE_BATCH;
    const uint64_t h = all[0]->height(), w = all[0]->width();
    for (size_t p = 0; p < inputs.size(); ++p) {
        // Tested per input, since the inputs may differ in channels though they share height and
        // width.
        if (!frame_fits(count, int64_t(h), int64_t(w), inputs[p].second.channels))
            return VYN_STATUS_BAD_IMAGE_BATCH;
        const int code = color_spaces[p];
        const bool reads = code == 0 || code == 1 || code == 3 || code == 4 || code == 6;
        for (uint64_t i = 0; i < count; ++i) {
            const Image& image = *all[p * count + i];
            // Holds for images whose code is not read too, so the whole list must share one size.
            if (image.height() != h || image.width() != w) return VYN_STATUS_BAD_IMAGE_BATCH;
            if (reads && !fills(image, code, h, w, inputs[p].second.channels))
                return VYN_STATUS_BAD_IMAGE_BATCH;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The vector is kept in the context because the client receives a pointer to its elements; the
    // next predict replaces it.
    m_outputs = m_driver->run(all.data(), count, color_spaces);
    *result = m_outputs.data();
    return VYN_STATUS_OK;
}

int YUVDenoiseContext::warmup(uint64_t n, int64_t height, int64_t width) {
    // The single channel matches the shapes the driver's warmup gives its inputs.
    if (!client_count_ok(n) || !frame_fits(n, height, width, 1)) return VYN_STATUS_BAD_IMAGE_BATCH;
    m_driver->warmup(n, height, width);
    return VYN_STATUS_OK;
}

}  // namespace sdk

namespace {
using FullNRFamily = sdk::DeviceOptionFamily<sdk::FullNRDenoiseContext>;
using YUVDenoiseFamily = sdk::DeviceOptionFamily<sdk::YUVDenoiseContext>;
}  // namespace

int VYN_make_fullnr_denoise_context_from_file(const char* config_path,
                                              const DeviceOption* device_option, void** ctx) {
    return sdk::ContextMaker<FullNRFamily>::from_file(config_path, device_option, ctx);
}

int VYN_make_fullnr_denoise_context_from_memory(const void* config_data,
                                                const DeviceOption* device_option, void** ctx) {
    return sdk::ContextMaker<FullNRFamily>::from_memory(config_data, device_option, ctx);
}

int VYN_fullnr_predict_denoise(void* ctx, Image** images, size_t count,
                               FullNRDenoiseResult* result) {
    return sdk::context_entry<sdk::FullNRDenoiseContext>(
            ctx, {{images, "images"}, {result, "result"}},
            [&](sdk::FullNRDenoiseContext& c) { return c.predict(images, count, result); });
}

int VYN_fullnr_denoise_model_warmup(void* ctx, size_t n, int64_t height, int64_t width) {
    return sdk::context_entry<sdk::FullNRDenoiseContext>(
            ctx, {}, [&](sdk::FullNRDenoiseContext& c) { return c.warmup(n, height, width); });
}

int VYN_make_yuv_denoise_context_from_file(const char* config_path,
                                           const DeviceOption* device_option, void** ctx) {
    return sdk::ContextMaker<YUVDenoiseFamily>::from_file(config_path, device_option, ctx);
}

int VYN_make_yuv_denoise_context_from_memory(const void* config_data,
                                             const DeviceOption* device_option, void** ctx) {
    return sdk::ContextMaker<YUVDenoiseFamily>::from_memory(config_data, device_option, ctx);
}

int VYN_predict_yuv_denoise(void* ctx, Image** images, size_t count, const int* color_spaces,
                            const void* const** result) {
    // color_spaces is not in this list; predict tests it itself, after the image count.
    return sdk::context_entry<sdk::YUVDenoiseContext>(
            ctx, {{images, "images"}, {result, "result"}}, [&](sdk::YUVDenoiseContext& c) {
                return c.predict(images, count, color_spaces, result);
            });
}

int VYN_yuv_denoise_model_warmup(void* ctx, size_t n, int64_t height, int64_t width) {
    return sdk::context_entry<sdk::YUVDenoiseContext>(
            ctx, {}, [&](sdk::YUVDenoiseContext& c) { return c.warmup(n, height, width); });
}
