/*
 * Builds the graph operators that read, write or add to selected elements of a tensor: one-hot
 * access, remapping with its gradient, and multi-axis, mesh and batched-mesh indexing. Each make
 * function inserts a node into the graph of its first argument and returns output 0. Output shapes
 * are worked out by inference before execution, which then reads the device tensors of the inputs.
 * The multi-axis family shares one base class, where a rule picks the shape law and an action
 * picks reading or modifying. Its inference and execution both turn the inputs into a sorted index
 * list with the same helper, so they agree on which tensor belongs to which axis.
 */
#include "opr/indexing.h"

#include <algorithm>

#include "dnn/handle.h"
#include "engine/error.h"
#include "engine/log.h"
#include "opr/basic_arith.h"
#include "opr/internal/param_key.h"

namespace engine {
namespace opr {

using static_infer::DepType;
using static_infer::InferInput;
using static_infer::SourceType;

namespace {

// Pairs the raw pointer with the layout for a library call. The tensor has to stay alive while the
// reference is in use, because a raw pointer keeps nothing alive.
dnn::TensorRef ref_of(const DeviceTensor& t) { return {t.raw_ptr(), t.layout()}; }

// Gives back the same var when it is already Int32, so no extra node enters the graph. Any other
// dtype gets a TypeCvt in front and a warning, since the conversion costs work the user did not
// ask for.
VarNode* int32_index(VarNode* index) {
    if (index->dtype() == dnn::dtype::Int32())
        return index;
    // An invalid dtype is possible here, so the log arguments test valid() before asking for a
    // name.
    dnn::DType dt = index->dtype();
    engine_log_warn(
            "dtype of index in IndexingOneHot must be Int32, got %s for variable %s; convert "
            "to Int32 implicitly",
            dt.valid() ? dt.name() : "invalid", index->cname());
    return TypeCvt::make(index, dnn::dtype::Int32(), OprPlacementConfig());
}

}  // namespace

/* ---------------- IndexingOneHot ---------------- */

IndexingOneHot::IndexingOneHot(VarNode* src, VarNode* index, const Param& param,
                               const OprPlacementConfig& config)
        : LibraryBackedOpr(src->owner_graph(), config, "indexing_one_hot", true),
          m_param(param) {
    // The order fixes the positions used below: input 0 is the data and input 1 the index, in
    // shape inference, the workspace query and execution alike.
    add_input({src, index});
    add_output_vars(*this, 1, true);
    output(0)->dtype(src->dtype());
    // The parameters join the deduplication key because two nodes with equal inputs but different
    // parameters compute different results and must not be merged.
    add_dedup_key<ParamBytesKey>(m_param);
}

VarNode* IndexingOneHot::make(VarNode* src, VarNode* index, const Param& param,
                              const OprPlacementConfig& config) {
    // Conversion comes before insertion, so the node and its deduplication see the Int32 var and
    // not the original one.
    index = int32_index(index);
    return insert_opr_of<IndexingOneHot>(src->owner_graph(), src, index, param, config)
            ->output(0);
}

// Copies the parameters into the new kernel at creation. The workspace query and exec both go
// through kernel_opr(), so they work from the same settings.
std::unique_ptr<dnn::IndexingOneHot> IndexingOneHot::create_kernel_opr() {
    auto opr = LibraryBackedOpr::create_kernel_opr();
    opr->param() = m_param;
    return opr;
}

void IndexingOneHot::get_output_var_shape(const std::vector<TensorShape>& inp,
                                          std::vector<TensorShape>& out) {
    // The library rule works on layouts, so each shape is joined with the dtype of its var. Only
    // the shape part of the result is handed back.
    TensorLayout dst;
    dnn::IndexingOneHot::deduce_layout(m_param, TensorLayout(inp.at(0), input(0)->dtype()),
                                       TensorLayout(inp.at(1), input(1)->dtype()), dst);
    out.assign(1, dst);
}

size_t IndexingOneHot::get_workspace_size(const dnn::TensorShapeArray& inp,
                                          const dnn::TensorShapeArray& out) {
    // Uses the same dtypes as the inputs and output have at execution, because the number of bytes
    // needed may depend on them.
    return kernel_opr()->get_workspace_in_bytes(TensorLayout(inp.at(0), input(0)->dtype()),
                                                TensorLayout(inp.at(1), input(1)->dtype()),
                                                TensorLayout(out.at(0), output(0)->dtype()));
}

void IndexingOneHot::execute_kernel() {
    // The last output var is the workspace, sized by get_workspace_size; output 0 is the result.
    kernel_opr()->exec(ref_of(input(0)->dev_tensor()), ref_of(input(1)->dev_tensor()),
                       ref_of(output(0)->dev_tensor()), kernel_workspace_of(output().back()));
}

/* ---------------- IndexingSetOneHot ---------------- */

IndexingSetOneHot::IndexingSetOneHot(VarNode* data, VarNode* index, VarNode* sub,
                                     const Param& param, const OprPlacementConfig& config)
        : LibraryBackedOpr(data->owner_graph(), config, "indexing_set_one_hot", true),
          m_param(param) {
    add_input({data, index, sub});
    add_output_vars(*this, 1, true);
    output(0)->dtype(data->dtype());
    add_dedup_key<ParamBytesKey>(m_param);
}

VarNode* IndexingSetOneHot::make(VarNode* data, VarNode* index, VarNode* sub,
                                 const Param& param, const OprPlacementConfig& config) {
    index = int32_index(index);
    return insert_opr_of<IndexingSetOneHot>(data->owner_graph(), data, index, sub, param,
                                            config)
            ->output(0);
}

std::unique_ptr<UnprovidedKernel> IndexingSetOneHot::create_kernel_opr() {
    refuse_unprovided_kernel(comp_node(), "IndexingSetOneHot");
}

void IndexingSetOneHot::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    // Writing elements never changes the extent of the data, so the output shape is that of input
    // 0 whatever index and sub look like.
    mgr.register_shape_infer(output(0), static_infer::ShapeInferDesc::make_identity(input(0)));
    init_output_static_infer_desc_workspace(
            *this, [](const dnn::TensorShapeArray&, const dnn::TensorShapeArray&) {
                return size_t(0);
            });
}

// Asks for output 0 to take over the storage of input 0. The request may be declined, so
// execute_kernel compares pointers to learn which case it is in.
void IndexingSetOneHot::plan_writable_forwarding() { try_fwd_in2out_writable(this, 0, 0); }

void IndexingSetOneHot::execute_kernel() {
    const DeviceTensor& idata = input(0)->dev_tensor();
    const DeviceTensor& odata = output(0)->dev_tensor();
    // Different pointers mean the storage was not forwarded, so the data is copied into the output
    // first. With equal pointers the data is already there, and only the agreement of the two
    // layouts needs checking.
    if (odata.raw_ptr() != idata.raw_ptr())
        odata.copy_from_fixlayout(idata);
    else
        engine_assert_expr("odata.layout().eq_layout(idata.layout())",
                           odata.layout().eq_layout(idata.layout()));
    engine_assert_expr("odata.layout().is_contiguous()", odata.layout().is_contiguous());
    engine_throw("operator IndexingSetOneHot has no kernel in this system");
}

/* ---------------- IndexingRemap ---------------- */

IndexingRemap::IndexingRemap(VarNode* src, VarNode* map, const Param& param,
                             const OprPlacementConfig& config)
        : LibraryBackedOpr(src->owner_graph(), config, "indexing_remap", true), m_param(param) {
    // No output dtype is set in this constructor; assign_output_dtypes does it after checking the
    // map.
    add_input({src, map});
    add_output_vars(*this, 1, true);
    add_dedup_key<ParamBytesKey>(m_param);
}

VarNode* IndexingRemap::make(VarNode* src, VarNode* map, const Param& param,
                             const OprPlacementConfig& config) {
    return insert_opr_of<IndexingRemap>(src->owner_graph(), src, map, param, config)->output(0);
}

std::unique_ptr<UnprovidedKernel> IndexingRemap::create_kernel_opr() {
    refuse_unprovided_kernel(comp_node(), "IndexingRemap");
}

// The map is rejected when it is not Int32, unlike the index of the one-hot operators, which is
// converted.
void IndexingRemap::check_map_dtype(dnn::DType map_dtype) {
    if (map_dtype != dnn::dtype::Int32())
        engine_throw("IndexingRemap requires map input to be int32");
}

// The output has the shape of the map without its last axis. A map of shape {5, 7, 2} gives {5,
// 7}; the extent 2 is dropped by lowering ndim. A map with no axes is refused, as ndim would
// otherwise wrap below zero.
TensorShape IndexingRemap::output_shape(const TensorShape& map) {
    engine_assert_expr("map.ndim >= 1", map.ndim >= 1, "invalid map shape: %s",
                       map.to_string().c_str());
    TensorShape out = map;
    --out.ndim;
    return out;
}

void IndexingRemap::assign_output_dtypes() {
    // The check runs before the output dtype is assigned, so a bad map fails while the node is
    // being set up and not at execution.
    check_map_dtype(input(1)->dtype());
    output(0)->dtype(input(0)->dtype());
}

void IndexingRemap::get_output_var_shape(const std::vector<TensorShape>& inp,
                                         std::vector<TensorShape>& out) {
    // Only the map decides the output shape; the shape of src plays no part.
    out.assign(1, output_shape(inp.at(1)));
}

void IndexingRemap::execute_kernel() {
    engine_throw("operator IndexingRemap has no kernel in this system");
}

/* ---------------- IndexingRemapBackward ---------------- */

IndexingRemapBackward::IndexingRemapBackward(VarNode* out_diff, VarNode* map, VarNode* src,
                                             const Param& param,
                                             const OprPlacementConfig& config)
        : UnprovidedGradOprBase(out_diff, map, src, config, "indexing_remap_bwd",
                                "IndexingRemapBackward"),
          m_param(param) {
    add_dedup_key<ParamBytesKey>(m_param);
}

VarNode* IndexingRemapBackward::make(VarNode* out_diff, VarNode* map, VarNode* src,
                                     const Param& param, const OprPlacementConfig& config) {
    return insert_opr_of<IndexingRemapBackward>(out_diff->owner_graph(), out_diff, map, src,
                                                param, config)
            ->output(0);
}

/* ---------------- multi-axis vector and mesh indexing ---------------- */

MultiAxisIndexingBase::MultiAxisIndexingBase(VarNode* data, VarNode* value,
                                             const IndexDesc& desc,
                                             const OprPlacementConfig& config,
                                             const char* default_name, const char* kernel_name,
                                             Rule rule, Action action, Modifier modifier)
        : IndexDescOprBase(data->owner_graph(), config, default_name, data, value, desc, false,
                           std::move(modifier)),
          m_kernel_name(kernel_name),
          m_rule(rule),
          m_action(action) {
    // A read through an empty index legitimately produces nothing, so an empty output shape has to
    // be accepted. The modifying actions keep the shape of the data and do not need the flag.
    if (action == Action::GET)
        output(0)->add_flag(VarNode::Flag::ALLOW_EMPTY_SHAPE);
}

// Hands ownership of the kernel to the recorded execution, which may outlive this node's own use
// of it. Afterwards m_kernel is null, so the next kernel_opr() call creates a new one. If no new
// kernel was made since the last recording, the one handed over earlier is shared again.
void MultiAxisIndexingBase::record_execute_deps(ExecDependencyArray& deps) {
    if (m_kernel)
        m_handed_over = std::shared_ptr<dnn::OperatorBase>(std::move(m_kernel));
    if (m_handed_over)
        deps.push_back(std::make_unique<KeepAliveDep>(m_handed_over));
}

void MultiAxisIndexingBase::build_node_prop(NodeProp& prop) {
    IndexDescOprBase::build_node_prop(prop);
    // A non-negative entry marks an input as an index tensor and gives its position in
    // m_index_desc; a negative one marks an input used for slicing. Only index tensors, and the
    // value below, may be empty.
    for (size_t i = m_idx_inp_start; i < input().size(); ++i)
        if (m_input2idxonly_axis_indexer[i] >= 0)
            prop.add_dep_type(input(i), NodeProp::DepType::ALLOW_EMPTY_VALUE);
    if (m_has_value)
        prop.add_dep_type(input(1), NodeProp::DepType::ALLOW_EMPTY_VALUE);
}

void MultiAxisIndexingBase::add_input_layout_checks() {
    if (m_has_value)
        input(1)->require_contiguous_layout();
}

// Collects one entry per index tensor, sorted by axis, and reports whether any of them is empty.
// With shapes given it fills layouts only, for inference, and leaves the tensor pointers null.
// With null shapes it reads the device tensors, which must then exist. ndim is that of the data
// after slicing.
bool MultiAxisIndexingBase::build_index_list(size_t ndim,
                                             const std::vector<const TensorShape*>* shapes,
                                             std::vector<IndexEntry>& list) {
    // emptied, not freed: steady-state runs keep the array
    list.clear();
    bool has_empty = false;
    size_t nr_idx = 0;
    for (size_t i = m_idx_inp_start; i < input().size(); ++i)
        nr_idx += m_input2idxonly_axis_indexer[i] >= 0;
    // The inputs are walked from last to first while shapes is in input order, so pos counts down.
    // With two index tensors it starts at 2; the later input takes shapes[1] and the earlier one
    // shapes[0].
    size_t pos = nr_idx;
    for (size_t i = input().size(); i-- > m_idx_inp_start;) {
        int entry = m_input2idxonly_axis_indexer[i];
        if (entry < 0)
            continue;
        --pos;
        // Negative axes count from the end of the sliced data, so they can only be resolved once
        // its ndim is known.
        size_t axis = normalize_axis(m_index_desc[entry].axis, ndim);
        IndexEntry e{axis, nullptr, TensorLayout(dnn::dtype::Int32())};
        if (shapes) {
            e.layout = TensorLayout(*shapes->at(pos), dnn::dtype::Int32());
        } else {
            e.tensor = &input(i)->dev_tensor();
            e.layout = e.tensor->layout();
        }
        // The flag accumulates without ending the loop, because callers need the full list even
        // when one index is empty.
        has_empty |= e.layout.is_empty();
        list.push_back(e);
    }
    // a mix of negative and non-negative axes normalizes out of order; the
    // layout rules want increasing axes
    std::stable_sort(list.begin(), list.end(),
                     [](const IndexEntry& a, const IndexEntry& b) { return a.axis < b.axis; });
    return has_empty;
}

// Warns at most once per node, when each index is a vector of length 1 and plain slicing would do.
// Shapes {1} and {1} trigger it; {1} and {5} do not. It reads m_index_list, so build_index_list
// has to run first.
void MultiAxisIndexingBase::warn_without_vector_indexer() {
    if (m_tested || m_rule != Rule::MULTI_AXIS)
        return;
    // Set before the proxy graph test, so that test too is made only once.
    m_tested = true;
    if (owner_graph()->options().imperative_proxy_graph)
        return;
    bool vector = false;
    for (const IndexEntry& e : m_index_list)
        if (!(e.layout.ndim == 1 && e.layout.shape[0] == 1))
            vector = true;
    if (!vector)
        engine_log_warn("%s{%s}: no vector indexer; consider using Subtensor family for better "
                        "performance",
                        cname(), dyn_typeinfo()->name);
}

// Returns the cached kernel while the node stays on the same computing node, and creates another
// when it has moved or the kernel was handed over by record_execute_deps.
dnn::OperatorBase* MultiAxisIndexingBase::kernel_opr() {
    if (m_kernel && m_kernel_comp_node == comp_node())
        return m_kernel.get();
    // The old kernel goes first, so if creation throws, no kernel of another computing node
    // remains cached.
    m_kernel.reset();
    dnn::Handle* handle = get_dnn_handle(comp_node());
    if (m_action != Action::GET)
        refuse_unprovided_kernel(comp_node(), m_kernel_name);
    switch (m_rule) {
        case Rule::MULTI_AXIS:
            m_kernel = handle->create_operator<dnn::IndexingMultiAxis>();
            break;
        case Rule::MESH:
            m_kernel = handle->create_operator<dnn::MeshIndexing>();
            break;
        case Rule::BATCHED_MESH:
            m_kernel = handle->create_operator<dnn::BatchedMeshIndexing>();
            break;
    }
    m_kernel_comp_node = comp_node();
    return m_kernel.get();
}

size_t MultiAxisIndexingBase::workspace_size(const TensorShape& out_or_value) {
    if (!m_nr_axis_single_idx)
        return 0;
    kernel_opr();
    // reached only with a library operator, which offers no workspace query
    // in this system
    (void)out_or_value;
    return 0;
}

void MultiAxisIndexingBase::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    if (m_action == Action::GET) {
        // The order of deps is a contract with the lambda below: data shape, then index shapes,
        // then slicing values. For inputs data, begin, a, b, with a and b as index tensors, it is
        // data, a, b, begin; nr_idx is 2 and the values start at position 3.
        static_infer::DepVal deps{{input(0), DepType::SHAPE}};
        size_t nr_idx = 0;
        for (size_t i = m_idx_inp_start; i < input().size(); ++i)
            if (m_input2idxonly_axis_indexer[i] >= 0) {
                deps.push_back({input(i), DepType::SHAPE});
                ++nr_idx;
            }
        for (size_t i = m_idx_inp_start; i < input().size(); ++i)
            if (m_input2idxonly_axis_indexer[i] < 0)
                deps.push_back({input(i), DepType::VALUE});
        dnn::DType dtype = input(0)->dtype();
        mgr.register_shape_infer(
                output(0),
                {SourceType::DEP, deps, [this, nr_idx, dtype](TensorShape& dest,
                                                               const InferInput& inp) {
                     // Slicing is applied before the index rule, as in execute_get. The offset 1 +
                     // nr_idx skips the shapes at the front of the dependency list.
                     TensorLayout sliced =
                             region_spec_for_infer(TensorLayout(inp.val.at(0).shape(), dtype),
                                                   inp, 1 + nr_idx, false)
                                     .layout();
                     std::vector<const TensorShape*> shapes;
                     for (size_t i = 0; i < nr_idx; ++i)
                         shapes.push_back(&inp.val.at(1 + i).shape());
                     // A local list is used so that inference does not overwrite m_index_list,
                     // which belongs to execution.
                     std::vector<IndexEntry> list;
                     build_index_list(sliced.ndim, &shapes, list);
                     // Without index tensors the operator is a plain slice, and the sliced shape
                     // is the answer.
                     if (list.empty()) {
                         dest = sliced;
                         return true;
                     }
                     dnn::IndexDescLayout index;
                     for (const IndexEntry& e : list)
                         index.push_back({e.axis, e.layout});
                     TensorLayout out;
                     switch (m_rule) {
                         case Rule::MULTI_AXIS:
                             dnn::IndexingMultiAxis::deduce_layout(sliced, index, out);
                             break;
                         case Rule::MESH:
                             dnn::MeshIndexing::deduce_layout(sliced, index, out);
                             break;
                         case Rule::BATCHED_MESH:
                             dnn::BatchedMeshIndexing::deduce_layout(sliced, index, out);
                             break;
                     }
                     dest = out;
                     return true;
                 }});
    } else {
        mgr.register_shape_infer(output(0),
                                 static_infer::ShapeInferDesc::make_identity(input(0)));
    }
    // The second dependency is the shape that workspace_size receives: the result when reading,
    // the value when modifying.
    VarNode* second = m_action == Action::GET ? output(0) : input(1);
    mgr.register_shape_infer(
            output().back(),
            {SourceType::DEP,
             {{input(0), DepType::SHAPE}, {second, DepType::SHAPE}},
             [this](TensorShape& dest, const InferInput& inp) {
                 // The workspace is a one-dimensional shape whose single extent is the size in
                 // bytes.
                 dest = TensorShape{workspace_size(inp.val.at(1).shape())};
                 return true;
             }});
}

void MultiAxisIndexingBase::scn_do_execute() {
    if (m_action == Action::GET)
        execute_get();
    else
        execute_modify();
}

void MultiAxisIndexingBase::execute_get() {
    // Nothing is to be written for an empty output, so the function leaves before touching any
    // device tensor of the inputs.
    if (output(0)->shape().is_empty())
        return;
    const DeviceTensor& data = input(0)->dev_tensor();
    // The slice is a view on the data, not a copy; index axes refer to this view and not to the
    // full tensor.
    DeviceTensor sliced = data.sub(region_spec_from_values(data.layout()));
    bool has_empty = build_index_list(sliced.layout().ndim, nullptr, m_index_list);
    warn_without_vector_indexer();
    const DeviceTensor& odev = output(0)->dev_tensor();
    if (m_index_list.empty()) {
        odev.copy_from_fixlayout(sliced);
        return;
    }
    // Empty outputs have already left above, so this checks that the inferred shape agrees with
    // the index tensors now present.
    if (has_empty) {
        engine_assert_expr("odev.empty()", odev.layout().is_empty());
        return;
    }
    kernel_opr();
    engine_throw("operator %s has no kernel in this system", m_kernel_name);
}

void MultiAxisIndexingBase::execute_modify() {
    // The pair holds the region of the data to change and the value to put there.
    auto inp = prepare_modify();
    bool has_empty = build_index_list(inp.first.layout().ndim, nullptr, m_index_list);
    warn_without_vector_indexer();
    // An empty index selects no element, so the value has to be empty too and the data stays as it
    // is.
    if (has_empty) {
        engine_assert_expr("inp.second.shape().is_empty()", inp.second.shape().is_empty());
        return;
    }
    if (m_index_list.empty()) {
        // With slicing only, setting is a plain copy of the value into the region.
        if (m_action == Action::SET) {
            inp.first.copy_from_fixlayout(inp.second);
            return;
        }
        get_comp_node_add_update_opr(comp_node());
        engine_throw("add-update is not built in this system");
    }
    kernel_opr();
    engine_throw("operator %s has no kernel in this system", m_kernel_name);
}

// Defines the constructor and make of a reading operator. The class name doubles as the kernel
// name used in messages, and the null value tells the base class that no value input exists.
#define VYN_MULTI_AXIS_GET_IMPL(cls, name, rule)                                             \
    cls::cls(VarNode* data, const IndexDesc& desc, const OprPlacementConfig& config)         \
            : MultiAxisIndexingBase(data, nullptr, desc, config, name, #cls, Rule::rule,     \
                                    Action::GET) {}                                          \
    VarNode* cls::make(VarNode* data, const IndexDesc& desc,                                 \
                       const OprPlacementConfig& config) {                                   \
        return insert_opr_of<cls>(data->owner_graph(), data, desc, config)->output(0);      \
    }
// The modifying counterpart takes a value and a Modifier, which is moved along from make to the
// base class so that it is not copied at each step.
#define VYN_MULTI_AXIS_MODIFY_IMPL(cls, name, rule, action)                                    \
    cls::cls(VarNode* data, VarNode* value, const IndexDesc& desc,                             \
             const OprPlacementConfig& config, Modifier modifier)                              \
            : MultiAxisIndexingBase(data, value, desc, config, name, #cls, Rule::rule,         \
                                    Action::action, std::move(modifier)) {}                    \
    VarNode* cls::make(VarNode* data, VarNode* value, const IndexDesc& desc,                   \
                       const OprPlacementConfig& config, Modifier modifier) {                  \
        return insert_opr_of<cls>(data->owner_graph(), data, value, desc, config,              \
                                  std::move(modifier))                                         \
                ->output(0);                                                                   \
    }

// Each of the three rules is combined with reading, setting and incrementing. A new rule also
// needs a case in both the kernel switch and the shape inference switch above.
VYN_MULTI_AXIS_GET_IMPL(IndexingMultiAxisVec, "indexing_multi_axis_vec", MULTI_AXIS)
VYN_MULTI_AXIS_MODIFY_IMPL(IndexingSetMultiAxisVec, "indexing_set_multi_axis_vec", MULTI_AXIS,
                           SET)
VYN_MULTI_AXIS_MODIFY_IMPL(IndexingIncrMultiAxisVec, "indexing_incr_multi_axis_vec",
                           MULTI_AXIS, INCR)
VYN_MULTI_AXIS_GET_IMPL(MeshIndexing, "mesh_indexing", MESH)
VYN_MULTI_AXIS_MODIFY_IMPL(SetMeshIndexing, "set_mesh_indexing", MESH, SET)
VYN_MULTI_AXIS_MODIFY_IMPL(IncrMeshIndexing, "incr_mesh_indexing", MESH, INCR)
VYN_MULTI_AXIS_GET_IMPL(BatchedMeshIndexing, "batched_mesh_indexing", BATCHED_MESH)
VYN_MULTI_AXIS_MODIFY_IMPL(BatchedSetMeshIndexing, "batched_set_mesh_indexing", BATCHED_MESH,
                           SET)
VYN_MULTI_AXIS_MODIFY_IMPL(BatchedIncrMeshIndexing, "batched_incr_mesh_indexing", BATCHED_MESH,
                           INCR)

}  // namespace opr
}  // namespace engine
