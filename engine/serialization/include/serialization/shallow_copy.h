#pragma once
// Operator shallow copy: a new operator of an existing one's type and
// parameters on other inputs, through the type's registry record. Copies
// within one graph are remembered, so asking twice gives the same operator.
#include "graph/graph.h"
#include "graph/operator_node.h"
#include "graph/var_node.h"

namespace engine {
namespace serialization {

// Where a copy goes: a graph, or null for the graph of the inputs.
class ShallowCopyEnv {
public:
    ShallowCopyEnv() = default;
    explicit ShallowCopyEnv(ComputingGraph* graph) : m_owner_graph(graph) {}

    ComputingGraph* owner_graph() const { return m_owner_graph; }
    ShallowCopyEnv& owner_graph(ComputingGraph* graph) {
        m_owner_graph = graph;
        return *this;
    }

private:
    ComputingGraph* m_owner_graph = nullptr;
};

// The environment's graph (which must be the first input's), else the
// first input's, else the operator's own.
ComputingGraph* copy_target_graph(const ShallowCopyEnv& env, const OperatorNodeBase& opr,
                                  const VarNodeArray& inputs);

OperatorNodeBase* shallow_copy_opr(const OperatorNodeBase& opr, const VarNodeArray& inputs,
                                   const OprPlacementConfig& config,
                                   const ShallowCopyEnv& env = ShallowCopyEnv());

// Plugs shallow_copy_opr into the graph optimizer's operator functions
// (keeping the table's other slots); called by init_serialization.
void install_shallow_copy();

}  // namespace serialization
}  // namespace engine
