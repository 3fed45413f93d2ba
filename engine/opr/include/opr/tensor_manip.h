/*
 * ShapeOf turns shapes into Int32 values, and such a value can serve as the target-shape input of
 * Reshape or Broadcast. The view operators form two families, each with a base that owns planning,
 * inference and execution and asks its subclass for a single layout function. In
 * ReshapeBroadcastBase that function may give no layout, so the base also tracks whether a copy is
 * needed. In LayoutViewBase it returns a layout outright, derived from the input layout and
 * parameters fixed at construction.
 */
#pragma once
// Shape operators: shapes as values, and views of a tensor in another shape
// or axis order.
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/tensor.h"
#include "opr/internal/scaffold.h"

namespace engine {
namespace opr {

// 7 (MAX_NDIM) means no axis.
struct OptionalAxisParam {
    // Real axes run from 0 to 6, so 7 can never collide with one.
    static constexpr int32_t MAX_NDIM = 7;
    int32_t axis = MAX_NDIM;
};

class ShapeOf final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    ShapeOf(const VarNodeArray& inp, const OptionalAxisParam& param,
            const OprPlacementConfig& config);
    static VarNode* make(const VarNodeArray& inp, const OptionalAxisParam& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
    const OptionalAxisParam& param() const { return m_param; }

private:
    void assign_output_dtypes() override {}
    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;
    void scn_do_execute() override;
    // The result for the input shapes, as an Int32 host tensor.
    HostTensor compute(const dnn::TensorShapeArray& shapes);

    OptionalAxisParam m_param;
    // The cached shape and the host value form a pair: comparing the shape, recomputing and
    // reading the value must happen under one lock, or a caller could get the value of another
    // shape. The mutex also makes the node non-copyable.
    std::mutex m_mtx;  // guards m_cached_shape and m_host_val
    TensorShape m_cached_shape;
    HostTensor m_host_val;
};

class ReshapeBroadcastBase : public SingleCNOperatorNodeBase,
                             protected ReadonlyFwdHelper,
                             protected ShapeFromVarMixin {
public:
    // A view of src in tshape; none when its strides do not allow one.
    virtual Maybe<TensorLayout> reshaped_layout(const TensorLayout& src,
                                                const TensorShape& tshape) = 0;

protected:
    // needs_input_shape tells the base whether the target depends on the shape of inp as well as
    // on the value of tshp. An unspecified axis creates that dependence: 24 elements reshaped to
    // (2, ?, 4) need 24 / (2 * 4) = 3 there.
    ReshapeBroadcastBase(VarNode* inp, VarNode* tshp, bool needs_input_shape,
                         const char* default_name, const OprPlacementConfig& config);

private:
    void output_shape(TensorShape& dest, const dnn::TensorShapeArray& shapes,
                      const HostValueArray& values) override;
    void add_input_layout_checks() override;
    void plan_readonly_forwarding() override;
    void add_dynamic_alloc_chains() override;
    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;
    void scn_do_execute() override;
    TensorShape target_shape(const TensorShape& ishp, const DeviceTensor& tshp_val);

    bool m_needs_input_shape;
    // Kept as a member because planning and execution are separate calls on the node.
    bool m_copy_needed = false;
};

class Reshape final : public ReshapeBroadcastBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    Reshape(VarNode* inp, VarNode* tshp, const OptionalAxisParam& unspec_axis,
            const OprPlacementConfig& config);
    static VarNode* make(VarNode* inp, VarNode* tshp, const OptionalAxisParam& unspec_axis = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
    // Elements keep their order, so axes can merge only where strides line up. Shape (2, 3, 4)
    // with strides (12, 4, 1) becomes (6, 4) with strides (4, 1), since 12 = 3 * 4. Shape (3, 2)
    // with strides (1, 3) has no single stride that flattens it to (6), so there is no view.
    Maybe<TensorLayout> reshaped_layout(const TensorLayout& src,
                                        const TensorShape& tshape) override;
    const OptionalAxisParam& param() const { return m_unspec_axis; }

private:
    OptionalAxisParam m_unspec_axis;
};

class Broadcast final : public ReshapeBroadcastBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    Broadcast(VarNode* inp, VarNode* tshp, const OprPlacementConfig& config);
    static VarNode* make(VarNode* inp, VarNode* tshp,
                         const OprPlacementConfig& config = OprPlacementConfig());
    // Repeated axes need stride 0, so that several positions read one element: (1, 3) viewed as
    // (2, 3) has strides (0, 1). Such a view must not be written through as if its elements were
    // distinct.
    Maybe<TensorLayout> reshaped_layout(const TensorLayout& src,
                                        const TensorShape& tshape) override;
};

class LayoutViewBase : public SingleCNOperatorNodeBase, protected ReadonlyFwdHelper {
public:
    // Const and without a Maybe: the result depends only on ily and the parameters of the node,
    // and there is no way to report that no view exists.
    virtual TensorLayout output_layout(const TensorLayout& ily) const = 0;

protected:
    LayoutViewBase(VarNode* inp, const char* default_name, const OprPlacementConfig& config);

private:
    void plan_readonly_forwarding() override;
    void add_dynamic_alloc_chains() override;
    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;
    void scn_do_execute() override;
};

class Dimshuffle final : public LayoutViewBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    // -1 in the pattern inserts a size-1 axis; inp_ndim 0: max(pattern) + 1.
    Dimshuffle(VarNode* inp, const std::vector<int32_t>& pattern, size_t inp_ndim,
               const OprPlacementConfig& config);
    // Pattern (1, -1, 0) turns shape (2, 3) into (3, 1, 2), and inp_ndim 0 resolves to max(1, -1,
    // 0) + 1 = 2. Pass inp_ndim explicitly when the pattern leaves out trailing input axes: for
    // (2, 3, 1) with pattern (0, 1), the derived value would be 2 instead of 3.
    static VarNode* make(VarNode* inp, const std::vector<int32_t>& pattern, size_t inp_ndim = 0,
                         const OprPlacementConfig& config = OprPlacementConfig());
    TensorLayout output_layout(const TensorLayout& ily) const override;
    const std::vector<int32_t>& pattern() const { return m_pattern; }
    // The expected input ndim (derived from the pattern when made with 0).
    size_t inp_ndim() const { return m_inp_ndim; }

private:
    std::vector<int32_t> m_pattern;
    size_t m_inp_ndim;
};

class AxisAddRemove final : public LayoutViewBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    // Adding axis 0 to (3, 4) gives (1, 3, 4), and removing axis 0 reverses it. Dropping an axis
    // keeps every element only where its extent is 1.
    struct AxisEdit {
        enum Kind : int32_t { ADD = 0, REMOVE = 1 };
        // Stored as a plain int32_t, so the compiler accepts values outside Kind; the two
        // factories produce only ADD and REMOVE.
        int32_t kind;
        int32_t axis;
        static AxisEdit make_add(int32_t axis) { return {ADD, axis}; }
        static AxisEdit make_remove(int32_t axis) { return {REMOVE, axis}; }
    };

    AxisAddRemove(VarNode* inp, const std::vector<AxisEdit>& desc,
                  const OprPlacementConfig& config);
    static VarNode* make(VarNode* inp, const std::vector<AxisEdit>& desc,
                         const OprPlacementConfig& config = OprPlacementConfig());
    TensorLayout output_layout(const TensorLayout& ily) const override;
    const std::vector<AxisEdit>& desc() const { return m_desc; }

private:
    std::vector<AxisEdit> m_desc;
};

}  // namespace opr
}  // namespace engine
