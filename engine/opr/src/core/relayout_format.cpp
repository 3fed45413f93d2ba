/*
 * Implements the graph node that converts a tensor from one layout format to another. Shape and
 * format inference are delegated to the library operator, which create_kernel_opr prepares with
 * this node's param, while execution always throws.
 */
#include "opr/relayout_format.h"

#include "engine/error.h"
#include "opr/internal/param_key.h"

namespace engine {
namespace opr {

// Creates one real output plus a workspace, the two outputs that assign_output_formats asserts.
// The param bytes join the dedup key so that nodes differing only in param are not merged.
RelayoutFormat::RelayoutFormat(VarNode* src, const Param& param, const OprPlacementConfig& config)
        : LibraryBackedOpr(src->owner_graph(), config, "relayout_format", true), m_param(param) {
    add_output_vars(*this, 1, true);
    add_dedup_key<ParamBytesKey>(m_param);
    add_input({src});
    // A valid dtype in the config overrides the source dtype.
    dnn::DType dt = config.output_dtype();
    output(0)->dtype(dt.valid() ? dt : src->dtype());
}

VarNode* RelayoutFormat::make(VarNode* src, const Param& param, const OprPlacementConfig& config) {
    return insert_opr_of<RelayoutFormat>(src->owner_graph(), src, param, config)->output(0);
}

std::unique_ptr<dnn::RelayoutFormat> RelayoutFormat::create_kernel_opr() {
    auto opr = LibraryBackedOpr::create_kernel_opr();
    opr->param() = m_param;
    return opr;
}

void RelayoutFormat::assign_output_formats() {
    engine_assert_expr("output().size() == 2", output().size() == 2);
    dnn::TensorFormat dst;
    kernel_opr()->deduce_format(input(0)->format(), dst);
    output(0)->format(dst);
}

void RelayoutFormat::get_output_var_shape(const std::vector<TensorShape>& inp_shape,
                                          std::vector<TensorShape>& out_shape) {
    // The deduction needs dtype and format as well as shape, so a full layout is rebuilt from the
    // inferred shape.
    TensorLayout src(inp_shape.at(0), input(0)->dtype());
    src.format = input(0)->format();
    TensorLayout dst(output(0)->dtype());
    kernel_opr()->deduce_layout(src, dst);
    out_shape.assign(1, dst);
}

size_t RelayoutFormat::get_workspace_size(const dnn::TensorShapeArray&,
                                          const dnn::TensorShapeArray&) {
    return 0;
}

void RelayoutFormat::execute_kernel() {
    // the library's relayout-format operator has no kernels in this system
    engine_throw("operator kind RelayoutFormat is not built in this system");
}

}  // namespace opr
}  // namespace engine
