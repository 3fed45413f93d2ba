// Compiled graphs under concurrency: graphs on their own worker nodes run
// from several threads at once, and cross-node graphs whose dynamic vars are
// released on the other node while shapes change every run, at the dispatch
// levels that use "comp_node_dispatch:" threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/exec_util.h"
#include "support/graph_test_util.h"

namespace engine {
namespace test {
namespace {

using elemwise_mode::ADD;
using elemwise_mode::MUL;

OprPlacementConfig on(CompNode cn) {
    return OprPlacementConfig().comp_node(cn);
}

// d = iota(shape from s) on cn1; e = x * x + d on cn0, all memory counted.
struct CrossGraph {
    std::shared_ptr<ComputingGraph> graph = ComputingGraph::make();
    std::shared_ptr<CountingAllocator> alloc = std::make_shared<CountingAllocator>();
    std::shared_ptr<HostTensor> x_host, s_host;
    std::shared_ptr<Collected> out = std::make_shared<Collected>();
    std::unique_ptr<AsyncExecutable> exec;

    CrossGraph(CompNode cn0, CompNode cn1, uint16_t dispatch_level, bool force_dynamic) {
        register_test_opr_functions();
        graph->options().dispatch_level = dispatch_level;
        graph->options().force_dynamic_alloc = force_dynamic;
        graph->set_device_memory_allocator(alloc);
        x_host = std::make_shared<HostTensor>(make_host({1}, {0}));
        s_host = std::make_shared<HostTensor>(make_host_int({1}));
        VarNode* s = TestInput::make(*graph, s_host, true, on(cn1));
        VarNode* d = TestDynShape::make(s, on(cn1));
        VarNode* x = TestInput::make(*graph, x_host, false, on(cn0));
        VarNode* a = TestElemwise::make({x, x}, MUL);
        VarNode* e = TestElemwise::make({a, d}, ADD, on(cn0));
        exec = graph->compile({{e, collect_into(out)}});
    }

    // One run of n elements; empty text when the values are right.
    std::string run(size_t n, float base) {
        std::vector<float> xs(n);
        for (size_t i = 0; i < n; ++i)
            xs[i] = base + static_cast<float>(i);
        *x_host = make_host({n}, xs);
        *s_host = make_host_int({static_cast<int32_t>(n)});
        exec->execute().wait();
        std::vector<float> got = values_of(out);
        if (got.size() != n)
            return "size " + std::to_string(got.size());
        for (size_t i = 0; i < n; ++i)
            if (got[i] != xs[i] * xs[i] + static_cast<float>(i))
                return "element " + std::to_string(i) + " = " + std::to_string(got[i]);
        std::lock_guard<std::mutex> lk(alloc->state()->mtx);
        if (force_dynamic() && alloc->state()->live_bytes)
            return "live bytes " + std::to_string(alloc->state()->live_bytes);
        return "";
    }

    bool force_dynamic() const { return graph->options().force_dynamic_alloc; }
};

TEST(CompSeqThreadTest, CrossNodeReleasesWithChangingShapes) {
    struct Case {
        uint16_t dispatch_level;
        bool force_dynamic;
    };
    for (Case c : {Case{1, false}, Case{2, false}, Case{4, true}, Case{2, true}}) {
        SCOPED_TRACE("dispatch " + std::to_string(c.dispatch_level) +
                     (c.force_dynamic ? " dynamic" : ""));
        CrossGraph g(CompNode::load("cpu0"), CompNode::load("cpu1"), c.dispatch_level,
                     c.force_dynamic);
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(g.run(1 + (i * 7) % 13, static_cast<float>(i)), "") << i;
        std::lock_guard<std::mutex> lk(g.alloc->state()->mtx);
        EXPECT_GT(g.alloc->state()->nr_alloc, 0u);
    }
}

TEST(CompSeqThreadTest, GraphsRunFromSeveralThreadsAtOnce) {
    // each thread its own graph and nodes; two of them share a worker
    // queue (cpu2 and cpu2:1 differ, cpux maps on cpu0's)
    const std::pair<const char*, const char*> nodes[] = {
            {"cpu2", "cpu3"}, {"cpu4", "cpu4"}, {"multithread:default:3", "multithread:default:3"},
            {"cpu:default", "cpu:default"}};
    std::vector<std::string> errors(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            CrossGraph g(CompNode::load(nodes[t].first), CompNode::load(nodes[t].second),
                         t % 2 ? 2 : 1, t == 1);
            for (int i = 0; i < 30 && errors[t].empty(); ++i)
                errors[t] = g.run(2 + (i + t) % 9, static_cast<float>(i));
        });
    }
    for (auto& th : threads)
        th.join();
    for (size_t t = 0; t < 4; ++t)
        EXPECT_EQ(errors[t], "") << nodes[t].first;
}

TEST(CompSeqThreadTest, RecordedReplaysOnAPoolFromAnotherThread) {
    register_test_opr_functions();
    auto graph = ComputingGraph::make();
    CompNode cn = CompNode::load("multithread:default:4");
    graph->options().comp_node_seq_record_level = 2;
    graph->options().var_sanity_check_first_run = false;
    auto host = std::make_shared<HostTensor>(make_host({64}, {}));
    VarNode* x = TestInput::make(*graph, host, false, on(cn));
    VarNode* y = TestElemwise::make({TestElemwise::make({x, x}, ADD), x}, MUL);
    auto out = std::make_shared<Collected>();
    auto exec = graph->compile({{y, collect_into(out)}});
    release_unique_graph(graph);
    std::string err;
    std::thread th([&] {
        for (int run = 0; run < 20 && err.empty(); ++run) {
            float* p = host->ptr<float>();
            for (size_t i = 0; i < 64; ++i)
                p[i] = static_cast<float>(run) + static_cast<float>(i);
            exec->execute().wait();
            std::vector<float> got = values_of(out);
            for (size_t i = 0; i < 64 && err.empty(); ++i)
                if (got.at(i) != 2 * p[i] * p[i])
                    err = "run " + std::to_string(run) + " element " + std::to_string(i);
        }
    });
    th.join();
    EXPECT_EQ(err, "");
}

TEST(CompSeqThreadTest, RecordedFunctionsOfSeveralGraphsReplayAtOnce) {
    // one function per node; each is destroyed with a replay not waited for
    register_test_opr_functions();
    std::atomic<int> nr_bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&nr_bad, t] {
            CompNode cn = CompNode::load("cpu" + std::to_string(t));
            auto graph = ComputingGraph::make();
            graph->options().comp_node_seq_record_level = 2;
            graph->options().var_sanity_check_first_run = false;
            auto host = std::make_shared<HostTensor>(make_host({16}, {}));
            VarNode* x = TestInput::make(*graph, host, false, OprPlacementConfig().comp_node(cn));
            VarNode* y = TestElemwise::make({TestElemwise::make({x, x}, ADD), x}, MUL);
            auto out = std::make_shared<Collected>();
            auto exec = graph->compile({{y, collect_into(out)}});
            release_unique_graph(graph);
            for (int run = 0; run < 30; ++run) {
                float* p = host->ptr<float>();
                for (size_t i = 0; i < 16; ++i)
                    p[i] = static_cast<float>(run + t) + static_cast<float>(i);
                exec->execute().wait();
                std::vector<float> got = values_of(out);
                for (size_t i = 0; i < 16; ++i)
                    if (got.at(i) != 2 * p[i] * p[i])
                        ++nr_bad;
            }
            exec->execute();
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(nr_bad.load(), 0);
}

TEST(CompSeqThreadTest, LevelTwoGraphsOfSeveralThreadsRecordOnOneNode) {
    // the threads compile (record), replay and release at once on one comp
    // node, so one handle holds several recording guards at a time
    register_test_opr_functions();
    constexpr int kThreads = 4;
    std::atomic<int> nr_bad{0}, nr_ready{0};
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (const char* node : {"cpu0", "cpu:default"}) {
        threads.clear();
        nr_ready = 0;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t, node] {
                CompNode cn = CompNode::load(node);
                auto graph = ComputingGraph::make();
                graph->options().comp_node_seq_record_level = 2;
                graph->options().var_sanity_check_first_run = false;
                auto host = std::make_shared<HostTensor>(make_host({16}, {}));
                VarNode* x =
                        TestInput::make(*graph, host, false, OprPlacementConfig().comp_node(cn));
                VarNode* y = TestElemwise::make({TestElemwise::make({x, x}, ADD), x}, MUL);
                auto out = std::make_shared<Collected>();
                ++nr_ready;
                while (nr_ready.load() < kThreads)
                    std::this_thread::yield();
                std::unique_ptr<AsyncExecutable> exec;
                errors[t] = graph_error_of([&] { exec = graph->compile({{y, collect_into(out)}}); });
                if (!exec)
                    return;
                release_unique_graph(graph);
                for (int run = 0; run < 20; ++run) {
                    float* p = host->ptr<float>();
                    for (size_t i = 0; i < 16; ++i)
                        p[i] = static_cast<float>(run * kThreads + t) + static_cast<float>(i);
                    exec->execute().wait();
                    std::vector<float> got = values_of(out);
                    for (size_t i = 0; i < 16; ++i)
                        if (got.at(i) != 2 * p[i] * p[i])
                            ++nr_bad;
                }
            });
        for (auto& th : threads)
            th.join();
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(errors[t], "<no error>") << node << " " << t;
    }
    EXPECT_EQ(nr_bad.load(), 0);
}

}  // namespace
}  // namespace test
}  // namespace engine
