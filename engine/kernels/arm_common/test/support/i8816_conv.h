/*
 * Builds a seeded Int8 convolution case, works out its exact Int16 output and runs the operator on
 * the same data, so that a test can compare two vectors. A descriptor goes through make for
 * layouts and codes, then descriptor and tensors go together to model and to run. Both sides take
 * their sizes from one geometry, and their outputs share the dense order of the dst layout. The
 * tensors must come from the same descriptor, as nothing here checks that they match.
 */
#pragma once
// Int8 x Int8 -> Int16 convolutions for the conv-bias tests: random codes,
// the int64 convolution reduced modulo 2^16, a size record, and a run
// through the operator with sentinels around the destination.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dnn/handle.h"
#include "kernels/fallback/conv_bias.h"
#include "support/conv_reference.h"
#include "support/cpu_op_env.h"

namespace i8816_test {

using namespace dnn;

// Both bytes are 0xA5, which reads as -23131; a real output can take this value too.
constexpr int16_t kSentinel16 = int16_t(0xA5A5);

// Filter, stride and padding are the same on both axes. ic and oc count channels per group, so the
// source has group * ic of them.
struct I8816Conv {
    size_t n, group, ic, oc, ih, iw, f, stride, pad;
    fallback_test::ConvGeometry geometry() const {
        return {n, group, ic, oc, ih, iw, f, f, stride, stride, pad, pad};
    }
    size_t oh() const { return geometry().oh(); }
    size_t ow() const { return geometry().ow(); }
};

// The layouts only describe s and w; run passes pointers into these vectors, so they must outlive
// it.
struct I8816Tensors {
    TensorLayout src, filter, dst;
    std::vector<int8_t> s, w;
};

inline I8816Tensors make(const I8816Conv& c, uint32_t seed) {
    I8816Tensors t;
    t.src = TensorLayout({c.n, c.group * c.ic, c.ih, c.iw}, dtype::Int8());
    // Only a grouped filter has the leading group axis: group 2, oc 4, ic 3, f 3 gives {2, 4, 3,
    // 3, 3}, 216 codes.
    t.filter = c.group > 1 ? TensorLayout({c.group, c.oc, c.ic, c.f, c.f}, dtype::Int8())
                           : TensorLayout({c.oc, c.ic, c.f, c.f}, dtype::Int8());
    t.dst = TensorLayout({c.n, c.group * c.oc, c.oh(), c.ow()}, dtype::Int16());
    std::mt19937 rng(seed);
    // Drawn as int because the standard distribution does not take int8_t. -128 is included: two
    // products of 16384 sum to 32768, which wraps to -32768.
    std::uniform_int_distribution<int> d(-128, 127);
    t.s.resize(t.src.total_nr_elems());
    t.w.resize(t.filter.total_nr_elems());
    for (int8_t& v : t.s) v = int8_t(d(rng));
    for (int8_t& v : t.w) v = int8_t(d(rng));
    return t;
}

// The exact sums, reduced modulo 2^16 (numpy's int64 convolution & 0xffff).
inline std::vector<int16_t> model(const I8816Conv& c, const I8816Tensors& t) {
    std::vector<int16_t> out(t.dst.total_nr_elems());
    fallback_test::for_each_output(
            c.geometry(), int64_t(0),
            [&](int64_t& acc, size_t s, size_t w) {
                // A padded position has no source element, so it must be tested before t.s is
                // indexed; it adds zero.
                if (s != fallback_test::kPadded) acc += int64_t(t.s[s]) * t.w[w];
            },
            [&](int64_t acc, size_t, size_t at) {
                // Going through unsigned keeps negative sums modular: -1 stays -1, and 40000
                // becomes -25536.
                out[at] = int16_t(uint16_t(uint64_t(acc) & 0xffff));
            });
    return out;
}

// The operator's result with the named algorithm (the heuristic's for
// null, whose name lands in *chosen); the values around dst keep their
// sentinel.
inline std::vector<int16_t> run(Handle* h, const I8816Conv& c, const I8816Tensors& t,
                                const char* algo, std::string* chosen = nullptr) {
    auto opr = h->create_operator<ConvBias>();
    opr->param().pad_h = opr->param().pad_w = uint32_t(c.pad);
    opr->param().stride_h = opr->param().stride_w = uint32_t(c.stride);
    opr->param().sparse = c.group > 1 ? param::ConvBias::Sparse::GROUP : param::ConvBias::Sparse::DENSE;
    // The handle must create an operator derived from this class, since selection and the
    // heuristic query go through the pointer.
    auto* impl = dynamic_cast<fallback::ConvBiasImpl*>(opr.get());
    TensorLayout none;
    if (algo) {
        EXPECT_TRUE(fallback_test::use_algorithm(impl, algo)) << algo;
    }
    if (chosen)
        *chosen = impl->get_algorithm_heuristic({t.src, t.filter, none, none, t.dst}, SIZE_MAX,
                                                AlgorithmAttribute::DEFAULT,
                                                AlgorithmAttribute::DEFAULT)
                          ->name();
    // Asked for after the algorithm is set, because the scratch size can depend on it.
    std::vector<unsigned char> ws(opr->get_workspace_in_bytes(t.src, t.filter, none, none, t.dst, nullptr));
    return fallback_test::run_guarded(t.dst.total_nr_elems(), 8, kSentinel16, [&](int16_t* dst) {
        opr->exec(TensorRef(const_cast<int8_t*>(t.s.data()), t.src),
                  TensorRef(const_cast<int8_t*>(t.w.data()), t.filter), TensorRef(nullptr, none),
                  TensorRef(nullptr, none), TensorRef(dst, t.dst), nullptr,
                  Workspace(ws.data(), ws.size()));
    });
}

inline fallback::ConvBiasSizeParam size_param(const I8816Conv& c, size_t threads) {
    return fallback_test::size_param_of(c.geometry(), dtype::Int8(), dtype::Int8(), dtype::Int16(),
                                        threads);
}

inline std::string describe(const I8816Conv& c) {
    return "n=" + std::to_string(c.n) + " g=" + std::to_string(c.group) +
           " ic=" + std::to_string(c.ic) + " oc=" + std::to_string(c.oc) + " in=" +
           std::to_string(c.ih) + "x" + std::to_string(c.iw) + " f=" + std::to_string(c.f) +
           " s=" + std::to_string(c.stride) + " p=" + std::to_string(c.pad);
}

}  // namespace i8816_test
