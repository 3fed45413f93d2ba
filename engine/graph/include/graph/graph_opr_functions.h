#pragma once
// The operator functions the graph itself calls (constant folding, VarHandle
// arithmetic, immutable-value lookup). They belong to the graph-operator
// library, which builds on the graph, so it plugs them in here at engine
// initialisation; tests plug in their own kit. An empty slot fails as an
// operator that is not built.
#include <cstdint>

#include "dnn/dtype.h"
#include "engine/dtype_value.h"
#include "engine/tensor.h"
#include "graph/var_node.h"

namespace engine {

class ComputingGraph;
class OprPlacementConfig;
struct TypeInfo;

struct GraphOprFunctions {
    VarNode* (*elemwise_make)(const VarNodeArray& inputs, int32_t mode,
                              const OprPlacementConfig& config) = nullptr;
    VarNode* (*typecvt_make)(VarNode* var, dnn::DType dtype,
                             const OprPlacementConfig& config) = nullptr;
    VarNode* (*broadcast_make)(VarNode* var, VarNode* tshp,
                               const OprPlacementConfig& config) = nullptr;
    VarNode* (*reshape_make)(VarNode* var, VarNode* tshp, int unspec_axis,
                             const OprPlacementConfig& config) = nullptr;
    VarNode* (*shape_of_make)(const VarNodeArray& inputs, int axis,
                              const OprPlacementConfig& config) = nullptr;
    VarNode* (*immutable_tensor_make)(ComputingGraph& graph, const HostTensor& value,
                                      const OprPlacementConfig& config) = nullptr;
    VarNode* (*immutable_scalar_make)(ComputingGraph& graph, const DTypeScalar& value,
                                      const OprPlacementConfig& config) = nullptr;

    // Type records the graph compares owners with; null: no such operator.
    const TypeInfo* elemwise_type = nullptr;
    const TypeInfo* typecvt_type = nullptr;
    const TypeInfo* broadcast_type = nullptr;
    const TypeInfo* reshape_type = nullptr;
    const TypeInfo* shape_of_type = nullptr;
    const TypeInfo* immutable_tensor_type = nullptr;
};

// Replaces the whole table; called from the one engine initialisation point
// (and by tests), before graphs are built.
void register_graph_opr_functions(const GraphOprFunctions& funcs);
// A copy of the current table.
GraphOprFunctions graph_opr_functions();

// Element-wise modes the VarHandle arithmetic uses.
namespace elemwise_mode {
constexpr int32_t ADD = 16;
constexpr int32_t FLOOR_DIV = 17;
constexpr int32_t MUL = 21;
constexpr int32_t SUB = 24;
constexpr int32_t TRUE_DIV = 27;
constexpr int32_t LT = 29;
}  // namespace elemwise_mode

// Raises "graph operator %s is not built in this system" for an empty slot.
[[noreturn]] void raise_opr_not_built(const char* name);

}  // namespace engine
