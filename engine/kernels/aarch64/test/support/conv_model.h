/*
 * Compares convolution kernels with a scalar computation, bit for bit. A Conv describes the case;
 * make turns it into layouts and seeded random data, and model and run each compute the
 * destination from that same Tensors. expect_bits then compares the two results and prints
 * describe's text at the first difference. Since no tolerance is allowed, model has to round at
 * the same points as the kernels do.
 */
#pragma once
// Float32 convolutions for the conv-bias tests: random tensors, a scalar
// model of the direct kernels' fused accumulation (with bias and
// nonlinearity), and a run through the operator with sentinels around the
// destination.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dnn/handle.h"
#include "kernels/fallback/conv_bias.h"
#include "support/conv_reference.h"
#include "support/kernel_fixture.h"

namespace conv_model {

using namespace dnn;

constexpr float kSentinel = -7777.25f;

// ic and oc count channels per group: with group 2, ic 3 and oc 4 the source has 6 channels and
// the destination 8. f, stride and pad each serve both axes.
struct Conv {
    size_t n, group, ic, oc, ih, iw, f, stride, pad;
    uint32_t bias_mode = 0;  // 0 none, 1 per channel, 2 full
    // 0 identity, 1 ReLU, 2 sigmoid, 3 h-swish; run casts the number straight to NonlineMode, so
    // nonline() must keep the same numbering.
    uint32_t nonline = 0;
    fallback_test::ConvGeometry geometry() const {
        return {n, group, ic, oc, ih, iw, f, f, stride, stride, pad, pad};
    }
    size_t oh() const { return geometry().oh(); }
    size_t ow() const { return geometry().ow(); }
};

// s, w and b hold the values of src, filter and bias; dst is a layout only, its buffer being made
// in run.
struct Tensors {
    TensorLayout src, filter, bias, dst;
    std::vector<float> s, w, b;
};

inline Tensors make(const Conv& c, uint32_t seed) {
    Tensors t;
    size_t C = c.group * c.ic, OC = c.group * c.oc;
    t.src = TensorLayout({c.n, C, c.ih, c.iw}, dtype::Float32());
    t.filter = c.group > 1 ? TensorLayout({c.group, c.oc, c.ic, c.f, c.f}, dtype::Float32())
                           : TensorLayout({c.oc, c.ic, c.f, c.f}, dtype::Float32());
    t.dst = TensorLayout({c.n, OC, c.oh(), c.ow()}, dtype::Float32());
    if (c.bias_mode == 1) t.bias = TensorLayout({1, OC, 1, 1}, dtype::Float32());
    if (c.bias_mode == 2) t.bias = TensorLayout({c.n, OC, c.oh(), c.ow()}, dtype::Float32());
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    t.s.resize(t.src.total_nr_elems());
    t.w.resize(t.filter.total_nr_elems());
    // Without a bias the layout stays default with ndim 0, and b still gets one element so that
    // its data pointer refers to real storage.
    t.b.resize(t.bias.ndim ? t.bias.total_nr_elems() : 1);
    for (float& v : t.s) v = d(rng);
    for (float& v : t.w) v = d(rng);
    // Drawn last, so for one seed and shape the source and filter values are the same in every
    // bias mode.
    for (float& v : t.b) v = d(rng);
    return t;
}

inline float nonline(uint32_t mode, float x) {
    if (mode == 1) return x > 0.f ? x : 0.f;
    if (mode == 2) return 1.f / (1.f + std::exp(-x));
    // Multiplies before dividing: x = 1 gives 1 * 4 / 6. For x = -4 the clamp gives 0 and the
    // result is -0, which expect_bits tells apart from +0.
    if (mode == 3) return x * std::min(std::max(x + 3.f, 0.f), 6.f) / 6.f;
    return x;
}

// The direct kernels' rule: per output, channel after channel, then the
// filter in row-major order, each product by one fused multiply-add from 0.
inline std::vector<float> model(const Conv& c, const Tensors& t) {
    std::vector<float> out(t.dst.total_nr_elems());
    fallback_test::for_each_output(
            c.geometry(), 0.f,
            [&](float& acc, size_t s, size_t w) {
                // kPadded is a marker, not an index, so it is tested before t.s is read.
                float v = s == fallback_test::kPadded ? 0.f : t.s[s];
                // std::fma rounds once; a separate multiply and add would round twice and could
                // differ in the last bit.
                acc = std::fma(t.w[w], v, acc);
            },
            [&](float acc, size_t oc, size_t at) {
                // The bias joins after the whole sum, by a plain addition; starting the
                // accumulation from it would round differently.
                if (c.bias_mode == 1) acc += t.b[oc];
                if (c.bias_mode == 2) acc += t.b[at];
                out[at] = nonline(c.nonline, acc);
            });
    return out;
}

// Runs the operator (policy: the named algorithm, or the heuristic when
// null); the destination buffer has sentinels before and after it. With z,
// the residual input of dst's layout; with error, an exception of exec is
// caught into it and the untouched buffer returned.
inline std::vector<float> run(Handle* h, const Conv& c, const Tensors& t, const char* algo,
                       std::string* chosen = nullptr, const std::vector<float>* zv = nullptr,
                       std::string* error = nullptr) {
    auto opr = h->create_operator<ConvBias>();
    opr->param().pad_h = opr->param().pad_w = uint32_t(c.pad);
    opr->param().stride_h = opr->param().stride_w = uint32_t(c.stride);
    opr->param().sparse = c.group > 1 ? param::ConvBias::Sparse::GROUP : param::ConvBias::Sparse::DENSE;
    opr->param().nonlineMode = static_cast<param::ConvBias::NonlineMode>(c.nonline);
    auto* impl = dynamic_cast<fallback::ConvBiasImpl*>(opr.get());
    if (algo) {
        EXPECT_TRUE(aarch64_test::use_algorithm(impl, algo)) << algo;
    }
    TensorLayout z;
    // An empty z layout means no residual input; otherwise zv must hold as many elements as dst.
    if (zv) z = t.dst;
    size_t ws = opr->get_workspace_in_bytes(t.src, t.filter, t.bias, z, t.dst, nullptr);
    // Asks the heuristic itself, with no workspace limit, so the name reported is its choice even
    // when algo forces another.
    if (chosen) {
        *chosen = impl->get_algorithm_heuristic({t.src, t.filter, t.bias, z, t.dst}, SIZE_MAX,
                                               AlgorithmAttribute::DEFAULT,
                                               AlgorithmAttribute::DEFAULT)
                          ->name();
    }
    std::vector<unsigned char> w(ws);
    return fallback_test::run_guarded(t.dst.total_nr_elems(), 4, kSentinel, [&](float* dst) {
        auto exec = [&] {
            opr->exec(TensorRef(const_cast<float*>(t.s.data()), t.src),
                      TensorRef(const_cast<float*>(t.w.data()), t.filter),
                      TensorRef(const_cast<float*>(t.b.data()), t.bias),
                      TensorRef(zv ? const_cast<float*>(zv->data()) : nullptr, z),
                      TensorRef(dst, t.dst), nullptr, Workspace(w.data(), w.size()));
        };
        aarch64_test::run_catching(exec, error);
    });
}

inline std::string describe(const Conv& c) {
    return "n=" + std::to_string(c.n) + " g=" + std::to_string(c.group) +
           " ic=" + std::to_string(c.ic) + " oc=" + std::to_string(c.oc) +
           " in=" + std::to_string(c.ih) + "x" + std::to_string(c.iw) +
           " f=" + std::to_string(c.f) + " s=" + std::to_string(c.stride) +
           " p=" + std::to_string(c.pad) + " bias=" + std::to_string(c.bias_mode) +
           " nl=" + std::to_string(c.nonline);
}

// Comparing bytes separates +0 from -0 and accepts identical NaNs, unlike ==. A failed ASSERT
// leaves only this function, not the calling test.
inline void expect_bits(const std::vector<float>& got, const std::vector<float>& want, const Conv& c) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(std::memcmp(&got[i], &want[i], 4), 0)
                << describe(c) << " at " << i << ": " << got[i] << " vs " << want[i];
}

}  // namespace conv_model
