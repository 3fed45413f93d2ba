/*
 * Runs a graph operator by operator on the calling thread, without compiling it. The GraphRunner
 * constructor does the one-time work: it orders the operators, infers shapes, plans static memory
 * and binds storage to the variables. run() can then be repeated on that fixed plan, and value()
 * copies a result to the host. While a runner lives, the graph holds a raw pointer to its
 * sequence, so set-up and teardown must keep the two in step. The remaining functions build and
 * read host tensors and match assertion messages.
 */
#include "support/run_graph.h"

#include <unordered_set>

#include "graph/impl/computing_graph_impl.h"
#include "graph/static_infer.h"
#include "graph/var_mem_manager.h"

namespace engine {
namespace test {

class GraphRunner::Seq final : public ComputingSequenceBase {
public:
    AsyncExecutable& execute() override { return *this; }
    AsyncExecutable& wait() override { return *this; }
    // Linear search; an operator outside the sequence gives an empty result.
    Maybe<size_t> opr_step(const OperatorNodeBase* opr) const override {
        for (size_t i = 0; i < order.size(); ++i)
            if (order[i] == opr)
                return i;
        return {};
    }
    const VarReceiverInfo* var_receiver_info(VarNode*) const override { return nullptr; }
    std::vector<const OperatorNodeBase*> order;
};

namespace {
// Runs each task inline, so operators issue their work in exactly the order run() calls them.
class ImmediateEnv final : public ExecEnv {
public:
    void dispatch_on_comp_node(CompNode, Task&& task) override { task(); }
};
}  // namespace

GraphRunner::GraphRunner(ComputingGraph& graph, const VarNodeArray& outputs)
        : m_graph(graph), m_graph_ref(graph.shared_from_this()), m_seq(std::make_unique<Seq>()) {
    // The order gathered here drives everything later: shape inference, memory planning and
    // execution.
    OprDepTraversal trav(nullptr, [this](OperatorNodeBase* opr) { m_order.push_back(opr); });
    for (VarNode* v : outputs)
        trav.add(v);
    for (auto* o : m_order)
        m_seq->order.push_back(o);
    auto* impl = ComputingGraphImpl::downcast(&graph);
    impl->set_current_comp_seq(m_seq.get());
    // a failing set-up never reaches the destructor: drop the sequence here
    struct SeqReset {
        ComputingGraphImpl* impl;
        bool armed = true;
        ~SeqReset() {
            if (armed)
                impl->set_current_comp_seq(nullptr);
        }
    } seq_reset{impl};
    auto& mem = impl->var_node_mem_manager();
    auto& mgr = graph.static_infer_manager();
    mem.reset_traits_for_sequence();
    std::unordered_set<OperatorNodeBase*> oprs(m_order.begin(), m_order.end());
    std::unordered_set<VarNode*> static_vars;
    std::vector<CompNode> cns;
    // Every output counts as static, so the planner below covers all of them. Comp nodes are
    // gathered once each, in order of first use.
    for (OperatorNodeBase* opr : m_order) {
        for (VarNode* o : opr->output()) {
            o->shape(mgr.infer_shape(o));
            static_vars.insert(o);
            if (std::find(cns.begin(), cns.end(), o->comp_node()) == cns.end())
                cns.push_back(o->comp_node());
        }
        opr->add_input_layout_checks();
    }
    // A separate loop because a consumer adds its layout checks after its producer has been
    // visited; planning starts once all the shapes and checks are in place.
    for (OperatorNodeBase* opr : m_order)
        opr->plan_output_memory(false);
    auto& planner = mem.seq_mem_opt();
    planner.reset(m_order, oprs, static_vars, cns);
    planner.optimize();
    planner.plan_static();
    // One block per comp node, sized by the planner; the variables are bound at offsets inside it.
    for (auto& kv : planner.static_mem_alloc_result()) {
        DeviceTensorStorage st(kv.first);
        st.ensure_size(kv.second);
        st.ptr();
        m_static.emplace(kv.first, st);
    }
    // chunk owners first, then the views into them
    for (int pass = 0; pass < 2; ++pass) {
        for (OperatorNodeBase* opr : m_order) {
            for (VarNode* v : opr->output()) {
                MemPlan& plan = v->raw_mem_plan();
                if (!plan.valid())
                    continue;
                MemChunk& chk = plan.chunk();
                bool owner = chk.owner_var == v;
                if (owner != (pass == 0))
                    continue;
                // A static chunk lies in the block of its owner's comp node, whichever variable is
                // being bound. The other branch reads the owner's device tensor, which is why
                // owners need the earlier pass.
                if (chk.mem_alloc_status.is_static_offset())
                    mem.bind_var_storage(v, m_static.at(chk.owner_var->comp_node()),
                                         chk.mem_alloc_status.static_offset());
                else if (!owner && chk.mem_alloc_status.is_from_owner_var())
                    mem.bind_var_storage(v, chk.owner_var->mutable_dev_tensor().storage(), 0);
            }
        }
    }
    for (OperatorNodeBase* opr : m_order) {
        opr->input_waiting_spec({});
        collect_opr_replay_deps(opr, m_deps);
    }
    // Set-up succeeded, so from here the destructor is what clears the graph's pointer.
    seq_reset.armed = false;
}

GraphRunner::~GraphRunner() {
    // Runs before the members are destroyed, so the graph lets go of the sequence before it is
    // freed.
    ComputingGraphImpl::downcast(&m_graph)->set_current_comp_seq(nullptr);
}

void GraphRunner::run() {
    for (auto& check : m_deps.checks)
        check();
    ImmediateEnv env;
    for (OperatorNodeBase* opr : m_order)
        opr->execute(env);
    // Kernels may still be queued on the comp nodes after the loop; waiting first lets their
    // errors be recorded before the sequence is asked for one.
    CompNode::sync_all();
    if (auto err = m_seq->take_async_error())
        throw_engine_error(*err);
}

HostTensor GraphRunner::value(VarNode* var) {
    HostTensor h;
    h.copy_from(var->dev_tensor());
    // The copy may be asynchronous, so the comp node is drained before the host tensor is handed
    // out.
    var->comp_node().sync();
    return h;
}

// Compares only the start and the end of the message, leaving the source location between them
// free. An empty extra skips the check of the end.
bool is_assertion(const std::string& what, const std::string& expr, const std::string& extra) {
    std::string head = "assertion `" + expr + "' failed at ";
    if (what.compare(0, head.size(), head) != 0)
        return false;
    if (extra.empty())
        return true;
    std::string tail = "\nextra message: " + extra;
    // The size test comes first because the subtraction is unsigned: with extra "bad" the tail has
    // 19 characters, and a shorter message would wrap around.
    return what.size() >= tail.size() &&
           what.compare(what.size() - tail.size(), tail.size(), tail) == 0;
}

// Elements beyond vals get their own index: shape {4} with {5, 6} gives 5, 6, 2, 3, and empty vals
// count up from 0. Surplus values are ignored.
HostTensor host_f32(const dnn::TensorShape& shape, const std::vector<float>& vals) {
    HostTensor t(CompNode::default_cpu(), shape, dnn::dtype::Float32());
    for (size_t i = 0; i < shape.total_nr_elems(); ++i)
        t.ptr<float>()[i] = i < vals.size() ? vals[i] : static_cast<float>(i);
    return t;
}

HostTensor host_i32(const std::vector<int32_t>& vals) {
    HostTensor t(CompNode::default_cpu(), dnn::TensorShape{vals.size()}, dnn::dtype::Int32());
    for (size_t i = 0; i < vals.size(); ++i)
        t.ptr<int32_t>()[i] = vals[i];
    return t;
}

// Reads the elements straight from the start pointer, so t must be a contiguous Float32 tensor.
std::vector<float> values_f32(const HostTensor& t) {
    const float* p = t.ptr<float>();
    return std::vector<float>(p, p + t.shape().total_nr_elems());
}

}  // namespace test
}  // namespace engine
