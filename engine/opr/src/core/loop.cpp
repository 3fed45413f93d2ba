/*
 * Runs a loop as one operator of an outer graph. The body lives in its own sub graph, which is
 * compiled once and executed for each iteration. InputMaker brings outer vars into it, either as
 * views of outer memory or as states, whose next value a DevTensorUpdate stores for the following
 * run, while CounterProvider supplies the iteration index. Loop::make() fills a descriptor,
 * commits the assignments and inserts the Loop; run_loop() later resets the states, repeats the
 * body and lets the recorders collect outputs. If the condition compares the counter with an
 * inferable bound, the number of runs is computed beforehand.
 */
#include "opr/loop.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/dtype_value.h"
#include "graph/impl/computing_graph_impl.h"
#include "opr/internal/scaffold.h"
#include "opr/loop_impl.h"
#include "opr/loop_saver.h"

namespace engine {
namespace opr {

using static_infer::DepType;
using static_infer::InferType;
using static_infer::SourceType;
using Flag = VarNode::Flag;

namespace {

// Carried by state inputs and looked for on body operators: their outputs go to the state saver,
// and a carrier other than an InputMaker makes the whole Loop carry the flag too.
constexpr uint32_t kImpureFlag = 0x04;
constexpr uint32_t kFlag20 = 0x20;

NodeProp::Flag raw_flag(uint32_t f) {
    return static_cast<NodeProp::Flag>(f);
}

// The current flags are ORed into the new value, so repeated calls add up: an output can first get
// ALLOW_EMPTY_SHAPE and later NO_SYS_MEM_ALLOC.
void add_var_flags(VarNode* var, uint32_t flags) {
    var->modify_flag(flags, var->flag() | flags);
}

// Asks the manager of the var's own graph, so for a body var the answer comes from the sub graph's
// inference.
bool value_inferable(VarNode* var) {
    auto t = var->owner_graph()->static_infer_manager().get_infer_type(var).value;
    return static_infer::is_static_infer_type(t);
}

// A view of outer memory: planned once per run onto the outer tensor.
constexpr uint32_t kViewFlags = Flag::NO_MEM_RECLAIM | Flag::PERSISTENT_DEVICE_VALUE |
                                static_cast<uint32_t>(Flag::DISALLOW_RT_FORCE_DYNAMIC_MEM_ALLOC);

}  // namespace

/* ---------------- LoopBase ---------------- */

LoopBase::LoopBase(ComputingGraph* owner, const OprPlacementConfig& config,
                   const std::string& default_name, std::unique_ptr<LoopDescImpl> desc)
        : SingleCNOperatorNodeBase(owner, config, default_name), m_desc(std::move(desc)) {}

// Members go from user to used. The compiled body holds callbacks with raw pointers to recorders
// that the descriptor owns, and the loop count closure points at a var of its sub graph, so the
// descriptor has to go last.
LoopBase::~LoopBase() {
    m_compiled.reset();
    m_static_loop_count = nullptr;
    m_state_saver.reset();
    m_desc.reset();
}

void LoopBase::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    prop.add_flag(NodeProp::Flag::KEEP_COMP_NODE);
    prop.add_flag(raw_flag(kFlag20));
}

// Drops the compiled body because the set of used outputs may differ in this compile of the outer
// graph. LoopDescImpl::compile() reads spec->used, so a body compiled earlier could record the
// wrong outputs.
void LoopBase::on_graph_compile() {
    m_compiled.reset();
    // An input without assignment is a view planned straight onto the outer tensor, so the body
    // sees the outer layout as it is. State inputs are copied into memory of their own and need no
    // such demand.
    for (InputMaker* im : m_desc->input_makers())
        if (!im->param().has_assign)
            im->orig_var()->require_contiguous_layout();
    m_nr_scn_do_execute_run = 0;
    // A receiver that needs just the shape also counts as a use, since the body still has to run
    // and record for it.
    for (auto& spec : m_desc->output_specs()) {
        const VarReceiverInfo& info = owner_graph()->var_receiver_info(spec->m_var_owner);
        spec->used = info.dev_value || info.shape || info.allow_empty_value;
    }
}

// Compiles at the first execution after a graph compile; later executions reuse the result until
// on_graph_compile() drops it.
void LoopBase::ensure_compiled() {
    if (m_compiled)
        return;
    m_compiled.reset();
    m_compiled = m_desc->compile();
    std::unordered_set<VarNode*> inputs(input().begin(), input().end());
    // compile() has just refilled the reset list with the InputMakers the body relies on. Each
    // must read an input of this operator, otherwise the outer graph would not know that the var
    // has to be ready before the loop runs.
    for (InputMaker* i : m_desc->reset_list())
        engine_assert_expr("inputs.count(i->orig_var())", inputs.count(i->orig_var()));
}

// The order matters: the body is compiled first because that fills the reset list and the body's
// comp node, the recorders and the saver are set up before the first run, and they are finished
// only after the last run was waited for.
void LoopBase::run_loop() {
    ensure_compiled();
    for (auto& spec : m_desc->output_specs())
        spec->active_recorder().start_run();

    MutableStateSaver* saver = m_state_saver.get();
    bool saver_active = saver && saver->enabled();
    if (saver_active) {
        auto* loop = dynamic_cast<Loop*>(this);
        // A LoopBase that is not a Loop has no such parameter and uses an interval of 1.
        int32_t si = loop ? loop->param().swap_interval : 1;
        int64_t eff;
        // With a known number of runs n, a non-negative interval is capped at n and a negative one
        // means n itself: for n = 10, 4 gives 4, 20 gives 10 and -4 gives 10. Without a known n
        // the absolute value is taken, so -4 gives 4. An interval of 0 fails the assertion below.
        if (!m_static_loop_count) {
            eff = std::abs(static_cast<int64_t>(si));
        } else {
            int64_t n = static_cast<int64_t>(m_static_loop_count());
            eff = si >= 0 ? std::min<int64_t>(n, si) : n;
        }
        engine_assert_expr("swap_interval > 0", eff > 0);
        saver->setup_for_record(static_cast<int32_t>(eff));
    }

    // states start from the outer values even after a failed execution
    for (InputMaker* im : m_desc->reset_list())
        im->reset_after_exec();
    m_desc->reset_counter();
    CondManager& cond = m_desc->cond_manager();
    // the recorders' copies are queued on the body's node from inside the
    // run; they must be done before the next run or the memory release
    CompNode body_cn = m_desc->body_comp_node();
    // The node is invalid if the compiled sequence has no operator outputs, and then there is no
    // queue to wait for.
    auto run_once = [this, body_cn] {
        m_compiled->execute().wait();
        if (body_cn.valid())
            body_cn.sync();
    };
    // The known count replaces reading the condition after every run; the condition is checked
    // just around the end to confirm the count.
    if (m_static_loop_count) {
        size_t nr_loop = m_static_loop_count();
        engine_assert(nr_loop >= 1);
        for (size_t i = 0; i < nr_loop; ++i) {
            if (i)
                m_desc->advance_counter();
            run_once();
            // True after the last but one run. With nr_loop = 3 this is i = 1: the condition must
            // still hold there and must fail after i = 2. With nr_loop = 1 only the check after
            // the loop applies.
            if (i + 2 == nr_loop)
                engine_assert_expr("cond_manager.should_loop()", cond.should_loop());
        }
        engine_assert_expr("!cond_manager.should_loop()", !cond.should_loop());
    } else {
        // The condition is a value computed by the body, so one run has to come before the first
        // test. A loop whose condition fails at once still runs its body one time.
        run_once();
        // The counter advances only when another run follows, so after the loop it still holds the
        // index of the last run, which write_counter_output() depends on.
        while (cond.should_loop()) {
            m_desc->advance_counter();
            run_once();
        }
    }

    if (saver_active)
        saver->finish_forward();
    for (auto& spec : m_desc->output_specs())
        spec->active_recorder().finish_run();
    // The second reset lets go of the tensors that carried the states, so they are not held until
    // the next execution.
    for (InputMaker* im : m_desc->reset_list())
        im->reset_after_exec();
    if (auto* loop = dynamic_cast<Loop*>(this))
        loop->write_counter_output();
    m_desc->sub_graph()->clear_device_memory();
    ++m_nr_scn_do_execute_run;
}

/* ---------------- Loop ---------------- */

Loop::Loop(std::unique_ptr<LoopDescImpl> desc, const Param& param,
           const OprPlacementConfig& config)
        : LoopBase(desc->owner_graph(), config, "loop", nullptr), m_param(param) {
    // The base is given a null descriptor and the real one is moved in here. As arguments of one
    // call, the move and desc->owner_graph() would have no fixed order, and desc could already be
    // empty when it is read.
    m_desc = std::move(desc);
    m_desc->set_owner_loop(this);
    // The object's own address as key keeps two loops from being treated as duplicates, even with
    // the same inputs and parameters.
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(this));

    auto& fwd = static_cast<LoopFwdDesc&>(*m_desc);
    VarNodeArray inputs;
    // Several InputMakers can share one outer var, for example a view and a state that starts from
    // it. The operator lists that var once.
    std::unordered_set<VarNode*> seen;
    for (InputMaker* im : fwd.input_makers())
        if (seen.insert(im->orig_var()).second)
            inputs.push_back(im->orig_var());
    add_input(inputs);
    engine_assert_expr("!input().empty()", !input().empty(), "Loop must have some input vars");

    // There is one output per distinct spec, not per add_output() call; make() maps the calls back
    // to these vars.
    for (auto& spec : m_desc->output_specs()) {
        OutputRecorder& rec = *spec->recorder;
        VarNode* ov = add_output(rec.kind_name() + ":" + spec->m_var->cname());
        spec->set_var_owner(ov);
        add_var_flags(ov, static_cast<uint32_t>(Flag::ALLOW_EMPTY_SHAPE));
        ov->dtype(spec->m_var->dtype());
        rec.attach_vars(spec->m_var, ov);
        // Without a shape known in advance the graph can not allocate this output itself. The
        // second test skips the flag when attach_vars() has already set it.
        if (!rec.provides_static_shape() && !ov->contain_flag(Flag::NO_SYS_MEM_ALLOC))
            add_var_flags(ov, static_cast<uint32_t>(Flag::NO_SYS_MEM_ALLOC));
    }

    // Relies on visited_oprs() having been filled by the input_makers() call above. The saver gets
    // the outputs of the flagged operators, among them the state inputs, but not those with
    // volatile content.
    auto saver = std::make_unique<MutableStateSaver>(this);
    for (OperatorNodeBase* i : fwd.visited_oprs()) {
        if (!(i->node_prop().flags() & kImpureFlag))
            continue;
        engine_assert_expr("!i->same_type<Loop>()", !i->same_type<Loop>(),
                           "nested loop with impure nodes currently not supported");
        for (VarNode* o : i->output())
            if (!o->contain_flag(Flag::VOLATILE_CONTENT))
                saver->add_var(o);
    }
    saver->set_swap_interval(param.swap_interval);
    m_state_saver = std::move(saver);

    // Added after the outputs of the specs, so it does not shift their positions.
    m_counter_output = add_output(std::string("virtual_counter"));
    m_counter_output->dtype(dnn::dtype::Int32());
}

Loop::~Loop() = default;

// Must run before the counter is advanced or reset again. For the condition counter < 3 the last
// run has index 3, which is also the value that init_output_static_infer_desc() infers for this
// output.
void Loop::write_counter_output() {
    // readers get the index of the last body run
    VarNode* v = m_counter_output;
    if (!v->dev_tensor_valid())
        return;
    // the copy may run later on the node: the host tensor is kept, and the
    // next execution rewrites it only after the body's runs were waited for
    if (m_counter_host.empty())
        m_counter_host = HostTensor(v->comp_node(), dnn::TensorShape{1}, dnn::dtype::Int32());
    m_counter_host.ptr<int32_t>()[0] = m_desc->counter_provider()->value();
    v->dev_tensor().copy_from_fixlayout(m_counter_host);
}

// The maker callback may add inputs, outputs and assignments in any order, as checks that need the
// complete body come only after it returns.
VarNodeArray Loop::make(const DescMaker& desc_maker, const Param& param,
                        const OprPlacementConfig& config) {
    std::unique_ptr<LoopFwdDesc> desc(new LoopFwdDesc);
    desc_maker(*desc);
    engine_assert_expr("!p.owner && g", desc->owner_graph());
    LoopFwdDesc* d = desc.get();
    // Inserts the update operators before the Loop is built, so that each later compile of the
    // body contains them.
    for (InputMaker* im : d->input_makers())
        if (im->param().has_assign)
            im->commit_assignor();
    ComputingGraph* owner = d->owner_graph();
    auto opr = std::make_unique<Loop>(std::move(desc), param, config);
    Loop& loop = owner->insert_opr(std::move(opr))->cast_final_safe<Loop>();
    // A state that the outputs or the condition depend on has already failed in input_makers() if
    // it had no assignment. This check also catches declared states that nothing in the body
    // reaches.
    for (auto& kv : d->assign_map())
        if (!kv.second)
            engine_throw("%s is declared to have assign, but has not actually been assigned",
                         dump_var_info(kv.first).c_str());
    if (d->output_calls().empty())
        engine_throw("add_output not called on loop desc");
    // One var per add_output() call, in call order. Calls that were merged into one spec return
    // the same var more than once.
    VarNodeArray ret;
    for (LoopOutputSpec* s : d->output_calls())
        ret.push_back(s->m_var_owner);
    (void)loop;
    return ret;
}

// The saver starts each compile disabled, and run_loop() sets it up only if it has been enabled
// since.
void Loop::on_graph_compile() {
    LoopBase::on_graph_compile();
    if (m_state_saver)
        m_state_saver->disable();
}

void Loop::build_node_prop(NodeProp& prop) {
    LoopBase::build_node_prop(prop);
    auto& fwd = static_cast<LoopFwdDesc&>(*m_desc);
    // State inputs are left out because they restart from the outer value at every execution, so
    // from the outside they keep nothing between executions. Another flagged operator in the body
    // may do so, and then the Loop has to carry the flag as well.
    for (OperatorNodeBase* i : fwd.visited_oprs())
        if (!i->same_type<InputMaker>() && (i->node_prop().flags() & kImpureFlag)) {
            prop.add_flag(raw_flag(kImpureFlag));
            break;
        }

    VarNode* counter = m_desc->get_counter_var();
    // Translates inference sources of the body into dependencies on outer vars. The counter is
    // produced inside the loop, and sources that are not InputMakers have no outer var, so both
    // are skipped.
    auto map_sources = [&](const std::vector<std::pair<VarNode*, int>>& deps) {
        for (auto& dep : deps) {
            if (dep.first == counter)
                continue;
            OperatorNodeBase* o = dep.first->owner_opr();
            if (!o->same_type<InputMaker>())
                continue;
            VarNode* outer = o->cast_final_safe<InputMaker>().orig_var();
            prop.add_dep_type(outer, dep.second == static_cast<int>(DepType::SHAPE)
                                             ? NodeProp::DepType::SHAPE
                                             : NodeProp::DepType::HOST_VALUE);
        }
    };
    {
        // Compiled only to learn which shapes and values the body's inference reads at run time.
        // The executable is dropped, and ensure_compiled() builds the one that runs and refills
        // the reset list.
        std::unique_ptr<AsyncExecutable> exec = m_desc->compile();
        map_sources(exec->get_rt_static_source_deps());
    }

    VarNode* cond = m_desc->cond_manager().var();
    OperatorNodeBase* co = cond->owner_opr();
    // Also accepts the counter behind one type conversion, as found when the bound is not Int32
    // and the comparison needs a common type.
    auto is_counter = [&](VarNode* v) {
        if (v == counter)
            return true;
        OperatorNodeBase* o = v->owner_opr();
        return o->same_type<TypeCvt>() && o->input().size() == 1 && o->input(0) == counter;
    };
    // Recognises counter < t and counter <= t with the counter on the left. For other forms, such
    // as t > counter, no bound is set and the loop tests the condition after each run.
    if (co->same_type<Elemwise>() && co->input().size() == 2) {
        auto mode = co->cast_final_safe<Elemwise>().param().mode;
        bool lt = mode == Elemwise::Mode::LT, leq = mode == Elemwise::Mode::LEQ;
        VarNode* t = co->input(1);
        if ((lt || leq) && is_counter(co->input(0)) && value_inferable(t)) {
            m_counter_bound = t;
            m_count_from_bound = [leq](const DeviceTensor& v) {
                return count_loop_iterations(v, leq);
            };
            // The bound will be inferred on the host before the body runs, so the outer vars it is
            // derived from must be registered as dependencies too.
            std::vector<std::pair<VarNode*, int>> deps;
            auto& mgr = t->owner_graph()->static_infer_manager();
            for (auto& d : mgr.get_rt_static_source_deps({t, DepType::VALUE}))
                deps.emplace_back(d.dest, static_cast<int>(d.type));
            map_sources(deps);
        }
    }
    // Shape inference of the body starts from the shapes of the outer vars, so each input is a
    // shape dependency besides the types added above.
    for (VarNode* i : input())
        prop.add_dep_type(i, NodeProp::DepType::SHAPE);
}

void Loop::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    mgr.register_shape_infer(m_counter_output, static_infer::ShapeInferDesc::make_const({1}));
    // Uses what build_node_prop() found in the condition. If no bound was set, m_static_loop_count
    // stays empty and run_loop() takes the path that reads the condition.
    if (m_counter_bound) {
        VarNode* t = m_counter_bound;
        // the counter runs through 0..count: count must be an Int32 value
        auto count = [from_bound = m_count_from_bound](const DeviceTensor& v) {
            size_t n = from_bound(v);
            if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
                engine_throw("loop count %zu does not fit the Int32 counter", n);
            return n;
        };
        // The count is the number of counter values that satisfy the condition; the body also runs
        // for the first value that fails it. For counter < 3 the values 0, 1 and 2 pass and 3
        // fails, which makes 3 + 1 = 4 runs.
        m_static_loop_count = [t, count]() {
            auto& m = t->owner_graph()->static_infer_manager();
            return count(m.infer_value(t)) + 1;
        };
        // Goes through the bridge because the inferred var is in the outer graph and its
        // dependency is in the sub graph. The result is the last counter value, so there is no + 1
        // here.
        m_desc->bridge().register_value_infer_par(
                m_counter_output,
                {SourceType::DEP,
                 {{t, DepType::VALUE}},
                 [count](DeviceTensor& dest, const static_infer::InferInput& inp) {
                     size_t n = count(inp.val.at(0).value());
                     dest = DeviceTensor(CompNode::default_cpu(), dnn::TensorShape{1},
                                         dnn::dtype::Int32());
                     dest.ptr<int32_t>()[0] = static_cast<int32_t>(n);
                     return true;
                 }});
    }
    for (auto& spec : m_desc->output_specs()) {
        OutputRecorder& rec = *spec->recorder;
        if (!rec.provides_static_shape())
            continue;
        rec.install_static_infer(m_desc->bridge());
        VarNode* ov = spec->m_var_owner;
        // With its shape known the output can be allocated by the graph, and this flag saves the
        // memory when nobody reads it.
        if (!ov->contain_flag(Flag::NO_SYS_MEM_ALLOC))
            add_var_flags(ov, static_cast<uint32_t>(Flag::NO_ALLOC_IF_UNUSED));
    }
}

// Returns how many counter values, starting from 0, satisfy the condition. The bound is read
// through a host pointer, so it must be on the default CPU node, and it must hold exactly one
// element.
size_t Loop::count_loop_iterations(const DeviceTensor& val, bool leq) {
    engine_assert_expr("val.comp_node() == CompNode::default_cpu()",
                       val.comp_node() == CompNode::default_cpu());
    engine_assert_expr("val.shape().is_scalar()",
                       val.layout().ndim == 1 && val.layout().shape[0] == 1,
                       "loop condition is counter < t, but t is not scalar: %s",
                       val.shape().to_string().c_str());
    // For t = 3 the result is 3 with < (0, 1, 2) and 4 with <= (0 to 3). A negative t already
    // fails for counter 0. The narrower integer types are widened to int64_t first, so adding 1
    // can not overflow.
    auto from_int = [leq](int64_t t) -> size_t {
        if (t < 0)
            return 0;
        // n <= t holds for t + 1 values even at the largest t of its type
        return static_cast<size_t>(t) + (leq ? 1 : 0);
    };
    // Rounding up gives the count for <: t = 2.5 and t = 3.0 both give 3. With <= only a whole t
    // admits one more value, so 3.0 gives 4 while 2.5 stays at 3.
    auto from_float = [leq](double t) -> size_t {
        double c = std::ceil(t);
        if (leq && c == t)
            c += 1;
        // Written as a negated comparison so that NaN ends up here as well: no counter value
        // compares as less than NaN, so the count is 0.
        if (!(c > 0))
            return 0;
        // every Int32 counter value satisfies n < t beyond this
        constexpr double kAllInt32 = 2147483648.0;
        // Also brings infinity down to a finite number, without which the cast to size_t would be
        // undefined. The capped count is one above the Int32 maximum, so the range check in
        // init_output_static_infer_desc() rejects it.
        if (c > kAllInt32)
            c = kAllInt32;
        return static_cast<size_t>(c);
    };
    dnn::DType dt = val.dtype();
    switch (dt.enumv()) {
        case dnn::DTypeEnum::Float32:
        case dnn::DTypeEnum::Float16:
        case dnn::DTypeEnum::BFloat16: {
            // Double represents every value of these three types exactly, so the conversion does
            // not move t across a whole number.
            double t;
            static_cast_dtype<double>(&t, dt, val.raw_ptr());
            return from_float(t);
        }
        case dnn::DTypeEnum::Int32:
            return from_int(val.ptr<int32_t>()[0]);
        case dnn::DTypeEnum::Int16:
            return from_int(val.ptr<int16_t>()[0]);
        case dnn::DTypeEnum::Int8:
            return from_int(val.ptr<int8_t>()[0]);
        case dnn::DTypeEnum::Uint8:
            return from_int(val.ptr<uint8_t>()[0]);
        case dnn::DTypeEnum::Uint16:
            return from_int(val.ptr<uint16_t>()[0]);
        default:
            engine_throw("unhandled dtype: %s", dt.valid() ? dt.name() : "invalid");
    }
}

/* ---------------- descriptors ---------------- */

LoopDescImpl::LoopDescImpl() : m_sub_graph(ComputingGraph::make()) {
    auto& opt = m_sub_graph->options();
    opt.mem_log_level = 0;
    opt.dispatch_level = 0;
    // the body's values change every run by design
    opt.var_sanity_check_first_run = false;
}

// The set and the call list hold raw pointers to specs owned by m_output_specs, and the specs
// refer to vars of the sub graph, so they are released in that order.
LoopDescImpl::~LoopDescImpl() {
    m_output_spec_set.clear();
    m_output_calls.clear();
    m_output_specs.clear();
    m_sub_graph.reset();
}

// The outer graph is known only from the first input, so attaching the sub graph, fetching the
// bridge and creating the counter wait until then. The counter is placed on that input's comp
// node.
void LoopDescImpl::on_first_input(VarNode* var) {
    m_owner_graph = var->owner_graph();
    m_sub_graph->set_as_subgraph(*m_owner_graph);
    m_bridge = &m_owner_graph->static_infer_manager().subgraph_bridge(m_sub_graph.get());
    // Only the sign of the outer level matters: a negative one becomes -1, and 0 or above becomes
    // 1.
    m_sub_graph->options().rewrite_level = m_owner_graph->options().rewrite_level < 0 ? -1 : 1;
    engine_assert(!m_counter_provider);
    m_counter_provider =
            CounterProvider::make(*m_sub_graph, OprPlacementConfig().comp_node(var->comp_node()));
    m_counter_var = m_counter_provider->output(0);
}

VarNode* LoopDescImpl::make_input_maker(VarNode* var, bool disable_value_infer,
                                        bool has_assign) {
    if (!m_owner_graph)
        on_first_input(var);
    else if (var->owner_graph() != m_owner_graph)
        engine_throw("inputs belong to different graphs");
    InputMaker::Param p{disable_value_infer, has_assign};
    auto opr = std::make_unique<InputMaker>(this, var, p, OprPlacementConfig());
    OperatorNodeBase* ins = m_sub_graph->insert_opr(std::move(opr));
    // insert_opr() may hand back a different operator, such as a folded constant. That will do for
    // a plain input, but a state needs a real InputMaker to hold its assignor.
    engine_assert_expr("opr->same_type<InputMaker>() || !param.has_assign",
                       ins->same_type<InputMaker>() || !has_assign);
    return ins->output(0);
}

VarNode* LoopDescImpl::get_counter_var() {
    if (!m_counter_var)
        engine_throw("could only get counter var when there is at least one input");
    return m_counter_var;
}

void LoopDescImpl::set_loop_condition(VarNode* var) {
    if (!var || var->owner_graph() != m_sub_graph.get())
        engine_throw("loop condition must be in the sub graph");
    m_cond_manager.set_var(var);
}

size_t LoopDescImpl::add_output(VarNode* var, OutputMode mode) {
    return add_output_spec(var, make_output_recorder(mode));
}

// Equal specs are merged, so one recorder serves repeated requests. The returned index counts
// calls, not specs: adding A, A and B in the same mode returns 0, 1 and 2 while two specs exist.
size_t LoopDescImpl::add_output_spec(VarNode* var, std::unique_ptr<OutputRecorder> recorder) {
    if (!var || var->owner_graph() != m_sub_graph.get())
        engine_throw("output var must be in sub graph");
    auto spec = std::make_unique<LoopOutputSpec>();
    spec->m_var = var;
    spec->recorder = std::move(recorder);
    LoopOutputSpec* s;
    auto it = m_output_spec_set.find(spec.get());
    if (it != m_output_spec_set.end()) {
        s = *it;
    } else {
        s = spec.get();
        m_output_specs.push_back(std::move(spec));
        bool ok = m_output_spec_set.insert(s).second;
        engine_assert_expr("rst.second", ok);
    }
    m_output_calls.push_back(s);
    return m_output_calls.size() - 1;
}

void LoopDescImpl::reset_counter() {
    m_counter_provider->reset();
}

void LoopDescImpl::advance_counter() {
    m_counter_provider->advance();
}

// Requests the condition, the saver's items and the used outputs from the sub graph, then scans
// the result for the InputMakers to reset and for the comp node to wait on. Each call replaces
// both, so they describe the latest compile.
std::unique_ptr<AsyncExecutable> LoopDescImpl::compile() {
    ComputingGraph::OutputSpec spec;
    spec.push_back(m_cond_manager.subgraph_outspec_item());
    if (saver_items)
        saver_items(spec);
    for (auto& s : m_output_specs) {
        // Leaving out an unused output lets the body skip work that served only that output.
        if (!s->used)
            continue;
        // The callback keeps a raw pointer, so the returned executable must not run after the
        // descriptor is gone.
        OutputRecorder* rec = s->recorder.get();
        spec.push_back({s->m_var, [rec](DeviceTensor& v) { rec->take_value(v); }});
    }
    extend_compiled_output_spec(spec);
    std::unique_ptr<AsyncExecutable> exec = m_sub_graph->compile(spec);

    m_reset_list.clear();
    std::unordered_set<InputMaker*> listed;
    // The first output seen fixes the node and the others must match it. run_once() synchronises
    // this one node only, so work on a second one would not be waited for.
    CompNode& the_cn = m_body_comp_node;
    the_cn = CompNode();
    exec->iter_opr_seq([&](OperatorNodeBase* opr) {
        for (VarNode* i : opr->output()) {
            if (!the_cn.valid()) {
                the_cn = i->comp_node();
                continue;
            }
            engine_assert_expr("the_comp_node == i->comp_node()", the_cn == i->comp_node(),
                               "different comp nodes encountered in subgraph of loop: "
                               "expect=%s get=%s (from %s)",
                               the_cn.to_string().c_str(), i->comp_node().to_string().c_str(),
                               dump_var_info(i).c_str());
        }
        if (opr->same_type<InputMaker>()) {
            auto* im = &opr->cast_final_safe<InputMaker>();
            if (listed.insert(im).second)
                m_reset_list.push_back(im);
        }
        return true;
    });
    // An InputMaker can matter through shape or value inference alone and never appear in the
    // operator sequence. It is listed too, so that ensure_compiled() also checks its outer var.
    for (auto& dep : exec->get_rt_static_source_deps()) {
        OperatorNodeBase* o = dep.first->owner_opr();
        if (!o->same_type<InputMaker>())
            continue;
        auto* im = &o->cast_final_safe<InputMaker>();
        if (listed.insert(im).second)
            m_reset_list.push_back(im);
    }
    return exec;
}

// Each call with has_assign creates a new state, even for the same outer var, so two states can
// start from one value and develop apart. Plain inputs are cached per outer var. Value inference
// is off for states because their value changes between runs.
VarNode* LoopFwdDesc::add_input(VarNode* var, bool has_assign) {
    if (has_assign) {
        VarNode* v = make_input_maker(var, true, true);
        m_assign_map[v] = false;
        m_input_makers.invalidate();
        return v;
    }
    // The reference points into the map, where a new key starts as null. If creating the input
    // throws, the entry stays null and the next call tries again.
    VarNode*& cached = m_input_cache[var];
    if (!cached) {
        // a constant outer value may come back folded into a body constant
        cached = make_input_maker(var, false, false);
        m_input_makers.invalidate();
    }
    return cached;
}

// Stores val as the value dest takes in the next iteration. Nothing is inserted into the graph
// yet; Loop::make() does that through commit_assignor().
Loop::Desc& LoopFwdDesc::assign(VarNode* dest, VarNode* val) {
    if (!dest || !val || dest->owner_graph() != sub_graph() || val->owner_graph() != sub_graph())
        engine_throw("assign dest and val must be in sub graph");
    auto it = m_assign_map.find(dest);
    if (it == m_assign_map.end())
        engine_throw("assign dest must be InputMaker declared as has_assign; got %s",
                     dump_var_info(dest).c_str());
    if (it->second)
        engine_throw("a single var should only be assigned once; found multiple assigns to %s",
                     dump_var_info(dest).c_str());
    if (!dest->owner_opr()->same_type<InputMaker>())
        engine_throw("assignment dest must be input var");
    if (dest->dtype() != val->dtype())
        engine_throw("assignment dtype mismatch: dest is %s, value is %s",
                     dest->dtype().valid() ? dest->dtype().name() : "invalid",
                     val->dtype().valid() ? val->dtype().name() : "invalid");
    // ndim is 0 while a shape is not known, so shapes are compared only when both sides have one.
    if (dest->shape().ndim && val->shape().ndim && !dest->shape().eq_shape(val->shape()))
        engine_throw("assignment shape mismatch: %s",
                     dump_var_info(VarNodeArray{dest, val}).c_str());
    dest->owner_opr()->cast_final_safe<InputMaker>().set_assignor(val);
    it->second = true;
    // The assigned value may lead to inputs that the cached traversal did not reach.
    m_input_makers.invalidate();
    return *this;
}

size_t LoopFwdDesc::add_output(VarNode* var, OutputMode mode) {
    size_t idx = LoopDescImpl::add_output(var, mode);
    if (mode == OutputMode::ALL) {
        LoopOutputSpec* s = output_calls()[idx];
        LoopOutputSpec*& d = m_all_map[var];
        // add_output_spec() merges equal requests, so a repeated ALL output of one var must come
        // back as the same spec.
        engine_assert_expr("!d || d == s", !d || d == s);
        d = s;
    }
    m_input_makers.invalidate();
    return idx;
}

LoopOutputSpec* LoopFwdDesc::all_spec_of(VarNode* var) const {
    auto it = m_all_map.find(var);
    return it == m_all_map.end() ? nullptr : it->second;
}

// Returns the InputMakers that the outputs and the condition depend on, directly or through state
// assignments, ordered by id. The traversal also fills m_visited_oprs, so callers of
// visited_oprs() need this to have run first. Inputs that nothing depends on are not returned.
const std::vector<InputMaker*>& LoopFwdDesc::input_makers() {
    if (m_input_makers.valid()) {
        Collected& c = m_input_makers.val();
        // The list can have grown since it was last put in order; sorted records how many entries
        // were there then.
        if (c.sorted != c.makers.size()) {
            std::stable_sort(c.makers.begin(), c.makers.end(),
                             [](InputMaker* a, InputMaker* b) { return a->id() < b->id(); });
            c.sorted = c.makers.size();
        }
        return c.makers;
    }
    VarNode* cond = cond_manager().var();
    if (!cond)
        engine_throw("loop condition not set");
    m_input_makers.emplace();
    Collected& c = m_input_makers.val();
    m_visited_oprs.clear();
    std::vector<VarNode*> pending;
    // Assignment values are queued instead of traversed here, so that the traversal is not entered
    // again from its own callback.
    OprDepTraversal trav(nullptr, [&](OperatorNodeBase* opr) {
        m_visited_oprs.push_back(opr);
        if (!opr->same_type<InputMaker>())
            return;
        auto* im = &opr->cast_final_safe<InputMaker>();
        c.makers.push_back(im);
        if (im->param().has_assign) {
            engine_assert_expr("m_assignor_var", im->assignor_var(),
                               "assignment value not set for %s (orig: %s)", im->cname(),
                               dump_var_info(im->orig_var()).c_str());
            pending.push_back(im->assignor_var());
        }
    });
    // Follows states until nothing new turns up. If an output reads state s, and the assignment of
    // s reads input x, then x is found only through the queue.
    auto add = [&](VarNode* v) {
        trav.add(v);
        while (!pending.empty()) {
            VarNode* p = pending.back();
            pending.pop_back();
            trav.add(p);
        }
    };
    // The cache already counts as valid while it is being filled. Without the reset, a failure
    // halfway would make the next call return a partial list.
    try {
        for (auto& s : output_specs())
            add(s->m_var);
        add(cond);
    } catch (...) {
        m_input_makers.invalidate();
        throw;
    }
    // Sorting by id makes the input order of the Loop independent of the order in which the
    // traversal met the operators.
    std::stable_sort(c.makers.begin(), c.makers.end(),
                     [](InputMaker* a, InputMaker* b) { return a->id() < b->id(); });
    c.sorted = c.makers.size();
    return c.makers;
}

/* ---------------- InputMaker ---------------- */

InputMaker::InputMaker(LoopDescImpl* desc, VarNode* orig_var, const Param& param,
                       const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(desc->sub_graph(), config, "fwd"),
          m_param(param),
          m_orig_var(orig_var),
          m_desc(desc) {
    // A state's value differs from the outer one after the first run, so inferring it from the
    // outer var would be wrong.
    engine_assert_expr("!param.has_assign || param.disable_value_infer",
                       !param.has_assign || param.disable_value_infer);
    VarNode* out = opr_add_output(*this, {});
    out->dtype(orig_var->dtype());
    if (!param.has_assign)
        add_var_flags(out, kViewFlags);
    // Keyed by its own address, so two states that start from the same outer var are not merged
    // into one.
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(this));
}

void InputMaker::set_assignor(VarNode* var) {
    engine_assert_expr("m_param.has_assign && var && !m_assignor_committed",
                       m_param.has_assign && var && !m_assignor_committed);
    m_assignor_var = var;
}

// The update writes m_next_value, which scn_do_execute() reads for the current run. Taking
// output(0) as its order input places the write after that read. The extra dependency pulls the
// update into every compile that uses the state, as no body var depends on its output.
void InputMaker::commit_assignor() {
    engine_assert_expr("m_assignor_var && !m_assignor_committed",
                       m_assignor_var && !m_assignor_committed);
    VarNode* upd = DevTensorUpdate::make(m_assignor_var, output(0), &m_next_value);
    ComputingGraphImpl::downcast(owner_graph())->extra_deps_of(output(0)).push_back(upd);
    m_assignor_committed = true;
}

// Makes the next run start from the outer value again and drops the stored one.
void InputMaker::reset_after_exec() {
    m_first_exec = true;
    m_next_value = DeviceTensor();
}

void InputMaker::assign_output_comp_nodes() {
    set_comp_node(m_orig_var->comp_node());
}

void InputMaker::init_output_static_infer_desc() {
    auto& bridge = m_desc->bridge();
    // States take their shape from the outer var as well, so a state keeps one shape through all
    // iterations.
    bridge.register_shape_infer_sub(
            output(0), {SourceType::DEP, {{m_orig_var, DepType::SHAPE}},
                        static_infer::infer_shape_of_dep0});
    if (!m_param.disable_value_infer)
        bridge.register_value_infer_sub(
                output(0), {SourceType::DEP, {{m_orig_var, DepType::VALUE}},
                            static_infer::infer_value_of_dep0});
}

// A state gets memory of its own, because writing through a view would change the outer tensor. A
// plain input is planned onto the outer tensor, and the dynamic pass leaves that plan alone.
void InputMaker::plan_output_memory(bool dynamic) {
    if (m_param.has_assign) {
        engine_assert(m_assignor_var);
        SingleCNOperatorNodeBase::plan_output_memory(dynamic);
        return;
    }
    if (dynamic)
        return;
    output(0)->plan_memory(&m_orig_var->dev_tensor());
}

void InputMaker::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    prop.add_flag(m_param.has_assign ? raw_flag(kImpureFlag)
                                     : NodeProp::Flag::IMPURE_OUTPUT_MEM_PLAN);
}

// For a state that starts at 0 and is assigned s + 1, run 0 copies the outer 0 and stores 1 for
// later, and run 1 copies that 1. A view has nothing to compute and only confirms that it still
// shares the outer memory.
void InputMaker::scn_do_execute() {
    if (m_param.has_assign) {
        const DeviceTensor& out = output(0)->dev_tensor();
        if (m_first_exec) {
            out.copy_from_fixlayout(m_orig_var->dev_tensor());
            m_first_exec = false;
        } else {
            out.copy_from_fixlayout(m_next_value);
        }
        return;
    }
    engine_assert_expr("output(0)->dev_tensor().raw_ptr() == m_orig_var->dev_tensor().raw_ptr()",
                       output(0)->dev_tensor().raw_ptr() == m_orig_var->dev_tensor().raw_ptr());
}

/* ---------------- CounterProvider ---------------- */

CounterProvider::CounterProvider(ComputingGraph& graph, const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(&graph, config, "counter") {
    VarNode* out = opr_add_output(*this, {});
    out->dtype(dnn::dtype::Int32());
    add_var_flags(out, kViewFlags);
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(this));
}

CounterProvider* CounterProvider::make(ComputingGraph& graph, const OprPlacementConfig& config) {
    return insert_opr_cast<CounterProvider>(&graph, graph, config);
}

// The tensors can be created only once the comp node is known, and they must exist before
// set_delta() and set_value() copy into them. The counter starts at 0 and advances by 1.
void CounterProvider::assign_output_comp_nodes() {
    engine_assert_expr("config().has_comp_node_set()", !config().comp_node().empty());
    CompNode cn = config().comp_node()[0];
    set_comp_node(cn);
    dnn::TensorShape one{1};
    m_delta_host = HostTensor(cn, one, dnn::dtype::Int32());
    m_value_host = HostTensor(cn, one, dnn::dtype::Int32());
    m_delta_dev = DeviceTensor(cn, one, dnn::dtype::Int32());
    m_next_val_dev = DeviceTensor(cn, one, dnn::dtype::Int32());
    set_delta(1);
    set_value(0);
}

void CounterProvider::set_delta(int32_t delta) {
    m_delta = delta;
    // the host values are staging for queued copies: the last must be done
    m_delta_host.comp_node().sync();
    m_delta_host.ptr<int32_t>()[0] = delta;
    m_delta_dev.copy_from_fixlayout(m_delta_host);
}

// Keeps two copies in step: m_value for inference and other host readers, and m_next_val_dev,
// which is the memory behind the output var.
void CounterProvider::set_value(int32_t value) {
    m_value = value;
    m_value_host.comp_node().sync();
    m_value_host.ptr<int32_t>()[0] = value;
    m_next_val_dev.copy_from_fixlayout(m_value_host);
}

// The sum is formed in 64 bits so that leaving the Int32 range is noticed: 2147483647 + 1 throws
// instead of wrapping around.
void CounterProvider::advance() {
    int64_t next = int64_t(m_value) + m_delta;
    if (next > std::numeric_limits<int32_t>::max() || next < std::numeric_limits<int32_t>::min())
        engine_throw("loop counter %d can not advance by %d: the counter is Int32", m_value,
                     m_delta);
    set_value(static_cast<int32_t>(next));
}

void CounterProvider::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    mgr.register_shape_infer(output(0), static_infer::ShapeInferDesc::make_const({1}));
    mgr.register_value_infer(output(0),
                             {SourceType::MUTABLE_SRC,
                              {},
                              [this](DeviceTensor& dest, const static_infer::InferInput&) {
                                  if (dest.dtype() != dnn::dtype::Int32() ||
                                      !dest.comp_node().valid())
                                      dest = DeviceTensor(CompNode::default_cpu(),
                                                          dnn::TensorShape{1},
                                                          dnn::dtype::Int32());
                                  else
                                      dest.resize({1});
                                  dest.ptr<int32_t>()[0] = m_value;
                                  return true;
                              }});
}

// The output shares m_next_val_dev, so a value set between two runs is visible to the next one
// without a copy in scn_do_execute().
void CounterProvider::plan_output_memory(bool dynamic) {
    if (!dynamic)
        output(0)->plan_memory(&m_next_val_dev);
}

void CounterProvider::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    prop.add_flag(NodeProp::Flag::KEEP_COMP_NODE);
}

void CounterProvider::scn_do_execute() {
    engine_assert_expr("output(0)->dev_tensor().raw_ptr() == m_next_val_dev.raw_ptr()",
                       output(0)->dev_tensor().raw_ptr() == m_next_val_dev.raw_ptr());
}

/* ---------------- DevTensorUpdate ---------------- */

DevTensorUpdate::DevTensorUpdate(VarNode* value, VarNode* order, DeviceTensor* dest,
                                 std::shared_ptr<AccumState> accum,
                                 const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(value->owner_graph(), config, "dev_tensor_update"),
          m_dest(dest),
          m_accum(std::move(accum)) {
    // The destination may be given directly, through the accumulation state, or both ways if the
    // two agree. It is not owned here and must outlive this operator.
    if (!m_dest && m_accum)
        m_dest = m_accum->dest;
    engine_assert(m_dest);
    engine_assert_expr("!accum_state || (!dest || dest == accum_state->dest)",
                       !m_accum || (!dest || dest == m_accum->dest));
    add_input({value, order});
    VarNode* out = opr_add_output(*this, {});
    out->dtype(dnn::dtype::Float32());
    // The output carries no data. It exists so that other operators and output lists can depend on
    // the write having happened.
    add_var_flags(out, Flag::VOLATILE_CONTENT | Flag::ALLOW_EMPTY_SHAPE);
    // The destination is part of the identity: storing one value into two tensors takes two
    // operators, which must not be merged.
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(m_dest));
    if (m_accum)
        add_dedup_key<PODHash<const void*>>(static_cast<const void*>(m_accum.get()));
}

VarNode* DevTensorUpdate::make(VarNode* value, VarNode* order, DeviceTensor* dest,
                               std::shared_ptr<AccumState> accum,
                               const OprPlacementConfig& config) {
    return insert_opr_of<DevTensorUpdate>(value->owner_graph(), value, order, dest,
                                          std::move(accum), config)
            ->output(0);
}

void DevTensorUpdate::init_output_static_infer_desc() {
    owner_graph()->static_infer_manager().register_shape_infer(
            output(0), static_infer::ShapeInferDesc::make_const({}));
}

void DevTensorUpdate::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    // The first input is read on the device. The second one only fixes the order, and its content
    // is never looked at.
    prop.reset_dep_type({input(0), input(1)},
                        {static_cast<uint32_t>(NodeProp::DepType::DEV_VALUE),
                         static_cast<uint32_t>(NodeProp::DepType::COMP_ORDER)});
}

void DevTensorUpdate::scn_do_execute() {
    const DeviceTensor& src = input(0)->dev_tensor();
    // Without accumulation every run overwrites the destination; with it, only the first write
    // does. A new tensor is made when the old one is empty or differs in node or type, otherwise
    // the old one is resized.
    if (!m_accum || m_accum->first_write) {
        if (m_dest->empty() || m_dest->comp_node() != src.comp_node() ||
            m_dest->dtype() != src.dtype())
            *m_dest = DeviceTensor(src.comp_node(), src.shape(), src.dtype());
        else
            m_dest->resize(src.shape());
        m_dest->copy_from_fixlayout(src);
        if (m_accum)
            m_accum->first_write = false;
        return;
    }
    // Later writes add in place, so the shapes must be equal. Values 2, 3 and 5 leave 2, 5 and
    // then 10 in the destination.
    engine_assert_expr("m_dest->shape().eq_shape(src.shape())",
                       m_dest->shape().eq_shape(src.shape()));
    Elemwise::perform(Elemwise::Mode::ADD, *m_dest, {*m_dest, src}, m_accum->adder);
}

}  // namespace opr
}  // namespace engine
