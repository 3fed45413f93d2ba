/*
 * Builds graph operators from var handles and reads constants back out of the graph. Construction
 * goes through the table returned by graph_opr_functions(), so this code needs no operator class
 * directly; an empty table entry is reported by name before it would be called.
 * try_get_immutable_value() works the other way, looking through reshapes and broadcasts for a
 * single constant value.
 */
#include "graph/var_handle.h"

#include "engine/error.h"
#include "graph/graph.h"
#include "graph/graph_opr_functions.h"
#include "graph/operator_node.h"
#include "graph/static_infer.h"

namespace engine {

namespace {

VarHandle elemwise(VarHandle a, VarHandle b, int32_t mode) {
    auto funcs = graph_opr_functions();
    if (!funcs.elemwise_make)
        raise_opr_not_built("Elemwise");
    return funcs.elemwise_make(VarNodeArray{a.node(), b.node()}, mode, OprPlacementConfig());
}

// An unset dtype counts as not integer, so operator/ then picks true division.
bool is_int(dnn::DType dt) {
    return dt.valid() && dt.category() == dnn::DTypeCategory::INT;
}

}  // namespace

VarHandle operator+(VarHandle a, VarHandle b) {
    return elemwise(a, b, elemwise_mode::ADD);
}
VarHandle operator-(VarHandle a, VarHandle b) {
    return elemwise(a, b, elemwise_mode::SUB);
}
VarHandle operator*(VarHandle a, VarHandle b) {
    return elemwise(a, b, elemwise_mode::MUL);
}
// The scalar is created in the graph and on the comp node of a, so a must have a valid comp node
// or make_scalar() throws.
VarHandle operator*(VarHandle a, float x) {
    DTypeScalar s(dnn::dtype::Float32(), &x);
    return a * VarHandle::make_scalar(s, *a->owner_graph(), a->comp_node());
}
// Floor division is chosen only if both sides are integers: Int32 by Int32 selects FLOOR_DIV,
// while Int32 by Float32 selects TRUE_DIV.
VarHandle operator/(VarHandle a, VarHandle b) {
    bool int_div = is_int(a->dtype()) && is_int(b->dtype());
    return elemwise(a, b, int_div ? elemwise_mode::FLOOR_DIV : elemwise_mode::TRUE_DIV);
}
VarHandle operator<(VarHandle a, VarHandle b) {
    return elemwise(a, b, elemwise_mode::LT);
}

VarHandle VarHandle::make_scalar(const DTypeScalar& value, ComputingGraph& graph, CompNode cn) {
    if (!cn.valid())
        engine_throw("comp node must be set for constructing ImmutableTensor from DTypeScalar");
    auto funcs = graph_opr_functions();
    if (!funcs.immutable_scalar_make)
        raise_opr_not_built("ImmutableTensor");
    return funcs.immutable_scalar_make(graph, value, OprPlacementConfig().comp_node(cn));
}

VarHandle VarHandle::shape_var() const {
    auto funcs = graph_opr_functions();
    if (!funcs.shape_of_make)
        raise_opr_not_built("ShapeOf");
    constexpr int kAllAxes = 7;
    return funcs.shape_of_make(VarNodeArray{m_node}, kAllAxes, OprPlacementConfig());
}

VarHandle VarHandle::broadcast(VarHandle tshp) const {
    auto funcs = graph_opr_functions();
    if (!funcs.broadcast_make)
        raise_opr_not_built("Broadcast");
    return funcs.broadcast_make(m_node, tshp.node(), OprPlacementConfig());
}

VarHandle VarHandle::flatten() const {
    auto funcs = graph_opr_functions();
    if (!funcs.reshape_make)
        raise_opr_not_built("Reshape");
    const int32_t one_val = 1;
    DTypeScalar one(dnn::dtype::Int32(), &one_val);
    // The target shape is itself a var, placed in the same graph and on the same comp node as the
    // input.
    VarHandle tshp = make_scalar(one, *m_node->owner_graph(), m_node->comp_node());
    return funcs.reshape_make(m_node, tshp.node(), 0, OprPlacementConfig());
}

VarNodeArray to_var_nodes(const VarHandleArray& arr) {
    VarNodeArray ret;
    for (const VarHandle& h : arr)
        ret.push_back(h.node());
    return ret;
}

VarHandleArray to_var_handle_array(const VarNodeArray& arr) {
    return VarHandleArray(arr.begin(), arr.end());
}

// Returns empty unless the value is known to be constant and every element is the same stored one.
Maybe<DTypeScalar> try_get_immutable_value(VarNode* var) {
    auto funcs = graph_opr_functions();
    for (;;) {
        const TypeInfo* t = var->owner_opr()->dyn_typeinfo();
        // Reshape and broadcast only rearrange or repeat elements, so the search moves to their
        // first input. A null type means the operator is absent from the table and must not be
        // matched.
        if ((funcs.reshape_type && t == funcs.reshape_type) ||
            (funcs.broadcast_type && t == funcs.broadcast_type)) {
            var = var->owner_opr()->input(0);
            continue;
        }
        break;
    }
    auto& mgr = var->owner_graph()->static_infer_manager();
    if (mgr.get_infer_type(var).value != static_infer::InferType::CONST)
        return {};
    const DeviceTensor& value = mgr.infer_value(var);
    dnn::TensorLayout layout = value.layout();
    // Drops axes with stride 0, which repeat the same bytes, but keeps at least one axis. Going
    // from the last axis down keeps the remaining indices valid after an erase. Shape (2,4) with
    // strides (0,0) loses axis 1, then passes the test below through stride 0 on axis 0; strides
    // (4,1) lose nothing and give an empty result.
    for (size_t i = layout.ndim; i-- > 0 && layout.ndim > 1;)
        if (!layout.stride[i])
            layout.erase_axis(i);
    if (layout.ndim == 1 && (layout.shape[0] == 1 || !layout.stride[0]))
        return DTypeScalar(value.dtype(), value.raw_ptr());
    return {};
}

}  // namespace engine
