/*
 * Holds the state of a graph variable: its dtype, format, shape, flags, comp node, memory plan and
 * device tensor. Setters guard what may still change, while planning calls hand the var to the
 * graph's memory manager. The plan and the device tensor are stored apart, and the tensor counts
 * as valid only while both describe the same bytes. Code that fills them therefore sets the shape
 * first, then the plan, then the tensor, as forward_tensor_from does. The free functions at the
 * end classify a var as static and print it for error messages.
 */
#include "graph/var_node.h"

#include "engine/error.h"
#include "graph/graph.h"
#include "graph/impl/computing_graph_impl.h"
#include "graph/impl/ready_event.h"
#include "graph/operator_node.h"
#include "graph/static_infer.h"

namespace engine {

namespace {
constexpr uint32_t flag_bits(VarNode::Flag f) {
    return static_cast<uint32_t>(f);
}

VarMemoryManager& mem_manager(const VarNode* var) {
    return ComputingGraphImpl::downcast(var->owner_graph())->var_node_mem_manager();
}

void check_not_imperative(const VarNode* var) {
    engine_assert_expr("!graph->options().imperative_proxy_graph",
                       !var->owner_graph()->options().imperative_proxy_graph);
}
}  // namespace

// The id is drawn from m_owner_graph, so the graph pointer has to be initialised before m_id. A
// given name is prefixed with the owner's: owner "conv" and name "out" give "conv:out". Without
// one, m_name stays empty and cname() falls back to the owner's name.
VarNode::VarNode(const Maybe<std::string>& name, OperatorNodeBase* owner)
        : m_owner_graph(owner->owner_graph()),
          m_id(m_owner_graph->next_node_id()),
          m_owner(owner),
          m_mem_plan(this) {
    if (name.valid()) {
        m_name.emplace(owner->name() + ":" + name.val());
        m_has_name_set = true;
    }
}

VarNode::~VarNode() = default;

VarNode& VarNode::name(std::string name) {
    m_name.emplace(std::move(name));
    m_has_name_set = true;
    return *this;
}

// The pointer refers to the stored string, so a later name() call can leave it dangling.
const char* VarNode::cname() const {
    return m_name.valid() ? m_name.val().c_str() : m_owner->cname();
}

// The dtype can be set once: the assertion rejects a second call, even with the same dtype.
// Setting ndim to 0 keeps the storage but makes dev_tensor_valid() return false until a real
// layout is installed.
VarNode& VarNode::dtype(dnn::DType dtype) {
    engine_assert(dtype.valid() && !m_dev_tensor.dtype().valid());
    dnn::TensorLayout layout = m_dev_tensor.layout();
    layout.dtype = dtype;
    layout.ndim = 0;
    m_dev_tensor.reset(m_dev_tensor.storage(), layout);
    return *this;
}

// Repeating the current format does nothing, and a different one is accepted only while the tensor
// still has the default format. As in dtype(), ndim drops to 0, so a layout installed earlier no
// longer counts as valid.
VarNode& VarNode::format(dnn::TensorFormat format) {
    if (format == m_dev_tensor.format())
        return *this;
    engine_assert_expr("format == m_dev_tensor.format() || m_dev_tensor.format().is_default()",
                       m_dev_tensor.format().is_default());
    dnn::TensorLayout layout = m_dev_tensor.layout();
    layout.format = format;
    layout.ndim = 0;
    m_dev_tensor.reset(m_dev_tensor.storage(), layout);
    return *this;
}

VarNode& VarNode::shape(const dnn::TensorShape& shape) {
    if (shape.eq_shape(m_shape) && shape.ndim == m_shape.ndim)
        return *this;
    // This runs before m_shape is assigned, so the dump shows the old shape beside the rejected
    // one.
    if (!m_allow_shape_change)
        engine_throw("invalid var shape change: dest=%s var=%s", shape.to_string().c_str(),
                     dump_var_info(this).c_str());
    m_shape = shape;
    // Callbacks run after the new shape is stored, so they can read it from the var. Setting an
    // equal shape returns earlier and does not call them.
    for (auto& cb : m_shape_update_callbacks)
        cb(this);
    return *this;
}

// The first comp node may be any valid one. Later ones must have the same mem_node, so the var
// cannot move to other memory this way. An existing ready-event waiter is switched along with the
// var.
VarNode& VarNode::comp_node(CompNode node) {
    engine_assert_expr(
            "cn.valid() && (!m_comp_node.valid() || m_comp_node.mem_node() == cn.mem_node())",
            node.valid() && (!m_comp_node.valid() || m_comp_node.mem_node() == node.mem_node()));
    m_comp_node = node;
    if (m_ready_event_waiter)
        m_ready_event_waiter->set_comp_node(node);
    return *this;
}

// `delta` holds the bits being changed, and `new_flag` is the complete word that replaces m_flag.
// Conflicts are tested on `new_flag`, so bits that were already set count too.
VarNode& VarNode::modify_flag(uint32_t delta, uint32_t new_flag) {
    if (contain_flag(Flag::FLAG_FREEZED)) {
        uint32_t allowed = Flag::NO_MEM_RECLAIM | Flag::NO_SYS_STATIC_MEM_ALLOC |
                           flag_bits(Flag::RT_FORCE_DYNAMIC_MEM_ALLOC);
        // Once frozen, a change may touch only the three allocation bits, unless the resulting
        // word has MEMORY_NO_NEED. For example, a delta of NO_MEM_RECLAIM | VOLATILE_CONTENT
        // leaves VOLATILE_CONTENT after masking and fails without MEMORY_NO_NEED.
        engine_assert_expr("(delta & (Flag::NO_MEM_RECLAIM | Flag::NO_SYS_STATIC_MEM_ALLOC | "
                           "Flag::RT_FORCE_DYNAMIC_MEM_ALLOC)) == delta || "
                           "(new_flag & Flag::MEMORY_NO_NEED)",
                           (delta & ~allowed) == 0 || (new_flag & flag_bits(Flag::MEMORY_NO_NEED)));
        engine_assert(!m_owner_graph->options().imperative_proxy_graph);
        engine_assert(!mem_manager(this).optimize_started(),
                      "could not modify var flags after optimization started");
    }
    uint32_t rt_nosys = Flag::RT_FORCE_DYNAMIC_MEM_ALLOC | Flag::NO_SYS_MEM_ALLOC;
    // Comparing with the whole mask rejects only the pair; either bit alone passes.
    engine_assert((new_flag & rt_nosys) != rt_nosys,
                  "RT_FORCE_DYNAMIC_MEM_ALLOC conflicts with NO_SYS_MEM_ALLOC");
    uint32_t unused_nosys = Flag::NO_ALLOC_IF_UNUSED | Flag::NO_SYS_MEM_ALLOC;
    engine_assert((new_flag & unused_nosys) != unused_nosys,
                  "NO_ALLOC_IF_UNUSED conflicts with NO_SYS_MEM_ALLOC");
    engine_assert(!(new_flag & flag_bits(Flag::DISALLOW_RT_FORCE_DYNAMIC_MEM_ALLOC)) ||
                          (new_flag & flag_bits(Flag::NO_MEM_RECLAIM)),
                  "DISALLOW_RT_FORCE_DYNAMIC_MEM_ALLOC must be added after NO_MEM_RECLAIM");
    m_flag = new_flag;
    return *this;
}

// Both vars must belong to one graph, and at least one of them must not be frozen yet. Nothing
// filters repeats, so adding the same dest twice appends it twice.
VarNode& VarNode::add_dynamic_alloc_chain(VarNode* dest) {
    engine_assert(dest && dest->owner_graph() == owner_graph() &&
                  (!contain_flag(Flag::FLAG_FREEZED) || !dest->contain_flag(Flag::FLAG_FREEZED)));
    m_dynamic_alloc_chain.push_back(dest);
    return *this;
}

const DeviceTensor& VarNode::dev_tensor() const {
    engine_assert(dev_tensor_valid());
    return m_dev_tensor;
}

// Compares the tensor with the plan in stages: dtype and layout, then the raw storage of the
// chunk's owner, then the offset. It answers false rather than raising, so callers can use it as a
// query.
bool VarNode::dev_tensor_valid() const {
    if (!m_mem_plan.valid() || !m_dev_tensor.layout().ndim)
        return false;
    const dnn::TensorLayout& plan_layout = m_mem_plan.layout();
    if (plan_layout.dtype != m_dev_tensor.dtype() || !plan_layout.eq_layout(m_dev_tensor.layout()))
        return false;
    // the chunk's bytes are its owner's storage; ours sits at the plan offset
    const MemChunk& chk = m_mem_plan.chunk();
    const DeviceTensorStorage& own = chk.owner_var->m_dev_tensor.storage();
    const DeviceTensorStorage& mine = m_dev_tensor.storage();
    if (mine.raw_storage() != own.raw_storage())
        return false;
    // With the owner's storage at offset 64 and a plan offset of 128, this var's storage must sit
    // at 192. For a var that owns its chunk both storages are the same object, so only plan offset
    // 0 passes.
    return mine.offset() ==
           own.offset() + static_cast<ptrdiff_t>(m_mem_plan.offset_in_chunk_byte());
}

// The memory plan must already match `value`, because the closing assertion compares the two.
// m_shape is not updated here: for a statically inferable shape a difference raises, otherwise the
// caller sets the shape itself.
VarNode& VarNode::set_dev_tensor(const DeviceTensor& value) {
    engine_assert(value.layout().is_contiguous() && m_dev_tensor.dtype() == value.dtype() &&
                  m_dev_tensor.format() == value.format());
    auto& mgr = m_owner_graph->static_infer_manager();
    if (static_infer::is_static_infer_type(mgr.get_infer_type(this).shape)) {
        if (!m_shape.eq_shape(value.shape()))
            engine_throw("shape mismatch for static inferrable var when setting dev tensor: "
                         "var=%s new_shape=%s",
                         dump_var_info(this).c_str(), value.shape().to_string().c_str());
    }
    m_dev_tensor.reset(value.storage(), value.layout());
    // Has to follow the reset, so that the var's own comp node is the one that ends up on the
    // tensor.
    m_dev_tensor.comp_node(m_comp_node);
    engine_assert(dev_tensor_valid());
    return *this;
}

// A plan made for an earlier shape is refused here, so after a shape change the var must be
// planned again before this is called.
const MemPlan& VarNode::mem_plan() const {
    engine_assert(m_mem_plan.valid() && m_mem_plan.layout().eq_shape(m_shape));
    return m_mem_plan;
}

// Returns 0 for disjoint memory, 1 for identical byte ranges and 2 for a partial overlap. Chunks
// are compared by address, so plans in different chunks never overlap. A result of 1 speaks only
// of the range: the two layouts may still differ in strides.
int VarNode::shares_memory_with(const VarNode* other) const {
    const MemPlan& a = m_mem_plan;
    const MemPlan& b = other->m_mem_plan;
    engine_assert(a.valid() && b.valid(), "valid()");
    if (&a.chunk() != &b.chunk())
        return 0;
    auto range = [](const MemPlan& p) {
        auto span = p.layout().span();
        ptrdiff_t off = static_cast<ptrdiff_t>(p.offset_in_chunk_byte());
        return std::make_pair(off + span.low_byte, off + static_cast<ptrdiff_t>(span.high_byte));
    };
    auto ra = range(a), rb = range(b);
    if (ra == rb)
        return 1;
    // Ranges are half open: [0, 64) and [32, 96) give 2, while [0, 64) and [64, 128) only touch
    // and give 0.
    if (ra.first < rb.second && rb.first < ra.second)
        return 2;
    return 0;
}

// Unlike the writable variants below, this one may be called on an imperative proxy graph. The
// manager's answer is returned, so the caller has to handle a refusal.
bool VarNode::set_fwd_in2out_readonly(VarNode* input, const SubTensorView& sub) {
    return mem_manager(this).fwd_in2out_readonly(input, sub, this);
}

void VarNode::set_fwd_in2out_writable(VarNode* input) {
    check_not_imperative(this);
    mem_manager(this).fwd_in2out_writable(input, this);
}

VarNode& VarNode::set_fwd_in2out_writable_force(VarNode* input) {
    engine_assert_expr("!owner_graph()->options().imperative_proxy_graph",
                       !m_owner_graph->options().imperative_proxy_graph);
    mem_manager(this).fwd_in2out_writable_force(input, this);
    return *this;
}

VarNode& VarNode::require_layout(std::function<bool(const dnn::TensorLayout&)> check) {
    check_not_imperative(this);
    mem_manager(this).add_layout_check(this, std::move(check));
    return *this;
}

VarNode& VarNode::require_contiguous_layout() {
    check_not_imperative(this);
    // Level 2 stands for contiguous; require_monotone_layout passes 1 through the same call.
    mem_manager(this).raise_layout_constraint_level(this, 2);
    return *this;
}

VarNode& VarNode::require_monotone_layout() {
    check_not_imperative(this);
    mem_manager(this).raise_layout_constraint_level(this, 1);
    return *this;
}

MemPlan& VarNode::plan_memory(const DeviceTensor* fixed) {
    check_not_imperative(this);
    mem_manager(this).init_var_plan(this, fixed);
    return m_mem_plan;
}

// For vars whose operator allocates the output itself. An empty shape and a missing
// NO_SYS_MEM_ALLOC flag both raise before the manager is asked for memory.
VarNode& VarNode::shape_alloc(const dnn::TensorShape& shape, size_t size_req) {
    if (!shape.ndim)
        engine_throw("got empty shape in shape_alloc: var=%s owner_opr=%s{%s}", cname(),
                     m_owner->cname(), m_owner->dyn_typeinfo()->name);
    if (!contain_flag(Flag::NO_SYS_MEM_ALLOC))
        engine_throw("shape_alloc() could only be used for vars with NO_SYS_MEM_ALLOC flag; "
                     "actual var: %s",
                     dump_var_info(this).c_str());
    check_not_imperative(this);
    mem_manager(this).alloc_var_with_shape(this, shape, size_req);
    return *this;
}

// Makes this var carry src's value, returning true if the memory is shared and false if the value
// was copied into a fresh allocation.
bool VarNode::forward_tensor_from(VarNode* src) {
    engine_assert(contain_flag(VarNode::Flag::NO_SYS_MEM_ALLOC));
    // The order matters: set_dev_tensor compares against the shape set first, and its last
    // assertion needs the shared plan in place.
    auto share = [&]() {
        shape(src->shape());
        m_mem_plan.share_from(src->m_mem_plan);
        set_dev_tensor(src->dev_tensor());
        return true;
    };
    // A src from another graph is shared at once, without the storage and force-update checks
    // below.
    if (src->owner_graph() != m_owner_graph)
        return share();
    uint32_t dyn_flags = Flag::NO_SYS_MEM_ALLOC | Flag::NO_SYS_STATIC_MEM_ALLOC |
                         Flag::PERSISTENT_DEVICE_VALUE | Flag::RT_FORCE_DYNAMIC_MEM_ALLOC;
    if (!src->contain_flag(dyn_flags)) {
        auto type = m_owner_graph->static_infer_manager().get_infer_type(src).shape;
        if (static_infer::is_static_infer_type(type))
            engine_throw("dynamic storage on src is required for dynamic readonly forwarding: "
                         "vars=%s",
                         dump_var_info(VarNodeArray{src, this}).c_str());
    }
    check_not_imperative(this);
    VarMemTrait* trait = mem_manager(this).find_trait(src);
    // Sharing needs a contiguous src, since set_dev_tensor asserts that, and a src not marked as
    // the destination of a forced update. Otherwise the value is copied below, and later writes to
    // src do not reach this var.
    if ((!trait || !trait->seq_force_update_dest) && src->dev_tensor().layout().is_contiguous())
        return share();
    shape_alloc(src->shape());
    m_dev_tensor.copy_from_fixlayout(src->dev_tensor());
    return false;
}

// PERSISTENT_DEVICE_VALUE is tested first, so it makes a var static even when dynamic allocation
// flags are set as well. With neither group of flags, the shape's infer type decides.
bool is_static_var(VarNode* var) {
    if (var->contain_flag(VarNode::Flag::PERSISTENT_DEVICE_VALUE))
        return true;
    if (var->contain_flag(VarNode::Flag::NO_SYS_MEM_ALLOC | VarNode::Flag::NO_SYS_STATIC_MEM_ALLOC |
                          VarNode::Flag::RT_FORCE_DYNAMIC_MEM_ALLOC))
        return false;
    auto type = var->owner_graph()->static_infer_manager().get_infer_type(var).shape;
    return static_infer::is_static_infer_type(type);
}

// One var prints as "{...}", two print as "0={...} 1={...}". The slot is the var's index among its
// owner's outputs and stays -1 if it is not found there.
std::string dump_var_info(const VarNodeArray& vars) {
    std::string ret;
    for (size_t i = 0; i < vars.size(); ++i) {
        VarNode* var = vars[i];
        if (i)
            ret += " ";
        if (vars.size() > 1)
            ret += ssprintf("%d=", static_cast<int>(i));
        OperatorNodeBase* owner = var->owner_opr();
        ptrdiff_t slot = -1;
        for (size_t j = 0; j < owner->output().size(); ++j)
            if (owner->output()[j] == var)
                slot = static_cast<ptrdiff_t>(j);
        // dev_tensor() asserts validity, so the layout is printed only when this holds. That lets
        // a var be dumped in any allocation state, which error paths rely on.
        bool valid = var->dev_tensor_valid();
        std::string shp = valid ? var->dev_tensor().layout().to_string() : var->shape().to_string();
        auto types = var->owner_graph()->static_infer_manager().get_infer_type(var);
        std::string cn = var->comp_node().valid() ? var->comp_node().to_string() : "invalid";
        ret += ssprintf("{id:%zu, %s:%s, %s, owner:%s{%s}, name:%s, slot:%td, %s, %c, %d, %d}",
                        var->id(), valid ? "layout" : "shape", shp.c_str(), var->dtype().name(),
                        owner->cname(), owner->dyn_typeinfo()->name, var->cname(), slot,
                        cn.c_str(), is_static_var(var) ? 's' : 'd',
                        static_cast<int>(types.shape), static_cast<int>(types.value));
    }
    return ret;
}

}  // namespace engine
