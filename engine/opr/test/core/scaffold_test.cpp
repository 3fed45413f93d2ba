// The shared scaffolding: outputs, workspaces, per-comp-node operators,
// scratch tensors, the library-backed frame and the input-forwarding mixin.
#include <gtest/gtest.h>

#include <cmath>

#include "dnn/oprs/type_cvt.h"
#include "fallback/relayout.h"
#include "graph/var_handle.h"
#include "opr/dnn_frame.h"
#include "opr/internal/input_forward.h"
#include "opr/io.h"
#include "opr/registration.h"
#include "opr/tensor_manip.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;
using static_infer::InferType;

// Outputs made by add_output_vars; never inserted.
class OutputsOpr final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    // With `ws` set, one more output follows the `nr` ordinary ones, so `(graph, 3, true)` gives
    // four vars and the workspace is at index 3.
    OutputsOpr(ComputingGraph& g, size_t nr, bool ws)
            : SingleCNOperatorNodeBase(&g, OprPlacementConfig("outs"), "outs") {
        add_output_vars(*this, nr, ws);
    }
    // Calls the helper on a node that already has outputs, which its assertion refuses.
    void again() { add_output_vars(*this, 1, false); }

private:
    void init_output_static_infer_desc() override {}
    void scn_do_execute() override {}
};

// A dtype conversion on the library-backed frame, with value inference so
// that constant folding sees through it.
class FrameTypeCvt final : public LibraryBackedOpr<dnn::TypeCvt> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    FrameTypeCvt(VarNode* inp, dnn::DType dtype, const OprPlacementConfig& config)
            : LibraryBackedOpr(inp->owner_graph(), config, "typecvt", false), m_dtype(dtype) {
        add_output_vars(*this, 1, false);
        add_input({inp});
        // The trait pointer identifies the target dtype. Without it in the key, conversions of one
        // input to Int8 and to Float32 would count as the same node and be merged.
        add_dedup_key<PODHash<const void*>>(static_cast<const void*>(dtype.trait()));
    }
    // Returns `inp` itself when the dtype already matches, so no node is added. Otherwise the
    // result is whatever insertion keeps, which need not be a FrameTypeCvt: over a constant
    // broadcast it is a Broadcast. Cast the owner only where no such rewrite applies.
    static VarNode* make(VarNode* inp, dnn::DType dtype,
                         const OprPlacementConfig& config = OprPlacementConfig()) {
        if (inp->dtype() == dtype)
            return inp;
        return insert_opr_of<FrameTypeCvt>(inp->owner_graph(), inp, dtype, config)->output(0);
    }
    // Counts calls of create_kernel_opr, so that a test can see how often the frame makes the
    // library operator.
    size_t nr_created = 0;

private:
    std::unique_ptr<dnn::TypeCvt> create_kernel_opr() override {
        ++nr_created;
        return LibraryBackedOpr::create_kernel_opr();
    }
    void assign_output_dtypes() override { output(0)->dtype(m_dtype); }
    void init_output_static_infer_desc() override {
        // The frame registers its own inference first; what follows adds just the value of output
        // 0.
        LibraryBackedOpr::init_output_static_infer_desc();
        if (!has_value_infer(input(0)))
            return;
        // A local copy lets the lambda capture the dtype by value instead of `this`, so inference
        // does not depend on the node's state.
        dnn::DType dtype = m_dtype;
        owner_graph()->static_infer_manager().register_value_infer(
                output(0),
                {static_infer::SourceType::DEP,
                 {{input(0), static_infer::DepType::VALUE}},
                 [dtype](DeviceTensor& dest, const static_infer::InferInput& inp) {
                     DeviceTensor src;
                     src.copy_from(inp.val[0].value());
                     dest = DeviceTensor(CompNode::default_cpu(), src.shape(), dtype);
                     // Inference makes its own operator on the default CPU. It cannot borrow
                     // kernel_opr(), which belongs to the node's execution and may sit on another
                     // comp node.
                     auto opr = get_dnn_handle(CompNode::default_cpu())
                                        ->create_operator<dnn::TypeCvt>();
                     opr->exec({src.raw_ptr(), src.layout()}, {dest.raw_ptr(), dest.layout()});
                     // Waits for the kernel before returning: `src` dies with this scope, and the
                     // caller may read `dest` once true is returned.
                     CompNode::default_cpu().sync();
                     return true;
                 }});
    }
    void execute_kernel() override {
        const DeviceTensor& i = input(0)->dev_tensor();
        const DeviceTensor& o = output(0)->dev_tensor();
        // Goes through kernel_opr() and not dnn_opr(). The latter is null once the execution
        // dependencies have been recorded, while the kernel must still run.
        kernel_opr()->exec({i.raw_ptr(), i.layout()}, {o.raw_ptr(), o.layout()});
    }

    dnn::DType m_dtype;
};

// A kind this system's library does not build.
struct UnbuiltKind final : dnn::OperatorBase {
    static constexpr dnn::OprKind kKind = dnn::OprKind::Argsort;
};

// Inserting this node is expected to fail when the frame asks the library for the operator, so
// execute_kernel has nothing to do.
class UnbuiltOpr final : public LibraryBackedOpr<UnbuiltKind> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    explicit UnbuiltOpr(VarNode* inp)
            : LibraryBackedOpr(inp->owner_graph(), {}, "argsort", false) {
        add_output_vars(*this, 1, false);
        add_input({inp});
    }

private:
    void execute_kernel() override {}
};

// Output 0 is input 0, with a run counter as its side effect.
class Passthrough final : public SingleCNOperatorNodeBase, public InputForwardMixin {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    Passthrough(VarNode* inp, bool ignore)
            : SingleCNOperatorNodeBase(inp->owner_graph(), {}, "pass") {
        add_input({inp});
        add_output_vars(*this, 1, false);
        // Keyed by the node's own address, so two live nodes over the same input are not merged
        // and each keeps its own run counter.
        add_dedup_key<PODHash<const void*>>(static_cast<const void*>(this));
        // Has to be set before insertion, because insertion starts static inference and the mixin
        // asserts if the flag is changed after that.
        if (ignore)
            set_ignore_side_effect();
    }
    // The kept node: a constant when the side effect is ignored and the
    // input is one.
    static OperatorNodeBase* make(VarNode* inp, bool ignore = false) {
        return inp->owner_graph()->insert_opr(std::make_unique<Passthrough>(inp, ignore));
    }
    int runs = 0;
    using InputForwardMixin::mem_fwd_success;

private:
    // This hook and the three after it hand over to the mixin, which needs all of them to act
    // together: inference forwards shape and value, planning shares the input's memory, and
    // execution ends in after_execute.
    void init_output_static_infer_desc() override { mixin_init_static_infer(*this); }
    void plan_readonly_forwarding() override { mixin_plan_readonly_fwd(*this); }
    void add_dynamic_alloc_chains() override { mixin_chain_dynamic_alloc(*this); }
    void scn_do_execute() override { mixin_execute(*this); }
    void after_execute(DeviceTensor&) override { ++runs; }
};

// Output 0 like input 1, with a workspace of 4 bytes per element of input 0.
class GradLike final : public SingleCNOperatorNodeBase, private ShapeFromInputMixin {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    // `oshp_idx` picks the input that gives output 0 its shape and dtype. With BAD_OSHP_IDX the
    // test expects input 0 to be used instead.
    GradLike(VarNode* a, VarNode* b, size_t oshp_idx)
            : SingleCNOperatorNodeBase(a->owner_graph(), {}, "grad"), ShapeFromInputMixin(oshp_idx) {
        add_input({a, b});
        add_output_vars(*this, 1, true);
        // Two nodes over the same inputs differ in nothing but this index, so it has to be part of
        // the key or the second would be merged into the first.
        add_dedup_key<PODHash<size_t>>(oshp_idx);
    }

private:
    void assign_output_dtypes() override { shape_from_input_dtypes(*this); }
    void init_output_static_infer_desc() override {
        // Gives the workspace size in bytes from the input shapes: for input 0 of shape {2,3} it
        // is 4 * 6 = 24, whichever input shapes output 0.
        shape_from_input_infer(*this, [](const dnn::TensorShapeArray& i,
                                         const dnn::TensorShapeArray&) {
            return 4 * i[0].total_nr_elems();
        });
    }
    void build_node_prop(NodeProp& prop) override {
        // The base fills in the default dependencies first; the mixin then adjusts that result, so
        // the order cannot be swapped.
        SingleCNOperatorNodeBase::build_node_prop(prop);
        shape_from_input_node_prop(*this, prop);
    }
    void scn_do_execute() override {}
};

class ScaffoldTest : public ::testing::Test {
protected:
    // Operators are registered before the graph exists, and each test gets a fresh graph, so nodes
    // and dedup results do not leak between tests.
    void SetUp() override {
        register_graph_operators();
        graph = ComputingGraph::make();
    }
    std::shared_ptr<ComputingGraph> graph;
};

// A single output takes the operator's plain name, while several get the suffixes o0, o1 and so
// on. The workspace comes last with its own suffix and is not counted in the numbering.
TEST_F(ScaffoldTest, AddOutputVars) {
    OutputsOpr one(*graph, 1, false);
    ASSERT_EQ(1u, one.output().size());
    EXPECT_EQ(std::string("outs"), one.output(0)->cname());
    OutputsOpr three(*graph, 3, true);
    ASSERT_EQ(4u, three.output().size());
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ("outs:o" + std::to_string(i), three.output(i)->cname());
    VarNode* ws = three.output(3);
    EXPECT_EQ(std::string("outs:workspace"), ws->cname());
    EXPECT_EQ(dnn::dtype::Byte(), ws->dtype());
    EXPECT_TRUE(ws->contain_flag(VarNode::Flag::VOLATILE_CONTENT));
    // One assertion covers both misuses: asking for zero outputs, and adding outputs to a node
    // that has some.
    const char* expr = "opr.output().empty() && nr_output";
    EXPECT_TRUE(is_assertion(error_of([&] { OutputsOpr(*graph, 0, false); }), expr));
    EXPECT_TRUE(is_assertion(error_of([&] { one.again(); }), expr));
}

TEST_F(ScaffoldTest, ShapeFromInput) {
    auto& mgr = graph->static_infer_manager();
    // The inputs differ in both shape and dtype, {2,3} Float32 against {5} Int32, so a wrong
    // choice of input shows up in either check.
    VarNode* a = ImmutableTensor::make(*graph, host_f32({2, 3}, {}));
    VarNode* b = ImmutableTensor::make(*graph, host_i32({1, 2, 3, 4, 5}));
    for (size_t idx : {size_t(1), ShapeFromInputMixin::BAD_OSHP_IDX}) {
        auto* opr = graph->insert_opr(std::make_unique<GradLike>(a, b, idx));
        size_t want = idx == 1 ? 1 : 0;
        EXPECT_TRUE(mgr.infer_shape(opr->output(0)).eq_shape(opr->input(want)->shape()));
        EXPECT_EQ(opr->input(want)->dtype(), opr->output(0)->dtype());
        EXPECT_TRUE(mgr.infer_shape(opr->output(1)).eq_shape({24}));
        // With index 1, `b` is needed for its shape alone, so its dependency is weakened to SHAPE.
        // With the fallback to input 0 it keeps the default DEV_VALUE.
        uint32_t kind = opr->node_prop().dep_map().at(b);
        EXPECT_EQ(idx == 1 ? static_cast<uint32_t>(NodeProp::DepType::SHAPE)
                           : static_cast<uint32_t>(NodeProp::DepType::DEV_VALUE),
                  kind);
    }
}

TEST_F(ScaffoldTest, KernelWorkspaceOf) {
    OutputsOpr opr(*graph, 1, true);
    VarNode* ws = opr.output(1);
    ws->comp_node(CompNode::default_cpu());
    // A workspace of zero elements must give a null pointer and size 0 without touching device
    // memory, as none is planned for this var.
    ws->shape({0});
    dnn::Workspace w = kernel_workspace_of(ws);
    EXPECT_EQ(nullptr, w.raw_ptr);
    EXPECT_EQ(0u, w.size);
    OutputsOpr two(*graph, 1, true);
    VarNode* ws2 = two.output(1);
    ws2->comp_node(CompNode::default_cpu());
    // The tensor has the right dtype but two axes, so the failure comes from the one-dimension
    // rule and not from the dtype check.
    DeviceTensor t(CompNode::default_cpu(), dnn::TensorShape{2, 8}, dnn::dtype::Byte());
    ws2->shape(t.shape());
    ws2->plan_memory(&t);
    EXPECT_TRUE(is_assertion(error_of([&] { kernel_workspace_of(ws2); }),
                             "val.layout().ndim == 1"));
    // This var has a dtype but neither shape nor memory, so the dtype must be checked before
    // either is looked at.
    VarNode* f32 = opr.output(0);
    f32->dtype(dnn::dtype::Float32());
    EXPECT_EQ("attempt to access dtype Float32 as Byte",
              error_of([&] { kernel_workspace_of(f32); }, 3));
}

TEST_F(ScaffoldTest, RelayoutOperatorIsSharedPerCompNode) {
    CompNode cpu0 = CompNode::default_cpu(), cpu1 = CompNode::load("cpu1");
    dnn::RelayoutForward* a = get_comp_node_relayout_opr(cpu0);
    EXPECT_EQ(a, get_comp_node_relayout_opr(cpu0));
    // One operator serves all users of a comp node, so it has to allow calls from several threads.
    EXPECT_TRUE(a->is_thread_safe());
    EXPECT_NE(a, get_comp_node_relayout_opr(cpu1));
    EXPECT_TRUE(is_assertion(error_of([&] { get_comp_node_relayout_opr(CompNode()); }),
                             "node.valid()"));
    EXPECT_NE("<no error>", error_of([&] { get_comp_node_add_update_opr(cpu0); }));
    EXPECT_NE(std::string::npos, error_of([&] { get_comp_node_checksum_opr(cpu0); }, 3)
                                         .find("is not built"));
    EXPECT_EQ(12345u, workspace_limit(graph.get(), cpu0, 12345));
}

TEST_F(ScaffoldTest, SharedScratchTensor) {
    CompNode cn = CompNode::default_cpu();
    // The larger layout is requested first: 64 bytes, then 16. The second request fits into the
    // existing storage, so both tensors must start at the same address.
    dnn::TensorLayout big({16}, dnn::dtype::Float32()), small({4}, dnn::dtype::Float32());
    DeviceTensor a = alloc_shared_scratch_tensor(graph.get(), cn, big);
    DeviceTensor b = alloc_shared_scratch_tensor(graph.get(), cn, small);
    EXPECT_EQ(a.raw_ptr(), b.raw_ptr());
    EXPECT_TRUE(b.shape().eq_shape({4}));
    EXPECT_EQ(a.storage().raw_storage(), b.storage().raw_storage());
    auto g2 = ComputingGraph::make();
    // `a` still holds its storage here, so a different address shows that scratch memory is kept
    // per graph.
    EXPECT_NE(a.raw_ptr(), alloc_shared_scratch_tensor(g2.get(), cn, small).raw_ptr());
    // Without a graph there is nothing to share through, so the tensor gets storage of its own.
    DeviceTensor lone = alloc_shared_scratch_tensor(nullptr, cn, small);
    EXPECT_NE(a.raw_ptr(), lone.raw_ptr());
}

TEST_F(ScaffoldTest, LibraryBackedFrame) {
    auto host = std::make_shared<HostTensor>(host_f32({4}, {1.5f, -2.7f, 3.f, 300.f}));
    VarNode* x = HostToDeviceCopy::make(*graph, host);
    VarNode* y = FrameTypeCvt::make(x, dnn::dtype::Int8());
    // Same input and same dtype give the same key, so the existing node is returned.
    EXPECT_EQ(y, FrameTypeCvt::make(x, dnn::dtype::Int8()));
    VarNode* z = FrameTypeCvt::make(y, dnn::dtype::Float32());
    // `x` is Float32 already, so this returns `x` and makes no node.
    EXPECT_NE(y, FrameTypeCvt::make(x, dnn::dtype::Float32()));
    auto& opr = y->owner_opr()->cast_final_safe<FrameTypeCvt>();
    // made at insertion: once at the comp-node change, once after
    EXPECT_EQ(2u, opr.nr_created);
    ASSERT_NE(nullptr, opr.dnn_opr());
    EXPECT_EQ(std::string("typecvt["), std::string(opr.cname()).substr(0, 8));
    EXPECT_EQ("named", FrameTypeCvt::make(z, dnn::dtype::Int8(), OprPlacementConfig("named"))
                               ->owner_opr()
                               ->name());
    {
        GraphRunner runner(*graph, {y, z});
        runner.run();
        HostTensor got = GraphRunner::value(y);
        // trunc to int32, then the low 8 bits: 300 -> 44
        std::vector<int8_t> want{1, -2, 3, 44};
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(want[i], got.ptr<int8_t>()[i]);
        // `z` converts `y`, not `x`, so it sees the wrapped 44 and the original 300 is lost.
        EXPECT_EQ(44.f, GraphRunner::value(z).ptr<float>()[3]);
        // the runner recorded the execution dependencies: the library
        // operator moved out of the node
        EXPECT_EQ(nullptr, opr.dnn_opr());
        // the kernels still run with the operator kept by the function
        host->ptr<float>()[0] = -7.9f;
        // The new value was written into the same host buffer, which is read again on each run.
        // Truncation goes towards zero, so -7.9 becomes -7 and not -8.
        runner.run();
        EXPECT_EQ(-7, GraphRunner::value(y).ptr<int8_t>()[0]);
    }
    std::string err = error_of([&] { graph->insert_opr(std::make_unique<UnbuiltOpr>(x)); }, 3);
    EXPECT_NE(std::string::npos, err.find("operator Argsort is not built")) << err;
}

TEST_F(ScaffoldTest, ReplayDepsOutliveTheGraph) {
    ReplayDeps deps;
    {
        auto g = ComputingGraph::make();
        auto host = std::make_shared<HostTensor>(host_f32({2}, {1, 2}));
        VarNode* x = HostToDeviceCopy::make(*g, host);
        VarNode* y = FrameTypeCvt::make(x, dnn::dtype::Int8());
        // Collecting moves the library operator out of `y` into `deps` and keeps the host tensor
        // of `x`, which accounts for the two kept objects expected below.
        for (VarNode* v : {x, y})
            collect_opr_replay_deps(v->owner_opr(), deps);
        EXPECT_EQ(nullptr, y->owner_opr()->cast_final_safe<FrameTypeCvt>().dnn_opr());
        EXPECT_EQ(1u, deps.checks.size());
    }
    // the graph is gone; the library operator and the host tensor are kept
    EXPECT_EQ(2u, deps.keep.size());
    // The check runs after the graph is destroyed, so it may use nothing but what `deps` keeps
    // alive.
    deps.checks[0]();
}

TEST_F(ScaffoldTest, TypeCvtOfBroadcastFolds) {
    // Starts from the current table so that the other hooks stay in place, and registers the
    // changed one before any node is built, since the rewrite happens at insertion.
    GraphOprFunctions f = graph_opr_functions();
    f.typecvt_make = [](VarNode* v, dnn::DType dt, const OprPlacementConfig& c) {
        return FrameTypeCvt::make(v, dt, c);
    };
    f.typecvt_type = FrameTypeCvt::typeinfo();
    register_graph_opr_functions(f);
    VarNode* two = ImmutableTensor::make(*graph, host_i32({2}));
    // The broadcast has 32 * 32 = 1024 elements from a single one, so converting below it handles
    // one element instead of 1024.
    VarNode* wide = Broadcast::make(two, ImmutableTensor::make(*graph, host_i32({32, 32})));
    VarNode* out = FrameTypeCvt::make(wide, dnn::dtype::Float32());
    // the conversion moves below the broadcast and folds into a constant
    OperatorNodeBase* opr = out->owner_opr();
    ASSERT_TRUE(opr->same_type<Broadcast>());
    EXPECT_EQ(dnn::dtype::Float32(), out->dtype());
    EXPECT_TRUE(opr->input(0)->owner_opr()->same_type<ImmutableTensor>());
    EXPECT_EQ(dnn::dtype::Float32(), opr->input(0)->dtype());
    EXPECT_FLOAT_EQ(2.f, graph->static_infer_manager().infer_value(out).ptr<float>()[0]);
    // The hook table outlives this test's graph. Registering the operators again resets it, and
    // the two conversion hooks are then cleared so that later tests do not run FrameTypeCvt.
    register_graph_operators();
    f = graph_opr_functions();
    f.typecvt_make = nullptr;
    f.typecvt_type = nullptr;
    register_graph_opr_functions(f);
}

TEST_F(ScaffoldTest, InputForwardGuardsConstants) {
    auto& mgr = graph->static_infer_manager();
    VarNode* c = ImmutableTensor::make(*graph, host_f32({3}, {1, 2, 3}));
    // The guard var is created on demand: a graph has none until a constant is forwarded by a node
    // whose side effect counts.
    EXPECT_EQ(nullptr, InputForwardMixin::const_guard_var(*graph));
    auto* guarded = &Passthrough::make(c)->cast_final_safe<Passthrough>();
    // The output must not be typed CONST, or folding would replace the node and its side effect
    // would never run. Its value can still be inferred.
    EXPECT_NE(InferType::CONST, mgr.get_infer_type(guarded->output(0)).value);
    EXPECT_FLOAT_EQ(2.f, mgr.infer_value(guarded->output(0)).ptr<float>()[1]);
    VarNode* guard = InputForwardMixin::const_guard_var(*graph);
    ASSERT_NE(nullptr, guard);
    EXPECT_TRUE(guard->owner_opr()->same_type<HostToDeviceCopy>());
    // Another node over the same constant is made, yet it reuses the graph's existing guard.
    Passthrough::make(c);
    EXPECT_EQ(guard, InputForwardMixin::const_guard_var(*graph));
    // with the side effect ignored the output is a constant and folds
    VarNode* folded = Passthrough::make(c, true)->output(0);
    EXPECT_TRUE(folded->owner_opr()->same_type<ImmutableTensor>());
    EXPECT_TRUE(is_assertion(error_of([&] { guarded->set_ignore_side_effect(); }),
                             "!m_static_infer_called",
                             "can not call set_ignore_side_effect() after static infer has "
                             "been used"));
    auto g2 = ComputingGraph::make();
    Passthrough::make(ImmutableTensor::make(*g2, host_f32({3}, {1, 2, 3})));
    // Guards belong to one graph, so the second graph gets a different var.
    EXPECT_NE(guard, InputForwardMixin::const_guard_var(*g2));

    auto host = std::make_shared<HostTensor>(host_f32({2}, {4, 5}));
    auto* p = &Passthrough::make(HostToDeviceCopy::make(*graph, host))->cast_final_safe<Passthrough>();
    VarNode* out = Copy::make(p->output(0));
    GraphRunner runner(*graph, {out});
    runner.run();
    EXPECT_TRUE(p->mem_fwd_success());
    // Equal addresses show that neither the host-to-device step nor the forwarding copied the data
    // on this CPU comp node.
    EXPECT_EQ(host->raw_ptr(), p->output(0)->dev_tensor().raw_ptr());
    EXPECT_EQ(1, p->runs);
    EXPECT_EQ((std::vector<float>{4, 5}), values_f32(GraphRunner::value(out)));
}

}  // namespace
}  // namespace test
}  // namespace engine
