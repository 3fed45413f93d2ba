#pragma once
// Rearranges a tensor into another memory format through the library's
// relayout-format operator. This system's operator library does not build
// that operator, so inserting a node fails where it is created (comp-node
// assignment).
#include "dnn/oprs/relayout_format.h"
#include "opr/dnn_frame.h"

namespace engine {
namespace opr {

class RelayoutFormat final : public LibraryBackedOpr<dnn::RelayoutFormat> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = dnn::param::RelayoutFormat;

    RelayoutFormat(VarNode* src, const Param& param, const OprPlacementConfig& config);
    static VarNode* make(VarNode* src, const Param& param,
                         const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }

private:
    std::unique_ptr<dnn::RelayoutFormat> create_kernel_opr() override;
    void assign_output_formats() override;
    void get_output_var_shape(const std::vector<TensorShape>& inp_shape,
                              std::vector<TensorShape>& out_shape) override;
    size_t get_workspace_size(const dnn::TensorShapeArray&, const dnn::TensorShapeArray&) override;
    void execute_kernel() override;

    Param m_param;
};

}  // namespace opr
}  // namespace engine
