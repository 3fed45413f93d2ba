#pragma once
// Operator nodes of a computing graph: the base class every graph operator
// derives from, its placement config, node property and de-duplication
// keys, and the single-comp-node base that nearly every operator uses.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dnn/inline_vector.h"
#include "engine/comp_node.h"
#include "engine/utils/dedup_key.h"
#include "engine/utils/maybe.h"
#include "engine/utils/user_data_slots.h"
#include "graph/type_info.h"
#include "graph/var_node.h"

namespace engine {

class ComputingGraph;
class OperatorNodeBase;

// What an operator waits for on one comp node before its kernels.
struct InputWaitEntry {
    CompNode comp_node;
    VarNodeArray vars;
};

// Where a sequence puts the tasks of its operators. The compile issue
// supplies the real one; operators only dispatch through it.
class ExecEnv {
public:
    using Task = std::function<void()>;
    virtual ~ExecEnv() = default;
    virtual void dispatch_on_comp_node(CompNode cn, Task&& task) = 0;

    // Hooks of comp-node assignment and run-time memory; an empty task is
    // not dispatched.
    virtual Task make_input_wait_task(OperatorNodeBase* opr, const InputWaitEntry& entry);
    virtual void install_runtime_hooks(OperatorNodeBase* opr);
    virtual Task make_output_ready_task(OperatorNodeBase* opr, CompNode cn,
                                        const VarNodeArray& vars);

    // Input waits and output-ready marks order the work of the comp nodes:
    // after a failed task a sequence skips the rest of its operators' tasks
    // of that run but still runs these, so that no waiter is left waiting.
    virtual void dispatch_sync_on_comp_node(CompNode cn, Task&& task) {
        dispatch_on_comp_node(cn, std::move(task));
    }
    // Whether a task of the current run failed: an output-ready task then
    // only marks its vars ready; their values were never computed.
    virtual bool run_failed() const { return false; }
};

// The options an operator is made with.
class OprPlacementConfig final : public Hashable {
public:
    using CompNodeArray = dnn::InlineVector<CompNode, 1>;
    static constexpr uint64_t kTag = 1333331;

    OprPlacementConfig() = default;
    explicit OprPlacementConfig(std::string name) { m_name.emplace(std::move(name)); }

    static const TypeInfo* typeinfo() {
        static const TypeInfo info{""};
        return &info;
    }
    const void* dyn_typeinfo() const override { return typeinfo(); }
    uint64_t hash() const override;
    bool is_same(const Hashable& rhs) const override;

    const Maybe<std::string>& name() const { return m_name; }
    OprPlacementConfig& name(std::string name) {
        m_name.emplace(std::move(name));
        return *this;
    }

    const CompNodeArray& comp_node() const { return m_comp_node; }
    OprPlacementConfig& comp_node(CompNode cn) {
        m_comp_node.clear();
        if (cn.valid())
            m_comp_node.push_back(cn);
        return *this;
    }
    OprPlacementConfig& comp_node_arr(const CompNodeArray& arr) {
        m_comp_node = arr;
        return *this;
    }
    // The one comp node or an invalid node; more than one fails.
    CompNode get_single_comp_node() const;

    uint64_t tag() const { return m_tag; }

    dnn::DType output_dtype() const { return m_output_dtype; }
    OprPlacementConfig& output_dtype(dnn::DType dtype) {
        m_output_dtype = dtype;
        return *this;
    }

private:
    Maybe<std::string> m_name;
    CompNodeArray m_comp_node;
    uint64_t m_tag = kTag;
    dnn::DType m_output_dtype;
};

class NodeProp {
public:
    enum class Flag : uint32_t {
        SINGLE_COMP_NODE = 1,
        CROSS_MEMORY_NODE = 2,
        FORCE_UPDATE_INPUT_VAR = 8,
        KEEP_COMP_NODE = 16,
        IMPURE_OUTPUT_MEM_PLAN = 64,
        NO_INPUT_WAIT = 128,
    };
    enum class DepType : uint32_t {
        DEV_VALUE = 1,
        HOST_VALUE = 2,
        OUTPUT_SHAPE_VALUE = 4,
        SHAPE = 8,
        COMP_ORDER = 16,
        ALLOW_EMPTY_VALUE = 32,
    };
    using DepMap = std::unordered_map<VarNode*, uint32_t>;

    bool contain(Flag flag) const { return m_flag & static_cast<uint32_t>(flag); }
    NodeProp& add_flag(Flag flag) {
        m_flag |= static_cast<uint32_t>(flag);
        return *this;
    }
    uint32_t flags() const { return m_flag; }

    const DepMap& dep_map() const { return m_dep_map; }
    DepMap& dep_map() { return m_dep_map; }
    // Replaces the whole map; a var listed twice gets both types.
    void reset_dep_type(const VarNodeArray& vars, const std::vector<uint32_t>& dep_types);
    void add_dep_type(VarNode* var, DepType type) {
        m_dep_map[var] |= static_cast<uint32_t>(type);
    }

    int32_t priority() const { return m_priority; }
    void priority(int32_t p) { m_priority = p; }

    OperatorNodeBase* src_opr() const { return m_src_opr; }
    // Fails when the link points at the operator itself.
    void set_src_opr(OperatorNodeBase* self, OperatorNodeBase* src);

    static bool is_device_value_dep(uint32_t t) {
        return t & static_cast<uint32_t>(DepType::DEV_VALUE);
    }

private:
    uint32_t m_flag = 0;
    DepMap m_dep_map;
    int32_t m_priority = 0;
    OperatorNodeBase* m_src_opr = nullptr;
};

constexpr uint32_t operator|(NodeProp::DepType a, NodeProp::DepType b) {
    return static_cast<uint32_t>(a) | static_cast<uint32_t>(b);
}

class OperatorNodeBase {
public:
    using InputWaitEntry = engine::InputWaitEntry;
    using InputWaitList = std::vector<InputWaitEntry>;

    OperatorNodeBase(const OperatorNodeBase&) = delete;
    OperatorNodeBase& operator=(const OperatorNodeBase&) = delete;

    virtual const TypeInfo* dyn_typeinfo() const = 0;
    virtual uint64_t hash() const;
    virtual bool is_same(const OperatorNodeBase& rhs) const;
    virtual ~OperatorNodeBase();

    virtual void execute(ExecEnv& env);
    virtual void add_input_layout_checks() {}
    virtual void plan_readonly_forwarding() {}
    virtual void plan_writable_forwarding() {}
    virtual std::function<void()> memory_change_callback() { return {}; }
    virtual void on_output_comp_node_changed() = 0;
    virtual void assign_output_dtypes();
    virtual void assign_output_formats();
    virtual void assign_output_comp_nodes() = 0;
    virtual void add_dynamic_alloc_chains() {}
    virtual void init_output_static_infer_desc() = 0;
    virtual void build_node_prop(NodeProp& prop);
    virtual bool update_priority();
    // Plans the outputs that belong to the static (false) or dynamic (true)
    // phase.
    virtual void plan_output_memory(bool dynamic);
    virtual void do_execute(ExecEnv& env) = 0;
    // Hands what a recorded kernel sequence needs to keep alive.
    virtual void keep_alive_for_replay(std::vector<std::shared_ptr<void>>&) {}

    ComputingGraph* owner_graph() const { return m_owner_graph; }
    size_t id() const { return m_id; }
    const std::string& name() const { return m_name; }
    const char* cname() const { return m_name.c_str(); }
    const OprPlacementConfig& config() const { return m_config; }

    const VarNodeArray& input() const { return m_input; }
    const VarNodeArray& output() const { return m_output; }
    VarNode* input(size_t idx) const;
    VarNode* output(size_t idx) const;
    VarNodeArray usable_output() const;
    // The set of the outputs' comp nodes, in first-appearance order.
    dnn::InlineVector<CompNode, 1> output_comp_nodes();

    bool inserted_in_graph() const { return m_inserted_in_graph; }
    // Set by the graph's insertion only.
    void mark_inserted() { m_inserted_in_graph = true; }

    NodeProp& node_prop();
    bool has_node_prop() const { return m_node_prop.valid(); }
    bool all_inputs_static();
    OperatorNodeBase* source_opr();

    const Maybe<InputWaitList>& input_waiting_spec() const { return m_input_waiting; }
    void input_waiting_spec(InputWaitList&& spec) { m_input_waiting.emplace(std::move(spec)); }
    void reset_input_waiting_spec() { m_input_waiting.invalidate(); }

    UserDataSlots& user_data() { return m_user_data; }

    // "can not convert type %s to %s" when the operator is not a T.
    template <class T>
    T& cast_final_safe() {
        check_type(T::typeinfo());
        return static_cast<T&>(*this);
    }
    // The same check under the assertion text of graph rewrites.
    template <class T>
    T& checked_downcast() {
        check_downcast(T::typeinfo());
        return static_cast<T&>(*this);
    }
    template <class T>
    bool same_type() const {
        return dyn_typeinfo() == T::typeinfo();
    }

    void check_type(const TypeInfo* want) const;
    void check_downcast(const TypeInfo* want) const;

    size_t nr_dedup_keys() const { return m_dedup_keys.size(); }

protected:
    OperatorNodeBase(ComputingGraph* owner, const OprPlacementConfig& config,
                     const std::string& default_name);

    // Sort modes: 0 keep order, 1 sort the new inputs by id, 2 sort all.
    void add_input(std::initializer_list<VarNode*> inp, int sort_mode = 0);
    void add_input(const VarNodeArray& inp, int sort_mode = 0);
    VarNode* add_output(const Maybe<std::string>& name);
    VarNode* append_workspace_output();

    template <typename T, typename... Args>
    void add_dedup_key(Args&&... args) {
        check_not_inserted_for_key();
        m_dedup_keys.emplace_back();
        m_dedup_keys.back().emplace<T>(std::forward<Args>(args)...);
    }

private:
    void check_not_inserted_for_key() const;

    ComputingGraph* const m_owner_graph;
    const size_t m_id;
    std::string m_name;
    OprPlacementConfig m_config;
    VarNodeArray m_input;
    VarNodeArray m_output;
    dnn::InlineVector<DedupKey, 4> m_dedup_keys;
    Maybe<NodeProp> m_node_prop;
    bool m_inserted_in_graph = false;
    Maybe<InputWaitList> m_input_waiting;
    UserDataSlots m_user_data;
};

// Operators whose outputs all sit on one comp node.
class SingleCNOperatorNodeBase : public OperatorNodeBase {
public:
    CompNode comp_node() const { return m_comp_node; }
    // Once, before the comp node is known.
    void set_comp_node(CompNode node);

    void on_output_comp_node_changed() override;
    void assign_output_comp_nodes() override;
    void build_node_prop(NodeProp& prop) override;
    void do_execute(ExecEnv& env) override;

protected:
    using OperatorNodeBase::OperatorNodeBase;
    // The kernel, run on the comp node.
    virtual void scn_do_execute() = 0;

private:
    CompNode m_comp_node;
};

// A hashable wrapper of a plain value, for add_dedup_key.
template <typename T>
class PODHash final : public Hashable {
public:
    explicit PODHash(const T& v) : m_val(v) {}
    const void* dyn_typeinfo() const override {
        static const char tag = 0;
        return &tag;
    }
    uint64_t hash() const override;
    bool is_same(const Hashable& rhs) const override {
        return !std::memcmp(&m_val, &static_cast<const PODHash&>(rhs).m_val, sizeof(T));
    }

private:
    T m_val;
};

uint64_t hash_pod_bytes(const void* data, size_t size);

template <typename T>
uint64_t PODHash<T>::hash() const {
    return hash_pod_bytes(&m_val, sizeof(T));
}

// An output that is empty after its operator ran must be allowed to be:
// "empty output var after node execution: %s (allow=%d receiver=%s)".
struct VarReceiverInfo;
void check_output_not_empty(VarNode* var, const VarReceiverInfo& info);

// Offers output o to reuse input i's memory in place.
void try_fwd_in2out_writable(OperatorNodeBase* opr, size_t i, size_t o);

// "grad disabled at compile time"
[[noreturn]] VarNode* grad(VarNode* target, VarNode* wrt);

// Reads a 1-dim value on a CPU comp node into a shape.
void shape_from_tensor_value(dnn::TensorShape& dest, const DeviceTensor& val);
// An Int32 host tensor on the default CPU node holding the dimensions.
void host_tensor_from_shape(HostTensor& out, const dnn::TensorShape& shape);

// Index check of array views: "idx out of range: %zu/%td".
void array_view_check_index(size_t idx, ptrdiff_t size);

}  // namespace engine
