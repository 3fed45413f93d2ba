// Filter canonisation, forward layout and dtype rules of the convolution
// family. Every check runs in a fixed order so that the first violated rule
// reports its own text.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dnn/errors.h"
#include "dnn/oprs/convolution.h"
#include "helper.h"

namespace dnn {

using namespace conv_detail;

namespace {

// A filter extent (times its channel block) as the 32-bit count of
// ConvFilterMeta; a larger one would be narrowed into a small, matching one.
uint32_t extent_u32(const TensorLayout& filter, size_t axis, size_t mul = 1) {
    // Callers pick an axis from the filter's layout and pass the channel block as mul, so {16,
    // ...} with mul 4 gives 64. An axis count must already have been checked, because the axis is
    // indexed here without a bounds test.
    size_t v = 0;
    // The product is tested for size_t overflow first and for the 32-bit range second; v is
    // compared only when the multiplication did not overflow, so a wrapped product cannot pass as
    // a small extent.
    bool ok = !__builtin_mul_overflow(filter[axis], mul, &v) &&
              v <= std::numeric_limits<uint32_t>::max();
    dnn_assert_expr("filter extent fits 32 bits", ok,
                    "filter extent too large: %zu x %zu on axis %zu of %s", filter[axis], mul,
                    axis, filter.to_string().c_str());
    return static_cast<uint32_t>(v);
}

// Copies what comes straight from the parameters and the filter dtype. Channel counts and windows
// are filled in later by the canonize_* helpers. This has to run before finish_spatial, which
// reads ret.dilation.
template <class Param>
void fill_common(ConvFilterMeta& ret, const Param& p, const TensorLayout& filter) {
    ret.dtype = filter.dtype;
    ret.format = p.format;
    ret.stride[0] = p.stride_h;
    ret.stride[1] = p.stride_w;
    ret.pad[0] = p.pad_h;
    ret.pad[1] = p.pad_w;
    ret.dilation[0] = p.dilate_h;
    ret.dilation[1] = p.dilate_w;
}

// Shared reader for filters whose channel and window extents sit on fixed axes. g is 0 or 1 and
// serves both as a flag and as the shift that skips a leading group axis, so callers name axes as
// if the filter were dense. The window width is taken from the axis right after the height.
// Callers check the axis count first.
void set_dense_or_group(ConvFilterMeta& ret, const TensorLayout& filter, size_t g,
                        size_t oc_axis, size_t oc_mul, size_t ic_axis, size_t ic_mul,
                        size_t fh_axis) {
    // With g == 0 there is no group axis to read, and ret.group keeps the 1 that canonize_filter
    // stored for dense convolutions.
    if (g) ret.group = extent_u32(filter, 0);
    ret.ocpg = extent_u32(filter, g + oc_axis, oc_mul);
    ret.icpg = extent_u32(filter, g + ic_axis, ic_mul);
    ret.window[0] = extent_u32(filter, g + fh_axis);
    ret.window[1] = extent_u32(filter, g + fh_axis + 1);
}

// expr carries the condition as the caller wrote it, since only its result, ok, is visible in
// here. The dense and group variants differ in their message only.
void dense_ndim_fail_text(bool ok, size_t img_ndim, size_t ndim, const char* expr) {
    dnn_assert_expr(expr, ok, "bad filter ndim for dense convolution: spatial_ndim=%zu filter_ndim=%zu",
                    img_ndim, ndim);
}

void group_ndim_fail_text(bool ok, size_t img_ndim, size_t ndim, const char* expr) {
    dnn_assert_expr(expr, ok, "bad filter ndim for group convolution: spatial_ndim=%zu filter_ndim=%zu",
                    img_ndim, ndim);
}

// NCHW and NHWC: dense src_ndim or src_ndim + 2 axes, group one more.
void canonize_nchw_nhwc(ConvFilterMeta& ret, const TensorLayout& filter, size_t src_ndim,
                        bool group, bool nhwc) {
    // Two source axes are batch and channel and the rest are spatial, so a 4-axis source gives 2.
    // The subtraction is unsigned and needs src_ndim >= 2; deduce_forward_layout demands at least
    // 3 axes before it calls canonize_filter.
    size_t img_ndim = src_ndim - 2;
    size_t ndim = filter.ndim;
    if (!group) {
        dense_ndim_fail_text(ndim == img_ndim + 2 || ndim == img_ndim + 4, img_ndim, ndim,
                             "filter.ndim == img_ndim + 2 || filter.ndim == img_ndim + 4");
    } else {
        group_ndim_fail_text(ndim == img_ndim + 3 || ndim == img_ndim + 5, img_ndim, ndim,
                             "filter.ndim == img_ndim + 3 || filter.ndim == img_ndim + 5");
    }
    // NHWC filters are read as {OC, FH, FW, IC} and NCHW filters as {OC, IC, FH, FW}, each with a
    // group axis in front when grouped. A grouped NHWC filter {2, 8, 3, 5, 4} gives group=2,
    // ocpg=8, window 3x5 and icpg=4.
    size_t g = group ? 1 : 0;
    if (nhwc)
        set_dense_or_group(ret, filter, g, 0, 1, 3, 1, 1);
    else
        set_dense_or_group(ret, filter, g, 0, 1, 1, 1, 2);
    ret.spatial_ndim = static_cast<uint32_t>(src_ndim - 2);
}

// The output channel axis counts blocks of 4. The input channel axis counts blocks of 4 for 8-bit
// quantized filters but single channels otherwise, which is why the quantized forms have one axis
// more. Three source axes are not spatial here, so a 5-axis source gives img_ndim 2.
void canonize_nhwcd4(ConvFilterMeta& ret, const TensorLayout& filter, size_t src_ndim,
                     bool group) {
    size_t img_ndim = src_ndim - 3;
    size_t ndim = filter.ndim;
    bool quantized = is_quantized_8bit_filter(filter.dtype);
    if (!group) {
        if (quantized)
            dense_ndim_fail_text(ndim == img_ndim + 4, img_ndim, ndim,
                                 "filter.ndim == img_ndim + 4");
        else
            dense_ndim_fail_text(ndim == img_ndim + 3, img_ndim, ndim,
                                 "filter.ndim == img_ndim + 3");
        // Both {4, 3, 3, 2, 4, 4} quantized and {4, 3, 3, 8, 4} unquantized describe ocpg=16,
        // icpg=8 and a 3x3 window: the first multiplies axis 3 by 4, the second takes it as it is.
        set_dense_or_group(ret, filter, 0, 0, 4, 3, quantized ? 4 : 1, 1);
    } else {
        bool channel_wise = false;
        if (quantized) {
            group_ndim_fail_text(ndim == img_ndim + 3 || ndim == img_ndim + 5, img_ndim, ndim,
                                 "filter.ndim == img_ndim + 3 || filter.ndim == img_ndim + 5");
            // For quantized filters the shorter grouped form is reserved for channel-wise
            // convolution, so its second axis has to be 1. The longer form is an ordinary grouped
            // filter.
            if (ndim == img_ndim + 3) {
                dnn_assert(filter[1] == 1);
                channel_wise = true;
            }
        } else {
            group_ndim_fail_text(ndim == img_ndim + 3 || ndim == img_ndim + 4, img_ndim, ndim,
                                 "filter.ndim == img_ndim + 3 || filter.ndim == img_ndim + 4");
            channel_wise = ndim == img_ndim + 3 && filter[1] == 1;
        }
        if (channel_wise) {
            // In the channel-wise form the leading axis counts blocks of 4 groups, unlike the
            // ordinary grouped form where it is the group count itself. A filter {2, 1, 3, 3, 4}
            // therefore means 8 groups with one input and one output channel each.
            ret.group = extent_u32(filter, 0, 4);
            ret.icpg = ret.ocpg = 1;
            ret.window[0] = extent_u32(filter, 2);
            ret.window[1] = extent_u32(filter, 3);
        } else {
            set_dense_or_group(ret, filter, 1, 0, 4, 3, quantized ? 4 : 1, 1);
        }
    }
    ret.spatial_ndim = static_cast<uint32_t>(src_ndim - 3);
}

// NCHW4, NCHW8, NCHW32 families (pack is the input channel block) and CHWN4.
void canonize_blocked(ConvFilterMeta& ret, const TensorLayout& filter, size_t src_ndim,
                      bool group, size_t pack, bool chwn4) {
    // A blocked source has batch, channel block count and block size besides its spatial axes,
    // hence the 3.
    size_t img_ndim = src_ndim - 3;
    size_t ndim = filter.ndim;
    if (!group)
        dense_ndim_fail_text(ndim == img_ndim + 3, img_ndim, ndim, "filter.ndim == img_ndim + 3");
    else
        group_ndim_fail_text(ndim == img_ndim + 4, img_ndim, ndim, "filter.ndim == img_ndim + 4");
    // The blocked families are read as {OC, IC/pack, FH, FW, pack} and CHWN4 as {IC/4, FH, FW, OC,
    // 4}. Only the input channels are multiplied by the block; the output axis already holds plain
    // channels. With pack 32, {64, 2, 3, 3, 32} gives ocpg=64 and icpg=64.
    size_t g = group ? 1 : 0;
    if (chwn4)
        set_dense_or_group(ret, filter, g, 3, 1, 0, pack, 1);
    else
        set_dense_or_group(ret, filter, g, 0, 1, 1, pack, 2);
    ret.spatial_ndim = static_cast<uint32_t>(src_ndim - 3);
}

// The two trailing axes must be equal and be either pack_size or twice it, so for pack 4 both 4x4
// and 8x8 pass while 4x8 is refused. The caller can then use one of them as the block of both
// channel axes. Dense and group differ only in the condition text that is reported.
void check_nchwxx_block2(const TensorLayout& filter, size_t pack_size, bool group) {
    size_t a = filter[filter.ndim - 2], b = filter[filter.ndim - 1];
    bool ok = (a == pack_size && b == pack_size) || (a == 2 * pack_size && b == 2 * pack_size);
    if (!group)
        dnn_assert_expr("(filter[filter.ndim - 2] == pack_size && filter[filter.ndim - 1] == "
                        "pack_size) || (filter[filter.ndim - 2] == 2 * pack_size && "
                        "filter[filter.ndim - 1] == 2 * pack_size)",
                        ok, "last 2 dim of filter must be %zu, but got %zu, %zu", pack_size, a, b);
    else
        dnn_assert_expr("(filter[filter.ndim - 1] == pack_size && filter[filter.ndim - 2] == "
                        "pack_size) || (filter[filter.ndim - 1] == 2 * pack_size && "
                        "filter[filter.ndim - 2] == 2 * pack_size)",
                        ok, "last 2 dim of filter must be %zu, but got %zu, %zu", pack_size, a, b);
}

// Tells the filter forms apart by axis count, sparse mode and, for channel-wise filters, two unit
// axes. It takes no source axis count, because the 5-axis filter form goes with a 4-axis source
// and the others with a 5-axis one; the number of spatial axes is fixed at 2 instead.
void canonize_nchwxx(ConvFilterMeta& ret, const TensorLayout& filter, bool group,
                     size_t pack_size) {
    const size_t img_ndim = 2;
    size_t ndim = filter.ndim;
    if (!group) {
        if (ndim == 5) {
            // first layer {OC/p, FH, FW, IC, p}
            ret.ocpg = extent_u32(filter, 0, pack_size);
            ret.icpg = extent_u32(filter, 3);
            ret.window[0] = extent_u32(filter, 1);
            ret.window[1] = extent_u32(filter, 2);
        } else if (ndim == 6) {
            check_nchwxx_block2(filter, pack_size, false);
            // The block comes from the filter rather than from pack_size, because
            // check_nchwxx_block2 also admits twice the pack. With pack 4, {2, 1, 3, 3, 8, 8}
            // gives ocpg=16 and icpg=8; multiplying by 4 would halve both.
            size_t q = filter[5];
            ret.ocpg = extent_u32(filter, 0, q);
            ret.icpg = extent_u32(filter, 1, q);
            ret.window[0] = extent_u32(filter, 2);
            ret.window[1] = extent_u32(filter, 3);
        } else {
            dnn_assert_expr("0", false, "not support nchwxx filter dim = %zu", ndim);
        }
    } else if (ndim == 6 && filter[1] == 1 && filter[2] == 1) {
        // channel-wise {G/p, 1, 1, FH, FW, p}
        dnn_assert(filter[filter.ndim - 1] == pack_size, "last dim of filter must be %zu, but %zu",
                   pack_size, filter[filter.ndim - 1]);
        // Axis 0 counts blocks of groups, so {4, 1, 1, 3, 3, 8} with pack 8 means 32 groups of one
        // channel.
        ret.group = extent_u32(filter, 0, pack_size);
        ret.icpg = ret.ocpg = 1;
        ret.window[0] = extent_u32(filter, 3);
        ret.window[1] = extent_u32(filter, 4);
    } else {
        // A 6-axis grouped filter whose second or third axis is not 1 also lands here and is
        // refused by the axis count. What remains is {G, OC/q, IC/q, FH, FW, q, q}, where axis 0
        // is the group count without a block.
        group_ndim_fail_text(ndim == img_ndim + 5, img_ndim, ndim, "filter.ndim == img_ndim + 5");
        check_nchwxx_block2(filter, pack_size, true);
        size_t q = filter[6];
        ret.group = extent_u32(filter, 0);
        ret.ocpg = extent_u32(filter, 1, q);
        ret.icpg = extent_u32(filter, 2, q);
        ret.window[0] = extent_u32(filter, 3);
        ret.window[1] = extent_u32(filter, 4);
    }
    ret.spatial_ndim = 2;
}

// POSITIVE accepts every dilation above zero; the other rules demand exactly 1 and differ only in
// the text they report. canonize_filter uses NCHW4 for the NCHW8 and NCHW32 families as well.
enum class DilationRule { POSITIVE, NCHW4, NCHWXX, CHWN4 };

void check_dilation(const ConvFilterMeta& ret, size_t i, DilationRule rule) {
    const uint32_t* dilation = ret.dilation;
    switch (rule) {
        case DilationRule::POSITIVE:
            dnn_assert(dilation[i] > 0, "invalid dilation on spatial dim %zu: %u", i, dilation[i]);
            return;
        case DilationRule::NCHW4:
            dnn_assert(dilation[i] == 1,
                       "NCHW4 has invalid dilation on spatial dim %zu: %u, require to be 1", i,
                       dilation[i]);
            return;
        case DilationRule::NCHWXX:
            dnn_assert(dilation[i] == 1,
                       "NCHWXX has invalid dilation on spatial dim %zu: %u, require to be 1", i,
                       dilation[i]);
            return;
        case DilationRule::CHWN4:
            dnn_assert(dilation[i] == 1,
                       "CHWNx has invalid dilation on spatial dim %zu: %u, require to be 1", i,
                       dilation[i]);
            return;
    }
}

// Last step of canonize_filter on both of its paths. It needs window and dilation to be filled in,
// and it produces dilated_window, which deduce_forward_layout uses for the output extents. A
// window of 3 with dilation 2 covers 2 * 2 + 1 = 5 input positions.
void finish_spatial(ConvFilterMeta& ret, DilationRule rule) {
    for (size_t i = 0; i < 2; ++i) {
        check_dilation(ret, i, rule);
        // The range check widens to 64 bits before multiplying, where the product of two 32-bit
        // values plus one cannot wrap. The assignment after it can then stay in 32-bit arithmetic.
        uint32_t window = ret.window[i], dilation = ret.dilation[i];
        // a large dilation from a model file must not wrap the window into a
        // small one
        dnn_assert_expr("dilated window fits 32 bits",
                        !window || uint64_t(window - 1) * dilation + 1 <=
                                           std::numeric_limits<uint32_t>::max(),
                        "dilated window too large on spatial dim %zu: window=%u dilation=%u", i,
                        window, dilation);
        ret.dilated_window[i] = (window - 1) * dilation + 1;
    }
}

// Used as a format string with the source axis count as its single %zu argument, so a replacement
// text must keep exactly that placeholder.
const char* k4DimText = "only 2D convolution is supported, and input should be 4-dim; got input dim = %zu";
const char* k5DimText =
        "only 2D convolution is supported, and input should be 5-dim for nchw4; got input dim = %zu";

// Meant for formats that is_nchwxx accepts: everything other than NCHW88 gets 4, without a check.
size_t nchwxx_pack(Format f) { return f == Format::NCHW88 ? 8 : 4; }

}  // namespace

// Builds the description of the whole operation that the shape checks attach to their failures.
// dst may still be undeduced at that point, so its part of the text can show only what the caller
// passed in.
template <class Param>
std::string conv_param_text(const TensorLayout& src, const TensorLayout& filter,
                            const TensorLayout& dst, const Param& param) {
    std::string ret = "src=" + src.to_string() + ", filter=" + filter.to_string() +
                      ", dst=" + dst.to_string();
    ret += ssprintf(", is_nchw=%d, is_xcorr=%d, pad_h=%u, pad_w=%u, stride_h=%u, stride_w=%u, "
                    "dilate_h=%u, dilate_w=%u",
                    param.format == Format::NCHW ? 1 : 0,
                    param.mode == param::ConvMode::CROSS_CORRELATION ? 1 : 0, param.pad_h,
                    param.pad_w, param.stride_h, param.stride_w, param.dilate_h, param.dilate_w);
    return ret;
}

// The template body is in a source file, so each parameter type used from another translation unit
// needs an explicit instantiation here.
template std::string conv_param_text(const TensorLayout&, const TensorLayout&,
                                     const TensorLayout&, const param::Convolution&);
template std::string conv_param_text(const TensorLayout&, const TensorLayout&,
                                     const TensorLayout&, const param::ConvBias&);
template std::string conv_param_text(const TensorLayout&, const TensorLayout&,
                                     const TensorLayout&, const param::BatchConvBias&);

// Turns a filter layout into format-independent numbers: groups, channels per group, window and
// dilated window. The common fields come first, then the format's own canonize_* helper, then
// finish_spatial. src_ndim is needed only to derive the number of spatial axes; the channel match
// with the source is left to deduce_forward_layout.
template <class P>
ConvFilterMeta ConvolutionBase<P>::canonize_filter(size_t src_ndim,
                                                   const TensorLayout& filter) const {
    ConvFilterMeta ret;
    conv_check_contiguous(filter);
    fill_common(ret, param(), filter);
    if (param().mode == Mode::FLIPPED)
        ret.flip = 1;
    else
        dnn_assert(param().mode == Mode::CROSS_CORRELATION, "invalid conv mode");

    bool group = false;
    // Dense filters have no group axis, so the 1 is stored up front and the helpers leave it
    // alone. For grouped filters each helper derives the group count from axis 0.
    if (param().sparse == Sparse::DENSE) {
        ret.group = 1;
    } else {
        dnn_assert_expr("param.sparse == Param::Sparse::GROUP", param().sparse == Sparse::GROUP,
                        "invalid convolution sparse type");
        group = true;
    }

    Format f = param().format;
    // Handled before the switch because these formats set spatial_ndim to 2 themselves and do not
    // depend on src_ndim, so the later test of spatial_ndim does not apply to them.
    if (is_nchwxx(f)) {
        canonize_nchwxx(ret, filter, group, nchwxx_pack(f));
        finish_spatial(ret, DilationRule::NCHWXX);
        return ret;
    }

    const char* dim_text = k4DimText;
    DilationRule rule = DilationRule::POSITIVE;
    switch (f) {
        case Format::NCHW:
        case Format::NHWC:
            canonize_nchw_nhwc(ret, filter, src_ndim, group, f == Format::NHWC);
            break;
        case Format::NHWCD4:
            canonize_nhwcd4(ret, filter, src_ndim, group);
            break;
        case Format::NCHW4:
        case Format::NCHW4_NCHW32:
        case Format::NCHW4_NCHW:
            canonize_blocked(ret, filter, src_ndim, group, 4, false);
            dim_text = k5DimText;
            rule = DilationRule::NCHW4;
            break;
        case Format::NCHW8:
            canonize_blocked(ret, filter, src_ndim, group, 8, false);
            dim_text = k5DimText;
            rule = DilationRule::NCHW4;
            break;
        case Format::NCHW32:
        case Format::NCHW32_NCHW4:
            canonize_blocked(ret, filter, src_ndim, group, 32, false);
            dim_text = k5DimText;
            rule = DilationRule::NCHW4;
            break;
        case Format::CHWN4:
            canonize_blocked(ret, filter, src_ndim, group, 4, true);
            rule = DilationRule::CHWN4;
            break;
        default:
            // NCHW and NHWC have their own cases above, so this condition is false whenever it is
            // reached: it serves to report a format that the switch does not know.
            dnn_assert(param().format == Param::Format::NHWC ||
                       param().format == Param::Format::NCHW);
    }
    // The helpers derive spatial_ndim from src_ndim, so this is in effect a test of the source
    // axis count: 4 for NCHW and NHWC, 5 for the blocked formats.
    dnn_assert(ret.spatial_ndim == 2, dim_text, src_ndim);
    finish_spatial(ret, rule);
    return ret;
}

namespace {

// Filter axis counts and block extents of the formats other than NCHW/NHWC;
// returns img_dim.
template <class Param>
size_t check_blocked_format_shapes(const Param& p, const TensorLayout& src,
                                   const TensorLayout& filter, const TensorLayout& dst) {
    using F = typename Param::Format;
    // Blocked sources have three non-spatial axes. A 5-axis filter of the nchwxx formats goes with
    // an unblocked 4-axis source, which has only two, so both cases arrive at 2 for a valid
    // pairing.
    size_t img_dim = src.ndim - 3;
    if (is_nchwxx(p.format) && filter.ndim == 5) img_dim = src.ndim - 2;
    size_t fn = filter.ndim;
    bool xx = p.format == F::NCHW88 || p.format == F::NCHW44_DOT || p.format == F::NCHW44;
    // A coarse test that applies to all formats in this function; the switch below narrows it per
    // format, and canonize_filter narrows it again by dense or grouped mode.
    dnn_assert_expr("filter.ndim == img_dim + 3 || (filter.ndim == img_dim + 2 && "
                    "(param().format == Param::Format::NCHW88 || param().format == "
                    "Param::Format::NCHW44_DOT || param().format == Param::Format::NCHW44)) || "
                    "filter.ndim == img_dim + 4 || filter.ndim == img_dim + 5",
                    fn == img_dim + 3 || (fn == img_dim + 2 && xx) || fn == img_dim + 4 ||
                            fn == img_dim + 5,
                    "%s", conv_param_text(src, filter, dst, p).c_str());
    size_t sl = src[src.ndim - 1], fl = filter[fn - 1], fl2 = fn >= 2 ? filter[fn - 2] : 0;
    std::string s = src.to_string(), ft = filter.to_string();
    switch (p.format) {
        case F::NCHW4:
        case F::NCHW4_NCHW:
        case F::NCHW4_NCHW32:
            dnn_assert_expr("src.ndim == 5 && (filter.ndim == 5 || filter.ndim == 6 || "
                            "filter.ndim == 7) && src[src.ndim - 1] == 4 && "
                            "filter[filter.ndim - 1] == 4",
                            src.ndim == 5 && (fn == 5 || fn == 6 || fn == 7) && sl == 4 && fl == 4,
                            "NCHW4/NCHW4_NCHW/NCHW4_NCHW32 require src and filter's ndim is 5 or "
                            "6, and last shape is 4 but got src %s, filter %s",
                            s.c_str(), ft.c_str());
            break;
        case F::NCHW8:
            dnn_assert_expr("src.ndim == 5 && (filter.ndim == 5 || filter.ndim == 6) && "
                            "src[src.ndim - 1] == 8 && filter[filter.ndim - 1] == 8",
                            src.ndim == 5 && (fn == 5 || fn == 6) && sl == 8 && fl == 8,
                            "NCHW8 require src and filter's ndim is 5 or 6, and last shape is 8 "
                            "but got src %s, filter %s",
                            s.c_str(), ft.c_str());
            break;
        case F::NCHW32:
        case F::NCHW32_NCHW4:
            dnn_assert_expr("src.ndim == 5 && (filter.ndim == 5 || filter.ndim == 6) && "
                            "src[src.ndim - 1] == 32 && filter[filter.ndim - 1] == 32",
                            src.ndim == 5 && (fn == 5 || fn == 6) && sl == 32 && fl == 32,
                            "NCHW32/NCHW32_NCHW4 require src and filter's ndim is 5 or 6, and "
                            "last shape is 32 but got src %s, filter %s",
                            s.c_str(), ft.c_str());
            break;
        // Three pairings pass: a 4-axis source with a 5-axis filter, and a 5-axis source with a
        // 6-axis or 7-axis one. The 6-axis form may be dense or channel-wise, so only its last
        // axis is tested here; canonize_nchwxx tests the remaining block axis once the sparse mode
        // is known.
        case F::NCHW88:
            dnn_assert_expr(
                    "(src.ndim == 4 && filter.ndim == 5 && filter[filter.ndim - 1] == 8) || "
                    "(src.ndim == 5 && ((filter.ndim == 6 && filter[filter.ndim - 1] == 8) || "
                    "(filter.ndim == 7 && filter[filter.ndim - 1] == 8 && "
                    "filter[filter.ndim - 2] == 8)) && src[src.ndim - 1] == 8)",
                    (src.ndim == 4 && fn == 5 && fl == 8) ||
                            (src.ndim == 5 &&
                             ((fn == 6 && fl == 8) || (fn == 7 && fl == 8 && fl2 == 8)) &&
                             sl == 8),
                    "NCHW88 require src ndim is 5 and filter's ndim is 6 , and last shape two is "
                    "8 but got src %s, filter %s",
                    s.c_str(), ft.c_str());
            break;
        case F::NCHW44:
        case F::NCHW44_DOT: {
            // Each trailing axis may be 4 or 8 on its own, so a 4x8 pair gets through this test.
            // check_nchwxx_block2 later requires both to be equal, and the channel-wise form
            // accepts only the pack itself.
            auto b = [](size_t v) { return v == 4 || v == 8; };
            dnn_assert_expr(
                    "(src.ndim == 4 && filter.ndim == 5 && filter[filter.ndim - 1] == 4) || "
                    "(src.ndim == 5 && ((filter.ndim == 6 && (filter[filter.ndim - 1] == 4 || "
                    "filter[filter.ndim - 1] == 8)) || (filter.ndim == 7 && "
                    "(filter[filter.ndim - 1] == 4 || filter[filter.ndim - 1] == 8) && "
                    "(filter[filter.ndim - 2] == 4 || filter[filter.ndim - 2] == 8))) && "
                    "src[src.ndim - 1] == 4)",
                    (src.ndim == 4 && fn == 5 && fl == 4) ||
                            (src.ndim == 5 && ((fn == 6 && b(fl)) || (fn == 7 && b(fl) && b(fl2))) &&
                             sl == 4),
                    "NCHW44 require src ndim is 5 and filter's ndim is 6 , and last shape two is "
                    "4 but got src %s, filter %s",
                    s.c_str(), ft.c_str());
            break;
        }
        case F::CHWN4:
            dnn_assert_expr("src.ndim == 5 && (filter.ndim == 5 || filter.ndim == 6) && "
                            "src[src.ndim - 1] == 4 && filter[filter.ndim - 1] == 4",
                            src.ndim == 5 && (fn == 5 || fn == 6) && sl == 4 && fl == 4,
                            "CHWN4 require src and filter's ndim is 5 or 6, and last shape is 4 "
                            "but got src %s, filter %s",
                            s.c_str(), ft.c_str());
            break;
        // The axis count depends on the filter dtype and sparse mode, which canonize_nhwcd4
        // examines; deduce_forward_layout tests the source's axes.
        case F::NHWCD4:
            break;
        default:
            // Reached only for a format without a case above. The condition is the constant false
            // and the text lists the accepted formats, so a new case also needs an entry in this
            // list.
            dnn_assert_expr(
                    "param().format == Param::Format::NHWCD4 || param().format == "
                    "Param::Format::NCHW4 || param().format == Param::Format::NCHW4_NCHW || "
                    "param().format == Param::Format::NCHW4_NCHW32 || param().format == "
                    "Param::Format::NCHW44 || param().format == Param::Format::NCHW44_DOT || "
                    "param().format == Param::Format::NCHW8 || param().format == "
                    "Param::Format::NCHW32 || param().format == Param::Format::NCHW32_NCHW4 || "
                    "param().format == Param::Format::NCHW88 || param().format == "
                    "Param::Format::CHWN4",
                    false);
    }
    return img_dim;
}

void check_src_ndim5(const TensorLayout& src, const char* fmt_name) {
    dnn_assert(src.ndim == 5, "invalid src ndim for %s, expected=5, got=%zu", fmt_name, src.ndim);
}

// The caller divides oc by the block to get the output's channel axis, which would drop channels
// if it left a remainder: 18 channels in blocks of 4 would become 4 blocks, or 16 channels. A
// block of 0, meaning plain output, matches none of the tests.
void check_oc_block(size_t oc, size_t block) {
    if (block == 4) dnn_assert(oc % 4 == 0);
    if (block == 8) dnn_assert(oc % 8 == 0);
    if (block == 32) dnn_assert(oc % 32 == 0);
}

// Describes formats that share the source axes {N, C/in_block, H, W, in_block} and differ only in
// block sizes. This lets one branch of deduce_forward_layout serve all of them, including those
// whose output block differs from the input block.
struct BlockedRule {
    const char* name;      // in the source-axes message
    size_t in_block;       // channel block of the source
    size_t out_block;      // 0: plain 4-axis NCHW output
    // Condition text to report; its factor has to agree with in_block, which is what the
    // comparison really uses.
    const char* chan_expr;
};

// Returns a pointer to a static rule, so it stays valid and is not owned by the caller. A null
// result means the format has its own branch in deduce_forward_layout, which uses it to move on to
// the next test.
const BlockedRule* blocked_rule(Format f) {
    static const BlockedRule kNchw4{"NCHW4", 4, 4, "cflt.icpg * cflt.group == src[1] * 4"};
    static const BlockedRule kNchw8{"NCHW8", 8, 8, "cflt.icpg * cflt.group == src[1] * 8"};
    static const BlockedRule kNchw32{"NCHW32", 32, 32, "cflt.icpg * cflt.group == src[1] * 32"};
    static const BlockedRule k4to32{"NCHW4_NCHW32", 4, 32, "cflt.icpg * cflt.group == src[1] * 4"};
    static const BlockedRule k32to4{"NCHW32_NCHW4", 32, 4,
                                    "cflt.icpg * cflt.group == src[1] * 32"};
    static const BlockedRule k4toPlain{"NCHW4_NCHW", 4, 0, "cflt.icpg * cflt.group == src[1] * 4"};
    switch (f) {
        case Format::NCHW4:
            return &kNchw4;
        case Format::NCHW8:
            return &kNchw8;
        case Format::NCHW32:
            return &kNchw32;
        case Format::NCHW4_NCHW32:
            return &k4to32;
        case Format::NCHW32_NCHW4:
            return &k32to4;
        case Format::NCHW4_NCHW:
            return &k4toPlain;
        default:
            return nullptr;
    }
}

}  // namespace

// Validates the operands, settles the output dtype, canonises the filter and then overwrites dst
// with a contiguous layout of the deduced shape. On entry only dst.dtype matters to the result: a
// valid one is checked, an unset one is filled in. The returned meta is the one the shape was
// computed from.
template <class P>
ConvFilterMeta ConvolutionBase<P>::deduce_forward_layout(const TensorLayout& src,
                                                         const TensorLayout& filter,
                                                         TensorLayout& dst) const {
    // The text is built at the time of the call, and dst is captured by reference, so messages
    // issued after deduce_dtype already show the settled dtype.
    auto errmsg = [&]() { return conv_param_text(src, filter, dst, param()); };
    conv_check_contiguous(src);
    conv_check_contiguous(filter);
    // The shape code subtracts 2 or 3 from this unsigned count; with fewer axes the result would
    // wrap to a huge number of spatial dimensions.
    dnn_assert(src.ndim >= 3_z, "%s", errmsg().c_str());
    dnn_assert_expr("src.dtype.enumv() == filter.dtype.enumv()",
                    same_enumv(src.dtype, filter.dtype), "%s", errmsg().c_str());
    deduce_dtype(src.dtype, filter.dtype, dst.dtype);

    Format f = param().format;
    size_t img_dim;
    if (f == Format::NCHW || f == Format::NHWC) {
        img_dim = src.ndim - 2;
        dnn_assert(filter.ndim >= img_dim + 2 && filter.ndim <= img_dim + 6, "%s",
                   errmsg().c_str());
    } else {
        img_dim = check_blocked_format_shapes(param(), src, filter, dst);
    }
    dnn_assert(img_dim == 2, "currently only convolution on 2D image is supported");

    ConvFilterMeta cflt = canonize_filter(src.ndim, filter);
    // The operands are widened before multiplying, since the product of two 32-bit counts can
    // exceed 32 bits. For group=2, ocpg=8, icpg=4 the output has 16 channels and the source must
    // supply 8.
    size_t oc = size_t(cflt.group) * cflt.ocpg;
    size_t icg = size_t(cflt.icpg) * cflt.group;
    auto chan_text = [&]() {
        return ssprintf("%s icpg=%u group=%u", errmsg().c_str(), cflt.icpg, cflt.group);
    };
    // Index 0 is height and 1 is width in the meta, whatever the axis order of the source; each
    // branch passes the matching source extent. The dilated window is used, so dilation needs no
    // further handling here.
    auto spatial = [&](size_t i, size_t inp) {
        return out_extent(inp, cflt.pad[i], cflt.dilated_window[i], cflt.stride[i]);
    };

    TensorShape out;
    if (f == Format::NCHW || f == Format::NHWC) {
        // Height and width are adjacent in both formats, so one starting position is enough: axes
        // 2 and 3 for NCHW, 1 and 2 for NHWC.
        size_t c_pos = f == Format::NCHW ? 1 : 3;
        size_t s_pos = f == Format::NCHW ? 2 : 1;
        dnn_assert_expr("cflt.icpg * cflt.group == src[src_or_dst_c_pos]", icg == src[c_pos], "%s",
                        errmsg().c_str());
        out.ndim = 4;
        out[0] = src[0];
        out[c_pos] = oc;
        for (size_t i = 0; i < cflt.spatial_ndim; ++i)
            out[s_pos + i] = spatial(i, src[s_pos + i]);
    } else if (f == Format::NHWCD4) {
        check_src_ndim5(src, "NHWCD4");
        dnn_assert_expr("cflt.icpg * cflt.group == src[2] * 4", icg == src[2] * 4, "%s",
                        chan_text().c_str());
        check_oc_block(oc, 4);
        // The channel blocks sit between height and width in this format, so width is read from
        // axis 3 and written back there.
        out = TensorShape{src[0], spatial(0, src[1]), oc / 4, spatial(1, src[3]), 4};
        dnn_assert(src[4] == 4);
    } else if (const BlockedRule* r = blocked_rule(f)) {
        check_src_ndim5(src, r->name);
        // The source is measured in its own block and the output in another. For NCHW4_NCHW32,
        // src[1] = 16 stands for 64 input channels, and 64 output channels become 2 blocks of 32.
        dnn_assert_expr(r->chan_expr, icg == src[1] * r->in_block, "%s", chan_text().c_str());
        check_oc_block(oc, r->out_block);
        size_t oh = spatial(0, src[2]), ow = spatial(1, src[3]);
        // An out_block of 0 yields a plain 4-axis output; it must be tested before the division.
        if (r->out_block)
            out = TensorShape{src[0], oc / r->out_block, oh, ow, r->out_block};
        else
            out = TensorShape{src[0], oc, oh, ow};
    } else if (is_nchwxx(f)) {
        // A source may be blocked, {N, C/pack, H, W, pack}, or plain, {N, C, H, W}, with at most
        // pack channels. Height and width are on axes 2 and 3 either way, and the output is
        // blocked in both cases.
        size_t pack = nchwxx_pack(f);
        if (pack == 8)
            dnn_assert(src.ndim == 5 || (src.ndim == 4 && src[1] <= 8),
                       "invalid src ndim for NCHW88, expected=5 or 4, got=%zu", src.ndim);
        else
            dnn_assert(src.ndim == 5 || (src.ndim == 4 && src[1] <= 4),
                       "invalid src ndim for NCHW44, expected=5 or 4, got=%zu", src.ndim);
        check_oc_block(oc, pack);
        out = TensorShape{src[0], oc / pack, spatial(0, src[2]), spatial(1, src[3]), pack};
        if (cflt.group == 1) {
            // The first alternative matches a blocked source, the second a plain one. With pack 4,
            // a filter {8, 3, 3, 3, 4} has icpg=3 and oc=32, matching a source with src[1] = 3.
            bool ok = icg == src[1] * pack || icg == src[1];
            if (pack == 8)
                dnn_assert_expr("cflt.icpg * cflt.group == src[1] * 8 || (cflt.icpg * "
                                "cflt.group == src[1])",
                                ok, "%s", chan_text().c_str());
            else
                dnn_assert_expr("cflt.icpg * cflt.group == src[1] * 4 || (cflt.icpg * "
                                "cflt.group == src[1])",
                                ok, "%s", chan_text().c_str());
        }
    } else {
        // CHWN4 (every other format was refused above)
        check_src_ndim5(src, "CHWN4");
        dnn_assert_expr("cflt.icpg * cflt.group == src[0] * 4", icg == src[0] * 4, "%s",
                        chan_text().c_str());
        check_oc_block(oc, 4);
        // Channel blocks come first and the batch is on axis 3, so src[3] is carried over as the
        // batch size.
        out = TensorShape{oc / 4, spatial(0, src[1]), spatial(1, src[2]), src[3], 4};
    }

    DType dst_dtype = dst.dtype;
    dst = TensorLayout(out, dst_dtype);
    dst.format = src.format;
    dst.init_contiguous_stride();
    return cflt;
}

// Repeats the deduction from scratch and compares the result with the layout the caller supplies,
// so both entry points follow the same rules.
template <class P>
ConvFilterMeta ConvolutionBase<P>::check_forward_layouts(const TensorLayout& src,
                                                         const TensorLayout& filter,
                                                         const TensorLayout& dst) const {
    // Seeded with the caller's dtype, so that deduce_dtype judges a valid dtype instead of
    // replacing it with the default.
    TensorLayout dst_expected(dst.dtype);
    ConvFilterMeta ret = deduce_forward_layout(src, filter, dst_expected);
    dnn_assert(dst_expected.eq_layout(dst), "%s is %s, %s is %s.", "dst_expected",
               dst_expected.to_string().c_str(), "dst", dst.to_string().c_str());
    return ret;
}

// Collects the output dtypes that the source dtype permits, then either checks a preset dst
// against them or picks the first. The order of the push_back calls therefore matters: the first
// entry of each branch is the default, for example Int32 rather than Int16 for Int8 input.
template <class P>
void ConvolutionBase<P>::deduce_dtype(DType src, DType filter, DType& dst) const {
    // The code after each call relies on on_error not returning: an unset src is queried right
    // afterwards, and an unknown one would leave supported empty.
    auto unsupported = [&]() {
        ErrorHandler::on_error(ssprintf("unsupported input / filter DType: %s x %s", src.name(),
                                        filter.name()));
    };
    if (!src.valid()) unsupported();
    std::vector<DType> supported;
    DTypeEnum se = src.enumv();
    // Adds the caller's own dst dtype when its kind is allowed. Its quantization parameters cannot
    // be derived from src and filter, so whatever the caller chose is accepted, and it is never
    // the default.
    auto preset_if = [&](DTypeEnum e) {
        if (is_enumv(dst, e)) supported.push_back(dst);
    };
    auto product_scale = [&]() { return dtype::QuantizedS32(mul_scale(src, filter)); };
    if (src.category() == DTypeCategory::FLOAT) {
        supported.push_back(src);
    } else if (se == DTypeEnum::Int8) {
        supported.push_back(dtype::Int32());
        supported.push_back(dtype::Int16());
    } else if (se == DTypeEnum::Quantized8Asymm) {
        supported.push_back(product_scale());
        preset_if(DTypeEnum::Quantized8Asymm);
    } else if (se == DTypeEnum::QuantizedS8) {
        supported.push_back(product_scale());
        preset_if(DTypeEnum::QuantizedS8);
        supported.push_back(dtype::Float32());
    } else if (se == DTypeEnum::Quantized4Asymm) {
        supported.push_back(product_scale());
        preset_if(DTypeEnum::Quantized4Asymm);
    } else if (se == DTypeEnum::QuantizedS32) {
        dnn_assert_expr("filter.enumv() == DTypeEnum::QuantizedS8",
                        is_enumv(filter, DTypeEnum::QuantizedS8));
        // Works from a 32-bit source back to an 8-bit output, so the scale is divided instead of
        // multiplied: a source scale of 0.5 and a filter scale of 0.25 give an output scale of 2.
        supported.push_back(dtype::QuantizedS8(scale_of(src) / scale_of(filter)));
    } else {
        unsupported();
    }

    if (dst.valid()) {
        bool dst_supported = false;
        // Uses dtype_almost_equal because the candidates can carry computed floating-point scales,
        // which need not match a preset scale bit for bit.
        for (DType c : supported) dst_supported |= dtype_almost_equal(c, dst);
        dnn_assert(dst_supported, "unsupported Conv(%s, %s) -> %s", src.name(), filter.name(),
                   dst.name());
    } else {
        dst = supported[0];
    }
    dnn_assert((param().compute_mode == Param::ComputeMode::FLOAT32 ||
                param().compute_mode == Param::ComputeMode::DEFAULT) ||
                       src.enumv() == DTypeEnum::Float16 || src.enumv() == DTypeEnum::BFloat16,
               "ComputeMode::FLOAT32 is only available for Float16/BFloat16 input / output.");
}

// The member definitions are in this source file, so these lines provide them to other translation
// units. A further parameter type needs an entry here, and one for conv_param_text above if that
// is called from elsewhere.
template class ConvolutionBase<param::Convolution>;
template class ConvolutionBase<param::ConvBias>;
template class ConvolutionBase<param::BatchConvBias>;

}  // namespace dnn
