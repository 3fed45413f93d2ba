// F32_CONV_NCHW44_DIRECT, F32_CHANNEL_WISE_NCHW44 and F32_CONV_NCHW_NCHW44:
// float32 NCHW44 convolutions. The dense one: float32 NCHW44 convolution, input and output
// channels in blocks of four, square 2/3/5/7 filters, stride 1 or 2. Each
// task pads the input rows of one block of output rows into its thread's
// slab and computes every output-channel block of those rows, four output
// channels a vector. Per output the products arrive input channel by input
// channel, then in row-major filter order, one fused multiply-add each, as in
// the NCHW direct kernels and the naive loop.
#include <algorithm>
#include <cmath>

#include "algo_common.h"
#include "arm_common/conv_bias.h"
#include "arm_common/f32_direct_conv.h"
#include "arm_common/neon.h"
#include "dnn/errors.h"
#include "fallback/size_math.h"

namespace dnn {
namespace arm_common {

namespace {

using fallback::AlgoSelectionStrategy;
using fallback::BiasMode;
using fallback::ConvBiasKernParam;
using fallback::ConvBiasKernRecord;
using fallback::ConvBiasSizeParam;
using fallback::ConvKernIndex;
using fallback::size_math::add;
using fallback::size_math::mul;

// Computes three float32 convolutions that produce four output channels a vector: a dense one on
// NCHW44 data, a first-layer one with an NCHW source, and a channel-wise one. The first two split
// the output into blocks of rows; a task spreads the input rows it needs into its thread's slab as
// separate channel planes, sums the fused products and passes the vector on for bias, nonlinearity
// and store. The channel-wise form has no slab and tests the input bounds at each filter position.
// For the slab forms, workspace sizing and dispatch rebuild the same geometry and so must get the
// same parameters.
size_t div_ceil(size_t v, size_t d) {
    dnn_assert_expr("divisor > 0", d > 0, "Impossible: internal error.");
    return (v + d - 1) / d;
}

size_t absdiff(size_t a, size_t b) { return a > b ? a - b : b - a; }

struct Geometry : algo_common::ConvExtents {
    size_t block;      // output rows a task
    size_t iw2;        // padded slab width
    size_t rows;       // slab rows
    size_t slab_bytes;  // one thread's slab
};

// Picks a block that cuts a thread's share r of the rows evenly. k is the number of blocks at the
// fitting size, c one fewer but at least 1; the count that overshoots r by less wins, and a tie
// goes to k. Example: row_bytes = 28672, oh = 224, 4 threads give fit = 9, r = 56, k = 7, c = 6; 6
// blocks of 10 overshoot by 4, 7 blocks of 8 by 0, so the result is 8.
size_t oh_block(size_t row_bytes, size_t oh, size_t threads) {
    // This is 262144 / row_bytes rounded to the nearest integer; the max() keeps a row_bytes of 0
    // from dividing by zero.
    size_t fit = (row_bytes / 2 + 262144) / std::max<size_t>(row_bytes, 1);
    fit = std::max<size_t>(std::min(fit, oh), 1);
    size_t r = div_ceil(oh, threads);
    size_t k = div_ceil(r, fit);
    size_t c = k >= 3 ? k - 1 : 1;
    size_t by_c = div_ceil(r, c), by_k = div_ceil(r, k);
    return absdiff(c * by_c, r) < absdiff(k * by_k, r) ? by_c : by_k;
}

Geometry geometry_of(const ConvBiasSizeParam& p) {
    Geometry g;
    // Assigning through the base fills the shared extents; the fields added by Geometry follow,
    // block first because the slab's row count depends on it.
    static_cast<algo_common::ConvExtents&>(g) = algo_common::ConvExtents::of(p);
    g.block = oh_block(mul(mul(mul(g.s, g.ic), g.iw), 4), g.oh, g.threads);
    dnn_assert(g.block != 0, "oh_block != 0");
    g.iw2 = mul(div_ceil(add(g.iw, 2 * g.pw), 16), 16);
    // The input rows that block output rows touch: block = 8, f = 3, s = 1 need 10. With ic = 32
    // and iw2 = 240 (226 rounded up to 16) the slab takes 32 * 240 * 10 * 4 + 128 = 307328 bytes.
    g.rows = g.f + g.s * (g.block - 1);
    g.slab_bytes = add(mul(mul(mul(g.ic, g.iw2), g.rows), 4), 128);
    return g;
}

WorkspaceLayout layout_of(const Geometry& g) {
    // A task finds its slab at thread_id * slab_bytes, so thread ids must stay below g.threads.
    return WorkspaceLayout(nullptr, {mul(g.threads, g.slab_bytes)}, 512);
}

// Rows [r0, r0 + rows) of the padded input of (batch, group), channel by
// channel, into the slab; rows outside the input and the borders are 0. The
// source is NCHW44, or NCHW for the first-layer form.
void fill_slab(const Geometry& g, const ConvBiasKernParam& p, size_t b, size_t grp, size_t r0,
               float* slab, bool nchw_src = false) {
    const float* src = static_cast<const float*>(fallback::conv_src_ptr(p, b, grp));
    // The slab still holds the thread's previous task; clearing it lets the loop below skip
    // borders and rows outside the input.
    std::fill(slab, slab + g.ic * g.rows * g.iw2, 0.f);
    for (size_t c = 0; c < g.ic; ++c) {
        // In NCHW44, channel c is lane c % 4 of block c / 4 with its values four floats apart: c =
        // 6 starts in block 1 at lane 2. The slab stores it as a contiguous plane, so the tasks
        // index both source formats alike.
        const float* plane = nchw_src ? src + c * g.ih * g.iw : src + (c / 4) * g.ih * g.iw * 4 + c % 4;
        size_t step = nchw_src ? 1 : 4;
        float* out = slab + c * g.rows * g.iw2;
        for (size_t r = 0; r < g.rows; ++r) {
            // Signed, because the first rows can lie above the input: r0 = 0 and ph = 1 make y =
            // -1, and that row stays zero. Rows below the input, which the last block may ask for,
            // are skipped likewise.
            ptrdiff_t y = ptrdiff_t(r0 + r) - ptrdiff_t(g.ph);
            if (y < 0 || y >= ptrdiff_t(g.ih)) continue;
            for (size_t x = 0; x < g.iw; ++x)
                out[r * g.iw2 + x + g.pw] = plane[(y * g.iw + x) * step];
        }
    }
}

// Bias, nonlinearity and the store of four output channels at one position.
void finish(const ConvBiasKernParam& p, float32x4_t acc, size_t b, size_t channel, size_t plane,
            size_t at, float* dst) {
    const float* bias = static_cast<const float*>(p.bias_ptr);
    uint32_t mode = fallback::nonline_of(p);
    float out[4];
    vst1q_f32(out, acc);
    for (size_t l = 0; l < 4; ++l) {
        float v = out[l];
        if (p.bias_mode == BiasMode::BROADCAST_CHANNEL) v += bias[channel + l];
        // The full bias is laid out in blocks of four like the destination, and channel must be a
        // multiple of 4. plane = 20, channel = 4, at = 3, l = 1 give (1 * 20 + 3) * 4 + 1 = 93
        // within the batch.
        if (p.bias_mode == BiasMode::FULL)
            v += bias[ptrdiff_t(b) * p.bias_batch_stride +
                      ptrdiff_t(((channel / 4) * plane + at) * 4 + l)];
        out[l] = f32_nonline(mode, v);
    }
    vst1q_f32(dst, vld1q_f32(out));
}

// First layer: NCHW source of at most 3 channels, filter {OC/4, FH, FW,
// IC, 4}, NCHW44 destination.
void nchw_nchw44_task(const Geometry& g, const WorkspaceLayout& layout, const ConvBiasKernParam& p,
                      size_t thread, size_t b, size_t ob) {
    WorkspaceLayout ws = layout;
    ws.set_base(p.workspace.raw_ptr);
    float* slab = reinterpret_cast<float*>(static_cast<unsigned char*>(ws.get(0)) +
                                           thread * g.slab_bytes);
    // The last block may have fewer rows; fill_slab still fills g.rows of them and the surplus
    // goes unread.
    size_t oh0 = ob * g.block, oh1 = std::min(g.oh, oh0 + g.block);
    fill_slab(g, p, b, 0, oh0 * g.s, slab, true);
    const float* filter = static_cast<const float*>(fallback::conv_filter_ptr(p, 0));
    float* dst = static_cast<float*>(fallback::conv_dst_ptr(p, b, 0));
    size_t ff = g.f * g.f, plane = g.oh * g.ow;
    for (size_t ocb = 0; ocb < g.oc / 4; ++ocb) {
        const float* w_oc = filter + ocb * ff * g.ic * 4;
        for (size_t y = oh0; y < oh1; ++y)
            for (size_t x = 0; x < g.ow; ++x) {
                float32x4_t acc = vdupq_n_f32(0.f);
                for (size_t c = 0; c < g.ic; ++c) {
                    // The slab begins at padded row oh0 * s, hence y - oh0; an absolute y would
                    // run past it from the second block on.
                    const float* in = slab + c * g.rows * g.iw2 + (y - oh0) * g.s * g.iw2 + x * g.s;
                    // In this filter format the input channel varies faster than the filter
                    // position: for f = 3 and ic = 3, the weights of kh = 1, kw = 0, c = 2 start
                    // at (3 * 3 + 2) * 4 = 44.
                    for (size_t kh = 0; kh < g.f; ++kh)
                        for (size_t kw = 0; kw < g.f; ++kw)
                            acc = vfmaq_f32(acc, vld1q_f32(w_oc + ((kh * g.f + kw) * g.ic + c) * 4),
                                            vdupq_n_f32(in[kh * g.iw2 + kw]));
                }
                size_t at = y * g.ow + x;
                finish(p, acc, b, ocb * 4, plane, at, dst + (ocb * plane + at) * 4);
            }
    }
}

void task(const Geometry& g, const WorkspaceLayout& layout, const ConvBiasKernParam& p,
          size_t thread, size_t b, size_t grp, size_t ob) {
    WorkspaceLayout ws = layout;
    ws.set_base(p.workspace.raw_ptr);
    float* slab = reinterpret_cast<float*>(static_cast<unsigned char*>(ws.get(0)) +
                                           thread * g.slab_bytes);
    size_t oh0 = ob * g.block, oh1 = std::min(g.oh, oh0 + g.block);
    fill_slab(g, p, b, grp, oh0 * g.s, slab);
    const float* filter = static_cast<const float*>(fallback::conv_filter_ptr(p, grp));
    float* dst = static_cast<float*>(fallback::conv_dst_ptr(p, b, grp));
    size_t icb_n = g.ic / 4, ff = g.f * g.f, plane = g.oh * g.ow;
    for (size_t ocb = 0; ocb < g.oc / 4; ++ocb) {
        const float* w_oc = filter + ocb * icb_n * ff * 16;
        // The bias is indexed by channels counted over the groups, whereas dst already points at
        // this group's output.
        size_t channel = grp * g.oc + ocb * 4;
        for (size_t y = oh0; y < oh1; ++y) {
            for (size_t x = 0; x < g.ow; ++x) {
                float32x4_t acc = vdupq_n_f32(0.f);
                for (size_t c = 0; c < g.ic; ++c) {
                    const float* in = slab + c * g.rows * g.iw2 + (y - oh0) * g.s * g.iw2 + x * g.s;
                    // A filter position holds 4 x 4 weights, input lane by output lane. With f =
                    // 3, c = 5 starts at (1 * 9 * 4 + 1) * 4 = 148: 144 floats of input block 0,
                    // then one lane of four.
                    const float* w = w_oc + ((c / 4) * ff * 4 + c % 4) * 4;
                    for (size_t kh = 0; kh < g.f; ++kh)
                        for (size_t kw = 0; kw < g.f; ++kw)
                            acc = vfmaq_f32(acc, vld1q_f32(w + (kh * g.f + kw) * 16),
                                            vdupq_n_f32(in[kh * g.iw2 + kw]));
                }
                size_t at = y * g.ow + x;
                finish(p, acc, b, channel, plane, at, dst + (ocb * plane + at) * 4);
            }
        }
    }
}

// Channel-wise: four groups a vector, one plane of each; positions outside
// the input take 0, so that every product of the naive loop is made.
void channel_wise_task(const ConvBiasKernParam& p, size_t b, size_t gb) {
    const ConvFilterMeta& fm = p.filter_meta;
    size_t ih = p.ih, iw = p.iw, oh = p.oh, ow = p.ow, f = fm.window[0], s = fm.stride[0];
    ptrdiff_t ph = fm.pad[0], pw = fm.pad[1];
    const float* src = static_cast<const float*>(fallback::conv_src_ptr(p, b, gb, 0, 4));
    const float* w = static_cast<const float*>(fallback::conv_filter_ptr(p, gb, 4));
    float* dst = static_cast<float*>(fallback::conv_dst_ptr(p, b, gb, 0, 4));
    const float* bias = static_cast<const float*>(p.bias_ptr);
    uint32_t mode = fallback::nonline_of(p);
    size_t plane = oh * ow;
    for (size_t y = 0; y < oh; ++y)
        for (size_t x = 0; x < ow; ++x) {
            float32x4_t acc = vdupq_n_f32(0.f);
            for (size_t kh = 0; kh < f; ++kh) {
                ptrdiff_t r = ptrdiff_t(y * s + kh) - ph;
                for (size_t kw = 0; kw < f; ++kw) {
                    ptrdiff_t c = ptrdiff_t(x * s + kw) - pw;
                    // Border positions still take part in the multiply-add: an infinite or NaN
                    // weight times 0 gives NaN, which skipping the product would hide.
                    float32x4_t v = vdupq_n_f32(0.f);
                    if (r >= 0 && c >= 0 && r < ptrdiff_t(ih) && c < ptrdiff_t(iw))
                        v = vld1q_f32(src + (r * ptrdiff_t(iw) + c) * 4);
                    acc = vfmaq_f32(acc, vld1q_f32(w + (kh * f + kw) * 4), v);
                }
            }
            float out[4];
            vst1q_f32(out, acc);
            size_t at = y * ow + x;
            for (size_t l = 0; l < 4; ++l) {
                float v = out[l];
                if (p.bias_mode == BiasMode::BROADCAST_CHANNEL) v += bias[gb * 4 + l];
                if (p.bias_mode == BiasMode::FULL)
                    v += bias[ptrdiff_t(b) * p.bias_batch_stride +
                              ptrdiff_t((gb * plane + at) * 4 + l)];
                out[l] = f32_nonline(mode, v);
            }
            vst1q_f32(dst + at * 4, vld1q_f32(out));
        }
}

// The first-layer form's own row block: blocks of about 16 rows.
size_t nchw_oh_block(size_t oh, size_t threads) {
    // The same choice as in oh_block with 16 as the fitting size. oh = 100 and 2 threads give r =
    // 50, k = 4, c = 3; 3 * 17 = 51 misses r by 1 and 4 * 13 = 52 by 2, so a block has 17 rows.
    size_t r = div_ceil(oh, threads);
    size_t k = div_ceil(r, 16);
    size_t c = k > 2 ? k - 1 : 1;
    size_t by_c = div_ceil(r, c), by_k = div_ceil(r, k);
    size_t block = absdiff(c * by_c, r) < absdiff(k * by_k, r) ? by_c : by_k;
    dnn_assert(block != 0, "oh_block != 0");
    return block;
}

Geometry nchw_nchw44_geometry(const ConvBiasSizeParam& p) {
    // Replacing the block makes the row count and slab size stale, so both are computed again
    // below; iw2 depends on the width alone and stays valid.
    Geometry g = geometry_of(p);
    g.block = nchw_oh_block(g.oh, g.threads);
    g.rows = g.f + g.s * (g.block - 1);
    g.slab_bytes = add(mul(mul(mul(div_ceil(add(g.iw, 2 * g.pw), 16), 64), g.ic), g.rows), 128);
    return g;
}

// Chunk 0: the threads' slabs; chunk 1: room for a repacked filter.
WorkspaceLayout nchw_nchw44_layout(const Geometry& g) {
    return WorkspaceLayout(nullptr,
                           {mul(g.threads, g.slab_bytes),
                            mul(mul(mul(mul(mul(g.group, g.ic), g.oc), g.f), g.f), 4)},
                           512);
}

}  // namespace

size_t f32_nchw_nchw44_workspace(const ConvBiasSizeParam& p) {
    return nchw_nchw44_layout(nchw_nchw44_geometry(p)).total_size_in_bytes();
}

std::vector<ConvBiasKernRecord> f32_nchw_nchw44_dispatch(const ConvBiasSizeParam& p) {
    uint32_t mode = fallback::nonline_of(p);
    // Narrower than the other two dispatches: mode 2 and a full bias are refused here.
    dnn_assert_expr("0", (mode == 0 || mode == 1 || mode == 3) &&
                                 (p.bias_mode == BiasMode::NO_BIAS ||
                                  p.bias_mode == BiasMode::BROADCAST_CHANNEL));
    Geometry g = nchw_nchw44_geometry(p);
    WorkspaceLayout layout = nchw_nchw44_layout(g);
    auto kern = [g, layout](const ConvBiasKernParam& args, const ConvKernIndex& idx,
                            const CpuIndexRange&) {
        // The range is {batch, row block}. Tasks write disjoint output rows and refill their slab
        // first, so they may run in any order.
        nchw_nchw44_task(g, layout, args, idx.thread_id, idx.ndrange_id[0], idx.ndrange_id[1]);
    };
    return {{kern, CpuIndexRange{g.n, div_ceil(g.oh, g.block)}}};
}

std::vector<ConvBiasKernRecord> f32_channel_wise_nchw44_dispatch(const ConvBiasSizeParam& p) {
    // channel_wise_task doesn't check the modes itself, so bad ones must be stopped before a
    // record is returned.
    if (fallback::nonline_of(p) > 3) dnn_throw("unsupported nolinemode");
    if (p.bias_mode > BiasMode::FULL) dnn_throw("unknow biasmode");
    auto kern = [](const ConvBiasKernParam& args, const ConvKernIndex& idx, const CpuIndexRange&) {
        channel_wise_task(args, idx.ndrange_id[0], idx.ndrange_id[1]);
    };
    // A task takes four groups, so group = 32 gives 8 tasks per batch. The group count must be a
    // multiple of 4, as the division would drop a remainder.
    return {{kern, CpuIndexRange{p.n, p.filter_meta.group / 4}}};
}

size_t f32_nchw44_oh_block(size_t row_bytes, size_t oh, size_t threads) {
    return oh_block(row_bytes, oh, threads);
}

size_t ConvBiasImpl::AlgoF32DirectNchw44::get_workspace(const ConvBiasSizeParam& p) const {
    return layout_of(geometry_of(p)).total_size_in_bytes();
}

std::vector<ConvBiasKernRecord> ConvBiasImpl::AlgoF32DirectNchw44::dispatch_kerns(
        const ConvBiasSizeParam& p) const {
    if (fallback::nonline_of(p) > 3) dnn_throw("unsupported nolinemode");
    if (p.bias_mode > BiasMode::FULL) dnn_throw("unknow biasmode");
    dnn_assert_expr("0", usable(p, AlgoSelectionStrategy::HEURISTIC));
    Geometry g = geometry_of(p);
    WorkspaceLayout layout = layout_of(g);
    auto kern = [g, layout](const ConvBiasKernParam& args, const ConvKernIndex& idx,
                            const CpuIndexRange&) {
        task(g, layout, args, idx.thread_id, idx.ndrange_id[0], idx.ndrange_id[1],
             idx.ndrange_id[2]);
    };
    // The number of row blocks rounds up. With row_bytes = 28672, oh = 225 and 4 threads, r = 57
    // makes 6 blocks of 10 beat 7 of 9, so a batch and group get 23 tasks, the last with 5 rows.
    return {{kern, CpuIndexRange{g.n, g.group, div_ceil(g.oh, g.block)}}};
}

}  // namespace arm_common
}  // namespace dnn
