#pragma once
// Helpers the serializer files of this folder share.
#include "graph/graph.h"
#include "serialization/opr_registry.h"

namespace engine {
namespace serialization {

// The graph a shallow copy builds into.
ComputingGraph& copy_graph(const ShallowCopyEnv& env, const OperatorNodeBase& opr,
                           const VarNodeArray& inputs);

// The operator of the first var a make returned; an engine error naming
// type when it returned none.
OperatorNodeBase* owner_of_first(const VarNodeArray& vars, const char* type);

}  // namespace serialization
}  // namespace engine
