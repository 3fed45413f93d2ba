/*
 * Queries tensor shapes and rearranges them, mostly by giving the output a new layout over the
 * input's memory. Each view operator reduces to one function from input layout to output layout,
 * which shape inference, value inference and memory planning share so that they agree. Planning
 * records the view with set_rofwd_subspec and execution completes the forwarding. Only a reshape
 * whose input strides cannot express the target sets m_copy_needed and copies elements. ShapeOf
 * instead computes a small host tensor from its input shapes and caches it under a mutex.
 */
#include "opr/tensor_manip.h"

#include <cstdint>
#include <cstring>

#include "dnn/errors.h"
#include "dnn/oprs/elemwise.h"
#include "engine/error.h"
#include "opr/internal/index_desc.h"

namespace engine {
namespace opr {

using static_infer::DepType;
using static_infer::InferInput;
using static_infer::InferType;
using static_infer::SourceType;
using Flag = VarNode::Flag;

namespace {

// A run of bytes owned by the operator (its pattern or edit list).
class BytesKey final : public Hashable {
public:
    BytesKey(const void* data, size_t size) : m_data(data), m_size(size) {}
    const void* dyn_typeinfo() const override {
        // Only the address matters: there is one such object for the class, which tells this kind
        // of key from others.
        static const char tag = 0;
        return &tag;
    }
    uint64_t hash() const override { return hash_pod_bytes(m_data, m_size); }
    bool is_same(const Hashable& rhs_) const override {
        // The cast is unchecked, so the type tags must have been compared before this call.
        auto& rhs = static_cast<const BytesKey&>(rhs_);
        // Sizes are compared first so that memcmp stays within both buffers. Zero length skips it,
        // since an empty vector may have a null data pointer.
        return m_size == rhs.m_size && (!m_size || !std::memcmp(m_data, rhs.m_data, m_size));
    }

private:
    // This is a pointer and not a copy: hash and is_same read the bytes anew on each call, so the
    // vector behind it must neither be changed nor resized while the key is in use.
    const void* m_data;
    size_t m_size;
};

// The target shape of a shape value; the entry at unspec (when in range) is
// a placeholder and may be negative.
TensorShape read_target_shape(const DeviceTensor& val, int32_t unspec) {
    // MAX_NDIM stands for no unspecified axis, as a real axis index is always below it. All
    // entries are then plain sizes.
    if (unspec == OptionalAxisParam::MAX_NDIM) {
        TensorShape t;
        shape_from_tensor_value(t, val);
        return t;
    }
    if (val.layout().ndim != 1)
        engine_throw("shape tensor must be 1-dim, got %s", val.layout().to_string().c_str());
    size_t ndim = val.shape(0);
    engine_assert_expr("dest.ndim <= TensorShape::MAX_NDIM", ndim <= dnn::MAX_NDIM);
    // A negative axis counts from the end: -1 with 4 entries becomes 3.
    ptrdiff_t u = unspec < 0 ? unspec + static_cast<ptrdiff_t>(ndim) : unspec;
    // checked before the values: the placeholder at an axis out of range
    // would otherwise be reported as a negative size
    engine_assert_expr("unspec < tshape.ndim", u >= 0 && static_cast<size_t>(u) < ndim);
    TensorShape t;
    t.ndim = ndim;
    size_t esize = val.dtype().size();
    for (size_t i = 0; i < ndim; ++i) {
        ptrdiff_t v;
        // The stride counts elements while raw_ptr addresses bytes, hence the factor esize; a
        // strided shape tensor is read correctly this way. Reading into a signed type keeps
        // negative entries visible for the check below.
        static_cast_dtype(&v, val.dtype(),
                          val.raw_ptr() + static_cast<ptrdiff_t>(i) * val.layout().stride[0] *
                                                  static_cast<ptrdiff_t>(esize),
                          1);
        // The placeholder is dropped whatever it holds: the values 2, -1, 4 with unspec 1 give (2,
        // 0, 4). Reshape::reshaped_layout later works out the real size.
        if (static_cast<ptrdiff_t>(i) == u) {
            t.shape[i] = 0;
            continue;
        }
        // Must come before the cast, which would turn a negative number into a huge size.
        if (v < 0)
            engine_throw("negative value in shape tensor: %td at index %zu", v, i);
        t.shape[i] = static_cast<size_t>(v);
    }
    return t;
}

const TensorShape& shape_of(const TensorLayout& ly) {
    return ly;
}

}  // namespace

/* ---------------- ShapeOf ---------------- */

ShapeOf::ShapeOf(const VarNodeArray& inp, const OptionalAxisParam& param,
                 const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(inp.at(0)->owner_graph(), config, "shape_of"), m_param(param) {
    // This only bounds the parameter, with MAX_NDIM itself meaning the whole shape. Whether the
    // axis exists is checked in compute, once the number of dimensions is known.
    engine_assert_expr("abs(m_axis.axis) <= m_axis.MAX_NDIM",
                       param.axis <= OptionalAxisParam::MAX_NDIM &&
                               param.axis >= -OptionalAxisParam::MAX_NDIM);
    add_input(inp, 2);
    opr_add_output(*this, {})->dtype(dnn::dtype::Int32());
    add_dedup_key<PODHash<OptionalAxisParam>>(param);
}

VarNode* ShapeOf::make(const VarNodeArray& inp, const OptionalAxisParam& param,
                       const OprPlacementConfig& config) {
    // Checked here because inp[0] is read on the next line, before the constructor runs.
    engine_assert_expr("!inp.empty()", !inp.empty());
    return insert_opr_of<ShapeOf>(inp[0]->owner_graph(), inp, param, config)->output(0);
}

// Produces the output value from the input shapes; both inference callbacks and execution go
// through it. Several inputs are first merged as elementwise operands would be: (3, 1) and (1, 4)
// give (3, 4).
HostTensor ShapeOf::compute(const dnn::TensorShapeArray& shapes) {
    TensorShape ishp = shapes.size() == 1 ? shapes[0] : dnn::Elemwise::deduce_shape(shapes);
    engine_assert(ishp.ndim);
    TensorShape result = ishp;
    if (m_param.axis != OptionalAxisParam::MAX_NDIM) {
        // For the shape (3, 4) and axis -1 this gives 1, and the result is the single entry 4.
        // Without an axis the result would hold both 3 and 4.
        int axis = m_param.axis < 0 ? m_param.axis + static_cast<int>(ishp.ndim) : m_param.axis;
        engine_assert(axis >= 0 && axis < (int)ishp.ndim);
        result = TensorShape{ishp[axis]};
    }
    // the value is Int32: a larger size (an empty tensor may have one) would
    // come out truncated
    for (size_t i = 0; i < result.ndim; ++i)
        if (result[i] > static_cast<size_t>(INT32_MAX))
            engine_throw("ShapeOf: size %zu of shape %s does not fit in Int32", result[i],
                         ishp.to_string().c_str());
    // Inference and execution share m_host_val and m_cached_shape, so both the comparison and the
    // replacement happen under the lock.
    std::lock_guard<std::mutex> lk(m_mtx);
    // An ndim of 0 means that no value has been built yet. Otherwise the cached tensor is reused
    // as long as its contents would be the same.
    if (!m_host_val.shape().ndim || !result.eq_shape(m_cached_shape)) {
        m_cached_shape = result;
        // a fresh tensor: values handed out before stay as they were
        HostTensor fresh;
        host_tensor_from_shape(fresh, result);
        m_host_val = fresh;
    }
    return m_host_val;
}

// Shape and value are both inferred from input shapes alone, so the output value can be known even
// where the input values are not.
void ShapeOf::init_output_static_infer_desc() {
    static_infer::DepVal deps;
    for (VarNode* i : input())
        deps.push_back({i, DepType::SHAPE});
    auto collect = [](const InferInput& inp) {
        dnn::TensorShapeArray shapes;
        for (auto& v : inp.val)
            shapes.push_back(v.shape());
        return shapes;
    };
    auto& mgr = owner_graph()->static_infer_manager();
    mgr.register_shape_infer(output(0), {SourceType::DEP, deps,
                                         [this, collect](TensorShape& dest, const InferInput& inp) {
                                             // The shape of the value tensor, not the queried
                                             // shape: an input of (3, 4, 5) yields (3) here, or
                                             // (1) if an axis was chosen.
                                             dest = compute(collect(inp)).shape();
                                             return true;
                                         }});
    mgr.register_value_infer(output(0), {SourceType::DEP, deps,
                                         [this, collect](DeviceTensor& dest, const InferInput& inp) {
                                             dest.copy_from(compute(collect(inp)));
                                             return true;
                                         }});
}

void ShapeOf::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    // Only shapes are read, so the inputs are not needed as device values.
    prop.reset_dep_type(input(), std::vector<uint32_t>(
                                         input().size(),
                                         static_cast<uint32_t>(NodeProp::DepType::SHAPE)));
}

void ShapeOf::scn_do_execute() {
    // Uses the actual shapes of the input vars, so execution does not rely on static inference
    // having succeeded.
    dnn::TensorShapeArray shapes;
    for (VarNode* i : input())
        shapes.push_back(i->shape());
    HostTensor val = compute(shapes);
    output(0)->dev_tensor().copy_from_fixlayout(val);
}

/* ---------------- Reshape and Broadcast ---------------- */

ReshapeBroadcastBase::ReshapeBroadcastBase(VarNode* inp, VarNode* tshp, bool needs_input_shape,
                                           const char* default_name,
                                           const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(inp->owner_graph(), config, default_name),
          m_needs_input_shape(needs_input_shape) {
    add_input({inp, tshp});
    VarNode* out = opr_add_output(*this, {});
    out->dtype(inp->dtype());
    // A target shape may have an axis of size 0, and the output then has no elements.
    out->add_flag(Flag::ALLOW_EMPTY_SHAPE);
    // The target shape is always the value of input 1. The shape of input 0 is requested only when
    // an axis size must be derived from it, so output_shape receives either one shape or none.
    enable_shape_from_var(*this, needs_input_shape ? 1 : 0, 1);
}

namespace {
// The base class serves both operators, but only Reshape has an unspecified axis; Broadcast gets
// the marker for none.
int32_t unspec_of(OperatorNodeBase* opr) {
    if (opr->same_type<Reshape>())
        return opr->cast_final_safe<Reshape>().param().axis;
    return OptionalAxisParam::MAX_NDIM;
}
}  // namespace

TensorShape ReshapeBroadcastBase::target_shape(const TensorShape& ishp,
                                               const DeviceTensor& tshp_val) {
    TensorShape tshape = read_target_shape(tshp_val, unspec_of(this));
    if (!m_needs_input_shape)
        return tshape;
    // Fills in the unspecified axis: an input of (2, 3, 4) and a target of (4, 0) with axis 1 give
    // 24 / 4 = 6, hence (4, 6). The layout is built from the shape alone, so the input's real
    // strides cannot make the reshape fail, and val() is read without a test.
    Maybe<TensorLayout> ly = reshaped_layout(TensorLayout(ishp, input(0)->dtype()), tshape);
    return ly.val();
}

void ReshapeBroadcastBase::output_shape(TensorShape& dest, const dnn::TensorShapeArray& shapes,
                                        const HostValueArray& values) {
    // The shapes array is empty when the constructor did not ask for the input shape; target_shape
    // then does not use its first argument.
    dest = target_shape(shapes.empty() ? TensorShape() : shapes[0], *values.at(0));
}

void ReshapeBroadcastBase::init_output_static_infer_desc() {
    register_shape_from_var_infer(*this);
    if (!has_value_infer(input(0)) || !has_value_infer(input(1)))
        return;
    // Tries to view the source value in the target shape first and copies only if its strides do
    // not allow that.
    auto infer_value = [this](DeviceTensor& dest, const InferInput& inp) {
        const DeviceTensor& src = inp.val[0].value();
        TensorShape tshape = read_target_shape(inp.val[1].value(), unspec_of(this));
        Maybe<TensorLayout> ly = reshaped_layout(src.layout(), tshape);
        if (ly.valid()) {
            // The result shares the storage of the source value; only the layout is new.
            dest.reset(src.storage(), ly.val());
            return true;
        }
        DeviceTensor dense;
        // The copy is contiguous, so the second attempt must succeed. A (3, 2) source with strides
        // 1 and 3, for example, cannot be viewed as (6), but its dense copy can.
        dense.copy_from(src);
        Maybe<TensorLayout> sub = reshaped_layout(dense.layout(), tshape);
        engine_assert_expr("sub_layout.valid()", sub.valid());
        dest.reset(dense.storage(), sub.val());
        return true;
    };
    owner_graph()->static_infer_manager().register_value_infer(
            output(0), {SourceType::DEP,
                        {{input(0), DepType::VALUE}, {input(1), DepType::VALUE}},
                        infer_value});
}

void ReshapeBroadcastBase::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    shape_from_var_node_prop(*this, prop);
    // Added on top of what the helper has set, so that an input without elements is accepted too.
    prop.add_dep_type(input(0), NodeProp::DepType::ALLOW_EMPTY_VALUE);
}

void ReshapeBroadcastBase::add_input_layout_checks() {
    auto& mgr = owner_graph()->static_infer_manager();
    // Without a statically known target shape there is nothing to test a layout against, so no
    // requirement is placed on the input.
    if (!static_infer::is_static_infer_type(mgr.get_infer_type(input(1)).value))
        return;
    // Accepts just those input layouts that can be viewed in the target shape, which spares the
    // copy in scn_do_execute. The target is inferred anew at each call and not captured.
    input(0)->require_layout([this](const TensorLayout& layout) {
        auto& m = owner_graph()->static_infer_manager();
        TensorShape tshape = read_target_shape(m.infer_value(input(1)), unspec_of(this));
        return reshaped_layout(layout, tshape).valid();
    });
}

void ReshapeBroadcastBase::plan_readonly_forwarding() {
    const TensorLayout& il = input(0)->raw_mem_plan().layout();
    TensorShape oshp = output(0)->shape();
    // Here the planned layout with its real strides is used, unlike in target_shape, so the
    // attempt can fail even though the shapes are compatible.
    Maybe<TensorLayout> ly = reshaped_layout(il, oshp);
    if (ly.valid()) {
        const TensorLayout& layout = ly.val();
        engine_assert_expr("layout.ndim && layout.dtype.valid()",
                           layout.ndim && layout.dtype.valid());
        // The view starts at the first element of the input, so the offset is 0.
        set_rofwd_subspec(SubTensorView::from_element_offset(layout, 0));
        // Has to be cleared explicitly, as an earlier plan with other strides may have left it
        // set.
        m_copy_needed = false;
        plan_readonly_fwd(*this);
        return;
    }
    // Only a reshape may get here; for a broadcast a missing layout means an error, not a copy.
    engine_assert_expr("dyn_typeinfo() == Reshape::typeinfo()",
                       dyn_typeinfo() == Reshape::typeinfo());
    // The output gets memory of its own, so its layout is derived from the input shape with fresh
    // contiguous strides instead of the strides that just failed.
    Maybe<TensorLayout> dst = reshaped_layout(TensorLayout(shape_of(il), il.dtype), oshp);
    engine_assert_expr("dst_layout.valid()", dst.valid());
    set_rofwd_subspec(SubTensorView::from_element_offset(dst.val(), 0));
    // Tells scn_do_execute to copy. The forwarding flag is cleared with it, since no memory is
    // shared in this plan.
    m_copy_needed = true;
    m_mem_fwd_success = false;
}

void ReshapeBroadcastBase::add_dynamic_alloc_chains() {
    // The shape input is linked as well as the data input, because its value decides the size of
    // the output.
    for (VarNode* i : input()) {
        i->add_dynamic_alloc_chain(output(0));
        output(0)->add_dynamic_alloc_chain(i);
    }
}

void ReshapeBroadcastBase::scn_do_execute() {
    if (!m_copy_needed) {
        readonly_fwd_execute(*this);
        return;
    }
    const DeviceTensor& inp = input(0)->dev_tensor();
    const DeviceTensor& ov = output(0)->dev_tensor();
    // The copy below writes as many elements as the input has into the output's storage, so the
    // totals must match.
    engine_assert_expr("ishp.total_nr_elems() == ov.shape().total_nr_elems()",
                       inp.shape().total_nr_elems() == ov.shape().total_nr_elems());
    DeviceTensor dest;
    // Looks at the output memory through the input's shape with contiguous strides. For an input
    // of (3, 2) and an output of (6), dest is a dense (3, 2) over the same six elements, so
    // copying in the input's logical order leaves the data in the order the reshaped output needs.
    dest.reset(ov.storage(), TensorLayout(inp.shape(), inp.dtype()));
    dest.copy_from_fixlayout(inp);
}

Reshape::Reshape(VarNode* inp, VarNode* tshp, const OptionalAxisParam& unspec_axis,
                 const OprPlacementConfig& config)
        : ReshapeBroadcastBase(inp, tshp, unspec_axis.axis != OptionalAxisParam::MAX_NDIM,
                               "reshape", config),
          m_unspec_axis(unspec_axis) {
    // The axis changes the result without being an input, so it must be part of the key.
    add_dedup_key<PODHash<OptionalAxisParam>>(unspec_axis);
}

VarNode* Reshape::make(VarNode* inp, VarNode* tshp, const OptionalAxisParam& unspec_axis,
                       const OprPlacementConfig& config) {
    return insert_opr_of<Reshape>(inp->owner_graph(), inp, tshp, unspec_axis, config)->output(0);
}

// Returns an empty Maybe when the strides of src cannot express the target, which callers may
// answer with a copy. A size that cannot be worked out throws instead, as no copy would help.
Maybe<TensorLayout> Reshape::reshaped_layout(const TensorLayout& src, const TensorShape& tshape) {
    int32_t axis = m_unspec_axis.axis;
    TensorLayout result;
    if (axis == OptionalAxisParam::MAX_NDIM) {
        if (src.try_reshape(result, tshape))
            return result;
        return {};
    }
    ptrdiff_t u = axis < 0 ? axis + static_cast<ptrdiff_t>(tshape.ndim) : axis;
    engine_assert_expr("unspec < tshape.ndim",
                       u >= 0 && static_cast<size_t>(u) < tshape.ndim);
    size_t p = 1;
    // The entry at the unspecified axis is left out, because it is a placeholder during inference
    // and an already computed size during planning. With 24 elements, a target of (2, 0, 3) and
    // axis 1, p is 6 and the axis becomes 4.
    for (size_t i = 0; i < tshape.ndim; ++i)
        if (static_cast<ptrdiff_t>(i) != u)
            p *= tshape[i];
    size_t total = src.total_nr_elems();
    TensorShape target = tshape;
    // Zeroed so that the error text looks the same whatever the caller had in this entry.
    target[u] = 0;
    // Testing p first prevents a division by zero; a 0 among the known sizes also leaves the
    // missing one undetermined. With 24 elements and a known size of 5 the remainder is 4, which
    // throws.
    if (!p || total % p)
        engine_throw("could not reshape: src=%s tshape=%s unspec_axis=%zd",
                     shape_of(src).to_string().c_str(), target.to_string().c_str(), u);
    target[u] = total / p;
    if (src.try_reshape(result, target))
        return result;
    return {};
}

// Passes false for needs_input_shape: each target size is given, so none has to be derived from
// the input.
Broadcast::Broadcast(VarNode* inp, VarNode* tshp, const OprPlacementConfig& config)
        : ReshapeBroadcastBase(inp, tshp, false, "broadcast", config) {}

VarNode* Broadcast::make(VarNode* inp, VarNode* tshp, const OprPlacementConfig& config) {
    return insert_opr_of<Broadcast>(inp->owner_graph(), inp, tshp, config)->output(0);
}

Maybe<TensorLayout> Broadcast::reshaped_layout(const TensorLayout& src, const TensorShape& tshape) {
    // The layout broadcast keeps a stride-0 axis of any size, so a view that
    // is itself a broadcast would pass for any target; the var's shape must
    // be broadcastable whatever the planner made of its layout.
    if (src.ndim && tshape.ndim >= src.ndim) {
        // Axes are matched from the last one backwards. A source of (3, 1) fits (2, 3, 4): 1
        // stretches to 4, 3 equals 3, and the leading 2 has no counterpart to check. A source of
        // (3) against (4) raises the error.
        for (size_t i = 1; i <= src.ndim; ++i) {
            size_t s = src.shape[src.ndim - i], t = tshape.shape[tshape.ndim - i];
            if (s != t && s != 1)
                dnn::ErrorHandler::on_tensor_size_error(ssprintf(
                        "broadcast on dim with shape not equal to 1: src_shape=%s dst_shape=%s",
                        src.to_string().c_str(), tshape.to_string().c_str()));
        }
    }
    // Targets with fewer axes than the source skip the loop above and are left to this call.
    return src.broadcast(tshape);
}

/* ---------------- Dimshuffle and AxisAddRemove ---------------- */

LayoutViewBase::LayoutViewBase(VarNode* inp, const char* default_name,
                               const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(inp->owner_graph(), config, default_name) {
    add_input({inp});
    opr_add_output(*this, {})->add_flag(Flag::ALLOW_EMPTY_SHAPE);
}

// Both callbacks rely on the virtual output_layout, so a subclass defines its whole behaviour by
// mapping one layout to another.
void LayoutViewBase::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    mgr.register_shape_infer(output(0), {SourceType::DEP, {{input(0), DepType::SHAPE}},
                                         [this](TensorShape& dest, const InferInput& inp) {
                                             // Strides are made up from the shape here and dropped
                                             // again by shape_of; only the resulting sizes matter.
                                             dest = shape_of(output_layout(TensorLayout(
                                                     inp.val[0].shape(), input(0)->dtype())));
                                             return true;
                                         }});
    if (!has_value_infer(input(0)))
        return;
    mgr.register_value_infer(
            output(0), {SourceType::DEP, {{input(0), DepType::VALUE}},
                        [this](DeviceTensor& dest, const InferInput& inp) {
                            const DeviceTensor& src = inp.val[0].value();
                            TensorLayout layout = output_layout(src.layout());
                            engine_assert_expr("layout.ndim && layout.dtype.valid()",
                                               layout.ndim && layout.dtype.valid());
                            // The inferred value shares the storage of the source and differs in
                            // layout only.
                            dest.reset(src.storage(), layout);
                            return true;
                        }});
}

void LayoutViewBase::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    // Replaces the default entry: the data is needed on the device, but it may have no elements.
    prop.reset_dep_type(input(), {NodeProp::DepType::DEV_VALUE |
                                  NodeProp::DepType::ALLOW_EMPTY_VALUE});
}

void LayoutViewBase::plan_readonly_forwarding() {
    TensorLayout layout = output_layout(input(0)->raw_mem_plan().layout());
    engine_assert_expr("layout.ndim && layout.dtype.valid()", layout.ndim && layout.dtype.valid());
    // The subclasses permute axes or add and drop axes of size 1, so the first element stays where
    // it is and the offset is 0.
    set_rofwd_subspec(SubTensorView::from_element_offset(layout, 0));
    plan_readonly_fwd(*this);
}

void LayoutViewBase::add_dynamic_alloc_chains() {
    input(0)->add_dynamic_alloc_chain(output(0));
    output(0)->add_dynamic_alloc_chain(input(0));
}

void LayoutViewBase::scn_do_execute() {
    readonly_fwd_execute(*this);
}

Dimshuffle::Dimshuffle(VarNode* inp, const std::vector<int32_t>& pattern, size_t inp_ndim,
                       const OprPlacementConfig& config)
        : LayoutViewBase(inp, "dimshuffle", config), m_pattern(pattern), m_inp_ndim(inp_ndim) {
    if (pattern.size() > dnn::MAX_NDIM)
        engine_throw("Dimshuffle pattern exceeds max length of %zd",
                     static_cast<ptrdiff_t>(dnn::MAX_NDIM));
    // An inp_ndim of 0 asks for deduction: the pattern {1, -1, 0} has 1 as its largest axis, so
    // the input must have 2 dimensions.
    if (!m_inp_ndim) {
        // the input ndim follows from the pattern, which must then name an axis
        int32_t mx = -1;
        for (int32_t i : pattern)
            mx = std::max(mx, i);
        // A pattern made only of -1, or an empty one, names no input axis and gives nothing to
        // deduce from.
        if (mx < 0)
            engine_throw("bad Dimshuffle pattern");
        m_inp_ndim = static_cast<size_t>(mx) + 1;
    }
    // -1 stands for a new axis of size 1; other entries must name an existing input axis, since
    // output_layout uses them as array indices unchecked.
    for (int32_t i : pattern)
        if (i < -1 || i >= static_cast<int32_t>(m_inp_ndim))
            engine_throw("bad Dimshuffle pattern");
    // Points at the member and not at the constructor argument, because the key keeps the pointer.
    add_dedup_key<BytesKey>(m_pattern.data(), m_pattern.size() * sizeof(int32_t));
    // The pattern alone does not settle the expected input: {0} may belong to a 1-dimensional
    // input or to a 2-dimensional one that drops its last axis.
    add_dedup_key<PODHash<size_t>>(m_inp_ndim);
}

VarNode* Dimshuffle::make(VarNode* inp, const std::vector<int32_t>& pattern, size_t inp_ndim,
                          const OprPlacementConfig& config) {
    return insert_opr_of<Dimshuffle>(inp->owner_graph(), inp, pattern, inp_ndim, config)
            ->output(0);
}

// Reorders shape and stride entries without touching data. An input of (2, 3) with strides 3 and 1
// and the pattern {1, -1, 0} becomes (3, 1, 2) with strides 1, 1 and 3.
TensorLayout Dimshuffle::output_layout(const TensorLayout& ily) const {
    engine_assert_expr("ily.ndim == m_inp_ndim", ily.ndim == m_inp_ndim,
                       "input ndim mismatch for Dimshuffle: expect=%zd actual=%zd",
                       static_cast<ptrdiff_t>(m_inp_ndim), static_cast<ptrdiff_t>(ily.ndim));
    TensorLayout out(ily.dtype);
    out.ndim = m_pattern.size();
    bool used[dnn::MAX_NDIM] = {};
    for (size_t i = 0; i < m_pattern.size(); ++i) {
        int32_t p = m_pattern[i];
        if (p < 0) {
            out.shape[i] = 1;
            // With size 1 the index on this axis is always 0, so the stride does not affect
            // addressing.
            out.stride[i] = 1;
            continue;
        }
        out.shape[i] = ily.shape[p];
        out.stride[i] = ily.stride[p];
        used[p] = true;
    }
    // An input axis missing from the pattern may only have size 1, otherwise its elements beyond
    // the first would be lost.
    for (size_t i = 0; i < ily.ndim; ++i)
        engine_assert_expr("input_used[i] || ily.shape[i] == 1", used[i] || ily.shape[i] == 1,
                           "non-1 dim discarded in Dimshuffle: ishp=%s dim=%zd",
                           shape_of(ily).to_string().c_str(), static_cast<ptrdiff_t>(i));
    return out;
}

AxisAddRemove::AxisAddRemove(VarNode* inp, const std::vector<AxisEdit>& desc,
                             const OprPlacementConfig& config)
        : LayoutViewBase(inp, "axis_add_rm", config), m_desc(desc) {
    if (m_desc.empty())
        engine_throw("desc for AxisAddRemove could not be empty");
    // Covers the edits in their order, as the same edits in another order can give a different
    // layout. Like the pattern key, it points at the member.
    add_dedup_key<BytesKey>(m_desc.data(), m_desc.size() * sizeof(AxisEdit));
}

VarNode* AxisAddRemove::make(VarNode* inp, const std::vector<AxisEdit>& desc,
                             const OprPlacementConfig& config) {
    return insert_opr_of<AxisAddRemove>(inp->owner_graph(), inp, desc, config)->output(0);
}

TensorLayout AxisAddRemove::output_layout(const TensorLayout& ily) const {
    TensorLayout layout = ily;
    // Edits apply one after another, and each axis refers to the layout left by the previous edit.
    // For (3, 1), removing axis 1 gives (3), and adding axis 0 then gives (1, 3).
    for (const AxisEdit& e : m_desc) {
        if (e.kind == AxisEdit::ADD) {
            // One more position than there are axes is allowed, so that a new axis can go after
            // the last one.
            size_t axis = normalize_axis(e.axis, layout.ndim + 1);
            // a size-1 axis takes no part in addressing; at the end it gets 1
            ptrdiff_t stride = axis < layout.ndim ? static_cast<ptrdiff_t>(layout.shape[axis]) *
                                                            layout.stride[axis]
                                                  : 1;
            // With the stride chosen above a dense layout keeps its regular pattern: adding axis 0
            // to (2, 3) with strides 3 and 1 gives 2 * 3 = 6, hence (1, 2, 3) with strides 6, 3
            // and 1.
            layout.insert_axis(axis, 1, stride);
        } else if (e.kind == AxisEdit::REMOVE) {
            size_t axis = normalize_axis(e.axis, layout.ndim);
            // The last axis is never erased, as a layout with ndim 0 counts as empty and would
            // fail the callers' checks. Removing axis 0 from (1) is accepted and leaves (1).
            if (layout.ndim == 1) {
                engine_assert_expr("layout.shape[0] == 1 && axis == 0",
                                   layout.shape[0] == 1 && axis == 0,
                                   "can not remove axis %zu from tensor of shape=%s", axis,
                                   shape_of(ily).to_string().c_str());
                continue;
            }
            // Only an axis of size 1 can go without losing elements. The message prints the
            // original shape, while the axis refers to the partly edited layout.
            engine_assert_expr("axis < layout.ndim && layout.shape[axis] == 1",
                               axis < layout.ndim && layout.shape[axis] == 1,
                               "can not remove axis %zu from tensor of shape=%s", axis,
                               shape_of(ily).to_string().c_str());
            layout.erase_axis(axis);
        }
    }
    return layout;
}

}  // namespace opr
}  // namespace engine
