/*
 * Each node is built through a static make, which takes the source vars, a Param and a placement
 * config. The LibraryBackedOpr base then works through the overrides given here: shapes and dtypes
 * first, then the library operator and its workspace, and execute_kernel when the graph runs.
 * Argmax and Argmin share all of that through one template, while Cumsum and CondTake use
 * UnprovidedKernel as their operator type. Operators with two results return them from make as a
 * pair of values and indices.
 */
#pragma once
// Sorting and selection along an axis. Only Argmax has a library operator
// here (CPU handles); the others keep their shape and dtype rules but fail
// while they are inserted, where the library operator is created.
#include <cstdint>
#include <utility>

#include "dnn/oprs/indexing.h"
#include "opr/dnn_frame.h"
#include "opr/internal/unprovided_kernel.h"

namespace engine {
namespace opr {

// Holds everything the two arg-reductions have in common, so a change to the shape or workspace
// rule here affects both. The base class depends on DnnOpr, so method bodies must reach inherited
// members through this-> or a qualified name. Methods are only declared here: using another DnnOpr
// also requires their definitions to be instantiated for it.
template <class DnnOpr>
class AxisArgReduceOpr : public LibraryBackedOpr<DnnOpr> {
public:
    using Param = dnn::param::AxisIndex;
    const Param& param() const { return m_param; }

protected:
    // Protected, so only a concrete subclass can be created; that subclass passes its own name.
    AxisArgReduceOpr(VarNode* src, const Param& param, const OprPlacementConfig& config,
                     const char* name);
    std::unique_ptr<DnnOpr> create_kernel_opr() override;
    void get_output_var_shape(const std::vector<TensorShape>& inp,
                              std::vector<TensorShape>& out) override;
    size_t get_workspace_size(const dnn::TensorShapeArray& inp,
                              const dnn::TensorShapeArray& out) override;
    void execute_kernel() override;

    Param m_param;
};

class Argmax final : public AxisArgReduceOpr<dnn::Argmax> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    Argmax(VarNode* src, const Param& param, const OprPlacementConfig& config);
    static VarNode* make(VarNode* src, const Param& param,
                         const OprPlacementConfig& config = OprPlacementConfig());
};

class Argmin final : public AxisArgReduceOpr<dnn::Argmin> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    Argmin(VarNode* src, const Param& param, const OprPlacementConfig& config);
    static VarNode* make(VarNode* src, const Param& param,
                         const OprPlacementConfig& config = OprPlacementConfig());
};

// Unlike the arg-reductions, it keeps the inherited create_kernel_opr and get_workspace_size, and
// supplies only the shape rule and the execution step.
class Argsort final : public LibraryBackedOpr<dnn::Argsort> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    struct Param {
        int32_t order = 0;  // carried to the library operator
    };
    Argsort(VarNode* src, const Param& param, const OprPlacementConfig& config);
    // (values, indices)
    static std::pair<VarNode*, VarNode*> make(
            VarNode* src, const Param& param,
            const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }

private:
    void get_output_var_shape(const std::vector<TensorShape>& inp,
                              std::vector<TensorShape>& out) override;
    void execute_kernel() override;
    Param m_param;
};

// Adds only construction to UnprovidedGradOprBase. The indices input is the second result of
// Argsort::make, so the inputs must be passed in the order out_diff, indices, src.
class ArgsortBackward final : public UnprovidedGradOprBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    ArgsortBackward(VarNode* out_diff, VarNode* indices, VarNode* src,
                    const OprPlacementConfig& config);
    static VarNode* make(VarNode* out_diff, VarNode* indices, VarNode* src,
                         const OprPlacementConfig& config = OprPlacementConfig());
};

class Cumsum final : public LibraryBackedOpr<UnprovidedKernel> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    // The layout is fixed at 4 + 1 + 1 + 2 = 8 bytes, which the assertion below the class
    // enforces. Reordering or resizing fields changes the record even where the total stays at 8.
    struct Param {
        // The default is not negative, so the from-the-end rule of kernel_param does not apply to
        // it. An axis of -1 with ndim 4 becomes 3.
        int32_t axis = 2147483647;
        uint8_t exclusive = 1;
        uint8_t reverse = 0;
        // Spells out the tail bytes that alignment would otherwise add as padding, and zeroes them
        // so that equal params have equal bytes.
        uint8_t reserved[2] = {};
    };
    Cumsum(VarNode* src, const Param& param, const OprPlacementConfig& config);
    static VarNode* make(VarNode* src, const Param& param,
                         const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }
    // What the library operator receives for a source of ndim dimensions: a
    // negative axis counted from the end.
    static Param kernel_param(const Param& param, size_t ndim);

private:
    std::unique_ptr<UnprovidedKernel> create_kernel_opr() override;
    void execute_kernel() override;
    Param m_param;
};
static_assert(sizeof(Cumsum::Param) == 8, "stored record");

class CondTake final : public LibraryBackedOpr<UnprovidedKernel> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    // Three 4-byte fields give 12 bytes with no padding; the assertion below the class breaks the
    // build if a field is added.
    struct Param {
        int32_t mode = 0;
        float val = 0.f;
        float eps = 1e-6f;
    };
    CondTake(VarNode* data, VarNode* mask, const Param& param,
             const OprPlacementConfig& config);
    // (values, indices)
    static std::pair<VarNode*, VarNode*> make(
            VarNode* data, VarNode* mask, const Param& param,
            const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }

private:
    std::unique_ptr<UnprovidedKernel> create_kernel_opr() override;
    // Sets up inference directly instead of overriding get_output_var_shape as Argsort does, since
    // that hook receives input shapes only and no element values.
    void init_output_static_infer_desc() override;
    void execute_kernel() override;
    Param m_param;
};
static_assert(sizeof(CondTake::Param) == 12, "stored record");

class TopK final : public LibraryBackedOpr<dnn::TopK> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = dnn::param::TopK;
    // k is a graph input rather than a Param field, so its value may be unknown until the graph
    // runs. Code that uses the pair from make must check the second var for null before using it.
    TopK(VarNode* data, VarNode* k, const Param& param, const OprPlacementConfig& config);
    // (values, indices); indices is null for mode 0.
    static std::pair<VarNode*, VarNode*> make(
            VarNode* data, VarNode* k, const Param& param,
            const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }

    // The rules the node applies, also reachable without a library
    // operator: the dtype of k, and the output shapes from the data shape
    // and the inferred value of k (null: not inferable).
    static void check_k_dtype(dnn::DType k_dtype);
    // Takes a layout rather than a shape, so the strides of the data can be part of the check.
    static void check_data_layout(const TensorLayout& layout);
    static std::pair<TensorShape, TensorShape> output_shapes(const Param& param,
                                                             const TensorShape& data,
                                                             const DeviceTensor* k);

private:
    void assign_output_dtypes() override;
    void add_input_layout_checks() override;
    // Replaces the shape-only inference because the output shapes also depend on the value of k,
    // as the last argument of output_shapes shows.
    void init_output_static_infer_desc() override;
    size_t get_workspace_size(const dnn::TensorShapeArray& inp,
                              const dnn::TensorShapeArray& out) override;
    void execute_kernel() override;
    std::unique_ptr<dnn::TopK> create_kernel_opr() override;
    Param m_param;
};

}  // namespace opr
}  // namespace engine
