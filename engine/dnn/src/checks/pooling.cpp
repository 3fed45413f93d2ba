/*
 * Derives output layouts for pooling and ROI align, and checks an actual pooling destination
 * against the derived one. Pooling first converts the format-specific source shape to plain N, C,
 * H, W, computes the two spatial extents from that, and then writes the result back in the same
 * format. The axis order of a format is therefore spelled out in two switches, which must agree.
 * The execution check reruns this derivation and compares whole layouts instead of repeating the
 * rules.
 */
#include "dnn/oprs/pooling.h"

#include "check_utils.h"
#include "dnn/tensor_format.h"

namespace dnn {

using checks::operator""_z;

std::string Pooling::param_text(const Param& param, const TensorLayout& src,
                                const TensorLayout& dst) {
    auto u = [](uint32_t v) { return std::to_string(v); };
    auto b = [](bool v) { return std::string(v ? "1" : "0"); };
    return checks::join_items({{"src", src.to_string()},
                               {"dst", dst.to_string()},
                               {"pad_h", u(param.pad_h)},
                               {"pad_w", u(param.pad_w)},
                               {"stride_h", u(param.stride_h)},
                               {"stride_w", u(param.stride_w)},
                               {"window_h", u(param.window_h)},
                               {"window_w", u(param.window_w)},
                               {"is_max", b(param.mode == Param::Mode::MAX)},
                               {"is_nhwc", b(param.format == Param::Format::NHWC)},
                               {"is_nhwcd4", b(param.format == Param::Format::NHWCD4)}});
}

namespace {

struct PoolingInput {
    size_t n, c, ih, iw;
};

// Checks the rank the format needs and reads N, C, H, W (C multiplied back
// by the channel block).
PoolingInput read_pooling_input(const param::Pooling& param, const TensorLayout& src,
                                const std::string& msg) {
    using Format = param::Pooling::Format;
    const size_t* s = src.shape;
    switch (param.format) {
        case Format::NCHW:
            dnn_assert(src.ndim == 4_z, "%s", msg.c_str());
            return {s[0], s[1], s[2], s[3]};
        case Format::NHWC:
            dnn_assert(src.ndim == 4_z, "%s", msg.c_str());
            return {s[0], s[3], s[1], s[2]};
        // The c returned counts plain channels, so the block axis is multiplied by the block size
        // the format implies. For NCHW4, s[1] = 3 gives 12, which deduce_layout divides by 4 again
        // to get 3 blocks.
        case Format::NCHW4:
        case Format::NCHW44:
            dnn_assert(src.ndim == 5_z, "%s", msg.c_str());
            return {s[0], s[1] * 4, s[2], s[3]};
        case Format::NCHW32:
            dnn_assert(src.ndim == 5_z, "%s", msg.c_str());
            return {s[0], s[1] * 32, s[2], s[3]};
        case Format::NCHW88:
            dnn_assert(src.ndim == 5_z, "%s", msg.c_str());
            return {s[0], s[1] * 8, s[2], s[3]};
        case Format::CHWN4:
            // no rank check: the sizes of axes 0-3 are read as they are
            return {s[3], s[0] * 4, s[1], s[2]};
        // NHWCD4 and any value not listed above leave the switch here; the assertion after it then
        // lets through only NHWCD4 with five axes.
        default:
            break;
    }
    dnn_assert_expr("param().format == Param::Format::NHWCD4 && src.ndim == 5_z",
                    param.format == Format::NHWCD4 && src.ndim == 5_z, "%s", msg.c_str());
    // The channel blocks sit between height and width, on axis 2: {2, 8, 3, 6, 4} reads as n = 2,
    // c = 12, ih = 8, iw = 6.
    return {s[0], s[2] * 4, s[1], s[3]};
}

}  // namespace

void Pooling::deduce_layout(const Param& param, const TensorLayout& src, TensorLayout& dst) {
    auto msg = param_text(param, src, dst);
    dnn_assert_contiguous(src);
    PoolingInput in = read_pooling_input(param, src, msg);

    // This only logs, and the derivation goes on with the same values. Padding equal to the window
    // counts too: with a window of 2, a pad of 2 is logged and a pad of 1 is not. The casts make
    // the arguments match the %zu specifiers.
    if (param.pad_h >= param.window_h || param.pad_w >= param.window_w) {
        dnn_log_error(
                "pooling padding size (%zu %zu) should not be bigger than window size (%zu "
                "%zu), it only can be used in CaffePooling",
                size_t(param.pad_w), size_t(param.pad_h), size_t(param.window_w),
                size_t(param.window_h));
    }
    size_t oh = checks::conv_out_extent(in.ih, param.window_h, param.stride_h, param.pad_h);
    size_t ow = checks::conv_out_extent(in.iw, param.window_w, param.stride_w, param.pad_w);

    TensorShape shape;
    switch (param.format) {
        case Param::Format::NCHW:
            shape = {in.n, in.c, oh, ow};
            break;
        case Param::Format::NHWC:
            shape = {in.n, oh, ow, in.c};
            break;
        case Param::Format::NHWCD4:
            shape = {in.n, oh, in.c / 4, ow, 4};
            break;
        case Param::Format::NCHW4:
        case Param::Format::NCHW44:
            shape = {in.n, in.c / 4, oh, ow, 4};
            break;
        case Param::Format::NCHW32:
            shape = {in.n, in.c / 32, oh, ow, 32};
            break;
        case Param::Format::NCHW88:
            shape = {in.n, in.c / 8, oh, ow, 8};
            break;
        case Param::Format::CHWN4:
            shape = {in.c / 4, oh, ow, in.n, 4};
            break;
        // The formats that read_pooling_input lets through all have a case above, so this catches
        // a format added to that switch but not to this one.
        default:
            dnn_assert_expr("param().format == Param::Format::NHWCD4", false,
                            "invalid pooling format");
    }
    dst = TensorLayout(shape, src.dtype);
    // Results in other formats than NCHW take over the tensor format of src. The strides are set
    // again afterwards, so that they are computed with that format in place.
    if (param.format != Param::Format::NCHW) {
        dst.format = src.format;
        dst.init_contiguous_stride();
    }
}

void Pooling::check_exec(const Param& param, const TensorLayout& src, const TensorLayout& dst) {
    // deduce_layout copies the dtype of src into its result, so a differing dst dtype is reported
    // here on its own, before the full layouts are compared.
    dnn_assert(src.dtype == dst.dtype, "%s is %s, %s is %s.", "src", src.dtype.name(), "dst",
               dst.dtype.name());
    TensorLayout dst_expected;
    deduce_layout(param, src, dst_expected);
    dnn_assert(dst_expected.eq_layout(dst), "%s is %s, %s is %s.", "dst_expected",
               dst_expected.to_string().c_str(), "dst", dst.to_string().c_str());
    dnn_assert_expr(
            "src.dtype.category() == DTypeCategory::FLOAT || src.dtype == dtype::Int8() || "
            "src.dtype.category() == DTypeCategory::QUANTIZED",
            src.dtype.valid() && (src.dtype.category() == DTypeCategory::FLOAT ||
                                  src.dtype == dtype::Int8() ||
                                  src.dtype.category() == DTypeCategory::QUANTIZED));
}

// dst and index are tested for contiguity as passed in, then overwritten. There is one output per
// row of rois, so the batch size of src does not appear in the result: src {2, 16, 50, 50} with
// rois {7, 5} and a pooled size of 3 by 3 gives {7, 16, 3, 3}, with the dtype of src for dst and
// Int32 for index.
void ROIAlign::deduce_layout(const Param& param, const TensorLayout& src,
                             const TensorLayout& rois, TensorLayout& dst, TensorLayout& index) {
    dnn_assert_contiguous(src);
    dnn_assert_contiguous(rois);
    dnn_assert_contiguous(dst);
    dnn_assert_contiguous(index);
    dnn_assert_expr("param().format == Format::NCHW", param.format == Param::Format::NCHW);
    DType src_dtype = src.dtype, rois_dtype = rois.dtype;
    dnn_assert_expr("src_dtype == rois_dtype && src_dtype.category() == DTypeCategory::FLOAT",
                    src_dtype == rois_dtype && src_dtype.valid() &&
                            src_dtype.category() == DTypeCategory::FLOAT);
    auto msg = checks::join_items({{"src", src.to_string()},
                                   {"rois", rois.to_string()},
                                   {"dst", dst.to_string()},
                                   {"index", index.to_string()}});
    dnn_assert(src.ndim == 4_z, "%s", msg.c_str());
    dnn_assert(rois.ndim == 2_z, "%s", msg.c_str());
    dnn_assert(rois[1] == 5_z, "%s", msg.c_str());
    TensorShape shape{rois[0], src[1], param.pooled_height, param.pooled_width};
    dst = TensorLayout(shape, src.dtype);
    index = TensorLayout(shape, dtype::Int32());
}

}  // namespace dnn
