/*
 * Builds the graph operators for index-of-extreme reduction, sorting, cumulative sum, masked
 * selection and top-k, and connects them to kernels of the dnn library. A make function inserts
 * the node, whose constructor wires inputs, outputs and the parameter key used for merging equal
 * nodes, and hands back only the outputs meant for the caller, leaving out the trailing workspace.
 * Shape inference runs from input shapes, and for top-k also from the value of k, before a kernel
 * is asked for its workspace size and run. Argmax, Argmin and TopK execute a library kernel; the
 * execute step of the other operators throws.
 */
#include "opr/sorting.h"

#include <cstring>

#include "dnn/handle.h"
#include "engine/error.h"
#include "opr/internal/param_key.h"

namespace engine {
namespace opr {

using static_infer::DepType;
using static_infer::InferInput;
using static_infer::SourceType;

// Looks up the handle of cn to put its type number in the message, then throws. It has no normal
// return, which is why the create_kernel_opr methods that call it end without a return statement.
void refuse_unprovided_kernel(CompNode cn, const char* kind_name) {
    engine_throw("operator %s is not built for handle type %d in this system", kind_name,
                 static_cast<int>(get_dnn_handle(cn)->type()));
}

UnprovidedGradOprBase::UnprovidedGradOprBase(VarNode* out_diff, VarNode* x, VarNode* src,
                                             const OprPlacementConfig& config,
                                             const std::string& default_name,
                                             const char* kind_name)
        : LibraryBackedOpr(out_diff->owner_graph(), config, default_name, true),
          ShapeFromInputMixin(2),
          m_kind_name(kind_name) {
    // The order matters: the mixin was given 2, which is the position of src in this list, so the
    // gradient takes the shape of src.
    add_input({out_diff, x, src});
    // Asks for one real output; the true adds a workspace output after it, just as Argsort asks
    // for 2 and then finds 3.
    add_output_vars(*this, 1, true);
}

// Reports the kind name given by the derived class, so one base can serve several gradient
// operators and still produce a precise message.
std::unique_ptr<UnprovidedKernel> UnprovidedGradOprBase::create_kernel_opr() {
    refuse_unprovided_kernel(comp_node(), m_kind_name);
}

void UnprovidedGradOprBase::init_output_static_infer_desc() {
    // The workspace size is a constant 0 and no kernel is asked for it. Calling kernel_opr() here
    // could throw, and shape inference of the graph would then fail before anything runs.
    shape_from_input_infer(*this, [](const dnn::TensorShapeArray&, const dnn::TensorShapeArray&) {
        return size_t(0);
    });
}

// The base fills prop first, and the mixin's helper then works on that filled prop, so the two
// calls should stay in this order.
void UnprovidedGradOprBase::build_node_prop(NodeProp& prop) {
    LibraryBackedOpr::build_node_prop(prop);
    shape_from_input_node_prop(*this, prop);
}

void UnprovidedGradOprBase::execute_kernel() {
    engine_throw("operator %s has no kernel in this system", m_kind_name);
}

namespace {

// Pairs the tensor's address with its layout without copying data, so the result is usable only
// while the tensor's storage stays alive.
dnn::TensorRef ref_of(const DeviceTensor& t) { return {t.raw_ptr(), t.layout()}; }

}  // namespace

/* ---------------- Argmax, Argmin ---------------- */

template <class DnnOpr>
AxisArgReduceOpr<DnnOpr>::AxisArgReduceOpr(VarNode* src, const Param& param,
                                           const OprPlacementConfig& config, const char* name)
        : LibraryBackedOpr<DnnOpr>(src->owner_graph(), config, name, true), m_param(param) {
    // The base class depends on the template parameter, so inherited members are found only
    // through this->.
    this->add_input({src});
    add_output_vars(*this, 1, true);
    // The output holds positions along the axis and not elements of src, so its dtype is fixed
    // whatever src holds.
    this->output(0)->dtype(dnn::dtype::Int32());
    // Makes the parameter bytes part of the node's identity: two reductions of one src over
    // different axes must stay two nodes.
    this->template add_dedup_key<ParamBytesKey>(m_param);
}

// Copies m_param into the kernel at creation. Neither get_workspace_size nor execute_kernel passes
// the parameter again, so both rely on this step.
template <class DnnOpr>
std::unique_ptr<DnnOpr> AxisArgReduceOpr<DnnOpr>::create_kernel_opr() {
    auto opr = LibraryBackedOpr<DnnOpr>::create_kernel_opr();
    opr->param() = m_param;
    return opr;
}

template <class DnnOpr>
void AxisArgReduceOpr<DnnOpr>::get_output_var_shape(const std::vector<TensorShape>& inp,
                                                    std::vector<TensorShape>& out) {
    const TensorShape& src = inp.at(0);
    // refused here rather than by the kernel's checks at the first run
    engine_assert_expr("axis >= 0 && axis < src.ndim",
                       m_param.axis >= 0 && static_cast<size_t>(m_param.axis) < src.ndim,
                       "invalid axis %d for src shape %s", m_param.axis,
                       src.to_string().c_str());
    // The reduced axis is kept with length 1, so ndim does not change: src {2, 5, 3} with axis 1
    // gives {2, 1, 3}.
    TensorShape dst = src;
    dst.shape[m_param.axis] = 1;
    out.assign(1, dst);
}

// Rebuilds layouts from the inferred shapes and the vars' dtypes, because no device tensor is
// needed, or used, at this stage.
template <class DnnOpr>
size_t AxisArgReduceOpr<DnnOpr>::get_workspace_size(const dnn::TensorShapeArray& inp,
                                                    const dnn::TensorShapeArray& out) {
    return this->kernel_opr()->get_workspace_in_bytes(
            TensorLayout(inp.at(0), this->input(0)->dtype()),
            TensorLayout(out.at(0), this->output(0)->dtype()));
}

template <class DnnOpr>
void AxisArgReduceOpr<DnnOpr>::execute_kernel() {
    // The last output is the workspace, sized earlier by get_workspace_size; output 0 receives the
    // indices.
    this->kernel_opr()->exec(ref_of(this->input(0)->dev_tensor()),
                             ref_of(this->output(0)->dev_tensor()),
                             kernel_workspace_of(this->output().back()));
}

// The member templates are defined in this source file, so other files can link only against the
// kinds instantiated here. A new kernel type needs its own line.
template class AxisArgReduceOpr<dnn::Argmax>;
template class AxisArgReduceOpr<dnn::Argmin>;

Argmax::Argmax(VarNode* src, const Param& param, const OprPlacementConfig& config)
        : AxisArgReduceOpr(src, param, config, "argmax") {}

VarNode* Argmax::make(VarNode* src, const Param& param, const OprPlacementConfig& config) {
    return insert_opr_of<Argmax>(src->owner_graph(), src, param, config)->output(0);
}

Argmin::Argmin(VarNode* src, const Param& param, const OprPlacementConfig& config)
        : AxisArgReduceOpr(src, param, config, "argmin") {}

VarNode* Argmin::make(VarNode* src, const Param& param, const OprPlacementConfig& config) {
    return insert_opr_of<Argmin>(src->owner_graph(), src, param, config)->output(0);
}

/* ---------------- Argsort ---------------- */

Argsort::Argsort(VarNode* src, const Param& param, const OprPlacementConfig& config)
        : LibraryBackedOpr(src->owner_graph(), config, "argsort", true), m_param(param) {
    add_input({src});
    // Two real outputs, sorted values and their indices, plus the workspace. Values keep the dtype
    // of src while indices are int32.
    add_output_vars(*this, 2, true);
    output(0)->dtype(src->dtype());
    output(1)->dtype(dnn::dtype::Int32());
    add_dedup_key<ParamBytesKey>(m_param);
}

std::pair<VarNode*, VarNode*> Argsort::make(VarNode* src, const Param& param,
                                            const OprPlacementConfig& config) {
    OperatorNodeBase* node = insert_opr_of<Argsort>(src->owner_graph(), src, param, config);
    // Two outputs plus the workspace make 3, so a change to the add_output_vars call in the
    // constructor is caught before the outputs are indexed.
    engine_assert_expr("node->output().size() == 3", node->output().size() == 3);
    return {node->output(0), node->output(1)};
}

void Argsort::get_output_var_shape(const std::vector<TensorShape>& inp,
                                   std::vector<TensorShape>& out) {
    TensorLayout values, indices;
    // The library decides both shapes. Since out holds TensorShape, only the shape part of the two
    // layouts is kept; the dtypes were set in the constructor.
    dnn::Argsort::deduce_layout(TensorLayout(inp.at(0), input(0)->dtype()), values, indices);
    out = {values, indices};
}

void Argsort::execute_kernel() {
    engine_throw("operator Argsort has no kernel in this system");
}

/* ---------------- ArgsortBackward ---------------- */

ArgsortBackward::ArgsortBackward(VarNode* out_diff, VarNode* indices, VarNode* src,
                                 const OprPlacementConfig& config)
        : UnprovidedGradOprBase(out_diff, indices, src, config, "argsort_bwd",
                                "ArgsortBackward") {}

// The argument order is that of the base class: indices takes the place of x, and src comes last
// because it gives the output its shape.
VarNode* ArgsortBackward::make(VarNode* out_diff, VarNode* indices, VarNode* src,
                               const OprPlacementConfig& config) {
    return insert_opr_of<ArgsortBackward>(out_diff->owner_graph(), out_diff, indices, src,
                                          config)
            ->output(0);
}

/* ---------------- Cumsum ---------------- */

Cumsum::Cumsum(VarNode* src, const Param& param, const OprPlacementConfig& config)
        : LibraryBackedOpr(src->owner_graph(), config, "Cumsum", true), m_param(param) {
    add_input({src});
    add_output_vars(*this, 1, true);
    // The key holds the axis as the caller wrote it, so on a three-dim src axis -1 and axis 2 give
    // different keys although they mean the same.
    add_dedup_key<ParamBytesKey>(m_param);
}

VarNode* Cumsum::make(VarNode* src, const Param& param, const OprPlacementConfig& config) {
    return insert_opr_of<Cumsum>(src->owner_graph(), src, param, config)->output(0);
}

// Turns a negative axis into a count from the front: with ndim 3, axis -1 becomes 2. It works on a
// copy, so the caller's parameter stays as it was. The axis must lie in [-ndim, ndim), since the
// range is not checked here.
Cumsum::Param Cumsum::kernel_param(const Param& param, size_t ndim) {
    Param p = param;
    if (p.axis < 0)
        p.axis += static_cast<int32_t>(ndim);
    return p;
}

std::unique_ptr<UnprovidedKernel> Cumsum::create_kernel_opr() {
    refuse_unprovided_kernel(comp_node(), "Cumsum");
}

void Cumsum::execute_kernel() { engine_throw("operator Cumsum has no kernel in this system"); }

/* ---------------- CondTake ---------------- */

CondTake::CondTake(VarNode* data, VarNode* mask, const Param& param,
                   const OprPlacementConfig& config)
        : LibraryBackedOpr(data->owner_graph(), config, "cond_take", true), m_param(param) {
    add_input({data, mask});
    add_output_vars(*this, 2, true);
    // How many elements are taken depends on the contents of mask, so memory cannot be reserved
    // ahead for these two outputs. A mask may also select nothing, hence empty shapes are allowed.
    // The workspace, output 2, is left out of the loop.
    for (size_t i = 0; i < 2; ++i)
        output(i)->add_flag(VarNode::Flag::NO_SYS_MEM_ALLOC)
                .add_flag(VarNode::Flag::ALLOW_EMPTY_SHAPE);
    output(0)->dtype(data->dtype());
    output(1)->dtype(dnn::dtype::Int32());
    add_dedup_key<ParamBytesKey>(m_param);
}

std::pair<VarNode*, VarNode*> CondTake::make(VarNode* data, VarNode* mask, const Param& param,
                                             const OprPlacementConfig& config) {
    OperatorNodeBase* node =
            insert_opr_of<CondTake>(data->owner_graph(), data, mask, param, config);
    return {node->output(0), node->output(1)};
}

std::unique_ptr<UnprovidedKernel> CondTake::create_kernel_opr() {
    refuse_unprovided_kernel(comp_node(), "CondTake");
}

void CondTake::init_output_static_infer_desc() {
    // outputs 0 and 1 get their shapes from the kernel's allocator; only the
    // workspace is inferred, from the shape of data (the library's size,
    // which a kind without a library operator cannot report)
    owner_graph()->static_infer_manager().register_shape_infer(
            output().back(),
            {SourceType::DEP, {{input(0), DepType::SHAPE}}, [](TensorShape& dest, const InferInput&) {
                 // A one-dim shape of length zero, whatever the shape of data; the unnamed
                 // InferInput shows that the dependency's value is not read.
                 dest = TensorShape{0};
                 return true;
             }});
}

void CondTake::execute_kernel() {
    engine_throw("operator CondTake has no kernel in this system");
}

/* ---------------- TopK ---------------- */

TopK::TopK(VarNode* data, VarNode* k, const Param& param, const OprPlacementConfig& config)
        : LibraryBackedOpr(data->owner_graph(), config, "top_k", true), m_param(param) {
    add_input({data, k});
    add_output_vars(*this, 2, true);
    // In this mode output 1 still exists, because the kernel call passes it, but it carries no
    // result. The flags let it stay empty, matching the constant empty shape registered for it.
    if (m_param.mode == Param::Mode::KTH_ONLY)
        output(1)->add_flag(VarNode::Flag::VOLATILE_CONTENT)
                .add_flag(VarNode::Flag::ALLOW_EMPTY_SHAPE);
    add_dedup_key<ParamBytesKey>(m_param);
}

// The second result is null in KTH_ONLY mode, so callers must test it before use.
std::pair<VarNode*, VarNode*> TopK::make(VarNode* data, VarNode* k, const Param& param,
                                         const OprPlacementConfig& config) {
    OperatorNodeBase* node = insert_opr_of<TopK>(data->owner_graph(), data, k, param, config);
    VarNode* idx = param.mode == Param::Mode::KTH_ONLY ? nullptr : node->output(1);
    return {node->output(0), idx};
}

std::unique_ptr<dnn::TopK> TopK::create_kernel_opr() {
    auto opr = LibraryBackedOpr::create_kernel_opr();
    opr->param() = m_param;
    return opr;
}

// k is read further down through ptr<int32_t>(), which would misread the bytes of another integer
// type. assign_output_dtypes calls this, so a wrong dtype is refused while the node is being set
// up.
void TopK::check_k_dtype(dnn::DType k_dtype) {
    engine_assert_expr("input(1)->dtype() == dtype::Int32{}", k_dtype == dnn::dtype::Int32(),
                       "k must be int32, got %s", k_dtype.valid() ? k_dtype.name() : "invalid");
}

void TopK::check_data_layout(const TensorLayout& layout) {
    engine_assert_expr("layout.ndim == 2", layout.ndim == 2, "top-k input must be two-dim, got %s",
                       layout.to_string().c_str());
}

// Works from a shape and a possibly null k, without a node. Null means that the value of k could
// not be inferred, which is an error because the output shape depends on it. Float32 only
// completes the layout given to the library; the returned shapes carry no dtype.
std::pair<TensorShape, TensorShape> TopK::output_shapes(const Param& param,
                                                        const TensorShape& data,
                                                        const DeviceTensor* k) {
    engine_assert_expr("m_value", k != nullptr, "value not available");
    engine_assert_expr("k_tensor.shape().is_scalar()", k->shape().is_scalar(),
                       "k must be scalar, got %s", k->shape().to_string().c_str());
    int32_t kv = k->ptr<int32_t>()[0];
    TensorLayout values, indices;
    dnn::TopK::deduce_layout(param, kv, TensorLayout(data, dnn::dtype::Float32()), values,
                             indices);
    return {values, indices};
}

void TopK::assign_output_dtypes() {
    check_k_dtype(input(1)->dtype());
    output(0)->dtype(input(0)->dtype());
    output(1)->dtype(dnn::dtype::Int32());
}

void TopK::add_input_layout_checks() {
    // Returning false asks for another layout, while a wrong ndim throws, since no relayout could
    // repair it. The ndim check also has to come before stride[1] is read. Rows may be padded:
    // shape {4, 10} with strides {16, 1} passes, and strides {20, 2} do not.
    input(0)->require_layout([](const TensorLayout& layout) {
        check_data_layout(layout);
        return layout.stride[1] == 1;
    });
}

void TopK::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    Param param = m_param;
    // Makes one inference function per output index. param is captured by copy, so the functions
    // do not depend on the operator for it.
    auto infer = [param](size_t idx) {
        return [param, idx](TensorShape& dest, const InferInput& inp) {
            const DeviceTensor* k = inp.val.at(1).has_value() ? &inp.val[1].value() : nullptr;
            auto shapes = output_shapes(param, inp.val.at(0).shape(), k);
            dest = idx == 0 ? shapes.first : shapes.second;
            return true;
        };
    };
    // This order fixes the positions read in infer: entry 0 is the shape of data and entry 1 the
    // value of k.
    static_infer::DepVal deps{{input(0), DepType::SHAPE}, {input(1), DepType::VALUE}};
    mgr.register_shape_infer(output(0), {SourceType::DEP, deps, infer(0)});
    if (m_param.mode == Param::Mode::KTH_ONLY)
        mgr.register_shape_infer(output(1), static_infer::ShapeInferDesc::make_const({}));
    else
        mgr.register_shape_infer(output(1), static_infer::ShapeInferDesc::make_identity(output(0)));
    init_output_static_infer_desc_workspace(
            *this, [this](const dnn::TensorShapeArray& i, const dnn::TensorShapeArray& o) {
                return get_workspace_size(i, o);
            });
}

size_t TopK::get_workspace_size(const dnn::TensorShapeArray& inp,
                                const dnn::TensorShapeArray& out) {
    // The arguments carry shapes only, so k is fetched from the inference manager. The layouts
    // follow the kernel's order: data, values, indices.
    auto& k = owner_graph()->static_infer_manager().infer_value(input(1));
    return kernel_opr()->get_workspace_in_bytes(
            k.ptr<int32_t>()[0], TensorLayout(inp.at(0), input(0)->dtype()),
            TensorLayout(out.at(0), output(0)->dtype()),
            TensorLayout(out.at(1), output(1)->dtype()));
}

void TopK::execute_kernel() {
    // k is taken from the inferred value and not from the input's device tensor, the same source
    // that the shapes and the workspace were computed from, so the three agree.
    int32_t k = owner_graph()->static_infer_manager().infer_value(input(1)).ptr<int32_t>()[0];
    const DeviceTensor& idx = output(1)->dev_tensor();
    kernel_opr()->exec(k, ref_of(input(0)->dev_tensor()), ref_of(output(0)->dev_tensor()),
                       ref_of(idx), kernel_workspace_of(output().back()));
}

}  // namespace opr
}  // namespace engine
