/*
 * Shape rules and execution checks for remap, rotate, flip, power and colour conversion. Rotate,
 * flip and colour conversion share one scheme: a deduction builds the expected dst from src, and
 * the check runs it again and compares shapes. PowC instead sorts its exponent into integer or
 * float form and hands do_exec exactly one of the two. Colour conversion finds its height and
 * channel rules by numeric mode.
 */
#include "dnn/oprs/image.h"

#include <cfloat>
#include <cmath>

#include "check_utils.h"

namespace dnn {

using checks::operator""_z;

// The output's height and width come from map axes 1 and 2, while batch and channels come from
// src. Only dtype, rank and shape are written, so dst's strides stay as the caller left them.
void Remap::deduce_layout(const Param& param, const TensorLayout& src,
                          const TensorLayout& map_xy, TensorLayout& dst) {
    dst.dtype = src.dtype;
    dst.ndim = src.ndim;
    dst.shape[0] = src.shape[0];
    size_t height_axis = 0, width_axis = 0, channel_axis = 0;
    if (param.format == Param::Format::NHWC) {
        height_axis = 1;
        width_axis = 2;
        channel_axis = 3;
    } else {
        dnn_assert_expr("param().format == param::Remap::Format::NCHW",
                        param.format == param::Remap::Format::NCHW);
        height_axis = 2;
        width_axis = 3;
        channel_axis = 1;
    }
    dst.shape[height_axis] = map_xy.shape[1];
    dst.shape[width_axis] = map_xy.shape[2];
    dst.shape[channel_axis] = src.shape[channel_axis];
}

namespace {
void check_nhwc_image(const TensorLayout& src) {
    dnn_assert(src.ndim == 4_z && (src.shape[3] == 1_z || src.shape[3] == 3_z), "%s",
               ("src=" + src.to_string()).c_str());
}

void check_same_dtype(const TensorLayout& src, const TensorLayout& dst) {
    dnn_assert(src.dtype == dst.dtype, "%s is %s, %s is %s.", "src", src.dtype.name(), "dst",
               dst.dtype.name());
}

// Equal dtypes, then dst must have the shape deduce gives for src (strides
// are not compared).
template <typename Deduce>
void check_deduced_shape(const TensorLayout& src, const TensorLayout& dst, Deduce&& deduce) {
    check_same_dtype(src, dst);
    TensorLayout dst_expected;
    // Running the deduction also applies its own checks to src, so a bad src fails here before any
    // comparison with dst.
    deduce(src, dst_expected);
    dnn_assert(dst_expected.eq_shape(dst), "%s is %s, %s is %s.", "dst_expected",
               dst_expected.to_string().c_str(), "dst", dst.to_string().c_str());
}
}  // namespace

void Rotate::deduce_layout(const TensorLayout& src, TensorLayout& dst) {
    check_nhwc_image(src);
    // Height and width trade places: {1, 4, 6, 3} becomes {1, 6, 4, 3}.
    dst = TensorLayout(TensorShape{src[0], src[2], src[1], src[3]}, src.dtype);
}

void Rotate::check_exec(const TensorLayout& src, const TensorLayout& dst) {
    check_deduced_shape(src, dst, &Rotate::deduce_layout);
}

void Flip::deduce_layout(const TensorLayout& src, TensorLayout& dst) {
    check_nhwc_image(src);
    // Built anew from shape and dtype rather than copied from src, so src's strides are not
    // carried over.
    dst = TensorLayout(TensorShape{src[0], src[1], src[2], src[3]}, src.dtype);
}

void Flip::check_exec(const TensorLayout& src, const TensorLayout& dst) {
    check_deduced_shape(src, dst, &Flip::deduce_layout);
}

// Splits exponents so that whole numbers can take an integer path. 2.0 becomes the integer 2,
// while 0.5 rounds to 1, differs by 0.5 and stays a float. The tolerance also takes in values very
// near a whole number: 1e-8 becomes the integer 0.
PowC::Exponent PowC::classify_exp(float exp) {
    Exponent ret;
    float rounded = std::round(exp);
    // beyond the int range the integer form cannot hold the value; NaN fails
    // the comparisons and stays a float
    bool fits = std::fabs(rounded) < 2147483648.f;
    // The range test guards the cast below, since converting a float outside the int range is
    // undefined.
    if (fits && std::fabs(rounded - exp) < FLT_EPSILON) {
        ret.is_int = true;
        ret.int_exp = static_cast<int>(rounded);
    } else {
        ret.float_exp = exp;
    }
    return ret;
}

void PowC::exec(const TensorRef& src, const TensorRef& dst) {
    const TensorLayout &s = src.layout, &d = dst.layout;
    dnn_assert_expr(
            "src.layout.dtype == dst.layout.dtype && src.layout.dtype.category() == "
            "DTypeCategory::FLOAT && src.layout.eq_shape(dst.layout)",
            s.dtype == d.dtype && s.dtype.valid() && s.dtype.category() == DTypeCategory::FLOAT &&
                    s.eq_shape(d),
            "invalid layout: %s vs %s", s.to_string().c_str(), d.to_string().c_str());
    Exponent e = classify_exp(param().exp);
    if (e.is_int) {
        // The pointer refers to the local e, so it is valid only while do_exec runs. The null
        // argument tells do_exec which form applies.
        do_exec(src, dst, nullptr, &e.int_exp);
    } else {
        do_exec(src, dst, &e.float_exp, nullptr);
    }
}

namespace {

bool is_deprecated_cvt_mode(uint32_t mode) {
    switch (mode) {
        case 11: case 12: case 14: case 15: case 17: case 18: case 20: case 21:
            return true;
        default:
            return false;
    }
}

struct CvtGeometry {
    size_t oh, oc;
};

// Output height and channels of a mode, after the mode's input checks.
CvtGeometry cvt_color_geometry(uint32_t mode, size_t ic, size_t ih, size_t iw) {
    auto yuv = [&](size_t oc) {
        dnn_assert(ic == 1 && ih % 3 == 0 && iw % 2 == 0);
        // The single-channel input stacks the chroma rows below the luma rows, so it has 3/2 of
        // the image height: 12 input rows give an image of 8.
        return CvtGeometry{ih / 3 * 2, oc};
    };
    auto yuv6 = [&](size_t oc) {
        // Modes using this rule need input rows in multiples of 6, which makes the image height a
        // multiple of 4.
        dnn_assert(ic == 1 && ih % 6 == 0 && iw % 2 == 0);
        return CvtGeometry{ih / 3 * 2, oc};
    };
    switch (mode) {
        case 0: case 8:
            dnn_assert(ic == 3);
            return {ih, 1};
        case 1: case 2: case 7: case 9:
            dnn_assert(ic == 3);
            return {ih, 3};
        case 3:
            dnn_assert(ic == 1);
            return {ih, 3};
        case 4: case 5:
            dnn_assert(ic == 4);
            return {ih, 3};
        case 6:
            dnn_assert(ic == 4);
            return {ih, 1};
        case 10: case 13:
            return yuv(1);
        case 14: case 15: case 22: case 23: case 24: case 25: case 26: case 27:
            return yuv(3);
        case 16: case 19:
            return yuv6(1);
        case 17: case 18: case 20: case 21: case 28: case 29: case 30: case 31:
            return yuv6(3);
        default:
            dnn_throw("Can not find property cvt_color operator.");
    }
}

}  // namespace

void CvtColor::deduce_layout(const Param& param, const TensorLayout& src, TensorLayout& dst) {
    uint32_t mode = param.mode;
    if (is_deprecated_cvt_mode(mode)) {
        dnn_log_warn("Deprecated mode for cvtcolor, you should refer to the wiki for detail "
                     "usage");
        // Modes 11 and 12 have no case in cvt_color_geometry and would throw there, so they are
        // mapped to 22 and 23 first. The other deprecated modes keep their number and have cases
        // of their own.
        if (mode == 11) mode = 22;
        if (mode == 12) mode = 23;
    }
    // Only a coarse test of the channel count; the rule of the chosen mode narrows it to one exact
    // value.
    dnn_assert(src.ndim == 4_z &&
                       (src.shape[3] == 1_z || src.shape[3] == 3_z || src.shape[3] == 4_z),
               "%s", ("src=" + src.to_string()).c_str());
    CvtGeometry g = cvt_color_geometry(mode, src[3], src[1], src[2]);
    dst = TensorLayout(TensorShape{src[0], g.oh, src[2], g.oc}, src.dtype);
}

void CvtColor::check_layout_fwd(const Param& param, const TensorLayout& src,
                                const TensorLayout& dst) {
    // The lambda binds param, giving the two-argument form that check_deduced_shape calls.
    check_deduced_shape(src, dst, [&](const TensorLayout& s, TensorLayout& d) {
        deduce_layout(param, s, d);
    });
}

void CvtColor::check_exec(const TensorLayout& src, const TensorLayout& dst,
                          size_t workspace_in_bytes) {
    // Layouts are verified before the workspace query, which is computed from them.
    check_layout_fwd(src, dst);
    dnn_assert_contiguous(src);
    size_t required_workspace_in_bytes = get_workspace_in_bytes(src, dst);
    dnn_assert(workspace_in_bytes >= required_workspace_in_bytes);
}

}  // namespace dnn
