#pragma once
// A variable of a computing graph: one output of one operator node. Its
// storage comes from the owner graph's var-node pool; the owner operator
// constructs and destroys it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dnn/inline_vector.h"
#include "dnn/tensor.h"
#include "engine/comp_node.h"
#include "engine/tensor.h"
#include "engine/utils/maybe.h"
#include "graph/mem_plan.h"

namespace engine {

class ComputingGraph;
class OperatorNodeBase;
class ReadyEventWaiter;

namespace static_infer {
class InferManager;
class TagTraitBase;
}  // namespace static_infer

class VarNode {
public:
    enum class Flag : uint32_t {
        NO_SYS_MEM_ALLOC = 0x1,
        NO_ALLOC_IF_UNUSED = 0x2,
        NO_SYS_STATIC_MEM_ALLOC = 0x4,
        NO_MEM_RECLAIM = 0x8,
        VOLATILE_CONTENT = 0x10,
        ALLOW_EMPTY_SHAPE = 0x20,
        PERSISTENT_DEVICE_VALUE = 0x40,
        DISALLOW_RT_FORCE_DYNAMIC_MEM_ALLOC = 0x80,
        RT_FORCE_DYNAMIC_MEM_ALLOC = 0x200,
        FLAG_FREEZED = 0x400,
        MEMORY_NO_NEED = 0x800,
    };

    using ShapeUpdateCallback = std::function<void(VarNode*)>;

    // Made by OperatorNodeBase::add_output only.
    VarNode(const Maybe<std::string>& name, OperatorNodeBase* owner);
    VarNode(const VarNode&) = delete;
    VarNode& operator=(const VarNode&) = delete;
    ~VarNode();

    ComputingGraph* owner_graph() const { return m_owner_graph; }
    OperatorNodeBase* owner_opr() const { return m_owner; }
    size_t id() const { return m_id; }

    // Sets a caller-given name.
    VarNode& name(std::string name);
    const Maybe<std::string>& name() const { return m_name; }
    bool has_name_set() const { return m_has_name_set; }
    // The own name when set, else the owner operator's name.
    const char* cname() const;

    CompNode comp_node() const { return m_comp_node; }
    dnn::DType dtype() const { return m_dev_tensor.dtype(); }
    dnn::TensorFormat format() const { return m_dev_tensor.format(); }
    const dnn::TensorShape& shape() const { return m_shape; }
    uint32_t flag() const { return m_flag; }

    bool contain_flag(Flag flag) const { return m_flag & static_cast<uint32_t>(flag); }
    bool contain_flag(uint32_t flags) const { return m_flag & flags; }

    // Set once: valid dtype, none before.
    VarNode& dtype(dnn::DType dtype);
    // Only the default format may be replaced.
    VarNode& format(dnn::TensorFormat format);
    // Equal shape: nothing; otherwise needs m_allow_shape_change.
    VarNode& shape(const dnn::TensorShape& shape);
    // Valid node; on the memory node of the previous one, if any.
    VarNode& comp_node(CompNode node);

    // The flag word becomes new_flag; delta is what changes.
    VarNode& modify_flag(uint32_t delta, uint32_t new_flag);
    VarNode& add_flag(Flag flag) {
        return modify_flag(static_cast<uint32_t>(flag), m_flag | static_cast<uint32_t>(flag));
    }

    VarNode& add_dynamic_alloc_chain(VarNode* dest);
    const std::vector<VarNode*>& dynamic_alloc_chain() const { return m_dynamic_alloc_chain; }

    void allow_shape_change(bool allow) { m_allow_shape_change = allow; }
    bool allow_shape_change() const { return m_allow_shape_change; }

    // The plan is valid, its layout is the device tensor's and the device
    // tensor sits in the plan's chunk at the plan's offset.
    bool dev_tensor_valid() const;
    const DeviceTensor& dev_tensor() const;
    // Raw access for the memory manager and the executed operator.
    DeviceTensor& mutable_dev_tensor() { return m_dev_tensor; }
    // Points the device tensor at given contiguous bytes.
    VarNode& set_dev_tensor(const DeviceTensor& value);

    // A valid plan of the var's shape.
    const MemPlan& mem_plan() const;
    MemPlan& raw_mem_plan() { return m_mem_plan; }
    // 0 no common byte, 1 the same byte range, 2 overlapping ranges.
    int shares_memory_with(const VarNode* other) const;

    bool set_fwd_in2out_readonly(VarNode* input, const SubTensorView& sub);
    void set_fwd_in2out_writable(VarNode* input);
    VarNode& set_fwd_in2out_writable_force(VarNode* input);
    VarNode& require_layout(std::function<bool(const dnn::TensorLayout&)> check);
    VarNode& require_contiguous_layout();
    VarNode& require_monotone_layout();
    // Null: the plan gets memory of its own.
    MemPlan& plan_memory(const DeviceTensor* fixed = nullptr);
    VarNode& shape_alloc(const dnn::TensorShape& shape, size_t size_req = 0);
    // Shares src's bytes when it can, else copies them; true when shared.
    bool forward_tensor_from(VarNode* src);

    // Per-sequence and run-time memory state.
    bool mem_needed() const { return m_mem_needed; }
    void mem_needed(bool needed) { m_mem_needed = needed; }
    std::atomic<size_t>& refcnt() { return m_refcnt; }
    // Releases the var waits for in a run; negative: never released by count.
    int64_t refcnt_init() const { return m_refcnt_init; }
    void refcnt_init(int64_t n) { m_refcnt_init = n; }

    void add_shape_update_callback(ShapeUpdateCallback cb) {
        m_shape_update_callbacks.push_back(std::move(cb));
    }

    // Set only by comp-node assignment; null otherwise.
    ReadyEventWaiter* ready_event_waiter() const { return m_ready_event_waiter; }
    void set_ready_event_waiter(ReadyEventWaiter* waiter) { m_ready_event_waiter = waiter; }

    // Sets the flag word without the checks of modify_flag (freezing at
    // insertion, per-sequence resets).
    void set_flag_raw(uint32_t flags) { m_flag = flags; }

private:
    friend class OperatorNodeBase;
    friend class static_infer::InferManager;

    ComputingGraph* const m_owner_graph;
    const size_t m_id;
    bool m_has_name_set = false;
    Maybe<std::string> m_name;
    OperatorNodeBase* const m_owner;
    uint32_t m_flag = 0;
    dnn::TensorShape m_shape;
    CompNode m_comp_node;
    bool m_allow_shape_change = true;
    DeviceTensor m_dev_tensor;
    MemPlan m_mem_plan;
    bool m_mem_needed = false;
    std::atomic<size_t> m_refcnt{0};
    int64_t m_refcnt_init = 0;
    std::vector<VarNode*> m_dynamic_alloc_chain;
    std::vector<ShapeUpdateCallback> m_shape_update_callbacks;
    ReadyEventWaiter* m_ready_event_waiter = nullptr;
    static_infer::TagTraitBase* m_shape_trait = nullptr;
    static_infer::TagTraitBase* m_value_trait = nullptr;
};

using VarNodeArray = dnn::InlineVector<VarNode*, 4>;

constexpr uint32_t operator|(VarNode::Flag a, VarNode::Flag b) {
    return static_cast<uint32_t>(a) | static_cast<uint32_t>(b);
}
constexpr uint32_t operator|(uint32_t a, VarNode::Flag b) {
    return a | static_cast<uint32_t>(b);
}

// "{id:..., shape:..., ...}" entries of the vars; indexed "%d=" when more
// than one is given.
std::string dump_var_info(const VarNodeArray& vars);
inline std::string dump_var_info(VarNode* var) {
    return dump_var_info(VarNodeArray{var});
}

// Whether the var's memory can be planned at compile time.
bool is_static_var(VarNode* var);

}  // namespace engine
