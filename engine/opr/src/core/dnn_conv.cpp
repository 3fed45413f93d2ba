/*
 * Builds the graph nodes that run convolution through the dnn library, plus a group of functions
 * that make placeholder nodes for related operators. Convolution and ConvBias follow one path: the
 * constructor records parameter, policy and inputs, the deduction methods fix the output's dtype,
 * format and shape, and workspace sizing goes through algorithm selection. At execution a constant
 * filter may first be turned into the form the chosen algorithm wants; that result is kept in the
 * mixin's members and compared with the current layouts on later runs. The functions in
 * conv_unbuilt check some arguments and then create an UnbuiltLibraryOpr with the operator kind as
 * a template argument.
 */
#include "opr/dnn_conv.h"

#include <algorithm>

#include "engine/error.h"
#include "graph/static_infer.h"
#include "opr/internal/param_key.h"
#include "opr/internal/unbuilt_opr.h"
#include "opr/io.h"

namespace engine {
namespace opr {

using static_infer::InferType;

namespace {

// Looks at the first ndim extents, so {64, 0, 3} gives true, while a layout with no dimensions at
// all gives false.
bool has_zero_dim(const dnn::TensorLayout& l) {
    for (size_t i = 0; i < l.ndim; ++i)
        if (!l.shape[i])
            return true;
    return false;
}

// Joins an inferred shape with the var's dtype and format. It does not touch the var's device
// tensor, so it can be used while shapes are still being planned.
dnn::TensorLayout layout_of(const dnn::TensorShape& shape, VarNode* var) {
    dnn::TensorLayout l(shape, var->dtype());
    l.format = var->format();
    return l;
}

// Empty (no dimensions) with the dtype and format.
dnn::TensorLayout empty_layout(dnn::DType dtype, dnn::TensorFormat format = {}) {
    dnn::TensorLayout l(dtype);
    l.format = format;
    return l;
}

// Reads the pointer and layout from the device tensor at the moment of the call, so it belongs in
// execution code, and the result should not be kept from one run to the next.
dnn::TensorRef ref_of(VarNode* var) {
    const DeviceTensor& t = var->dev_tensor();
    return {t.raw_ptr(), t.layout()};
}

// What the two convolution operators do alike: the output in the source's
// format, its dtype and shape deduced from the source and the filter.
void format_output_as_src(const OperatorNodeBase& opr) {
    // The two outputs are the convolution result at index 0 and the workspace at the end; the
    // format is set on the result alone.
    engine_assert_expr("output().size() == 2", opr.output().size() == 2);
    opr.output(0)->format(opr.input(0)->format());
}

// Uses a temporary ConvolutionBase made from the parameter, so dtype deduction needs no kernel
// operator. dst arrives as the dtype requested in the config and goes through the library before
// it is stored, which lets the library settle the final dtype from source and filter. It is taken
// by value, so the config's own copy stays as it was.
template <typename Param>
void deduce_conv_dtype(const OperatorNodeBase& opr, const Param& param, dnn::DType dst) {
    dnn::ConvolutionBase<Param>(param).deduce_dtype(opr.input(0)->dtype(), opr.input(1)->dtype(),
                                                    dst);
    opr.output(0)->dtype(dst);
}

// Reads the first two input shapes and no others, so the bias and z inputs of ConvBias have no
// influence on the output shape.
template <typename Param>
void deduce_conv_shape(const OperatorNodeBase& opr, const Param& param,
                       const std::vector<dnn::TensorShape>& inp,
                       std::vector<dnn::TensorShape>& out) {
    dnn::TensorLayout dst;
    dnn::ConvolutionBase<Param>(param).deduce_forward_layout(
            layout_of(inp.at(0), opr.input(0)), layout_of(inp.at(1), opr.input(1)), dst);
    // One entry is written, for the result; the workspace has its own size inference. Storing the
    // layout as a TensorShape keeps the extents and drops dtype and format.
    out.assign(1, dst);
}

// The preprocessed tensors, owned by a compiled function.
class PreprocessedFilterExecDep final : public ExecDependency {
public:
    // The filter record holds bare pointers into device tensors, so both parts are stored
    // together: with the record alone, nothing here would keep the memory behind its pointers
    // alive.
    PreprocessedFilterExecDep(std::shared_ptr<dnn::PreprocessedFilter> filter,
                              std::vector<DeviceTensor> storage)
            : m_filter(std::move(filter)), m_storage(std::move(storage)) {}

private:
    std::shared_ptr<dnn::PreprocessedFilter> m_filter;
    std::vector<DeviceTensor> m_storage;
};

// Collects what algorithm selection asks of a node. The state pointer is borrowed from the node
// itself, so the returned record must not outlive that node.
AlgoSelectorOwner selector_owner(ExecutionPolicyState* state, const OperatorNodeBase& opr,
                                 CompNode cn) {
    AlgoSelectorOwner owner;
    owner.state = state;
    owner.type_name = opr.dyn_typeinfo()->name;
    owner.handle = get_dnn_handle(cn);
    return owner;
}

}  // namespace

/* ---------------- WeightPreprocessMixin ---------------- */

bool WeightPreprocessMixin::can_preprocess_filter(const OperatorNodeBase& opr) const {
    // Decides whether the filter's value stays fixed over runs, which is the condition for
    // preparing it once and reusing the result. The graph option is tested first, then the device
    // value flag, and then one of two proofs of constancy: static inference, or the kind of
    // operator that produces the filter.
    ComputingGraph* graph = opr.owner_graph();
    if (!graph->options().weight_preprocess)
        return false;
    VarNode* filter = opr.input(1);
    // The raw filter is read once and its prepared form is reused afterwards, so a filter without
    // a persistent device value is refused whatever its inference type says.
    if (!filter->contain_flag(VarNode::Flag::PERSISTENT_DEVICE_VALUE))
        return false;
    auto type = graph->static_infer_manager().get_infer_type(filter);
    // Inference types are bit flags, so the test masks out the CONST bit and ignores the others
    // that may be set beside it.
    if (static_cast<uint8_t>(type.value) & static_cast<uint8_t>(InferType::CONST)) {
        // A value known to be constant implies a constant shape, so a disagreement means that the
        // inference descriptors of this var contradict each other.
        engine_assert_expr("infer_type.shape & IT::CONST",
                           static_cast<uint8_t>(type.shape) & static_cast<uint8_t>(InferType::CONST),
                           "var(%s) has const value infer but non-const shape infer",
                           filter->cname());
        return true;
    }
    // Without a constant inference type the producer decides. The two multiple-tensor holders are
    // accepted by type, the two shared tensor types by what their const_value() reports, and a
    // filter from another producer is not preprocessed.
    OperatorNodeBase* src = filter->owner_opr();
    if (src->same_type<MultipleDeviceTensorHolder>() ||
        src->same_type<MultipleDeviceTensorWithFormatHolder>())
        return true;
    if (src->same_type<SharedDeviceTensor>() || src->same_type<SharedDeviceTensorWithFormat>())
        return static_cast<SharedDeviceTensorBase*>(src)->const_value();
    return false;
}

// Has to run before the kernel's exec, which receives the members set here. The first run with
// something to prepare allocates the tensors and fills them; later runs compare layouts and
// allocate nothing.
void WeightPreprocessMixin::update_preprocessed_filter(OperatorNodeBase& opr) {
    if (!m_applies)
        return;
    std::vector<dnn::TensorLayout> layouts = deduce_preprocessed_filter_layout();
    // One non-empty layout is enough to go on. With layouts {0} and {16, 8} the result is false
    // and both tensors are created, so the positions in the filter record still match the
    // library's list.
    bool nothing = std::all_of(layouts.begin(), layouts.end(), has_zero_dim);
    if (!m_preprocessed_filter) {
        if (nothing)
            return;  // also an empty list: the algorithm preprocesses nothing
        auto filter = std::make_shared<dnn::PreprocessedFilter>();
        std::vector<DeviceTensor> storage;
        // The prepared tensors are placed on the computing node of the output, where the kernel
        // will read them.
        CompNode cn = opr.output(0)->comp_node();
        for (const dnn::TensorLayout& l : layouts) {
            DeviceTensor t(cn, dnn::TensorShape(l), l.dtype, l.format);
            // The pointer is taken while t still holds the memory; the next statement moves t into
            // storage, after which it must not be asked for it.
            filter->tensors.emplace_back(t.raw_ptr(), l);
            storage.push_back(std::move(t));
        }
        // Both members have to be in place before run_weight_preprocess(), because the Convolution
        // version passes m_preprocessed_filter to the library as the destination to write.
        m_preprocessed_filter = std::move(filter);
        m_filter_storage = std::move(storage);
        run_weight_preprocess();
        // Counts preparations, not executions: a node run ten times with unchanged layouts ends
        // with a count of one.
        ++m_nr_runs;
        return;
    }
    const auto& stored = m_preprocessed_filter->tensors;
    // a different count is a changed layout too, an empty list included:
    // exec must not get tensors prepared for another choice
    bool same = !nothing && layouts.size() == stored.size();
    // The counts are compared before this loop, so stored[i] stays in range. With two stored
    // tensors and three new layouts, same is already false and no element is visited. The loop
    // also ends at the first layout that differs.
    for (size_t i = 0; same && i < layouts.size(); ++i)
        same = layouts[i].eq_layout(stored[i].layout);
    // A change of input shape can lead to other filter layouts, and the stored tensors would then
    // not fit what exec expects. The run is stopped here instead of preparing the filter again,
    // since the raw filter's memory may have been given up after the first preparation.
    engine_assert_expr("new_layout[i].eq_layout( m_preprocessed_filter->tensors[i].layout)", same,
                       "weight preprocess layout changed, please keep input shape unchanged when "
                       "weight preprocess is enabled");
}

// Gives the compiled function its own hold on the prepared filter, next to the one in this node.
// Without a prepared filter no dependency is added.
void WeightPreprocessMixin::record_preprocessed_filter(ExecDependencyArray& deps) {
    if (!m_preprocessed_filter)
        return;
    deps.push_back(
            std::make_unique<PreprocessedFilterExecDep>(m_preprocessed_filter, m_filter_storage));
}

// Marks the raw filter's memory as not needed when exactly one reader uses its device value and
// none uses its shape or host value. If two convolutions share a filter, dev_value is 2 and the
// memory stays, because the other one still has to read it.
void WeightPreprocessMixin::release_unprocessed(VarNode* var) {
    const VarReceiverInfo& info = var->owner_graph()->var_receiver_info(var);
    if (info.dev_value == 1 && !info.shape && !info.host_value)
        var->add_flag(VarNode::Flag::MEMORY_NO_NEED);
}

/* ---------------- Convolution ---------------- */

Convolution::Convolution(VarNode* src, VarNode* filter, const Param& param,
                         const GraphExecutionPolicy& policy, const OprPlacementConfig& config)
        : LibraryBackedOpr(src->owner_graph(), config, "conv", true), m_param(param) {
    // The last argument asks for a workspace var after the result. The kernel calls rely on that
    // position when they take output().back() as the workspace.
    add_output_vars(*this, 1, true);
    // The parameter is part of the deduplication key, so two nodes with the same inputs but, say,
    // different strides are not merged into one.
    add_dedup_key<ParamBytesKey>(m_param);
    set_execution_policy(policy);
    add_input({src, filter});
}

// Returns the result var; the workspace stays an internal output of the node.
VarNode* Convolution::make(VarNode* src, VarNode* filter, const Param& param,
                           const GraphExecutionPolicy& policy, const OprPlacementConfig& config) {
    return insert_opr_of<Convolution>(src->owner_graph(), src, filter, param, policy, config)
            ->output(0);
}

// The parameter is copied into the library operator as soon as it is created, so workspace sizing,
// preprocessing and exec all work from the same settings.
std::unique_ptr<dnn::Convolution> Convolution::create_kernel_opr() {
    auto opr = LibraryBackedOpr::create_kernel_opr();
    opr->param() = m_param;
    return opr;
}

void Convolution::assign_output_dtypes() {
    deduce_conv_dtype(*this, m_param, config().output_dtype());
}

void Convolution::assign_output_formats() {
    format_output_as_src(*this);
}

void Convolution::get_output_var_shape(const std::vector<dnn::TensorShape>& inp,
                                       std::vector<dnn::TensorShape>& out) {
    deduce_conv_shape(*this, m_param, inp, out);
}

// The layouts come from inferred shapes, since the size is needed before the tensors are
// allocated. Selecting the algorithm and sizing its workspace are one step, and the selection is
// told whether the filter will be preprocessed, because that can change what an algorithm needs.
size_t Convolution::get_workspace_size(const dnn::TensorShapeArray& inp,
                                       const dnn::TensorShapeArray& out) {
    // The workspace var is not counted among the outputs here, so a node with two outputs passes
    // one shape.
    engine_assert_expr("input_shapes.size() == 2 && output_shapes.size() == 1",
                       inp.size() == 2 && out.size() == 1);
    return select_algorithm(
            {layout_of(inp[0], input(0)), layout_of(inp[1], input(1)), layout_of(out[0], output(0))},
            kernel_opr(), selector_owner(this, *this, comp_node()), decide_preprocess(*this));
}

// The filter is brought up to date first. When nothing is preprocessed the pointer handed to exec
// is null, and the kernel works from the raw filter in input 1.
void Convolution::execute_kernel() {
    update_preprocessed_filter(*this);
    kernel_opr()->exec(ref_of(input(0)), ref_of(input(1)), ref_of(output(0)),
                       m_preprocessed_filter.get(), kernel_workspace_of(output().back()));
}

void Convolution::record_execute_deps(ExecDependencyArray& deps) {
    LibraryBackedOpr::record_execute_deps(deps);
    record_preprocessed_filter(deps);
}

// Asks with the layouts of the real device tensors, so a shape that has changed since the last run
// shows up in the comparison made by update_preprocessed_filter().
std::vector<dnn::TensorLayout> Convolution::deduce_preprocessed_filter_layout() {
    return kernel_opr()->deduce_preprocessed_filter_layout(
            input(0)->dev_tensor().layout(), input(1)->dev_tensor().layout(),
            output(0)->dev_tensor().layout());
}

// The source and the output go in as layouts without data, as the prepared filter must not depend
// on the image being processed. The scratch memory is the node's one workspace, which the exec
// call that follows uses again.
void Convolution::run_weight_preprocess() {
    kernel_opr()->exec_preprocess(input(0)->dev_tensor().layout(), ref_of(input(1)),
                                  output(0)->dev_tensor().layout(), m_preprocessed_filter.get(),
                                  kernel_workspace_of(output().back()));
    // Must come after exec_preprocess, which still reads the raw filter.
    release_unprocessed(input(1));
}

/* ---------------- ConvBias ---------------- */

ConvBias::ConvBias(const VarNodeArray& inputs, const Param& param,
                   const GraphExecutionPolicy& policy, const OprPlacementConfig& config)
        : LibraryBackedOpr(inputs.at(0)->owner_graph(), config, "conv_bias", true),
          m_param(param) {
    // The graph is taken from inputs.at(0), so an empty list throws before the body runs. The
    // upper and lower limits on the input count are tested in assign_output_dtypes().
    add_output_vars(*this, 1, true);
    add_dedup_key<ParamBytesKey>(m_param);
    set_execution_policy(policy);
    add_input(inputs);
}

VarNode* ConvBias::make(VarNode* src, VarNode* filter, const Param& param,
                        const GraphExecutionPolicy& policy, const OprPlacementConfig& config) {
    return insert_opr_of<ConvBias>(src->owner_graph(), VarNodeArray{src, filter}, param, policy,
                                   config)
            ->output(0);
}

VarNode* ConvBias::make(VarNode* src, VarNode* filter, VarNode* bias, const Param& param,
                        const GraphExecutionPolicy& policy, const OprPlacementConfig& config) {
    return insert_opr_of<ConvBias>(src->owner_graph(), VarNodeArray{src, filter, bias}, param,
                                   policy, config)
            ->output(0);
}

// Inputs are told apart by position: execute_kernel() takes index 2 as bias and index 3 as z, so
// the order of this list must not change.
VarNode* ConvBias::make(VarNode* src, VarNode* filter, VarNode* bias, VarNode* z,
                        const Param& param, const GraphExecutionPolicy& policy,
                        const OprPlacementConfig& config) {
    return insert_opr_of<ConvBias>(src->owner_graph(), VarNodeArray{src, filter, bias, z}, param,
                                   policy, config)
            ->output(0);
}

std::unique_ptr<dnn::ConvBias> ConvBias::create_kernel_opr() {
    auto opr = LibraryBackedOpr::create_kernel_opr();
    opr->param() = m_param;
    return opr;
}

// The accepted counts are two for source and filter, three with a bias and four with z as well.
void ConvBias::assign_output_dtypes() {
    engine_assert_expr("input().size() >= 2 && input().size() <= 4",
                       input().size() >= 2 && input().size() <= 4);
    deduce_conv_dtype(*this, m_param, config().output_dtype());
}

void ConvBias::assign_output_formats() {
    format_output_as_src(*this);
}

void ConvBias::get_output_var_shape(const std::vector<dnn::TensorShape>& inp,
                                    std::vector<dnn::TensorShape>& out) {
    deduce_conv_shape(*this, m_param, inp, out);
}

size_t ConvBias::get_workspace_size(const dnn::TensorShapeArray& inp,
                                    const dnn::TensorShapeArray&) {
    engine_assert_expr("input_shapes.size() >= 2 && input_shapes.size() <= 4",
                       inp.size() >= 2 && inp.size() <= 4);
    // The returned decision is not used; the call is made for its effect on the node.
    decide_preprocess(*this);
    // conv-bias selection is not built: this raises whatever the policy
    select_algorithm_not_built(dnn::OprKind::ConvBias, selector_owner(this, *this, comp_node()));
}

// Bias and z are optional inputs but fixed arguments of the kernel. An absent one is passed as a
// null pointer with a layout that has no dimensions yet carries a fitting dtype.
void ConvBias::execute_kernel() {
    update_preprocessed_filter(*this);
    const dnn::TensorLayout& dst = output(0)->dev_tensor().layout();
    dnn::DType bias_dtype = dst.dtype;
    // An 8-bit quantized output gets a placeholder bias of 32-bit quantized type with the same
    // scale: an output scale of 0.5 gives a bias dtype with scale 0.5. For other output types the
    // placeholder takes the output's dtype. A real bias input replaces the whole reference below.
    if (dst.dtype.enumv() == dnn::DTypeEnum::QuantizedS8)
        bias_dtype = dnn::dtype::QuantizedS32(dst.dtype.param<dnn::dtype::QuantizedS8>().scale);
    dnn::TensorRef bias{nullptr, empty_layout(bias_dtype)};
    dnn::TensorRef z{nullptr, empty_layout(dst.dtype)};
    size_t nr = input().size();
    if (nr >= 3)
        bias = ref_of(input(2));
    // The else branch belongs to this test alone. Three inputs set the bias above, fail this test
    // and pass the next one without error, while five would set the bias and then raise.
    if (nr == 4)
        z = ref_of(input(3));
    else if (nr != 2 && nr != 3)
        engine_assert_expr("inp.size() == 4", false);
    kernel_opr()->exec(ref_of(input(0)), ref_of(input(1)), bias, z, ref_of(output(0)),
                       m_preprocessed_filter.get(), kernel_workspace_of(output().back()));
}

void ConvBias::record_execute_deps(ExecDependencyArray& deps) {
    LibraryBackedOpr::record_execute_deps(deps);
    record_preprocessed_filter(deps);
}

// The library's conv-bias interface has no preprocessing query; nothing is
// preprocessed (and the node cannot reach execution: its workspace
// inference fails).
std::vector<dnn::TensorLayout> ConvBias::deduce_preprocessed_filter_layout() {
    // An empty list makes update_preprocessed_filter() return before it allocates, so the filter
    // pointer stays null.
    return {};
}

// Needed to complete the mixin's interface. The empty layout list above means
// update_preprocessed_filter() does not get as far as calling it.
void ConvBias::run_weight_preprocess() {}

/* ---------------- the rest of the family ---------------- */

namespace conv_unbuilt {

namespace {

// Null entries are removed and the rest keep their order, so {src, filter, nullptr, nullptr}
// becomes a node with two inputs. Later inputs move up when an earlier one is absent, so a caller
// must rule out combinations that would become ambiguous. The list is taken by value because it is
// edited here.
template <dnn::OprKind K, class Param>
VarNode* make_unbuilt(VarNodeArray inputs, const Param& param, size_t nr_output,
                      const OprPlacementConfig& config, const char* name) {
    inputs.erase(std::remove(inputs.begin(), inputs.end(), nullptr), inputs.end());
    return UnbuiltLibraryOpr<K, Param>::make(inputs, param, nr_output, config, name);
}

// A var may not have a dtype yet, and the error messages need a printable name in that case too.
const char* dtype_name(VarNode* v) {
    return v->dtype().valid() ? v->dtype().name() : "invalid";
}

// Reads the dtype of every var in the list, so none of them may be null. This differs from
// make_unbuilt(), which accepts null and drops it.
bool all_float32(std::initializer_list<VarNode*> vars) {
    for (VarNode* v : vars)
        if (v->dtype() != dnn::dtype::Float32())
            return false;
    return true;
}

}  // namespace

// A null src is left out, giving a node with filter and diff. The execution policy is unnamed and
// has no effect, as in the other functions of this namespace that take one.
VarNode* conv_bwd_data(VarNode* filter, VarNode* diff, VarNode* src,
                       const dnn::param::Convolution& param, const GraphExecutionPolicy&,
                       const OprPlacementConfig& config) {
    return make_unbuilt<dnn::OprKind::ConvolutionBackwardData>({filter, diff, src}, param, 1,
                                                               config, "conv_bwd_data");
}

VarNode* conv_bwd_filter(VarNode* src, VarNode* diff, VarNode* filter,
                         const dnn::param::Convolution& param, const GraphExecutionPolicy&,
                         const OprPlacementConfig& config) {
    return make_unbuilt<dnn::OprKind::ConvolutionBackwardFilter>({src, diff, filter}, param, 1,
                                                                 config, "conv_bwd_filter");
}

// Neither input is checked here; beyond the removal of nulls, what is passed goes straight to the
// node.
VarNode* conv3d(VarNode* src, VarNode* filter, const dnn::param::Convolution3D& param,
                const GraphExecutionPolicy&, const OprPlacementConfig& config) {
    return make_unbuilt<dnn::OprKind::Convolution3D>({src, filter}, param, 1, config, "conv3d");
}

VarNode* conv3d_bwd_data(VarNode* filter, VarNode* diff, VarNode* src,
                         const dnn::param::Convolution3D& param, const GraphExecutionPolicy&,
                         const OprPlacementConfig& config) {
    return make_unbuilt<dnn::OprKind::Convolution3DBackwardData>({filter, diff, src}, param, 1,
                                                                 config, "conv3d_bwd_data");
}

// The argument order is kept in the input list, with the filter last, so a null filter leaves src
// and diff in their places.
VarNode* conv3d_bwd_filter(VarNode* src, VarNode* diff, VarNode* filter,
                           const dnn::param::Convolution3D& param, const GraphExecutionPolicy&,
                           const OprPlacementConfig& config) {
    return make_unbuilt<dnn::OprKind::Convolution3DBackwardFilter>(
            {src, diff, filter}, param, 1, config, "conv3d_bwd_filter");
}

VarNode* mask_conv(VarNode* src, VarNode* filter, VarNode* mask,
                   const dnn::param::Convolution& param, const OprPlacementConfig& config) {
    return make_unbuilt<dnn::OprKind::MaskConvolution>({src, filter, mask}, param, 1, config,
                                                       "mask_conv_fwd");
}

VarNode* mask_propagate(VarNode* src, const dnn::param::MaskPropagate& param,
                        const OprPlacementConfig& config) {
    return make_unbuilt<dnn::OprKind::MaskPropagate>({src}, param, 1, config, "mask_propagate");
}

VarNode* local_share(VarNode* src, VarNode* filter, const dnn::param::LocalShare& param,
                     const GraphExecutionPolicy&, const OprPlacementConfig& config) {
    return make_unbuilt<dnn::OprKind::LocalShare>({src, filter}, param, 1, config,
                                                  "local_share");
}

VarNode* local_share_bwd_data(VarNode* filter, VarNode* diff, VarNode* src,
                              const dnn::param::LocalShare& param, const GraphExecutionPolicy&,
                              const OprPlacementConfig& config) {
    return make_unbuilt<dnn::OprKind::LocalShareBackwardData>({filter, diff, src}, param, 1,
                                                              config, "local_share_bwd_data");
}

VarNode* local_share_bwd_filter(VarNode* src, VarNode* diff, VarNode* filter,
                                const dnn::param::LocalShare& param, const GraphExecutionPolicy&,
                                const OprPlacementConfig& config) {
    return make_unbuilt<dnn::OprKind::LocalShareBackwardFilter>(
            {src, diff, filter}, param, 1, config, "local_share_bwd_filter");
}

VarNode* deformable_conv(VarNode* src, VarNode* filter, VarNode* offset, VarNode* mask,
                         const dnn::param::Convolution& param, const GraphExecutionPolicy&,
                         const OprPlacementConfig& config) {
    // Tested before the node is made, so a wrong dtype raises without adding anything to the
    // graph.
    if (!all_float32({src, filter, offset, mask}))
        engine_throw("input should be float32, got %s, %s, %s, %s", dtype_name(src),
                     dtype_name(filter), dtype_name(offset), dtype_name(mask));
    return make_unbuilt<dnn::OprKind::DeformableConv>({src, filter, offset, mask}, param, 1,
                                                      config, "deformable_conv");
}

VarNodeArray deformable_conv_bwd_data(VarNode* src, VarNode* filter, VarNode* offset,
                                      VarNode* mask, VarNode* diff,
                                      const dnn::param::Convolution& param,
                                      const GraphExecutionPolicy&,
                                      const OprPlacementConfig& config) {
    if (!all_float32({src, filter, offset, mask, diff}))
        engine_throw("input should be float32, got %s, %s, %s, %s %s", dtype_name(src),
                     dtype_name(filter), dtype_name(offset), dtype_name(mask), dtype_name(diff));
    // make_unbuilt() returns a single var, so the remaining outputs are fetched through the
    // operator that owns it.
    VarNode* out = make_unbuilt<dnn::OprKind::DeformableConvBackwardData>(
            {src, filter, offset, mask, diff}, param, 3, config,
            "deformable_conv_backward_data");
    // This is a copy of the node's output list. Removing the last entry hides that output from the
    // caller and leaves the node itself unchanged.
    VarNodeArray all = out->owner_opr()->output();
    all.pop_back();
    return all;
}

VarNode* deformable_conv_bwd_filter(VarNode* src, VarNode* filter, VarNode* offset,
                                    VarNode* mask, VarNode* diff,
                                    const dnn::param::Convolution& param,
                                    const GraphExecutionPolicy&,
                                    const OprPlacementConfig& config) {
    // Five vars are tested here, diff included, and all five must be non-null.
    if (!all_float32({src, filter, offset, mask, diff}))
        engine_throw("input should be float32, got %s, %s, %s, %s %s", dtype_name(src),
                     dtype_name(filter), dtype_name(offset), dtype_name(mask), dtype_name(diff));
    return make_unbuilt<dnn::OprKind::DeformableConvBackwardFilter>(
            {src, filter, offset, mask, diff}, param, 1, config,
            "deformable_conv_backward_filter");
}

VarNode* batch_conv_bias(VarNode* src, VarNode* filter, VarNode* bias, VarNode* z,
                         const dnn::param::BatchConvBias& param, const GraphExecutionPolicy&,
                         const OprPlacementConfig& config) {
    // Nulls are removed from the list, so {src, filter, nullptr, z} would turn into {src, filter,
    // z} and z would be taken for the bias. This test excludes that case.
    engine_assert_expr("bias || !z", bias || !z, "z is given only with bias");
    return make_unbuilt<dnn::OprKind::BatchConvBias>({src, filter, bias, z}, param, 1, config,
                                                     "batch_conv_bias");
}

}  // namespace conv_unbuilt

}  // namespace opr
}  // namespace engine
