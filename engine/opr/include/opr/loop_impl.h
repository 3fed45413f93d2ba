/*
 * Implements one execution of a loop body and the way its values leave the body graph. InputMaker
 * and CounterProvider feed a run, DevTensorUpdate writes a value into a tensor kept outside the
 * graph's vars, and GetCondOpr makes the condition readable on the host, where CondManager decides
 * whether to go on. Body values go to an OutputRecorder, which expects start_run, then take_value,
 * then finish_run. LoopDescImpl ties these together: it owns the body graph and the output specs
 * and compiles the body, and LoopFwdDesc adds the bookkeeping of the forward loop.
 */
#pragma once
// Inside the loop operator: the descriptor that owns the body graph, the
// body's own operators (inputs, counter, state updates, condition reader)
// and the recorders that turn the body values into Loop outputs.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/utils/maybe.h"
#include "graph/static_infer.h"
#include "opr/basic_arith.h"
#include "opr/loop.h"

namespace engine {
namespace opr {

class InputMaker;
class CounterProvider;
class GetCondOpr;

/* ---------------- output recorders ---------------- */

class OutputRecorder {
public:
    virtual ~OutputRecorder() = default;
    // Recorders of one class are equal.
    virtual const void* type_tag() const = 0;
    // Hash and equality both look at the class alone, not at the attached vars or the state. Two
    // SumRecorders are equal even when they serve different vars, so the var has to be compared
    // separately, as LoopOutputSpec does.
    uint64_t hash() const { return std::hash<const void*>()(type_tag()); }
    bool is_same(const OutputRecorder& rhs) const { return type_tag() == rhs.type_tag(); }

    virtual LoopOutputMode output_mode() const = 0;
    virtual void attach_vars(VarNode* var_sub, VarNode* var_out) = 0;
    virtual bool provides_static_shape() const = 0;
    virtual void install_static_infer(static_infer::SubgraphInferBridge& bridge) = 0;
    virtual void start_run() = 0;
    // The reference is not const, so a recorder may change the tensor object it is handed, and a
    // caller should not count on finding it as it was.
    virtual void take_value(DeviceTensor& value) = 0;
    virtual void finish_run() = 0;
    virtual std::string kind_name() const = 0;
    // The gradient flowing into the body var at the current backward run.
    virtual VarNode* per_iteration_grad(VarNode* counter, VarNode* counter_up, VarNode* grad) = 0;
};

// The recorder of a mode; "unknown output mode" for another value.
std::unique_ptr<OutputRecorder> make_output_recorder(LoopOutputMode mode);
// The shared recorder of outputs that nobody reads.
OutputRecorder& inert_recorder();

// Intermediate values are ignored: for 3, 5 and 9 over three runs the output is 9. Since
// take_value keeps nothing, finish_run depends on the body var still holding the value of the last
// run.
class LastValueRecorder final : public OutputRecorder {
public:
    const void* type_tag() const override;
    LoopOutputMode output_mode() const override { return LoopOutputMode::LAST; }
    void attach_vars(VarNode* var_sub, VarNode* var_out) override;
    bool provides_static_shape() const override { return true; }
    void install_static_infer(static_infer::SubgraphInferBridge& bridge) override;
    void start_run() override {}
    void take_value(DeviceTensor&) override {}
    void finish_run() override;
    std::string kind_name() const override { return "last"; }
    VarNode* per_iteration_grad(VarNode* counter, VarNode* counter_up, VarNode* grad) override;

private:
    VarNode* m_var_sub = nullptr;
    VarNode* m_var_out = nullptr;
};

// Keeps a running total in the output itself instead of storing the single values, so memory does
// not grow with the number of runs.
class SumRecorder final : public OutputRecorder {
public:
    const void* type_tag() const override;
    LoopOutputMode output_mode() const override { return LoopOutputMode::SUM; }
    void attach_vars(VarNode* var_sub, VarNode* var_out) override;
    bool provides_static_shape() const override { return true; }
    void install_static_infer(static_infer::SubgraphInferBridge& bridge) override;
    void start_run() override;
    void take_value(DeviceTensor& value) override;
    // Nothing is left to do here because take_value has already added each value: 3, 5 and 9 have
    // become 17 by the end of the third call.
    void finish_run() override {}
    std::string kind_name() const override { return "sum"; }
    VarNode* per_iteration_grad(VarNode* counter, VarNode* counter_up, VarNode* grad) override;
    // dest += value
    void accumulate(const DeviceTensor& dest, const DeviceTensor& value);

private:
    bool m_shape_set = false;
    int32_t m_static_alloc = -1;
    VarNode* m_var_sub = nullptr;
    VarNode* m_dest_var = nullptr;
    // Tells the first value, which has no earlier sum to be added to, from the later ones.
    bool m_first = true;
    // Kept as a member so that the adding operator can serve many take_value calls instead of
    // being created for each.
    Elemwise::OprHolder m_adder_opr;
};

class AllValuesRecorder final : public OutputRecorder {
public:
    const void* type_tag() const override;
    LoopOutputMode output_mode() const override { return LoopOutputMode::ALL; }
    void attach_vars(VarNode* var_sub, VarNode* var_out) override;
    bool provides_static_shape() const override { return true; }
    void install_static_infer(static_infer::SubgraphInferBridge& bridge) override;
    // Only the fill count goes back to zero. Without this, values of a new execution would count
    // on from those of the previous one. The capacity is left alone, so the size reached earlier
    // remains known.
    void start_run() override { m_used_size = 0; }
    void take_value(DeviceTensor& value) override;
    void finish_run() override;
    std::string kind_name() const override { return "all"; }
    VarNode* per_iteration_grad(VarNode* counter, VarNode* counter_up, VarNode* grad) override;

    size_t capacity() const { return m_capacity; }

private:
    bool m_static_shape = false;
    size_t m_used_size = 0;
    size_t m_capacity = 0;
    size_t m_increment = 0;
    VarNode* m_var_sub = nullptr;
    VarNode* m_dest_var = nullptr;
    dnn::TensorShape m_element_shape;
};

// Row idx of a tensor (axis 0 removed): the hook that the subtensor operator
// supplies once it is plugged in; null: "not built".
using RowOfVarMaker = VarNode* (*)(VarNode* var, VarNode* idx);
// The maker is a plain function pointer, so a lambda passed here cannot capture anything. As axis
// 0 is removed, row 2 of a {4, 2, 3} tensor has the shape {2, 3}.
void set_row_of_var_maker(RowOfVarMaker maker);
VarNode* make_row_of_var(VarNode* var, VarNode* idx);

/* ---------------- output specs and the condition ---------------- */

struct LoopOutputSpec {
    bool used = true;
    // m_var is the key of the spec and belongs to the body graph; m_var_owner is its counterpart
    // in the owner graph and is filled in later through set_var_owner.
    VarNode* m_var = nullptr;
    VarNode* m_var_owner = nullptr;
    std::unique_ptr<OutputRecorder> recorder;

    // Has to agree with is_same: equal specs need equal hashes, so this may depend on nothing but
    // m_var and the recorder's class. In particular used and m_var_owner must stay out of it, as
    // they can change while the spec sits in the hash set.
    uint64_t hash() const;
    bool is_same(const LoopOutputSpec& rhs) const {
        return m_var == rhs.m_var && recorder->is_same(*rhs.recorder);
    }
    void set_var_owner(VarNode* var);
    // Callers that go through here need no check for unused outputs, as those get the shared inert
    // recorder. Reaching for the recorder member directly bypasses that choice.
    OutputRecorder& active_recorder() { return used ? *recorder : inert_recorder(); }
};

class CondManager {
public:
    VarNode* var() const { return m_var; }
    void set_var(VarNode* var) { m_var = var; }
    // Null at first, and set_var does not change that, so a caller has to expect null until the
    // reader operator exists.
    GetCondOpr* get_cond_opr() const { return m_get_cond_opr; }
    // The condition is read after a run, so it decides about the next one. With the condition
    // counter < 3 and a step of 1, the runs with counters 0, 1 and 2 each ask for another, and the
    // run with counter 3 ends the loop: four runs in all.
    bool should_loop();
    ComputingGraph::OutputSpecItem subgraph_outspec_item();

private:
    VarNode* m_var = nullptr;
    GetCondOpr* m_get_cond_opr = nullptr;
};

/* ---------------- descriptors ---------------- */

class LoopDescImpl : public Loop::Desc {
public:
    ~LoopDescImpl() override;

    VarNode* get_counter_var() override;
    void set_loop_condition(VarNode* var) override;
    size_t add_output(VarNode* var, OutputMode mode) override;
    // Takes over the recorder. It must not be null, because comparing specs dereferences it.
    virtual size_t add_output_spec(VarNode* var, std::unique_ptr<OutputRecorder> recorder);
    virtual const std::vector<InputMaker*>& input_makers() = 0;
    virtual void reset_counter();
    virtual void advance_counter();
    // Appends what a kind of descriptor compiles beside the common items.
    virtual void extend_compiled_output_spec(ComputingGraph::OutputSpec&) {}

    // The owner can be set once; a second call with an owner in place fails the assertion, even
    // for the same operator. The pointer is a plain back reference, since LoopBase already owns
    // this descriptor.
    void set_owner_loop(LoopBase* opr) {
        engine_assert(!m_owner_loop_opr);
        m_owner_loop_opr = opr;
    }
    LoopBase* owner_loop() const { return m_owner_loop_opr; }
    ComputingGraph* sub_graph() const { return m_sub_graph.get(); }
    const std::shared_ptr<ComputingGraph>& sub_graph_ptr() const { return m_sub_graph; }
    ComputingGraph* owner_graph() const { return m_owner_graph; }
    // Valid only once m_bridge has been set, because the pointer starts as null and is
    // dereferenced here.
    static_infer::SubgraphInferBridge& bridge() const { return *m_bridge; }
    const std::vector<std::unique_ptr<LoopOutputSpec>>& output_specs() const {
        return m_output_specs;
    }
    const std::vector<LoopOutputSpec*>& output_calls() const { return m_output_calls; }
    CondManager& cond_manager() { return m_cond_manager; }
    CounterProvider* counter_provider() const { return m_counter_provider; }
    const std::vector<InputMaker*>& reset_list() const { return m_reset_list; }
    // The comp node of the compiled body (invalid before compile).
    CompNode body_comp_node() const { return m_body_comp_node; }
    // Vars the state saver needs computed in every run.
    std::function<void(ComputingGraph::OutputSpec&)> saver_items;

    // The body compiled for execution.
    std::unique_ptr<AsyncExecutable> compile();

    // Output 0 of the node the body graph kept for the new InputMaker.
    VarNode* make_input_maker(VarNode* var, bool disable_value_infer, bool has_assign);

protected:
    LoopDescImpl();

    std::vector<OperatorNodeBase*> m_visited_oprs;

private:
    void on_first_input(VarNode* var);

    LoopBase* m_owner_loop_opr = nullptr;
    std::shared_ptr<ComputingGraph> m_sub_graph;
    // Owns the distinct specs, while m_output_calls has one entry per add_output call and may name
    // a spec twice. Recording x as SUM, y as LAST and x as SUM again gives two specs and three
    // calls.
    std::vector<std::unique_ptr<LoopOutputSpec>> m_output_specs;
    std::vector<LoopOutputSpec*> m_output_calls;
    std::vector<InputMaker*> m_reset_list;
    CompNode m_body_comp_node;
    ComputingGraph* m_owner_graph = nullptr;
    static_infer::SubgraphInferBridge* m_bridge = nullptr;
    // Hashes and compares what the pointers refer to. The defaults would use the addresses, and
    // then a second spec for the same var and mode would never be found.
    struct SpecHash {
        size_t operator()(const LoopOutputSpec* s) const { return s->hash(); }
    };
    struct SpecEq {
        bool operator()(const LoopOutputSpec* a, const LoopOutputSpec* b) const {
            return a->is_same(*b);
        }
    };
    // Points into m_output_specs, whose elements are heap objects and keep their addresses as that
    // vector grows. The m_var and the recorder class of a spec must not change once it is in here,
    // or lookups would miss it.
    std::unordered_set<LoopOutputSpec*, SpecHash, SpecEq> m_output_spec_set;
    VarNode* m_counter_var = nullptr;
    CounterProvider* m_counter_provider = nullptr;
    CondManager m_cond_manager;
};

class LoopFwdDesc final : public LoopDescImpl {
public:
    VarNode* add_input(VarNode* var, bool has_assign) override;
    Desc& assign(VarNode* dest, VarNode* val) override;
    size_t add_output(VarNode* var, OutputMode mode) override;
    const std::vector<InputMaker*>& input_makers() override;

    // Every operator the outputs, the condition and the assignments reach,
    // in dependency order.
    const std::vector<OperatorNodeBase*>& visited_oprs() {
        // Called for its side effect: collecting the input makers also fills m_visited_oprs, so
        // returning the list without this call could give an empty or incomplete one.
        input_makers();
        return m_visited_oprs;
    }
    const std::unordered_map<VarNode*, bool>& assign_map() const { return m_assign_map; }
    // The output through which var is recorded in mode ALL, or null.
    LoopOutputSpec* all_spec_of(VarNode* var) const;

private:
    std::unordered_map<VarNode*, bool> m_assign_map;
    std::unordered_map<VarNode*, VarNode*> m_input_cache;
    std::unordered_map<VarNode*, LoopOutputSpec*> m_all_map;
    struct Collected {
        std::vector<InputMaker*> makers;
        size_t sorted = 0;
    };
    // A Maybe rather than a bare vector, so that "not collected yet" differs from "collected, and
    // the body has no inputs".
    Maybe<Collected> m_input_makers;
};

/* ---------------- body operators ---------------- */

class InputMaker final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    struct Param {
        bool disable_value_infer;
        bool has_assign;
    };

    // orig_var lives in the owner graph: the body reads it as a source.
    InputMaker(LoopDescImpl* desc, VarNode* orig_var, const Param& param,
               const OprPlacementConfig& config);

    const Param& param() const { return m_param; }
    VarNode* orig_var() const { return m_orig_var; }
    VarNode* assignor_var() const { return m_assignor_var; }
    LoopDescImpl* desc() const { return m_desc; }
    // Records the var that supplies the state's later values. Committing it is a separate step,
    // tracked by m_assignor_committed.
    void set_assignor(VarNode* var);
    void commit_assignor();
    // After an execution: the next run starts from the outer value again.
    void reset_after_exec();

private:
    void assign_output_comp_nodes() override;
    void init_output_static_infer_desc() override;
    void plan_output_memory(bool dynamic) override;
    void build_node_prop(NodeProp& prop) override;
    void scn_do_execute() override;

    Param m_param;
    // Selects the source of a state's value. For a state that starts at 10 and is assigned x + 1,
    // the runs read 10, 11 and 12; after reset_after_exec the next execution reads the outer value
    // again, not 13.
    bool m_first_exec = true;
    bool m_assignor_committed = false;
    VarNode* m_orig_var;
    LoopDescImpl* m_desc;
    VarNode* m_assignor_var = nullptr;
    // Separate from the output var, because other body operators may still be reading the current
    // value when the next one is produced.
    DeviceTensor m_next_value;
};

class CounterProvider final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    CounterProvider(ComputingGraph& graph, const OprPlacementConfig& config);
    static CounterProvider* make(ComputingGraph& graph, const OprPlacementConfig& config);

    // Answered from a plain host integer, so reading it does not wait for the comp node.
    int32_t value() const { return m_value; }
    int32_t delta() const { return m_delta; }
    void set_delta(int32_t delta);
    void set_value(int32_t value);
    // Goes through set_value, so whatever a change of value involves also happens on a reset.
    void reset() { set_value(0); }
    // value + delta; a value outside Int32 fails
    void advance();

private:
    void assign_output_comp_nodes() override;
    void init_output_static_infer_desc() override;
    void plan_output_memory(bool dynamic) override;
    void build_node_prop(NodeProp& prop) override;
    void scn_do_execute() override;

    HostTensor m_delta_host, m_value_host;
    DeviceTensor m_delta_dev, m_next_val_dev;
    // With this default the counter yields 0, 1, 2 and so on. At 2147483647 a further advance()
    // fails instead of wrapping to a negative number.
    int32_t m_delta = 1;
    int32_t m_value = 0;
};

// Writes a graph value into a tensor that is not a var of the graph, which is how a value can
// outlast a single run of the body.
class DevTensorUpdate final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    // Accumulates several writes of one backward run into dest.
    struct AccumState {
        DeviceTensor* dest = nullptr;
        // The first write of a backward run has to replace what dest holds, and later ones add to
        // it: writes of 2 and 5 leave 7, whatever was there before. It must be true again before
        // the next run, or that run would add to the old sum.
        bool first_write = true;
        Elemwise::OprHolder adder;
    };

    // The graph orders operators by their vars and knows nothing of dest, so a write that must
    // wait for something else needs that dependency as an input, which order provides.
    DevTensorUpdate(VarNode* value, VarNode* order, DeviceTensor* dest,
                    std::shared_ptr<AccumState> accum, const OprPlacementConfig& config);
    static VarNode* make(VarNode* value, VarNode* order, DeviceTensor* dest,
                         std::shared_ptr<AccumState> accum = {},
                         const OprPlacementConfig& config = {});

    DeviceTensor* dest() const { return m_dest; }
    const std::shared_ptr<AccumState>& accum_state() const { return m_accum; }

private:
    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;
    void scn_do_execute() override;

    // Not owned: the tensor has to stay at this address for as long as the operator can run.
    DeviceTensor* m_dest;
    std::shared_ptr<AccumState> m_accum;
};

class GetCondOpr final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    GetCondOpr(VarNode* cond, const OprPlacementConfig& config);
    ~GetCondOpr() override;

    bool static_value() const { return m_static_value; }
    // The condition's value of the last run, as a host-readable tensor.
    const DeviceTensor& value_dev() const { return m_dev_value; }
    // Unlike value_dev this is not const, so it may update members on the way to a host value.
    const HostTensor& value_host();
    // How often a device copy was made (zero when the value is static).
    size_t nr_device_copy() const { return m_nr_device_copy; }

private:
    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;
    void scn_do_execute() override;

    // Has no default value, so the constructor must set it; it settles whether a device copy is
    // needed at all.
    bool m_static_value;
    HostTensor m_host_value;
    DeviceTensor m_dev_value;
    // A device copy can still be under way when the host gets here, so the host must not read the
    // copied condition before the copy has finished.
    std::unique_ptr<CompNode::Event> m_event;
    size_t m_nr_device_copy = 0;
};

}  // namespace opr
}  // namespace engine
