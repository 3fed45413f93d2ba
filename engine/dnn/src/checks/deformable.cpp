/*
 * Deduces and cross-checks layouts for deformable convolution and deformable PS ROI pooling. For
 * the convolution, make_canonized_filter_meta gathers the filter numbers and derives the
 * deformable group count from the offset tensor; deduce_layout then proves that count against the
 * channels, the mask and the output size before it builds dst. Pooling takes its output shape from
 * the ROI count, the data channels and the pooled size.
 */
#include "check_utils.h"

#include <limits>
#include "dnn/oprs/conv_like.h"

namespace dnn {

using checks::operator""_z;

// Expects the caller to have checked the ranks already, because it reads offset at axis 1 and the
// filter's axes directly. deduce_layout does this before calling.
DeformableConv::CanonizedFilterMeta DeformableConv::make_canonized_filter_meta(
        const Param& param, size_t src_ndim, const TensorLayout& filter,
        const TensorLayout& offset) {
    CanonizedFilterMeta ret;
    dnn_assert_contiguous(filter);
    ret.dtype = filter.dtype;
    // As the group count takes axis 0 of a grouped filter, g shifts the later reads by one. A
    // grouped {2, 8, 4, 3, 3} and a plain {8, 4, 3, 3} thus give the same ocpg, icpg and window.
    size_t g = 0;
    ret.group = 1;
    if (param.sparse == Param::Sparse::GROUP) {
        dnn_assert(filter.ndim == 5, "filter dim should be 5 for group conv");
        ret.group = checks::filter_extent_u32(filter, 0);
        g = 1;
    }
    dnn_assert(param.mode == Param::Mode::CROSS_CORRELATION,
               "only support CROSS_CORRELATION mode");
    dnn_assert(param.format == Param::Format::NCHW, "only support nchw input layout");
    ret.spatial_ndim = static_cast<uint32_t>(src_ndim - 2);
    ret.ocpg = checks::filter_extent_u32(filter, g);
    ret.icpg = checks::filter_extent_u32(filter, g + 1);
    uint32_t dilation[2] = {param.dilate_h, param.dilate_w};
    uint32_t stride[2] = {param.stride_h, param.stride_w};
    uint32_t pad[2] = {param.pad_h, param.pad_w};
    for (size_t i = 0; i < 2; ++i) {
        ret.stride[i] = stride[i];
        ret.pad[i] = pad[i];
        ret.dilation[i] = dilation[i];
        // Refused before the dilated window is formed, where a zero dilation would shrink any
        // window to a single point.
        dnn_assert_expr("dilation[i] > 0", ret.dilation[i] > 0,
                        "invalid dilation on spatial dim %zu, %u", i, ret.dilation[i]);
        ret.window[i] = checks::filter_extent_u32(filter, g + 2 + i);
        ret.dilated_window[i] = checks::dilated_window_u32(ret.window[i], ret.dilation[i], i);
    }
    // The offset tensor carries two values per window point for each deformable group, so a 3x3
    // window with 36 offset channels gives 36 / 18 = 2 groups. An empty window gives 0 instead of
    // dividing by zero, and deduce_layout rejects that 0. The division drops a remainder, which
    // deduce_layout tests separately.
    size_t taps = size_t(ret.window[0]) * ret.window[1];
    size_t deformable_group = taps ? offset[1] / (2 * taps) : 0;
    // a group count past 32 bits would be narrowed into one that divides
    dnn_assert_expr("deformable group fits 32 bits",
                    deformable_group <= std::numeric_limits<uint32_t>::max(),
                    "deformable group too large: %zu", deformable_group);
    ret.deformable_group = static_cast<uint32_t>(deformable_group);
    return ret;
}

// The checks run in dependency order: ranks first, since the meta builder indexes the layouts,
// then non-zero groups, since they serve as divisors, and last the sizes. The returned meta is the
// one dst was derived from.
DeformableConv::CanonizedFilterMeta DeformableConv::deduce_layout(
        const Param& param, const TensorLayout& im, const TensorLayout& filter,
        const TensorLayout& offset, const TensorLayout& mask, TensorLayout& dst) {
    dnn_assert(im.ndim == 4, "invalid src layout: %s", ("im=" + im.to_string()).c_str());
    dnn_assert(filter.ndim == 4 || filter.ndim == 5, "invalid filter layout: %s",
               ("filter=" + filter.to_string()).c_str());
    dnn_assert(offset.ndim == 4, "invalid offset layout: %s",
               ("offset=" + offset.to_string()).c_str());
    dnn_assert(mask.ndim == 4, "invalid mask layout: %s", ("mask=" + mask.to_string()).c_str());

    CanonizedFilterMeta fm = make_canonized_filter_meta(param, im.ndim, filter, offset);
    size_t group = fm.group, deformable_group = fm.deformable_group;
    dnn_assert(group > 0 && deformable_group > 0, "group and deformable group should > 0");
    size_t ic = im[1], icpg = fm.icpg, oc = group * fm.ocpg;
    // The filter states its input channels per group, so im must have exactly icpg * group of
    // them: 8 channels fit icpg 4 with group 2.
    dnn_assert(ic == icpg * group, "im ic != group * icpg of filter");
    // Deformable groups are counted apart from the filter's groups and must split both the input
    // and the output channels evenly.
    dnn_assert(ic % deformable_group == 0, "ic %% deformable_group != 0");
    dnn_assert(oc % deformable_group == 0, "oc %% deformable_group != 0");

    std::string offset_text = "offset=" + offset.to_string();
    std::string mask_text = "mask=" + mask.to_string();
    // a non-zero deformable group implies fh * fw > 0, so the divisions
    // below are safe
    size_t fh = fm.window[0], fw = fm.window[1];
    // The mask holds one value per window point where the offset holds two. For a 3x3 window and 2
    // deformable groups that means 36 offset channels and 18 mask channels. Exact divisibility is
    // tested first, so that the comparison of quotients below cannot hide a remainder.
    dnn_assert((offset[1] % (2 * fh * fw) == 0) && (mask[1] % (fh * fw) == 0),
               "invalid deformable group deduced from offset(%s) or mask(%s)",
               offset_text.c_str(), mask_text.c_str());
    dnn_assert((offset[1] / (2 * fh * fw)) == (mask[1] / (fh * fw)),
               "offset(%s) and mask(%s) should have same deformable group", offset_text.c_str(),
               mask_text.c_str());
    dnn_assert((offset[2] == mask[2]) && (offset[3] == mask[3]),
               "offset(%s) and mask(%s) should have same spatial dim", offset_text.c_str(),
               mask_text.c_str());
    size_t oh = checks::conv_out_extent(im[2], fm.dilated_window[0], fm.stride[0], fm.pad[0]);
    size_t ow = checks::conv_out_extent(im[3], fm.dilated_window[1], fm.stride[1], fm.pad[1]);
    // Offsets are given per output position, so the spatial size deduced from im must equal that
    // of the offset tensor. The mask was already matched to the offset, which covers it as well.
    dnn_assert(oh == offset[2], "deduced oh(%zu) != offset oh(%zu)", oh, offset[2]);
    dnn_assert(ow == offset[3], "deduced ow(%zu) != offset ow(%zu)", ow, offset[3]);
    dst = TensorLayout(TensorShape{im[0], oc, oh, ow}, im.dtype);
    return fm;
}

void DeformablePSROIPooling::deduce_layout(const Param& param, const TensorLayout& data,
                                           const TensorLayout& rois,
                                           const TensorLayout& trans, TensorLayout& out_data,
                                           TensorLayout& out_count) {
    dnn_assert_contiguous(data);
    dnn_assert_contiguous(rois);
    dnn_assert_contiguous(trans);
    dnn_assert_expr("data.dtype.enumv() == DTypeEnum::Float32",
                    data.dtype.valid() && data.dtype.enumv() == DTypeEnum::Float32,
                    "DeformablePSROIPooling only support float32 input");
    // Both outputs are captured by reference and not yet assigned during the checks, so a message
    // shows them as the caller passed them.
    auto text = [&] {
        return "data: data=" + data.to_string() + ", rois: rois=" + rois.to_string() +
               ", trans: trans=" + trans.to_string() + ", out_data: out_data=" +
               out_data.to_string() + ", out_count: out_count=" + out_count.to_string();
    };
    dnn_assert(data.ndim == 4_z, "invalid data shape, %s", text().c_str());
    dnn_assert(rois.ndim == 2_z && rois[1] == 5, "invalid rois shape, %s", text().c_str());
    dnn_assert(trans.ndim == 4_z, "invalid trans shape, %s", text().c_str());
    // skip_trans lifts only the shape match; trans must still have four axes. Otherwise it holds
    // two channels over the pooled grid.
    if (!param.skip_trans) {
        dnn_assert_expr(
                "trans[1] == 2_z && trans[2] == param().pooled_h && trans[3] == "
                "param().pooled_w",
                trans[1] == 2_z && trans[2] == param.pooled_h && trans[3] == param.pooled_w,
                "invalid trans shape: %s", text().c_str());
    }
    // One pooled map per ROI and data channel: 10 ROIs over 256 channels pooled to 7x7 give {10,
    // 256, 7, 7}. out_count has the same shape and dtype as out_data.
    TensorShape shape{rois[0], data[1], param.pooled_h, param.pooled_w};
    out_data = TensorLayout(shape, data.dtype);
    out_count = TensorLayout(shape, data.dtype);
}

}  // namespace dnn
