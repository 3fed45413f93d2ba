// Overhead of the graph itself: a chain of 1,000 one-element operators of the
// test kit, executed and waited for, at record level 2 (one replayed
// recording, on the inline node and on a node with a thread pool) and level
// 0 (dispatch lists walked); the baseline calls 1,000 empty tasks through
// std::function. "ns_per_opr" is the time per operator.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "graph/graph.h"
#include "support/test_oprs.h"

namespace {

using namespace engine;
using namespace engine::test;

constexpr int kChain = 1000;

// Wall-clock time per operator (the shared machine makes CPU time lower).
void set_ns_per_opr(benchmark::State& state, std::chrono::steady_clock::time_point t0) {
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                        .count();
    state.counters["ns_per_opr"] = ns / (static_cast<double>(state.iterations()) * kChain);
}

void run_chain(benchmark::State& state, int level, const char* node = "cpu:default") {
    register_test_opr_functions();
    auto graph = ComputingGraph::make();
    graph->options().comp_node_seq_record_level = static_cast<uint8_t>(level);
    graph->options().var_sanity_check_first_run = false;
    CompNode cn = CompNode::load(node);
    auto host = std::make_shared<HostTensor>(make_host({1}, {1}));
    VarNode* x = TestInput::make(*graph, host, false, OprPlacementConfig().comp_node(cn));
    // adding one, not zero: an operator that was left out or folded away
    // would show in the result
    VarNode* one = TestConst::make(*graph, make_host({1}, {1}), OprPlacementConfig().comp_node(cn));
    VarNode* v = x;
    for (int i = 0; i < kChain - 1; ++i)
        v = TestElemwise::make({v, one}, elemwise_mode::ADD);
    // a copy to the host, as the analysis drivers bind their outputs (a
    // recorded callback runs in every replay)
    HostTensor result;
    auto exec = graph->compile({{v, [&result](DeviceTensor& t) { result.copy_from(t); }}});
    if (level == 2)
        release_unique_graph(graph);
    // a new input every run: a replay that computed nothing would show
    float* in = host->ptr<float>();
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        *in += 1;
        exec->execute().wait();
        benchmark::DoNotOptimize(result.raw_ptr());
    }
    set_ns_per_opr(state, t0);
    if (result.empty() || result.ptr<float>()[0] != *in + (kChain - 1))
        state.SkipWithError("the chain did not compute each of its operators");
}

void BM_chain_level2(benchmark::State& state) {
    run_chain(state, 2);
}
void BM_chain_level2_pool(benchmark::State& state) {
    run_chain(state, 2, "multithread:default:2");
}
void BM_chain_level0(benchmark::State& state) {
    run_chain(state, 0);
}

void BM_chain_baseline(benchmark::State& state) {
    std::vector<std::function<void()>> tasks(kChain);
    float acc = 1;
    for (auto& t : tasks)
        t = [&acc] { acc += 0.f; benchmark::DoNotOptimize(acc); };
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        for (auto& t : tasks)
            t();
    set_ns_per_opr(state, t0);
}

BENCHMARK(BM_chain_level2)->Name("chain1000/level2");
BENCHMARK(BM_chain_level2_pool)->Name("chain1000/level2_pool");
BENCHMARK(BM_chain_level0)->Name("chain1000/level0");
BENCHMARK(BM_chain_baseline)->Name("chain1000/baseline");

}  // namespace

BENCHMARK_MAIN();
