// What a driver-status and a scene prediction on a 1920x1080 picture cost
// beyond their network (the crop, resizes and turns included), at
// orientations 0 and 1: each driver over the cost network against the same
// graph run alone.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cost_network.h"
#include "sdk/image/image.h"
#include "sdk/liveness/driver_status.h"
#include "sdk/liveness/scene_classify.h"
#include "sdk/model/load_context.h"
#include "vynbase_fd.h"

namespace {

// The network's input side, then the picture's rows and columns.
constexpr size_t kSide = 224, kRows = 1080, kCols = 1920;

// The length goes into one byte, so the string may hold at most 255 characters.
void put_string(std::vector<uint8_t>& out, const std::string& s) {
    out.push_back(uint8_t(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// Writes the value's own bytes, so T must be trivially copyable. Callers name T explicitly to fix
// the width in the stream.
template <typename T>
void put(std::vector<uint8_t>& out, T v) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof(v));
}

// The driver-status header (BGR, margins 0.25, 0.5, 0.125), then the network.
std::vector<uint8_t> driver_status_model() {
    // The order of these writes is the stream's layout: two strings, three words, three floats,
    // then the section. The two kSide words must agree with the side given to cost_network.
    std::vector<uint8_t> s;
    put_string(s, "drv/driver_status");
    put_string(s, "cost");
    put<int32_t>(s, 0);
    put<int32_t>(s, int32_t(kSide));
    put<int32_t>(s, int32_t(kSide));
    put<float>(s, 0.25f);
    put<float>(s, 0.5f);
    put<float>(s, 0.125f);
    std::vector<uint8_t> net = bench::cost_network(kSide, "pred");
    s.insert(s.end(), net.begin(), net.end());
    return s;
}

// Pixels are declared before the image, so they exist when the descriptor takes their address and
// are destroyed after the image. The buffer holds 1080 x 1920 x 3 = 6220800 bytes.
struct Picture {
    std::vector<uint8_t> pixels;
    std::unique_ptr<sdk::Image> image;
    Picture() : pixels(kRows * kCols * 3) {
        std::mt19937 rng(3);
        for (auto& b : pixels) b = static_cast<uint8_t>(rng());
        ImageDesc d{};
        d.flags = VYN_IMAGE_BGR;
        d.height = kRows;
        d.width = kCols;
        d.bgr = pixels.data();
        image = sdk::Image::create(d);
    }
};

void BM_Baseline(benchmark::State& state) {
    // These 224 x 224 x 3 = 150528 bytes fill "data" exactly; no picture is cropped or resized
    // here.
    std::vector<uint8_t> input(kSide * kSide * 3, 7);
    // The temporary section may die after this statement, since the constructor has loaded and
    // compiled the network by then.
    bench::CostGraph graph(bench::cost_network(kSide, "prob"), "prob", kSide, input);
    for (auto _ : state) graph.run();
}

void BM_DriverStatus(benchmark::State& state) {
    uint32_t orientation = uint32_t(state.range(0));
    std::vector<uint8_t> model = driver_status_model();
    Picture picture;
    sdk::LoadContext context;
    sdk::MemoryInputStream stream(model.data(), model.size());
    sdk::DriverStatusDriver driver(stream, context, bench::cpu_option());
    sdk::Region region{};
    // Called once to fill region before the loop, so its own cost is not timed. The rectangle is
    // 400x400 around (960, 540), the middle of the picture.
    driver.crop_region(*picture.image, {760, 340, 1160, 740}, orientation, region);
    for (auto _ : state) benchmark::DoNotOptimize(driver.run(*picture.image, region, orientation));
}

void BM_Scene(benchmark::State& state) {
    uint32_t orientation = uint32_t(state.range(0));
    std::vector<uint8_t> model = bench::cost_network(kSide, "prob");
    Picture picture;
    sdk::LoadContext context;
    sdk::MemoryInputStream stream(model.data(), model.size());
    // The stream holds the bare section, with no header in front, so the input size is passed as
    // arguments.
    sdk::SceneClassificationDriver driver(stream, context, bench::cpu_option(), int32_t(kSide),
                                          int32_t(kSide));
    for (auto _ : state) benchmark::DoNotOptimize(driver.run(*picture.image, orientation));
}

}  // namespace

// The baseline reads no argument and is the same for each pair; it is registered again under each
// name so that every driver row has its own reference beside it.
BENCHMARK(BM_Baseline)->Name("DriverStatus1080o0/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverStatus)->Name("DriverStatus1080o0/sdk")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline)->Name("DriverStatus1080o1/baseline")->Unit(benchmark::kMillisecond);
// Arg(1) reaches the function as state.range(0), the orientation.
BENCHMARK(BM_DriverStatus)->Name("DriverStatus1080o1/sdk")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline)->Name("Scene1080o0/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scene)->Name("Scene1080o0/sdk")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline)->Name("Scene1080o1/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scene)->Name("Scene1080o1/sdk")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
