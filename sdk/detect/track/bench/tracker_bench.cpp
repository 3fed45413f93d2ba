// VYN_track_frame on a 640 x 480 gray frame with two tracked faces, for a
// multi-detector tracker of type 0 (one threaded detector worker) and for
// the IoU tracker, both over the realistic-cost detector and tracking model.
// Detection runs beside the caller (the worker's thread, the recycled
// thread); the caller runs the tracking step. The baseline is the same call
// timed only inside the networks run on the caller's thread (the tracking
// step's: the driver frame's time sink is per thread), so the ratio is
// frame / tracking networks and overhead_pct the share of the frame spent
// outside them (within the same calls: the steadier figure on a loaded
// machine). The IoU tracker once more with its detection at 1 Hz shows
// what the detection beside the caller costs the tracking network.
// Network times drift over seconds here (load, the detection's phase), so
// the benchmarks run as many short repetitions, randomly interleaved unless
// the command line says otherwise: frame and baseline see the same spells.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/entry.h"
#include "support/model_kit.h"
#include "support/network_time_bench.h"
#include "vynbase_fd.h"

namespace {

TrackerOptions multidet_options() {
    TrackerOptions o{};
    o.tracker_type = 0;
    o.device_option = {VYN_DEVICE_CPU, 61, 0, 0, nullptr};
    auto& c = o.config.independent;
    c.detector_count = 1;
    c.detector_device_options[0] = {VYN_DEVICE_CPU, 61, 1, 0, nullptr};
    c.detector_options[0].duty_ratio = 1.f;
    c.max_misses = 3;
    c.max_faces = -1;
    return o;
}

TrackerOptions iou_options() {
    TrackerOptions o{};
    o.config.iou.det_height = 480;
    o.config.iou.det_width = 640;
    return o;
}

struct Setup {
    Setup(const char* pack_name, const TrackerOptions& options)
            : frame(cv::Mat::zeros(480, 640, CV_8UC1)) {
        sdk::start_engine();
        for (const cv::Point c : {cv::Point(176, 144), cv::Point(432, 304)})
            cv::circle(frame, c, 15, cv::Scalar::all(255), cv::FILLED);
        ImageDesc d{};
        d.flags = VYN_IMAGE_GRAY;
        d.height = 480;
        d.width = 640;
        d.gray = frame.data;
        VYN_make_image(&d, &image);
        pack = sdk_test::read_file(sdk_test::test_pack_dir() + "/contexts/" + pack_name + ".mem");
        if (VYN_make_tracker_context_from_memory(pack.data(), &options, &ctx) != 0) {
            std::fprintf(stderr, "no tracker context from %s\n", pack_name);
            return;
        }
        // until both faces are tracked
        for (int k = 0; k < 500 && run() < 2; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (run() < 2) std::fprintf(stderr, "%s: the faces are not tracked\n", pack_name);
        // the first second of calls is slower (caches, first-run allocations)
        const auto warm = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < warm) run();
    }
    ~Setup() {
        VYN_release(ctx);
        VYN_release(image);
    }

    uint64_t run() {
        const ResultList* result = nullptr;
        if (VYN_track_frame(ctx, image, &result) != 0) return 0;
        return result->count;
    }

    cv::Mat frame;
    ::Image* image = nullptr;
    std::vector<uint8_t> pack;
    void* ctx = nullptr;
};

// The same IoU tracker with its detection at most once a second, so that
// its tracking network runs mostly alone: what detection beside it costs.
Setup& iou_rare() {
    static Setup& s = []() -> Setup& {
        static Setup setup("trk_iou_cost", iou_options());
        TrackerDetectorOptions o{};
        o.rate = 1.f;
        VYN_set_tracker_detector_options(setup.ctx, -1, &o);
        return setup;
    }();
    return s;
}

Setup& multidet() {
    static Setup s("trk_cost", multidet_options());
    return s;
}
Setup& iou() {
    static Setup s("trk_iou_cost", iou_options());
    return s;
}

// The contexts are made (and their faces found) outside the timed loops.
template <Setup& (*setup)()>
void BM_networks(benchmark::State& state) {
    setup();
    sdk_test::bench_network_time(state, [] { return setup().run(); });
}
template <Setup& (*setup)()>
void BM_frame(benchmark::State& state) {
    setup();
    sdk_test::bench_frame_time(state, "faces", [] { return setup().run(); });
}

// Both halves of a case, as many short repetitions.
void register_case(const std::string& name, void (*networks)(benchmark::State&),
                   void (*frame)(benchmark::State&)) {
    for (const bool baseline : {true, false}) {
        benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
                (name + (baseline ? "/baseline" : "/frame")).c_str(), baseline ? networks : frame);
        b->Unit(benchmark::kMillisecond);
        if (baseline) b->UseManualTime();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // defaults the command line may override: later flags win
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char repetitions[] = "--benchmark_repetitions=15";
    static char seconds[] = "--benchmark_min_time=0.15";
    args.insert(args.begin() + 1, {interleave, repetitions, seconds});
    register_case("tracker_multidet_type0_640x480", BM_networks<multidet>, BM_frame<multidet>);
    register_case("tracker_iou_640x480", BM_networks<iou>, BM_frame<iou>);
    register_case("tracker_iou_detection_1hz_640x480", BM_networks<iou_rare>, BM_frame<iou_rare>);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
