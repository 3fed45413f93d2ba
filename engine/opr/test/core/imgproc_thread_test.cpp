// Image graphs compiled and run from several threads at once: host copy,
// colour conversion, resize and perspective warp on comp nodes with their
// own workers (one of them shared by several threads) and at record levels
// 0 and 2, each thread refilling its inputs between runs and checking every
// output against the same graph run alone beforehand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "opr/imgproc.h"
#include "opr/io.h"
#include "graph/graph_opr_functions.h"
#include "opr/registration.h"
#include "support/run_graph.h"
#include "support/thread_rounds.h"

namespace engine {
namespace test {
namespace {

using namespace opr;

constexpr size_t kH = 37, kW = 53, kRH = 24, kRW = 31, kOH = 19, kOW = 26;
const float kMat[9] = {0.9f, 0.1f, 1.5f, -0.05f, 1.1f, -2.f, 1e-3f, -2e-3f, 1.f};
// A float NCHW chain through the portable row kernel.
const float kMatF[9] = {1.1f, 0.2f, -1.f, -0.1f, 0.9f, 2.f, 2e-3f, 1e-3f, 1.f};
constexpr size_t kFC = 2, kFH = 9, kFW = 11, kFOH = 7, kFOW = 8;

// What a callback copied. The copy is a kernel of its own, so a recorded
// function repeats it on every replay; read after wait.
struct Seen {
    std::mutex mtx;  // guards host
    HostTensor host;
};

ComputingGraph::Callback collect(const std::shared_ptr<Seen>& seen) {
    return [seen](DeviceTensor& t) {
        std::lock_guard<std::mutex> lk(seen->mtx);
        seen->host.copy_from(t);
    };
}

template <typename T>
std::vector<T> seen_values(const std::shared_ptr<Seen>& s) {
    std::lock_guard<std::mutex> lk(s->mtx);
    if (s->host.empty())
        return {};
    const T* p = s->host.ptr<T>();
    return std::vector<T>(p, p + s->host.shape().total_nr_elems());
}

struct Inputs {
    std::vector<uint8_t> bgr;
    std::vector<float> planes;
};

Inputs make_inputs(uint32_t seed) {
    std::mt19937 rng(seed);
    Inputs in;
    in.bgr.resize(kH * kW * 3);
    for (auto& b : in.bgr)
        b = static_cast<uint8_t>(rng());
    in.planes.resize(kFC * kFH * kFW);
    for (auto& f : in.planes)
        f = static_cast<float>(rng() % 1000) / 999.f;
    return in;
}

// One graph with its host inputs; outputs go to the two Seen records.
struct ImageGraph {
    std::shared_ptr<ComputingGraph> graph;
    std::shared_ptr<HostTensor> bgr, planes;
    std::shared_ptr<Seen> warped = std::make_shared<Seen>(), warped_f = std::make_shared<Seen>();
    std::unique_ptr<AsyncExecutable> exec;

    void fill(const Inputs& in) {
        std::memcpy(bgr->raw_ptr(), in.bgr.data(), in.bgr.size());
        std::memcpy(planes->raw_ptr(), in.planes.data(), in.planes.size() * sizeof(float));
    }
};

ImageGraph build(CompNode cn, int record_level) {
    ImageGraph g;
    g.graph = ComputingGraph::make();
    g.graph->options().comp_node_seq_record_level = static_cast<uint8_t>(record_level);
    g.graph->options().var_sanity_check_first_run = false;
    OprPlacementConfig on;
    on.comp_node(cn);
    auto ints = [&](const std::vector<int32_t>& v) {
        return ImmutableTensor::make(*g.graph, host_i32(v), on);
    };
    auto mat = [&](const float* m) {
        auto h = std::make_shared<HostTensor>(cn, TensorShape{1, 3, 3}, dnn::dtype::Float32());
        std::memcpy(h->raw_ptr(), m, 9 * sizeof(float));
        return ImmutableTensor::make(*g.graph, *h, on);
    };
    g.bgr = std::make_shared<HostTensor>(cn, TensorShape{1, kH, kW, 3}, dnn::dtype::Uint8());
    g.planes = std::make_shared<HostTensor>(cn, TensorShape{1, kFC, kFH, kFW},
                                            dnn::dtype::Float32());
    VarNode* x = HostToDeviceCopy::make(*g.graph, g.bgr, {}, on);
    dnn::param::CvtColor cp;
    cp.mode = 8;  // BGR to gray
    Resize::Param rp;
    rp.format = Resize::Param::Format::NHWC;
    WarpPerspective::Param wp;
    wp.format = WarpPerspective::Param::Format::NHWC;
    VarNode* small = Resize::make(CvtColor::make(x, cp), ints({int(kRH), int(kRW)}), rp);
    VarNode* warped = WarpPerspective::make(small, mat(kMat), ints({int(kOH), int(kOW)}), wp);

    VarNode* f = HostToDeviceCopy::make(*g.graph, g.planes, {}, on);
    wp.format = WarpPerspective::Param::Format::NCHW;
    VarNode* warped_f = WarpPerspective::make(f, mat(kMatF), ints({int(kFOH), int(kFOW)}), wp);
    g.exec = g.graph->compile({{warped, collect(g.warped)}, {warped_f, collect(g.warped_f)}});
    // a recorded function runs only once its graph is gone
    if (record_level == 2)
        release_unique_graph(g.graph);
    return g;
}

// Double-precision bilinear sampling at the float coordinates the row
// kernel computes, with the replicated border.
std::vector<float> warp_reference(const std::vector<float>& src) {
    std::vector<float> out(kFC * kFOH * kFOW);
    const float* m = kMatF;
    auto clampi = [](long p, long n) { return p < 0 ? 0 : (p >= n ? n - 1 : p); };
    for (size_t y = 0; y < kFOH; ++y)
        for (size_t x = 0; x < kFOW; ++x) {
            float fx = float(x), fy = float(y);
            float w = m[8] + std::fma(m[6], fx, m[7] * fy);
            float u = (m[2] + std::fma(m[0], fx, m[1] * fy)) / w;
            float v = (m[5] + std::fma(m[3], fx, m[4] * fy)) / w;
            long x0 = long(std::floor(u)), y0 = long(std::floor(v));
            double ax = double(u - std::floor(u)), ay = double(v - std::floor(v));
            long c0 = clampi(x0, kFW), c1 = clampi(x0 + 1, kFW);
            long r0 = clampi(y0, kFH), r1 = clampi(y0 + 1, kFH);
            for (size_t c = 0; c < kFC; ++c) {
                const float* p = src.data() + c * kFH * kFW;
                double top = (1 - ax) * p[r0 * kFW + c0] + ax * p[r0 * kFW + c1];
                double bot = (1 - ax) * p[r1 * kFW + c0] + ax * p[r1 * kFW + c1];
                out[(c * kFOH + y) * kFOW + x] = float((1 - ay) * top + ay * bot);
            }
        }
    return out;
}

TEST(ImgprocThreadTest, CompiledImageGraphsRunAtOnce) {
    register_graph_operators();
    constexpr int kInputs = 3, kThreads = 4, kRounds = 6;
    std::vector<Inputs> inputs;
    std::vector<std::vector<uint8_t>> want;
    // the same graph alone on one worker gives the expected values; the
    // values themselves are checked against OpenCV in imgproc_test
    {
        ImageGraph g = build(CompNode::load("cpu0"), 0);
        for (int i = 0; i < kInputs; ++i) {
            inputs.push_back(make_inputs(uint32_t(100 + i)));
            g.fill(inputs.back());
            g.exec->execute().wait();
            want.push_back(seen_values<uint8_t>(g.warped));
            ASSERT_EQ(kOH * kOW, want.back().size());
            std::vector<float> got = seen_values<float>(g.warped_f),
                               ref = warp_reference(inputs.back().planes);
            ASSERT_EQ(ref.size(), got.size());
            for (size_t k = 0; k < ref.size(); ++k)
                ASSERT_NEAR(ref[k], got[k], 1e-5f) << k;
        }
        // different inputs give different images, so a mixed-up run shows
        ASSERT_NE(want[0], want[1]);
    }

    run_on_threads(kThreads, kRounds, [&](int t, RoundCounts& tally) {
        // even threads share cpu0's worker, odd ones have their own;
        // threads 2 and 3 replay a recorded sequence
        CompNode cn = CompNode::load(t % 2 ? "cpu" + std::to_string(t + 1) : "cpu0");
        ImageGraph g = build(cn, t >= 2 ? 2 : 0);
        for (int r = 0; r < kRounds; ++r) {
            int pick = (t + r) % kInputs;
            g.fill(inputs[size_t(pick)]);
            g.exec->execute().wait();
            if (seen_values<uint8_t>(g.warped) != want[size_t(pick)])
                ++tally.bad;
            std::vector<float> got = seen_values<float>(g.warped_f),
                               ref = warp_reference(inputs[size_t(pick)].planes);
            bool near = got.size() == ref.size();
            for (size_t k = 0; near && k < ref.size(); ++k)
                near = std::abs(got[k] - ref[k]) <= 1e-5f;
            if (!near)
                ++tally.bad;
            ++tally.done;
        }
    });
}

}  // namespace
}  // namespace test
}  // namespace engine
