#pragma once
// Algorithm selection for graph operators that wrap a multi-algorithm
// operator of the operator library: the operator's ExecutionPolicy
// (strategy bits and workspace limit) and the selector that fills the
// library operator's algorithm policy from it and returns the workspace the
// choice needs. Only the heuristic strategy is built; profiling, operator-
// supplied choosers and the selectors of the other convolution-family kinds
// fail with an engine error.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "dnn/algorithm.h"
#include "dnn/operator.h"

namespace dnn {
class Handle;
}

namespace engine {

struct ExecutionPolicy {
    enum Strategy : uint32_t {
        STRATEGY_HEURISTIC = 1,
        STRATEGY_PROFILE = 2,  // not built in this system
        STRATEGY_REPRODUCIBLE = 4,
        STRATEGY_NO_NAIVE = 8,
    };
    uint32_t strategy = STRATEGY_HEURISTIC;
    uint64_t workspace_limit = ~uint64_t(0);
};

// The strategy word of one of the five values model files store.
uint32_t execution_strategy_from_stored(uint32_t stored);

// The selection state a graph operator with a selector keeps: the policy,
// frozen by the first selector call, and an optional algorithm chooser.
class ExecutionPolicyState {
public:
    // Fails "attempt to modify ExecutionPolicy after it has been accessed"
    // once a selector has read it.
    void set_execution_policy(const ExecutionPolicy& policy);
    const ExecutionPolicy& execution_policy() const { return m_policy; }
    bool policy_accessed() const { return m_accessed; }
    void mark_accessed() { m_accessed = true; }

    void set_algo_chooser(std::function<void()> chooser) { m_chooser = std::move(chooser); }
    bool has_algo_chooser() const { return static_cast<bool>(m_chooser); }

private:
    ExecutionPolicy m_policy;
    bool m_accessed = false;
    std::function<void()> m_chooser;
};

// What a selector call needs of its graph operator.
struct AlgoSelectorOwner {
    ExecutionPolicyState* state = nullptr;
    const char* type_name = "";          // the operator's type record
    dnn::Handle* handle = nullptr;       // of its compute node: sub-operators
};

// Chooses the algorithm of `opr` (a MatrixMul, BatchedMatrixMul or
// Convolution of the operator library) for layouts {inputs..., output},
// stores it in the operator's algorithm policy and returns the workspace
// in bytes: with weight_preprocess, the larger of the preprocessing and
// the execution workspace. Any other kind fails as not built.
size_t select_algorithm(const std::array<dnn::TensorLayout, 3>& layouts, dnn::OperatorBase* opr,
                        const AlgoSelectorOwner& owner, bool weight_preprocess);

// The selectors of the other kinds: every valid strategy fails as not
// built; a strategy without the heuristic and profile bits fails "bad
// ExecutionPolicy strategy".
[[noreturn]] void select_algorithm_not_built(dnn::OprKind kind, const AlgoSelectorOwner& owner);

// Registers, once per id, the profiling callables of the selector kinds in
// the comp nodes' timed-call registry; profiling is not built, so calling
// one fails. Called from the engine's initialisation point.
void register_algo_profiling_calls();

// The policy of one operator and, recursively, of the sub-operators its
// choice asks for.
dnn::AlgorithmPolicy build_algorithm_policy(const std::array<dnn::TensorLayout, 3>& layouts,
                                            dnn::OperatorBase* opr, uint32_t strategy,
                                            size_t workspace_limit, dnn::Handle* handle);

}  // namespace engine
