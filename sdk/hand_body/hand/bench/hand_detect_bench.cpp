// The hand detector's own cost. suppression: the grid detector's greedy
// suppression of 10,000 candidates that do not overlap (every round keeps
// all the others: quadratic, as the rule is), against the plain greedy loop
// over the same candidate pairs (descending scores, suppressed flags, the
// same overlap); pairs: the same suppression against the overlaps of every
// pair alone, with no decision. frame: one 1280 x 720 gray frame through
// VYN_HAND_detect over a grid detector of two 3 x 3 convolutions, against
// the time of its network (the driver frame's time sink); overhead_pct is
// the SDK's share of the frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "sdk/entry.h"
#include "sdk/hand/hand_detector.h"
#include "sdk/model/driver.h"
#include "support/hand_test_util.h"
#include "support/model_kit.h"
#include "vynbase_fd.h"

namespace {

using sdk::hand_detail::GridBox;

constexpr size_t kCandidates = 10000;

std::vector<GridBox> candidates() {
    std::vector<GridBox> c(kCandidates);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> score(0.6f, 1.f);
    for (size_t i = 0; i < kCandidates; ++i)
        c[i] = {score(rng), float(i % 100) * 20.f, float(i / 100) * 20.f, 16.f, 16.f, {}};
    return c;
}

float pair_overlap(const GridBox& a, const GridBox& b) {
    const float ix = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
    const float iy = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
    if (!(ix > 0.f && iy > 0.f)) return 0.f;
    const float inter = (ix + 1.f) * (iy + 1.f);
    return inter / (a.w * a.h + b.w * b.h - inter);
}

// The plain greedy loop over candidate pairs: the candidates sorted by
// descending score, each one kept suppressing the later ones that overlap it.
size_t plain_suppression(std::vector<GridBox> c, float nms) {
    std::stable_sort(c.begin(), c.end(),
                     [](const GridBox& a, const GridBox& b) { return a.score > b.score; });
    std::vector<uint8_t> gone(c.size(), 0);
    size_t kept = 0;
    for (size_t i = 0; i < c.size(); ++i) {
        if (gone[i]) continue;
        ++kept;
        for (size_t j = i + 1; j < c.size(); ++j)
            if (!gone[j] && pair_overlap(c[i], c[j]) >= nms) gone[j] = 1;
    }
    return kept;
}

// Only the overlaps of every pair, no decision: the floor of any pair loop.
size_t pair_overlaps(const std::vector<GridBox>& c, float nms) {
    size_t over = 0;
    for (size_t i = 0; i < c.size(); ++i)
        for (size_t j = i + 1; j < c.size(); ++j) over += pair_overlap(c[i], c[j]) >= nms;
    return over;
}

void BM_suppression_baseline(benchmark::State& state) {
    const std::vector<GridBox> c = candidates();
    for (auto _ : state) {
        const size_t kept = plain_suppression(c, 0.3f);
        if (kept != kCandidates) state.SkipWithError("a candidate was suppressed");
        benchmark::DoNotOptimize(kept);
    }
}

void BM_pair_overlaps(benchmark::State& state) {
    const std::vector<GridBox> c = candidates();
    for (auto _ : state) benchmark::DoNotOptimize(pair_overlaps(c, 0.3f));
}

void BM_suppression(benchmark::State& state) {
    const std::vector<GridBox> c = candidates();
    for (auto _ : state) {
        std::vector<GridBox> kept = sdk::hand_detail::suppress_grid(c, 0.3f, 0.5f);
        if (kept.size() != kCandidates) state.SkipWithError("a candidate was suppressed");
        benchmark::DoNotOptimize(kept.data());
    }
}

struct Frame {
    Frame() {
        sdk::start_engine();
        hand_test::fill(picture, 720, 1280, VYN_IMAGE_GRAY, 0);
        hand_test::square(picture, 320, 640, 80, 255);
        picture.make();
        pack = hand_test::memory_pack("hand_grid_cost");
        if (VYN_HAND_make_detector_context_from_memory(pack.data(), nullptr, &ctx) != 0)
            std::fprintf(stderr, "no hand detector context\n");
    }
    ~Frame() { VYN_release(ctx); }
    uint64_t run() {
        DetectParams params{};  // long side 0: the frame as it is
        const ResultList* result = nullptr;
        VYN_HAND_detect(ctx, picture.image, &params, &result);
        return result ? result->count : 0;
    }
    hand_test::Picture picture;
    std::vector<uint8_t> pack;
    void* ctx = nullptr;
};

Frame& frame() {
    static Frame f;
    return f;
}

void BM_networks(benchmark::State& state) {
    Frame& f = frame();
    sdk::NetworkTime time;
    sdk::set_network_time_sink(&time);
    for (auto _ : state) {
        const uint64_t before = time.nanoseconds;
        benchmark::DoNotOptimize(f.run());
        state.SetIterationTime(double(time.nanoseconds - before) * 1e-9);
    }
    sdk::set_network_time_sink(nullptr);
}

void BM_frame(benchmark::State& state) {
    Frame& f = frame();
    sdk::NetworkTime time;
    sdk::set_network_time_sink(&time);
    uint64_t hands = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) hands = f.run();
    const double total = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
    sdk::set_network_time_sink(nullptr);
    state.counters["hands"] = double(hands);
    state.counters["overhead_pct"] = 100.0 * (total - double(time.nanoseconds)) / total;
}

}  // namespace

BENCHMARK(BM_suppression_baseline)->Name("hand_grid_suppression_10000/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_suppression)->Name("hand_grid_suppression_10000/sdk")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pair_overlaps)->Name("hand_grid_pairs_10000/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_suppression)->Name("hand_grid_pairs_10000/sdk")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_networks)->Name("hand_detect_1280x720/baseline")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_frame)->Name("hand_detect_1280x720/frame")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
