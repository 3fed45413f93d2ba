// What the letterboxed human drivers cost beyond plain work of the same
// size: the grid decoder on 5,000 candidates of a 160 x 160 grid against a
// plain loop over the same candidate pairs; the instance assignment on 640
// x 480 with 20 people (one and four threads) against a plain loop doing one
// overlap per foreground pixel; human detect and the skeleton driver (one
// copy, and three copies for three people) on cost networks, each frame's
// share outside its networks as the counter overhead_pct: for detect the
// networks are timed inside the same calls (the same graphs run alone are
// "graph"); the skeleton's copies run outside the driver's timed run, so
// each of its iterations runs the graphs alone and the frame back to back.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "cost_net.h"
#include "engine/comp_node.h"
#include "sdk/entry.h"
#include "sdk/human/human_detect.h"
#include "sdk/human/instance_boxes.h"
#include "sdk/human/skeleton.h"
#include "sdk/human/video_segmentation.h"
#include "sdk/image/image.h"
#include "sdk/model/load_context.h"
#include "sdk/model/network.h"
#include "support/analysis_kit.h"
#include "support/network_time_bench.h"
#include "vynbase_fd.h"

namespace {

using sdk::instance::ScoredBox;

// ---- grid decoding ----

constexpr int kGrid = 160, kCandidates = 5000;

struct Grid {
    std::vector<float> offsets, scores;
};

// Boxes of side 4 around 5,000 cells; none suppresses another at the
// benchmark's threshold, so every pair is compared.
Grid grid() {
    Grid g;
    const size_t plane = size_t(kGrid) * kGrid;
    g.offsets.resize(4 * plane);
    g.scores.assign(plane, 0.f);
    std::vector<size_t> cells(plane);
    for (size_t i = 0; i < plane; ++i) cells[i] = i;
    std::mt19937 rng(9);
    std::shuffle(cells.begin(), cells.end(), rng);
    for (int k = 0; k < kCandidates; ++k) g.scores[cells[size_t(k)]] = 0.5f + float(k) * 1e-5f;
    for (size_t i = 0; i < plane; ++i) {
        g.offsets[i] = -2, g.offsets[plane + i] = -2;
        g.offsets[2 * plane + i] = 2, g.offsets[3 * plane + i] = 2;
    }
    return g;
}

constexpr float kNeverSuppress = 1e30f;

void BM_GridBoxes_sdk(benchmark::State& state) {
    Grid g = grid();
    for (auto _ : state)
        benchmark::DoNotOptimize(sdk::instance::decode_grid_boxes(
                g.offsets.data(), g.scores.data(), kGrid, kGrid, kNeverSuppress, 0.4f));
}

void BM_GridBoxes_baseline(benchmark::State& state) {
    Grid g = grid();
    const size_t plane = size_t(kGrid) * kGrid;
    std::vector<ScoredBox> boxes;
    for (size_t i = 0; i < plane; ++i)
        if (g.scores[i] > 0.4f) {
            float x = float(i % kGrid), y = float(i / kGrid);
            boxes.push_back({g.scores[i], x - 2, y - 2, x + 2, y + 2, 0});
        }
    for (auto _ : state) {
        size_t hits = 0;
        for (size_t i = 0; i < boxes.size(); ++i)
            for (size_t k = i + 1; k < boxes.size(); ++k)
                hits += sdk::instance::boxes_overlap(boxes[i], boxes[k], kNeverSuppress);
        benchmark::DoNotOptimize(hits);
    }
}

// ---- instance assignment ----

constexpr int kW = 640, kH = 480, kPeople = 20, kStripe = kW / kPeople;

struct Frame {
    std::vector<float> mask, cls, offsets;
};

// Twenty people as upright stripes; every pixel foreground, its box the
// stripe's own.
Frame frame() {
    Frame f;
    const size_t plane = size_t(kW) * kH;
    f.mask.assign(plane, 1.f);
    f.cls.assign(plane, 0.f);
    f.offsets.resize(4 * plane);
    for (int r = 0; r < kH; ++r)
        for (int c = 0; c < kW; ++c) {
            size_t i = size_t(r) * kW + c;
            int x1 = c / kStripe * kStripe;
            f.offsets[i] = float(x1 - c), f.offsets[plane + i] = float(-r);
            f.offsets[2 * plane + i] = float(x1 + kStripe - c);
            f.offsets[3 * plane + i] = float(kH - r);
        }
    for (int k = 0; k < kPeople; ++k) f.cls[size_t(kH / 2) * kW + k * kStripe + kStripe / 2] = 0.9f;
    return f;
}

void assign_sdk(benchmark::State& state, int threads) {
    Frame f = frame();
    VideoSegPostParams p = sdk::default_video_seg_post_params();
    p.num_threads = threads;
    HumanVideoSegInstances out;
    for (auto _ : state) {
        sdk::video_seg_post_process({f.offsets.data(), f.cls.data(), f.mask.data()}, kW, kH, p,
                                    out);
        benchmark::DoNotOptimize(out.labels.data);
    }
    cv::setNumThreads(-1);
}

void BM_Assign1_sdk(benchmark::State& state) { assign_sdk(state, 1); }
void BM_Assign4_sdk(benchmark::State& state) { assign_sdk(state, 4); }

void BM_Assign_baseline(benchmark::State& state) {
    Frame f = frame();
    const size_t plane = size_t(kW) * kH;
    std::vector<uint8_t> labels(plane);
    const float bx1 = 0, by1 = 0, bx2 = kStripe, by2 = kH, area = kStripe * kH;
    for (auto _ : state) {
        for (size_t i = 0; i < plane; ++i) {
            if (!(f.mask[i] > 0.5f)) continue;
            float c = float(i % kW), r = float(i / kW);
            float x1 = f.offsets[i] + c, y1 = f.offsets[plane + i] + r;
            float x2 = f.offsets[2 * plane + i] + c, y2 = f.offsets[3 * plane + i] + r;
            float iw = std::max(0.f, std::min(x2, bx2) - std::max(x1, bx1));
            float ih = std::max(0.f, std::min(y2, by2) - std::max(y1, by1));
            float inter = iw * ih;
            labels[i] = inter / ((x2 - x1) * (y2 - y1) + area - inter) > 0.75f;
        }
        benchmark::DoNotOptimize(labels.data());
    }
}

// ---- drivers on cost networks ----

using sdk_test::AnalysisGraph;

void put_text(std::vector<uint8_t>& out, const char* t) {
    out.push_back(uint8_t(std::strlen(t)));
    for (const char* c = t; *c; ++c) out.push_back(uint8_t(*c));
}

// The network section: a 4-byte word, then the graph.
void put_section(std::vector<uint8_t>& out, const std::vector<uint8_t>& graph) {
    for (int i = 0; i < 4; ++i) out.push_back(0);
    for (uint8_t b : graph) out.push_back(b);
}

// The analysis families' cost network (three 3x3 convolutions to 16
// planes), its planes averaged into one.
engine::VarNode* cost(AnalysisGraph& g, engine::VarNode* x) {
    return g.reduce_mean(cost_net::convolutions(g.graph(), x, 3), 1);
}

// Detect: the cost network on (1, 3, 640, 640) as "mask", two box rows
// joined to it as "pred".
std::vector<uint8_t> detect_graph() {
    AnalysisGraph g;
    auto* x = g.typed_input("data", {1, 3, 640, 640}, dnn::dtype::Float32());
    auto* mask = cost(g, x);
    std::vector<float> rows = {0.9f, 100, 50, 300, 200, 0.8f, 400, 300, 600, 350};
    auto* pred = g.reshape(g.constant_rows(mask, rows), {1, 2, 1, 5});
    return g.dump({{"pred", pred}, {"mask", mask}});
}

// Skeleton: (1, 256, 192, 3) to planes, the cost network, a 4 x 4 average:
// (1, 16, 64, 48) heat maps.
std::vector<uint8_t> skeleton_graph() {
    AnalysisGraph g;
    auto* x = g.typed_input("data", {1, 256, 192, 3}, dnn::dtype::Float32());
    auto* planes = g.dimshuffle(x, {0, 3, 1, 2});
    auto* maps = g.pool(cost_net::convolutions(g.graph(), planes, 3),
                        dnn::param::Pooling::Mode::AVERAGE, 4, 4);
    return g.dump({{"output", maps}});
}

std::unique_ptr<sdk::Image> picture(size_t rows, size_t cols, std::vector<uint8_t>& bytes) {
    bytes.resize(rows * cols * 3);
    std::mt19937 rng(3);
    for (auto& b : bytes) b = uint8_t(rng());
    ImageDesc d{};
    d.flags = VYN_IMAGE_BGR;
    d.height = rows;
    d.width = cols;
    d.channels = 3;
    d.bgr = bytes.data();
    return sdk::Image::create(d);
}

DeviceOption cpu(int dev) {
    DeviceOption o{};
    o.device_type = VYN_DEVICE_CPU;
    o.dev_id = dev;
    o.stream_id = 11;
    return o;
}

// A graph loaded and compiled alone, its inputs filled once.
struct Alone {
    sdk::LoadContext context;
    sdk::Network network;
    engine::HostTensor out;
    std::unique_ptr<engine::AsyncExecutable> exe;
    Alone(const std::vector<uint8_t>& graph, const char* output, const dnn::TensorShape& shape,
          int dev) {
        std::vector<uint8_t> bytes;
        put_section(bytes, graph);
        sdk::MemoryInputStream stream(bytes.data(), bytes.size());
        sdk::NetworkLoadArgs args;
        args.network = &network;
        args.loader = context.get(0);
        args.config = context.make_load_config(cpu(dev));
        sdk::load_network(stream, args);
        engine::ComputingGraph::OutputSpec spec;
        sdk::append_output_spec(network, spec, output, &out);
        exe = network.graph->compile(spec);
        engine::HostTensor& data = *network.tensor_map.at("data");
        data.resize(shape);
        float* p = data.ptr<float>();
        for (size_t i = 0; i < data.layout().total_nr_elems(); ++i) p[i] = float(i % 251);
    }
};

// The driver over the cost network, built once for both halves.
struct Detect {
    Detect() {
        sdk::start_engine();
        put_text(model, "detect/human");
        put_text(model, "cost");
        put_section(model, detect_graph());
        image = picture(720, 1280, bytes);
        sdk::MemoryInputStream stream(model.data(), model.size());
        driver = std::make_unique<sdk::HumanDetectDriver>(stream, context, cpu(0));
    }
    // One frame; returns the people found.
    uint64_t run() { return driver->detect(*image).rects.size(); }
    std::vector<uint8_t> model, bytes;
    std::unique_ptr<sdk::Image> image;
    sdk::LoadContext context;
    std::unique_ptr<sdk::HumanDetectDriver> driver;
};

Detect& detect() {
    static Detect d;
    return d;
}

void BM_HumanDetect_networks(benchmark::State& state) {
    sdk_test::bench_network_time(state, [] { return detect().run(); });
}

void BM_HumanDetect_frame(benchmark::State& state) {
    sdk_test::bench_frame_time(state, "people", [] { return detect().run(); });
}

void BM_HumanDetect_graph(benchmark::State& state) {
    sdk::start_engine();
    Alone alone(detect_graph(), "mask", {1, 3, 640, 640}, 0);
    for (auto _ : state) {
        alone.exe->execute().wait();
        benchmark::DoNotOptimize(alone.out.raw_ptr());
    }
}

const std::vector<DetectRect> kPeopleRects = {
        {0, 0, 100, 100, 292, 356, 0}, {0, 0, 400, 80, 560, 300, 0}, {0, 0, 700, 150, 900, 420, 0}};

// The skeleton driver, and the graph alone on as many copies as it runs.
struct Skeleton {
    explicit Skeleton(uint64_t copies) {
        sdk::start_engine();
        put_text(model, "skeleton/human");
        put_text(model, "cost");
        for (int32_t v : {0, 0, 256, 192})
            for (int b = 0; b < 4; ++b) model.push_back(uint8_t(uint32_t(v) >> (8 * b)));
        put_section(model, skeleton_graph());
        image = picture(720, 1280, bytes);
        sdk::MemoryInputStream stream(model.data(), model.size());
        driver = std::make_unique<sdk::SkeletonDriver>(stream, context, cpu(20), copies);
        const int n = copies ? int(copies) : 1;
        for (int j = 0; j < n; ++j)
            alone.push_back(std::make_unique<Alone>(skeleton_graph(), "output",
                                                    dnn::TensorShape{1, 256, 192, 3},
                                                    copies ? j : 20));
    }
    uint64_t frame() { return driver->run(*image, kPeopleRects).size(); }
    // Once per person, the copies at once.
    void networks() {
        for (size_t p = 0; p < kPeopleRects.size(); p += alone.size()) {
            for (auto& a : alone) a->exe->execute();
            for (auto& a : alone) a->exe->wait();
        }
        benchmark::DoNotOptimize(alone[0]->out.raw_ptr());
    }
    std::vector<uint8_t> model, bytes;
    std::unique_ptr<sdk::Image> image;
    sdk::LoadContext context;
    std::unique_ptr<sdk::SkeletonDriver> driver;
    std::vector<std::unique_ptr<Alone>> alone;
};

Skeleton& skeleton(uint64_t copies) {
    static Skeleton one(0), three(3);
    return copies ? three : one;
}

template <typename Run>
double seconds_of(Run&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both in every iteration, three times in alternating order, so that a
// loaded machine slows them alike; the time reported is the frames' (frame)
// or the networks' (baseline), the counter the median over the pairs of the
// frame's share beyond the networks (a stall of the machine skews one pair).
void skeleton_paired(benchmark::State& state, uint64_t copies, bool report_frame) {
    Skeleton& s = skeleton(copies);
    auto networks = [&s] { s.networks(); };
    auto frame = [&s] { benchmark::DoNotOptimize(s.frame()); };
    std::vector<double> shares;
    for (auto _ : state) {
        double frames = 0, nets = 0;
        for (int pair = 0; pair < 3; ++pair) {
            double f = pair % 2 ? seconds_of(frame) : 0;
            const double n = seconds_of(networks);
            if (pair % 2 == 0) f = seconds_of(frame);
            shares.push_back(100.0 * (f - n) / f);
            frames += f;
            nets += n;
        }
        state.SetIterationTime(report_frame ? frames : nets);
    }
    state.counters["people"] = double(s.frame());
    if (!report_frame || shares.empty()) return;
    std::nth_element(shares.begin(), shares.begin() + shares.size() / 2, shares.end());
    state.counters["overhead_pct"] = shares[shares.size() / 2];
}

void BM_Skeleton1_networks(benchmark::State& state) { skeleton_paired(state, 0, false); }
void BM_Skeleton1_frame(benchmark::State& state) { skeleton_paired(state, 0, true); }
void BM_Skeleton3_networks(benchmark::State& state) { skeleton_paired(state, 3, false); }
void BM_Skeleton3_frame(benchmark::State& state) { skeleton_paired(state, 3, true); }

}  // namespace

BENCHMARK(BM_GridBoxes_baseline)->Name("GridBoxes/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridBoxes_sdk)->Name("GridBoxes/sdk")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Assign_baseline)->Name("Assign1/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Assign1_sdk)->Name("Assign1/sdk")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Assign_baseline)->Name("Assign4/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Assign4_sdk)->Name("Assign4/sdk")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HumanDetect_networks)->Name("HumanDetect/baseline")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HumanDetect_frame)->Name("HumanDetect/frame")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HumanDetect_graph)->Name("HumanDetect/graph")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Skeleton1_networks)->Name("Skeleton1/baseline")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Skeleton1_frame)->Name("Skeleton1/frame")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Skeleton3_networks)->Name("Skeleton3/baseline")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Skeleton3_frame)->Name("Skeleton3/frame")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
