// What the enhancement drivers cost beyond their networks, and the Hexagon
// NN arithmetic:
// - HexagonQuantize and HexagonDequantize: 4 x 1080 x 1920 x 4 values
//   against a plain loop that scales the same floats;
// - Denoise and HDR: one frame through the driver over a cost network
//   (3x3 convolutions in and out of 8 planes) against the same graph loaded
//   from the same bytes and run alone on an input filled once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "sdk/enhance/burst.h"
#include "sdk/enhance/denoise.h"
#include "sdk/entry.h"
#include "sdk/model/load_context.h"
#include "sdk/model/network.h"
#include "opr/basic_arith.h"
#include "opr/dnn_conv.h"
#include "opr/io.h"
#include "opr/tensor_manip.h"
#include "serialization/graph_dumper.h"
#include "vynbase_fd.h"

namespace {

constexpr uint64_t kValues = 4ull * 1080 * 1920 * 4;
// a raw frame of 1080 x 1920 Bayer samples: 540 x 960 cells of 4
constexpr uint64_t kRawRows = 540, kRawCols = 960;
// the HDR burst: three BGR frames of 540 x 960
constexpr uint64_t kHdrFrames = 3;

std::vector<float> samples(uint64_t n) {
    std::vector<float> v(n);
    std::mt19937 rng(7);
    for (auto& x : v) x = float(rng() % 1024);
    return v;
}

void BM_Quantize_baseline(benchmark::State& state) {
    std::vector<float> in = samples(kValues), out(kValues);
    for (auto _ : state) {
        for (uint64_t i = 0; i < kValues; ++i) out[i] = in[i] * 68.3368f;
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_Quantize_sdk(benchmark::State& state) {
    std::vector<float> in = samples(kValues);
    std::vector<uint16_t> codes(kValues);
    for (auto _ : state) {
        sdk::hexagon_quantize(in.data(), kValues, 68.33680725097656f, codes.data());
        benchmark::DoNotOptimize(codes.data());
    }
}

void BM_Dequantize_baseline(benchmark::State& state) {
    std::vector<float> in = samples(kValues), out(kValues);
    for (auto _ : state) {
        for (uint64_t i = 0; i < kValues; ++i) out[i] = in[i] * (1.f / 65535) + 0.5f;
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_Dequantize_sdk(benchmark::State& state) {
    std::vector<uint16_t> codes(kValues);
    std::mt19937 rng(9);
    for (auto& c : codes) c = uint16_t(rng());
    std::vector<float> out(kValues);
    const float p[5] = {0.f, 1.f, 100.f, 0.5f, 200.f};
    const sdk::HexagonDequant d = sdk::hexagon_dequant(p, 300.f);
    for (auto _ : state) {
        sdk::hexagon_dequantize(codes.data(), kValues, d, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}

using namespace engine;

VarNode* weight(ComputingGraph& g, size_t n, const dnn::TensorShape& shape) {
    std::vector<float> v(n);
    std::mt19937 rng(5);
    for (auto& w : v) w = float(int(rng() % 200) - 100) / 1000.f;
    HostTensor host(CompNode::load("cpu0"), shape, dnn::dtype::Float32());
    std::memcpy(host.raw_ptr(), v.data(), n * sizeof(float));
    return opr::ImmutableTensor::make(g, host);
}

VarNode* input(ComputingGraph& g, const char* name, const dnn::TensorShape& shape,
               dnn::DType dtype) {
    auto host = std::make_shared<HostTensor>(CompNode::load("cpu0"), shape, dtype);
    opr::HostToDeviceCopy::Param p;
    p.default_value_dumped = 0;
    return opr::HostToDeviceCopy::make(g, host, p, OprPlacementConfig(name));
}

// Two 3x3 convolutions, channels planes in and out through 8, on a
// channels-last input (NHWC to NCHW and back).
VarNode* cost(ComputingGraph& g, VarNode* x, size_t channels) {
    opr::Convolution::Param p;
    p.pad_h = p.pad_w = 1;
    VarNode* y = opr::Dimshuffle::make(x, {0, 3, 1, 2});
    y = opr::Convolution::make(y, weight(g, 8 * channels * 9, {8, channels, 3, 3}), p);
    y = opr::Convolution::make(y, weight(g, channels * 8 * 9, {channels, 8, 3, 3}), p);
    return opr::Dimshuffle::make(y, {0, 2, 3, 1});
}

// The network section: the 4-byte word, then the graph with "pred".
std::vector<uint8_t> section(VarNode* pred) {
    std::vector<uint8_t> bytes(4, 0), graph;
    auto dumper = serialization::GraphDumper::make(
            std::make_unique<serialization::VectorOutputFile>(&graph));
    serialization::GraphDumpOptions options;
    options.extra_output_names.push_back({"pred", pred});
    dumper->dump({pred}, options);
    bytes.insert(bytes.end(), graph.begin(), graph.end());
    return bytes;
}

// "pred" (1, H, W, 4) with "iso" (1, 1, 1, 1) in the sum.
std::vector<uint8_t> denoise_network() {
    sdk::start_engine();
    auto g = ComputingGraph::make();
    VarNode* x = input(*g, "data", {1, kRawRows, kRawCols, 4}, dnn::dtype::Float32());
    VarNode* iso = input(*g, "iso", {1, 1, 1, 1}, dnn::dtype::Float32());
    VarNode* kept = opr::Elemwise::make({iso, weight(*g, 1, {1})}, {opr::Elemwise::Mode::MUL});
    VarNode* pred = opr::Elemwise::make({cost(*g, x, 4), kept}, {opr::Elemwise::Mode::ADD});
    return section(pred);
}

std::vector<uint8_t> hdr_network() {
    sdk::start_engine();
    auto g = ComputingGraph::make();
    VarNode* x = input(*g, "data", {kHdrFrames, kRawRows, kRawCols, 3}, dnn::dtype::Uint8());
    VarNode* y = cost(*g, opr::TypeCvt::make(x, dnn::dtype::Float32()), 3);
    return section(opr::TypeCvt::make(y, dnn::dtype::Uint8()));
}

DeviceOption cpu_option() {
    DeviceOption o{};
    o.device_type = VYN_DEVICE_CPU;
    o.stream_id = 9;
    return o;
}

// The graph alone: loaded as the drivers load it, its input filled once.
void graph_alone(benchmark::State& state, const std::vector<uint8_t>& model,
                 const dnn::TensorShape& shape) {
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
    sdk::append_output_spec(network, spec, "pred", &out);
    auto exe = network.graph->compile(spec);
    HostTensor& data = *network.tensor_map.at("data");
    data.resize(shape);
    std::memset(data.raw_ptr(), 1, data.layout().span().dist_byte());
    for (auto _ : state) {
        exe->execute().wait();
        benchmark::DoNotOptimize(out.raw_ptr());
    }
}

void BM_Denoise_baseline(benchmark::State& state) {
    graph_alone(state, denoise_network(), {1, kRawRows, kRawCols, 4});
}

void BM_Denoise_sdk(benchmark::State& state) {
    std::vector<uint8_t> model = denoise_network();
    std::vector<uint16_t> raw(kRawRows * kRawCols * 4, 300);
    ImageDesc d{};
    d.flags = VYN_IMAGE_RGGB;
    d.height = kRawRows;
    d.width = kRawCols;
    d.rggb = raw.data();
    std::unique_ptr<sdk::Image> image = sdk::Image::create(d);
    const sdk::Image* images[1] = {image.get()};
    sdk::LoadContext context;
    sdk::MemoryInputStream stream(model.data(), model.size());
    sdk::DenoiseDriver driver(stream, context, cpu_option());
    for (auto _ : state)
        benchmark::DoNotOptimize(driver.run(images, nullptr, 1, kRawRows, kRawCols, 100.f));
}

void BM_HDR_baseline(benchmark::State& state) {
    graph_alone(state, hdr_network(), {kHdrFrames, kRawRows, kRawCols, 3});
}

void BM_HDR_sdk(benchmark::State& state) {
    std::vector<uint8_t> model = hdr_network();
    std::vector<uint8_t> bgr(kRawRows * kRawCols * 3, 90);
    ImageDesc d{};
    d.flags = VYN_IMAGE_BGR;
    d.height = kRawRows;
    d.width = kRawCols;
    d.bgr = bgr.data();
    std::unique_ptr<sdk::Image> image = sdk::Image::create(d);
    const sdk::Image* images[kHdrFrames] = {image.get(), image.get(), image.get()};
    sdk::LoadContext context;
    sdk::MemoryInputStream stream(model.data(), model.size());
    sdk::HDRDriver driver(stream, context, cpu_option());
    for (auto _ : state)
        benchmark::DoNotOptimize(driver.run(images, kHdrFrames, kRawRows, kRawCols));
}

}  // namespace

BENCHMARK(BM_Quantize_baseline)->Name("HexagonQuantize/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quantize_sdk)->Name("HexagonQuantize/sdk")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dequantize_baseline)->Name("HexagonDequantize/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dequantize_sdk)->Name("HexagonDequantize/sdk")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Denoise_baseline)->Name("Denoise/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Denoise_sdk)->Name("Denoise/sdk")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HDR_baseline)->Name("HDR/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HDR_sdk)->Name("HDR/sdk")->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
