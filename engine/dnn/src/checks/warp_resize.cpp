// Layout rules of the perspective warp, the affine warp and resize. Every
// CPU level runs them before it executes.
#include <string>

#include "check_utils.h"
#include "dnn/oprs/image.h"

namespace dnn {

using checks::operator""_z;

namespace {

// A stored value that matches no enumerator reads as UNKNOWN, so the message can be built before
// the interpolation mode has been checked.
const char* imode_name(param::Remap::InterpolationMode m) {
    switch (m) {
        case param::Remap::InterpolationMode::NEAREST: return "NEAREST";
        case param::Remap::InterpolationMode::LINEAR: return "LINEAR";
        case param::Remap::InterpolationMode::AREA: return "AREA";
        case param::Remap::InterpolationMode::CUBIC: return "CUBIC";
        case param::Remap::InterpolationMode::LANCZOS4: return "LANCZOS4";
    }
    return "UNKNOWN";
}

const char* bmode_name(param::Remap::BorderMode m) {
    switch (m) {
        case param::Remap::BorderMode::REPLICATE: return "REPLICATE";
        case param::Remap::BorderMode::REFLECT: return "REFLECT";
        case param::Remap::BorderMode::REFLECT_101: return "REFLECT_101";
        case param::Remap::BorderMode::WRAP: return "WRAP";
        case param::Remap::BorderMode::CONSTANT: return "CONSTANT";
        case param::Remap::BorderMode::TRANSPARENT: return "TRANSPARENT";
        case param::Remap::BorderMode::ISOLATED: return "ISOLATED";
    }
    return "UNKNOWN";
}

// An invalid dtype answers false here and in the two predicates below, without being asked for its
// category or enum.
bool is_float(DType d) { return d.valid() && d.category() == DTypeCategory::FLOAT; }
bool is_int_or_quantized(DType d) {
    return d.valid() &&
           (d.category() == DTypeCategory::INT || d.category() == DTypeCategory::QUANTIZED);
}
// An invalid dtype reads as Float32, so a caller that compares the result must also test valid(),
// as the dtype lists below do.
DTypeEnum enumv(DType d) { return d.valid() ? d.enumv() : DTypeEnum::Float32; }
bool is_enum(DType d, DTypeEnum e) { return d.valid() && d.enumv() == e; }

}  // namespace

// Text shared by most checks of the perspective warp. The border value is added for CONSTANT
// alone.
std::string WarpPerspective::param_message(const TensorLayout& src, const TensorLayout& mat,
                                           const TensorLayout& mat_idx,
                                           const TensorLayout& dst) const {
    std::string s = "src=" + src.to_string() + ", mat=" + mat.to_string() +
                    ", mat_idx=" + mat_idx.to_string() + ", dst=" + dst.to_string() +
                    ", imode=" + imode_name(param().imode) + ", bmode=" + bmode_name(param().bmode);
    if (param().bmode == param::WarpPerspective::BorderMode::CONSTANT)
        s += ssprintf(", %f", param().border_value);
    return s;
}

// Runs from general to specific: contiguity, ranges of format and border mode, ranks, matrix and
// batch, then the rules of the format. The later steps index axes whose existence the rank checks
// have established, so the order matters.
void WarpPerspective::check_forward_layouts(const TensorLayout& src, const TensorLayout& mat,
                                            const TensorLayout& mat_idx,
                                            const TensorLayout& dst) const {
    using Format = param::WarpPerspective::Format;
    dnn_assert_contiguous(mat);
    dnn_assert_contiguous(src);
    dnn_assert_contiguous(dst);
    // The range test works on the raw number: 0 to 3 and 12 to 14 pass, 4 to 11 and 15 upwards
    // fail.
    uint32_t fv = static_cast<uint32_t>(param().format);
    dnn_assert_expr(
            "param().format == param::WarpPerspective::Format::NHWC || param().format == "
            "param::WarpPerspective::Format::NCHW || param().format == "
            "param::WarpPerspective::Format::NHWC_NCHW",
            fv <= 3 || (fv >= 12 && fv <= 14));
    // the kernels map positions outside the image through the border mode;
    // a stored value that names no mode would map them outside it
    uint32_t bv = static_cast<uint32_t>(param().bmode);
    dnn_assert_expr("param().bmode <= param::WarpPerspective::BorderMode::ISOLATED",
                    bv <= static_cast<uint32_t>(param::WarpPerspective::BorderMode::ISOLATED),
                    "invalid border mode %u", bv);
    std::string msg = param_message(src, mat, mat_idx, dst);
    // m points into msg, so msg has to stay alive and unchanged until the last check that prints
    // it.
    const char* m = msg.c_str();
    Format f = param().format;
    // The packed formats carry a fifth axis for the block of 4. The two IC_SMALL formats read a
    // plain 4-axis image and write a packed one, so their ranks differ.
    if (f == Format::NHWCD4 || f == Format::NCHW4) {
        dnn_assert(src.ndim == 5_z, "%s", m);
        dnn_assert(dst.ndim == 5_z, "%s", m);
    } else if (f == Format::NHWC_NCHW4_IC_SMALL || f == Format::NCHW_NCHW4_IC_SMALL) {
        dnn_assert(src.ndim == 4_z, "%s", m);
        dnn_assert(dst.ndim == 5_z, "%s", m);
    } else {
        dnn_assert(src.ndim == 4_z, "%s", m);
        dnn_assert(dst.ndim == 4_z, "%s", m);
    }
    dnn_assert(mat.ndim == 3_z, "%s", m);
    // There is one matrix per output image, whether or not mat_idx is given.
    dnn_assert(dst.shape[0] == mat.shape[0], "%s", m);
    // With mat_idx the source batch is free to differ from the output batch: 2 source images with
    // 5 matrices and 5 indices give 5 outputs. An ndim of 0 means no index was passed.
    if (mat_idx.ndim) {
        dnn_assert(mat_idx.dtype == dtype::Int32() && mat_idx.ndim == 1, "%s", m);
        dnn_assert(mat.shape[0] == mat_idx.shape[0], "%s", m);
        dnn_assert_contiguous(mat_idx);
    } else {
        // Without an index, image i is warped by matrix i into output i, so the three batch sizes
        // have to be equal.
        dnn_assert(src.shape[0] == dst.shape[0], "%s", m);
    }
    // A perspective transform is a 3x3 matrix; the affine check further down asks for 2x3.
    dnn_assert(mat.shape[1] == 3_z, "%s", m);
    dnn_assert(mat.shape[2] == 3_z, "%s", m);
    // Limit shared by the formats that support just linear interpolation. The NHWC case does not
    // call it and so accepts other interpolation modes and each border mode that passed the range
    // check.
    auto linear_and_border = [&] {
        dnn_assert(param().imode == param::WarpPerspective::InterpolationMode::LINEAR);
        dnn_assert(param().bmode != param::WarpPerspective::BorderMode::ISOLATED);
        dnn_assert(param().bmode != param::WarpPerspective::BorderMode::TRANSPARENT);
    };
    // Source rule of the formats that change the layout while warping: 8-bit unsigned data, plain
    // or quantized, with a Float32 matrix.
    auto u8_source = [&] {
        dnn_assert_expr("(src.dtype.enumv() == DTypeEnum::Quantized8Asymm || "
                        "src.dtype.enumv() == DTypeEnum::Uint8)",
                        is_enum(src.dtype, DTypeEnum::Quantized8Asymm) ||
                                is_enum(src.dtype, DTypeEnum::Uint8),
                   "src expected Quantized8Asymm or Uint8, but got %s", src.dtype.name());
        dnn_assert(mat.dtype == dtype::Float32(), "matrix dtype expected float, got %s",
                   mat.dtype.name());
    };
    // Plain warps, where format and dtype stay the same, are settled in this switch, and each case
    // returns. Calls that change either of them go on to the converting rules below it.
    if (src.format == dst.format && src.dtype == dst.dtype) {
        // Float32 stands in for an invalid dtype here, which is why the lists below test valid()
        // next to se.
        DTypeEnum se = enumv(src.dtype);
        switch (f) {
            case Format::NCHW:
                dnn_assert_expr(
                        "src.dtype.enumv() == DTypeEnum::Float32 || DNN_FLOAT16_SELECT( "
                        "(src.dtype.enumv() == DTypeEnum::Float16 || src.dtype.enumv() == "
                        "DTypeEnum::BFloat16), false) || src.dtype.enumv() == DTypeEnum::Int8 || "
                        "src.dtype.enumv() == DTypeEnum::Uint8 || (src.dtype.enumv() == "
                        "DTypeEnum::QuantizedS8 || src.dtype.enumv() == "
                        "DTypeEnum::Quantized8Asymm)",
                        src.dtype.valid() &&
                                (se == DTypeEnum::Float32 || se == DTypeEnum::Float16 ||
                                 se == DTypeEnum::BFloat16 || se == DTypeEnum::Int8 ||
                                 se == DTypeEnum::Uint8 || se == DTypeEnum::QuantizedS8 ||
                                 se == DTypeEnum::Quantized8Asymm),
                        "WarpPerspective NCHW input dtype should be "
                        "Float32/Int8/Uint8/QInt8/QUint8/Float16/BFloat16.");
                // A floating-point source takes a matrix of its own dtype or Float32, while
                // integer and quantized sources need Float32. Float16 data may come with a Float16
                // matrix, but Uint8 data may not.
                dnn_assert_expr(
                        "(src.dtype.category() == DTypeCategory::FLOAT && (src.dtype == "
                        "mat.dtype || mat.dtype.enumv() == DTypeEnum::Float32)) || "
                        "((src.dtype.category() == DTypeCategory::INT || src.dtype.category() "
                        "== DTypeCategory::QUANTIZED) && mat.dtype.enumv() == "
                        "DTypeEnum::Float32)",
                        (is_float(src.dtype) &&
                         (src.dtype == mat.dtype || is_enum(mat.dtype, DTypeEnum::Float32))) ||
                                (is_int_or_quantized(src.dtype) &&
                                 is_enum(mat.dtype, DTypeEnum::Float32)),
                        "The input to WarpPerspective is in NCHW format, in this case, if the "
                        "input dtype is floating point, the transformation matrix should have "
                        "same dtype as the input, otherwise, it should be in Float32, %s given.",
                        mat.dtype.name());
                // A warp moves pixels within a plane, so the channel count has to come out
                // unchanged. The axis compared differs by format: 1 here, 3 for NHWC, 2 for
                // NHWCD4.
                dnn_assert(src.shape[1] == dst.shape[1], "%s", m);
                linear_and_border();
                return;
            case Format::NHWC:
                dnn_assert(src.shape[3] == dst.shape[3], "%s", m);
                return;
            case Format::NHWCD4:
                // Narrower than the NCHW list: plain Int8 and Uint8 are refused, and the 8-bit
                // data accepted is quantized.
                dnn_assert_expr(
                        "src.dtype == dtype::Float32() || "
                        "DNN_FLOAT16_SELECT((src.dtype == dtype::Float16() || src.dtype == "
                        "dtype::BFloat16()), false) || src.dtype.enumv() == "
                        "DTypeEnum::QuantizedS8 || src.dtype.enumv() == "
                        "DTypeEnum::Quantized8Asymm",
                        src.dtype.valid() &&
                                (se == DTypeEnum::Float32 || se == DTypeEnum::Float16 ||
                                 se == DTypeEnum::BFloat16 || se == DTypeEnum::QuantizedS8 ||
                                 se == DTypeEnum::Quantized8Asymm),
                        "WarpPerspective NHWCD4 input dtype should be "
                        "Float32/Float16/BFloat16,QunatizedS8, Quantized8Asymm.");
                // Written without a category test: a quantized source gets through with a Float32
                // matrix by way of the second comparison.
                dnn_assert_expr(
                        "(src.dtype == mat.dtype || mat.dtype == dtype::Float32())",
                        src.dtype == mat.dtype || mat.dtype == dtype::Float32(),
                        "The input to WarpPerspective is in NHWCD4 format, in this case, if the "
                        "input dtype is floating point, the transformation matrix should have "
                        "same dtype as the input, %s given.",
                        mat.dtype.name());
                // Axis 2 counts channel blocks, since the shape is batch, height, blocks, width,
                // 4.
                dnn_assert(src.shape[2] == dst.shape[2], "%s", m);
                linear_and_border();
                return;
            case Format::NCHW4:
                dnn_assert_expr("src.dtype.enumv() == DTypeEnum::QuantizedS8",
                                is_enum(src.dtype, DTypeEnum::QuantizedS8),
                           "src expected QuantizedS8, but got %s", src.dtype.name());
                dnn_assert(mat.dtype == dtype::Float32(), "matrix dtype expected float, got %s",
                           mat.dtype.name());
                // Reading axis 4 relies on the rank of 5 established for this format above.
                dnn_assert(src.shape[4] == 4 && dst.shape[4] == 4);
                dnn_assert(src.shape[1] == dst.shape[1], "%s", m);
                linear_and_border();
                return;
            default:
                // NHWCD4 has its own case, so this test cannot hold and the call stops here. That
                // is how a converting format with equal src and dst formats and dtypes is refused,
                // for example NHWC_NCHW from Uint8 to Uint8.
                dnn_assert(param().format == param::WarpPerspective::Format::NHWCD4);
                return;
        }
    }
    // Reached when the tensor format or the dtype changes between src and dst, for example Uint8
    // in and Float32 out.
    if (f == Format::NHWC_NCHW4_IC_SMALL || f == Format::NCHW_NCHW4_IC_SMALL) {
        u8_source();
        dnn_assert(dst.shape[4] == 4);
        linear_and_border();
        return;
    }
    if (f == Format::NHWC_NCHW) {
        u8_source();
        // The channels sit on axis 3 of the NHWC source and on axis 1 of the NCHW output.
        dnn_assert(src.shape[3] == dst.shape[1], "%s", m);
        linear_and_border();
        return;
    }
    // NCHW is the one remaining format that may change dtype, from 8-bit unsigned to Float32.
    // NHWC, NHWCD4 and NCHW4 calls whose dtypes differ end at this line.
    dnn_assert(param().format == param::WarpPerspective::Format::NCHW);
    dnn_assert_expr(
            "(src.dtype.enumv() == DTypeEnum::Quantized8Asymm || src.dtype.enumv() == "
            "DTypeEnum::Uint8) && dst.dtype.enumv() == DTypeEnum::Float32",
            (is_enum(src.dtype, DTypeEnum::Quantized8Asymm) ||
             is_enum(src.dtype, DTypeEnum::Uint8)) &&
                    is_enum(dst.dtype, DTypeEnum::Float32));
}

std::string warp_affine_layouts_message(const TensorLayout& src, const TensorLayout& mat,
                                        const TensorLayout& dst) {
    return "src=" + src.to_string() + ", mat=" + mat.to_string() + ", dst=" + dst.to_string();
}

// Checks the matrix, batch and dtype rules common to all formats first, then takes one branch per
// format. NHWC and NCHW return from their branches, and what is left is treated as NHWCD4.
void WarpAffine::check_forward_layouts(const TensorLayout& src, const TensorLayout& mat,
                                       const TensorLayout& dst) const {
    using Format = param::WarpAffine::Format;
    // The matrix alone is required to be contiguous here; the strides of src and dst are not
    // examined.
    dnn_assert_contiguous(mat);
    // the message is built only for a failure: this runs on every call
    auto m = [&] { return warp_affine_layouts_message(src, mat, dst); };
    dnn_assert(mat.ndim == 3_z, "%s", m().c_str());
    // There is no index tensor in the affine warp, so source, matrix and output batches pair up
    // one to one.
    dnn_assert(src.shape[0] == mat.shape[0], "%s", m().c_str());
    dnn_assert(src.shape[0] == dst.shape[0], "%s", m().c_str());
    dnn_assert(mat.shape[1] == 2_z, "%s", m().c_str());
    dnn_assert(mat.shape[2] == 3_z, "%s", m().c_str());
    // The affine warp never converts: a Uint8 source has to give a Uint8 output, where the
    // perspective warp can also write Float32.
    dnn_assert(dst.dtype == src.dtype);
    auto linear_and_border = [&] {
        dnn_assert(param().imode == param::WarpPerspective::InterpolationMode::LINEAR);
        dnn_assert(param().border_mode != param::WarpPerspective::BorderMode::ISOLATED);
        dnn_assert(param().border_mode != param::WarpPerspective::BorderMode::TRANSPARENT);
    };
    if (param().format == Format::NHWC) {
        dnn_assert(src.ndim == 4_z, "%s", m().c_str());
        dnn_assert(dst.ndim == 4_z, "%s", m().c_str());
        dnn_assert(src.shape[3] == dst.shape[3], "%s", m().c_str());
        // NHWC refuses AREA and leaves the other interpolation modes and the border mode open. The
        // other two formats insist on LINEAR.
        dnn_assert(param().imode != param::WarpPerspective::InterpolationMode::AREA);
        return;
    }
    if (param().format == Format::NCHW) {
        dnn_assert(src.ndim == 4_z, "%s", m().c_str());
        dnn_assert(dst.ndim == 4_z, "%s", m().c_str());
        DTypeEnum se = enumv(src.dtype);
        // Same list as the perspective NCHW case except for BFloat16, which is not accepted here.
        // The valid() test is again needed because se reads Float32 for an invalid dtype.
        dnn_assert_expr(
                "src.dtype.enumv() == DTypeEnum::Float32 || DNN_FLOAT16_SELECT( "
                "src.dtype.enumv() == DTypeEnum::Float16, false) || src.dtype.enumv() == "
                "DTypeEnum::Int8 || src.dtype.enumv() == DTypeEnum::Uint8 || "
                "(src.dtype.enumv() == DTypeEnum::QuantizedS8 || src.dtype.enumv() == "
                "DTypeEnum::Quantized8Asymm)",
                src.dtype.valid() &&
                        (se == DTypeEnum::Float32 || se == DTypeEnum::Float16 ||
                         se == DTypeEnum::Int8 || se == DTypeEnum::Uint8 ||
                         se == DTypeEnum::QuantizedS8 || se == DTypeEnum::Quantized8Asymm),
                "WarpAffine NCHW input dtype should be Float32/Int8/Uint8/QInt8/QUint8/Float16.");
        // Same matrix rule as in the perspective warp: Float32 suits each accepted source, and a
        // floating-point source may use its own dtype instead.
        dnn_assert_expr(
                "(src.dtype.category() == DTypeCategory::FLOAT && (src.dtype == mat.dtype || "
                "mat.dtype.enumv() == DTypeEnum::Float32)) || ((src.dtype.category() == "
                "DTypeCategory::INT || src.dtype.category() == DTypeCategory::QUANTIZED) && "
                "mat.dtype.enumv() == DTypeEnum::Float32)",
                (is_float(src.dtype) &&
                 (src.dtype == mat.dtype || is_enum(mat.dtype, DTypeEnum::Float32))) ||
                        (is_int_or_quantized(src.dtype) && is_enum(mat.dtype, DTypeEnum::Float32)),
                "The input to WarpAffine is in NCHW format, in this case, if the input dtype is "
                "floating point, the transformation matrix should have same dtype as the input, "
                "otherwise, it should be in Float32, %s given.",
                mat.dtype.name());
        dnn_assert(src.shape[1] == dst.shape[1], "%s", m().c_str());
        linear_and_border();
        return;
    }
    // Axis 2 holds the channel blocks of the packed layout.
    dnn_assert(src.shape[2] == dst.shape[2], "%s", m().c_str());
    dnn_assert(src.ndim == 5_z, "%s", m().c_str());
    dnn_assert(dst.ndim == 5_z, "%s", m().c_str());
    // A format with no branch above is caught here at the latest, so a new format needs its own
    // branch before this point.
    dnn_assert(param().format == Param::Format::NHWCD4);
    linear_and_border();
}

std::string resize_layouts_message(const TensorLayout& src, const TensorLayout& dst) {
    return "src=" + src.to_string() + ", dst=" + dst.to_string();
}

// Resize has no matrix, so the rules compare src and dst directly: dtype and batch for each
// format, then the channel axis, interpolation or packing that the format calls for.
void Resize::check_forward_layouts(const TensorLayout& src, const TensorLayout& dst) const {
    using Format = param::Resize::Format;
    // Built on each call, before it is known whether a check fails, and kept in msg because m
    // points into it.
    std::string msg = resize_layouts_message(src, dst);
    const char* m = msg.c_str();
    dnn_assert(dst.dtype == src.dtype && dst.shape[0] == src.shape[0], "%s", m);
    switch (param().format) {
        case Format::NCHW:
            dnn_assert(dst.shape[1] == src.shape[1], "%s", m);
            // NCHW and NHWCD4 are limited to linear interpolation, while the NHWC case accepts
            // whatever mode is set.
            dnn_assert(param().imode == param::Resize::InterpolationMode::INTER_LINEAR);
            return;
        case Format::NHWC:
            dnn_assert(dst.shape[3] == src.shape[3], "%s", m);
            return;
        case Format::NHWCD4:
            dnn_assert(param().imode == param::Resize::InterpolationMode::INTER_LINEAR);
            // The channel blocks are on axis 2, between height and width, and resizing must not
            // change their number.
            dnn_assert(dst.shape[2] == src.shape[2], "%s", m);
            return;
        case Format::NCHW4:
            dnn_assert(src.ndim == 5);
            // The packed NCHW4 layout is accepted for QuantizedS8 alone. The equal-dtype check
            // above extends this to dst.
            dnn_assert_expr("src.dtype.enumv() == DTypeEnum::QuantizedS8",
                            is_enum(src.dtype, DTypeEnum::QuantizedS8));
            dnn_assert(src.shape[4] == 4);
            dnn_assert(dst.shape[4] == 4);
            return;
    }
    // NHWCD4 has returned from its case already, so getting here means the format has no rule and
    // the assertion fails.
    dnn_assert(param().format == Param::Format::NHWCD4, "invalid resize tensor format");
}

}  // namespace dnn
