#pragma once
// The cost networks of the analysis benchmarks: a Uint8 input converted to
// Float32, three 3x3 convolutions with their bias added as FUSE_ADD_RELU,
// dumped as a network section; and the same network loaded and compiled
// alone, the baseline a driver's run is measured against.
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/comp_node.h"
#include "opr/basic_arith.h"
#include "opr/dnn_conv.h"
#include "opr/io.h"
#include "opr/tensor_manip.h"
#include "sdk/entry.h"
#include "sdk/model/load_context.h"
#include "sdk/model/network.h"
#include "serialization/graph_dumper.h"
#include "vynbase_fd.h"

namespace cost_net {

constexpr size_t kChannels = 16;

inline std::vector<float> noise(size_t n, float scale) {
    std::vector<float> v(n);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-scale, scale);
    for (auto& x : v) x = d(rng);
    return v;
}

inline engine::VarNode* weight(engine::ComputingGraph& g, const std::vector<float>& values,
                               const dnn::TensorShape& s) {
    engine::HostTensor host(engine::CompNode::load("cpu0"), s, dnn::dtype::Float32());
    std::memcpy(host.raw_ptr(), values.data(), values.size() * sizeof(float));
    return engine::opr::ImmutableTensor::make(g, host);
}

inline engine::VarNode* conv_relu(engine::ComputingGraph& g, engine::VarNode* x, size_t in,
                                  size_t out) {
    using namespace engine;
    opr::Convolution::Param p;
    p.pad_h = p.pad_w = 1;
    VarNode* y =
            opr::Convolution::make(x, weight(g, noise(out * in * 9, 0.1f), {out, in, 3, 3}), p);
    opr::Elemwise::Param e;
    e.mode = opr::Elemwise::Mode::FUSE_ADD_RELU;
    return opr::Elemwise::make({y, weight(g, noise(out, 0.5f), {1, out, 1, 1})}, e);
}

// A named input without a stored value.
inline engine::VarNode* input(engine::ComputingGraph& g, const char* name,
                              const dnn::TensorShape& shape, dnn::DType dtype) {
    using namespace engine;
    auto host = std::make_shared<HostTensor>(CompNode::load("cpu0"), shape, dtype);
    opr::HostToDeviceCopy::Param hp;
    hp.default_value_dumped = 0;
    return opr::HostToDeviceCopy::make(g, host, hp, OprPlacementConfig(name));
}

// x (N, C, H, W) Float32 through the three convolutions.
inline engine::VarNode* convolutions(engine::ComputingGraph& g, engine::VarNode* x,
                                     size_t channels) {
    x = conv_relu(g, x, channels, kChannels);
    x = conv_relu(g, x, kChannels, kChannels);
    return conv_relu(g, x, kChannels, kChannels);
}

// The network section (a 4-byte word, the graph) with out named name.
inline std::vector<uint8_t> network_section(engine::VarNode* out, const char* name) {
    using namespace engine;
    std::vector<uint8_t> bytes(4, 0), graph;
    auto dumper = serialization::GraphDumper::make(
            std::make_unique<serialization::VectorOutputFile>(&graph));
    serialization::GraphDumpOptions options;
    options.extra_output_names.push_back({name, out});
    dumper->dump({out}, options);
    bytes.insert(bytes.end(), graph.begin(), graph.end());
    return bytes;
}

inline DeviceOption cpu_option() {
    DeviceOption o{};
    o.device_type = VYN_DEVICE_CPU;
    o.dev_id = 0;
    o.stream_id = 7;
    return o;
}

// The network of a section loaded and compiled for output alone.
struct Baseline {
    sdk::LoadContext context;
    sdk::Network network;
    engine::HostTensor out;
    std::unique_ptr<engine::AsyncExecutable> exe;

    Baseline(const std::vector<uint8_t>& section, const char* output) {
        sdk::MemoryInputStream stream(section.data(), section.size());
        sdk::NetworkLoadArgs args;
        args.network = &network;
        args.loader = context.get(0);
        args.config = context.make_load_config(cpu_option());
        args.load_mutex = context.load_mutex(0);
        sdk::load_network(stream, args);
        engine::ComputingGraph::OutputSpec spec;
        sdk::append_output_spec(network, spec, output, &out);
        exe = network.graph->compile(spec);
    }
    // The input called name, shaped and filled with bytes of a seeded noise.
    void fill(const char* name, const dnn::TensorShape& shape) {
        engine::HostTensor& t = *network.tensor_map.at(name);
        t.resize(shape);
        uint8_t* p = static_cast<uint8_t*>(t.raw_ptr());
        std::mt19937 rng(3);
        for (size_t i = 0; i < t.layout().span().dist_byte(); ++i) p[i] = uint8_t(rng() & 0x3f);
    }
    void run() { exe->execute().wait(); }
};

}  // namespace cost_net
