// The extend driver on 8 faces of a 640 x 480 gray frame with a refiner of
// about a real one's cost (S = 112, three 3 x 3 convolutions): the whole run
// against the network's execute and wait alone (the baseline), so the ratio
// shows what cropping, packing and decoding add; the run's counter
// overhead_pct is that share timed inside the same calls. The contour on a
// pool of 4 network copies against 1 copy (the baseline), per face.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "sdk/entry.h"
#include "sdk/image/image.h"
#include "sdk/landmark/extend_landmark_driver.h"
#include "sdk/landmark/face_detail_driver.h"
#include "support/model_kit.h"
#include "support/network_time_bench.h"

namespace {

struct Frame {
    Frame() : pixels(640 * 480) {
        sdk::start_engine();
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 7 + i / 640) % 251);
        image = sdk_test::image_over(pixels.data(), 480, 640);
        for (int k = 0; k < 8; ++k) {
            sdk::LandmarkMap m = sdk_test::mean_shape_face(80.f + 70.f * float(k % 4),
                                                           140.f + 200.f * float(k / 4), 90.f,
                                                           0.1f * float(k - 4));
            m.add_center_points();
            faces.push_back({m, image.get()});
        }
    }
    std::vector<uint8_t> pixels;
    std::unique_ptr<sdk::Image> image;
    std::vector<sdk::LandmarkInput> faces;
};

Frame& frame() {
    static Frame f;
    return f;
}

struct Extend {
    // the frame starts the engine before the model loads
    Extend() : faces(frame().faces), model("ext_cost") {
        driver = sdk::make_eye_landmark_driver(*model.stream, *model.context,
                                               sdk_test::cpu_device(), 0, 0, false);
        driver->run(faces);  // the inputs now have the batch's shape
    }
    const std::vector<sdk::LandmarkInput>& faces;
    sdk_test::DriverModel model;
    std::unique_ptr<sdk::EyeLandmarkDriver> driver;
};

Extend& extend() {
    static Extend e;
    return e;
}

void BM_extend_network(benchmark::State& state) {
    for (auto _ : state) extend().driver->run_network();
}

// overhead_pct: the share of the call spent outside the network's execute
// and wait, both timed in the same calls
void BM_extend_run(benchmark::State& state) {
    sdk_test::bench_frame_time(state, "faces",
                               [] { return uint64_t(extend().driver->run(frame().faces).size()); });
}

template <uint64_t kCopies>
void BM_contour(benchmark::State& state) {
    const std::vector<sdk::LandmarkInput> face = {frame().faces[1]};
    sdk_test::DriverModel model("fd_cost");
    // the default CPU device runs each copy on the pool thread that runs it
    DeviceOption device = sdk_test::cpu_device();
    device.dev_id = VYN_DEFAULT_CPU_DEVICE;
    auto driver = sdk::make_face_detail_part_driver(*model.stream, *model.context, device, 256,
                                                    true, kCopies);
    for (auto _ : state) benchmark::DoNotOptimize(driver->run(face));
}

}  // namespace

BENCHMARK(BM_extend_network)->Name("extend_8_faces/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_extend_run)->Name("extend_8_faces/run")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_contour<1>)->Name("contour/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_contour<4>)->Name("contour/4_copies")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
