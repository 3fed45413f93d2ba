// What human segmentation costs beyond its network: the graph driver's
// segment on a 1280x720 BGR image over a cost network ("data" Float32,
// 3x3 convolutions of 3 to 16, 16 to 16 and 16 to 1 planes: "score"), the
// network's share timed inside the same calls (the frame's overhead_pct
// counter), and the same graph loaded from the same bytes and run alone on
// the same input (graph); and the
// dequantisation of a 1920x1080 Uint8 output (a scale that is a float, and
// one that is not) against a plain loop that turns the same bytes into
// floats.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/comp_node.h"
#include "opr/basic_arith.h"
#include "opr/dnn_conv.h"
#include "opr/io.h"
#include "sdk/entry.h"
#include "sdk/human/extern_segmentation.h"
#include "sdk/human/segmentation.h"
#include "sdk/image/image.h"
#include "sdk/model/load_context.h"
#include "sdk/model/network.h"
#include "serialization/graph_dumper.h"
#include "support/network_time_bench.h"
#include "vynbase_fd.h"

namespace {

using namespace engine;

constexpr size_t kRows = 720, kCols = 1280, kPlanes = 16;

VarNode* weight(ComputingGraph& g, size_t n, const dnn::TensorShape& s) {
    std::vector<float> v(n);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-0.1f, 0.1f);
    for (auto& x : v) x = d(rng);
    HostTensor host(CompNode::load("cpu0"), s, dnn::dtype::Float32());
    std::memcpy(host.raw_ptr(), v.data(), n * sizeof(float));
    return opr::ImmutableTensor::make(g, host);
}

VarNode* conv3x3(ComputingGraph& g, VarNode* x, size_t in, size_t out) {
    opr::Convolution::Param p;
    p.pad_h = p.pad_w = 1;
    return opr::Convolution::make(x, weight(g, out * in * 9, {out, in, 3, 3}), p);
}

// The network section: the 4-byte word, then the graph.
std::vector<uint8_t> cost_network() {
    sdk::start_engine();
    auto g = ComputingGraph::make();
    auto host = std::make_shared<HostTensor>(
            CompNode::load("cpu0"), dnn::TensorShape{1, 3, kRows, kCols}, dnn::dtype::Float32());
    opr::HostToDeviceCopy::Param hp;
    hp.default_value_dumped = 0;
    VarNode* x = opr::HostToDeviceCopy::make(*g, host, hp, OprPlacementConfig("data"));
    VarNode* y = conv3x3(*g, conv3x3(*g, conv3x3(*g, x, 3, kPlanes), kPlanes, kPlanes), kPlanes, 1);
    std::vector<uint8_t> bytes(4, 0), graph;
    auto dumper = serialization::GraphDumper::make(
            std::make_unique<serialization::VectorOutputFile>(&graph));
    serialization::GraphDumpOptions options;
    options.extra_output_names.push_back({"score", y});
    dumper->dump({y}, options);
    bytes.insert(bytes.end(), graph.begin(), graph.end());
    return bytes;
}

void append_text(std::vector<uint8_t>& out, const char* text) {
    out.push_back(uint8_t(std::strlen(text)));
    out.insert(out.end(), text, text + std::strlen(text));
}

DeviceOption cpu_option() {
    DeviceOption o{};
    o.device_type = VYN_DEVICE_CPU;
    o.stream_id = 9;
    return o;
}

std::vector<uint8_t> pixels() {
    std::vector<uint8_t> p(kRows * kCols * 3);
    std::mt19937 rng(3);
    for (auto& b : p) b = uint8_t(rng());
    return p;
}

// The driver over the cost network, built once for both halves.
struct Segment {
    Segment() {
        append_text(model, "seg/human");
        append_text(model, "cost");
        std::vector<uint8_t> network = cost_network();
        model.insert(model.end(), network.begin(), network.end());
        ImageDesc d{};
        d.flags = VYN_IMAGE_BGR;
        d.height = kRows;
        d.width = kCols;
        d.bgr = bgr.data();
        image = sdk::Image::create(d);
        sdk::MemoryInputStream stream(model.data(), model.size());
        driver = std::make_unique<sdk::HumanSegmentationDriver>(stream, context, cpu_option());
    }
    // One frame; returns the rows found.
    uint64_t run() {
        uint64_t w = 0, h = 0;
        return driver->segment(*image, w, h).first.size();
    }
    std::vector<uint8_t> model, bgr = pixels();
    std::unique_ptr<sdk::Image> image;
    sdk::LoadContext context;
    std::unique_ptr<sdk::HumanSegmentationDriver> driver;
};

Segment& segment() {
    static Segment s;
    return s;
}

void BM_HumanSegment_networks(benchmark::State& state) {
    sdk_test::bench_network_time(state, [] { return segment().run(); });
}

void BM_HumanSegment_frame(benchmark::State& state) {
    sdk_test::bench_frame_time(state, "rows", [] { return segment().run(); });
}

void BM_HumanSegment_graph(benchmark::State& state) {
    std::vector<uint8_t> model = cost_network(), bgr = pixels();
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
    sdk::append_output_spec(network, spec, "score", &out);
    auto exe = network.graph->compile(spec);
    HostTensor& data = *network.tensor_map.at("data");
    data.resize({1, 3, kRows, kCols});
    float* p = data.ptr<float>();
    for (size_t i = 0; i < bgr.size(); ++i) p[i] = bgr[i];
    for (auto _ : state) {
        exe->execute().wait();
        benchmark::DoNotOptimize(out.raw_ptr());
    }
}

constexpr size_t kOutputBytes = 1920 * 1080;

void dequantize_sdk(benchmark::State& state, double scale, double zero_point) {
    std::vector<uint8_t> q = pixels();
    q.resize(kOutputBytes);
    std::vector<float> out(kOutputBytes);
    for (auto _ : state) {
        sdk::dequantize(q.data(), q.size(), scale, zero_point, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}

// a scale that is a float, and one that is not (its float pair is needed)
void BM_Dequantize_sdk(benchmark::State& state) { dequantize_sdk(state, 0.5, 128); }
void BM_Dequantize_sdk_inexact(benchmark::State& state) {
    dequantize_sdk(state, 1 / 255.0, 3);
}

void BM_Dequantize_baseline(benchmark::State& state) {
    std::vector<uint8_t> q = pixels();
    q.resize(kOutputBytes);
    std::vector<float> out(kOutputBytes);
    for (auto _ : state) {
        for (size_t i = 0; i < q.size(); ++i) out[i] = float(q[i]);
        benchmark::DoNotOptimize(out.data());
    }
}

}  // namespace

BENCHMARK(BM_HumanSegment_networks)->Name("HumanSegment/baseline")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HumanSegment_frame)->Name("HumanSegment/frame")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HumanSegment_graph)->Name("HumanSegment/graph")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dequantize_baseline)->Name("Dequantize/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dequantize_sdk)->Name("Dequantize/sdk")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dequantize_sdk_inexact)->Name("Dequantize/sdk_inexact_scale")->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
