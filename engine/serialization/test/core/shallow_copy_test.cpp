// Operator shallow copy: the memo of same-graph copies, copies into other
// graphs, inheritance of priority and source, the result check and its
// exemption, the memory copy's refusals and the optimizer's slot.
#include <gtest/gtest.h>

#include <functional>

#include "graph/graph_opr_functions.h"
#include "graph/optimizer.h"
#include "opr/basic_arith.h"
#include "opr/io.h"
#include "opr/split_concat.h"
#include "support/model_support.h"

namespace engine {
namespace test {
namespace {

using namespace serialization;
using namespace opr;

// Runs fn and returns the text of the EngineError it throws, less one trailing newline, so that
// messages compare as plain strings. Other exception types pass through and fail the test.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const EngineError& e) {
        std::string s = e.what();
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    }
    // A call that throws nothing yields this marker, which matches none of the expected texts, so
    // a missing error shows up as a mismatch.
    return "<no error>";
}

// not commutative, so that the inputs keep their order
VarNode* sub(VarNode* a, VarNode* b, const OprPlacementConfig& config = {}) {
    Elemwise::Param p;
    p.mode = Elemwise::Mode::SUB;
    return Elemwise::make({a, b}, p, config);
}

class ShallowCopyTest : public ::testing::Test {
protected:
    // Builds z = x - y in graph and leaves other empty as a second target. x, y and z are raw
    // pointers into graph, so they are of use just as long as graph lives.
    void SetUp() override {
        init_serialization();
        graph = ComputingGraph::make();
        other = ComputingGraph::make();
        x = input(*graph, "x");
        y = input(*graph, "y");
        // The name matters: the result check further down expects "src=z{}" in its message.
        z = sub(x, y, OprPlacementConfig("z"))->owner_opr();
    }
    // Both inputs get the same shape {2, 3}, so x and y can be swapped or doubled as inputs of z
    // without changing the output shape.
    static VarNode* input(ComputingGraph& g, const char* name) {
        return HostToDeviceCopy::make(g, host_f32(CompNode::default_cpu(), {2, 3}, 1.f), {},
                                      OprPlacementConfig(name));
    }

    std::shared_ptr<ComputingGraph> graph, other;
    VarNode *x, *y;
    OperatorNodeBase* z;
};

TEST_F(ShallowCopyTest, SameRequestGivesTheSameOperator) {
    OperatorNodeBase* c1 = shallow_copy_opr(*z, {x, y}, z->config());
    EXPECT_EQ(z->dyn_typeinfo(), c1->dyn_typeinfo());
    // merged by the graph with the operator copied
    EXPECT_EQ(z, c1);
    // Counted after the first copy, so an operator added by the repeated request would show up as
    // a difference.
    size_t nr = graph->nr_oprs();
    EXPECT_EQ(c1, shallow_copy_opr(*z, {x, y}, z->config()));
    EXPECT_EQ(nr, graph->nr_oprs());

    // new inputs: a new operator, remembered for the next request
    OperatorNodeBase* c2 = shallow_copy_opr(*z, {y, x}, z->config());
    EXPECT_NE(z, c2);
    // Input order is part of the request: y - x is another operator than x - y, and the copy must
    // keep the order given.
    EXPECT_EQ((VarNodeArray{y, x}), c2->input());
    EXPECT_EQ(c2, shallow_copy_opr(*z, {y, x}, z->config()));
    // a name alone is no other configuration: placement configs compare
    // without it
    EXPECT_EQ(c2, shallow_copy_opr(*z, {y, x}, OprPlacementConfig("renamed")));
}

// The inputs stay {y, x} throughout and the comp node alone differs, so a memo that looked at the
// inputs alone would hand back c1 for the second request.
TEST_F(ShallowCopyTest, AnotherConfigurationMakesASecondCopy) {
    OprPlacementConfig on_cpu1;
    on_cpu1.comp_node(CompNode::load("cpu1"));
    OperatorNodeBase* c1 = shallow_copy_opr(*z, {y, x}, z->config());
    OperatorNodeBase* c2 = shallow_copy_opr(*z, {y, x}, on_cpu1);
    EXPECT_NE(c1, c2);
    EXPECT_EQ(CompNode::load("cpu1"), c2->output(0)->comp_node());
    EXPECT_EQ(c2, shallow_copy_opr(*z, {y, x}, on_cpu1));
    // Asked again after c2 was made: the second copy must not have pushed out the first.
    EXPECT_EQ(c1, shallow_copy_opr(*z, {y, x}, z->config()));
}

TEST_F(ShallowCopyTest, CopiesIntoAnotherGraph) {
    VarNode* x2 = input(*other, "x");
    VarNode* y2 = input(*other, "y");
    // Taken once both inputs are in place, so that nr + 1 counts the copy alone.
    size_t nr = other->nr_oprs();
    // No target graph is passed here; the copy lands in other because its inputs live there.
    OperatorNodeBase* c1 = shallow_copy_opr(*z, {x2, y2}, z->config());
    EXPECT_EQ(other.get(), c1->owner_graph());
    EXPECT_EQ((VarNodeArray{x2, y2}), c1->input());
    EXPECT_EQ(nr + 1, other->nr_oprs());
    // not remembered: asked again, the type's copy runs again (and the
    // graph merges it with the first)
    OperatorNodeBase* c2 = shallow_copy_opr(*z, {y2, x2}, z->config(), ShallowCopyEnv(other.get()));
    EXPECT_NE(c1, c2);
    EXPECT_EQ(other.get(), c2->owner_graph());
    EXPECT_EQ(c1, shallow_copy_opr(*z, {x2, y2}, z->config()));

    // The env names other while x and y belong to graph. Such a contradiction must be refused
    // rather than settled in favour of either side.
    EXPECT_TRUE(is_assertion_text(
            error_of([&] { shallow_copy_opr(*z, {x, y}, z->config(), ShallowCopyEnv(other.get())); }),
            "m_owner_graph == inputs[0]->owner_graph()"));
    // One input for an operator that has two is refused by the count check.
    EXPECT_TRUE(is_assertion_text(error_of([&] { shallow_copy_opr(*z, {x}, z->config()); }),
                                  "inputs.size() == opr.input().size()"));
}

TEST_F(ShallowCopyTest, PriorityAndSourceAreInherited) {
    // Set before the first copy, since the copies below take the value that z has when they are
    // made.
    z->node_prop().priority(5);
    OperatorNodeBase* c = shallow_copy_opr(*z, {y, x}, z->config());
    EXPECT_EQ(5, c->node_prop().priority());
    EXPECT_EQ(z, c->node_prop().src_opr());
    // a copy of a copy links to the first operator
    OperatorNodeBase* d = shallow_copy_opr(*c, {x, x}, c->config());
    // The link skips c, so following it once from a copy at this depth reaches z.
    EXPECT_EQ(z, d->node_prop().src_opr());
    EXPECT_EQ(5, d->node_prop().priority());

    // an operator that existed before keeps its own priority and link
    OperatorNodeBase* w = sub(y, y)->owner_opr();
    w->node_prop().priority(3);
    // y - y is already in the graph as w, so the copy of z merges into w. Inheriting here would
    // overwrite the 3 that was set on an operator somebody else made.
    EXPECT_EQ(w, shallow_copy_opr(*z, {y, y}, z->config()));
    EXPECT_EQ(3, w->node_prop().priority());
    EXPECT_EQ(nullptr, w->node_prop().src_opr());
    OperatorNodeBase* v = sub(x, y, OprPlacementConfig("v"))->owner_opr();
    // Same inputs and mode as z with another name: the graph merges it with z. An assertion about
    // v is therefore an assertion about z.
    ASSERT_EQ(z, v);

    // into another graph: a new operator with its own priority 0 takes 5
    VarNode* x2 = input(*other, "x");
    OperatorNodeBase* e = shallow_copy_opr(*z, {x2, x2}, z->config());
    EXPECT_EQ(5, e->node_prop().priority());
    EXPECT_EQ(z, e->node_prop().src_opr());
}

TEST_F(ShallowCopyTest, MemoryCopyRefusals) {
    // The operator behind x is a HostToDeviceCopy, and its dumper asks the context to store a
    // tensor, which the memory context refuses.
    OperatorNodeBase* h2d = x->owner_opr();
    EXPECT_EQ("OprDumpContextMemory does not support dump tensor",
              error_of([&] { copy_via_memory(ShallowCopyEnv(), *h2d, {}, {}); }));
    // a type without dumper and loader
    HostTensor buf(CompNode::default_cpu(), {6}, dnn::dtype::Float32());
    VarNode* packed = ImmutableTensor::make(*graph, buf);
    // Splits the 6 packed floats into parts of 2 and 4 elements. The operator is used here just
    // because its registry record cannot dump or load.
    OperatorNodeBase* pps =
            ParamPackSplit::make(packed, {0, 2, 2, 6}, {{2}, {4}})[0]->owner_opr();
    // The operator got no name from the test, so the expected message is put together from the
    // name it reports.
    EXPECT_TRUE(is_assertion_text(
            error_of([&] { copy_via_memory(ShallowCopyEnv(), *pps, {packed}, {}); }),
            "registry && registry->dumper && registry->loader",
            "can not shallow_copy operator " + pps->name() + "{}: no dumper/loader registered"));
}

// Changes Elemwise's registry record for one test.
class RecordOverride {
public:
    // The registry hands out a const record, hence the cast. Edits reach whoever looks up
    // Elemwise, so the original is copied before a test can touch it.
    RecordOverride()
            : m_rec(const_cast<OprRegistry*>(OprRegistry::find_by_type(Elemwise::typeinfo()))),
              m_saved(*m_rec) {}
    // Runs on each way out of the test, a failed ASSERT included, so that later tests find the
    // original record.
    ~RecordOverride() { *m_rec = m_saved; }
    OprRegistry& record() { return *m_rec; }

private:
    // Must stay declared before m_saved: members are initialised in declaration order, and m_saved
    // copies from *m_rec.
    OprRegistry* m_rec;
    OprRegistry m_saved;
};

TEST_F(ShallowCopyTest, MemoryContextsHoldTheLoaderToTheDumpedBytes) {
    RecordOverride over;
    // Rebuilds the subtraction without reading the record, which leaves the two loaders below in
    // full control of how many bytes are consumed.
    auto make = [](const VarNodeArray& inputs) {
        Elemwise::Param p;
        p.mode = Elemwise::Mode::SUB;
        return Elemwise::make(inputs, p)->owner_opr();
    };
    // Asks for 8 bytes at once, more than Elemwise's dumper wrote, so the read runs past the end
    // of the buffer and is refused.
    over.record().loader = [&](OprLoadContext& ctx, const VarNodeArray& inputs,
                               const OprPlacementConfig&) {
        uint8_t more[8];
        ctx.read(more, sizeof(more));
        return make(inputs);
    };
    EXPECT_TRUE(is_assertion_text(
            error_of([&] { copy_via_memory(ShallowCopyEnv(), *z, {y, x}, {}); }),
            "end <= m_size"));
    // Reads nothing and returns a proper operator. The copy must still fail, since the dumped
    // bytes are left over once the loader returns.
    over.record().loader = [&](OprLoadContext& ctx, const VarNodeArray& inputs,
                               const OprPlacementConfig&) {
        EXPECT_EQ("OprLoadContextMemory has no associated config",
                  error_of([&] { ctx.config(); }));
        EXPECT_EQ(&ctx.graph(), inputs[0]->owner_graph());
        return make(inputs);
    };
    EXPECT_TRUE(is_assertion_text(
            error_of([&] { copy_via_memory(ShallowCopyEnv(), *z, {y, x}, {}); }),
            "m_pos == m_size"));
    // Fails while dumping, so the loader set above is not reached and the message is that of the
    // dump context.
    over.record().dumper = [](OprDumpContext& ctx, OperatorNodeBase&) { ctx.config(); };
    EXPECT_EQ("OprDumpContextMemory has no associated config",
              error_of([&] { copy_via_memory(ShallowCopyEnv(), *z, {y, x}, {}); }));
}

TEST_F(ShallowCopyTest, ResultCheckAndTheInplaceArithExemption) {
    // an element-wise operator whose value is constant: its insertion folds it
    HostTensor one(CompNode::default_cpu(), {2}, dnn::dtype::Float32());
    HostTensor two(CompNode::default_cpu(), {2}, dnn::dtype::Float32());
    one.ptr<float>()[0] = one.ptr<float>()[1] = 1.f;
    two.ptr<float>()[0] = two.ptr<float>()[1] = 2.f;
    VarNode* c0 = ImmutableTensor::make(*graph, one, OprPlacementConfig("c0"));
    VarNode* c1 = ImmutableTensor::make(*graph, two, OprPlacementConfig("c1"));
    ASSERT_NE(c0, c1);
    OperatorNodeBase* folded = nullptr;
    // Catches the Elemwise as it is inserted. The var returned by sub is no help, since folding
    // can replace it by one that belongs to a constant.
    auto h = graph->event().register_receiver<OprInsertedEvent>([&](const OprInsertedEvent& ev) {
        if (ev.opr->same_type<Elemwise>())
            folded = ev.opr;
    });
    sub(c0, c1);
    // Dropping the handle ends the subscription; otherwise the Elemwise copies made below would
    // overwrite folded.
    h = GraphEvents::Handle();
    ASSERT_TRUE(folded);
    // the default copy of such an operator is not refused
    OperatorNodeBase* copy = shallow_copy_opr(*folded, {c1, c0}, folded->config());
    EXPECT_EQ(1u, copy->usable_output().size());

    // a copy with other outputs is a bad copy, unless the optimizer's rule
    // exempts the operator
    RecordOverride bad;
    // Returns a Split in place of the subtraction. Axis 0 has length 2, cut into 1 and n - 1 = 1,
    // so the copy has two usable outputs where the source has one.
    bad.record().shallow_copy = [](const ShallowCopyEnv&, const OperatorNodeBase&,
                                   const VarNodeArray& inputs, const OprPlacementConfig&) {
        auto opt = Split::Options::make_callback(
                0, 2, [](size_t n) { return std::vector<size_t>{1, n - 1}; });
        return Split::make(inputs[0], opt, OprPlacementConfig("split"))[0]->owner_opr();
    };
    // At level 2 the exemption covers folded, and the same bad copy goes through.
    graph->options().rewrite_level = 2;
    EXPECT_NO_THROW(shallow_copy_opr(*folded, {c0, c0}, folded->config()));
    graph->options().rewrite_level = 0;
    // Uses a pair of inputs not asked for before, so a remembered copy cannot answer in place of
    // the check.
    std::string err = error_of([&] { shallow_copy_opr(*folded, {c1, c1}, folded->config()); });
    EXPECT_NE(std::string::npos, err.find("\nextra message: bad opr copy: src=" + folded->name() +
                                          "{} dst=split{}"))
            << err;
    graph->options().rewrite_level = 2;
    // The level is 2 again, yet z reads host inputs instead of constants and is not exempt: the
    // level alone does not switch the check off.
    err = error_of([&] { shallow_copy_opr(*z, {y, y}, z->config()); });
    EXPECT_TRUE(is_assertion_text(
            err,
            "gopt::has_inplace_basic_arith_opt(opr) || (( opr.usable_output().size() == "
            "ret->usable_output().size()) && ( (&opr != ret) || opr.input() == inputs))",
            "bad opr copy: src=z{} dst=split{}"))
            << err;
}

TEST_F(ShallowCopyTest, OptimizerCopiesThroughTheRegistry) {
    // The optimizer reaches the copy through this function slot, so it has to be filled before
    // gopt::shallow_copy_opr can work.
    ASSERT_TRUE(graph_opr_functions().shallow_copy);
    OperatorNodeBase* c = gopt::shallow_copy_opr(*z, {y, x}, z->config());
    // Both entry points must give one operator for one request; a second one here would mean the
    // optimizer duplicates nodes.
    EXPECT_EQ(c, shallow_copy_opr(*z, {y, x}, z->config()));
    EXPECT_EQ((VarNodeArray{y, x}), c->input());
}

}  // namespace
}  // namespace test
}  // namespace engine
