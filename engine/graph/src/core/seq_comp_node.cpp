/*
 * Moves operator outputs to other streams of their devices, then works out which waits between
 * computing nodes an execution sequence needs. optimize_comp_nodes spreads stream marks along the
 * dependencies and remembers the old nodes; restore_comp_nodes must undo this before the next
 * optimization. init_seq walks the sequence, gives each operator its input waits and leaves out
 * those an earlier wait already covers, keeping a history that latest_wait_step searches. The
 * assigner owns the ready-event waiters while vars only point at them, so drop_seq_records unhooks
 * the vars before freeing the waiters.
 */
#include <algorithm>

#include "engine/error.h"
#include "engine/log.h"
#include "graph/impl/computing_graph_impl.h"
#include "graph/impl/ready_event.h"
#include "graph/impl/seq_comp_node.h"

namespace engine {

using DT = NodeProp::DepType;
using SPT = SeqCompNodeAssigner::StreamPropType;

SeqCompNodeAssigner::SeqCompNodeAssigner(ComputingGraphImpl* graph) : m_owner_graph(graph) {}

// the graph drops the records (drop_seq_records) while its vars still live
SeqCompNodeAssigner::~SeqCompNodeAssigner() = default;

// A var may be marked more than once if the stream is the same; the greater prop type in enum
// order is kept.
void SeqCompNodeAssigner::register_stream_var(VarNode* var, int stream, StreamPropType prop_type) {
    engine_assert(var->owner_graph() == m_owner_graph &&
                  (prop_type == StreamPropType::WEAK || prop_type == StreamPropType::STRONG));
    engine_assert(stream == CompNode::Stream::COPY);
    auto ins = m_stream_var.emplace(var, StreamPropInfo{stream, prop_type});
    if (!ins.second) {
        engine_assert(ins.first->second.stream == stream);
        ins.first->second.prop_type = std::max(ins.first->second.prop_type, prop_type);
    }
}

void SeqCompNodeAssigner::register_propagate_function(VarNode* var, PropFunction prop_func) {
    engine_assert(var->owner_graph() == m_owner_graph);
    engine_assert(m_var2prop_func.emplace(var, prop_func).second);
}

// The maps are keyed by address, so a dying var has to be taken out, or a later var at the same
// address would inherit its mark.
void SeqCompNodeAssigner::forget_var(VarNode* var) {
    m_stream_var.erase(var);
    m_var2prop_func.erase(var);
}

SeqCompNodeAssigner::StreamPropInfo SeqCompNodeAssigner::get_stream_mark(VarNode* var) const {
    auto iter = m_stream_var.find(var);
    return iter == m_stream_var.end() ? StreamPropInfo{} : iter->second;
}

void SeqCompNodeAssigner::change_stream(VarNode* var, int stream) {
    CompNode old_cn = var->comp_node();
    if (old_cn.locator().stream == stream)
        return;
    // only devices with streams move (none of the CPU kinds)
    if (!CompNode::contain_flag(old_cn.device_type(), 8))
        return;
    CompNode new_cn = old_cn.change_stream(stream);
    engine_assert(old_cn != new_cn);
    // Recorded only for a real move, after both early returns, so restoring touches just the vars
    // that changed.
    m_comp_node_to_restore.emplace_back(var, old_cn);
    var->comp_node(new_cn);
}

// All vars get their old node back before any operator is notified, so a callback sees the full
// old placement. Emptying both records is what lets optimize_comp_nodes run again.
void SeqCompNodeAssigner::restore_comp_nodes() {
    for (auto& kv : m_comp_node_to_restore)
        kv.first->comp_node(kv.second);
    for (OperatorNodeBase* opr : m_comp_node_changed_oprs)
        opr->on_output_comp_node_changed();
    m_comp_node_to_restore.clear();
    m_comp_node_changed_oprs.clear();
}

// For each operator three rules are tried in order: marks on its outputs, propagate functions of
// its outputs, then inheritance from its dependencies. The first one that applies settles the
// operator. The later rules read what propagated holds for the inputs, so they rely on producers
// being visited first.
void SeqCompNodeAssigner::optimize_comp_nodes(const VarNodeArray& dest) {
    engine_assert(m_comp_node_to_restore.empty() && m_comp_node_changed_oprs.empty(),
                  "restore_comp_nodes not called");
    if (!m_owner_graph->options().seq_comp_node_optimization) {
        engine_log_debug("sequence computing node optimization disabled");
    } else {
        std::unordered_map<VarNode*, StreamPropInfo> propagated;
        auto& infer_mgr = m_owner_graph->static_infer_manager();
        auto on_opr = [&](OperatorNodeBase* opr) {
            // Such an operator leaves no entry in propagated either, so its consumers see its
            // outputs as not propagated.
            if (opr->node_prop().contain(NodeProp::Flag::KEEP_COMP_NODE))
                return;
            bool marked = false;
            for (VarNode* o : opr->output()) {
                auto iter = m_stream_var.find(o);
                if (iter == m_stream_var.end())
                    continue;
                marked = true;
                change_stream(o, iter->second.stream);
                propagated[o] = iter->second;
            }
            // One marked output is enough to stop here: unmarked outputs of the same operator stay
            // where they are.
            if (marked)
                return;
            bool by_func = false;
            for (VarNode* o : opr->output()) {
                auto f = m_var2prop_func.find(o);
                if (f == m_var2prop_func.end())
                    continue;
                by_func = true;
                // One entry per input, in input order; an input without propagation is passed as a
                // default StreamPropInfo so that positions still match.
                std::vector<StreamPropInfo> inp;
                for (VarNode* i : opr->input()) {
                    auto p = propagated.find(i);
                    inp.push_back(p == propagated.end() ? StreamPropInfo{} : p->second);
                }
                StreamPropInfo r = f->second(inp);
                // A function may decline by returning NONE. The output then stays put, and the
                // dependency rule below is still skipped.
                if (r.prop_type != SPT::NONE) {
                    change_stream(o, r.stream);
                    propagated[o] = r;
                }
            }
            if (by_func)
                return;
            bool all_prop = true, any_strong = false, any_weak = false;
            int stream = 0;
            for (auto& kv : opr->node_prop().dep_map()) {
                VarNode* var = kv.first;
                uint32_t type = kv.second;
                // Persistent values are left out altogether: they neither pass a stream on nor
                // block a weak one.
                if (var->contain_flag(VarNode::Flag::PERSISTENT_DEVICE_VALUE))
                    continue;
                bool counts = (type & (static_cast<uint32_t>(DT::DEV_VALUE) |
                                       static_cast<uint32_t>(DT::COMP_ORDER))) ||
                              (type & static_cast<uint32_t>(DT::SHAPE));
                // A value needed only on the host counts just when static inference cannot supply
                // it.
                if (!counts && (type & static_cast<uint32_t>(DT::HOST_VALUE)))
                    counts = !static_infer::is_static_infer_type(infer_mgr.get_infer_type(var).value);
                if (!counts)
                    continue;
                auto iter = propagated.find(var);
                if (iter == propagated.end()) {
                    all_prop = false;
                    continue;
                }
                engine_assert(iter->second.prop_type != StreamPropType::NONE);
                stream = iter->second.stream;
                any_strong |= iter->second.prop_type == SPT::STRONG;
                any_weak |= iter->second.prop_type == SPT::WEAK;
            }
            // One strong dependency is enough, while a weak one needs all counted dependencies to
            // be propagated. A weak input beside an unpropagated one gives NONE; a strong input
            // beside it gives STRONG.
            SPT type = any_strong ? SPT::STRONG : (all_prop && any_weak ? SPT::WEAK : SPT::NONE);
            if (type == SPT::NONE)
                return;
            engine_assert(type != StreamPropType::NONE && stream != 0);
            for (VarNode* o : opr->output()) {
                change_stream(o, stream);
                propagated[o] = {stream, type};
            }
        };
        OprDepTraversal trav(nullptr, on_opr);
        for (VarNode* v : dest)
            trav.add(v);
    }
    // Operators are told after all moves are done, and the set insertion makes it once per
    // operator even if several outputs moved.
    for (auto& kv : m_comp_node_to_restore) {
        OperatorNodeBase* opr = kv.first->owner_opr();
        if (m_comp_node_changed_oprs.insert(opr).second)
            opr->on_output_comp_node_changed();
    }
}

void SeqCompNodeAssigner::drop_seq_records() {
    // The pointer is cleared only if it still refers to this assigner's waiter, so one set by
    // someone else survives. It must happen before the clear below destroys the waiters.
    for (auto& kv : m_ready_event)
        if (kv.first->ready_event_waiter() == kv.second.get())
            kv.first->set_ready_event_waiter(nullptr);
    m_ready_event.clear();
    m_wait_history.clear();
}

// Walks the sequence in execution order and, for each node an operator outputs to, picks at most
// one var to wait for per source node. Records of an earlier sequence are dropped first.
void SeqCompNodeAssigner::init_seq(const std::vector<OperatorNodeBase*>& seq,
                                   const std::unordered_set<VarNode*>& value_sync) {
    drop_seq_records();
    // producer (step, output index) of every var produced so far
    std::unordered_map<VarNode*, std::pair<size_t, size_t>> producer;
    // (waiting node, source node) -> latest production waited for
    std::unordered_map<CompNode,
                       std::unordered_map<CompNode, std::pair<size_t, size_t>, CompNode::Hash>,
                       CompNode::Hash>
            latest;
    size_t cur_step = 0;
    for (OperatorNodeBase* opr : seq) {
        size_t k = cur_step++;
        OperatorNodeBase::InputWaitList waits;
        if (!opr->node_prop().contain(NodeProp::Flag::NO_INPUT_WAIT)) {
            // dependencies in input order, so that the waits are stable
            std::vector<std::pair<VarNode*, uint32_t>> deps(opr->node_prop().dep_map().begin(),
                                                            opr->node_prop().dep_map().end());
            std::sort(deps.begin(), deps.end(),
                      [](auto& a, auto& b) { return a.first->id() < b.first->id(); });
            for (CompNode cn : opr->output_comp_nodes()) {
                // source node -> chosen var
                std::vector<std::pair<CompNode, VarNode*>> chosen;
                for (auto& dep : deps) {
                    VarNode* v = dep.first;
                    bool persist = v->contain_flag(VarNode::Flag::PERSISTENT_DEVICE_VALUE);
                    bool cand;
                    // A persistent value is waited for only if the caller listed it in value_sync,
                    // and then whatever its dependency type or node. Other vars need a
                    // device-value or order dependency on a different node.
                    if (persist)
                        cand = value_sync.count(v) > 0;
                    else
                        cand = (dep.second & (static_cast<uint32_t>(DT::DEV_VALUE) |
                                              static_cast<uint32_t>(DT::COMP_ORDER))) &&
                               v->comp_node() != cn;
                    if (!cand)
                        continue;
                    auto prod = producer.find(v);
                    if (prod == producer.end())
                        continue;  // produced outside this sequence
                    auto& last = latest[cn];
                    auto it = last.find(v->comp_node());
                    // Productions compare by step, then by output index. If this node has already
                    // waited for (5, 0) from that source, a var made at (3, 1) needs no wait, but
                    // one made at (5, 1) does.
                    if (it != last.end() && prod->second <= it->second)
                        continue;
                    // Updated at once, so the rest of this operator's dependencies are measured
                    // against it. Vars made at steps 2 and 4 on one source end in a single wait
                    // for step 4, in whichever order they come.
                    last[v->comp_node()] = prod->second;
                    auto c = std::find_if(chosen.begin(), chosen.end(),
                                          [&](auto& p) { return p.first == v->comp_node(); });
                    if (c == chosen.end())
                        chosen.emplace_back(v->comp_node(), v);
                    else
                        c->second = v;
                }
                if (chosen.empty())
                    continue;
                InputWaitEntry entry{cn, {}};
                for (auto& p : chosen) {
                    VarNode* v = p.second;
                    // A var has one waiter shared by all the nodes that wait for it; each of them
                    // adds one to its count.
                    auto& waiter = m_ready_event[v];
                    if (!waiter) {
                        waiter = std::make_unique<ReadyEventWaiter>();
                        waiter->set_comp_node(v->comp_node());
                        v->set_ready_event_waiter(waiter.get());
                    }
                    waiter->add_waiter_record(true, 1);
                    size_t p_step = producer[v].first;
                    auto& hist = m_wait_history[cn][v->comp_node()];
                    // Waits for two outputs of the same producer step add nothing new, so just the
                    // first is kept. Both numbers in the history therefore never decrease, which
                    // the binary search in latest_wait_step needs.
                    if (hist.empty() || hist.back().second != p_step) {
                        engine_assert_expr("seq.empty() || step_done >= seq.back().second",
                                           hist.empty() || p_step >= hist.back().second);
                        hist.emplace_back(k, p_step);
                    }
                    entry.vars.push_back(v);
                }
                waits.push_back(std::move(entry));
            }
        }
        // Set even when empty, so waits from an earlier sequence do not linger on the operator.
        opr->input_waiting_spec(std::move(waits));
        for (size_t i = 0; i < opr->output().size(); ++i)
            producer[opr->output()[i]] = {k, i};
    }
    engine_assert(cur_step == seq.size());
}

// Returns the producer step plus one, which leaves 0 to mean that no wait had happened yet. With
// the history (4, 1), (9, 6), step 3 gives 0, step 7 gives 2 and step 9 gives 7.
size_t SeqCompNodeAssigner::latest_wait_step(CompNode waiting, CompNode source,
                                             size_t step) const {
    auto i0 = m_wait_history.find(waiting);
    if (i0 == m_wait_history.end())
        return 0;
    auto i1 = i0->second.find(source);
    if (i1 == i0->second.end())
        return 0;
    auto& data = i1->second;
    // last entry whose step is not after step
    auto it = std::upper_bound(data.begin(), data.end(), step,
                               [](size_t s, const std::pair<size_t, size_t>& e) { return s < e.first; });
    if (it == data.begin())
        return 0;
    --it;
    return it->second + 1;
}

}  // namespace engine
