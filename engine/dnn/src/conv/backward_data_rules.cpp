// Dtype and layout of the gradient with respect to a convolution's input.
#include <vector>

#include "dnn/errors.h"
#include "dnn/oprs/convolution.h"
#include "helper.h"

namespace dnn {

using namespace conv_detail;

namespace {

// A linear scan is enough, as deduce_dtype puts at most two entries in the list.
bool vec_contains(const std::vector<DType>& vec, DType dt) {
    for (DType v : vec)
        if (v == dt) return true;
    return false;
}

}  // namespace

// grad is input and output: a valid dtype must be among the supported ones, and an invalid one is
// replaced by the first of them. The order in which candidates are pushed therefore decides the
// default.
void ConvolutionBackwardDataBase::deduce_dtype(DType filter, DType diff, DType& grad) const {
    std::vector<DType> supported_dst_dtype;
    auto both = [&](DTypeEnum e) { return is_enumv(filter, e) && is_enumv(diff, e); };
    if (filter.valid() && diff.valid() && filter.category() == DTypeCategory::FLOAT &&
        diff.category() == DTypeCategory::FLOAT) {
        supported_dst_dtype.push_back(filter);
    } else if (both(DTypeEnum::QuantizedS8) || both(DTypeEnum::Quantized8Asymm)) {
        // Pushed first, so the 32-bit type is the default for quantized inputs.
        supported_dst_dtype.push_back(dtype::QuantizedS32(mul_scale(filter, diff)));
        // A caller may ask for the 8-bit type of diff instead. Its own grad dtype is pushed, which
        // keeps the quantization parameters it chose.
        if (is_enumv(grad, diff.enumv())) supported_dst_dtype.push_back(grad);
    } else if (both(DTypeEnum::Int8)) {
        supported_dst_dtype.push_back(dtype::Int32());
    } else {
        // The list is still empty on this path, so the code below depends on on_error not
        // returning.
        ErrorHandler::on_error(ssprintf("unsupported input / diff DType: %s x %s", filter.name(),
                                        diff.name()));
    }
    if (grad.valid()) {
        dnn_assert(vec_contains(supported_dst_dtype, grad), "unsupported ConvBwd(%s, %s) -> %s",
                   filter.name(), diff.name(), grad.name());
    } else {
        grad = supported_dst_dtype[0];
    }
    dnn_assert(param().compute_mode != Param::ComputeMode::FLOAT32 ||
                       filter.enumv() == DTypeEnum::Float16 ||
                       filter.enumv() == DTypeEnum::BFloat16,
               "ComputeMode::FLOAT32 is only available for Float16/BFloat16 input / output.");
}

// Inverts the shape rule of a forward convolution: diff has the shape of its output, and grad gets
// the shape of its input.
void ConvolutionBackwardDataBase::deduce_layout(const TensorLayout& filter,
                                                const TensorLayout& diff,
                                                TensorLayout& grad) const {
    auto errmsg = [&]() { return conv_param_text(filter, diff, grad, param()); };
    conv_check_contiguous(filter);
    conv_check_contiguous(diff);
    dnn_assert(filter.ndim == 4_z || filter.ndim == 5_z, "%s", errmsg().c_str());
    dnn_assert(diff.ndim == 4_z || diff.ndim == 5_z, "%s", errmsg().c_str());
    // Writes into grad.dtype, which is saved further down before grad is replaced.
    deduce_dtype(filter.dtype, diff.dtype, grad.dtype);
    ConvFilterMeta cflt = canonize_filter(diff.ndim, filter);

    // input extent of spatial axis i from the diff extent d
    auto deduce = [&](size_t d, size_t i) {
        size_t pad = cflt.pad[i];
        // an empty diff axis has no input extent to recover
        size_t e = d ? cflt.stride[i] * (d - 1) + cflt.dilated_window[i] : 0;
        // Tested before the unsigned subtraction, which would wrap. An empty diff axis has e = 0
        // and always fails here.
        dnn_assert_expr("i > pad * 2", e > pad * 2, "%s", errmsg().c_str());
        return e - pad * 2;
    };

    TensorShape out;
    Format f = param().format;
    if (f == Format::NCHW || f == Format::NHWC) {
        size_t src_or_dst_c_pos = f == Format::NCHW ? 1 : 3;
        size_t spatial_start = f == Format::NCHW ? 2 : 1;
        // diff carries the convolution's output channels and grad its input channels. With 2
        // groups, ocpg 8 and icpg 4, diff must have 16 channels and grad gets 8.
        dnn_assert_expr("cflt.ocpg * cflt.group == diff[src_or_dst_c_pos]",
                        size_t(cflt.ocpg) * cflt.group == diff[src_or_dst_c_pos], "%s",
                        errmsg().c_str());
        out.ndim = diff.ndim;
        out[0] = diff[0];
        out[src_or_dst_c_pos] = size_t(cflt.group) * cflt.icpg;
        for (size_t i = 0; i < cflt.spatial_ndim; ++i)
            out[spatial_start + i] = deduce(diff[spatial_start + i], i);
    } else if (f == Format::NHWCD4) {
        dnn_assert(diff.ndim == 5, "valid diff ndim for NHWCD4, expected=5, got=%zu", diff.ndim);
        dnn_assert_expr("cflt.ocpg * cflt.group == diff[2] * 4",
                        size_t(cflt.ocpg) * cflt.group == diff[2] * 4, "%s", errmsg().c_str());
        size_t ic = size_t(cflt.group) * cflt.icpg;
        // Without this, the division by 4 below would silently drop the leftover channels.
        dnn_assert(ic % 4 == 0);
        // The spatial axes are 1 and 3 here because the channel blocks lie between them.
        out = TensorShape{diff[0], deduce(diff[1], 0), ic / 4, deduce(diff[3], 1), 4};
        dnn_assert(diff[4] == 4);
    } else if (f == Format::NCHW4) {
        dnn_assert(diff.ndim == 5, "valid diff ndim for NCHW4, expected=5, got=%zu", diff.ndim);
        dnn_assert(cflt.group == 1, "%s", errmsg().c_str());
        dnn_assert_expr("cflt.ocpg * cflt.group == diff[1] * 4",
                        size_t(cflt.ocpg) * cflt.group == diff[1] * 4, "%s", errmsg().c_str());
        // The group count is 1 at this point, so icpg is the whole input channel count.
        size_t ic = cflt.icpg;
        dnn_assert(ic % 4 == 0);
        out = TensorShape{diff[0], ic / 4, deduce(diff[2], 0), deduce(diff[3], 1), 4};
        dnn_assert(diff[4] == 4);
    } else {
        // Fails for each format that gets here, since NHWCD4 was handled above; out is never used
        // unset.
        dnn_assert(param().format == Param::Format::NHWCD4);
    }
    DType grad_dtype = grad.dtype;
    grad = TensorLayout(out, grad_dtype);
    // Set before the strides are computed, so that they are initialised on a layout that already
    // has its final format.
    grad.format = diff.format;
    grad.init_contiguous_stride();
}

}  // namespace dnn
