/*
 * Brings host and device tensors into a graph as source operators, interns constants, and copies
 * variables between comp nodes. Holder operators do not allocate output memory: planning points
 * the output at the held tensor, and execution only checks that the tensor still matches that
 * plan. Host tensors are either copied into ordinary output memory or, when both sides are in CPU
 * memory, exposed directly. Small constants go through a per-comp-node cache and then a per-graph
 * table, so equal values share one device tensor and one operator. For recorded sequences, the
 * operators add dependencies that keep storage alive or detect a changed host tensor.
 */
#include "opr/io.h"

#include <atomic>
#include <cstring>
#include <unordered_map>

#include "dnn/tensor_format.h"
#include "engine/error.h"
#include "engine/utils/xxhash.h"
#include "graph/impl/computing_graph_impl.h"

namespace engine {
namespace opr {

using static_infer::InferInput;
using static_infer::SourceType;
using Flag = VarNode::Flag;

namespace {

// Output memory under these flags belongs to the held tensor, so the graph must neither reclaim it
// for other variables nor move the output to dynamic allocation.
constexpr uint32_t kHolderFlags = Flag::NO_MEM_RECLAIM | Flag::PERSISTENT_DEVICE_VALUE |
                                  static_cast<uint32_t>(Flag::DISALLOW_RT_FORCE_DYNAMIC_MEM_ALLOC);

void add_flags(VarNode* var, uint32_t flags) {
    // The present flags are merged in, so that adding new ones does not clear those set earlier.
    var->modify_flag(flags, var->flag() | flags);
}

VarNode* add_holder_output_to(OperatorNodeBase& opr, dnn::DType dtype,
                              const Maybe<std::string>& name = {}) {
    engine_assert_expr("dtype.valid()", dtype.valid());
    VarNode* var = opr_add_output(opr, name);
    add_flags(var, kHolderFlags);
    var->dtype(dtype);
    return var;
}

// Names the operator an asynchronous error came from.
struct OprErrorInfo final : EngineError::ExtraInfo {
    explicit OprErrorInfo(OperatorNodeBase* o) : opr(o) {}
    OperatorNodeBase* opr;
};

// Throws on an invalid comp node, so callers can use the result without testing it.
CompNode host_comp_node(const HostTensor& host) {
    CompNode cn = host.comp_node();
    if (!cn.valid())
        engine_throw("trying to acccess TensorStorage with invalid comp node");
    return cn;
}

// Checks before every replay that the host tensor kept its storage and shape.
class HostTensorUnchangedDep final : public ExecDependency {
public:
    // Pointer and shape are captured when the dependency is built, that is, at recording time.
    // Sharing ownership keeps the HostTensor object alive, but its storage can still be replaced
    // through another reference, which is what the check detects. New content written into the
    // same buffer passes.
    explicit HostTensorUnchangedDep(std::shared_ptr<HostTensor> hv)
            : m_hv(std::move(hv)), m_ptr(m_hv->raw_ptr()), m_shape(m_hv->shape()) {}
    bool has_runtime_check() const override { return true; }
    // Raised unlogged: at record level 1 a changed tensor only makes the
    // sequence record again; a replay that must refuse logs it.
    void do_runtime_check() override {
        const void* cur = m_hv->raw_ptr();
        if (cur == m_ptr && m_hv->shape().eq_shape(m_shape))
            return;
        throw assertion_error(kNoLocation, __LINE__, nullptr,
                              "m_hv->raw_ptr() == m_ptr && m_hv->shape().eq_shape(m_shape)",
                              "host tensor changed: %p(%s) vs %p(%s)", cur,
                              m_hv->shape().to_string().c_str(), m_ptr,
                              m_shape.to_string().c_str());
    }

private:
    std::shared_ptr<HostTensor> m_hv;
    const void* m_ptr;
    TensorShape m_shape;
};

}  // namespace

/* ---------------- SourceOprBase ---------------- */

namespace {
std::atomic<ConstShapeLoadQuery> g_const_shape_load_query{nullptr};
}  // namespace

// Takes effect for operators whose inference is set up afterwards; a null query turns the override
// off.
void set_const_shape_load_query(ConstShapeLoadQuery query) {
    g_const_shape_load_query.store(query);
}

// Shape inference is always registered, value inference only if the subclass offers a value. The
// functions capture this and read the held tensor when inference runs, not when it is registered.
void SourceOprBase::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    static_infer::SourceType shape_source = source_type();
    // The pointer is loaded once, so the one tested against null is also the one called, even if
    // another thread replaces the query in between.
    if (ConstShapeLoadQuery query = g_const_shape_load_query.load()) {
        if (query(*owner_graph()))
            shape_source = static_infer::SourceType::CONSTANT_SRC;
    }
    mgr.register_shape_infer(output(0), {shape_source, {},
                                         [this](TensorShape& dest, const InferInput&) {
                                             dest = static_cast<const TensorShape&>(held_layout());
                                             // A tensor with zero dimensions has no shape yet, so
                                             // inference reports failure instead of passing on an
                                             // unset shape.
                                             return dest.ndim > 0;
                                         }});
    // A null destination asks only whether values can be provided at all; nothing is copied.
    if (!fill_value(nullptr))
        return;
    mgr.register_value_infer(output(0), {source_type(), {},
                                         [this](DeviceTensor& dest, const InferInput&) {
                                             // An empty tensor counts as a failed inference, even
                                             // when fill_value() itself succeeded.
                                             return fill_value(&dest) && !dest.empty();
                                         }});
}

/* ---------------- DeviceTensorHolder ---------------- */

void DeviceTensorHolder::add_holder_output(dnn::DType dtype) {
    // A holder has exactly one output, and check_value_unchanged() and the planning code address
    // it as output 0.
    engine_assert_expr("output().empty()", output().empty());
    add_holder_output_to(*this, dtype);
}

// Holders pass on only the default format. Without this check a special format would be lost
// silently; SharedDeviceTensorWithFormat overrides the method to hand the format to its output.
void DeviceTensorHolder::assign_output_formats() {
    dnn::TensorFormat format = held_tensor().format();
    engine_assert_expr("format.is_default()", format.is_default(), "non-default tensor format: %s",
                       format.to_string().c_str());
}

void DeviceTensorHolder::plan_output_memory(bool dynamic) {
    plan_fixed_output(held_tensor(), *this, dynamic);
}

void DeviceTensorHolder::scn_do_execute() {
    check_value_unchanged(held_tensor(), output(0));
}

void DeviceTensorHolder::record_execute_deps(ExecDependencyArray& deps) {
    // An output whose memory is not needed has no reader in the recorded sequence, so its storage
    // need not be held. Otherwise the dependency shares ownership of the raw storage, which then
    // outlives a reset of the held tensor.
    if (output(0)->contain_flag(Flag::MEMORY_NO_NEED))
        return;
    deps.push_back(std::make_unique<KeepAliveDep>(held_tensor().storage().raw_storage()));
}

void DeviceTensorHolder::plan_fixed_output(const DeviceTensor& tensor, OperatorNodeBase& opr,
                                           bool dynamic, size_t idx) {
    // the outputs are persistent and so planned in the static phase; the
    // dynamic phase has nothing to plan here
    if (dynamic)
        return;
    VarNode* ovar = opr.output(idx);
    // The output dtype was fixed at construction, while the tensor can be changed from outside
    // afterwards. A mismatch is caught here, before its memory is used under the wrong type.
    engine_assert_expr("val.dtype() == ovar->dtype()", tensor.dtype() == ovar->dtype(),
                       "dtype mismatch: get=%s expect=%s opr=%s{%s}", tensor.dtype().name(),
                       ovar->dtype().name(), opr.cname(), opr.dyn_typeinfo()->name);
    ovar->plan_memory(&tensor);
}

// Compares the tensor with what was planned: memory node, address, dtype and layout. Memory nodes
// are compared instead of comp nodes, so two streams over the same memory match. Content is not
// compared, so values updated in place are accepted.
void DeviceTensorHolder::check_value_unchanged(const DeviceTensor& tensor, VarNode* var) {
    const DeviceTensor& ov = var->mutable_dev_tensor();
    CompNode tcn = tensor.comp_node(), vcn = ov.comp_node();
    bool same = tcn.valid() && vcn.valid() && tcn.mem_node() == vcn.mem_node() &&
                tensor.raw_ptr() == ov.raw_ptr() && tensor.dtype() == ov.dtype() &&
                tensor.layout().eq_layout(ov.layout());
    if (same)
        return;
    auto err = std::make_unique<EngineError>(ssprintf(
            "value changed in DeviceTensorHolder: cn=(%s,%s), ptr=(%p,%p), layout=(%s,%s), "
            "dtype=(%s,%s)",
            tcn.to_string().c_str(), vcn.to_string().c_str(), tensor.raw_ptr(), ov.raw_ptr(),
            tensor.layout().to_string().c_str(), ov.layout().to_string().c_str(),
            tensor.dtype().name(), ov.dtype().name()));
    err->set_extra_info(std::make_shared<OprErrorInfo>(var->owner_opr()));
    // The failure is recorded on the graph as an asynchronous error and not thrown here; the extra
    // info carries the operator so the error can be traced to it.
    var->owner_graph()->record_async_error(std::move(err));
}

/* ---------------- HostToDeviceCopy ---------------- */

HostToDeviceCopy::HostToDeviceCopy(ComputingGraph& graph, std::shared_ptr<HostTensor> host,
                                   const Param& param, const OprPlacementConfig& config)
        : SourceOprBase(&graph, config, "h2d"), m_param(param), m_host_data(std::move(host)) {
    // The comp node given in the config wins; without one the output stays where the host tensor
    // is. The host tensor needs a valid comp node in either case.
    CompNode host_cn = host_comp_node(*m_host_data);
    CompNode out_cn = config.get_single_comp_node();
    if (!out_cn.valid())
        out_cn = host_cn;
    engine_assert_expr("out_cn.valid()", out_cn.valid(), "can not get output comp node");
    const void* cpu_mem = CompNode::default_cpu().mem_node();
    // Forwarding needs the parameter and both sides in default CPU memory. With the parameter set
    // but the output on another memory node, the operator falls back to a normal copy.
    m_fwd_host_mem = param.host_memory_forwarding && out_cn.mem_node() == cpu_mem &&
                     host_cn.mem_node() == cpu_mem;
    // A forwarded output borrows the host tensor's memory and so gets the holder flags. The copied
    // output is an ordinary variable whose memory the graph allocates.
    if (m_fwd_host_mem)
        add_holder_output_to(*this, m_host_data->dtype());
    else
        opr_add_output(*this, {})->dtype(m_host_data->dtype());
    // Identity is the address of the HostTensor, not its content. Two tensors with equal values
    // stay separate operators, since either may be refilled on its own later.
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(m_host_data.get()));
    add_dedup_key<PODHash<Param>>(m_param);
    set_comp_node(out_cn);
    output(0)->add_flag(Flag::ALLOW_EMPTY_SHAPE);
}

VarNode* HostToDeviceCopy::make(ComputingGraph& graph, std::shared_ptr<HostTensor> host,
                                const Param& param, const OprPlacementConfig& config) {
    return insert_opr_of<HostToDeviceCopy>(&graph, graph, std::move(host), param, config)
            ->output(0);
}

void HostToDeviceCopy::build_node_prop(NodeProp& prop) {
    SourceOprBase::build_node_prop(prop);
    // The forwarded plan follows the host tensor's current storage and layout, so it cannot be
    // treated as a fixed function of the graph.
    if (m_fwd_host_mem)
        prop.add_flag(NodeProp::Flag::IMPURE_OUTPUT_MEM_PLAN);
}

// Answers the null query from the parameter alone, so value inference can be registered before the
// host tensor has any data. A real request fails while the storage has no capacity.
bool HostToDeviceCopy::fill_value(DeviceTensor* dest) {
    if (!m_param.value_infer_enabled)
        return false;
    if (!dest)
        return true;
    if (!m_host_data->storage().capacity())
        return false;
    dest->copy_from(*m_host_data);
    return true;
}

// Chooses the memory the output will point at and sets m_host_copy_needed to match. A contiguous
// host tensor is exposed through a proxy on its own memory; any other is given a contiguous buffer
// in m_dev_copy, which scn_do_execute() fills. It is called both for planning and for the check
// after execution, so it must give the same address while the host tensor is unchanged.
const DeviceTensor& HostToDeviceCopy::get_dev_view() {
    engine_assert(m_fwd_host_mem);
    const TensorLayout& hl = m_host_data->layout();
    if (hl.format.impl()->is_contiguous_for_format(hl)) {
        m_host_copy_needed = false;
        m_dev_proxy = DeviceTensor::make_proxy(*m_host_data);
        return m_dev_proxy;
    }
    m_host_copy_needed = true;
    // The buffer is rebuilt only when the dtype differs. Otherwise it is resized, which with an
    // unchanged shape leaves in place the storage the output was planned on.
    if (m_dev_copy.dtype() != m_host_data->dtype())
        m_dev_copy = DeviceTensor(comp_node(), m_host_data->shape(), m_host_data->dtype());
    m_dev_copy.comp_node(comp_node());
    m_dev_copy.resize(m_host_data->shape());
    return m_dev_copy;
}

void HostToDeviceCopy::plan_output_memory(bool dynamic) {
    if (!m_fwd_host_mem) {
        SourceOprBase::plan_output_memory(dynamic);
        return;
    }
    DeviceTensorHolder::plan_fixed_output(get_dev_view(), *this, dynamic);
}

void HostToDeviceCopy::scn_do_execute() {
    if (!m_fwd_host_mem) {
        output(0)->dev_tensor().copy_from_fixlayout(*m_host_data);
        return;
    }
    engine_assert_expr("m_host_data->comp_node().mem_node() == comp_node().mem_node()",
                       m_host_data->comp_node().mem_node() == comp_node().mem_node());
    // The flag was set during planning, and m_dev_copy is the memory the output already points at,
    // so filling it is what makes the new host values visible.
    if (m_host_copy_needed)
        m_dev_copy.copy_from_fixlayout(*m_host_data);
    // The view is built again from the host tensor as it is now. If its storage was replaced since
    // planning, the addresses differ and the error is recorded.
    DeviceTensorHolder::check_value_unchanged(get_dev_view(), output(0));
}

void HostToDeviceCopy::record_execute_deps(ExecDependencyArray& deps) {
    // A recorded sequence has the host address built in, so replay is valid only while that buffer
    // and shape stay the same.
    deps.push_back(std::make_unique<HostTensorUnchangedDep>(m_host_data));
}

/* ---------------- shared device tensors ---------------- */

SharedDeviceTensorBase::SharedDeviceTensorBase(ComputingGraph& graph,
                                               std::shared_ptr<DeviceTensor> dev_data,
                                               bool const_value, const OprPlacementConfig& config)
        : DeviceTensorHolder(&graph, config, "shared"),
          m_dev_data(std::move(dev_data)),
          m_const_value(const_value) {
    // The tensor must already have a comp node, because no data is moved here. A config that names
    // a comp node can only confirm the tensor's own one.
    CompNode dev_cn = m_dev_data->comp_node();
    if (!dev_cn.valid())
        engine_throw("trying to acccess TensorStorage with invalid comp node");
    CompNode cfg_cn = config.get_single_comp_node();
    if (cfg_cn.valid())
        engine_assert_expr("config.get_single_comp_node() == dev_data->comp_node()",
                           cfg_cn == dev_cn);
    add_holder_output(m_dev_data->dtype());
    // Two operators over the same DeviceTensor object count as equal, while separate objects with
    // equal content do not.
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(m_dev_data.get()));
}

// The output always runs on the tensor's current comp node. The config is compared again since the
// tensor may have been changed after construction.
void SharedDeviceTensorBase::assign_output_comp_nodes() {
    CompNode cn = m_dev_data->comp_node();
    CompNode cfg_cn = config().get_single_comp_node();
    if (cfg_cn.valid() && cfg_cn != cn)
        engine_throw("SharedDeviceTensor: comp node in config differs from that in dev_data");
    set_comp_node(cn);
}

VarNode* SharedDeviceTensor::make(ComputingGraph& graph, std::shared_ptr<DeviceTensor> dev_data,
                                  bool const_value, const OprPlacementConfig& config) {
    return insert_opr_of<SharedDeviceTensor>(&graph, graph, std::move(dev_data), const_value,
                                             config)
            ->output(0);
}

VarNode* VolatileSharedDeviceTensor::make(ComputingGraph& graph,
                                          std::shared_ptr<DeviceTensor> dev_data,
                                          const OprPlacementConfig& config) {
    return insert_opr_of<VolatileSharedDeviceTensor>(&graph, graph, std::move(dev_data), config)
            ->output(0);
}

void VolatileSharedDeviceTensor::build_node_prop(NodeProp& prop) {
    SharedDeviceTensorBase::build_node_prop(prop);
    // Marks the memory plan as one that may differ between runs, so a tensor whose storage is
    // replaced can be planned again.
    prop.add_flag(NodeProp::Flag::IMPURE_OUTPUT_MEM_PLAN);
}

VarNode* SharedDeviceTensorWithFormat::make(ComputingGraph& graph,
                                            std::shared_ptr<DeviceTensor> dev_data,
                                            bool const_value, const OprPlacementConfig& config) {
    return insert_opr_cast<SharedDeviceTensorWithFormat>(&graph, graph, std::move(dev_data),
                                                       const_value, config)
            ->output(0);
}

// Replaces the default-format check of DeviceTensorHolder with a plain transfer of the tensor's
// format.
void SharedDeviceTensorWithFormat::assign_output_formats() {
    output(0)->format(held_tensor().format());
}

/* ---------------- ImmutableTensor ---------------- */

void ImmutableTensor::Value::setup(CompNode cn, const HostTensor& host) {
    // A Value is filled once. Operators and cache entries refer to it by address, so refilling it
    // would change constants already in use.
    engine_assert_expr("m_dev.empty() && !m_dev.shape_valid()",
                       m_dev.empty() && !m_dev.shape().ndim);
    m_dev.comp_node(cn);
    m_dev.copy_from(host);
    // The transfer may still be running when copy_from() returns. Waiting here means the caller
    // can release or overwrite the host tensor once setup() is done.
    cn.sync();
    engine_assert_expr("val.empty() == m_dev.empty()", host.empty() == m_dev.empty());
    const TensorShape& shp = host.shape();
    // The summary becomes the operator's name. If each dimension is 1 the value itself is shown:
    // 3.14159 in shape {1} gives const<3.14>, and shape {1, 1} adds the shape text. A shape such
    // as {2, 3}, or one without dimensions, gives only const and the shape.
    bool all_one = shp.ndim > 0;
    for (size_t i = 0; i < shp.ndim; ++i)
        all_one &= shp[i] == 1;
    if (!all_one) {
        m_summary = "const" + shp.to_string();
        return;
    }
    float first = 0;
    static_cast_dtype(&first, host.dtype(), host.raw_ptr(), 1);
    m_summary = ssprintf("const<%.3g>", first);
    if (shp.ndim > 1)
        m_summary += shp.to_string();
}

// The host copy is made on first use and kept, with its number of dimensions marking whether it
// exists. The lock covers the whole copy, so a second thread waits for it instead of reading a
// half-filled tensor.
const HostTensor& ImmutableTensor::Value::host_value() {
    std::lock_guard<std::mutex> lk(m_mtx);
    if (!m_host.shape().ndim) {
        engine_assert_expr("!m_dev.empty()", !m_dev.empty());
        m_host.comp_node(CompNode::default_cpu());
        m_host.copy_from(m_dev);
        // Reading back from a device may be asynchronous. The wait happens under the lock, before
        // any caller can see the data.
        m_dev.comp_node().sync();
    }
    return m_host;
}

ImmutableTensor::ImmutableTensor(ComputingGraph& graph, const Value& value,
                                 const OprPlacementConfig& config)
        : DeviceTensorHolder(&graph, config, value.summary()), m_value(value) {
    engine_assert_expr("value.initialized()", value.initialized());
    add_holder_output(value.dev().dtype());
    // The address is enough as identity, because ConstValueCache already maps equal small values
    // to one Value object. m_value is a reference, so the Value must outlive this operator.
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(&value));
    output(0)->add_flag(Flag::ALLOW_EMPTY_SHAPE);
}

void ImmutableTensor::assign_output_comp_nodes() {
    CompNode cn = m_value.dev().comp_node();
    if (!cn.valid())
        engine_throw("trying to acccess TensorStorage with invalid comp node");
    set_comp_node(cn);
}

bool ImmutableTensor::fill_value(DeviceTensor* dest) {
    if (dest)
        *dest = DeviceTensor::make_proxy(mutable_value().host_value());
    return true;
}

VarNode* ImmutableTensor::make(ComputingGraph& graph, const HostTensor& val,
                               const OprPlacementConfig& config) {
    CompNode cn = config.get_single_comp_node();
    if (!cn.valid())
        cn = host_comp_node(val);
    // Small tensors come from the cache, which owns the Value, so no extra reference is passed.
    // Larger ones get a Value of their own, owned by the operator through value_refkeep, and equal
    // content is then not shared.
    if (val.shape().total_nr_elems() <= ConstValueCache::kMaxCachedElems)
        return make_from_host_value(graph, ConstValueCache::of(cn).get(val), nullptr, config);
    auto value = std::make_shared<Value>();
    value->setup(cn, val);
    return make_from_host_value(graph, *value, value, config);
}

VarNode* ImmutableTensor::make(ComputingGraph& graph, const DTypeScalar& val,
                               const OprPlacementConfig& config) {
    CompNode cn = config.get_single_comp_node();
    // A scalar has no comp node of its own to fall back on, unlike a host tensor.
    engine_assert_expr("config.has_comp_node_set()", cn.valid(),
                       "comp node must be set for constructing ImmutableTensor from DTypeScalar");
    return make_from_host_value(graph, ConstValueCache::of(cn).get(val), nullptr, config);
}

namespace {
// One operator per (graph, value object).
struct ImmutableOprTable {
    // Keyed by address, which works because the Value objects are kept alive by the cache or by
    // their operator.
    std::unordered_map<const ImmutableTensor::Value*, VarNode*> vars;
};
}  // namespace

// Returns the operator already made for this Value in this graph, or inserts one and remembers its
// output. On a hit the config argument is not looked at, since the comp node comes from the Value.
VarNode* ImmutableTensor::make_from_host_value(ComputingGraph& graph, const Value& value,
                                               std::shared_ptr<Value> value_refkeep,
                                               const OprPlacementConfig& config) {
    auto& slots = graph.user_data();
    auto found = slots.get(type_key<ImmutableOprTable>());
    ImmutableOprTable* table =
            found.second ? static_cast<ImmutableOprTable*>(found.first[found.second - 1])
                         : slots.add(std::make_shared<ImmutableOprTable>());
    auto it = table->vars.find(&value);
    if (it != table->vars.end() && it->second)
        return it->second;
    auto* opr = insert_opr_cast<ImmutableTensor>(&graph, graph, value, config);
    table->vars[&value] = opr->output(0);
    // The operator stores only a reference, so for an uncached Value ownership is moved into it
    // here. The assertion makes sure that insertion gave back an operator that refers to this very
    // Value and has no owner yet.
    if (value_refkeep) {
        engine_assert_expr("&opr.m_value == val_refkeep.get() && !opr.m_value_refkeep",
                           &opr->m_value == value_refkeep.get() && !opr->m_value_refkeep);
        opr->m_value_refkeep = std::move(value_refkeep);
    }
    return opr->output(0);
}

/* ---------------- ConstValueCache ---------------- */

namespace {
struct ConstValueCacheKey {};

// The fixed part of a tensor key: zero except the used dimensions.
struct LayoutRecord {
    // Hashed as raw bytes together with the tensor content, so shape, strides and dtype all take
    // part. The dtype is represented by its trait pointer.
    uint64_t ndim;
    uint64_t shape[dnn::MAX_NDIM];
    int64_t stride[dnn::MAX_NDIM];
    const void* dtype;
};

uint64_t nonzero(uint64_t h) {
    // Keeps 0 out of the set of stored hashes by mapping it to 1. A collision this causes is
    // harmless, as the lookups compare full entries.
    return h ? h : 1;
}
}  // namespace

// The address of the static variable serves as the key under which the comp node keeps its cache.
// The cache is built on the first request and the same object is returned afterwards.
ConstValueCache& ConstValueCache::of(CompNode cn) {
    static const char key = 0;
    auto obj = get_comp_node_object(cn, &key, [cn]() -> std::shared_ptr<void> {
        return std::make_shared<ConstValueCache>(cn);
    });
    return *static_cast<ConstValueCache*>(obj.get());
}

// Looks for an entry with equal layout and bytes and creates one if there is none. The returned
// reference stays valid when the table grows, because each Value is held through its own pointer.
ImmutableTensor::Value& ConstValueCache::get(const HostTensor& tensor) {
    const TensorLayout& ly = tensor.layout();
    // One-element tensors share the scalar table, so a tensor of shape {1} and the same scalar
    // give one Value. This must happen before the lock is taken, since the scalar overload locks
    // the same mutex.
    if (ly.ndim == 1 && ly.shape[0] == 1)
        return get(DTypeScalar(tensor.dtype(), tensor.raw_ptr()));
    std::lock_guard<std::mutex> lk(m_mtx);
    // The content is hashed and compared as one block of bytes, which is only meaningful without
    // gaps between elements.
    engine_assert_expr("v.layout().is_contiguous() || v.layout().is_empty()",
                       ly.is_contiguous() || ly.is_empty());
    // For contiguous 32-bit floats of shape {2, 3} this is 6 * 4 = 24 bytes.
    size_t size = ly.ndim ? ly.span().dist_byte() : 0;
    LayoutRecord rec;
    // Clears unused dimensions and any padding too; otherwise equal layouts could hash differently
    // because of leftover stack bytes.
    std::memset(&rec, 0, sizeof(rec));
    rec.ndim = ly.ndim;
    for (size_t i = 0; i < ly.ndim; ++i) {
        rec.shape[i] = ly.shape[i];
        rec.stride[i] = ly.stride[i];
    }
    rec.dtype = ly.dtype.trait();
    const uint8_t* bytes = size && !tensor.storage().empty() ? tensor.raw_ptr() : nullptr;
    XXHash hasher;
    if (bytes)
        hasher.update(bytes, size);
    hasher.update(&rec, sizeof(rec));
    uint64_t hash = nonzero(hasher.digest());

    // Equal hashes only narrow the search. Dimensions, dtype, shape, byte count, strides and
    // finally the content must match before an entry is reused.
    auto range = m_tensors.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) {
        TensorEntry& e = it->second;
        if (e.layout.ndim != ly.ndim || e.layout.dtype != ly.dtype || !e.layout.eq_shape(ly) ||
            e.bytes.size() != size)
            continue;
        bool same_strides = true;
        for (size_t i = 0; i < ly.ndim; ++i)
            same_strides &= e.layout.stride[i] == ly.stride[i];
        // The size test comes first so that memcmp is skipped for empty content, where bytes is
        // null.
        if (!same_strides || (size && std::memcmp(e.bytes.data(), bytes, size)))
            continue;
        return *e.value;
    }
    TensorEntry entry{hash, ly, {}, std::make_unique<ImmutableTensor::Value>()};
    // The Value is filled before the entry goes into the table, so an exception during the
    // transfer leaves no unfinished constant to be found later.
    entry.value->setup(m_comp_node, tensor);
    // The cache keeps its own copy of the bytes for later comparisons, as the caller's tensor may
    // change or disappear.
    if (bytes)
        entry.bytes.assign(bytes, bytes + size);
    auto it = m_tensors.emplace(hash, std::move(entry));
    return *it->second.value;
}

ImmutableTensor::Value& ConstValueCache::get(const DTypeScalar& scalar) {
    std::lock_guard<std::mutex> lk(m_mtx);
    XXHash hasher;
    // Hashes the first 8 bytes of the scalar's storage and then its dtype, so equal bit patterns
    // of different types normally land in different buckets. The comparison below decides.
    hasher.update(scalar.storage(), 8);
    const void* trait = scalar.dtype().trait();
    hasher.update(&trait, sizeof(trait));
    uint64_t hash = nonzero(hasher.digest());
    auto range = m_scalars.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.scalar == scalar)
            return *it->second.value;
    ScalarEntry entry{scalar, std::make_unique<ImmutableTensor::Value>()};
    dnn::DType dtype = scalar.dtype();
    HostTensor host(m_comp_node, TensorShape{1}, dtype);
    // Low-bit types are rounded up to whole bytes: 4 bits give (4 + 7) / 8 = 1 byte, while a
    // 32-bit float copies its usual 4.
    size_t nbytes = dtype.is_low_bit() ? (dtype.low_bit() + 7) / 8 : dtype.size();
    std::memcpy(host.raw_ptr(), scalar.storage(), nbytes);
    entry.value->setup(m_comp_node, host);
    auto it = m_scalars.emplace(hash, std::move(entry));
    return *it->second.value;
}

/* ---------------- Copy ---------------- */

Copy::Copy(VarNode* inp, const OprPlacementConfig& config)
        : OutputShapeFromInputOprBase(inp->owner_graph(), config, "copy") {
    add_input({inp});
    opr_add_output(*this, {});
}

VarNode* Copy::make(VarNode* inp, const OprPlacementConfig& config) {
    return insert_opr_of<Copy>(inp->owner_graph(), inp, config)->output(0);
}

void Copy::assign_output_comp_nodes() {
    OutputShapeFromInputOprBase::assign_output_comp_nodes();
    // a copy across memory nodes runs on the copy stream
    if (input(0)->comp_node().mem_node() != output(0)->comp_node().mem_node())
        ComputingGraphImpl::downcast(owner_graph())
                ->seq_comp_node_optimizer()
                .register_stream_var(output(0), -1, SeqCompNodeAssigner::StreamPropType::WEAK);
}

void Copy::add_input_layout_checks() {
    // A transfer between comp nodes requires contiguous input. On the same comp node any layout is
    // accepted, because the data is forwarded or copied locally.
    if (input(0)->comp_node() != output(0)->comp_node())
        input(0)->require_contiguous_layout();
}

// Sharing memory is possible only within one memory node, and is turned off when each output must
// be allocated dynamically or the graph is an imperative proxy. The result decides in
// scn_do_execute() whether data is copied.
void Copy::plan_readonly_forwarding() {
    auto& opt = owner_graph()->options();
    if (opt.force_dynamic_alloc || opt.imperative_proxy_graph ||
        input(0)->comp_node().mem_node() != output(0)->comp_node().mem_node()) {
        m_mem_fwd_success = false;
        return;
    }
    const TensorLayout& layout = input(0)->raw_mem_plan().layout();
    engine_assert_expr("layout.ndim && layout.dtype.valid()", layout.ndim && layout.dtype.valid());
    m_mem_fwd_success = output(0)->set_fwd_in2out_readonly(
            input(0), SubTensorView::from_element_offset(layout, 0));
}

void Copy::add_dynamic_alloc_chains() {
    VarNode *i = input(0), *o = output(0);
    // Applies to two comp nodes over one memory node, such as two streams of a device. Across
    // memory nodes the output cannot share the input's memory, and on a single comp node no link
    // is added.
    if (i->comp_node() != o->comp_node() && i->comp_node().mem_node() == o->comp_node().mem_node()) {
        i->add_dynamic_alloc_chain(o);
        o->add_dynamic_alloc_chain(i);
    }
}

void Copy::init_output_static_infer_desc() {
    OutputShapeFromInputOprBase::init_output_static_infer_desc();
    // The value is registered only when the input can supply one; the shape has been handled by
    // the base class.
    if (has_value_infer(input(0)))
        owner_graph()->static_infer_manager().register_value_infer(
                output(0), static_infer::ValueInferDesc::make_identity(input(0)));
}

void Copy::build_node_prop(NodeProp& prop) {
    OutputShapeFromInputOprBase::build_node_prop(prop);
    // Input and output may lie on different memory nodes, which has to be declared to the graph.
    prop.add_flag(NodeProp::Flag::CROSS_MEMORY_NODE);
}

void Copy::scn_do_execute() {
    const DeviceTensor& id = input(0)->dev_tensor();
    const DeviceTensor& od = output(0)->dev_tensor();
    // A forwarded output is the input's memory under the same layout, so there is nothing to move;
    // the assertion confirms that the plan was kept.
    if (m_mem_fwd_success) {
        engine_assert_expr("od.raw_ptr() == id.raw_ptr() && od.layout().eq_layout(id.layout())",
                           od.raw_ptr() == id.raw_ptr() && od.layout().eq_layout(id.layout()));
        return;
    }
    od.copy_from_fixlayout(id);
}

/* ---------------- multiple-tensor holders ---------------- */

MultipleDeviceTensorHolderBase::MultipleDeviceTensorHolderBase(ComputingGraph& graph,
                                                               ValueArray values,
                                                               const OprPlacementConfig& config)
        : OperatorNodeBase(&graph, config, "multi_dv"), m_values(std::move(values)) {
    // Each output takes the comp node of its own tensor, so one comp node for the whole operator
    // would be ambiguous.
    engine_assert_expr("!config.has_comp_node_set()", !config.get_single_comp_node().valid(),
                       "comp node should not be set for MultipleDeviceTensorHolderBase");
    for (size_t i = 0; i < m_values.size(); ++i) {
        // Outputs are named o0, o1 and so on in the order of the values. The i-th output belongs
        // to the i-th tensor throughout this class.
        add_holder_output_to(*this, m_values[i]->dtype(), ssprintf("o%zu", i));
        add_dedup_key<PODHash<const void*>>(static_cast<const void*>(m_values[i].get()));
    }
}

void MultipleDeviceTensorHolderBase::on_output_comp_node_changed() {
    // The tensors are already placed in memory, so moving an output to another comp node would
    // separate it from its data.
    engine_throw("comp node of device tensor should not change");
}

void MultipleDeviceTensorHolderBase::assign_output_comp_nodes() {
    for (size_t i = 0; i < m_values.size(); ++i) {
        CompNode cn = m_values[i]->comp_node();
        if (!cn.valid())
            engine_throw("trying to acccess TensorStorage with invalid comp node");
        output(i)->comp_node(cn);
    }
}

void MultipleDeviceTensorHolderBase::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    for (size_t i = 0; i < m_values.size(); ++i) {
        // The raw pointer stays valid because m_values shares ownership of the tensor for as long
        // as the operator lives.
        DeviceTensor* val = m_values[i].get();
        mgr.register_shape_infer(output(i), {SourceType::CONSTANT_SRC, {},
                                             [val](TensorShape& dest, const InferInput&) {
                                                 dest = val->shape();
                                                 return dest.ndim > 0;
                                             }});
    }
}

void MultipleDeviceTensorHolderBase::plan_output_memory(bool dynamic) {
    for (size_t i = 0; i < m_values.size(); ++i)
        DeviceTensorHolder::plan_fixed_output(*m_values[i], *this, dynamic, i);
}

void MultipleDeviceTensorHolderBase::build_node_prop(NodeProp& prop) {
    OperatorNodeBase::build_node_prop(prop);
    prop.add_flag(NodeProp::Flag::CROSS_MEMORY_NODE);
}

// The tensors are checked in a single task on the comp node of output 0, which is enough because
// only metadata is compared. Start and end events are then signalled separately on each output
// comp node, so listeners see the operator on all of them.
void MultipleDeviceTensorHolderBase::do_execute(ExecEnv& env) {
    env.dispatch_on_comp_node(output(0)->comp_node(), [this]() {
        for (size_t i = 0; i < m_values.size(); ++i)
            DeviceTensorHolder::check_value_unchanged(*m_values[i], output(i));
    });
    ComputingGraph* graph = owner_graph();
    for (CompNode cn : output_comp_nodes()) {
        env.dispatch_on_comp_node(cn, [this, graph, cn]() {
            graph->event().signal(KernelStartOnCompNodeEvent{this, cn});
            graph->event().signal(KernelEndOnCompNodeEvent{this, cn});
        });
    }
}

void MultipleDeviceTensorHolderBase::record_execute_deps(ExecDependencyArray& deps) {
    engine_assert_expr("vals.size() == opr->output().size()", m_values.size() == output().size(),
                       "the output value size is diff from output var size");
    // The storages that are still needed are gathered into one list and held by a single
    // dependency. Outputs flagged as not needing memory are left out.
    auto keep = std::make_shared<std::vector<DeviceTensorStorage::RawStorage>>();
    for (size_t i = 0; i < m_values.size(); ++i)
        if (!output(i)->contain_flag(Flag::MEMORY_NO_NEED))
            keep->push_back(m_values[i]->storage().raw_storage());
    deps.push_back(std::make_unique<KeepAliveDep>(std::move(keep)));
}

VarNodeArray MultipleDeviceTensorHolder::make(ComputingGraph& graph, ValueArray values,
                                              const OprPlacementConfig& config) {
    return insert_opr_of<MultipleDeviceTensorHolder>(&graph, graph, std::move(values), config)
            ->output();
}

VarNodeArray MultipleDeviceTensorWithFormatHolder::make(ComputingGraph& graph, ValueArray values,
                                                        const OprPlacementConfig& config) {
    return insert_opr_of<MultipleDeviceTensorWithFormatHolder>(&graph, graph, std::move(values),
                                                               config)
            ->output();
}

// Formats are passed on one by one, so tensors of different formats can share one operator.
void MultipleDeviceTensorWithFormatHolder::assign_output_formats() {
    for (size_t i = 0; i < values().size(); ++i)
        output(i)->format(values()[i]->format());
}

}  // namespace opr
}  // namespace engine
