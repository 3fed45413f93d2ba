// The wrapper's hot paths against OpenCV on one thread: bgr_to_gray of a
// 1280 x 720 frame against cv::cvtColor, the mode-1 resize 1280 x 720 ->
// 853 x 480 against cv::resize (INTER_LINEAR), and the two in turn (the
// detection form) against the two OpenCV calls; FD_Detect in mode 0 on a
// 1280 x 720 BGR frame with the realistic-cost synthetic detector against
// the analysis library's VYN_detect alone on the converted 853 x 480 frame
// (the ratio - 1 is the wrapper's share of the frame), and the two in turn
// in every iteration, whose counters give that share directly.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "VynFaceDetect.h"
#include "image_kernels.h"
#include "packs.h"
#include "vynbase_fd.h"

namespace {

cv::Mat frame_1280x720() {
    cv::Mat m = cv::Mat::zeros(720, 1280, CV_8UC3);
    for (const cv::Point c : {cv::Point(3, 3), cv::Point(10, 5), cv::Point(20, 9)})
        cv::circle(m, cv::Point(48 * c.x + 24, 48 * c.y + 24), 22, cv::Scalar::all(255), cv::FILLED);
    // a textured band for the kernels; the discs stay on black
    for (int y = 640; y < 720; ++y)
        for (int x = 0; x < 1280 * 3; ++x) m.at<uint8_t>(y, x) = uint8_t((x * 7 + y * 13) & 0x3F);
    return m;
}

void BM_gray(benchmark::State& state, bool ours) {
    cv::setNumThreads(1);
    cv::Mat src = frame_1280x720(), dst(720, 1280, CV_8UC1);
    const faced::ImageView s = faced::make_view(720, 1280, 3, src.data), d = faced::make_view(720, 1280, 1, dst.data);
    for (auto _ : state) {
        if (ours)
            faced::bgr_to_gray(s, d);
        else
            cv::cvtColor(src, dst, cv::COLOR_BGR2GRAY);
        benchmark::DoNotOptimize(dst.data);
    }
}
BENCHMARK_CAPTURE(BM_gray, ours, true)->Name("bgr_to_gray_1280x720/ours");
BENCHMARK_CAPTURE(BM_gray, baseline, false)->Name("bgr_to_gray_1280x720/baseline");

// The bytes alone: a copy of the 2.7 MB frame (more than the conversion
// moves: it reads as much and writes three times as much). Its ratio to
// the baseline shows how far either conversion is from the memory bound.
void BM_gray_memcpy(benchmark::State& state) {
    cv::Mat src = frame_1280x720(), dst(720, 1280, CV_8UC3);
    for (auto _ : state) {
        std::memcpy(dst.data, src.data, src.total() * src.elemSize());
        benchmark::DoNotOptimize(dst.data);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_gray_memcpy)->Name("bgr_to_gray_1280x720/memcpy_frame");

void BM_resize(benchmark::State& state, bool ours) {
    cv::setNumThreads(1);
    cv::Mat bgr = frame_1280x720(), src, dst(480, 853, CV_8UC1);
    cv::cvtColor(bgr, src, cv::COLOR_BGR2GRAY);
    const faced::ImageView s = faced::make_view(720, 1280, 1, src.data), d = faced::make_view(480, 853, 1, dst.data);
    for (auto _ : state) {
        if (ours)
            faced::resize_image(s, d, 1);
        else
            cv::resize(src, dst, cv::Size(853, 480), 0, 0, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(dst.data);
    }
}
BENCHMARK_CAPTURE(BM_resize, ours, true)->Name("resize_linear_1280x720_to_853x480/ours");
BENCHMARK_CAPTURE(BM_resize, baseline, false)->Name("resize_linear_1280x720_to_853x480/baseline");

// The detection form of a BGR frame: gray and the mode-1 resize, against
// cv::cvtColor followed by cv::resize.
void BM_gray_resize(benchmark::State& state, bool ours) {
    cv::setNumThreads(1);
    cv::Mat src = frame_1280x720(), gray(720, 1280, CV_8UC1), dst(480, 853, CV_8UC1);
    const faced::ImageView s = faced::make_view(720, 1280, 3, src.data), g = faced::make_view(720, 1280, 1, gray.data),
                           d = faced::make_view(480, 853, 1, dst.data);
    for (auto _ : state) {
        if (ours) {
            faced::bgr_to_gray(s, g);
            faced::resize_image(g, d, 1);
        } else {
            cv::cvtColor(src, gray, cv::COLOR_BGR2GRAY);
            cv::resize(gray, dst, cv::Size(853, 480), 0, 0, cv::INTER_LINEAR);
        }
        benchmark::DoNotOptimize(dst.data);
    }
}
BENCHMARK_CAPTURE(BM_gray_resize, ours, true)->Name("gray_resize_1280x720_to_853x480/ours");
BENCHMARK_CAPTURE(BM_gray_resize, baseline, false)->Name("gray_resize_1280x720_to_853x480/baseline");

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The SDK test packs: FACEDETECT_SDK_PACKS in the environment, else the
// build's (a tree built with its tests).
std::string pack_dir() {
    const char* dir = std::getenv("FACEDETECT_SDK_PACKS");
    return dir ? dir : FACEDETECT_SDK_PACKS;
}

// FD_Detect in mode 0 on a handle of the detector sub-pack alone.
struct Wrapper {
    _VYN_FD_API* h = nullptr;
    VYN_FD_IMAGE* image = nullptr;
    int32_t faces = 0;

    Wrapper(const std::vector<uint8_t>& sub, cv::Mat& frame) {
        const std::vector<uint8_t> pack = fdtest::combined_pack({{VYN_FD_MODEL_DETECTOR, sub}});
        vyn_facedetect.FD_SetLogLevel(0);
        if (vyn_facedetect.FD_CreateApiHandle(pack.data(), uint32_t(pack.size()), &h) != 0) return;
        vyn_facedetect.FD_CreateImageHandle(1280, 720, &image);
        vyn_facedetect.FD_SetImageData(image, frame.data, VYN_FD_FORMAT_BGR);
    }
    ~Wrapper() {
        vyn_facedetect.FD_ReleaseImageHandle(&image);
        vyn_facedetect.FD_ReleaseApiHandle(&h);
    }
    bool ok() const { return h && image; }
    void run() { vyn_facedetect.FD_Detect(h, image, &faces); }
};

// VYN_detect alone with the wrapper's context options, on the frame it
// hands over (converted by OpenCV once).
struct Direct {
    void* ctx = nullptr;
    cv::Mat small;
    DetectParams params{};
    uint64_t faces = 0;

    Direct(const std::vector<uint8_t>& sub, const cv::Mat& frame) {
        DetectorContextOption o;
        std::memset(&o, 0, sizeof o);
        o.device.dev_id = VYN_DEFAULT_CPU_DEVICE;
        o.det_height = 640, o.det_width = 480, o.refine_height = 640, o.refine_width = 480;
        o.fixed_input_shape = true;
        if (VYN_make_detector_context_from_memory(sub.data(), &o, &ctx) != 0) ctx = nullptr;
        cv::Mat gray;
        cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
        cv::resize(gray, small, cv::Size(853, 480), 0, 0, cv::INTER_LINEAR);
    }
    ~Direct() { VYN_release(ctx); }
    bool ok() const { return ctx != nullptr; }
    void run() {
        ImageDesc d{};
        d.flags = VYN_IMAGE_GRAY;
        d.height = 480;
        d.width = 853;
        d.gray = small.data;
        Image* image = nullptr;
        VYN_make_image(&d, &image);
        const ResultList* r = nullptr;
        VYN_detect(ctx, image, &params, &r);
        faces = r ? r->count : 0;
        VYN_release(image);
    }
};

std::vector<uint8_t> cost_pack(benchmark::State& state) {
    std::vector<uint8_t> sub = read_file(pack_dir() + "/det_cost.mem");
    if (sub.empty()) state.SkipWithError("no det_cost.mem: set FACEDETECT_SDK_PACKS");
    return sub;
}

void BM_detect(benchmark::State& state, bool ours) {
    cv::setNumThreads(1);
    const std::vector<uint8_t> sub = cost_pack(state);
    if (sub.empty()) return;
    cv::Mat frame = frame_1280x720();
    if (ours) {
        Wrapper w(sub, frame);
        if (!w.ok()) {
            state.SkipWithError("no handle");
            return;
        }
        for (auto _ : state) w.run();
        state.counters["faces"] = w.faces;
        return;
    }
    Direct d(sub, frame);
    if (!d.ok()) {
        state.SkipWithError("no context");
        return;
    }
    for (auto _ : state) d.run();
    state.counters["faces"] = double(d.faces);
}
BENCHMARK_CAPTURE(BM_detect, ours, true)->Name("fd_detect_mode0_1280x720/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_detect, baseline, false)->Name("fd_detect_mode0_1280x720/baseline")->Unit(benchmark::kMillisecond);

// Both in every iteration, one after the other, so that the load of a
// shared machine weighs on both alike: "wrapper_share" is the wrapper's
// part of the frame, 1 - time(VYN_detect) / time(FD_Detect), in percent.
void BM_detect_paired(benchmark::State& state) {
    cv::setNumThreads(1);
    const std::vector<uint8_t> sub = cost_pack(state);
    if (sub.empty()) return;
    cv::Mat frame = frame_1280x720();
    Wrapper w(sub, frame);
    Direct d(sub, frame);
    if (!w.ok() || !d.ok()) {
        state.SkipWithError("no handle or context");
        return;
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{}, direct{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        w.run();
        const auto t1 = Clock::now();
        d.run();
        const auto t2 = Clock::now();
        ours += t1 - t0;
        direct += t2 - t1;
    }
    state.counters["wrapper_share"] = 100.0 * (1.0 - double(direct.count()) / double(ours.count()));
    state.counters["fd_detect_ms"] = 1e-6 * double(std::chrono::duration_cast<std::chrono::nanoseconds>(ours).count()) /
                                     double(state.iterations());
}
BENCHMARK(BM_detect_paired)->Name("fd_detect_mode0_1280x720_paired")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
