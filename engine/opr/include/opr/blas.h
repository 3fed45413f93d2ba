#pragma once
// Matrix graph operators. MatrixMul and BatchedMatrixMul take either memory
// order of each input matrix without a copy: a column-major input flips the
// library operator's transpose flag at execution, so the algorithm of every
// transpose combination is chosen (and kept) when the workspace is
// inferred. Dot, MatrixInverse and SVD have no library operator in this
// system; their make fails.
#include <array>

#include "dnn/oprs/matrix_mul.h"
#include "graph/algo_selector.h"
#include "opr/dnn_frame.h"

namespace engine {
namespace opr {

using GraphExecutionPolicy = ExecutionPolicy;

namespace detail {

// The shared body of MatrixMul (two axes) and BatchedMatrixMul (three).
template <class DnnOpr, size_t NDim>
class MatrixMulFrame : public LibraryBackedOpr<DnnOpr>, public ExecutionPolicyState {
public:
    using Param = dnn::param::MatrixMul;
    const Param& param() const { return m_param; }
    // The policy kept for transposeA + 2 * transposeB.
    const dnn::AlgorithmPolicy& cached_policy(size_t idx) const { return m_cached.at(idx); }

protected:
    MatrixMulFrame(VarNode* a, VarNode* b, const Param& param,
                   const GraphExecutionPolicy& policy, const OprPlacementConfig& config,
                   const char* name);

    std::unique_ptr<DnnOpr> create_kernel_opr() override;
    void add_input_layout_checks() override;
    void assign_output_dtypes() override;
    void get_output_var_shape(const std::vector<dnn::TensorShape>& inp,
                              std::vector<dnn::TensorShape>& out) override;
    size_t get_workspace_size(const dnn::TensorShapeArray& inp,
                              const dnn::TensorShapeArray& out) override;
    void execute_kernel() override;

private:
    Param m_param;
    std::array<dnn::AlgorithmPolicy, 4> m_cached;
};

}  // namespace detail

class MatrixMul final : public detail::MatrixMulFrame<dnn::MatrixMul, 2> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    MatrixMul(VarNode* a, VarNode* b, const Param& param, const GraphExecutionPolicy& policy,
              const OprPlacementConfig& config);
    static VarNode* make(VarNode* a, VarNode* b, const Param& param = {},
                         const GraphExecutionPolicy& policy = {},
                         const OprPlacementConfig& config = {});
};

class BatchedMatrixMul final : public detail::MatrixMulFrame<dnn::BatchedMatrixMul, 3> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    BatchedMatrixMul(VarNode* a, VarNode* b, const Param& param,
                     const GraphExecutionPolicy& policy, const OprPlacementConfig& config);
    static VarNode* make(VarNode* a, VarNode* b, const Param& param = {},
                         const GraphExecutionPolicy& policy = {},
                         const OprPlacementConfig& config = {});
};

// Operators the loader can name but this system's library does not build.
namespace matrix_unbuilt {
// Fails: "Dot does not support quantized input." for a quantized input,
// else creating the library operator.
VarNode* make_dot(VarNode* a, VarNode* b, const OprPlacementConfig& config = {});
VarNode* make_matrix_inverse(VarNode* x, const OprPlacementConfig& config = {});
// Fails "Singular Value Decomposition on non-float32 tensors is not
// supoorted." for a non-Float32 x, else creating the library operator.
VarNodeArray make_svd(VarNode* x, const dnn::param::SVD& param = {},
                      const OprPlacementConfig& config = {});
}  // namespace matrix_unbuilt

}  // namespace opr
}  // namespace engine
