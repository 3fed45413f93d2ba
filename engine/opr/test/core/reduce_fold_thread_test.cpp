// Constant folding of Reduce from several graphs at once: the folding
// operator is shared by the process, and every graph gets its own values.
#include <gtest/gtest.h>

#include <vector>

#include "opr/io.h"
#include "opr/reduce.h"
#include "opr/registration.h"
#include "support/run_graph.h"
#include "support/thread_rounds.h"

namespace engine {
namespace test {
namespace {

using namespace opr;

TEST(ReduceFoldThreadTest, GraphsFoldConcurrently) {
    register_graph_operators();
    constexpr int kThreads = 4, kIters = 25;
    run_on_threads(kThreads, kIters, [&](int t, RoundCounts& tally) {
        for (int it = 0; it < kIters; ++it) {
            auto graph = ComputingGraph::make();
            // rows of (base, base + 1, ..., base + 5): row sums differ per thread
            float base = static_cast<float>(t * 100 + it);
            std::vector<float> v;
            for (int i = 0; i < 12; ++i)
                v.push_back(base + static_cast<float>(i % 6));
            VarNode* x = ImmutableTensor::make(*graph, host_f32({2, 6}, v));
            dnn::param::Reduce p;
            p.mode = dnn::param::Reduce::Mode::SUM;
            p.axis = 1;
            VarNode* y = Reduce::make(x, p);
            HostTensor h;
            h.copy_from(graph->static_infer_manager().infer_value(y));
            float want = 6 * base + 15;
            if (h.shape().total_nr_elems() != 2 || h.ptr<float>()[0] != want ||
                h.ptr<float>()[1] != want)
                ++tally.bad;
            ++tally.done;
        }
    });
}

}  // namespace
}  // namespace test
}  // namespace engine
