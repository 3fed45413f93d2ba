// What a classifier prediction costs beyond its network: the diffusor
// driver's run on one 224x224 BGR image over a cost network (a Uint8 input
// converted and turned planar, three 3x3 convolutions with their bias added
// as FUSE_ADD_RELU), against the same graph, loaded from the same bytes and
// compiled for the same output, run alone on the same input.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/comp_node.h"
#include "opr/basic_arith.h"
#include "opr/dnn_conv.h"
#include "opr/io.h"
#include "opr/tensor_manip.h"
#include "sdk/entry.h"
#include "sdk/image/image.h"
#include "sdk/liveness/diffusor.h"
#include "sdk/model/load_context.h"
#include "sdk/model/network.h"
#include "serialization/graph_dumper.h"
#include "vynbase_fd.h"

namespace {

using namespace engine;

constexpr size_t kSide = 224, kChannels = 16;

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

// The model stream: the network section of a diffusor model.
std::vector<uint8_t> cost_model() {
    sdk::start_engine();
    auto g = ComputingGraph::make();
    auto host = std::make_shared<HostTensor>(
            CompNode::load("cpu0"), dnn::TensorShape{1, kSide, kSide, 3}, dnn::dtype::Uint8());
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
    options.extra_output_names.push_back({"prob", x});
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

std::unique_ptr<sdk::Image> bgr_image(std::vector<uint8_t>& pixels) {
    pixels.resize(kSide * kSide * 3);
    std::mt19937 rng(3);
    for (auto& b : pixels) b = static_cast<uint8_t>(rng());
    ImageDesc d{};
    d.flags = VYN_IMAGE_BGR;
    d.height = d.width = kSide;
    d.bgr = pixels.data();
    return sdk::Image::create(d);
}

void BM_CostDiffusor_sdk(benchmark::State& state) {
    std::vector<uint8_t> model = cost_model(), pixels;
    std::unique_ptr<sdk::Image> image = bgr_image(pixels);
    sdk::LoadContext context;
    sdk::MemoryInputStream stream(model.data(), model.size());
    sdk::DiffusorDriver driver(stream, context, cpu_option());
    const sdk::Image* list[] = {image.get()};
    for (auto _ : state) benchmark::DoNotOptimize(driver.run(list, 1, kSide, kSide));
}

void BM_CostDiffusor_baseline(benchmark::State& state) {
    std::vector<uint8_t> model = cost_model(), pixels;
    std::unique_ptr<sdk::Image> image = bgr_image(pixels);
    sdk::LoadContext context;
    sdk::MemoryInputStream stream(model.data(), model.size());
    sdk::Network network;
    sdk::NetworkLoadArgs args;
    args.network = &network;
    args.loader = context.get(0);
    args.config = context.make_load_config(cpu_option());
    args.load_mutex = context.load_mutex(0);
    sdk::load_network(stream, args);
    HostTensor out;
    ComputingGraph::OutputSpec spec;
    sdk::append_output_spec(network, spec, "prob", &out);
    auto exe = network.graph->compile(spec);
    HostTensor& data = *network.tensor_map.at("data");
    data.resize({1, kSide, kSide, 3});
    std::memcpy(data.raw_ptr(), pixels.data(), pixels.size());
    for (auto _ : state) {
        exe->execute().wait();
        benchmark::DoNotOptimize(out.raw_ptr());
    }
}

}  // namespace

BENCHMARK(BM_CostDiffusor_baseline)->Name("CostDiffusor/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CostDiffusor_sdk)->Name("CostDiffusor/sdk")->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
