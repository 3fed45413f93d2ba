/*
 * Runs rewriting passes over the part of a computing graph reachable from a set of endpoint vars.
 * GraphOptimizer::apply() wraps a SubGraph in an OptState and hands it to the passes in order; a
 * pass walks the operators with iter() and records replacements in a Rewriter, whose
 * apply_inplace() moves the endpoints to the new vars. While a callback runs, OptState listens for
 * inserted operators, gives them the attributes of the operator being visited, and checks each
 * replacement as it is recorded. SubGraph and OptState point at each other, and take_graph() cuts
 * that tie at the end.
 */
#include "graph/optimizer.h"

#include <chrono>
#include <mutex>

#include "engine/log.h"
#include "graph/graph_opr_functions.h"
#include "graph/impl/computing_graph_impl.h"
#include "graph/static_infer.h"
#include "graph/var_handle.h"

namespace engine {
namespace gopt {

namespace {

using Flag = VarNode::Flag;

// Accepts null so that error messages can be put together without testing first; an operator "add"
// with id 7 reads "add(7)".
std::string opr_text(OperatorNodeBase* opr) {
    if (!opr)
        return "NULL";
    return ssprintf("%s(%zu)", opr->cname(), opr->id());
}

// Carries the operator with an error as a plain, non-owning pointer, so it may be followed only
// while the graph is alive.
class OprErrorInfo final : public EngineError::ExtraInfo {
public:
    explicit OprErrorInfo(OperatorNodeBase* opr) : m_opr(opr) {}
    OperatorNodeBase* opr() const { return m_opr; }

private:
    OperatorNodeBase* m_opr;
};

}  // namespace

/* ---------------- SubGraph ---------------- */

SubGraph::SubGraph(const VarNodeArray& endpoint_vars) {
    // The first endpoint supplies the graph that the others are compared with, hence at least one
    // is required.
    engine_assert_expr("!endpoint_vars.empty()", !endpoint_vars.empty(),
                       "endpoints can not be empty");
    m_comp_graph = endpoint_vars[0]->owner_graph();
    for (VarNode* i : endpoint_vars) {
        // The vector keeps the caller's order and duplicates, which apply_inplace() depends on,
        // while the sets collapse them: two outputs of one operator give two vars but one operator
        // to start from.
        m_endpoint_vars.push_back(i);
        m_endpoint_vars_set.insert(i);
        m_endpoint_oprs.insert(i->owner_opr());
        engine_assert_expr("m_comp_graph == i.node()->owner_graph()",
                           m_comp_graph == i->owner_graph(),
                           "endpoints belong to different computing graphs");
    }
}

void SubGraph::iter(const Callback& cb, const ExtraDep* extra_dep) const {
    Callback wrapped = cb;
    // With an owner state, each visit goes through call_with_opr(), so operators created in the
    // callback inherit from the one visited. Capturing cb by reference is fine because the
    // traversal ends before this method returns.
    if (m_owner_opt_state) {
        OptState* state = m_owner_opt_state;
        wrapped = [state, &cb](OperatorNodeBase* opr) { state->call_with_opr(opr, cb); };
    }
    OprDepTraversal trav(extra_dep, wrapped);
    for (OperatorNodeBase* opr : m_endpoint_oprs)
        trav.add(opr);
}

// Counts the operators reading each var's device value, plus one for each time it is listed as an
// endpoint. A var read by two operators and listed once gives 3. An operator using the same var
// twice counts once, as dep_map holds a single entry per var.
std::unordered_map<VarNode*, size_t> SubGraph::count_var_receivers() const {
    std::unordered_map<VarNode*, size_t> cnt;
    auto on_opr = [&](OperatorNodeBase* opr) {
        for (auto& kv : opr->node_prop().dep_map()) {
            if (NodeProp::is_device_value_dep(kv.second))
                ++cnt[kv.first];
        }
        for (VarNode* o : opr->output()) {
            if (o->contain_flag(Flag::VOLATILE_CONTENT))
                continue;
            // Unread outputs get an entry with 0. The assertion relies on the traversal visiting
            // producers before consumers and no operator twice; otherwise the entry would already
            // exist.
            bool fresh = cnt.emplace(o, 0).second;
            engine_assert_expr("ins.second", fresh);
        }
    };
    // plain traversal: counting inserts nothing, so no run bookkeeping
    OprDepTraversal trav(nullptr, on_opr);
    for (OperatorNodeBase* opr : m_endpoint_oprs)
        trav.add(opr);
    for (VarNode* i : m_endpoint_vars) {
        auto it = cnt.find(i);
        if (it == cnt.end()) {
            // Only volatile outputs are left out above, so a missing endpoint must be one of them.
            engine_assert(i->contain_flag(VarNode::Flag::VOLATILE_CONTENT));
            cnt[i] = 1;
        } else {
            ++it->second;
        }
    }
    return cnt;
}

/* ---------------- SubGraph::Rewriter ---------------- */

SubGraph::Rewriter::Entry SubGraph::Rewriter::get_var(VarNode* var) {
    // Follows the replacements of a var to the last one. In the returned pair, first is true if
    // only automatic replacements from rewrite_opr() were passed and false once a replace_var()
    // step was involved; a var with no mapping returns itself with true.
    auto it = m_varmap.find(var);
    if (it == m_varmap.end())
        return {true, var};
    engine_assert_expr("it->second.second != var", it->second.second != var,
                       "loop detected in m_varmap");
    auto it_next = m_varmap.find(it->second.second);
    if (it_next == m_varmap.end())
        return it->second;
    engine_assert_expr("it_next->second.second != it->second.second",
                       it_next->second.second != it->second.second, "loop detected in m_varmap");
    // For a -> b -> c -> d, the recursion resolves c to d, then b and a are both redirected to d,
    // so later lookups take one step. Nothing is inserted on the way, so the iterators stay valid.
    Entry next = get_var(it_next->second.second);
    // compress the chain: both steps now point at the final var
    it_next->second = {next.first && it_next->second.first, next.second};
    it->second = {it_next->second.first && it->second.first, next.second};
    return it->second;
}

void SubGraph::Rewriter::replace_var(VarNode* src, VarNode* dst, const char* msg) {
    if (src == dst)
        return;
    // Mapping src to something that already leads back to it would close a loop. The lookup also
    // compresses dst's chain, so dst no longer passes through src if src had a mapping of its own.
    if (get_var(dst).second == src)
        engine_throw("dst %s maps back to src %s in SubGraph::Rewriter::replace_var",
                     dst->cname(), src->cname());
    auto ins = m_varmap.insert({src, {false, dst}});
    if (!ins.second) {
        Entry old_rep = ins.first->second;
        // An automatic mapping may be overruled by an explicit one, but an explicit one is final:
        // after replacing x by y, asking for y again is accepted and asking for z fails.
        engine_assert_expr("old_rep.first || old_rep.second == dst",
                           old_rep.first || old_rep.second == dst, "can not replace a var twice");
        ins.first->second = {false, dst};
    }
    if (OptState* state = m_owner->m_owner_opt_state)
        state->record_var_replacement(src, dst, msg);
}

void SubGraph::Rewriter::rewrite_opr(OperatorNodeBase* opr) {
    m_opr_new_inp.clear();
    bool changed = false;
    // Inputs must have been handled before this call, as they are when operators are visited in
    // iter() order. If none was replaced, the operator stays and no copy is made.
    for (VarNode* i : opr->input()) {
        VarNode* n = get_var(i).second;
        changed |= n != i;
        m_opr_new_inp.push_back(n);
    }
    if (!changed)
        return;
    OperatorNodeBase* copy = shallow_copy_opr(*opr, m_opr_new_inp, opr->config());
    const VarNodeArray& out0 = opr->output();
    const VarNodeArray& out1 = copy->output();
    // The copy may have a different number of outputs, but the surplus on either side must be
    // volatile. With 2 outputs against 3, the first two are paired and the third has to be
    // something like a workspace.
    size_t common = std::min(out0.size(), out1.size());
    auto bad_copy = [&]() {
        return ssprintf("bad opr copy: src=%s{%s} dst=%s{%s}", opr->cname(),
                        opr->dyn_typeinfo()->name, copy->cname(), copy->dyn_typeinfo()->name);
    };
    for (size_t i = 0; i < common; ++i) {
        bool v0 = out0[i]->contain_flag(Flag::VOLATILE_CONTENT);
        bool v1 = out1[i]->contain_flag(Flag::VOLATILE_CONTENT);
        engine_assert_expr("v0 == v1", v0 == v1, "%s", bad_copy().c_str());
        auto ins = m_varmap.insert({out0[i], {true, out1[i]}});
        // An output already replaced through replace_var() must not be remapped to the copy, as
        // this would undo the pass's decision.
        engine_assert_expr("ins.second || ins.first->second.first",
                           ins.second || ins.first->second.first, "opr output already replaced");
        ins.first->second = {true, out1[i]};
        if (OptState* state = m_owner->m_owner_opt_state)
            state->record_var_replacement(out0[i], out1[i], nullptr);
    }
    for (size_t i = common; i < out0.size(); ++i)
        engine_assert_expr("out0[i]->contain_flag(VarNode::Flag::VOLATILE_CONTENT)",
                           out0[i]->contain_flag(Flag::VOLATILE_CONTENT), "%s", bad_copy().c_str());
    for (size_t i = common; i < out1.size(); ++i)
        engine_assert_expr("out1[i]->contain_flag(VarNode::Flag::VOLATILE_CONTENT)",
                           out1[i]->contain_flag(Flag::VOLATILE_CONTENT), "%s", bad_copy().c_str());
}

// Moves the endpoints to their final vars, keeping number and order, and rebuilds both sets. Until
// this is called, the SubGraph still starts from the old operators.
void SubGraph::Rewriter::apply_inplace() {
    m_owner->m_endpoint_oprs.clear();
    m_owner->m_endpoint_vars_set.clear();
    for (VarNode*& var : m_owner->m_endpoint_vars) {
        var = get_var(var).second;
        m_owner->m_endpoint_oprs.insert(var->owner_opr());
        m_owner->m_endpoint_vars_set.insert(var);
    }
}

/* ---------------- OptState ---------------- */

OptState::OptState(const GraphOptimizer* owner, SubGraph graph)
        : m_owner_optimizer(owner), m_graph(std::move(graph)) {
    // A SubGraph can belong to one OptState at a time, since iter() reports to whichever one it
    // points at.
    engine_assert(!m_graph.m_owner_opt_state);
    m_graph.m_owner_opt_state = this;
    // Other graph classes have no such optimizer; the stream steps below test the pointer before
    // using it.
    if (auto* impl = dynamic_cast<ComputingGraphImpl*>(m_graph.comp_graph()))
        m_comp_node_opt = &impl->seq_comp_node_optimizer();
    // The receiver captures this, so the object has to stay in place while the handle is held.
    m_opr_insert_handler = m_graph.comp_graph()->event().register_receiver<OprInsertedEvent>(
            [this](const OprInsertedEvent& ev) { on_opr_inserted(ev); });
}

OptState::~OptState() = default;

// Ends the state's work on the graph. The back pointer must be cleared before the move, or iter()
// on the returned SubGraph would call into an OptState that is about to be destroyed.
SubGraph OptState::take_graph() {
    m_opr_insert_handler = GraphEvents::Handle();
    m_graph.m_owner_opt_state = nullptr;
    return std::move(m_graph);
}

void OptState::call_with_opr(OperatorNodeBase* opr, const SubGraph::Callback& cb) {
    m_opr_property_flags = PROP_ALL;
    // The root source is taken, not the visited operator, so copies made over several passes still
    // trace back to the first operator.
    m_cur_iter_src_opr = opr->source_opr();
    m_cur_iter_priority = opr->node_prop().priority();
    m_cur_iter_stream_prop = {0, 0};
    if (m_comp_node_opt && !opr->output().empty()) {
        auto mark = m_comp_node_opt->get_stream_mark(opr->output(0));
        m_cur_iter_stream_prop = {mark.stream, static_cast<int32_t>(mark.prop_type)};
    }
    // Entries must not leak from one visit to the next, because attributes recorded for another
    // source would then be checked against the wrong operator.
    engine_assert_expr("state->m_oprs_inserted.empty()", m_oprs_inserted.empty());
    // Done in a destructor so that it also happens when the callback throws.
    struct Reset {
        OptState* s;
        ~Reset() {
            s->m_opr_property_flags = 0;
            s->m_cur_iter_src_opr = nullptr;
            s->m_oprs_inserted.clear();
        }
    } reset{this};
    cb(opr);
}

void OptState::on_opr_inserted(const OprInsertedEvent& ev) {
    OperatorNodeBase* opr = ev.opr;
    if ((m_opr_property_flags & PROP_SOURCE_OPR) && !m_cur_iter_src_opr)
        engine_assert_expr("m_cur_iter_src_opr", false, "opr %s{%s} created outside from SubGraph::iter",
                           opr->cname(), opr->dyn_typeinfo()->name);
    // A deduplicated insertion returned an existing operator, whose attributes belong to its own
    // origin and must not be overwritten.
    if (ev.is_dedup)
        return;
    // The mask starts at 0 and notes which attributes were really assigned here;
    // record_var_replacement() checks only those.
    auto ins = m_oprs_inserted.insert({opr, 0});
    engine_assert_expr("ins.second", ins.second);
    if ((m_opr_property_flags & PROP_SOURCE_OPR) && !opr->node_prop().src_opr()) {
        // An operator that is itself the source gets no link, as set_src_opr() rejects
        // self-reference.
        if (m_cur_iter_src_opr != opr) {
            opr->node_prop().set_src_opr(opr, m_cur_iter_src_opr);
            ins.first->second |= PROP_SOURCE_OPR;
        }
    }
    if (m_opr_property_flags & PROP_PRIORITY) {
        opr->node_prop().priority(m_cur_iter_priority);
        // If the operator forces its own priority, the copied value is gone and the flag stays
        // unset, so the later comparison does not report an expected difference.
        if (!opr->update_priority())
            ins.first->second |= PROP_PRIORITY;
    }
    if (m_cur_iter_stream_prop.second && m_comp_node_opt) {
        auto type = static_cast<SeqCompNodeAssigner::StreamPropType>(m_cur_iter_stream_prop.second);
        for (VarNode* o : opr->output())
            m_comp_node_opt->register_stream_var(o, m_cur_iter_stream_prop.first, type);
    }
}

void OptState::record_var_replacement(VarNode* src, VarNode* dst, const char* msg) {
    // Volatile outputs may only be swapped for volatile outputs of the same operator type. They
    // are neither compared further nor counted, and no pass may give a message for them.
    if (src->contain_flag(Flag::VOLATILE_CONTENT)) {
        engine_assert_expr(
                "dst->contain_flag(VarNode::Flag::VOLATILE_CONTENT) && "
                "src->owner_opr()->dyn_typeinfo() == dst->owner_opr()->dyn_typeinfo()",
                dst->contain_flag(Flag::VOLATILE_CONTENT) &&
                        src->owner_opr()->dyn_typeinfo() == dst->owner_opr()->dyn_typeinfo());
        engine_assert(!msg);
        return;
    }
    OperatorNodeBase* src_opr = src->owner_opr();
    OperatorNodeBase* dst_opr = dst->owner_opr();
    auto it = m_oprs_inserted.find(dst_opr);
    // Only a replacement created during the current visit is tested for inherited attributes; an
    // operator that existed before may well have another source or priority.
    if (it != m_oprs_inserted.end()) {
        std::string head = "Please contact Engine group:\nsrc opr: " + opr_text(src_opr) +
                           ", dst opr: " + opr_text(dst_opr);
        if (it->second & PROP_SOURCE_OPR) {
            OperatorNodeBase* src_rt = src_opr->source_opr();
            OperatorNodeBase* dst_rt = dst_opr->source_opr();
            engine_assert_expr("dst_rt == src_rt", dst_rt == src_rt,
                               "%s\nsrc source_opr: %s, dst source_opr: %s\n", head.c_str(),
                               opr_text(src_rt).c_str(), opr_text(dst_rt).c_str());
        }
        if (it->second & PROP_PRIORITY) {
            int32_t sp = src_opr->node_prop().priority();
            int32_t dp = dst_opr->node_prop().priority();
            engine_assert_expr("src_attr.priority == dst_attr.priority", sp == dp,
                               "%s\nsrc priority: %d, dst priority %d\n", head.c_str(), sp, dp);
        }
    }

    // Mismatches are collected so that one error names them together, for example "{dtype,shape}".
    std::string mismatch;
    auto add = [&](const char* what) {
        if (!mismatch.empty())
            mismatch += ",";
        mismatch += what;
    };
    if (m_var_replace_checks & CHECK_INFER_TYPE) {
        auto& mgr = src->owner_graph()->static_infer_manager();
        auto ts = mgr.get_infer_type(src);
        auto td = mgr.get_infer_type(dst);
        using static_infer::is_static_infer_type;
        // Shapes must agree on being statically inferable or not. Values are looser: a replacement
        // may gain a static value, such as a folded constant, but may not lose one.
        if (is_static_infer_type(ts.shape) != is_static_infer_type(td.shape) ||
            (is_static_infer_type(ts.value) && !is_static_infer_type(td.value)))
            add("infer-type");
    }
    if ((m_var_replace_checks & CHECK_DTYPE) && src->dtype() != dst->dtype())
        add("dtype");
    if ((m_var_replace_checks & CHECK_SHAPE) && !src->shape().eq_shape(dst->shape()))
        add("shape");
    if (!mismatch.empty()) {
        EngineError err(ssprintf("{%s} mismatch for replace_var: %s", mismatch.c_str(),
                                 dump_var_info(VarNodeArray{src, dst}).c_str()));
        // Tied to the replaced operator, so that opr_of_error() can point to the original and not
        // to the pass's product.
        attach_opr_to_error(src_opr, err);
        throw_engine_error(err);
    }

    // Keeps a name that was set on the old var visible after the rewrite, without overwriting one
    // the new var already has.
    if (src->has_name_set() && !dst->has_name_set())
        dst->name(src->name().valid() ? src->name().val() : src_opr->name());
    if (msg && m_owner_optimizer && m_owner_optimizer->verbosity()) {
        m_log_text += ssprintf("\n %zu: %s => %s (%s)", m_nr_replaced, src_opr->cname(),
                               dst_opr->cname(), msg);
    }
    ++m_nr_replaced;
}

/* ---------------- GraphOptimizer ---------------- */

GraphOptimizer& GraphOptimizer::add_pass(std::unique_ptr<GraphPass> pass) {
    // A pass belongs to one optimizer only, which takes ownership of it; returning *this allows
    // calls to be chained.
    engine_assert(!pass->m_owner_optimizer);
    pass->m_owner_optimizer = this;
    m_passes.push_back(std::move(pass));
    return *this;
}

SubGraph GraphOptimizer::apply(SubGraph graph) const {
    auto start = std::chrono::steady_clock::now();
    engine_assert_expr("!m_graph.m_owner_opt_state", !graph.owner_opt_state());
    ComputingGraph* cg = graph.comp_graph();
    OptState state(this, std::move(graph));
    auto& opt = cg->options();
    int16_t orig_level = opt.rewrite_level;
    // Puts the graph's option back even if a pass throws, since the options object outlives this
    // call.
    struct Restore {
        int16_t& dest;
        int16_t value;
        ~Restore() { dest = value; }
    } restore{opt.rewrite_level, orig_level};

    size_t total = 0;
    for (auto& pass : m_passes) {
        // Checks and rewrite level are set afresh for each pass, so a pass that relaxes them does
        // not affect the next one.
        state.set_var_replace_checks(OptState::CHECK_ALL);
        opt.rewrite_level = 1;
        pass->apply(state);
        if (m_verbosity > 1) {
            if (state.m_log_text.empty())
                state.m_log_text = " no var replacement logged";
            engine_log_info("%s%s", ssprintf("apply optimization pass %s:", pass->name()).c_str(),
                            state.m_log_text.c_str());
            state.m_log_text.clear();
        }
        total += state.m_nr_replaced;
        // Restarting at 0 also restarts the numbering of the replacement log for the next pass.
        state.m_nr_replaced = 0;
    }
    opt.rewrite_level = orig_level;
    if (m_verbosity > 0) {
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              start)
                            .count();
        engine_log_debug("graph optimization: applied %zu passes, total %zu var(s) replaced; "
                         "time=%.2fms",
                         m_passes.size(), total, ms);
    }
    return state.take_graph();
}

const GraphOptimizer& GraphOptimizer::apply_inplace(VarNodeArray& vars) const {
    // Without passes nothing is built, so an empty array is accepted here; with at least one pass,
    // SubGraph's constructor rejects it.
    if (m_passes.empty())
        return *this;
    SubGraph result = apply(SubGraph(vars));
    const VarNodeArray& out = result.endpoint_vars();
    // Results are matched to vars by position, so a pass must keep the number and order of
    // endpoints.
    engine_assert(out.size() == vars.size());
    for (size_t i = 0; i < vars.size(); ++i)
        vars[i] = out[i];
    return *this;
}

/* ---------------- helpers ---------------- */

void attach_opr_to_error(OperatorNodeBase* opr, EngineError& exc) {
    // An error holds one piece of extra info, so attaching a second would lose the first.
    engine_assert_expr("opr && !exc.extra_info()", opr && !exc.extra_info());
    exc.set_extra_info(std::make_shared<OprErrorInfo>(opr));
}

OperatorNodeBase* opr_of_error(const EngineError& exc) {
    // The cast yields null both for an error without extra info and for one carrying another kind,
    // so callers must expect null.
    auto* info = dynamic_cast<const OprErrorInfo*>(exc.extra_info().get());
    return info ? info->opr() : nullptr;
}

bool has_inplace_basic_arith_opt(const OperatorNodeBase& opr) {
    // The graph's insertion turns an element-wise result with a constant
    // value into an immutable tensor, so a copy of such an operator may be
    // another operator than the one copied.
    const TypeInfo* elemwise = graph_opr_functions().elemwise_type;
    // An operator without outputs has nothing to look up and is ruled out before output(0) is
    // read.
    if (!elemwise || opr.dyn_typeinfo() != elemwise || opr.output().empty())
        return false;
    if (!opr.owner_graph()->options().rewrite_level)
        return false;
    auto& mgr = opr.owner_graph()->static_infer_manager();
    VarNode* out = opr.output(0);
    if (out->contain_flag(Flag::VOLATILE_CONTENT))
        return false;
    // Only a value known as CONST counts; one that is merely inferable at run time does not.
    return mgr.get_infer_type(out).value == static_infer::InferType::CONST;
}

VarNode* scalar_like(VarNode* var, int64_t value) {
    const uint64_t zero = 0;
    // The scalar takes its dtype from var, and assign_int() then converts the number to it, so the
    // result matches var in dtype, graph and comp node but not in shape.
    DTypeScalar s(var->dtype(), &zero);
    s.assign_int(value);
    return VarHandle::make_scalar(s, *var->owner_graph(), var->comp_node()).node();
}

OperatorNodeBase* shallow_copy_opr(OperatorNodeBase& opr, const VarNodeArray& inputs,
                                   const OprPlacementConfig& config) {
    // Copying goes through a function table, so this code does not depend on concrete operator
    // types. With no function installed it throws instead of returning null, and rewrite_opr()
    // uses the result without a test.
    auto fn = graph_opr_functions().shallow_copy;
    if (!fn)
        engine_throw("operator shallow copy is not built in this system: %s{%s}", opr.cname(),
                     opr.dyn_typeinfo()->name);
    return fn(opr, inputs, config);
}

}  // namespace gopt
}  // namespace engine
