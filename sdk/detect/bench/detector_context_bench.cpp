// One frame through the detector context: VYN_make_image over a 640 x 480
// BGR frame with two faces, VYN_detect ("ctx/detector" flags 1: the
// realistic-cost detector, then rect-score landmarks), VYN_release. The
// baseline is the same call timed only inside the networks' execute and
// wait (the driver frame's time sink), so the ratio is frame / networks and
// the counter overhead_pct is the SDK's share of the frame.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <vector>

#include "sdk/entry.h"
#include "support/model_kit.h"
#include "support/network_time_bench.h"
#include "vynbase_fd.h"

namespace {

struct Setup {
    Setup() : frame(cv::Mat::zeros(480, 640, CV_8UC3)) {
        sdk::start_engine();
        for (const cv::Point c : {cv::Point(176, 144), cv::Point(432, 304)})
            cv::circle(frame, c, 15, cv::Scalar::all(255), cv::FILLED);
        pack = sdk_test::read_file(sdk_test::test_pack_dir() + "/contexts/det_cost.mem");
        if (VYN_make_detector_context_from_memory(pack.data(), nullptr, &ctx) != 0)
            std::fprintf(stderr, "no detector context\n");
    }
    ~Setup() { VYN_release(ctx); }

    // One frame; returns the faces found.
    uint64_t run() {
        ImageDesc d{};
        d.flags = VYN_IMAGE_BGR;
        d.height = 480;
        d.width = 640;
        d.bgr = frame.data;
        ::Image* image = nullptr;
        VYN_make_image(&d, &image);
        const ResultList* result = nullptr;
        VYN_detect(ctx, image, nullptr, &result);
        VYN_release(image);
        return result ? result->count : 0;
    }

    cv::Mat frame;
    std::vector<uint8_t> pack;
    void* ctx = nullptr;
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_networks(benchmark::State& state) {
    sdk_test::bench_network_time(state, [] { return setup().run(); });
}

void BM_frame(benchmark::State& state) {
    sdk_test::bench_frame_time(state, "faces", [] { return setup().run(); });
}

}  // namespace

BENCHMARK(BM_networks)->Name("detector_context_640x480/baseline")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_frame)->Name("detector_context_640x480/frame")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
