/*
 * Defines graph nodes for random tensors whose shape is the value of their single input. RNGBase
 * holds the shared part: Float32 output, shape inference, node properties and the kernel check.
 * GaussianRNG and UniformRNG add a param, a name and a make function. Workspace shape inference
 * and execution both pass through ensure_kernel_opr, which throws unless the cached comp node
 * equals the current one.
 */
#include "opr/rand.h"

#include "dnn/handle.h"

namespace engine {
namespace opr {

using static_infer::DepType;
using static_infer::InferInput;
using static_infer::SourceType;

RNGBase::RNGBase(VarNode* shape, const OprPlacementConfig& config, const char* default_name)
        : SingleCNOperatorNodeBase(shape->owner_graph(), config, default_name) {
    add_input({shape});
    add_output_vars(*this, 1, true);
    // never merged: two draws are two draws
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(this));
}

void RNGBase::assign_output_dtypes() {
    output(0)->dtype(dnn::dtype::Float32());
}

void RNGBase::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    // The dependency is on the value of input 0, not on its shape: a shape tensor holding 2 and 3
    // gives a 2x3 output.
    mgr.register_shape_infer(output(0),
                             {SourceType::DEP,
                              {{input(0), DepType::VALUE}},
                              [](TensorShape& dest, const InferInput& inp) {
                                  shape_from_tensor_value(dest, inp.val.at(0).value());
                                  return true;
                              }});
    // Output 1 is the workspace var, with a size of zero. Its inference runs the kernel check, so
    // an operator that cannot be created is already reported during shape inference and not first
    // at execution.
    mgr.register_shape_infer(output(1), {SourceType::DEP,
                                         {{output(0), DepType::SHAPE}},
                                         [this](TensorShape& dest, const InferInput&) {
                                             ensure_kernel_opr();
                                             dest = TensorShape{0};
                                             return true;
                                         }});
}

void RNGBase::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    prop.add_flag(NodeProp::Flag::SINGLE_COMP_NODE);
    // impure: every run draws anew
    prop.add_flag(static_cast<NodeProp::Flag>(4));
    // Only the host-side value of the shape tensor is read, so the dependency set by the base
    // class is replaced.
    prop.reset_dep_type(input(), {static_cast<uint32_t>(NodeProp::DepType::HOST_VALUE)});
}

void RNGBase::ensure_kernel_opr() {
    CompNode cn = comp_node();
    if (m_kernel_cn == cn)
        return;
    // what the operator library's creator reports for a kind it offers on
    // no handle type
    int type = static_cast<int>(get_dnn_handle(cn)->type());
    engine_throw("operator %s is not built for handle type %d in this system", kind_name(), type);
}

void RNGBase::scn_do_execute() {
    ensure_kernel_opr();
}

GaussianRNG::GaussianRNG(VarNode* shape, const Param& param, const OprPlacementConfig& config)
        : RNGBase(shape, config, "gaussian_rng"), m_param(param) {}

VarNode* GaussianRNG::make(VarNode* shape, const Param& param, const OprPlacementConfig& config) {
    return insert_opr_cast<GaussianRNG>(shape->owner_graph(), shape, param, config)->output(0);
}

UniformRNG::UniformRNG(VarNode* shape, const Param& param, const OprPlacementConfig& config)
        : RNGBase(shape, config, "uniform_rng"), m_param(param) {}

VarNode* UniformRNG::make(VarNode* shape, const Param& param, const OprPlacementConfig& config) {
    return insert_opr_cast<UniformRNG>(shape->owner_graph(), shape, param, config)->output(0);
}

}  // namespace opr
}  // namespace engine
