#pragma once
// The graph's var memory manager: per-var traits, layout constraints, the
// three kinds of forwarding (read-only view, writable in-place reuse, forced
// update) and the sequence planner that runs the forwarding phases and packs
// static chunks. Planning runs on the thread that compiles or executes.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dnn/tensor.h"
#include "engine/comp_node.h"
#include "engine/tensor.h"
#include "engine/utils/graph_events.h"
#include "engine/utils/maybe.h"
#include "engine/utils/pending_task_counter.h"
#include "graph/var_node.h"

namespace engine {

class VarNode;
class OperatorNodeBase;
class ComputingGraphImpl;
class MemPlan;
class ExecEnv;
struct CompSeqExtraInfo;
namespace static_infer {
class InferUpdater;
class TagTraitBase;
}  // namespace static_infer

struct VarMemTrait {
    using LayoutCheck = std::function<bool(const dnn::TensorLayout&)>;

    VarNode* readonly_src = nullptr;
    VarNode* force_update_src = nullptr;
    VarNode* seq_force_update_dest = nullptr;
    // 0 none, 1 monotone, 2 contiguous
    int layout_constraint_level = 0;
    std::vector<LayoutCheck> custom_layout_checks;

    bool check_layout(const dnn::TensorLayout& layout) const;
};

// Forwarding phases of one sequence and its static packing.
class SeqMemPlanner {
public:
    enum Status : int { IDLE = 0, READONLY = 1, WRITABLE = 2 };
    using OprSeq = std::vector<OperatorNodeBase*>;
    using CompNodeArray = std::vector<CompNode>;
    using WritablePair = std::pair<MemPlan*, MemPlan*>;

    explicit SeqMemPlanner(ComputingGraphImpl* graph) : m_owner_graph(graph) {}

    // The sequence to plan: its operators in order, those whose outputs are
    // planned statically, the static vars and the sequence's comp nodes.
    void reset(OprSeq seq, std::unordered_set<OperatorNodeBase*> static_output_oprs,
               std::unordered_set<VarNode*> static_vars, CompNodeArray comp_nodes);

    int status() const { return m_status; }
    const OprSeq& opr_seq() const { return m_opr_seq; }
    Maybe<size_t> opr_step(const OperatorNodeBase* opr) const;

    void optimize();
    void plan_readonly_for_opr(OperatorNodeBase* opr);
    void add_writable_pair(MemPlan* from, MemPlan* to);
    const std::vector<WritablePair>& writable_pairs() const { return m_writable_pairs; }

    // Packs the static chunks; true when an event receiver asked for
    // another plan.
    bool plan_static();
    // comp node -> packed bytes of the last plan_static.
    const std::unordered_map<CompNode, size_t, CompNode::Hash>& static_mem_alloc_result() const {
        return m_static_result;
    }
    bool should_static_alloc_var(VarNode* var) const;

private:
    bool plan_static_packed();
    void plan_static_naive();

    ComputingGraphImpl* const m_owner_graph;
    int m_status = IDLE;
    OprSeq m_opr_seq;
    std::unordered_map<const OperatorNodeBase*, size_t> m_opr_step;
    std::unordered_set<OperatorNodeBase*> m_static_output_oprs;
    std::unordered_set<VarNode*> m_static_vars;
    CompNodeArray m_comp_nodes;
    std::vector<WritablePair> m_writable_pairs;
    std::unordered_map<CompNode, size_t, CompNode::Hash> m_static_result;
};

class VarMemoryManager {
public:
    // One past the last producer step of src's node that waiting's node has
    // waited for by the given step; set by comp-node assignment.
    using LatestWaitStep = std::function<size_t(CompNode src, CompNode waiting, size_t step)>;

    explicit VarMemoryManager(ComputingGraphImpl* graph);
    ~VarMemoryManager();

    ComputingGraphImpl* owner_graph() const { return m_owner_graph; }

    VarMemTrait& get_trait(VarNode* var) { return m_var_mem_traits[var]; }
    // Null when the var has none yet.
    VarMemTrait* find_trait(VarNode* var);

    bool optimize_started() const { return m_optimize_started; }
    void optimize_started(bool started) { m_optimize_started = started; }

    SeqMemPlanner& seq_mem_opt() { return m_seq_mem_opt; }
    void set_latest_wait_step(LatestWaitStep fn) { m_latest_wait_step = std::move(fn); }

    static bool is_static_var_storage(VarNode* var);

    // Run-time reference counting of the sequence; filled by the sequence
    // set-up. Without it no var is counted and readiness changes nothing.
    using OutputReadyHook = std::function<void(VarNode*)>;
    void set_refcnt_hooks(std::function<bool(VarNode*)> is_refcnt_var, OutputReadyHook ready) {
        m_is_refcnt_var = std::move(is_refcnt_var);
        m_on_output_ready = std::move(ready);
    }
    bool is_refcnt_var(VarNode* var) const { return m_is_refcnt_var && m_is_refcnt_var(var); }
    void on_var_node_device_comp_finish(VarNode* var) {
        if (m_on_output_ready)
            m_on_output_ready(var);
    }

    /* sequence set-up and static memory */

    // At compile time, once the operator order is fixed; run_id is the
    // sequence's execution counter and updater its run-time inference.
    void setup_for_sequence(CompSeqExtraInfo& extra_info,
                            const std::vector<OperatorNodeBase*>& seq, const uint64_t* run_id,
                            static_infer::InferUpdater* updater);
    // Forgets the sequence: its operator records and the run-time hooks.
    void drop_seq_records();
    void set_infer_updater(static_infer::InferUpdater* updater) { m_infer_updater = updater; }
    // True when the static plan or the bound storages changed.
    bool allocate_static_memory();
    // Brings the static plan up to date; true when a full plan was made.
    bool update_static_plan();
    // Bytes of the static plan on every comp node together.
    size_t static_plan_size() const;
    size_t release_static_memory();
    // The storages bound for the current version.
    const std::vector<DeviceTensorStorage>& held_storages() const { return m_held_storages; }
    std::vector<DeviceTensorStorage> take_held_storages();
    const std::unordered_set<VarNode*>& static_vars() const { return m_static_vars; }
    void check_output_plans(OperatorNodeBase* opr, bool dynamic);

    /* run time */

    void install_runtime_hooks(ExecEnv& env, OperatorNodeBase* opr);
    void on_var_output_ready(VarNode* var);
    // The output-ready mark of a var whose producer failed or was skipped:
    // its waiters go on, and memory it got this run stays held for the
    // error clean-up, since its readers are skipped and release nothing.
    void on_var_output_skipped(VarNode* var);
    // After a failed run: every counted var still held is released.
    void on_comp_seq_error();
    PendingTaskCounter& pending_release_count() { return m_pending_release_count; }

    bool fwd_in2out_readonly(VarNode* src, const SubTensorView& sub, VarNode* dest);
    void fwd_in2out_writable(VarNode* src, VarNode* dest);
    void fwd_in2out_writable_force(VarNode* src, VarNode* dest);

    void add_layout_check(VarNode* var, VarMemTrait::LayoutCheck check);
    void raise_layout_constraint_level(VarNode* var, int level);
    // Sequence start: every trait back to no constraint, no view source.
    void reset_traits_for_sequence();

    // Own or fixed memory for the var's plan (null: no fixed tensor).
    void init_var_plan(VarNode* var, const DeviceTensor* fixed);
    // The var's device tensor at offset + its plan offset of storage.
    void bind_var_storage(VarNode* var, const DeviceTensorStorage& storage, size_t offset);
    // Dynamic memory of the given shape for the var (size_req 0: exact).
    void alloc_var_with_shape(VarNode* var, const dnn::TensorShape& shape, size_t size_req);

private:
    struct OprMemRecord;

    void decide_dynamic_alloc_vars();
    void classify_vars(CompSeqExtraInfo& extra_info);
    void collect_force_update_dests();
    void log_var_stats();
    void make_opr_records();
    // Frees weights whose preprocessed copy made them unneeded, once.
    void free_preprocessed_weights();
    bool apply_static_storage();
    void incremental_refresh_binds();
    void update_dynamic_outputs(OperatorNodeBase* opr, OprMemRecord& rec);
    void check_input_change(OprMemRecord& rec, const std::function<void()>& cb);
    void release_var_ref(VarNode* var, CompNode cn);
    void release_var_ref_now(VarNode* var);
    void dynamic_alloc_storage(VarNode* var, DeviceTensorStorage& storage, size_t size);

    ComputingGraphImpl* const m_owner_graph;
    // node-based: trait addresses stay put
    std::unordered_map<VarNode*, VarMemTrait> m_var_mem_traits;
    bool m_optimize_started = false;
    SeqMemPlanner m_seq_mem_opt;
    LatestWaitStep m_latest_wait_step;
    std::function<bool(VarNode*)> m_is_refcnt_var;
    OutputReadyHook m_on_output_ready;

    // the sequence: set by setup_for_sequence
    const uint64_t* m_run_id = nullptr;
    static_infer::InferUpdater* m_infer_updater = nullptr;
    std::vector<OperatorNodeBase*> m_opr_seq;
    bool m_first_static_plan_run = false;
    bool m_weights_freed = false;
    bool m_need_replan = false;
    bool m_in_impure_update = false;
    std::unordered_set<VarNode*> m_static_vars;
    std::unordered_set<VarNode*> m_refcnt_vars;
    std::vector<OperatorNodeBase*> m_static_output_oprs;
    std::vector<OperatorNodeBase*> m_impure_oprs;
    std::vector<OperatorNodeBase*> m_callback_oprs;
    std::vector<CompNode> m_seq_comp_nodes;
    std::unordered_map<OperatorNodeBase*, std::unique_ptr<OprMemRecord>> m_opr_records;
    // device-value inputs per operator, in input order
    std::unordered_map<OperatorNodeBase*, VarNodeArray> m_dev_value_inputs;
    std::vector<MemPlan*> m_reader_refresh;
    std::vector<std::pair<VarNode*, VarNode*>> m_force_update_refresh;
    std::vector<DeviceTensorStorage> m_held_storages;
    int64_t m_version_seen = -1;
    PendingTaskCounter m_pending_release_count;
    std::mutex m_runtime_mtx;  // serialises run-time read-only planning
    GraphEvents::Handle m_on_finished, m_on_error;
};

}  // namespace engine
