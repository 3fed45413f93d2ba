/*
 * Runs a hair segmentation network on an image letterboxed to its input size and returns the
 * outputs at the image's own size. The context checks the parameters and takes the lock; the
 * driver works out one Letterbox per call, fills the inputs from it, runs the network and undoes
 * the same geometry on the output planes. That Letterbox lives in m_box, so filling and restoring
 * must follow its assignment. The pointers handed out lead into memory the driver keeps, so the
 * next call may overwrite what they show.
 */
#include "sdk/human/hair_segmentation.h"

#include <cstring>
#include <iostream>
#include <unordered_set>
#include <utility>

#include "graph/algo_selector.h"
#include "graph/operator_node.h"
#include "graph/var_node.h"
#include "sdk/context_maker.h"
#include "sdk/fastrun_cache.h"
#include "sdk/image/ops.h"
#include "sdk/image/pack.h"
#include "sdk/log.h"
#include "sdk/model/pack_reader.h"
#include "sdk/options.h"

namespace sdk {

namespace {

const char* const kOutputOrder[] = {"mask", "hair", "trimap", "trimap2",
                                    "homo", "hole", "hand",   "depth"};

}  // namespace

// Turns the fastrun search mode into the strategy word for the operators; mode 0 and unknown modes
// get 1.
uint32_t search_mode_strategy(int mode) {
    switch (mode) {
        case 1: return 2;
        case 2: return 3;
        case 3: return 6;
        case 4: return 5;
        default: return 1;
    }
}

// Walks the graph backwards from the given outputs, from operator to inputs, and puts one strategy
// word on the operators that carry an execution policy. Returns the word used, which differs from
// the argument if the profile bit was set.
uint32_t apply_algo_strategy(const engine::VarNodeArray& vars, uint32_t strategy) {
    using P = engine::ExecutionPolicy;
    uint32_t word = strategy;
    if (word & P::STRATEGY_PROFILE) {
        word = (word & ~uint32_t(P::STRATEGY_PROFILE)) | P::STRATEGY_HEURISTIC;
        if (log_enabled(3))
            sdk_log(3, "HairSegmentationDriver: profiling selection is not built in this "
                       "engine; strategy " +
                               std::to_string(strategy) + " runs as " + std::to_string(word));
    }
    std::vector<engine::VarNode*> todo(vars.begin(), vars.end());
    std::unordered_set<engine::OperatorNodeBase*> seen;
    while (!todo.empty()) {
        engine::VarNode* var = todo.back();
        todo.pop_back();
        engine::OperatorNodeBase* opr = var ? var->owner_opr() : nullptr;
        // Operators feeding several others are reached more than once; the insert fails the second
        // time, which keeps shared branches from being walked again.
        if (!opr || !seen.insert(opr).second) continue;
        if (auto* state = dynamic_cast<engine::ExecutionPolicyState*>(opr)) {
            // The policy is read, changed and written back so that its other fields keep their
            // values.
            P policy = state->execution_policy();
            policy.strategy = word;
            state->set_execution_policy(policy);
        }
        for (engine::VarNode* in : opr->input()) todo.push_back(in);
    }
    return word;
}

// Binds just the outputs the model has, and sets the operator policies before compile() is called.
HairSegmentationDriver::HairSegmentationDriver(InputStream& stream, LoadContext& context,
                                               const DeviceOption& device)
        : ModelDriver(stream, "HairSegmentationDriver", {"seg/human2"}), m_load_context(&context) {
    load(stream, context, device);
    if (!m_network.tensor_map.count("img")) m_main_input = "data";
    engine::HostTensor& main = input(m_main_input);
    // Keeps axes 1 to 3 and skips the batch axis. A planar 1x3x640x480 input gives {3, 640, 480},
    // an interleaved 1x640x480x3 one {640, 480, 3}, so segment() picks height and width by layout.
    for (int i = 0; i < 3; ++i) m_dims[i] = int32_t(main.shape(size_t(i) + 1));
    const bool fastrun = global_option(VYN_OPTION_FASTRUN) != 0;
    engine::VarNodeArray vars;
    for (const char* name : kOutputOrder) {
        if (!has_output(name)) continue;
        m_outputs[name] = bind_output(name);
        if (fastrun) vars.push_back(m_network.outputs_by_name.at(name));
    }
    if (fastrun) apply_algo_strategy(vars, search_mode_strategy(fastrun_search_mode()));
    compile();
}

HairSegmentationDriver::~HairSegmentationDriver() { unregister_load_context(m_load_context); }

// How many images segment() reads from its array. The context sizes its list by this count, so an
// image input added to segment() must be counted here too.
size_t HairSegmentationDriver::image_count() const {
    size_t n = 1;
    for (const char* name : {"data_rgb", "face", "data_seg"})
        if (m_network.tensor_map.count(name)) ++n;
    return n;
}

HairSegmentationDriver::Outputs HairSegmentationDriver::segment_nchw(const Image* const* images,
                                                                     uint32_t channels,
                                                                     uint64_t& width,
                                                                     uint64_t& height,
                                                                     float angle) {
    return segment(images, channels, width, height, angle, false);
}

HairSegmentationDriver::Outputs HairSegmentationDriver::segment_nhwc(const Image* const* images,
                                                                     uint32_t channels,
                                                                     uint64_t& width,
                                                                     uint64_t& height,
                                                                     float angle) {
    return segment(images, channels, width, height, angle, true);
}

// Shared by both layouts. The geometry comes from images[0] alone, and width and height return its
// size.
HairSegmentationDriver::Outputs HairSegmentationDriver::segment(const Image* const* images,
                                                                uint32_t channels,
                                                                uint64_t& width,
                                                                uint64_t& height, float angle,
                                                                bool interleaved) {
    Letterbox b;
    b.interleaved = interleaved;
    b.H = uint64_t(interleaved ? m_dims[0] : m_dims[1]);
    b.W = uint64_t(interleaved ? m_dims[1] : m_dims[2]);
    b.h = images[0]->height();
    b.w = images[0]->width();
    width = b.w;
    height = b.h;
    b.same = b.w == b.W && b.h == b.H;
    // The image is turned a quarter when it is landscape and the input portrait, or the reverse.
    // Equal sides count as not portrait, so a square image going to a portrait input is turned
    // too.
    b.rotated = (b.W < b.H) != (b.w < b.h);
    uint64_t rows = b.rotated ? b.W : b.H, cols = b.rotated ? b.H : b.W;
    // A relatively taller image fills the rows, a wider one the columns. A 500x1000 image (width
    // by height) in a 480x640 input gets 640 rows, 500 * 640 / 1000 = 320 columns and a left pad
    // of (480 - 320) / 2 = 80.
    if (float(rows) / float(cols) <= float(b.h) / float(b.w)) {
        b.new_rows = rows;
        b.new_cols = b.h ? b.w * rows / b.h : 0;
    } else {
        b.new_cols = cols;
        b.new_rows = b.w ? b.h * cols / b.w : 0;
    }
    b.pad_left = uint64_t((int64_t(cols) - int64_t(b.new_cols)) >> 1);
    b.pad_top = uint64_t((int64_t(rows) - int64_t(b.new_rows)) >> 1);
    // The fit was worked out in the image's own orientation. A 1000x500 image for the same 480x640
    // input gave 320 rows, 640 columns and a top pad of 80; swapped, it takes 640 rows, 320
    // columns and a left pad of 80.
    if (b.rotated) {
        std::swap(b.new_rows, b.new_cols);
        std::swap(b.pad_top, b.pad_left);
    }
    // Rounding up to even comes after the pads, which still follow the unrounded size: 321 columns
    // become 322 while the left pad stays (480 - 321) >> 1 = 79.
    b.new_rows = (b.new_rows + 1) / 2 * 2;
    b.new_cols = (b.new_cols + 1) / 2 * 2;
    m_box = b;

    const uint64_t planes = channels == 3 ? 3 : 1;
    size_t next = 1;
    fill_letterboxed_input(m_main_input, *images[0], planes);
    // "face" takes the image after the colour ones, "data_seg" the one after
    // it (or the same index without "face")
    if (m_network.tensor_map.count("data_rgb"))
        fill_letterboxed_input("data_rgb", *images[next++], planes);
    if (m_network.tensor_map.count("face")) fill_letterboxed_input("face", *images[next++], 1);
    if (m_network.tensor_map.count("data_seg"))
        fill_letterboxed_input("data_seg", *images[next], 3);
    if (m_network.tensor_map.count("angle")) {
        engine::HostTensor& a = input("angle");
        require_elements(a, 1, "the angle input");
        a.ptr<float>()[0] = angle;
    }
    run();

    Outputs out;
    std::pair<const char*, ImageBuffer<float>*> maps[] = {
            {"mask", &m_mask}, {"hair", &m_hair}, {"hole", &m_hole}, {"hand", &m_hand},
            {"depth", &m_depth}};
    for (auto& m : maps) {
        if (!m_outputs.count(m.first)) continue;
        restore_output_plane(m.first, *m.second);
        out[m.first] = m.second->pixels();
    }
    // Single floats are copied into members so that the pointers in the map don't depend on the
    // tensor.
    std::pair<const char*, float*> scalars[] = {{"trimap", &m_trimap}, {"trimap2", &m_trimap2}};
    for (auto& s : scalars) {
        auto it = m_outputs.find(s.first);
        if (it == m_outputs.end()) continue;
        require_elements(*it->second, 1, s.first);
        *s.second = it->second->ptr<float>()[0];
        out[s.first] = s.second;
    }
    auto homo = m_outputs.find("homo");
    if (homo != m_outputs.end()) {
        require_elements(*homo->second, 9, "the homo output");
        std::memcpy(m_homo, homo->second->ptr<float>(), sizeof m_homo);
        out["homo"] = m_homo;
    }
    return out;
}

// Brings one image to the network's size and writes it to the named input. Three planes take its
// BGR form, one plane its gray form.
void HairSegmentationDriver::fill_letterboxed_input(const char* name, const Image& image,
                                                    uint64_t planes) {
    const Letterbox& b = m_box;
    const ImageBuffer<uint8_t>& plane = image.plane(planes == 3 ? Image::BGR : Image::GRAY);
    ImageBuffer<uint8_t> source = plane;
    if (!b.same) {
        source = ImageBuffer<uint8_t>(b.H, b.W, planes, b.W * planes);
        ImageBuffer<uint8_t> window = source.roi(b.pad_top, b.new_rows, b.pad_left, b.new_cols);
        if (!b.rotated) {
            resize_image<uint8_t>(plane, window, kLinear);
        } else {
            // The resize runs before the turn, into a buffer with the window's sides exchanged: a
            // window of 640 rows by 320 columns is filled from an upright copy of 320 by 640.
            ImageBuffer<uint8_t> upright(b.new_cols, b.new_rows, planes, b.new_rows * planes);
            resize_image<uint8_t>(plane, upright, kLinear);
            rotate_image<uint8_t>(upright, window, true);
        }
    }
    // The planar tensor is given its shape here, as the number of planes can differ between calls.
    // The final zeros add no padding, since source already has the full input size.
    if (b.interleaved) {
        image_to_hwc_tensor(source, input(name).batch_view(0), 0, 0);
    } else {
        image_to_chw_tensor(source, input(name, {1, planes, b.H, b.W}).batch_view(0), 0, 0);
    }
}

// Reverses fill_letterboxed_input for one output: cuts the letterbox window out of the H by W map,
// turns it back if needed and scales it to the first image's size.
void HairSegmentationDriver::restore_output_plane(const char* name, ImageBuffer<float>& buffer) {
    const Letterbox& b = m_box;
    engine::HostTensor& out = *m_outputs.at(name);
    require_elements(out, b.H * b.W, name);
    auto map = ImageBuffer<float>::wrap(out.ptr<float>(), b.H, b.W, 1);
    if (b.same) {
        buffer = map;
        return;
    }
    buffer = ImageBuffer<float>(b.h, b.w, 1, b.w);
    ImageBuffer<float> window = map.roi(b.pad_top, b.new_rows, b.pad_left, b.new_cols);
    if (!b.rotated) {
        resize_image<float>(window, buffer, kLinear);
        return;
    }
    ImageBuffer<float> upright(b.new_cols, b.new_rows, 1, b.new_rows);
    rotate_image<float>(window, upright, false);
    resize_image<float>(upright, buffer, kLinear);
}

// Runs the network once on zeros in the planar layout; the outputs are left unread and m_box isn't
// touched.
void HairSegmentationDriver::warmup() {
    for (const char* name : {m_main_input, "data_rgb"}) {
        if (!m_network.tensor_map.count(name)) continue;
        engine::HostTensor& in =
                input(name, {1, 3, uint64_t(m_dims[1]), uint64_t(m_dims[2])});
        std::memset(in.raw_ptr(), 0, in.layout().span().dist_byte());
    }
    run();
}

HairSegmentationContext::HairSegmentationContext(FileConfigReader& reader,
                                                 const DeviceOption* option)
        : HumanContext(reader, option, "HairSegContext",
                       [this](InputStream& s, LoadContext& l, const DeviceOption& d) {
                           m_timer.mark("HairSegmentationContext:make device handler, elapsed: ");
                           return std::make_unique<HairSegmentationDriver>(s, l, d);
                       }) {
    m_timer.report(std::cout);
}

// Null params mean three channels, angle 0 and planar input. The images array must hold at least
// image_count() entries. The record returned belongs to the context and is rewritten by the next
// successful call.
const HairSegResult& HairSegmentationContext::segment(const ::Image* const* images,
                                                      const HairSegParams* params) {
    uint32_t channels = params ? params->channels : 3;
    float angle = params ? params->angle : 0.f;
    bool interleaved = params && params->interleaved;
    if (channels != 1 && channels != 3)
        sdk_error(10, "HairSegmentationContext: channels must be 1 or 3, not " +
                              std::to_string(channels));
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<const Image*> list(m_driver->image_count());
    for (size_t i = 0; i < list.size(); ++i) {
        if (!images[i]) {
            null_argument("images");
            throw SdkError(VYN_STATUS_NULL_ARGUMENT, "null pointer: images");
        }
        list[i] = image_of(images[i]);
    }
    // a failed call leaves the last record whole
    uint64_t width = 0, height = 0;
    HairSegmentationDriver::Outputs out =
            interleaved ? m_driver->segment_nhwc(list.data(), channels, width, height, angle)
                        : m_driver->segment_nchw(list.data(), channels, width, height, angle);
    m_result.width = width;
    m_result.height = height;
    m_outputs = out;
    auto field = [this](const char* name) {
        // emplace leaves an existing pointer alone and adds a null one for a name the model lacks,
        // so each of these fields is set afresh on each call.
        return m_outputs.emplace(name, nullptr).first->second;
    };
    m_result.mask = field("mask");
    m_result.hair = field("hair");
    m_result.hole = field("hole");
    m_result.hand = field("hand");
    m_result.trimap = field("trimap");
    m_result.trimap2 = field("trimap2");
    m_result.homo = field("homo");
    m_result.depth = field("depth");
    return m_result;
}

}  // namespace sdk

using HairSegFamily = sdk::HumanFamily<sdk::HairSegmentationContext>;

int VYN_HUM_make_hair_segmentation_context_from_file(const char* config_path,
                                                     const DeviceOption* device_option,
                                                     void** result) {
    return sdk::ContextMaker<HairSegFamily>::from_file(config_path, device_option, result);
}

int VYN_HUM_make_hair_segmentation_context_from_memory(const void* config_data,
                                                       const DeviceOption* device_option,
                                                       void** result) {
    return sdk::ContextMaker<HairSegFamily>::from_memory(config_data, device_option, result);
}

// params isn't among the checked pointers because segment() accepts null there. The caller doesn't
// own *result.
int VYN_HUM_hair_segment(void* ctx, const Image* const* images, const HairSegParams* params,
                         const HairSegResult** result) {
    return sdk::context_entry<sdk::HairSegmentationContext>(
            ctx, {{images, "images"}, {result, "result"}}, [&](sdk::HairSegmentationContext& c) {
                *result = &c.segment(images, params);
                return int(VYN_STATUS_OK);
            });
}

int VYN_HUM_hair_segmentation_model_warmup(void* ctx) {
    return sdk::context_entry<sdk::HairSegmentationContext>(
            ctx, {}, [&](sdk::HairSegmentationContext& c) {
                c.warmup();
                return int(VYN_STATUS_OK);
            });
}
