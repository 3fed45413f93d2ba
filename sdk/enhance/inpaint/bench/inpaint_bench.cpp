// The glare pipeline's own cost. sor: the 12 red-black SOR iterations over
// a 256 x 256 box, against one single-threaded cv::GaussianBlur (15 x 15)
// of the box; a counting allocator shows the sweeps allocate nothing.
// region: one region task on the calling thread with the synthetic pack's
// drivers, against the time of its three model runs. face: one face of
// 512 x 512 through VYN_Inpaint_PPL_predict (one pool thread, one
// instance), against the same steps called one after the other on the
// calling thread (steps) and those steps' model runs (baseline); the
// frame's counters part its time into the model runs, the specified OpenCV
// steps and the frame's own work (threads, queueing, copies, the result),
// the last being the frame beyond its steps.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "sdk/enhance/general.h"
#include "sdk/enhance/inpaint/drivers.h"
#include "sdk/enhance/inpaint/face_pipeline.h"
#include "sdk/enhance/inpaint/patch_geometry.h"
#include "sdk/enhance/inpaint/refine.h"
#include "sdk/enhance/inpaint/region_task.h"
#include "sdk/enhance/inpaint/regions.h"
#include "sdk/entry.h"
#include "sdk/model/driver.h"
#include "sdk/model/load_context.h"
#include "sdk/model/pack_reader.h"
#include "support/human_test_util.h"
#include "support/pipeline.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// The replaced pair is malloc and free; GCC sees only the free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace sdk::inpaint;

constexpr int kBox = 256;

struct SorCase {
    SorCase() {
        cv::Mat pred(kBox, kBox, CV_8UC3);
        cv::randu(pred, 0, 255);
        pred.convertTo(u, CV_32FC3);
        div = cv::Mat(kBox, kBox, CV_32FC3);
        cv::randu(div, -4, 4);
        mask = cv::Mat(kBox, kBox, CV_8UC1, cv::Scalar(255));
    }
    cv::Mat u, div, mask;
};

void BM_sor_baseline(benchmark::State& state) {
    cv::setNumThreads(1);
    SorCase c;
    cv::Mat out(c.u.size(), c.u.type());
    for (auto _ : state) {
        cv::GaussianBlur(c.u, out, cv::Size(15, 15), 0, 0, cv::BORDER_REFLECT_101);
        benchmark::DoNotOptimize(out.data);
    }
}

void BM_sor(benchmark::State& state) {
    SorCase c;
    const float omega = sor_omega(kBox, kBox);
    uint64_t allocations = 0;
    for (auto _ : state) {
        const uint64_t before = g_allocations.load();
        sor_sweeps(c.u, c.div, c.mask, omega);
        allocations += g_allocations.load() - before;
        benchmark::DoNotOptimize(c.u.data);
    }
    state.counters["allocations"] = double(allocations);
}

// The synthetic pack's drivers, made once.
struct Models {
    Models() {
        sdk::start_engine();
        blob = human_test::memory_pack("inpaint7");
        reader = sdk::DefaultKeyPack::open_memory(blob.data());
        auto general = [&](int slot) {
            return std::make_unique<sdk::GeneralDriver>(*reader->model_stream(slot),
                                                        *reader->load_context(slot, 0), cpu);
        };
        inpainting = general(0);
        segmenter = general(1);
        contour = general(4);
        transparency = sdk::make_detect_transparency_driver(*reader->model_stream(5),
                                                            *reader->load_context(5, 0), cpu);
        discriminator = sdk::make_deglare_dis_driver(*reader->model_stream(6),
                                                     *reader->load_context(6, 0), cpu);
    }
    const DeviceOption cpu{};
    std::vector<uint8_t> blob;
    std::unique_ptr<sdk::FileConfigReader> reader;
    std::unique_ptr<sdk::GeneralDriver> inpainting, segmenter, contour;
    std::unique_ptr<sdk::DetectTransparencyDriver> transparency;
    std::unique_ptr<sdk::DeglareDisDriver> discriminator;
};

Models& models() {
    static Models m;
    return m;
}

// One 300 x 200 region with a blob to inpaint.
RegionLists region() {
    RegionLists lists(1);
    lists.patches[0] = inpaint_test::picture(200, 300, 3);
    lists.candidates[0] = cv::Mat::zeros(200, 300, CV_8UC1);
    cv::circle(lists.candidates[0], cv::Point(150, 100), 20, 255, -1);
    lists.glass[0] = cv::Mat::zeros(200, 300, CV_8UC1);
    cv::ellipse(lists.glass[0], cv::Point(150, 100), cv::Size(120, 80), 0, 0, 360, 255, -1);
    lists.excluded[0] = cv::Mat::zeros(200, 300, CV_8UC1);
    lists.rects[0] = cv::Rect(0, 0, 300, 200);
    return lists;
}

void run_region(const RegionLists& lists) {
    Models& m = models();
    std::mutex mutex;
    std::vector<cv::Mat> outputs(1);
    inpaint_region(0, lists, {m.inpainting.get(), m.contour.get(), m.discriminator.get()}, mutex,
                   outputs);
}

void BM_region_models(benchmark::State& state) {
    const RegionLists lists = region();
    sdk::NetworkTime time;
    sdk::set_network_time_sink(&time);
    for (auto _ : state) {
        const uint64_t before = time.nanoseconds;
        run_region(lists);
        state.SetIterationTime(double(time.nanoseconds - before) * 1e-9);
    }
    sdk::set_network_time_sink(nullptr);
}

void BM_region(benchmark::State& state) {
    const RegionLists lists = region();
    for (auto _ : state) run_region(lists);
}

constexpr int kFace = 512;

struct Face {
    Face() : picture(inpaint_test::picture(kFace, kFace, 9)), image(picture), ctx("inpaint7", 1, 1) {
        points = inpaint_test::face81(256, 256, 140, 90);
        // the frame pins its threads to CPUs 4-7: the steps in order run there too
        sdk::pin_current_thread(0xF0);
        if (ctx.status != 0) std::fprintf(stderr, "no inpainting context\n");
    }
    cv::Mat picture;
    inpaint_test::MatImage image;
    inpaint_test::PipelineCtx ctx;
    std::vector<float> points;
};

Face& face() {
    static Face f;
    return f;
}

// The face's steps in order on the calling thread, with the same drivers.
bool steps_in_order() {
    Models& m = models();
    Face& f = face();
    std::mutex region_mutex, output_mutex;
    FaceRunner runner;
    runner.segmenter = m.segmenter.get();
    runner.transparency = m.transparency.get();
    runner.segment_on_thread = false;
    runner.batch = [](std::vector<std::function<void()>> jobs) {
        for (auto& job : jobs) job();
    };
    runner.with_models = [&](size_t, const std::function<void(const RegionModels&)>& body) {
        body({m.inpainting.get(), m.contour.get(), m.discriminator.get()});
    };
    runner.region_mutex = &region_mutex;
    runner.output_mutex = &output_mutex;
    cv::Mat working = f.picture.clone();
    return correct_face(working, f.points, runner);
}

double seconds_of(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

void predict_face(benchmark::State& state, int faces) {
    Face& f = face();
    InpaintPPLFace record{f.points.data(), 81};
    const InpaintPPLInput in{f.image.image, &record, faces, 0};
    InpaintPPLResult r{nullptr, 0};
    if (VYN_Inpaint_PPL_predict(f.ctx.ctx, &in, &r) != 0) state.SkipWithError("predict failed");
    benchmark::DoNotOptimize(r.data);
}

// The face through the entry and its steps in order, both in every
// iteration in alternating order so that a loaded machine slows them
// alike. The steps time their model runs (the sink sees the calling
// thread's runs: in order, all of them); what remains of the steps is the
// specified OpenCV work. The frame's own work (copies, the segmentation
// thread, task queueing, the result buffer) is the frame beyond its steps.
// Counters: medians over the pairs, in ms, and own_pct = own / steps.
void face_paired(benchmark::State& state, bool report_frame) {
    sdk::NetworkTime time;
    sdk::set_network_time_sink(&time);
    std::vector<double> models, opencv, own, share, fixed;
    auto steps = [&] {
        if (!steps_in_order()) state.SkipWithError("no region");
    };
    auto frame = [&] { predict_face(state, 1); };
    for (auto _ : state) {
        double frames = 0, all_steps = 0;
        for (int pair = 0; pair < 2; ++pair) {
            double f = pair % 2 ? seconds_of(frame) : 0;
            const uint64_t before = time.nanoseconds;
            const double st = seconds_of(steps);
            const double m = double(time.nanoseconds - before) * 1e-9;
            if (pair % 2 == 0) f = seconds_of(frame);
            models.push_back(m * 1e3);
            opencv.push_back((st - m) * 1e3);
            own.push_back((f - st) * 1e3);
            share.push_back(100.0 * (f - st) / st);
            frames += f;
            all_steps += st;
        }
        // the entry without a face: the copy in and the result alone
        fixed.push_back(seconds_of([&] { predict_face(state, 0); }) * 1e3);
        state.SetIterationTime(report_frame ? frames : all_steps);
    }
    sdk::set_network_time_sink(nullptr);
    if (!report_frame) return;
    state.counters["models_ms"] = median(models);
    state.counters["opencv_ms"] = median(opencv);
    state.counters["own_ms"] = median(own);
    state.counters["own_pct"] = median(share);
    state.counters["no_face_ms"] = median(fixed);
}

void BM_face_steps(benchmark::State& state) { face_paired(state, false); }
void BM_face_frame(benchmark::State& state) { face_paired(state, true); }

void BM_face_models(benchmark::State& state) {
    sdk::NetworkTime time;
    sdk::set_network_time_sink(&time);
    for (auto _ : state) {
        const uint64_t before = time.nanoseconds;
        if (!steps_in_order()) state.SkipWithError("no region");
        state.SetIterationTime(double(time.nanoseconds - before) * 1e-9);
    }
    sdk::set_network_time_sink(nullptr);
}

}  // namespace

BENCHMARK(BM_sor_baseline)->Name("sor_256x256/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sor)->Name("sor_256x256/sweeps")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_region_models)->Name("inpaint_region_300x200/baseline")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_region)->Name("inpaint_region_300x200/task")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_face_models)->Name("inpaint_face_512x512/baseline")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_face_steps)->Name("inpaint_face_512x512/steps")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_face_frame)->Name("inpaint_face_512x512/frame")->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
