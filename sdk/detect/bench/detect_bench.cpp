// The densebox driver on a 640 x 480 gray frame with the realistic-cost
// detector (three 3x3 convolutions, then the densebox head): the whole
// detect call against the network's execute and wait alone (the baseline),
// so the ratio shows what conversion, padding, packing, decoding and
// merging add.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "sdk/detect/detector_drivers.h"
#include "sdk/entry.h"
#include "sdk/image/image.h"
#include "support/model_kit.h"

namespace {

struct Setup {
    Setup() : model("det_cost"), pixels(640 * 480, 0) {
        sdk::start_engine();
        for (int y = 100; y < 200; ++y)
            for (int x = 300; x < 400; ++x) pixels[size_t(y) * 640 + size_t(x)] = 255;
        image = sdk_test::image_over(pixels.data(), 480, 640);
        driver = sdk::make_detector_driver(*model.stream, *model.context, sdk_test::cpu_device(), 0,
                                           0, false);
        driver->detect(*image);  // the input now has the frame's shape
    }
    sdk_test::DriverModel model;
    std::vector<uint8_t> pixels;
    std::unique_ptr<sdk::Image> image;
    std::unique_ptr<sdk::DetectorDriver> driver;
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_network_baseline(benchmark::State& state) {
    auto& d = dynamic_cast<sdk::DenseboxDetectorDriver&>(*setup().driver);
    for (auto _ : state) d.run_network();
}

void BM_detect(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) benchmark::DoNotOptimize(s.driver->detect(*s.image));
}

}  // namespace

BENCHMARK(BM_network_baseline)->Name("densebox_640x480/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_detect)->Name("densebox_640x480/detect")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
