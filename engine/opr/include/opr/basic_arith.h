#pragma once
// Basic arithmetic graph operators: elementwise modes, dtype conversion, the
// in-place update and the constant power. Elemwise and TypeCvt run their
// library operators (quantized Elemwise modes run the library's quantized
// counterparts, which requantize and saturate); AddUpdate and PowC nodes fail
// at insertion because the library offers no operator for them.
#include <bitset>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "dnn/oprs/elemwise.h"
#include "dnn/oprs/elemwise_multi_type.h"
#include "dnn/oprs/type_cvt.h"
#include "engine/dtype_value.h"
#include "opr/dnn_frame.h"

namespace engine {
namespace opr {

// Brings vars to their common dtype with TypeCvt nodes.
class DTypePromotion {
public:
    explicit DTypePromotion(const VarNodeArray& vars);
    dnn::DType get_dtype() const { return m_dtype; }
    // Before get_vars only.
    void set_dtype(dnn::DType dtype);
    // The vars converted to the common dtype; computed once.
    const VarNodeArray& get_vars();

private:
    bool m_finalized = false;
    bool m_changed = false;
    dnn::DType m_dtype;
    VarNodeArray m_vars;
};

class Elemwise final : public LibraryBackedOpr<dnn::Elemwise> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = dnn::param::Elemwise;
    using Mode = Param::Mode;
    static constexpr size_t MAX_INPUTS = 8;

    // inputs already promoted and in canonical order
    Elemwise(const VarNodeArray& inputs, const Param& param, const OprPlacementConfig& config);
    static VarNode* make(const VarNodeArray& inputs, Param param,
                         const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }
    bool input_broadcastable(size_t idx) const { return m_input_broadcastable[idx]; }
    bool fuse_fallback_logged() const { return m_fuse_fallback_logged; }
    // The fused-mode fallback's scratch memory too: replayed kernels write it.
    void record_execute_deps(ExecDependencyArray& deps) override;

    // A library operator and the comp node it was made on, owned by the
    // caller of perform; filled on first use. Inputs share one dtype, or
    // one quantized kind at scales the dtype promotion accepts (dest takes
    // input 0's).
    using OprHolder = std::pair<std::unique_ptr<dnn::Elemwise>, CompNode>;
    // Computes mode on the inputs at once; dest is given their comp node,
    // dtype and broadcast shape.
    static void perform(Mode mode, DeviceTensor& dest, const std::vector<DeviceTensor>& inputs,
                        OprHolder& holder);

private:
    std::unique_ptr<dnn::Elemwise> create_kernel_opr() override;
    void assign_output_dtypes() override;
    void get_output_var_shape(const std::vector<TensorShape>& inp_shape,
                              std::vector<TensorShape>& out_shape) override;
    void init_output_static_infer_desc() override;
    void add_input_layout_checks() override;
    void plan_writable_forwarding() override;
    void build_node_prop(NodeProp& prop) override;
    void execute_kernel() override;

    Param m_param;
    bool m_fuse_fallback_logged = false;
    std::bitset<MAX_INPUTS> m_input_broadcastable;
    // scratch storage of the last fallback run (set on the worker)
    DeviceTensorStorage m_scratch;
    // the quantized counterpart of the mode, for quantized inputs; made
    // with the library operator
    std::shared_ptr<dnn::ElemwiseMultiType> m_quantized_opr;
};

class TypeCvt final : public LibraryBackedOpr<dnn::TypeCvt> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    TypeCvt(VarNode* inp, dnn::DType dest_type, const OprPlacementConfig& config);
    // inp itself when it already has dest_type.
    static VarNode* make(VarNode* inp, dnn::DType dest_type,
                         const OprPlacementConfig& config = OprPlacementConfig());
    dnn::DType param() const { return m_dest_type; }

private:
    void assign_output_dtypes() override {}
    void init_output_static_infer_desc() override;
    void plan_writable_forwarding() override;
    void build_node_prop(NodeProp& prop) override;
    void execute_kernel() override;

    dnn::DType m_dest_type;
};

// dest <- alpha * dest + beta * delta + bias, unless disable is 1. The
// scalars are shared so that callers can change them between runs.
struct AddUpdateParam {
    std::shared_ptr<DTypeScalar> alpha, beta, bias, disable;
    AddUpdateParam();
};

// Library operator kinds of the nodes below; this library builds neither.
struct PowCKernel : dnn::OperatorBase {
    static constexpr dnn::OprKind kKind = dnn::OprKind::PowC;
};
// The library has no kind for it; AddUpdate makes it through the comp
// node's update operator instead of kKind.
struct AddUpdateKernel : dnn::OperatorBase {
    static constexpr dnn::OprKind kKind = dnn::OprKind::PowC;
};

// The library has no in-place update operator, so inserting a node fails.
class AddUpdate final : public LibraryBackedOpr<AddUpdateKernel> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    AddUpdate(VarNode* dest, VarNode* delta, const AddUpdateParam& param,
              const OprPlacementConfig& config);
    static VarNode* make(VarNode* dest, VarNode* delta, const AddUpdateParam& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
    const AddUpdateParam& param() const { return m_param; }

private:
    std::unique_ptr<AddUpdateKernel> create_kernel_opr() override;
    // dest is updated in place, delta read as broadcast: any layout
    void add_input_layout_checks() override {}
    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;
    void execute_kernel() override;

    AddUpdateParam m_param;
};

// x to a constant power; the library has no operator for it, so a node
// (any exponent but 0 and 1) fails at insertion.
class PowC final : public LibraryBackedOpr<PowCKernel> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    PowC(VarNode* x, float exp, const OprPlacementConfig& config);
    static VarNode* make(VarNode* x, float exp,
                         const OprPlacementConfig& config = OprPlacementConfig());

    float exp() const { return m_exp; }

private:
    void add_input_layout_checks() override { input(0)->require_monotone_layout(); }
    // unreachable: the node never gets a library operator
    void execute_kernel() override {}

    float m_exp;
};

}  // namespace opr
}  // namespace engine
