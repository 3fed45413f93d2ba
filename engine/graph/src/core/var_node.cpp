#include "graph/var_node.h"

#include "engine/error.h"
#include "graph/graph.h"
#include "graph/operator_node.h"
#include "graph/static_infer.h"

namespace engine {

namespace {
constexpr uint32_t flag_bits(VarNode::Flag f) {
    return static_cast<uint32_t>(f);
}
}  // namespace

VarNode::VarNode(const Maybe<std::string>& name, OperatorNodeBase* owner)
        : m_owner_graph(owner->owner_graph()),
          m_id(m_owner_graph->next_node_id()),
          m_owner(owner) {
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

const char* VarNode::cname() const {
    return m_name.valid() ? m_name.val().c_str() : m_owner->cname();
}

VarNode& VarNode::dtype(dnn::DType dtype) {
    engine_assert(dtype.valid() && !m_dev_tensor.dtype().valid());
    dnn::TensorLayout layout = m_dev_tensor.layout();
    layout.dtype = dtype;
    layout.ndim = 0;
    m_dev_tensor.reset(m_dev_tensor.storage(), layout);
    return *this;
}

VarNode& VarNode::format(dnn::TensorFormat format) {
    if (format == m_dev_tensor.format())
        return *this;
    engine_assert(m_dev_tensor.format().is_default());
    dnn::TensorLayout layout = m_dev_tensor.layout();
    layout.format = format;
    layout.ndim = 0;
    m_dev_tensor.reset(m_dev_tensor.storage(), layout);
    return *this;
}

VarNode& VarNode::shape(const dnn::TensorShape& shape) {
    if (shape.eq_shape(m_shape) && shape.ndim == m_shape.ndim)
        return *this;
    if (!m_allow_shape_change)
        engine_throw("invalid var shape change: dest=%s var=%s", shape.to_string().c_str(),
                     dump_var_info(this).c_str());
    m_shape = shape;
    for (auto& cb : m_shape_update_callbacks)
        cb(this);
    return *this;
}

VarNode& VarNode::comp_node(CompNode node) {
    engine_assert(node.valid());
    if (m_comp_node.valid())
        engine_assert(m_comp_node.mem_node() == node.mem_node());
    m_comp_node = node;
    return *this;
}

VarNode& VarNode::modify_flag(uint32_t delta, uint32_t new_flag) {
    if (contain_flag(Flag::FLAG_FREEZED)) {
        uint32_t allowed = Flag::NO_MEM_RECLAIM | Flag::NO_SYS_STATIC_MEM_ALLOC |
                           flag_bits(Flag::RT_FORCE_DYNAMIC_MEM_ALLOC);
        engine_assert((delta & ~allowed) == 0 ||
                      (new_flag & flag_bits(Flag::MEMORY_NO_NEED)));
        engine_assert(!m_owner_graph->options().imperative_proxy_graph);
    }
    uint32_t rt_nosys = Flag::RT_FORCE_DYNAMIC_MEM_ALLOC | Flag::NO_SYS_MEM_ALLOC;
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

VarNode& VarNode::add_dynamic_alloc_chain(VarNode* dest) {
    engine_assert(dest && dest->owner_graph() == owner_graph());
    engine_assert(!(contain_flag(Flag::FLAG_FREEZED) && dest->contain_flag(Flag::FLAG_FREEZED)));
    m_dynamic_alloc_chain.push_back(dest);
    return *this;
}

const DeviceTensor& VarNode::dev_tensor() const {
    engine_assert(dev_tensor_valid());
    return m_dev_tensor;
}

bool is_static_var(VarNode* var) {
    if (var->contain_flag(VarNode::Flag::PERSISTENT_DEVICE_VALUE))
        return true;
    if (var->contain_flag(VarNode::Flag::NO_SYS_MEM_ALLOC | VarNode::Flag::NO_SYS_STATIC_MEM_ALLOC |
                          VarNode::Flag::RT_FORCE_DYNAMIC_MEM_ALLOC))
        return false;
    auto type = var->owner_graph()->static_infer_manager().get_infer_type(var).shape;
    return static_infer::is_static_infer_type(type);
}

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
