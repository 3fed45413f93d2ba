// The utility operators on small graphs: what each passes through, the
// flags and dependencies it sets, the callback and its static-inference
// warnings, the tolerance check and its asynchronous error, storage kept
// and shared between executions, and shape hints.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/log.h"
#include "opr/basic_arith.h"
#include "opr/io.h"
#include "opr/registration.h"
#include "opr/tensor_manip.h"
#include "opr/utility.h"
#include "platform/log_capture.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;
using static_infer::InferType;

// Runs utility operators in graphs of a few nodes and compares values, flags, names, error texts
// and log lines. Host tensors stay in the fixture's hosts, so a test can change their bytes and
// execute a compiled function again; results come back through the callbacks given to compile and
// are read after wait(). Tests on log output set the level, start the capture, and afterwards stop
// it and restore the old level, because neither belongs to the fixture. Tests that load cpu0 cover
// work done on a worker and recorded sequences.
std::vector<std::string> captured_lines(std::vector<platform::LogRecord> recs) {
    std::vector<std::string> out;
    for (auto& r : recs)
        out.push_back(r.text);
    return out;
}

// Counts lines, not occurrences: the comparison adds 0 or 1 per line, so a line holding the text
// twice counts once.
size_t count_containing(const std::vector<std::string>& lines, const std::string& what) {
    size_t n = 0;
    for (auto& l : lines)
        n += l.find(what) != std::string::npos;
    return n;
}

class UtilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_graph_operators();
        graph = ComputingGraph::make();
    }
    // The node shares the host tensor, so writing to it changes the input of the next execution.
    // hosts keeps the tensors in order of creation, and tests pick them by index; an empty vals is
    // used where the numbers do not matter.
    VarNode* input(const TensorShape& shape, const std::vector<float>& vals) {
        hosts.push_back(std::make_shared<HostTensor>(host_f32(shape, vals)));
        return HostToDeviceCopy::make(*graph, hosts.back());
    }
    VarNode* constant(const TensorShape& shape, const std::vector<float>& vals) {
        return ImmutableTensor::make(*graph, host_f32(shape, vals));
    }
    // Runs the graph for y once and returns y's values.
    std::vector<float> run(VarNode* y) {
        // Shared with the callback, which the compiled function holds, so neither side can outlive
        // the vector.
        auto got = std::make_shared<std::vector<float>>();
        auto exec = graph->compile({{y, [got](DeviceTensor& v) {
                                         HostTensor h;
                                         h.copy_from(v);
                                         // The copy may still be queued on v's comp node; h must
                                         // not be read before this returns.
                                         v.comp_node().sync();
                                         *got = values_f32(h);
                                     }}});
        exec->execute().wait();
        return *got;
    }
    std::shared_ptr<ComputingGraph> graph;
    // Not cleared when a test replaces graph, so indices keep counting from the first input of the
    // test.
    std::vector<std::shared_ptr<HostTensor>> hosts;
};

TEST_F(UtilityTest, PassThroughOperators) {
    VarNode* x = input({3}, {1, 2, 3});
    VarNode* id = Identity::make(x);
    // An Identity of an Identity is returned as it is, so they do not pile up; a single one is
    // still a node apart from x.
    EXPECT_EQ(id, Identity::make(id));
    EXPECT_NE(x, id);
    EXPECT_EQ("identity", id->owner_opr()->name().substr(0, 8));
    EXPECT_EQ((std::vector<float>{1, 2, 3}), run(id));

    VarNode* nb = MarkNoBroadcast::make(x);
    EXPECT_EQ("no_brdcst", nb->owner_opr()->name().substr(0, 9));
    EXPECT_EQ((std::vector<float>{1, 2, 3}), run(nb));

    // The flag goes on the operator's input, not its output, so x is affected for its other
    // readers too.
    VarNode* rd = RequireInputDynamicStorage::make(x);
    EXPECT_TRUE(x->contain_flag(VarNode::Flag::NO_SYS_STATIC_MEM_ALLOC));
    EXPECT_FALSE(rd->contain_flag(VarNode::Flag::NO_SYS_STATIC_MEM_ALLOC));
    EXPECT_EQ((std::vector<float>{1, 2, 3}), run(rd));

    // Identity may fold a constant away; MarkNoBroadcast keeps its node
    VarNode* c = constant({2}, {4, 5});
    EXPECT_TRUE(Identity::make(c)->owner_opr()->same_type<ImmutableTensor>());
    VarNode* nbc = MarkNoBroadcast::make(c);
    EXPECT_TRUE(nbc->owner_opr()->same_type<MarkNoBroadcast>());
    // The node hides that its value is constant, so it is not folded like the Identity above.
    EXPECT_NE(InferType::CONST, graph->static_infer_manager().get_infer_type(nbc).value);
}

TEST_F(UtilityTest, MarkDynamicHasNoStaticShape) {
    VarNode* x = input({2, 2}, {1, 2, 3, 4});
    VarNode* d = MarkDynamic::make(x);
    EXPECT_TRUE(d->contain_flag(VarNode::Flag::NO_SYS_MEM_ALLOC));
    EXPECT_TRUE(d->contain_flag(VarNode::Flag::ALLOW_EMPTY_SHAPE));
    auto& mgr = graph->static_infer_manager();
    EXPECT_FALSE(static_infer::is_static_infer_type(mgr.get_infer_type(d).shape));
    EXPECT_EQ((std::vector<float>{1, 2, 3, 4}), run(d));
    // Known only now: the run filled in the shape that inference could not give.
    EXPECT_EQ("{2,2}", d->shape().to_string());
}

TEST_F(UtilityTest, CallbackInjectorSeesEveryInput) {
    VarNode* a = input({2}, {1, 2});
    VarNode* b = input({3}, {7, 8, 9});
    auto seen = std::make_shared<std::vector<std::vector<float>>>();
    // Clearing first leaves seen with the values of the latest call, one entry per input.
    CallbackInjector::Param p([seen](const std::vector<DeviceTensor>& vals) {
        seen->clear();
        for (auto& v : vals) {
            HostTensor h;
            h.copy_from(v);
            v.comp_node().sync();
            seen->push_back(values_f32(h));
        }
    });
    // Without this, inference could call the callback as well, and calls would no longer match
    // executions.
    p.invoke_for_static_infer = false;
    VarNode* y = CallbackInjector::make({a, b}, p);
    EXPECT_EQ("callback", y->owner_opr()->name().substr(0, 8));
    // never merged
    EXPECT_NE(y, CallbackInjector::make({a, b}, p));
    // The output is input 0 alone; b is shown to the callback but passed no further.
    EXPECT_EQ((std::vector<float>{1, 2}), run(y));
    ASSERT_EQ(2u, seen->size());
    EXPECT_EQ((std::vector<float>{1, 2}), (*seen)[0]);
    EXPECT_EQ((std::vector<float>{7, 8, 9}), (*seen)[1]);

    // node property: flag 0x20 only when auto duplication is not allowed
    EXPECT_FALSE(y->owner_opr()->node_prop().flags() & 0x20);
    p.allow_auto_dup = false;
    EXPECT_TRUE(CallbackInjector::make(a, p)->owner_opr()->node_prop().flags() & 0x20);

    HostTensor i32 = host_i32({1});
    VarNode* k = ImmutableTensor::make(*graph, i32);
    std::string msg = error_of([&] { CallbackInjector::make({a, k}, p); });
    EXPECT_TRUE(is_assertion(msg, "dtype == input(i)->dtype()",
                             "get different dtypes for input: Float32 vs Int32"))
            << msg;

    // an empty callback fails when it would be called
    VarNode* e = CallbackInjector::make(a, CallbackInjector::Param{});
    msg = error_of([&] { run(e); });
    EXPECT_NE(std::string::npos, msg.find("has no callback")) << msg;
}

// An insertion that fails after the comp node was assigned leaves no
// record of its output behind: a later node whose output lands at the
// same address is inserted normally.
TEST_F(UtilityTest, FailedInsertionLeavesNoStreamRecord) {
    VarNode* a = input({2}, {1, 2});
    VarNode* k = ImmutableTensor::make(*graph, host_i32({1}));
    auto calls = std::make_shared<int>(0);
    CallbackInjector::Param p([calls](const std::vector<DeviceTensor>&) { ++*calls; });
    p.invoke_for_static_infer = false;
    VarNodeArray made;
    // A failed node's output is freed and a good node is made right after it, when the allocator
    // may hand out the same address. That is likely rather than certain, hence many rounds.
    for (int i = 0; i < 32; ++i) {
        std::string msg = error_of([&] { CallbackInjector::make({a, k}, p); });
        ASSERT_TRUE(is_assertion(msg, "dtype == input(i)->dtype()")) << msg;
        msg = error_of([&] { made.push_back(CallbackInjector::make(a, p)); });
        ASSERT_EQ("<no error>", msg) << "round " << i;
    }
    ComputingGraph::OutputSpec spec;
    // Each node is requested as an output, so none is skipped; 32 calls then also show that equal
    // injectors were not merged.
    for (VarNode* v : made)
        spec.push_back({v, {}});
    graph->compile(spec)->execute().wait();
    EXPECT_EQ(32, *calls);
}

// On a worker comp node the callback runs in order with the kernels that
// wrote its inputs, so it may read their bytes at once.
TEST_F(UtilityTest, CallbackInjectorOnAWorkerSeesComputedValues) {
    CompNode cn = CompNode::load("cpu0");
    hosts.push_back(std::make_shared<HostTensor>(host_f32({4}, {1, 2, 3, 4})));
    VarNode* x = HostToDeviceCopy::make(*graph, hosts.back(), {},
                                        OprPlacementConfig().comp_node(cn));
    Elemwise::Param neg;
    neg.mode = Elemwise::Mode::NEGATE;
    // Negating makes the input of the callback the result of a kernel on the worker; reading too
    // early would show the values of the round before.
    VarNode* t = Elemwise::make({x}, neg);
    auto seen = std::make_shared<std::vector<float>>();
    CallbackInjector::Param p([seen](const std::vector<DeviceTensor>& vals) {
        const DeviceTensor& v = vals.at(0);
        // The flat read below is valid only when the elements lie without gaps.
        ASSERT_TRUE(v.layout().is_contiguous());
        const float* f = v.ptr<float>();
        seen->assign(f, f + v.shape().total_nr_elems());
    });
    p.invoke_for_static_infer = false;
    VarNode* y = CallbackInjector::make(t, p);
    ASSERT_EQ(cn, y->comp_node());
    auto exec = graph->compile({{y, [](DeviceTensor&) {}}});
    // New inputs per round expose a stale read: base 10 must give -10, -20, -30, -40.
    for (float base : {1.f, 10.f, 100.f}) {
        for (int i = 0; i < 4; ++i)
            hosts.back()->ptr<float>()[i] = base * (i + 1);
        exec->execute().wait();
        EXPECT_EQ((std::vector<float>{-base, -2 * base, -3 * base, -4 * base}), *seen);
    }
}

// A recorded sequence replays the callback on every execution, also once
// its graph is gone.
TEST_F(UtilityTest, CallbackInjectorReplaysUnderSeqRecord) {
    graph->options().comp_node_seq_record_level = 2;
    graph->options().var_sanity_check_first_run = false;
    CompNode cn = CompNode::load("cpu0");
    auto hx = std::make_shared<HostTensor>(cn, TensorShape{2}, dnn::dtype::Float32());
    VarNode* x = HostToDeviceCopy::make(*graph, hx);
    auto seen = std::make_shared<std::vector<float>>();
    CallbackInjector::Param p([seen](const std::vector<DeviceTensor>& vals) {
        seen->push_back(vals.at(0).ptr<float>()[1]);
    });
    p.invoke_for_static_infer = false;
    VarNode* y = CallbackInjector::make(x, p);
    auto exec = graph->compile({{y, [](DeviceTensor&) {}}});
    // x and y dangle from here on; hx, seen and exec have to carry the rest of the test.
    graph.reset();
    for (int i = 0; i < 3; ++i) {
        hx->ptr<float>()[0] = 0;
        // Element 1 takes 0, 5 and 10. The callback appends, so three entries mean one call per
        // execution and no extra one at compile time.
        hx->ptr<float>()[1] = 5.f * i;
        exec->execute().wait();
    }
    EXPECT_EQ((std::vector<float>{0, 5, 10}), *seen);
}

// The injector gives a Reshape its target shape, which the graph infers
// statically before every execution.
TEST_F(UtilityTest, CallbackInjectorStaticInferenceWarnsTenTimes) {
    auto shp = std::make_shared<HostTensor>(host_i32({2, 3}));
    VarNode* t = HostToDeviceCopy::make(*graph, shp);
    auto calls = std::make_shared<std::vector<int32_t>>();
    CallbackInjector::Param p([calls](const std::vector<DeviceTensor>& vals) {
        HostTensor h;
        h.copy_from(vals.at(0));
        vals.at(0).comp_node().sync();
        calls->push_back(h.ptr<int32_t>()[0]);
    });
    // The warnings have to pass the level filter to reach the capture.
    int old = set_log_level(static_cast<int>(LogLevel::WARN));
    platform::log_capture_start();
    VarNode* tshp = CallbackInjector::make(t, p);
    auto& node = tshp->owner_opr()->cast_final_safe<CallbackInjector>();
    VarNode* y = Reshape::make(input({6}, {}), tshp);
    auto exec = graph->compile({{y, [](DeviceTensor&) {}}});
    for (int i = 0; i < 12; ++i) {
        // Alternating the shape makes each execution infer a new target; an unchanged value could
        // be reused without a call.
        shp->ptr<int32_t>()[0] = i % 2 ? 3 : 2;
        shp->ptr<int32_t>()[1] = i % 2 ? 2 : 3;
        exec->execute().wait();
        EXPECT_EQ(i % 2 ? "{3,2}" : "{2,3}", y->shape().to_string());
    }
    auto lines = captured_lines(platform::log_capture_stop());
    set_log_level(old);
    // Twelve executions, yet the count stops at ten, and each number is printed once.
    EXPECT_EQ(10, node.warn_count());
    for (int i = 1; i <= 10; ++i)
        EXPECT_EQ(1u, count_containing(lines, "[warn " + std::to_string(i) +
                                                      "/10] CallbackInjector " + node.name() +
                                                      " is called during static"));
    EXPECT_EQ(0u, count_containing(lines, "[warn 11/10]"));
    // silent now, but the callback still runs with each new value (only
    // during inference: nothing reads the injector's output on the device)
    EXPECT_GE(calls->size(), 12u);
    EXPECT_EQ(3, calls->back());
}

TEST_F(UtilityTest, AssertEqualChecksAfterEachExecution) {
    struct Case {
        float expect, get, tol;
        bool fails;
    };
    // The error is the difference over a divisor of at least 1: 100 against 101 gives 1/100 =
    // 0.01, which passes 0.02 and fails 0.005. For 0.5 against 0.25 it is 0.25/1 and passes 0.3,
    // where 0.25/0.5 would fail. NaN has to fail however large the tolerance is.
    const std::vector<Case> cases = {
            {100, 101, 0.02f, false},
            {100, 101, 0.005f, true},
            {0.5f, 0.25f, 0.3f, false},  // below 1: the divisor is 1
            {1, std::nanf(""), 1e9f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.expect) + " vs " + std::to_string(c.get));
        graph = ComputingGraph::make();
        VarNode* e = input({1}, {c.expect});
        VarNode* g = input({1}, {c.get});
        AssertEqual::Param p;
        p.maxerr = c.tol;
        VarNode* y = AssertEqual::make(e, g, p);
        EXPECT_EQ("assert_eq", y->owner_opr()->name().substr(0, 9));
        std::string msg = error_of([&] { run(y); });
        if (c.fails)
            // the engine's tensor comparison names both vars
            EXPECT_NE(std::string::npos, msg.find(dump_var_info(e))) << msg;
        else
            EXPECT_EQ("<no error>", msg);
    }
    // the error var is the largest relative difference
    graph = ComputingGraph::make();
    VarNode* e = input({3}, {100, 2, -4});
    VarNode* g = input({3}, {101, 2, -4});
    VarNode* y = AssertEqual::make(e, g, {});
    // The elements give 0.01, 0 and 0, so the maximum is 0.01; the error var is the third input,
    // which make adds when none is passed.
    VarNode* err = y->owner_opr()->input(2);
    EXPECT_NEAR(0.01f, run(err).at(0), 1e-7f);
    // verbose: each check prints the error
    AssertEqual::Param vp;
    vp.maxerr = 0.02f;
    vp.verbose = true;
    VarNode* yv = AssertEqual::make(e, g, vp);
    // Verbose output goes to stdout and not to the log, so gtest's capture is used and must
    // bracket the run.
    testing::internal::CaptureStdout();
    run(yv);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ("AssertEqual: err=0.01 (name=" + yv->owner_opr()->name() +
                      " id=" + std::to_string(yv->owner_opr()->id()) + ")\n",
              printed);
    // The overload with a ready-made error var demands the same dtype for all three inputs.
    std::string msg = error_of([&] {
        AssertEqual::make(e, g, ImmutableTensor::make(*graph, host_i32({0})), {});
    });
    EXPECT_TRUE(is_assertion(msg, "dtype == input(i)->dtype()",
                             "get different dtypes for input: Float32 vs Int32"))
            << msg;
}

// On a worker comp node the check runs inside the node's own task: it must
// read the values written just before it, not a copy queued behind it.
TEST_F(UtilityTest, AssertEqualOnAWorkerCompNode) {
    CompNode cn = CompNode::load("cpu0");
    // Adds to hosts, so e is hosts[0] and g is hosts[1], which the steps below rewrite.
    auto on_cn = [&](const std::vector<float>& v) {
        hosts.push_back(std::make_shared<HostTensor>(host_f32({v.size()}, v)));
        return HostToDeviceCopy::make(*graph, hosts.back(), {},
                                      OprPlacementConfig().comp_node(cn));
    };
    VarNode* e = on_cn({100, 2, 3});
    VarNode* g = on_cn({101, 2, 3});
    AssertEqual::Param p;
    p.maxerr = 0.02f;
    p.verbose = true;
    VarNode* y = AssertEqual::make(e, g, p);
    ASSERT_EQ(cn, y->comp_node());
    auto exec = graph->compile({{y, [](DeviceTensor&) {}}});
    const std::string tag = " (name=" + y->owner_opr()->name() +
                            " id=" + std::to_string(y->owner_opr()->id()) + ")\n";
    struct Step {
        float get0;
        const char* printed;
        bool fails;
    };
    // 100 against 101, 200 and 100 gives 1/100, 100/100 and 0, with a tolerance of 0.02. A stale
    // read would print the error of the step before, and the last step shows that the function
    // still works after a failed run.
    const std::vector<Step> steps = {{101, "0.01", false}, {200, "1", true}, {100, "0", false}};
    for (const Step& st : steps) {
        SCOPED_TRACE(st.get0);
        hosts[1]->ptr<float>()[0] = st.get0;
        testing::internal::CaptureStdout();
        std::string msg = error_of([&] { exec->execute().wait(); });
        std::string printed = testing::internal::GetCapturedStdout();
        // Printed for the failing step too, so the output comes before the check.
        EXPECT_EQ(std::string("AssertEqual: err=") + st.printed + tag, printed);
        if (st.fails)
            EXPECT_NE(std::string::npos, msg.find(dump_var_info(e))) << msg;
        else
            EXPECT_EQ("<no error>", msg);
    }
    // a check failing on the worker surfaces when the run is waited on
    VarNode* bad = AssertEqual::make(e, g, e, p);
    // bad passes e, of shape {3}, as the error var, where a scalar is required; insertion accepts
    // it and the worker's check does not.
    auto bad_exec = graph->compile({{bad, [](DeviceTensor&) {}}});
    std::string msg = error_of([&] { bad_exec->execute().wait(); });
    EXPECT_TRUE(is_assertion(msg, "m_hv.shape().is_scalar()")) << msg;
}

TEST_F(UtilityTest, AssertEqualUnderSeqRecordChecksNothing) {
    graph->options().comp_node_seq_record_level = 2;
    graph->options().var_sanity_check_first_run = false;
    // the process-wide default CPU cannot record
    CompNode cn = CompNode::load("cpu0");
    auto on_cn = [&](float v) {
        hosts.push_back(std::make_shared<HostTensor>(cn, TensorShape{1}, dnn::dtype::Float32()));
        hosts.back()->ptr<float>()[0] = v;
        return HostToDeviceCopy::make(*graph, hosts.back());
    };
    // 100 against 200 is an error of 1, which failed in the test above, and still no error may
    // come here.
    VarNode* e = on_cn(100);
    VarNode* g = on_cn(200);
    VarNode* y = AssertEqual::make(e, g, {});
    // Only the ERROR level stays on, so the notice has to be logged at that level to be counted.
    int old = set_log_level(static_cast<int>(LogLevel::ERROR));
    platform::log_capture_start();
    // Copied now, because y is gone after graph.reset().
    std::string name = y->owner_opr()->name();
    std::string msg = error_of([&] {
        auto exec = graph->compile({{y, [](DeviceTensor&) {}}});
        // a recording function runs only once its graph is gone
        graph.reset();
        exec->execute().wait();
        // The second run replays the recorded sequence, which must stay quiet as well.
        exec->execute().wait();
    }, static_cast<int>(LogLevel::ERROR));
    auto lines = captured_lines(platform::log_capture_stop());
    set_log_level(old);
    EXPECT_EQ("<no error>", msg);
    EXPECT_GE(count_containing(lines, "AssertEqual " + name + " disabled due to seq rec"), 1u);
}

TEST_F(UtilityTest, PersistentStorageIsKeptAndShared) {
    // A request that does not fit grows to one and a half times itself: 1200 gives 1800, not 1500
    // from the 1000 held. With nothing held the size is exact, and a request that fits keeps the
    // old size.
    EXPECT_EQ(1800u, PersistentOutputStorage::grown_size(1000, 1200));
    EXPECT_EQ(1200u, PersistentOutputStorage::grown_size(0, 1200));
    EXPECT_EQ(1000u, PersistentOutputStorage::grown_size(1000, 800));
    // one and a half times would wrap around to less than asked for
    const size_t huge = 0xAAAAAAAAAAAAAAABull;
    // huge plus its half rounded down is exactly 2 to the power 64 and would wrap to 0, so the
    // plain request is returned.
    EXPECT_EQ(huge, PersistentOutputStorage::grown_size(1000, huge));
    EXPECT_EQ(~size_t(0), PersistentOutputStorage::grown_size(1, ~size_t(0)));

    VarNode* small = input({4}, {1, 2, 3, 4});
    VarNode* big = input({10}, {});
    PersistentOutputStorage::Param shared;
    // Equal keys put p0 and p1 on one storage; own0 and own1 use the default and stay apart.
    shared.share_key = 3;
    VarNode* p0 = PersistentOutputStorage::make(small, shared);
    VarNode* p1 = PersistentOutputStorage::make(big, shared);
    VarNode* own0 = PersistentOutputStorage::make(small);
    VarNode* own1 = PersistentOutputStorage::make(big);
    EXPECT_EQ("persist", p0->owner_opr()->name().substr(0, 7));
    EXPECT_TRUE(p0->contain_flag(VarNode::Flag::NO_MEM_RECLAIM));
    EXPECT_TRUE(p0->contain_flag(VarNode::Flag::DISALLOW_RT_FORCE_DYNAMIC_MEM_ALLOC));
    auto out = std::make_shared<std::vector<float>>();
    auto exec = graph->compile({{p0, [out](DeviceTensor& v) {
                                     HostTensor h;
                                     h.copy_from(v);
                                     v.comp_node().sync();
                                     *out = values_f32(h);
                                 }},
                                {p1, {}},
                                {own0, {}},
                                {own1, {}}});
    exec->execute().wait();
    EXPECT_EQ((std::vector<float>{1, 2, 3, 4}), *out);
    // the first plan grew the shared storage after p0 took it; the next
    // plan puts both on it
    exec = graph->compile({{p0, [out](DeviceTensor& v) {
                                HostTensor h;
                                h.copy_from(v);
                                v.comp_node().sync();
                                *out = values_f32(h);
                            }},
                           {p1, {}},
                           {own0, {}},
                           {own1, {}}});
    exec->execute().wait();
    // Returns a reference into the operator, so it follows a storage change made by a later plan.
    auto held = [](VarNode* v) -> const DeviceTensor& {
        return v->owner_opr()->cast_final_safe<PersistentOutputStorage>().held_tensor();
    };
    EXPECT_EQ(held(p0).raw_ptr(), held(p1).raw_ptr());
    // big needs 10 floats, 40 bytes, and the shared storage has to fit the larger of the two.
    EXPECT_GE(held(p0).storage().size(), 40u);
    EXPECT_EQ(held(p0).raw_ptr(), p0->dev_tensor().raw_ptr());
    EXPECT_NE(held(own0).raw_ptr(), held(own1).raw_ptr());
    EXPECT_NE(held(own0).raw_ptr(), held(p0).raw_ptr());
    // the storage survives: a second execution writes the same bytes
    const void* before = held(own0).raw_ptr();
    // hosts[0] feeds small, so the new 9 has to reach out through p0 while the addresses stay.
    hosts[0]->ptr<float>()[0] = 9;
    exec->execute().wait();
    EXPECT_EQ(before, held(own0).raw_ptr());
    EXPECT_EQ(9.f, out->at(0));
}

TEST_F(UtilityTest, PersistentStorageRefusesDynamicStorage) {
    // an input without a static shape leaves the output to dynamic storage
    VarNode* p = PersistentOutputStorage::make(MarkDynamic::make(input({2, 3}, {})));
    // Inserting the node is accepted; the refusal comes from compiling or running it.
    EXPECT_EQ("PersistentOutputStorage can not be used in dynamic storage case",
              error_of([&] { run(p); }));
}

TEST_F(UtilityTest, ShapeHint) {
    auto& mgr = graph->static_infer_manager();
    VarNode* x = input({2, 3}, {});
    int old = set_log_level(static_cast<int>(LogLevel::WARN));
    platform::log_capture_start();
    // A hint equal to the inferred shape stays silent; for the other the inferred shape wins and
    // one warning is logged.
    VarNode* same = ShapeHint::make(x, TensorShape{2, 3});
    VarNode* other = ShapeHint::make(x, TensorShape{4, 5});
    EXPECT_EQ("{2,3}", mgr.infer_shape(same).to_string());
    EXPECT_EQ("{2,3}", mgr.infer_shape(other).to_string());
    auto lines = captured_lines(platform::log_capture_stop());
    set_log_level(old);
    EXPECT_EQ(1u, count_containing(lines, "is different from inferred shape, hint {4,5} vs "
                                          "inferred {2,3}"));
    // without a static shape the hint is taken
    VarNode* dyn = MarkDynamic::make(x);
    // The third argument marks the hint as constant, as the CONST check below shows; same was made
    // without it.
    VarNode* hinted = ShapeHint::make(dyn, TensorShape{7}, true);
    EXPECT_EQ("{7}", mgr.infer_shape(hinted).to_string());
    EXPECT_EQ(InferType::CONST, mgr.get_infer_type(hinted).shape);
    EXPECT_NE(InferType::CONST, mgr.get_infer_type(same).shape);
    // a ShapeHint is never executed
    std::string msg = error_of([&] { run(same); });
    EXPECT_NE("<no error>", msg);
}

}  // namespace
}  // namespace test
}  // namespace engine
