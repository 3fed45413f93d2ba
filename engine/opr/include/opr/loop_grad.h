/*
 * Builds on the forward loop's machinery for the backward pass. LoopGrad::make takes a forward
 * Loop and the gradients of its outputs, while LoopGradDesc, a LoopDescImpl with a body graph of
 * its own, records which backward vars belong to which forward vars. LoopGrad drives that body
 * through the hooks it overrides from LoopBase, and grad_output hands out a result by input index.
 * AssignorGrad uses the same AccumState type as DevTensorUpdate, so several writers can share one
 * running sum.
 */
#pragma once
// The gradient of a Loop: a backward body run once per forward iteration in
// reverse counter order, recomputing the forward body from the forward
// inputs and replaying saved side-effect values. The engine builds no
// gradients, so nothing here wires gradient vars into the outputs; only
// what exists without them is built.
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "opr/internal/scaffold.h"
#include "opr/loop_impl.h"
#include "opr/loop_saver.h"

namespace engine {
namespace opr {

class AssignorGrad;

// The gradient target of the backward body; computes nothing.
class GradProxy final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Pairs = std::vector<std::pair<VarNode*, VarNode*>>;
    // The graph and the comp node are passed in rather than taken from the pairs, because an empty
    // list could supply neither.
    GradProxy(const Pairs& pairs, ComputingGraph& graph, CompNode cn);
    const Pairs& pairs() const { return m_pairs; }

private:
    void init_output_static_infer_desc() override;
    void scn_do_execute() override {}

    Pairs m_pairs;
};

class LoopGradDesc final : public LoopDescImpl {
public:
    struct AssignRecord {
        VarNode* fwd_outer;
        VarNode* grad_var;
        VarNode* grad_assignor;
    };

    VarNode* add_input(VarNode* var, bool has_assign) override;
    Desc& assign(VarNode* dest, VarNode* val) override;
    void set_loop_condition(VarNode* var) override;
    const std::vector<InputMaker*>& input_makers() override { return m_input_makers; }
    // The base class keeps a single counter provider, whereas this descriptor also holds
    // m_fwd_counter, m_counter_up and m_counter_tot, so resetting and advancing need their own
    // versions.
    void reset_counter() override;
    void advance_counter() override;
    void extend_compiled_output_spec(ComputingGraph::OutputSpec& spec) override;

    int64_t counter_tot() const { return m_counter_tot; }
    VarNode* counter_up_var() const { return m_counter_up_var; }
    VarNode* loop_cond() const { return m_loop_cond; }
    GradProxy* grad_proxy() const { return m_grad_proxy; }
    const std::unordered_map<VarNode*, VarNode*>& var_fwd2grad() const { return m_var_fwd2grad; }
    const std::unordered_map<VarNode*, std::vector<VarNode*>>& input_map() const {
        return m_input_map;
    }

private:
    // The public accessors give no way to change the maps, so LoopGrad needs friendship to work on
    // them.
    friend class LoopGrad;

    std::vector<InputMaker*> m_input_makers;
    // Not owned. LoopBase keeps its saver in a unique_ptr, so a saver dies with the operator that
    // holds it.
    MutableStateSaver* m_fwd_saver = nullptr;
    std::unordered_map<VarNode*, VarNode*> m_var_fwd2grad;
    // Owns the records. Each sits behind a unique_ptr, so the raw AssignRecord pointers in
    // m_assign_map and m_assignee_map stay valid when this vector grows.
    std::vector<std::unique_ptr<AssignRecord>> m_assign_records;
    std::unordered_map<VarNode*, AssignRecord*> m_assign_map;
    std::unordered_map<VarNode*, std::vector<VarNode*>> m_input_map;
    std::unordered_map<VarNode*, std::vector<std::pair<VarNode*, AssignRecord*>>> m_assignee_map;
    CounterProvider* m_fwd_counter = nullptr;
    CounterProvider* m_counter_up = nullptr;
    VarNode* m_counter_up_var = nullptr;
    GradProxy* m_grad_proxy = nullptr;
    VarNode* m_grad_proxy_var = nullptr;
    VarNode* m_loop_cond = nullptr;
    // Wider than the Int32 value of a CounterProvider: handing it to set_value narrows it, so it
    // has to fit Int32 at that point.
    int64_t m_counter_tot = 0;
};

class LoopGrad final : public LoopBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    LoopGrad(Loop* fwd, std::unique_ptr<LoopGradDesc> desc, const OprPlacementConfig& config);

    // One output gradient per distinct forward output (null allowed).
    static LoopGrad* make(Loop* fwd, const VarNodeArray& out_grads,
                          const OprPlacementConfig& config = {});
    // The gradient of forward input i, or null.
    VarNode* grad_output(size_t i);
    static OperatorNodeBase* shallow_copy(const OperatorNodeBase& opr, const VarNodeArray& inputs,
                                          const OprPlacementConfig& config);

    Loop* fwd_loop() const { return m_fwd_loop_opr; }
    // The cast needs no check because the constructor accepts only a LoopGradDesc. Storing another
    // kind of descriptor in m_desc would break it.
    LoopGradDesc& grad_desc() const { return static_cast<LoopGradDesc&>(*m_desc); }

private:
    void on_graph_compile() override;
    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;
    // Replaces the base version, whose whole body is a call to run_loop(). The loop therefore runs
    // only if this override starts it.
    void scn_do_execute() override;

    // Two fields are needed because null is a valid answer of grad_output: computed = true with
    // var = null means that the input is known to have no gradient, while computed = false means
    // that nobody has asked yet.
    struct GradSlot {
        bool computed = false;
        VarNode* var = nullptr;
    };

    // Not owned, so the forward operator has to outlive this one.
    Loop* m_fwd_loop_opr;
    std::vector<GradSlot> m_grad_slots;
    std::vector<size_t> m_outgrad_input_idx;
};

// Carries the gradient of a state across one assignment.
class AssignorGrad final : public SingleCNOperatorNodeBase, private ReadonlyFwdHelper {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using AccumState = DevTensorUpdate::AccumState;

    // The accumulator is shared, not copied: writers given the same AccumState see one first_write
    // flag and one dest, which is what makes their contributions add up.
    AssignorGrad(VarNode* assignor_grad, VarNode* assignee, std::shared_ptr<AccumState> accum,
                 const OprPlacementConfig& config);
    static AssignorGrad* make(VarNode* assignor_grad, VarNode* assignee,
                              std::shared_ptr<AccumState> accum,
                              const OprPlacementConfig& config = {});
    static OperatorNodeBase* shallow_copy(const OperatorNodeBase& opr, const VarNodeArray& inputs,
                                          const OprPlacementConfig& config);

    // The constructor takes no buffers, so they arrive through this separate call. Until then the
    // buffer list is empty and both init flags are false.
    void set_assignee_grads(const VarNodeArray& bufs);
    bool assignee_grads_init() const { return m_assignee_grads_init; }
    const std::shared_ptr<AccumState>& accum_state() const { return m_accum; }
    const VarNodeArray& assignee_grad_bufs() const { return m_assignee_grad_bufs; }
    bool assignee_grads_buf_init() const { return m_assignee_grads_buf_init; }

private:
    void plan_readonly_forwarding() override;
    void plan_writable_forwarding() override;
    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;
    void scn_do_execute() override;

    VarNode* m_assignee;
    VarNode* m_assignor_grad;
    std::shared_ptr<AccumState> m_accum;
    bool m_assignee_grads_init = false;
    bool m_pure_forwarding = false;
    bool m_assignee_grads_buf_init = false;
    VarNodeArray m_assignee_grad_bufs;
};

}  // namespace opr
}  // namespace engine
