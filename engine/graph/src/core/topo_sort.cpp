/*
 * Orders the operators needed to compute the requested vars and gathers how those vars are read
 * along the way. get_comp_seq() first walks the graph depth-first on an explicit stack, recording
 * edges, the values to infer and the inputs that inference still lacks. It then adds edges that
 * put the readers of a force-updated var ahead of its updater, and runs Kahn's algorithm over all
 * recorded edges. The extra ordering is written into the operators' own dep maps and logged, so
 * restore_opr_prop() has to undo it before the next get_comp_seq().
 */
#include <algorithm>
#include <limits>
#include <queue>
#include <tuple>

#include "engine/error.h"
#include "graph/impl/computing_graph_impl.h"
#include "graph/impl/seq_comp_node.h"
#include "graph/var_mem_manager.h"
#include "static_infer_traits.h"

namespace engine {

using DT = NodeProp::DepType;
using static_infer::TagTraitBase;

namespace {
constexpr uint32_t bits(DT t) {
    return static_cast<uint32_t>(t);
}
}  // namespace

// Together, in_stack and dfs_step_num give three states: untouched (false, NPOS), open on the
// stack (true, NPOS) and finished (false, a number). nr_pred counts edges, not distinct
// predecessors, and has to match the entries for this operator in the succ lists of the others.
struct TopoSorter::NodeTrait {
    static constexpr size_t NPOS = std::numeric_limits<size_t>::max();
    bool in_stack = false;
    size_t pos = NPOS;
    size_t dfs_step_num = NPOS;
    int32_t priority = 0;
    size_t nr_pred = 0;
    std::vector<OperatorNodeBase*> succ;
    std::unordered_set<TagTraitBase*> missing;
};

// Lives for one get_comp_seq() call. Frames hold pointers to NodeTrait values while new operators
// are inserted, which works because unordered_map keeps element addresses across a rehash; a flat
// container would break it.
struct TopoSorter::State {
    std::unordered_map<OperatorNodeBase*, NodeTrait> opr_trait;
    // visit order of the operators, for the Kahn pass
    std::vector<OperatorNodeBase*> visited;
};

TopoSorter::~TopoSorter() = default;

// Adds COMP_ORDER to whatever bits the dependency already has and logs the earlier bits. If the
// bit is already set nothing is changed or logged, so restoring leaves a COMP_ORDER that was there
// before.
void TopoSorter::add_comp_order_dep(OperatorNodeBase* opr, VarNode* var) {
    auto& dep_map = opr->node_prop().dep_map();
    auto iter = dep_map.find(var);
    uint32_t prev = iter == dep_map.end() ? 0 : iter->second;
    if (prev & bits(DT::COMP_ORDER))
        return;
    dep_map[var] = prev | bits(DT::COMP_ORDER);
    m_modified_dep_map_log.push_back({opr, var, prev});
}

// Undoes the log from newest to oldest. An earlier type of 0 means the var was not a dependency
// before, so its entry is erased rather than left behind with no bits.
void TopoSorter::restore_opr_prop() {
    for (auto it = m_modified_dep_map_log.rbegin(); it != m_modified_dep_map_log.rend(); ++it) {
        auto& dep_map = it->opr->node_prop().dep_map();
        if (it->prev_type)
            dep_map[it->var] = it->prev_type;
        else
            dep_map.erase(it->var);
    }
    m_modified_dep_map_log.clear();
}

// Returns a reference to m_seq, which the next call overwrites. The counts in extra_info are added
// to what it already holds; nothing here resets them.
const TopoSorter::OprSeq& TopoSorter::get_comp_seq(CompSeqExtraInfo& extra_info,
                                                   const VarNodeArray& dest) {
    engine_assert(m_modified_dep_map_log.empty(), "restore_opr_prop() not called");
    m_seq.clear();
    State state;
    auto& infer_mgr = m_owner_graph->static_infer_manager();
    auto& mem_mgr = m_owner_graph->var_node_mem_manager();
    std::unordered_set<TagTraitBase*> infer_dest_set;
    // updated var -> the output that updates it
    std::unordered_map<VarNode*, VarNode*> force_update;
    size_t dfs_step = 0;

    // One suspended step of the walk. dep_pos and missing_pos advance only once the operator at
    // that position is finished, so a frame that had to wait retries the same entry when it is on
    // top again.
    struct Frame {
        OperatorNodeBase* opr;
        NodeTrait* trait;
        std::vector<std::pair<VarNode*, uint32_t>> deps;
        size_t dep_pos;
        int phase;  // 0 dependencies, 1 missing inputs, 2 leaving
        std::vector<TagTraitBase*> missing_queue;
        size_t missing_pos;
        VarNodeArray extra_deps;
    };
    std::vector<Frame> stack;

    // Returns true when the caller must wait for a pushed frame.
    auto visit = [&](OperatorNodeBase* opr) -> bool {
        NodeTrait& t = state.opr_trait[opr];
        // Meeting an operator that is still on the stack means the path has returned to itself.
        // This test must precede the finished test, since an open operator has no step number yet
        // either.
        engine_assert_expr("!trait.in_stack", !t.in_stack, "circular dep in graph");
        if (t.dfs_step_num != NodeTrait::NPOS)
            return false;
        engine_assert_expr("frame->opr->owner_graph() == m_topo_sorter->m_owner_graph",
                           opr->owner_graph() == m_owner_graph);
        t.in_stack = true;
        Frame f{opr, &t, {}, 0, 0, {}, 0, {}};
        for (auto& kv : opr->node_prop().dep_map())
            f.deps.emplace_back(kv.first, kv.second);
        // the map's order depends on addresses; visit in input order
        std::sort(f.deps.begin(), f.deps.end(),
                  [](auto& a, auto& b) { return a.first->id() < b.first->id(); });
        stack.push_back(std::move(f));
        return true;
    };
    // Both sides are updated together. If an operator reads two outputs of one predecessor, it is
    // linked twice: nr_pred becomes 2, succ lists it twice, and the Kahn pass takes both off
    // again.
    auto link = [&](OperatorNodeBase* pred, NodeTrait& succ_trait, OperatorNodeBase* succ) {
        state.opr_trait[pred].succ.push_back(succ);
        ++succ_trait.nr_pred;
    };

    for (VarNode* dvar : dest) {
        if (!visit(dvar->owner_opr()))
            continue;
        while (!stack.empty()) {
            // Fetched anew on each turn because a push in visit() may reallocate the stack and
            // leave older Frame pointers dangling.
            Frame* frame = &stack.back();
            NodeTrait& trait = *frame->trait;
            if (frame->phase == 0) {
                if (frame->dep_pos < frame->deps.size()) {
                    auto& dep_entry = frame->deps[frame->dep_pos];
                    engine_assert(dep_entry.first->owner_graph() == frame->opr->owner_graph(),
                                  "dep_entry.first->owner_graph() == owner_graph");
                    // A dependency on host value or shape alone makes no execution edge here. It
                    // is served by inference, and the loop after this one finds out what that
                    // inference needs.
                    if (!(dep_entry.second & (bits(DT::DEV_VALUE) | bits(DT::COMP_ORDER)))) {
                        ++frame->dep_pos;
                        continue;
                    }
                    OperatorNodeBase* owner = dep_entry.first->owner_opr();
                    if (visit(owner))
                        continue;  // back here once the owner is done
                    NodeTrait& ot = state.opr_trait[owner];
                    link(owner, trait, frame->opr);
                    // Missing inputs already reached through a predecessor are inherited, so phase
                    // 1 need not add a second edge for them.
                    trait.missing.insert(ot.missing.begin(), ot.missing.end());
                    if (dep_entry.second & bits(DT::DEV_VALUE))
                        ++extra_info.var2recvinfo[dep_entry.first].dev_value;
                    ++frame->dep_pos;
                    continue;
                }
                // the inference traits this operator reads
                for (auto& dep_entry : frame->deps) {
                    VarNode* var = dep_entry.first;
                    uint32_t type = dep_entry.second;
                    if (type & bits(DT::ALLOW_EMPTY_VALUE)) {
                        engine_assert(type & (bits(DT::HOST_VALUE) | bits(DT::DEV_VALUE)),
                                      "dep_entry.second & (DT::HOST_VALUE | DT::DEV_VALUE)");
                        ++extra_info.var2recvinfo[var].allow_empty_value;
                    }
                    // A host value read takes precedence over a shape read when both bits are set,
                    // so each dependency asks for at most one trait.
                    bool host = type & bits(DT::HOST_VALUE);
                    if (!host && !(type & bits(DT::SHAPE)))
                        continue;
                    auto infer_type = infer_mgr.get_infer_type(var);
                    auto dep_type = host ? static_infer::DepType::VALUE
                                         : static_infer::DepType::SHAPE;
                    TagTraitBase* tag_handler = infer_mgr.get_or_create_trait(var, dep_type);
                    engine_assert(tag_handler);
                    // The set lets a trait into infer_dest once, however many operators read it.
                    if (infer_dest_set.insert(tag_handler).second)
                        extra_info.infer_dest.push_back({var, dep_type});
                    auto t = host ? infer_type.value : infer_type.shape;
                    // What can't be inferred statically needs some vars to be computed first.
                    // Those are queued here and turned into predecessors in phase 1.
                    if (!static_infer::is_static_infer_type(t)) {
                        for (TagTraitBase* m : infer_mgr.get_missing_inp(tag_handler))
                            frame->missing_queue.push_back(m);
                    }
                }
                frame->phase = 1;
                continue;
            }
            if (frame->phase == 1) {
                if (frame->missing_pos < frame->missing_queue.size()) {
                    TagTraitBase* m = frame->missing_queue[frame->missing_pos];
                    // Already covered by a predecessor or by an earlier queue entry, so the order
                    // is guaranteed without another edge.
                    if (trait.missing.count(m)) {
                        ++frame->missing_pos;
                        continue;
                    }
                    OperatorNodeBase* owner = m->tag()->owner_opr();
                    if (visit(owner))
                        continue;
                    frame = &stack.back();
                    // Recorded in trait.missing as well, so that operators depending on this one
                    // inherit it in phase 0.
                    trait.missing.insert(m);
                    frame->extra_deps.push_back(m->tag());
                    link(owner, trait, frame->opr);
                    auto& info = extra_info.var2recvinfo[m->tag()];
                    if (m->handler_type() == static_infer::TagHandlerType::VALUE)
                        ++info.host_value;
                    else
                        ++info.shape;
                    ++frame->missing_pos;
                    continue;
                }
                frame->phase = 2;
            }
            // forced updates of inputs by this operator's outputs
            for (VarNode* out : frame->opr->output()) {
                VarMemTrait* mt = mem_mgr.find_trait(out);
                if (!mt || !mt->force_update_src)
                    continue;
                // The map is keyed by the updated var, so a second output claiming the same source
                // fails to insert and is reported with both operators.
                auto ins = force_update.emplace(mt->force_update_src, out);
                if (!ins.second) {
                    OperatorNodeBase* first = ins.first->second->owner_opr();
                    engine_throw("variable %s force updated by two oprs: %s{%s} %s{%s}",
                                 mt->force_update_src->cname(), first->cname(),
                                 first->dyn_typeinfo()->name, frame->opr->cname(),
                                 frame->opr->dyn_typeinfo()->name);
                }
            }
            trait.in_stack = false;
            trait.dfs_step_num = dfs_step++;
            trait.priority = frame->opr->node_prop().priority();
            // The edges of phase 1 are now also written into the dep map, which makes the implicit
            // order visible there until restore_opr_prop().
            for (VarNode* v : frame->extra_deps)
                add_comp_order_dep(frame->opr, v);
            state.visited.push_back(frame->opr);
            engine_assert(!stack.empty() && frame == &stack.back());
            stack.pop_back();
        }
    }

    // readers of a force-updated var run before its updater
    for (auto& kv : force_update) {
        OperatorNodeBase* updater = kv.second->owner_opr();
        const auto* readers = m_owner_graph->var_receiver(kv.first);
        if (!readers)
            continue;
        NodeTrait& ft = state.opr_trait[updater];
        for (OperatorNodeBase* reader : *readers) {
            // Readers outside this sequence have no trait and are skipped. Using operator[] on
            // them would create traits for operators that never enter visited.
            if (reader == updater || !state.opr_trait.count(reader))
                continue;
            for (VarNode* o : reader->output())
                add_comp_order_dep(updater, o);
            // One edge per reader is enough for the sort, while the dep map above gets an entry
            // for each of the reader's outputs.
            link(reader, ft, updater);
        }
    }

    // Kahn's order: smallest (priority, ready time, id) first
    using Key = std::tuple<int32_t, size_t, size_t, OperatorNodeBase*>;
    std::priority_queue<Key, std::vector<Key>, std::greater<Key>> heap;
    for (OperatorNodeBase* opr : state.visited) {
        NodeTrait& t = state.opr_trait[opr];
        engine_assert(t.pos == NodeTrait::NPOS);
        // Sources are ready at time 0. With equal priority, one that became ready at time 2 runs
        // before one ready at time 5, even if its id is larger.
        if (!t.nr_pred)
            heap.emplace(t.priority, 0, opr->id(), opr);
    }
    while (!heap.empty()) {
        OperatorNodeBase* opr = std::get<3>(heap.top());
        heap.pop();
        NodeTrait& t = state.opr_trait[opr];
        t.pos = m_seq.size();
        m_seq.push_back(opr);
        for (OperatorNodeBase* s : t.succ) {
            auto iter = state.opr_trait.find(s);
            engine_assert(iter != state.opr_trait.end());
            // The operator is queued when its last incoming edge is removed. The ready time is the
            // number of operators already placed, and the id makes ties independent of addresses.
            if (!--iter->second.nr_pred)
                heap.emplace(iter->second.priority, m_seq.size(), s->id(), s);
        }
    }
    // The walk has already rejected cycles among its own edges, but the forced-update edges came
    // later and can close new ones. Operators on such a cycle never reach zero predecessors, so
    // the sequence comes out short.
    if (m_seq.size() != state.visited.size())
        engine_throw("circular dep in graph: %zu of %zu operators could be ordered",
                     m_seq.size(), state.visited.size());
    return m_seq;
}

}  // namespace engine
