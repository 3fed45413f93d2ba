/*
 * Builds and runs the backward pass of a Loop. LoopGrad::make copies the forward body into a new
 * sub-graph, replacing per-iteration values with replays from the forward loop's MutableStateSaver
 * and the forward counter with one that counts down. The per-iteration output gradients are
 * gathered in a GradProxy, the single target that LoopGrad::grad_output differentiates. At run
 * time LoopGrad depends on state the forward loop left behind, its counter value and saved
 * variables, so each backward run must follow exactly one forward run. AssignorGrad combines the
 * gradient of an assigned value with what is held in a shared AccumState.
 */
#include "opr/loop_grad.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "graph/var_handle.h"
#include "opr/loop_serialization.h"

namespace engine {
namespace opr {

using static_infer::DepType;
using static_infer::SourceType;
using Flag = VarNode::Flag;

namespace {
// Tested against the raw flags() of the forward loop and cast to NodeProp::Flag in
// LoopGrad::build_node_prop, so the value has to stay in step with that enum.
constexpr uint32_t kImpureFlag = 0x04;
}  // namespace

/* ---------------- GradProxy ---------------- */

GradProxy::GradProxy(const Pairs& pairs, ComputingGraph& graph, CompNode cn)
        : SingleCNOperatorNodeBase(&graph, OprPlacementConfig().comp_node(cn), "grad_proxy"),
          m_pairs(pairs) {
    // Only the first member of each pair becomes a graph input. The second, the gradient, is kept
    // in m_pairs and is not a dependency of this node.
    VarNodeArray inp;
    for (auto& p : pairs)
        inp.push_back(p.first);
    add_input(inp);
    VarNode* out = opr_add_output(*this, {});
    out->dtype(dnn::dtype::Float32());
    uint32_t f = Flag::VOLATILE_CONTENT | Flag::ALLOW_EMPTY_SHAPE;
    out->modify_flag(f, out->flag() | f);
    // The key is the node's own address, so two proxies over the same inputs but with different
    // gradients are not merged.
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(this));
}

void GradProxy::init_output_static_infer_desc() {
    owner_graph()->static_infer_manager().register_shape_infer(
            output(0), static_infer::ShapeInferDesc::make_const({}));
}

/* ---------------- LoopGradDesc ---------------- */

VarNode* LoopGradDesc::add_input(VarNode* var, bool has_assign) {
    // Backward inputs cannot be assigned between iterations; a forward input that is assigned gets
    // its values from the state saver instead.
    engine_assert(!has_assign);
    VarNode* v = make_input_maker(var, true, false);
    // make_input_maker may hand back a var owned by another kind of opr. Only real InputMakers are
    // recorded, and the LoopGrad constructor turns their original vars into its inputs.
    if (v->owner_opr()->same_type<InputMaker>())
        m_input_makers.push_back(&v->owner_opr()->cast_final_safe<InputMaker>());
    return v;
}

// The backward loop's state is wired up by LoopGrad::make, so a call to this override is an error
// and fails at once.
Loop::Desc& LoopGradDesc::assign(VarNode*, VarNode*) {
    engine_assert_expr("0", false);
    return *this;
}

// Rejects outside callers. LoopGrad::make sets the condition by naming
// LoopDescImpl::set_loop_condition explicitly, which bypasses this override.
void LoopGradDesc::set_loop_condition(VarNode*) {
    engine_assert_expr("0", false);
}

// Has to run after the forward loop, whose final counter value is the index of its last iteration.
// If that value is 4, the total is 5 and the backward counter starts at 4; a value of -1 would
// give a total of 0 and fail the assert.
void LoopGradDesc::reset_counter() {
    m_counter_tot = int64_t(m_fwd_counter->value()) + 1;
    engine_assert(m_counter_tot);
    m_counter_up->reset();
    counter_provider()->set_value(static_cast<int32_t>(m_counter_tot - 1));
}

// Both counters move together: with a total of 5, the main one goes 4, 3, 2 while m_counter_up
// advances from its reset value.
void LoopGradDesc::advance_counter() {
    m_counter_up->advance();
    counter_provider()->advance();
}

// Relies on the order of out_spec: the loop condition comes first, then the used output specs.
// Updates for the accumulation buffers are appended behind them, so the positions of the existing
// entries do not change.
void LoopGradDesc::extend_compiled_output_spec(ComputingGraph::OutputSpec& out_spec) {
    size_t idx = 0, nr_out_spec = out_spec.size();
    engine_assert_expr(
            "out_spec[idx ++].first.node() == loop_cond_manager().subgraph_outspec_item().first.node()",
            out_spec.at(idx++).first == cond_manager().subgraph_outspec_item().first);
    for (auto& spec : output_specs()) {
        if (!spec->used)
            continue;
        engine_assert_expr("spec.first.node() == i.var_sub()",
                           idx < nr_out_spec && out_spec[idx].first == spec->m_var);
        ++idx;
        // no gradient-output recorder kind exists in this system
        engine_assert_expr("T::typeinfo() == dyn_typeinfo()", false);
    }
    engine_assert_expr("idx == nr_out_spec", idx == nr_out_spec);
    // The AssignorGrad oprs are found by walking back from the requested outputs, so one that no
    // output depends on adds no buffer update.
    std::vector<AssignorGrad*> found;
    OprDepTraversal trav(nullptr, [&](OperatorNodeBase* opr) {
        if (opr->same_type<AssignorGrad>())
            found.push_back(&opr->cast_final_safe<AssignorGrad>());
    });
    for (size_t i = 0; i < nr_out_spec; ++i)
        trav.add(out_spec[i].first);
    for (AssignorGrad* ag : found) {
        // set_assignee_grads must have been called by now, otherwise the list of buffers is not
        // known yet.
        engine_assert_expr("m_assignee_grads_buf_init", ag->assignee_grads_buf_init());
        // The update is given the AssignorGrad's own AccumState, the same object its
        // scn_do_execute reads the accumulated tensor from.
        for (VarNode* buf : ag->assignee_grad_bufs())
            out_spec.push_back({DevTensorUpdate::make(buf, buf, nullptr, ag->accum_state()), {}});
    }
    // the standard passes are not built here (the list fails at its first
    // pass), so at the owner's level 2 or more they would fail every
    // gradient compile; the items stay as listed, which computes the same
}

/* ---------------- LoopGrad ---------------- */

LoopGrad::LoopGrad(Loop* fwd, std::unique_ptr<LoopGradDesc> desc,
                   const OprPlacementConfig& config)
        : LoopBase(fwd->owner_graph(), config, "loop_grad", nullptr), m_fwd_loop_opr(fwd) {
    m_desc = std::move(desc);
    m_desc->set_owner_loop(this);
    // One slot per forward input, so grad_output can index the slots with the forward input's
    // position.
    m_grad_slots.resize(fwd->input().size());
    auto& gd = grad_desc();
    // The forward counter must stay input 0: shallow_copy finds the forward loop through it,
    // build_node_prop asserts it, and index 0 in m_outgrad_input_idx means no gradient. Seeding
    // the set with it keeps it from being added a second time by its own InputMaker.
    VarNodeArray inputs{fwd->counter_output()};
    std::unordered_set<VarNode*> seen{fwd->counter_output()};
    for (InputMaker* im : gd.input_makers())
        if (seen.insert(im->orig_var()).second)
            inputs.push_back(im->orig_var());
    add_input(inputs);
    // Outputs match the forward inputs one to one and in the same order, which shape inference and
    // grad_output depend on.
    for (VarNode* i : fwd->input()) {
        VarNode* o = add_output(std::string(i->cname()));
        o->dtype(i->dtype());
        // An output nobody reads may be left without storage, hence the dev_tensor_valid() check
        // in scn_do_execute.
        o->modify_flag(static_cast<uint32_t>(Flag::NO_ALLOC_IF_UNUSED),
                       o->flag() | Flag::NO_ALLOC_IF_UNUSED);
    }
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(fwd));
    Loop* f = fwd;
    LoopGrad* self = this;
    // The count is known only once the forward loop has run. The assert checks that the forward
    // loop is exactly one run ahead, so that its counter value belongs to the run being
    // differentiated.
    m_static_loop_count = [f, self]() -> size_t {
        engine_assert_expr("m_nr_scn_do_execute_run + 1 == m_fwd_loop_opr->m_nr_scn_do_execute_run",
                           self->m_nr_scn_do_execute_run + 1 == f->m_nr_scn_do_execute_run);
        return static_cast<size_t>(f->desc().counter_provider()->value()) + 1;
    };
}

// Expects one entry in g for each distinct forward output spec, in order of first appearance, with
// null where no gradient flows in. At least one entry must be non-null. The raw pointer d stays
// valid after desc is moved, because the LoopGrad then owns the same object.
LoopGrad* LoopGrad::make(Loop* f, const VarNodeArray& g, const OprPlacementConfig& config) {
    std::unique_ptr<LoopGradDesc> desc(new LoopGradDesc);
    LoopGradDesc* d = desc.get();
    d->m_fwd_saver = f->state_saver();
    d->m_fwd_counter = f->desc().counter_provider();
    ComputingGraph* grad_sub = d->sub_graph();
    // Lets code working in the backward graph translate a forward body var to its copy. The lambda
    // reads m_var_fwd2grad at call time, so it may be registered before the map is filled, but
    // lookups made before then throw.
    InterGraphVarTransformer::register_to(grad_sub, f->desc().sub_graph(), [d](VarNode* v) {
        auto it = d->m_var_fwd2grad.find(v);
        if (it == d->m_var_fwd2grad.end())
            engine_throw("loop grad: var %s in fwd graph not used by grad opr",
                         dump_var_info(v).c_str());
        return it->second;
    });

    d->m_counter_up = CounterProvider::make(
            *grad_sub, OprPlacementConfig("counter_up").comp_node(f->comp_node()));
    d->m_counter_up_var = d->m_counter_up->output(0);
    d->add_input(f->counter_output(), false);
    d->counter_provider()->set_delta(-1);
    VarNode* counter = d->get_counter_var();

    auto& fwd_desc = static_cast<LoopFwdDesc&>(f->desc());
    // A spec can occur several times in output_calls(). Calls A, B, A reduce to A, B, so g must
    // then hold two entries.
    std::vector<LoopOutputSpec*> distinct;
    for (LoopOutputSpec* s : fwd_desc.output_calls())
        if (std::find(distinct.begin(), distinct.end(), s) == distinct.end())
            distinct.push_back(s);
    engine_assert_expr("idx == outgrad_owner.size()", distinct.size() == g.size());
    VarNodeArray dest_vars;
    GradProxy::Pairs pairs;
    for (size_t i = 0; i < distinct.size(); ++i) {
        if (!g[i])
            continue;
        VarNode* gi = d->add_input(g[i], false);
        OutputRecorder& rec = *distinct[i]->recorder;
        // The recorder kind decides how the gradient of the whole output is split over iterations.
        // It gets both counters, one running down and one running up.
        VarNode* gv = rec.per_iteration_grad(counter, d->m_counter_up_var, gi);
        gv->name(ssprintf("outgrad:%s[%zd]", rec.kind_name().c_str(), static_cast<ssize_t>(i)));
        dest_vars.push_back(distinct[i]->m_var);
        pairs.emplace_back(distinct[i]->m_var, gv);
    }
    engine_assert_expr("m_var_fwd2grad.empty() && !dest_vars.empty()",
                       d->m_var_fwd2grad.empty() && !dest_vars.empty());

    // the forward body again, in the backward graph
    std::vector<InputMaker*> fwd_makers;
    // An assignor var is not an input of its InputMaker, so the traversal would miss it. It is
    // queued here and walked once the current add() has returned.
    std::vector<VarNode*> pending;
    std::vector<OperatorNodeBase*> order;
    OprDepTraversal trav(nullptr, [&](OperatorNodeBase* opr) {
        // The copy loop below looks up each input with map.at, so an opr has to be listed after
        // the oprs that produce its inputs.
        order.push_back(opr);
        if (opr->same_type<InputMaker>()) {
            auto* im = &opr->cast_final_safe<InputMaker>();
            fwd_makers.push_back(im);
            if (im->param().has_assign && im->assignor_var())
                pending.push_back(im->assignor_var());
        }
    });
    for (VarNode* v : dest_vars) {
        trav.add(v);
        while (!pending.empty()) {
            VarNode* p = pending.back();
            pending.pop_back();
            trav.add(p);
        }
    }
    auto& map = d->m_var_fwd2grad;
    MutableStateSaver* saver = d->m_fwd_saver;
    for (OperatorNodeBase* opr : order) {
        // Such an opr writes to its own input, and a copy in the backward body would apply that
        // write again.
        if (opr->node_prop().contain(NodeProp::Flag::FORCE_UPDATE_INPUT_VAR))
            engine_throw("FORCE_UPDATE_INPUT_VAR node in subgraph of loop currently "
                         "unsupported: %s{%s}",
                         opr->cname(), opr->dyn_typeinfo()->name);
        bool output_recorded = false;
        // Values the saver recorded are replayed rather than recomputed, since they may differ
        // between iterations.
        for (VarNode* o : opr->output())
            if (saver && saver->knows(o)) {
                map[o] = saver->replay(o, *d);
                output_recorded = true;
            }
        if (opr->same_type<InputMaker>()) {
            auto& im = opr->cast_final_safe<InputMaker>();
            engine_assert_expr("im.output().size() == 1", im.output().size() == 1);
            // An assigned input changes from one iteration to the next, so it must have been
            // recorded. An unassigned one is the same throughout and can be fed again from outside
            // the loop.
            engine_assert_expr("output_recorded == im.param().has_assign",
                               output_recorded == im.param().has_assign);
            if (!im.param().has_assign)
                map[im.output(0)] = d->add_input(im.orig_var(), false);
            continue;
        }
        if (opr->same_type<CounterProvider>()) {
            engine_assert_expr("opr->output().size() == 1", opr->output().size() == 1);
            // Body code that uses the iteration index sees the descending counter, and so computes
            // with the index of the forward iteration being undone.
            map[opr->output(0)] = counter;
            continue;
        }
        if (output_recorded)
            continue;
        VarNodeArray mi;
        for (VarNode* i : opr->input())
            mi.push_back(map.at(i));
        OperatorNodeBase* n = shallow_copy_body_opr(*opr, mi, opr->config(), *grad_sub);
        engine_assert_expr("new_opr->output().size() == opr->output().size()",
                           n->output().size() == opr->output().size());
        for (size_t i = 0; i < n->output().size(); ++i)
            map[opr->output(i)] = n->output(i);
    }
    // Sorting by id makes the order of assign records and of the m_input_map lists independent of
    // the traversal. grad_output takes the front of such a list, the maker with the lowest id.
    std::sort(fwd_makers.begin(), fwd_makers.end(),
              [](InputMaker* a, InputMaker* b) { return a->id() < b->id(); });
    for (InputMaker* im : fwd_makers) {
        VarNode* bv = map.at(im->output(0));
        d->m_input_map[im->orig_var()].push_back(bv);
        if (im->param().has_assign && im->assignor_var()) {
            d->m_assign_records.push_back(std::make_unique<LoopGradDesc::AssignRecord>(
                    LoopGradDesc::AssignRecord{im->orig_var(), bv, map.at(im->assignor_var())}));
            // The raw pointer survives growth of m_assign_records, since each record is its own
            // heap object held by a unique_ptr.
            d->m_assign_map[bv] = d->m_assign_records.back().get();
        }
    }
    for (auto& kv : map)
        engine_assert_expr("i.second->owner_graph() == m_grad_desc->sub_graph()",
                           kv.second->owner_graph() == grad_sub);
    // Until here the pairs name forward vars. They must be switched to the copies before GradProxy
    // is built, because it takes them as inputs inside the backward graph.
    for (auto& p : pairs)
        p.first = map.at(p.first);
    d->m_grad_proxy = &grad_sub->insert_opr(std::make_unique<GradProxy>(pairs, *grad_sub,
                                                                        f->comp_node()))
                               ->cast_final_safe<GradProxy>();
    d->m_grad_proxy_var = d->m_grad_proxy->output(0);
    // Records are grouped by their copied assignor, so one assignor that feeds several inputs gets
    // a single entry with several targets.
    for (auto& r : d->m_assign_records)
        d->m_assignee_map[r->grad_assignor].emplace_back(r->grad_var, r.get());

    int32_t zero = 0;
    VarHandle z = VarHandle::make_scalar(DTypeScalar(dnn::dtype::Int32(), &zero), *grad_sub,
                                         f->comp_node());
    // The condition is 0 < counter. Starting at 4 it holds for 4, 3, 2 and 1 and fails at 0, so
    // the iteration with index 0 is the last of five.
    d->m_loop_cond = (z < VarHandle(counter)).node();
    d->LoopDescImpl::set_loop_condition(d->m_loop_cond);

    auto opr = std::make_unique<LoopGrad>(f, std::move(desc), config);
    LoopGrad* ret = &f->owner_graph()->insert_opr(std::move(opr))->cast_final_safe<LoopGrad>();
    // Remembers where each output gradient sits among the inputs so that shallow_copy can rebuild
    // g. A null gradient is stored as 0, which is free for this use because input 0 is the forward
    // counter.
    ret->m_outgrad_input_idx.clear();
    for (VarNode* gi : g) {
        size_t idx = 0;
        if (gi)
            for (size_t k = 0; k < ret->input().size(); ++k)
                if (ret->input(k) == gi)
                    idx = k;
        ret->m_outgrad_input_idx.push_back(idx);
    }
    return ret;
}

VarNode* LoopGrad::grad_output(size_t i) {
    if (i < m_grad_slots.size() && m_grad_slots[i].computed)
        return m_grad_slots[i].var;
    size_t lim = std::min(m_fwd_loop_opr->input().size(), output().size());
    // The range check comes before the write to m_grad_slots below, so a bad index throws instead
    // of touching the vector.
    if (i >= lim)
        engine_throw("invalid vector at(): idx=%zu size=%zu", i, lim);
    auto& im = grad_desc().input_map();
    auto it = im.find(m_fwd_loop_opr->input(i));
    if (it != im.end() && !it->second.empty())
        return grad(grad_desc().m_grad_proxy_var, it->second.front());
    // The forward input is not used by the copied part of the body, so it has no gradient. The
    // null answer is stored as computed and later calls return it directly.
    m_grad_slots[i] = {true, nullptr};
    return nullptr;
}

OperatorNodeBase* LoopGrad::shallow_copy(const OperatorNodeBase& opr_, const VarNodeArray& inputs,
                                         const OprPlacementConfig& config) {
    auto& opr = const_cast<OperatorNodeBase&>(opr_).cast_final_safe<LoopGrad>();
    // The copy belongs to whichever forward loop owns the new input 0, not to the loop of the
    // source opr.
    Loop& fwd = inputs.at(0)->owner_opr()->cast_final_safe<Loop>();
    VarNodeArray grads;
    for (size_t idx : opr.m_outgrad_input_idx)
        grads.push_back(idx ? inputs.at(idx) : nullptr);
    LoopGrad* ret = make(&fwd, grads, config);
    // Asks again for the slots already computed on the source, so the copy reaches the same state.
    for (size_t i = 0; i < opr.m_grad_slots.size(); ++i)
        if (opr.m_grad_slots[i].computed)
            ret->grad_output(i);
    return ret;
}

void LoopGrad::on_graph_compile() {
    LoopBase::on_graph_compile();
    // m_compiled is dereferenced just below, so compilation has to come first. The saver is then
    // switched on for this particular compiled backward graph.
    ensure_compiled();
    if (MutableStateSaver* s = m_fwd_loop_opr->state_saver())
        s->enable_for_grad(*m_compiled);
}

void LoopGrad::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    for (size_t i = 0; i < output().size(); ++i)
        mgr.register_shape_infer(output(i),
                                 static_infer::ShapeInferDesc::make_identity(
                                         m_fwd_loop_opr->input(i)));
}

void LoopGrad::build_node_prop(NodeProp& prop) {
    LoopBase::build_node_prop(prop);
    if (m_fwd_loop_opr->node_prop().flags() & kImpureFlag)
        prop.add_flag(static_cast<NodeProp::Flag>(kImpureFlag));
    VarNode* counter = m_fwd_loop_opr->counter_output();
    engine_assert_expr("input(0) == counter", input(0) == counter);
    auto& dm = prop.dep_map();
    // The counter is needed only for ordering, so that the forward loop runs first; its value is
    // read from the counter provider. Plain assignment replaces whatever dependency type the base
    // class had entered.
    dm[counter] = static_cast<uint32_t>(NodeProp::DepType::COMP_ORDER);
    for (size_t i = 1; i < input().size(); ++i) {
        engine_assert_expr("var != counter", input(i) != counter);
        prop.add_dep_type(input(i), NodeProp::DepType::SHAPE);
    }
}

void LoopGrad::scn_do_execute() {
    engine_assert_expr("m_nr_scn_do_execute_run + 1 == m_fwd_loop_opr->m_nr_scn_do_execute_run",
                       m_nr_scn_do_execute_run + 1 == m_fwd_loop_opr->m_nr_scn_do_execute_run);
    // The saver is told about the end only after the loop, because the iterations still replay
    // saved values from it.
    run_loop();
    if (MutableStateSaver* s = m_fwd_loop_opr->state_saver())
        s->on_grad_finish();
    for (auto& kv : grad_desc().m_assignee_map) {
        OperatorNodeBase* o = kv.first->owner_opr();
        if (!o->same_type<AssignorGrad>())
            continue;
        auto& st = *o->cast_final_safe<AssignorGrad>().accum_state();
        // Emptying the tensor makes the non-empty test in AssignorGrad::scn_do_execute fail, so
        // nothing accumulated in this run leaks into the next one.
        if (st.dest)
            *st.dest = DeviceTensor();
        st.first_write = true;
    }
    // no gradient var is ever wired into an output here: readers get zeros
    for (VarNode* o : output())
        if (o->dev_tensor_valid())
            dev_tensor_memset(o->dev_tensor(), 0);
}

/* ---------------- AssignorGrad ---------------- */

AssignorGrad::AssignorGrad(VarNode* assignor_grad, VarNode* assignee,
                           std::shared_ptr<AccumState> accum, const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(assignee->owner_graph(), config, "assignor_grad"),
          m_assignee(assignee),
          m_assignor_grad(assignor_grad),
          m_accum(std::move(accum)) {
    // The input count encodes the form: two inputs are the gradient and then the assignee, while a
    // single input is the assignee alone, with no gradient from the assignor.
    if (assignor_grad)
        add_input({assignor_grad, assignee});
    else
        add_input({assignee});
    opr_add_output(*this, {})->dtype(assignee->dtype());
    // Keyed on the accumulator, so nodes with separate accumulation state are kept apart.
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(m_accum.get()));
}

AssignorGrad* AssignorGrad::make(VarNode* assignor_grad, VarNode* assignee,
                                 std::shared_ptr<AccumState> accum,
                                 const OprPlacementConfig& config) {
    return insert_opr_cast<AssignorGrad>(assignee->owner_graph(), assignor_grad, assignee,
                                         std::move(accum), config);
}

OperatorNodeBase* AssignorGrad::shallow_copy(const OperatorNodeBase& opr_,
                                             const VarNodeArray& inputs,
                                             const OprPlacementConfig& config) {
    auto& src = const_cast<OperatorNodeBase&>(opr_).cast_final_safe<AssignorGrad>();
    engine_assert_expr("m_assignee_grads_init", src.m_assignee_grads_init);
    AssignorGrad* ret;
    // One input means the source had no assignor gradient. In both forms the copy shares the
    // source's accumulator instead of getting a new one.
    if (inputs.size() == 1) {
        ret = make(nullptr, inputs[0], src.m_accum, config);
    } else {
        engine_assert(inputs.size() == 2);
        ret = make(inputs[0], inputs[1], src.m_accum, config);
    }
    ret->m_assignee_grads_init = true;
    return ret;
}

// Must be called before memory planning and execution, which assert on these flags. With no
// buffers there is nothing to add, so a present assignor gradient can be forwarded unchanged.
void AssignorGrad::set_assignee_grads(const VarNodeArray& bufs) {
    m_assignee_grad_bufs = bufs;
    m_assignee_grads_init = true;
    m_assignee_grads_buf_init = true;
    m_pure_forwarding = bufs.empty();
}

void AssignorGrad::plan_readonly_forwarding() {
    engine_assert(m_assignee_grads_init);
    if (m_pure_forwarding && m_assignor_grad) {
        const dnn::TensorShape& shp = m_assignor_grad->shape();
        dnn::TensorLayout layout(shp, m_assignor_grad->dtype());
        engine_assert_expr("layout.ndim && layout.dtype.valid()",
                           layout.ndim && layout.dtype.valid());
        // The view covers the whole gradient from element 0, so the output can share its memory
        // without a copy.
        set_rofwd_subspec(SubTensorView::from_element_offset(layout, 0));
        plan_readonly_fwd(*this);
    }
}

void AssignorGrad::plan_writable_forwarding() {
    engine_assert(m_assignee_grads_init);
    if (!m_pure_forwarding && m_assignor_grad) {
        engine_assert(m_assignor_grad == input(0));
        // If this succeeds, output and input 0 share storage, which scn_do_execute detects by
        // comparing raw pointers.
        try_fwd_in2out_writable(this, 0, 0);
    }
}

void AssignorGrad::init_output_static_infer_desc() {
    owner_graph()->static_infer_manager().register_shape_infer(
            output(0), static_infer::ShapeInferDesc::make_identity(m_assignee));
}

void AssignorGrad::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    // The assignee only supplies the output shape and its value is never read. Only the assignor
    // gradient, when present, is needed as a device value.
    if (input().size() == 1)
        prop.reset_dep_type({input(0)}, {static_cast<uint32_t>(NodeProp::DepType::SHAPE)});
    else
        prop.reset_dep_type({input(0), input(1)},
                            {static_cast<uint32_t>(NodeProp::DepType::DEV_VALUE),
                             static_cast<uint32_t>(NodeProp::DepType::SHAPE)});
}

// Sums whichever parts exist. With a gradient of 2 and an accumulated 3 the output is 5; with only
// the accumulated part it is 3, with only the gradient 2, and with neither 0.
void AssignorGrad::scn_do_execute() {
    engine_assert(m_assignee_grads_init);
    if (m_pure_forwarding && m_assignor_grad) {
        readonly_fwd_execute(*this);
        return;
    }
    const DeviceTensor& dest = output(0)->dev_tensor();
    DeviceTensor* acc = m_accum ? m_accum->dest : nullptr;
    if (acc && !acc->empty()) {
        DeviceTensor out = dest;
        if (m_assignor_grad)
            Elemwise::perform(Elemwise::Mode::ADD, out, {m_assignor_grad->dev_tensor(), *acc},
                              m_accum->adder);
        else
            dest.copy_from_fixlayout(*acc);
        m_accum->first_write = true;
        return;
    }
    if (m_assignor_grad) {
        const DeviceTensor& src = m_assignor_grad->dev_tensor();
        // Equal pointers mean the writable forwarding took effect and the data is already in
        // place, so only the layouts are checked.
        if (src.raw_ptr() == dest.raw_ptr())
            engine_assert(dest.layout().eq_layout(src.layout()));
        else
            dest.copy_from_fixlayout(src);
        return;
    }
    dev_tensor_memset(dest, 0);
}

}  // namespace opr
}  // namespace engine
