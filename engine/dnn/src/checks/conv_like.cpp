/*
 * Deduces output layouts for correlation, DCT channel selection and mask propagation, and matches
 * a convolution mask to its output. The operators are independent of one another and keep no
 * state. Each deduction refuses parameters that would break its arithmetic, then replaces dst with
 * a layout built from the computed shape. DCT selection also reads dst first, since the caller
 * picks the output dtype through it.
 */
#include "dnn/oprs/conv_like.h"

#include <cmath>

#include "check_utils.h"

namespace dnn {

using checks::operator""_z;

void Correlation::deduce_layout(const Param& param, const TensorLayout& data1,
                                const TensorLayout& data2, TensorLayout& dst) {
    dnn_assert_contiguous(data1);
    dnn_assert_contiguous(data2);
    // dst is replaced at the end, yet the layout passed in must already be contiguous.
    dnn_assert_contiguous(dst);
    dnn_assert_expr("param().format == Format::NCHW", param.format == Param::Format::NCHW);
    DType data1_dtype = data1.dtype, data2_dtype = data2.dtype;
    dnn_assert_expr(
            "data1_dtype == data2_dtype && data1_dtype.category() == DTypeCategory::FLOAT",
            data1_dtype == data2_dtype && data1_dtype.valid() &&
                    data1_dtype.category() == DTypeCategory::FLOAT);
    auto text = [&] {
        return checks::join_items({{"data1", data1.to_string()},
                                   {"data2", data2.to_string()},
                                   {"dst", dst.to_string()}});
    };
    dnn_assert(data1.ndim == 4_z, "%s", text().c_str());
    dnn_assert(data2.ndim == 4_z, "%s", text().c_str());
    // a zero stride has no finite extent, and converting one to an integer
    // is undefined
    dnn_assert_expr("param().center_stride > 0", param.center_stride > 0,
                    "zero center_stride: %s", text().c_str());

    // kernel_window + 2 * max_offset - 1 rounded down to even (toward minus
    // infinity, so a zero window gives 2 * max_offset - 2)
    int64_t border2 = int64_t(param.kernel_window) + 2 * int64_t(param.max_offset) - 1;
    // Window 4 with max_offset 4 gives 4 + 8 - 1 = 11, which drops to 10. Window 3 gives 10 and
    // stays.
    border2 -= border2 & 1;
    auto extent = [&](size_t in) {
        // Signed arithmetic lets an input smaller than the border go negative and fail the test
        // below, where unsigned arithmetic would wrap to a huge extent. Input 20 with pad 0,
        // border 10 and stride 2 gives 5; input 21 gives 5.5, rounded up to 6.
        int64_t numer = int64_t(in) + 2 * int64_t(param.pad) - border2;
        return std::ceil(static_cast<float>(numer) / static_cast<float>(param.center_stride));
    };
    float top_height_f = extent(data1[2]), top_width_f = extent(data1[3]);
    // Tested while still float, because converting a negative float to size_t is undefined.
    bool ok = top_width_f >= 1 && top_height_f >= 1;
    dnn_assert_expr("top_width >= 1 && top_height >= 1", ok);
    size_t top_height = static_cast<size_t>(top_height_f);
    size_t top_width = static_cast<size_t>(top_width_f);
    // max_offset 4 with offset_stride 2 gives 4 / 2 * 2 + 1 = 5 positions per direction, hence 25
    // output channels. A zero offset_stride skips the division and gives a single position.
    size_t grid_width =
            param.offset_stride ? size_t(param.max_offset / param.offset_stride) * 2 + 1 : 1;
    dst = TensorLayout(TensorShape{data1[0], grid_width * grid_width, top_height, top_width},
                       data1.dtype);
}

void DctChannelSelect::deduce_layout(const Param& param, const TensorLayout& src,
                                     const TensorLayout& mask_offset,
                                     const TensorLayout& mask_val, TensorLayout& dst) {
    // A mask_offset of rank 0 means that no mask is given. Otherwise it is a vector that is either
    // empty or has at least two entries, and mask_val must be a vector too.
    if (mask_offset.ndim != 0) {
        dnn_assert(mask_offset.ndim == 0 ||
                           (mask_offset.ndim == 1 &&
                            (mask_offset.shape[0] == 0 || mask_offset.shape[0] >= 2) &&
                            mask_val.ndim == 1),
                   "mask only support one valid dim");
    } else {
        dnn_assert(mask_val.ndim <= 1, "only support one dim");
    }
    dnn_assert_expr("src.dtype.enumv() == DTypeEnum::Uint8",
                    src.dtype.valid() && src.dtype.enumv() == DTypeEnum::Uint8,
                    "src.dtype == dtype::Uint8");
    dnn_assert_expr(
            "dst.dtype.enumv() == DTypeEnum::Float32 || dst.dtype.enumv() == "
            "DTypeEnum::QuantizedS8",
            dst.dtype.valid() && (dst.dtype.enumv() == DTypeEnum::Float32 ||
                                  dst.dtype.enumv() == DTypeEnum::QuantizedS8),
            "dst.dtype == dtype::Float32 || dst.dtype.enumv() == DTypeEnum::QuantizedS8");
    // sizes are read at four axes, and a zero block would be a modulo by zero
    dnn_assert(src.ndim == 4_z, "src=%s", src.to_string().c_str());
    size_t dct_block = param.dct_block;
    dnn_assert_expr("param().dct_block > 0", dct_block > 0, "dct block must be positive");
    size_t in = src[0], ic = src[1], ih = src[2], iw = src[3];
    dnn_assert(ih % dct_block == 0, "ih mod dctblock == 0");
    dnn_assert(iw % dct_block == 0, "iw mod dctblock == 0");
    // Without a mask each input channel yields one output channel per block coefficient: 3
    // channels with block 8 give 192. With a mask, the length of mask_val is the total output
    // channel count, not a count per input channel.
    size_t oc = ic * dct_block * dct_block;
    if (mask_offset.ndim == 1 && mask_offset.shape[0] > 1) oc = mask_val[0];
    if (param.fast_impl == Param::FastImpl::FIX_32_MASK) {
        dnn_assert(oc == 32, "Param::FastImpl::FIX_32_MASK oc must be 32, but %zu", oc);
    }
    size_t oh = ih / dct_block, ow = iw / dct_block;
    // Saved so that the caller's choice of Float32 or QuantizedS8 carries over into the new
    // layout.
    DType dst_dtype = dst.dtype;
    if (param.format == Param::Format::NCHW) {
        dst = TensorLayout(TensorShape{in, oc, oh, ow}, dst_dtype);
        return;
    }
    dnn_assert_expr("param().format == Param::Format::NCHW4", param.format == Param::Format::NCHW4,
                    "dct format must be nchw or nchw4");
    // NCHW4 splits the channels into groups of four on a trailing axis, so 32 channels become {in,
    // 8, oh, ow, 4}.
    dnn_assert(oc % 4 == 0, "oc mod 4 == 0 in nchw4");
    dst = TensorLayout(TensorShape{in, oc / 4, oh, ow, 4}, dst_dtype);
}

void MaskConvolution::check_mask_shape(const TensorLayout& dst, const TensorLayout& mask) {
    dnn_assert(dst[2] == mask[0]);
    dnn_assert(dst[3] == mask[1]);
}

void MaskPropagate::deduce_layout(const Param& param, const TensorLayout& src,
                                  TensorLayout& dst) {
    // the mask's extents are read at axes 0 and 1
    dnn_assert(src.ndim >= 2_z, "src=%s", src.to_string().c_str());
    // The window's span with dilation, widened to size_t before multiplying: window 3 with
    // dilation 2 spans 5.
    size_t fh = (size_t(param.window_h) - 1) * param.dilate_h + 1;
    size_t fw = (size_t(param.window_w) - 1) * param.dilate_w + 1;
    size_t oh = checks::conv_out_extent(src[0], fh, param.stride_h, param.pad_h);
    size_t ow = checks::conv_out_extent(src[1], fw, param.stride_w, param.pad_w);
    dst = TensorLayout(TensorShape{oh, ow}, src.dtype);
}

}  // namespace dnn
