/*
 * Builds, identifies and runs the operators of a computing graph. Inputs and outputs are added
 * while an operator is under construction; the first node_prop() call or insertion into the graph
 * closes that stage. hash() and is_same() identify operators by inputs, config and dedup keys.
 * Separate steps give the output vars their dtypes, formats and comp nodes, and execute()
 * dispatches input waits, shape updates, the kernel and output-ready tasks in that order. The wait
 * and ready tasks are made by ExecEnv, which works out which outputs need checks, syncs or
 * reference counting.
 */
#include "graph/operator_node.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <limits>
#include <new>

#include "engine/comp_node_env.h"
#include "engine/dtype_value.h"
#include "engine/error.h"
#include "engine/utils/xxhash.h"
#include "graph/graph.h"
#include "graph/impl/computing_graph_impl.h"
#include "graph/impl/ready_event.h"
#include "graph/static_infer.h"
#include "graph/var_sanity_check.h"

namespace engine {

namespace {
constexpr uint64_t kConfigHashMul = 20141203;

// Hashes the pointer itself, not what it points to, so results are meaningful only within one
// process and must not be stored.
uint64_t hash_address(const void* ptr) {
    return std::hash<const void*>()(ptr);
}

template <class Event>
void signal_event(ComputingGraph* graph, const Event& ev) {
    graph->event().signal(ev);
}
}  // namespace

// Hashes raw bytes, padding included. Two structs with equal fields but different padding bytes
// hash differently, so callers should zero a struct before filling it.
uint64_t hash_pod_bytes(const void* data, size_t size) {
    return XXHash().update(data, size).digest();
}

/* ---------------- OprPlacementConfig ---------------- */

uint64_t OprPlacementConfig::hash() const {
    // Starting from the node count and multiplying before each addition makes the result depend on
    // order: nodes a, b give b + (a + 2 * M) * M, with M the multiplier. Overflow simply wraps, as
    // the arithmetic is unsigned. The config's name is left out, here and in is_same(), so it does
    // not take part in identity.
    uint64_t h = m_comp_node.size();
    for (const CompNode& cn : m_comp_node)
        h = reinterpret_cast<uintptr_t>(cn.impl()) + h * kConfigHashMul;
    h = h + m_tag * kConfigHashMul;
    return h * kConfigHashMul + hash_address(m_output_dtype.trait());
}

bool OprPlacementConfig::is_same(const Hashable& rhs_) const {
    // The cast is unchecked, so the caller must have compared the dynamic types first, as
    // OperatorNodeBase::is_same() does.
    auto& rhs = static_cast<const OprPlacementConfig&>(rhs_);
    if (m_comp_node.size() != rhs.m_comp_node.size())
        return false;
    for (size_t i = 0; i < m_comp_node.size(); ++i)
        if (m_comp_node[i] != rhs.m_comp_node[i])
            return false;
    return m_tag == rhs.m_tag && m_output_dtype == rhs.m_output_dtype;
}

CompNode OprPlacementConfig::get_single_comp_node() const {
    // An empty list is legal and yields an invalid CompNode, which assign_output_comp_nodes()
    // takes as a request to infer the node from the inputs.
    if (m_comp_node.size() > 1)
        engine_throw("at most one comp node could be provided, got %zu instead",
                     m_comp_node.size());
    return m_comp_node.empty() ? CompNode() : m_comp_node[0];
}

/* ---------------- NodeProp ---------------- */

void NodeProp::reset_dep_type(const VarNodeArray& vars, const std::vector<uint32_t>& dep_types) {
    // The two arrays are parallel. A var listed twice keeps one map entry with its bits merged:
    // {x, x} with DEV_VALUE and SHAPE leaves x mapped to both.
    engine_assert(vars.size() == dep_types.size());
    m_dep_map.clear();
    for (size_t i = 0; i < vars.size(); ++i)
        m_dep_map[vars[i]] |= dep_types[i];
}

// Stores a single link without following it further; source_opr() does the walking. An operator
// may not be its own source, since that walk would then never end.
void NodeProp::set_src_opr(OperatorNodeBase* self, OperatorNodeBase* src) {
    OperatorNodeBase* orig = src;
    OperatorNodeBase* opr = self;
    engine_assert(orig != opr);
    m_src_opr = src;
}

/* ---------------- OperatorNodeBase ---------------- */

OperatorNodeBase::OperatorNodeBase(ComputingGraph* owner, const OprPlacementConfig& config,
                                   const std::string& default_name)
        : m_owner_graph(owner ? owner : (engine_throw("owner graph not given"), nullptr)),
          m_id(owner->next_node_id()),
          m_config(config) {
    // Without a configured name the id is appended to keep default names distinct within a graph:
    // default name "add" with id 7 becomes "add[7]".
    if (config.name().valid())
        m_name = config.name().val();
    else
        m_name = default_name + ssprintf("[%zu]", m_id);
}

OperatorNodeBase::~OperatorNodeBase() {
    // The vars live in storage handed out by the graph and built by placement new in add_output(),
    // so they need an explicit destructor call before the storage goes back. The owner graph must
    // therefore outlive its operators.
    for (VarNode* var : m_output) {
        var->~VarNode();
        m_owner_graph->free_var_node(var);
    }
}

VarNode* OperatorNodeBase::input(size_t idx) const {
    array_view_check_index(idx, static_cast<ptrdiff_t>(m_input.size()));
    return m_input[idx];
}

VarNode* OperatorNodeBase::output(size_t idx) const {
    array_view_check_index(idx, static_cast<ptrdiff_t>(m_output.size()));
    return m_output[idx];
}

// Demands the exact type: a type derived from the wanted one is rejected too.
void OperatorNodeBase::check_type(const TypeInfo* want) const {
    if (dyn_typeinfo() != want)
        engine_throw("can not convert type %s to %s", dyn_typeinfo()->name, want->name);
}

void OperatorNodeBase::check_downcast(const TypeInfo* want) const {
    engine_assert_expr("T::typeinfo() == dyn_typeinfo()", dyn_typeinfo() == want,
                       "can not convert type %s to %s", dyn_typeinfo()->name, want->name);
}

void OperatorNodeBase::add_input(std::initializer_list<VarNode*> inp, int sort_mode) {
    add_input(VarNodeArray(inp.begin(), inp.end()), sort_mode);
}

void OperatorNodeBase::add_input(const VarNodeArray& inp, int sort_mode) {
    // A valid m_node_prop blocks changes as well, because its dependency map was built from the
    // inputs present at that time and would miss a later one.
    if (m_inserted_in_graph || m_node_prop.valid())
        engine_throw("add input on an opr that has been inserted into graph");
    // The whole batch is checked before anything is stored, so a throw here leaves m_input as it
    // was.
    for (VarNode* var : inp) {
        if (!var || var->owner_graph() != m_owner_graph)
            engine_throw("input(%s) does not belong to same graph", var ? var->cname() : "null");
        if (var->contain_flag(VarNode::Flag::VOLATILE_CONTENT))
            engine_throw("use input of volatile content: %s", dump_var_info(var).c_str());
    }
    size_t begin = m_input.size();
    for (VarNode* var : inp)
        m_input.push_back(var);
    // Ordering by id lets operators whose operands commute end up with the same input list, and so
    // the same hash. With ids {7} present and {9, 3} added, mode 1 sorts only the new part and
    // gives 7, 3, 9; mode 2 sorts everything and gives 3, 7, 9; other modes keep 7, 9, 3.
    auto by_id = [](VarNode* a, VarNode* b) { return a->id() < b->id(); };
    if (sort_mode == 1)
        std::stable_sort(m_input.begin() + begin, m_input.end(), by_id);
    else if (sort_mode == 2)
        std::stable_sort(m_input.begin(), m_input.end(), by_id);
}

VarNode* OperatorNodeBase::add_output(const Maybe<std::string>& name) {
    if (m_inserted_in_graph || m_node_prop.valid())
        engine_throw("add output on opr after it has been inserted into graph");
    // The graph owns the raw storage while this operator owns the object built in it; the
    // destructor undoes both steps in reverse order.
    void* storage = m_owner_graph->alloc_var_node();
    VarNode* var = new (storage) VarNode(name, this);
    m_output.push_back(var);
    return var;
}

VarNode* OperatorNodeBase::append_workspace_output() {
    VarNode* var = add_output(std::string("workspace"));
    // The volatile flag keeps this var out of usable_output() and makes add_input() refuse it as
    // an operand. Setting the dtype now means assign_output_dtypes() will leave it alone.
    var->m_flag |= VarNode::Flag::VOLATILE_CONTENT | VarNode::Flag::ALLOW_EMPTY_SHAPE;
    var->dtype(dnn::dtype::Byte());
    return var;
}

// Dedup keys feed hash() and is_same(), so a key added after insertion would change the identity
// of an operator already in the graph. Unlike add_input(), this does not object to a node_prop
// that has been built.
void OperatorNodeBase::check_not_inserted_for_key() const {
    engine_assert(!m_inserted_in_graph);
}

VarNodeArray OperatorNodeBase::usable_output() const {
    VarNodeArray ret;
    for (VarNode* var : m_output)
        if (!var->contain_flag(VarNode::Flag::VOLATILE_CONTENT))
            ret.push_back(var);
    return ret;
}

// Lists distinct comp nodes in order of first appearance: outputs on A, B, A give {A, B}. The
// linear search suits the short lists expected here.
dnn::InlineVector<CompNode, 1> OperatorNodeBase::output_comp_nodes() {
    dnn::InlineVector<CompNode, 1> rst;
    for (VarNode* var : m_output)
        if (std::find(rst.begin(), rst.end(), var->comp_node()) == rst.end())
            rst.push_back(var->comp_node());
    if (node_prop().contain(NodeProp::Flag::SINGLE_COMP_NODE))
        engine_assert(rst.size() == 1);
    return rst;
}

uint64_t OperatorNodeBase::hash() const {
    XXHash hasher;
    // Inputs are hashed by address and in order, matching the pointer comparison in is_same().
    // Operators that compare equal must hash equal, so a field added to one method has to be
    // considered in the other.
    for (VarNode* var : m_input) {
        uint64_t addr = reinterpret_cast<uintptr_t>(var);
        hasher.update(&addr, sizeof(addr));
    }
    // The 2 stands for the type and config hashes written first. One comp node and three keys need
    // 2 + 1 + 3 = 6 slots and stay on the stack; comp nodes and keys totalling 15 need 17 and go
    // to the heap.
    const size_t extra_size = 2 + m_config.comp_node().size() + m_dedup_keys.size();
    // the hash runs in one pass over a stack buffer
    uint64_t buf_inline[16];
    std::unique_ptr<uint64_t[]> buf_heap;
    uint64_t* buf = buf_inline;
    if (extra_size > 16) {
        buf_heap.reset(new uint64_t[extra_size]);
        buf = buf_heap.get();
    }
    size_t next = 0;
    buf[next++] = hash_address(dyn_typeinfo());
    buf[next++] = m_config.hash();
    for (const CompNode& cn : m_config.comp_node())
        buf[next++] = CompNode::Hash()(cn);
    for (const DedupKey& key : m_dedup_keys)
        buf[next++] = key.get()->hash();
    // Guards against the size formula and the writes above drifting apart, which would overrun the
    // buffer or hash uninitialised slots.
    engine_assert(next == extra_size);
    hasher.update(buf, sizeof(uint64_t) * extra_size);
    uint64_t h = hasher.digest();
    // Zero is never returned; a digest of 0 is mapped to 1.
    return h ? h : 1;
}

bool OperatorNodeBase::is_same(const OperatorNodeBase& rhs) const {
    if (m_input.size() != rhs.m_input.size() || m_dedup_keys.size() != rhs.m_dedup_keys.size())
        return false;
    // Type equality has to be tested first, because the config's is_same() casts its argument
    // without checking. The operators' own types are not compared here, although hash() includes
    // them.
    if (m_config.dyn_typeinfo() != rhs.m_config.dyn_typeinfo() ||
        !m_config.is_same(rhs.m_config))
        return false;
    for (size_t i = 0; i < m_input.size(); ++i)
        if (m_input[i] != rhs.m_input[i])
            return false;
    for (size_t i = 0; i < m_dedup_keys.size(); ++i) {
        const Hashable* a = m_dedup_keys[i].get();
        const Hashable* b = rhs.m_dedup_keys[i].get();
        // As with the config, the dynamic types must match before is_same() may be called on a
        // key.
        if (a->dyn_typeinfo() != b->dyn_typeinfo() || !a->is_same(*b))
            return false;
    }
    return true;
}

NodeProp& OperatorNodeBase::node_prop() {
    // Built lazily on first use. emplace() must come before the two calls, since update_priority()
    // can call node_prop() again and would recurse without end if the value were not yet valid.
    // Output flags that affect priority should be set before this first access.
    if (!m_node_prop.valid()) {
        NodeProp& prop = m_node_prop.emplace();
        build_node_prop(prop);
        update_priority();
    }
    return m_node_prop.val();
}

void OperatorNodeBase::build_node_prop(NodeProp& prop) {
    // By default an operator reads the device value of its inputs; derived classes extend or
    // replace these dependency types.
    for (VarNode* var : m_input)
        prop.add_dep_type(var, NodeProp::DepType::DEV_VALUE);
}

// Meant to be run once per mode: a var that the system allocates is planned in exactly one of the
// two. Persistent values belong to the static run, vars barred from static allocation to the
// dynamic run, and the rest follow is_static_var().
void OperatorNodeBase::plan_output_memory(bool dynamic) {
    for (VarNode* var : m_output) {
        if (var->contain_flag(VarNode::Flag::NO_SYS_MEM_ALLOC))
            continue;
        bool plan;
        if (var->contain_flag(VarNode::Flag::PERSISTENT_DEVICE_VALUE))
            plan = !dynamic;
        else if (var->contain_flag(VarNode::Flag::NO_SYS_STATIC_MEM_ALLOC |
                                   VarNode::Flag::RT_FORCE_DYNAMIC_MEM_ALLOC))
            plan = dynamic;
        else
            plan = dynamic == !is_static_var(var);
        if (plan)
            var->plan_memory();
    }
}

// Lets output o reuse the memory of input i when that is harmless, and otherwise returns without
// doing anything. The input must be a device value dependency, or the assertion fails.
void try_fwd_in2out_writable(OperatorNodeBase* opr, size_t i, size_t o) {
    VarNode* ivar = opr->input(i);
    VarNode* ovar = opr->output(o);
    // is_static_var already counts PERSISTENT_DEVICE_VALUE as static
    if (is_static_var(ivar) != is_static_var(ovar))
        return;
    const auto& dep_map = opr->node_prop().dep_map();
    auto dep = dep_map.find(ivar);
    engine_assert_expr("NP::is_device_value_dep(dep_map.at(ivar))",
                       dep != dep_map.end() && NodeProp::is_device_value_dep(dep->second));
    if (!ivar->raw_mem_plan().layout().is_contiguous())
        return;
    // If another input that the kernel reads overlaps ivar, writing the output in place would
    // destroy it. In a + b with b a view into a, forwarding a would overwrite b while it is still
    // needed.
    for (auto& kv : dep_map) {
        if (kv.first == ivar || !NodeProp::is_device_value_dep(kv.second))
            continue;
        if (kv.first->raw_mem_plan().valid() && ivar->raw_mem_plan().valid() &&
            kv.first->shares_memory_with(ivar))
            return;
    }
    ovar->set_fwd_in2out_writable(ivar);
}

// Returns true when the priority was forced to the minimum, which happens for an operator whose
// sole output is persistent. OptState relies on this result to know that a priority it assigned
// was replaced.
bool OperatorNodeBase::update_priority() {
    if (m_output.size() == 1 && m_output[0]->contain_flag(VarNode::Flag::PERSISTENT_DEVICE_VALUE)) {
        node_prop().priority(std::numeric_limits<int32_t>::min());
        return true;
    }
    return false;
}

bool OperatorNodeBase::all_inputs_static() {
    for (auto& kv : node_prop().dep_map()) {
        // This compares the full mask and does not test a bit, so a var that is needed for order
        // alone is skipped, while one with COMP_ORDER plus another type must still be static.
        if (kv.second == static_cast<uint32_t>(NodeProp::DepType::COMP_ORDER))
            continue;
        if (!is_static_var(kv.first))
            return false;
    }
    return true;
}

OperatorNodeBase* OperatorNodeBase::source_opr() {
    OperatorNodeBase* cur = this;
    // a chain is finite: links only point at operators made earlier
    while (cur->node_prop().src_opr())
        cur = cur->node_prop().src_opr();
    return cur;
}

void OperatorNodeBase::assign_output_dtypes() {
    bool all_set = true;
    for (VarNode* var : m_output)
        all_set &= var->dtype().valid();
    // Leaving early lets operators without inputs pass, provided they set their output dtypes
    // themselves.
    if (all_set)
        return;
    engine_assert(!input().empty());
    dnn::DType dtype = m_input[0]->dtype();
    // Filling in even one missing dtype requires agreement among the inputs: Float32 with Float32
    // gives Float32, Float32 with Int32 throws. Outputs whose dtype is already set, such as a
    // workspace, are kept.
    for (size_t i = 1; i < m_input.size(); ++i)
        if (m_input[i]->dtype() != dtype)
            engine_throw("get different dtypes for input: %s vs %s", dtype.name(),
                         m_input[i]->dtype().name());
    engine_assert_expr("dtype.valid() && dtype != dtype::Byte()",
                       dtype.valid() && dtype != dnn::dtype::Byte());
    for (VarNode* var : m_output)
        if (!var->dtype().valid())
            var->dtype(dtype);
}

void OperatorNodeBase::assign_output_formats() {
    dnn::TensorFormat common;
    for (VarNode* var : m_input) {
        dnn::TensorFormat fmt = var->format();
        // Default formats carry no opinion. Inputs with formats default, F, default yield F, and
        // only two differing non-default formats are an error.
        if (fmt.is_default())
            continue;
        if (!common.is_default() && common != fmt)
            engine_throw("multiple non-default formats in inputs: %s vs %s",
                         common.to_string().c_str(), fmt.to_string().c_str());
        common = fmt;
    }
    for (VarNode* var : m_output) {
        if (var->contain_flag(VarNode::Flag::VOLATILE_CONTENT))
            var->format(dnn::TensorFormat());
        else
            var->format(common);
    }
}

void OperatorNodeBase::execute(ExecEnv& env) {
    ComputingGraph* graph = m_owner_graph;
    // In this mode only the kernel runs: no events, waits, shape updates or ready tasks.
    // make_output_ready_task() asserts that it is not reached in this mode.
    if (graph->options().imperative_proxy_graph) {
        do_execute(env);
        return;
    }
    signal_event(graph, OprExecStartEvent{this, &env});

    // Waits are dispatched before the kernel on the comp node that needs them. An empty task means
    // there is nothing to do.
    engine_assert(m_input_waiting.valid());
    for (const InputWaitEntry& entry : m_input_waiting.val()) {
        if (auto task = env.make_input_wait_task(this, entry))
            env.dispatch_sync_on_comp_node(entry.comp_node, std::move(task));
    }

    env.install_runtime_hooks(this);

    auto* impl = ComputingGraphImpl::downcast(graph);
    Maybe<size_t> step = impl->opr_step_in_comp_seq(this);
    engine_assert(step.valid());
    size_t step_cur = step.val();
    engine_assert(step_cur < std::numeric_limits<size_t>::max());
    CompNode shape_cn;
    VarNodeArray shape_vars;
    for (auto& kv : node_prop().dep_map()) {
        uint32_t t = kv.second;
        // Only vars needed for their shape but not their device value matter here.
        if (!(t & static_cast<uint32_t>(NodeProp::DepType::SHAPE)) ||
            NodeProp::is_device_value_dep(t))
            continue;
        if (!shape_cn.valid()) {
            shape_cn = m_output[0]->comp_node();
            for (VarNode* var : m_output)
                if (var->comp_node() != shape_cn)
                    engine_throw("opr that has shape dep should be on a single comp node; "
                                 "opr=%s{%s}",
                                 cname(), dyn_typeinfo()->name);
        }
        VarNode* var = kv.first;
        Maybe<size_t> owner_step = impl->opr_step_in_comp_seq(var->owner_opr());
        // A var computed no later than this step on the same comp node already has its shape by
        // the time the kernel runs. For an operator at step 5, a var from step 3 on that node is
        // skipped, while one from step 8, from another node or outside the sequence must be
        // inferred.
        if (owner_step.valid() && owner_step.val() <= step_cur && var->comp_node() == shape_cn)
            continue;
        shape_vars.push_back(var);
    }
    if (!shape_vars.empty()) {
        auto& mgr = graph->static_infer_manager();
        // The update is dispatched rather than done at once so that it takes its place in front of
        // the kernel. The list is captured by value because the task may outlive this call.
        env.dispatch_on_comp_node(shape_cn, [&mgr, shape_vars]() {
            for (VarNode* var : shape_vars)
                var->shape(mgr.infer_shape(var));
        });
    }

    signal_event(graph, OprExecKernelStartEvent{this, &env});
    do_execute(env);
    signal_event(graph, OprExecKernelEndEvent{this, &env});

    // Outputs are grouped by comp node so that each node gets at most one ready task; outputs on
    // A, B, A form A: {0, 2} and B: {1}.
    std::vector<std::pair<CompNode, VarNodeArray>> groups;
    for (VarNode* var : m_output) {
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](auto& g) { return g.first == var->comp_node(); });
        if (it == groups.end()) {
            groups.emplace_back(var->comp_node(), VarNodeArray{});
            it = groups.end() - 1;
        }
        it->second.push_back(var);
    }
    for (auto& g : groups) {
        if (auto task = env.make_output_ready_task(this, g.first, g.second))
            env.dispatch_sync_on_comp_node(g.first, std::move(task));
    }

    signal_event(graph, OprExecFinishedEvent{this, &env});
}

/* ---------------- SingleCNOperatorNodeBase ---------------- */

void SingleCNOperatorNodeBase::set_comp_node(CompNode node) {
    // May be called once only, and with a valid node.
    engine_assert(!m_comp_node.valid() && node.valid());
    m_comp_node = node;
    for (VarNode* var : output())
        var->comp_node(node);
}

void SingleCNOperatorNodeBase::on_output_comp_node_changed() {
    // Output 0 decides the node, so at least one output must exist. Others that differ are moved
    // along if their content is volatile; a differing ordinary output is an error.
    m_comp_node = output(0)->comp_node();
    for (VarNode* i : output()) {
        if (i->comp_node() == m_comp_node)
            continue;
        engine_assert(i->contain_flag(VarNode::Flag::VOLATILE_CONTENT));
        i->comp_node(m_comp_node);
    }
}

void SingleCNOperatorNodeBase::assign_output_comp_nodes() {
    // A configured node wins. Without one, the inputs must exist and agree, and their common node
    // is used.
    CompNode cn = config().get_single_comp_node();
    if (!cn.valid()) {
        if (input().empty())
            engine_throw("could not infer comp node for opr %s{%s}", cname(),
                         dyn_typeinfo()->name);
        cn = input(0)->comp_node();
        for (VarNode* var : input())
            if (var->comp_node() != cn)
                engine_throw("comp_node of opr %s{%s} should be inferred from input, but "
                             "different input comp_nodes found: %s vs %s",
                             cname(), dyn_typeinfo()->name, cn.to_string().c_str(),
                             var->comp_node().to_string().c_str());
    }
    // Checked even for a configured node: inputs may sit on other comp nodes as long as these
    // share the memory node, unless the operator declares that it crosses memory nodes.
    if (!node_prop().contain(NodeProp::Flag::CROSS_MEMORY_NODE)) {
        for (VarNode* var : input())
            if (var->comp_node().mem_node() != cn.mem_node())
                engine_throw("opr %s{%s} requires all input to be on the same memory node of "
                             "its output; expect=%s cur_var=%s cur_cn=%s",
                             cname(), dyn_typeinfo()->name, cn.to_string().c_str(),
                             var->cname(), var->comp_node().to_string().c_str());
    }
    for (VarNode* var : output())
        var->comp_node(cn);
    // This is what stores the chosen node in m_comp_node, which do_execute() dispatches on.
    on_output_comp_node_changed();
}

void SingleCNOperatorNodeBase::build_node_prop(NodeProp& prop) {
    OperatorNodeBase::build_node_prop(prop);
    prop.add_flag(NodeProp::Flag::SINGLE_COMP_NODE);
}

void SingleCNOperatorNodeBase::do_execute(ExecEnv& env) {
    for (VarNode* i : output())
        engine_assert(i->comp_node() == m_comp_node);
    ComputingGraph* graph = owner_graph();
    // The events are signalled inside the task, so they bracket the kernel where it runs and not
    // the moment of dispatch. The task holds a plain pointer to the operator, which must stay
    // alive until it has run.
    env.dispatch_on_comp_node(m_comp_node, [this, graph]() {
        signal_event(graph, KernelStartOnCompNodeEvent{this, m_comp_node});
        scn_do_execute();
        signal_event(graph, KernelEndOnCompNodeEvent{this, m_comp_node});
    });
}

/* ---------------- helpers ---------------- */

VarNode* grad(VarNode*, VarNode*) {
    engine_throw("grad disabled at compile time");
}

void array_view_check_index(size_t idx, ptrdiff_t size) {
    // A negative index passed as size_t becomes huge; cast back it is negative again and caught by
    // the second test. Without that test, -1 would count as smaller than the size.
    if (static_cast<ptrdiff_t>(idx) >= size || static_cast<ptrdiff_t>(idx) < 0)
        engine_throw("idx out of range: %zu/%td", idx, size);
}

void shape_from_tensor_value(dnn::TensorShape& dest, const DeviceTensor& val) {
    constexpr size_t MAX_DT_SIZE = 4;
    engine_assert(val.dtype().size() <= MAX_DT_SIZE);
    if (val.layout().ndim != 1)
        engine_throw("shape tensor must be 1-dim, got %s", val.layout().to_string().c_str());
    // Elements are read straight through raw_ptr() below, which needs memory the host can address.
    engine_assert(val.comp_node().device_type() == CompNode::DeviceType::CPU);
    size_t ndim = val.shape(0);
    engine_assert_expr("dest.ndim <= TensorShape::MAX_NDIM", ndim <= dnn::TensorShape::MAX_NDIM);
    dest.ndim = ndim;
    size_t esize = val.dtype().size();
    const uint8_t* base = val.raw_ptr();
    ptrdiff_t stride = val.layout().stride[0];
    for (size_t i = 0; i < dest.ndim; ++i) {
        // The stride counts elements, so it is scaled to bytes: index 1 with stride 2 and 4-byte
        // elements lies 8 bytes past the base.
        const uint8_t* elem = base + static_cast<ptrdiff_t>(i) * stride * static_cast<ptrdiff_t>(esize);
        ptrdiff_t v;
        static_cast_dtype(&v, val.dtype(), elem, 1);
        // a negative size would turn into a huge dimension
        if (v < 0)
            engine_throw("negative value in shape tensor: %td at index %zu", v, i);
        dest.shape[i] = static_cast<size_t>(v);
    }
}

void host_tensor_from_shape(HostTensor& out, const dnn::TensorShape& shape) {
    // A shape without dimensions is written as the single element 0, since the tensor needs at
    // least one. Reading that back with shape_from_tensor_value() gives the one-dimensional shape
    // {0}, not an empty one.
    size_t n = std::max<size_t>(shape.ndim, 1);
    out = HostTensor(CompNode::default_cpu(), dnn::TensorShape{n}, dnn::dtype::Int32());
    int32_t* ptr = out.ptr<int32_t>();
    if (!shape.ndim) {
        ptr[0] = 0;
        return;
    }
    for (size_t i = 0; i < shape.ndim; ++i) {
        // 2147483647 is the largest size accepted; one more would wrap to a negative value in the
        // cast.
        if (shape.shape[i] > static_cast<size_t>(INT32_MAX))
            engine_throw("size %zu of shape %s does not fit in Int32", shape.shape[i],
                         shape.to_string().c_str());
        ptr[i] = static_cast<int32_t>(shape.shape[i]);
    }
}

}  // namespace engine

namespace engine {

ExecEnv::Task ExecEnv::make_input_wait_task(OperatorNodeBase* opr, const InputWaitEntry& entry) {
    CompNode cn = entry.comp_node;
    VarNodeArray vars = entry.vars;
    // Node and vars are captured by value because the entry is only a reference here and the task
    // runs later. The done event follows the last device wait has been issued.
    return [opr, cn, vars]() {
        for (VarNode* var : vars) {
            ReadyEventWaiter* waiter = var->ready_event_waiter();
            engine_assert(waiter, "var %s waited for without a ready event", var->cname());
            waiter->get_ready_event().device_wait(cn);
        }
        opr->owner_graph()->event().signal(InputWaitsDoneEvent{opr, cn});
    };
}

void ExecEnv::install_runtime_hooks(OperatorNodeBase*) {}

void check_output_not_empty(VarNode* var, const VarReceiverInfo& info) {
    VarSanityCheck::check_output_not_empty(var, info);
}

// Decides now, on the calling side, what each output will need, and returns a task that carries
// out the decisions. An empty task tells execute() that no output needs work.
ExecEnv::Task ExecEnv::make_output_ready_task(OperatorNodeBase* opr, CompNode cn,
                                              const VarNodeArray& vars) {
    ComputingGraph* graph = opr->owner_graph();
    auto* impl = ComputingGraphImpl::downcast(graph);
    ComputingSequenceBase* seq = graph->current_comp_seq();
    auto& infer_mgr = graph->static_infer_manager();
    struct Item {
        VarNode* var;
        VarReceiverInfo info;
        bool sync_shape, sync_value, refcnt;
    };
    std::vector<Item> items;
    for (VarNode* var : vars) {
        Item item{var, graph->var_receiver_info(var), false, false, false};
        item.sync_shape = seq && seq->syncs_shape_from_var(var);
        item.sync_value = seq && seq->syncs_value_from_var(var);
        item.refcnt = impl->var_node_mem_manager().is_refcnt_var(var);
        // With nothing to sync or count, a var is still kept for the emptiness check, unless it is
        // persistent or is system-allocated with a statically inferable shape.
        if (!item.sync_shape && !item.sync_value && !item.refcnt) {
            if (var->contain_flag(VarNode::Flag::PERSISTENT_DEVICE_VALUE))
                continue;
            uint32_t dyn = VarNode::Flag::NO_SYS_MEM_ALLOC | VarNode::Flag::NO_SYS_STATIC_MEM_ALLOC |
                           VarNode::Flag::RT_FORCE_DYNAMIC_MEM_ALLOC;
            if (!var->contain_flag(dyn) &&
                static_infer::is_static_infer_type(infer_mgr.get_infer_type(var).shape))
                continue;
        }
        engine_assert_expr("m_comp_node == var->comp_node()", cn == var->comp_node());
        items.push_back(item);
    }
    if (items.empty())
        return {};
    engine_assert_expr("m_current_comp_seq", seq);
    engine_assert(!graph->options().imperative_proxy_graph);
    return [this, impl, items = std::move(items)]() {
        // After a failed run the outputs cannot be relied on, so checks and syncs are skipped, but
        // counted vars must still be reported to keep the memory manager's bookkeeping balanced.
        if (run_failed()) {
            for (const Item& item : items)
                if (item.refcnt)
                    impl->var_node_mem_manager().on_var_output_skipped(item.var);
            return;
        }
        auto& mgr = impl->static_infer_manager();
        for (const Item& item : items) {
            // The order matters: the check guards the syncs, and the memory manager is told of
            // completion last, when this task no longer needs the var.
            check_output_not_empty(item.var, item.info);
            if (item.sync_shape)
                mgr.sync_from_var(item.var, static_infer::TagHandlerType::SHAPE);
            if (item.sync_value)
                mgr.sync_from_var(item.var, static_infer::TagHandlerType::VALUE);
            if (item.refcnt)
                impl->var_node_mem_manager().on_var_node_device_comp_finish(item.var);
        }
    };
}

}  // namespace engine
