// The sequence half of the var memory manager: which vars of a compiled
// sequence are planned statically, the static plan and its storages, and at
// run time the dynamic allocation of the other vars and their release after
// the last reader.
#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "engine/comp_node_env.h"
#include "engine/error.h"
#include "engine/log.h"
#include "graph/graph_opr_functions.h"
#include "graph/impl/computing_graph_impl.h"
#include "graph/impl/ready_event.h"
#include "graph/impl/seq_comp_node.h"
#include "graph/mem_plan.h"
#include "graph/operator_node.h"
#include "graph/static_infer.h"
#include "graph/var_mem_manager.h"
#include "static_infer_traits.h"

namespace engine {

using static_infer::InferType;
using static_infer::TagTraitBase;

namespace {
// Reader counts are added on top of this value in make_opr_records, so it must lie far enough
// below zero to stay negative. The code that releases vars tests the sign, never equality with
// this constant.
constexpr int64_t kNeverReleased = std::numeric_limits<int64_t>::min();

bool has_dep(uint32_t t, NodeProp::DepType d) {
    return t & static_cast<uint32_t>(d);
}

// The dependencies of an operator in input (id) order: the map's own order
// depends on addresses.
std::vector<std::pair<VarNode*, uint32_t>> sorted_deps(OperatorNodeBase* opr) {
    auto& map = opr->node_prop().dep_map();
    std::vector<std::pair<VarNode*, uint32_t>> deps(map.begin(), map.end());
    std::sort(deps.begin(), deps.end(),
              [](auto& a, auto& b) { return a.first->id() < b.first->id(); });
    return deps;
}

// Holds an operator record's spin flag for one run-time hook.
class SpinGuard {
public:
    explicit SpinGuard(std::atomic<bool>& flag) : m_flag(flag) {
        // The exchange returns the former value, so the loop ends for the one thread that turned
        // false into true. Its acquire order pairs with the release store in the destructor, which
        // lets the next holder see what the last one wrote to the record.
        while (m_flag.exchange(true, std::memory_order_acquire))
            std::this_thread::yield();
    }
    ~SpinGuard() { m_flag.store(false, std::memory_order_release); }

private:
    std::atomic<bool>& m_flag;
};

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t)
            .count();
}
}  // namespace

// State of one operator that lasts from run to run of a sequence. The run-time hooks keep a raw
// pointer to it, so it lives behind a unique_ptr and must not be freed while such hooks can still
// run.
struct VarMemoryManager::OprMemRecord {
    bool impure_inputs = false;
    // Run id whose dynamic outputs are already set up, or -1 before the first. It turns the hook
    // of a second output comp node into a no-op within the same run.
    int64_t last_run = -1;
    // Address and layout last seen for each entry of dev_value_inputs, at the same index. It
    // starts empty, so the size mismatch alone reports a change on the first check of an operator
    // with device inputs.
    std::vector<std::pair<const void*, dnn::TensorLayout>> last_input_views;
    // Inference traits behind the host-value and shape inputs, each with the version last seen,
    // which starts at 0.
    std::vector<std::pair<TagTraitBase*, uint64_t>> infer_tags;
    VarNodeArray dev_value_inputs;
    VarNodeArray dynamic_outputs;
    std::atomic<bool> spin{false};
};

VarMemoryManager::VarMemoryManager(ComputingGraphImpl* graph)
        : m_owner_graph(graph), m_seq_mem_opt(graph) {
    auto& ev = graph->event();
    // The finish event blocks here until releases handed to other dispatchers have run, so no such
    // task is still pending when the event returns.
    m_on_finished = ev.register_receiver<CompSeqExecFinishedEvent>(
            [this](const CompSeqExecFinishedEvent&) { m_pending_release_count.wait_zero(); });
    m_on_error = ev.register_receiver<CompSeqExecErrorEvent>(
            [this](const CompSeqExecErrorEvent&) { on_comp_seq_error(); });
}

VarMemoryManager::~VarMemoryManager() = default;

/* ---------------- set-up ---------------- */

void VarMemoryManager::setup_for_sequence(CompSeqExtraInfo& extra_info,
                                          const std::vector<OperatorNodeBase*>& seq,
                                          const uint64_t* run_id,
                                          static_infer::InferUpdater* updater) {
    // Everything from the earlier sequence goes first, hooks included, because those hooks look
    // into the containers refilled below.
    drop_seq_records();
    // The pointer is kept, not the number: update_dynamic_outputs reads the current run id through
    // it, so the pointed-to value must outlive the sequence.
    m_run_id = run_id;
    m_infer_updater = updater;
    m_opr_seq = seq;
    m_first_static_plan_run = true;
    m_static_vars.clear();
    m_static_output_oprs.clear();
    m_callback_oprs.clear();
    m_impure_oprs.clear();
    m_optimize_started = false;

    decide_dynamic_alloc_vars();
    m_optimize_started = true;
    // The traits outlast a sequence, since drop_seq_records leaves them alone. Their layout
    // constraints are therefore emptied here before the operators are asked to add their own
    // checks.
    for (auto& kv : m_var_mem_traits) {
        kv.second.layout_constraint_level = 0;
        kv.second.custom_layout_checks.clear();
    }
    for (OperatorNodeBase* opr : m_opr_seq)
        opr->add_input_layout_checks();
    classify_vars(extra_info);
    collect_force_update_dests();
    if (m_owner_graph->options().mem_log_level)
        log_var_stats();

    // Both lambdas look at the members when they are called. That matters because m_refcnt_vars is
    // still empty here and is filled by make_opr_records during the first static plan.
    set_refcnt_hooks([this](VarNode* var) { return m_refcnt_vars.count(var) > 0; },
                     [this](VarNode* var) { on_var_output_ready(var); });
}

// Leaves the manager without a sequence: the null run id makes update_static_plan fail its
// assertion, and version -1 makes the next apply_static_storage bind again.
void VarMemoryManager::drop_seq_records() {
    m_opr_records.clear();
    m_dev_value_inputs.clear();
    m_refcnt_vars.clear();
    m_held_storages.clear();
    m_version_seen = -1;
    m_run_id = nullptr;
    m_infer_updater = nullptr;
    set_refcnt_hooks({}, {});
}

void VarMemoryManager::decide_dynamic_alloc_vars() {
    using F = VarNode::Flag;
    constexpr uint32_t kRt = static_cast<uint32_t>(F::RT_FORCE_DYNAMIC_MEM_ALLOC);
    // In forced mode each eligible output gets the flag directly, so nothing has to be propagated
    // along the allocation chains.
    if (m_owner_graph->options().force_dynamic_alloc) {
        for (OperatorNodeBase* opr : m_opr_seq)
            for (VarNode* var : opr->output())
                if (!var->contain_flag(F::NO_SYS_MEM_ALLOC | F::DISALLOW_RT_FORCE_DYNAMIC_MEM_ALLOC))
                    var->modify_flag(kRt, var->flag() | kRt);
        return;
    }
    // The flag may be left from an earlier sequence or from forced mode, so it is removed from all
    // outputs before the marking below decides afresh.
    for (OperatorNodeBase* opr : m_opr_seq)
        for (VarNode* var : opr->output())
            var->set_flag_raw(var->flag() & ~kRt);

    std::unordered_set<VarNode*> marked;
    // Flags a var and whatever is reachable through dynamic_alloc_chain. An explicit work list
    // replaces recursion, so a long chain cannot exhaust the stack.
    auto mark = [&](VarNode* start) {
        std::vector<VarNode*> work{start};
        while (!work.empty()) {
            VarNode* var = work.back();
            work.pop_back();
            // A var is handled once, which also ends the walk when chains form a cycle.
            if (!marked.insert(var).second)
                continue;
            // Such a var stops the walk: it is not flagged and its chain is not followed from
            // here.
            if (var->contain_flag(F::DISALLOW_RT_FORCE_DYNAMIC_MEM_ALLOC))
                continue;
            // A var without system allocation is left unflagged, yet the walk goes on through it
            // to the vars behind it.
            if (!var->contain_flag(F::NO_SYS_MEM_ALLOC))
                var->modify_flag(kRt, var->flag() | kRt);
            for (VarNode* next : var->dynamic_alloc_chain())
                work.push_back(next);
        }
    };
    auto& infer_mgr = m_owner_graph->static_infer_manager();
    for (OperatorNodeBase* opr : m_opr_seq) {
        auto deps = sorted_deps(opr);
        bool shape_dynamic = false;
        // An output shape computed from an input value that is not inferred as CONST may differ
        // between runs, so one such input makes all outputs of the operator dynamic.
        for (auto& d : deps)
            if (has_dep(d.second, NodeProp::DepType::OUTPUT_SHAPE_VALUE) &&
                infer_mgr.get_infer_type(d.first).value != InferType::CONST)
                shape_dynamic = true;
        for (VarNode* var : opr->output())
            if (shape_dynamic || !is_static_var_storage(var))
                mark(var);
        auto out_cns = opr->output_comp_nodes();
        for (auto& d : deps) {
            if (!NodeProp::is_device_value_dep(d.second))
                continue;
            // A device input is marked when its reader works on several comp nodes or on one other
            // than its own. For example, a var on cpu0 read by an operator whose single output
            // node is cpu1 is marked, while the same var read on cpu0 is not marked by this test.
            if (out_cns.size() > 1 || d.first->comp_node() != out_cns[0])
                mark(d.first);
        }
    }
}

// Decides per output whether memory is needed and whether it belongs to the static plan, and
// gathers what the planner and shape inference need. The dynamic-allocation flags must be settled
// before this runs.
void VarMemoryManager::classify_vars(CompSeqExtraInfo& extra_info) {
    using F = VarNode::Flag;
    auto& infer_mgr = m_owner_graph->static_infer_manager();
    std::vector<CompNode> cns;
    std::unordered_set<VarNode*> static_vars;
    std::unordered_set<OperatorNodeBase*> static_oprs;
    for (OperatorNodeBase* opr : m_opr_seq) {
        bool any_static = false;
        for (VarNode* var : opr->output()) {
            // A linear search in a vector keeps the nodes in the order they first appear in the
            // sequence, which a hash set would not.
            if (std::find(cns.begin(), cns.end(), var->comp_node()) == cns.end())
                cns.push_back(var->comp_node());
            bool needed;
            if (var->contain_flag(F::NO_SYS_MEM_ALLOC)) {
                needed = false;
            } else {
                // System allocation needs a size, and without a shape descriptor neither the
                // static plan nor update_dynamic_outputs could get one, so this is rejected at
                // set-up.
                if (infer_mgr.get_infer_type(var).shape == InferType::NO_DESC)
                    engine_throw("variable infer desc has not been set, but it does not have "
                                 "NO_SYS_MEM_ALLOC flag (var: %s)",
                                 dump_var_info(var).c_str());
                needed = true;
                // These vars need memory only if the sequence has a receiver for the device value,
                // shape or host value. No entry in var2recvinfo counts as unused.
                if (var->contain_flag(F::NO_ALLOC_IF_UNUSED)) {
                    auto it = extra_info.var2recvinfo.find(var);
                    needed = it != extra_info.var2recvinfo.end() &&
                             (it->second.dev_value || it->second.shape || it->second.host_value);
                }
            }
            var->mem_needed(needed);
            if (needed && is_static_var_storage(var)) {
                static_vars.insert(var);
                any_static = true;
            }
            if (infer_mgr.get_infer_type(var).shape != InferType::NO_DESC)
                extra_info.infer_dest.push_back({var, static_infer::DepType::SHAPE});
        }
        if (any_static) {
            m_static_output_oprs.push_back(opr);
            static_oprs.insert(opr);
        }
        // update_static_plan calls these operators again on runs that keep the old plan, and asks
        // for their static outputs only. An output outside the static set would be missed there,
        // hence the check.
        if (opr->node_prop().contain(NodeProp::Flag::IMPURE_OUTPUT_MEM_PLAN)) {
            for (VarNode* var : opr->output())
                if (!static_vars.count(var))
                    engine_throw("oprs with IMPURE_OUTPUT_MEM_PLAN should have all outputs as "
                                 "static; bad opr: %s{%s}",
                                 opr->cname(), opr->dyn_typeinfo()->name);
            m_impure_oprs.push_back(opr);
        }
    }
    // The member takes a copy because the local set is moved into the planner two lines below.
    m_static_vars = static_vars;
    m_seq_comp_nodes = cns;
    m_seq_mem_opt.reset(m_opr_seq, std::move(static_oprs), std::move(static_vars), cns);
}

void VarMemoryManager::collect_force_update_dests() {
    // Old links are cleared in a pass of their own. Clearing them while linking could erase a link
    // just made, or take one from an earlier sequence for a duplicate.
    for (auto& kv : m_var_mem_traits)
        kv.second.seq_force_update_dest = nullptr;
    for (OperatorNodeBase* opr : m_opr_seq)
        for (VarNode* dest : opr->output()) {
            VarMemTrait* t = find_trait(dest);
            if (!t || !t->force_update_src)
                continue;
            VarMemTrait& src = get_trait(t->force_update_src);
            // A source has room for one destination, so a second operator updating the same var
            // within this sequence is an error.
            if (src.seq_force_update_dest)
                engine_throw("multiple force update dests in a single comp seq: %s",
                             dump_var_info(t->force_update_src).c_str());
            src.seq_force_update_dest = dest;
        }
}

void VarMemoryManager::log_var_stats() {
    auto& infer_mgr = m_owner_graph->static_infer_manager();
    size_t nr_static = 0, nr_dyn_shape = 0, nr_dyn_storage = 0, nr_no_sys = 0;
    VarNode* first_dyn = nullptr;
    for (OperatorNodeBase* opr : m_opr_seq)
        for (VarNode* var : opr->output()) {
            // Each var falls into exactly one of the three classes here. The no_sys_alloc count
            // below is independent of them, so the four printed numbers can add up to more than
            // the number of vars.
            if (static_infer::is_static_infer_type(infer_mgr.get_infer_type(var).shape)) {
                if (is_static_var_storage(var))
                    ++nr_static;
                else
                    ++nr_dyn_storage;
            } else {
                ++nr_dyn_shape;
                if (!first_dyn)
                    first_dyn = var;
            }
            if (!var->mem_needed())
                ++nr_no_sys;
        }
    engine_log_debug("opr seq of length %zu: var_static=%zu var_dynamic_shape=%zu "
                     "var_dynamic_storage=%zu no_sys_alloc=%zu",
                     m_opr_seq.size(), nr_static, nr_dyn_shape, nr_dyn_storage, nr_no_sys);
    if (first_dyn)
        engine_log_debug("there are %zu vars with dynamic shape; if this is not expected please "
                         "contact the authors to implement more static inference (var: %s; "
                         "owner_inputs: %s)",
                         nr_dyn_shape, dump_var_info(first_dyn).c_str(),
                         dump_var_info(first_dyn->owner_opr()->input()).c_str());
}

/* ---------------- static memory ---------------- */

bool VarMemoryManager::allocate_static_memory() {
    auto t0 = std::chrono::steady_clock::now();
    // With the plan unchanged, storages are bound again only if the allocator's version moved, and
    // the result says whether that happened. A new plan always yields true.
    if (!update_static_plan())
        return apply_static_storage();
    double plan_ms = ms_since(t0);
    apply_static_storage();
    if (m_owner_graph->options().mem_log_level) {
        double tot = ms_since(t0);
        engine_log_debug("static memory allocation: nr_opr=%zu nr_var=%zu realtime=%.2fmsec "
                         "(plan%.2f alloc%.2f)",
                         m_static_output_oprs.size(), m_static_vars.size(), tot, plan_ms,
                         tot - plan_ms);
    }
    return true;
}

// Builds the reader counts and run-time records, once per set-up. Operators must come in execution
// order: an output's count is initialised when its producer is visited, and later readers add to
// it.
void VarMemoryManager::make_opr_records() {
    for (OperatorNodeBase* opr : m_opr_seq) {
        auto rec = std::make_unique<OprMemRecord>();
        rec->impure_inputs = !opr->all_inputs_static();
        bool counted_input = false;
        VarNodeArray dev_inputs;
        for (auto& d : sorted_deps(opr)) {
            VarNode* var = d.first;
            if (NodeProp::is_device_value_dep(d.second)) {
                dev_inputs.push_back(var);
                // Each output of a reader releases each device input once, so the reader adds its
                // number of outputs. A var read by one operator with 2 outputs and another with 1
                // ends with 0 + 2 + 1 = 3. A never-released var stays negative.
                int64_t v = var->refcnt_init() + static_cast<int64_t>(opr->output().size());
                var->refcnt_init(v);
                counted_input |= v >= 0;
            }
            if (has_dep(d.second, NodeProp::DepType::HOST_VALUE))
                if (TagTraitBase* t = static_infer::InferManager::value_trait(var))
                    rec->infer_tags.emplace_back(t, 0);
            if (has_dep(d.second, NodeProp::DepType::SHAPE))
                if (TagTraitBase* t = static_infer::InferManager::shape_trait(var))
                    rec->infer_tags.emplace_back(t, 0);
        }
        rec->dev_value_inputs = dev_inputs;
        m_dev_value_inputs[opr] = dev_inputs;
        // Vars named in a waiting spec must trigger the output-ready hook even if nothing about
        // them is counted, since that hook records their ready event.
        if (opr->input_waiting_spec().valid())
            for (auto& entry : opr->input_waiting_spec().val())
                for (VarNode* var : entry.vars)
                    m_refcnt_vars.insert(var);
        for (VarNode* var : opr->output()) {
            bool is_static = m_static_vars.count(var) > 0;
            if (is_static || var->contain_flag(VarNode::Flag::NO_MEM_RECLAIM)) {
                var->refcnt_init(kNeverReleased);
                // A static output needs no release itself, but its readiness is what releases the
                // counted inputs of its operator, so it still has to go through the hook.
                if (counted_input)
                    m_refcnt_vars.insert(var);
            } else {
                // Zero means no reader so far. If it stays zero, on_var_output_ready frees the var
                // as soon as it is produced.
                var->refcnt_init(0);
                m_refcnt_vars.insert(var);
            }
            if (!is_static && var->mem_needed())
                rec->dynamic_outputs.push_back(var);
        }
        // A record is kept only where something must be checked or allocated during a run. With
        // static inputs and outputs the addresses change only when storages are bound, so
        // apply_static_storage calls the callback instead.
        if (rec->impure_inputs || !rec->dynamic_outputs.empty())
            m_opr_records[opr] = std::move(rec);
        else if (opr->memory_change_callback())
            m_callback_oprs.push_back(opr);
    }
}

// Drops the bytes of weights that are no longer needed after preprocessing, both from the var and
// from the operator that holds them, and moves weights still in use into blocks of their own.
void VarMemoryManager::free_preprocessed_weights() {
    auto funcs = graph_opr_functions();
    if (!funcs.held_weight)
        return;
    // A type missing from the function table is null and matches no operator.
    auto is = [](const TypeInfo* t, const TypeInfo* want) { return want && t == want; };
    for (OperatorNodeBase* opr : m_opr_seq) {
        const TypeInfo* t = opr->dyn_typeinfo();
        bool single = is(t, funcs.shared_device_tensor_type) ||
                      is(t, funcs.shared_device_tensor_with_format_type);
        bool multi = is(t, funcs.multiple_device_tensor_holder_type) ||
                     is(t, funcs.multiple_device_tensor_with_format_holder_type);
        if (!single && !multi)
            continue;
        size_t nr = single ? 1 : opr->output().size();
        bool freed = false;
        for (size_t i = 0; i < nr; ++i) {
            VarNode* var = opr->output(i);
            if (!var->contain_flag(VarNode::Flag::MEMORY_NO_NEED) || !var->dev_tensor_valid() ||
                var->dev_tensor().storage().empty())
                continue;
            // Set for the first candidate found, even if its bytes turn out to be shared and stay.
            // While no candidate is found, later plans scan again.
            m_weights_freed = true;
            const std::shared_ptr<DeviceTensor>* held = funcs.held_weight(opr, i);
            // a caller that still holds the value keeps its bytes
            if (!held || !*held || held->use_count() != 1)
                continue;
            DeviceTensor& own = **held;
            // The layout is copied by value because the reset on the next line overwrites the
            // tensor it comes from.
            dnn::TensorLayout layout = var->dev_tensor().layout();
            // The var and the holder each refer to the storage, so both are given an empty one.
            // Their layouts stay readable.
            var->mutable_dev_tensor().reset(DeviceTensorStorage(var->comp_node()), layout);
            own.reset(DeviceTensorStorage(own.comp_node()), own.layout());
            freed = true;
            engine_log_debug("preprocessed weight is freed, var name = %s, var layout = %s",
                             var->cname(), layout.to_string().c_str());
        }
        // The copying below is skipped when nothing was freed, and for memory on the default CPU
        // node.
        CompNode cn0 = opr->output(0)->comp_node();
        if (!freed || cn0.mem_node() == CompNode::default_cpu().mem_node())
            continue;
        // the outputs still in use must not share one device block with the
        // freed ones: each gets bytes of its own
        for (size_t i = 0; i < nr; ++i) {
            VarNode* var = opr->output(i);
            const std::shared_ptr<DeviceTensor>* held = funcs.held_weight(opr, i);
            if (var->contain_flag(VarNode::Flag::MEMORY_NO_NEED) || !held || !*held)
                continue;
            const DeviceTensor& old = var->dev_tensor();
            size_t size = old.storage().size();
            DeviceTensorStorage fresh(var->comp_node());
            fresh.ensure_size(size);
            fresh.copy_from(old.storage(), size);
            dnn::TensorLayout layout = old.layout();
            var->mutable_dev_tensor().reset(fresh, layout);
            (*held)->reset(fresh, layout);
        }
        cn0.sync();
    }
}

// Returns true when a full plan was made, and false when the old plan stands and only some
// bindings were refreshed. Shape inference is updated first, as a changed shape rules out the
// short path.
bool VarMemoryManager::update_static_plan() {
    engine_assert(m_run_id, "the var memory manager has no sequence");
    if (m_owner_graph->options().inference_opt.free_weights_after_preprocess && !m_weights_freed)
        free_preprocessed_weights();
    bool shape_changed = m_infer_updater && m_infer_updater->update();
    if (!shape_changed && !m_first_static_plan_run) {
        // The flag is up only while the impure operators plan again. The request for a full plan
        // and both refresh lists are emptied before and read after, so they reflect this round
        // alone.
        m_in_impure_update = true;
        m_need_replan = false;
        m_reader_refresh.clear();
        m_force_update_refresh.clear();
        try {
            for (OperatorNodeBase* opr : m_impure_oprs)
                opr->plan_output_memory(false);
        } catch (...) {
            // Lowered before rethrowing, otherwise later planning calls would still be taken for
            // part of an impure update.
            m_in_impure_update = false;
            throw;
        }
        if (!m_need_replan) {
            m_in_impure_update = false;
            incremental_refresh_binds();
            return false;
        }
        m_in_impure_update = false;
    }
    if (m_first_static_plan_run)
        make_opr_records();
    // Planning starts over as long as plan_static returns true. Each round drops the read-only
    // links and all static plans first, so nothing from a rejected round carries over, and
    // inference is updated in between.
    for (;;) {
        for (OperatorNodeBase* opr : m_opr_seq)
            for (VarNode* var : opr->output())
                if (VarMemTrait* t = find_trait(var))
                    t->readonly_src = nullptr;
        for (VarNode* var : m_static_vars)
            var->raw_mem_plan().invalidate();
        for (OperatorNodeBase* opr : m_static_output_oprs)
            check_output_plans(opr, false);
        m_seq_mem_opt.optimize();
        if (!m_seq_mem_opt.plan_static())
            break;
        if (m_infer_updater)
            m_infer_updater->update();
    }
    m_first_static_plan_run = false;
    // The new plan may have moved vars even if the allocator's version is the same, so
    // apply_static_storage must not take its early exit.
    m_version_seen = -1;
    return true;
}

// Binds vars again after impure operators changed their storage under an unchanged plan.
// Destinations of forced updates go first, because each one is then appended to the list whose
// readers the second loop binds.
void VarMemoryManager::incremental_refresh_binds() {
    for (auto& p : m_force_update_refresh) {
        VarNode* var = p.first;
        VarNode* dest = p.second;
        MemChunk& chk = var->raw_mem_plan().chunk();
        engine_assert(var->raw_mem_plan().valid());
        engine_assert(chk.mem_alloc_status.is_from_owner_var());
        // The destination takes the storage of the chunk's owner, which need not be the var
        // itself.
        bind_var_storage(dest, chk.owner_var->mutable_dev_tensor().storage(), 0);
        m_reader_refresh.push_back(&dest->raw_mem_plan());
    }
    for (MemPlan* plan : m_reader_refresh) {
        engine_assert(plan->valid(), "valid()");
        MemChunk& chk = plan->chunk();
        engine_assert(chk.mem_alloc_status.is_from_owner_var());
        // The readers of a chunk form a linked list shared between plans, so it is walked under
        // the lock. The walk starts at next(), as the head's own var is already bound.
        std::lock_guard<std::mutex> lk(chunk_list_mutex());
        const DeviceTensorStorage& st = chk.owner_var->mutable_dev_tensor().storage();
        for (MemPlan* reader = plan->next(); reader; reader = reader->next()) {
            engine_assert(&reader->chunk() == &chk);
            // bound as every view is: a reader on another comp node of the
            // same memory keeps its own node
            bind_var_storage(reader->owner_var(), st, 0);
        }
    }
}

// Total bytes over all comp nodes: nodes planned at 3 MiB and 1 MiB give 4 MiB. The cast is there
// because the planner's accessor is not const.
size_t VarMemoryManager::static_plan_size() const {
    size_t tot = 0;
    for (auto& kv : const_cast<SeqMemPlanner&>(m_seq_mem_opt).static_mem_alloc_result())
        tot += kv.second;
    return tot;
}

bool VarMemoryManager::apply_static_storage() {
    auto& smm = *m_owner_graph->static_mem_manager();
    int64_t version = smm.allocator()->static_alloc_version(m_owner_graph);
    engine_assert_expr("cur_version != DeviceMemoryAllocator::VERSION_INVALID",
                       version != DeviceMemoryAllocator::VERSION_INVALID);
    // The same version means the storages bound last time are still in place, so rebinding and the
    // callbacks are skipped.
    if (version == m_version_seen)
        return false;
    // Old references are dropped before allocation, so this list does not keep replaced blocks
    // alive while the new ones are made.
    m_held_storages.clear();
    smm.set_version(version);
    bool log = m_owner_graph->options().mem_log_level;
    for (auto& kv : m_seq_mem_opt.static_mem_alloc_result()) {
        CompNode cn = kv.first;
        size_t size = kv.second;
        DeviceTensorStorage& st = smm.get_or_create_storage(cn);
        // A storage is never shrunk: one of 8 MiB serves a plan of 5 MiB as it is, and only a
        // smaller one goes to the allocator.
        if (st.size() < size) {
            if (!st.comp_node().valid())
                st.comp_node(cn);
            smm.allocator()->alloc_static(m_owner_graph, st, size);
            engine_assert(st.size() >= size, "storage.size() >= size");
            if (log) {
                uint8_t* p = st.ptr();
                engine_log_debug("static storage on %s: size=%.2fMiB addr_range=[%p, %p). ",
                                 cn.to_string().c_str(), size / (1024.0 * 1024.0),
                                 static_cast<void*>(p), static_cast<void*>(p + size));
            }
        }
        st.ptr();  // a pending allocation happens here, not in a kernel
        m_held_storages.push_back(st);
    }
    // Operators are visited in sequence order, so the owner of a chunk produced earlier already
    // has its storage when a var that shares the chunk is bound to it.
    for (OperatorNodeBase* opr : m_static_output_oprs) {
        for (VarNode* var : opr->output()) {
            if (!m_static_vars.count(var))
                continue;
            MemPlan& plan = var->raw_mem_plan();
            engine_assert(plan.valid(), "valid()");
            MemChunk& chk = plan.chunk();
            // An empty chunk has no place in the static storage. The var gets an empty storage on
            // its node and keeps the planned layout.
            if (!chk.size()) {
                var->mutable_dev_tensor().reset(DeviceTensorStorage(var->comp_node()),
                                                plan.layout());
                continue;
            }
            // The owner already carries the storage in its own tensor and is left alone; other
            // vars on the chunk are bound to the owner's storage.
            if (chk.mem_alloc_status.is_from_owner_var()) {
                if (chk.owner_var != var)
                    bind_var_storage(var, chk.owner_var->mutable_dev_tensor().storage(), 0);
                continue;
            }
            engine_assert_expr("chunk.mem_alloc_status.is_from_owner_var()",
                               chk.mem_alloc_status.is_static_offset());
            const DeviceTensorStorage* st = smm.storage(var->comp_node());
            engine_assert(st);
            // All chunks of a node share one storage, and the planner's offset tells them apart: a
            // chunk at offset 4096 begins 4096 bytes into it.
            bind_var_storage(var, *st, chk.mem_alloc_status.static_offset());
        }
        // Called once all static outputs of the operator are bound, so the callback sees none of
        // their old addresses.
        if (std::find(m_callback_oprs.begin(), m_callback_oprs.end(), opr) !=
            m_callback_oprs.end())
            if (auto cb = opr->memory_change_callback())
                cb();
    }
    // Recorded last: if an allocation or a callback throws, the version still counts as unseen and
    // the next call does the whole work again.
    m_version_seen = version;
    return true;
}

// Hands the references to the caller, who then decides how long the storages stay alive, and
// leaves the list empty.
std::vector<DeviceTensorStorage> VarMemoryManager::take_held_storages() {
    std::vector<DeviceTensorStorage> ret;
    ret.swap(m_held_storages);
    return ret;
}

size_t VarMemoryManager::release_static_memory() {
    // This manager's own references go first, so they do not hold the memory when the shared
    // manager releases it.
    m_held_storages.clear();
    m_version_seen = -1;
    return m_owner_graph->static_mem_manager()->release();
}

// Lets an operator plan its outputs and then verifies the result. In static mode outputs outside
// the static set are passed over, as their plans are made during the run.
void VarMemoryManager::check_output_plans(OperatorNodeBase* opr, bool dynamic) {
    opr->plan_output_memory(dynamic);
    for (VarNode* var : opr->output()) {
        if (!var->mem_needed() || (!dynamic && !m_static_vars.count(var)))
            continue;
        const MemPlan& plan = var->raw_mem_plan();
        if (!plan.valid())
            engine_throw("invalid mem plan for var %s", dump_var_info(var).c_str());
        if (plan.chunk().size() && var->shape().ndim)
            continue;
        // nobody needs the value: a weight freed after preprocessing plans empty
        if (var->contain_flag(VarNode::Flag::MEMORY_NO_NEED))
            continue;
        const VarReceiverInfo& info = m_owner_graph->var_receiver_info(var);
        bool allow = var->contain_flag(VarNode::Flag::ALLOW_EMPTY_SHAPE);
        // An empty value is accepted only if every reader of the value tolerates it. With one
        // device and one host reader, allow_empty_value must be 2; a 1 means that one of them
        // cannot cope, and the plan is rejected.
        if (!allow || info.dev_value + info.host_value != info.allow_empty_value)
            engine_throw("var %s has empty memplan, but allowed=%d receiver=%s",
                         dump_var_info(var).c_str(), allow ? 1 : 0, info.to_string().c_str());
    }
}

/* ---------------- run time ---------------- */

void VarMemoryManager::install_runtime_hooks(ExecEnv& env, OperatorNodeBase* opr) {
    auto it = m_opr_records.find(opr);
    if (it == m_opr_records.end())
        return;
    OprMemRecord* rec = it->second.get();
    if (!rec->impure_inputs && rec->dynamic_outputs.empty())
        return;
    // The hook is sent to each output comp node because any of them may reach the operator first.
    // The record's spin flag and remembered state make the later ones find nothing left to do.
    for (CompNode cn : opr->output_comp_nodes()) {
        if (!rec->dynamic_outputs.empty()) {
            env.dispatch_on_comp_node(cn, [this, opr, rec] { update_dynamic_outputs(opr, *rec); });
        } else if (auto cb = opr->memory_change_callback()) {
            env.dispatch_on_comp_node(cn, [this, rec, cb] { check_input_change(*rec, cb); });
        }
    }
}

// Calls cb if an input address, an input layout or an inferred value differs from the last check.
// The new state is stored before cb runs, so another comp node checking the same inputs does not
// call it again.
void VarMemoryManager::check_input_change(OprMemRecord& rec, const std::function<void()>& cb) {
    SpinGuard guard(rec.spin);
    bool changed = rec.last_input_views.size() != rec.dev_value_inputs.size();
    if (changed)
        rec.last_input_views.resize(rec.dev_value_inputs.size());
    for (size_t i = 0; i < rec.dev_value_inputs.size(); ++i) {
        const DeviceTensor& dv = rec.dev_value_inputs[i]->mutable_dev_tensor();
        auto& seen = rec.last_input_views[i];
        const void* ptr = dv.storage().raw_storage() ? dv.raw_ptr() : nullptr;
        // Two layouts without dimensions count as equal whatever their dtype; otherwise dtype and
        // layout must both match.
        bool same = seen.first == ptr && seen.second.ndim == dv.layout().ndim &&
                    (!seen.second.ndim || (seen.second.dtype == dv.layout().dtype &&
                                           seen.second.eq_layout(dv.layout())));
        if (!same) {
            seen = {ptr, dv.layout()};
            changed = true;
        }
    }
    auto& mgr = m_owner_graph->static_infer_manager();
    for (auto& tag : rec.infer_tags) {
        uint64_t v;
        {
            // The inference lock covers bringing the trait up to date and reading its version
            // together, and is released before cb is called.
            std::lock_guard<std::recursive_mutex> lk(mgr.mutex());
            mgr.infer_trait_checked(tag.first, false);
            v = tag.first->m_version;
        }
        if (v != tag.second) {
            tag.second = v;
            changed = true;
        }
    }
    if (changed)
        cb();
}

// Infers shapes, plans and allocates the dynamic outputs of one operator just before it executes.
// With outputs on two nodes, the first arrival does the work under the spin flag and the second
// sees last_run equal to the run id.
void VarMemoryManager::update_dynamic_outputs(OperatorNodeBase* opr, OprMemRecord& rec) {
    SpinGuard guard(rec.spin);
    int64_t run = static_cast<int64_t>(*m_run_id);
    if (rec.last_run == run)
        return;
    auto& infer_mgr = m_owner_graph->static_infer_manager();
    for (VarNode* var : rec.dynamic_outputs) {
        // The link, shape and plan of the previous run are replaced before planning, as the
        // planner and the loop below decide by them.
        if (VarMemTrait* t = find_trait(var))
            t->readonly_src = nullptr;
        var->shape(infer_mgr.infer_shape(var));
        var->raw_mem_plan().invalidate();
    }
    check_output_plans(opr, true);
    {
        // Operators on different comp nodes can arrive here at once, and they share one planner.
        std::lock_guard<std::mutex> lk(m_runtime_mtx);
        m_seq_mem_opt.plan_readonly_for_opr(opr);
    }
    for (VarNode* var : rec.dynamic_outputs) {
        VarMemTrait* t = find_trait(var);
        // A read-only view takes the storage of the chunk's owner instead of new memory.
        if (t && t->readonly_src) {
            MemPlan& plan = var->raw_mem_plan();
            VarNode* src = plan.chunk().owner_var;
            engine_assert(src != var, "src_var != i");
            const DeviceTensorStorage& st = src->mutable_dev_tensor().storage();
            auto span = plan.layout().span();
            // The span is relative to the view, so it is shifted by the view's offset before the
            // bounds check: bytes 0 to 64 at offset 128 become 128 to 192, which must lie inside
            // the source storage.
            span.low_byte += static_cast<ptrdiff_t>(plan.offset_in_chunk_byte());
            span.high_byte += plan.offset_in_chunk_byte();
            engine_assert(st.valid_span(span), "storage.valid_span(span)");
            engine_assert(plan.layout().eq_shape(var->shape()),
                          "i->m_mem_plan.layout().eq_shape(i->shape())");
            bind_var_storage(var, st, 0);
        } else {
            alloc_var_with_shape(var, var->shape(), 0);
        }
    }
    // Called on each run without comparing addresses, since the outputs have just been bound or
    // allocated anew.
    if (auto cb = opr->memory_change_callback())
        cb();
    rec.last_run = run;
}

// Runs when an output has been produced: it arms the var's own reader count, signals waiters, then
// gives up this output's share of each counted input.
void VarMemoryManager::on_var_output_ready(VarNode* var) {
    int64_t init = var->refcnt_init();
    if (init >= 0) {
        // The count must have returned to zero since the last run. A remainder means a reader did
        // not release the var, and arming it again would lose track of that.
        size_t old = var->refcnt().exchange(static_cast<size_t>(init));
        if (old)
            engine_throw("refcnt non-zero for new var: var=%s cnt=%zu", var->cname(), old);
    }
    if (ReadyEventWaiter* waiter = var->ready_event_waiter())
        waiter->record_ready_if_waited();
    auto it = m_dev_value_inputs.find(var->owner_opr());
    if (it != m_dev_value_inputs.end())
        for (VarNode* inp : it->second)
            if (inp->refcnt_init() >= 0)
                release_var_ref(inp, var->comp_node());
    // A var without readers would never see a release, so it is given a count of one and released
    // at once. Never-released vars have a negative start value and do not come in here.
    if (!init && var->dev_tensor_valid()) {
        var->refcnt().store(1);
        release_var_ref(var, var->comp_node());
    }
}

// Counterpart of the ready hook for an output that was not produced. The count is put at one, so a
// single release frees the chunk, and the inputs are not released here.
void VarMemoryManager::on_var_output_skipped(VarNode* var) {
    if (var->refcnt_init() >= 0 && var->raw_mem_plan().valid())
        var->refcnt().store(1);
    if (ReadyEventWaiter* waiter = var->ready_event_waiter())
        waiter->record_ready_if_waited();
}

// Gives up one reference on behalf of a reader on cn. On the node of the chunk's owner this
// happens directly; on another node it is queued on that node's dispatcher, which must be a CPU
// one.
void VarMemoryManager::release_var_ref(VarNode* var, CompNode cn) {
    MemPlan& plan = var->raw_mem_plan();
    engine_assert(plan.valid(), "valid()");
    if (cn == plan.chunk().owner_var->comp_node()) {
        release_var_ref_now(var);
        return;
    }
    // multithread nodes are CPU nodes with a pool: their dispatcher serves
    if (cn.env().property().type != CompNode::DeviceType::CPU)
        engine_throw("unsupported comp node in dynamic var shape: %s", cn.to_string().c_str());
    // Counted before dispatching, so wait_zero cannot pass between the hand-over and the start of
    // the task.
    m_pending_release_count.add(1);
    cn.env().dispatcher()->dispatch([this, var] {
        // the count must fall even when the release fails
        struct Done {
            PendingTaskCounter& cnt;
            ~Done() { cnt.add(-1); }
        } done{m_pending_release_count};
        release_var_ref_now(var);
    });
}

void VarMemoryManager::release_var_ref_now(VarNode* var) {
    // fetch_sub returns the value before the decrement, so with a count of 3 the calls see 3, 2
    // and 1, and only the last goes on to free.
    if (var->refcnt().fetch_sub(1) != 1)
        return;
    MemPlan& plan = var->raw_mem_plan();
    engine_assert(plan.valid(), "valid()");
    // A var viewing another var's chunk drops its own storage reference here, as drop_chunk is
    // called on the plan and not on this tensor.
    if (plan.chunk().owner_var != var)
        var->mutable_dev_tensor().storage(DeviceTensorStorage(var->comp_node()));
    plan.drop_chunk();
}

// Brings all reader counts back to zero after a failed run, so that the next run's check in
// on_var_output_ready holds. Nodes are synchronised first because running work may still use the
// vars or queue releases.
void VarMemoryManager::on_comp_seq_error() {
    engine_log_error("error occurred in computing sequence; synchronizing all comp nodes and "
                     "releasing vars now ...");
    // only this sequence's nodes: a failure of another graph's work belongs
    // to that graph's next wait
    for (CompNode cn : m_seq_comp_nodes) {
        // A failed node can throw again from sync. The exception is dropped so that the remaining
        // nodes are still waited for and the release below takes place.
        try {
            cn.sync();
        } catch (...) {
        }
    }
    m_pending_release_count.wait_zero();
    for (VarNode* var : m_refcnt_vars) {
        if (var->refcnt_init() < 0 || !var->refcnt().load())
            continue;
        // Readers that never ran cannot release their share, so any remainder, say 3, is cut to 1
        // and the single call below frees the var.
        var->refcnt().store(1);
        if (var->raw_mem_plan().valid())
            release_var_ref_now(var);
        else
            var->refcnt().store(0);
    }
}

// Makes storage hold at least size bytes for var. Storage that is already large enough is kept,
// and a size of 0 never reaches the allocator.
void VarMemoryManager::dynamic_alloc_storage(VarNode* var, DeviceTensorStorage& storage,
                                             size_t size) {
    if (!storage.comp_node().valid())
        storage = DeviceTensorStorage(var->comp_node());
    if (storage.size() < size) {
        m_owner_graph->static_mem_manager()->allocator()->alloc_dynamic(var, storage, size);
        // Asking for the address carries out a pending allocation now, so a failure shows up here
        // and not inside a kernel.
        storage.ptr();
    }
    engine_assert(storage.size() >= size, "storage.size() >= size");
}

}  // namespace engine
