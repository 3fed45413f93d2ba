/*
 * Lets an operator present input 0 as its output 0, sharing memory where the graph allows it and
 * copying otherwise. Static inference is set up first: shape and value pass through unchanged, but
 * a value built only from constants is tied to a per-graph guard variable so that it does not
 * itself count as constant. Memory planning then tries read-only forwarding and stores the outcome
 * in m_mem_fwd_success, which execution reads to choose between a pointer check and a copy.
 * Planning must therefore come before execution, and set_ignore_side_effect() before static
 * inference.
 */
#include "opr/internal/input_forward.h"

#include "engine/error.h"
#include "graph/impl/computing_graph_impl.h"
#include "opr/io.h"

namespace engine {
namespace opr {

using static_infer::DepType;
using static_infer::InferType;

namespace {
struct ConstGuard {
    VarNode* var = nullptr;
};

// Slots are looked up by type, and the last one registered is used. The result is null until
// mixin_guard_const_deps() has created the guard for this graph.
ConstGuard* find_guard(ComputingGraph& graph) {
    auto found = graph.user_data().get(type_key<ConstGuard>());
    return found.second ? static_cast<ConstGuard*>(found.first[found.second - 1]) : nullptr;
}
}  // namespace

VarNode* InputForwardMixin::const_guard_var(ComputingGraph& graph) {
    ConstGuard* g = find_guard(graph);
    return g ? g->var : nullptr;
}

void InputForwardMixin::set_ignore_side_effect() {
    // mixin_init_static_infer() reads the flag just once, when it builds the value descriptor, so
    // a later change would have no effect on what is already registered.
    engine_assert_expr("!m_static_infer_called", !m_static_infer_called,
                       "can not call set_ignore_side_effect() after static infer has been used");
    m_side_effect_ignored = true;
}

static_infer::ValueInferDesc InputForwardMixin::mixin_value_desc(OperatorNodeBase& opr) {
    return static_infer::ValueInferDesc::make_identity(opr.input(0));
}

// Returns true, with one dependency appended, only if each existing dependency is constant in the
// way it is used. One non-constant dependency is enough to make the result non-constant, so desc
// is then left untouched and false is returned.
bool InputForwardMixin::mixin_guard_const_deps(static_infer::ValueInferDesc& desc) {
    engine_assert_expr("!desc.deps.empty()", !desc.deps.empty());
    VarNode* first = desc.deps[0].dest;
    auto& mgr = first->owner_graph()->static_infer_manager();
    for (auto& dep : desc.deps) {
        auto types = mgr.get_infer_type(dep.dest);
        if (dep.type == DepType::VALUE) {
            if (types.value != InferType::CONST)
                return false;
            continue;
        }
        engine_assert_expr("i.type == DepType::SHAPE", dep.type == DepType::SHAPE);
        if (types.shape != InferType::CONST)
            return false;
    }
    ComputingGraph& graph = *first->owner_graph();
    ConstGuard* guard = find_guard(graph);
    // The guard is created on first need and then shared by the operators of the graph that need
    // one. Its host tensor has shape {1} and sits on the comp node of the first dependency.
    if (!guard) {
        guard = graph.user_data().add(std::make_shared<ConstGuard>());
        auto host = std::make_shared<HostTensor>(first->comp_node(), TensorShape{1},
                                                 dnn::dtype::Float32());
        HostToDeviceCopy::Param p;
        p.value_infer_enabled = 1;
        p.default_value_dumped = 0;
        p.host_memory_forwarding = 1;
        guard->var = HostToDeviceCopy::make(graph, host, p);
    }
    // The guard must stay last in the list, because the wrapper in mixin_init_static_infer() drops
    // the final input value before calling the real inference function. Only its shape is depended
    // on, so its content is not needed.
    desc.deps.push_back({guard->var, DepType::SHAPE});
    return true;
}

void InputForwardMixin::mixin_init_static_infer(OperatorNodeBase& opr) {
    m_static_infer_called = true;
    auto& mgr = opr.owner_graph()->static_infer_manager();
    mgr.register_shape_infer(opr.output(0),
                             static_infer::ShapeInferDesc::make_identity(opr.input(0)));
    // Reset here so that the early return below, taken when input 0 has no value inference, leaves
    // the operator marked as unguarded with only its shape registered.
    m_const_guarded = false;
    if (!has_value_infer(opr.input(0)))
        return;
    static_infer::ValueInferDesc desc = mixin_value_desc(opr);
    if (!m_side_effect_ignored)
        m_const_guarded = mixin_guard_const_deps(desc);
    if (m_const_guarded) {
        // the value is still input 0's; the guard only makes it run-time
        desc.src_type = static_infer::SourceType::DEP;
        // The original function is copied out before desc.infer_func is replaced, and the wrapper
        // captures that copy. Calling through desc.infer_func instead would refer to the wrapper
        // itself.
        auto inner = desc.infer_func;
        desc.infer_func = [inner](DeviceTensor& dest, const static_infer::InferInput& inp) {
            static_infer::InferInput trimmed;
            trimmed.run_id = inp.run_id;
            // With the identity descriptor there is one real dependency plus the guard, so inp.val
            // has two entries and inner receives one, just as it would without a guard.
            trimmed.val.assign(inp.val.begin(), inp.val.end() - 1);
            return inner(dest, trimmed);
        };
    }
    mgr.register_value_infer(opr.output(0), desc);
}

void InputForwardMixin::mixin_plan_readonly_fwd(OperatorNodeBase& opr) {
    // Input 0 must already have a memory plan, since the view handed to the output is built from
    // that plan's layout.
    const TensorLayout& layout = opr.input(0)->raw_mem_plan().layout();
    engine_assert_expr("layout.ndim && layout.dtype.valid()", layout.ndim && layout.dtype.valid());
    if (opr.owner_graph()->options().imperative_proxy_graph) {
        m_mem_fwd_success = false;
        return;
    }
    // Offset 0 with the unchanged layout makes the output a view of the whole input. The request
    // can be refused, in which case false is stored and mixin_execute() copies.
    m_mem_fwd_success = opr.output(0)->set_fwd_in2out_readonly(
            opr.input(0), SubTensorView::from_element_offset(layout, 0));
}

// Links input 0 with the single output whose content is not volatile, in both directions. Volatile
// outputs are skipped, and having none or more than one remaining output fails an assertion.
void InputForwardMixin::mixin_chain_dynamic_alloc(OperatorNodeBase& opr) {
    VarNode* valid_out = nullptr;
    for (VarNode* o : opr.output()) {
        if (o->contain_flag(VarNode::Flag::VOLATILE_CONTENT))
            continue;
        engine_assert(!valid_out);
        valid_out = o;
    }
    engine_assert(valid_out);
    opr.input(0)->add_dynamic_alloc_chain(valid_out);
    valid_out->add_dynamic_alloc_chain(opr.input(0));
}

void InputForwardMixin::mixin_propagate_stream(OperatorNodeBase& opr) {
    auto* impl = ComputingGraphImpl::downcast(opr.owner_graph());
    impl->seq_comp_node_optimizer().register_propagate_function(
            opr.output(0),
            [](const std::vector<SeqCompNodeAssigner::StreamPropInfo>& inputs) {
                // The output takes over the stream information of the first input; without inputs
                // a default-constructed record is returned.
                return inputs.empty() ? SeqCompNodeAssigner::StreamPropInfo{} : inputs[0];
            });
}

// After successful forwarding both tensors must start at the same address, so nothing is copied.
// Otherwise the output already has its own memory and layout and is filled in place.
// after_execute() runs in both cases.
void InputForwardMixin::mixin_execute(OperatorNodeBase& opr) {
    const DeviceTensor& idev = opr.input(0)->dev_tensor();
    DeviceTensor& odev = opr.output(0)->mutable_dev_tensor();
    if (m_mem_fwd_success)
        engine_assert(odev.raw_ptr() == idev.raw_ptr());
    else
        odev.copy_from_fixlayout(idev);
    after_execute(odev);
}

}  // namespace opr
}  // namespace engine
