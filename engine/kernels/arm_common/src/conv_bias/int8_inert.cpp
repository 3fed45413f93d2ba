// The int8 NEON conv-bias algorithms without kernels: usable tests, the
// S8x8x16_NCHW44_DIRECT workspace and the kernel lists' bundles and checks.
#include "int8_inert.h"

#include <algorithm>

#include "algo_common.h"
#include "arm_common/conv_bias.h"
#include "arm_common/cpu_features.h"
#include "fallback/size_math.h"

namespace dnn {
namespace arm_common {
namespace int8_inert {

namespace {

using namespace algo_common;
using fallback::size_math::add;
using fallback::size_math::mul;
using fallback::size_math::round_up;

// The destination may be either quantized type. The bias dtype is not looked at here, so a caller
// that cares tests it itself, as dot_nchw44 does.
bool qs8_into_32_or_8(const ConvBiasSizeParam& p) {
    return is(p.src_type, DTypeEnum::QuantizedS8) && is(p.filter_type, DTypeEnum::QuantizedS8) &&
           (is(p.dst_type, DTypeEnum::QuantizedS32) || is(p.dst_type, DTypeEnum::QuantizedS8));
}
bool int8_into_32(const ConvBiasSizeParam& p) {
    return types(p, DTypeEnum::Int8, DTypeEnum::Int8, DTypeEnum::Int32);
}
bool int8_into_16(const ConvBiasSizeParam& p) {
    return types(p, DTypeEnum::Int8, DTypeEnum::Int8, DTypeEnum::Int16);
}
bool qs8_only(const ConvBiasSizeParam& p) {
    return types(p, DTypeEnum::QuantizedS8, DTypeEnum::QuantizedS8, DTypeEnum::QuantizedS8);
}

// Leaves the format open, so that the NCHW44_DOT tests can share it and name their own format.
bool plain_2d(const ConvFilterMeta& fm) {
    return fm.spatial_ndim == 2 && no_dilation(fm) && !fm.flip;
}

// With one input and one output channel per group, the group count is the channel count. Requiring
// a multiple of 4 therefore keeps the channels in whole blocks of four: 8 groups pass, 6 do not.
bool chanwise_shape(const ConvFilterMeta& fm) {
    return square_of(fm, {2, 3, 5}) && fm.icpg == 1 && fm.ocpg == 1 && fm.group % 4 == 0;
}

bool chanwise(const ConvBiasSizeParam& p, uint32_t stride) {
    const ConvFilterMeta& fm = p.filter_meta;
    return (int8_into_32(p) || qs8_into_32_or_8(p)) && nchw44_plain(fm) && strides(fm, stride) &&
           chanwise_shape(fm);
}

// Conditions 2-4 of the dense NCHW44 test.
bool dense_shape(const ConvFilterMeta& fm) {
    // The lower bound on ocpg is needed because 0 % 4 is also 0, so the remainder test alone would
    // let zero output channels through.
    return nchw44_plain(fm) && fm.ocpg >= 4 && fm.ocpg % 4 == 0 && fm.icpg % 4 == 0 &&
           square_2357(fm) && strides_1_or_2(fm);
}

// Refuses one mode and lets the rest through, whereas bias_none_or_channel names the modes it
// accepts. The usable tests take the first form and the kernel lists the second.
bool bias_not_full(const ConvBiasSizeParam& p) { return p.bias_mode != BiasMode::FULL; }
bool bias_none_or_channel(const ConvBiasSizeParam& p) {
    return p.bias_mode == BiasMode::NO_BIAS || p.bias_mode == BiasMode::BROADCAST_CHANNEL;
}

bool filter_2357(uint32_t f) { return f == 2 || f == 3 || f == 5 || f == 7; }

// A thread count of zero counts as one, so the per-thread buffer sizes below never collapse to
// zero because of it.
size_t threads_of(const ConvBiasSizeParam& p) { return std::max<size_t>(p.nr_threads, 1); }

[[noreturn]] void unsupported_stride(const char* what, uint32_t stride) {
    dnn_throw(ssprintf("Unsupport stride size %u for the %s", stride, what));
}

}  // namespace

bool chanwise_stride1(const ConvBiasSizeParam& p) { return chanwise(p, 1); }
bool chanwise_stride2(const ConvBiasSizeParam& p) { return chanwise(p, 2); }

// The nonlinearity is not tested here. A convolution can pass this test and still fail in
// nchw44_dense_kernels, which checks it against the destination type.
bool nchw44_dense(const ConvBiasSizeParam& p) {
    return qs8_into_32_or_8(p) && dense_shape(p.filter_meta) && bias_not_full(p);
}

bool nchw44_8x8x16(const ConvBiasSizeParam& p) {
    return int8_into_16(p) && dense_shape(p.filter_meta) && fallback::nonline_of(p) == 0 &&
           bias_not_full(p);
}

bool first_conv(const ConvBiasSizeParam& p) {
    const ConvFilterMeta& fm = p.filter_meta;
    return qs8_only(p) && nchw44_plain(fm) && first_layer(fm) && square_2357(fm) &&
           strides_1_or_2(fm) && fused_nonline(p) && bias_not_full(p);
}

bool dot_nchw44(const ConvBiasSizeParam& p) {
    const ConvFilterMeta& fm = p.filter_meta;
    // a bias dtype is tested only where there is one
    bool quantized = qs8_into_32_or_8(p) &&
                     (!p.bias_type.valid() || is(p.bias_type, DTypeEnum::QuantizedS32));
    // The bias dtype condition belongs to the quantized alternative alone; Int8 into Int32 passes
    // whatever the bias dtype. The bias mode is not restricted either, unlike in dot_first_conv.
    return has_dot_product() && (quantized || int8_into_32(p)) &&
           fm.format == Format::NCHW44_DOT && plain_2d(fm) && fm.icpg % 4 == 0 &&
           fm.ocpg % 4 == 0 && square_of(fm, {2, 3, 4, 5, 6, 7}) && strides_1_or_2(fm);
}

bool dot_first_conv(const ConvBiasSizeParam& p) {
    const ConvFilterMeta& fm = p.filter_meta;
    return has_dot_product() && qs8_only(p) && fm.format == Format::NCHW44_DOT && plain_2d(fm) &&
           first_layer(fm) && square_2357(fm) && strides_1_or_2(fm) && bias_not_full(p) &&
           fused_nonline(p);
}

bool first_conv_8x8x16(const ConvBiasSizeParam& p) {
    const ConvFilterMeta& fm = p.filter_meta;
    return int8_into_16(p) && nchw44_plain(fm) && first_layer(fm) && square_2357(fm) &&
           strides_1_or_2(fm) && bias_not_full(p) && fallback::nonline_of(p) == 0;
}

bool stride2_2x2_8x8x16(const ConvBiasSizeParam& p) {
    const ConvFilterMeta& fm = p.filter_meta;
    // Even extents, zero padding and a 2x2 window at stride 2 mean that the windows tile the
    // source exactly: a 6x4 plane gives 3x2 outputs with no border and no leftover row or column.
    // The thread count must be exactly 1, so 0 is refused too.
    return p.bias_mode == BiasMode::NO_BIAS && fallback::nonline_of(p) == 0 &&
           p.nr_threads == 1 && fm.format == Format::NCHW && !fm.flip && int8_into_16(p) &&
           no_dilation(fm) && strides(fm, 2) && square_of(fm, {2}) && p.ih % 2 == 0 &&
           p.iw % 2 == 0 && fm.pad[0] == 0 && fm.pad[1] == 0;
}

bool chanwise_8x8x16(const ConvBiasSizeParam& p) {
    const ConvFilterMeta& fm = p.filter_meta;
    return int8_into_16(p) && nchw44_plain(fm) && bias_not_full(p) &&
           fallback::nonline_of(p) == 0 && strides_1_or_2(fm) && chanwise_shape(fm);
}

size_t nchw44_8x8x16_workspace(const ConvBiasSizeParam& p) {
    const ConvFilterMeta& fm = p.filter_meta;
    // Without padding this stays zero, as no bordered copy of the source is needed.
    size_t padded = 0;
    if (fm.pad[0] || fm.pad[1]) {
        size_t plane = mul(size_t(p.ih) + 2 * size_t(fm.pad[0]), size_t(p.iw) + 2 * size_t(fm.pad[1]));
        // A single group gets room for the whole batch, several groups get one group's planes per
        // thread. With icpg 8 and a 10x10 source padded by 1, the plane is 144: a batch of 2 takes
        // 2 x 8 x 144 = 2304 bytes, while several groups on 4 threads take 8 x 144 x 4 = 4608.
        padded = fm.group == 1 ? mul(mul(mul(p.n, fm.group), fm.icpg), plane)
                               : mul(mul(fm.icpg, plane), threads_of(p));
    }
    return WorkspaceLayout(nullptr, {padded}, 512).total_size_in_bytes();
}

void nchw44_dense_kernels(const ConvBiasSizeParam& p) {
    const ConvFilterMeta& fm = p.filter_meta;
    size_t plane = mul(size_t(p.ih) + 2 * size_t(fm.pad[0]), size_t(p.iw) + 2 * size_t(fm.pad[1]));
    size_t padded = fm.group == 1 ? mul(mul(mul(4, fm.group), mul(fm.icpg, plane)), p.n)
                                  : mul(mul(4, mul(fm.icpg, plane)), threads_of(p));
    size_t filter = mul(mul(mul(fm.group, fm.icpg), fm.ocpg), mul(fm.window[0], fm.window[1]));
    // the bundle the kernel would work in: its sizes fail on overflow
    WorkspaceLayout(nullptr, {padded, filter}, 512);
    uint32_t stride = fm.stride[0];
    if (stride != 1 && stride != 2) unsupported_stride("first conv", stride);
    dnn_assert_expr("0", filter_2357(fm.window[0]));
    dnn_assert_expr("0", bias_none_or_channel(p));
    // The accepted nonlinearities depend on the destination: QuantizedS8 takes those that
    // fused_nonline admits and returns early, any other destination must have none.
    if (is(p.dst_type, DTypeEnum::QuantizedS8)) {
        dnn_assert_expr("0", fused_nonline(p), "no supported noline mode");
        return;
    }
    dnn_assert_expr("0", fallback::nonline_of(p) == 0,
                    "only support IDENTITY mode when dst is not qint8");
}

void nchw44_8x8x16_kernels(const ConvBiasSizeParam& p) {
    const ConvFilterMeta& fm = p.filter_meta;
    // The size is discarded; the call is made for its overflow failure, which therefore comes
    // before the argument messages below.
    nchw44_8x8x16_workspace(p);
    if (fm.stride[0] != 1 && fm.stride[0] != 2) unsupported_stride("8x8x16 direct conv", fm.stride[0]);
    if (!filter_2357(fm.window[0]))
        dnn_throw(ssprintf("only support 2x2 3x3 5x5 7x7 filters size when dst is dt_int16 "
                           "filter size is %u",
                           fm.window[0]));
    if (!bias_none_or_channel(p))
        dnn_throw(ssprintf("only support NO_BIAS/BROADCAST  biasmode when dst is dt_int16 "
                           "biasmode is %d",
                           int(p.bias_mode)));
    if (fallback::nonline_of(p) != 0)
        dnn_throw(ssprintf("only support IDENTITY mode when dst is dt_int16 nonlineMode is %d",
                           int(fallback::nonline_of(p))));
}

void first_conv_kernels(const ConvBiasSizeParam& p) {
    const ConvFilterMeta& fm = p.filter_meta;
    uint32_t stride = fm.stride[0];
    size_t ih2 = size_t(p.ih) + 2 * size_t(fm.pad[0]), iw2 = size_t(p.iw) + 2 * size_t(fm.pad[1]);
    // Must follow the padding: at stride 2 the padded height is made even, so 224 rows with
    // padding 1 on both sides stay 226, and 225 rows become 228.
    if (stride == 2) ih2 = round_up(ih2, 2);
    dnn_assert_expr("group == 1", fm.group == 1, "only support group == 1 now");
    // At stride 1 a filter row is widened to a multiple of 4, so widths 2 and 3 take 4 and widths
    // 5 and 7 take 8.
    size_t fw4 = stride == 1 ? round_up(fm.window[1], 4) : fm.window[1];
    // For a padded width of 226 this is 256 + 64 = 320 bytes per thread; stride 2 uses no row
    // buffer.
    size_t row_buffer = stride == 1 ? add(round_up(iw2, 64), 64) : 0;
    size_t source = mul(mul(mul(stride == 2 ? 4 : 16, fm.icpg), p.n), mul(iw2, ih2));
    size_t filter = mul(mul(fm.ocpg, fm.icpg), mul(fm.window[0], fw4));
    // The sizes are worked out before the stride is checked, so an overflow is reported ahead of
    // an unsupported stride.
    WorkspaceLayout(nullptr, {source, filter, mul(threads_of(p), row_buffer)}, 512);
    if (stride != 1 && stride != 2) unsupported_stride("first conv", stride);
    dnn_assert_expr("0", filter_2357(fm.window[0]) && bias_none_or_channel(p) && fused_nonline(p));
}

void dot_first_conv_kernels(const ConvBiasSizeParam& p) {
    const ConvFilterMeta& fm = p.filter_meta;
    uint32_t sh = fm.stride[0], sw = fm.stride[1];
    size_t T = threads_of(p), iw2 = size_t(p.iw) + 2 * size_t(fm.pad[1]);
    size_t block = f32_nchw44_oh_block(mul(mul(fm.icpg, p.iw), sh), p.oh, T);
    // Source rows spanned by block output rows: with a window of 3, stride 2 and a block of 8,
    // that is 3 + 2 x 7 = 17. The block must be at least 1, because block - 1 is unsigned and
    // would wrap.
    size_t rows = add(fm.window[0], mul(sh, block - 1));
    // With a padded width of 226, icpg 3, 10 rows and sw 1, a thread needs 226 x 3 x 10 x 4 =
    // 27120 bytes; adding 128 and rounding up to 64 gives 27264. The rounding comes before the
    // multiplication by T, so each thread's share is a multiple of 64.
    size_t source = mul(T, round_up(add(mul(mul(mul(iw2, fm.icpg), rows), sw == 1 ? 4 : 1), 128), 64));
    size_t filter = mul(mul(mul(fm.window[0], (size_t(fm.window[1]) + 3) / 4 * 4), fm.icpg),
                        mul(fm.group, fm.ocpg));
    size_t row_buffers = sh == 1 ? mul(T, add(round_up(iw2, 64), 64)) : 0;
    WorkspaceLayout(nullptr, {source, filter, row_buffers}, 512);
    dnn_assert_expr("0", (sh == 1 || sh == 2) && filter_2357(fm.window[0]) &&
                                 bias_none_or_channel(p) && fused_nonline(p));
}

void first_conv_8x8x16_kernels(const ConvBiasSizeParam& p) {
    const ConvFilterMeta& fm = p.filter_meta;
    uint32_t sh = fm.stride[0];
    size_t T = threads_of(p);
    // Elements in one padded source row, taken over the input channels of a group.
    size_t u = mul(fm.icpg, size_t(p.iw) + 2 * size_t(fm.pad[1]));
    size_t block = f32_nchw44_oh_block(mul(mul(8, u), sh), p.oh, T);
    size_t rows = add(fm.window[0], mul(sh, block - 1));
    size_t oc8 = round_up(fm.ocpg, 8);
    size_t source = mul(T, add(mul(mul(rows, u), 8), 128));
    // Output channels are rounded up to 8 and stride 1 doubles the total. For one group with icpg
    // 3, ocpg 12 and a 3x3 window at stride 1, this is 2 x 3 x 3 x 3 x 16 = 864 bytes.
    size_t filter = mul(mul(mul(sh == 1 ? 2 : 1, fm.icpg), mul(fm.group, fm.window[0])),
                        mul(fm.window[1], oc8));
    // Room for a bias is needed just when a channel bias does not fill whole groups of 8: ocpg 12
    // takes 2 x 16 = 32 bytes, ocpg 16 takes none.
    size_t bias = p.bias_mode == BiasMode::BROADCAST_CHANNEL && fm.ocpg % 8 ? mul(2, oc8) : 0;
    WorkspaceLayout(nullptr, {source, filter, bias}, 512);
    if (sh != 1 && sh != 2) unsupported_stride("first conv", sh);
    dnn_assert_expr("0", filter_2357(fm.window[0]) && bias_none_or_channel(p) &&
                                 fallback::nonline_of(p) == 0);
}

}  // namespace int8_inert
}  // namespace arm_common
}  // namespace dnn
