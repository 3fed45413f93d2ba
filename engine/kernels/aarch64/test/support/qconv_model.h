#pragma once
// QuantizedS8 convolutions for the conv-bias tests: random codes, the exact
// integer convolution with the reference output stage, and a run through
// the operator with sentinel bytes around the destination.
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dnn/handle.h"
#include "kernels/fallback/conv_bias.h"
#include "support/int8_reference.h"
#include "support/kernel_fixture.h"

namespace qconv_model {

using namespace dnn;

constexpr int8_t kSentinel = int8_t(0xA5);
constexpr float kSrcScale = 0.5f, kFilterScale = 0.25f;

struct QConv {
    size_t n, group, ic, oc, ih, iw, fh, fw, sh, sw, ph, pw;
    bool flip = false;
    bool bias = false;  // one per output channel
    uint32_t nonline = 0;
    size_t oh() const { return (ih + 2 * ph - fh) / sh + 1; }
    size_t ow() const { return (iw + 2 * pw - fw) / sw + 1; }
    size_t depth() const { return ic * fh * fw; }
    // a destination scale that spreads the outputs over the int8 range
    float dst_scale() const { return kSrcScale * kFilterScale * 60.f * std::sqrt(float(depth())); }
};

struct QTensors {
    TensorLayout src, filter, bias, dst;
    std::vector<int8_t> s, w;
    std::vector<int32_t> b;
};

// Codes in [-127, 127]: no lane pair of two (-128) x (-128) products, so
// every family gives the exact sums.
inline QTensors make(const QConv& c, uint32_t seed) {
    QTensors t;
    size_t C = c.group * c.ic, OC = c.group * c.oc;
    t.src = TensorLayout({c.n, C, c.ih, c.iw}, dtype::QuantizedS8(kSrcScale));
    t.filter = c.group > 1
                       ? TensorLayout({c.group, c.oc, c.ic, c.fh, c.fw}, dtype::QuantizedS8(kFilterScale))
                       : TensorLayout({c.oc, c.ic, c.fh, c.fw}, dtype::QuantizedS8(kFilterScale));
    t.dst = TensorLayout({c.n, OC, c.oh(), c.ow()}, dtype::QuantizedS8(c.dst_scale()));
    // without a bias too, its dtype carries the accumulator's scale
    t.bias.dtype = dtype::QuantizedS32(kSrcScale * kFilterScale);
    if (c.bias) t.bias = TensorLayout({1, OC, 1, 1}, t.bias.dtype);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-127, 127);
    std::uniform_int_distribution<int32_t> db(-3000, 3000);
    t.s.resize(t.src.total_nr_elems());
    t.w.resize(t.filter.total_nr_elems());
    t.b.resize(c.bias ? OC : 1);
    for (int8_t& v : t.s) v = int8_t(d(rng));
    for (int8_t& v : t.w) v = int8_t(d(rng));
    for (int32_t& v : t.b) v = db(rng) * int32_t(c.depth() / 8 + 1);
    return t;
}

// Exact int32 sums of the convolution (cross-correlation, or with the
// filter mirrored), then the reference output stage.
inline std::vector<int8_t> model(const QConv& c, const QTensors& t) {
    size_t OH = c.oh(), OW = c.ow(), C = c.group * c.ic, OC = c.group * c.oc;
    aarch64_test::Int8Scales scales{kFilterScale, kSrcScale, c.dst_scale()};
    std::vector<int8_t> out(c.n * OC * OH * OW);
    for (size_t b = 0; b < c.n; ++b)
        for (size_t g = 0; g < c.group; ++g)
            for (size_t o = 0; o < c.oc; ++o)
                for (size_t y = 0; y < OH; ++y)
                    for (size_t x = 0; x < OW; ++x) {
                        int32_t acc = 0;
                        size_t oc = g * c.oc + o;
                        for (size_t i = 0; i < c.ic; ++i)
                            for (size_t kh = 0; kh < c.fh; ++kh)
                                for (size_t kw = 0; kw < c.fw; ++kw) {
                                    size_t th = c.flip ? c.fh - 1 - kh : kh;
                                    size_t tw = c.flip ? c.fw - 1 - kw : kw;
                                    long r = long(y * c.sh + th) - long(c.ph);
                                    long s = long(x * c.sw + tw) - long(c.pw);
                                    if (r < 0 || s < 0 || r >= long(c.ih) || s >= long(c.iw))
                                        continue;
                                    acc += int32_t(t.s[((b * C + g * c.ic + i) * c.ih + r) * c.iw + s]) *
                                           t.w[((oc * c.ic + i) * c.fh + kh) * c.fw + kw];
                                }
                        float y_ = aarch64_test::int8_value_before_rounding(
                                acc, c.bias ? t.b[oc] : 0, c.bias, c.nonline, scales);
                        out[((b * OC + oc) * OH + y) * OW + x] = aarch64_test::int8_requantize(y_);
                    }
    return out;
}

inline std::unique_ptr<ConvBias> make_operator(Handle* h, const QConv& c, const char* algo) {
    auto opr = h->create_operator<ConvBias>();
    param::ConvBias& p = opr->param();
    p.pad_h = uint32_t(c.ph);
    p.pad_w = uint32_t(c.pw);
    p.stride_h = uint32_t(c.sh);
    p.stride_w = uint32_t(c.sw);
    p.sparse = c.group > 1 ? param::ConvBias::Sparse::GROUP : param::ConvBias::Sparse::DENSE;
    p.mode = c.flip ? param::ConvBias::Mode::FLIPPED : param::ConvBias::Mode::CROSS_CORRELATION;
    p.nonlineMode = static_cast<param::ConvBias::NonlineMode>(c.nonline);
    if (algo) {
        auto* impl = dynamic_cast<fallback::ConvBiasImpl*>(opr.get());
        EXPECT_TRUE(aarch64_test::use_algorithm(impl, algo)) << algo;
    }
    return opr;
}

// The operator's result (named algorithm, or the heuristic for null); an
// exception of exec lands in *error when given. The bytes around dst keep
// their sentinel.
inline std::vector<int8_t> run(Handle* h, const QConv& c, const QTensors& t, const char* algo,
                               std::string* error = nullptr) {
    auto opr = make_operator(h, c, algo);
    TensorLayout none;
    size_t n = t.dst.total_nr_elems();
    std::vector<int8_t> buf(n + 32, kSentinel);
    auto exec = [&] {
        size_t ws = opr->get_workspace_in_bytes(t.src, t.filter, t.bias, none, t.dst, nullptr);
        std::vector<unsigned char> w(ws);
        opr->exec(TensorRef(const_cast<int8_t*>(t.s.data()), t.src),
                  TensorRef(const_cast<int8_t*>(t.w.data()), t.filter),
                  TensorRef(const_cast<int32_t*>(t.b.data()), t.bias), TensorRef(nullptr, none),
                  TensorRef(buf.data() + 16, t.dst), nullptr, Workspace(w.data(), w.size()));
    };
    aarch64_test::run_catching(exec, error);
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(buf[i], kSentinel);
        EXPECT_EQ(buf[n + 16 + i], kSentinel);
    }
    return std::vector<int8_t>(buf.begin() + 16, buf.begin() + 16 + long(n));
}

inline std::string describe(const QConv& c) {
    return "n=" + std::to_string(c.n) + " g=" + std::to_string(c.group) +
           " ic=" + std::to_string(c.ic) + " oc=" + std::to_string(c.oc) + " in=" +
           std::to_string(c.ih) + "x" + std::to_string(c.iw) + " f=" + std::to_string(c.fh) +
           "x" + std::to_string(c.fw) + " s=" + std::to_string(c.sh) + "x" +
           std::to_string(c.sw) + " p=" + std::to_string(c.ph) + "x" + std::to_string(c.pw) +
           " flip=" + std::to_string(c.flip) + " bias=" + std::to_string(c.bias) +
           " nl=" + std::to_string(c.nonline);
}

}  // namespace qconv_model
