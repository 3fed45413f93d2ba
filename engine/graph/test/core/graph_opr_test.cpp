// Operator nodes, vars and graph insertion with de-duplication.
#include <gtest/gtest.h>

#include <vector>

#include "graph/impl/computing_graph_impl.h"
#include "graph/var_handle.h"
#include "platform/log_capture.h"
#include "support/graph_test_util.h"

namespace engine {
namespace test {
namespace {

using static_infer::InferType;

class GraphOprTest : public GraphTest {};

// A sequence stand-in: knows the operator order and collects errors.
class FakeSequence final : public OrderSequence {
public:
    // Just the var stored in known has receiver info here. For others the null result lets
    // CurrentSequenceHooks check that the graph then reports zero counts.
    const VarReceiverInfo* var_receiver_info(VarNode* var) const override {
        return var == known ? &info : nullptr;
    }
    VarNode* known = nullptr;
    VarReceiverInfo info;
};

TEST_F(GraphOprTest, NamesAndIds) {
    VarNode* a = input({2, 3});
    OperatorNodeBase* opr = a->owner_opr();
    // the operator takes id 0, its output id 1
    EXPECT_EQ(0u, opr->id());
    EXPECT_EQ(1u, a->id());
    // The default name is the operator type followed by its id in brackets, here id 0. An
    // explicitly configured name, as below, is used unchanged.
    EXPECT_EQ("input[0]", opr->name());
    EXPECT_STREQ("input[0]", a->cname());
    // No name was set on the var itself, so cname() falls back to the operator's name while name()
    // stays empty.
    EXPECT_FALSE(a->name().valid());

    VarNode* b = TestView::make(a, OprPlacementConfig("conv[3]"));
    EXPECT_EQ("conv[3]", b->owner_opr()->name());

    OperatorNodeBase* split = TestSplit::make(a, OprPlacementConfig("conv[3]x"));
    // With two outputs the operator name alone would be ambiguous, so each output gets a suffix
    // after a colon.
    EXPECT_STREQ("conv[3]x:a", split->output(0)->cname());
    EXPECT_STREQ("conv[3]x:b", split->output(1)->cname());
    EXPECT_TRUE(split->output(0)->has_name_set());

    a->name("renamed");
    EXPECT_STREQ("renamed", a->cname());
    EXPECT_EQ(a, graph->find_var_by_id(a->id()));
    // An unknown id gives null rather than an error, so callers have to check the result.
    EXPECT_EQ(nullptr, graph->find_var_by_id(100000));
}

TEST_F(GraphOprTest, DedupSameOperatorGivesOneNode) {
    VarNode* a = input({4});
    VarNode* b = input({4});
    VarNode* s1 = TestElemwise::make({a, b}, elemwise_mode::ADD, OprPlacementConfig("first"));
    size_t nr = graph->nr_oprs();
    // a different name does not make another operator
    VarNode* s2 = TestElemwise::make({a, b}, elemwise_mode::ADD, OprPlacementConfig("second"));
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(nr, graph->nr_oprs());
    // another mode, another input order: new nodes
    VarNode* m = TestElemwise::make({a, b}, elemwise_mode::MUL);
    VarNode* r = TestElemwise::make({b, a}, elemwise_mode::ADD);
    EXPECT_NE(s1, m);
    EXPECT_NE(s1, r);
    // The MUL node and the one with swapped inputs account for the two additions. Addition is not
    // treated as commutative here, so input order is part of an operator's identity.
    EXPECT_EQ(nr + 2, graph->nr_oprs());
    EXPECT_EQ(s1->owner_opr()->hash(), s2->owner_opr()->hash());
}

// Inputs sorted by id make the order irrelevant.
class SortedAdd final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    // Hands mode to add_input, where it selects the input sorting. Modes 1 and 2 turn (b, a) and
    // (a, b) into the same operator, while 0 keeps the given order.
    SortedAdd(VarNode* a, VarNode* b, int mode)
            : SingleCNOperatorNodeBase(a->owner_graph(), OprPlacementConfig(), "sorted") {
        add_input({a, b}, mode);
        add_output(Maybe<std::string>());
    }

private:
    // The output takes the shape of the first input, so the inputs should have equal shapes for
    // this operator to make sense.
    void init_output_static_infer_desc() override {
        owner_graph()->static_infer_manager().register_shape_infer(
                output(0), static_infer::ShapeInferDesc::make_identity(input(0)));
    }
    void scn_do_execute() override {}
};

TEST_F(GraphOprTest, DuplicateLoggedAboveMemLogLevel1) {
    VarNode* a = input({4});
    VarNode* first = TestView::make(a, OprPlacementConfig("first"));
    // Raised after the first view exists, so that the message is enabled just for the duplicate
    // made below.
    graph->options().mem_log_level = 2;
    platform::log_capture_start();
    // set_log_level returns the previous level. It is put back right after the duplicate is made,
    // so that later tests run with their usual logging.
    int old = set_log_level(0);
    TestView::make(a, OprPlacementConfig("second"));
    set_log_level(old);
    auto lines = platform::log_capture_stop();
    size_t found = 0;
    for (auto& l : lines)
        found += l.text.find("opr second{} already exists as first, do not insert again") !=
                 std::string::npos;
    // Exactly one message is expected, and it names both the rejected operator and the one that
    // was kept.
    EXPECT_EQ(1u, found);
    (void)first;
}

TEST_F(GraphOprTest, SortModesMakeSwappedInputsDuplicates) {
    VarNode* a = input({4});
    VarNode* b = input({4});
    for (int mode : {1, 2}) {
        VarNode* x = insert_and_get_output0(std::make_unique<SortedAdd>(b, a, mode));
        VarNode* y = insert_and_get_output0(std::make_unique<SortedAdd>(a, b, mode));
        EXPECT_EQ(x, y) << "mode " << mode;
        // a was created before b and has the smaller id, so it comes first even when x was built
        // from (b, a).
        EXPECT_EQ(a, x->owner_opr()->input(0));
    }
    VarNode* x = insert_and_get_output0(std::make_unique<SortedAdd>(b, a, 0));
    VarNode* y = insert_and_get_output0(std::make_unique<SortedAdd>(a, b, 0));
    EXPECT_NE(x, y);
}

TEST_F(GraphOprTest, InsertEventsAndDedupFlag) {
    std::vector<std::pair<bool, OperatorNodeBase*>> seen;
    auto h = graph->event().register_receiver<OprInsertedEvent>(
            [&](const OprInsertedEvent& ev) { seen.emplace_back(ev.is_dedup, ev.opr); });
    VarNode* a = input({4});
    VarNode* v1 = TestView::make(a);
    VarNode* v2 = TestView::make(a);
    // Three events arrive for three make calls: the input, the first view and the duplicate. A
    // duplicate is thus reported too, marked by the flag.
    ASSERT_EQ(3u, seen.size());
    EXPECT_FALSE(seen[0].first);
    EXPECT_FALSE(seen[1].first);
    EXPECT_TRUE(seen[2].first);
    // The event for a duplicate carries the operator already in the graph, not the one that was
    // turned away.
    EXPECT_EQ(v1->owner_opr(), seen[2].second);
    EXPECT_EQ(v1, v2);
    // the outputs are frozen and carry their inferred shape
    EXPECT_TRUE(v1->contain_flag(VarNode::Flag::FLAG_FREEZED));
    EXPECT_TRUE(v1->shape().eq_shape({4}));
}

// An operator whose construction and insertion tests can steer.
class Bare final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    // nr_out may be 0 and set_dtype may be false. Construction accepts both, and the error comes
    // at insertion, which is what MisuseTexts checks.
    Bare(ComputingGraph* graph, const VarNodeArray& inp, size_t nr_out, bool set_dtype = true,
         const OprPlacementConfig& config = OprPlacementConfig())
            : SingleCNOperatorNodeBase(graph, config, "bare"), m_set_dtype(set_dtype) {
        add_input(inp);
        for (size_t i = 0; i < nr_out; ++i)
            add_output(Maybe<std::string>());
    }
    // The late_ methods repeat construction steps on demand, so that a test can call them after
    // insertion, when they must fail.
    void late_input(VarNode* v) { add_input({v}); }
    void late_output() { add_output(Maybe<std::string>()); }
    void late_key() { add_dedup_key<PODHash<int>>(1); }
    VarNode* workspace() { return append_workspace_output(); }

private:
    // An output that already has a dtype keeps it. This matters for the workspace output, which is
    // Byte as soon as it is appended and must not turn into Float32.
    void assign_output_dtypes() override {
        if (m_set_dtype)
            for (VarNode* o : output())
                if (!o->dtype().valid())
                    o->dtype(dnn::dtype::Float32());
    }
    // Ordinary outputs get the constant shape {2}, whatever the inputs are. Outputs with volatile
    // content, such as the workspace, get no shape inference from here.
    void init_output_static_infer_desc() override {
        for (VarNode* o : output())
            if (!o->contain_flag(VarNode::Flag::VOLATILE_CONTENT))
                owner_graph()->static_infer_manager().register_shape_infer(
                        o, static_infer::ShapeInferDesc::make_const({2}));
    }
    void scn_do_execute() override {}

    // When false, the outputs stay without a dtype and insertion fails its assertion.
    bool m_set_dtype;
};

// A Bare without inputs has nothing to infer its comp node from, so it needs one from the config.
// Without it insertion fails, as the "could not infer comp node" check shows.
OprPlacementConfig on_cpu() {
    return OprPlacementConfig().comp_node(CompNode::default_cpu());
}

TEST_F(GraphOprTest, MisuseTexts) {
    VarNode* a = input({4});
    auto other = ComputingGraph::make();
    // Lives in another graph, so using it next to a must be refused.
    VarNode* foreign = TestInput::make(*other, std::make_shared<HostTensor>(make_host({4}, {})));
    VarNode* ints = TestConst::make(*graph, make_host_int({1, 2, 3, 4}));

    EXPECT_GRAPH_ERROR(Bare(nullptr, {}, 1), "owner graph not given");
    EXPECT_GRAPH_ERROR(TestElemwise::make({a, foreign}, elemwise_mode::ADD),
                       std::string("input(") + foreign->cname() + ") does not belong to same graph");
    EXPECT_GRAPH_ERROR(Bare(graph.get(), {nullptr}, 1),
                       "input(null) does not belong to same graph");
    EXPECT_GRAPH_ERROR(TestElemwise::make({a, ints}, elemwise_mode::ADD),
                       "get different dtypes for input: Float32 vs Int32");

    auto opr = std::make_unique<Bare>(graph.get(), VarNodeArray{}, 1, true, on_cpu());
    // The workspace has to be appended before insertion, because outputs cannot be added
    // afterwards.
    VarNode* ws = opr->workspace();
    EXPECT_TRUE(ws->contain_flag(VarNode::Flag::VOLATILE_CONTENT | VarNode::Flag::ALLOW_EMPTY_SHAPE));
    EXPECT_EQ(dnn::dtype::Byte(), ws->dtype());
    // Insertion takes over the unique_ptr, so the raw pointer is kept for the checks that follow.
    // It stays usable because the graph now owns the operator.
    Bare* raw = opr.get();
    graph->insert_opr(std::move(opr));
    EXPECT_FALSE(opr);
    EXPECT_TRUE(raw->inserted_in_graph());
    std::string vol = graph_error_of([&] { TestView::make(ws); });
    // The rest of the text describes the var and varies with its id, so just the start is
    // compared. A find result of 0 means the message begins with this text.
    EXPECT_EQ(0u, vol.find("use input of volatile content: {id:")) << vol;
    EXPECT_GRAPH_ERROR(raw->late_input(a), "add input on an opr that has been inserted into graph");
    EXPECT_GRAPH_ERROR(raw->late_output(), "add output on opr after it has been inserted into graph");
    EXPECT_GRAPH_ASSERTION(raw->late_key(), "!m_inserted_in_graph");

    // Taken before the two failing insertions, so that the check after them can show that neither
    // left a node in the graph.
    size_t nr = graph->nr_oprs();
    EXPECT_GRAPH_ERROR(graph->insert_opr(std::make_unique<Bare>(graph.get(), VarNodeArray{a}, 0)),
                       "operator must have at least one output");
    EXPECT_GRAPH_ASSERTION(
            graph->insert_opr(std::make_unique<Bare>(graph.get(), VarNodeArray{a}, 1, false)),
            "i->comp_node().valid() && i->dtype().valid()");
    // a failed insertion leaves nothing behind
    EXPECT_EQ(nr, graph->nr_oprs());

    auto again = std::make_unique<Bare>(graph.get(), VarNodeArray{a}, 1);
    // Marks the operator by hand although no graph holds it, which is enough to make insertion
    // treat it as a repeated one.
    again->mark_inserted();
    // Copied before the move, since again no longer gives access to the operator afterwards.
    std::string name = again->name();
    EXPECT_GRAPH_ERROR(graph->insert_opr(std::move(again)),
                       "an inserted opr " + name + " re-insert into graphwith eager evaluation mode OFF.");

    // There are neither inputs nor a configured comp node, so nothing determines where the
    // operator would run.
    std::string anon = graph_error_of(
            [&] { graph->insert_opr(std::make_unique<Bare>(graph.get(), VarNodeArray{}, 1)); });
    EXPECT_EQ(0u, anon.find("could not infer comp node for opr bare[")) << anon;
    // The first "{}" begins two characters before the end, so the braces close the message and
    // appear nowhere earlier.
    EXPECT_EQ(anon.size() - 2, anon.find("{}")) << anon;

    // Listing two comp nodes is allowed in the config itself. The error comes when a caller asks
    // for a single one.
    OprPlacementConfig two;
    two.comp_node_arr({CompNode::default_cpu(), CompNode::load("cpu0")});
    EXPECT_GRAPH_ERROR(two.get_single_comp_node(),
                       "at most one comp node could be provided, got 2 instead");
    EXPECT_GRAPH_ERROR(grad(a, a), "grad disabled at compile time");
    // The text gives the index and then the number of inputs. An input operator has none, so even
    // index 0 is out of range.
    EXPECT_GRAPH_ERROR(a->owner_opr()->input(0), "idx out of range: 0/0");
    EXPECT_GRAPH_ERROR(graph->compile_parts({}), "partial execution disabled at compile time");
    EXPECT_GRAPH_ERROR(a->owner_opr()->cast_final_safe<TestConst>(), "can not convert type  to ");
    // A matching type returns a reference to the same object, not a copy.
    EXPECT_EQ(raw, &static_cast<OperatorNodeBase*>(raw)->cast_final_safe<Bare>());
}

TEST_F(GraphOprTest, CompNodeOfInputs) {
    auto h0 = std::make_shared<HostTensor>(make_host({4}, {}));
    VarNode* on_default = TestInput::make(*graph, h0);
    VarNode* on_cpu0 = TestInput::make(*graph, h0, false,
                                       OprPlacementConfig().comp_node(CompNode::load("cpu0")));
    // The operator name carries an id, so the message is checked in two pieces: its fixed start
    // and the part that follows the name.
    std::string msg = graph_error_of(
            [&] { TestElemwise::make({on_default, on_cpu0}, elemwise_mode::ADD); });
    EXPECT_EQ(0u, msg.find("comp_node of opr elemwise[")) << msg;
    EXPECT_NE(std::string::npos,
              msg.find("{} should be inferred from input, but different input comp_nodes found: " +
                       CompNode::default_cpu().to_string() + " vs " +
                       CompNode::load("cpu0").to_string()))
            << msg;
    // a config comp node wins over the inputs'
    VarNode* moved = TestView::make(on_default, OprPlacementConfig().comp_node(CompNode::load("cpu0")));
    // The input lives on the default cpu node, but the view follows its config. No conflict is
    // reported, in contrast to the mixed inputs above.
    EXPECT_EQ(CompNode::load("cpu0"), moved->comp_node());
    auto& scn = static_cast<SingleCNOperatorNodeBase&>(*moved->owner_opr());
    EXPECT_EQ(CompNode::load("cpu0"), scn.comp_node());
    // The comp node can be set once. It is already valid here, so even a valid new node is
    // refused.
    EXPECT_GRAPH_ASSERTION(scn.set_comp_node(CompNode::default_cpu()),
                           "!m_comp_node.valid() && node.valid()");
}

TEST_F(GraphOprTest, NodePropAndPriority) {
    VarNode* c = constant({3});
    OperatorNodeBase* opr = c->owner_opr();
    // A constant gets the lowest possible 32-bit priority, while an ordinary elementwise operator
    // keeps 0.
    EXPECT_EQ(INT32_MIN, opr->node_prop().priority());
    EXPECT_TRUE(opr->node_prop().contain(NodeProp::Flag::SINGLE_COMP_NODE));
    VarNode* a = input({3});
    VarNode* s = TestElemwise::make({a, c}, elemwise_mode::ADD);
    auto& prop = s->owner_opr()->node_prop();
    EXPECT_EQ(0, prop.priority());
    EXPECT_EQ(static_cast<uint32_t>(NodeProp::DepType::DEV_VALUE), prop.dep_map().at(a));
    EXPECT_TRUE(s->owner_opr()->all_inputs_static());
    // An operator that was not derived from another one is its own source.
    EXPECT_EQ(s->owner_opr(), s->owner_opr()->source_opr());

    NodeProp p;
    p.reset_dep_type({a, a}, {1, 8});
    // A var listed twice gets one entry holding both dependency bits: 1 and 8 combine to 9. Were
    // the later entry to replace the earlier one, the 1 would be lost.
    EXPECT_EQ(9u, p.dep_map().at(a));
    EXPECT_GRAPH_ASSERTION(p.reset_dep_type({a}, {1, 2}), "vars.size() == dep_types.size()");
    EXPECT_GRAPH_ASSERTION(p.set_src_opr(opr, opr), "orig != opr");
    // The second argument is what src_opr() returns. Passing the same operator twice is refused,
    // as the line above checks.
    p.set_src_opr(s->owner_opr(), opr);
    EXPECT_EQ(opr, p.src_opr());
}

TEST_F(GraphOprTest, DumpVarInfoPrefixes) {
    VarNode* a = input({2, 3});
    VarNode* c = constant({5});
    std::string one = dump_var_info(a);
    // The id and the comp node name are formatted in from the live objects, so the expected text
    // does not depend on their values.
    EXPECT_EQ(ssprintf("{id:%zu, shape:{2,3}, Float32, owner:input[0]{}, name:input[0], slot:0, %s, "
                       "s, 4, 1}",
                       a->id(), CompNode::default_cpu().to_string().c_str()),
              one);
    std::string two = dump_var_info(VarNodeArray{a, c});
    // With several vars each entry is prefixed by its index. "0=" takes two characters and " 1={"
    // four, hence the length of the first entry plus 6.
    EXPECT_EQ("0=" + one + " 1={", two.substr(0, one.size() + 6));
    EXPECT_NE(std::string::npos, two.find(", s, 2, 2}"));
}

TEST_F(GraphOprTest, VarHandleArithmetic) {
    VarHandle f1 = input({2, 3});
    VarHandle f2 = constant({2, 3});
    VarHandle i1 = int_const({1, 2});
    VarHandle i2 = int_const({3, 4});
    // The cast throws unless the operator is a TestElemwise, so each use also shows that the
    // expression was not folded into a constant. The non-constant f1 in each operand pair sees to
    // that.
    auto mode_of = [](VarHandle v) {
        return v->owner_opr()->cast_final_safe<TestElemwise>().mode();
    };
    EXPECT_EQ(elemwise_mode::ADD, mode_of(f1 + f2));
    EXPECT_EQ(elemwise_mode::SUB, mode_of(f1 - f2));
    EXPECT_EQ(elemwise_mode::MUL, mode_of(f1 * f2));
    EXPECT_EQ(elemwise_mode::LT, mode_of(f1 < f2));
    EXPECT_EQ(elemwise_mode::TRUE_DIV, mode_of(f1 / f2));
    // integer operands divide by floor; the value is folded to a constant
    VarHandle q = i2 / i1;
    EXPECT_TRUE(q->owner_opr()->same_type<TestConst>());
    auto& qv = mgr().infer_value(q.node());
    // Element by element, {3, 4} over {1, 2} gives 3 / 1 = 3 and 4 / 2 = 2.
    EXPECT_EQ(3, qv.ptr<int32_t>()[0]);
    EXPECT_EQ(2, qv.ptr<int32_t>()[1]);

    VarHandle flat = f1.flatten();
    // Flattening {2, 3} leaves one dimension of 2 * 3 = 6 elements.
    EXPECT_TRUE(flat->shape().eq_shape({6}));
    EXPECT_TRUE(flat->owner_opr()->same_type<TestReshape>());
    VarHandle shp = f1.shape_var();
    EXPECT_EQ(dnn::dtype::Int32(), shp->dtype());
    VarHandle wide = VarHandle(constant({1})).broadcast(int_const({4, 5}));
    EXPECT_TRUE(wide->shape().eq_shape({4, 5}));

    int32_t seven = 7;
    DTypeScalar s(dnn::dtype::Int32(), &seven);
    // A default-constructed CompNode is not valid, and a scalar has no input to take one from, so
    // the caller must supply it.
    EXPECT_GRAPH_ERROR(VarHandle::make_scalar(s, *graph, CompNode()),
                       "comp node must be set for constructing ImmutableTensor from DTypeScalar");
    VarHandle sv = VarHandle::make_scalar(s, *graph, CompNode::default_cpu());
    auto imm = try_get_immutable_value(sv.node());
    ASSERT_TRUE(imm.valid());
    EXPECT_EQ(7, imm.val().get_raw<int32_t>());
    EXPECT_FALSE(try_get_immutable_value(f1.node()).valid());
    // f2 is constant but has six elements, and no single scalar stands for it. Constness alone is
    // therefore not enough to get a value here.
    EXPECT_FALSE(try_get_immutable_value(f2.node()).valid());

    VarNodeArray nodes = to_var_nodes({f1, f2});
    EXPECT_EQ(f2.node(), nodes[1]);
    // Converting to nodes and back keeps the order, so index 0 is still f1.
    EXPECT_EQ(f1, to_var_handle_array(nodes)[0]);
}

TEST_F(GraphOprTest, EmptyFunctionTableFails) {
    // The function table is shared by the whole process. The empty one set here would break
    // operator creation in later tests, so the test table is registered again at the end.
    register_graph_opr_functions(GraphOprFunctions());
    VarHandle a = input({2});
    EXPECT_GRAPH_ERROR(a + a, "graph operator Elemwise is not built in this system");
    EXPECT_GRAPH_ERROR(a.flatten(), "graph operator Reshape is not built in this system");
    register_test_opr_functions();
}

TEST_F(GraphOprTest, SubgraphIdsAndLookup) {
    auto sub = ComputingGraph::make();
    std::vector<ComputingGraph*> assoc;
    auto h = graph->event().register_receiver<SubgraphAssociatedEvent>(
            [&](const SubgraphAssociatedEvent& ev) {
                EXPECT_EQ(graph.get(), ev.par_graph);
                assoc.push_back(ev.sub_graph);
            });
    // Set before the graphs are linked, because the subgraph takes over the parent's options at
    // that moment.
    graph->options().var_sanity_check_first_run = false;
    VarNode* a = input({2});
    sub->set_as_subgraph(*graph);
    EXPECT_EQ(std::vector<ComputingGraph*>{sub.get()}, assoc);
    EXPECT_FALSE(sub->options().var_sanity_check_first_run);
    VarNode* s = TestInput::make(*sub, std::make_shared<HostTensor>(make_host({3}, {})));
    VarNode* b = input({2});
    // Parent and subgraph draw ids from one sequence once linked: a comes before s, and b, made in
    // the parent afterwards, comes after it.
    EXPECT_LT(a->id(), s->id());
    EXPECT_LT(s->id(), b->id());
    EXPECT_EQ(s, graph->find_var_by_id(s->id()));
    // Lookup reaches from the parent into the subgraph but not the other way round.
    EXPECT_EQ(nullptr, sub->find_var_by_id(a->id()));
    EXPECT_GT(sub->id(), graph->id());
}

TEST_F(GraphOprTest, ReleaseUniqueGraph) {
    // A second owner raises the use count to 2. The release must then fail and leave graph in
    // place, since the same pointer is released successfully below.
    auto extra = graph;
    EXPECT_GRAPH_ASSERTION(release_unique_graph(graph), "ptr.use_count() == 1",
                           "unexpected use_count: 2");
    extra.reset();
    release_unique_graph(graph);
    EXPECT_FALSE(graph);
    // The successful release left the pointer empty. An empty shared_ptr has a use count of 0, so
    // releasing twice is an error as well.
    EXPECT_GRAPH_ASSERTION(release_unique_graph(graph), "ptr.use_count() == 1",
                           "unexpected use_count: 0");
}

TEST_F(GraphOprTest, CurrentSequenceHooks) {
    auto* impl = ComputingGraphImpl::downcast(graph.get());
    VarNode* a = input({2});
    VarNode* v = TestView::make(a);
    EXPECT_GRAPH_ASSERTION(graph->record_async_error(std::make_unique<EngineError>("x")),
                           "m_current_comp_seq");
    EXPECT_GRAPH_ASSERTION(impl->opr_step_in_comp_seq(v->owner_opr()),
                           "m_current_comp_seq && opr->owner_graph() == this");
    // With no sequence set, asking for receiver info gives zero counts instead of failing, unlike
    // the two calls above.
    EXPECT_EQ(0u, graph->var_receiver_info(a).dev_value);

    FakeSequence seq;
    // The position in this list is the step number: the input operator is step 0 and the view step
    // 1.
    seq.order = {a->owner_opr(), v->owner_opr()};
    seq.known = a;
    seq.info.dev_value = 3;
    impl->set_current_comp_seq(&seq);
    EXPECT_EQ(1u, impl->opr_step_in_comp_seq(v->owner_opr()).val());
    EXPECT_EQ(3u, graph->var_receiver_info(a).dev_value);
    // The sequence returns null for v, and the graph turns that into zero counts.
    EXPECT_EQ(0u, graph->var_receiver_info(v).dev_value);
    EXPECT_EQ("VarReceiverInfo(nr_direct_comp_req=0 dev_value=3, host_value=0, shape=0, "
              "allow_empty_value=0)",
              seq.info.to_string());
    graph->record_async_error(std::make_unique<EngineError>("first"));
    graph->record_async_error(std::make_unique<EngineError>("second"));
    // The first error wins and the second is dropped. Taking it also clears it, so the next call
    // returns nothing.
    auto err = seq.take_async_error();
    ASSERT_TRUE(err);
    EXPECT_STREQ("first\n", err->what());
    EXPECT_FALSE(seq.take_async_error());

    auto other = ComputingGraph::make();
    // A graph with a current sequence counts as compiled, and by then it is too late to share
    // memory.
    EXPECT_GRAPH_ERROR(graph->share_device_memory_with(*other),
                       "share_device_memory_with must be called before compiling graph");
    // The graph holds a plain pointer to seq, which is a local and ends with this test, so it has
    // to be cleared first.
    impl->set_current_comp_seq(nullptr);
}

TEST_F(GraphOprTest, SharedDeviceMemoryAndInfo) {
    auto other = ComputingGraph::make();
    other->share_device_memory_with(*graph);
    auto* a = ComputingGraphImpl::downcast(graph.get());
    auto* b = ComputingGraphImpl::downcast(other.get());
    // Sharing means using the very same manager object, not an equal copy of its settings.
    EXPECT_EQ(a->static_mem_manager(), b->static_mem_manager());
    // Nothing has been compiled yet, so there is no static storage for the comp node and the
    // result is null.
    EXPECT_EQ(nullptr, graph->static_device_storage(CompNode::default_cpu()));
    auto proxy = ComputingGraph::make();
    proxy->options().imperative_proxy_graph = true;
    // The graph passed in is the proxy here, not the one the method is called on. The check covers
    // the argument too.
    EXPECT_GRAPH_ASSERTION(graph->share_device_memory_with(*proxy),
                           "!graph->options().imperative_proxy_graph");
    EXPECT_GRAPH_ASSERTION(proxy->set_as_subgraph(*graph),
                           "!graph->options().imperative_proxy_graph");

    platform::log_capture_start();
    int old = set_log_level(0);
    // Without JSON support the call does not throw. It returns an empty string and logs the
    // reason, which is why the log is captured around it.
    EXPECT_EQ("", graph->get_mem_allocation_info());
    set_log_level(old);
    auto lines = platform::log_capture_stop();
    bool found = false;
    for (auto& l : lines)
        found |= l.text.find("target is not configured with JSON BUILD on,get_mem_allocation_info "
                             "returns null string") != std::string::npos;
    EXPECT_TRUE(found);
}

TEST_F(GraphOprTest, ImperativeProxyInsertsWithoutDedup) {
    auto proxy = ComputingGraph::make();
    proxy->options().imperative_proxy_graph = true;
    auto host = std::make_shared<HostTensor>(make_host({3}, {1, 2, 3}));
    VarNode* a = TestInput::make(*proxy, host);
    VarNode* v1 = TestView::make(a);
    VarNode* v2 = TestView::make(a);
    EXPECT_NE(v1, v2);
    // One input and two views. In an ordinary graph the second view would be merged with the
    // first, leaving two operators.
    EXPECT_EQ(3u, proxy->nr_oprs());
    // no freezing and no shape set at insertion
    EXPECT_FALSE(v1->contain_flag(VarNode::Flag::FLAG_FREEZED));
    // The shape is not stored on the var at insertion, but it can still be inferred on request.
    EXPECT_TRUE(proxy->static_infer_manager().infer_shape(v1).eq_shape({3}));
}

TEST_F(GraphOprTest, DepTraversalOrder) {
    VarNode* a = input({2});
    VarNode* b = input({2});
    VarNode* s = TestElemwise::make({a, b}, elemwise_mode::ADD);
    VarNode* c = input({2});
    VarNode* t = TestElemwise::make({s, a}, elemwise_mode::MUL);
    // Makes t depend on c as well, though c is not one of its inputs.
    OprDepTraversal::ExtraDep extra{{t->owner_opr(), VarNodeArray{c}}};
    std::vector<OperatorNodeBase*> order;
    OprDepTraversal trav(&extra, [&](OperatorNodeBase* o) { order.push_back(o); });
    trav.add(t);
    // s was already visited as an input of t, so this call must not report it again.
    trav.add(s);
    // Dependencies come before their users, and real inputs before extra ones. From t the walk
    // goes to s, which needs a and b first. Then a is already done, c follows as the extra
    // dependency, and t comes last.
    std::vector<OperatorNodeBase*> want{a->owner_opr(), b->owner_opr(), s->owner_opr(),
                                        c->owner_opr(), t->owner_opr()};
    EXPECT_EQ(want, order);
    auto other = ComputingGraph::make();
    VarNode* o = TestInput::make(*other, std::make_shared<HostTensor>(make_host({1}, {})));
    // The traversal is tied to the graph of the first operator added, so a var from another graph
    // is refused.
    EXPECT_GRAPH_ASSERTION(trav.add(o), "m_owner_graph == dest->owner_graph()",
                           "dest oprs belong to different graphs");
}

TEST_F(GraphOprTest, InterGraphVarTransformer) {
    auto newer = ComputingGraph::make();
    VarNode* a = input({2});
    VarNode* na = TestInput::make(*newer, std::make_shared<HostTensor>(make_host({2}, {})));
    auto trans = [na](VarNode*) { return na; };
    // The first argument is the destination. graph was made earlier and has the smaller id, so it
    // cannot receive vars from newer.
    EXPECT_GRAPH_ASSERTION(InterGraphVarTransformer::register_to(graph.get(), newer.get(), trans),
                           "dest->id() > src->id()",
                           "inter-graph trans only allowed from old graph to new graph");
    EXPECT_GRAPH_ASSERTION(InterGraphVarTransformer::register_to(newer.get(), graph.get(), {}),
                           "dest && src && trans");
    // The two refused calls above must not have registered anything.
    EXPECT_EQ(nullptr, InterGraphVarTransformer::get(*newer));
    InterGraphVarTransformer::register_to(newer.get(), graph.get(), trans);
    EXPECT_EQ(na, InterGraphVarTransformer::get(*newer)->trans(a));
    // A destination graph holds one transformer. Registering a second is an error, even with the
    // same function.
    EXPECT_GRAPH_ERROR(InterGraphVarTransformer::register_to(newer.get(), graph.get(), trans),
                       ssprintf("InterGraphVarTransformer on graph #%zu{%p} already registered",
                                newer->id(), static_cast<void*>(newer.get())));
}

TEST_F(GraphOprTest, ConfigHashAndSameness) {
    OprPlacementConfig a("x"), b("y");
    // The configs differ just in name, and the name takes no part in the hash or the comparison.
    // This is what lets differently named duplicates merge.
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_TRUE(a.is_same(b));
    b.comp_node(CompNode::default_cpu());
    EXPECT_FALSE(a.is_same(b));
    OprPlacementConfig c;
    c.output_dtype(dnn::dtype::Int32());
    EXPECT_FALSE(a.is_same(c));
    EXPECT_EQ(1333331u, a.tag());
}

}  // namespace
}  // namespace test
}  // namespace engine

namespace engine {
namespace test {
namespace {

// Copies the values into a one-dimensional tensor on the default cpu node, with the shape and
// dtype of the host tensor.
DeviceTensor int_tensor(const std::vector<int32_t>& vals) {
    HostTensor h = make_host_int(vals);
    DeviceTensor d(CompNode::default_cpu(), h.shape(), h.dtype());
    d.copy_from_fixlayout(h);
    return d;
}

TEST(ShapeHelpersTest, ShapeFromTensorValue) {
    dnn::TensorShape shp;
    shape_from_tensor_value(shp, int_tensor({2, 3, 4}));
    EXPECT_TRUE(shp.eq_shape({2, 3, 4}));

    // elements are gathered along a non-unit stride
    DeviceTensor six = int_tensor({5, 0, 6, 0, 7, 0});
    DeviceTensor every_other = six[{Slice(0, 6, 2)}];
    // Makes sure the slice really steps over elements in memory. With a stride of 1 the check
    // below would not show that gaps are skipped.
    ASSERT_EQ(2, every_other.layout().stride[0]);
    shape_from_tensor_value(shp, every_other);
    EXPECT_TRUE(shp.eq_shape({5, 6, 7}));

    // The source need not be Int32: one-byte elements must be converted to dimensions by value.
    HostTensor small(CompNode::default_cpu(), dnn::TensorShape{2}, dnn::dtype::Uint8());
    small.ptr<uint8_t>()[0] = 9;
    small.ptr<uint8_t>()[1] = 1;
    DeviceTensor dsmall(CompNode::default_cpu(), small.shape(), small.dtype());
    dsmall.copy_from_fixlayout(small);
    shape_from_tensor_value(shp, dsmall);
    EXPECT_TRUE(shp.eq_shape({9, 1}));

    // The two elements would fit a shape, but the tensor has two dimensions, and that alone makes
    // it invalid.
    DeviceTensor two_dim(CompNode::default_cpu(), dnn::TensorShape{1, 2}, dnn::dtype::Int32());
    EXPECT_GRAPH_ERROR(shape_from_tensor_value(shp, two_dim),
                       "shape tensor must be 1-dim, got " + two_dim.layout().to_string());
    EXPECT_GRAPH_ASSERTION(shape_from_tensor_value(shp, int_tensor({1, 1, 1, 1, 1, 1, 1, 1})),
                           "dest.ndim <= TensorShape::MAX_NDIM");
    // After both failures the earlier result {9, 1} is still there, so a rejected tensor must not
    // leave a partly written shape.
    EXPECT_TRUE(shp.eq_shape({9, 1}));
    DeviceTensor lowbit(CompNode::default_cpu(), dnn::TensorShape{2}, dnn::dtype::IntB4());
    EXPECT_EQ("attempt to get size of lowbit dtype IntB4",
              graph_error_of([&] { shape_from_tensor_value(shp, lowbit); }, true));
}

TEST(ShapeHelpersTest, HostTensorFromShape) {
    HostTensor t;
    host_tensor_from_shape(t, {4, 5, 6});
    EXPECT_EQ(dnn::dtype::Int32(), t.dtype());
    EXPECT_EQ(CompNode::default_cpu(), t.comp_node());
    ASSERT_TRUE(t.shape().eq_shape({3}));
    EXPECT_EQ(6, t.ptr<int32_t>()[2]);
    // A shape without dimensions becomes one element holding 0 rather than an empty tensor, so
    // readers still find a value. The earlier contents of t are replaced.
    host_tensor_from_shape(t, dnn::TensorShape());
    ASSERT_TRUE(t.shape().eq_shape({1}));
    EXPECT_EQ(0, t.ptr<int32_t>()[0]);
}

TEST_F(GraphOprTest, ManagedOutputCountAndDepTypes) {
    VarNode* a = input({2});
    // The cast creates a value that is not a usable dependency type. The request must fail instead
    // of treating it as a shape dependency.
    EXPECT_GRAPH_ASSERTION(mgr().get_rt_static_source_deps({a, static_cast<static_infer::DepType>(5)}),
                           "type == DepType::SHAPE");
    auto deps = mgr().get_rt_static_source_deps({a, static_infer::DepType::SHAPE});
    // The input has no operators before it, so the single source of its shape is the var itself.
    ASSERT_EQ(1u, deps.size());
    EXPECT_EQ(a, deps[0].dest);
}

}  // namespace
}  // namespace test
}  // namespace engine
