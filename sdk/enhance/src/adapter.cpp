// The adapter runner: any one-model pack on the engine graph or on an
// extern-C plug-in, every output handed back as a raw tensor record.
#include <algorithm>
#include <cstring>

#include "sdk/context_maker.h"
#include "sdk/enhance/common.h"
#include "sdk/enhance/multi_input.h"
#include "sdk/family.h"
#include "sdk/log.h"
#include "sdk/model/network.h"
#include "sdk/option_flag.h"

namespace sdk {

namespace {

constexpr int32_t kMaxAdapterInputs = 64;
// Device words in a pack that select the extern-C plug-in path; the match is exact.
const char* const kPluginWords[] = {"snpe", "snpe-dsp", "snpe-aip", "neuropilot-apu"};

bool is_plugin_word(const std::string& word) {
    for (const char* w : kPluginWords)
        if (word == w) return true;
    return false;
}

// A shape of no dimensions leaves the tensor unsized, to be shaped later; otherwise it is resized
// and zeroed.
engine::HostTensor cpux_float(const dnn::TensorShape& shape) {
    engine::HostTensor t(load_comp_node_from_locator("cpux"), dnn::TensorLayout(dnn::dtype::Float32()));
    if (shape.ndim) {
        t.resize(shape);
        zero_tensor(t);
    }
    return t;
}

// The plug-in path's input channels by colour space (0: none).
uint64_t plugin_channels(const Image& image, int cs) {
    switch (cs) {
        case Image::BGR:
        case Image::F32C3: return 3;
        case Image::GRAY:
        case Image::RGGB:
        case Image::F32C1: return 1;
        case Image::F32C4: return 4;
        case Image::F32CN: return image.channels();
        default: return 0;
    }
}

// Takes the flag's address so that client_byte reads the caller's memory; any result other than 0
// counts as set.
bool flag_byte(const bool* field) { return sdk::client_byte(field) != 0; }

// Compares the plane's own geometry with the expected one. Where plane_geometry reports none for
// the colour space there is nothing to compare, and the image passes.
bool plane_fills(const Image& image, int cs, uint64_t h, uint64_t w, uint64_t channels) {
    uint64_t rows = 0, cols = 0, ch = 0;
    if (!plane_geometry(image, cs, rows, cols, ch)) return true;
    return rows == h && cols == w && ch == channels;
}

}  // namespace

// Consumes the stream in a fixed order: the optional kind, name and device texts, then the model.
// The flags in texts must match what the pack contains, or the following reads start at the wrong
// place. The device word then chooses between plug-in and engine graph.
AdapterDriver::AdapterDriver(InputStream& stream, LoadContext& context, const DeviceOption& device,
                             AdapterTexts texts)
        : ModelDriver("AdapterDriver") {
    // The kind is not kept; reading it moves the stream on to the next text.
    if (texts.kind) read_string(stream);
    if (texts.name) m_name = read_string(stream);
    if (texts.device) m_device = read_string(stream);
    if (is_plugin_word(m_device)) {
        m_plugin = true;
        std::vector<uint8_t> blob = read_blob(stream, "AdapterDriver");
        bool ok = false;
        m_desc = std::make_unique<ExternCOprDescHolder>(m_device, 1, blob.data(), blob.size(), ok);
        m_ready = ok;
        // The plug-in path reports a single result under this fixed name; run() gives it its
        // shape.
        m_results["pred"] = std::make_shared<engine::HostTensor>(cpux_float({}));
        return;
    }
    // An unknown device ends here, before m_ready is set, and AdapterFamily::make then hands out
    // no context.
    if (m_device != "tqr" && m_device != "NULL") return;
    load(stream, context, device);
    m_layouts = input_layouts(m_network);
    // the outputs in the network's order
    // the outputs in the network's order, each under the name the model
    // gives it (the map also holds the vars' own names)
    std::map<const engine::VarNode*, std::string> names;
    // Picks one name per variable, whatever order the map is walked in: a given name beats the
    // variable's own, and among given names the alphabetically first wins. For a variable v1
    // listed as v1, out_b and out_a the choice is out_a.
    for (const auto& kv : m_network.outputs_by_name) {
        auto it = names.find(kv.second);
        if (it == names.end() || it->second == kv.second->cname() ||
            (kv.first != kv.second->cname() && kv.first < it->second))
            names[kv.second] = kv.first;
    }
    for (const engine::VarNode* var : m_network.output_list) {
        auto it = names.find(var);
        // Skips a variable that has no name in the map, and a name already bound, so a variable
        // listed twice gives one output.
        if (it == names.end() || m_results.count(it->second)) continue;
        m_output_names.push_back(it->second);
        m_results[it->second] = bind_output(it->second.c_str());
    }
    compile();
    m_ready = true;
}

// Sorted so that the order is fixed: when the caller names no inputs, the groups of images are
// matched to the inputs in this order.
std::vector<std::string> AdapterDriver::input_names() const {
    std::vector<std::string> names;
    for (const auto& kv : m_network.tensor_map) names.push_back(kv.first);
    std::sort(names.begin(), names.end());
    return names;
}

// Tests sizes before run() builds tensors from them. Images lie group after group in the order of
// names: with 3 images per input, image 1 of input 1 is images[4]. Unfit images give a status,
// whereas a name the network cannot serve goes through sdk_fail.
int AdapterDriver::check(const AdapterInput& input, const std::vector<std::string>& names,
                         const std::vector<const Image*>& images) const {
    const uint64_t n = input.images_per_input;
    if (m_plugin) {
        const Image& image = *images[0];
        const uint64_t c = plugin_channels(image, input.color_spaces[0]);
        uint64_t total = 0;
        // The size passed to plane_fills is the image's own, so this asks that the chosen plane
        // covers the whole image with the expected channel count.
        if (!c || !count_fits({image.height(), image.width(), c}, uint64_t(INT32_MAX), total) ||
            !plane_fills(image, input.color_spaces[0], image.height(), image.width(), c))
            return VYN_STATUS_BAD_IMAGE_BATCH;
        return VYN_STATUS_OK;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        auto it = m_layouts.find(names[i]);
        // m_layouts lacks a name for two reasons, told apart here: the network has no such input,
        // or the input is not four-dimensional.
        if (it == m_layouts.end()) {
            if (!m_network.tensor_map.count(names[i]))
                sdk_fail("AdapterDriver: the network has no input " + names[i]);
            sdk_fail("AdapterDriver: the input " + names[i] + " has not 4 dimensions");
        }
        // The first image of a group sets the size for the rest, because they share one batch
        // tensor; different inputs may have different sizes.
        const Image& first = *images[i * n];
        const uint64_t h = first.height(), w = first.width(), c = it->second.channels;
        uint64_t total = 0;
        // Caps the element count at 2147483647: one image of 20000 x 40000 with 3 channels has
        // 2400000000 and is refused.
        if (!count_fits({n, h, w, c}, uint64_t(INT32_MAX), total)) return VYN_STATUS_BAD_IMAGE_BATCH;
        for (uint64_t j = 0; j < n; ++j) {
            const Image& image = *images[i * n + j];
            if (image.height() != h || image.width() != w ||
                !plane_fills(image, input.color_spaces[i], h, w, c))
                return VYN_STATUS_BAD_IMAGE_BATCH;
        }
    }
    return VYN_STATUS_OK;
}

// Expects arguments that check() has accepted. The engine path fills one batch tensor per input
// and runs the network; the plug-in path shapes its output tensor first and then executes the
// operator. Both end in records(), whose entries point into the tensors held in m_results.
std::vector<AdapterOutput> AdapterDriver::run(const AdapterInput& input,
                                              const std::vector<std::string>& names,
                                              const std::vector<const Image*>& images) {
    if (!m_ready) return {};
    // records() walks this list; it is cleared first and set again after execution, so a run that
    // throws leaves no names behind.
    m_last_names.clear();
    const uint64_t n = input.images_per_input;
    if (!m_plugin) {
        for (size_t i = 0; i < names.size(); ++i) {
            const InputLayout& l = m_layouts.at(names[i]);
            const Image& first = *images[i * n];
            const uint64_t h = first.height(), w = first.width();
            // Planar inputs are N, C, H, W and the others N, H, W, C; copy_image_to_tensor gets
            // the same flag.
            const dnn::TensorShape shape = l.planar ? dnn::TensorShape{n, l.channels, h, w}
                                                    : dnn::TensorShape{n, h, w, l.channels};
            engine::HostTensor& in = ModelDriver::input(names[i].c_str(), shape);
            // Whatever the copy does not write then reads as 0.
            zero_tensor(in);
            for (uint64_t j = 0; j < n; ++j)
                copy_image_to_tensor(*images[i * n + j], in.batch_view(j), input.color_spaces[i],
                                     l.planar);
        }
        ModelDriver::run();
        m_last_names = m_output_names;
        return records(n);
    }
    const Image& image = *images[0];
    const int cs = input.color_spaces[0];
    engine::HostTensor in =
            cpux_float({1, image.height(), image.width(), plugin_channels(image, cs)});
    copy_image_to_tensor(image, in.batch_view(0), cs, false);
    // Just one output record is passed to execute(), so the operator must have exactly one output.
    if (m_desc->desc()->nr_output != 1)
        sdk_fail("AdapterDriver: the extern-C operator has " +
                 std::to_string(m_desc->desc()->nr_output) + " outputs, not 1");
    engine::HostTensor& pred = *m_results["pred"];
    // Starts again from an unsized tensor, so the shape of an earlier run has no part in this one.
    pred = cpux_float({});
    ExternCOprTensor in_record = to_extern_c_opr_tensor(in);
    ExternCOprShape shape{};
    shape.ndim = 4;
    m_desc->infer_shape(&in_record.shape, &shape);
    // Has to come before the loop below, which would otherwise write past the four elements of d.
    if (shape.ndim > 4) sdk_fail("AdapterDriver: an output of more than 4 dimensions");
    // the record describes item 0: an output of no item would leave it
    // pointing at nothing
    if (shape.ndim && shape.shape[0] == 0) sdk_fail("AdapterDriver: an output of no item");
    // Missing trailing dimensions become 1, as records() insists on four: an output of 1 x 10 is
    // held as 1 x 10 x 1 x 1.
    size_t d[4] = {1, 1, 1, 1};
    for (uint32_t k = 0; k < shape.ndim; ++k) d[k] = shape.shape[k];
    uint64_t total = 0;
    if (!checked_product({d[0], d[1], d[2], d[3]}, total))
        sdk_fail("AdapterDriver: an output too large to hold");
    pred.resize({d[0], d[1], d[2], d[3]});
    // Made after the resize, so that the record describes the storage execute() is to fill.
    ExternCOprTensor out = to_extern_c_opr_tensor(pred);
    m_desc->execute(&in_record, &out);
    m_last_names = {"pred"};
    return records(n);
}

// Derives the layout from the shape by taking the smallest of the last three dimensions for the
// channels. 1 x 256 x 256 x 3 gives layout 0, and 1 x 3 x 256 x 256 gives layout 1.
std::vector<AdapterOutput> AdapterDriver::records(uint64_t batch) {
    std::vector<AdapterOutput> out;
    for (const std::string& name : m_last_names) {
        const engine::HostTensor& t = *m_results.at(name);
        if (t.shape().ndim != 4)
            sdk_fail("AdapterDriver: the output " + name + " has not 4 dimensions");
        AdapterOutput r{};
        const uint64_t d1 = t.shape(1), d2 = t.shape(2), d3 = t.shape(3);
        const uint64_t m = std::min({d1, d2, d3});
        if (m == d3) {
            r.height = d1;
            r.width = d2;
            r.channels = d3;
            r.layout = 0;
        }
        // Not an else: when first and last tie, this one wins, so 1 x 4 x 9 x 4 is reported as
        // layout 1 with height 9, width 4 and 4 channels.
        if (m == d1) {
            r.height = d2;
            r.width = d3;
            r.channels = d1;
            r.layout = 1;
        }
        if (t.dtype() == dnn::dtype::Float32()) {
            r.data_type = 0;
            r.data = t.ptr<float>();
        } else if (t.dtype() == dnn::dtype::Uint8()) {
            r.data_type = 1;
            r.data = t.ptr<uint8_t>();
        }
        r.batch = batch;
        // The record starts zeroed and the last byte is never written, so a longer name is cut but
        // still terminated.
        std::strncpy(r.name, name.c_str(), sizeof(r.name) - 1);
        out.push_back(r);
    }
    return out;
}

DenoiseBaseContextImpl::DenoiseBaseContextImpl(FileConfigReader& reader,
                                               const AdapterDeviceOption* option) {
    check_single_model(reader, "DenoiseBaseContextImpl");
    m_device_option = hold_device_option(option ? &option->device : nullptr);
    AdapterTexts texts;
    // Without an option, texts keeps its defaults; with one, the caller states which texts the
    // pack carries.
    if (option) texts = {flag_byte(&option->has_kind_text), flag_byte(&option->has_name_text),
                         flag_byte(&option->has_device_text)};
    m_driver = make_model_driver<AdapterDriver>(reader, m_device_option, texts);
}

// Checks the caller's arrays before taking the lock, then runs and publishes the records. With
// indicated set the names come from the caller, in the caller's order; otherwise they are the
// network's inputs in sorted order.
int DenoiseBaseContextImpl::run(const AdapterInput& input, bool indicated, ResultList* result) {
    if (!input.images) return null_argument("images");
    if (!input.color_spaces) return null_argument("color_spaces");
    if (!client_count_ok(input.images_per_input)) return VYN_STATUS_BAD_IMAGE_BATCH;
    std::vector<std::string> names;
    if (indicated) {
        if (input.input_count < 1 || input.input_count > kMaxAdapterInputs)
            return VYN_STATUS_BAD_IMAGE_BATCH;
        if (!input.input_names) return null_argument("input_names");
        for (int32_t i = 0; i < input.input_count; ++i) {
            if (!input.input_names[i]) return null_argument("input_names");
            names.emplace_back(input.input_names[i]);
        }
    } else {
        names = m_driver->input_names();
    }
    // The plug-in path loads no network and so has no input names to count; it takes one group.
    const uint64_t groups = m_driver->plugin() ? 1 : names.size();
    std::vector<const Image*> images;
    for (uint64_t i = 0; i < groups * input.images_per_input; ++i) {
        if (!input.images[i]) return null_argument("images");
        // Null entries and handles that are not images are turned away here, as check() and run()
        // dereference the pointers without testing them.
        const Image* image = image_as(input.images[i]);
        if (!image) return VYN_STATUS_WRONG_CONTEXT;
        images.push_back(image);
    }
    if (m_driver->ready())
        if (int status = m_driver->check(input, names, images)) return status;
    // Held across the run and the assignment, since calls on one context share the driver's
    // tensors and m_results. The caller gets pointers into both, so the records have to be read or
    // copied before the next run on this context.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results = m_driver->run(input, names, images);
    result->items = m_results.data();
    result->count = m_results.size();
    return VYN_STATUS_OK;
}

}  // namespace sdk

namespace {

struct AdapterFamily : sdk::DefaultKeyPack {
    using Option = AdapterDeviceOption;
    static constexpr const char* kOutName = "ctx";
    static std::unique_ptr<sdk::ContextBase> make(sdk::FileConfigReader& reader,
                                                  const AdapterDeviceOption* option) {
        auto ctx = std::make_unique<sdk::DenoiseBaseContextImpl>(reader, option);
        // The constructor can finish without a usable driver, for instance on an unknown device
        // word; such a context is dropped here and null returned.
        if (ctx->driver().ready()) return ctx;
        if (sdk::log_enabled(4)) sdk::sdk_log(4, "DenoiseBaseContextImpl create failed");
        return nullptr;
    }
};

int run_adapter(void* ctx, const AdapterInput* input, ResultList* result, bool indicated) {
    return sdk::context_entry<sdk::DenoiseBaseContextImpl>(
            ctx, {{input, "input"}, {result, "result"}}, [&](sdk::DenoiseBaseContextImpl& c) {
                // A copy of the struct, so the values checked are the values used even if the
                // caller changes it meanwhile; the arrays it points to are still the caller's.
                const AdapterInput copy = *input;
                return c.run(copy, indicated, result);
            });
}

}  // namespace

int VYN_make_adapter_context_from_file(const char* config_path, const AdapterDeviceOption* option,
                                       void** ctx) {
    return sdk::ContextMaker<AdapterFamily>::from_file(config_path, option, ctx);
}

int VYN_make_adapter_context_from_memory(const void* config_data,
                                         const AdapterDeviceOption* option, void** ctx) {
    return sdk::ContextMaker<AdapterFamily>::from_memory(config_data, option, ctx);
}

// Ignores input_count and input_names: images and colour spaces must follow the sorted input
// names.
int VYN_run_adapter_worker(void* ctx, const AdapterInput* input, ResultList* result) {
    return run_adapter(ctx, input, result, false);
}

// Needs input_count from 1 to 64 with as many names; images and color_spaces follow the order of
// those names.
int VYN_run_adapter_worker_indicate_input(void* ctx, const AdapterInput* input,
                                          ResultList* result) {
    return run_adapter(ctx, input, result, true);
}
