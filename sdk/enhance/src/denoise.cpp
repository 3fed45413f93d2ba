/*
 * Runs two related models on batches of four-channel raw pictures, through an engine graph or
 * through Hexagon NN. An entry first has check_raw_batch vet the handles, sizes and plane types,
 * then compares the context's variant with the one it serves, and only then calls the context. The
 * context locks and hands plain image pointers to its driver, which packs them as floats,
 * executes, and copies the output as 16-bit or float planes. The predict methods do not repeat the
 * batch check, so it has to come first. Returned planes stay in buffers of the context and its
 * driver, which later runs reuse.
 */
#include "sdk/enhance/denoise.h"

#include <cmath>
#include <cstring>

#include "sdk/context_maker.h"
#include "sdk/enhance/common.h"
#include "sdk/family.h"
#include "sdk/image/pack.h"
#include "sdk/log.h"

namespace sdk {

namespace {

// The text after the last "_" of the kind is exactly "v3".
bool reads_v3_params(const std::string& kind) {
    // Comparing to the end of the string makes the match exact: "raw_v3" passes, while "raw_v30"
    // and a plain "v3" without an underscore do not.
    size_t at = kind.rfind('_');
    return at != std::string::npos && kind.compare(at + 1, std::string::npos, "v3") == 0;
}

// The pointer is borrowed from the image and is valid only as long as that image keeps its plane.
const ImageBuffer<float>* f32c4_or_null(const Image& image) {
    return image.has_f32c4() ? &image.plane_f32(Image::F32C4) : nullptr;
}

// A template because the same test serves the 16-bit RGGB plane and the float plane. It compares
// the plane itself with the first image's size, since the planes are what gets packed.
template <typename T>
bool fills(const ImageBuffer<T>& p, const Image& first) {
    return p.rows == first.height() && p.cols == first.width() && p.channels == 4;
}

}  // namespace

// Writes the batch as one run of floats. The generic lambda takes rows of either sample type, and
// each position counts from the start of the whole batch. Values are converted without scaling, so
// a sample of 1023 becomes 1023.0.
void pack_raw_planes(const Image* const* images, uint64_t count, uint64_t height, uint64_t width,
                     float* dst) {
    for_each_raw_row(images, count, height, width, [dst](const auto* src, uint64_t at, uint64_t n) {
        for (uint64_t k = 0; k < n; ++k) dst[at + k] = float(src[k]);
    });
}

// Branch-free, so that the loop over "pred" vectorises.
uint16_t pred_to_u16(float v) {
    const float low = v > 0.0f ? v : 0.0f;  // NaN too
    // Capping before the conversion keeps the value inside the integer range, and the conversion
    // drops the fraction: 12.9 gives 12, 70000 gives 65535 and -3 gives 0.
    return uint16_t(int32_t(cap_nonnegative(low, 65535.0f)));
}

// The first image sets the size and the plane type for the whole batch. Callers go on to read the
// size from image 0 and index every handle without further tests, so they depend on this check.
int check_raw_batch(::Image* const* images, uint64_t count) {
    if (!client_count_ok(count)) return VYN_STATUS_BAD_IMAGE_BATCH;
    const Image* first = nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        if (!images[i]) return null_argument("images");
        const Image* image = image_as(images[i]);
        if (!image) return VYN_STATUS_WRONG_CONTEXT;
        if (!first) first = image;
        if (image->height() != first->height() || image->width() != first->width())
            return VYN_STATUS_BAD_IMAGE_BATCH;
        // If the first image has an RGGB plane, each image must have one; otherwise each needs the
        // four-channel float plane. A batch cannot mix the two, and RGGB wins when the first image
        // has both.
        if (first->has_rggb()) {
            if (!image->has_rggb() || !fills(image->plane16(Image::RGGB), *first))
                return VYN_STATUS_BAD_IMAGE_BATCH;
            continue;
        }
        const ImageBuffer<float>* p = f32c4_or_null(*image);
        if (!p || !fills(*p, *first)) return VYN_STATUS_BAD_IMAGE_BATCH;
    }
    return VYN_STATUS_OK;
}

DenoiseDriver::DenoiseDriver(InputStream& stream, LoadContext& context, const DeviceOption& device)
        : ModelDriver("DenoiseDriver") {
    load(stream, context, device);
    // The graph options have to be in place before compile below, and they need the graph that
    // load has just filled.
    set_opencl_graph_options(m_network, device, /*fake_next_exec_off=*/true);
    // The mask input is optional in the model. DenoiseContext::predict asks for this flag to
    // decide whether masks are required.
    m_smask = m_network.tensor_map.count("smask") != 0;
    m_pred = bind_required_output("pred");
    compile();
}

void DenoiseDriver::warmup(uint64_t n, int64_t height, int64_t width) {
    if (m_hexagon) sdk_fail("DenoiseDriver: a Hexagon NN model has no warm-up");
    // The sizes come in signed so that this test can refuse zero and negative ones before they are
    // cast to unsigned.
    if (!frame_fits(n, height, width, 4)) sdk_error(10, "DenoiseDriver: bad warm-up size");
    zero_tensor(input("data", {n, uint64_t(height), uint64_t(width), 4}));
    zero_tensor(input("iso", {n, 1}));
    ModelDriver::run();
}

void DenoiseDriver::pack(const Image* const* images, uint64_t count, uint64_t height,
                         uint64_t width) {
    engine::HostTensor& data = input("data", {count, height, width, 4});
    pack_raw_planes(images, count, height, width, data.ptr<float>());
}

void DenoiseDriver::execute() { ModelDriver::run(); }

// Converts the output into a buffer of the driver, so the pointers do not depend on the engine's
// tensor. The next call may resize that buffer and make them invalid.
std::vector<const uint16_t*> DenoiseDriver::pred_u16() {
    const uint64_t c = m_pred->shape().total_nr_elems();
    const uint64_t n = m_pred->shape(0);
    const float* pred = m_pred->ptr<float>();
    m_u16.resize(c);
    for (uint64_t k = 0; k < c; ++k) m_u16[k] = pred_to_u16(pred[k]);
    std::vector<const uint16_t*> list;
    // Items are c / n values apart: an output of {2, 4, 5, 4} has c = 160, so item 1 starts at
    // value 80. An empty batch never reaches the division.
    for (uint64_t j = 0; j < n; ++j) list.push_back(m_u16.data() + j * (c / n));
    return list;
}

std::vector<const float*> DenoiseDriver::pred_f32() {
    const uint64_t c = m_pred->shape().total_nr_elems();
    const uint64_t n = m_pred->shape(0);
    const float* pred = m_pred->ptr<float>();
    // The floats are copied for the same reason as in pred_u16, but into a buffer of their own, so
    // a float run does not overwrite 16-bit results.
    m_f32.assign(pred, pred + c);
    std::vector<const float*> list;
    for (uint64_t j = 0; j < n; ++j) list.push_back(m_f32.data() + j * (c / n));
    return list;
}

std::vector<const uint16_t*> DenoiseDriver::run(const Image* const* images,
                                                const Image* const* masks, uint64_t count,
                                                uint64_t height, uint64_t width, float iso) {
    // This input is taken in the shape it already has and not resized to the batch. It may hold
    // too few values, which is tested before anything is written.
    engine::HostTensor& iso_in = input("iso");
    if (iso_in.layout().total_nr_elems() < count)
        sdk_error(10, "DenoiseDriver: the input iso holds " +
                              std::to_string(iso_in.layout().total_nr_elems()) +
                              " values, the batch " + std::to_string(count));
    pack(images, count, height, width);
    // The masks are touched only when the model has the input; without it the caller passes the
    // data of an empty list.
    if (m_smask) {
        engine::HostTensor& smask = input("smask", {count, 1, height, width});
        for (uint64_t i = 0; i < count; ++i)
            image_to_chw_tensor(masks[i]->plane(Image::GRAY), smask.batch_view(i), 0, 0);
    }
    float* iso_values = iso_in.ptr<float>();
    // One value serves the whole batch. Slots beyond count, if the tensor has more, keep what they
    // held.
    for (uint64_t i = 0; i < count; ++i) iso_values[i] = iso;
    execute();
    return pred_u16();
}

// Shares packing, execution and conversion with the base driver, but sets no iso value and no
// mask.
std::vector<const uint16_t*> FlareDriver::run(const Image* const* images, uint64_t count,
                                              uint64_t height, uint64_t width) {
    pack(images, count, height, width);
    execute();
    return pred_u16();
}

std::vector<const float*> FlareDriver::run_f32(const Image* const* images, uint64_t count,
                                               uint64_t height, uint64_t width) {
    pack(images, count, height, width);
    execute();
    return pred_f32();
}

RawContext::RawContext(FileConfigReader& reader, const DeviceOption* option, bool hexagon,
                       const char* class_name, bool flare) {
    check_single_model(reader, class_name);
    // A Hexagon context is built without a device option, and its makers pass null for it.
    if (!hexagon) m_device_option = hold_device_option(option);
    InputStream& config = *reader.config_stream();
    m_height = read_value<int32_t>(config);
    m_width = read_value<int32_t>(config);
    const std::string kind = reader.kind();
    if (flare && !hexagon) m_describe = kind;
    // The parameter words follow the height and width in the config, but are read only for a flare
    // engine model or for a kind ending in "_v3". Other contexts leave m_params as it was
    // initialised.
    if ((flare && !hexagon) || reads_v3_params(kind))
        for (int32_t& p : m_params) p = read_value<int32_t>(config);
    if (hexagon) {
        // Both driver types are held through a DenoiseDriver pointer. FlareContext casts it back,
        // which is valid only because it passes flare as true.
        m_driver = flare ? std::make_unique<FlareDriver>(*reader.model_stream(0), kind)
                         : std::make_unique<DenoiseDriver>(*reader.model_stream(0), kind);
        return;
    }
    if (flare)
        m_driver = make_model_driver<FlareDriver>(reader, m_device_option);
    else
        m_driver = make_model_driver<DenoiseDriver>(reader, m_device_option);
}

namespace {
// Converts the handles without testing them, so it must be used only on a batch that
// check_raw_batch has accepted.
std::vector<const Image*> batch_of(::Image* const* images, uint64_t count) {
    std::vector<const Image*> all;
    for (uint64_t i = 0; i < count; ++i) all.push_back(image_as(images[i]));
    return all;
}
}  // namespace

int RawContext::predict_hexagon(::Image* const* images, uint64_t count, DenoiseResult* result,
                                bool lock, float* output_buffer, float iso) {
    // The guard starts unlocked and the caller decides whether to lock. With lock false, the
    // caller must itself keep calls on this context from overlapping, because the driver and the
    // pointer list are shared.
    std::unique_lock<std::mutex> guard(m_mutex, std::defer_lock);
    if (lock) guard.lock();
    std::vector<const Image*> all = batch_of(images, count);
    m_f32_list = m_driver->run_hexagon(all.data(), count, all[0]->height(), all[0]->width(),
                                       output_buffer, iso);
    // With a caller's buffer the result is left untouched and may be null. Without one, the 16-bit
    // pointer is cleared so that the record shows float planes only.
    if (!output_buffer) {
        result->u16_planes = nullptr;
        result->f32_planes = m_f32_list.data();
        result->count = m_f32_list.size();
    }
    return VYN_STATUS_OK;
}

DenoiseContext::DenoiseContext(FileConfigReader& reader, const DeviceOption* option, bool hexagon)
        : RawContext(reader, option, hexagon, "DenoiseContext", false) {}

int DenoiseContext::predict(::Image* const* images, uint64_t count, DenoiseResult* result,
                            ::Image* const* masks, float iso) {
    std::vector<const Image*> all = batch_of(images, count), mask_images;
    // Masks are checked only if the model uses them; otherwise the argument is ignored, even when
    // it is null. The checks run before the lock, so a refused call does not hold up others.
    if (m_driver->has_smask()) {
        if (!masks) return null_argument("masks");
        for (uint64_t i = 0; i < count; ++i) {
            if (!masks[i]) return null_argument("masks");
            const Image* m = image_as(masks[i]);
            if (!m) return VYN_STATUS_WRONG_CONTEXT;
            mask_images.push_back(m);
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The list is stored in a member because the result points into it after the return; the next
    // predict replaces it.
    m_u16_list = m_driver->run(all.data(), mask_images.data(), count, all[0]->height(),
                               all[0]->width(), iso);
    result->u16_planes = m_u16_list.data();
    result->count = m_u16_list.size();
    return VYN_STATUS_OK;
}

FlareContext::FlareContext(FileConfigReader& reader, const DeviceOption* option, bool hexagon)
        : RawContext(reader, option, hexagon, "FlareContext", true) {}

int FlareContext::predict(::Image* const* images, uint64_t count, DenoiseResult* result, bool f32) {
    std::vector<const Image*> all = batch_of(images, count);
    // The cast is unchecked. It holds because the constructor passes flare as true, which makes
    // RawContext build a FlareDriver.
    auto& driver = static_cast<FlareDriver&>(*m_driver);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each branch fills only its own pointer in the result and leaves the other as the caller had
    // it, so the caller must read the one that matches the entry used.
    if (f32) {
        m_f32_list = driver.run_f32(all.data(), count, all[0]->height(), all[0]->width());
        result->f32_planes = m_f32_list.data();
        result->count = m_f32_list.size();
        return VYN_STATUS_OK;
    }
    m_u16_list = driver.run(all.data(), count, all[0]->height(), all[0]->width());
    result->u16_planes = m_u16_list.data();
    result->count = m_u16_list.size();
    return VYN_STATUS_OK;
}

}  // namespace sdk

namespace {

// The variant is a template argument because make receives only the reader and the option, leaving
// no other way to say which driver to build.
template <typename Context, bool kHexagon>
struct RawFamily : sdk::DefaultKeyPack {
    using Option = DeviceOption;
    static constexpr const char* kOutName = "ctx";
    static std::unique_ptr<Context> make(sdk::FileConfigReader& reader, const DeviceOption* option) {
        return std::make_unique<Context>(reader, option, kHexagon);
    }
};

using DenoiseFamily = RawFamily<sdk::DenoiseContext, false>;
using FlareFamily = RawFamily<sdk::FlareContext, false>;
using DenoiseHexagonFamily = RawFamily<sdk::DenoiseContext, true>;
using FlareHexagonFamily = RawFamily<sdk::FlareContext, true>;

// The frame of the engine-graph predict entries: ctx, images, result, the
// batch, the variant.
template <typename Context, typename Body>
int raw_entry(void* ctx, Image** images, size_t count, DenoiseResult* result, bool hexagon,
              Body&& body) {
    return sdk::context_entry<Context>(
            ctx, {{images, "images"}, {result, "result"}}, [&](Context& c) -> int {
                // The batch is judged before the variant, so a bad batch sent to the wrong kind of
                // context reports the batch error.
                if (int status = sdk::check_raw_batch(images, count)) return status;
                if (c.hexagon() != hexagon) return VYN_STATUS_WRONG_CONTEXT;
                return body(c);
            });
}

// Works on the RawContext base, so one function serves denoise and flare contexts alike. That is
// what lets the flare entry further down be an alias of the denoise one.
int hexagon_predict(void* ctx, Image** images, size_t count, DenoiseResult* result, bool lock,
                    float* output_buffer, float iso) {
    return sdk::context_entry<sdk::RawContext>(
            ctx, {{images, "images"}}, [&](sdk::RawContext& c) -> int {
                // The result may be null when the caller supplies an output buffer, so it is
                // tested here and not listed with the required pointers.
                if (!output_buffer && !result) return sdk::null_argument("result");
                if (int status = sdk::check_raw_batch(images, count)) return status;
                if (!c.hexagon()) return VYN_STATUS_WRONG_CONTEXT;
                return c.predict_hexagon(images, count, result, lock, output_buffer, iso);
            });
}

int warmup(void* ctx, size_t n) {
    return sdk::context_entry<sdk::RawContext>(ctx, {}, [&](sdk::RawContext& c) -> int {
        if (n == 0) return VYN_STATUS_BAD_IMAGE_BATCH;
        // Hexagon drivers have no warm-up and would throw, so the context is turned away with a
        // status first.
        if (c.hexagon()) return VYN_STATUS_WRONG_CONTEXT;
        c.warmup(n);
        return VYN_STATUS_OK;
    });
}

int input_size(void* ctx, int* height, int* width) {
    return sdk::context_entry<sdk::RawContext>(
            ctx, {{height, "height"}, {width, "width"}}, [&](sdk::RawContext& c) -> int {
                *height = c.height();
                *width = c.width();
                return VYN_STATUS_OK;
            });
}

int info(void* ctx, DenoiseInfo* out) {
    return sdk::context_entry<sdk::RawContext>(ctx, {{out, "info"}}, [&](sdk::RawContext& c) {
        out->height = c.height();
        out->width = c.width();
        // The byte count comes from the public struct, so the context's parameter array must be at
        // least that large and have the same layout.
        std::memcpy(out->params, c.params(), sizeof(out->params));
        return int(VYN_STATUS_OK);
    });
}

}  // namespace

int VYN_make_denoise_context_from_file(const char* config_path, const DeviceOption* device_option,
                                       void** ctx) {
    return sdk::ContextMaker<DenoiseFamily>::from_file(config_path, device_option, ctx);
}

int VYN_make_denoise_context_from_memory(const void* config_data,
                                         const DeviceOption* device_option, void** ctx) {
    return sdk::ContextMaker<DenoiseFamily>::from_memory(config_data, device_option, ctx);
}

int VYN_make_flare_context_from_file(const char* config_path, const DeviceOption* device_option,
                                     void** ctx) {
    return sdk::ContextMaker<FlareFamily>::from_file(config_path, device_option, ctx);
}

int VYN_make_flare_context_from_memory(const void* config_data, const DeviceOption* device_option,
                                       void** ctx) {
    return sdk::ContextMaker<FlareFamily>::from_memory(config_data, device_option, ctx);
}

// Takes no device option because the Hexagon variant does not use one.
int VYN_make_denoise_hexagon_nn_context_from_file(const char* config_path, void** ctx) {
    return sdk::ContextMaker<DenoiseHexagonFamily>::from_file(config_path, nullptr, ctx);
}

int VYN_make_denoise_hexagon_nn_context_from_memory(const void* config_data, void** ctx) {
    return sdk::ContextMaker<DenoiseHexagonFamily>::from_memory(config_data, nullptr, ctx);
}

int VYN_make_flare_hexagon_nn_context_from_file(const char* config_path, void** ctx) {
    return sdk::ContextMaker<FlareHexagonFamily>::from_file(config_path, nullptr, ctx);
}

int VYN_make_flare_hexagon_nn_context_from_memory(const void* config_data, void** ctx) {
    return sdk::ContextMaker<FlareHexagonFamily>::from_memory(config_data, nullptr, ctx);
}

// The masks are not listed as a required pointer, since only the context knows whether its model
// needs them.
int VYN_predict_denoise(void* ctx, Image** images, size_t count, DenoiseResult* result,
                        Image** masks, float iso) {
    return raw_entry<sdk::DenoiseContext>(ctx, images, count, result, false,
                                          [&](sdk::DenoiseContext& c) {
                                              return c.predict(images, count, result, masks, iso);
                                          });
}

// The last parameter is ignored but holds its place in the C signature. This entry differs from
// the _f32 one only in the flag that selects 16-bit output.
int VYN_predict_flare(void* ctx, Image** images, size_t count, DenoiseResult* result,
                      float /*value*/) {
    return raw_entry<sdk::FlareContext>(
            ctx, images, count, result, false,
            [&](sdk::FlareContext& c) { return c.predict(images, count, result, false); });
}

int VYN_predict_flare_f32(void* ctx, Image** images, size_t count, DenoiseResult* result,
                          float /*value*/) {
    return raw_entry<sdk::FlareContext>(
            ctx, images, count, result, false,
            [&](sdk::FlareContext& c) { return c.predict(images, count, result, true); });
}

int VYN_predict_denoise_hexagon_nn(void* ctx, Image** images, size_t count, DenoiseResult* result,
                                   bool lock, float* output_buffer, float iso) {
    return hexagon_predict(ctx, images, count, result, lock, output_buffer, iso);
}

// An alias gives the same code a second symbol. The target is looked up by its linker name and
// must be defined in this translation unit, so it needs C linkage and a matching signature. A
// change to the denoise entry therefore changes this one too.
int VYN_predict_flare_hexagon_nn(void* ctx, Image** images, size_t count, DenoiseResult* result,
                                 bool lock, float* output_buffer, float iso)
        __attribute__((alias("VYN_predict_denoise_hexagon_nn")));

// The shared helper accepts either context type through RawContext, so the flare name below can be
// an alias.
int VYN_denoise_model_warmup(void* ctx, size_t n) { return warmup(ctx, n); }
int VYN_flare_model_warmup(void* ctx, size_t n) __attribute__((alias("VYN_denoise_model_warmup")));
int VYN_denoise_input_size(void* ctx, int* height, int* width) {
    return input_size(ctx, height, width);
}
int VYN_flare_input_size(void* ctx, int* height, int* width)
        __attribute__((alias("VYN_denoise_input_size")));
int VYN_get_denoise_info(void* ctx, DenoiseInfo* out) { return info(ctx, out); }
int VYN_get_flare_info(void* ctx, DenoiseInfo* out) __attribute__((alias("VYN_get_denoise_info")));
