#include "opr/utility.h"

#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "engine/comp_node_env.h"
#include "engine/dtype_value.h"
#include "graph/var_mem_manager.h"
#include "opr/basic_arith.h"
#include "opr/internal/param_key.h"
#include "opr/io.h"
#include "opr/reduce.h"

namespace engine {
namespace opr {

using static_infer::DepType;
using static_infer::InferInput;
using static_infer::InferType;
using static_infer::SourceType;
using Flag = VarNode::Flag;

namespace {

// The dtype all inputs share; a node whose inputs differ is refused.
dnn::DType same_input_dtype(OperatorNodeBase& opr) {
    const VarNodeArray& in = opr.input();
    dnn::DType dtype = in[0]->dtype();
    for (size_t i = 1; i < in.size(); ++i)
        engine_assert_expr("dtype == input(i)->dtype()", dtype == in[i]->dtype(),
                           "get different dtypes for input: %s vs %s", dtype.name(),
                           in[i]->dtype().name());
    return dtype;
}

}  // namespace

/* ---------------- MarkDynamic ---------------- */

MarkDynamic::MarkDynamic(VarNode* var, const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(var->owner_graph(), config, "mark_dyn") {
    add_input({var});
    add_output_vars(*this, 1, false);
    output(0)->add_flag(Flag::NO_SYS_MEM_ALLOC).add_flag(Flag::ALLOW_EMPTY_SHAPE);
}

VarNode* MarkDynamic::make(VarNode* var, const OprPlacementConfig& config) {
    return insert_opr_of<MarkDynamic>(var->owner_graph(), var, config)->output(0);
}

void MarkDynamic::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    prop.add_dep_type(input(0), NodeProp::DepType::ALLOW_EMPTY_VALUE);
}

void MarkDynamic::scn_do_execute() {
    const DeviceTensor& i = input(0)->dev_tensor();
    output(0)->shape_alloc(i.shape());
    output(0)->dev_tensor().copy_from_fixlayout(i);
}

/* ---------------- input-forwarding operators ---------------- */

ForwardInputOprBase::ForwardInputOprBase(const VarNodeArray& inputs,
                                         const OprPlacementConfig& config,
                                         const char* default_name)
        : SingleCNOperatorNodeBase(inputs.at(0)->owner_graph(), config, default_name) {
    add_input(inputs);
    add_output_vars(*this, 1, false);
}

CallbackInjector::CallbackInjector(const VarNodeArray& inputs, const Param& param,
                                   const OprPlacementConfig& config)
        : ForwardInputOprBase(inputs, config, "callback"), m_param(param) {
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(this));
    if (m_param.ignore_side_effect)
        set_ignore_side_effect();
}

VarNode* CallbackInjector::make(const VarNodeArray& inputs, const Param& param,
                                const OprPlacementConfig& config) {
    engine_assert_expr("!inputs.empty()", !inputs.empty());
    return insert_opr_of<CallbackInjector>(inputs[0]->owner_graph(), inputs, param, config)
            ->output(0);
}

void CallbackInjector::assign_output_dtypes() {
    output(0)->dtype(same_input_dtype(*this));
}

void CallbackInjector::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    prop.add_flag(NodeProp::Flag::SINGLE_COMP_NODE);
    if (!m_param.allow_auto_dup)
        prop.add_flag(static_cast<NodeProp::Flag>(0x20));
}

void CallbackInjector::invoke(const Param::Callback& cb, const char* name,
                              const std::vector<DeviceTensor>& values) {
    if (!cb)
        engine_throw("CallbackInjector %s has no callback", name);
    cb(values);
}

static_infer::ValueInferDesc CallbackInjector::mixin_value_desc(OperatorNodeBase&) {
    static_infer::ValueInferDesc desc;
    desc.src_type = SourceType::DEP;
    if (m_param.invoke_for_static_infer) {
        desc.deps.push_back({input(0), DepType::VALUE});
    } else {
        for (VarNode* i : input())
            desc.deps.push_back({i, DepType::VALUE});
    }
    desc.infer_func = [this](DeviceTensor& dest, const InferInput& inp) {
        if (m_param.invoke_for_static_infer) {
            if (m_warn_count < kMaxWarnings) {
                ++m_warn_count;
                engine_log_warn(
                        "[warn %d/10] CallbackInjector %s is called during static value "
                        "inference. The warning can be safely ignored if CallbackInjector does "
                        "nothing other than inspecting the tensor value; otherwise it may "
                        "introduce unexpected behavior.",
                        m_warn_count, cname());
            }
            std::vector<DeviceTensor> values;
            for (const auto& v : inp.val)
                values.push_back(v.value());
            invoke(m_param.callback, cname(), values);
        }
        dest = inp.val.at(0).value();
        return true;
    };
    return desc;
}

void CallbackInjector::after_execute(DeviceTensor&) {
    std::vector<DeviceTensor> values;
    for (VarNode* i : input())
        values.push_back(i->dev_tensor());
    // in order with the kernels that write the inputs, which may still be
    // queued behind this task on the comp node; a recorded sequence replays
    // the task after the graph is gone, so it holds no node
    comp_node().env().dispatcher()->dispatch(
            [cb = m_param.callback, name = name(), values = std::move(values)] {
                invoke(cb, name.c_str(), values);
            });
}

MarkNoBroadcast::MarkNoBroadcast(VarNode* var, const OprPlacementConfig& config)
        : ForwardInputOprBase({var}, config, "no_brdcst") {}

VarNode* MarkNoBroadcast::make(VarNode* var, const OprPlacementConfig& config) {
    return insert_opr_of<MarkNoBroadcast>(var->owner_graph(), var, config)->output(0);
}

Identity::Identity(VarNode* var, const OprPlacementConfig& config)
        : ForwardInputOprBase({var}, config, "identity") {
    set_ignore_side_effect();
}

VarNode* Identity::make(VarNode* var, const OprPlacementConfig& config) {
    if (var->owner_opr()->same_type<Identity>())
        return var;
    return insert_opr_of<Identity>(var->owner_graph(), var, config)->output(0);
}

RequireInputDynamicStorage::RequireInputDynamicStorage(VarNode* var,
                                                       const OprPlacementConfig& config)
        : ForwardInputOprBase({var}, config, "require_input_dynamic_storage") {
    var->add_flag(Flag::NO_SYS_STATIC_MEM_ALLOC);
}

VarNode* RequireInputDynamicStorage::make(VarNode* var, const OprPlacementConfig& config) {
    return insert_opr_of<RequireInputDynamicStorage>(var->owner_graph(), var, config)->output(0);
}

/* ---------------- AssertEqual ---------------- */

AssertEqual::AssertEqual(VarNode* expect, VarNode* get, VarNode* err, const Param& param,
                         const OprPlacementConfig& config)
        : ForwardInputOprBase({expect, get, err}, config, "assert_eq"), m_param(param) {
    add_dedup_key<PODHash<Param>>(m_param);
}

namespace {

// A dense host copy of a value, made inside a task queued on the value's
// comp node after the work that wrote it: a copy through the comp node
// would be queued behind this very task and read too late.
HostTensor host_copy_now(const DeviceTensor& dev) {
    HostTensor dense;
    auto span = dev.layout().span();
    if (!span.dist_byte()) {
        dense.copy_from(dev);
        return dense;
    }
    uint8_t* low = const_cast<uint8_t*>(dev.raw_ptr()) + span.low_byte;
    HostTensorStorage alias;
    alias.reset(CompNode::default_cpu(), span.dist_byte(),
                HostTensorStorage::RawStorage(dev.storage().raw_storage(), low));
    HostTensor view;
    view.reset(alias.sub(-span.low_byte), dev.layout());
    dense.copy_from(view);
    return dense;
}

VarNode* elemwise(const VarNodeArray& inputs, Elemwise::Mode mode) {
    Elemwise::Param p;
    p.mode = mode;
    return Elemwise::make(inputs, p);
}

}  // namespace

VarNode* AssertEqual::make(VarNode* expect, VarNode* get, const Param& param,
                           const OprPlacementConfig& config) {
    using M = Elemwise::Mode;
    ComputingGraph& graph = *expect->owner_graph();
    DTypeScalar one_val;
    uint8_t zero[8] = {};
    one_val.set_raw(expect->dtype(), zero);
    one_val.assign_int(1);
    // the constants on expect's comp node, where the reduction runs
    OprPlacementConfig on_expect = OprPlacementConfig().comp_node(expect->comp_node());
    VarNode* one = ImmutableTensor::make(graph, one_val, on_expect);
    VarNode* diff = elemwise({elemwise({expect, get}, M::SUB)}, M::ABS);
    VarNode* lo = elemwise({elemwise({expect}, M::ABS), elemwise({get}, M::ABS)}, M::MIN);
    VarNode* rel = elemwise({diff, elemwise({lo, one}, M::MAX)}, M::TRUE_DIV);
    Reduce::Param rp;
    rp.mode = Reduce::Param::Mode::MAX;
    rp.axis = 2147483647;
    HostTensor one_elem(CompNode::default_cpu(), TensorShape{1}, dnn::dtype::Int32());
    one_elem.ptr<int32_t>()[0] = 1;
    VarNode* tshp = ImmutableTensor::make(graph, one_elem, on_expect);
    VarNode* err = Reduce::make(rel, rp, tshp);
    return make(expect, get, err, param, config);
}

VarNode* AssertEqual::make(VarNode* expect, VarNode* get, VarNode* err, const Param& param,
                           const OprPlacementConfig& config) {
    return insert_opr_of<AssertEqual>(expect->owner_graph(), expect, get, err, param, config)
            ->output(0);
}

void AssertEqual::assign_output_dtypes() {
    output(0)->dtype(same_input_dtype(*this));
}

void AssertEqual::after_execute(DeviceTensor&) {
    if (owner_graph()->options().comp_node_seq_record_level >= 2) {
        engine_log_error("AssertEqual %s disabled due to seq rec", cname());
        return;
    }
    // in order with the node's kernels: err is written by work queued on
    // the comp node, possibly still behind this task
    DeviceTensor expect = input(0)->dev_tensor(), get = input(1)->dev_tensor(),
                 err = input(2)->dev_tensor();
    comp_node().env().dispatcher()->dispatch([this, expect, get, err] { check(expect, get, err); });
}

void AssertEqual::check(const DeviceTensor& expect_dev, const DeviceTensor& get_dev,
                        const DeviceTensor& err_dev) {
    HostTensor hv = host_copy_now(err_dev);
    engine_assert_expr("m_hv.shape().is_scalar()", hv.shape().is_scalar());
    float err = 0;
    static_cast_dtype(&err, hv.dtype(), hv.raw_ptr());
    if (m_param.verbose)
        std::printf("AssertEqual: err=%g (name=%s id=%zu)\n", err, cname(), id());
    if (err >= 0 && err <= m_param.maxerr)
        return;
    HostTensor expect = host_copy_now(expect_dev);
    HostTensor get = host_copy_now(get_dev);
    std::string expect_desc = dump_var_info(input(0)), get_desc = dump_var_info(input(1));
    Maybe<std::string> msg = compare_tensor_value(expect, expect_desc.c_str(), get,
                                                  get_desc.c_str(), m_param.maxerr);
    engine_assert_expr("msg.valid()", msg.valid());
    auto error = std::make_unique<EngineError>(msg.val() + "\n");
    error->set_extra_info(std::make_shared<OprErrorInfo>(this));
    owner_graph()->record_async_error(std::move(error));
}

/* ---------------- PersistentOutputStorage ---------------- */

namespace {

// The graph's storages shared per (comp node, share key).
struct SharedStorageTable {
    struct Key {
        CompNode cn;
        int32_t share_key;
        bool operator==(const Key& rhs) const {
            return cn == rhs.cn && share_key == rhs.share_key;
        }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const {
            return CompNode::Hash()(k.cn) * 20141203 + static_cast<size_t>(k.share_key);
        }
    };
    std::mutex mtx;  // guards map and the storages in it
    std::unordered_map<Key, DeviceTensorStorage, KeyHash> map;

    SharedStorageTable() { map.max_load_factor(1.0f); }
};

SharedStorageTable& shared_storage_table(ComputingGraph& graph) {
    auto found = graph.user_data().get(type_key<SharedStorageTable>());
    if (found.second)
        return *static_cast<SharedStorageTable*>(found.first[found.second - 1]);
    return *graph.user_data().add(std::make_shared<SharedStorageTable>());
}

}  // namespace

PersistentOutputStorage::PersistentOutputStorage(VarNode* var, const Param& param,
                                                 const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(var->owner_graph(), config, "persist"), m_param(param) {
    add_input({var});
    add_output_vars(*this, 1, false);
    output(0)->add_flag(Flag::NO_MEM_RECLAIM).add_flag(Flag::DISALLOW_RT_FORCE_DYNAMIC_MEM_ALLOC);
    add_dedup_key<PODHash<Param>>(m_param);
}

VarNode* PersistentOutputStorage::make(VarNode* var, const Param& param,
                                       const OprPlacementConfig& config) {
    return insert_opr_of<PersistentOutputStorage>(var->owner_graph(), var, param, config)
            ->output(0);
}

size_t PersistentOutputStorage::grown_size(size_t cur, size_t need) {
    if (cur >= need)
        return cur;
    if (cur == 0)
        return need;
    // the extra half is only headroom: drop it where it would wrap around
    size_t grown;
    if (__builtin_add_overflow(need, need / 2, &grown))
        return need;
    return grown;
}

void PersistentOutputStorage::init_output_static_infer_desc() {
    register_output_shape_infer(*this);
}

void PersistentOutputStorage::plan_output_memory(bool dynamic) {
    if (dynamic)
        engine_throw("PersistentOutputStorage can not be used in dynamic storage case");
    VarNode* ovar = output(0);
    engine_assert_expr("cg::is_static_var_storage(ovar)",
                       VarMemoryManager::is_static_var_storage(ovar));
    CompNode cn = comp_node();
    bool same_place = !m_dev_tensor.empty() && m_dev_tensor.shape().eq_shape(ovar->shape()) &&
                      m_dev_tensor.comp_node() == cn;
    SharedStorageTable& table = shared_storage_table(*owner_graph());
    if (same_place && m_param.share_key != -1) {
        // a node planned later may have grown the shared storage since:
        // follow it, or the nodes of one key would drift apart
        std::lock_guard<std::mutex> lock(table.mtx);
        auto it = table.map.find({cn, m_param.share_key});
        same_place = it != table.map.end() &&
                     it->second.raw_storage() == m_dev_tensor.storage().raw_storage();
    }
    if (same_place) {
        ovar->plan_memory(&m_dev_tensor);
        return;
    }
    TensorLayout layout(ovar->shape(), ovar->dtype());
    size_t need = layout.span().dist_byte();
    {
        std::lock_guard<std::mutex> lock(table.mtx);
        DeviceTensorStorage own = m_dev_tensor.storage();
        DeviceTensorStorage& storage =
                m_param.share_key == -1 ? own : table.map[{cn, m_param.share_key}];
        if (!storage.comp_node().valid())
            storage = DeviceTensorStorage(cn);
        if (storage.size() < need)
            storage.ensure_size(grown_size(storage.size(), need));
        m_dev_tensor.reset(storage, layout);
    }
    ovar->plan_memory(&m_dev_tensor);
}

void PersistentOutputStorage::scn_do_execute() {
    const DeviceTensor& od = output(0)->dev_tensor();
    engine_assert_expr("od.raw_ptr() == m_dev_tensor.raw_ptr()",
                       od.raw_ptr() == m_dev_tensor.raw_ptr());
    od.copy_from_fixlayout(input(0)->dev_tensor());
}

void PersistentOutputStorage::record_execute_deps(ExecDependencyArray& deps) {
    engine_assert_expr("!m_dev_tensor.empty()", !m_dev_tensor.empty());
    deps.push_back(std::make_unique<KeepAliveDep>(m_dev_tensor.storage().raw_storage()));
}

/* ---------------- ShapeHint ---------------- */

ShapeHint::ShapeHint(VarNode* var, const TensorShape& shape, bool is_const,
                     const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(var->owner_graph(), config, "shape_hint"),
          m_shape(shape),
          m_is_const(is_const) {
    add_input({var});
    add_output_vars(*this, 1, false);
    add_dedup_key<ParamBytesKey>(m_shape);
    add_dedup_key<PODHash<bool>>(m_is_const);
}

VarNode* ShapeHint::make(VarNode* var, const TensorShape& shape, bool is_const,
                         const OprPlacementConfig& config) {
    return insert_opr_of<ShapeHint>(var->owner_graph(), var, shape, is_const, config)
            ->output(0);
}

void ShapeHint::init_output_static_infer_desc() {
    auto infer = [this](TensorShape& dest, const InferInput&) {
        auto& mgr = owner_graph()->static_infer_manager();
        VarNode* in = input(0);
        if (static_infer::is_static_infer_type(mgr.get_infer_type(in).shape)) {
            Maybe<TensorShape> got = mgr.infer_shape_fallible(in);
            if (got.valid()) {
                if (!got.val().eq_shape(m_shape))
                    engine_log_warn(
                            "given shape hint on var %s is different from inferred shape, "
                            "hint %s vs inferred %s",
                            dump_var_info(in).c_str(), m_shape.to_string().c_str(),
                            got.val().to_string().c_str());
                dest = got.val();
                return true;
            }
        }
        dest = m_shape;
        return true;
    };
    owner_graph()->static_infer_manager().register_shape_infer(
            output(0),
            {m_is_const ? SourceType::CONSTANT_SRC : SourceType::MUTABLE_SRC, {}, infer});
}

void ShapeHint::scn_do_execute() {
    engine_assert_expr("0", false);
}

}  // namespace opr
}  // namespace engine
