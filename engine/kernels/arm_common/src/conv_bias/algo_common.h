#pragma once
// What the NEON conv-bias algorithms share: the predicates their usable
// tests are written from, and the error of a missing kernel.
#include <algorithm>

#include "dnn/errors.h"
#include "kernels/fallback/conv_bias.h"

namespace dnn {
namespace arm_common {
namespace algo_common {

using fallback::BiasMode;
using fallback::ConvBiasSizeParam;
using Format = param::ConvFormat;

inline bool is(DType dt, DTypeEnum e) { return dt.valid() && dt.enumv() == e; }

inline bool types(const ConvBiasSizeParam& p, DTypeEnum src, DTypeEnum filter, DTypeEnum dst) {
    return is(p.src_type, src) && is(p.filter_type, filter) && is(p.dst_type, dst);
}

inline bool square_of(const ConvFilterMeta& fm, std::initializer_list<uint32_t> sizes) {
    if (fm.window[1] != fm.window[0]) return false;
    for (uint32_t s : sizes)
        if (fm.window[0] == s) return true;
    return false;
}
inline bool square_2357(const ConvFilterMeta& fm) { return square_of(fm, {2, 3, 5, 7}); }

inline bool no_dilation(const ConvFilterMeta& fm) {
    return fm.dilation[0] == 1 && fm.dilation[1] == 1;
}

inline bool nchw_plain(const ConvFilterMeta& fm) {
    return fm.format == Format::NCHW && !fm.flip && fm.spatial_ndim == 2 && no_dilation(fm);
}

inline bool nchw44_plain(const ConvFilterMeta& fm) {
    return fm.format == Format::NCHW44 && fm.spatial_ndim == 2 && no_dilation(fm) && !fm.flip;
}

inline bool strides(const ConvFilterMeta& fm, uint32_t s) {
    return fm.stride[0] == s && fm.stride[1] == s;
}
inline bool strides_1_or_2(const ConvFilterMeta& fm) { return strides(fm, 1) || strides(fm, 2); }

// First layer into NCHW44: at most 3 input channels, one group.
inline bool first_layer(const ConvFilterMeta& fm) {
    return fm.icpg <= 3 && fm.ocpg >= 4 && fm.ocpg % 4 == 0 && fm.group == 1;
}

// IDENTITY, RELU or H_SWISH.
inline bool fused_nonline(const ConvBiasSizeParam& p) {
    uint32_t mode = fallback::nonline_of(p);
    return mode == 0 || mode == 1 || mode == 3;
}

// The extents of one conv-bias call, per group; square filters and equal
// strides, as the direct algorithms take them.
struct ConvExtents {
    size_t n, group, ic, oc, ih, iw, oh, ow, ph, pw, f, s, threads;

    static ConvExtents of(const ConvBiasSizeParam& p) {
        const ConvFilterMeta& fm = p.filter_meta;
        return {p.n,        fm.group,  fm.icpg,      fm.ocpg,      p.ih,
                p.iw,       p.oh,      p.ow,         fm.pad[0],    fm.pad[1],
                fm.window[0], fm.stride[0], std::max<size_t>(p.nr_threads, 1)};
    }
};

[[noreturn]] inline void not_built(const char* what, const char* name) {
    dnn_throw(ssprintf("ConvBias: the %s of %s is not built in this system", what, name));
}

}  // namespace algo_common
}  // namespace arm_common
}  // namespace dnn
