// Operator order, input waits and stream marks of kit graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <queue>
#include <random>
#include <tuple>
#include <vector>

#include "graph/impl/computing_graph_impl.h"
#include "graph/impl/ready_event.h"
#include "graph/impl/seq_comp_node.h"
#include "support/graph_test_util.h"

namespace engine {
namespace test {
namespace {

// Checks the order in which a graph's operators run, the waits put between CPU nodes, the task
// that reports outputs ready, and the counting of ready marks. The tests build small graphs on the
// fixture's graph, sort the wanted vars with the topo sorter, and compare the sequence with names
// or with a plain reimplementation. One test passes the sequence on to the node assigner and runs
// a wait task it leads to. Sorting may write extra dependencies into the operators, so
// restore_opr_prop() has to come between two sorts of the same graph. The last test drives a
// ready-event waiter without a graph.
class SeqOrderTest : public GraphTest {
protected:
    // Looks the graph up again on each call, so a test that assigns a new graph works on that
    // one's sorter and assigner from then on.
    ComputingGraphImpl& impl() { return *ComputingGraphImpl::downcast(graph.get()); }

    // Undoes what an earlier sort left in the dep maps before sorting, since the sorter refuses to
    // run on modified ones. It does not restore afterwards: a test can still look at the
    // dependencies the sort added, but must restore them itself before calling get_comp_seq
    // directly.
    std::vector<std::string> order_names(const VarNodeArray& dest) {
        CompSeqExtraInfo info;
        impl().topo_sorter().restore_opr_prop();
        std::vector<std::string> names;
        for (OperatorNodeBase* opr : impl().topo_sorter().get_comp_seq(info, dest))
            names.push_back(opr->name());
        return names;
    }

    VarNode* named_input(const std::string& name) {
        auto host = std::make_shared<HostTensor>(make_host({2}, {1, 2}));
        return TestInput::make(*graph, host, false, OprPlacementConfig(name));
    }

    // Without a valid cn the config carries just the name, and the node is left to the graph's own
    // choice.
    VarNode* custom_on(const VarNodeArray& inp, const std::string& name, CompNode cn = {}) {
        OprPlacementConfig config(name);
        if (cn.valid())
            config.comp_node(cn);
        return TestCustom::make(*graph, inp, 1, {}, 0, config)->output(0);
    }
};

TEST_F(SeqOrderTest, ReadyTimeDecidesBeforeCreationOrder) {
    {
        VarNode* c = named_input("C");
        VarNode* a = named_input("A");
        VarNode* b = TestView::make(a, OprPlacementConfig("B"));
        // C and A are both ready at time 0 and C has the smaller id, so C goes first although b
        // leads the wanted vars. B becomes ready once two operators are placed.
        EXPECT_EQ(order_names({b, c}), (std::vector<std::string>{"C", "A", "B"}));
    }
    graph = ComputingGraph::make();
    {
        VarNode* a = named_input("A");
        VarNode* c = named_input("C");
        VarNode* b = TestView::make(a, OprPlacementConfig("B"));
        // Placing A makes B ready at time 1, but C has been ready since time 0 and goes before it.
        // A plain walk from b through its inputs would give A, B, C instead.
        EXPECT_EQ(order_names({b, c}), (std::vector<std::string>{"A", "C", "B"}));
    }
}

TEST_F(SeqOrderTest, SmallerPriorityRunsFirst) {
    VarNode* x = named_input("X");
    VarNode* y = named_input("Y");
    EXPECT_EQ(order_names({x, y}), (std::vector<std::string>{"X", "Y"}));
    // Priority is the first part of the key, so -1 puts Y ahead in spite of its larger id. It is
    // set between two sorts of the same graph, which shows that the order is worked out anew.
    y->owner_opr()->node_prop().priority(-1);
    EXPECT_EQ(order_names({x, y}), (std::vector<std::string>{"Y", "X"}));
}

// Kahn's algorithm over the device-value dependencies with the key
// (priority, ready time, id).
std::vector<OperatorNodeBase*> reference_order(const std::vector<OperatorNodeBase*>& oprs) {
    std::map<OperatorNodeBase*, std::vector<OperatorNodeBase*>> succ;
    std::map<OperatorNodeBase*, size_t> nr_pred;
    for (OperatorNodeBase* o : oprs) {
        // Creates the entry with count zero, so operators without dependencies are known as well.
        // The owner of each dependency must itself be in oprs; otherwise the count of its reader
        // never reaches zero and the reader is missing from the result.
        nr_pred[o];
        for (auto& kv : o->node_prop().dep_map()) {
            succ[kv.first->owner_opr()].push_back(o);
            ++nr_pred[o];
        }
    }
    using Key = std::tuple<int32_t, size_t, size_t, OperatorNodeBase*>;
    // std::greater puts the smallest key on top. The pointer at the end of the key would matter
    // only if two ids were equal.
    std::priority_queue<Key, std::vector<Key>, std::greater<Key>> heap;
    for (OperatorNodeBase* o : oprs)
        if (!nr_pred[o])
            heap.emplace(o->node_prop().priority(), 0, o->id(), o);
    std::vector<OperatorNodeBase*> order;
    while (!heap.empty()) {
        OperatorNodeBase* o = std::get<3>(heap.top());
        heap.pop();
        order.push_back(o);
        // The ready time is the number of operators already placed, counting o: one freed by the
        // first operator gets 1, while the sources got 0. Two vars of the same owner add two
        // entries to succ and two to the count, so the decrements still end at zero.
        for (OperatorNodeBase* s : succ[o])
            if (!--nr_pred[s])
                heap.emplace(s->node_prop().priority(), order.size(), s->id(), s);
    }
    return order;
}

TEST_F(SeqOrderTest, RandomDagsMatchPlainKahn) {
    // The fixed seed gives the same graphs on each run, so a round number in a failure message is
    // enough to find the case again.
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        graph = ComputingGraph::make();
        std::vector<VarNode*> vars;
        std::vector<OperatorNodeBase*> oprs;
        size_t n = 2 + rng() % 30;
        // Inputs are drawn from vars that already exist, so no cycle can arise. About a quarter of
        // the operators get a priority from -2 to 2, which makes ties as well as inversions of the
        // creation order likely.
        for (size_t i = 0; i < n; ++i) {
            VarNodeArray inp;
            for (size_t j = 0; j < vars.size(); ++j)
                if (rng() % 5 == 0)
                    inp.push_back(vars[j]);
            OperatorNodeBase* opr = TestCustom::make(*graph, inp, 1, {});
            if (rng() % 4 == 0)
                opr->node_prop().priority(static_cast<int32_t>(rng() % 5) - 2);
            vars.push_back(opr->output(0));
            oprs.push_back(opr);
        }
        CompSeqExtraInfo info;
        auto& seq = impl().topo_sorter().get_comp_seq(info, VarNodeArray(vars.begin(), vars.end()));
        auto want = reference_order(oprs);
        ASSERT_EQ(seq.size(), oprs.size());
        EXPECT_EQ(seq, want) << "round " << round;
        // dependencies first, and receiver counts per dependency
        std::map<OperatorNodeBase*, size_t> pos;
        for (size_t i = 0; i < seq.size(); ++i)
            pos[seq[i]] = i;
        // A var is drawn at most once per operator, so this counts the operators reading it. Vars
        // without a reader get no entry and are not compared.
        std::map<VarNode*, size_t> readers;
        for (OperatorNodeBase* o : oprs)
            for (VarNode* i : o->input()) {
                EXPECT_LT(pos[i->owner_opr()], pos[o]);
                ++readers[i];
            }
        for (auto& kv : readers)
            EXPECT_EQ(info.var2recvinfo[kv.first].dev_value, kv.second);
    }
}

TEST_F(SeqOrderTest, CycleFails) {
    VarNode* a = custom_on({}, "A");
    VarNode* b = custom_on({a}, "B");
    // An operator can take only existing vars as inputs, so the loop is closed afterwards: b reads
    // a, and a now has to run after b.
    a->owner_opr()->node_prop().add_dep_type(b, NodeProp::DepType::COMP_ORDER);
    CompSeqExtraInfo info;
    EXPECT_GRAPH_ASSERTION(impl().topo_sorter().get_comp_seq(info, {b}), "!trait.in_stack",
                           "circular dep in graph");
}

TEST_F(SeqOrderTest, MissingInputsBecomeOrderDepsUntilRestored) {
    VarNode* src = TestInput::make(*graph, std::make_shared<HostTensor>(make_host_int({3})));
    VarNode* dyn = TestDynShape::make(src);
    VarNode* late = named_input("late");
    // reads only dyn's shape, which needs src's value
    OperatorNodeBase* user = TestCustom::make(*graph, {late, dyn}, 1, {});
    // Assigning replaces the whole set of flags, so the need for dyn's device value is gone and
    // just its shape is asked for. The sort can then leave dyn's operator out, list dyn in
    // infer_dest and make user run after src, whose host value the shape comes from.
    user->node_prop().dep_map()[dyn] = static_cast<uint32_t>(NodeProp::DepType::SHAPE);
    CompSeqExtraInfo info;
    auto& sorter = impl().topo_sorter();
    // A copy, so the later sorts cannot change the size compared at the end.
    auto seq = sorter.get_comp_seq(info, {user->output(0)});
    EXPECT_EQ(std::find(seq.begin(), seq.end(), dyn->owner_opr()), seq.end());
    auto src_pos = std::find(seq.begin(), seq.end(), src->owner_opr());
    ASSERT_NE(src_pos, seq.end());
    EXPECT_LT(src_pos, std::find(seq.begin(), seq.end(), user));
    EXPECT_EQ(user->node_prop().dep_map().at(src),
              static_cast<uint32_t>(NodeProp::DepType::COMP_ORDER));
    EXPECT_EQ(info.var2recvinfo[src].host_value, 1u);
    ASSERT_EQ(info.infer_dest.size(), 1u);
    EXPECT_EQ(info.infer_dest[0].dest, dyn);

    EXPECT_GRAPH_ASSERTION(sorter.get_comp_seq(info, {user->output(0)}),
                           "m_modified_dep_map_log.empty()", "restore_opr_prop() not called");
    sorter.restore_opr_prop();
    EXPECT_EQ(user->node_prop().dep_map().count(src), 0u);
    CompSeqExtraInfo again;
    EXPECT_EQ(sorter.get_comp_seq(again, {user->output(0)}).size(), seq.size());
    sorter.restore_opr_prop();
}

TEST_F(SeqOrderTest, ReadersRunBeforeForcedUpdate) {
    VarNode* x = custom_on({}, "x");
    VarNode* v = custom_on({}, "v");
    VarNode* upd = TestForceUpdate::make(x, v, OprPlacementConfig("upd"));
    // With -5 alone, upd would run as soon as x and v are done, ahead of reader. The sort has to
    // add a dependency on reader to hold it back, because upd overwrites the x that reader still
    // needs.
    upd->owner_opr()->node_prop().priority(-5);
    VarNode* reader = custom_on({x}, "reader");
    EXPECT_EQ(order_names({upd, reader}),
              (std::vector<std::string>{"x", "v", "reader", "upd"}));
    EXPECT_EQ(upd->owner_opr()->node_prop().dep_map().count(reader), 1u);
    impl().topo_sorter().restore_opr_prop();
    EXPECT_EQ(upd->owner_opr()->node_prop().dep_map().count(reader), 0u);

    // Creating a second updater of x is accepted; the conflict comes up when both are wanted in
    // one sequence.
    VarNode* upd2 = TestForceUpdate::make(x, v, OprPlacementConfig("upd2"));
    CompSeqExtraInfo info;
    EXPECT_GRAPH_ERROR(impl().topo_sorter().get_comp_seq(info, {upd, upd2}),
                       "variable x force updated by two oprs: upd{} upd2{}");
}

TEST_F(SeqOrderTest, CrossNodeWaitsArePruned) {
    CompNode cpu0 = CompNode::load("cpu0"), cpu1 = CompNode::load("cpu1");
    VarNode* x = custom_on({}, "x", cpu0);
    VarNode* a = custom_on({x}, "a", cpu0);
    VarNode* r1 = custom_on({a}, "r1", cpu1);
    VarNode* r2 = custom_on({a, r1}, "r2", cpu1);
    VarNode* b = custom_on({a}, "b", cpu0);
    VarNode* r3 = custom_on({b, r2}, "r3", cpu1);
    CompSeqExtraInfo info;
    auto seq = impl().topo_sorter().get_comp_seq(info, {r3});
    auto& assigner = impl().seq_comp_node_optimizer();
    assigner.init_seq(seq);

    // Copies the specs into plain pairs that can be compared with ==. The specs are there only
    // after init_seq has run on the sequence.
    auto waits_of = [](VarNode* v) {
        std::vector<std::pair<CompNode, VarNodeArray>> ret;
        for (auto& e : v->owner_opr()->input_waiting_spec().val())
            ret.emplace_back(e.comp_node, e.vars);
        return ret;
    };
    using W = std::vector<std::pair<CompNode, VarNodeArray>>;
    EXPECT_EQ(waits_of(a), W{});
    EXPECT_EQ(waits_of(r1), (W{{cpu1, {a}}}));
    // cpu1 already waited for a
    EXPECT_EQ(waits_of(r2), W{});
    // Of r3's inputs, r2 is on cpu1 itself and b is new from cpu0, so b is the one left to wait
    // for.
    EXPECT_EQ(waits_of(r3), (W{{cpu1, {b}}}));
    ASSERT_NE(a->ready_event_waiter(), nullptr);
    EXPECT_EQ(r1->ready_event_waiter(), nullptr);

    auto step = [&](VarNode* v) {
        return static_cast<size_t>(std::find(seq.begin(), seq.end(), v->owner_opr()) - seq.begin());
    };
    // The result is the producer's step plus one, which keeps 0 free for "no wait yet". By the
    // sort key the order is x, a, r1, b, r2, r3: at r1 cpu1 has waited for a (step 1), giving 2,
    // and at r3 for b (step 3), giving 4. cpu0 reads nothing from cpu1 and stays at 0.
    EXPECT_EQ(assigner.latest_wait_step(cpu1, cpu0, step(r1) - 1), 0u);
    EXPECT_EQ(assigner.latest_wait_step(cpu1, cpu0, step(r1)), step(a) + 1);
    EXPECT_EQ(assigner.latest_wait_step(cpu1, cpu0, step(r3)), step(b) + 1);
    EXPECT_EQ(assigner.latest_wait_step(cpu0, cpu1, step(r3)), 0u);

    // the wait task makes cpu1 wait for a's mark, then reports
    struct Env final : ExecEnv {
        void dispatch_on_comp_node(CompNode, Task&&) override {}
    } env;
    std::vector<CompNode> done;
    auto h = graph->event().register_receiver<InputWaitsDoneEvent>(
            [&](const InputWaitsDoneEvent& ev) { done.push_back(ev.comp_node); });
    auto task = env.make_input_wait_task(r1->owner_opr(),
                                         r1->owner_opr()->input_waiting_spec().val()[0]);
    // Nobody else records a's mark in this test, so it has to be there before the task that waits
    // for it. The sync then lets cpu1 finish before done is read.
    a->ready_event_waiter()->record_ready();
    task();
    cpu1.sync();
    EXPECT_EQ(done, std::vector<CompNode>{cpu1});

    // a second sequence starts clean
    assigner.init_seq(seq);
    // Had cpu1's earlier wait for a been remembered, r1 would have no wait now; had the specs been
    // appended to, it would have two.
    EXPECT_EQ(waits_of(r1), (W{{cpu1, {a}}}));
}

TEST_F(SeqOrderTest, StreamMarksKeepCpuNodes) {
    VarNode* x = custom_on({}, "x");
    VarNode* y = custom_on({x}, "y");
    auto& assigner = impl().seq_comp_node_optimizer();
    using SPT = SeqCompNodeAssigner::StreamPropType;
    // The same var may be marked twice, and the later STRONG replaces the WEAK mark.
    assigner.register_stream_var(x, CompNode::Stream::COPY, SPT::WEAK);
    assigner.register_stream_var(x, CompNode::Stream::COPY, SPT::STRONG);
    EXPECT_EQ(assigner.get_stream_mark(x).prop_type, SPT::STRONG);
    EXPECT_EQ(assigner.get_stream_mark(y).prop_type, SPT::NONE);
    EXPECT_GRAPH_ASSERTION(assigner.register_stream_var(x, 0, SPT::WEAK),
                           "stream == CompNode::Stream::COPY");
    EXPECT_GRAPH_ASSERTION(assigner.register_stream_var(x, CompNode::Stream::COPY, SPT::NONE),
                           "var->owner_graph() == m_owner_graph && (prop_type == "
                           "StreamPropType::WEAK || prop_type == StreamPropType::STRONG)");
    CompNode before = y->comp_node();
    assigner.optimize_comp_nodes({y});
    EXPECT_EQ(x->comp_node(), before);
    EXPECT_EQ(y->comp_node(), before);
    // nothing moved, so nothing is left to restore
    assigner.optimize_comp_nodes({y});
}

// A sequence that knows no var; enough for the output-ready task.
class FakeSeq final : public OrderSequence {
public:
    // Null stands for a var the sequence has no counts for. Pointers to unordered_map elements
    // stay valid when the test adds further entries.
    const VarReceiverInfo* var_receiver_info(VarNode* var) const override {
        auto it = infos.find(var);
        return it == infos.end() ? nullptr : &it->second;
    }
    std::unordered_map<VarNode*, VarReceiverInfo> infos;
};

TEST_F(SeqOrderTest, OutputReadyTask) {
    struct Env final : ExecEnv {
        void dispatch_on_comp_node(CompNode, Task&&) override {}
    } env;
    VarNode* src = TestInput::make(*graph, std::make_shared<HostTensor>(make_host_int({3})));
    VarNode* dyn = TestDynShape::make(src);
    VarNode* stat = named_input("stat");
    CompNode cn = dyn->comp_node();
    // a statically shaped var that nobody counts needs no task
    EXPECT_FALSE(env.make_output_ready_task(stat->owner_opr(), cn, {stat}));
    EXPECT_GRAPH_ASSERTION(env.make_output_ready_task(dyn->owner_opr(), cn, {dyn}),
                           "m_current_comp_seq");

    FakeSeq seq;
    impl().set_current_comp_seq(&seq);
    // Unlike the static var above, a dynamic one gets a task even though the sequence has no entry
    // for it.
    auto task = env.make_output_ready_task(dyn->owner_opr(), cn, {dyn});
    ASSERT_TRUE(task);
    // a dynamic var left empty by its operator
    seq.infos[dyn].dev_value = 1;
    task = env.make_output_ready_task(dyn->owner_opr(), cn, {dyn});
    std::string err = graph_error_of([&] { task(); });
    // rfind from position 0 matches only at the start, so this is a prefix test; the id that
    // follows is left open.
    EXPECT_EQ(err.rfind("empty output var after node execution: {id:", 0), 0u) << err;
    EXPECT_NE(err.find("(allow=0 receiver=VarReceiverInfo(nr_direct_comp_req=0 dev_value=1"),
              std::string::npos)
            << err;

    // counted vars reach the memory manager's hook
    std::vector<VarNode*> ready;
    auto& mm = impl().var_node_mem_manager();
    // The first hook picks the vars that are counted, the second is told when one is ready. With
    // stat picked, the call that gave no task before now gives one.
    mm.set_refcnt_hooks([&](VarNode* v) { return v == stat; },
                        [&](VarNode* v) { ready.push_back(v); });
    bind_dev_tensor(stat, DeviceTensor(cn, dnn::TensorLayout({2}, dnn::dtype::Float32())));
    task = env.make_output_ready_task(stat->owner_opr(), cn, {stat});
    ASSERT_TRUE(task);
    task();
    EXPECT_EQ(ready, std::vector<VarNode*>{stat});
    EXPECT_GRAPH_ASSERTION(env.make_output_ready_task(stat->owner_opr(), CompNode::load("cpu1"), {stat}),
                           "m_comp_node == var->comp_node()");
    // The hooks and the sequence pointer refer to locals of this test, while the graph belongs to
    // the fixture and outlives them, so both are taken out before the body ends.
    mm.set_refcnt_hooks({}, {});
    impl().set_current_comp_seq(nullptr);
}

/* ---------------- ready-event waiter, single thread ---------------- */

TEST(ReadyEventWaiterTest, SequentialRules) {
    CompNode cn = CompNode::load("cpu0");
    ReadyEventWaiter w;
    EXPECT_GRAPH_ASSERTION(w.add_waiter_record(false, 1),
                           "!m_have_been_waited && m_comp_node.valid() && nr_waiter");
    EXPECT_GRAPH_ASSERTION(w.record_ready(), "m_comp_node.valid()");
    w.set_comp_node(cn);
    EXPECT_GRAPH_ASSERTION(w.wait_ready(), "m_nr_waiter",
                           "before actually waiting on a tensor, you must call set_has_waiter "
                           "first");
    w.add_waiter_record(true, 2);
    w.record_ready();
    EXPECT_GRAPH_ASSERTION(w.record_ready(), "!nr_ready",
                           "new ready event while previous ones have not been fetched (2 prev)");
    // the same node keeps the marks; another one refuses while marks are left
    w.set_comp_node(cn);
    EXPECT_GRAPH_ASSERTION(w.set_comp_node(CompNode::load("cpu1")), "!m_nr_ready.load()",
                           "there are unused ready events");
    // The two waiters gave two marks. The event takes one and wait_ready the other, so the next
    // record_ready is accepted.
    w.get_ready_event().host_wait();
    w.wait_ready();
    w.record_ready();
    w.wait_ready();
    w.wait_ready();
    EXPECT_GRAPH_ASSERTION(w.add_waiter_record(false, 1),
                           "!m_have_been_waited && m_comp_node.valid() && nr_waiter");
    // With no marks left the waiter may move, and the new node lets waiters be added again, which
    // was refused after the first wait.
    w.set_comp_node(CompNode::load("cpu1"));
    w.add_waiter_record(false, 1);
    w.record_ready();
    // The waiter was added with false, so marks are counted but there is no event to hand out.
    EXPECT_GRAPH_ASSERTION(w.get_ready_event(), "m_ready_event");
}

}  // namespace
}  // namespace test
}  // namespace engine
