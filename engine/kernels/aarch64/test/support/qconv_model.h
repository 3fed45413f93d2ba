#pragma once
// Quantized 8-bit convolutions for the conv-bias tests (QuantizedS8, or
// Quantized8Asymm with zero points): random codes, the exact integer
// convolution with the reference output stage, and a run through the
// operator with sentinel bytes around the destination.
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "dnn/handle.h"
#include "kernels/fallback/conv_bias.h"
#include "support/conv_reference.h"
#include "support/kernel_fixture.h"
#include "support/quant_reference.h"

namespace qconv_model {

using namespace dnn;

constexpr uint8_t kSentinel = 0xA5;
constexpr float kSrcScale = 0.5f, kFilterScale = 0.25f;

struct QConv {
    size_t n, group, ic, oc, ih, iw, fh, fw, sh, sw, ph, pw;
    bool flip = false;
    bool bias = false;  // one per output channel
    uint32_t nonline = 0;
    // zero points of source, filter and destination (Quantized8Asymm)
    uint8_t zs = 0, zw = 0, zd = 0;
    fallback_test::ConvGeometry geometry() const {
        return {n, group, ic, oc, ih, iw, fh, fw, sh, sw, ph, pw, flip};
    }
    size_t oh() const { return geometry().oh(); }
    size_t ow() const { return geometry().ow(); }
    size_t depth() const { return ic * fh * fw; }
    // a destination scale that spreads the outputs over the 8-bit range
    float dst_scale() const { return kSrcScale * kFilterScale * 60.f * std::sqrt(float(depth())); }
};

// T is int8_t (QuantizedS8) or uint8_t (Quantized8Asymm).
template <class T>
struct QTensors {
    TensorLayout src, filter, bias, dst;
    std::vector<T> s, w;
    std::vector<int32_t> b;
};

template <class T>
DType dtype_of(float scale, uint8_t zero_point) {
    if constexpr (std::is_signed_v<T>) {
        (void)zero_point;
        return dtype::QuantizedS8(scale);
    } else {
        return dtype::Quantized8Asymm(scale, zero_point);
    }
}

// int8 codes in [-127, 127]: no lane pair of two (-128) x (-128) products,
// so every family gives the exact sums. quint8 codes in [0, 255].
template <class T>
QTensors<T> make(const QConv& c, uint32_t seed) {
    QTensors<T> t;
    size_t C = c.group * c.ic, OC = c.group * c.oc;
    DType src = dtype_of<T>(kSrcScale, c.zs), flt = dtype_of<T>(kFilterScale, c.zw);
    t.src = TensorLayout({c.n, C, c.ih, c.iw}, src);
    t.filter = c.group > 1 ? TensorLayout({c.group, c.oc, c.ic, c.fh, c.fw}, flt)
                           : TensorLayout({c.oc, c.ic, c.fh, c.fw}, flt);
    t.dst = TensorLayout({c.n, OC, c.oh(), c.ow()}, dtype_of<T>(c.dst_scale(), c.zd));
    // without a bias too, its dtype carries the accumulator's scale
    t.bias.dtype = dtype::QuantizedS32(kSrcScale * kFilterScale);
    if (c.bias) t.bias = TensorLayout({1, OC, 1, 1}, t.bias.dtype);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(std::is_signed_v<T> ? -127 : 0,
                                         std::is_signed_v<T> ? 127 : 255);
    std::uniform_int_distribution<int32_t> db(-3000, 3000);
    t.s.resize(t.src.total_nr_elems());
    t.w.resize(t.filter.total_nr_elems());
    t.b.resize(c.bias ? OC : 1);
    for (T& v : t.s) v = T(d(rng));
    for (T& v : t.w) v = T(d(rng));
    for (int32_t& v : t.b) v = db(rng) * int32_t(c.depth() / 8 + 1);
    return t;
}

// Exact int32 sums of (source - zs)(filter - zw) over the convolution
// (cross-correlation, or with the filter mirrored; padded pixels add
// nothing), then the reference output stage.
template <class T>
std::vector<T> model(const QConv& c, const QTensors<T>& t) {
    aarch64_test::QuantScales scales{kFilterScale, kSrcScale, c.dst_scale()};
    std::vector<T> out(t.dst.total_nr_elems());
    fallback_test::for_each_output(
            c.geometry(), int32_t(0),
            [&](int32_t& acc, size_t s, size_t w) {
                if (s == fallback_test::kPadded) return;
                acc += (int32_t(t.s[s]) - c.zs) * (int32_t(t.w[w]) - c.zw);
            },
            [&](int32_t acc, size_t oc, size_t at) {
                float v = aarch64_test::value_before_rounding(acc, c.bias ? t.b[oc] : 0, c.bias,
                                                              c.nonline, scales);
                if constexpr (std::is_signed_v<T>)
                    out[at] = aarch64_test::int8_requantize(v);
                else
                    out[at] = aarch64_test::quint8_requantize(v, c.zd);
            });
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
template <class T>
std::vector<T> run(Handle* h, const QConv& c, const QTensors<T>& t, const char* algo,
                   std::string* error = nullptr) {
    auto opr = make_operator(h, c, algo);
    TensorLayout none;
    return fallback_test::run_guarded(t.dst.total_nr_elems(), 16, T(kSentinel), [&](T* dst) {
        auto exec = [&] {
            size_t ws = opr->get_workspace_in_bytes(t.src, t.filter, t.bias, none, t.dst, nullptr);
            std::vector<unsigned char> w(ws);
            opr->exec(TensorRef(const_cast<T*>(t.s.data()), t.src),
                      TensorRef(const_cast<T*>(t.w.data()), t.filter),
                      TensorRef(const_cast<int32_t*>(t.b.data()), t.bias), TensorRef(nullptr, none),
                      TensorRef(dst, t.dst), nullptr, Workspace(w.data(), w.size()));
        };
        aarch64_test::run_catching(exec, error);
    });
}

// The size record of a 10x10 convolution of 3 input and 16 output
// channels, 3x3 filter, padding 1, per-channel QuantizedS32 bias, one
// thread; source, filter and destination of dtype `data`.
inline fallback::ConvBiasSizeParam size_param(DType data) {
    fallback::ConvBiasSizeParam p = fallback_test::size_param_of(
            {1, 1, 3, 16, 10, 10, 3, 3, 1, 1, 1, 1}, data, data, data, 1);
    p.bias_type = dtype::QuantizedS32(0.25f);
    p.bias_mode = fallback::BiasMode::BROADCAST_CHANNEL;
    return p;
}

// The usable test of an im2col algorithm for `data` and its safe forms:
// the bias must be QuantizedS32 (or absent), and the depth K at most
// max_depth, so that the int32 sums cannot wrap.
inline void expect_usable_table(const fallback::ConvBiasAlgoBase* algo, DType data,
                                DType other_source, uint32_t max_depth) {
    using P = fallback::ConvBiasSizeParam&;
    auto depth = [](uint32_t icpg, uint32_t fw) {
        return [=](P p) {
            p.filter_meta.icpg = icpg;
            p.filter_meta.window[0] = 1;
            p.filter_meta.window[1] = fw;
        };
    };
    struct Row {
        const char* what;
        std::function<void(P)> change;
        bool usable;
    } rows[] = {
            {"plain", [](P) {}, true},
            {"stride 3, flip, groups", [](P p) {
                 p.filter_meta.stride[0] = 3;
                 p.filter_meta.flip = 1;
                 p.filter_meta.group = 5;
             }, true},
            {"two threads", [](P p) { p.nr_threads = 2; }, false},
            {"dilation 2", [](P p) { p.filter_meta.dilation[0] = 2; }, false},
            {"full bias", [](P p) { p.bias_mode = fallback::BiasMode::FULL; }, false},
            {"sigmoid", [](P p) { p.nonlineMode = static_cast<param::ConvNonlineMode>(2); }, false},
            {"h_swish", [](P p) { p.nonlineMode = static_cast<param::ConvNonlineMode>(3); }, true},
            {"another source dtype", [&](P p) { p.src_type = other_source; }, false},
            {"float32 source", [](P p) { p.src_type = dtype::Float32(); }, false},
            {"quantized int32 destination", [](P p) { p.dst_type = dtype::QuantizedS32(0.25f); }, false},
            {"NCHW44", [](P p) { p.filter_meta.format = param::ConvFormat::NCHW44; }, false},
            // the kernels read int32 bias values in the accumulator's
            // scale: a Float32 bias passes the operator's checks but not this
            {"float32 bias", [](P p) { p.bias_type = dtype::Float32(); }, false},
            {"float32 bias type, no bias", [](P p) {
                 p.bias_type = dtype::Float32();
                 p.bias_mode = fallback::BiasMode::NO_BIAS;
             }, true},
            {"the deepest product", depth(max_depth, 1), true},
            {"one deeper", depth(max_depth + 1, 1), false},
            {"the deepest by the filter", depth(1, max_depth), true},
            {"one deeper by the filter", depth(1, max_depth + 1), false},
            {"3 x max_depth / 3 + 1", depth(3, max_depth / 3 + 1), false},
    };
    for (const Row& r : rows) {
        fallback::ConvBiasSizeParam p = size_param(data);
        r.change(p);
        EXPECT_EQ(algo->usable(p, fallback::AlgoSelectionStrategy::HEURISTIC), r.usable)
                << algo->name() << ": " << r.what;
    }
}

// An algorithm named by the execution policy skips usable. Outside the form
// it computes exactly (a Float32 bias read as int32 values, dilation 2, a
// depth one beyond max_depth filled with the codes of the largest products)
// the named im2col algorithm must fail before writing anything.
template <class T>
void expect_named_refusals(Handle* h, const char* algo, uint32_t max_depth) {
    struct Case {
        const char* what;
        QConv c;
        std::function<void(QTensors<T>&, ConvBias&)> change;
    } cases[] = {
            {"float32 bias",
             {1, 1, 3, 8, 6, 6, 3, 3, 1, 1, 1, 1, false, true, 0, 3, 5, 7},
             [](QTensors<T>& t, ConvBias&) { t.bias.dtype = dtype::Float32(); }},
            {"dilation 2",
             {1, 1, 3, 8, 9, 9, 3, 3, 1, 1, 1, 1, false, false, 1, 3, 5, 7},
             [](QTensors<T>& t, ConvBias& opr) {
                 opr.param().dilate_h = opr.param().dilate_w = 2;
                 t.dst = TensorLayout({1, 8, 7, 7}, t.dst.dtype);
             }},
            {"one deeper",
             {1, 1, max_depth + 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, false, false, 0, 255, 255, 0},
             [](QTensors<T>& t, ConvBias&) {
                 // (-128)^2, or (0 - 255)^2 with zero points 255
                 std::fill(t.s.begin(), t.s.end(), std::is_signed_v<T> ? T(-128) : T(0));
                 std::fill(t.w.begin(), t.w.end(), std::is_signed_v<T> ? T(-128) : T(0));
             }},
    };
    for (const Case& k : cases) {
        QTensors<T> t = make<T>(k.c, 21);
        auto opr = make_operator(h, k.c, algo);
        k.change(t, *opr);
        TensorLayout none;
        size_t n = t.dst.total_nr_elems();
        std::vector<T> dst(n, T(kSentinel));
        std::string err;
        aarch64_test::run_catching(
                [&] {
                    std::vector<unsigned char> w(opr->get_workspace_in_bytes(
                            t.src, t.filter, t.bias, none, t.dst, nullptr));
                    opr->exec(TensorRef(t.s.data(), t.src), TensorRef(t.w.data(), t.filter),
                              TensorRef(t.b.data(), t.bias), TensorRef(nullptr, none),
                              TensorRef(dst.data(), t.dst), nullptr,
                              Workspace(w.data(), w.size()));
                },
                &err);
        EXPECT_NE(err.find(std::string(algo) + " runs NCHW on one thread"), std::string::npos)
                << algo << ", " << k.what << ": " << err;
        EXPECT_EQ(std::count(dst.begin(), dst.end(), T(kSentinel)), long(n)) << algo << ", " << k.what;
    }
}

inline std::string describe(const QConv& c) {
    return "n=" + std::to_string(c.n) + " g=" + std::to_string(c.group) +
           " ic=" + std::to_string(c.ic) + " oc=" + std::to_string(c.oc) + " in=" +
           std::to_string(c.ih) + "x" + std::to_string(c.iw) + " f=" + std::to_string(c.fh) +
           "x" + std::to_string(c.fw) + " s=" + std::to_string(c.sh) + "x" +
           std::to_string(c.sw) + " p=" + std::to_string(c.ph) + "x" + std::to_string(c.pw) +
           " flip=" + std::to_string(c.flip) + " bias=" + std::to_string(c.bias) +
           " nl=" + std::to_string(c.nonline) + " z=" + std::to_string(c.zs) + "/" +
           std::to_string(c.zw) + "/" + std::to_string(c.zd);
}

// The convolution of make<T>(c, seed) through the named algorithm (the
// heuristic's for null) in every runnable dot-product family equals the
// model's, element for element.
template <class T>
void expect_exact(Handle* h, const QConv& c, uint32_t seed, const char* algo) {
    QTensors<T> t = make<T>(c, seed);
    std::vector<T> want = model(c, t);
    for (int dot : aarch64_test::runnable_families()) {
        arm_common::override_dot_product(dot);
        std::vector<T> got = run(h, c, t, algo);
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(int(got[i]), int(want[i])) << describe(c) << " dot=" << dot << " at " << i;
    }
}

}  // namespace qconv_model
