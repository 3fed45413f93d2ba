// Memory plans, forwarding and static planning of kit graphs, set up by hand
// as the sequence set-up will: own chunks first, then the forwarding phases,
// then the static packing.
#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

#include <platform/log_capture.h>

#include "graph/impl/computing_graph_impl.h"
#include "graph/var_mem_manager.h"
#include "support/graph_test_util.h"

namespace engine {
namespace test {
namespace {

using Flag = VarNode::Flag;

// Plans memory for tiny graphs and checks where the vars land: which chunk a var uses, at what
// byte offset, and how many plans hold that chunk. The usual path is setup_seq(), which gives the
// operators' outputs a shape and a plan and resets the planner, then optimize() for the forwarding
// phases, then plan_static() where static offsets are compared. The steps build on each other
// through the planner owned by the fixture's graph, so their order matters. Expected failures are
// matched on the text of the failing assertion, so rewording such an expression in the planner
// means changing the string here as well.
class MemPlanTest : public GraphTest {
protected:
    // Looked up from the graph member on each call, since ViewSpanMustStayInsideTheChunk swaps
    // that member; a reference kept across the swap would still name the manager of the other
    // graph.
    VarMemoryManager& mem() {
        return ComputingGraphImpl::downcast(graph.get())->var_node_mem_manager();
    }
    SeqMemPlanner& planner() { return mem().seq_mem_opt(); }

    // The operators of the given vars, in order, planned as one sequence.
    void setup_seq(const std::vector<VarNode*>& vars) {
        std::vector<OperatorNodeBase*> seq;
        std::unordered_set<OperatorNodeBase*> oprs;
        std::unordered_set<VarNode*> static_vars;
        // Two vars of the same operator add it once, at the place of the first, so seq stays free
        // of duplicates and keeps the caller's order.
        for (VarNode* v : vars)
            if (oprs.insert(v->owner_opr()).second)
                seq.push_back(v->owner_opr());
        mem().reset_traits_for_sequence();
        for (OperatorNodeBase* opr : seq) {
            // Covers all outputs of the operator, including any the caller did not list. The shape
            // has to be set before plan_output_memory(), because the chunk size follows from it:
            // {4, 8} in Float32 gives 4 * 8 * 4 = 128 bytes.
            for (VarNode* o : opr->output()) {
                o->shape(mgr().infer_shape(o));
                static_vars.insert(o);
            }
            opr->add_input_layout_checks();
            opr->plan_output_memory(false);
        }
        planner().reset(seq, oprs, static_vars, {CompNode::default_cpu()});
    }

    // Place of the var's first byte in the static area: the chunk's static offset plus the var's
    // offset inside the chunk, so a view can be compared with its source. Meaningful once
    // plan_static() has placed the chunk.
    static size_t static_offset(VarNode* v) {
        const MemChunk& chk = v->raw_mem_plan().chunk();
        EXPECT_TRUE(chk.mem_alloc_status.is_static_offset()) << v->cname();
        return chk.mem_alloc_status.static_offset() + v->raw_mem_plan().offset_in_chunk_byte();
    }

    // Bytes a chunk takes in the static area: size plus padding, rounded up to the alignment. Were
    // the padding 16 and the alignment 64, 40 bytes would give (40 + 16 + 63) / 64 * 64 = 64.
    static size_t padded(size_t bytes) {
        CompNode cn = CompNode::default_cpu();
        size_t a = cn.get_mem_addr_alignment();
        return (bytes + cn.get_mem_padding() + a - 1) / a * a;
    }
};

TEST_F(MemPlanTest, OwnChunkAndViewsOfViews) {
    VarNode* x = input({4, 8});
    VarNode* y = TestSubView::make(x, 8, {2, 4});
    VarNode* z = TestSubView::make(y, 4, {4});
    setup_seq({x, y, z});
    EXPECT_EQ(x->raw_mem_plan().chunk().size(), 128u);
    planner().optimize();

    const MemPlan &px = x->raw_mem_plan(), &py = y->raw_mem_plan(), &pz = z->raw_mem_plan();
    EXPECT_EQ(&py.chunk(), &px.chunk());
    EXPECT_EQ(&pz.chunk(), &px.chunk());
    // Offsets add up along the views: y starts at element 8 of x, byte 32, and z at element 4 of
    // y, so 32 + 4 * 4 = 48 from the start of the chunk.
    EXPECT_EQ(py.offset_in_chunk_byte(), 32u);
    EXPECT_EQ(pz.offset_in_chunk_byte(), 48u);
    // One reference per plan on the chunk: x as its owner, plus y and z.
    EXPECT_EQ(px.chunk().refcnt.load(), 3u);
    EXPECT_EQ(px.next(), &py);
    EXPECT_EQ(py.next(), &pz);
    EXPECT_EQ(pz.prev(), &py);

    // The result tells 0 for no common bytes, 1 for the same range and 2 for a partial overlap.
    // Here x spans bytes 0 to 128, y 32 to 64 and z 48 to 64.
    EXPECT_EQ(y->shares_memory_with(x), 2);
    EXPECT_EQ(z->shares_memory_with(y), 2);
    EXPECT_EQ(y->shares_memory_with(y), 1);

    // outside the forwarding phases the request is a node fault
    planner().reset(planner().opr_seq(), {}, {}, {});
    // The source and the sub view are the ones y was built from, so the missing phase is the one
    // thing wrong with the request.
    auto& sv = y->owner_opr()->cast_final_safe<TestSubView>();
    EXPECT_GRAPH_ASSERTION(y->set_fwd_in2out_readonly(x, sv.sub()),
                           "m_seq_mem_opt.status() & SeqMemPlanner::READONLY",
                           "call mem opt function outside of mem opt phase; wrong node "
                           "implementation?");
}

// A custom operator whose read-only hook runs fn inside the phase.
TestCustom* hook_opr(ComputingGraph& graph, VarNode* inp, TestCustom::Setup fn) {
    // The identity rule is registered during construction, so the output's shape can be inferred
    // by the time setup_seq() asks for it.
    auto* opr = static_cast<TestCustom*>(TestCustom::make(graph, {inp}, 1, [](TestCustom& o) {
        o.owner_graph()->static_infer_manager().register_shape_infer(
                o.output(0), static_infer::ShapeInferDesc::make_identity(o.input(0)));
    }));
    // The operator keeps fn, and the caller's lambda captures locals by reference, so the phase
    // has to run while those locals are alive.
    opr->on_readonly_forwarding = std::move(fn);
    return opr;
}

TEST_F(MemPlanTest, ReadonlyForwardingRules) {
    VarNode* x = input({16});
    VarNode* w = input({16});
    SubTensorView whole = SubTensorView::from_element_offset(dnn::TensorLayout({16}, dnn::dtype::Float32()), 0);
    // Starting at element 1, this view would also end one element past x, but the comparison with
    // the earlier request is what reports it.
    SubTensorView shifted = SubTensorView::from_element_offset(dnn::TensorLayout({16}, dnn::dtype::Float32()), 1);
    std::vector<std::string> results;
    TestCustom* opr = hook_opr(*graph, x, [&](TestCustom& o) {
        VarNode* out = o.output(0);
        results.push_back(std::to_string(out->set_fwd_in2out_readonly(x, whole)));
        // the same request again: true, nothing changes
        results.push_back(std::to_string(out->set_fwd_in2out_readonly(x, whole)));
        results.push_back(graph_error_of([&] { out->set_fwd_in2out_readonly(w, whole); }));
        results.push_back(graph_error_of([&] { out->set_fwd_in2out_readonly(x, shifted); }));
    });
    VarNode* y = opr->output(0);
    setup_seq({x, w, y});
    // Runs the read-only phase for this operator alone, which is enough to fire the hook. The four
    // results checked next prove that the hook ran once and to its end.
    planner().plan_readonly_for_opr(opr);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0], "1");
    EXPECT_EQ(results[1], "1");
    EXPECT_TRUE(is_assertion_of(results[2], "same", "inconsistent multiple calls to fwd_in2out_readonly"));
    // same source at another offset
    EXPECT_TRUE(is_assertion_of(results[3], "same", "inconsistent multiple calls to fwd_in2out_readonly"));
    // x and y: neither the repeated request nor the two refused ones added a reference.
    EXPECT_EQ(x->raw_mem_plan().chunk().refcnt.load(), 2u);
    EXPECT_EQ(planner().status(), 0);
}

TEST_F(MemPlanTest, ViewSpanMustStayInsideTheChunk) {
    struct Case {
        ptrdiff_t offset;
        size_t len;
        bool ok;
    };
    // x has 16 elements, 64 bytes. Offset 8 with length 8 ends exactly at 64 and passes, 9 with 8
    // ends at 68 and fails, -1 starts 4 bytes before the chunk and fails, and 0 with 16 fills it.
    for (Case c : {Case{8, 8, true}, Case{9, 8, false}, Case{-1, 4, false}, Case{0, 16, true}}) {
        SCOPED_TRACE(c.offset);
        auto g = ComputingGraph::make();
        // The helpers work on the graph member, so a new graph is put there for the case while g
        // holds the fixture's graph. The swap at the end of the loop body puts it back, and the
        // case's graph dies with g.
        std::swap(graph, g);
        VarNode* x = input({16});
        VarNode* y = TestSubView::make(x, c.offset, {c.len});
        setup_seq({x, y});
        std::string err = graph_error_of([&] { planner().optimize(); });
        if (c.ok) {
            EXPECT_EQ(err, "<no error>");
            EXPECT_EQ(y->raw_mem_plan().offset_in_chunk_byte(), static_cast<size_t>(c.offset) * 4);
        } else {
            EXPECT_TRUE(is_assertion_of(err,
                                        "m_offset_byte + span.high_byte <= m_chunk->size() && "
                                        "static_cast<ptrdiff_t>(m_offset_byte) + span.low_byte >= 0"));
        }
        // Holds after a failed optimize() too: the phase flag is cleared when the error leaves the
        // phase.
        EXPECT_EQ(planner().status(), 0);
        std::swap(graph, g);
    }
}

TEST_F(MemPlanTest, SwitchOffKeepsOwnMemory) {
    graph->options().mem_plan_optimization = false;
    VarNode* x = input({16});
    VarNode* y = TestView::make(x);
    setup_seq({x, y});
    int old = set_log_level(4);
    planner().optimize();
    set_log_level(old);
    // With the option off, even a full view stays on its own chunk, so nothing is shared.
    EXPECT_EQ(&y->raw_mem_plan().chunk(), &y->raw_mem_plan().own_chunk());
    EXPECT_EQ(y->shares_memory_with(x), 0);
}

TEST_F(MemPlanTest, CrossCompNodeViews) {
    CompNode cpu0 = CompNode::load("cpu0"), cpu1 = CompNode::load("cpu1");
    // Both nodes must use the same memory; otherwise the refusal to share x below could be put
    // down to that instead of to the differing comp nodes.
    ASSERT_EQ(cpu0.mem_node(), cpu1.mem_node());
    auto host = std::make_shared<HostTensor>(make_host({8}, std::vector<float>(8, 1.f)));
    VarNode* x = TestInput::make(*graph, host, false, OprPlacementConfig().comp_node(cpu0));
    VarNode* y = TestView::make(x, OprPlacementConfig().comp_node(cpu1));
    VarNode* k = TestConst::make(*graph, make_host({8}, std::vector<float>(8, 2.f)),
                                 OprPlacementConfig().comp_node(cpu0));
    ASSERT_TRUE(k->contain_flag(Flag::PERSISTENT_DEVICE_VALUE));
    // a sub view: a view with a known value would be folded into a constant
    VarNode* z = TestSubView::make(k, 0, {8}, OprPlacementConfig().comp_node(cpu1));
    setup_seq({x, y, k, z});
    planner().optimize();
    // Same memory node, yet the view on cpu1 does not share with x on cpu0. The constant k carries
    // the persistent flag asserted above, and its view does share; it spans all 8 elements, hence
    // 1.
    EXPECT_EQ(y->shares_memory_with(x), 0);
    EXPECT_EQ(z->shares_memory_with(k), 1);
}

TEST_F(MemPlanTest, DropChunkKeepsBytesUntilLastView) {
    VarNode* x = input({16});
    VarNode* y = TestView::make(x);
    VarNode* z = TestSubView::make(x, 8, {8});
    setup_seq({x, y, z});
    planner().optimize();
    // give x real bytes, as a dynamic allocation would
    DeviceTensor dv(CompNode::default_cpu(), dnn::TensorLayout({16}, dnn::dtype::Float32()));
    // Called for its effect, the pointer is not used: the tensor must have its memory before the
    // storage is handed to x.
    dv.raw_ptr();
    x->raw_mem_plan().chunk().mem_alloc_status.set_from_owner_var();
    x->mutable_dev_tensor().reset(dv.storage(), x->raw_mem_plan().layout());
    auto& mm = mem();
    // The offset passed is 0 for both views, and z still ends up at byte 32 (8 elements * 4),
    // because its plan's own offset in the chunk is applied.
    mm.bind_var_storage(y, x->mutable_dev_tensor().storage(), 0);
    mm.bind_var_storage(z, x->mutable_dev_tensor().storage(), 0);
    EXPECT_TRUE(x->dev_tensor_valid());
    EXPECT_TRUE(y->dev_tensor_valid());
    EXPECT_TRUE(z->dev_tensor_valid());
    EXPECT_EQ(z->dev_tensor().raw_ptr(), x->dev_tensor().raw_ptr() + 32);

    MemPlan& px = x->raw_mem_plan();
    // The source goes first on purpose. Its plan turns invalid at once, while the chunk and the
    // bytes in x's tensor have to outlive it for y and z.
    px.drop_chunk();
    EXPECT_FALSE(px.valid());
    // a source keeps its views linked (the latest right after it); the
    // bytes are still there
    EXPECT_EQ(px.next(), &z->raw_mem_plan());
    EXPECT_EQ(z->raw_mem_plan().next(), &y->raw_mem_plan());
    EXPECT_FALSE(x->mutable_dev_tensor().storage().empty());
    z->raw_mem_plan().drop_chunk();
    EXPECT_EQ(px.next(), &y->raw_mem_plan());
    EXPECT_EQ(y->raw_mem_plan().prev(), &px);
    EXPECT_FALSE(x->mutable_dev_tensor().storage().empty());
    y->raw_mem_plan().drop_chunk();
    // y held the last reference, so this drop empties x's tensor, although x's own plan was
    // dropped long before.
    EXPECT_TRUE(x->mutable_dev_tensor().storage().empty());
    EXPECT_EQ(px.own_chunk().size(), 0u);
    // A plan gives up its reference once; a second drop finds the plan invalid and must fail
    // instead of lowering the count again.
    EXPECT_GRAPH_ASSERTION(px.drop_chunk(), "valid()");
}

TEST_F(MemPlanTest, SharesMemoryWith) {
    VarNode* x = input({16});
    struct Case {
        ptrdiff_t offset;
        size_t len;
        int want;
    };
    setup_seq({x});
    MemPlan& px = x->raw_mem_plan();
    for (Case c : {Case{0, 16, 1}, Case{0, 8, 2}, Case{8, 8, 2}, Case{4, 4, 2}}) {
        VarNode* v = TestSubView::make(x, c.offset, {c.len});
        v->shape(mgr().infer_shape(v));
        // A plan can be invalidated and given its own chunk again, repeatedly. While v sits on its
        // own chunk it shares nothing with x.
        v->raw_mem_plan().reset_own_chunk();
        v->raw_mem_plan().invalidate();
        v->raw_mem_plan().reset_own_chunk();
        EXPECT_EQ(v->shares_memory_with(x), 0);
        v->raw_mem_plan().invalidate();
        v->raw_mem_plan().reset_own_chunk();
        // forward by hand, outside any phase: forward_from itself has none
        v->raw_mem_plan().forward_from(px, SubTensorView::from_element_offset(
                                                   dnn::TensorLayout({c.len}, dnn::dtype::Float32()),
                                                   c.offset));
        // Covering all 16 elements gives 1; the three shorter ranges lie inside x and give 2.
        EXPECT_EQ(v->shares_memory_with(x), c.want) << c.offset << "+" << c.len;
    }
    // two views side by side in one chunk
    VarNode* a = TestSubView::make(x, 0, {8});
    VarNode* b = TestSubView::make(x, 8, {8});
    for (VarNode* v : {a, b}) {
        v->shape({8});
        v->raw_mem_plan().reset_own_chunk();
        auto& sv = v->owner_opr()->cast_final_safe<TestSubView>();
        v->raw_mem_plan().forward_from(px, sv.sub());
    }
    // One chunk is not enough to count as shared: a ends at byte 32, where b begins, so the ranges
    // touch without overlapping.
    EXPECT_EQ(a->shares_memory_with(b), 0);
}

TEST_F(MemPlanTest, LayoutConstraintLevels) {
    VarNode* x = input({4, 4});
    auto& mm = mem();
    VarMemTrait& t = mm.get_trait(x);
    dnn::TensorLayout contig({4, 4}, dnn::dtype::Float32());
    // Rows of 4 elements placed 8 apart: strides still descend, so it is monotone, but the gaps
    // make it not contiguous. The next layout has the smaller stride on the first axis and fails
    // the monotone test.
    dnn::TensorLayout strided({4, 4}, {8, 1}, dnn::dtype::Float32());
    dnn::TensorLayout backwards({4, 4}, {1, 4}, dnn::dtype::Float32());
    int calls = 0;
    x->require_layout([&](const dnn::TensorLayout& l) {
        ++calls;
        return l.stride[0] != 8;
    });
    EXPECT_TRUE(t.check_layout(contig));
    EXPECT_FALSE(t.check_layout(strided));
    EXPECT_EQ(calls, 2);
    x->require_monotone_layout();
    EXPECT_FALSE(t.check_layout(backwards));
    EXPECT_EQ(calls, 2);  // the monotone test fails first
    x->require_contiguous_layout();
    // Contiguity is the strictest level, so the custom checks collected so far are thrown away.
    // Asking for the weaker monotone level afterwards does not lower it from 2.
    EXPECT_TRUE(t.custom_layout_checks.empty());
    x->require_monotone_layout();
    EXPECT_EQ(t.layout_constraint_level, 2);
    x->require_layout([&](const dnn::TensorLayout&) {
        ++calls;
        return false;
    });
    // The callback added last refuses every layout, yet contig passes and calls stays at 2: at the
    // contiguous level custom checks are not consulted.
    EXPECT_TRUE(t.check_layout(contig));
    EXPECT_FALSE(t.check_layout(strided));
    EXPECT_EQ(calls, 2);
    // Set by hand to reach a level no require call here produces; check_layout() throws on it
    // instead of accepting the layout.
    t.layout_constraint_level = 5;
    EXPECT_GRAPH_ERROR(t.check_layout(contig), "invalid layout_constraint_level");
}

TEST_F(MemPlanTest, FlagsFrozenWhileOptimizing) {
    VarNode* x = input({4});
    ASSERT_TRUE(x->contain_flag(Flag::FLAG_FREEZED));
    // NO_MEM_RECLAIM is a flag that may still be added late, as shown below, so the refusal here
    // comes from the running optimization alone.
    mem().optimize_started(true);
    EXPECT_GRAPH_ASSERTION(x->add_flag(Flag::NO_MEM_RECLAIM),
                           "!mem_manager(this).optimize_started()",
                           "could not modify var flags after optimization started");
    mem().optimize_started(false);
    x->add_flag(Flag::NO_MEM_RECLAIM);
    EXPECT_TRUE(x->contain_flag(Flag::NO_MEM_RECLAIM));
    // Once the flags are frozen, an addition must consist of the three flags named in the text,
    // unless MEMORY_NO_NEED is among the var's new flags. ALLOW_EMPTY_SHAPE meets neither
    // condition.
    EXPECT_GRAPH_ASSERTION(
            x->add_flag(Flag::ALLOW_EMPTY_SHAPE),
            "(delta & (Flag::NO_MEM_RECLAIM | Flag::NO_SYS_STATIC_MEM_ALLOC | "
            "Flag::RT_FORCE_DYNAMIC_MEM_ALLOC)) == delta || (new_flag & Flag::MEMORY_NO_NEED)");

    mem().optimize_started(true);
    EXPECT_GRAPH_ASSERTION(mem().fwd_in2out_writable_force(x, x),
                           "!m_optimize_started",
                           "set_fwd_in2out_writable_force must be called during initialization");
    mem().optimize_started(false);
    VarNode* y = TestView::make(x);
    EXPECT_GRAPH_ASSERTION(y->set_fwd_in2out_writable_force(x),
                           "dest->owner_opr()->node_prop().contain( "
                           "OperatorNodeBase::NodeProp::Flag::FORCE_UPDATE_INPUT_VAR)");
}

TEST_F(MemPlanTest, PlanAndSetLayoutChecks) {
    VarNode* x = input({4, 4});
    setup_seq({x});
    MemPlan& p = x->raw_mem_plan();
    // Both shapes hold 16 elements, so the size would fit; the false argument refuses any change
    // of shape, and the same call with true accepts it.
    EXPECT_GRAPH_ERROR(p.set_layout(dnn::TensorLayout({2, 8}, dnn::dtype::Float32()), false),
                       "disallowed shape change: {4(4),4(1) Float32} vs {2(8),8(1) Float32}");
    p.set_layout(dnn::TensorLayout({2, 8}, dnn::dtype::Float32()), true);
    EXPECT_TRUE(p.layout().eq_shape(dnn::TensorShape({2, 8})));
    // The plan now says {2, 8} while the var still says {4, 4}. mem_plan() insists that they
    // agree; raw_mem_plan() hands out the plan without that test.
    EXPECT_GRAPH_ASSERTION(x->mem_plan(), "m_mem_plan.valid() && m_mem_plan.layout().eq_shape(m_shape)");
    p.invalidate();
    EXPECT_FALSE(p.valid());
    EXPECT_FALSE(x->dev_tensor_valid());
    VarNode* other = input({4});
    EXPECT_GRAPH_ASSERTION(x->shares_memory_with(other), "a.valid() && b.valid()", "valid()");

    // bytes beyond size_t, also when the element count itself wraps
    for (dnn::TensorShape huge : {dnn::TensorShape({SIZE_MAX / 4 + 1}),
                                  dnn::TensorShape({size_t(1) << 40, size_t(1) << 30})}) {
        // With a 64-bit size_t the first shape has 2^62 elements, whose 2^64 bytes wrap to 0, and
        // the second has 2^70 elements, a count that wraps to 0 by itself. A plain product would
        // thus yield an empty chunk instead of an error.
        other->shape(huge);
        std::string err = graph_error_of([&] { other->raw_mem_plan().reset_own_chunk(); });
        EXPECT_EQ(err.rfind("var too large: {id:", 0), 0u) << err;
    }
}

/* ---------------- static planning ---------------- */

TEST_F(MemPlanTest, WritablePairReusesInputWhenLastReader) {
    VarNode* x = input({64});
    VarNode* c = constant({64});
    VarNode* a = TestElemwise::make({x, c}, 0);
    VarNode* b = TestElemwise::make({a, c}, 0);  // last reader of a
    VarNode* d = TestElemwise::make({b, c}, 0);
    setup_seq({x, c, a, b, d});
    planner().optimize();
    // optimize() merely records which outputs could overwrite an input; plan_static() decides on
    // each pair from the lifetimes.
    ASSERT_FALSE(planner().writable_pairs().empty());
    std::vector<StaticMemAllocEvent> events;
    auto h = graph->event().register_receiver<StaticMemAllocEvent>(
            [&](const StaticMemAllocEvent& ev) { events.push_back(ev); });
    EXPECT_FALSE(planner().plan_static());
    // each output reuses the input 0 its operator reads last; c stays apart
    EXPECT_EQ(static_offset(a), static_offset(x));
    EXPECT_EQ(static_offset(b), static_offset(a));
    EXPECT_EQ(static_offset(d), static_offset(b));
    EXPECT_NE(static_offset(c), static_offset(x));
    size_t tot = planner().static_mem_alloc_result().at(CompNode::default_cpu());
    // Five vars fit in two chunks of 64 * 4 = 256 bytes: x, a, b and d follow one another in the
    // first, while c is read up to the last operator and needs the second.
    EXPECT_EQ(tot, 2 * padded(256));
    // One event for the comp node with its size, then a closing one with an invalid comp node and
    // a null need_realloc.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].alloc_size, tot);
    EXPECT_FALSE(events[1].comp_node.valid());
    EXPECT_EQ(events[1].need_realloc, nullptr);
}

TEST_F(MemPlanTest, DebugTableOfStaticAllocation) {
    VarNode* x = input({1024});
    VarNode* a = TestElemwise::make({x, x}, 0);
    setup_seq({x, a});
    planner().optimize();
    int old = set_log_level(0);
    platform::log_capture_start();
    planner().plan_static();
    auto lines = platform::log_capture_stop();
    set_log_level(old);
    std::string table;
    for (auto& l : lines)
        if (l.text.find("static memory allocation:\n") != std::string::npos)
            table = l.text;
    ASSERT_FALSE(table.empty());
    size_t tot = planner().static_mem_alloc_result().at(CompNode::default_cpu());
    // 4096 bytes would print as 0.00MiB, so the byte column is the one that pins the exact total.
    std::string row = ssprintf("%9s%10.2fMiB(%10zubytes)", CompNode::default_cpu().to_string().c_str(),
                               tot / 1048576.0, tot);
    EXPECT_NE(table.find(" comp_node           alloc                      lower_bound         "
                         "upper_bound\n" + row),
              std::string::npos)
            << table;
    EXPECT_NE(table.back(), '\n');

    // The log level still lets the table through in the second run, so its absence is due to this
    // option.
    graph->options().mem_log_level = 0;
    // a new plan starts from fresh chunks
    setup_seq({x, a});
    planner().optimize();
    old = set_log_level(0);
    platform::log_capture_start();
    planner().plan_static();
    lines = platform::log_capture_stop();
    set_log_level(old);
    for (auto& l : lines)
        EXPECT_EQ(l.text.find("static memory allocation:"), std::string::npos);
}

TEST_F(MemPlanTest, WritablePairIgnoredWhileInputStillRead) {
    VarNode* x = input({64});
    VarNode* a = TestElemwise::make({x, x}, 0);
    VarNode* b = TestElemwise::make({a, x}, 0);
    VarNode* d = TestElemwise::make({b, a}, 0);  // reads a after b is written
    setup_seq({x, a, b, d});
    planner().optimize();
    planner().plan_static();
    // b could be written over a if a were not read again by d. d in turn is the last reader of b
    // and takes its place.
    EXPECT_NE(static_offset(b), static_offset(a));
    EXPECT_EQ(static_offset(d), static_offset(b));
}

TEST_F(MemPlanTest, ReceiverAsksForAnotherPlan) {
    VarNode* x = input({64});
    VarNode* a = TestElemwise::make({x, x}, 0);
    CompNode other = CompNode::load("cpu1");
    setup_seq({x, a});
    // Replaces the planner state from setup_seq() to add cpu1, a node without any vars: it still
    // gets an event, with size 0.
    planner().reset(planner().opr_seq(), {x->owner_opr(), a->owner_opr()}, {x, a},
                    {CompNode::default_cpu(), other});
    std::vector<std::pair<CompNode, size_t>> seen;
    auto h = graph->event().register_receiver<StaticMemAllocEvent>(
            [&](const StaticMemAllocEvent& ev) {
                seen.emplace_back(ev.comp_node, ev.alloc_size);
                // need_realloc is null in the closing event, so it has to be tested before it is
                // written through.
                if (ev.need_realloc && ev.comp_node == CompNode::default_cpu())
                    *ev.need_realloc = true;
            });
    planner().optimize();
    // True means that a receiver asked for a new plan. The sizes are discarded, yet the request on
    // the first node did not keep the later events from being sent.
    EXPECT_TRUE(planner().plan_static());
    EXPECT_TRUE(planner().static_mem_alloc_result().empty());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], std::make_pair(other, size_t(0)));
    EXPECT_FALSE(seen[2].first.valid());
}

TEST_F(MemPlanTest, NaiveModeSumsOwnChunks) {
    graph->options().static_mem_optimization = false;
    VarNode* x = input({10});
    VarNode* y = TestView::make(x);  // a view: no chunk of its own
    VarNode* a = TestElemwise::make({y, y}, 0);
    VarNode* b = TestElemwise::make({a, a}, 0);
    setup_seq({x, y, a, b});
    planner().optimize();
    int old = set_log_level(4);
    EXPECT_FALSE(planner().plan_static());
    set_log_level(old);
    EXPECT_EQ(static_offset(x), 0u);
    EXPECT_EQ(static_offset(y), 0u);
    // Without reuse the chunks are laid end to end in sequence order: x at 0, a after one padded
    // block of 10 * 4 = 40 bytes, b after two. The view y adds nothing, so the total is three
    // blocks.
    EXPECT_EQ(static_offset(a), padded(40));
    EXPECT_EQ(static_offset(b), 2 * padded(40));
    EXPECT_EQ(planner().static_mem_alloc_result().at(CompNode::default_cpu()), 3 * padded(40));
}

}  // namespace
}  // namespace test
}  // namespace engine
