/*
 * Classifies a picture into a list of scores, with either a graph or an extern-C operator behind
 * one context type. The context reads the device word, the input size and two texts from the
 * configuration, then builds the driver chosen by the function that created it. Both drivers share
 * prepare(), which turns the picture upright and scales it to the model's size. Scores travel as a
 * pointer and a count into memory the driver keeps, so they have to be read before the next
 * predict on that context. The public functions come in two sets that end in the same helpers.
 */
#include "sdk/liveness/scene_classify.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "monitor_frame.h"
#include "sdk/context_maker.h"
#include "sdk/family.h"
#include "sdk/image/ops.h"
#include "sdk/image/pack.h"
#include "sdk/model/load_context.h"
#include "sdk/model/network.h"

namespace sdk {

namespace {

// Named apart from the list because this word alone also switches the operator to 8-bit input and
// output.
constexpr const char* kNeuronAia = "neuron-aia";
constexpr const char* kExternCWords[] = {"snpe", "snpe-dsp", "snpe-aip", "neuropilot-apu",
                                         kNeuronAia};

// Exact, case-sensitive comparison with the list above.
bool is_extern_c_word(const std::string& word) {
    for (const char* w : kExternCWords)
        if (word == w) return true;
    return false;
}

// A short string of the stream as a decimal number; anything else fails,
// "nan" and "inf" too, which would turn every score into NaN or infinity.
double read_number(InputStream& stream, const char* what) {
    std::string text = read_string(stream);
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // be taken for a failure.
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // An empty text needs its own test, since end then points at the terminator just as after a
    // complete number. "0.5" passes, "0.5x" stops at the x and fails, and "1e999" is out of range.
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        sdk_fail(std::string("SceneClassificationExternCOprDriver: the ") + what + " \"" + text +
                 "\" is not a number");
    return v;
}

}  // namespace

// The casts check nothing: the sides must already be positive, and the context takes them from
// read_input_side.
SceneDriverBase::SceneDriverBase(const char* class_name, int32_t height, int32_t width)
        : ModelDriver(class_name), m_height(size_t(height)), m_width(size_t(width)) {}

// Writes the upright picture into input, which must be a BGR buffer of m_height x m_width. For a
// 224 x 224 model, a 480 x 640 image takes the first path, while a 200 x 640 one takes the second
// because its height is not larger.
void SceneDriverBase::prepare(const Image& image, uint32_t orientation,
                              const ImageBuffer<uint8_t>& input) const {
    if (image.height() > m_height && image.width() > m_width) {
        // larger in both sides: shrunk straight from whichever plane it holds
        resize_then_turn([&](const ImageBuffer<uint8_t>& dst) { image.resize_to_bgr(dst); }, input,
                         orientation);
        return;
    }
    // Here at least one side is no larger than the model's, so the work starts from the full BGR
    // plane.
    const ImageBuffer<uint8_t>& plane = image.plane(Image::BGR);
    // Without a turn no intermediate buffer is needed.
    if (orientation == 0) {
        resize_image(plane, input, kLinear);
        return;
    }
    // Turned before scaling: a quarter turn swaps the sides, and the picture must have its final
    // proportions when it is stretched to the model's size.
    ImageBuffer<uint8_t> turned = unturned_buffer(plane.rows, plane.cols, 3, orientation);
    turn_back(plane, turned, orientation);
    resize_image(turned, input, kLinear);
}

// Called from the constructors of the derived drivers, once the sides are set; the warm-up depends
// on them and on the loaded graph.
void SceneDriverBase::load_graph(InputStream& stream, LoadContext& context,
                                 const DeviceOption& device) {
    m_prob = load_with_output(stream, context, device, "prob");
    ModelDriver::warm_up("data", {1, m_height, m_width, 3});
}

SceneScores SceneDriverBase::run_graph(const Image& image, uint32_t orientation) {
    engine::HostTensor& data = input("data", {1, m_height, m_width, 3});
    // The wrapped buffer lies over the tensor's bytes, so prepare fills the model input without
    // another copy.
    prepare(image, orientation,
            ImageBuffer<uint8_t>::wrap(data.batch_view(0).ptr<uint8_t>(), m_height, m_width, 3));
    ModelDriver::run();
    const engine::HostTensor& prob = *m_prob;
    // The count is the product of two dimensions, so 1 x 5 means five scores. It must fit the
    // 32-bit count of the result and may not exceed the elements the tensor holds, or a reader of
    // the scores would run past its end.
    uint64_t count = 0;
    // shape(1) asserts the output has two dimensions
    if (!checked_product({prob.shape(0), prob.shape(1)}, count) || count > UINT32_MAX ||
        count > prob.layout().total_nr_elems())
        sdk_fail("SceneClassificationDriver: \"prob\" of " + prob.shape().to_string() +
                 " does not hold its count");
    // A pointer into the output tensor, not a copy; the next run writes there again.
    return {uint32_t(count), prob.ptr<float>()};
}

SceneClassificationDriver::SceneClassificationDriver(InputStream& stream, LoadContext& context,
                                                     const DeviceOption& device, int32_t height,
                                                     int32_t width)
        : SceneDriverBase("SceneClassificationDriver", height, width) {
    load_graph(stream, context, device);
}

SceneClassificationExternCOprDriver::SceneClassificationExternCOprDriver(
        InputStream& stream, LoadContext& context, const DeviceOption& device, int32_t height,
        int32_t width, std::string device_word)
        : SceneDriverBase("SceneClassificationExternCOprDriver", height, width),
          m_device_word(std::move(device_word)) {
    if (is_extern_c_word(m_device_word)) {
        // Scale and zero point lie in front of the operator in the stream, so they have to be
        // taken before read_extern_c_opr. Words other than this one have no such pair.
        if (m_device_word == kNeuronAia) {
            m_output_scale = read_number(stream, "scale");
            m_output_zero_point = read_number(stream, "zero point");
        }
        m_opr = read_extern_c_opr(stream, m_device_word, "SceneClassificationExternCOprDriver",
                                  m_ready);
    } else if (m_device_word == "tqr") {
        load_graph(stream, context, device);
        m_graph = true;
    }
}

SceneScores SceneClassificationExternCOprDriver::run(const Image& image, uint32_t orientation) {
    // Emptied on entry, so scores of an earlier quantised call are gone even if this one returns
    // early.
    m_dequantised.clear();
    if (!m_ready) return {};
    if (m_graph) return run_graph(image, orientation);
    if (!m_opr) return {};
    return run_extern_c(image, orientation);
}

// Gets the scores from the operator through CPU tensors made for this call; the output shape comes
// from the operator itself and is needed before the output can be allocated.
SceneScores SceneClassificationExternCOprDriver::run_extern_c(const Image& image,
                                                              uint32_t orientation) {
    bool quantized = m_device_word == kNeuronAia;
    // One dtype serves input and output alike. Both branches are wrapped in DType to give the
    // conditional a common type.
    dnn::DType dtype =
            quantized ? dnn::DType(dnn::dtype::Uint8()) : dnn::DType(dnn::dtype::Float32());
    engine::CompNode cpux = load_comp_node_from_locator("cpux");
    engine::HostTensor in(cpux, {1, m_height, m_width, 3}, dtype);
    // prepare writes bytes, while the tensor may hold floats, so the picture is made in a buffer
    // of its own and moved over afterwards.
    ImageBuffer<uint8_t> picture(m_height, m_width, 3, m_width * 3);
    prepare(image, orientation, picture);
    image_to_hwc_tensor(picture, in.batch_view(0), 0, 0);
    ExternCOprTensor in_record = to_extern_c_opr_tensor(in);
    ExternCOprShape out_shape{};
    m_opr->infer_shape(&in_record.shape, &out_shape);
    uint32_t count = 0;
    dnn::TensorShape shape =
            extern_c_output_shape(out_shape, "SceneClassificationExternCOprDriver", count);
    auto out = std::make_shared<engine::HostTensor>(cpux, shape, dtype);
    ExternCOprTensor out_record = to_extern_c_opr_tensor(*out);
    m_opr->execute(&in_record, &out_record);
    // Keeps the scores alive after return, as the unquantised result points straight into this
    // tensor.
    m_output = out;
    if (!quantized) return {count, m_output->ptr<float>()};
    const uint8_t* q = m_output->ptr<uint8_t>();
    m_dequantised.reserve(count);
    // The subtraction is done in double, so codes below the zero point come out negative: with
    // scale 0.5 and zero point 10, code 14 gives 2.0 and code 8 gives -1.0.
    for (uint32_t i = 0; i < count; ++i)
        m_dequantised.push_back(float(m_output_scale * (double(q[i]) - m_output_zero_point)));
    // Taken after the last push_back, as a growing vector could move its data.
    return {count, m_dequantised.data()};
}

// The configuration is read strictly in sequence: device word, height, width and the two texts.
// The driver is made last because it needs the values read here.
SceneClassificationContext::SceneClassificationContext(FileConfigReader& reader,
                                                       const DeviceOption* option, bool extern_c) {
    check_single_model(reader, "SceneClassificationContext");
    m_device_option = hold_device_option(option);
    InputStream& config = *reader.config_stream();
    // Read in both cases to reach the sides behind it, though only the extern-C driver receives
    // it.
    std::string word = read_string(config);
    int32_t height = read_input_side(config, "SceneClassificationContext");
    int32_t width = read_input_side(config, "SceneClassificationContext");
    // each text ends at its first NUL
    m_class_string = read_sized_bytes(config, "SceneClassificationContext").c_str();
    m_show_class_string = read_sized_bytes(config, "SceneClassificationContext").c_str();
    // Fixed for the life of the context: later calls go through m_driver and do not ask again
    // which kind it is.
    if (extern_c)
        m_driver = make_model_driver<SceneClassificationExternCOprDriver>(
                reader, m_device_option, height, width, std::move(word));
    else
        m_driver = make_model_driver<SceneClassificationDriver>(reader, m_device_option, height,
                                                                width);
}

// The returned list is a member whose items point into the driver's memory. The lock ends with
// this call and does not cover the caller's reading, so the list must be used before another
// predict on the same context.
const ResultList& SceneClassificationContext::predict(const Image& image, uint32_t orientation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_last = m_driver->run(image, orientation);
    m_result.items = m_last.scores;
    m_result.count = m_last.count;
    return m_result;
}

}  // namespace sdk

namespace {

// The flag becomes the extern_c argument of the context. Both instantiations make the same context
// type, which lets prediction and text access share one implementation each.
template <bool kExternC>
struct SceneFamily : sdk::DefaultKeyPack {
    using Option = DeviceOption;
    static constexpr const char* kOutName = "ctx";
    static std::unique_ptr<sdk::ContextBase> make(sdk::FileConfigReader& reader,
                                                  const DeviceOption* option) {
        return std::make_unique<sdk::SceneClassificationContext>(reader, option, kExternC);
    }
};

// The orientation is tested before the image is resolved and before prepare sees it. Either early
// return leaves *result as it was.
int predict_scene(void* ctx, const Image* image, uint32_t orientation, const ResultList** result) {
    return sdk::context_entry<sdk::SceneClassificationContext>(
            ctx, {{image, "image"}, {result, "result"}}, [&](sdk::SceneClassificationContext& c) {
                if (!sdk::orientation_ok(orientation)) return int(VYN_STATUS_BAD_IMAGE_BATCH);
                const sdk::Image* im = sdk::image_as(image);
                if (!im) return int(VYN_STATUS_WRONG_CONTEXT);
                *result = &c.predict(*im, orientation);
                return int(VYN_STATUS_OK);
            });
}

// kShown selects the text at compile time, so one body serves four public functions.
template <bool kShown>
int scene_text(void* ctx, const char** str) {
    return sdk::context_entry<sdk::SceneClassificationContext>(
            ctx, {{str, "str"}}, [&](sdk::SceneClassificationContext& c) {
                *str = (kShown ? c.show_class_string() : c.class_string()).c_str();
                return int(VYN_STATUS_OK);
            });
}

}  // namespace

int VYN_make_scene_context_from_file(const char* config_path, const DeviceOption* option,
                                     void** ctx) {
    return sdk::ContextMaker<SceneFamily<false>>::from_file(config_path, option, ctx);
}

int VYN_make_scene_context_from_memory(const void* config_data, const DeviceOption* option,
                                       void** ctx) {
    return sdk::ContextMaker<SceneFamily<false>>::from_memory(config_data, option, ctx);
}

// Differs from the plain variant only in the template flag, and so in the driver that the context
// builds.
int VYN_make_scene_extern_c_opr_context_from_file(const char* config_path,
                                                  const DeviceOption* option, void** ctx) {
    return sdk::ContextMaker<SceneFamily<true>>::from_file(config_path, option, ctx);
}

int VYN_make_scene_extern_c_opr_context_from_memory(const void* config_data,
                                                    const DeviceOption* option, void** ctx) {
    return sdk::ContextMaker<SceneFamily<true>>::from_memory(config_data, option, ctx);
}

int VYN_predict_scene(void* ctx, const Image* image, uint32_t orientation,
                      const ResultList** result) {
    return predict_scene(ctx, image, orientation, result);
}

// Same body as VYN_predict_scene: which driver runs was settled when the context was made, not by
// the function called here.
int VYN_predict_scene_extern_c_opr(void* ctx, const Image* image, uint32_t orientation,
                                   const ResultList** result) {
    return predict_scene(ctx, image, orientation, result);
}

int VYN_class_string(void* ctx, const char** str) {
    return scene_text<false>(ctx, str);
}

int VYN_show_class_string(void* ctx, const char** str) {
    return scene_text<true>(ctx, str);
}

// Same lookup as VYN_class_string, since the texts are read by the context itself and do not
// depend on the driver.
int VYN_class_string_extern_c_opr(void* ctx, const char** str) {
    return scene_text<false>(ctx, str);
}

int VYN_show_class_string_extern_c_opr(void* ctx, const char** str) {
    return scene_text<true>(ctx, str);
}
