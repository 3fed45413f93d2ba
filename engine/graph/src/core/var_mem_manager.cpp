/*
 * Decides which memory each var uses: a chunk of its own, a fixed tensor, the chunk of a var it
 * force-updates, or a view of an operator's input. SeqMemPlanner holds the operator sequence and
 * opens the READONLY and WRITABLE phases, in which operators offer forwarding from inputs to
 * outputs. VarMemoryManager checks those offers against layout constraints, static or dynamic
 * storage and the step at which a forced update overwrites the source. Plans describe chunks and
 * offsets; bind_var_storage() finally turns a plan into a device tensor.
 */
#include "graph/var_mem_manager.h"

#include "engine/error.h"
#include "engine/log.h"
#include "engine/tensor.h"
#include "graph/impl/computing_graph_impl.h"
#include "graph/mem_plan.h"
#include "graph/operator_node.h"
#include "graph/var_node.h"

namespace engine {

/* ---------------- VarMemTrait ---------------- */

bool VarMemTrait::check_layout(const dnn::TensorLayout& layout) const {
    // Level 2 demands contiguity and skips the custom checks, level 1 demands a monotonic layout
    // plus the custom checks, and level 0 leaves just the custom checks.
    switch (layout_constraint_level) {
        case 2:
            return layout.is_contiguous();
        case 1:
            if (!layout.is_monotonic_with_broadcast())
                return false;
            break;
        case 0:
            break;
        default:
            engine_throw("invalid layout_constraint_level");
    }
    for (auto& check : custom_layout_checks)
        if (!check(layout))
            return false;
    return true;
}

/* ---------------- SeqMemPlanner ---------------- */

void SeqMemPlanner::reset(OprSeq seq, std::unordered_set<OperatorNodeBase*> static_output_oprs,
                          std::unordered_set<VarNode*> static_vars, CompNodeArray comp_nodes) {
    m_opr_seq = std::move(seq);
    // An operator's step is its index in the sequence, and the forced-update test in
    // fwd_in2out_readonly() compares these steps. The map must therefore be rebuilt whenever the
    // sequence changes.
    m_opr_step.clear();
    for (size_t i = 0; i < m_opr_seq.size(); ++i)
        m_opr_step.emplace(m_opr_seq[i], i);
    m_static_output_oprs = std::move(static_output_oprs);
    m_static_vars = std::move(static_vars);
    m_comp_nodes = std::move(comp_nodes);
    m_writable_pairs.clear();
    m_static_result.clear();
    m_status = IDLE;
}

// Empty for an operator outside the current sequence, so callers must check before using the step.
Maybe<size_t> SeqMemPlanner::opr_step(const OperatorNodeBase* opr) const {
    auto iter = m_opr_step.find(opr);
    if (iter == m_opr_step.end())
        return {};
    return iter->second;
}

// Runs two full passes. Read-only views are settled for all operators first, because
// fwd_in2out_writable() asserts that its destination is not already such a view. With the option
// off the passes still run, and the forwarding calls decline on their own.
void SeqMemPlanner::optimize() {
    if (!m_owner_graph->options().mem_plan_optimization)
        engine_log_warn("mem plan optimization disabled");
    m_writable_pairs.clear();
    std::vector<OperatorNodeBase*> planned;
    m_status = READONLY;
    try {
        for (OperatorNodeBase* opr : m_opr_seq) {
            // Operators with a dynamic input are left out of both passes.
            if (!opr->all_inputs_static())
                continue;
            opr->plan_readonly_forwarding();
            planned.push_back(opr);
        }
        m_status = WRITABLE;
        for (OperatorNodeBase* opr : planned)
            opr->plan_writable_forwarding();
    } catch (...) {
        // a failed plan leaves no phase open
        m_status = IDLE;
        throw;
    }
    m_status = IDLE;
}

// Plans one operator outside optimize(). The planner must be idle, so this can't be nested in an
// open phase, and the phase is closed again even if planning throws.
void SeqMemPlanner::plan_readonly_for_opr(OperatorNodeBase* opr) {
    engine_assert(!m_status);
    m_status = READONLY;
    try {
        opr->plan_readonly_forwarding();
    } catch (...) {
        m_status = IDLE;
        throw;
    }
    m_status = IDLE;
}

// Records a candidate without changing either plan. The raw pointers are kept until the next
// reset() or optimize(), so both plans must stay in place until then. Plans that already share a
// chunk have nothing to gain and are refused.
void SeqMemPlanner::add_writable_pair(MemPlan* from, MemPlan* to) {
    engine_assert(from->valid() && to->valid(), "valid()");
    engine_assert(&from->chunk() != &to->chunk() && from != to);
    m_writable_pairs.emplace_back(from, to);
}

// True only for a static var whose chunk has bytes to allocate and no memory yet.
bool SeqMemPlanner::should_static_alloc_var(VarNode* var) const {
    if (!m_static_vars.count(var))
        return false;
    const MemPlan& plan = var->raw_mem_plan();
    engine_assert(plan.valid());
    const MemChunk& chk = plan.chunk();
    if (!chk.size()) {
        // MEMORY_NO_NEED: a weight freed after preprocessing
        engine_assert(var->contain_flag(VarNode::Flag::ALLOW_EMPTY_SHAPE) ||
                      var->contain_flag(VarNode::Flag::MEMORY_NO_NEED));
        return false;
    }
    if (chk.mem_alloc_status.value() == ChunkAllocStatus::NONE)
        return true;
    // The chunk already has memory. It may belong to another var when the plan is shared or
    // forwarded, so the size is checked on the owner's storage rather than on this var's.
    engine_assert(chk.mem_alloc_status.is_from_owner_var() &&
                  chk.owner_var->mutable_dev_tensor().storage().size() >= chk.size());
    return false;
}

/* ---------------- VarMemoryManager ---------------- */




VarMemTrait* VarMemoryManager::find_trait(VarNode* var) {
    auto iter = m_var_mem_traits.find(var);
    return iter == m_var_mem_traits.end() ? nullptr : &iter->second;
}

bool VarMemoryManager::is_static_var_storage(VarNode* var) {
    return is_static_var(var);
}

namespace {
const char* const kOutsidePhase =
        "call mem opt function outside of mem opt phase; wrong node implementation?";
}

// Tries to make dest a view of src's bytes. True means that dest's plan now points into src's
// chunk; false means that dest needs memory of its own and its plan was left alone.
bool VarMemoryManager::fwd_in2out_readonly(VarNode* src, const SubTensorView& sub,
                                           VarNode* dest) {
    MemPlan& src_plan = src->raw_mem_plan();
    MemPlan& dest_plan = dest->raw_mem_plan();
    if (!dest_plan.valid()) {
        // dynamic outputs of static inputs are forwarded at run time
        engine_assert_expr(
                "src->m_mem_plan.valid() && is_static_var_storage(src) && "
                "!is_static_var_storage(dest)",
                src_plan.valid() && is_static_var_storage(src) && !is_static_var_storage(dest));
        return false;
    }
    engine_assert_expr(
            "src != dest && src->comp_node().mem_node() == dest->comp_node().mem_node() && "
            "dest->m_mem_plan.valid() && src->m_mem_plan.valid() && "
            "dest->m_mem_plan.layout().eq_shape(sub.layout()) && "
            "dest->m_mem_plan.layout().dtype.size() == sub.layout().dtype.size()",
            src != dest && src->comp_node().mem_node() == dest->comp_node().mem_node() &&
                    dest_plan.valid() && src_plan.valid() &&
                    dest_plan.layout().eq_shape(sub.layout()) &&
                    dest_plan.layout().dtype.size() == sub.layout().dtype.size());
    engine_assert(m_seq_mem_opt.status() & SeqMemPlanner::READONLY, "%s", kOutsidePhase);
    if (!m_owner_graph->options().mem_plan_optimization)
        return false;

    bool src_static = is_static_var_storage(src), dest_static = is_static_var_storage(dest);
    bool src_persist = src->contain_flag(VarNode::Flag::PERSISTENT_DEVICE_VALUE);
    VarMemTrait& src_trait = get_trait(src);
    // Different comp nodes can share a mem node and so pass the assertion above. Across them,
    // static storage is forwarded only from a persistent src, and never if src is due for a forced
    // update.
    if (src->comp_node() != dest->comp_node()) {
        if (!src_persist && (src_static || dest_static))
            return false;
        if (src_trait.seq_force_update_dest)
            return false;
    }

    VarMemTrait& dest_trait = get_trait(dest);
    // A repeated call is accepted only if it describes the same view. With src at byte 64 of the
    // chunk and a sub offset of 16, dest must already sit at 80. The arithmetic is signed because
    // sub offsets may be negative.
    if (dest_trait.readonly_src) {
        bool same = dest_trait.readonly_src == src &&
                    dest_plan.layout().eq_layout(sub.layout()) &&
                    &dest_plan.chunk() == &src_plan.chunk() &&
                    static_cast<ptrdiff_t>(dest_plan.offset_in_chunk_byte()) ==
                            static_cast<ptrdiff_t>(src_plan.offset_in_chunk_byte()) +
                                    sub.offset_byte();
        engine_assert(same, "inconsistent multiple calls to fwd_in2out_readonly");
        return true;
    }

    if (VarNode* force_dest = src_trait.seq_force_update_dest) {
        // the view must be read before the forced update overwrites src
        auto step_of = [&](OperatorNodeBase* opr) {
            auto step = m_seq_mem_opt.opr_step(opr);
            engine_assert(step.valid());
            return step.val();
        };
        size_t last = step_of(force_dest->owner_opr());
        // The view must stay intact from the step that creates dest to its last device reader.
        // With dest made at step 4 and last read at 7, an update at step 9 is acceptable, while
        // one at step 7 or earlier is refused.
        size_t min_safe_step = step_of(dest->owner_opr());
        size_t safe = min_safe_step;
        const VarReceiverInfo& info = m_owner_graph->var_receiver_info(dest);
        if (info.last_dev_value_reader) {
            size_t step = step_of(info.last_dev_value_reader);
            engine_assert(step > min_safe_step);
            safe = step;
        }
        if (last <= safe)
            return false;
        if (force_dest->comp_node() != src->comp_node()) {
            // without the waits of the assignment nothing proves the order
            if (!m_latest_wait_step)
                return false;
            // On another comp node, step order alone does not show that the reads have finished.
            // The last read has to come before the step of the latest wait: with that wait at 6, a
            // last read at 5 passes and one at 6 is refused.
            if (safe >= m_latest_wait_step(src->comp_node(), force_dest->comp_node(), last))
                return false;
        }
    }

    // The constraints are those of dest, since its readers will see the view's strides.
    if (!dest_trait.check_layout(sub.layout()))
        return false;
    // Mixing static and dynamic storage is allowed only when src is persistent.
    if (src_static != dest_static && !src_persist)
        return false;

    // Changed only after every refusal above, so a false return has no side effect on dest.
    dest_trait.readonly_src = src;
    // Passed on so that a later view of dest is tested against the same forced update, as it would
    // share the same bytes.
    dest_trait.seq_force_update_dest = src_trait.seq_force_update_dest;
    dest_plan.forward_from(src_plan, sub);
    return true;
}

// Offers src's memory to dest for overwriting. It is only a request: unsuitable pairs are dropped
// silently, and a suitable one becomes a candidate in the planner.
void VarMemoryManager::fwd_in2out_writable(VarNode* src, VarNode* dest) {
    engine_assert(dest != src && dest->comp_node().mem_node() == src->comp_node().mem_node());
    if (is_static_var_storage(src) != is_static_var_storage(dest))
        return;
    VarMemTrait& src_trait = get_trait(src);
    // A forced update still needs src's memory, so it can't be given away.
    if (src_trait.seq_force_update_dest)
        return;
    MemPlan& src_plan = src->raw_mem_plan();
    MemPlan& dest_plan = dest->raw_mem_plan();
    engine_assert_expr("dest->m_mem_plan.layout().eq_shape(src->m_mem_plan.layout())",
                       dest_plan.layout().eq_shape(src_plan.layout()));
    if (!m_owner_graph->options().mem_plan_optimization)
        return;
    engine_assert(m_seq_mem_opt.status() & SeqMemPlanner::WRITABLE, "%s", kOutsidePhase);
    VarMemTrait& dest_trait = get_trait(dest);
    engine_assert(!dest_trait.readonly_src, "already readonly forwarded from other var");
    // dest would take over src's layout as it is, so that layout must be contiguous and also meet
    // dest's own constraints.
    if (src_plan.layout().is_contiguous() && dest_trait.check_layout(src_plan.layout()))
        m_seq_mem_opt.add_writable_pair(&src_plan, &dest_plan);
}

// Ties dest to the memory of src for good. TopoSorter reads force_update_src to place the other
// readers of src before this update, and rejects a second updater of the same src. One dest can
// likewise have only one src.
void VarMemoryManager::fwd_in2out_writable_force(VarNode* src, VarNode* dest) {
    engine_assert(!m_optimize_started,
                  "set_fwd_in2out_writable_force must be called during initialization");
    get_trait(src);
    engine_assert_expr("dest->owner_opr()->node_prop().contain( "
                       "OperatorNodeBase::NodeProp::Flag::FORCE_UPDATE_INPUT_VAR)",
                       dest->owner_opr()->node_prop().contain(
                               NodeProp::Flag::FORCE_UPDATE_INPUT_VAR));
    VarMemTrait& dest_trait = get_trait(dest);
    engine_assert(!dest_trait.force_update_src, "force update can only be set to one src(%s)",
                  dest->cname());
    dest_trait.force_update_src = src;
}

void VarMemoryManager::add_layout_check(VarNode* var, VarMemTrait::LayoutCheck check) {
    VarMemTrait& trait = get_trait(var);
    // At level 2 check_layout() returns before the custom checks, so storing another would have no
    // effect.
    if (trait.layout_constraint_level == 2)
        return;
    trait.custom_layout_checks.push_back(std::move(check));
}

void VarMemoryManager::raise_layout_constraint_level(VarNode* var, int level) {
    VarMemTrait& trait = get_trait(var);
    // Levels only go up: asking for 1 after 2 leaves 2, so the strictest request wins whatever the
    // order of calls.
    if (trait.layout_constraint_level >= level)
        return;
    trait.layout_constraint_level = level;
    if (level == 2)
        trait.custom_layout_checks.clear();
}

// Clears what depends on the current sequence. force_update_src is kept on purpose: it is set once
// during initialization and could not be set again after optimization has started.
void VarMemoryManager::reset_traits_for_sequence() {
    for (auto& kv : m_var_mem_traits) {
        kv.second.layout_constraint_level = 0;
        kv.second.custom_layout_checks.clear();
        kv.second.readonly_src = nullptr;
        kv.second.seq_force_update_dest = nullptr;
    }
}

// Prepares the plan before memory is assigned. With fixed set, the var adopts that tensor; without
// it, the var ends up with an empty storage to be filled later.
void VarMemoryManager::init_var_plan(VarNode* var, const DeviceTensor* fixed) {
    MemPlan& plan = var->raw_mem_plan();
    DeviceTensor& dv = var->mutable_dev_tensor();
    // Same layout and same address as before: the plan and the views built on it still hold, so
    // nothing is touched.
    if (fixed && plan.valid() && dv.layout().ndim && dv.layout().eq_layout(fixed->layout()) &&
        dv.raw_ptr() == fixed->raw_ptr()) {
        const MemChunk& chk = plan.chunk();
        engine_assert(chk.owner_var == var && chk.mem_alloc_status.is_from_owner_var());
        return;
    }
    VarMemTrait* trait = find_trait(var);
    // The var had a fixed tensor that is now replaced. A new layout makes the existing plans
    // invalid and asks for a new planning round, while new bytes in the same layout can be handled
    // by refreshing the affected plans.
    if (fixed && plan.valid() && dv.layout().ndim) {
        if (!dv.layout().eq_layout(fixed->layout())) {
            m_need_replan = true;
        } else if (m_in_impure_update) {
            // same layout, new bytes: only the views need re-binding
            if (plan.next())
                m_reader_refresh.push_back(&plan);
            if (trait && trait->seq_force_update_dest &&
                m_static_vars.count(trait->seq_force_update_dest))
                m_force_update_refresh.emplace_back(var, trait->seq_force_update_dest);
        }
    }
    // The output of a forced update lives in its source's chunk, so it can't have a fixed tensor
    // too. Its own storage is emptied, and the chunk's owner remains the source.
    if (trait && trait->force_update_src) {
        plan.share_from(trait->force_update_src->raw_mem_plan());
        engine_assert_expr("!fixed_alloc", !fixed);
        dv.storage(DeviceTensorStorage(var->comp_node()));
        return;
    }
    plan.reset_own_chunk();
    if (!fixed) {
        dv.storage(DeviceTensorStorage(var->comp_node()));
        return;
    }
    plan.set_layout(fixed->layout(), false);
    MemChunk& chk = plan.chunk();
    chk.mem_alloc_status.set_from_owner_var();
    // The size is that of the whole storage, which can exceed what the layout covers.
    chk.size(fixed->storage().size());
    dv.reset(fixed->storage(), fixed->layout());
    // Must follow the reset, which brings in the storage of the fixed tensor and with it that
    // tensor's comp node.
    dv.comp_node(var->comp_node());
}

void VarMemoryManager::bind_var_storage(VarNode* var, const DeviceTensorStorage& storage,
                                        size_t offset) {
    MemPlan& plan = var->raw_mem_plan();
    engine_assert(plan.valid());
    engine_assert(plan.chunk().size() || var->contain_flag(VarNode::Flag::ALLOW_EMPTY_SHAPE));
    // offset is where the chunk starts in storage, and the plan adds the var's place inside the
    // chunk: 256 plus 64 binds at byte 320.
    size_t off = offset + plan.offset_in_chunk_byte();
    DeviceTensorStorage view = off ? storage.sub(static_cast<ptrdiff_t>(off)) : storage;
    // Vars that share memory may run on different comp nodes, so the view is moved to this var's
    // own.
    if (view.comp_node() != var->comp_node())
        view.comp_node(var->comp_node());
    var->mutable_dev_tensor().reset(view, plan.layout());
}

// Gives a var memory at run time, once its shape is known. size_req of 0 means just what the shape
// needs; a larger value reserves more. For Float32 of shape (2,3), 24 bytes are needed, so 32 is
// accepted and 16 fails the assertion.
void VarMemoryManager::alloc_var_with_shape(VarNode* var, const dnn::TensorShape& shape,
                                            size_t size_req) {
    if (!var->format().is_default())
        engine_throw("dynamic shape is currently only supported for var with default format; "
                     "got %s",
                     var->format().to_string().c_str());
    var->shape(shape);
    size_t need = var->dtype().size(shape.total_nr_elems());
    if (size_req)
        engine_assert(var->dtype().size(shape.total_nr_elems()) <= size_req);
    else
        size_req = need;
    MemPlan& plan = var->raw_mem_plan();
    // A plan that points into another var's chunk, such as an earlier forwarded view, can't be
    // resized here and is started afresh.
    if (!plan.valid() || &plan.chunk() != &plan.own_chunk()) {
        init_var_plan(var, nullptr);
        engine_assert(plan.valid());
    }
    MemChunk& chk = plan.chunk();
    DeviceTensorStorage storage;
    // Even after init_var_plan() the owner can be another var, namely the source of a forced
    // update. That case takes the other branch and uses the source's existing storage, whose shape
    // must match.
    if (chk.owner_var == var) {
        storage = var->mutable_dev_tensor().storage();
        // Storage that is large enough is kept, so a shrinking shape causes no allocation.
        if (storage.size() < size_req) {
            // the old bytes go before the new ones are taken
            var->mutable_dev_tensor().storage(DeviceTensorStorage(var->comp_node()));
            dynamic_alloc_storage(var, storage, size_req);
        }
        size_t align = var->comp_node().get_mem_addr_alignment();
        // an empty value has no address to check
        size_t addr = size_req ? reinterpret_cast<size_t>(storage.ptr()) : align;
        // With an alignment of 64, address 0x1020 leaves a remainder of 32 and is refused. For an
        // empty value, addr was set to the alignment itself, which leaves no remainder.
        if (!addr || (align && addr % align))
            engine_throw("address unaligned: 0x%zx (alignment: 0x%zx); size_req=%zu", addr, align,
                         size_req);
        chk.size(size_req);
        chk.mem_alloc_status.set_from_owner_var();
    } else {
        storage = chk.owner_var->mutable_dev_tensor().storage();
        engine_assert(chk.owner_var->mutable_dev_tensor().shape().eq_shape(shape));
    }
    dnn::TensorLayout layout(shape, var->dtype());
    // The layout is set before binding because bind_var_storage() takes both the layout and the
    // offset from the plan. The var must start at the beginning of its chunk, hence the check for
    // offset 0.
    plan.set_layout(layout, true);
    engine_assert(!plan.offset_in_chunk_byte());
    bind_var_storage(var, storage, 0);
}

}  // namespace engine
