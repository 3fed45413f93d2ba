// Constant folding of Elemwise and TypeCvt from several threads at once: the
// process-wide folding operators are shared, each use under its lock.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "opr/basic_arith.h"
#include "opr/io.h"
#include "opr/registration.h"
#include "support/run_graph.h"
#include "support/thread_rounds.h"

namespace engine {
namespace test {
namespace {

using namespace opr;
using Mode = Elemwise::Mode;

// Nothing is compiled or run here: the values come from the graph's static inference manager
// alone. Each thread builds its own graph in each round, so the threads meet only in state shared
// by the whole process.
TEST(BasicArithThreadTest, FoldingFromSeveralThreads) {
    register_graph_operators();
    constexpr int kThreads = 4, kRounds = 40;
    run_on_threads(kThreads, kRounds, [&](int t, RoundCounts& tally) {
        for (int r = 0; r < kRounds; ++r) {
            auto g = ComputingGraph::make();
            // Distinct for every thread and round, since r stays below 1000. Thread 2 in round 5
            // gets 2005 and must see 4011 in element 0, so a value folded for another thread would
            // not match.
            float base = static_cast<float>(t * 1000 + r);
            VarNode* a = ImmutableTensor::make(*g, host_f32({2, 3}, {base, 1, 2, 3, 4, 5}));
            VarNode* b = ImmutableTensor::make(*g, host_f32({3}, {2, 2, 2}));
            VarNode* c = ImmutableTensor::make(*g, host_f32({2, 1}, {1, -1}));
            Elemwise::Param p;
            p.mode = Mode::FUSE_MUL_ADD3;
            // c of a third layout: the folding operator runs MUL then ADD
            VarNode* f = Elemwise::make({a, b, c}, p);
            VarNode* i = TypeCvt::make(f, dnn::dtype::Int8());
            auto& mgr = g->static_infer_manager();
            HostTensor fv, iv;
            fv.copy_from(mgr.infer_value(f));
            iv.copy_from(mgr.infer_value(i));
            // Row 0 is {base, 1, 2} * 2 + 1 and row 1 is {3, 4, 5} * 2 - 1: b is broadcast along
            // the rows and c along the columns.
            std::vector<float> want{2 * base + 1, 3, 5, 5, 7, 9};
            if (values_f32(fv) != want)
                ++tally.bad;
            // The expected byte goes through int32 because converting an out-of-range float
            // straight to int8 is undefined in C++. With base 1000, 2001 keeps its low byte 209,
            // which reads as -47.
            if (iv.ptr<int8_t>()[5] != 9 ||
                iv.ptr<int8_t>()[0] != static_cast<int8_t>(static_cast<int32_t>(want[0])))
                ++tally.bad;
            // Counted after a mismatch too, so done tells how many rounds reached their end and
            // bad how many comparisons failed, up to two per round.
            ++tally.done;
        }
    });
}

// Graphs built, compiled and run from several threads at once, all on one
// comp node: their kernels meet on its worker, the fused-mode fallback takes
// each graph's scratch memory and the inputs change between runs.
TEST(BasicArithThreadTest, GraphsOnOneCompNodeFromSeveralThreads) {
    register_graph_operators();
    constexpr int kThreads = 4, kRounds = 6, kRuns = 3;
    constexpr size_t kRows = 4, kCols = 8, kN = kRows * kCols;
    CompNode cn = CompNode::load("cpu0");
    run_on_threads(kThreads, kRounds, [&](int t, RoundCounts& tally) {
        for (int r = 0; r < kRounds; ++r) {
            auto g = ComputingGraph::make();
            auto hx = std::make_shared<HostTensor>(cn, TensorShape{kRows, kCols},
                                                   dnn::dtype::Float32());
            VarNode* x = HostToDeviceCopy::make(*g, hx);
            std::vector<float> yv(kCols), cv(kRows);
            for (size_t i = 0; i < kCols; ++i)
                yv[i] = static_cast<float>(i) - 3;
            for (size_t i = 0; i < kRows; ++i)
                cv[i] = static_cast<float>(t * 10 + r);
            VarNode* y = ImmutableTensor::make(*g, host_f32({kCols}, yv),
                                               OprPlacementConfig().comp_node(cn));
            VarNode* c = ImmutableTensor::make(*g, host_f32({kRows, 1}, cv),
                                               OprPlacementConfig().comp_node(cn));
            Elemwise::Param p;
            p.mode = Mode::FUSE_MUL_ADD3;
            VarNode* f = Elemwise::make({x, y, c}, p);
            p.mode = Mode::ADD;
            VarNode* i8 = TypeCvt::make(Elemwise::make({x, y}, p), dnn::dtype::Int8());
            std::mutex mtx;  // guards hf and hi, written on the worker
            // Declared before exec, whose callbacks hold references to them, so they outlive it.
            HostTensor hf, hi;
            auto exec = g->compile({{f, [&](DeviceTensor& d) {
                                         std::lock_guard<std::mutex> lk(mtx);
                                         hf.copy_from(d);
                                     }},
                                    {i8, [&](DeviceTensor& d) {
                                         std::lock_guard<std::mutex> lk(mtx);
                                         hi.copy_from(d);
                                     }}});
            for (int run = 0; run < kRuns; ++run) {
                // Differs for each thread, round and run. Thread 3, round 5, run 2 gives 352;
                // element 7 is then x = 354, y = 4, c = 35, so f must be 1451 and the int8 sum 358
                // - 256 = 102.
                float base = static_cast<float>(t * 100 + r * 10 + run);
                for (size_t i = 0; i < kN; ++i)
                    hx->ptr<float>()[i] = base + static_cast<float>(i % 5);
                // Waiting here lets the loop rewrite hx for the next run and read hf and hi below
                // without meeting this run's kernels.
                exec->execute().wait();
                // Released at the end of each pass. Held over the next execute, it would block the
                // callbacks while this thread waits for them.
                std::lock_guard<std::mutex> lk(mtx);
                for (size_t i = 0; i < kN; ++i) {
                    float xv = base + static_cast<float>(i % 5), yi = yv[i % kCols];
                    auto want8 = static_cast<int8_t>(static_cast<int32_t>(xv + yi));
                    if (hf.ptr<float>()[i] != xv * yi + cv[i / kCols] ||
                        hi.ptr<int8_t>()[i] != want8)
                        ++tally.bad;
                }
            }
            ++tally.done;
        }
    });
}

}  // namespace
}  // namespace test
}  // namespace engine
