// Slicing, split, concat and linspace graphs built, compiled and run from
// several threads at once. The threads' first single-index Subtensor meet
// in the one process-wide Int32 zero used for shape inference.
#include <gtest/gtest.h>

#include <vector>

#include "opr/io.h"
#include "opr/registration.h"
#include "opr/split_concat.h"
#include "opr/subtensor.h"
#include "opr/tensor_gen.h"
#include "support/run_graph.h"
#include "support/thread_rounds.h"

namespace engine {
namespace test {
namespace {

using namespace opr;

// Copies the tensor to the host and returns a vector of its own, so the result can be compared
// after the output callback has returned.
std::vector<float> dense(const DeviceTensor& t) {
    HostTensor h;
    h.copy_from(t);
    return values_f32(h);
}

TEST(SlicingThreadTest, GraphsFromSeveralThreads) {
    // Registration happens once, before the threads start, so they do not take part in it.
    register_graph_operators();
    constexpr int kThreads = 4, kRounds = 10;
    // Each round builds its own graph, so the threads share only what the library keeps for the
    // whole process. Results are counted in the thread's tally instead of being asserted on the
    // spot.
    run_on_threads(kThreads, kRounds, [&](int t, RoundCounts& tally) {
        for (int r = 0; r < kRounds; ++r) {
            auto g = ComputingGraph::make();
            g->options().var_sanity_check_first_run = false;
            auto i32 = [&](int32_t v) { return ImmutableTensor::make(*g, host_i32({v})); };
            auto f32 = [&](const dnn::TensorShape& s, const std::vector<float>& v) {
                return ImmutableTensor::make(*g, host_f32(s, v));
            };
            // The base differs for each thread and round, for example 203 for thread 2 in round 3.
            // A result that leaked from another graph would then show up as wrong values.
            float base = float(t * 100 + r);
            std::vector<float> xv(20);
            for (int i = 0; i < 20; ++i)
                xv[i] = base + float(i);
            VarNode* x = HostToDeviceCopy::make(
                    *g, std::make_shared<HostTensor>(host_f32({4, 5}, xv)));
            // column t % 5, rows 1:3 set to -1, the two row blocks swapped
            VarNode* col = Subtensor::make(x, {AxisIndexer::make_index(1, i32(t % 5))});
            // The interval 1:3 covers two rows of five, hence ten values of -1. The result is a
            // new var, and the column taken from x must still show the old values.
            VarNode* set = SetSubtensor::make(
                    x, f32({2, 5}, std::vector<float>(10, -1)),
                    {AxisIndexer::make_interval(0, i32(1), i32(3), nullptr)});
            // The sizes 1 and 3 add up to the 4 rows. Part 0 is row 0 and part 1 is rows 1 to 3,
            // so joining them in reverse gives the row order 1, 2, 3, 0.
            VarNodeArray parts = Split::make(
                    set, Split::Options::make_partition(0, {i32(1), i32(3)}));
            VarNode* swapped = Concat::make({parts[1], parts[0]}, 0);
            // Five points from base to base + 4 with both ends included are one apart, so the
            // expected values are whole numbers that a float holds exactly.
            VarNode* lin = Linspace::make(f32({1}, {base}), f32({1}, {base + 4}), i32(5));
            std::vector<float> cv, sv, lv;
            auto exec = g->compile({{col, [&](DeviceTensor& v) { cv = dense(v); }},
                                    {swapped, [&](DeviceTensor& v) { sv = dense(v); }},
                                    {lin, [&](DeviceTensor& v) { lv = dense(v); }}});
            // The callbacks write into cv, sv and lv, so these may be read only once the wait has
            // returned.
            exec->execute().wait();

            std::vector<float> want_c, want_s, want_l;
            for (int row = 0; row < 4; ++row)
                want_c.push_back(xv[row * 5 + t % 5]);
            for (int row : {1, 2, 3, 0})
                for (int c = 0; c < 5; ++c)
                    want_s.push_back(row == 1 || row == 2 ? -1.f : xv[row * 5 + c]);
            for (int i = 0; i < 5; ++i)
                want_l.push_back(base + float(i));
            if (cv != want_c || sv != want_s || lv != want_l)
                ++tally.bad;
            // Counts a finished round whether its values were right or wrong, while bad counts the
            // wrong ones.
            ++tally.done;
        }
    });
}

// Graphs of several threads share the worker comp nodes: each splits its
// input onto cpu0, cpu1 and cpu2 (the last two parts copied on their own
// nodes) and joins the parts back in reverse order on cpu0.
TEST(SlicingThreadTest, SplitOntoSharedWorkersFromSeveralThreads) {
    register_graph_operators();
    constexpr int kThreads = 4, kRounds = 8;
    // The comp nodes are loaded before the threads start, and all threads then use the same three.
    const CompNode cns[] = {CompNode::load("cpu0"), CompNode::load("cpu1"),
                            CompNode::load("cpu2")};
    run_on_threads(kThreads, kRounds, [&](int t, RoundCounts& tally) {
        for (int r = 0; r < kRounds; ++r) {
            auto g = ComputingGraph::make();
            g->options().var_sanity_check_first_run = false;
            auto i32 = [&](int32_t v) { return ImmutableTensor::make(*g, host_i32({v})); };
            // A round holds 48 values and bases lie at least 100 apart, so no two graphs share a
            // value: thread 1 in round 2 uses 1200 to 1247.
            float base = float(t * 1000 + r * 100);
            std::vector<float> xv(6 * 8);
            for (size_t i = 0; i < xv.size(); ++i)
                xv[i] = base + float(i);
            auto host = std::make_shared<HostTensor>(host_f32({6, 8}, xv));
            VarNode* x = HostToDeviceCopy::make(*g, host, {},
                                                OprPlacementConfig().comp_node(cns[0]));
            // One comp node is given for each part, in the order of the parts.
            OprPlacementConfig three;
            three.comp_node_arr({cns[0], cns[1], cns[2]});
            // columns 0:2, 2:5 and 5:8
            VarNodeArray parts = Split::make(
                    x, Split::Options::make_partition(-1, {i32(2), i32(3), i32(3)}), three);
            // The parts live on three comp nodes, so the join names cpu0 as the place of its
            // output. Axis 1 is the same axis that the split calls -1, as x has two dimensions.
            VarNode* back = Concat::make({parts[2], parts[1], parts[0]}, 1,
                                         OprPlacementConfig().comp_node(cns[0]));
            std::vector<float> got;
            auto exec = g->compile({{back, [&](DeviceTensor& v) { got = dense(v); }}});
            exec->execute().wait();

            std::vector<float> want;
            // Columns 5 to 7 come from the last part, 2 to 4 from the middle one and 0 and 1 from
            // the first.
            for (int row = 0; row < 6; ++row)
                for (int c : {5, 6, 7, 2, 3, 4, 0, 1})
                    want.push_back(xv[row * 8 + c]);
            if (got != want)
                ++tally.bad;
            ++tally.done;
        }
    });
}

}  // namespace
}  // namespace test
}  // namespace engine
