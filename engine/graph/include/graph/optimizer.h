#pragma once
// The graph optimizer: an ordered list of passes that rewrite the part of a
// graph the endpoint vars depend on. Passes insert new operators into the
// same graph and declare replacements of old vars; old operators stay in the
// graph, unreached. Runs on the thread that builds or compiles the graph.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dnn/inline_vector.h"
#include "engine/error.h"
#include "engine/utils/graph_events.h"
#include "graph/graph.h"
#include "graph/operator_node.h"
#include "graph/var_node.h"

namespace engine {

class SeqCompNodeAssigner;

namespace gopt {

class GraphOptimizer;
class OptState;

class SubGraph {
public:
    class Rewriter {
    public:
        // {true: every step of the chain was automatic, the replacement}
        using Entry = std::pair<bool, VarNode*>;

        explicit Rewriter(SubGraph* owner) : m_owner(owner) {}

        Entry get_var(VarNode* var);
        // msg: the verbose log's reason; null logs nothing.
        void replace_var(VarNode* src, VarNode* dst, const char* msg = nullptr);
        // The default treatment of an operator a pass does not change: a
        // copy onto the mapped inputs when any of them changed.
        void rewrite_opr(OperatorNodeBase* opr);
        // Swaps the endpoints for their replacements.
        void apply_inplace();

        bool has_entry(VarNode* var) const { return m_varmap.count(var); }

    private:
        SubGraph* m_owner;
        std::unordered_map<VarNode*, Entry> m_varmap;
        VarNodeArray m_opr_new_inp;
    };

    using Callback = std::function<void(OperatorNodeBase*)>;
    using ExtraDep = OprDepTraversal::ExtraDep;

    explicit SubGraph(const VarNodeArray& endpoint_vars);
    SubGraph(SubGraph&&) = default;
    SubGraph& operator=(SubGraph&&) = default;

    // Each operator once, after everything it depends on.
    void iter(const Callback& cb, const ExtraDep* extra_dep = nullptr) const;
    std::unordered_map<VarNode*, size_t> count_var_receivers() const;
    Rewriter make_rewriter() { return Rewriter(this); }

    const VarNodeArray& endpoint_vars() const { return m_endpoint_vars; }
    const std::unordered_set<VarNode*>& endpoint_vars_set() const { return m_endpoint_vars_set; }
    ComputingGraph* comp_graph() const { return m_comp_graph; }
    OptState* owner_opt_state() const { return m_owner_opt_state; }

private:
    friend class GraphOptimizer;
    friend class OptState;

    OptState* m_owner_opt_state = nullptr;
    std::unordered_set<OperatorNodeBase*> m_endpoint_oprs;
    VarNodeArray m_endpoint_vars;
    std::unordered_set<VarNode*> m_endpoint_vars_set;
    ComputingGraph* m_comp_graph = nullptr;
};

class OptState {
public:
    enum VarReplaceCheckFlag : uint8_t {
        CHECK_INFER_TYPE = 1,
        CHECK_DTYPE = 2,
        CHECK_SHAPE = 4,
        CHECK_ALL = 255,
    };
    enum OprPropertyFlag : uint8_t {
        PROP_SOURCE_OPR = 1,
        PROP_PRIORITY = 2,
        PROP_ALL = 255,
    };

    OptState(const GraphOptimizer* owner, SubGraph graph);
    ~OptState();
    OptState(const OptState&) = delete;
    OptState& operator=(const OptState&) = delete;

    SubGraph& graph() { return m_graph; }
    void set_var_replace_checks(uint8_t checks) { m_var_replace_checks = checks; }
    uint8_t var_replace_checks() const { return m_var_replace_checks; }
    const GraphOptimizer* owner_optimizer() const { return m_owner_optimizer; }

    void record_var_replacement(VarNode* src, VarNode* dst, const char* msg);

private:
    friend class GraphOptimizer;
    friend class SubGraph;

    void on_opr_inserted(const OprInsertedEvent& ev);
    void call_with_opr(OperatorNodeBase* opr, const SubGraph::Callback& cb);
    SubGraph take_graph();

    uint8_t m_var_replace_checks = CHECK_ALL;
    const GraphOptimizer* m_owner_optimizer;
    GraphEvents::Handle m_opr_insert_handler;
    OperatorNodeBase* m_cur_iter_src_opr = nullptr;
    int32_t m_cur_iter_priority = 0;
    std::pair<int32_t, int32_t> m_cur_iter_stream_prop{0, 0};
    uint8_t m_opr_property_flags = 0;
    SeqCompNodeAssigner* m_comp_node_opt = nullptr;
    SubGraph m_graph;
    std::string m_log_text;
    size_t m_nr_replaced = 0;
    std::unordered_map<OperatorNodeBase*, uint8_t> m_oprs_inserted;
};

class GraphPass {
public:
    virtual ~GraphPass() = default;
    virtual const char* name() const = 0;
    virtual void apply(OptState& opt) const = 0;

    const GraphOptimizer* owner_optimizer() const { return m_owner_optimizer; }

private:
    friend class GraphOptimizer;
    GraphOptimizer* m_owner_optimizer = nullptr;
};

class GraphOptimizer {
public:
    GraphOptimizer& verbosity(int32_t level) {
        m_verbosity = level;
        return *this;
    }
    int32_t verbosity() const { return m_verbosity; }

    GraphOptimizer& add_pass(std::unique_ptr<GraphPass> pass);
    template <class Pass, class... Args>
    GraphOptimizer& add_pass(Args&&... args) {
        return add_pass(std::make_unique<Pass>(std::forward<Args>(args)...));
    }

    SubGraph apply(SubGraph graph) const;
    const GraphOptimizer& apply_inplace(VarNodeArray& vars) const;

    // options: the graph's inference switches, or null.
    GraphOptimizer& add_default_passes(bool remove_non_computing = true,
                                       InferenceOptions* options = nullptr);
    // With reset, every switch that added passes reads false afterwards.
    GraphOptimizer& add_passes_for_options(InferenceOptions& options, bool reset);

    const std::vector<std::unique_ptr<GraphPass>>& passes() const { return m_passes; }

private:
    int32_t m_verbosity = 0;
    std::vector<std::unique_ptr<GraphPass>> m_passes;
};

// Marks an error as caused by opr (once per error).
void attach_opr_to_error(OperatorNodeBase* opr, EngineError& exc);
// The operator an attached error names, or null.
OperatorNodeBase* opr_of_error(const EngineError& exc);

// Whether an operator copy may come back as another operator or a plain
// input var because the graph simplifies the arithmetic at insertion. Asked
// only while the graph's rewrite_level is not 0.
bool has_inplace_basic_arith_opt(const OperatorNodeBase& opr);

// The operator copy the rewriter makes of an operator it does not change
// (the one registered in the graph's operator-function table).
OperatorNodeBase* shallow_copy_opr(OperatorNodeBase& opr, const VarNodeArray& inputs,
                                   const OprPlacementConfig& config);

// A constant of var's dtype, graph and comp node holding value.
VarNode* scalar_like(VarNode* var, int64_t value);

/* ---------------- passes of the framework ---------------- */

// A pass whose rewriting is not built in this system: applying it fails
// with an engine error that names it.
class UnbuiltPass : public GraphPass {
public:
    explicit UnbuiltPass(const char* name) : m_name(name) {}
    const char* name() const override { return m_name; }
    void apply(OptState& opt) const override;

private:
    const char* m_name;
};

class ReorderArithChainPass final : public UnbuiltPass {
public:
    explicit ReorderArithChainPass(int32_t mode)
            : UnbuiltPass("reorder_arith_chain"), m_mode(mode) {}
    int32_t mode() const { return m_mode; }

private:
    int32_t m_mode;
};

// Leaves the graph unchanged: no predicate folding exists here.
class CondExecConstPredicateFolding final : public GraphPass {
public:
    const char* name() const override { return "cond_exec_const_predicate_folding"; }
    void apply(OptState&) const override {}
};

// Constant parameter subexpressions are already folded when operators are
// inserted, so this pass has nothing left to fuse and changes nothing.
class ParamFusePass final : public GraphPass {
public:
    const char* name() const override { return "param_fuse"; }
    void apply(OptState&) const override {}
    int64_t param_grad_limit() const { return m_param_grad_limit; }

private:
    int64_t m_param_grad_limit = -1;
};

// Makers of the inference passes, whose rules name graph operators and so
// live with them; they are plugged in at engine initialisation. An empty
// slot makes a pass that fails as not built.
struct InferencePassMakers {
    std::unique_ptr<GraphPass> (*fuse_pre_process)() = nullptr;
    std::unique_ptr<GraphPass> (*warp_dimshuffle_fuse)() = nullptr;
    std::unique_ptr<GraphPass> (*convert_f32_to_f16)(bool float32_compute) = nullptr;
};
void register_inference_pass_makers(const InferencePassMakers& makers);
InferencePassMakers inference_pass_makers();

}  // namespace gopt
}  // namespace engine
