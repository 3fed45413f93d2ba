// The loop gradient built directly (the engine computes no gradients, so no
// path of this system makes one): backward counters, runs after forward
// runs, the output-gradient checks and the gradient-side operators.
#include <gtest/gtest.h>

#include "graph/var_handle.h"
#include "opr/io.h"
#include "opr/loop_grad.h"
#include "opr/loop_serialization.h"
#include "support/loop_elemwise.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;
using Mode = LoopOutputMode;

// Builds small forward Loops on float inputs, attaches a LoopGrad to them and checks either the
// structure of the backward body or what comes out when both run in one compiled function. The
// fixture installs copy_body before a test builds anything, so that body operators can be rebuilt
// in another graph, and removes it afterwards. Gradients are passed as one var per loop output,
// with null for an output that has none. The structural tests do not execute the graph and leave
// their inputs without values; the tests that run a Loop execute it twice to show that counters
// and saved states start afresh. The last test runs AssignorGrad alone, without a Loop.
OperatorNodeBase* copy_body(const OperatorNodeBase& opr, const VarNodeArray& inputs,
                            const OprPlacementConfig& config, ComputingGraph& graph) {
    // const is dropped for accessors such as mutable_value(); the copier itself assigns nothing to
    // the source operator.
    auto& o = const_cast<OperatorNodeBase&>(opr);
    if (o.same_type<Elemwise>())
        return Elemwise::make(inputs, o.cast_final_safe<Elemwise>().param(), config)->owner_opr();
    // The target type is read back from the source's output var, since that is the type the
    // conversion produced.
    if (o.same_type<TypeCvt>())
        return TypeCvt::make(inputs.at(0), o.output(0)->dtype(), config)->owner_opr();
    // A constant has no input var to take a graph from, so the destination graph is passed in;
    // this is the one branch that uses it.
    if (o.same_type<ImmutableTensor>())
        return ImmutableTensor::make(
                       graph, o.cast_final_safe<ImmutableTensor>().mutable_value().host_value(),
                       config)
                ->owner_opr();
    // ADD_FAILURE marks the test failed but does not leave the function, so a null result still
    // has to be returned. A test whose loop body uses another operator kind needs a branch above.
    ADD_FAILURE() << "no copy of " << o.cname();
    return nullptr;
}

class LoopGradTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The copier is set through a free function and not per graph, so it outlives the test
        // unless TearDown clears it.
        set_body_opr_shallow_copy(&copy_body);
        graph = ComputingGraph::make();
        graph->options().var_sanity_check_first_run = false;
    }
    void TearDown() override { set_body_opr_shallow_copy(nullptr); }

    VarNode* input(const dnn::TensorShape& shape, const std::vector<float>& vals) {
        auto host = std::make_shared<HostTensor>(host_f32(shape, vals));
        // The fixture keeps its own reference to the host tensor, so the values stay alive for as
        // long as a test may execute the graph.
        hosts.push_back(host);
        return HostToDeviceCopy::make(*graph, host);
    }
    // the body runs while counter (as Float32) < bound
    static void run_while_below(Loop::Desc& d, VarNode* counter, float bound) {
        Elemwise::Param p;
        p.mode = Elemwise::Mode::LT;
        // The bound is created in the counter's own graph because the counter lives in the loop
        // body, and the inputs of one operator must belong to the same graph. The counter must
        // already be converted to Float32 to match the bound.
        d.set_loop_condition(Elemwise::make(
                {counter, VarHandle::make_scalar(DTypeScalar(dnn::dtype::Float32(), &bound),
                                                 *counter->owner_graph(), CompNode::default_cpu())
                                  .node()},
                p));
    }
    // LAST and SUM of x * counter over counter < 2.5: four runs
    Loop& make_loop(VarNode* x) {
        auto outs = Loop::make([&](Loop::Desc& d) {
            VarNode* xi = d.add_input(x);
            // The converted counter serves twice: as a factor of the Float32 product and as the
            // left side of the stop condition.
            VarNode* cf = TypeCvt::make(d.get_counter_var(), dnn::dtype::Float32());
            Elemwise::Param p;
            p.mode = Elemwise::Mode::MUL;
            VarNode* v = Elemwise::make({xi, cf}, p);
            d.add_output(v, Mode::LAST);
            d.add_output(v, Mode::SUM);
            // The condition decides whether another run follows, so the run that makes it false
            // still counts. Counters 0, 1 and 2 are below 2.5 and counter 3 is not, which gives
            // four runs, with LAST = 3x and SUM = (0 + 1 + 2 + 3)x = 6x.
            run_while_below(d, cf, 2.5f);
        });
        return outs[0]->owner_opr()->cast_final_safe<Loop>();
    }

    ComparisonElemwiseScope comparisons;
    std::shared_ptr<ComputingGraph> graph;
    std::vector<std::shared_ptr<HostTensor>> hosts;
};

TEST_F(LoopGradTest, RunsAfterEachForwardRunWithReversedCounters) {
    VarNode* x = input({3}, {1.f, 2.f, 3.f});
    VarNode* g = input({3}, {1.f, 1.f, 1.f});
    Loop& loop = make_loop(x);
    // The gradients follow the order of the loop's outputs: g belongs to LAST, and null says that
    // SUM has no gradient.
    LoopGrad* lg = LoopGrad::make(&loop, {g, nullptr});
    EXPECT_EQ(&loop, lg->fwd_loop());
    // the backward body compiles at the owner's default level too
    EXPECT_EQ(2, graph->options().rewrite_level);
    // The loop has two outputs but a single input x, and the gradient operator has one output per
    // loop input, in the shape of that input.
    ASSERT_EQ(1u, lg->output().size());
    EXPECT_TRUE(lg->output(0)->shape().eq_shape(dnn::TensorShape{3}));
    HostTensor got;
    // Both operators are requested in one function, so that the backward run has a forward run
    // before it. The forward value itself is not needed, hence the empty callback.
    auto exec = graph->compile({{loop.output(0), [](DeviceTensor&) {}},
                                {lg->output(0), [&](DeviceTensor& t) { got.copy_from(t); }}});
    for (int run = 0; run < 2; ++run) {
        exec->execute().wait();
        auto& gd = lg->grad_desc();
        // The total is taken from the forward run: counters 0 to 3 make four.
        EXPECT_EQ(4, gd.counter_tot());
        // The backward counter has come down from 3 and stands at 0 after the last backward run.
        EXPECT_EQ(0, gd.counter_provider()->value());
        EXPECT_EQ(uint64_t(run + 1), lg->nr_scn_do_execute_run());
        // The derivative of LAST for x would be 3, but no gradient is computed through the product
        // here, so what is expected is zeros in the shape of x.
        EXPECT_EQ((std::vector<float>{0.f, 0.f, 0.f}), values_f32(got));
    }
    // the backward counters: down from the last forward counter, up from 0
    auto& gd = lg->grad_desc();
    auto* up = &gd.counter_up_var()->owner_opr()->cast_final_safe<CounterProvider>();
    // Puts both counters back at their start: with a total of 4 the down counter begins at 3 and
    // the up counter at 0.
    gd.reset_counter();
    // The two counters move in step and add up to 3 in each round: 3 and 0, 2 and 1, 1 and 2, 0
    // and 3.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(3 - i, gd.counter_provider()->value());
        EXPECT_EQ(i, up->value());
        gd.advance_counter();
    }
}

TEST_F(LoopGradTest, StatesAreReplayedFromTheSaver) {
    // the state s = s + x is written by an impure body operator: the
    // backward body reads it through one replay operator per record
    VarNode* x = input({2}, {1.f, 2.f});
    VarNode* g = input({2}, {1.f, 1.f});
    VarNode* s_var = nullptr;
    auto outs = Loop::make([&](Loop::Desc& d) {
        VarNode* xi = d.add_input(x);
        // The same x is added a second time as an assignable state, so s starts out equal to x
        // while xi stays constant over the runs.
        s_var = d.add_input(x, true);
        Elemwise::Param p;
        p.mode = Elemwise::Mode::ADD;
        d.assign(s_var, Elemwise::make({s_var, xi}, p));
        // SUM records s as it is before the assignment takes effect, so the first value it adds is
        // x and not 2x.
        d.add_output(s_var, Mode::SUM);
        VarNode* cf = TypeCvt::make(d.get_counter_var(), dnn::dtype::Float32());
        // Counters 0 and 1 are below 1.5 and counter 2 ends the loop, which makes three runs.
        run_while_below(d, cf, 1.5f);
    });
    Loop& loop = outs[0]->owner_opr()->cast_final_safe<Loop>();
    MutableStateSaver* saver = loop.state_saver();
    ASSERT_TRUE(saver && saver->knows(s_var));
    LoopGrad* lg = LoopGrad::make(&loop, {g});
    auto& gd = lg->grad_desc();
    VarNode* r = gd.var_fwd2grad().at(s_var);
    ASSERT_TRUE(r->owner_opr()->same_type<ReplayOpr>());
    // A find() result of 0 means that the name begins with this text; what follows it is not
    // checked.
    EXPECT_EQ(0u, std::string(r->owner_opr()->cname()).find("replay("));
    EXPECT_EQ(r, saver->replay(s_var, gd));
    // forward and backward runs alternate without leaving saved values
    HostTensor sum;
    auto exec = graph->compile({{outs[0], [&](DeviceTensor& t) { sum.copy_from(t); }},
                                {lg->output(0), [](DeviceTensor&) {}}});
    // The second pass matters: values left over from the first would be replayed in the wrong
    // place or stop the next recording.
    for (int i = 0; i < 2; ++i) {
        exec->execute().wait();
        // three runs: s = x, 2x, 3x
        EXPECT_EQ((std::vector<float>{6.f, 12.f}), values_f32(sum));
        EXPECT_EQ(uint64_t(i + 1), lg->nr_scn_do_execute_run());
    }
}

TEST_F(LoopGradTest, StatesRecordedInAllAreReplayedFromThatOutput) {
    // s doubles; its ALL output already holds every value, so the saver
    // keeps no record and the backward body reads the row of its counter
    VarNode* x = input({2}, {1.f, 2.f});
    // The gradient has the shape of the ALL output, which stacks one row of two elements for each
    // of the three runs.
    VarNode* g = input({3, 2}, {1.f, 1.f, 1.f, 1.f, 1.f, 1.f});
    VarNode* s_var = nullptr;
    auto outs = Loop::make([&](Loop::Desc& d) {
        s_var = d.add_input(x, true);
        Elemwise::Param p;
        p.mode = Elemwise::Mode::ADD;
        d.assign(s_var, Elemwise::make({s_var, s_var}, p));
        d.add_output(s_var, Mode::ALL);
        VarNode* cf = TypeCvt::make(d.get_counter_var(), dnn::dtype::Float32());
        run_while_below(d, cf, 1.5f);
    });
    Loop& loop = outs[0]->owner_opr()->cast_final_safe<Loop>();
    MutableStateSaver* saver = loop.state_saver();
    ASSERT_TRUE(saver->knows(s_var));
    // knows() and entry() answer different questions: the saver is aware of this state but holds
    // no record for it, so code that uses entry() has to expect null.
    EXPECT_EQ(nullptr, saver->entry(s_var));
    LoopGrad* lg = LoopGrad::make(&loop, {g});
    auto& gd = lg->grad_desc();
    VarNode* row = gd.var_fwd2grad().at(s_var);
    EXPECT_FALSE(row->owner_opr()->same_type<ReplayOpr>());
    // Input 0 of the row operator brings the whole outer ALL output into the backward body, and
    // input 1 is the down counter that picks the row. The first backward run, at counter 2,
    // therefore reads row 2, the value {4, 8}.
    OperatorNodeBase* im = row->owner_opr()->input(0)->owner_opr();
    ASSERT_TRUE(im->same_type<InputMaker>());
    EXPECT_EQ(outs[0], im->cast_final_safe<InputMaker>().orig_var());
    EXPECT_EQ(gd.counter_provider()->output(0), row->owner_opr()->input(1));

    HostTensor all;
    auto exec = graph->compile({{outs[0], [&](DeviceTensor& t) { all.copy_from(t); }},
                                {lg->output(0), [](DeviceTensor&) {}}});
    for (int i = 0; i < 2; ++i) {
        exec->execute().wait();
        // The rows are x, 2x and 4x: {1, 2}, {2, 4}, {4, 8}.
        EXPECT_EQ((std::vector<float>{1.f, 2.f, 2.f, 4.f, 4.f, 8.f}), values_f32(all));
        EXPECT_EQ(0, gd.counter_provider()->value());
    }
}

TEST_F(LoopGradTest, OutputGradientChecks) {
    VarNode* x = input({3}, {});
    VarNode* g = input({3}, {});
    Loop& loop = make_loop(x);
    // At least one output must have a gradient, so a list made only of nulls is refused.
    EXPECT_TRUE(is_assertion(error_of([&] { LoopGrad::make(&loop, {nullptr, nullptr}); }),
                             "m_var_fwd2grad.empty() && !dest_vars.empty()"));
    // The list must be as long as the loop's outputs; one gradient for two outputs is refused and
    // not padded with null.
    EXPECT_TRUE(is_assertion(error_of([&] { LoopGrad::make(&loop, {g}); }),
                             "idx == outgrad_owner.size()"));
    LoopGrad* lg = LoopGrad::make(&loop, {nullptr, g});
    EXPECT_EQ("grad disabled at compile time", error_of([&] { lg->grad_output(0); }));
    // The single loop input x leaves 0 as the only valid index, so 4 fails the range check.
    EXPECT_EQ("invalid vector at(): idx=4 size=1", error_of([&] { lg->grad_output(4); }));
    // the SUM output's gradient is the given one, named after its recorder
    auto& pairs = lg->grad_desc().grad_proxy()->pairs();
    // LAST was given null and adds no pair, so the one pair present belongs to SUM.
    ASSERT_EQ(1u, pairs.size());
    EXPECT_STREQ("outgrad:sum[1]", pairs[0].second->cname());
    OperatorNodeBase* src = pairs[0].second->owner_opr();
    // The outer gradient enters the backward body through an InputMaker, as a forward input does,
    // and orig_var() leads back to the outer var.
    ASSERT_TRUE(src->same_type<InputMaker>());
    EXPECT_EQ(g, src->cast_final_safe<InputMaker>().orig_var());
    // forward body vars map to their backward copies; the condition is not
    // part of the backward body
    auto* trans = InterGraphVarTransformer::get(*lg->grad_desc().sub_graph());
    ASSERT_TRUE(trans);
    auto& fwd = static_cast<LoopFwdDesc&>(loop.desc());
    // Index 1 is the SUM record, following the order of the add_output calls in make_loop.
    VarNode* sum_var = fwd.output_calls()[1]->m_var;
    VarNode* back = trans->trans(sum_var);
    EXPECT_EQ(lg->grad_desc().sub_graph(), back->owner_graph());
    // The graph transformer and the descriptor's own map have to agree on which backward var
    // stands for a forward one.
    EXPECT_EQ(back, lg->grad_desc().var_fwd2grad().at(sum_var));
    VarNode* cond = fwd.cond_manager().var();
    // The expected text is built with dump_var_info so that the test does not depend on concrete
    // var ids.
    EXPECT_EQ("loop grad: var " + dump_var_info(cond) + " in fwd graph not used by grad opr",
              error_of([&] { trans->trans(cond); }));
}

TEST_F(LoopGradTest, ShallowCopies) {
    VarNode* x = input({3}, {});
    VarNode* g = input({3}, {});
    Loop& loop = make_loop(x);
    LoopGrad* lg = LoopGrad::make(&loop, {g, nullptr});
    VarNodeArray inputs(lg->input().begin(), lg->input().end());
    auto& copy = LoopGrad::shallow_copy(*lg, inputs, {})->cast_final_safe<LoopGrad>();
    // The copy refers to the same forward loop as its source; the loop is not copied along with
    // it.
    EXPECT_EQ(&loop, copy.fwd_loop());

    // gradient-side copies through their registry records
    struct Sink final : LoopRegistrySink {
        // The returned pointer points into the vector, so a later add() may invalidate it. Here
        // all records are added before the first lookup.
        LoopOprRecord* find(const TypeInfo* t) override {
            for (auto& r : recs)
                if (r.type == t)
                    return &r;
            return nullptr;
        }
        void add(const LoopOprRecord& r) override { recs.push_back(r); }
        std::vector<LoopOprRecord> recs;
    } sink;
    register_loop_shallow_copy(sink);
    auto accum = std::make_shared<DevTensorUpdate::AccumState>();
    DeviceTensor acc;
    // The accumulation state keeps a plain pointer to acc, so acc has to outlive the operators
    // that use it.
    accum->dest = &acc;
    AssignorGrad* ag = AssignorGrad::make(nullptr, x, accum);
    auto* ag_copy = sink.find(AssignorGrad::typeinfo())->shallow_copy;
    // A copy needs the source's assignee gradients to have been set, so copying before
    // set_assignee_grads() fails.
    EXPECT_TRUE(is_assertion(error_of([&] { ag_copy(*ag, {x}, {}); }), "m_assignee_grads_init"));
    // An empty list is enough: what counts is that the call was made, not that it named any vars.
    ag->set_assignee_grads({});
    EXPECT_TRUE(is_assertion(error_of([&] { ag_copy(*ag, {g, x, x}, {}); }), "inputs.size() == 2"));
    auto& agc = ag_copy(*ag, {g, x}, {})->cast_final_safe<AssignorGrad>();
    // The shared pointers are compared, so source and copy accumulate into one common state.
    EXPECT_EQ(accum, agc.accum_state());
    EXPECT_TRUE(agc.assignee_grads_init());

    VarNode* upd = DevTensorUpdate::make(x, g, &acc);
    auto* dtu_copy = sink.find(DevTensorUpdate::typeinfo())->shallow_copy;
    EXPECT_TRUE(is_assertion(error_of([&] { dtu_copy(*upd->owner_opr(), {x}, {}); }),
                             "inputs.size() == 2"));
    auto& dc = dtu_copy(*upd->owner_opr(), {g, x}, {})->cast_final_safe<DevTensorUpdate>();
    // The copy keeps writing to the destination tensor of its source.
    EXPECT_EQ(&acc, dc.dest());
}

TEST_F(LoopGradTest, AssignorGradValues) {
    // no assigned gradient and nothing accumulated: zeros; with both: their
    // sum, after which the next write starts the accumulation again
    VarNode* assignee = input({2}, {7.f, 7.f});
    VarNode* ag_in = input({2}, {1.f, 2.f});
    auto accum = std::make_shared<DevTensorUpdate::AccumState>();
    DeviceTensor acc;
    accum->dest = &acc;
    AssignorGrad* zero = AssignorGrad::make(nullptr, assignee, accum);
    zero->set_assignee_grads({assignee});
    HostTensor z, s;
    auto exec = graph->compile({{zero->output(0), [&](DeviceTensor& t) { z.copy_from(t); }}});
    exec->execute().wait();
    EXPECT_EQ((std::vector<float>{0.f, 0.f}), values_f32(z));

    auto accum2 = std::make_shared<DevTensorUpdate::AccumState>();
    DeviceTensor acc2(CompNode::default_cpu(), dnn::TensorShape{2});
    acc2.ptr<float>()[0] = 10.f;
    acc2.ptr<float>()[1] = 20.f;
    accum2->dest = &acc2;
    // Clearing first_write declares that acc2 already holds an accumulated value; the expected sum
    // is then {1 + 10, 2 + 20}.
    accum2->first_write = false;
    AssignorGrad* sum = AssignorGrad::make(ag_in, assignee, accum2);
    sum->set_assignee_grads({assignee});
    auto exec2 = graph->compile({{sum->output(0), [&](DeviceTensor& t) { s.copy_from(t); }}});
    exec2->execute().wait();
    EXPECT_EQ((std::vector<float>{11.f, 22.f}), values_f32(s));
    // Running the operator has used up the accumulated value, and the flag is set again so that
    // the next write replaces it instead of adding to it.
    EXPECT_TRUE(accum2->first_write);
}

}  // namespace
}  // namespace test
}  // namespace engine
