// F32DIRECT: stride-1 float32 convolution of any filter width and up to 7
// rows, flipped or not, with bias and nonlinearity. Padded source planes and
// flipped filters live in the workspace; the plane kernel adds one input
// channel into the destination plane.
#include <algorithm>
#include <cmath>

#include "arm_common/conv_bias.h"
#include "arm_common/f32_direct_conv.h"
#include "arm_common/neon.h"
#include "dnn/errors.h"
#include "fallback/size_math.h"

namespace dnn {
namespace arm_common {

namespace {

using fallback::AlgoSelectionStrategy;
using fallback::ConvBiasKernParam;
using fallback::ConvBiasKernRecord;
using fallback::ConvBiasSizeParam;
using fallback::ConvKernIndex;
using fallback::size_math::add;
using fallback::size_math::mul;

// Computes a grouped convolution plane by plane: for an output channel the destination plane is
// cleared, the input channels are added into it one after another, and bias and nonlinearity
// follow once the sum is complete. The sizes become a Shape and a two-chunk workspace layout,
// source copies then reversed filters, which the kernels carry by value. With at least as many
// groups as threads, one record flips, pads and convolves in the running thread's slot; otherwise
// separate records do so in that order and share slots numbered by batch and group.
bool is(DType dt, DTypeEnum e) { return dt.valid() && dt.enumv() == e; }

// Adds the FH x FW cross-correlation of one source plane (rows IW2 apart)
// into the OH x OW destination plane: four outputs a vector, a fused
// multiply-add per product in row-major filter order; the tail columns take
// the same chain one by one.
void plane_kern(const float* src, const float* filter, float* dst, size_t IW2, size_t OH,
                size_t OW, size_t FH, size_t FW) {
    for (size_t oh = 0; oh < OH; ++oh) {
        float* out = dst + oh * OW;
        size_t ow = 0;
        // The last load of a step ends at column ow + 3 + FW - 1, inside the row as long as IW2 >=
        // OW + FW - 1. OW = 10 gives vectors at 0 and 4 and leaves columns 8 and 9 to the scalar
        // loop.
        for (; ow + 4 <= OW; ow += 4) {
            // Starts from what the destination already holds, so the caller must clear the plane
            // before the first input channel.
            float32x4_t acc = vld1q_f32(out + ow);
            for (size_t kh = 0; kh < FH; ++kh) {
                const float* row = src + (oh + kh) * IW2 + ow;
                for (size_t kw = 0; kw < FW; ++kw)
                    acc = vfmaq_f32(acc, vld1q_f32(row + kw), vdupq_n_f32(filter[kh * FW + kw]));
            }
            vst1q_f32(out + ow, acc);
        }
        // std::fma rounds once per product like the vector path, so a value doesn't depend on
        // whether its column falls in the tail.
        for (; ow < OW; ++ow) {
            float acc = out[ow];
            for (size_t kh = 0; kh < FH; ++kh) {
                const float* row = src + (oh + kh) * IW2 + ow;
                for (size_t kw = 0; kw < FW; ++kw) acc = std::fma(row[kw], filter[kh * FW + kw], acc);
            }
            out[ow] = acc;
        }
    }
}

struct Shape {
    size_t n, group, ic, oc, ih, iw, oh, ow, ph, pw, fh, fw, ih2, iw2;
    bool pad, flip, large_group;
};

Shape shape_of(const ConvBiasSizeParam& p) {
    const ConvFilterMeta& fm = p.filter_meta;
    Shape s;
    s.n = p.n;
    s.group = fm.group;
    s.ic = fm.icpg;
    s.oc = fm.ocpg;
    s.ih = p.ih;
    s.iw = p.iw;
    s.oh = p.oh;
    s.ow = p.ow;
    s.ph = fm.pad[0];
    s.pw = fm.pad[1];
    s.fh = fm.window[0];
    s.fw = fm.window[1];
    s.pad = s.ph != 0 || s.pw != 0;
    s.ih2 = s.pad ? s.ih + 2 * s.ph : s.ih;
    s.iw2 = s.pad ? s.iw + 2 * s.pw : s.iw;
    s.flip = fm.flip != 0;
    // A thread count of 0 counts as one. The flag decides both the slot count of the layout and
    // the records of dispatch_kerns, which must therefore agree on it.
    s.large_group = s.group >= std::max<size_t>(p.nr_threads, 1);
    return s;
}

WorkspaceLayout layout_of(const ConvBiasSizeParam& p) {
    Shape s = shape_of(p);
    size_t threads = std::max<size_t>(p.nr_threads, 1);
    // A slot holds ic padded planes, and there is one per thread or per (batch, group). Example: n
    // = 2, group = 1, 4 threads, ic = 3, 8 x 8 input, padding 1 take 10 * 10 * 3 * 2 = 600 floats,
    // or 2416 bytes with the 16 extra. Without padding there is room for one plane, used by the
    // last-plane copy.
    size_t src_floats = s.pad ? mul(mul(mul(s.ih2, s.iw2), s.ic),
                                    s.large_group ? threads : mul(s.n, s.group))
                              : mul(s.ih, s.iw);
    size_t flt_floats = s.flip ? mul(mul(mul(mul(s.fh, s.fw), s.oc), s.ic),
                                     s.large_group ? threads : s.group)
                               : 0;
    return WorkspaceLayout(nullptr, {add(mul(src_floats, 4), 16), mul(flt_floats, 4)}, 512);
}

struct Tasks {
    Shape s;
    WorkspaceLayout ws;

    // The source plane copies of slot `slot`; the filter copies of slot
    // `fslot`.
    float* src_slot(const WorkspaceLayout& w, size_t slot, size_t c) const {
        return static_cast<float*>(w.get(0)) + (slot * s.ic + c) * s.ih2 * s.iw2;
    }
    float* flt_slot(const WorkspaceLayout& w, size_t fslot, size_t oc) const {
        return static_cast<float*>(w.get(1)) + (fslot * s.oc + oc) * s.ic * s.fh * s.fw;
    }
    // Without padding, this one plane goes through the workspace while the others are read in
    // place. pad and convolve must use the same test, or convolve would read a plane that was
    // never written.
    bool last_plane(size_t g, size_t b, size_t c) const {
        return g + 1 == s.group && b + 1 == s.n && c + 1 == s.ic;
    }

    void flip(const WorkspaceLayout& w, const ConvBiasKernParam& p, size_t g, size_t oc,
              size_t fslot) const {
        size_t fsize = s.fh * s.fw;
        const float* in = static_cast<const float*>(fallback::conv_filter_ptr(p, g)) +
                          oc * s.ic * fsize;
        float* out = flt_slot(w, fslot, oc);
        // Reversing the values of a plane turns it by 180 degrees, so the cross-correlation in
        // plane_kern yields a true convolution. In a 3 x 3 plane out[0] is in[8] and the centre
        // stays; the channel order is kept.
        for (size_t c = 0; c < s.ic; ++c)
            for (size_t k = 0; k < fsize; ++k) out[c * fsize + k] = in[c * fsize + fsize - 1 - k];
    }
    void pad(const WorkspaceLayout& w, const ConvBiasKernParam& p, size_t g, size_t b, size_t c,
             size_t slot) const {
        const float* in = static_cast<const float*>(fallback::conv_src_ptr(p, b, g, c));
        if (!s.pad) {
            if (last_plane(g, b, c))
                std::copy(in, in + s.ih * s.iw, static_cast<float*>(w.get(0)));
            return;
        }
        float* out = src_slot(w, slot, c);
        // A thread's slot may still hold an earlier task's plane, so the border is cleared anew.
        // With iw = 4 and padding 1, iw2 is 6 and input row 0 lands at index 7.
        std::fill(out, out + s.ih2 * s.iw2, 0.f);
        for (size_t r = 0; r < s.ih; ++r)
            std::copy(in + r * s.iw, in + (r + 1) * s.iw, out + (r + s.ph) * s.iw2 + s.pw);
    }
    void convolve(const WorkspaceLayout& w, const ConvBiasKernParam& p, size_t g, size_t b,
                  size_t oc, size_t slot, size_t fslot) const {
        size_t fsize = s.fh * s.fw;
        const float* filter = s.flip ? flt_slot(w, fslot, oc)
                                     : static_cast<const float*>(fallback::conv_filter_ptr(p, g)) +
                                               oc * s.ic * fsize;
        float* dst = static_cast<float*>(fallback::conv_dst_ptr(p, b, g, oc));
        std::fill(dst, dst + s.oh * s.ow, 0.f);
        for (size_t c = 0; c < s.ic; ++c) {
            const float* plane;
            if (s.pad)
                plane = src_slot(w, slot, c);
            else if (last_plane(g, b, c))
                plane = static_cast<const float*>(w.get(0));
            else
                plane = static_cast<const float*>(fallback::conv_src_ptr(p, b, g, c));
            plane_kern(plane, filter + c * fsize, dst, s.iw2, s.oh, s.ow, s.fh, s.fw);
        }
        // Must wait for the last input channel, since the nonlinearity needs the full sum. The
        // channel counts over the groups: g = 1, oc = 2 with s.oc = 4 is channel 6.
        f32_post_process(p, dst, b, g * s.oc + oc, s.oh * s.ow);
    }
    // The stored layout has no base address until a kernel runs; binding a private copy leaves the
    // shared one untouched while threads run side by side.
    WorkspaceLayout bound(const ConvBiasKernParam& p) const {
        WorkspaceLayout w = ws;
        w.set_base(p.workspace.raw_ptr);
        return w;
    }
};

}  // namespace

bool ConvBiasImpl::AlgoF32Direct::usable(const ConvBiasSizeParam& p, AlgoSelectionStrategy) const {
    const ConvFilterMeta& fm = p.filter_meta;
    return is(p.src_type, DTypeEnum::Float32) && is(p.filter_type, DTypeEnum::Float32) &&
           is(p.dst_type, DTypeEnum::Float32) && fm.format == param::ConvFormat::NCHW &&
           fm.spatial_ndim == 2 && fm.window[0] < 8 && fm.stride[0] == 1 && fm.stride[1] == 1 &&
           fm.dilation[0] == 1 && fm.dilation[1] == 1 && size_t(p.ih) * p.iw >= 4 &&
           size_t(p.oh) * p.ow > 3;
}

WorkspaceLayout ConvBiasImpl::AlgoF32Direct::bundle(const ConvBiasSizeParam& p) {
    return layout_of(p);
}

// Matches the layout of dispatch_kerns as long as both get the same parameters, nr_threads
// included.
size_t ConvBiasImpl::AlgoF32Direct::get_workspace(const ConvBiasSizeParam& p) const {
    return layout_of(p).total_size_in_bytes();
}

std::vector<ConvBiasKernRecord> ConvBiasImpl::AlgoF32Direct::dispatch_kerns(
        const ConvBiasSizeParam& p) const {
    dnn_assert(p.filter_meta.window[0] <= 7, "FH <= 7");
    Tasks t{shape_of(p), layout_of(p)};
    const Shape& s = t.s;
    if (s.large_group) {
        auto all = [t](const ConvBiasKernParam& args, const ConvKernIndex& idx,
                       const CpuIndexRange&) {
            WorkspaceLayout w = t.bound(args);
            size_t g = idx.ndrange_id[0], b = idx.ndrange_id[1], th = idx.thread_id;
            // The thread's filter slot may hold another group's filter from its previous task, so
            // the flip is repeated for each (group, batch) pair.
            if (t.s.flip)
                for (size_t oc = 0; oc < t.s.oc; ++oc) t.flip(w, args, g, oc, th);
            for (size_t c = 0; c < t.s.ic; ++c) t.pad(w, args, g, b, c, th);
            for (size_t oc = 0; oc < t.s.oc; ++oc) t.convolve(w, args, g, b, oc, th, th);
        };
        return {{all, CpuIndexRange{s.group, s.n, 1}}};
    }
    std::vector<ConvBiasKernRecord> ret;
    if (s.flip) {
        auto flip = [t](const ConvBiasKernParam& args, const ConvKernIndex& idx,
                        const CpuIndexRange&) {
            size_t g = idx.ndrange_id[0], oc = idx.ndrange_id[2];
            t.flip(t.bound(args), args, g, oc, g);
        };
        ret.push_back({flip, CpuIndexRange{s.group, 1, s.oc}});
    }
    auto pad = [t](const ConvBiasKernParam& args, const ConvKernIndex& idx, const CpuIndexRange&) {
        size_t g = idx.ndrange_id[0], b = idx.ndrange_id[1], c = idx.ndrange_id[2];
        // With 2 groups, batch 1 and group 1 use slot 3; conv has to compute the same number to
        // find these planes.
        t.pad(t.bound(args), args, g, b, c, b * t.s.group + g);
    };
    auto conv = [t](const ConvBiasKernParam& args, const ConvKernIndex& idx, const CpuIndexRange&) {
        size_t g = idx.ndrange_id[0], b = idx.ndrange_id[1], oc = idx.ndrange_id[2];
        t.convolve(t.bound(args), args, g, b, oc, b * t.s.group + g, g);
    };
    // conv reads what flip and pad wrote, so the records must keep this order, each finished
    // before the next starts. Without padding this record is still needed for the last-plane copy.
    ret.push_back({pad, CpuIndexRange{s.group, s.n, s.ic}});
    ret.push_back({conv, CpuIndexRange{s.group, s.n, s.oc}});
    return ret;
}

}  // namespace arm_common
}  // namespace dnn
