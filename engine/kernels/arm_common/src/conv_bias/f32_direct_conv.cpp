// Tasks of the float32 direct convolutions.
#include "arm_common/f32_direct_conv.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "dnn/errors.h"
#include "fallback/size_math.h"

namespace dnn {
namespace arm_common {

namespace {

using fallback::BiasMode;
using fallback::ConvBiasKernParam;
using fallback::ConvBiasKernRecord;
using fallback::ConvBiasSizeParam;
using fallback::ConvKernIndex;

// Runs a float32 convolution through a kernel passed in by the caller, which is handed output
// widths in multiples of four. Input planes are first copied with zero borders where needed; the
// kernel then writes the destination or a per-thread tile that is trimmed to the real width, and
// bias and nonlinearity come last. Either one combined record works on planes owned by the thread,
// or a pad record precedes a convolve record and the planes belong to a batch and group.
bool is(DType dt, DTypeEnum e) { return dt.valid() && dt.enumv() == e; }

using fallback::size_math::mul;
using fallback::size_math::add;

struct Geometry {
    size_t n, group, ic, oc, ih, iw, oh, ow, ow4, ih2, iw2, ph, pw, threads;
    bool copy, large_group;
};

Geometry geometry_of(const ConvBiasSizeParam& p) {
    const ConvFilterMeta& fm = p.filter_meta;
    Geometry g;
    g.n = p.n;
    g.group = fm.group;
    g.ic = fm.icpg;
    g.oc = fm.ocpg;
    g.ih = p.ih;
    g.iw = p.iw;
    g.oh = p.oh;
    g.ow = p.ow;
    g.ow4 = (g.ow + 3) / 4 * 4;
    size_t s = fm.stride[1], f = fm.window[0];
    // the stride of columns serves both directions
    g.ih2 = std::max(g.ih, g.oh ? s * g.oh + f - s : 0);
    // n outputs at stride s span s * (n - 1) + f inputs, taken here for the rounded-up width: ow =
    // 5, s = 2, f = 3 give ow4 = 8 and 2 * 8 + 3 - 2 = 17 columns. A width of 0 bypasses the
    // formula, where f - s could wrap below zero.
    g.iw2 = std::max(g.iw, g.ow4 ? s * g.ow4 + f - s : 0);
    g.ph = fm.pad[0];
    g.pw = fm.pad[1];
    g.threads = std::max<size_t>(p.nr_threads, 1);
    // A width that is no multiple of four forces the copy even without padding, since the extra
    // output columns can reach past the end of a source row.
    g.copy = g.ph > 0 || g.pw > 0 || g.ow % 4 != 0;
    g.large_group = g.group >= g.threads;
    return g;
}

WorkspaceLayout layout_of(const Geometry& g, bool large_group) {
    size_t slots = large_group ? g.threads : mul(g.n, g.group);
    size_t planes = g.copy ? mul(mul(mul(mul(slots, g.ic), g.ih2), g.iw2), 4) : 0;
    // One oh x ow4 tile per thread: oh = 5, ow = 5 and 2 threads take 5 * 2 * 8 * 4 + 16 = 336
    // bytes.
    size_t tiles = g.ow % 4 ? add(mul(mul(mul(g.oh, g.threads), g.ow4), 4), 16) : 0;
    return WorkspaceLayout(nullptr, {planes, tiles}, 512);
}

// i0 and i1 select the slot: thread and 0 in the combined record, group and batch otherwise.
// Padding and convolving must pass the same pair.
float* plane_of(const WorkspaceLayout& ws, const Geometry& g, size_t i0, size_t i1, size_t c) {
    return static_cast<float*>(ws.get(0)) + ((i0 + i1 * g.group) * g.ic + c) * g.ih2 * g.iw2;
}

void copy_padding(const WorkspaceLayout& ws, const Geometry& g, const ConvBiasKernParam& p,
                  size_t group, size_t batch, size_t i0, size_t i1, size_t c) {
    if (!g.copy) return;
    float* out = plane_of(ws, g, i0, i1, c);
    // Besides the borders, this clears the columns beyond the input that the rounded-up width
    // reaches.
    std::fill(out, out + g.ih2 * g.iw2, 0.f);
    const float* in = static_cast<const float*>(fallback::conv_src_ptr(p, batch, group, c));
    for (size_t r = 0; r < g.ih; ++r)
        std::copy(in + r * g.iw, in + r * g.iw + g.iw, out + (r + g.ph) * g.iw2 + g.pw);
}

void convolve(const WorkspaceLayout& ws, const Geometry& g, const ConvBiasKernParam& p,
              F32DirectKern kern, size_t thread, size_t group, size_t batch, size_t i0, size_t i1,
              size_t oc) {
    const float* src = g.copy ? plane_of(ws, g, i0, i1, 0)
                              : static_cast<const float*>(fallback::conv_src_ptr(p, batch, group));
    size_t fsize = size_t(p.filter_meta.window[0]) * p.filter_meta.window[1];
    const float* filter =
            static_cast<const float*>(fallback::conv_filter_ptr(p, group)) + oc * g.ic * fsize;
    float* dst = static_cast<float*>(fallback::conv_dst_ptr(p, batch, group, oc));
    size_t ih2 = g.copy ? g.ih2 : g.ih, iw2 = g.copy ? g.iw2 : g.iw;
    if (g.ow % 4 == 0) {
        std::fill(dst, dst + g.oh * g.ow, 0.f);
        kern(src, filter, dst, ih2, iw2, g.oh, g.ow, g.ic);
    } else {
        // The tile is the running thread's own, so tasks can use theirs at the same time. For ow =
        // 5 the kernel is given 8 columns a row and the first 5 are kept.
        float* tile = static_cast<float*>(ws.get(1)) + thread * g.oh * g.ow4;
        std::fill(tile, tile + g.oh * g.ow4, 0.f);
        kern(src, filter, tile, ih2, iw2, g.oh, g.ow4, g.ic);
        for (size_t r = 0; r < g.oh; ++r)
            std::copy(tile + r * g.ow4, tile + r * g.ow4 + g.ow, dst + r * g.ow);
    }
    f32_post_process(p, dst, batch, group * g.oc + oc, g.oh * g.ow);
}

WorkspaceLayout bound(WorkspaceLayout ws, const ConvBiasKernParam& p) {
    ws.set_base(p.workspace.raw_ptr);
    return ws;
}

}  // namespace

void f32_post_process(const ConvBiasKernParam& p, float* dst, size_t batch, size_t channel,
                  size_t plane) {
    uint32_t mode = fallback::nonline_of(p);
    if (mode > 3) dnn_throw("unsupported nolinemode");
    if (p.bias_mode > BiasMode::FULL) dnn_throw("unknow biasmode");
    if (p.bias_mode == BiasMode::NO_BIAS && mode == 0) return;
    const float* bias = static_cast<const float*>(p.bias_ptr);
    for (size_t i = 0; i < plane; ++i) {
        float v = dst[i];
        if (p.bias_mode == BiasMode::BROADCAST_CHANNEL) v += bias[channel];
        // The channel counts over the groups. With plane = 20, channel = 2 and i = 3 the offset
        // within a batch is 43; bias_batch_stride moves between batches.
        if (p.bias_mode == BiasMode::FULL)
            v += bias[ptrdiff_t(batch) * p.bias_batch_stride + ptrdiff_t(channel * plane + i)];
        dst[i] = f32_nonline(mode, v);
    }
}

bool f32_direct_conv_usable(const ConvBiasSizeParam& p, uint32_t stride) {
    const ConvFilterMeta& fm = p.filter_meta;
    uint32_t f = fm.window[0];
    // geometry_of takes the stride from the columns and the filter size from the rows, so the
    // square filter and equal strides tested here are preconditions of the dispatch.
    return fm.format == param::ConvFormat::NCHW && is(p.src_type, DTypeEnum::Float32) &&
           is(p.filter_type, DTypeEnum::Float32) && is(p.dst_type, DTypeEnum::Float32) &&
           !fm.flip && fm.spatial_ndim == 2 && fm.dilation[0] == 1 && fm.dilation[1] == 1 &&
           fm.stride[0] == stride && fm.stride[1] == stride && fm.window[1] == f &&
           (f == 2 || f == 3 || f == 5 || f == 7);
}

// The size fits the dispatch when large_group equals group >= max(nr_threads, 1), which is what
// the dispatch itself uses.
WorkspaceLayout f32_direct_conv_workspace_layout(const ConvBiasSizeParam& p, bool large_group) {
    return layout_of(geometry_of(p), large_group);
}

std::vector<ConvBiasKernRecord> f32_direct_conv_dispatch(const ConvBiasSizeParam& p,
                                                         F32DirectKern kern) {
    Geometry g = geometry_of(p);
    WorkspaceLayout ws = layout_of(g, g.large_group);
    if (g.large_group) {
        auto combined = [g, ws, kern](const ConvBiasKernParam& args, const ConvKernIndex& idx,
                                      const CpuIndexRange&) {
            WorkspaceLayout w = bound(ws, args);
            size_t group = idx.ndrange_id[0], batch = idx.ndrange_id[1];
            // The ic planes are padded once and then serve all output channels; one task does
            // both, so its slot can't be overwritten in between.
            for (size_t c = 0; c < g.ic; ++c)
                copy_padding(w, g, args, group, batch, idx.thread_id, 0, c);
            for (size_t oc = 0; oc < g.oc; ++oc)
                convolve(w, g, args, kern, idx.thread_id, group, batch, idx.thread_id, 0, oc);
        };
        return {{combined, CpuIndexRange{g.group, g.n, 1}}};
    }
    auto pad = [g, ws](const ConvBiasKernParam& args, const ConvKernIndex& idx,
                       const CpuIndexRange&) {
        size_t group = idx.ndrange_id[0], batch = idx.ndrange_id[1], c = idx.ndrange_id[2];
        copy_padding(bound(ws, args), g, args, group, batch, group, batch, c);
    };
    auto conv = [g, ws, kern](const ConvBiasKernParam& args, const ConvKernIndex& idx,
                              const CpuIndexRange&) {
        size_t group = idx.ndrange_id[0], batch = idx.ndrange_id[1], oc = idx.ndrange_id[2];
        // The planes are found by group and batch, because another thread may have padded them,
        // while the tile still goes by the running thread.
        convolve(bound(ws, args), g, args, kern, idx.thread_id, group, batch, group, batch, oc);
    };
    // The pad record must be complete before conv starts. If g.copy is false its tasks return at
    // once and conv reads the source directly.
    return {{pad, CpuIndexRange{g.group, g.n, g.ic}}, {conv, CpuIndexRange{g.group, g.n, g.oc}}};
}

}  // namespace arm_common
}  // namespace dnn
