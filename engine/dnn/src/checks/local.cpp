/*
 * Computes the output layouts of local and shared-local convolutions, and the input gradient's
 * layout for the backward pass, rejecting unsupported parameters on the way. Each rule checks
 * contiguity and parameters, matches filter axes against channel counts, gets the spatial extents
 * from the checks helpers, and writes the result to its last argument. The two LocalShare rules go
 * through common helpers, one of which returns where the spatial-group axes start, so the same
 * offsets serve dense and grouped filters. Parameters and layouts are also rendered as text for
 * failure messages.
 */
#include "check_utils.h"
#include "dnn/oprs/conv_like.h"

namespace dnn {

using checks::operator""_z;

namespace {

std::string u(uint32_t v) {
    return std::to_string(v);
}

std::string local_param_text(const param::Convolution& p, const TensorLayout& src,
                             const TensorLayout& filter, const TensorLayout& dst) {
    return checks::join_items({{"src", src.to_string()},
                               {"filter", filter.to_string()},
                               {"dst", dst.to_string()},
                               {"is_xcorr", u(p.mode == param::ConvMode::CROSS_CORRELATION)},
                               {"pad_h", u(p.pad_h)},
                               {"pad_w", u(p.pad_w)},
                               {"stride_h", u(p.stride_h)},
                               {"stride_w", u(p.stride_w)}});
}

std::string glocal_param_text(const param::Convolution& p, const TensorLayout& src,
                              const TensorLayout& filter, const TensorLayout& dst) {
    return checks::join_items({{"src", src.to_string()},
                               {"filter", filter.to_string()},
                               {"dst", dst.to_string()},
                               {"pad_h", u(p.pad_h)},
                               {"pad_w", u(p.pad_w)},
                               {"stride_h", u(p.stride_h)},
                               {"stride_w", u(p.stride_w)}});
}

// The names label a, b and c in the order they are passed, so the forward rule prints src, filter,
// dst and the backward one filter, diff, grad.
std::string local_share_param_text(const param::LocalShare& p, const char* names[3],
                                   const TensorLayout& a, const TensorLayout& b,
                                   const TensorLayout& c) {
    return checks::join_items(
            {{names[0], a.to_string()},
             {names[1], b.to_string()},
             {names[2], c.to_string()},
             {"is_xcorr", u(p.mode == param::LocalShare::Mode::CROSS_CORRELATION)},
             {"pad_h", u(p.pad_h)},
             {"pad_w", u(p.pad_w)},
             {"stride_h", u(p.stride_h)},
             {"stride_w", u(p.stride_w)},
             {"dilate_h", u(p.dilate_h)},
             {"dilate_w", u(p.dilate_w)},
             {"spatial_groups_h", u(p.spatial_groups_h)},
             {"spatial_groups_w", u(p.spatial_groups_w)}});
}

}  // namespace

// dst is read as well as written: its dtype must already equal that of src on entry, and only the
// last statement replaces the layout. Filter axes 2 to 5 are read as input channels, window
// height, window width and output channels.
void Local::deduce_layout(const Param& param, const TensorLayout& src,
                          const TensorLayout& filter, TensorLayout& dst) {
    // contiguous on every axis but the batch axis
    TensorLayout src_contig = src;
    // Packs all the strides, then restores the caller's batch stride, so the comparison can fail
    // only on the inner axes. With shape {2, 3, 4, 4}, batch items may lie further apart than 3 *
    // 4 * 4 = 48 elements, but a gap between rows or channels is refused.
    src_contig.init_contiguous_stride();
    src_contig.stride[0] = src.stride[0];
    dnn_assert(src_contig.eq_layout(src), "%s is %s, %s is %s.", "src_contig",
               src_contig.to_string().c_str(), "src", src.to_string().c_str());
    dnn_assert_contiguous(filter);
    // Captures by reference and runs only when called, while dst still holds what the caller
    // passed, so a message shows the layout from before the result is written.
    auto text = [&] { return local_param_text(param, src, filter, dst); };
    dnn_assert(src.ndim == 4_z, "%s", text().c_str());
    dnn_assert(filter.ndim == 6_z, "%s", text().c_str());
    dnn_assert_expr("param().dilate_h == 1 && param().dilate_w == 1",
                    param.dilate_h == 1 && param.dilate_w == 1, "dilation in local not supported");
    dnn_assert_expr(
            "param().sparse == Param::Sparse::DENSE && param().dilate_h == 1 && "
            "param().dilate_w == 1 && src.dtype.category() == DTypeCategory::FLOAT && "
            "dst.dtype == src.dtype && \"unsupported conv param for Local opr\"",
            param.sparse == Param::Sparse::DENSE && param.dilate_h == 1 && param.dilate_w == 1 &&
                    src.dtype.valid() && src.dtype.category() == DTypeCategory::FLOAT &&
                    dst.dtype == src.dtype);
    checks::assert_eq_size(filter[2], src[1], "filter[2]", "ic");
    size_t oh = checks::conv_out_extent(src[2], filter[3], param.stride_h, param.pad_h);
    size_t ow = checks::conv_out_extent(src[3], filter[4], param.stride_w, param.pad_w);
    dst = TensorLayout(TensorShape{src[0], filter[5], oh, ow}, src.dtype);
}

// Filter axis 0 is the group count, axes 3 and 6 hold input and output channels per group, and
// axes 4 and 5 the window. With 2 groups, filter[3] = 4 and filter[6] = 3, src must have 8
// channels and dst gets 6. As in Local, dst must arrive with the dtype of src; unlike there, src
// must be contiguous on the batch axis too.
void GLocal::deduce_layout(const Param& param, const TensorLayout& src,
                           const TensorLayout& filter, TensorLayout& dst) {
    dnn_assert_contiguous(src);
    dnn_assert_contiguous(filter);
    dnn_assert_expr("param().mode == Mode::CROSS_CORRELATION",
                    param.mode == Param::Mode::CROSS_CORRELATION,
                    "only CROSS_CORRELATION mode is supported for glocal.");
    dnn_assert_expr(
            "param().sparse == Param::Sparse::DENSE && param().dilate_h == 1 && "
            "param().dilate_w == 1 && src.dtype.category() == DTypeCategory::FLOAT && "
            "src.dtype == dst.dtype",
            param.sparse == Param::Sparse::DENSE && param.dilate_h == 1 && param.dilate_w == 1 &&
                    src.dtype.valid() && src.dtype.category() == DTypeCategory::FLOAT &&
                    src.dtype == dst.dtype,
            "unsupported conv param for Local opr");
    auto text = [&] { return glocal_param_text(param, src, filter, dst); };
    dnn_assert(src.ndim == 4_z, "%s", text().c_str());
    dnn_assert(filter.ndim == 7_z, "%s", text().c_str());
    size_t group = filter[0];
    checks::assert_eq_size(filter[3] * group, src[1], "filter[3]*group", "ic");
    size_t oh = checks::conv_out_extent(src[2], filter[4], param.stride_h, param.pad_h);
    size_t ow = checks::conv_out_extent(src[3], filter[5], param.stride_w, param.pad_w);
    dst = TensorLayout(TensorShape{src[0], group * filter[6], oh, ow}, src.dtype);
}

namespace {

using LSParam = param::LocalShare;

// Filter rank against sparse mode, dilation and dtype, shared by forward and
// backward; returns the position of the spatial-group axes.
size_t check_local_share_filter(const LSParam& param, const TensorLayout& filter,
                                const TensorLayout& data, bool forward,
                                const std::string& text) {
    using Sparse = LSParam::Sparse;
    using ComputeMode = LSParam::ComputeMode;
    if (forward) {
        const TensorLayout& src = data;
        dnn_assert(src.ndim == 4_z, "%s", text.c_str());
    }
    // Rank and sparse mode must agree, because the offset returned below relies on it: offset + 5
    // is then the last filter axis in both cases, 0 + 5 of 6 axes when dense and 1 + 5 of 7 when
    // grouped.
    dnn_assert_expr(
            "(filter.ndim == 6_z && param().sparse == Sparse::DENSE) || (filter.ndim == 7_z && "
            "param().sparse == Sparse::GROUP)",
            (filter.ndim == 6_z && param.sparse == Sparse::DENSE) ||
                    (filter.ndim == 7_z && param.sparse == Sparse::GROUP),
            "%s", text.c_str());
    if (!forward) {
        const TensorLayout& diff = data;
        dnn_assert(diff.ndim == 4_z, "%s", text.c_str());
    }
    dnn_assert_expr("param().dilate_h == 1 && param().dilate_w == 1",
                    param.dilate_h == 1 && param.dilate_w == 1,
                    "dilated local shared is not supported");
    bool f32 = data.dtype == dtype::Float32() && param.computeMode == ComputeMode::DEFAULT;
    if (forward) {
        dnn_assert_expr(
                "src.dtype == dtype::Float32() && param().computeMode == ComputeMode::DEFAULT",
                f32, "local shared only support float32");
    } else {
        dnn_assert_expr(
                "diff.dtype == dtype::Float32() && param().computeMode == ComputeMode::DEFAULT",
                f32, "local shared only support float32");
    }
    return param.sparse == Sparse::GROUP ? 1 : 0;
}

void check_spatial_groups(const LSParam& param, const TensorLayout& filter,
                          size_t weights_shp_pos, const std::string& text) {
    // The parameter repeats what the filter's shape already states, so the two must match exactly.
    // A grouped filter {2, 3, 3, ...} needs spatial_groups_h and spatial_groups_w of 3, read at
    // positions 1 and 2.
    size_t sgh = param.spatial_groups_h, sgw = param.spatial_groups_w;
    dnn_assert(sgh == filter[weights_shp_pos] && sgw == filter[weights_shp_pos + 1],
               "spatial groups in filter tensor mismatch with those provided in parameter %s",
               text.c_str());
}

// Zero spatial groups would be a modulo by zero; they fail the same check.
void check_divisible_by_groups(const LSParam& param, size_t ho, size_t wo,
                               const std::string& text) {
    // The operands are evaluated left to right, so both counts are known to be non-zero before
    // either modulo runs. With sgh = 3 an output height of 6 passes and 7 fails, as 7 % 3 is 1.
    size_t sgh = param.spatial_groups_h, sgw = param.spatial_groups_w;
    dnn_assert_expr("ho % sgh == 0 && wo % sgw == 0",
                    sgh && sgw && ho % sgh == 0 && wo % sgw == 0,
                    "height and width of output cannot be divided by spatial groups %s",
                    text.c_str());
}

}  // namespace

// Counted from weights_shp_pos, filter axes 0 and 1 are the spatial groups, 2 the input channels
// per group, 3 and 4 the window, and 5 the output channels per group. A grouped filter {2, 3, 3,
// 4, 1, 1, 5} therefore needs 2 * 4 = 8 src channels and yields 2 * 5 = 10 dst channels.
void LocalShare::deduce_layout(const Param& param, const TensorLayout& src,
                               const TensorLayout& filter, TensorLayout& dst) {
    dnn_assert_contiguous(src);
    dnn_assert_contiguous(filter);
    dnn_assert_expr("param().format == Format::NCHW", param.format == Param::Format::NCHW,
                    "local shared only support NCHW format");
    const char* names[3] = {"src", "filter", "dst"};
    auto text = local_share_param_text(param, names, src, filter, dst);
    size_t weights_shp_pos = check_local_share_filter(param, filter, src, true, text);
    // The offset doubles as the grouped flag. In a dense filter axis 0 is a spatial-group count
    // and must not be taken for the number of channel groups.
    size_t groups = weights_shp_pos ? filter[0] : 1;
    check_spatial_groups(param, filter, weights_shp_pos, text);
    size_t ci = src[1];
    dnn_assert(filter[weights_shp_pos + 2] * groups == ci,
               "input channels of src and filter mismatch %s", text.c_str());
    size_t ho = checks::conv_out_extent(src[2], filter[weights_shp_pos + 3], param.stride_h,
                                        param.pad_h);
    size_t wo = checks::conv_out_extent(src[3], filter[weights_shp_pos + 4], param.stride_w,
                                        param.pad_w);
    check_divisible_by_groups(param, ho, wo, text);
    dst = TensorLayout(TensorShape{src[0], groups * filter[weights_shp_pos + 5], ho, wo},
                       src.dtype);
}

// Applies the forward rule in reverse: diff has the shape of the forward output, so its channels
// are matched against the filter's output channels, and grad takes its channels from the input
// side. With filter {2, 3, 3, 4, 1, 1, 5}, a diff of 10 channels gives a grad of 8.
void LocalShareBackwardData::deduce_layout(const Param& param, const TensorLayout& filter,
                                           const TensorLayout& diff, TensorLayout& grad) {
    dnn_assert_contiguous(filter);
    dnn_assert_contiguous(diff);
    dnn_assert_expr("param().format == Format::NCHW", param.format == Param::Format::NCHW,
                    "local shared only support NCHW format");
    const char* names[3] = {"filter", "diff", "grad"};
    auto text = local_share_param_text(param, names, filter, diff, grad);
    size_t weights_shp_pos = check_local_share_filter(param, filter, diff, false, text);
    size_t groups = weights_shp_pos ? filter[0] : 1;
    check_divisible_by_groups(param, diff[2], diff[3], text);
    check_spatial_groups(param, filter, weights_shp_pos, text);
    size_t co = diff[1];
    dnn_assert(filter[weights_shp_pos + 5] * groups == co,
               "input channels of src and filter mismatch %s", text.c_str());

    size_t extent[2];
    uint32_t stride[2] = {param.stride_h, param.stride_w};
    uint32_t pad[2] = {param.pad_h, param.pad_w};
    // k = 0 handles height and k = 1 width, so the stride and pad arrays must keep the same order
    // as the spatial axes of diff and filter.
    for (size_t k = 0; k < 2; ++k) {
        extent[k] = checks::conv_backward_extent(diff[2 + k], filter[weights_shp_pos + 3 + k],
                                                 stride[k], pad[k], text);
    }
    grad.ndim = 4;
    grad.dtype = diff.dtype;
    grad[0] = diff[0];
    grad[1] = groups * filter[weights_shp_pos + 2];
    grad[2] = extent[0];
    grad[3] = extent[1];
    // Comes last because the strides follow from the rank and sizes set above.
    grad.init_contiguous_stride();
}

}  // namespace dnn
