// What a classifier prediction costs beyond its network: the diffusor
// driver's run on one 224x224 BGR image over the cost network, against the
// same graph, loaded from the same bytes and compiled for the same output,
// run alone on the same input.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "cost_network.h"
#include "sdk/image/image.h"
#include "sdk/liveness/diffusor.h"
#include "sdk/model/load_context.h"
#include "vynbase_fd.h"

namespace {

constexpr size_t kSide = 224;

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
    std::vector<uint8_t> model = bench::cost_network(kSide, "prob"), pixels;
    std::unique_ptr<sdk::Image> image = bgr_image(pixels);
    sdk::LoadContext context;
    sdk::MemoryInputStream stream(model.data(), model.size());
    sdk::DiffusorDriver driver(stream, context, bench::cpu_option());
    const sdk::Image* list[] = {image.get()};
    for (auto _ : state) benchmark::DoNotOptimize(driver.run(list, 1, kSide, kSide));
}

void BM_CostDiffusor_baseline(benchmark::State& state) {
    std::vector<uint8_t> model = bench::cost_network(kSide, "prob"), pixels;
    std::unique_ptr<sdk::Image> image = bgr_image(pixels);
    bench::CostGraph graph(model, "prob", kSide, pixels);
    for (auto _ : state) graph.run();
}

}  // namespace

BENCHMARK(BM_CostDiffusor_baseline)->Name("CostDiffusor/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CostDiffusor_sdk)->Name("CostDiffusor/sdk")->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
