// What a classifier prediction costs beyond its network: the diffusor
// driver's run on one 224x224 BGR image over a cost network (a Uint8 input
// converted and turned planar, three 3x3 convolutions with their bias added
// as FUSE_ADD_RELU), against the same graph, loaded from the same bytes and
// compiled for the same output, run alone on the same input.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "cost_net.h"
#include "sdk/image/image.h"
#include "sdk/liveness/diffusor.h"

namespace {

using namespace engine;
using cost_net::cpu_option;

constexpr size_t kSide = 224;

// The model stream: the network section of a diffusor model.
std::vector<uint8_t> cost_model() {
    sdk::start_engine();
    auto g = ComputingGraph::make();
    VarNode* x = cost_net::input(*g, "data", {1, kSide, kSide, 3}, dnn::dtype::Uint8());
    x = opr::Dimshuffle::make(opr::TypeCvt::make(x, dnn::dtype::Float32()), {0, 3, 1, 2});
    return cost_net::network_section(cost_net::convolutions(*g, x, 3), "prob");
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
    cost_net::Baseline base(model, "prob");
    HostTensor& data = *base.network.tensor_map.at("data");
    data.resize({1, kSide, kSide, 3});
    std::memcpy(data.raw_ptr(), pixels.data(), pixels.size());
    for (auto _ : state) {
        base.run();
        benchmark::DoNotOptimize(base.out.raw_ptr());
    }
}

}  // namespace

BENCHMARK(BM_CostDiffusor_baseline)->Name("CostDiffusor/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CostDiffusor_sdk)->Name("CostDiffusor/sdk")->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
