/*
 * Runs a model that takes one block of floats and hands back another. The driver's constructor
 * reads a device word and the input and output dimensions from the stream, then loads either an
 * extern-C operator or a graph, and run() later takes the matching path.
 * OpticalFlowContext::predict compares the caller's float count with the model's before the driver
 * copies anything, and a mutex keeps calls on one context apart. The pointer in the result refers
 * to memory of the driver's output tensor, so it must be used or copied before the next predict on
 * that context.
 */
#include "sdk/liveness/optical_flow.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "monitor_frame.h"
#include "sdk/context_maker.h"
#include "sdk/family.h"
#include "sdk/model/load_context.h"
#include "sdk/model/network.h"

namespace sdk {

namespace {

// Device words that select an operator read by read_extern_c_opr instead of a graph.
constexpr const char* kExternCWords[] = {"snpe", "snpe-dsp", "snpe-aip", "neuropilot-apu"};

bool is_extern_c_word(const std::string& word) {
    for (const char* w : kExternCWords)
        if (word == w) return true;
    return false;
}

// Three dimensions of a text, none negative, their product (and its bytes as
// floats) within 64 bits; a zero among them does not excuse the others, whose
// strides the tensor still takes.
void read_dims(const std::string& text, int64_t dims[3], uint64_t& count) {
    // Fewer than three numbers are accepted: the entries of dims the text does not name keep the
    // value the caller had in them.
    std::vector<int64_t> values = split_dims(text);
    if (values.size() > 3)
        sdk_fail("OpticalFlowDriver: the dimensions \"" + text + "\" hold more than three numbers");
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] < 0) sdk_fail("OpticalFlowDriver: negative dimension in \"" + text + "\"");
        dims[i] = values[i];
    }
    // A zero side counts as 1 here, so "0x5x7" is checked as 1 * 5 * 7 * 4 = 140 bytes although
    // its count below is 0.
    auto stride = [&](int i) { return uint64_t(std::max<int64_t>(dims[i], 1)); };
    uint64_t bytes = 0;
    if (!checked_product({stride(0), stride(1), stride(2), 4}, bytes))
        sdk_fail("OpticalFlowDriver: the dimensions \"" + text + "\" do not fit");
    // This plain product cannot overflow: with no negative side it is at most a quarter of the
    // byte count that has just passed the check.
    count = uint64_t(dims[0]) * uint64_t(dims[1]) * uint64_t(dims[2]);
}

}  // namespace

// Cuts the text at each 'x' and skips empty pieces: "2x3x4" gives {2, 3, 4}, "2xx4" gives {2, 4}
// and an empty text gives no numbers. A piece that does not start with a number becomes 0, as atol
// reports no error.
std::vector<int64_t> split_dims(const std::string& text) {
    std::vector<int64_t> out;
    size_t from = 0;
    while (from <= text.size()) {
        size_t to = text.find('x', from);
        if (to == std::string::npos) to = text.size();
        if (to > from) out.push_back(std::atol(text.substr(from, to - from).c_str()));
        // At the last piece this moves to text.size() + 1, which is what ends the loop.
        from = to + 1;
    }
    return out;
}

OpticalFlowDriver::OpticalFlowDriver(InputStream& stream, LoadContext& context,
                                     const DeviceOption& device)
        : ModelDriver("OpticalFlowDriver") {
    check_model_kind(stream, "OpticalFlowDriver", {"seg/human"});
    // Read only to move the stream on: the device word comes after it, then the input and the
    // output dimensions, in this order.
    read_string(stream);
    m_device_word = read_string(stream);
    read_dims(read_string(stream), m_in, m_input_count);
    read_dims(read_string(stream), m_out, m_output_count);
    // A word that fits neither branch loads nothing. The constructor still completes, and
    // OpticalFlowFamily::make asks is_ready() before it gives the context out.
    if (is_extern_c_word(m_device_word)) {
        m_opr = read_extern_c_opr(stream, m_device_word, "OpticalFlowDriver", m_ready);
    } else if (m_device_word == "tqr") {
        m_output = load_with_output(stream, context, device, "pred");
        m_ready = true;
    }
}

const float* OpticalFlowDriver::run(const FlowInput& input) {
    if (!m_ready) return nullptr;
    if (m_opr) return run_extern_c(input);
    // The three dimensions of the stream follow a batch of one, so the tensor holds exactly
    // m_input_count floats when they are all non-zero.
    engine::HostTensor& data =
            ModelDriver::input("data", {1, size_t(m_in[0]), size_t(m_in[1]), size_t(m_in[2])});
    // predict lets a null data pointer through when the model takes no floats, and memcpy must not
    // be given null even for zero bytes.
    if (m_input_count) std::memcpy(data.ptr<float>(), input.data, m_input_count * sizeof(float));
    ModelDriver::run();
    check_output(*m_output);
    return m_output->ptr<float>();
}

// Works on CPU tensors made for this call. The operator is asked for its output shape first,
// because the output tensor has to be allocated before execute can write to it.
const float* OpticalFlowDriver::run_extern_c(const FlowInput& input) {
    engine::CompNode cpux = load_comp_node_from_locator("cpux");
    engine::HostTensor in(cpux, {1, size_t(m_in[0]), size_t(m_in[1]), size_t(m_in[2])},
                          dnn::dtype::Float32());
    if (m_input_count) std::memcpy(in.ptr<float>(), input.data, m_input_count * sizeof(float));
    ExternCOprTensor in_record = to_extern_c_opr_tensor(in);
    ExternCOprShape out_shape{};
    out_shape.ndim = 4;
    m_opr->infer_shape(&in_record.shape, &out_shape);
    uint32_t count = 0;
    dnn::TensorShape shape = extern_c_output_shape(out_shape, "OpticalFlowDriver", count);
    auto out = std::make_shared<engine::HostTensor>(cpux, shape, dnn::dtype::Float32());
    ExternCOprTensor out_record = to_extern_c_opr_tensor(*out);
    m_opr->execute(&in_record, &out_record);
    // Checked before m_output is replaced, so a tensor that is too short does not become the held
    // result.
    check_output(*out);
    // The member keeps the tensor alive after this function returns; the next run replaces it, and
    // with it the memory behind the earlier pointer.
    m_output = out;
    return m_output->ptr<float>();
}

// Both run paths call this before a pointer leaves the driver, since the caller gets only the
// configured dimensions and never the tensor's real size.
void OpticalFlowDriver::check_output(const engine::HostTensor& out) const {
    // the client reads o0 x o1 x o2 floats
    size_t have = out.shape().ndim ? out.layout().total_nr_elems() : 0;
    // More floats than promised are accepted: for 2 x 3 x 4 the model must give at least 24, so 20
    // fails and 30 passes.
    if (have < m_output_count)
        sdk_fail("OpticalFlowDriver: the model gives " + std::to_string(have) + " floats, " +
                 std::to_string(m_output_count) + " are handed out");
}

void OpticalFlowDriver::input_dims(int64_t* d0, int64_t* d1, int64_t* d2) const {
    *d0 = m_in[0];
    *d1 = m_in[1];
    *d2 = m_in[2];
}

void OpticalFlowDriver::output_dims(int64_t* o0, int64_t* o1, int64_t* o2) const {
    *o0 = m_out[0];
    *o1 = m_out[1];
    *o2 = m_out[2];
}

OpticalFlowContext::OpticalFlowContext(FileConfigReader& reader, const DeviceOption* option) {
    check_single_model(reader, "OpticalFlowContext");
    // Held in the member first, as the driver is built from that member and not from the caller's
    // pointer.
    m_device_option = hold_device_option(option);
    m_driver = make_model_driver<OpticalFlowDriver>(reader, m_device_option);
}

void OpticalFlowContext::describe(int64_t* d0, int64_t* d1, int64_t* d2) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_driver->input_dims(d0, d1, d2);
}

int OpticalFlowContext::predict(const FlowInput& input, FlowResult& result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // size counts floats, so that the check equals what the run reads
    uint64_t expected = m_driver->input_count();
    // Both sides count floats: a 2 x 3 x 4 input needs size 24, not 96. The copy in the driver
    // goes by m_input_count alone, so this comparison is what keeps it inside the caller's buffer.
    if (input.size != expected) {
        if (log_enabled(4))
            sdk_log(4, "Error[10] the input image is " + std::to_string(input.size) +
                               " bytes, expected: " + std::to_string(expected) + " bytes.");
        return VYN_STATUS_BAD_IMAGE_BATCH;
    }
    // Null is accepted only for a model of zero input floats, where the driver skips its copy.
    if (expected && !input.data) return null_argument("input->data");
    const float* out = m_driver->run(input);
    result.data = out;
    m_driver->output_dims(&result.dims[0], &result.dims[1], &result.dims[2]);
    return VYN_STATUS_OK;
}

}  // namespace sdk

namespace {

// A context whose driver loaded nothing is not handed out.
struct OpticalFlowFamily : sdk::DeviceOptionFamily<sdk::OpticalFlowContext> {
    static std::unique_ptr<sdk::OpticalFlowContext> make(sdk::FileConfigReader& reader,
                                                         const DeviceOption* option) {
        auto ctx = std::make_unique<sdk::OpticalFlowContext>(reader, option);
        // On the failing path ctx is destroyed on return, together with the driver it owns.
        if (ctx->is_ready()) return ctx;
        if (sdk::log_enabled(4)) sdk::sdk_log(4, "OpticalFlowContext create failed");
        return nullptr;
    }
};

}  // namespace

int VYN_make_optical_flow_context_from_file(const char* config_path, const DeviceOption* option,
                                            void** ctx) {
    return sdk::ContextMaker<OpticalFlowFamily>::from_file(config_path, option, ctx);
}

int VYN_make_optical_flow_context_from_memory(const void* config_data, const DeviceOption* option,
                                              void** ctx) {
    return sdk::ContextMaker<OpticalFlowFamily>::from_memory(config_data, option, ctx);
}

int VYN_describe_optical_flow(void* ctx, int64_t* d0, int64_t* d1, int64_t* d2) {
    return sdk::context_entry<sdk::OpticalFlowContext>(ctx, {{d0, "d0"}, {d1, "d1"}, {d2, "d2"}},
                                                       [&](sdk::OpticalFlowContext& c) {
                                                           c.describe(d0, d1, d2);
                                                           return int(VYN_STATUS_OK);
                                                       });
}

int VYN_predict_optical_flow(void* ctx, const FlowInput* input, FlowResult* result) {
    // Both pointers are turned into references in the lambda, which is why they are listed by name
    // for context_entry first.
    return sdk::context_entry<sdk::OpticalFlowContext>(
            ctx, {{result, "result"}, {input, "input"}},
            [&](sdk::OpticalFlowContext& c) { return c.predict(*input, *result); });
}
