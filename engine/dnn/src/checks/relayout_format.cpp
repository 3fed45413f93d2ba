/*
 * Works out the shape, dtype, format and strides of a relayout result from the source layout and
 * the mode. deduce_layout takes the shape from a per-mode table, then has deduce_format check the
 * source format and choose a default or image2d output, and overwrites dst only after both have
 * finished. The shape table and the align-axis table are both keyed by mode and have to agree,
 * because the axis is an index into the shape built for that mode.
 */
#include "dnn/oprs/relayout_format.h"

#include "check_utils.h"
#include "dnn/handle.h"
#include "dnn/tensor_format.h"

namespace dnn {

using checks::operator""_z;

namespace {

using Mode = param::RelayoutFormat::Mode;
// Exclusive upper bound on the raw mode value. relayout_shape has a case for this many modes, so
// adding a mode means changing both.
constexpr uint32_t kNrModes = 27;

// Rounds up in integer arithmetic: 5 over 4 gives (5 + 3) / 4 = 2, and 0 gives 0. b must not be
// zero.
size_t div_ceil(size_t a, size_t b) {
    return (a + b - 1) / b;
}

// Rounds up to a multiple of 4 without dividing the result: 5 becomes 8, 8 stays 8.
size_t ceil4(size_t x) {
    return div_ceil(x, 4) * 4;
}

// A zero group would be a modulo by zero.
void check_group(uint32_t group) {
    dnn_assert_expr("param().group > 0", group > 0, "group must be positive, got %u", group);
}

// The returned shape depends on the mode and src, except that the NCHW4 weight mode hands back
// passed when src has neither 4 nor 5 axes.
TensorShape relayout_shape(const param::RelayoutFormat& param, const TensorLayout& src,
                           const TensorShape& passed) {
    const size_t* s = src.shape;
    switch (param.mode) {
        case Mode::NHWC_NHWCD4:
        case Mode::NHWC_NHWCD4_IMAGE:
            dnn_assert(src.ndim == 4);
            dnn_assert(src[3] % 4 == 0);
            // Channels move in front of the width and split into blocks of 4: {1, 10, 20, 8}
            // becomes {1, 10, 2, 20, 4}.
            return {s[0], s[1], s[3] / 4, s[2], 4};
        case Mode::NHWCD4_NHWC:
            dnn_assert(src.ndim == 5);
            return {s[0], s[1], s[3], s[2] * 4};
        case Mode::NCHW_NHWCD4:
        case Mode::NCHW_NHWCD4_IMAGE:
            // Channels are rounded up here, so 3 channels give one block of 4, where the NHWC
            // source modes insist on a multiple of 4.
            return {s[0], s[2], div_ceil(s[1], 4), s[3], 4};
        case Mode::NHWCD4_IMAGE_NCHW:
        case Mode::NHWCD4_NCHW:
            dnn_assert(src.ndim == 5);
            return {s[0], s[2] * 4, s[1], s[3]};
        case Mode::NHWCD4_CONV_DENSE_WEIGHT:
        case Mode::NHWCD4_CONV_DENSE_WEIGHT_IMAGE:
            dnn_assert(src.ndim == 4);
            dnn_assert(src[0] % 4 == 0);
            // The output channels are split into blocks, while the input channels are only padded
            // to a multiple of 4 and stay one axis: {8, 3, 5, 5} becomes {2, 5, 5, 4, 4}.
            return {s[0] / 4, s[2], s[3], ceil4(s[1]), 4};
        case Mode::NHWCD4_CONV_GROUP_WEIGHT:
        case Mode::NHWCD4_CONV_GROUP_WEIGHT_IMAGE:
            dnn_assert(src.ndim == 5);
            dnn_assert(src[1] % 4 == 0 && src[2] % 4 == 0);
            return {s[0], s[1] / 4, s[3], s[4], s[2], 4};
        case Mode::NHWCD4_CONV_CHAN_WEIGHT:
        case Mode::NHWCD4_CONV_CHAN_WEIGHT_IMAGE:
            dnn_assert(src.ndim == 5 && src[1] == 1 && src[2] == 1);
            return {s[0] / 4, 1, s[3], s[4], 4};
        case Mode::NHWCD4_CONV_DENSE_WEIGHT_4X4_IMAGE:
            dnn_assert(src.ndim == 4);
            dnn_assert(src[0] % 4 == 0);
            // Both channel axes are blocked here, hence the two trailing 4s: {8, 3, 5, 5} becomes
            // {2, 5, 5, 1, 4, 4}.
            return {s[0] / 4, s[2], s[3], div_ceil(s[1], 4), 4, 4};
        case Mode::NHWCD4_CONV_GROUP_WEIGHT_4X4_IMAGE:
            dnn_assert(src.ndim == 5);
            dnn_assert(src[1] % 4 == 0 && src[2] % 4 == 0);
            return {s[0], s[1] / 4, s[3], s[4], s[2] / 4, 4, 4};
        case Mode::NCHW4_CHWN4:
            dnn_assert(src.ndim == 5);
            dnn_assert(src[4] == 4);
            // Rotates the batch axis to just before the block of 4. CHWN4_NCHW4 below undoes it by
            // reading the batch from index 3.
            return {s[1], s[2], s[3], s[0], 4};
        case Mode::CHWN4_NCHW4:
            dnn_assert(src.ndim == 5);
            dnn_assert(src[4] == 4);
            return {s[3], s[0], s[1], s[2], 4};
        case Mode::NCHW_NCHW88_CONV_DENSE_WEIGHT:
            dnn_assert(src.ndim == 4, "src must be oihw, ndim == 4");
            dnn_assert(src[0] % 8 == 0,
                       "NCHW_NCHW88_CONV_DENSE_WEIGHT out channel must align to 8");
            return {s[0] / 8, div_ceil(s[1], 8), s[2], s[3], 8, 8};
        case Mode::NCHW_NCHW88_CONV_CHAN_WEIGHT:
            dnn_assert(src.ndim == 5, "src must be goihw, ndim == 5");
            // The group axis is the one packed by 8 and it is rounded up, so 12 groups take 2
            // blocks.
            return {div_ceil(s[0], 8), s[1], s[2], s[3], s[4], 8};
        case Mode::NCHW_NCHW88_CONV_GROUP_WEIGHT:
            dnn_assert(src.ndim == 5, "src must be goihw, ndim == 5");
            dnn_assert(src[1] % 8 == 0,
                       "NCHW_NCHW88_CONV_GROUP_WEIGHT out channel must align to 8");
            return {s[0], s[1] / 8, div_ceil(s[2], 8), s[3], s[4], 8, 8};
        case Mode::NCHW_NCHW88:
            return {s[0], div_ceil(s[1], 8), s[2], s[3], 8};
        case Mode::NCHW88_NCHW:
            return {s[0], s[1] * 8, s[2], s[3]};
        case Mode::NCHW_NCHW4_IC_SMALL:
            // With at most 4 channels the rounding below yields a single block, or none for 0
            // channels.
            dnn_assert(src[1] <= 4_z, "ic should be less equal 4");
            return {s[0], div_ceil(s[1], 4), s[2], s[3], 4};
        case Mode::NCHW_NCHW4_IC_SMALL_CONV_DENSE_WEIGHT:
            dnn_assert(src.ndim == 4, "src must be oihw, ndim == 4");
            dnn_assert(src[1] <= 4_z, "ic should be less equal 4");
            return {s[0], div_ceil(s[1], 4), s[2], s[3], 4};
        case Mode::NCHW_NCHW4: {
            dnn_assert(src.ndim == 4);
            size_t group = param.group;
            check_group(param.group);
            dnn_assert(src[1] % group == 0);
            // Rounding is done per group so that no block holds channels of two groups. 6 channels
            // in 3 groups give 2 per group and 3 blocks in all, where rounding the total would
            // give 2.
            return {s[0], group * div_ceil(s[1] / group, 4), s[2], s[3], 4};
        }
        case Mode::NCHW4_NCHW: {
            dnn_assert(src.ndim == 5);
            check_group(param.group);
            // A nonzero oc gives the channel count directly, which lets the caller drop padding
            // channels; 0 keeps all s[1] * 4 of them.
            TensorShape dst{s[0], param.oc ? param.oc : s[1] * 4, s[2], s[3]};
            dnn_assert_expr("dst[1] % param().group == 0", dst[1] % param.group == 0);
            return dst;
        }
        case Mode::NCHW_NCHW4_WEIGHT:
            // The output channels are padded but not divided, and the input channels become
            // blocks: {2, 3, 5, 7, 7} turns into {2, 4, 2, 7, 7, 4}.
            if (src.ndim == 5) return {s[0], ceil4(s[1]), div_ceil(s[2], 4), s[3], s[4], 4};
            if (src.ndim == 4) return {ceil4(s[0]), div_ceil(s[1], 4), s[2], s[3], 4};
            // any other rank leaves the output shape as the caller passed it
            return passed;
    }
    // Reached only when the stored mode matches no case. No value is returned after it, so this
    // call must not come back.
    assertion_failed(kNoLocation, __LINE__, nullptr, "0", "Invalid RelayoutFormat Mode");
}

// Align axis of the image2d output format of a mode; 0 for a default output.
size_t image2d_align_axis(Mode mode) {
    switch (mode) {
        case Mode::NHWC_NHWCD4_IMAGE:
        case Mode::NCHW_NHWCD4_IMAGE:
            // Index of the channel-block axis in the {n, h, c / 4, w, 4} shape that relayout_shape
            // gives these two modes.
            return 2;
        case Mode::NHWCD4_CONV_DENSE_WEIGHT_IMAGE:
        case Mode::NHWCD4_CONV_DENSE_WEIGHT_4X4_IMAGE:
            return 3;
        case Mode::NHWCD4_CONV_GROUP_WEIGHT_IMAGE:
        case Mode::NHWCD4_CONV_GROUP_WEIGHT_4X4_IMAGE:
            return 4;
        case Mode::NHWCD4_CONV_CHAN_WEIGHT_IMAGE:
            return 1;
        default:
            return 0;
    }
}

}  // namespace

// dst is input as well as output: a valid dtype in it is kept, and its old shape is passed on to
// relayout_shape.
void RelayoutFormat::deduce_layout(const Param& param, const Handle& handle,
                                   const TensorLayout& src, TensorLayout& dst) {
    TensorShape shape = relayout_shape(param, src, dst);
    // Has to be read before dst is reset below, or the caller's dtype would be lost.
    DType dtype = dst.dtype.valid() ? dst.dtype : src.dtype;
    TensorFormat format;
    deduce_format(param, handle, src.format, format);
    dst = TensorLayout(dtype);
    // Assigns the shape part alone, which leaves the dtype just set in place. Strides follow once
    // shape and format are both stored.
    static_cast<TensorShape&>(dst) = shape;
    dst.format = format;
    dst.init_contiguous_stride();
}

void RelayoutFormat::deduce_format(const Param& param, const Handle& handle, TensorFormat src,
                                   TensorFormat& dst) {
    size_t align = handle.image2d_pitch_alignment();
    uint32_t vendor_type = handle.image2d_vendor_type();
    if (static_cast<uint32_t>(param.mode) >= kNrModes) dnn_throw("Invalid relayout format mode");

    // The one mode that reads from an image. Its source must align at axis 2, as the NHWCD4 image
    // modes produce, with this handle's pitch alignment and vendor type.
    if (param.mode == Mode::NHWCD4_IMAGE_NCHW) {
        TensorFormat expect(Image2DPack4TensorFormat::make_raw(2, align, vendor_type));
        dnn_assert_expr("src == Image2DPack4TensorFormat::make_raw(2, align, vendor_type)",
                        src == expect, "invalid src format: expect=%s got=%s",
                        expect.to_string().c_str(), src.to_string().c_str());
    } else {
        TensorFormat expect = DefaultTensorFormat::make();
        dnn_assert_expr("src == DefaultTensorFormat::make()", src == expect,
                        "invalid src format: expect=%s got=%s", expect.to_string().c_str(),
                        src.to_string().c_str());
    }

    size_t axis = image2d_align_axis(param.mode);
    // 0 can stand for "no image" because no image mode in the table aligns at axis 0.
    if (!axis) {
        dst = DefaultTensorFormat::make();
        return;
    }
    // refused before the format is made, so a refused mode leaves nothing
    // in the process-wide format cache
    if (handle.type() != HandleType::NAIVE && handle.type() != HandleType::OPENCL) {
        dnn_throw(
                "Only naive and opencl handle support Image2DPack4TensorFormat, try build with "
                "debug for get more info");
    }
    dst = Image2DPack4TensorFormat::make(axis, align, vendor_type);
}

}  // namespace dnn
