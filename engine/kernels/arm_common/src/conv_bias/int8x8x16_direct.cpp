// I8816DIRECT and I8816STRD2: Int8 x Int8 -> Int16 direct convolutions in
// 16-bit wrapping arithmetic. A copy of the source, zero-bordered and wide
// enough for whole 8-column vectors, goes to the workspace when padding or
// the output extent needs it; one task per (group, batch, output channel)
// runs a per-plane kernel for every input channel, into a per-thread scratch
// destination when the output is not a whole number of vectors.
#include <algorithm>
#include <cstring>

#include "algo_common.h"
#include "arm_common/conv_bias.h"
#include "arm_common/neon.h"
#include "fallback/size_math.h"

namespace dnn {
namespace arm_common {

namespace {

using fallback::ConvBiasKernParam;
using fallback::ConvBiasKernRecord;
using fallback::ConvKernIndex;
using fallback::size_math::add;
using fallback::size_math::mul;
using fallback::size_math::round_up;
using namespace algo_common;

// ---- per-plane kernels ----

// Columns c, c + S, ..., c + 7 S of a source row (row points at column c),
// plus fw. A stride-2 tap fw >= 1 reads from column fw - 1 so that no load
// passes the last column the taps use.
template <int S>
inline int8x8_t tap_columns(const int8_t* row, int fw) {
    if (S == 1) return vld1_s8(row + fw);
    return fw == 0 ? vld2_s8(row).val[0] : vld2_s8(row + fw - 1).val[1];
}

// R output rows of 8 columns from (oh0, ow0), every source position inside
// the plane. Each tap is broadcast to the 8 lanes, multiplied with 8 source
// bytes widened to 16 bits and added, wrapping, into every output row that
// uses the source row.
template <int S, int F, bool kFirst, int R>
void vector_pass(const int8_t* src, size_t IW, const int8_t* filter, int16_t* dst, size_t OW,
                 size_t oh0, size_t ow0, size_t PH, size_t PW) {
    int16x8_t acc[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
        acc[r] = kFirst ? vdupq_n_s16(0) : vld1q_s16(dst + (oh0 + r) * OW + ow0);
    const int8_t* base = src + ptrdiff_t(oh0 * S - PH) * ptrdiff_t(IW) + ptrdiff_t(ow0 * S - PW);
#pragma GCC unroll 11
    for (int t = 0; t < (R - 1) * S + F; ++t) {
        const int8_t* row = base + ptrdiff_t(t) * ptrdiff_t(IW);
        int8x8_t v[F];
#pragma GCC unroll 5
        for (int fw = 0; fw < F; ++fw) v[fw] = tap_columns<S>(row, fw);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            int fh = t - r * S;
            if (fh < 0 || fh >= F) continue;
#pragma GCC unroll 5
            for (int fw = 0; fw < F; ++fw)
                acc[r] = vmlal_s8(acc[r], v[fw], vdup_n_s8(filter[fh * F + fw]));
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) vst1q_s16(dst + (oh0 + r) * OW + ow0, acc[r]);
}

// One output with bounds checks, the same wrapping arithmetic.
template <int S, int F, bool kFirst>
void scalar_output(const int8_t* src, size_t IH, size_t IW, const int8_t* filter, int16_t* dst,
                   size_t OW, size_t oh, size_t ow, size_t PH, size_t PW) {
    uint16_t sum = kFirst ? 0 : uint16_t(dst[oh * OW + ow]);
    for (int fh = 0; fh < F; ++fh)
        for (int fw = 0; fw < F; ++fw) {
            ptrdiff_t y = ptrdiff_t(oh * S + fh) - ptrdiff_t(PH);
            ptrdiff_t x = ptrdiff_t(ow * S + fw) - ptrdiff_t(PW);
            if (y < 0 || x < 0 || y >= ptrdiff_t(IH) || x >= ptrdiff_t(IW)) continue;
            sum = uint16_t(sum + uint16_t(int(src[size_t(y) * IW + size_t(x)]) * filter[fh * F + fw]));
        }
    dst[oh * OW + ow] = int16_t(sum);
}

// [lo, hi) of the outputs along one axis whose window lies inside the
// source extent.
struct Span {
    size_t lo, hi;
};
Span inside(size_t in, size_t pad, size_t out, size_t S, size_t F) {
    size_t lo = (pad + S - 1) / S;
    size_t hi = in + pad >= F ? (in + pad - F) / S + 1 : 0;
    hi = std::min(hi, out);
    return {std::min(lo, hi), hi};
}

template <int S, int F, bool kFirst>
void conv_plane(const int8_t* src, const int8_t* filter, int16_t* dst, size_t IH, size_t IW,
                size_t OH, size_t OW, size_t PH, size_t PW) {
    Span rows = inside(IH, PH, OH, S, F), cols = inside(IW, PW, OW, S, F);
    size_t vec_end = cols.lo + (cols.hi - cols.lo) / 8 * 8;
    for (size_t ow = cols.lo; ow < vec_end; ow += 8) {
        size_t oh = rows.lo;
        for (; oh + 4 <= rows.hi; oh += 4)
            vector_pass<S, F, kFirst, 4>(src, IW, filter, dst, OW, oh, ow, PH, PW);
        switch (rows.hi - oh) {
            case 3: vector_pass<S, F, kFirst, 3>(src, IW, filter, dst, OW, oh, ow, PH, PW); break;
            case 2: vector_pass<S, F, kFirst, 2>(src, IW, filter, dst, OW, oh, ow, PH, PW); break;
            case 1: vector_pass<S, F, kFirst, 1>(src, IW, filter, dst, OW, oh, ow, PH, PW); break;
            default: break;
        }
    }
    // the border and the columns beyond the last whole vector
    for (size_t oh = 0; oh < OH; ++oh) {
        bool vector_row = oh >= rows.lo && oh < rows.hi;
        for (size_t ow = 0; ow < OW; ++ow) {
            if (vector_row && ow >= cols.lo && ow < vec_end) {
                ow = vec_end - 1;
                continue;
            }
            scalar_output<S, F, kFirst>(src, IH, IW, filter, dst, OW, oh, ow, PH, PW);
        }
    }
}

// ---- workers ----

struct Geometry : ConvExtents {
    bool large;          // at least as many groups as threads: per-thread slots
    size_t ih2, iw2;     // padded plane
    size_t oh8, ow8;
    size_t rows;         // output rows the kernels compute
    bool copy, scratch;  // padded planes; scratch destinations

    static Geometry of(const fallback::ConvBiasSizeParam& p) {
        Geometry g;
        static_cast<ConvExtents&>(g) = ConvExtents::of(p);
        g.large = g.group >= g.threads;
        g.oh8 = round_up(g.oh, 8);
        g.ow8 = round_up(g.ow, 8);
        if (g.s == 1) {
            g.ih2 = g.ih + 2 * g.ph;
            g.iw2 = g.iw + 2 * g.pw + (g.ow8 - g.ow);
            g.copy = g.ph || g.pw || g.ow % 8;
            g.scratch = g.ow % 8 != 0;
            g.rows = g.oh;
        } else {
            g.ih2 = std::max(g.ih, 2 * g.oh8 + g.f - 2);
            g.iw2 = std::max(g.iw, 2 * g.ow8 + g.f - 2);
            g.copy = g.ph || g.pw || g.oh % 8 || g.ow % 8;
            g.scratch = g.oh % 8 || g.ow % 8;
            g.rows = g.oh8;
        }
        return g;
    }

    size_t plane() const { return ih2 * iw2; }

    WorkspaceLayout bundle() const {
        size_t padded = 0, scratch_bytes = 0;
        if (copy) padded = mul(mul(ic, plane()), large ? threads : mul(n, group));
        if (scratch) scratch_bytes = add(mul(mul(mul(threads, rows), ow8), 2), 16);
        return WorkspaceLayout(nullptr, {padded, scratch_bytes}, 512);
    }
};

// Slot coordinates: (g', b', c); the padded slot is b' x group + g'.
struct Slot {
    size_t g, b, c;
};

const int8_t* padded_planes(const Geometry& geo, const WorkspaceLayout& bundle, const Slot& slot) {
    size_t s = slot.b * geo.group + slot.g, slots = geo.large ? geo.threads : geo.n * geo.group;
    dnn_assert(s < slots, "padded slot %zu of %zu", s, slots);
    return static_cast<const int8_t*>(bundle.get(0)) + s * geo.ic * geo.plane();
}

void pad_worker(const Geometry& geo, const WorkspaceLayout& bundle, const ConvBiasKernParam& p,
                const ConvKernIndex& index, const Slot& slot) {
    size_t grp = index.ndrange_id[0], b = index.ndrange_id[1];
    if (!geo.copy) return;
    dnn_assert(geo.ph + geo.ih <= geo.ih2 && geo.pw + geo.iw <= geo.iw2, "padded plane too small");
    auto* plane = const_cast<int8_t*>(padded_planes(geo, bundle, slot)) + slot.c * geo.plane();
    const auto* src = static_cast<const int8_t*>(fallback::conv_src_ptr(p, b, grp)) +
                      slot.c * geo.ih * geo.iw;
    std::memset(plane, 0, geo.plane());
    for (size_t r = 0; r < geo.ih; ++r)
        std::memcpy(plane + (geo.ph + r) * geo.iw2 + geo.pw, src + r * geo.iw, geo.iw);
}

void conv_worker(const Geometry& geo, const WorkspaceLayout& bundle, const ConvBiasKernParam& p,
                 const ConvKernIndex& index, const Slot& slot) {
    size_t grp = index.ndrange_id[0], b = index.ndrange_id[1], oc = slot.c;
    I8816PlaneKern first = i8816_plane_kernel(uint32_t(geo.s), uint32_t(geo.f), true);
    I8816PlaneKern accumulate = i8816_plane_kernel(uint32_t(geo.s), uint32_t(geo.f), false);
    dnn_assert_expr("0", first && accumulate);
    const int8_t* src;
    size_t h = geo.ih, w = geo.iw;
    if (geo.copy) {
        src = padded_planes(geo, bundle, slot);
        h = geo.ih2;
        w = geo.iw2;
    } else {
        src = static_cast<const int8_t*>(fallback::conv_src_ptr(p, b, grp));
    }
    auto* out = static_cast<int16_t*>(fallback::conv_dst_ptr(p, b, grp)) + oc * geo.oh * geo.ow;
    int16_t* dst = out;
    if (geo.scratch) {
        dnn_assert(index.thread_id < geo.threads, "thread %zu of %zu", index.thread_id,
                   geo.threads);
        dst = static_cast<int16_t*>(bundle.get(1)) + index.thread_id * geo.rows * geo.ow8;
    }
    const auto* filter = static_cast<const int8_t*>(fallback::conv_filter_ptr(p, grp)) +
                         oc * geo.ic * geo.f * geo.f;
    size_t cols = geo.ow8;
    first(src, filter, dst, h, w, geo.rows, cols, 0, 0);
    for (size_t c = 1; c < geo.ic; ++c)
        accumulate(src + c * h * w, filter + c * geo.f * geo.f, dst, h, w, geo.rows, cols, 0, 0);
    if (!geo.scratch) return;
    for (size_t r = 0; r < geo.oh; ++r)
        std::memcpy(out + r * geo.ow, dst + r * geo.ow8, geo.ow * sizeof(int16_t));
}

template <int S, int F>
constexpr I8816PlaneKern kPair[2] = {conv_plane<S, F, false>, conv_plane<S, F, true>};

}  // namespace

I8816PlaneKern i8816_plane_kernel(uint32_t stride, uint32_t filter, bool first) {
    int i = first ? 1 : 0;
    switch (stride * 10 + filter) {
        case 12: return kPair<1, 2>[i];
        case 13: return kPair<1, 3>[i];
        case 15: return kPair<1, 5>[i];
        case 22: return kPair<2, 2>[i];
        case 23: return kPair<2, 3>[i];
        case 25: return kPair<2, 5>[i];
        default: return nullptr;
    }
}

bool ConvBiasImpl::AlgoI8x8x16Direct::usable(const fallback::ConvBiasSizeParam& p,
                                             fallback::AlgoSelectionStrategy) const {
    const ConvFilterMeta& fm = p.filter_meta;
    // the stride-2 test does not look at spatial_ndim
    bool plane = m_stride == 2 || fm.spatial_ndim == 2;
    return p.bias_mode == BiasMode::NO_BIAS && fallback::nonline_of(p) == 0 &&
           fm.format == Format::NCHW && !fm.flip &&
           types(p, DTypeEnum::Int8, DTypeEnum::Int8, DTypeEnum::Int16) && plane &&
           no_dilation(fm) && strides(fm, m_stride) && square_of(fm, {2, 3, 5});
}

WorkspaceLayout ConvBiasImpl::AlgoI8x8x16Direct::bundle(const fallback::ConvBiasSizeParam& p) const {
    return Geometry::of(p).bundle();
}

size_t ConvBiasImpl::AlgoI8x8x16Direct::get_workspace(const fallback::ConvBiasSizeParam& p) const {
    return bundle(p).total_size_in_bytes();
}

std::vector<ConvBiasKernRecord> ConvBiasImpl::AlgoI8x8x16Direct::dispatch_kerns(
        const fallback::ConvBiasSizeParam& p) const {
    // named by the execution policy it skips usable: a bias, a nonlinearity,
    // a flip or another stride would go unapplied
    dnn_assert_expr("0", usable(p, fallback::AlgoSelectionStrategy::HEURISTIC),
                    "%s does not compute this convolution", name());
    Geometry geo = Geometry::of(p);
    WorkspaceLayout layout = geo.bundle();
    // each task binds its own copy of the bundle to the call's workspace
    auto bound = [layout](const ConvBiasKernParam& args) {
        WorkspaceLayout b = layout;
        b.set_base(args.workspace.raw_ptr);
        return b;
    };
    if (geo.large) {
        auto combined = [geo, bound](const ConvBiasKernParam& args, const ConvKernIndex& index,
                                     const CpuIndexRange&) {
            WorkspaceLayout b = bound(args);
            for (size_t c = 0; c < geo.ic; ++c) pad_worker(geo, b, args, index, {index.thread_id, 0, c});
            for (size_t oc = 0; oc < geo.oc; ++oc)
                conv_worker(geo, b, args, index, {index.thread_id, 0, oc});
        };
        return {{combined, CpuIndexRange{geo.group, geo.n, 1}}};
    }
    auto own_slot = [](const ConvKernIndex& index) {
        const CpuIndexRange& at = index.ndrange_id;
        return Slot{at[0], at[1], at[2]};
    };
    auto pad = [geo, bound, own_slot](const ConvBiasKernParam& args, const ConvKernIndex& index,
                                      const CpuIndexRange&) {
        pad_worker(geo, bound(args), args, index, own_slot(index));
    };
    auto conv = [geo, bound, own_slot](const ConvBiasKernParam& args, const ConvKernIndex& index,
                                       const CpuIndexRange&) {
        conv_worker(geo, bound(args), args, index, own_slot(index));
    };
    return {{pad, CpuIndexRange{geo.group, geo.n, geo.ic}},
            {conv, CpuIndexRange{geo.group, geo.n, geo.oc}}};
}

}  // namespace arm_common
}  // namespace dnn
