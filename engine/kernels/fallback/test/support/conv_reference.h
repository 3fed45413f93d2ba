#pragma once
// What the conv-bias test models share: the direct NCHW (grouped)
// convolution loops in destination order, the size record of a
// convolution, and a run into a destination with sentinels on both sides.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernels/fallback/conv_bias.h"

namespace fallback_test {

struct ConvGeometry {
    size_t n, group, ic, oc, ih, iw, fh, fw, sh, sw, ph, pw;
    bool flip = false;  // the filter mirrored in both dimensions
    size_t oh() const { return (ih + 2 * ph - fh) / sh + 1; }
    size_t ow() const { return (iw + 2 * pw - fw) / sw + 1; }
};

// The source index of a tap that falls in the padding.
constexpr size_t kPadded = static_cast<size_t>(-1);

// For every output in destination order: acc = start, then
// tap(acc, source index or kPadded, filter index) over the input channels,
// the filter rows and the filter columns (stored order, also when flipped),
// then done(acc, output channel, destination index).
template <class Acc, class Tap, class Done>
void for_each_output(const ConvGeometry& c, Acc start, Tap&& tap, Done&& done) {
    size_t OH = c.oh(), OW = c.ow(), C = c.group * c.ic, OC = c.group * c.oc;
    for (size_t b = 0; b < c.n; ++b)
        for (size_t g = 0; g < c.group; ++g)
            for (size_t o = 0; o < c.oc; ++o)
                for (size_t y = 0; y < OH; ++y)
                    for (size_t x = 0; x < OW; ++x) {
                        Acc acc = start;
                        size_t oc = g * c.oc + o;
                        for (size_t i = 0; i < c.ic; ++i)
                            for (size_t kh = 0; kh < c.fh; ++kh)
                                for (size_t kw = 0; kw < c.fw; ++kw) {
                                    size_t th = c.flip ? c.fh - 1 - kh : kh;
                                    size_t tw = c.flip ? c.fw - 1 - kw : kw;
                                    long r = long(y * c.sh + th) - long(c.ph);
                                    long s = long(x * c.sw + tw) - long(c.pw);
                                    bool inside = r >= 0 && s >= 0 && r < long(c.ih) && s < long(c.iw);
                                    size_t src = kPadded;
                                    if (inside)
                                        src = ((b * C + g * c.ic + i) * c.ih + size_t(r)) * c.iw +
                                              size_t(s);
                                    tap(acc, src, ((oc * c.ic + i) * c.fh + kh) * c.fw + kw);
                                }
                        done(acc, oc, ((b * OC + oc) * OH + y) * OW + x);
                    }
}

// The size record of c (format NCHW, dilation 1, no bias) with these
// dtypes on `threads` threads; every other field zero.
inline dnn::fallback::ConvBiasSizeParam size_param_of(const ConvGeometry& c, dnn::DType src,
                                                      dnn::DType filter, dnn::DType dst,
                                                      size_t threads) {
    dnn::fallback::ConvBiasSizeParam p;
    std::memset(static_cast<void*>(&p), 0, sizeof(p));
    p.n = uint32_t(c.n);
    p.ih = uint32_t(c.ih);
    p.iw = uint32_t(c.iw);
    p.oh = uint32_t(c.oh());
    p.ow = uint32_t(c.ow());
    dnn::ConvFilterMeta& fm = p.filter_meta;
    fm.group = uint32_t(c.group);
    fm.icpg = uint32_t(c.ic);
    fm.ocpg = uint32_t(c.oc);
    fm.spatial_ndim = 2;
    fm.window[0] = uint32_t(c.fh);
    fm.window[1] = uint32_t(c.fw);
    fm.stride[0] = uint32_t(c.sh);
    fm.stride[1] = uint32_t(c.sw);
    fm.pad[0] = uint32_t(c.ph);
    fm.pad[1] = uint32_t(c.pw);
    fm.dilation[0] = fm.dilation[1] = 1;
    fm.flip = c.flip ? 1 : 0;
    p.src_type = src;
    p.filter_type = filter;
    p.dst_type = dst;
    p.nr_threads = threads;
    return p;
}

// exec(dst) writes the n elements at dst, which has `margin` sentinels on
// each side; those must keep their value (`what` names the case). Returns
// the n elements.
template <class T, class Exec>
std::vector<T> run_guarded(size_t n, size_t margin, T sentinel, Exec&& exec,
                           const std::string& what = "") {
    std::vector<T> buf(n + 2 * margin, sentinel);
    exec(buf.data() + margin);
    for (size_t i = 0; i < margin; ++i) {
        EXPECT_EQ(buf[i], sentinel) << what;
        EXPECT_EQ(buf[n + margin + i], sentinel) << what;
    }
    return std::vector<T>(buf.begin() + long(margin), buf.begin() + long(margin + n));
}

}  // namespace fallback_test
