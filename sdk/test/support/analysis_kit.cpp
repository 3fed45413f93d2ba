/*
 * Composes small test networks from cast, reduce, reshape, pooling and elementwise nodes, and
 * records what driver runs read. The larger builders stack the smaller ones: item_means feeds
 * constant_rows and join, which multiply it by 0 so that a result depends on an input without
 * taking its value. The tap registers itself on construction; on_execute then appends to a run
 * list that the accessors read under the same mutex.
 */
#include "support/analysis_kit.h"

#include <cstring>
#include <stdexcept>

#include "engine/comp_node.h"
#include "opr/basic_arith.h"
#include "opr/io.h"
#include "opr/reduce.h"
#include "opr/tensor_manip.h"

namespace sdk_test {

using namespace engine;

namespace {

CompNode cpu() { return CompNode::load("cpu0"); }

// The caller checks that t holds at least values.size() elements of type T. The cast drops
// fractions, so 2.7 is stored as 2 in an integer tensor.
template <typename T>
void fill_as(const HostTensor& t, const std::vector<float>& values) {
    T* p = reinterpret_cast<T*>(t.raw_ptr());
    for (size_t i = 0; i < values.size(); ++i) p[i] = static_cast<T>(values[i]);
}

}  // namespace

VarNode* AnalysisGraph::typed_input(const std::string& name, const dnn::TensorShape& shape,
                                    dnn::DType dtype) {
    auto host = std::make_shared<HostTensor>(cpu(), shape, dtype);
    std::memset(host->raw_ptr(), 0, host->layout().span().dist_byte());
    opr::HostToDeviceCopy::Param p;
    p.default_value_dumped = 0;
    return opr::HostToDeviceCopy::make(graph(), host, p, OprPlacementConfig(name));
}

VarNode* AnalysisGraph::as_float(VarNode* x) {
    return opr::TypeCvt::make(x, dnn::dtype::Float32());
}

VarNode* AnalysisGraph::reshape(VarNode* x, const std::vector<int32_t>& shape, int unspec) {
    // constant takes floats and casts them back to Int32, which is exact for dims up to 2^24.
    std::vector<float> dims(shape.begin(), shape.end());
    VarNode* tshp = constant(dims, {shape.size()}, dnn::dtype::Int32());
    opr::OptionalAxisParam axis;
    if (unspec >= 0) axis.axis = unspec;
    return opr::Reshape::make(x, tshp, axis);
}

VarNode* AnalysisGraph::dimshuffle(VarNode* x, const std::vector<int32_t>& pattern) {
    return opr::Dimshuffle::make(x, pattern);
}

VarNode* AnalysisGraph::reduce_mean(VarNode* x, int axis) {
    opr::Reduce::Param p;
    p.mode = opr::Reduce::Mode::MEAN;
    p.axis = axis;
    return opr::Reduce::make(x, p);
}

VarNode* AnalysisGraph::scale(VarNode* x, float factor) {
    return elemwise({x, constant({factor}, {1})}, opr::Elemwise::Mode::MUL);
}

VarNode* AnalysisGraph::constant(const std::vector<float>& values, const dnn::TensorShape& shape,
                                 dnn::DType dtype) {
    HostTensor host(cpu(), shape, dtype);
    if (values.size() != shape.total_nr_elems())
        throw std::runtime_error("constant: " + std::to_string(values.size()) + " values for " +
                                 shape.to_string());
    if (dtype == dnn::dtype::Float32())
        fill_as<float>(host, values);
    else if (dtype == dnn::dtype::Int32())
        fill_as<int32_t>(host, values);
    else if (dtype == dnn::dtype::Uint8())
        fill_as<uint8_t>(host, values);
    else
        throw std::runtime_error("constant: dtype " + std::string(dtype.name()));
    return opr::ImmutableTensor::make(graph(), host);
}

VarNode* AnalysisGraph::item_means(VarNode* x) {
    VarNode* y = as_float(x);
    size_t ndim = y->shape().ndim;
    // Runs from the last axis down to 1, for 4 dimensions 3, 2, 1, and leaves the batch axis
    // alone. Each mean keeps its axis with size 1, so the remaining indices stay valid.
    for (size_t axis = ndim; axis-- > 1;) y = reduce_mean(y, static_cast<int>(axis));
    // (N, 1), the batch following the input's
    return reshape(y, {1, 1}, 0);
}

// Hides the base class's non-virtual method of the same signature, so the static type of the graph
// picks one. x must be finite, as NaN or infinity times 0 is NaN.
VarNode* AnalysisGraph::constant_rows(VarNode* x, const std::vector<float>& row) {
    // (N, 1) with (1, M): a broadcast that computes for ADD
    VarNode* zero = scale(item_means(x), 0.f);
    return elemwise({zero, constant(row, {1, row.size()})}, opr::Elemwise::Mode::ADD);
}

VarNode* AnalysisGraph::brightness_rows(VarNode* x, uint32_t stride,
                                        const std::vector<float>& extra, bool max) {
    using Mode = dnn::param::Pooling::Mode;
    VarNode* cells = pool(as_float(x), max ? Mode::MAX : Mode::AVERAGE, stride, stride);
    size_t channels = cells->shape()[1], rows = extra.size();
    // row 0 takes the channels' mean / 255, the others 0
    std::vector<float> filter(rows * channels, 0.f);
    // Row 0 is the first run of channels entries. With 3 channels each weight is 1/765, so a white
    // cell gives 3 x 255 / 765 = 1. extra must not be empty, or there would be no row 0 to fill.
    for (size_t c = 0; c < channels; ++c) filter[c] = 1.f / (255.f * float(channels));
    VarNode* y = conv(cells, weight(filter, {rows, channels, 1, 1}), 0, 1);
    y = elemwise({y, constant(extra, {1, rows, 1, 1})}, opr::Elemwise::Mode::ADD);
    return dimshuffle(y, {0, 2, 3, 1});
}

VarNode* AnalysisGraph::join(VarNode* out, VarNode* other) {
    // Averaging over axis 0 as well gives a single value, which reshaped to ones of out's rank
    // broadcasts over it whatever the batch of other.
    VarNode* zero = scale(reduce_mean(item_means(other), 0), 0.f);
    std::vector<int32_t> ones(out->shape().ndim, 1);
    return elemwise({out, reshape(zero, ones)}, opr::Elemwise::Mode::ADD);
}

InputTap::InputTap() { sdk::set_driver_input_tap_for_test(this); }

InputTap::~InputTap() { sdk::set_driver_input_tap_for_test(nullptr); }

void InputTap::on_execute(const sdk::ModelDriver& driver, const sdk::Network& network) {
    Run run;
    run.driver = driver.kind();
    for (const auto& kv : network.tensor_map) {
        HostTensor copy;
        if (!kv.second->empty()) copy.copy_from(*kv.second);
        run.inputs.emplace_back(kv.first, std::move(copy));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_runs.push_back(std::move(run));
}

// The pointer is into this Run, so keep the Run that run(i) returns in a variable before asking it
// for an input.
const HostTensor* InputTap::Run::input(const std::string& name) const {
    for (const auto& kv : inputs)
        if (kv.first == name) return &kv.second;
    return nullptr;
}

size_t InputTap::runs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_runs.size();
}

InputTap::Run InputTap::run(size_t i) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_runs.at(i);
}

void InputTap::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_runs.clear();
}

std::string analysis_pack_dir() { return SDK_ANALYSIS_PACKS; }

}  // namespace sdk_test
