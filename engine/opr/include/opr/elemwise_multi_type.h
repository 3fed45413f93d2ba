#pragma once
// The mixed-dtype (chiefly quantized) elementwise graph operator, and the
// memory-planning routines elementwise-like operators share: in-place reuse
// of an input by output 0, and the dynamic-allocation chain of operators
// with one real output.
#include "dnn/oprs/elemwise_multi_type.h"
#include "opr/dnn_frame.h"

namespace engine {
namespace opr {

class ElemwiseMultiType final : public LibraryBackedOpr<dnn::ElemwiseMultiType> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = dnn::param::ElemwiseMultiType;
    using Mode = Param::Mode;

    ElemwiseMultiType(const VarNodeArray& inputs, const Param& param,
                      const OprPlacementConfig& config);
    // Modes whose output scale cannot be deduced take the config's output
    // dtype.
    static VarNode* make(const VarNodeArray& inputs, Param param,
                         const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }

private:
    std::unique_ptr<dnn::ElemwiseMultiType> create_kernel_opr() override;
    void assign_output_dtypes() override;
    void get_output_var_shape(const std::vector<TensorShape>& inp_shape,
                              std::vector<TensorShape>& out_shape) override;
    void plan_writable_forwarding() override;
    void execute_kernel() override;

    Param m_param;
};

// Lets output 0 write into the storage of an input of its shape and dtype
// enumerator whose planned layout is contiguous and that shares no memory
// with another input (the same contiguous byte range is allowed). Every
// suitable input is offered; the memory manager decides.
void reuse_input_inplace(OperatorNodeBase& opr);

// For an operator with exactly one output without VOLATILE_CONTENT: every
// input is chained to it and it is chained to input 0.
void chain_single_output_dynamic_alloc(OperatorNodeBase& opr);

}  // namespace opr
}  // namespace engine
