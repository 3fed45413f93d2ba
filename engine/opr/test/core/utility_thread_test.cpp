// The checking and callback operators on worker comp nodes, from several
// threads at once: each thread runs its own graphs, two threads share each
// comp node, and every run's values are checked.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "opr/basic_arith.h"
#include "opr/io.h"
#include "opr/registration.h"
#include "opr/utility.h"
#include "support/run_graph.h"
#include "support/thread_rounds.h"

namespace engine {
namespace test {
namespace {

using namespace opr;

// Four threads each compile one graph and replay it with new host values every round; threads 0
// and 2 run on cpu0, threads 1 and 3 on cpu1. One output passes the negation of x through a
// callback that records it in seen, the other asserts that x equals get. Each round predicts
// whether execution throws and what the callback saw, and counts a departure from either in the
// thread's tally.
TEST(UtilityThreadTest, ChecksAndCallbacksOnSharedWorkers) {
    register_graph_operators();
    constexpr int kThreads = 4, kRounds = 12;
    run_on_threads(kThreads, kRounds, [&](int t, RoundCounts& tally) {
        CompNode cn = CompNode::load("cpu" + std::to_string(t % 2));
        auto g = ComputingGraph::make();
        auto hx = std::make_shared<HostTensor>(host_f32({3}, {0, 0, 0}));
        auto hg = std::make_shared<HostTensor>(host_f32({3}, {0, 0, 0}));
        OprPlacementConfig on_cn = OprPlacementConfig().comp_node(cn);
        VarNode* x = HostToDeviceCopy::make(*g, hx, {}, on_cn);
        VarNode* get = HostToDeviceCopy::make(*g, hg, {}, on_cn);
        Elemwise::Param neg;
        neg.mode = Elemwise::Mode::NEGATE;
        auto seen = std::make_shared<std::vector<float>>();
        CallbackInjector::Param cp([seen](const std::vector<DeviceTensor>& vals) {
            const float* f = vals.at(0).ptr<float>();
            seen->assign(f, f + 3);
        });
        cp.invoke_for_static_infer = false;
        VarNode* cb = CallbackInjector::make(Elemwise::make({x}, neg), cp);
        AssertEqual::Param ap;
        ap.maxerr = 1e-3f;
        VarNode* checked = AssertEqual::make(x, get, ap);
        auto exec = g->compile({{cb, {}}, {checked, {}}});
        for (int r = 0; r < kRounds; ++r) {
            // Thread 2 in round 5 has base 206, so x is {206, 207, 208}; since 5 % 3 == 2, get
            // becomes {206, 413, 208}. No two threads or rounds share a base, so stale or foreign
            // values are noticed.
            float base = static_cast<float>(t * 100 + r + 1);
            bool mismatch = r % 3 == 2;
            for (int i = 0; i < 3; ++i) {
                hx->ptr<float>()[i] = base + i;
                hg->ptr<float>()[i] = base + i + (mismatch && i == 1 ? base : 0);
            }
            std::string msg = error_of([&] { exec->execute().wait(); });
            if ((msg != "<no error>") != mismatch)
                ++tally.bad;
            // Holds on mismatch rounds too: the callback must have run even when the assertion
            // threw.
            if (*seen != std::vector<float>{-base, -base - 1, -base - 2})
                ++tally.bad;
            ++tally.done;
        }
    });
}

}  // namespace
}  // namespace test
}  // namespace engine
