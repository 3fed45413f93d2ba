// Run-time check of a conv-bias call, and the batch conv-bias layout rule.
#include <cmath>

#include "dnn/errors.h"
#include "dnn/oprs/convolution.h"
#include "helper.h"

namespace dnn {

using namespace conv_detail;

namespace {

// Applies to 8-bit quantized sources only; other sources return at once. The bias must then be
// QuantizedS32 with a matching scale, or Float32.
void check_bias_dtype(const TensorLayout& src, const TensorLayout& filter,
                      const TensorLayout& bias) {
    DTypeEnum se = src.dtype.enumv();
    if (se != DTypeEnum::Quantized8Asymm && se != DTypeEnum::QuantizedS8) return;
    // also without a bias: its dtype carries the accumulator's scale
    if (is_enumv(bias.dtype, DTypeEnum::QuantizedS32)) {
        float scale_src = scale_of(src.dtype);
        float scale_filter = scale_of(filter.dtype);
        float scale_bias = scale_of(bias.dtype);
        // one fused multiply-subtract in single precision
        float diff = std::fma(scale_src, scale_filter, -scale_bias);
        dnn_assert_expr("std::abs(scale_src * scale_filter - scale_bias) < 1e-6",
                        std::abs(diff) < 1e-6, "scale_src: %f scale_filter: %f scale_bias: %f",
                        scale_src, scale_filter, scale_bias);
        return;
    }
    dnn_assert_expr("bias.dtype.enumv() == DTypeEnum::Float32",
                    is_enumv(bias.dtype, DTypeEnum::Float32));
}

// With a quantized dst only the shapes are compared, because the bias dtype asked for above need
// not be that of dst.
bool bias_matches_dst(const TensorLayout& bias, const TensorLayout& dst) {
    if (dst.dtype.category() == DTypeCategory::QUANTIZED) return bias.eq_shape(dst);
    return bias.eq_layout(dst);
}

// An axis the bias does not have reads as 0: what lies beyond ndim is not
// meaningful and must not pass for a broadcast extent.
size_t bias_extent(const TensorLayout& bias, size_t axis) {
    return axis < bias.ndim ? bias.shape[axis] : 0;
}

// One entry of the broadcast-vector table: 0 means "equal to dst's extent",
// any other value the required extent.
void check_bias_extent(const TensorLayout& bias, const TensorLayout& dst, size_t axis,
                       size_t required) {
    // The assertion texts are picked by axis and cover 0 to 3. Axis 4 has to be handled before
    // either table is indexed.
    static const char* const kOne[] = {"bias.shape[0] == 1", "bias.shape[1] == 1",
                                       "bias.shape[2] == 1", "bias.shape[3] == 1"};
    static const char* const kDst[] = {"bias.shape[0] == dst.shape[0]",
                                       "bias.shape[1] == dst.shape[1]",
                                       "bias.shape[2] == dst.shape[2]",
                                       "bias.shape[3] == dst.shape[3]"};
    size_t extent = bias_extent(bias, axis);
    // The last axis is a fixed block size. For a required 8 the first and third tests pass at
    // once, and the second demands an extent of 8.
    if (axis == 4) {
        dnn_assert_expr("bias.shape[4] == 4", required != 4 || extent == 4);
        dnn_assert_expr("bias.shape[4] == 8", required != 8 || extent == 8);
        dnn_assert_expr("bias.shape[4] == 32", required != 32 || extent == 32);
        return;
    }
    if (required == 1) {
        dnn_assert_expr(kOne[axis], extent == 1);
        return;
    }
    dnn_assert_expr(kDst[axis], extent == dst.shape[axis], "bias:%s, dst:%s",
                    bias.to_string().c_str(), dst.to_string().c_str());
}

// Checks a bias that holds one value per channel and is broadcast over the rest. For NCHW and a
// dst of {8, 16, 7, 7} it must be {1, 16, 1, 1}.
void check_bias_vector(const param::ConvBias& p, const TensorLayout& bias,
                       const TensorLayout& dst) {
    // 0 is free to serve as the marker because no rule asks for a literal extent of 0.
    constexpr size_t D = 0;  // dst's extent
    struct Rule {
        size_t ndim;
        size_t extents[5];
    };
    // Filled by each case that breaks; the default case returns, so the loop never reads it unset.
    Rule r;
    switch (p.format) {
        case Format::NCHW:
        // Formats that convert are grouped by their output side, since the bias is added to the
        // result: NCHW4_NCHW takes the plain shape, NCHW32_NCHW4 a block of 4 and NCHW4_NCHW32 a
        // block of 32.
        case Format::NCHW4_NCHW:
            r = {4, {1, D, 1, 1}};
            break;
        case Format::NHWC:
            r = {4, {1, 1, 1, D}};
            break;
        case Format::NHWCD4:
            r = {5, {1, 1, D, 1, 4}};
            break;
        case Format::NCHW4:
        case Format::NCHW44:
        case Format::NCHW44_DOT:
        case Format::NCHW32_NCHW4:
            r = {5, {1, D, 1, 1, 4}};
            break;
        case Format::NCHW8:
        case Format::NCHW88:
            r = {5, {1, D, 1, 1, 8}};
            break;
        case Format::NCHW32:
        case Format::NCHW4_NCHW32:
            r = {5, {1, D, 1, 1, 32}};
            break;
        case Format::CHWN4:
            // Channels come first in this layout, so axis 0 follows dst.
            r = {5, {D, 1, 1, 1, 4}};
            break;
        default:
            // NHWCD4 has a case of its own, so this fails for a format that has no rule in the
            // table.
            dnn_assert_expr("param().format == param::ConvBias::Format::NHWCD4",
                            p.format == param::ConvBias::Format::NHWCD4);
            return;
    }
    for (size_t i = 0; i < r.ndim; ++i) check_bias_extent(bias, dst, i, r.extents[i]);
}

void check_residual(const param::ConvBias& p, const TensorLayout& z, const TensorLayout& dst) {
    // An ndim of 0 means there is no residual input. Otherwise z must match dst in shape and dtype
    // enum, and the two formats that change the block size are refused.
    if (!z.ndim) return;
    dnn_assert_expr("param().format != param::ConvBias::Format::NCHW32_NCHW4",
                    p.format != param::ConvBias::Format::NCHW32_NCHW4);
    dnn_assert_expr("param().format != param::ConvBias::Format::NCHW4_NCHW32",
                    p.format != param::ConvBias::Format::NCHW4_NCHW32);
    dnn_assert_expr("z.dtype.enumv() == dst.dtype.enumv()", same_enumv(z.dtype, dst.dtype));
    dnn_assert(z.eq_shape(dst));
}

}  // namespace

// Validates a call just before it runs and returns the filter description obtained from the
// forward layout check. dst is const, so its layout must already be complete.
ConvFilterMeta ConvBiasBase::check_exec(const TensorLayout& src, const TensorLayout& filter,
                                        const TensorLayout& bias, const TensorLayout& z,
                                        const TensorLayout& dst, size_t workspace_in_bytes,
                                        const PreprocessedFilter* preprocessed_filter) {
    dnn_assert_expr("src.dtype.enumv() == filter.dtype.enumv()",
                    same_enumv(src.dtype, filter.dtype));
    check_bias_dtype(src, filter, bias);
    ConvFilterMeta ret = check_forward_layouts(src, filter, dst);
    conv_check_contiguous(bias);
    // Asked for only after the dtypes and layouts have been accepted, since the amount is derived
    // from them. A larger workspace than needed is fine.
    size_t required_workspace_in_bytes =
            get_workspace_in_bytes(src, filter, bias, z, dst, preprocessed_filter);
    dnn_assert(workspace_in_bytes >= required_workspace_in_bytes,
               "worksapce have size of %zu, but need %zu", workspace_in_bytes,
               required_workspace_in_bytes);
    // A bias of dst's full shape ends the check; kernels never read z.
    if (bias.ndim) {
        if (bias_matches_dst(bias, dst)) return ret;
        check_bias_vector(param(), bias, dst);
    }
    check_residual(param(), z, dst);
    return ret;
}

// Each batch item has its own filter, stored along a leading axis. That axis is removed and the
// ordinary forward rule is applied to what remains.
void BatchConvBiasBase::deduce_layout(const TensorLayout& src, const TensorLayout& filter,
                                      const TensorLayout& bias, const TensorLayout& z,
                                      TensorLayout& dst) const {
    (void)bias;
    (void)z;
    // Guards the unsigned ndim - 1 below, which would wrap for an empty filter layout.
    dnn_assert(filter.ndim >= 1, "batch conv-bias filter %s has no batch axis",
               filter.to_string().c_str());
    TensorLayout non_batch(filter.dtype);
    non_batch.format = filter.format;
    non_batch.ndim = filter.ndim - 1;
    for (size_t i = 1; i < filter.ndim; ++i) {
        non_batch.shape[i - 1] = filter.shape[i];
        // Strides are copied, not recomputed, so non_batch describes one item's filter as it lies
        // in memory. A filter of {4, 8, 3, 5, 5} becomes {8, 3, 5, 5} with the strides of its last
        // four axes.
        non_batch.stride[i - 1] = filter.stride[i];
    }
    deduce_forward_layout(src, non_batch, dst);
}

}  // namespace dnn
