// What the enhancement drivers cost beyond their networks, and the Hexagon
// NN arithmetic:
// - HexagonQuantize and HexagonDequantize: 4 x 1080 x 1920 x 4 values
//   against a plain loop that scales the same values into the same output
//   type;
// - Denoise and HDR: one frame through the driver over a cost network
//   (the analysis benchmarks' three 3x3 convolutions; for HDR over the
//   burst, which picks each output sample from one frame) against the same
//   graph loaded from the same bytes and run alone on an input filled once;
//   overhead_pct is the share of each driver call spent outside the
//   network's execute and wait, timed within the same calls.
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
#include "cost_net.h"
#include "opr/indexing.h"
#include "opr/reduce.h"
#include "opr/sorting.h"
#include "support/network_time_bench.h"
#include "vynbase_fd.h"

namespace {

constexpr uint64_t kValues = 4ull * 1080 * 1920 * 4;
// a raw frame of 540 x 960 Bayer samples: 270 x 480 cells of 4
constexpr uint64_t kRawRows = 270, kRawCols = 480;
// the HDR burst: three BGR frames of 270 x 480
constexpr uint64_t kHdrFrames = 3;

std::vector<float> samples(uint64_t n) {
    std::vector<float> v(n);
    std::mt19937 rng(7);
    for (auto& x : v) x = float(rng() % 1024);
    return v;
}

// The baselines read what the SDK's loop reads and write what it writes: a
// plain scale of the same values, without the offset, rounding and clamps.
void BM_Quantize_baseline(benchmark::State& state) {
    std::vector<float> in = samples(kValues);
    std::vector<uint16_t> out(kValues);
    for (auto _ : state) {
        for (uint64_t i = 0; i < kValues; ++i) out[i] = uint16_t(int32_t(in[i] * 64.f));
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

std::vector<uint16_t> codes() {
    std::vector<uint16_t> c(kValues);
    std::mt19937 rng(9);
    for (auto& x : c) x = uint16_t(rng());
    return c;
}

void BM_Dequantize_baseline(benchmark::State& state) {
    std::vector<uint16_t> in = codes();
    std::vector<float> out(kValues);
    for (auto _ : state) {
        for (uint64_t i = 0; i < kValues; ++i) out[i] = float(in[i]) * (1.f / 65535) + 0.5f;
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_Dequantize_sdk(benchmark::State& state) {
    std::vector<uint16_t> in = codes();
    std::vector<float> out(kValues);
    const float p[5] = {0.f, 1.f, 100.f, 0.5f, 200.f};
    const sdk::HexagonDequant d = sdk::hexagon_dequant(p, 300.f);
    for (auto _ : state) {
        sdk::hexagon_dequantize(in.data(), kValues, d, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}

using namespace engine;

// "pred" of the convolutions over "data" (1, H, W, 4), with "iso" (1, 1,
// 1, 1) in the sum.
std::vector<uint8_t> denoise_network() {
    sdk::start_engine();
    auto g = ComputingGraph::make();
    VarNode* x = cost_net::input(*g, "data", {1, kRawRows, kRawCols, 4}, dnn::dtype::Float32());
    VarNode* iso = cost_net::input(*g, "iso", {1, 1, 1, 1}, dnn::dtype::Float32());
    VarNode* y = cost_net::convolutions(*g, opr::Dimshuffle::make(x, {0, 3, 1, 2}), 4);
    return cost_net::network_section(
            opr::Elemwise::make({y, iso}, {opr::Elemwise::Mode::ADD}), "pred");
}

VarNode* int_tensor(ComputingGraph& g, const std::vector<int32_t>& values) {
    HostTensor host(CompNode::load("cpu0"), {values.size()}, dnn::dtype::Int32());
    std::memcpy(host.raw_ptr(), values.data(), values.size() * sizeof(int32_t));
    return opr::ImmutableTensor::make(g, host);
}

// The burst fused by the convolutions: each sample of "pred" (1, H, W, 3)
// is taken from the frame whose score (the sum of the last convolution's
// channels plus the sample) is the largest. The engine casts no Float32 to
// Uint8, so the Uint8 "pred" is gathered from "data" by an index of the
// scores.
std::vector<uint8_t> hdr_network() {
    sdk::start_engine();
    auto g = ComputingGraph::make();
    VarNode* x = cost_net::input(*g, "data", {kHdrFrames, kRawRows, kRawCols, 3}, dnn::dtype::Uint8());
    VarNode* f = opr::TypeCvt::make(x, dnn::dtype::Float32());
    VarNode* y = cost_net::convolutions(*g, opr::Dimshuffle::make(f, {0, 3, 1, 2}), 3);
    opr::Reduce::Param sum;
    sum.mode = opr::Reduce::Mode::SUM;
    sum.axis = 1;
    VarNode* score = opr::Dimshuffle::make(opr::Reduce::make(y, sum), {0, 2, 3, 1});
    score = opr::Elemwise::make({score, f}, {opr::Elemwise::Mode::ADD});
    VarNode* best = opr::Argmax::make(score, {0});
    best = opr::Reshape::make(best, int_tensor(*g, {int32_t(kRawRows), int32_t(kRawCols), 3}));
    return cost_net::network_section(opr::IndexingOneHot::make(x, best, {0}), "pred");
}

void graph_alone(benchmark::State& state, const std::vector<uint8_t>& model,
                 const dnn::TensorShape& shape, bool iso) {
    cost_net::Baseline baseline(model, "pred");
    baseline.fill("data", shape);
    if (iso) baseline.fill("iso", {1, 1, 1, 1});
    baseline.run();  // the first run allocates, as the driver's first does
    for (auto _ : state) {
        baseline.run();
        benchmark::DoNotOptimize(baseline.out.raw_ptr());
    }
}

void BM_Denoise_baseline(benchmark::State& state) {
    graph_alone(state, denoise_network(), {1, kRawRows, kRawCols, 4}, true);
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
    sdk::DenoiseDriver driver(stream, context, cost_net::cpu_option());
    auto run = [&] { return driver.run(images, nullptr, 1, kRawRows, kRawCols, 100.f).size(); };
    run();  // the first run allocates: before the clock
    sdk_test::bench_frame_time(state, "items", run);
}

void BM_HDR_baseline(benchmark::State& state) {
    graph_alone(state, hdr_network(), {kHdrFrames, kRawRows, kRawCols, 3}, false);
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
    sdk::HDRDriver driver(stream, context, cost_net::cpu_option());
    auto run = [&] { return driver.run(images, kHdrFrames, kRawRows, kRawCols).size(); };
    run();  // the first run allocates: before the clock
    sdk_test::bench_frame_time(state, "items", run);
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
