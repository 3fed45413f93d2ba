/*
 * Validates layouts and deduces output shapes for operators that sort, select, gather or index
 * along axes. The deductions mostly copy the input layout, replace the extents of the affected
 * axes and then rebuild the strides, which the copied ones would no longer fit. Axis numbers are
 * tested before they index a shape. TopK::exec goes further: it deduces the expected layouts,
 * compares them with the given tensors and starts the kernel with a clamped k.
 */
#include "dnn/oprs/indexing.h"

#include <algorithm>
#include <cstdlib>

#include "check_utils.h"

namespace dnn {

using checks::operator""_z;

std::string AxisArgReduce::errmsg(const TensorLayout& src, const TensorLayout& dst) {
    return "src=" + src.to_string() + ", " + "dst=" + dst.to_string();
}

// dst must keep every extent of src except on the reduced axis, where it must be 1: src {4, 5, 6}
// with axis 1 needs dst {4, 1, 6}. dst holds positions, hence its Int32 dtype.
void AxisArgReduce::check_exec(const Param& param, const TensorLayout& src,
                               const TensorLayout& dst) {
    dnn_assert_contiguous(src);
    dnn_assert_contiguous(dst);
    auto msg = errmsg(src, dst);
    dnn_assert(src.ndim > 0_z, "%s", msg.c_str());
    dnn_assert(src.ndim == dst.ndim, "%s", msg.c_str());
    // The rank is cast to signed because comparing a negative axis with an unsigned rank would
    // turn it into a huge number.
    dnn_assert_expr("param().axis < static_cast<int32_t>(src.ndim)",
                    param.axis < static_cast<int32_t>(src.ndim), "%s", msg.c_str());
    for (size_t i = 0; i < src.ndim; ++i) {
        if (static_cast<int32_t>(i) == param.axis) {
            checks::assert_eq_size(dst.shape[i], 1_z, "dst.shape[i]", "1_z");
        } else {
            checks::assert_eq_size(src.shape[i], dst.shape[i], "src.shape[i]", "dst.shape[i]");
        }
    }
    dnn_assert(dst.dtype == dtype::Int32());
    // a negative axis passes the checks above but cannot index a kernel's
    // loop; refuse it here, before any kernel sees it
    dnn_assert_expr("param().axis >= 0", param.axis >= 0, "negative axis %d: %s", param.axis,
                    msg.c_str());
}

void Argsort::deduce_layout(const TensorLayout& src, TensorLayout& dst, TensorLayout& indices) {
    dnn_assert(src.ndim == 2 && src.is_contiguous(), "invalid src layout: %s",
               src.to_string().c_str());
    // Sorting changes no extent, so both outputs start as copies of src; indices differs only in
    // dtype.
    dst = src;
    indices = src;
    indices.dtype = dtype::Int32();
}

// Fills values and indices for one k per row of a matrix. k may be negative but not zero. Elements
// within a row must be adjacent, while stride[0] is left free, so rows may be spaced apart.
void TopK::deduce_layout(const Param& param, int k, const TensorLayout& data,
                         TensorLayout& values, TensorLayout& indices) {
    dnn_assert(k && data.ndim == 2 && data.stride[1] == 1, "invalid k=%d data=%s", k,
               data.to_string().c_str());
    values.dtype = data.dtype;
    indices.dtype = dtype::Int32();
    switch (param.mode) {
        case Param::Mode::KTH_ONLY:
            // One value per row and no positions, so values is a vector and indices gets rank 0,
            // which exec later compares with an empty shape.
            values.ndim = 1;
            values.shape[0] = data.shape[0];
            values.init_contiguous_stride();
            indices.ndim = 0;
            return;
        case Param::Mode::VALUE_IDX_NOSORT:
        case Param::Mode::VALUE_IDX_SORTED: {
            // The row length caps the count: data {2, 10} gives {2, 3} for k = -3 and {2, 10} for
            // k = 20. k is widened before abs because the magnitude of the smallest int does not
            // fit an int.
            size_t n = std::min<size_t>(data.shape[1], static_cast<size_t>(std::abs(int64_t(k))));
            values.ndim = indices.ndim = 2;
            values.shape[0] = indices.shape[0] = data.shape[0];
            values.shape[1] = indices.shape[1] = n;
            values.init_contiguous_stride();
            indices.init_contiguous_stride();
            return;
        }
    }
    // Each case above returns, so this is reached only with a mode value that none of them names.
    dnn_throw("invalid TopK mode");
}

// Limits the magnitude of k to the row length and keeps its sign, so -20 on rows of 10 becomes
// -10. The cast to int cannot overflow, because it is reached only when row_length is smaller than
// the magnitude of an int.
int TopK::clamp_k(int k, size_t row_length) {
    if (static_cast<size_t>(std::abs(int64_t(k))) <= row_length) return k;
    int n = static_cast<int>(row_length);
    return k > 0 ? n : -n;
}

void TopK::exec(int k, const TensorRef& data, const TensorRef& values, const TensorRef& indices,
                const Workspace& workspace) {
    TensorLayout oval, oidx;
    deduce_layout(k, data.layout, oval, oidx);
    // The caller's tensors must match the deduced layouts in full, not just in shape, so kernels
    // can rely on the deduced form.
    dnn_assert(oval.eq_layout(values.layout), "%s is %s, %s is %s.", "oval",
               oval.to_string().c_str(), "values.layout", values.layout.to_string().c_str());
    if (param().mode == Param::Mode::KTH_ONLY) {
        dnn_assert(indices.layout.eq_shape(TensorShape{}), "%s is %s, %s is %s.",
                   "indices.layout", indices.layout.to_string().c_str(), "TensorShape{}",
                   TensorShape{}.to_string().c_str());
    } else {
        // as the typed access would refuse an indices tensor of another dtype
        if (indices.layout.dtype != dtype::Int32())
            DType::raise_access_error(indices.layout.dtype, dtype::Int32::kName);
        dnn_assert(oidx.eq_layout(indices.layout), "%s is %s, %s is %s.", "oidx",
                   oidx.to_string().c_str(), "indices.layout",
                   indices.layout.to_string().c_str());
    }
    // The requirement is computed from k as passed in; clamping happens only in the call below.
    dnn_assert(workspace.size >=
               get_workspace_in_bytes(k, data.layout, values.layout, indices.layout));
    // The deduced extents already use the capped count, so the kernel must get the clamped k to
    // agree with them.
    do_exec(clamp_k(k, data.layout.shape[1]), data, values, indices, workspace);
}

std::string Images2Neibs::param_text(const Param& param, const TensorLayout& src) {
    auto u = [](uint32_t v) { return std::to_string(v); };
    return "src=" + src.to_string() + ", " +
           checks::join_items({{"pad_h", u(param.pad_h)},
                               {"pad_w", u(param.pad_w)},
                               {"stride_h", u(param.stride_h)},
                               {"stride_w", u(param.stride_w)},
                               {"dilate_h", u(param.dilate_h)},
                               {"dilate_w", u(param.dilate_w)},
                               {"window_h", u(param.window_h)},
                               {"window_w", u(param.window_w)}});
}

// Cuts src into windows and gives each its own pair of trailing axes. For src {1, 3, 6, 6} with a
// 2x2 window, stride 2, dilation 1 and no padding, dst is {1, 3, 3, 3, 2, 2}.
void Images2Neibs::deduce_layout(const Param& param, const TensorLayout& src,
                                 TensorLayout& dst) {
    dnn_assert_contiguous(src);
    auto msg = param_text(param, src);
    dnn_assert(src.ndim == 4_z, "%s", msg.c_str());
    // no extent rule exists for a zero stride; a model may still carry one
    dnn_assert_expr("param().stride_h > 0 && param().stride_w > 0",
                    param.stride_h > 0 && param.stride_w > 0, "zero stride: %s", msg.c_str());
    // The dilated span decides how many windows fit, whereas the trailing output axes use the
    // plain window, because dilation spreads the samples without adding any.
    size_t wh = (size_t(param.window_h) - 1) * param.dilate_h + 1;
    size_t ww = (size_t(param.window_w) - 1) * param.dilate_w + 1;
    size_t oh = checks::conv_out_extent(src.shape[2], wh, param.stride_h, param.pad_h);
    size_t ow = checks::conv_out_extent(src.shape[3], ww, param.stride_w, param.pad_w);
    dst = TensorLayout(TensorShape{src.shape[0], src.shape[1], oh, ow, param.window_h,
                                   param.window_w},
                       src.dtype);
}

std::string IndexingOneHot::errmsg(const Param& param, const TensorLayout& src,
                                   const TensorLayout& index, const TensorLayout& dst) {
    return ssprintf("bad layout for IndexingOneHot: src=%s index=%s dst=%s axis=%d",
                    src.to_string().c_str(), index.to_string().c_str(),
                    dst.to_string().c_str(), param.axis);
}

namespace {
// Ensures that at least one axis remains besides the indexed one. The comparison is signed and
// lets a negative axis through, so the caller has to refuse that itself.
void check_one_hot_axis(int32_t axis, const TensorLayout& src) {
    dnn_assert_expr("m_param.axis < static_cast<int32_t>(src.ndim) && src.ndim >= 2",
                    axis < static_cast<int32_t>(src.ndim) && src.ndim >= 2,
                    "IndexingOneHot on axis %u, but input has only %zu dims",
                    static_cast<uint32_t>(axis), src.ndim);
}
}  // namespace

void IndexingOneHot::deduce_layout(const Param& param, const TensorLayout& src,
                                   const TensorLayout&, TensorLayout& dst) {
    check_one_hot_axis(param.axis, src);
    // a negative axis passes the test above and would index before shape[0]
    dnn_assert_expr("m_param.axis >= 0", param.axis >= 0,
                    "IndexingOneHot on negative axis %d", param.axis);
    // The indexed axis shrinks to 1 instead of being removed, so dst keeps the rank of src. The
    // index layout has no part in the shape, which is why its parameter is unnamed.
    dst = src;
    dst.shape[param.axis] = 1;
    dst.init_contiguous_stride();
}

// For src {4, 5, 6} and axis 1, index must be {4, 6} and dst {4, 1, 6}: one position is chosen
// along the axis for every combination of the other coordinates.
void IndexingOneHot::check_exec(const Param& param, const TensorLayout& src,
                                const TensorLayout& index, const TensorLayout& dst) {
    dnn_assert(src.dtype == dst.dtype, "%s is %s, %s is %s.", "src", src.dtype.name(), "dst",
               dst.dtype.name());
    auto msg = errmsg(param, src, index, dst);
    dnn_assert(index.dtype == dtype::Int32(), "%s", msg.c_str());
    dnn_assert(src.is_contiguous() && index.is_contiguous() && dst.is_contiguous(), "%s",
               msg.c_str());
    // Must come before the cast to size_t, which would turn a negative axis into a huge one.
    dnn_assert_expr("m_param.axis >= 0", param.axis >= 0, "%s", msg.c_str());
    size_t axis = static_cast<size_t>(param.axis);
    // an axis out of range fails here, in remove_axis's own check
    TensorShape idx_shp = src.remove_axis(axis);
    dnn_assert(index.eq_shape(idx_shp), "%s idx_shp=%s", msg.c_str(),
               idx_shp.to_string().c_str());
    dnn_assert_expr("m_param.axis < static_cast<int32_t>(src.ndim) && src.ndim >= 2",
                    param.axis < static_cast<int32_t>(src.ndim) && src.ndim >= 2, "%s",
                    msg.c_str());
    // Copying into a TensorShape keeps only the extents, so no strides need rebuilding after the
    // change.
    TensorShape dst_shp = src;
    dst_shp.shape[axis] = 1;
    dnn_assert(dst.eq_shape(dst_shp), "%s dst_shp=%s", msg.c_str(),
               dst_shp.to_string().c_str());
}

// Replaces all indexed axes by a single one, whose position is returned. Index vectors are
// broadcast to a common length. If the indexed axes are adjacent, the new axis stands where the
// first of them was; otherwise it comes first. The axes must be given in strictly increasing
// order.
size_t IndexingMultiAxis::deduce_layout(const TensorLayout& data, const IndexDescLayout& index,
                                        TensorLayout& dst) {
    dnn_assert(!index.empty());
    dnn_assert(data.ndim >= index.size());
    dst.dtype = data.dtype;
    dst.ndim = data.ndim - index.size() + 1;
    // Axis 0 serves as a working slot for the broadcast index length, and the axes that are not
    // indexed are appended from position 1.
    dst.shape[0] = 1;
    size_t dst_axis = 1;
    // Starting at -1 lets axis 0 pass the ordering test and makes the first gap copy begin at axis
    // 0.
    ptrdiff_t prev_axis = -1;
    for (size_t i = 0; i < index.size(); ++i) {
        auto&& idx = index[i];
        dnn_assert(idx.layout.dtype == dtype::Int32(), "invalid index dtype: %s",
                   idx.layout.dtype.name());
        dnn_assert(idx.axis < data.ndim && static_cast<ptrdiff_t>(idx.axis) > prev_axis,
                   "index %zu requests invalid axis %zu", i, idx.axis);
        bool brd_succ = idx.layout.ndim == 1;
        // Length 1 stretches to any other length, so lengths 1, 7, 1 settle on 7, while 7 followed
        // by 5 fails.
        if (brd_succ && idx.layout.shape[0] != dst.shape[0]) {
            if (dst.shape[0] == 1) {
                dst.shape[0] = idx.layout.shape[0];
            } else {
                brd_succ = idx.layout.shape[0] == 1;
            }
        }
        dnn_assert(brd_succ, "invalid layout at index %zu: %s", i,
                   idx.layout.to_string().c_str());
        // Copies the axes lying between the previous indexed axis and this one; the loop after the
        // last index does the same for the tail.
        for (size_t j = prev_axis + 1; j < idx.axis; ++j)
            dst.shape[dst_axis++] = data.shape[j];
        prev_axis = idx.axis;
    }
    for (size_t j = prev_axis + 1; j < data.ndim; ++j)
        dst.shape[dst_axis++] = data.shape[j];
    // Confirms that the copied axes plus the index slot fill exactly the rank computed at the
    // start.
    dnn_assert(dst_axis == dst.ndim);

    size_t ret = 0;
    // Since the axes strictly increase, a span equal to their number means there are no gaps
    // between them.
    bool contiguous_axes = index.back().axis - index.front().axis + 1 == index.size();
    if (contiguous_axes) {
        ret = index.front().axis;
        size_t idx_extent = dst.shape[0];
        // Shifts the leading axes left and puts the index extent behind them. For data {2, 3, 4,
        // 5} indexed on axes 1 and 2 with length 7, the shape goes from {7, 2, 5} to {2, 7, 5} and
        // 1 is returned.
        for (size_t i = 0; i < ret; ++i)
            dst.shape[i] = dst.shape[i + 1];
        dst.shape[ret] = idx_extent;
    }
    dst.init_contiguous_stride();
    return ret;
}

// Finds the index axis of shp by the placement rule of deduce_layout and returns its extent: axes
// 1 and 2 select axis 1, while axes 0 and 2 have a gap and select axis 0.
size_t IndexingMultiAxis::check_axes(const TensorShape& shp, const size_t* axes,
                                     size_t nr_axes) {
    dnn_assert(shp.ndim && nr_axes);
    size_t idx_axis = axes[0];
    for (size_t i = 1; i < nr_axes; ++i) {
        dnn_assert(axes[i] > axes[i - 1]);
        if (axes[i] != axes[i - 1] + 1) {
            idx_axis = 0;
            break;
        }
    }
    dnn_assert(shp.ndim > idx_axis, "index on the %zuth axis; but shape is %s", idx_axis,
               shp.to_string().c_str());
    return shp.shape[idx_axis];
}

namespace {
// The extent each index item gives its axis; the item's rank is checked by
// the caller's rule.
template <typename CheckItem>
void deduce_mesh_layout(const TensorLayout& inp, const IndexDescLayout& index,
                        TensorLayout& dst, CheckItem&& check_item) {
    // Axes that no item names keep their extent from inp. An item on axis 1 of {4, 5, 6} with
    // length 2 gives {4, 2, 6}, and if two items name the same axis, the later one decides.
    dst = inp;
    for (auto&& item : index) {
        size_t len = check_item(item.layout);
        // an axis outside inp would write past the shape
        dnn_assert(item.axis < inp.ndim, "index requests invalid axis %zu of %s", item.axis,
                   inp.to_string().c_str());
        dst.shape[item.axis] = len;
    }
    dst.init_contiguous_stride();
}
}  // namespace

void MeshIndexing::deduce_layout(const TensorLayout& inp, const IndexDescLayout& index,
                                 TensorLayout& dst) {
    // Each index is one vector for the whole input, so its length is the new extent.
    deduce_mesh_layout(inp, index, dst, [](const TensorLayout& layout) {
        dnn_assert_expr("index.layout.ndim == 1", layout.ndim == 1,
                        "mesh indexing require index being 1-dim vector");
        return layout.shape[0];
    });
}

void BatchedMeshIndexing::deduce_layout(const TensorLayout& inp, const IndexDescLayout& index,
                                        TensorLayout& dst) {
    // Each index is a matrix whose second axis gives the number of picks, so the new extent is
    // shape[1].
    deduce_mesh_layout(inp, index, dst, [](const TensorLayout& layout) {
        dnn_assert_expr("index.layout.ndim == 2", layout.ndim == 2,
                        "batch mesh indexing require index being 2-dim matrix");
        return layout.shape[1];
    });
}

}  // namespace dnn
