#pragma once
// The operator functions the graph itself calls (constant folding, VarHandle
// arithmetic, immutable-value lookup). They belong to the graph-operator
// library, which builds on the graph, so it plugs them in here at engine
// initialisation; tests plug in their own kit. An empty slot fails as an
// operator that is not built.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "dnn/dtype.h"
#include "engine/dtype_value.h"
#include "engine/tensor.h"
#include "graph/var_node.h"

namespace engine {

class ComputingGraph;
class OperatorNodeBase;
class OprPlacementConfig;
struct TypeInfo;

// What a compiled function that records and replays its kernel sequence
// (comp_node_seq_record_level 2) takes over from one operator: objects to
// keep alive as long as the function, and checks to run before every
// replay (in order; a check raises to fail the run, without logging: at
// level 1 a failed check only makes the sequence record again).
struct ReplayDeps {
    std::vector<std::shared_ptr<void>> keep;
    std::vector<std::function<void()>> checks;
};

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

    // An operator of opr's type and parameter on inputs (possibly an equal
    // one made earlier); the optimizer's rewriter copies through it.
    OperatorNodeBase* (*shallow_copy)(OperatorNodeBase& opr, const VarNodeArray& inputs,
                                      const OprPlacementConfig& config) = nullptr;
    // Shape hints: a graph that reaches one is compiled through the
    // hint-removal pass. Null: no such operator.
    const TypeInfo* shape_hint_type = nullptr;

    // Called once per operator when a compiled function switches to
    // replaying; null: only OperatorNodeBase::keep_alive_for_replay.
    void (*collect_replay_deps)(OperatorNodeBase* opr, ReplayDeps& deps) = nullptr;

    // Type records the graph compares owners with; null: no such operator.
    const TypeInfo* elemwise_type = nullptr;
    const TypeInfo* typecvt_type = nullptr;
    const TypeInfo* broadcast_type = nullptr;
    const TypeInfo* reshape_type = nullptr;
    const TypeInfo* shape_of_type = nullptr;
    const TypeInfo* immutable_tensor_type = nullptr;
    // Holders of weights whose memory the memory manager may free once a
    // preprocessed copy exists (outputs flagged MEMORY_NO_NEED).
    const TypeInfo* shared_device_tensor_type = nullptr;
    const TypeInfo* shared_device_tensor_with_format_type = nullptr;
    const TypeInfo* multiple_device_tensor_holder_type = nullptr;
    const TypeInfo* multiple_device_tensor_with_format_holder_type = nullptr;
    // The holder's own tensor of output i (null past its outputs); the
    // memory manager frees it in place when nobody else holds it. Null
    // slot: no weight is freed.
    const std::shared_ptr<DeviceTensor>* (*held_weight)(OperatorNodeBase* opr,
                                                        size_t i) = nullptr;
    // Owners whose value is shared with the caller, which may change it at
    // any time: the var sanity check takes no checksum of their outputs.
    const TypeInfo* volatile_shared_device_tensor_type = nullptr;
};

// Replaces the whole table; called from the one engine initialisation point
// (and by tests), before graphs are built.
void register_graph_opr_functions(const GraphOprFunctions& funcs);
// A copy of the current table.
GraphOprFunctions graph_opr_functions();

// What the compiled function calls per operator when it switches to
// replaying: the registered collector, else keep_alive_for_replay alone.
void collect_opr_replay_deps(OperatorNodeBase* opr, ReplayDeps& deps);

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
