// The age/gender driver on 8 faces of a 640 x 480 BGR frame with a network
// of about a real one's cost (100 x 100 crops, three 3 x 3 convolutions):
// the whole run against the network's execute and wait alone (the
// baseline), so the ratio shows what cropping, packing and decoding add;
// the run also counts the share of its time spent outside the network.
// The network runs on its comp node's worker while the caller waits: give
// the process two cores or more (on one, the waiting caller competes with
// the worker and the network's share grows).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "sdk/attribute/attribute_drivers.h"
#include "sdk/entry.h"
#include "sdk/image/image.h"
#include "support/model_kit.h"

namespace {

struct AgeGender {
    AgeGender() : pixels(640 * 480 * 3) {
        sdk::start_engine();
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 7 + i / 1920) % 251);
        image = sdk_test::image_over(pixels.data(), 480, 640, true);
        for (int k = 0; k < 8; ++k) {
            sdk::LandmarkMap m = sdk_test::mean_shape_face(80.f + 150.f * float(k % 4),
                                                           140.f + 200.f * float(k / 4), 90.f,
                                                           0.1f * float(k - 4));
            m.add_center_points();
            faces.push_back({m, image.get()});
        }
        model = std::make_unique<sdk_test::DriverModel>("ag_cost");
        driver = sdk::make_age_gender_driver(*model->stream, *model->context,
                                             sdk_test::cpu_device());
        driver->run(faces);  // the input now has the batch's shape
    }
    std::vector<uint8_t> pixels;
    std::unique_ptr<sdk::Image> image;
    std::vector<sdk::LandmarkInput> faces;
    std::unique_ptr<sdk_test::DriverModel> model;
    std::unique_ptr<sdk::AgeGenderDriver> driver;
};

AgeGender& age_gender() {
    static AgeGender a;
    return a;
}

void BM_network(benchmark::State& state) {
    for (auto _ : state) age_gender().driver->run_network();
}

// Also the share of each run's time outside the network's execute and
// wait, measured within the run itself.
// The fixture is made before the clock starts (its load and first run
// would count as time outside the network when this case runs alone).
void BM_run(benchmark::State& state) {
    AgeGender& a = age_gender();
    sdk::NetworkTime network;
    sdk::set_network_time_sink(&network);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(a.driver->run(a.faces));
    const double total = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
    sdk::set_network_time_sink(nullptr);
    state.counters["outside_network"] = 1.0 - double(network.nanoseconds) / total;
}

}  // namespace

BENCHMARK(BM_network)->Name("age_gender_8_faces/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_run)->Name("age_gender_8_faces/run")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
