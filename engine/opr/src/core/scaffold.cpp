/*
 * Shared support code for operator implementations: cached library objects, scratch memory, output
 * creation, static shape inference and read-only memory forwarding. Library operators are created
 * on first use and kept in one store per process, keyed by comp node and purpose, until comp-node
 * finalisation empties it. The inference helpers assume that the workspace is an operator's last
 * output and that its other outputs have their shape inference registered first. The forwarding
 * helper works in two phases: planning records whether the output could share the input's memory,
 * and execution then verifies the sharing or copies.
 */
#include "opr/internal/scaffold.h"

#include <map>
#include <mutex>
#include <unordered_map>

#include "dnn/handle.h"
#include "engine/comp_node_env.h"
#include "engine/error.h"
#include "engine/operator_registration.h"
#include "fallback/relayout.h"
#include "graph/impl/computing_graph_impl.h"

namespace engine {
namespace opr {

using static_infer::DepType;
using static_infer::InferInput;
using static_infer::InferType;
using static_infer::SourceType;

/* ---------------- execution dependencies ---------------- */

void collect_replay_deps(OperatorNodeBase* opr, ReplayDeps& deps) {
    // Operators that do not record execution dependencies add whatever must stay alive to
    // deps.keep themselves, and they contribute no runtime checks here.
    auto* rec = dynamic_cast<ExecDepRecorder*>(opr);
    if (!rec) {
        opr->keep_alive_for_replay(deps.keep);
        return;
    }
    ExecDependencyArray arr;
    rec->record_execute_deps(arr);
    for (auto& dep : arr) {
        std::shared_ptr<ExecDependency> shared(std::move(dep));
        // The check captures a bare pointer, and the shared_ptr pushed to deps.keep just below is
        // what keeps its target alive. A check must therefore not run once keep has been cleared.
        if (shared->has_runtime_check()) {
            ExecDependency* raw = shared.get();
            deps.checks.push_back([raw] { raw->do_runtime_check(); });
        }
        deps.keep.push_back(std::move(shared));
    }
}

// Unlike collect_replay_deps, this keeps ownership only and drops the runtime checks. The
// shared_ptr<void> still destroys the real ExecDependency, because the deleter was fixed when the
// typed shared_ptr was made.
void keep_deps_alive(ExecDepRecorder& rec, std::vector<std::shared_ptr<void>>& out) {
    ExecDependencyArray arr;
    rec.record_execute_deps(arr);
    for (auto& dep : arr)
        out.push_back(std::shared_ptr<ExecDependency>(std::move(dep)));
}

/* ---------------- per-comp-node objects ---------------- */

namespace {

// Per-comp-node objects live until comp-node finalisation, which tears
// bound objects down before the nodes' environments (and their handles).
class CompNodeObjectStore final : public CompNodeBoundObject {
public:
    // Returns the cached object for this comp node and key, calling make on a miss. The lock stays
    // held while make runs, so two threads cannot both build the same entry. It is recursive so
    // that make may itself request another object from this store on the same thread.
    std::shared_ptr<void> get(CompNode cn, const void* key,
                              const std::function<std::shared_ptr<void>()>& make) {
        std::lock_guard<std::recursive_mutex> lk(m_mtx);
        check_not_finalized();
        auto k = std::make_pair(static_cast<const void*>(cn.impl()), key);
        auto it = m_objs.find(k);
        if (it != m_objs.end())
            return it->second;
        // If make throws, nothing has been inserted and the next request tries again.
        std::shared_ptr<void> obj = make();
        m_objs.emplace(k, obj);
        return obj;
    }

private:
    // Drops the store's references; an object that someone else still holds by shared_ptr lives on
    // until that holder lets go.
    std::shared_ptr<void> on_comp_node_finalize() override {
        std::lock_guard<std::recursive_mutex> lk(m_mtx);
        m_objs.clear();
        return {};
    }

    std::recursive_mutex m_mtx;  // guards m_objs
    // Keyed by the comp node's impl pointer and the address of a purpose tag; both are compared as
    // addresses, so keys must have a stable, unique address.
    std::map<std::pair<const void*, const void*>, std::shared_ptr<void>> m_objs;
};

std::mutex g_store_mtx;  // guards g_store
// Never destroyed: the store outlives static destruction, where the comp
// nodes its objects need may be gone.
auto* const g_store = new std::shared_ptr<CompNodeObjectStore>();

// Returns a shared_ptr by value so that a caller keeps its store alive even if another thread
// replaces g_store meanwhile. It also means make runs without g_store_mtx held, and a nested
// request can come through here without deadlock.
std::shared_ptr<CompNodeObjectStore> object_store() {
    std::lock_guard<std::mutex> lk(g_store_mtx);
    // a finalized store (already emptied) gives way to a new one for the comp
    // nodes loaded afresh; it goes when its last user is done (its
    // destructor unlinks it)
    if (!*g_store || (*g_store)->state() != 0)
        *g_store = std::make_shared<CompNodeObjectStore>();
    return *g_store;
}

// Gives a unique address per type T: each instantiation owns its own static tag, and only its
// address matters.
template <class T>
const void* key_of() {
    static const char tag = 0;
    return &tag;
}

}  // namespace

std::shared_ptr<void> get_comp_node_object(CompNode cn, const void* key,
                                           const std::function<std::shared_ptr<void>()>& make) {
    engine_assert_expr("node.valid()", cn.valid());
    return object_store()->get(cn, key, make);
}

// Registers the dnn operators before handing out the handle, so callers need not have gone through
// init_engine first. register_dnn_operators must therefore tolerate repeated calls.
dnn::Handle* get_dnn_handle(CompNode cn) {
    engine_assert_expr("node.valid()", cn.valid());
    register_dnn_operators();
    return cn.env().dnn_handle();
}

namespace {
// Empty tag types that serve only to give key_of distinct addresses.
struct RelayoutKey {};
struct ChecksumKey {};
}  // namespace

// The returned pointer is borrowed: the store owns the operator, so it must not be deleted or used
// after comp-node finalisation. All callers on a node share one instance, which is why thread
// safety is asserted on creation.
dnn::RelayoutForward* get_comp_node_relayout_opr(CompNode cn) {
    engine_assert_expr("node.valid()", cn.valid());
    auto obj = get_comp_node_object(cn, key_of<RelayoutKey>(), [cn]() -> std::shared_ptr<void> {
        std::shared_ptr<dnn::RelayoutForward> opr(
                get_dnn_handle(cn)->create_operator<dnn::RelayoutForward>());
        engine_assert_expr("m_opr->is_thread_safe()", opr->is_thread_safe());
        return opr;
    });
    return static_cast<dnn::RelayoutForward*>(obj.get());
}

dnn::OperatorBase* get_comp_node_add_update_opr(CompNode cn) {
    engine_assert_expr("node.valid()", cn.valid());
    engine_throw("operator kind AddUpdate is not built in this system");
}

// Uses the same cache under its own key, so the result is likewise borrowed from the store and
// shared between callers on that node.
dnn::OperatorBase* get_comp_node_checksum_opr(CompNode cn) {
    engine_assert_expr("node.valid()", cn.valid());
    auto obj = get_comp_node_object(cn, key_of<ChecksumKey>(), [cn]() -> std::shared_ptr<void> {
        return std::shared_ptr<dnn::OperatorBase>(
                get_dnn_handle(cn)->create_operator(dnn::OprKind::Checksum));
    });
    return static_cast<dnn::OperatorBase*>(obj.get());
}

// Passes the limit through unchanged; the graph and comp node have no influence.
size_t workspace_limit(ComputingGraph*, CompNode, size_t limit) {
    return limit;
}

/* ---------------- scratch tensors ---------------- */

namespace {
// Holds one scratch storage per comp node. It is attached to a graph's user data, so users of that
// graph and node share the same memory.
struct ScratchStorageMap {
    std::mutex mtx;  // guards storage
    std::unordered_map<CompNode, DeviceTensorStorage, CompNode::Hash> storage;
};
}  // namespace

// Without a graph the caller gets a tensor of its own. With one, the tensor is a view on the
// storage shared by that graph and node, so a later call may hand out the same bytes and contents
// must not be relied on across calls. The size comes from the layout's span: a contiguous 2x3
// float32 layout needs 24 bytes.
DeviceTensor alloc_shared_scratch_tensor(ComputingGraph* graph, CompNode cn,
                                         const TensorLayout& layout) {
    if (!graph)
        return DeviceTensor(cn, layout);
    auto& slots = graph->user_data();
    auto found = slots.get(type_key<ScratchStorageMap>());
    ScratchStorageMap* map;
    // The lookup yields an array and a count; the last entry is used, so a count of 1 reads index
    // 0.
    if (found.second)
        map = static_cast<ScratchStorageMap*>(found.first[found.second - 1]);
    else
        map = slots.add(std::make_shared<ScratchStorageMap>());
    DeviceTensorStorage storage;
    {
        std::lock_guard<std::mutex> lk(map->mtx);
        auto it = map->storage.find(cn);
        if (it == map->storage.end())
            it = map->storage.emplace(cn, DeviceTensorStorage(cn)).first;
        it->second.ensure_size(layout.span().dist_byte());
        // Copied out under the lock, because another thread may resize the map's entry as soon as
        // the lock is released.
        storage = it->second;
    }
    DeviceTensor ret;
    ret.reset(storage.sub(0), layout);
    return ret;
}

// Lets a kernel allocate an output whose shape is known only while it runs. shape_alloc must come
// before dev_tensor is read, since the pointer and layout returned are those of the new
// allocation. The dtype must match the one already fixed on the variable.
TensorLayout OprOutputAllocator::alloc_output(size_t idx, dnn::DType dtype,
                                              const TensorShape& shape, void** ptr) {
    VarNode* ovar = m_opr.output().at(idx);
    engine_assert(dtype == ovar->dtype());
    ovar->shape_alloc(shape);
    const DeviceTensor& dv = ovar->dev_tensor();
    *ptr = dv.raw_ptr();
    return dv.layout();
}

/* ---------------- outputs ---------------- */

namespace {
// Re-exports the two base members so that their addresses can be taken. Such a pointer still has
// the type of an OperatorNodeBase member, so it can be applied to any node without casting it to
// NodeAccess.
struct NodeAccess : OperatorNodeBase {
    using OperatorNodeBase::add_output;
    using OperatorNodeBase::append_workspace_output;
};
}  // namespace

VarNode* opr_add_output(OperatorNodeBase& opr, const Maybe<std::string>& name) {
    auto fn = &NodeAccess::add_output;
    return (opr.*fn)(name);
}

VarNode* opr_append_workspace_output(OperatorNodeBase& opr) {
    auto fn = &NodeAccess::append_workspace_output;
    return (opr.*fn)();
}

// May run only once per operator, as it requires an empty output list. Three outputs with a
// workspace become o0, o1, o2 and then the workspace, while a single output gets no name suffix.
// The workspace has to be last because init_output_static_infer_desc_workspace takes
// output().back().
void add_output_vars(OperatorNodeBase& opr, size_t nr_output, bool add_workspace) {
    engine_assert_expr("opr.output().empty() && nr_output", opr.output().empty() && nr_output);
    if (nr_output == 1) {
        opr_add_output(opr, Maybe<std::string>());
    } else {
        for (size_t i = 0; i < nr_output; ++i)
            opr_add_output(opr, ssprintf("o%zu", i));
    }
    if (add_workspace)
        opr_append_workspace_output(opr);
}

dnn::Workspace kernel_workspace_of(VarNode* var) {
    if (var->dtype() != dnn::dtype::Byte())
        dnn::DType::raise_access_error(var->dtype(), dnn::dtype::Byte().name());
    const TensorShape& shp = var->shape();
    // An empty workspace returns before dev_tensor is touched, so no allocation is needed for it.
    if (!shp.ndim || !shp[0])
        return {};
    const DeviceTensor& val = var->dev_tensor();
    engine_assert_expr("val.layout().ndim == 1", val.layout().ndim == 1);
    return {val.raw_ptr(), val.shape()[0]};
}

bool has_value_infer(VarNode* var) {
    return var->owner_graph()->static_infer_manager().get_infer_type(var).value !=
           InferType::NO_DESC;
}

// Registers the workspace size as a function of the shapes of the inputs and the real outputs.
// Call it after the output shape inference is registered, otherwise the assertion in the loop
// fails.
void init_output_static_infer_desc_workspace(OperatorNodeBase& opr,
                                             WorkspaceSizeGetter getter) {
    VarNode* out_wksp = opr.output().back();
    engine_assert_expr(
            "out_wksp->dtype() == dtype::Byte() && "
            "out_wksp->contain_flag(VarNode::Flag::VOLATILE_CONTENT)",
            out_wksp->dtype() == dnn::dtype::Byte() &&
                    out_wksp->contain_flag(VarNode::Flag::VOLATILE_CONTENT));
    auto& mgr = opr.owner_graph()->static_infer_manager();
    static_infer::DepVal deps;
    for (VarNode* i : opr.input())
        deps.push_back({i, DepType::SHAPE});
    // Leaves out the trailing workspace, which cannot depend on itself.
    size_t nr_out = opr.output().size() - 1;
    for (size_t i = 0; i < nr_out; ++i) {
        VarNode* ovar = opr.output(i);
        engine_assert_expr("mgr.get_infer_type(ovar).shape != InferType::NO_DESC",
                           mgr.get_infer_type(ovar).shape != InferType::NO_DESC,
                           "output shape infer must be registered before calling "
                           "init_output_static_infer_desc_workspace");
        deps.push_back({ovar, DepType::SHAPE});
    }
    size_t nr_inp = opr.input().size();
    // Everything is captured by value because the descriptor outlives this call. The values arrive
    // in the order deps was filled: with 2 inputs and 1 real output, the first two go to ishp and
    // the third to oshp.
    auto infer_workspace_shape = [getter, nr_inp, nr_out](TensorShape& dest,
                                                           const InferInput& inp) {
        dnn::TensorShapeArray ishp, oshp;
        auto iter = inp.val.begin();
        for (size_t i = 0; i < nr_inp; ++i, ++iter)
            ishp.push_back(iter->shape());
        for (size_t i = 0; i < nr_out; ++i, ++iter)
            oshp.push_back(iter->shape());
        engine_assert_expr("iter <= inp.val.end()", iter <= inp.val.end());
        // The getter's byte count becomes a one-dimensional shape, the form kernel_workspace_of
        // expects.
        dest = TensorShape{getter(ishp, oshp)};
        return true;
    };
    mgr.register_shape_infer(out_wksp, {SourceType::DEP, deps, infer_workspace_shape});
}

/* ---------------- ShapeFromInputMixin ---------------- */

void ShapeFromInputMixin::shape_from_input_dtypes(OperatorNodeBase& opr) {
    engine_assert_expr("m_oshp_idx != BAD_OSHP_IDX", m_oshp_idx != BAD_OSHP_IDX);
    // A dtype already set on the output is kept; only an unset one is taken from the shape-giving
    // input.
    if (!opr.output(0)->dtype().valid())
        opr.output(0)->dtype(opr.input(m_oshp_idx)->dtype());
}

// Expects exactly one real output plus the workspace. The identity shape inference is registered
// first because the workspace helper asserts that it exists.
void ShapeFromInputMixin::shape_from_input_infer(OperatorNodeBase& opr,
                                                 WorkspaceSizeGetter getter) {
    engine_assert_expr("self.output().size() == 2 && m_oshp_idx != BAD_OSHP_IDX",
                       opr.output().size() == 2 && m_oshp_idx != BAD_OSHP_IDX);
    opr.owner_graph()->static_infer_manager().register_shape_infer(
            opr.output(0), static_infer::ShapeInferDesc::make_identity(opr.input(m_oshp_idx)));
    init_output_static_infer_desc_workspace(opr, std::move(getter));
}

void ShapeFromInputMixin::shape_from_input_node_prop(OperatorNodeBase& opr, NodeProp& prop) {
    engine_assert_expr("m_oshp_idx != BAD_OSHP_IDX", m_oshp_idx != BAD_OSHP_IDX);
    if (m_default_deps)
        return;
    // The shape-giving input is needed only for its shape, the others for their device values.
    // With 3 inputs and m_oshp_idx 2 the types are DEV_VALUE, DEV_VALUE, SHAPE.
    std::vector<uint32_t> types(opr.input().size(),
                                static_cast<uint32_t>(NodeProp::DepType::DEV_VALUE));
    types[m_oshp_idx] = static_cast<uint32_t>(NodeProp::DepType::SHAPE);
    prop.reset_dep_type(opr.input(), types);
}

/* ---------------- ShapeFromVarMixin ---------------- */

void ShapeFromVarMixin::enable_shape_from_var(OperatorNodeBase& opr, size_t nr_shape_inp,
                                              size_t hostval_inp_start) {
    // May be called once per operator. Inputs below nr_shape_inp supply shapes and those from
    // hostval_inp_start on supply host values; inputs in between take no part in shape inference.
    // With 4 inputs, nr_shape_inp 1 and hostval_inp_start 2, input 0 gives its shape, input 1 is
    // skipped, and inputs 2 and 3 give values.
    engine_assert_expr("!m_enable_out_shape_by_symbol_var", !m_enable_out_shape_by_symbol_var);
    engine_assert_expr(
            "hostval_inp_start >= nr_shape_inp && hostval_inp_start < opr.input().size()",
            hostval_inp_start >= nr_shape_inp && hostval_inp_start < opr.input().size());
    m_enable_out_shape_by_symbol_var = true;
    m_nr_shape_inp = nr_shape_inp;
    m_hostval_inp_start = hostval_inp_start;
}

void ShapeFromVarMixin::register_shape_from_var_infer(OperatorNodeBase& opr) {
    static_infer::DepVal deps;
    for (size_t i = 0; i < m_nr_shape_inp; ++i)
        deps.push_back({opr.input(i), DepType::SHAPE});
    for (size_t i = m_hostval_inp_start; i < opr.input().size(); ++i)
        deps.push_back({opr.input(i), DepType::VALUE});
    size_t nr_shape = m_nr_shape_inp;
    // Splits the inferred values by position, relying on deps listing shapes before values. It
    // captures this, so the object must live as long as the registered descriptor.
    auto infer_shape = [this, nr_shape](TensorShape& dest, const InferInput& inp) {
        dnn::TensorShapeArray shapes;
        HostValueArray values;
        for (size_t i = 0; i < inp.val.size(); ++i) {
            if (i < nr_shape)
                shapes.push_back(inp.val[i].shape());
            else
                values.push_back(&inp.val[i].value());
        }
        output_shape(dest, shapes, values);
        return true;
    };
    opr.owner_graph()->static_infer_manager().register_shape_infer(
            opr.output(0), {SourceType::DEP, deps, infer_shape});
}

// Inputs from m_hostval_inp_start on are requested on the host; the rest, including those skipped
// by shape inference, are requested as device values.
void ShapeFromVarMixin::shape_from_var_node_prop(OperatorNodeBase& opr, NodeProp& prop) {
    std::vector<uint32_t> types;
    for (size_t i = 0; i < opr.input().size(); ++i)
        types.push_back(static_cast<uint32_t>(i >= m_hostval_inp_start
                                                      ? NodeProp::DepType::HOST_VALUE
                                                      : NodeProp::DepType::DEV_VALUE));
    prop.reset_dep_type(opr.input(), types);
}

/* ---------------- ReadonlyFwdHelper ---------------- */

void ReadonlyFwdHelper::plan_readonly_fwd(OperatorNodeBase& opr) {
    // The sub-spec must be set before planning. Only shapes are compared, so its strides may
    // differ from those of a contiguous output.
    engine_assert_expr("m_rofwd_subspec.layout().eq_shape(opr.output(0)->shape())",
                       m_rofwd_subspec.layout().eq_shape(opr.output(0)->shape()),
                       "shape mismatch in ReadonlyFwdHelper: inp=%s sub_spec=%s output=%s "
                       "(this=%s)",
                       opr.input(0)->shape().to_string().c_str(),
                       m_rofwd_subspec.layout().to_string().c_str(),
                       opr.output(0)->shape().to_string().c_str(), opr.cname());
    // No forwarding is attempted in this mode, so readonly_fwd_execute will take the copy path.
    if (opr.owner_graph()->options().imperative_proxy_graph) {
        m_mem_fwd_success = false;
        return;
    }
    m_mem_fwd_success = opr.output(0)->set_fwd_in2out_readonly(opr.input(0), m_rofwd_subspec);
}

// Must run after plan_readonly_fwd, whose result picks the path: verify shared memory or copy. An
// uninitialised sub-spec is caught by its zero ndim.
void ReadonlyFwdHelper::readonly_fwd_execute(OperatorNodeBase& opr) {
    engine_assert_expr("m_rofwd_subspec.layout().ndim", m_rofwd_subspec.layout().ndim,
                       "rofwd uninitialized");
    // Empty tensors return before any device memory is looked at, as there is nothing to share or
    // copy.
    if (m_rofwd_subspec.layout().is_empty()) {
        engine_assert_expr("opr.output(0)->shape().is_empty()",
                           opr.output(0)->shape().is_empty(), "output layout mismatch");
        return;
    }
    const DeviceTensor& inp = opr.input(0)->dev_tensor();
    const DeviceTensor& out = opr.output(0)->dev_tensor();
    // Nothing is copied when forwarding succeeded; this only confirms that the output is the
    // planned view. With an offset of 16 bytes, the output pointer must be exactly 16 past the
    // input's.
    if (m_mem_fwd_success) {
        engine_assert_expr(
                "inp.raw_ptr() + m_rofwd_subspec.offset_byte() == out.raw_ptr() && "
                "out.layout().eq_layout(m_rofwd_subspec.layout())",
                inp.raw_ptr() + m_rofwd_subspec.offset_byte() == out.raw_ptr() &&
                        out.layout().eq_layout(m_rofwd_subspec.layout()));
        return;
    }
    // Forwarding failed, so the selected part of the input is copied into the output's own memory,
    // whose layout is already fixed.
    out.copy_from_fixlayout(inp.sub(m_rofwd_subspec));
}

/* ---------------- OutputShapeFromInputOprBase ---------------- */

void OutputShapeFromInputOprBase::init_output_static_infer_desc() {
    register_output_shape_infer(*this);
}

}  // namespace opr
}  // namespace engine
