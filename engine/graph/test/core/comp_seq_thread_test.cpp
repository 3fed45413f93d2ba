// Compiled graphs under concurrency: graphs on their own worker nodes run
// from several threads at once, and cross-node graphs whose dynamic vars are
// released on the other node while shapes change every run, at the dispatch
// levels that use "comp_node_dispatch:" threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dnn/handle.h"
#include "engine/comp_node_env.h"
#include "graph/impl/comp_seq.h"
#include "platform/log_capture.h"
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

// A kernel that fails on the calling node's list: the readers of what it
// never computed, on its own list and on another node's, are skipped (no
// check, kernel, callback or release touches them, so the log holds the one
// error), no list waits for ever, and the next runs are right.
TEST(CompSeqThreadTest, FailedRunSkipsTheReadersOfWhatItNeverComputed) {
    struct Case {
        uint16_t dispatch_level;
        bool force_dynamic;
    };
    register_test_opr_functions();
    CompNode a_cn = CompNode::load("cpu:default"), b_cn = CompNode::load("cpu1");
    for (Case c : {Case{1, false}, Case{2, false}, Case{6, false}, Case{2, true}}) {
        SCOPED_TRACE("dispatch " + std::to_string(c.dispatch_level) +
                     (c.force_dynamic ? " dynamic" : ""));
        auto graph = ComputingGraph::make();
        graph->options().dispatch_level = c.dispatch_level;
        graph->options().force_dynamic_alloc = c.force_dynamic;
        auto alloc = std::make_shared<CountingAllocator>();
        graph->set_device_memory_allocator(alloc);
        auto host = std::make_shared<HostTensor>(make_host({3}, {1, 2, 3}));
        auto nr_fail = std::make_shared<std::atomic<int>>(0);
        // y fails; z reads it on the other node, w reads z back here
        VarNode* x = TestInput::make(*graph, host, false, on(a_cn));
        VarNode* y = TestFail::make(TestElemwise::make({x, x}, ADD), nr_fail);
        VarNode* z = TestElemwise::make({y, x}, MUL, on(b_cn));
        VarNode* w = TestElemwise::make({z, x}, ADD, on(a_cn));
        auto out_z = std::make_shared<Collected>(), out_w = std::make_shared<Collected>();
        auto exec = graph->compile({{z, collect_into(out_z)}, {w, collect_into(out_w)}});
        for (int run = 0; run < 5; ++run) {
            float* p = host->ptr<float>();
            for (size_t i = 0; i < 3; ++i)
                p[i] = static_cast<float>(run + i);
            bool fail = run == 0 || run == 2;  // with and without the sanity check
            nr_fail->store(fail ? 1 : 0);
            size_t calls = out_w->nr_calls;
            int old = set_log_level(3);
            platform::log_capture_start();
            std::string err = graph_error_of([&] { exec->execute().wait(); }, true);
            auto lines = platform::log_capture_stop();
            set_log_level(old);
            size_t nr_thrown = 0;
            for (const auto& l : lines)
                nr_thrown += l.text.find("exception thrown") != std::string::npos;
            if (fail) {
                EXPECT_EQ("test operator " + std::string(y->owner_opr()->cname()) + " failed",
                          err);
                EXPECT_EQ(1u, nr_thrown);  // the failure itself, nothing after it
                EXPECT_EQ(calls, out_w->nr_calls);
                std::lock_guard<std::mutex> lk(alloc->state()->mtx);
                EXPECT_EQ(0u, alloc->state()->live_bytes);
                continue;
            }
            EXPECT_EQ("<no error>", err) << run;
            EXPECT_EQ(0u, nr_thrown) << run;
            std::vector<float> want_z, want_w;
            for (size_t i = 0; i < 3; ++i) {
                want_z.push_back(2 * p[i] * p[i]);
                want_w.push_back(2 * p[i] * p[i] + p[i]);
            }
            EXPECT_EQ(want_z, values_of(out_z)) << run;
            EXPECT_EQ(want_w, values_of(out_w)) << run;
        }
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

// Each thread its own graph on node, at its level; two failing kernels (the
// first after the input and the last before the callback) fail at chosen
// runs, one or both at once: the first error is raised once by the next
// wait, no wait blocks and the other runs give the right values. One text
// per thread: an empty one is right.
std::vector<std::string> run_failing_graphs(const char* node, const std::vector<int>& levels) {
    register_test_opr_functions();
    constexpr int kRuns = 8;
    const int nr_threads = static_cast<int>(levels.size());
    std::vector<std::string> errors(levels.size());
    std::vector<std::thread> threads;
    std::atomic<int> nr_ready{0};
    for (int t = 0; t < nr_threads; ++t)
        threads.emplace_back([&, t] {
            int level = levels[t];
            CompNode cn = CompNode::load(node);
            auto graph = ComputingGraph::make();
            graph->options().comp_node_seq_record_level = static_cast<uint8_t>(level);
            graph->options().var_sanity_check_first_run = false;
            auto host = std::make_shared<HostTensor>(make_host({8}, {}));
            auto fail_a = std::make_shared<std::atomic<int>>(0);
            auto fail_b = std::make_shared<std::atomic<int>>(0);
            VarNode* x = TestInput::make(*graph, host, false, on(cn));
            // names of this thread's own: an error raised to the wrong graph
            // shows
            std::string tag = std::to_string(t);
            VarNode* a = TestFail::make(x, fail_a, on(cn).name("first" + tag));
            VarNode* y = TestElemwise::make({TestElemwise::make({a, a}, ADD), x}, MUL);
            VarNode* b = TestFail::make(y, fail_b, on(cn).name("last" + tag));
            std::string err_a = "test operator " + std::string(a->owner_opr()->cname()) + " failed";
            std::string err_b = "test operator " + std::string(b->owner_opr()->cname()) + " failed";
            auto out = std::make_shared<Collected>();
            ++nr_ready;
            while (nr_ready.load() < nr_threads)
                std::this_thread::yield();
            std::unique_ptr<AsyncExecutable> exec;
            std::string& err = errors[t];
            err = graph_error_of([&] { exec = graph->compile({{b, collect_into(out)}}); });
            if (err != "<no error>")
                return;
            err.clear();
            if (level == 2)
                release_unique_graph(graph);
            for (int run = 0; run < kRuns && err.empty(); ++run) {
                float* p = host->ptr<float>();
                for (size_t i = 0; i < 8; ++i)
                    p[i] = static_cast<float>(run * nr_threads + t) + static_cast<float>(i);
                // run 1 the first, run 3 the last, run 5 both
                bool first = run == 1 || run == 5, last = run == 3 || run == 5;
                fail_a->store(first);
                fail_b->store(last);
                std::string want = first ? err_a : last ? err_b : "<no error>";
                std::string got = graph_error_of([&] { exec->execute(); });
                if (got == "<no error>")
                    got = graph_error_of([&] { exec->wait(); });
                if (got != want) {
                    err = "level " + std::to_string(level) + " run " + std::to_string(run) +
                          ": " + got;
                    break;
                }
                got = graph_error_of([&] { exec->wait(); });
                if (got != "<no error>") {
                    err = "run " + std::to_string(run) + " second wait: " + got;
                    break;
                }
                if (first || last)
                    continue;
                std::vector<float> vals = values_of(out);
                for (size_t i = 0; i < 8 && err.empty(); ++i)
                    if (vals.size() != 8 || vals[i] != 2 * p[i] * p[i])
                        err = "run " + std::to_string(run) + " element " + std::to_string(i);
            }
        });
    for (auto& th : threads)
        th.join();
    return errors;
}

TEST(CompSeqThreadTest, FailingReplaysOfGraphsSharingANodeRaiseOnceEach) {
    const std::pair<const char*, std::vector<int>> cases[] = {
            {"cpu0", {1, 2, 1, 2}},
            {"cpu:default", {0, 1, 2, 0}},
            {"multithread:default:4", {0, 1, 2, 0}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> errors = run_failing_graphs(c.first, c.second);
        for (size_t t = 0; t < errors.size(); ++t)
            EXPECT_EQ(errors[t], "") << c.first << " thread " << t;
    }
}

// A worker node's own error slot is shared by every graph on it: the error
// of a kernel that a graph's lists dispatched goes to that graph.
TEST(CompSeqThreadTest, KernelErrorsOfGraphsSharingAWorkerNodeStayWithTheirGraph) {
    std::vector<std::string> errors = run_failing_graphs("cpu0", {0, 0, 2, 1});
    for (size_t t = 0; t < errors.size(); ++t)
        EXPECT_EQ(errors[t], "") << "thread " << t;
}

TEST(CompSeqThreadTest, RecordingGuardsOfSeveralThreadsShareOneHandle) {
    // threads enable guards of one node, hand some to other threads to
    // destroy, and destroy the rest in either order; a destruction is
    // reported exactly on a thread that holds an enabled guard, never on a
    // bystander, and the last guard gone leaves the handle as it was
    CompNode cn = CompNode::load("cpu0");
    dnn::Handle* handle = cn.env().dnn_handle();
    ASSERT_FALSE(static_cast<bool>(handle->opr_destruct_callback()));
    int old_level = set_log_level(4);
    auto reports = [handle] {
        auto cb = handle->opr_destruct_callback();
        if (!cb)
            return false;
        try {
            cb(nullptr);
        } catch (const EngineError&) {
            return true;
        }
        return false;
    };
    constexpr int kThreads = 4, kIters = 300;
    std::mutex handoff_mtx;
    std::vector<std::unique_ptr<RecordingGuard>> handoff;
    std::atomic<int> nr_missed{0}, nr_false{0}, nr_running{kThreads};
    std::thread bystander([&] {
        while (nr_running.load())
            if (reports())
                ++nr_false;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kIters; ++i) {
                auto g1 = std::make_unique<RecordingGuard>(cn);
                auto g2 = std::make_unique<RecordingGuard>(cn);
                g1->enable();
                g2->enable();
                if (!reports())
                    ++nr_missed;
                {
                    std::lock_guard<std::mutex> lk(handoff_mtx);
                    // keep a few in flight: the oldest is mostly another thread's
                    handoff.push_back(std::move(g2));
                    if (handoff.size() > 3) {
                        g2 = std::move(handoff.front());
                        handoff.erase(handoff.begin());
                    }
                }
                if (i % 2) {
                    g1.reset();
                    g2.reset();
                } else {
                    g2.reset();
                    if (!reports())
                        ++nr_missed;
                    g1.reset();
                }
            }
            --nr_running;
        });
    for (auto& th : threads)
        th.join();
    bystander.join();
    handoff.clear();
    EXPECT_EQ(nr_missed.load(), 0);
    EXPECT_EQ(nr_false.load(), 0);
    EXPECT_FALSE(static_cast<bool>(handle->opr_destruct_callback()));
    EXPECT_FALSE(reports());
    RecordingGuard last(cn);
    EXPECT_EQ(graph_error_of([&] { last.enable(); }), "<no error>");
    EXPECT_TRUE(reports());
    set_log_level(old_level);
}

}  // namespace
}  // namespace test
}  // namespace engine
