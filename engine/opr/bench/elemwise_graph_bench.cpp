// A compiled graph of 100 Float32 ADD operators in a chain, each adding the
// host input to the previous result, replayed at record level 2 on one CPU
// node: what a small operator costs in a graph run. The baseline copies one
// operator's destination bytes with memcpy as many times as the chain has
// operators, so the printed ratio is per operator; "ns_per_opr" is the
// wall-clock time per operator.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "graph/graph.h"
#include "opr/basic_arith.h"
#include "opr/io.h"
#include "opr/registration.h"

namespace {

using namespace engine;

constexpr int kChain = 100;

void set_ns_per_opr(benchmark::State& state, std::chrono::steady_clock::time_point t0,
                    int per_iteration) {
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                        .count();
    state.counters["ns_per_opr"] = ns / (static_cast<double>(state.iterations()) * per_iteration);
}

void run_chain(benchmark::State& state, size_t n) {
    init_engine();
    auto graph = ComputingGraph::make();
    graph->options().comp_node_seq_record_level = 2;
    graph->options().var_sanity_check_first_run = false;
    CompNode cn = CompNode::load("cpu0");
    auto host = std::make_shared<HostTensor>(cn, dnn::TensorShape{n});
    for (size_t i = 0; i < n; ++i)
        host->ptr<float>()[i] = 0.5f;
    VarNode* x = opr::HostToDeviceCopy::make(*graph, host);
    VarNode* v = x;
    for (int i = 0; i < kChain; ++i)
        v = opr::Elemwise::make({v, x}, {opr::Elemwise::Mode::ADD});
    // the result stays on the node: the graph's own cost, not a host copy
    auto exec = graph->compile({{v, [](DeviceTensor&) {}}});
    release_unique_graph(graph);
    exec->execute().wait();
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        exec->execute().wait();
    set_ns_per_opr(state, t0, kChain);
}

void memcpy_baseline(benchmark::State& state, size_t n) {
    std::vector<float> a(n, 1.5f), d(n);
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < kChain; ++i) {
            std::memcpy(d.data(), a.data(), n * sizeof(float));
            benchmark::ClobberMemory();
        }
    }
    set_ns_per_opr(state, t0, kChain);
}

constexpr size_t k64 = 64, k1k = 1024, k1m = 1 << 20;

void BM_base_64(benchmark::State& s) { memcpy_baseline(s, k64); }
void BM_chain_64(benchmark::State& s) { run_chain(s, k64); }
void BM_base_1k(benchmark::State& s) { memcpy_baseline(s, k1k); }
void BM_chain_1k(benchmark::State& s) { run_chain(s, k1k); }
void BM_base_1m(benchmark::State& s) { memcpy_baseline(s, k1m); }
void BM_chain_1m(benchmark::State& s) { run_chain(s, k1m); }

}  // namespace

BENCHMARK(BM_base_64)->Name("add_chain100_f32_64/baseline");
BENCHMARK(BM_chain_64)->Name("add_chain100_f32_64/level2");
BENCHMARK(BM_base_1k)->Name("add_chain100_f32_1k/baseline");
BENCHMARK(BM_chain_1k)->Name("add_chain100_f32_1k/level2");
BENCHMARK(BM_base_1m)->Name("add_chain100_f32_1m/baseline");
BENCHMARK(BM_chain_1m)->Name("add_chain100_f32_1m/level2");
BENCHMARK_MAIN();
