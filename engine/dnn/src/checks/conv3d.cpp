/*
 * Validates the layouts of a 3-D convolution and deduces its output, forward from src and filter
 * or backward from filter and diff. Both deductions first check ranks and dtypes, then let
 * canonize_filter_3d turn the parameters and filter shape into one meta record, and compute the
 * result extents from that record alone. The record is also returned, so a caller gets the same
 * group, window, stride and pad numbers that shaped the output. Result strides are initialised
 * last because they depend on the finished shape.
 */
#include "check_utils.h"
#include "dnn/oprs/conv_like.h"

namespace dnn {

using checks::operator""_z;

namespace {
using Param3D = param::Convolution3D;
// Counts the depth, height and width axes. The per-axis arrays below hold three entries in that
// order, so this value and those arrays must change together.
constexpr size_t kImgNdim = 3;
}  // namespace

// Builds the detail string for failed checks. Format and mode are reduced to flags, so is_ncdhw=0
// stands for every format other than NCDHW and is_xcorr=0 for every mode other than
// CROSS_CORRELATION.
std::string Convolution3DBase::conv3d_param_text(const Param& param, const TensorLayout& src,
                                                 const TensorLayout& filter,
                                                 const TensorLayout& dst) {
    auto u = [](uint32_t v) { return std::to_string(v); };
    return checks::join_items(
            {{"src", src.to_string()},
             {"filter", filter.to_string()},
             {"dst", dst.to_string()},
             {"is_ncdhw", u(param.format == Param::Format::NCDHW)},
             {"is_xcorr", u(param.mode == Param::Mode::CROSS_CORRELATION)},
             {"pad_d", u(param.pad_d)},
             {"pad_h", u(param.pad_h)},
             {"pad_w", u(param.pad_w)},
             {"stride_d", u(param.stride_d)},
             {"stride_h", u(param.stride_h)},
             {"stride_w", u(param.stride_w)},
             {"dilate_d", u(param.dilate_d)},
             {"dilate_h", u(param.dilate_h)},
             {"dilate_w", u(param.dilate_w)}});
}

// Reads the filter's axes by sparse type and format, so a dense filter must have 5 axes and a
// grouped one 6. Filter extents go through filter_extent_u32, which fails on a value too large for
// 32 bits instead of cutting it down.
Conv3DFilterMeta Convolution3DBase::canonize_filter_3d(const Param& param,
                                                       const TensorLayout& filter) {
    Conv3DFilterMeta ret;
    dnn_assert_contiguous(filter);
    // A filter without a valid dtype is accepted here and leaves dtype_enum at its initial value,
    // because enumv() is asked only of a valid dtype.
    if (filter.dtype.valid()) ret.dtype_enum = static_cast<uint32_t>(filter.dtype.enumv());
    ret.format = static_cast<uint32_t>(param.format);
    if (param.mode != Param::Mode::CROSS_CORRELATION) {
        dnn_assert_expr("param().mode == Mode::CROSS_CORRELATION",
                        param.mode == Param::Mode::FLIPPED, "invalid conv mode");
        ret.flip = 1;
    }

    // g is the offset of the first axis after the group axis: 0 for a dense filter and 1 for a
    // grouped one, whose axis 0 holds the group count. Both format branches add it to each axis
    // they read.
    size_t g = 0;
    if (param.sparse == Param::Sparse::DENSE) {
        dnn_assert_expr("filter.ndim == img_ndim + 2", filter.ndim == kImgNdim + 2,
                        "bad filter ndim for dense convolution: spatial_ndim=%zu "
                        "filter_ndim=%zu",
                        kImgNdim, filter.ndim);
        ret.group = 1;
    } else {
        dnn_assert_expr("param().sparse == Param::Sparse::GROUP",
                        param.sparse == Param::Sparse::GROUP, "invalid convolution sparse type");
        dnn_assert_expr("filter.ndim == img_ndim + 3", filter.ndim == kImgNdim + 3,
                        "bad filter ndim for group convolution: spatial_ndim=%zu "
                        "filter_ndim=%zu",
                        kImgNdim, filter.ndim);
        ret.group = checks::filter_extent_u32(filter, 0);
        g = 1;
    }

    auto f = [&filter](size_t axis) { return checks::filter_extent_u32(filter, axis); };
    if (param.format == Param::Format::NCDHW) {
        // A grouped NCDHW filter {2, 8, 4, 3, 3, 3} gives group 2, ocpg 8, icpg 4 and a 3x3x3
        // window.
        ret.ocpg = f(g);
        ret.icpg = f(g + 1);
        for (size_t i = 0; i < kImgNdim; ++i) ret.window[i] = f(g + 2 + i);
    } else {
        dnn_assert_expr("param().format == Param::Format::NDHWC",
                        param.format == Param::Format::NDHWC, "invalid conv tensor format");
        // NDHWC keeps the output channels first but moves the input channels behind the window, so
        // the same filter is written {2, 8, 3, 3, 3, 4} and icpg is read at g + 4.
        ret.ocpg = f(g);
        ret.icpg = f(g + 4);
        for (size_t i = 0; i < kImgNdim; ++i) ret.window[i] = f(g + 1 + i);
    }
    uint32_t stride[3] = {param.stride_d, param.stride_h, param.stride_w};
    uint32_t pad[3] = {param.pad_d, param.pad_h, param.pad_w};
    uint32_t dilation[3] = {param.dilate_d, param.dilate_h, param.dilate_w};
    for (size_t i = 0; i < kImgNdim; ++i) {
        ret.stride[i] = stride[i];
        ret.pad[i] = pad[i];
        ret.dilation[i] = dilation[i];
        // A zero dilation has to fail before the dilated window is computed, since (window - 1) *
        // 0 + 1 would quietly collapse any window to 1. With window 3 and dilation 2 the dilated
        // window is 5.
        dnn_assert(ret.dilation[i] > 0, "invalid dilation on spatial dim %zu: %u", i,
                   ret.dilation[i]);
        ret.dilated_window[i] = checks::dilated_window_u32(ret.window[i], ret.dilation[i], i);
    }
    return ret;
}

Conv3DFilterMeta Convolution3D::deduce_forward_layout(const Param& param,
                                                      const TensorLayout& src,
                                                      const TensorLayout& filter,
                                                      TensorLayout& dst) {
    // dst is captured by reference, so a message shows dst as it stands when text() is called,
    // including fields this method has already written.
    auto text = [&] { return conv3d_param_text(param, src, filter, dst); };
    dnn_assert_contiguous(src);
    dnn_assert_contiguous(filter);
    dnn_assert(src.ndim >= 5_z, "%s", text().c_str());
    dnn_assert(src.dtype == filter.dtype, "%s", text().c_str());
    // FLOAT admits Float32 and Float16, while FLOAT_IO16xC32 admits Float16 alone. In both cases
    // dst takes the dtype of src.
    if (param.data_type == Param::DataType::FLOAT) {
        dnn_assert_expr(
                "src.dtype == dtype::Float32() DNN_INC_FLOAT16( || src.dtype == "
                "dtype::Float16())",
                src.dtype == dtype::Float32() || src.dtype == dtype::Float16(),
                "invalid src dtype for conv: %s", src.dtype.name());
    } else {
        dnn_assert_expr("param().data_type == Param::DataType::FLOAT_IO16xC32",
                        param.data_type == Param::DataType::FLOAT_IO16xC32);
        dnn_assert(src.dtype == dtype::Float16(), "invalid src dtype for conv: %s",
                   src.dtype.name());
    }
    dst.dtype = src.dtype;
    // The earlier test for at least 5 axes keeps this subtraction from wrapping; the next check
    // then narrows the rank to exactly 5.
    size_t img_dim = src.ndim - 2;
    dnn_assert(img_dim == 3, "this is the convolution for 3D image");
    dnn_assert(filter.ndim == img_dim + 2 || filter.ndim == img_dim + 3, "%s", text().c_str());
    Conv3DFilterMeta cflt = canonize_filter_3d(param, filter);

    size_t src_or_dst_c_pos = 0, src_or_dst_spatial_start = 0;
    if (param.format == Param::Format::NCDHW) {
        src_or_dst_c_pos = 1;
        src_or_dst_spatial_start = 2;
    } else {
        dnn_assert_expr("param().format == Param::Format::NDHWC",
                        param.format == Param::Format::NDHWC, "invalid conv format");
        src_or_dst_c_pos = 4;
        src_or_dst_spatial_start = 1;
    }
    // in size_t: a product of two 32-bit counts must not wrap into a match
    dnn_assert_expr("cflt.icpg * cflt.group == src[src_or_dst_c_pos]",
                    size_t(cflt.icpg) * cflt.group == src[src_or_dst_c_pos], "%s",
                    text().c_str());

    // The rank is set before the axes are filled. The batch extent is copied, the channels become
    // ocpg * group, and each spatial axis is found from the dilated window: extent 7 with window
    // 3, stride 2 and pad 0 gives 3.
    dst.ndim = src.ndim;
    dst[0] = src[0];
    dst[src_or_dst_c_pos] = size_t(cflt.ocpg) * cflt.group;
    for (size_t i = 0; i < kImgNdim; ++i) {
        dst[i + src_or_dst_spatial_start] =
                checks::conv_out_extent(src[i + src_or_dst_spatial_start],
                                        cflt.dilated_window[i], cflt.stride[i], cflt.pad[i]);
    }
    dst.init_contiguous_stride();
    return cflt;
}

// Runs the forward shape rule in reverse: diff has the shape of a forward output, so its channels
// must equal ocpg * group, and grad receives icpg * group channels. Channels sit at axis 1 and
// spatial axes start at 2 in both layouts.
Conv3DFilterMeta Convolution3DBackwardData::deduce_layout(const Param& param,
                                                          const TensorLayout& filter,
                                                          const TensorLayout& diff,
                                                          TensorLayout& grad) {
    dnn_assert_expr("param().data_type == Param::DataType::FLOAT",
                    param.data_type == Param::DataType::FLOAT,
                    "only float type is supported for conv backward");
    auto text = [&] { return conv3d_param_text(param, filter, diff, grad); };
    dnn_assert_contiguous(filter);
    dnn_assert_contiguous(diff);
    dnn_assert(filter.ndim == 5_z || filter.ndim == 6_z, "%s", text().c_str());
    dnn_assert(diff.ndim == 5_z, "%s", text().c_str());
    dnn_assert(filter.dtype == diff.dtype, "%s", text().c_str());
    Conv3DFilterMeta cflt = canonize_filter_3d(param, filter);
    dnn_assert_expr("cflt.ocpg * cflt.group == diff[1]",
                    size_t(cflt.ocpg) * cflt.group == diff[1], "%s", text().c_str());

    grad.ndim = diff.ndim;
    grad.dtype = diff.dtype;
    grad[0] = diff[0];
    grad[1] = size_t(cflt.group) * cflt.icpg;
    for (size_t i = 0; i < kImgNdim; ++i) {
        // Extent 3 with stride 2, dilated window 3 and pad 0 gives 2 * (3 - 1) + 3 = 7, the
        // forward example undone. The helper takes its detail as a finished string, so text() runs
        // on each pass.
        grad[i + 2] = checks::conv_backward_extent(diff[i + 2], cflt.dilated_window[i],
                                                   cflt.stride[i], cflt.pad[i], text());
    }
    grad.init_contiguous_stride();
    return cflt;
}

}  // namespace dnn
