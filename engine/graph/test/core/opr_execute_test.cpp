// How one operator turns into dispatched tasks: events, input waits, shape
// waits, the kernel and the output-ready tasks, in that order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/impl/computing_graph_impl.h"
#include "support/graph_test_util.h"

namespace engine {
namespace test {
namespace {

// Runs every task at once and writes down what happened.
class RecordingEnv final : public ExecEnv {
public:
    // The log is held by reference, so the fixture's event receivers and this env write into one
    // vector, and the order of entries across both is the order in which things happened.
    explicit RecordingEnv(std::vector<std::string>& log) : m_log(log) {}
    // The entry goes in before the task runs, and the task runs inline. Whatever a task logs
    // therefore follows its own "dispatch", with no thread that could mix up the order.
    void dispatch_on_comp_node(CompNode, Task&& task) override {
        m_log.push_back("dispatch");
        task();
    }
    Task make_input_wait_task(OperatorNodeBase*, const InputWaitEntry& entry) override {
        // The count is captured by value, so the task keeps no reference to entry. "wait n" is
        // logged when the task runs, not when it is made.
        size_t n = entry.vars.size();
        return [this, n] { m_log.push_back("wait " + std::to_string(n)); };
    }
    void install_runtime_hooks(OperatorNodeBase*) override { m_log.push_back("hooks"); }
    Task make_output_ready_task(OperatorNodeBase*, CompNode, const VarNodeArray& vars) override {
        size_t n = vars.size();
        return [this, n] { m_log.push_back("ready " + std::to_string(n)); };
    }

private:
    std::vector<std::string>& m_log;
};

class OprExecuteTest : public GraphTest {
protected:
    void SetUp() override {
        GraphTest::SetUp();
        impl = ComputingGraphImpl::downcast(graph.get());
        auto& ev = graph->event();
        handles.push_back(ev.register_receiver<OprExecStartEvent>(
                [this](const OprExecStartEvent&) { log.push_back("start"); }));
        handles.push_back(ev.register_receiver<OprExecKernelStartEvent>(
                [this](const OprExecKernelStartEvent&) { log.push_back("kernel start"); }));
        handles.push_back(ev.register_receiver<OprExecKernelEndEvent>(
                [this](const OprExecKernelEndEvent&) { log.push_back("kernel end"); }));
        handles.push_back(ev.register_receiver<OprExecFinishedEvent>(
                [this](const OprExecFinishedEvent&) { log.push_back("finished"); }));
        handles.push_back(ev.register_receiver<KernelStartOnCompNodeEvent>(
                [this](const KernelStartOnCompNodeEvent&) { log.push_back("cn start"); }));
        handles.push_back(ev.register_receiver<KernelEndOnCompNodeEvent>(
                [this](const KernelEndOnCompNodeEvent&) { log.push_back("cn end"); }));
    }
    // The graph was handed the address of seq, a member of this fixture. Clearing it here keeps
    // the graph from holding a pointer to a sequence that is about to be destroyed.
    void TearDown() override { impl->set_current_comp_seq(nullptr); }

    ComputingGraphImpl* impl = nullptr;
    OrderSequence seq;
    std::vector<std::string> log;
    std::vector<GraphEvents::Handle> handles;
};

TEST_F(OprExecuteTest, TaskOrder) {
    auto rec = std::make_shared<TestProbe::Record>();
    VarNode* a = input({2, 3});
    VarNode* p = TestProbe::make(a, rec);
    seq.order = {a->owner_opr(), p->owner_opr()};
    impl->set_current_comp_seq(&seq);
    RecordingEnv env(log);
    EXPECT_GRAPH_ASSERTION(p->owner_opr()->execute(env), "m_input_waiting.valid()");
    // The rejected call may have logged entries before its assertion, so the log starts afresh for
    // the call that is checked.
    log.clear();
    p->owner_opr()->input_waiting_spec({{CompNode::default_cpu(), VarNodeArray{a}}});
    p->owner_opr()->execute(env);
    // Three tasks are dispatched. The first waits for the one var in the spec, the second runs the
    // kernel between "cn start" and "cn end", and the third reports p's single output. Hooks come
    // after the input wait is dispatched and before the kernel events.
    std::vector<std::string> want{"start",  "dispatch", "wait 1",     "hooks",    "kernel start",
                                  "dispatch", "cn start", "cn end", "kernel end", "dispatch",
                                  "ready 1",  "finished"};
    EXPECT_EQ(want, log);
    ASSERT_EQ(1u, rec->runs.size());
    EXPECT_EQ(p->owner_opr()->name(), rec->runs[0].first);
}

TEST_F(OprExecuteTest, ShapeWaitsForVarsNotComputedBefore) {
    VarNode* a = input({2, 3});
    VarNode* s = TestShapeOf::make(a);
    // An empty spec is not an unset one: execute() asserts that the spec is valid, while an empty
    // one passes and yields no wait task.
    s->owner_opr()->input_waiting_spec({});
    RecordingEnv env(log);

    // the producer runs earlier in the sequence: no shape task
    seq.order = {a->owner_opr(), s->owner_opr()};
    // The graph keeps the address of seq, so reassigning seq.order further down takes effect
    // without a second call.
    impl->set_current_comp_seq(&seq);
    // {9} contradicts the inferred {2, 3} on purpose. A shape task would overwrite it, so finding
    // {9} afterwards proves that none ran.
    a->shape({9});
    s->owner_opr()->execute(env);
    EXPECT_TRUE(a->shape().eq_shape({9}));

    // not in the sequence: its shape is set from inference before the kernel
    seq.order = {s->owner_opr()};
    log.clear();
    s->owner_opr()->execute(env);
    EXPECT_TRUE(a->shape().eq_shape({2, 3}));
    // The "dispatch" right after "hooks" is the shape task, which logs nothing of its own. It
    // precedes "kernel start", so the kernel finds the shape already set.
    std::vector<std::string> want{"start", "hooks", "dispatch", "kernel start", "dispatch",
                                  "cn start", "cn end", "kernel end", "dispatch", "ready 1",
                                  "finished"};
    EXPECT_EQ(want, log);
}

TEST_F(OprExecuteTest, ImperativeGraphRunsTheKernelOnly) {
    auto proxy = ComputingGraph::make();
    proxy->options().imperative_proxy_graph = true;
    auto rec = std::make_shared<TestProbe::Record>();
    VarNode* a = TestInput::make(*proxy, std::make_shared<HostTensor>(make_host({2}, {})));
    VarNode* p = TestProbe::make(a, rec);
    // The receivers listen on the fixture's graph, not on proxy, so this log shows just what the
    // env is asked to do. Neither a sequence nor a waiting spec is set, and execute() accepts that
    // here.
    RecordingEnv env(log);
    p->owner_opr()->execute(env);
    EXPECT_EQ(std::vector<std::string>{"dispatch"}, log);
    EXPECT_EQ(1u, rec->runs.size());
}

TEST_F(OprExecuteTest, OutputsGroupedByCompNode) {
    VarNode* a = input({2});
    OperatorNodeBase* split = TestSplit::make(a);
    split->input_waiting_spec({});
    seq.order = {split};
    impl->set_current_comp_seq(&seq);
    RecordingEnv env(log);
    split->execute(env);
    // "finished" is last, so the entry before it is the ready task. Both outputs share one comp
    // node and are reported by one task: "ready 2" rather than "ready 1" twice.
    EXPECT_EQ("ready 2", log[log.size() - 2]);
    EXPECT_EQ(1u, split->output_comp_nodes().size());
}

}  // namespace
}  // namespace test
}  // namespace engine
