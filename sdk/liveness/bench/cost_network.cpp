#include "cost_network.h"

#include <cstring>
#include <random>

#include "engine/comp_node.h"
#include "opr/basic_arith.h"
#include "opr/dnn_conv.h"
#include "opr/io.h"
#include "opr/tensor_manip.h"
#include "sdk/entry.h"
#include "sdk/model/stream.h"
#include "serialization/graph_dumper.h"

namespace bench {

using namespace engine;

namespace {

constexpr size_t kChannels = 16;

std::vector<float> noise(size_t n, float scale) {
    std::vector<float> v(n);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-scale, scale);
    for (auto& x : v) x = d(rng);
    return v;
}

VarNode* weight(ComputingGraph& g, const std::vector<float>& values, const dnn::TensorShape& s) {
    HostTensor host(CompNode::load("cpu0"), s, dnn::dtype::Float32());
    std::memcpy(host.raw_ptr(), values.data(), values.size() * sizeof(float));
    return opr::ImmutableTensor::make(g, host);
}

VarNode* conv_relu(ComputingGraph& g, VarNode* x, size_t in, size_t out) {
    opr::Convolution::Param p;
    p.pad_h = p.pad_w = 1;
    VarNode* y =
            opr::Convolution::make(x, weight(g, noise(out * in * 9, 0.1f), {out, in, 3, 3}), p);
    opr::Elemwise::Param e;
    e.mode = opr::Elemwise::Mode::FUSE_ADD_RELU;
    return opr::Elemwise::make({y, weight(g, noise(out, 0.5f), {1, out, 1, 1})}, e);
}

}  // namespace

std::vector<uint8_t> cost_network(size_t side, const char* output) {
    sdk::start_engine();
    auto g = ComputingGraph::make();
    auto host = std::make_shared<HostTensor>(
            CompNode::load("cpu0"), dnn::TensorShape{1, side, side, 3}, dnn::dtype::Uint8());
    opr::HostToDeviceCopy::Param hp;
    hp.default_value_dumped = 0;
    VarNode* x = opr::HostToDeviceCopy::make(*g, host, hp, OprPlacementConfig("data"));
    x = opr::Dimshuffle::make(opr::TypeCvt::make(x, dnn::dtype::Float32()), {0, 3, 1, 2});
    x = conv_relu(*g, x, 3, kChannels);
    x = conv_relu(*g, x, kChannels, kChannels);
    x = conv_relu(*g, x, kChannels, kChannels);
    std::vector<uint8_t> bytes(4, 0);
    std::vector<uint8_t> graph;
    auto dumper = serialization::GraphDumper::make(
            std::make_unique<serialization::VectorOutputFile>(&graph));
    serialization::GraphDumpOptions options;
    options.extra_output_names.push_back({output, x});
    dumper->dump({x}, options);
    bytes.insert(bytes.end(), graph.begin(), graph.end());
    return bytes;
}

DeviceOption cpu_option() {
    DeviceOption o{};
    o.device_type = VYN_DEVICE_CPU;
    o.dev_id = 0;
    o.stream_id = 7;
    return o;
}

CostGraph::CostGraph(const std::vector<uint8_t>& network, const char* output, size_t side,
                     const std::vector<uint8_t>& input) {
    sdk::MemoryInputStream stream(network.data(), network.size());
    sdk::NetworkLoadArgs args;
    args.network = &m_network;
    args.loader = m_context.get(0);
    args.config = m_context.make_load_config(cpu_option());
    args.load_mutex = m_context.load_mutex(0);
    sdk::load_network(stream, args);
    ComputingGraph::OutputSpec spec;
    sdk::append_output_spec(m_network, spec, output, &m_out);
    m_exe = m_network.graph->compile(spec);
    HostTensor& data = *m_network.tensor_map.at("data");
    data.resize({1, side, side, 3});
    std::memcpy(data.raw_ptr(), input.data(), std::min(input.size(), side * side * 3));
}

void CostGraph::run() {
    m_exe->execute().wait();
}

}  // namespace bench
