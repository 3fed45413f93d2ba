#pragma once
// Output 0 equal to input 0: a read-only view when the planner allows it,
// a copy otherwise; shape and value inferred from input 0. Operators with
// side effects keep their output from being folded into a constant unless
// they say the side effect may be ignored.
#include "opr/internal/scaffold.h"

namespace engine {
namespace opr {

class InputForwardMixin {
public:
    // Before static inference only.
    void set_ignore_side_effect();

    // The graph's constant-guard var (output of a HostToDeviceCopy); null
    // before a mixin of the graph needed it.
    static VarNode* const_guard_var(ComputingGraph& graph);
    bool mem_fwd_success() const { return m_mem_fwd_success; }

protected:
    virtual ~InputForwardMixin() = default;

    void mixin_init_static_infer(OperatorNodeBase& opr);
    void mixin_plan_readonly_fwd(OperatorNodeBase& opr);
    void mixin_chain_dynamic_alloc(OperatorNodeBase& opr);
    void mixin_propagate_stream(OperatorNodeBase& opr);
    void mixin_execute(OperatorNodeBase& opr);

    // Output 0's value inference: input 0's value, shared.
    virtual static_infer::ValueInferDesc mixin_value_desc(OperatorNodeBase& opr);
    virtual void after_execute(DeviceTensor&) {}
    // Adds the guard var when every dependency is constant; true then.
    bool mixin_guard_const_deps(static_infer::ValueInferDesc& desc);

    bool m_mem_fwd_success = false;
    bool m_side_effect_ignored = false;
    bool m_static_infer_called = false;
    bool m_const_guarded = false;
};

}  // namespace opr
}  // namespace engine
