#pragma once
// Library kinds that have neither an operator class nor a kind number in
// this system's operator library. Their graph operators keep the library
// frame and fail where the frame creates the library operator, with the
// text the handle gives for kinds it does not build.
#include <string>

#include "dnn/operator.h"
#include "engine/comp_node.h"
#include "opr/dnn_frame.h"

namespace engine {
namespace opr {

// Never made: the operators that name it override create_kernel_opr to
// refuse, so the kind number below is never looked up.
struct UnprovidedKernel final : dnn::OperatorBase {
    static constexpr dnn::OprKind kKind = static_cast<dnn::OprKind>(-1);
};

// "operator <kind> is not built for handle type <t> in this system" for
// the handle of cn.
[[noreturn]] void refuse_unprovided_kernel(CompNode cn, const char* kind_name);

// A gradient kind without a library operator, with inputs (out_diff, x,
// src): output 0 takes the shape and dtype of src, and inserting it fails
// where the frame creates the library operator.
class UnprovidedGradOprBase : public LibraryBackedOpr<UnprovidedKernel>,
                              private ShapeFromInputMixin {
protected:
    // kind_name names the kind in the refusal; it must outlive the node.
    UnprovidedGradOprBase(VarNode* out_diff, VarNode* x, VarNode* src,
                          const OprPlacementConfig& config, const std::string& default_name,
                          const char* kind_name);

private:
    std::unique_ptr<UnprovidedKernel> create_kernel_opr() final;
    void assign_output_dtypes() final { shape_from_input_dtypes(*this); }
    void init_output_static_infer_desc() final;
    void build_node_prop(NodeProp& prop) final;
    void execute_kernel() final;

    const char* m_kind_name;
};

}  // namespace opr
}  // namespace engine
