// Graphs with Convolution and MatrixMul nodes built, compiled and run from
// several threads at once: the algorithm packs, the held conv-bias matrix
// operator and the im2col strategy caches are shared between them.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "opr/blas.h"
#include "opr/dnn_conv.h"
#include "opr/io.h"
#include "opr/registration.h"
#include "support/conv_torch_cases.h"
#include "support/run_graph.h"
#include "support/thread_rounds.h"

namespace engine {
namespace test {
namespace {

using namespace opr;

// Each of four threads builds its own graphs with one convolution and one matrix product, runs
// each compiled function twice, and compares the results with torch's numbers and with a plain
// triple loop. The graphs and tensors are local to run_one, so whatever the threads share lies in
// the library below. Output callbacks copy into host holders like this one, which are read only
// after the execution has been waited for. run_one reports by its return value, and the worker
// loop turns that into counts in its tally.
struct Seen {
    HostTensor host;
    std::vector<float> values() const {
        return std::vector<float>(host.ptr<float>(),
                                  host.ptr<float>() + host.shape().total_nr_elems());
    }
};

// The tolerance is relative above magnitude 1 and absolute below it: with tol 1e-5, a want of 200
// allows 0.002 and a want of 0.1 allows 1e-5.
bool close(float got, double want, double tol) {
    return std::fabs(got - want) <= tol * std::max(1.0, std::fabs(want));
}

// One graph: a convolution of a torch case and a product m x k x n, both on
// constant weights; true when both match over two runs.
bool run_one(const ConvCase& c, size_t m, size_t k, size_t n, const char* node, bool preprocess) {
    auto graph = ComputingGraph::make();
    graph->options().weight_preprocess = preprocess;
    OprPlacementConfig on;
    on.comp_node(CompNode::load(node));
    dnn::TensorShape ss = src_shape(c), fs = filter_shape(c);
    auto src_host = std::make_shared<HostTensor>(host_f32(ss, pattern(ss.total_nr_elems(), 1)));
    VarNode* src = HostToDeviceCopy::make(*graph, src_host, {}, on);
    VarNode* flt = ImmutableTensor::make(*graph, host_f32(fs, pattern(fs.total_nr_elems(), 2)), on);
    VarNode* conv = Convolution::make(src, flt, param_of(c), {}, on);

    std::vector<float> av = pattern(m * k, 3), bv = pattern(k * n, 4);
    auto a_host = std::make_shared<HostTensor>(host_f32({m, k}, av));
    VarNode* a = HostToDeviceCopy::make(*graph, a_host, {}, on);
    VarNode* b = ImmutableTensor::make(*graph, host_f32({k, n}, bv), on);
    VarNode* mm = MatrixMul::make(a, b, {}, {}, on);

    // The callbacks hold these by reference, so they are declared before func and destroyed after
    // it.
    Seen conv_out, mm_out;
    auto func = graph->compile({{conv, [&](DeviceTensor& t) { conv_out.host.copy_from(t); }},
                                {mm, [&](DeviceTensor& t) { mm_out.host.copy_from(t); }}});
    // Rounding error grows with the number of products summed per output element; 2 input channels
    // in one group under a 3x3 kernel give 18, hence 1.8e-4.
    double conv_tol = 1e-5 * static_cast<double>(c.ic / c.g * c.kh * c.kw);
    for (int run = 0; run < 2; ++run) {
        func->execute().wait();
        std::vector<float> got = conv_out.values();
        if (got.size() != c.out.size())
            return false;
        for (size_t i = 0; i < got.size(); ++i)
            if (!close(got[i], c.out[i], conv_tol))
                return false;
        got = mm_out.values();
        if (got.size() != m * n)
            return false;
        for (size_t i = 0; i < m; ++i)
            for (size_t j = 0; j < n; ++j) {
                double s = 0;
                for (size_t q = 0; q < k; ++q)
                    s += double(av[i * k + q]) * bv[q * n + j];
                if (!close(got[i * n + j], s, 1e-5 * static_cast<double>(k)))
                    return false;
            }
    }
    return true;
}

TEST(ConvMatmulThreadTest, GraphsCompiledAndRunFromSeveralThreads) {
    register_graph_operators();
    // Indexed by thread number, so there must be at least kThreads entries.
    const char* nodes[] = {"cpu:default", "cpu:default", "cpu3", "multithread:default:2"};
    constexpr int kThreads = 4, kRounds = 6;
    const size_t nr_cases = sizeof(kTorchCases) / sizeof(kTorchCases[0]);
    run_on_threads(kThreads, kRounds, [&](int t, RoundCounts& tally) {
        for (int r = 0; r < kRounds; ++r) {
            const ConvCase& c = kTorchCases[(t + r) % nr_cases];
            // The sizes depend on both thread and round, so the products differ in shape: thread 1
            // in round 2 multiplies 13x17 by 17x14.
            size_t m = 7 + 6 * t, k = 9 + 4 * r, n = 13 + t;
            bool ok = false;
            // An exception leaves ok false, which counts the round as bad and lets the loop go on.
            try {
                ok = run_one(c, m, k, n, nodes[t], r % 2 == 1);
            } catch (const std::exception&) {
            }
            if (!ok)
                ++tally.bad;
            ++tally.done;
        }
    });
}

}  // namespace
}  // namespace test
}  // namespace engine
