#pragma once
// A value wrapping a var, for building expressions of graph operators.
#include <vector>

#include "engine/dtype_value.h"
#include "engine/utils/maybe.h"
#include "graph/var_node.h"

namespace engine {

class ComputingGraph;

class VarHandle {
public:
    VarHandle() = default;
    VarHandle(VarNode* node) : m_node(node) {}

    VarNode* node() const { return m_node; }
    VarNode* operator->() const { return m_node; }
    bool valid() const { return m_node; }

    // A one-element constant on cn (which must be valid).
    static VarHandle make_scalar(const DTypeScalar& value, ComputingGraph& graph, CompNode cn);

    VarHandle shape_var() const;
    VarHandle broadcast(VarHandle tshp) const;
    // One dimension holding all elements.
    VarHandle flatten() const;

    bool operator==(const VarHandle& rhs) const { return m_node == rhs.m_node; }

private:
    VarNode* m_node = nullptr;
};

VarHandle operator+(VarHandle a, VarHandle b);
VarHandle operator-(VarHandle a, VarHandle b);
VarHandle operator*(VarHandle a, VarHandle b);
// a times a Float32 constant x on a's graph and comp node.
VarHandle operator*(VarHandle a, float x);
// FLOOR_DIV when both dtypes are integers, else TRUE_DIV.
VarHandle operator/(VarHandle a, VarHandle b);
VarHandle operator<(VarHandle a, VarHandle b);

using VarHandleArray = std::vector<VarHandle>;
VarNodeArray to_var_nodes(const VarHandleArray& arr);
VarHandleArray to_var_handle_array(const VarNodeArray& arr);

// The scalar a var constantly holds, looking through Reshape and Broadcast.
Maybe<DTypeScalar> try_get_immutable_value(VarNode* var);

}  // namespace engine
