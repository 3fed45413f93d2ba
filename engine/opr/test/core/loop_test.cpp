// Loops in compiled graphs: LAST, ALL and SUM outputs against their closed
// forms, counter-bound run counts, loop states, nested loops and the texts
// of descriptor errors.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "dnn/handle.h"
#include "dnn/oprs/elemwise.h"
#include "graph/var_handle.h"
#include "opr/io.h"
#include "opr/loop.h"
#include "opr/loop_impl.h"
#include "opr/loop_saver.h"
#include "opr/registration.h"
#include "platform/log_capture.h"
#include "support/loop_elemwise.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;
using Mode = LoopOutputMode;

// Fixture with a fresh graph for each test. Tests that walk a table call SetUp() again per case,
// which replaces the graph, while hosts goes on collecting tensors until the fixture is destroyed.
class LoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        init_engine();
        graph = ComputingGraph::make();
        // Keeps the first-run variable check out of these tests.
        // StatesUnderTheOwnerGraphsDefaultOptions replaces the graph to get the default setting
        // back.
        graph->options().var_sanity_check_first_run = false;
    }

    // The values may be empty where they do not matter: DescriptorErrorTexts passes none because
    // it never executes its graph.
    VarNode* input(const dnn::TensorShape& shape, const std::vector<float>& vals) {
        auto host = std::make_shared<HostTensor>(host_f32(shape, vals));
        // The fixture holds its own reference, so the host tensor stays alive across compile and
        // repeated executions.
        hosts.push_back(host);
        return HostToDeviceCopy::make(*graph, host);
    }

    // Dense host copies of the vars after one execution.
    std::vector<HostTensor> run(const VarNodeArray& vars, int times = 1) {
        // Sized before the callbacks are made: they hold a reference to this vector and write by
        // index, so it must neither be resized nor leave scope before the sync below.
        std::vector<HostTensor> out(vars.size());
        ComputingGraph::OutputSpec spec;
        for (size_t i = 0; i < vars.size(); ++i)
            spec.push_back({vars[i], [&out, i](DeviceTensor& t) { out[i].copy_from(t); }});
        // Compiled once and executed several times, so state left over from one execution would
        // show in the next. Each execution overwrites out, and the caller sees the values of the
        // last one.
        auto exec = graph->compile(spec);
        for (int i = 0; i < times; ++i)
            exec->execute().wait();
        // callbacks on a node with its own thread queue their host copies
        for (VarNode* v : vars)
            v->comp_node().sync();
        return out;
    }

    // Declared before the graph, so it is constructed first and destroyed after the graph and the
    // host tensors.
    ComparisonElemwiseScope comparisons;
    std::shared_ptr<ComputingGraph> graph;
    std::vector<std::shared_ptr<HostTensor>> hosts;
};

// The graph is a parameter because a constant used in a body has to be made in the body's own
// graph. Callers get that graph from owner_graph() of a body var, not from the fixture.
VarNode* f32_scalar(ComputingGraph& g, float v) {
    return VarHandle::make_scalar(DTypeScalar(dnn::dtype::Float32(), &v), g,
                                  CompNode::default_cpu())
            .node();
}
VarNode* i32_scalar(ComputingGraph& g, int32_t v) {
    return VarHandle::make_scalar(DTypeScalar(dnn::dtype::Int32(), &v), g,
                                  CompNode::default_cpu())
            .node();
}
VarNode* elemwise(Elemwise::Mode mode, const VarNodeArray& inp) {
    Elemwise::Param p;
    p.mode = mode;
    return Elemwise::make(inp, p);
}

// The body runs before its condition is tested, so the number of runs is one more than the number
// of counter values that pass.
TEST_F(LoopTest, CounterBoundRunCountsAndClosedForms) {
    // body value x + counter; n runs give LAST x + n - 1, SUM n x + n(n-1)/2
    // and ALL rows x + i
    struct Case {
        // Picks the form of the condition: the Int32 counter against an Int32 constant, or the
        // counter converted to Float32 against a float constant.
        bool int_bound;
        float t;
        bool leq;
        size_t runs;
    };
    // For counter < 2.5 the values 0, 1 and 2 pass and 3 fails, which makes 4 runs. For counter <=
    // 3 the values 0 to 3 pass, which makes 5. With -1, 0 under LT or -4 nothing passes, and the
    // body still runs once.
    for (const Case& c : {Case{false, 2.5f, false, 4}, Case{false, 3.f, true, 5},
                          Case{false, 3.f, false, 4}, Case{false, -1.f, false, 1},
                          Case{true, 0, false, 1}, Case{true, 3, true, 5},
                          Case{true, -4, true, 1}}) {
        SCOPED_TRACE(testing::Message() << c.t << " leq=" << c.leq << " int=" << c.int_bound);
        // Gives the case its own graph, so that loops from earlier cases are not part of it.
        SetUp();
        VarNode* x = input({3}, {1.f, 2.f, 3.f});
        Loop* loop_opr = nullptr;
        auto outs = Loop::make([&](Loop::Desc& d) {
            VarNode* xi = d.add_input(x);
            VarNode* cnt = d.get_counter_var();
            ComputingGraph& sub = *cnt->owner_graph();
            // Used twice: in the body value, because x is Float32, and as the left side of the
            // float form of the condition.
            VarNode* cf = TypeCvt::make(cnt, dnn::dtype::Float32());
            VarNode* val = elemwise(Elemwise::Mode::ADD, {xi, cf});
            // One var may be recorded in several modes. The three calls differ in mode and so give
            // three separate outputs, in call order.
            d.add_output(val, Mode::LAST);
            d.add_output(val, Mode::ALL);
            d.add_output(val, Mode::SUM);
            auto mode = c.leq ? Elemwise::Mode::LEQ : Elemwise::Mode::LT;
            if (c.int_bound)
                d.set_loop_condition(elemwise(mode, {cnt, i32_scalar(sub, int32_t(c.t))}));
            else
                d.set_loop_condition(elemwise(mode, {cf, f32_scalar(sub, c.t)}));
        });
        ASSERT_EQ(3u, outs.size());
        loop_opr = &outs[0]->owner_opr()->cast_final_safe<Loop>();
        // Holds because the condition compares the counter with a constant, so the count follows
        // without executing the body.
        EXPECT_TRUE(loop_opr->has_static_loop_count());
        // ALL knows its shape before running
        EXPECT_TRUE(outs[1]->shape().eq_shape(dnn::TensorShape{c.runs, 3}))
                << outs[1]->shape().to_string();
        // The counter output is fetched along with the three declared ones. It is not part of outs
        // and comes from the Loop operator itself.
        auto vals = run({outs[0], outs[1], outs[2], loop_opr->counter_output()});
        float n = float(c.runs);
        for (int k = 0; k < 3; ++k) {
            float x0 = float(k + 1);
            EXPECT_FLOAT_EQ(x0 + n - 1, vals[0].ptr<float>()[k]);
            // With 4 runs and x0 = 1 the body values are 1, 2, 3, 4: LAST is 1 + 4 - 1 = 4 and SUM
            // is 4 * 1 + 4 * 3 / 2 = 10.
            EXPECT_FLOAT_EQ(n * x0 + n * (n - 1) / 2, vals[2].ptr<float>()[k]);
            for (size_t i = 0; i < c.runs; ++i)
                EXPECT_FLOAT_EQ(x0 + float(i), vals[1].ptr<float>()[i * 3 + k]);
        }
        EXPECT_TRUE(vals[1].shape().eq_shape(dnn::TensorShape{c.runs, 3}));
        // The counter starts at 0, so its value in the last run is one less than the number of
        // runs.
        EXPECT_EQ(int32_t(c.runs) - 1, vals[3].ptr<int32_t>()[0]);
        // the condition is read from its inferred value, never copied
        GetCondOpr* gc = loop_opr->desc().cond_manager().get_cond_opr();
        ASSERT_TRUE(gc);
        EXPECT_TRUE(gc->static_value());
        EXPECT_EQ(0u, gc->nr_device_copy());
    }
}

TEST_F(LoopTest, StateWithDynamicConditionAndGrowingAll) {
    // s doubles until it reaches 100: 3, 6, ..., 96 are the six states; the
    // ALL output grows past its first five rows
    VarNode* x = input({1}, {3.f});
    auto outs = Loop::make([&](Loop::Desc& d) {
        // The second argument declares the input as a state: it starts from x, and a value has to
        // be assigned to it for the next run.
        VarNode* s = d.add_input(x, true);
        VarNode* two = f32_scalar(*s->owner_graph(), 2.f);
        VarNode* next = elemwise(Elemwise::Mode::MUL, {s, two});
        // The assigned value becomes visible in the next run. Outputs of s in this run still
        // record the value before doubling, whatever the order of these calls.
        d.assign(s, next);
        d.add_output(s, Mode::ALL);
        d.add_output(s, Mode::SUM);
        d.add_output(next, Mode::LAST);
        // The test is on next, not on s. At s = 48, next is 96 and the loop goes on; at s = 96,
        // next is 192 and it stops, so 96 is the last state recorded.
        d.set_loop_condition(
                elemwise(Elemwise::Mode::LT, {next, f32_scalar(*s->owner_graph(), 100.f)}));
    });
    auto& loop = outs[0]->owner_opr()->cast_final_safe<Loop>();
    // The condition depends on the state rather than on the counter alone, so the number of runs
    // is known only by running.
    EXPECT_FALSE(loop.has_static_loop_count());
    // twice: the state restarts from the outer value at every execution
    auto vals = run({outs[0], outs[1], outs[2]}, 2);
    std::vector<float> want{3, 6, 12, 24, 48, 96};
    EXPECT_EQ(want, values_f32(vals[0]));
    // 3 + 6 + 12 + 24 + 48 + 96 = 189, and LAST of next is 2 * 96 = 192. A state carried over from
    // the first execution would change both.
    EXPECT_FLOAT_EQ(189.f, vals[1].ptr<float>()[0]);
    EXPECT_FLOAT_EQ(192.f, vals[2].ptr<float>()[0]);
    // a computed condition comes to the host once per run
    GetCondOpr* gc = loop.desc().cond_manager().get_cond_opr();
    EXPECT_FALSE(gc->static_value());
    // Six runs in each of two executions give 12 copies.
    EXPECT_EQ(12u, gc->nr_device_copy());
    // Index 0 is the first add_output call, the ALL output of s. The cast gives null for another
    // recorder type, and the ASSERT stops the test before the pointer is used.
    auto* rec = dynamic_cast<AllValuesRecorder*>(loop.desc().output_specs()[0]->recorder.get());
    ASSERT_TRUE(rec);
    // Room for five rows does not hold the sixth, so the buffer has grown to ten. The capacity is
    // larger than the six rows the output shows.
    EXPECT_EQ(10u, rec->capacity());
}

// Elemwise MUL fails once after `countdown` more calls while the scope lives.
class FailingMulScope {
public:
    // Wraps the registered Elemwise creator. The first register_creator call hands back the
    // current creator and leaves null in its place; the second installs one that builds the old
    // operator and puts it inside Opr. Operators made before this point are not wrapped, so the
    // scope must exist before the graph's operators are made.
    explicit FailingMulScope(int countdown) {
        s_countdown = countdown;
        m_prev = dnn::register_creator(dnn::OprKind::Elemwise, nullptr);
        // A local copy for the lambda to capture by value, so the installed creator does not refer
        // to this scope object.
        dnn::OperatorCreator inner = m_prev;
        dnn::register_creator(dnn::OprKind::Elemwise,
                              [inner](dnn::Handle* h) -> std::unique_ptr<dnn::OperatorBase> {
                                  return std::make_unique<Opr>(h, inner(h));
                              });
    }
    // Puts the old creator back. Operators already made under the scope stay wrapped. Scopes must
    // end in reverse order of their creation, or an older creator would be restored over a newer
    // one.
    ~FailingMulScope() { dnn::register_creator(dnn::OprKind::Elemwise, m_prev); }
    // Not copyable, since a second destructor would register the saved creator again at another
    // time.
    FailingMulScope(const FailingMulScope&) = delete;
    FailingMulScope& operator=(const FailingMulScope&) = delete;

private:
    // Stands in front of the real Elemwise operator and forwards to it, apart from the one call
    // that is to fail.
    class Opr final : public dnn::Elemwise {
    public:
        // Takes ownership from the base pointer. The downcast is unchecked and relies on a creator
        // registered for the Elemwise kind making a dnn::Elemwise.
        Opr(dnn::Handle* h, std::unique_ptr<dnn::OperatorBase> inner)
                : dnn::Elemwise(h), m_inner(static_cast<dnn::Elemwise*>(inner.release())) {}
        void exec(const dnn::TensorNDArray& src, const dnn::TensorRef& dst) override {
            // Only MUL calls reach the decrement. With a countdown of 2 the first call sees 2 and
            // leaves 1, the second sees 1 and leaves 0, the third sees 0, leaves -1 and throws.
            // From then on the value is negative, the middle test is false, and later calls pass,
            // which lets the next execution succeed.
            if (param().mode == Mode::MUL && s_countdown >= 0 && !s_countdown--)
                engine_throw("injected MUL failure");
            // Callers set the parameters on the wrapper, so they are copied to the inner operator
            // before each call.
            m_inner->param() = param();
            m_inner->exec(src, dst);
        }

    private:
        std::unique_ptr<dnn::Elemwise> m_inner;
    };

    // Static, so that the operators made under a scope count down together however many of them
    // the graph creates. A negative value means no failure is pending.
    static inline int s_countdown = -1;
    dnn::OperatorCreator m_prev;
};

TEST_F(LoopTest, ExecutionAfterAFailedOneStartsFromTheOuterValue) {
    // s doubles three times; the first execution fails in its third run,
    // after s was assigned twice
    VarNode* x = input({1}, {3.f});
    VarNodeArray outs;
    // Lets two MUL calls pass and fails the third. Made before the loop, so that the body's
    // operators come from the wrapping creator.
    FailingMulScope failing(2);
    outs = Loop::make([&](Loop::Desc& d) {
        VarNode* s = d.add_input(x, true);
        VarNode* next = elemwise(Elemwise::Mode::MUL, {s, f32_scalar(*s->owner_graph(), 2.f)});
        d.assign(s, next);
        d.add_output(s, Mode::ALL);
        // Counter values 0, 1 and 2 pass, which gives four runs with s = 3, 6, 12, 24.
        d.set_loop_condition(elemwise(Elemwise::Mode::LT,
                                      {d.get_counter_var(), i32_scalar(*s->owner_graph(), 3)}));
    });
    HostTensor got;
    // Compiled here rather than through run(), because the failing and the succeeding execution
    // must use the same compiled graph.
    auto exec = graph->compile({{outs[0], [&](DeviceTensor& t) { got.copy_from(t); }}});
    EXPECT_EQ("injected MUL failure", error_of([&] { exec->execute().wait(); }));
    exec->execute().wait();
    // At the failure s held 12. Had the second execution gone on from there, the first row would
    // be 12 instead of 3.
    EXPECT_EQ((std::vector<float>{3.f, 6.f, 12.f, 24.f}), values_f32(got));
}

// T selects the dtype of the constant, so literals must have the exact type: int32_t(3) to match
// the Int32 counter, 2.f to match Float32 data.
template <typename T>
VarNode* scalar_on(ComputingGraph& g, T v, CompNode cn) {
    return VarHandle::make_scalar(DTypeScalar(dnn::ctype_to_dtype<T>(), &v), g, cn).node();
}

struct FailCase {
    const char* node;
    Mode mode;
    int fail_at;  // the MUL call that fails: 0 in the first body run
    std::vector<float> want;  // twice the loop's output for x = 3
};

// A failing body: the caller gets the body's error, nothing that reads the
// loop's never computed outputs runs (so the log holds that one error and no
// consequence of it), and the next execution computes.
TEST(LoopFailureTest, FailedBodyRaisesItsErrorAloneAndTheNextRunComputes) {
    init_engine();
    ComparisonElemwiseScope comparisons;
    // s = x, then s *= 2 while the counter is below 3: 3, 6, 12, 24
    const FailCase cases[] = {
            {"cpu:default", Mode::LAST, 0, {48}},
            {"cpu:default", Mode::LAST, 2, {48}},
            {"cpu:default", Mode::ALL, 0, {6, 12, 24, 48}},
            {"cpu:default", Mode::SUM, 2, {90}},
            {"cpu0", Mode::LAST, 0, {48}},
            {"cpu0", Mode::ALL, 2, {6, 12, 24, 48}},
    };
    // Without a failure the four states are 3, 6, 12, 24. LAST gives 24, SUM gives 45, and the
    // reader y doubles them to 48 and 90. A fail_at of 0 stops the loop before a state was ever
    // computed; 2 stops it after two assignments.
    for (const FailCase& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " output mode " + std::to_string(int(c.mode)) +
                     " failing call " + std::to_string(c.fail_at));
        CompNode cn = CompNode::load(c.node);
        // Declared inside the case so that each one starts with its own countdown, and the
        // original creator is back before the next case. Declared before the graph, it also
        // outlives it.
        FailingMulScope failing(c.fail_at);  // its MUL operators are made with the graph
        auto graph = ComputingGraph::make();  // with the first run's sanity check
        auto host = std::make_shared<HostTensor>(host_f32({1}, {3.f}));
        VarNode* x = HostToDeviceCopy::make(*graph, host, {}, OprPlacementConfig().comp_node(cn));
        VarNodeArray outs = Loop::make([&](Loop::Desc& d) {
            VarNode* s = d.add_input(x, true);
            ComputingGraph& sub = *s->owner_graph();
            // The constant is made on cn like the input, because the operators of a body must
            // share one comp node.
            d.assign(s, elemwise(Elemwise::Mode::MUL, {s, scalar_on(sub, 2.f, cn)}));
            d.add_output(s, c.mode);
            d.set_loop_condition(elemwise(Elemwise::Mode::LT,
                                          {d.get_counter_var(), scalar_on(sub, int32_t(3), cn)}));
        });
        // a reader of the loop's output and a callback on the reader
        VarNode* y = elemwise(Elemwise::Mode::ADD, {outs[0], outs[0]});
        HostTensor got;
        // Counts over both executions: it must still be 0 after the failed one and be 1 after the
        // second, so one skipped and one delivered callback are told apart.
        size_t nr_calls = 0;
        auto exec = graph->compile({{y, [&](DeviceTensor& t) {
                                         ++nr_calls;
                                         got.copy_from(t);
                                     }}});
        // The previous level is kept and put back after the capture has stopped, so the next case
        // starts from the same setting.
        int old = set_log_level(3);
        platform::log_capture_start();
        std::string err = error_of([&] { exec->execute().wait(); }, 3);
        // Stopped right after the failing execution, so records of the second execution do not
        // enter the count.
        std::vector<platform::LogRecord> lines = platform::log_capture_stop();
        set_log_level(old);
        EXPECT_EQ("injected MUL failure", err);
        size_t nr_thrown = 0;
        for (const auto& l : lines)
            if (l.text.find("exception thrown") != std::string::npos) {
                // Other log lines are ignored. A reader that ran on an output that was never
                // computed and threw in turn would raise the count above one and also fail the
                // text comparison.
                ++nr_thrown;
                EXPECT_EQ("exception thrown: injected MUL failure\n", l.text);
            }
        EXPECT_EQ(1u, nr_thrown);
        EXPECT_EQ(0u, nr_calls);

        exec->execute().wait();
        // On a node with its own thread the callback's copy is only queued when the wait returns,
        // so got must not be read before this.
        cn.sync();
        EXPECT_EQ(1u, nr_calls);
        EXPECT_EQ(c.want, values_f32(got));
    }
}

TEST_F(LoopTest, LoopOnAWorkerCompNode) {
    // kernels, the condition's device copy and the recorders' copies run on
    // the node's own thread; the loop waits for them between runs
    CompNode cn = CompNode::load("cpu2");
    // Like the fixture's input(), but places the device side on cn.
    auto make_in = [&](const dnn::TensorShape& shp, const std::vector<float>& v) {
        auto host = std::make_shared<HostTensor>(host_f32(shp, v));
        hosts.push_back(host);
        return HostToDeviceCopy::make(*graph, host, {}, OprPlacementConfig().comp_node(cn));
    };
    // Constants of the body go to cn as well; one left on the default node would put two comp
    // nodes into the body.
    auto scalar = [cn](ComputingGraph& g, float v) {
        return VarHandle::make_scalar(DTypeScalar(dnn::dtype::Float32(), &v), g, cn).node();
    };
    VarNode* s0 = make_in({1}, {1.f});
    VarNode* x = make_in({3}, {1.f, 2.f, 3.f});
    auto outs = Loop::make([&](Loop::Desc& d) {
        VarNode* s = d.add_input(s0, true);
        VarNode* xi = d.add_input(x);
        ComputingGraph& sub = *s->owner_graph();
        VarNode* next = elemwise(Elemwise::Mode::MUL, {s, scalar(sub, 2.f)});
        d.assign(s, next);
        // Uses s before its assignment takes effect, so row i is x times 2 to the power i.
        d.add_output(elemwise(Elemwise::Mode::MUL, {xi, s}), Mode::ALL);
        d.add_output(next, Mode::SUM);
        // the state itself, which the next run's kernels write over
        d.add_output(s, Mode::ALL);
        d.add_output(s, Mode::SUM);
        // At s = 16, next is 32 and the loop goes on; at s = 32, next is 64 and it stops.
        d.set_loop_condition(elemwise(Elemwise::Mode::LT, {next, scalar(sub, 50.f)}));
    });
    // The loop's outputs are placed on the node of its inputs.
    EXPECT_EQ(cn, outs[0]->comp_node());
    // s = 1, 2, ..., 32: six runs
    auto vals = run({outs[0], outs[1], outs[2], outs[3]}, 3);
    // If the recorder read s after the next run had written it, the rows would be shifted towards
    // later states. Rows starting at 1 show that the copy is finished in time.
    EXPECT_EQ((std::vector<float>{1, 2, 4, 8, 16, 32}), values_f32(vals[2]));
    EXPECT_FLOAT_EQ(63.f, vals[3].ptr<float>()[0]);
    std::vector<float> want;
    // Outer loop over rows, inner loop over columns, matching the row-major layout of the ALL
    // output.
    for (float p = 1; p <= 32; p *= 2)
        for (float v : {1.f, 2.f, 3.f})
            want.push_back(v * p);
    EXPECT_EQ(want, values_f32(vals[0]));
    // 2 + 4 + 8 + 16 + 32 + 64 = 126, the sum of next and thus twice the sum of s.
    EXPECT_FLOAT_EQ(126.f, vals[1].ptr<float>()[0]);

    // a condition that is no scalar
    SetUp();
    VarNode* v = input({2}, {1.f, 1.f});
    // Building the loop succeeds with a condition of two elements; the check is made at execution,
    // which is why only run() is inside error_of.
    auto bad = Loop::make([&](Loop::Desc& d) {
        VarNode* vi = d.add_input(v);
        d.add_output(vi, Mode::LAST);
        d.set_loop_condition(elemwise(Elemwise::Mode::MUL, {vi, vi}));
    });
    EXPECT_TRUE(is_assertion(error_of([&] { run({bad[0]}); }), "cond.layout.is_scalar()"));
}

TEST_F(LoopTest, BodyRunsOnceWhenConditionStartsFalseAndFloatThreshold) {
    // condition v * (2 - counter): |value| > 1e-5 continues
    struct Case {
        float v;
        size_t runs;
    };
    // For 2e-5 the condition is 4e-5 at counter 0, 2e-5 at counter 1 and 0 at counter 2, which
    // gives 3 runs. For 1e-6 the first value is 2e-6, already below the threshold, so one run
    // remains.
    for (const Case& c : {Case{2e-5f, 3}, Case{1e-6f, 1}, Case{0.f, 1}}) {
        SCOPED_TRACE(c.v);
        SetUp();
        VarNode* v = input({1}, {c.v});
        auto outs = Loop::make([&](Loop::Desc& d) {
            VarNode* vi = d.add_input(v);
            VarNode* cf = TypeCvt::make(d.get_counter_var(), dnn::dtype::Float32());
            VarNode* two = f32_scalar(*vi->owner_graph(), 2.f);
            // The last counter value is recorded as a stand-alone measure of the run count: runs -
            // 1.
            d.add_output(cf, Mode::LAST);
            // The condition is a plain Float32 value and no comparison, so the loop itself decides
            // what counts as true.
            d.set_loop_condition(
                    elemwise(Elemwise::Mode::MUL, {vi, elemwise(Elemwise::Mode::SUB, {two, cf})}));
        });
        auto vals = run({outs[0]});
        EXPECT_FLOAT_EQ(float(c.runs - 1), vals[0].ptr<float>()[0]);
    }
}

TEST_F(LoopTest, NestedLoops) {
    // inner: SUM over j < 2 of (x + i) = 2x + 2i; outer: SUM over i < 3 of
    // that = 6x + 6
    VarNode* x = input({2}, {1.f, 5.f});
    auto outs = Loop::make([&](Loop::Desc& outer) {
        VarNode* xi = outer.add_input(x);
        VarNode* cnt = outer.get_counter_var();
        ComputingGraph& sub = *cnt->owner_graph();
        VarNode* y = elemwise(Elemwise::Mode::ADD, {xi, TypeCvt::make(cnt, dnn::dtype::Float32())});
        auto inner = Loop::make([&](Loop::Desc& d) {
            // An input of the inner loop is a var of the outer body, so y, not x, is what can be
            // passed in here.
            VarNode* yi = d.add_input(y);
            VarNode* c2 = d.get_counter_var();
            d.add_output(yi, Mode::SUM);
            // The constant belongs to the inner body's graph, hence c2's owner and not sub.
            // Counter 0 passes and 1 fails: two runs.
            d.set_loop_condition(elemwise(Elemwise::Mode::LT, {c2, i32_scalar(*c2->owner_graph(), 1)}));
        });
        // The inner loop's output is an ordinary var of the outer body and can be recorded like
        // any other.
        outer.add_output(inner[0], Mode::SUM);
        outer.set_loop_condition(elemwise(Elemwise::Mode::LT, {cnt, i32_scalar(sub, 2)}));
    });
    auto vals = run({outs[0]}, 2);
    // For x = 1 the result is 6 + 6 = 12 and for x = 5 it is 30 + 6 = 36. The second execution has
    // to clear both the inner and the outer sum to get there.
    EXPECT_EQ((std::vector<float>{12.f, 36.f}), values_f32(vals[0]));
}

TEST_F(LoopTest, NestedLoopsWithStatesAndAnInnerCountFromTheOuterCounter) {
    VarNode* x = input({1}, {1.f});
    // inner j < i (the outer counter, static per inner execution): SUM of x
    // over j is (i + 1) x, the last inner counter row is 0..i
    auto tri = Loop::make([&](Loop::Desc& outer) {
        VarNode* xi = outer.add_input(x);
        VarNode* oc = outer.get_counter_var();
        auto inner = Loop::make([&](Loop::Desc& d) {
            // The outer counter enters the inner loop as a plain input and serves as the bound
            // there. It is constant during one inner execution and changes between them.
            VarNode* t = d.add_input(oc);
            d.add_output(d.add_input(xi), Mode::SUM);
            d.add_output(TypeCvt::make(d.get_counter_var(), dnn::dtype::Float32()), Mode::ALL);
            // For i = 0 the test 0 < 0 fails at once and leaves one run; in general there are i +
            // 1 runs, so the inner ALL output changes its row count from one outer run to the
            // next.
            d.set_loop_condition(elemwise(Elemwise::Mode::LT, {d.get_counter_var(), t}));
        });
        outer.add_output(inner[0], Mode::SUM);
        // Records a value whose shape differs per outer run; what remains is the shape of the last
        // run, four rows.
        outer.add_output(inner[1], Mode::LAST);
        outer.set_loop_condition(elemwise(Elemwise::Mode::LT, {oc, i32_scalar(*oc->owner_graph(), 3)}));
    });
    // an outer state carried through an inner one: acc *= 4 per outer run
    auto states = Loop::make([&](Loop::Desc& outer) {
        VarNode* acc = outer.add_input(x, true);
        VarNode* oc = outer.get_counter_var();
        auto inner = Loop::make([&](Loop::Desc& d) {
            // The inner state starts from the current outer state each time the inner loop
            // executes, not from where the previous inner execution ended.
            VarNode* s = d.add_input(acc, true);
            VarNode* nx = elemwise(Elemwise::Mode::ADD, {s, s});
            d.assign(s, nx);
            d.add_output(nx, Mode::LAST);
            // Two inner runs, each doubling s, give the factor 4.
            d.set_loop_condition(elemwise(Elemwise::Mode::LT,
                                          {d.get_counter_var(), i32_scalar(*s->owner_graph(), 1)}));
        });
        // Closes the chain: the inner loop's last value becomes acc for the next outer run.
        outer.assign(acc, inner[0]);
        outer.add_output(acc, Mode::ALL);
        outer.set_loop_condition(elemwise(Elemwise::Mode::LT, {oc, i32_scalar(*oc->owner_graph(), 2)}));
    });
    auto vals = run({tri[0], tri[1], states[0]}, 2);
    // The outer counter runs through 0 to 3, so the inner sums are 1, 2, 3, 4 and their total is
    // 10. The rows of acc are 1, 4, 16, recorded before each assignment.
    EXPECT_EQ((std::vector<float>{10.f}), values_f32(vals[0]));
    EXPECT_EQ((std::vector<float>{0.f, 1.f, 2.f, 3.f}), values_f32(vals[1]));
    EXPECT_EQ((std::vector<float>{1.f, 4.f, 16.f}), values_f32(vals[2]));
}

TEST_F(LoopTest, StatesUnderTheOwnerGraphsDefaultOptions) {
    // bodies take the owner graph's variable check setting
    graph = ComputingGraph::make();
    VarNode* x = input({2}, {1.f, 2.f});
    auto outs = Loop::make([&](Loop::Desc& d) {
        VarNode* s = d.add_input(x, true);
        // x enters twice: as the state s, which changes, and as a plain input, which keeps the
        // outer value. The state for x = 1 is therefore 1, 2, 3.
        d.assign(s, elemwise(Elemwise::Mode::ADD, {s, d.add_input(x)}));
        d.add_output(s, Mode::SUM);
        d.add_output(d.add_input(x), Mode::LAST);
        d.add_output(d.get_counter_var(), Mode::LAST);
        d.set_loop_condition(elemwise(Elemwise::Mode::LT,
                                      {d.get_counter_var(), i32_scalar(*s->owner_graph(), 2)}));
    });
    // Guards the purpose of the test: if the default were off, the executions below would not
    // exercise the check at all.
    EXPECT_TRUE(graph->options().var_sanity_check_first_run);
    auto vals = run({outs[0], outs[1], outs[2]}, 2);
    // 1 + 2 + 3 = 6 and 2 + 4 + 6 = 12 over three runs; the counter ends at 2.
    EXPECT_EQ((std::vector<float>{6.f, 12.f}), values_f32(vals[0]));
    EXPECT_EQ((std::vector<float>{1.f, 2.f}), values_f32(vals[1]));
    EXPECT_EQ(2, vals[2].ptr<int32_t>()[0]);
}

TEST_F(LoopTest, SharedOutputsAndNames) {
    VarNode* x = input({2}, {1.f, 2.f});
    // 9 is not a valid index here, so a call that failed to return its own index would be noticed.
    size_t i_all0 = 9, i_all1 = 9, i_last = 9, i_sum = 9;
    VarNode* body_var = nullptr;
    auto outs = Loop::make([&](Loop::Desc& d) {
        VarNode* a = d.add_input(x);
        // Adding the same outer var again as a plain input gives the same body var. States are not
        // merged, since each one has its own assignment.
        EXPECT_EQ(a, d.add_input(x));
        VarNode* s0 = d.add_input(x, true);
        VarNode* s1 = d.add_input(x, true);
        EXPECT_NE(s0, s1);
        // assign returns the descriptor and can be chained. Assigning a state to itself satisfies
        // the rule that a declared state must be assigned and keeps its value.
        d.assign(s0, s0).assign(s1, s1);
        body_var = elemwise(Elemwise::Mode::ADD, {a, s0});
        body_var->name("v");
        i_all0 = d.add_output(body_var, Mode::ALL);
        i_all1 = d.add_output(body_var, Mode::ALL);
        i_last = d.add_output(body_var, Mode::LAST);
        i_sum = d.add_output(elemwise(Elemwise::Mode::ADD, {body_var, s1}), Mode::SUM);
        // Already false at counter 0, so there is a single run and ALL has one row.
        d.set_loop_condition(elemwise(Elemwise::Mode::LT,
                                      {d.get_counter_var(), i32_scalar(*a->owner_graph(), 0)}));
    });
    ASSERT_EQ(4u, outs.size());
    // Indices count the calls, not the distinct outputs: the second ALL call gets index 1 although
    // outs[1] is the same var as outs[0].
    EXPECT_EQ((std::vector<size_t>{0, 1, 2, 3}), (std::vector<size_t>{i_all0, i_all1, i_last, i_sum}));
    EXPECT_EQ(outs[0], outs[1]);
    EXPECT_NE(outs[0], outs[2]);
    // Only the tail is compared, because the name begins with a part that this test does not fix.
    auto ends_with = [](const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    EXPECT_TRUE(ends_with(outs[0]->cname(), "all:v")) << outs[0]->cname();
    EXPECT_TRUE(ends_with(outs[2]->cname(), "last:v")) << outs[2]->cname();
    // Loop outputs: three distinct specs and the counter
    EXPECT_EQ(4u, outs[0]->owner_opr()->output().size());
    auto vals = run({outs[0], outs[2], outs[3]});
    EXPECT_EQ((std::vector<float>{2.f, 4.f}), values_f32(vals[0]));
    EXPECT_EQ((std::vector<float>{2.f, 4.f}), values_f32(vals[1]));
    // The summed value is a + s0 + s1, which is 3 x in the single run.
    EXPECT_EQ((std::vector<float>{3.f, 6.f}), values_f32(vals[2]));
}

TEST_F(LoopTest, DescriptorErrorTexts) {
    // The two shapes have the same number of elements, so the shape case can fail only on the
    // shape itself and not on the size.
    VarNode* x = input({2, 3}, {});
    VarNode* x32 = input({3, 2}, {});
    // A second graph, needed for an input that does not belong to the graph of the first one.
    auto other = ComputingGraph::make();
    auto other_host = std::make_shared<HostTensor>(host_f32({1}, {}));
    VarNode* foreign = HostToDeviceCopy::make(*other, other_host);
    auto cond_of = [](Loop::Desc& d) {
        VarNode* c = d.get_counter_var();
        d.set_loop_condition(elemwise(Elemwise::Mode::LT, {c, i32_scalar(*c->owner_graph(), 1)}));
    };
    // The makers capture local vars by reference and are called before the test function ends.
    // Several expected texts stop where the description of a particular var would follow.
    struct Case {
        const char* what;
        std::function<void(Loop::Desc&)> maker;
        std::string want;  // prefix of the engine error
    };
    std::vector<Case> cases{
            {"assign to a plain input",
             [&](Loop::Desc& d) {
                 VarNode* a = d.add_input(x);
                 d.assign(a, a);
             },
             "assign dest must be InputMaker declared as has_assign; got "},
            {"second assign",
             [&](Loop::Desc& d) {
                 VarNode* s = d.add_input(x, true);
                 d.assign(s, s);
                 d.assign(s, s);
             },
             "a single var should only be assigned once; found multiple assigns to "},
            {"dtype",
             [&](Loop::Desc& d) {
                 VarNode* s = d.add_input(x, true);
                 d.assign(s, TypeCvt::make(s, dnn::dtype::Int32()));
             },
             "assignment dtype mismatch: dest is Float32, value is Int32"},
            {"shape",
             [&](Loop::Desc& d) {
                 VarNode* s = d.add_input(x, true);
                 d.assign(s, d.add_input(x32));
             },
             "assignment shape mismatch: "},
            {"outside",
             [&](Loop::Desc& d) {
                 VarNode* s = d.add_input(x, true);
                 d.assign(s, x);
             },
             "assign dest and val must be in sub graph"},
            {"unreachable unassigned state",
             [&](Loop::Desc& d) {
                 // The state is not used by the output or the condition, and this case gets
                 // another error than the reachable state in the assertion table below.
                 d.add_input(x, true);
                 d.add_output(d.add_input(x), Mode::LAST);
                 cond_of(d);
             },
             "{id:"},
            {"no output",
             [&](Loop::Desc& d) {
                 // A condition is set here so that the missing output is reported rather than the
                 // missing condition.
                 VarNode* a = d.add_input(x);
                 d.set_loop_condition(elemwise(Elemwise::Mode::LT, {a, a}));
             },
             "add_output not called on loop desc"},
            {"no condition",
             [&](Loop::Desc& d) { d.add_output(d.add_input(x), Mode::LAST); },
             "loop condition not set"},
            {"condition outside",
             [&](Loop::Desc& d) {
                 // The input comes first so that the body graph exists; x itself remains a var of
                 // the outer graph.
                 d.add_input(x);
                 d.set_loop_condition(x);
             },
             "loop condition must be in the sub graph"},
            {"output outside",
             [&](Loop::Desc& d) {
                 d.add_input(x);
                 d.add_output(x, Mode::SUM);
             },
             "output var must be in sub graph"},
            {"graphs",
             [&](Loop::Desc& d) {
                 // The first input fixes the outer graph that later inputs are compared with.
                 d.add_input(x);
                 d.add_input(foreign);
             },
             "inputs belong to different graphs"},
            {"counter first",
             [&](Loop::Desc& d) { d.get_counter_var(); },
             "could only get counter var when there is at least one input"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share the fixture's graph and its vars, so a failed make must leave them
        // usable for the next case.
        std::string err = error_of([&] { Loop::make(c.maker); });
        // Position 0 means that the message starts with the expected text; a match further inside
        // does not count.
        EXPECT_EQ(0u, err.find(c.want)) << err;
    }
    // the declared-but-unassigned text ends with its own words
    std::string err = error_of([&] {
        Loop::make([&](Loop::Desc& d) {
            d.add_input(x, true);
            d.add_output(d.add_input(x), Mode::LAST);
            cond_of(d);
        });
    });
    EXPECT_NE(std::string::npos,
              err.find("is declared to have assign, but has not actually been assigned"));

    // For failures raised by engine assertions. is_assertion is given the text of the failed
    // expression, so renaming something in that expression in the loop code requires a change here
    // too.
    struct AssertCase {
        const char* what;
        std::function<void(Loop::Desc&)> maker;
        const char* expr;
        std::string extra;
    };
    std::vector<AssertCase> asserts{
            {"reachable unassigned state",
             [&](Loop::Desc& d) {
                 // The state is itself the output and thus reachable, so the missing assignment is
                 // found on another path than for an unused state.
                 d.add_output(d.add_input(x, true), Mode::LAST);
                 cond_of(d);
             },
             "m_assignor_var", ""},
            {"mode 3",
             [&](Loop::Desc& d) { d.add_output(d.add_input(x), static_cast<Mode>(3)); },
             "0", "unknown output mode"},
            {"never an input", [&](Loop::Desc&) {}, "!p.owner && g", ""},
            {"no reachable input",
             [&](Loop::Desc& d) {
                 // The input is added but neither output nor condition depends on it, so the
                 // finished Loop ends up without inputs.
                 VarNode* a = d.add_input(x);
                 VarNode* k = f32_scalar(*a->owner_graph(), 1.f);
                 d.add_output(k, Mode::LAST);
                 d.set_loop_condition(elemwise(Elemwise::Mode::LT, {k, k}));
             },
             "!input().empty()", "Loop must have some input vars"},
    };
    for (auto& c : asserts) {
        SCOPED_TRACE(c.what);
        std::string err = error_of([&] { Loop::make(c.maker); });
        EXPECT_TRUE(is_assertion(err, c.expr, c.extra)) << err;
    }
    err = error_of([&] {
        Loop::make([&](Loop::Desc& d) {
            d.add_output(d.add_input(x, true), Mode::LAST);
            cond_of(d);
        });
    });
    // Same body as the first assertion case; this looks for the message that goes with the
    // expression.
    EXPECT_NE(std::string::npos, err.find("assignment value not set for ")) << err;
}

TEST_F(LoopTest, SecondCompNodeInBodyFails) {
    // found when the body is first compiled, which the Loop does as it is
    // inserted
    VarNode* x = input({2}, {1.f, 2.f});
    // Covers run() as well as make, so the test does not depend on which of the two raises the
    // error.
    std::string err = error_of([&] {
        auto outs = Loop::make([&](Loop::Desc& d) {
            VarNode* a = d.add_input(x);
            // Moves the output to cpu1, while the counter and the constant of the condition stay
            // where they were, so the body contains two nodes.
            VarNode* moved = Copy::make(a, OprPlacementConfig().comp_node(CompNode::load("cpu1")));
            d.add_output(moved, Mode::LAST);
            d.set_loop_condition(elemwise(
                    Elemwise::Mode::LT, {d.get_counter_var(), i32_scalar(*a->owner_graph(), 0)}));
        });
        run({outs[0]});
    });
    EXPECT_TRUE(is_assertion(err, "the_comp_node == i->comp_node()", ""))
            << err;
    EXPECT_NE(std::string::npos, err.find("different comp nodes encountered in subgraph of loop"))
            << err;
}

TEST_F(LoopTest, CountsAtTheEndOfTheInt32Counter) {
    // the counter runs through 0..count and is Int32: counter < INT32_MAX
    // ends at INT32_MAX, counter <= INT32_MAX would have to pass it
    struct Case {
        Elemwise::Mode mode;
        bool int_bound;
        // A double represents both 2147483647 and 3e9 exactly. It is converted to int32_t or float
        // only where the constant is made; 3e9 does not fit int32_t and is used with the float
        // form alone.
        double t;
        std::string err;  // empty: the last counter value is INT32_MAX
    };
    // Counter < 2147483647 passes for 2147483647 values, 0 to 2147483646, so the last counter
    // value just fits. With <= one more value passes and the counter would need 2147483648. The
    // bound 3e9 reports the same number, since the count stops there.
    for (const Case& c :
         {Case{Elemwise::Mode::LT, true, 2147483647, ""},
          Case{Elemwise::Mode::LEQ, true, 2147483647,
               "loop count 2147483648 does not fit the Int32 counter"},
          Case{Elemwise::Mode::LT, false, 3e9,
               "loop count 2147483648 does not fit the Int32 counter"}}) {
        SCOPED_TRACE(c.t);
        SetUp();
        VarNode* x = input({2}, {1.f, 2.f});
        VarNodeArray outs;
        std::string err = error_of([&] {
            outs = Loop::make([&](Loop::Desc& d) {
                VarNode* xi = d.add_input(x);
                VarNode* cnt = d.get_counter_var();
                ComputingGraph& sub = *cnt->owner_graph();
                d.add_output(xi, Mode::LAST);
                if (c.int_bound)
                    d.set_loop_condition(elemwise(c.mode, {cnt, i32_scalar(sub, int32_t(c.t))}));
                else
                    d.set_loop_condition(
                            elemwise(c.mode, {TypeCvt::make(cnt, dnn::dtype::Float32()),
                                              f32_scalar(sub, float(c.t))}));
            });
            auto& loop = outs[0]->owner_opr()->cast_final_safe<Loop>();
            // The value is inferred, not computed by running the loop, which would take about two
            // billion runs.
            const DeviceTensor& n =
                    graph->static_infer_manager().infer_value(loop.counter_output());
            EXPECT_EQ(2147483647, n.ptr<int32_t>()[0]);
        });
        // "<no error>" is what error_of returns when nothing was thrown.
        if (c.err.empty())
            EXPECT_EQ("<no error>", err);
        else
            EXPECT_EQ(c.err, err);
    }
    // a condition read at run time could ask for more runs than the
    // counter counts
    SetUp();
    VarNode* x = input({1}, {1.f});
    auto outs = Loop::make([&](Loop::Desc& d) {
        d.add_output(d.add_input(x), Mode::LAST);
        d.set_loop_condition(d.add_input(x));
    });
    // The counter is driven directly instead of executing the graph, so its limits can be reached
    // in a few steps.
    CounterProvider* cp = outs[0]->owner_opr()->cast_final_safe<Loop>().desc().counter_provider();
    // One step below the maximum: the first advance must succeed and the second must fail and
    // leave the value unchanged.
    cp->set_value(2147483646);
    cp->advance();
    EXPECT_EQ(2147483647, cp->value());
    EXPECT_EQ("loop counter 2147483647 can not advance by 1: the counter is Int32",
              error_of([&] { cp->advance(); }));
    EXPECT_EQ(2147483647, cp->value());
    cp->set_delta(-1);
    // Written as a difference because the literal 2147483648 does not fit int. The same check is
    // thus tried at the lower end with a negative step.
    cp->set_value(-2147483647 - 1);
    EXPECT_EQ("loop counter -2147483648 can not advance by -1: the counter is Int32",
              error_of([&] { cp->advance(); }));
}

// A body operator with side effects: a copy of its input flagged impure;
// with rows_from_counter its output has (input value + 1) rows of ones.
class ImpureBodyOpr final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    ImpureBodyOpr(VarNode* inp, bool rows_from_counter)
            : SingleCNOperatorNodeBase(inp->owner_graph(), {}, "impure"),
              m_rows(rows_from_counter) {
        add_input({inp});
        // The output is Float32 in both modes, so plain copying expects a Float32 input, while the
        // row mode reads an Int32 one.
        add_output(Maybe<std::string>())->dtype(dnn::dtype::Float32());
        // The object's own address as key keeps two of these operators from being merged as equal,
        // even with the same input.
        add_dedup_key<PODHash<const void*>>(static_cast<const void*>(this));
    }
    static VarNode* make(VarNode* inp, bool rows_from_counter = false) {
        return insert_and_get_output0(std::make_unique<ImpureBodyOpr>(inp, rows_from_counter));
    }

private:
    void build_node_prop(NodeProp& prop) override {
        SingleCNOperatorNodeBase::build_node_prop(prop);
        // The same bit is read back from the Loop's flags in ImpureBodyOperators.
        prop.add_flag(static_cast<NodeProp::Flag>(0x04));
        // In row mode the input matters only as a number for shape inference, so it is requested
        // as a host value; scn_do_execute does not read it.
        if (m_rows)
            prop.reset_dep_type({input(0)},
                                {static_cast<uint32_t>(NodeProp::DepType::HOST_VALUE)});
    }
    void init_output_static_infer_desc() override {
        using namespace static_infer;
        auto& mgr = owner_graph()->static_infer_manager();
        if (!m_rows) {
            mgr.register_shape_infer(output(0), ShapeInferDesc::make_identity(input(0)));
            return;
        }
        // The shape depends on the input's value, not on its shape: counter 0 gives {1}, 1 gives
        // {2}, 2 gives {3}.
        mgr.register_shape_infer(
                output(0), {SourceType::DEP,
                            {{input(0), DepType::VALUE}},
                            [](dnn::TensorShape& dest, const InferInput& in) {
                                dest = dnn::TensorShape{
                                        size_t(in.val.at(0).value().ptr<int32_t>()[0]) + 1};
                                return true;
                            }});
    }
    void scn_do_execute() override {
        const DeviceTensor& out = output(0)->dev_tensor();
        if (!m_rows) {
            out.copy_from_fixlayout(input(0)->dev_tensor());
            return;
        }
        // Filled on the host and then copied, so the code works for any node the output is placed
        // on.
        HostTensor ones(out.comp_node(), out.shape(), dnn::dtype::Float32());
        for (size_t i = 0; i < out.shape().total_nr_elems(); ++i)
            ones.ptr<float>()[i] = 1.f;
        out.copy_from_fixlayout(ones);
        // ones is destroyed on return, so a copy still queued on the node's thread has to finish
        // first.
        out.comp_node().sync();
    }

    // Fixed at construction. Dependency type, shape inference and execution branch on it and must
    // agree.
    bool m_rows;
};

TEST_F(LoopTest, ImpureBodyOperators) {
    VarNode* x = input({2}, {1.f, 2.f});
    auto cond_of = [](Loop::Desc& d) {
        VarNode* c = d.get_counter_var();
        d.set_loop_condition(elemwise(Elemwise::Mode::LT, {c, i32_scalar(*c->owner_graph(), 2)}));
    };
    // one level: the loop is impure and its saver knows the operator's output
    VarNode* seen = nullptr;
    auto outs = Loop::make([&](Loop::Desc& d) {
        seen = ImpureBodyOpr::make(d.add_input(x));
        d.add_output(seen, Mode::SUM);
        cond_of(d);
    });
    auto& loop = outs[0]->owner_opr()->cast_final_safe<Loop>();
    // The flag of the body operator has to show on the Loop, so that the outer graph treats the
    // whole loop as impure too.
    EXPECT_TRUE(loop.node_prop().flags() & 0x04);
    EXPECT_TRUE(loop.state_saver()->knows(seen));
    // Three runs of an unchanged copy: 3 * 1 and 3 * 2.
    EXPECT_EQ((std::vector<float>{3.f, 6.f}), values_f32(run({outs[0]})[0]));

    // inside a loop that is itself a body operator
    std::string err = error_of([&] {
        Loop::make([&](Loop::Desc& outer) {
            VarNode* xi = outer.add_input(x);
            auto inner = Loop::make([&](Loop::Desc& d) {
                // The operator makes the inner Loop impure, and that Loop is in turn an operator
                // of the outer body, which the outer Loop rejects.
                d.add_output(ImpureBodyOpr::make(d.add_input(xi)), Mode::LAST);
                cond_of(d);
            });
            outer.add_output(inner[0], Mode::LAST);
            cond_of(outer);
        });
    });
    EXPECT_TRUE(is_assertion(err, "!i->same_type<Loop>()",
                             "nested loop with impure nodes currently not supported"))
            << err;

    // ALL of a value whose shape follows the counter
    SetUp();
    x = input({2}, {1.f, 2.f});
    auto all = Loop::make([&](Loop::Desc& d) {
        // The input has to be added before get_counter_var(), which fails without one, and its use
        // as an output makes it reachable.
        d.add_output(d.add_input(x), Mode::LAST);
        VarNode* c = d.get_counter_var();
        d.add_output(ImpureBodyOpr::make(c, true), Mode::ALL);
        d.set_loop_condition(
                elemwise(Elemwise::Mode::LT, {c, i32_scalar(*c->owner_graph(), 2)}));
    });
    // The first run records shape {1}, which fixes the row shape; the second run delivers {2} and
    // fails. Building the loop raises nothing, so make stays outside error_of.
    err = error_of([&] { run({all[1]}); });
    EXPECT_TRUE(is_assertion(err, "elem_shape.eq_shape(m_element_shape)",
                             "shape changed during recording output: expect={1} get={2}"))
            << err;
}

TEST(LoopCountTest, CountLoopIterationsTable) {
    init_engine();
    struct Case {
        dnn::DType dtype;
        double t;
        bool leq;
        // The number of counter values from 0 up that satisfy the condition, not the number of
        // runs, which is one more.
        size_t want;
    };
    // Bound 2.5 with < counts 0, 1, 2, which is 3; negative bounds count nothing. The maxima of
    // Int8 and Uint8 with <= give 128 and 256, so the count must not be kept in the operand's
    // type. 3e9 is cut to 2147483648, while 2147483520, the largest float below that, still gives
    // its exact count.
    for (const Case& c : {Case{dnn::dtype::Float32(), 2.5, false, 3},
                          Case{dnn::dtype::Float32(), 3.0, true, 4},
                          Case{dnn::dtype::Float32(), -1, false, 0},
                          Case{dnn::dtype::Int32(), 0, false, 0},
                          Case{dnn::dtype::Int8(), 127, true, 128},
                          Case{dnn::dtype::Uint8(), 255, true, 256},
                          Case{dnn::dtype::Int16(), -3, true, 0},
                          Case{dnn::dtype::Int32(), 2147483647, true, 2147483648u},
                          Case{dnn::dtype::Float32(), 3e9, false, 2147483648u},
                          Case{dnn::dtype::Float32(), 2147483520.0, true, 2147483521u}}) {
        SCOPED_TRACE(c.dtype.name());
        DeviceTensor t(CompNode::default_cpu(), dnn::TensorShape{1}, c.dtype);
        // Stores the bound in the tensor's own element type, as count_loop_iterations reads it by
        // dtype. The default branch serves the Uint8 row.
        switch (c.dtype.enumv()) {
            case dnn::DTypeEnum::Float32: t.ptr<float>()[0] = float(c.t); break;
            case dnn::DTypeEnum::Int32: t.ptr<int32_t>()[0] = int32_t(c.t); break;
            case dnn::DTypeEnum::Int16: t.ptr<int16_t>()[0] = int16_t(c.t); break;
            case dnn::DTypeEnum::Int8: t.ptr<int8_t>()[0] = int8_t(c.t); break;
            default: t.ptr<uint8_t>()[0] = uint8_t(c.t); break;
        }
        EXPECT_EQ(c.want, Loop::count_loop_iterations(t, c.leq));
    }
    // No element is written, as the dtype is rejected whatever the value is.
    DeviceTensor b(CompNode::default_cpu(), dnn::TensorShape{1}, dnn::dtype::Bool());
    EXPECT_EQ("unhandled dtype: Bool",
              error_of([&] { Loop::count_loop_iterations(b, false); }));
    // Int32 is a supported dtype, so the failure here comes from the two elements alone.
    DeviceTensor two(CompNode::default_cpu(), dnn::TensorShape{2}, dnn::dtype::Int32());
    EXPECT_TRUE(is_assertion(error_of([&] { Loop::count_loop_iterations(two, false); }),
                             "val.shape().is_scalar()",
                             "loop condition is counter < t, but t is not scalar: {2}"));
}

}  // namespace
}  // namespace test
}  // namespace engine
