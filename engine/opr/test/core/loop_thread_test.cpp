// Loops built, run and destroyed by several threads at once, each thread
// with graphs of its own: on one shared comp node (whose state-saver copy
// worker the loops' records start and stop) and on a comp node per thread.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "graph/var_handle.h"
#include "opr/io.h"
#include "opr/loop.h"
#include "opr/loop_impl.h"
#include "opr/loop_saver.h"
#include "support/loop_elemwise.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;
using Mode = LoopOutputMode;

VarNode* elemwise(Elemwise::Mode mode, const VarNodeArray& inp) {
    Elemwise::Param p;
    p.mode = mode;
    return Elemwise::make(inp, p);
}

// s starts at x0 and doubles while below 40: for x0 = k the ALL rows are
// k, 2k, ... up to the first value >= 20, SUM their sum.
void run_one(CompNode cn, float x0, std::vector<float>& all, float& sum) {
    auto graph = ComputingGraph::make();
    graph->options().var_sanity_check_first_run = false;
    auto host = std::make_shared<HostTensor>(host_f32({1}, {x0}));
    VarNode* x = HostToDeviceCopy::make(*graph, host, {}, OprPlacementConfig().comp_node(cn));
    auto scalar = [cn](ComputingGraph& g, float v) {
        return VarHandle::make_scalar(DTypeScalar(dnn::dtype::Float32(), &v), g, cn).node();
    };
    auto outs = Loop::make([&](Loop::Desc& d) {
        VarNode* s = d.add_input(x, true);
        ComputingGraph& sub = *s->owner_graph();
        VarNode* next = elemwise(Elemwise::Mode::MUL, {s, scalar(sub, 2.f)});
        d.assign(s, next);
        d.add_output(s, Mode::ALL);
        d.add_output(s, Mode::SUM);
        d.set_loop_condition(elemwise(Elemwise::Mode::LT, {next, scalar(sub, 40.f)}));
    });
    HostTensor a, b;
    auto exec = graph->compile({{outs[0], [&](DeviceTensor& t) { a.copy_from(t); }},
                                {outs[1], [&](DeviceTensor& t) { b.copy_from(t); }}});
    for (int i = 0; i < 2; ++i)
        exec->execute().wait();
    // the callbacks' host copies are queued on the node after the run
    cn.sync();
    all = values_f32(a);
    sum = b.ptr<float>()[0];
}

void expect_doubling(float x0, const std::vector<float>& all, float sum, std::atomic<int>& bad) {
    std::vector<float> want;
    float s = 0;
    for (float v = x0;; v *= 2) {
        want.push_back(v);
        s += v;
        if (v * 2 >= 40)
            break;
    }
    if (want != all || s != sum)
        ++bad;
}

void run_threads(const std::function<CompNode(int)>& node_of) {
    ComparisonElemwiseScope comparisons;
    constexpr int kThreads = 4, kRounds = 15;
    std::atomic<int> bad{0}, errors{0};
    std::vector<std::string> first_error(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                float x0 = float(1 + (t + r) % 5);
                std::vector<float> all;
                float sum = 0;
                std::string err = error_of([&] { run_one(node_of(t), x0, all, sum); });
                if (err != "<no error>") {
                    if (!errors++)
                        first_error[t] = err;
                    continue;
                }
                expect_doubling(x0, all, sum, bad);
            }
        });
    for (auto& th : threads)
        th.join();
    for (auto& e : first_error)
        EXPECT_EQ("", e);
    EXPECT_EQ(0, errors.load());
    EXPECT_EQ(0, bad.load());
}

TEST(LoopThreadTest, StatefulLoopsOnOneCompNode) {
    init_engine();
    run_threads([](int) { return CompNode::default_cpu(); });
}

TEST(LoopThreadTest, StatefulLoopsOnACompNodePerThread) {
    init_engine();
    run_threads([](int t) { return CompNode::load("cpu" + std::to_string(t + 4)); });
}

TEST(LoopThreadTest, CopyWorkerUsersComeAndGoFromSeveralThreads) {
    // records on one comp node are made and dropped by several graphs at
    // once: the worker's thread must run whenever it has a user
    init_engine();
    auto w = LoopRecCopyWorker::get(CompNode::load("cpu8"));
    constexpr int kThreads = 4, kRounds = 500;
    std::atomic<int> done{0}, errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                std::string err = error_of([&] {
                    w->add_user();
                    auto f = w->add_task([&] { ++done; });
                    // a task queued while no thread runs is never run: the
                    // test then hangs until its time-out
                    f.wait();
                    w->remove_user();
                });
                if (err != "<no error>")
                    ++errors;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(0, errors.load());
    EXPECT_EQ(kThreads * kRounds, done.load());
    EXPECT_EQ(0u, w->nr_users());
    EXPECT_FALSE(w->running());
}

}  // namespace
}  // namespace test
}  // namespace engine
