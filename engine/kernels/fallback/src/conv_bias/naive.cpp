// FALLBACK_NAIVE: every output element by a direct loop over its window,
// in the same order as the direct kernels (input channel, then the window
// row by row, one fused multiply-add per product from 0), then bias and
// nonlinearity, so that its results equal theirs bit for bit.
#include <algorithm>
#include <cmath>

#include "common.h"
#include "kernels/fallback/conv_bias_algos.h"

namespace dnn {
namespace fallback {

// Mode 0 falls to default and returns x unchanged, as would a number above 3; AlgoNaive::usable
// keeps those larger numbers from getting here.
float f32_nonline(uint32_t mode, float x) {
    switch (mode) {
        case 1:
            return x > 0.f ? x : 0.f;
        case 2:
            return 1.f / (1.f + std::exp(-x));
        case 3:
            // The clamp makes this 0 at or below -3 and x from 3 upwards; for x = 1 it gives 1 * 4
            // / 6, about 0.667.
            return x * std::min(std::max(x + 3.f, 0.f), 6.f) / 6.f;
        default:
            return x;
    }
}

namespace {

using conv_detail::is;


// One output plane: output channel o of group g in batch b.
void naive_plane(const ConvBiasKernParam& p, size_t b, size_t g, size_t o) {
    const ConvFilterMeta& fm = p.filter_meta;
    const ptrdiff_t ih = p.ih, iw = p.iw;
    const size_t fh = fm.window[0], fw = fm.window[1], icpg = fm.icpg;
    const size_t oc = g * fm.ocpg + o, plane = size_t(p.oh) * p.ow;
    const auto* src = static_cast<const float*>(p.src_ptr);
    // conv_filter_ptr selects the group's filters, so only o, the channel within the group, is
    // added here, while oc counts across all groups.
    const float* flt = static_cast<const float*>(conv_filter_ptr(p, g)) + o * icpg * fh * fw;
    const auto* bias = static_cast<const float*>(p.bias_ptr);
    auto* dst = static_cast<float*>(p.dst_ptr);
    const uint32_t mode = nonline_of(p);
    const ptrdiff_t src_b = ptrdiff_t(b) * p.inp_s[0], dst_b = ptrdiff_t(b) * p.out_s[0];
    for (size_t y = 0; y < p.oh; ++y) {
        for (size_t x = 0; x < p.ow; ++x) {
            float acc = 0.f;
            for (size_t c = 0; c < icpg; ++c) {
                const float* in = src + src_b + ptrdiff_t(g * icpg + c) * p.inp_s[1];
                const float* w = flt + c * fh * fw;
                for (size_t kh = 0; kh < fh; ++kh) {
                    // The sum is made signed before the padding is taken off, so a row above the
                    // image comes out negative: y = 0, kh = 0, padding 1 gives r = -1.
                    ptrdiff_t r = ptrdiff_t(y * fm.stride[0] + kh * fm.dilation[0]) - fm.pad[0];
                    for (size_t kw = 0; kw < fw; ++kw) {
                        ptrdiff_t s =
                                ptrdiff_t(x * fm.stride[1] + kw * fm.dilation[1]) - fm.pad[1];
                        // Positions in the padding keep v = 0 but still pass through the fma.
                        // Skipping them could change the result, for instance when a weight is
                        // infinite or NaN.
                        float v = 0.f;
                        if (r >= 0 && s >= 0 && r < ih && s < iw)
                            v = in[r * p.inp_s[2] + s * p.inp_s[3]];
                        // With flip the window is read from its last weight backwards: in a 3x3
                        // filter, kh = 0 and kw = 1 reads index 2 * 3 + 1 = 7 instead of 1.
                        size_t at = fm.flip ? (fh - 1 - kh) * fw + (fw - 1 - kw) : kh * fw + kw;
                        acc = std::fma(w[at], v, acc);
                    }
                }
            }
            size_t i = y * p.ow + x;
            if (p.bias_mode == BiasMode::BROADCAST_CHANNEL) acc += bias[oc];
            // A full bias is dense within a batch: with oc = 2, plane = 12 and i = 5 it reads
            // element 29 of that batch.
            if (p.bias_mode == BiasMode::FULL)
                acc += bias[ptrdiff_t(b) * p.bias_batch_stride + ptrdiff_t(oc * plane + i)];
            dst[dst_b + ptrdiff_t(oc) * p.out_s[1] + ptrdiff_t(y) * p.out_s[2] +
                ptrdiff_t(x) * p.out_s[3]] = f32_nonline(mode, acc);
        }
    }
}

}  // namespace

bool ConvBiasImpl::AlgoNaive::usable(const ConvBiasSizeParam& p, AlgoSelectionStrategy) const {
    const ConvFilterMeta& fm = p.filter_meta;
    bool bias_ok = p.bias_mode == BiasMode::NO_BIAS ||
                   ((p.bias_mode == BiasMode::BROADCAST_CHANNEL || p.bias_mode == BiasMode::FULL) &&
                    is(p.bias_type, DTypeEnum::Float32));
    // The limit of 3 matches the cases of f32_nonline, whose default would otherwise silently
    // apply no nonlinearity.
    return fm.format == param::ConvFormat::NCHW && fm.spatial_ndim == 2 &&
           is(p.src_type, DTypeEnum::Float32) && is(p.filter_type, DTypeEnum::Float32) &&
           is(p.dst_type, DTypeEnum::Float32) && bias_ok && nonline_of(p) <= 3;
}

std::vector<ConvBiasKernRecord> ConvBiasImpl::AlgoNaive::dispatch_kerns(
        const ConvBiasSizeParam& p) const {
    if (!usable(p, AlgoSelectionStrategy::HEURISTIC))
        dnn_throw("FALLBACK_NAIVE: only Float32 NCHW convolutions are built in this system");
    auto kern = [](const ConvBiasKernParam& args, const ConvKernIndex& idx, const CpuIndexRange&) {
        naive_plane(args, idx.ndrange_id[0], idx.ndrange_id[1], idx.ndrange_id[2]);
    };
    // The range order must match the ndrange_id order read in kern: batch, group, channel in
    // group. Sizes 2, 3 and 4 give 24 output planes.
    return {{kern, CpuIndexRange{p.n, p.filter_meta.group, p.filter_meta.ocpg}}};
}

}  // namespace fallback
}  // namespace dnn
