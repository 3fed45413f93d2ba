/*
 * Runs four kinds of network: one gives a score from a depth plane, one a map from a gray image,
 * one a float output from an image and mask pair, and one a list of planes from up to three
 * images. In each case the driver takes the planes it needs, writes the inputs, runs and reads the
 * output, while the context locks a mutex around the call. The score is returned wholly by value;
 * the other results hold pointers into context memory that the next call on that context writes
 * over.
 */
#include "sdk/human/single_output.h"

#include <cmath>
#include <cstring>

#include "sdk/context_maker.h"
#include "sdk/image/pack.h"
#include "sdk/log.h"

namespace sdk {

// Turns a depth value into a byte from two parts: its low 12 bits as a fraction of 4096, weighted
// 0.6, and its distance from the mean, with -2 to +2 deviations mapped to 0 to 1, weighted 0.4.
// For v 2048, mean 2048 and deviation 100 that is 0.3 + 0.2 = 0.5, and 127.5 is cut to 127.
uint8_t tarvo_byte(uint16_t v, float mean, float deviation) {
    float x = float(v & 0xFFF) * (1.0f / 4096) * 0.6f +
              ((float(v) - mean) / deviation + 2.0f) * 0.25f * 0.4f;
    // NaN comes from 0 / 0 when v equals the mean of a plane without spread. It has to be caught
    // before the cast, as converting NaN or an out-of-range float to uint8_t is undefined.
    if (std::isnan(x) || x < 0) return 0;
    if (x > 1) return 255;
    return uint8_t(x * 255);
}

// read_string runs as an argument, before the base constructor uses the stream, so the name has to
// come first in the model data.
TarvoClassifierDriver::TarvoClassifierDriver(InputStream& stream, LoadContext& context,
                                             const DeviceOption& device)
        : ModelDriver(read_string(stream), stream) {
    load(stream, context, device);
    require_input("data");
    require_input("bbox");
    m_clsfy = bind_output("clsfy");
    compile();
}

// Normalises over the whole depth plane, not just the face: one pass for the mean, one for the
// deviation, one to write the bytes. The face enters only as the four integers of bbox, so
// face_rect must hold four.
TarvoScore TarvoClassifierDriver::classify(const Image& image, const int32_t face_rect[4]) {
    const ImageBuffer<uint16_t>& depth = image.plane16(Image::DEPTH);
    // f32 sums in row order, the first channel of each pixel
    float sum = 0;
    for (uint64_t r = 0; r < depth.rows; ++r)
        for (uint64_t c = 0; c < depth.cols; ++c) sum += float(depth.ptr(r)[c * depth.channels]);
    float count = float(depth.rows * depth.cols);
    float mean = sum / count;
    float squares = 0;
    for (uint64_t r = 0; r < depth.rows; ++r)
        for (uint64_t c = 0; c < depth.cols; ++c) {
            float d = float(depth.ptr(r)[c * depth.channels]) - mean;
            squares += d * d;
        }
    // Divides by the number of pixels, not by one less: values 1 and 3 have mean 2, squares 2 and
    // deviation 1.
    float deviation = std::sqrt(squares / float(depth.rows) / float(depth.cols));

    uint64_t h = image.height(), w = image.width();
    // One byte per pixel with rows packed without gaps, hence the index r * w + c; the source
    // steps by depth.channels to take the first channel only.
    uint8_t* data = input("data", {1, h, w, 1}).ptr<uint8_t>();
    for (uint64_t r = 0; r < h; ++r)
        for (uint64_t c = 0; c < w; ++c)
            data[r * w + c] = tarvo_byte(depth.ptr(r)[c * depth.channels], mean, deviation);
    std::memcpy(input("bbox", {1, 2, 2}).ptr<int32_t>(), face_rect, 4 * sizeof(int32_t));
    ModelDriver::run();
    require_elements(*m_clsfy, 1, "the clsfy output");
    return {m_clsfy->ptr<float>()[0], 0};
}

TarvoContext::TarvoContext(FileConfigReader& reader, const DeviceOption* option)
        : HumanContext(reader, option, "HumanSegContext") {}

TarvoScore TarvoContext::detect(const Image& image, const int32_t face_rect[4]) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_driver->classify(image, face_rect);
}

HumanCtupperDriver::HumanCtupperDriver(InputStream& stream, LoadContext& context,
                                       const DeviceOption& device)
        : ModelDriver(stream, "HumanNmlDriver", {"ct_upper/human"}) {
    load(stream, context, device);
    require_input("img");
    m_pred = bind_output("pred");
    compile();
}

const float* HumanCtupperDriver::predict(const Image& image, uint64_t& dim0, uint64_t& dim1) {
    uint64_t h = image.height(), w = image.width();
    ImageBuffer<uint8_t> gray(h, w, 1, w);
    image.copy_to(Image::GRAY, gray);
    image_to_chw_tensor(gray, input("img", {1, 1, h, w}).batch_view(0), 0, 0);
    ModelDriver::run();
    // Read after the run, together with the data pointer, so that dimensions and floats come from
    // the same run.
    dim1 = m_pred->shape(1);
    dim0 = m_pred->shape(0);
    return m_pred->ptr<float>();
}

HumanCtupperContext::HumanCtupperContext(FileConfigReader& reader, const DeviceOption* option)
        : HumanContext(reader, option, "HumanCtupperContext") {}

void HumanCtupperContext::predict(const Image& image, HumanCtupperResult& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_result.pred = m_driver->predict(image, m_result.dim0, m_result.dim1);
    out = m_result;
}

HumanInpaintingDriver::HumanInpaintingDriver(InputStream& stream, LoadContext& context,
                                             const DeviceOption& device)
        : ModelDriver(stream, "HumanInpaintingDriver", {"inpainting/human"}) {
    load(stream, context, device);
    require_input("image");
    require_input("mask");
    // This model has an input and an output that are both called mask; m_mask is the output.
    m_mask = bind_output("mask");
    compile();
}

// Fetches the float plane for an input and refuses one that is too large for it. input is called
// without a shape, so the tensor isn't fitted to the image: a 256x256 plane of three channels
// needs room for 256 * 768 = 196608 floats. A smaller plane is accepted and fills only the front
// of the input.
const ImageBuffer<float>& HumanInpaintingDriver::f32c3_for_input(const char* name,
                                                                  const Image& image) {
    const ImageBuffer<float>& plane = image.plane_f32(Image::F32C3);
    uint64_t need = plane.rows * plane.row_elems();
    uint64_t have = input(name).batch_view(0).layout().total_nr_elems();
    if (have < need)
        sdk_error(10, std::string("HumanInpaintingDriver: the input ") + name + " holds " +
                              std::to_string(have) + " floats, the image " +
                              std::to_string(need));
    return plane;
}

// Copies row by row since the plane's rows may have padding between them while the tensor's are
// packed. It does no size check of its own and relies on f32c3_for_input having passed the same
// plane.
void HumanInpaintingDriver::feed_f32c3_input(const char* name, const ImageBuffer<float>& plane) {
    float* dst = input(name).batch_view(0).ptr<float>();
    for (uint64_t r = 0; r < plane.rows; ++r)
        std::memcpy(dst + r * plane.row_elems(), plane.ptr(r), plane.row_elems() * sizeof(float));
}

const float* HumanInpaintingDriver::inpaint(const Image& image, const Image& mask) {
    // both checked before either is copied
    const ImageBuffer<float>& image_plane = f32c3_for_input("image", image);
    const ImageBuffer<float>& mask_plane = f32c3_for_input("mask", mask);
    feed_f32c3_input("image", image_plane);
    feed_f32c3_input("mask", mask_plane);
    ModelDriver::run();
    return m_mask->ptr<float>();
}

HumanInpaintingContext::HumanInpaintingContext(FileConfigReader& reader,
                                               const DeviceOption* option)
        : HumanContext(reader, option, "HumanSegContext") {}

const HumanInpaintingResult& HumanInpaintingContext::inpaint(const Image& image,
                                                             const Image& mask) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_result.data = m_driver->inpaint(image, mask);
    // The size comes from the input image, not from the output tensor or the mask.
    m_result.height = image.height();
    m_result.width = image.width();
    return m_result;
}

// Finds out from the loaded network which outputs and inputs it has, so one driver serves models
// with different sets. Kind, name and network follow each other in the stream and have to be read
// in that order.
HumanSegmentationV2Driver::HumanSegmentationV2Driver(InputStream& stream, LoadContext& context,
                                                     const DeviceOption& device)
        : ModelDriver("HumanSegmentationV2Driver") {
    check_model_kind(stream, "HumanSegmentationV2Driver", {"seg/human2"});
    m_name = read_string(stream);
    load(stream, context, device);
    // with both "trimap" and "score", slot 2 shows "trimap"
    const std::pair<const char*, int32_t> outputs[] = {
            {"mask", 0}, {"hair", 1}, {"trimap", 2}, {"score", 2}};
    for (const auto& o : outputs)
        if (has_output(o.first) && !m_slots.count(o.second))
            m_slots[o.second] = bind_output(o.first);
    const auto& inputs = m_network.tensor_map;
    if (inputs.count("img") || inputs.count("data")) m_input_mask |= kColour;
    if (inputs.count("depth")) m_input_mask |= kDepth;
    if (inputs.count("ir")) m_input_mask |= kInfrared;
    compile();
}

// images is indexed by role: 0 colour, 1 depth, 2 infrared. Bits in mask that the network has no
// input for are dropped, and an input that mask leaves out isn't written, so it goes into the run
// with what it held before.
std::vector<SegPlane> HumanSegmentationV2Driver::run(const Image* const* images, uint64_t mask) {
    uint64_t feed = mask & m_input_mask;
    // every plane taken before any input is written: a refused call leaves
    // the inputs as they were
    ImageBuffer<uint8_t> bgr, gray;
    const ImageBuffer<uint16_t>* depth = nullptr;
    if (feed & kColour) {
        const Image& image = *images[0];
        bgr = ImageBuffer<uint8_t>(image.height(), image.width(), 3, image.width() * 3);
        image.copy_to(Image::BGR, bgr);
    }
    if (feed & kDepth) depth = &images[1]->plane16(Image::DEPTH);
    if (feed & kInfrared) {
        const Image& image = *images[2];
        gray = ImageBuffer<uint8_t>(image.height(), image.width(), 1, image.width());
        image.copy_to(Image::GRAY, gray);
    }
    if (feed & kColour) {
        const char* name = m_network.tensor_map.count("img") ? "img" : "data";
        image_to_chw_tensor(bgr, input(name, {1, 3, bgr.rows, bgr.cols}).batch_view(0), 0, 0);
    }
    if (depth) {
        float* dst = input("depth", {1, 1, depth->rows, depth->cols}).ptr<float>();
        for (uint64_t r = 0; r < depth->rows; ++r)
            for (uint64_t c = 0; c < depth->cols; ++c)
                dst[r * depth->cols + c] =
                        float(depth->ptr(r)[c * depth->channels]) * kDepthToByte;
    }
    if (feed & kInfrared)
        image_to_chw_tensor(gray, input("ir", {1, 1, gray.rows, gray.cols}).batch_view(0), 0, 0);
    ModelDriver::run();
    std::vector<SegPlane> planes;
    for (const auto& slot : m_slots) {
        const engine::HostTensor& t = *slot.second;
        uint64_t height = t.shape(2), width = t.shape(3);
        // The slot bound to trimap or score gives two planes if it has two channels or more; the
        // other slots give their first channel only. With height 256 a two-channel output maps 512
        // rows, and the second plane starts at rows[256].
        uint64_t count = slot.first == 2 && t.shape(1) >= 2 ? 2 : 1;
        const char* what = slot.first == 0 ? "the mask output"
                           : slot.first == 1 ? "the hair output"
                                             : "the trimap output";
        std::vector<const float*> rows = map_rows(t, count * height, width, what);
        m_slot_data[slot.first] = rows.empty() ? nullptr : rows[0];
        for (uint64_t k = 0; k < count; ++k)
            planes.push_back({height, width, rows.empty() ? nullptr : rows[k * height]});
    }
    return planes;
}

HumanSegmentationV2Context::HumanSegmentationV2Context(FileConfigReader& reader,
                                                       const DeviceOption* option)
        : HumanContext(reader, option, "HumanSegContext v2") {}

int HumanSegmentationV2Context::segment(const ::Image* const* handles, uint64_t mask,
                                        const ResultList*& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t feed = mask & m_driver->input_mask();
    // only the handles fed are read
    const Image* images[3] = {};
    for (int k = 0; k < 3; ++k) {
        // Bit k stands for handles[k], so kColour, kDepth and kInfrared have to be bits 0, 1 and 2
        // to agree with run. A feed of 5 reads handles 0 and 2 and leaves handle 1 alone, which
        // may then be null.
        if (!(feed >> k & 1)) continue;
        if (!handles[k]) return null_argument("image");
        images[k] = image_of(handles[k]);
    }
    // run gets the full mask and narrows it again in the same way, so it reads just the images
    // filled in above.
    m_planes = m_driver->run(images, mask);
    m_list.items = m_planes.data();
    m_list.count = m_planes.size();
    // Set only on success; after a null handle out keeps its old value.
    out = &m_list;
    return VYN_STATUS_OK;
}

}  // namespace sdk

namespace {
using TarvoFamily =
        sdk::HumanFamily<sdk::TarvoContext, /*kLowersLogLevel=*/false, sdk::FallbackKeyPack>;
using CtupperFamily = sdk::HumanFamily<sdk::HumanCtupperContext>;
using InpaintingFamily = sdk::HumanFamily<sdk::HumanInpaintingContext>;
using SegV2Family = sdk::HumanFamily<sdk::HumanSegmentationV2Context, false>;
}  // namespace

int VYN_HUM_make_tarvo_context_from_file(const char* config_path,
                                         const DeviceOption* device_option, void** result) {
    return sdk::ContextMaker<TarvoFamily>::from_file(config_path, device_option, result);
}

int VYN_HUM_make_tarvo_context_from_memory(const void* config_data,
                                           const DeviceOption* device_option, void** result) {
    return sdk::ContextMaker<TarvoFamily>::from_memory(config_data, device_option, result);
}

// face_rect points to four integers. The score is stored straight into the caller's struct, so it
// outlives the next call.
int VYN_HUM_detect(void* ctx, const Image* image, const int32_t* face_rect, TarvoScore* result) {
    return sdk::context_entry<sdk::TarvoContext>(
            ctx, {{image, "image"}, {face_rect, "face_rect"}, {result, "result"}},
            [&](sdk::TarvoContext& c) {
                *result = c.detect(*sdk::image_of(image), face_rect);
                return int(VYN_STATUS_OK);
            });
}

int VYN_HUM_make_human_Ctupper_context_from_file(const char* config_path,
                                                 const DeviceOption* device_option,
                                                 void** result) {
    return sdk::ContextMaker<CtupperFamily>::from_file(config_path, device_option, result);
}

int VYN_HUM_make_human_Ctupper_context_from_memory(const void* config_data,
                                                   const DeviceOption* device_option,
                                                   void** result) {
    return sdk::ContextMaker<CtupperFamily>::from_memory(config_data, device_option, result);
}

int VYN_HUM_Ctupper(void* ctx, const Image* image, const void* /*unused*/,
                    HumanCtupperResult* result) {
    return sdk::context_entry<sdk::HumanCtupperContext>(
            ctx, {{image, "image"}, {result, "result"}}, [&](sdk::HumanCtupperContext& c) {
                c.predict(*sdk::image_of(image), *result);
                return int(VYN_STATUS_OK);
            });
}

int VYN_HUM_make_human_inpainting_context_from_file(const char* config_path,
                                                    const DeviceOption* device_option,
                                                    void** result) {
    return sdk::ContextMaker<InpaintingFamily>::from_file(config_path, device_option, result);
}

int VYN_HUM_make_human_inpainting_context_from_memory(const void* config_data,
                                                      const DeviceOption* device_option,
                                                      void** result) {
    return sdk::ContextMaker<InpaintingFamily>::from_memory(config_data, device_option, result);
}

// The record behind result belongs to the context and is filled again by the next call.
int VYN_HUM_inpainting(void* ctx, const Image* image, const Image* mask, const void* /*unused*/,
                       const HumanInpaintingResult** result) {
    return sdk::context_entry<sdk::HumanInpaintingContext>(
            ctx, {{image, "image"}, {mask, "mask"}, {result, "result"}},
            [&](sdk::HumanInpaintingContext& c) {
                *result = &c.inpaint(*sdk::image_of(image), *sdk::image_of(mask));
                return int(VYN_STATUS_OK);
            });
}

int VYN_HUM_make_human_segmentation_context_v2_from_file(const char* config_path,
                                                         const DeviceOption* device_option,
                                                         void** result) {
    return sdk::ContextMaker<SegV2Family>::from_file(config_path, device_option, result);
}

int VYN_HUM_make_human_segmentation_context_v2_from_memory(const void* config_data,
                                                           const DeviceOption* device_option,
                                                           void** result) {
    return sdk::ContextMaker<SegV2Family>::from_memory(config_data, device_option, result);
}

int VYN_HUM_segment_v2(void* ctx, const Image* const* images, const uint64_t* input_mask,
                       const ResultList** result) {
    return sdk::context_entry<sdk::HumanSegmentationV2Context>(
            ctx, {{images, "image"}, {input_mask, "input_mask"}, {result, "result"}},
            [&](sdk::HumanSegmentationV2Context& c) {
                // Returns the status of segment rather than a fixed OK, because a null entry in
                // images is reported that way and not by an exception.
                return c.segment(images, *input_mask, *result);
            });
}
