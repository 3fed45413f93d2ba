/*
 * Puts plain and batched matrix products into the graph and runs them on library operators. One
 * frame template serves both ranks. Sizing the workspace sees only shapes, so it selects an
 * algorithm for each of the four transpose combinations, keeps the largest workspace and caches
 * the policies. Execution then looks at the real strides, reads a column-major input as its
 * transpose and takes the cached policy for the resulting flags, so sizing has to come first.
 */
#include "opr/blas.h"

#include <algorithm>
#include <utility>

#include "engine/error.h"
#include "opr/internal/param_key.h"
#include "opr/internal/unbuilt_opr.h"

namespace engine {
namespace opr {

namespace {

// Row-major: the last axis dense and the row stride covering a row.
bool row_major(const dnn::TensorLayout& l, size_t r, size_t c) {
    // Padding after a row is accepted, overlapping rows are not: {2,3} passes with strides {4,1}
    // and fails with {2,1}.
    return l.stride[c] == 1 && l.stride[r] >= static_cast<ptrdiff_t>(l.shape[c]);
}
bool col_major(const dnn::TensorLayout& l, size_t r, size_t c) {
    return l.stride[r] == 1 && l.stride[c] >= static_cast<ptrdiff_t>(l.shape[r]);
}

// Transposes the view without moving data: {2,3} with strides {1,2} becomes {3,2} with strides
// {2,1}, which is row-major.
void swap_axes(dnn::TensorLayout& l, size_t a, size_t b) {
    std::swap(l.shape[a], l.shape[b]);
    std::swap(l.stride[a], l.stride[b]);
}

template <size_t NDim>
bool accepted_layout(const dnn::TensorLayout& l);

template <>
bool accepted_layout<2>(const dnn::TensorLayout& l) {
    engine_assert_expr("layout.ndim == 2", l.ndim == 2, "input to MatrixMul must be 2-dim; got %s",
                       l.to_string().c_str());
    return row_major(l, 0, 1) || col_major(l, 0, 1);
}

template <>
bool accepted_layout<3>(const dnn::TensorLayout& l) {
    engine_assert_expr("ly.ndim == 3", l.ndim == 3,
                       "input to BatchedMatrixMul must be 3-dim; got %s", l.to_string().c_str());
    // The batch stride must span a whole matrix along both axes. {4,2,3} with strides {6,3,1}
    // passes, as 6 >= 2*3 and 6 >= 3*1; a broadcast batch axis with stride 0 fails.
    bool batch_ok = l.stride[0] >= static_cast<ptrdiff_t>(l.shape[1]) * l.stride[1] &&
                    l.stride[0] >= static_cast<ptrdiff_t>(l.shape[2]) * l.stride[2];
    return batch_ok && (col_major(l, 1, 2) || row_major(l, 1, 2));
}

// The check text of the execution-time layout test.
template <size_t NDim>
const char* layout_check_text();
template <>
const char* layout_check_text<2>() {
    return "check_layout(layout, 1)";
}
template <>
const char* layout_check_text<3>() {
    return "check_layout(layout, true)";
}

}  // namespace

namespace detail {

template <class DnnOpr, size_t NDim>
MatrixMulFrame<DnnOpr, NDim>::MatrixMulFrame(VarNode* a, VarNode* b, const Param& param,
                                             const GraphExecutionPolicy& policy,
                                             const OprPlacementConfig& config, const char* name)
        : LibraryBackedOpr<DnnOpr>(a->owner_graph(), config, name, true), m_param(param) {
    add_output_vars(*this, 1, true);
    this->template add_dedup_key<ParamBytesKey>(m_param);
    set_execution_policy(policy);
    this->add_input({a, b});
}

template <class DnnOpr, size_t NDim>
std::unique_ptr<DnnOpr> MatrixMulFrame<DnnOpr, NDim>::create_kernel_opr() {
    auto opr = LibraryBackedOpr<DnnOpr>::create_kernel_opr();
    opr->param() = m_param;
    return opr;
}

// execute_kernel can only pass on inputs with dense rows or dense columns, so both inputs are
// required to have such a layout.
template <class DnnOpr, size_t NDim>
void MatrixMulFrame<DnnOpr, NDim>::add_input_layout_checks() {
    for (size_t i = 0; i < 2; ++i)
        this->input(i)->require_layout(
                [](const dnn::TensorLayout& l) { return accepted_layout<NDim>(l); });
}

template <class DnnOpr, size_t NDim>
void MatrixMulFrame<DnnOpr, NDim>::assign_output_dtypes() {
    // c goes in as the configured output dtype and comes out as the deduced one.
    dnn::DType c = this->config().output_dtype();
    DnnOpr::deduce_dtype(m_param, this->input(0)->dtype(), this->input(1)->dtype(), c);
    this->output(0)->dtype(c);
}

template <class DnnOpr, size_t NDim>
void MatrixMulFrame<DnnOpr, NDim>::get_output_var_shape(const std::vector<dnn::TensorShape>& inp,
                                                        std::vector<dnn::TensorShape>& out) {
    // c starts with only a dtype and gets its shape from deduce_layout; the strides are dropped
    // when it is stored in out.
    dnn::TensorLayout a(inp.at(0), this->input(0)->dtype()),
            b(inp.at(1), this->input(1)->dtype()), c(this->output(0)->dtype());
    DnnOpr::deduce_layout(m_param, a, b, c);
    out.assign(1, c);
}

template <class DnnOpr, size_t NDim>
size_t MatrixMulFrame<DnnOpr, NDim>::get_workspace_size(const dnn::TensorShapeArray& inp,
                                                        const dnn::TensorShapeArray& out) {
    engine_assert_expr("input_shapes.size() == 2 && output_shapes.size() == 1",
                       inp.size() == 2 && out.size() == 1);
    dnn::TensorLayout a(inp[0], this->input(0)->dtype()), b(inp[1], this->input(1)->dtype()),
            c(out[0], this->output(0)->dtype());
    DnnOpr* opr = this->kernel_opr();
    AlgoSelectorOwner owner;
    owner.state = this;
    owner.type_name = this->dyn_typeinfo()->name;
    owner.handle = get_dnn_handle(this->comp_node());
    constexpr size_t r = NDim - 2, k = NDim - 1;
    size_t ws = 0;
    // Each choice starts from an empty policy, so the previous one does not carry over. The slot
    // is transposeA + 2 * transposeB: A false and B true give 2.
    auto choose = [&] {
        opr->execution_policy() = {};
        ws = std::max(ws, select_algorithm({a, b, c}, opr, owner, false));
        m_cached[opr->param().transposeA + 2 * opr->param().transposeB] = opr->execution_policy();
    };
    opr->param() = m_param;
    try {
        // Flag and axes flip together, so each step describes the same product. Starting from
        // flags (0,0), the order is (0,0), (1,0), (1,1), (0,1), filling slots 0, 1, 3 and 2.
        choose();
        opr->param().transposeA = !opr->param().transposeA;
        swap_axes(a, r, k);
        choose();
        opr->param().transposeB = !opr->param().transposeB;
        swap_axes(b, r, k);
        choose();
        opr->param().transposeA = !opr->param().transposeA;
        swap_axes(a, r, k);
        choose();
    } catch (...) {
        // The operator outlives this call, so it gets the node's own flags back on failure as
        // well.
        opr->param() = m_param;
        throw;
    }
    opr->param() = m_param;
    return ws;
}

template <class DnnOpr, size_t NDim>
void MatrixMulFrame<DnnOpr, NDim>::execute_kernel() {
    constexpr size_t r = NDim - 2, k = NDim - 1;
    const DeviceTensor& av = this->input(0)->dev_tensor();
    const DeviceTensor& bv = this->input(1)->dev_tensor();
    const DeviceTensor& cv = this->output(0)->dev_tensor();
    dnn::TensorLayout a = av.layout(), b = bv.layout();
    DnnOpr* opr = this->kernel_opr();
    opr->param() = m_param;
    // A column-major input is passed as its row-major transpose, and the flipped flag cancels the
    // swap. For {2,3} with strides {1,2} the library sees {3,2} with strides {2,1}, and transposeA
    // goes from 0 to 1.
    if (!row_major(a, r, k)) {
        engine_assert_expr(layout_check_text<NDim>(), col_major(a, r, k));
        swap_axes(a, r, k);
        opr->param().transposeA = !opr->param().transposeA;
    }
    if (!row_major(b, r, k)) {
        engine_assert_expr(layout_check_text<NDim>(), col_major(b, r, k));
        swap_axes(b, r, k);
        opr->param().transposeB = !opr->param().transposeB;
    }
    // Looked up only after both flags are final, in the slot get_workspace_size filled for that
    // combination.
    opr->execution_policy() = m_cached[opr->param().transposeA + 2 * opr->param().transposeB];
    try {
        opr->exec({av.raw_ptr(), a}, {bv.raw_ptr(), b}, {cv.raw_ptr(), cv.layout()},
                  kernel_workspace_of(this->output().back()));
    } catch (...) {
        opr->param() = m_param;
        throw;
    }
    opr->param() = m_param;
}

// The member definitions live in this source file, so both ranks are instantiated here for other
// files to link against.
template class MatrixMulFrame<dnn::MatrixMul, 2>;
template class MatrixMulFrame<dnn::BatchedMatrixMul, 3>;

}  // namespace detail

MatrixMul::MatrixMul(VarNode* a, VarNode* b, const Param& param,
                     const GraphExecutionPolicy& policy, const OprPlacementConfig& config)
        : MatrixMulFrame(a, b, param, policy, config, "matrix_mul") {}

VarNode* MatrixMul::make(VarNode* a, VarNode* b, const Param& param,
                         const GraphExecutionPolicy& policy, const OprPlacementConfig& config) {
    return insert_opr_of<MatrixMul>(a->owner_graph(), a, b, param, policy, config)->output(0);
}

BatchedMatrixMul::BatchedMatrixMul(VarNode* a, VarNode* b, const Param& param,
                                   const GraphExecutionPolicy& policy,
                                   const OprPlacementConfig& config)
        : MatrixMulFrame(a, b, param, policy, config, "batched_matrix_mul") {}

VarNode* BatchedMatrixMul::make(VarNode* a, VarNode* b, const Param& param,
                                const GraphExecutionPolicy& policy,
                                const OprPlacementConfig& config) {
    return insert_opr_of<BatchedMatrixMul>(a->owner_graph(), a, b, param, policy, config)
            ->output(0);
}

namespace matrix_unbuilt {

VarNode* make_dot(VarNode* a, VarNode* b, const OprPlacementConfig&) {
    // Tested before the general throw, so quantized operands get their own message.
    engine_assert_expr(
            "opr0->dtype().category() != DTypeCategory::QUANTIZED && "
            "opr1->dtype().category() != DTypeCategory::QUANTIZED",
            a->dtype().category() != dnn::DTypeCategory::QUANTIZED &&
                    b->dtype().category() != dnn::DTypeCategory::QUANTIZED,
            "Dot does not support quantized input.");
    engine_throw("operator kind Dot is not built in this system");
}

VarNode* make_matrix_inverse(VarNode* x, const OprPlacementConfig& config) {
    return UnbuiltLibraryOpr<dnn::OprKind::MatrixInverse, dnn::param::MatrixInverse>::make(
            {x}, {}, 1, config, "matrix_inv");
}

VarNodeArray make_svd(VarNode* x, const dnn::param::SVD& param,
                      const OprPlacementConfig& config) {
    if (x->dtype() != dnn::dtype::Float32())
        engine_throw("Singular Value Decomposition on non-float32 tensors is not supoorted.");
    VarNode* u = UnbuiltLibraryOpr<dnn::OprKind::SVD, dnn::param::SVD>::make({x}, param, 3,
                                                                             config, "svd");
    // make returns a single var, so the full output list is taken from its owner.
    return u->owner_opr()->output();
}

}  // namespace matrix_unbuilt

}  // namespace opr
}  // namespace engine
