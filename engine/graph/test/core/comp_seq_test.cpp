// Compiled graphs of the test kit run end to end: values against hand
// computations on the inline, worker and multithread nodes at every record
// level, re-planning only when shapes change, dynamic memory released after
// its last reader, kernel failures raised once by the next wait, the var
// sanity check, and the compile and execution checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "dnn/handle.h"
#include "engine/comp_node_env.h"
#include "graph/graph_opr_functions.h"
#include "graph/impl/comp_seq.h"
#include "graph/impl/computing_graph_impl.h"
#include "graph/var_sanity_check.h"
#include "platform/log_capture.h"
#include "support/exec_util.h"
#include "support/graph_test_util.h"

namespace engine {
namespace test {
namespace {

using elemwise_mode::ADD;
using elemwise_mode::MUL;

// Compiles small graphs with known arithmetic, runs them, and compares what the output callbacks
// collected with values computed in plain loops. StaticGraph and DynGraph own the host tensors
// that feed a graph, so a test changes its input by writing to them between runs. The usual order
// is options and allocator, compile, fill, execute, wait, then compare; results are read after
// wait because kernels may run on another thread. A graph compiled at record level 2 must also be
// released before its executable runs. Other tests count allocations, inject kernel failures or
// misuse the interface and check the error text.
CompNode node_of(const std::string& name) {
    // "default_cpu()" is a label used by the case tables; it selects CompNode::default_cpu() and
    // does not go through load as the other names do.
    return name == "default_cpu()" ? CompNode::default_cpu() : CompNode::load(name);
}

OprPlacementConfig on(CompNode cn) {
    return OprPlacementConfig().comp_node(cn);
}

// Writes base, base + 0.5, base + 1 and so on into the tensor's existing storage. Halves of this
// size are exact in float, which lets the tests compare results with plain equality.
void fill(HostTensor& t, float base) {
    float* p = t.ptr<float>();
    for (size_t i = 0; i < t.shape().total_nr_elems(); ++i)
        p[i] = base + 0.5f * static_cast<float>(i);
}

// x, c -> a = x + c -> v = view(a) -> b = v * x; callbacks on a and b.
struct StaticGraph {
    std::shared_ptr<ComputingGraph> graph;
    std::shared_ptr<HostTensor> x_host;
    std::vector<float> c_vals;
    std::shared_ptr<Collected> out_a = std::make_shared<Collected>();
    std::shared_ptr<Collected> out_b = std::make_shared<Collected>();
    // Entry 0 is a and entry 1 is b. Several tests index the list to reach one var or to build
    // another spec, so the order must stay.
    ComputingGraph::OutputSpec spec;

    explicit StaticGraph(CompNode cn, const dnn::TensorShape& shape = {2, 3}) {
        register_test_opr_functions();
        graph = ComputingGraph::make();
        x_host = std::make_shared<HostTensor>(make_host(shape, {}));
        fill(*x_host, 0);
        // Falls while x rises: for six elements c is 10, 9, 8, 7, 6, 5, so swapped or shifted
        // elements change the products in b.
        for (size_t i = 0; i < shape.total_nr_elems(); ++i)
            c_vals.push_back(10.f - static_cast<float>(i));
        VarNode* x = TestInput::make(*graph, x_host, false, on(cn));
        VarNode* c = TestConst::make(*graph, make_host(shape, c_vals), on(cn));
        VarNode* a = TestElemwise::make({x, c}, ADD);
        // b reads a through this view, so a's memory has to stay intact for two consumers: the
        // callback on a and the multiplication.
        VarNode* v = TestView::make(a);
        VarNode* b = TestElemwise::make({v, x}, MUL);
        spec = {{a, collect_into(out_a)}, {b, collect_into(out_b)}};
    }

    // base must be the value last given to fill before the run. With base 1 and i = 2, x is 2 and
    // c is 8, so a is 10 and b is 20.
    void check(float base) {
        std::vector<float> want_a, want_b;
        for (size_t i = 0; i < c_vals.size(); ++i) {
            float x = base + 0.5f * static_cast<float>(i);
            want_a.push_back(x + c_vals[i]);
            want_b.push_back((x + c_vals[i]) * x);
        }
        EXPECT_EQ(values_of(out_a), want_a);
        EXPECT_EQ(values_of(out_b), want_b);
    }
};

struct ExecCase {
    const char* node;
    int record_level;
};

class CompSeqTest : public GraphTest {};

// The same graph and the same expected values are used for each node and level, so recording may
// change how the kernels are launched but not what they compute.
TEST_F(CompSeqTest, StaticGraphAtEveryRecordLevel) {
    const ExecCase cases[] = {
            {"cpu:default", 0}, {"cpu:default", 1}, {"cpu:default", 2},
            {"default_cpu()", 0}, {"default_cpu()", 1},
            {"cpu0", 0},        {"cpu0", 1},        {"cpu0", 2},
            {"multithread:default:4", 0}, {"multithread:default:4", 1},
            {"multithread:default:4", 2}, {"multithread2:0", 1},
    };
    for (const ExecCase& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " level " + std::to_string(c.record_level));
        CompNode cn = node_of(c.node);
        StaticGraph g(cn);
        g.graph->options().comp_node_seq_record_level = static_cast<uint8_t>(c.record_level);
        // Level 2 refuses to compile while the first-run sanity check is on, so the option goes
        // off before compile.
        if (c.record_level == 2)
            g.graph->options().var_sanity_check_first_run = false;
        // The log level is changed for the compile call alone; the old value is put back right
        // after it.
        int old = set_log_level(4);
        std::unique_ptr<AsyncExecutable> exec = g.graph->compile(g.spec);
        set_log_level(old);
        // The cast gives null at level 2, where compile returns a different executable type. The
        // uses of seq below depend on that.
        auto* seq = dynamic_cast<ComputingSequence*>(exec.get());
        if (c.record_level == 2) {
            ASSERT_EQ(seq, nullptr);
            // The executable must refuse to run while its graph is alive. Once the graph is
            // released it reports no owner and the runs below work.
            EXPECT_GRAPH_ERROR(exec->execute(),
                               "owner graph should be destroyed before using AsyncExecutable "
                               "compiled with comp_node_seq_record_level=2");
            release_unique_graph(g.graph);
            EXPECT_EQ(exec->owner_graph(), nullptr);
        }
        for (int run = 0; run < 4; ++run) {
            // The input changes before each run, so a replay that reused the values seen while
            // recording would fail the check.
            fill(*g.x_host, static_cast<float>(run));
            exec->execute().wait();
            g.check(static_cast<float>(run));
            // With an active recorder, run 0 executes plainly and runs 1 to 3 count as replayed.
            if (seq && seq->recorder_enabled()) {
                EXPECT_EQ(seq->replayed(), run >= 1) << run;
            }
        }
        if (c.record_level == 1) {
            // Level 1 on default_cpu() still compiles and computes, but the recorder turns itself
            // off. The level test above also guarantees that seq is not null here.
            EXPECT_EQ(seq->recorder_enabled(), std::string(c.node) != "default_cpu()");
        }
        EXPECT_GE(exec->get_prev_exec_time(), 0.0);
    }
}

// s (a shape value) -> d = dyn(s) = iota on cn1; x -> a = x * x -> view ->
// e = view + d on cn0.
struct DynGraph {
    std::shared_ptr<ComputingGraph> graph = ComputingGraph::make();
    std::shared_ptr<HostTensor> x_host, s_host;
    std::shared_ptr<Collected> out = std::make_shared<Collected>();
    ComputingGraph::OutputSpec spec;
    // Grows over the life of the struct, so a test compares it before and after a run.
    size_t nr_plans = 0;
    // The receiver captures this, so a DynGraph must stay at its address while the handle is
    // alive. Being declared after graph, the handle is destroyed before it.
    GraphEvents::Handle on_plan;

    DynGraph(CompNode cn0, CompNode cn1) {
        x_host = std::make_shared<HostTensor>(make_host({2, 3}, {}));
        // The contents of this tensor, not its own shape, are the dimensions of d: the values 2
        // and 3 make d a 2 by 3 tensor.
        s_host = std::make_shared<HostTensor>(make_host_int({2, 3}));
        VarNode* s = TestInput::make(*graph, s_host, true, on(cn1));
        VarNode* d = TestDynShape::make(s, on(cn1));
        VarNode* x = TestInput::make(*graph, x_host, false, on(cn0));
        VarNode* a = TestElemwise::make({x, x}, MUL);
        VarNode* v = TestView::make(a);
        // e runs on cn0 but reads d from cn1, so with two different nodes the addition has to wait
        // for work done on the other one.
        VarNode* e = TestElemwise::make({v, d}, ADD, on(cn0));
        spec = {{e, collect_into(out)}};
        on_plan = graph->event().register_receiver<StaticMemAllocEvent>(
                [this](const StaticMemAllocEvent& ev) {
                    // Events that name a valid comp node are skipped; the one without a node is
                    // counted as one plan, so the count does not depend on how many nodes take
                    // part.
                    if (!ev.comp_node.valid())
                        ++nr_plans;
                });
    }

    // Changes both inputs together, because e adds a tensor shaped like x to one shaped by the
    // values of s. The assignments go into the existing HostTensor objects, which the graph's
    // input operators were built with.
    void set_shape(const dnn::TensorShape& shape, float base) {
        *x_host = make_host(shape, {});
        fill(*x_host, base);
        // The dimensions become data: {3, 4} turns into a two-element tensor, while {5} turns into
        // a one-element tensor, so in that case the shape of s changes as well.
        std::vector<int32_t> dims(shape.shape, shape.shape + shape.ndim);
        *s_host = make_host_int(dims);
    }

    // d counts up from 0, so element i is x * x + i. With base 1 and i = 3, x is 2.5 and the
    // result is 9.25.
    void check(const dnn::TensorShape& shape, float base) {
        std::vector<float> want;
        for (size_t i = 0; i < shape.total_nr_elems(); ++i) {
            float x = base + 0.5f * static_cast<float>(i);
            want.push_back(x * x + static_cast<float>(i));
        }
        EXPECT_EQ(values_of(out), want);
        // The shape is read straight from the collector, which the output callback also writes, so
        // its mutex is held.
        std::lock_guard<std::mutex> lk(out->mtx);
        EXPECT_TRUE(out->shape.eq_shape(shape)) << out->shape.to_string();
    }
};

struct DynCase {
    const char* cn0;
    const char* cn1;
    int dispatch_level;
};

// Covers one node, two nodes and multithread nodes at several dispatch levels. The values must be
// right after each shape change, and a run that repeats the previous shape must not plan again.
TEST_F(CompSeqTest, DynamicShapeAcrossNodesReplansOnlyOnChange) {
    const DynCase cases[] = {
            {"cpu:default", "cpu:default", 1}, {"cpu0", "cpu0", 1},
            {"cpu0", "cpu1", 0},               {"cpu0", "cpu1", 1},
            {"cpu0", "cpu1", 2},               {"cpu0", "cpu1", 4},
            {"multithread:default:4", "multithread:default:4", 1},
            {"multithread2:0", "cpu1", 2},
    };
    for (const DynCase& c : cases) {
        SCOPED_TRACE(std::string(c.cn0) + "+" + c.cn1 + " dispatch " +
                     std::to_string(c.dispatch_level));
        DynGraph g(CompNode::load(c.cn0), CompNode::load(c.cn1));
        g.graph->options().dispatch_level = static_cast<uint16_t>(c.dispatch_level);
        auto exec = g.graph->compile(g.spec);
        struct Run {
            dnn::TensorShape shape;
            size_t plans;  // new static plans by this run
        };
        // Each shape change costs one plan and each repeat costs none, three plans in total. The
        // last change also alters the number of dimensions.
        const Run runs[] = {{{2, 3}, 1}, {{2, 3}, 0}, {{3, 4}, 1}, {{3, 4}, 0}, {{5}, 1}};
        // base moves on in each run, so a repeated shape still brings new values; skipping the
        // plan must not mean skipping the computation.
        float base = 1;
        for (const Run& r : runs) {
            g.set_shape(r.shape, base);
            size_t before = g.nr_plans;
            exec->execute().wait();
            g.check(r.shape, base);
            EXPECT_EQ(g.nr_plans - before, r.plans) << r.shape.to_string();
            base += 1;
        }
    }
}

// The counting allocator logs "+id" when a var gets memory and "-id" when it is freed, and the log
// is compared with the lifetimes that the graph's readers imply.
TEST_F(CompSeqTest, DynamicMemoryGoesAfterItsLastReader) {
    // every var dynamic: x -> e1 -> e2 -> e3 -> callback, and x read again
    // by f = x + e2
    for (const char* node : {"cpu:default", "cpu0"}) {
        SCOPED_TRACE(node);
        CompNode cn = CompNode::load(node);
        auto g = ComputingGraph::make();
        // With dynamic allocation forced, each var is allocated and freed on its own and so shows
        // up in the allocator's log.
        g->options().force_dynamic_alloc = true;
        auto alloc = std::make_shared<CountingAllocator>();
        g->set_device_memory_allocator(alloc);
        auto host = std::make_shared<HostTensor>(make_host({4}, {1, 2, 3, 4}));
        VarNode* x = TestInput::make(*g, host, false, on(cn));
        VarNode* e1 = TestElemwise::make({x, x}, ADD);
        VarNode* e2 = TestElemwise::make({e1, e1}, MUL);
        VarNode* f = TestElemwise::make({x, e2}, ADD);
        auto out = std::make_shared<Collected>();
        auto exec = g->compile({{f, collect_into(out)}});
        auto id = [](VarNode* v) { return std::to_string(v->id()); };
        // e1 has e2 as its one reader and goes right after e2 is made. x and e2 are both still
        // needed by f, so they go after f is allocated, and f goes last, after its callback.
        std::vector<std::string> want = {"+" + id(x),  "+" + id(e1), "+" + id(e2), "-" + id(e1),
                                         "+" + id(f),  "-" + id(x),  "-" + id(e2), "-" + id(f)};
        for (int run = 0; run < 2; ++run) {
            {
                // The lock ends with this block, before execute, because the run itself reaches
                // the same allocator state. Clearing the log makes each run match the same list.
                std::lock_guard<std::mutex> lk(alloc->state()->mtx);
                alloc->state()->log.clear();
            }
            exec->execute().wait();
            // Traced for x = 3: e1 = 6, e2 = 36, f = 39.
            EXPECT_EQ(values_of(out), (std::vector<float>{5, 18, 39, 68}));
            std::lock_guard<std::mutex> lk(alloc->state()->mtx);
            std::vector<std::string> got = alloc->state()->log;
            if (cn.locator().device != CompNode::Locator::DEVICE_CPU_DEFAULT) {
                // a worker node frees when its queued readers let go: the
                // order of frees is the node's, but each var goes once
                std::sort(got.begin(), got.end());
                // Sorting drops the order but keeps duplicates, so a var freed twice or not at all
                // still fails the comparison. want stays sorted for the second run, which is
                // harmless as got is sorted too.
                std::sort(want.begin(), want.end());
            }
            EXPECT_EQ(got, want) << run;
            EXPECT_EQ(alloc->state()->live_bytes, 0u);
        }
    }
}

// One of two outputs has no reader. With the flag it must get no memory; without it, it is
// allocated and freed at once.
TEST_F(CompSeqTest, UnreadOutputGetsNoMemoryOrLosesItAtOnce) {
    for (bool no_alloc : {true, false}) {
        SCOPED_TRACE(no_alloc ? "NO_ALLOC_IF_UNUSED" : "plain");
        auto g = ComputingGraph::make();
        g->options().force_dynamic_alloc = true;
        auto alloc = std::make_shared<CountingAllocator>();
        g->set_device_memory_allocator(alloc);
        auto host = std::make_shared<HostTensor>(make_host({4}, {1, 2, 3, 4}));
        VarNode* x = TestInput::make(*g, host, false, on(CompNode::load("cpu:default")));
        uint32_t flags = no_alloc ? static_cast<uint32_t>(VarNode::Flag::NO_ALLOC_IF_UNUSED) : 0;
        OperatorNodeBase* two = TestCustom::make(
                *g, {x}, 2,
                [](TestCustom& o) {
                    // Both outputs take the shape of the input, so the unread one has a real size
                    // and its missing allocation cannot be put down to an empty shape.
                    for (VarNode* out : o.output())
                        o.owner_graph()->static_infer_manager().register_shape_infer(
                                out, static_infer::ShapeInferDesc::make_identity(o.input(0)));
                },
                flags);
        VarNode* used = two->output(0);
        VarNode* unused = two->output(1);
        VarNode* y = TestElemwise::make({used, x}, ADD);
        auto out = std::make_shared<Collected>();
        // The spec holds y alone, which depends on the first output; nothing keeps the second one
        // in use.
        auto exec = g->compile({{y, collect_into(out)}});
        exec->execute().wait();
        EXPECT_EQ(unused->mem_needed(), !no_alloc);
        std::lock_guard<std::mutex> lk(alloc->state()->mtx);
        const auto& log = alloc->state()->log;
        std::string plus = "+" + std::to_string(unused->id());
        auto it = std::find(log.begin(), log.end(), plus);
        if (no_alloc) {
            EXPECT_EQ(it, log.end());
        } else {
            // released by its own readiness, before anything else happens
            ASSERT_NE(it, log.end());
            // Guards the dereference below: the allocation must not be the last entry of the log.
            ASSERT_NE(it + 1, log.end());
            EXPECT_EQ(*(it + 1), "-" + std::to_string(unused->id()));
        }
        EXPECT_EQ(alloc->state()->live_bytes, 0u);
    }
}

// A recording is tied to the storages it was made with, so new storages must force a plain run and
// then a new recording, with right values in all six runs.
TEST_F(CompSeqTest, RecordingIsDroppedWhenStaticMemoryChanges) {
    StaticGraph g(CompNode::load("cpu0"));
    g.graph->options().comp_node_seq_record_level = 1;
    auto alloc = std::make_shared<CountingAllocator>();
    g.graph->set_device_memory_allocator(alloc);
    auto exec = g.graph->compile(g.spec);
    auto* seq = dynamic_cast<ComputingSequence*>(exec.get());
    ASSERT_NE(seq, nullptr);
    // run 0 plain, 1 records and replays, 2 replays; new storages at run 3
    // make it plain again, and run 4 records anew
    const bool replayed[] = {false, true, true, false, true, true};
    for (int run = 0; run < 6; ++run) {
        // Changing the allocator's version between runs makes the graph take its storages anew;
        // the shapes stay the same.
        if (run == 3)
            alloc->version = 7;
        fill(*g.x_host, static_cast<float>(run));
        exec->execute().wait();
        g.check(static_cast<float>(run));
        EXPECT_EQ(seq->replayed(), replayed[run]) << run;
    }
    // Losing a recording is not the same as giving up: the recorder stays enabled, which is why
    // runs 4 and 5 replay again.
    EXPECT_TRUE(seq->recorder_enabled());
}

// A kernel error is stored during the run and raised by wait. It must be raised once, leave no
// allocation behind and not disturb the next run, with static as well as dynamic memory.
TEST_F(CompSeqTest, FailingKernelRaisesOnceAtNextWaitAndNextRunIsClean) {
    for (const char* node : {"cpu:default", "cpu0", "multithread:default:3"}) {
        for (bool dynamic : {false, true}) {
            SCOPED_TRACE(std::string(node) + (dynamic ? " dynamic" : " static"));
            CompNode cn = CompNode::load(node);
            auto g = ComputingGraph::make();
            g->options().force_dynamic_alloc = dynamic;
            auto alloc = std::make_shared<CountingAllocator>();
            g->set_device_memory_allocator(alloc);
            auto host = std::make_shared<HostTensor>(make_host({3}, {1, 2, 3}));
            // One failure is armed. The counter is not touched again, so the second execution
            // succeeds because the first one used it up.
            auto nr_fail = std::make_shared<std::atomic<int>>(1);
            VarNode* x = TestInput::make(*g, host, false, on(cn));
            VarNode* y = TestFail::make(TestElemwise::make({x, x}, ADD), nr_fail);
            VarNode* z = TestElemwise::make({y, x}, MUL);
            auto out = std::make_shared<Collected>();
            auto exec = g->compile({{z, collect_into(out)}});
            // execute must not throw, even on cpu:default; the failure is held back until wait.
            std::string err = graph_error_of([&] { exec->execute(); });
            EXPECT_EQ(err, "<no error>");
            err = graph_error_of([&] { exec->wait(); });
            EXPECT_EQ(err, "test operator " + std::string(y->owner_opr()->cname()) + " failed");
            // The first wait took the error away, so a second one finds nothing to raise.
            EXPECT_EQ(graph_error_of([&] { exec->wait(); }), "<no error>");
            {
                std::lock_guard<std::mutex> lk(alloc->state()->mtx);
                // Checked after the failed run and before the next one: an allocation skipped over
                // by the error path would still be counted here.
                EXPECT_EQ(alloc->state()->live_bytes, 0u);
            }
            EXPECT_EQ(graph_error_of([&] { exec->execute().wait(); }), "<no error>");
            // y is 2x once the kernel stops failing, and z = y * x, so 1, 2, 3 give 2, 8, 18.
            EXPECT_EQ(values_of(out), (std::vector<float>{2, 8, 18}));
        }
    }
}

TEST_F(CompSeqTest, FailingReplayRaisesOnceAndTheNextWaitDoesNotBlock) {
    // the kernel fails in the first replay of a recording (level 1: run 1,
    // which records and replays; level 2: run 0) or a later one; the markers
    // after it still run, so no wait blocks, and later runs are clean
    struct Case {
        int level, fail_run;
    };
    for (Case c : {Case{1, 1}, Case{1, 3}, Case{2, 0}, Case{2, 3}}) {
        int level = c.level;
        for (const char* node : {"cpu0", "cpu:default"}) {
            SCOPED_TRACE(std::string(node) + " level " + std::to_string(level) + " run " +
                         std::to_string(c.fail_run));
            CompNode cn = CompNode::load(node);
            auto g = ComputingGraph::make();
            g->options().comp_node_seq_record_level = static_cast<uint8_t>(level);
            // Needed for level 2 to compile; level 1 gets the same setting.
            g->options().var_sanity_check_first_run = false;
            auto host = std::make_shared<HostTensor>(make_host({3}, {1, 2, 3}));
            // Starts at zero, so nothing fails until the chosen run stores 1.
            auto nr_fail = std::make_shared<std::atomic<int>>(0);
            VarNode* x = TestInput::make(*g, host, false, on(cn));
            VarNode* y = TestFail::make(TestElemwise::make({x, x}, ADD), nr_fail);
            // The text is built before the graph can be released: at level 2 the operator behind y
            // is gone by the time the error is compared.
            std::string want_err = "test operator " + std::string(y->owner_opr()->cname()) +
                                   " failed";
            VarNode* z = TestElemwise::make({y, x}, MUL);
            auto out = std::make_shared<Collected>();
            auto exec = g->compile({{z, collect_into(out)}});
            if (level == 2)
                release_unique_graph(g);
            for (int run = 0; run < 6; ++run) {
                float* p = host->ptr<float>();
                for (size_t i = 0; i < 3; ++i)
                    p[i] = static_cast<float>(run + i);
                // Armed just before execute, so the failure falls in this run and the runs before
                // it count as clean.
                if (run == c.fail_run)
                    nr_fail->store(1);
                EXPECT_EQ(graph_error_of([&] { exec->execute(); }), "<no error>") << run;
                EXPECT_EQ(graph_error_of([&] { exec->wait(); }),
                          run == c.fail_run ? want_err : std::string("<no error>"))
                        << run;
                // This second wait shows two things: the error is not raised again, and wait
                // returns although a kernel failed in the middle of the sequence.
                EXPECT_EQ(graph_error_of([&] { exec->wait(); }), "<no error>") << run;
                // Nothing is checked about the output of a failed run; the following runs show
                // that the sequence still computes.
                if (run == c.fail_run)
                    continue;
                std::vector<float> want;
                // z = (x + x) * x, so in run 3 the inputs 3, 4, 5 must give 18, 32, 50.
                for (size_t i = 0; i < 3; ++i)
                    want.push_back(2 * p[i] * p[i]);
                EXPECT_EQ(values_of(out), want) << run;
            }
        }
    }
}

// Several guards may be active on one dnn handle. They share the handle's destruction callback,
// which stays until the last guard goes, and a destroyed operator is reported when it dies on a
// thread that has an active guard.
TEST_F(CompSeqTest, RecordingGuardsShareAHandleAndReportOnTheirThreadOnly) {
    // The smallest operator that belongs to the handle; its destruction is the event that the
    // guards watch.
    struct Probe final : dnn::OperatorBase {
        explicit Probe(dnn::Handle* h) : OperatorBase(h) {}
    };
    CompNode cn = CompNode::load("cpu0");
    dnn::Handle* handle = cn.env().dnn_handle();
    auto reported = [](const std::vector<platform::LogRecord>& logs) {
        return std::any_of(logs.begin(), logs.end(), [](const platform::LogRecord& r) {
            return r.text.find("unexpected destruction of dnn opr") != std::string::npos;
        });
    };
    auto a = std::make_unique<RecordingGuard>(cn);
    a->enable();
    // A guard can be enabled once; the second call hits its assertion and the guard stays active.
    EXPECT_NE(graph_error_of([&] { a->enable(); }).find("!m_enabled"), std::string::npos);
    // b is enabled and destroyed on a thread of its own, which stays while
    // the main thread and a third one destroy operators of the handle
    std::atomic<int> step{0};
    // The thread keeps b alive until step becomes 2, so a and b overlap on different threads.
    std::thread holder([&] {
        RecordingGuard b(cn);
        b.enable();
        step = 1;
        while (step.load() != 2)
            std::this_thread::yield();
    });
    // Waits until b is enabled, so that both guards are active before an operator is destroyed.
    while (step.load() != 1)
        std::this_thread::yield();
    auto p1 = std::make_unique<Probe>(handle), p2 = std::make_unique<Probe>(handle);
    platform::log_capture_start();
    // This thread has no guard of its own, so the destruction goes unreported although the
    // callback is installed on the handle.
    std::thread([&] { p1.reset(); }).join();
    EXPECT_FALSE(reported(platform::log_capture_stop()));
    platform::log_capture_start();
    // The main thread enabled a, so the same kind of destruction is reported here.
    p2.reset();
    EXPECT_TRUE(reported(platform::log_capture_stop()));
    // a was enabled first and also goes first; removing it must not take away the callback that b
    // still relies on.
    a.reset();
    EXPECT_TRUE(static_cast<bool>(handle->opr_destruct_callback()));  // b still guards
    step = 2;
    // The join makes sure that b has been destroyed before the handle is checked for an empty
    // callback.
    holder.join();
    EXPECT_FALSE(static_cast<bool>(handle->opr_destruct_callback()));
    // a callback that is not a guard's would be lost
    handle->set_opr_destruct_callback([](dnn::OperatorBase*) {});
    // The handle now carries a foreign callback, so enable refuses with an assertion and does not
    // replace it.
    RecordingGuard c(cn);
    EXPECT_NE(graph_error_of([&] { c.enable(); }).find("!m_orig_dnn_cb && !m_orig_mem_cb"),
              std::string::npos);
    // Clears the foreign callback. d can then be enabled, which shows that the failed attempt of c
    // left nothing behind that would block a later guard.
    handle->set_opr_destruct_callback({});
    RecordingGuard d(cn);
    d.enable();
}

// Objects attached to a graph must live as long as something that can still run. At level 2 that
// is the recorded sequence, because the graph is released before execution.
TEST_F(CompSeqTest, UserDataMovesIntoTheRecordedSequence) {
    struct Mark {
        int value;
    };
    for (int level : {0, 2}) {
        SCOPED_TRACE(level);
        StaticGraph g(CompNode::load("cpu0"));
        g.graph->options().comp_node_seq_record_level = static_cast<uint8_t>(level);
        g.graph->options().var_sanity_check_first_run = false;
        auto mark = std::make_shared<Mark>(Mark{7});
        // Watches the object without owning it; mark itself is moved into the graph's user data on
        // the next line.
        std::weak_ptr<Mark> weak = mark;
        g.graph->user_data().add(std::move(mark));
        VarNode* a = g.spec[0].first;
        // The same var is requested twice, once with a callback and once without. The first entry
        // becomes a callback operator's output and the second stays a itself.
        ComputingGraph::OutputSpec spec{g.spec[0], {a, nullptr}};
        auto exec = g.graph->compile(spec);
        // the final output list: the callback entry names its operator's output
        auto vars = exec->user_data().get(type_key<OutputVarList>());
        ASSERT_EQ(vars.second, 1u);
        const auto& list = static_cast<OutputVarList*>(vars.first[0])->vars;
        ASSERT_EQ(list.size(), 2u);
        EXPECT_TRUE(list[0]->owner_opr()->same_type<OutputCallbackOpr>());
        EXPECT_EQ(list[1], a);
        // Points at whichever slots own the mark. It must be redirected at level 2, as the graph's
        // own slots die with the graph.
        UserDataSlots* graph_data = &g.graph->user_data();
        if (level == 2) {
            auto* rec = dynamic_cast<RecordedComputingSequence*>(exec.get());
            ASSERT_NE(rec, nullptr);
            // The mark has already left the graph after compile, before the graph is released.
            EXPECT_EQ(graph_data->get(type_key<Mark>()).second, 0u);
            release_unique_graph(g.graph);
            graph_data = &rec->graph_user_data();
        }
        // The graph is gone at level 2 by now, so the object can be alive only because the
        // sequence took over its ownership.
        ASSERT_FALSE(weak.expired());
        auto marks = graph_data->get(type_key<Mark>());
        ASSERT_EQ(marks.second, 1u);
        EXPECT_EQ(static_cast<Mark*>(marks.first[0])->value, 7);
        fill(*g.x_host, 2);
        exec->execute().wait();
        EXPECT_EQ(values_of(g.out_a)[0], 2 + g.c_vals[0]);
        exec.reset();
        // At level 2 the sequence was the last owner, so the mark dies with it. At level 0 the
        // graph in g is still alive and nothing is asserted.
        if (level == 2) {
            EXPECT_TRUE(weak.expired());
        }
    }
}

// The check compares a var's checksum around the operators that read it. The error must name the
// damaged var a and the operator that received it, not the operator's own output.
TEST_F(CompSeqTest, SanityCheckCatchesAnOperatorOverwritingItsInput) {
    for (const char* node : {"cpu:default", "cpu0"}) {
        SCOPED_TRACE(node);
        CompNode cn = CompNode::load(node);
        auto g = ComputingGraph::make();
        auto host = std::make_shared<HostTensor>(make_host({3}, {1, 2, 3}));
        VarNode* x = TestInput::make(*g, host, false, on(cn));
        VarNode* a = TestElemwise::make({x, x}, ADD);
        VarNode* w = TestOverwriteInput::make(a);
        auto out = std::make_shared<Collected>();
        auto exec = g->compile({{w, collect_into(out)}});
        // Not wrapped, since a failed check surfaces in wait and not in execute.
        exec->execute();
        std::string err = graph_error_of([&] { exec->wait(); });
        OperatorNodeBase* opr = w->owner_opr();
        // The comma after the id matters: without it, id 1 would also match id 12.
        std::string head = "var sanity check failed: var: {id:" + std::to_string(a->id()) + ", ";
        std::string tail = "); receiver: " + std::string(opr->cname()) + "{}(" +
                           std::to_string(opr->id()) + ");";
        EXPECT_EQ(err.compare(0, head.size(), head), 0) << err;
        // Stops the test before the subtraction below could wrap around on a message shorter than
        // the tail.
        ASSERT_GE(err.size(), tail.size());
        EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
        EXPECT_NE(err.find("(checksum: expect={checksum:0x"), std::string::npos) << err;
        // a = {2, 4, 6}: element 0 changed, the last word did not
        EXPECT_NE(err.find(", last_float:6} got={checksum:0x"), std::string::npos) << err;
        // only the first execution is checked
        EXPECT_EQ(graph_error_of([&] { exec->execute().wait(); }), "<no error>");
        // The input overwrite goes unnoticed in the second run, and the operator delivers its
        // input plus one: 2, 4, 6 become 3, 5, 7.
        EXPECT_EQ(values_of(out), (std::vector<float>{3, 5, 7}));
    }
}

// Runs the same overwriting operator with the input's type registered as neither shared type, as
// the plain one or as the volatile one. The first case must fail the check, and the other two must
// pass it.
TEST_F(CompSeqTest, SanityCheckSkipsSharedTensorOwners) {
    // the caller owns a shared tensor's bytes and may change them any time;
    // the kit's input stands for the registered shared-tensor type
    for (int shared : {0, 1, 2}) {
        SCOPED_TRACE(shared);
        // Resets the table first, so a type set in the previous round does not carry over into
        // this one.
        register_test_opr_functions();
        GraphOprFunctions f = graph_opr_functions();
        if (shared == 1)
            f.shared_device_tensor_type = TestInput::typeinfo();
        if (shared == 2)
            f.volatile_shared_device_tensor_type = TestInput::typeinfo();
        register_graph_opr_functions(f);
        auto g = ComputingGraph::make();
        CompNode cn = CompNode::load("cpu0");
        auto host = std::make_shared<HostTensor>(make_host({3}, {1, 2, 3}));
        VarNode* x = TestInput::make(*g, host, false, on(cn));
        // Overwrites x directly, so the var under check belongs to the input operator whose type
        // was registered above.
        VarNode* w = TestOverwriteInput::make(x);
        auto out = std::make_shared<Collected>();
        auto exec = g->compile({{w, collect_into(out)}});
        exec->execute();
        std::string err = graph_error_of([&] { exec->wait(); });
        if (shared) {
            EXPECT_EQ(err, "<no error>");
            EXPECT_EQ(values_of(out), (std::vector<float>{2, 3, 4}));
        } else {
            EXPECT_EQ(err.find("var sanity check failed: var: {id:" + std::to_string(x->id())), 0u)
                    << err;
            // the check runs on cpu0's worker: the failed run skips the
            // output callback only if it reported before the callback's turn
            auto v = values_of(out);
            EXPECT_TRUE(v.empty() || v == (std::vector<float>{2, 3, 4}));
        }
    }
    // The function table is global. Without this reset, TestInput would stay exempt from the
    // sanity check in later tests.
    register_test_opr_functions();
}

// The checksum test must not mistake legal memory sharing for damage. The first run is the checked
// one; the second confirms that the values stay the same without the check.
TEST_F(CompSeqTest, SanityCheckPassesForwardedAndPersistentVars) {
    // in-place reuse, a view read by two operators and a constant read twice
    auto g = ComputingGraph::make();
    CompNode cn = CompNode::load("cpu0");
    auto host = std::make_shared<HostTensor>(make_host({4}, {1, 2, 3, 4}));
    VarNode* x = TestInput::make(*g, host, false, on(cn));
    VarNode* c = TestConst::make(*g, make_host({4}, {1, 1, 1, 1}), on(cn));
    VarNode* a = TestElemwise::make({x, c}, ADD);
    VarNode* v = TestView::make(a);
    VarNode* b = TestElemwise::make({v, c}, MUL);
    VarNode* d = TestElemwise::make({v, b}, ADD);
    auto out = std::make_shared<Collected>();
    auto exec = g->compile({{d, collect_into(out)}});
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(graph_error_of([&] { exec->execute().wait(); }), "<no error>");
        // With c all ones, a and b both hold 2, 3, 4, 5, and their sum is 4, 6, 8, 10.
        EXPECT_EQ(values_of(out), (std::vector<float>{4, 6, 8, 10}));
    }
}

// Calls the check directly with handmade receiver counts, so each rule is tested without compiling
// a graph.
TEST_F(CompSeqTest, EmptyOutputIsAcceptedOnlyWhenAllowed) {
    struct Case {
        uint32_t flags;
        size_t dev_value, allow_empty_value, nr_direct;
        bool ok;
    };
    using F = VarNode::Flag;
    // With ALLOW_EMPTY_SHAPE each reader of the value must accept an empty one: one of one passes,
    // one of two fails. With NO_ALLOC_IF_UNUSED an empty var passes when nothing requests it, and
    // one direct request makes it fail. Without a flag it fails even with no readers.
    const Case cases[] = {
            {0, 1, 0, 0, false},
            {0, 0, 0, 0, false},
            {static_cast<uint32_t>(F::ALLOW_EMPTY_SHAPE), 1, 1, 0, true},
            {static_cast<uint32_t>(F::ALLOW_EMPTY_SHAPE), 2, 1, 0, false},
            {static_cast<uint32_t>(F::NO_ALLOC_IF_UNUSED), 0, 0, 0, true},
            {static_cast<uint32_t>(F::NO_ALLOC_IF_UNUSED), 0, 0, 1, false},
    };
    for (const Case& c : cases) {
        // a var without a shape (nothing infers one): its value is empty
        OperatorNodeBase* opr = TestCustom::make(*graph, {}, 1, nullptr, c.flags);
        VarNode* var = opr->output(0);
        VarReceiverInfo info;
        info.dev_value = c.dev_value;
        info.allow_empty_value = c.allow_empty_value;
        info.nr_direct_comp_req = c.nr_direct;
        std::string want = c.ok ? "<no error>"
                                : "empty output var after node execution: " + dump_var_info(var) +
                                          " (allow=" + (c.flags & 0x20 ? "1" : "0") +
                                          " receiver=" + info.to_string() + ")";
        EXPECT_GRAPH_ERROR(VarSanityCheck::check_output_not_empty(var, info), want);
    }
}

// Walks through the rules for using executables: which of several compiled functions may run, what
// level 2 demands, and how a graph that cannot be recorded is refused.
TEST_F(CompSeqTest, CompileAndExecuteChecks) {
    CompNode cn = CompNode::load("cpu0");
    {
        StaticGraph g(cn);
        EXPECT_GRAPH_ERROR(g.graph->compile({}), "empty output spec given to ComputingGraph::compile");
        auto first = g.graph->compile(g.spec);
        first->execute();
        // The run has been started but not waited for, so its time is not available yet.
        EXPECT_GRAPH_ASSERTION(first->get_prev_exec_time(), "m_wait_finished");
        // Compiled while the first function's run is still not waited for. The first one may no
        // longer execute, but waiting for the run it already started still works.
        auto second = g.graph->compile(g.spec);
        EXPECT_GRAPH_ERROR(first->execute(), "only the latest compiled function could be used");
        EXPECT_EQ(graph_error_of([&] { first->wait(); }), "<no error>");
        fill(*g.x_host, 3);
        second->execute().wait();
        g.check(3);
        // one callback operator for two entries of one var, in spec order
        std::vector<int> order;
        VarNode* a = g.spec[0].first;
        auto third = g.graph->compile({{a, [&](DeviceTensor&) { order.push_back(1); }},
                                       {a, [&](DeviceTensor&) { order.push_back(2); }}});
        third->execute().wait();
        // the graph's order now is third's: a retired function has none
        EXPECT_GRAPH_ERROR(second->iter_opr_seq([](OperatorNodeBase*) { return true; }),
                           "only the latest compiled function could be used");
        size_t nr_oprs = 0;
        // The visitor returns true to go on; the limit of 100 ends the walk if the sequence were
        // far longer than expected.
        third->iter_opr_seq([&](OperatorNodeBase*) { return ++nr_oprs < 100; });
        EXPECT_EQ(nr_oprs, 4u);  // x, c, a and the callback operator
        // Both callbacks ran, in spec order, although a single operator carries them.
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
    }
    {
        StaticGraph g(cn);
        g.graph->options().comp_node_seq_record_level = 3;
        EXPECT_GRAPH_ERROR(g.graph->compile(g.spec), "invalid comp_node_seq_record_level: 3");
        // The options are corrected one at a time on the same graph. The two refused compiles do
        // not use up the single compile that level 2 permits.
        g.graph->options().comp_node_seq_record_level = 2;
        EXPECT_GRAPH_ERROR(g.graph->compile(g.spec),
                           "both fake_next_exec and var_sanity_check_first_run must be false "
                           "when comp_node_seq_record_level is 2");
        g.graph->options().var_sanity_check_first_run = false;
        auto rec = g.graph->compile(g.spec);
        EXPECT_GRAPH_ERROR(g.graph->compile(g.spec),
                           "graphs with comp_node_seq_record_level==2 can only be compiled once");
        EXPECT_GRAPH_ERROR(rec->get_run_id(), "get_run_id unsupported on RecordedComputingSequence");
        release_unique_graph(g.graph);
        fill(*g.x_host, 2);
        rec->execute().wait();
        g.check(2);
        // After its memory is cleared the recorded sequence cannot run again; execute reports this
        // and does not allocate anew.
        rec->clear_device_memory();
        EXPECT_GRAPH_ERROR(rec->execute(), "graph memory already cleared");
    }
    {
        // two comp nodes cannot record
        DynGraph g(CompNode::load("cpu0"), CompNode::load("cpu1"));
        g.graph->options().comp_node_seq_record_level = 2;
        g.graph->options().var_sanity_check_first_run = false;
        // The error text just points to the log, so the log is captured to check the actual
        // reason, the count of two nodes.
        platform::log_capture_start();
        std::string err = graph_error_of([&] { g.graph->compile(g.spec); }, true);
        auto lines = platform::log_capture_stop();
        EXPECT_EQ(err, "can not enable comp_node_seq_record_level=2; more details are included "
                       "in previous log messages");
        bool logged = false;
        for (auto& l : lines)
            logged |= l.text.find("can not enable CompNodeSeqRecorder because more than one comp "
                                  "nodes are involved: 2") != std::string::npos;
        EXPECT_TRUE(logged);
    }
}

// A fake execution goes through the motions without running kernels or callbacks, and leaves the
// static memory filled with zeros. It applies to one run, and the next one computes normally.
TEST_F(CompSeqTest, FakeNextExecRunsNoKernelAndZeroesStaticMemory) {
    StaticGraph g(CompNode::load("cpu0"));
    auto exec = g.graph->compile(g.spec);
    fill(*g.x_host, 1);
    exec->execute().wait();
    g.check(1);
    // Taken after a real run, so an unchanged count shows that the fake run did not call the
    // callback.
    size_t calls = g.out_b->nr_calls;
    g.graph->options().fake_next_exec = true;
    exec->execute().wait();
    // The option clears itself, so a caller has to set it again for each fake run.
    EXPECT_FALSE(g.graph->options().fake_next_exec);
    EXPECT_EQ(g.out_b->nr_calls, calls);
    const DeviceTensorStorage* st = g.graph->static_device_storage(CompNode::load("cpu0"));
    ASSERT_NE(st, nullptr);
    // Copied after wait, when the node's queued work is done; the real run before it had left
    // nonzero results in this memory.
    std::vector<uint8_t> bytes(st->ptr(), st->ptr() + st->size());
    EXPECT_EQ(bytes, std::vector<uint8_t>(st->size(), 0));
    fill(*g.x_host, 2);
    exec->execute().wait();
    g.check(2);
}

// A fake first run computes nothing and clears the option; wait returns and
// the runs after it compute. At level 2 the compile makes the fake run.
TEST_F(CompSeqTest, FakeFirstRunAtEveryRecordLevel) {
    const ExecCase cases[] = {{"cpu0", 0}, {"cpu:default", 0}, {"cpu0", 1},
                              {"cpu:default", 1}, {"cpu0", 2}, {"cpu:default", 2}};
    for (const ExecCase& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " level " + std::to_string(c.record_level));
        StaticGraph g(CompNode::load(c.node));
        auto& opt = g.graph->options();
        opt.comp_node_seq_record_level = static_cast<uint8_t>(c.record_level);
        opt.var_sanity_check_first_run = false;  // a fake run records without it
        auto exec = g.graph->compile(g.spec);
        if (c.record_level == 2) {
            release_unique_graph(g.graph);
        } else {
            opt.fake_next_exec = true;
            // At levels 0 and 1 the fake run is requested by hand. The input of 7 belongs to that
            // run alone and must not show up in the checked results.
            fill(*g.x_host, 7);
            exec->execute().wait();
            EXPECT_FALSE(opt.fake_next_exec);
        }
        for (int run = 0; run < 3; ++run) {
            fill(*g.x_host, static_cast<float>(run));
            exec->execute().wait();
            g.check(static_cast<float>(run));
        }
    }
}

// A callback that reads its value in place: once per execution that
// computes, never in a fake run, always on the run's results, whether the
// lists ran, a recording was made or one was replayed.
TEST_F(CompSeqTest, CallbacksSeeEachComputedRunOnce) {
    // fake_first sets the order of events: a fake run before the first real one, so a recording
    // may be made when no callback is allowed to fire.
    struct Case {
        const char* node;
        int level;
        bool fake_first;  // level 2: the compile makes the fake run
    };
    const Case cases[] = {
            {"cpu0", 0, true},        {"cpu0", 1, false},        {"cpu0", 1, true},
            {"cpu0", 2, true},        {"cpu:default", 1, false}, {"cpu:default", 1, true},
            {"cpu:default", 2, true}, {"default_cpu()", 1, true},
            {"multithread:default:4", 1, true}, {"multithread:default:4", 2, true},
            {"multithread2:0", 1, true},        {"multithread2:0", 2, true},
    };
    // an ASSERT ends one case only
    auto check_case = [](const Case& c) {
        StaticGraph g(node_of(c.node));
        auto& opt = g.graph->options();
        opt.comp_node_seq_record_level = static_cast<uint8_t>(c.level);
        opt.var_sanity_check_first_run = false;
        auto seen = std::make_shared<std::vector<std::vector<float>>>();  // one per call
        // Reads the tensor's memory at the moment of the call, unlike a collector that has the
        // node do the copy, so being called too early or too late shows up as wrong values.
        auto read_in_place = [seen](DeviceTensor& t) {
            const float* p = t.ptr<float>();
            seen->emplace_back(p, p + t.shape().total_nr_elems());
        };
        // a copy callback beside it: what it hands the node runs in a replay too
        int old = set_log_level(4);
        // The in-place reader replaces the collector on a, while b keeps its own from the spec, so
        // both kinds of callback run side by side.
        auto exec = g.graph->compile({{g.spec[0].first, read_in_place}, g.spec[1]});
        set_log_level(old);
        if (c.level == 2) {
            release_unique_graph(g.graph);
        } else if (c.fake_first) {
            opt.fake_next_exec = true;
            fill(*g.x_host, 50);
            exec->execute().wait();
        }
        // Also covers level 2, where the fake run happens inside compile.
        EXPECT_EQ(seen->size(), 0u) << "called in the fake run";
        for (int run = 0; run < 4; ++run) {
            seen->clear();
            fill(*g.x_host, static_cast<float>(run));
            exec->execute().wait();
            std::vector<float> want;
            for (size_t i = 0; i < g.c_vals.size(); ++i)
                want.push_back(static_cast<float>(run) + 0.5f * static_cast<float>(i) + g.c_vals[i]);
            // One call per run: two would mean that recording and replaying both called it, none
            // that the replay left it out. It also guards the index below.
            ASSERT_EQ(seen->size(), 1u) << "run " << run;
            EXPECT_EQ((*seen)[0], want) << "run " << run;
            std::vector<float> want_b;
            for (size_t i = 0; i < want.size(); ++i)
                want_b.push_back(want[i] * (static_cast<float>(run) + 0.5f * static_cast<float>(i)));
            EXPECT_EQ(values_of(g.out_b), want_b) << "run " << run;
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " level " + std::to_string(c.level) +
                     (c.fake_first ? " fake first" : ""));
        check_case(c);
    }
}

// An error recorded by a callback follows the same route as a kernel failure: execute returns, the
// next wait raises it, and the wait after that is clean.
TEST_F(CompSeqTest, AsyncErrorRecordedDuringRunIsRaisedOnce) {
    StaticGraph g(CompNode::load("cpu:default"));
    // A plain pointer for the lambda to capture; it hides the fixture's graph, and g outlives the
    // executable.
    ComputingGraph* graph = g.graph.get();
    VarNode* b = g.spec[1].first;
    auto exec = graph->compile({{b, [graph](DeviceTensor&) {
                                    graph->record_async_error(
                                            std::make_unique<EngineError>("late failure"));
                                }}});
    EXPECT_EQ(graph_error_of([&] { exec->execute(); }), "<no error>");
    EXPECT_EQ(graph_error_of([&] { exec->wait(); }), "late failure");
    EXPECT_EQ(graph_error_of([&] { exec->wait(); }), "<no error>");
}

// Two graphs may share static memory but not use it at the same time. The second execution is
// started from a callback of the first, while the first still holds the memory.
TEST_F(CompSeqTest, SharedStaticMemoryIsHeldByOneExecution) {
    StaticGraph g1(CompNode::load("cpu:default")), g2(CompNode::load("cpu:default"));
    g2.graph->share_device_memory_with(*g1.graph);
    // e2 is compiled first because the callback given to e1 runs it.
    auto e2 = g2.graph->compile(g2.spec);
    std::string inner;
    VarNode* a = g1.spec[0].first;
    auto e1 = g1.graph->compile(
            {{a, [&](DeviceTensor&) { inner = graph_error_of([&] { e2->execute(); }); }}});
    e1->execute().wait();
    EXPECT_EQ(inner, "double-lock on StaticDeviceMemoryManager");
    // Works once e1 is done, so the lock has been released and the refused attempt did not spoil
    // e2.
    e2->execute().wait();
}

// Planning and taking storage are separate steps: a new allocator version repeats the second and
// leaves the first alone.
TEST_F(CompSeqTest, AllocatorVersionRetakesStoragesWithoutReplanning) {
    StaticGraph g(CompNode::load("cpu0"));
    auto alloc = std::make_shared<CountingAllocator>();
    g.graph->set_device_memory_allocator(alloc);
    auto exec = g.graph->compile(g.spec);
    auto& mm = ComputingGraphImpl::downcast(g.graph.get())->var_node_mem_manager();
    exec->execute().wait();
    // Returns false when the storages in place are still valid, as they are right after a run.
    EXPECT_FALSE(mm.allocate_static_memory());
    alloc->version = 5;
    // The shapes have not changed, so the plan stands; the next call returns true because the
    // storages are taken again under the new version.
    EXPECT_FALSE(mm.update_static_plan());
    EXPECT_TRUE(mm.allocate_static_memory());
    fill(*g.x_host, 4);
    // Runs on the new storages with new input, so leftovers of the old addresses would give wrong
    // values.
    exec->execute().wait();
    g.check(4);
    EXPECT_GT(exec->update_static_alloc_plan_and_get_size(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace engine
