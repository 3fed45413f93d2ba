// NEON quantized unary kernels: every kernel against the scalar models of its
// vector steps and tail over lengths that cross the steps, random scales and
// zero points, sentinel-guarded outputs; the operator against the portable
// kernels within one code; the edge values; vector step against tail; long
// runs, whose vector steps look their codes up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "arm_common/elemwise_multi_type.h"
#include "arm_common/src/elemwise_multi_type/quantized_kernels.h"
#include "elemwise_multi_type/neon_quantized_model.h"
#include "support/elemwise_tester.h"

namespace {

using namespace qmodel;
using dnn::TensorShape;
using elemwise_test::error_of;
using elemwise_test::handle;
using elemwise_test::kSentinel;
using elemwise_test::Tensor;
using MMode = dnn::ElemwiseMultiType::Mode;
using Neon = dnn::arm_common::ElemwiseMultiTypeImpl;
using Portable = dnn::fallback::ElemwiseMultiTypeImpl;
namespace ac = dnn::arm_common;

using RawKernel = std::function<void(const void*, void*, dnn::DType, dnn::DType, size_t)>;

// Compares the quantized unary kernels with the scalar models, first called directly and then
// through the operator. typed<S, D> hides the element types behind void pointers, and kernel_of
// picks the instance from a pair of dtypes, so one loop can cover all pairs and modes. A case
// draws scales that suit its mode from scales_for, writes codes into raw bytes, runs the kernel
// and reads the codes back. The expected code depends on the position too, since vector steps and
// tail have separate models. A mode without a kernel yields an empty RawKernel, which must be
// tested before it is called.
template <class S, class D>
RawKernel typed(EMode m) {
    auto* k = ac::quantized_unary_kernel<S, D>(m);
    // A null kernel must not be wrapped: the lambda would make a non-empty function, and the bool
    // test in EveryKernelMatchesItsModels would then take the mode as served.
    if (!k) return {};
    return [k](const void* s, void* d, dnn::DType sd, dnn::DType dd, size_t n) {
        k(static_cast<const typename S::ctype*>(s), static_cast<typename D::ctype*>(d), sd, dd, n);
    };
}

// Only the dtype kinds decide the choice. Scales and zero points are passed at each call, so a
// kernel fetched with placeholder types works for all scales.
RawKernel kernel_of(const QType& s, const QType& d, EMode m) {
    if (s.e == DTypeEnum::QuantizedS8 && d.e == DTypeEnum::QuantizedS8) return typed<ac::QS8, ac::QS8>(m);
    if (asymm(s) && asymm(d)) return typed<ac::QA8, ac::QA8>(m);
    if (s.e == DTypeEnum::QuantizedS32 && d.e == DTypeEnum::QuantizedS8) return typed<ac::QS32, ac::QS8>(m);
    if (s.e == DTypeEnum::QuantizedS32 && asymm(d)) return typed<ac::QS32, ac::QA8>(m);
    return {};
}

const EMode kModes[] = {EMode::RELU,    EMode::ABS,       EMode::EXP,    EMode::SIGMOID,
                        EMode::TANH,    EMode::FAST_TANH, EMode::H_SWISH};
const char* name_of(EMode m) { return dnn::Elemwise::ModeTrait::from_mode(m).name; }

// Scales that keep each mode's results partly inside the destination range.
struct Scales {
    float src_lo, src_hi, dst_lo, dst_hi;
};
Scales scales_for(EMode m, const QType& s) {
    bool s32 = s.e == DTypeEnum::QuantizedS32;
    switch (m) {
        // The exponential grows fast, so its source scale stays small: code 127 at 0.03 is 3.81,
        // whose exponential is about 45. A signed destination at 0.5 holds that, as it reaches
        // 63.5, while one at 0.05 ends at 6.35 and saturates.
        case EMode::EXP: return {0.005f, 0.03f, 0.05f, 0.5f};
        case EMode::SIGMOID:
        case EMode::TANH:
        // These results lie within -1 to 1. At 1/127 the value 1 lands on code 127, the end of the
        // signed range, and at 1/40 on code 40, so the destination is used widely without being
        // mostly saturated.
        case EMode::FAST_TANH: return {0.01f, 0.06f, 1 / 127.f, 1 / 40.f};
        // QuantizedS32 codes can be far larger than 8-bit ones, so their source scale is set lower
        // to keep the real values comparable.
        default: return s32 ? Scales{0.0005f, 0.005f, 0.01f, 0.1f} : Scales{0.005f, 0.1f, 0.005f, 0.1f};
    }
}

struct Pair {
    DTypeEnum s, d;
};
const Pair kPairs[] = {{DTypeEnum::QuantizedS8, DTypeEnum::QuantizedS8},
                       {DTypeEnum::Quantized8Asymm, DTypeEnum::Quantized8Asymm},
                       {DTypeEnum::QuantizedS32, DTypeEnum::QuantizedS8},
                       {DTypeEnum::QuantizedS32, DTypeEnum::Quantized8Asymm}};

QType random_type(DTypeEnum e, float lo, float hi, std::mt19937& rng) {
    QType q{e, uniform(rng, lo, hi)};
    // The zero point is drawn for the asymmetric type only, so the number of draws, and with it
    // the later random values, depends on the dtype.
    if (e == DTypeEnum::Quantized8Asymm) q.zp = zero_point(rng);
    return q;
}

// Raw storage of codes for a dtype.
std::vector<unsigned char> storage(const QType& q, const std::vector<int64_t>& c, size_t pad) {
    // pad counts elements, not bytes, and is added on both sides: 3 codes with a pad of 8 take 19
    // * width() bytes. Bytes outside the codes keep the sentinel.
    std::vector<unsigned char> b((c.size() + 2 * pad) * q.width(), kSentinel);
    for (size_t i = 0; i < c.size(); ++i) qref::write_code(q.e, b.data() + pad * q.width(), i, c[i]);
    return b;
}

const size_t kLengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 45, 100};

TEST(NeonQuantizedUnary, EveryKernelMatchesItsModels) {
    std::mt19937 rng(41);
    int kernels = 0;
    for (const Pair& pr : kPairs) {
        for (EMode m : kModes) {
            // Scale 1 is a placeholder for the lookup; the real scales are drawn per run below.
            QType s0{pr.s, 1}, d0{pr.d, 1};
            RawKernel k = kernel_of(s0, d0, m);
            // Checked in both directions: a kernel missing where the model expects one fails, and
            // so does a kernel that the model does not know of.
            ASSERT_EQ(bool(k), unary_has_kernel(s0, d0, m)) << name_of(m);
            if (!k) continue;
            ++kernels;
            for (size_t n : kLengths) {
                for (int rep = 0; rep < 2; ++rep) {
                    Scales sc = scales_for(m, s0);
                    QType s = random_type(pr.s, sc.src_lo, sc.src_hi, rng);
                    QType d = random_type(pr.d, sc.dst_lo, sc.dst_hi, rng);
                    // n * 7 + rep is different for each length and repetition, so no two runs of
                    // one mode share a seed.
                    std::vector<int64_t> c = codes(s, n, uint32_t(n * 7 + rep));
                    const size_t pad = 8;
                    std::vector<unsigned char> src = storage(s, c, 0);
                    std::vector<unsigned char> dst((n + 2 * pad) * d.width(), kSentinel);
                    k(src.data(), dst.data() + pad * d.width(), s.dtype(), d.dtype(), n);
                    // Walks inwards from both ends of the buffer at once, over pad elements in
                    // bytes. At n = 0 the two guards are the whole buffer, so any write at all is
                    // seen.
                    for (size_t i = 0; i < pad * d.width(); ++i) {
                        ASSERT_EQ(dst[i], kSentinel);
                        ASSERT_EQ(dst[dst.size() - 1 - i], kSentinel);
                    }
                    for (size_t i = 0; i < n; ++i) {
                        int64_t got = qref::read_code(d.e, dst.data() + pad * d.width(), i);
                        // The model needs i and n besides the code, because they decide whether
                        // the element falls in a vector step or in the tail.
                        ASSERT_EQ(got, unary_code(m, s, d, c[i], i, n))
                                << name_of(m) << " " << s.name() << "->" << d.name() << " n=" << n
                                << " i=" << i << " code " << c[i] << " sa=" << s.scale
                                << " sd=" << d.scale << " zp " << int(s.zp) << "/" << int(d.zp);
                    }
                }
            }
        }
    }
    // Guards against a loop that skips everything. The two 8-bit pairs need a kernel for all 7
    // modes, as the next two tests call them unchecked, which makes 14; the remaining 4 belong to
    // the pairs with a QuantizedS32 source. Adding a kernel means changing this number and the
    // model's table together.
    EXPECT_EQ(kernels, 18);
}

// Every 8-bit code through the vector steps (one run of 256) and through the
// tail (runs shorter than a step), for many scales: each path gives its
// model's codes, and the two agree within one code; where the arithmetic is
// the same they agree exactly.
TEST(NeonQuantizedUnary, EveryCodeInBothPathsForManyScales) {
    std::mt19937 rng(7);
    // Only the 8-bit pairs: all 256 source codes fit in one run, and byte offsets equal element
    // offsets.
    for (const Pair& pr : {kPairs[0], kPairs[1]}) {
        for (EMode m : kModes) {
            for (int rep = 0; rep < 48; ++rep) {
                QType s0{pr.s, 1};
                Scales sc = scales_for(m, s0);
                QType s = random_type(pr.s, sc.src_lo, sc.src_hi, rng);
                QType d = random_type(pr.d, sc.dst_lo, sc.dst_hi, rng);
                RawKernel k = kernel_of(s, d, m);
                std::vector<int64_t> all(256);
                // Ascending over the whole range of the type, 0 to 255 for the asymmetric one and
                // -128 to 127 for the signed one.
                for (int v = 0; v < 256; ++v) all[size_t(v)] = asymm(s) ? v : v - 128;
                std::vector<unsigned char> src = storage(s, all, 0), vec(256), tail(256);
                k(src.data(), vec.data(), s.dtype(), d.dtype(), 256);
                // 256 codes in runs of 31 make eight full runs and a last one of 8, which the min
                // limits. None reaches 32 elements, so no vector step is taken.
                for (size_t i = 0; i < 256; i += 31)
                    k(src.data() + i, tail.data() + i, s.dtype(), d.dtype(), std::min<size_t>(31, 256 - i));
                // For signed RELU and ABS the bound below becomes 0, which turns it into equality.
                bool exact = !asymm(s) && (m == EMode::RELU || m == EMode::ABS);
                for (size_t i = 0; i < 256; ++i) {
                    int64_t a = qref::read_code(d.e, vec.data(), i), b = qref::read_code(d.e, tail.data(), i);
                    std::string what = std::string(name_of(m)) + " " + s.name() + " code " +
                                       std::to_string(all[i]) + " sa=" + std::to_string(s.scale) +
                                       " sd=" + std::to_string(d.scale);
                    // Each path is held to its own model before the two are compared, so a failure
                    // shows which path is off and not merely that they differ.
                    ASSERT_EQ(a, vec_store(d, unary_vec(m, s, d, all[i]))) << what;
                    ASSERT_EQ(b, tail_store(d, unary_tail(m, s, d, all[i]))) << what;
                    ASSERT_LE(std::llabs(a - b), exact ? 0 : 1) << what;
                }
            }
        }
    }
}

// Long 8-bit runs, on both sides of the length from which the vector steps'
// results come from a table of the codes: every code, at every position in
// a block of 16, gives its model's bytes, also written in place, and the
// bytes around the destination stay as they were.
TEST(NeonQuantizedUnary, LongRunsMatchTheModelsForEveryCode) {
    std::mt19937 rng(1024);
    const size_t t = ac::kUnaryTableMin;
    for (const Pair& pr : {kPairs[0], kPairs[1]}) {
        for (EMode m : kModes) {
            // t - 1 is the longest run without the table and t the shortest with it. t + 33 and 2
            // * t + 17 add lengths that are uneven against t, so elements are left over after the
            // steps.
            for (size_t n : {t - 1, t, t + 33, 2 * t + 17}) {
                QType s0{pr.s, 1};
                Scales sc = scales_for(m, s0);
                QType s = random_type(pr.s, sc.src_lo, sc.src_hi, rng);
                QType d = random_type(pr.d, sc.dst_lo, sc.dst_hi, rng);
                RawKernel k = kernel_of(s, d, m);
                // each block of 256 a new order of every code
                std::vector<int64_t> c(n), order(256);
                for (int v = 0; v < 256; ++v) order[size_t(v)] = asymm(s) ? v : v - 128;
                for (size_t i = 0; i < n; ++i) {
                    // Reshuffling at each multiple of 256 moves the codes to new positions, so a
                    // lookup that mixes up lanes cannot pass by matching a regular pattern. When n
                    // is no multiple of 256, the last block holds only part of the codes.
                    if (i % 256 == 0) std::shuffle(order.begin(), order.end(), rng);
                    c[i] = order[i % 256];
                }
                const size_t pad = 8;
                std::vector<unsigned char> src = storage(s, c, 0), dst(n + 2 * pad, kSentinel);
                // Copied before the kernel runs, as this buffer is both source and destination of
                // the second call. A kernel that stored results before loading the codes they
                // overwrite would fail there.
                std::vector<unsigned char> in_place = src;
                k(src.data(), dst.data() + pad, s.dtype(), d.dtype(), n);
                k(in_place.data(), in_place.data(), s.dtype(), d.dtype(), n);
                for (size_t i = 0; i < pad; ++i) {
                    ASSERT_EQ(dst[i], kSentinel);
                    ASSERT_EQ(dst[dst.size() - 1 - i], kSentinel);
                }
                for (size_t i = 0; i < n; ++i) {
                    // The same model holds on both sides of the threshold, so the table may change
                    // the speed but not a single code.
                    int64_t want = unary_code(m, s, d, c[i], i, n);
                    ASSERT_EQ(qref::read_code(d.e, dst.data() + pad, i), want)
                            << name_of(m) << " " << s.name() << " n=" << n << " i=" << i << " code "
                            << c[i] << " sa=" << s.scale << " sd=" << d.scale;
                    ASSERT_EQ(qref::read_code(d.e, in_place.data(), i), want)
                            << name_of(m) << " in place n=" << n << " i=" << i;
                }
            }
        }
    }
}

// Through the operator: NEON's bytes are the kernel's, and within one code
// of the portable kernels.
TEST(NeonQuantizedUnary, OperatorWithinOneCodeOfPortable) {
    std::mt19937 rng(3);
    for (const Pair& pr : kPairs) {
        for (EMode m : kModes) {
            QType s0{pr.s, 1}, d0{pr.d, 1};
            // Modes without a kernel for the pair are left out here, as unary_code models the NEON
            // kernels.
            if (!unary_has_kernel(s0, d0, m)) continue;
            // The second shape has 111 elements, and the model below is given n = 111, so the
            // operator has to treat the contiguous rows as one run. Row by row, each 37 would end
            // in a tail of its own.
            for (TensorShape shape : {TensorShape{100}, TensorShape{3, 37}}) {
                Scales sc = scales_for(m, s0);
                QType s = random_type(pr.s, sc.src_lo, sc.src_hi, rng);
                QType d = random_type(pr.d, sc.dst_lo, sc.dst_hi, rng);
                Tensor src(shape, s.dtype()), a(shape, d.dtype()), b(shape, d.dtype());
                size_t n = src.elems();
                std::vector<int64_t> c = codes(s, n, uint32_t(n), 1500);
                for (size_t i = 0; i < n; ++i) qref::write_code(s.e, src.bytes.data(), i, c[i]);
                MMode mm = MMode(0);
                for (const qref::ModeRow& row : qref::modes()) {
                    // Turns the plain elementwise mode into the operator's quantized mode by
                    // searching the mode list with the portable mapping. If no row matched, mm
                    // would stay at MMode(0).
                    if (Portable::quantized_elemwise_mode(row.mode) == m) mm = row.mode;
                }
                Neon neon(handle());
                Portable portable(handle());
                neon.param().mode = portable.param().mode = mm;
                ASSERT_EQ(error_of([&] { neon.exec({src.ref()}, a.ref()); }), "");
                ASSERT_EQ(error_of([&] { portable.exec({src.ref()}, b.ref()); }), "");
                for (size_t i = 0; i < n; ++i) {
                    int64_t x = qref::read_code(d.e, a.bytes.data(), i);
                    int64_t y = qref::read_code(d.e, b.bytes.data(), i);
                    // Exact against the model, then within one code of the portable result, whose
                    // arithmetic differs from the NEON steps.
                    ASSERT_EQ(x, unary_code(m, s, d, c[i], i, n)) << name_of(m) << " i=" << i;
                    ASSERT_LE(std::llabs(x - y), 1) << name_of(m) << " " << s.name() << "->" << d.name()
                                                    << " i=" << i << " code " << c[i];
                }
            }
        }
    }
}

// One value in all 33 elements, so that the vector step and the tail see it.
TEST(NeonQuantizedUnary, EdgeValues) {
    struct Row {
        MMode mode;
        QType s, d;
        // code and want are stored codes, so for the asymmetric types they include the zero point.
        int64_t code, want;
    };
    // Expected codes are real value / destination scale, rounded, plus zero point, clamped. QABS
    // of -128 gives 128, clamped to 127. QRELU of code 50 with zero point 100 is negative, so it
    // gives real 0, which is code 30. The asymmetric half is (15 - 10) * 0.05 = 0.25, or 2.5
    // steps, so 3 + 20 = 23. Sigmoid near 1 at 1/200 is 200 + 40 = 240 asymmetric but saturates at
    // 127 signed. QH_SWISH of -4.0 is below -3 and gives 0.
    const Row rows[] = {
            {MMode::QRELU, qref::s8(0.1f), qref::s8(0.1f), -5, 0},
            {MMode::QRELU, qref::s8(0.1f), qref::s8(0.1f), 7, 7},
            {MMode::QRELU, qref::s8(0.1f), qref::s8(0.1f), -128, 0},
            {MMode::QRELU, qref::a8(0.1f, 100), qref::a8(0.05f, 30), 100, 30},
            {MMode::QRELU, qref::a8(0.1f, 100), qref::a8(0.05f, 30), 50, 30},
            {MMode::QABS, qref::s8(0.1f), qref::s8(0.1f), -128, 127},
            // a ratio of exactly 1/2: halves away from zero
            {MMode::QABS, qref::s8(0.05f), qref::s8(0.1f), -5, 3},
            {MMode::QRELU, qref::s8(0.05f), qref::s8(0.1f), 5, 3},
            {MMode::QRELU, qref::a8(0.05f, 10), qref::a8(0.1f, 20), 15, 23},
            {MMode::QSIGMOID, qref::s8(1.0f), qref::s8(1 / 127.f), 127, 127},
            {MMode::QSIGMOID, qref::s8(1.0f), qref::s8(1 / 200.f), 127, 127},
            {MMode::QSIGMOID, qref::a8(1.0f, 0), qref::a8(1 / 200.f, 40), 255, 240},
            {MMode::QTANH, qref::s8(1.0f), qref::s8(1 / 127.f), -128, -127},
            {MMode::QTANH, qref::s8(1.0f), qref::s8(1 / 200.f), -128, -128},
            {MMode::QTANH, qref::s8(1.0f), qref::s8(1 / 100.f), 0, 0},
            {MMode::QTANH, qref::a8(0.1f, 128), qref::a8(1 / 100.f, 77), 128, 77},
            // beyond the clamp bound of the polynomial: saturated
            {MMode::QEXP, qref::s8(1.0f), qref::s8(0.5f), 127, 127},
            {MMode::QEXP, qref::a8(1.0f, 0), qref::a8(0.5f, 3), 255, 255},
            {MMode::QH_SWISH, qref::s8(0.1f), qref::s8(0.1f), -40, 0},
            {MMode::QH_SWISH, qref::s32(0.001f), qref::a8(0.1f, 9), -2000000, 9},
            {MMode::QRELU, qref::s32(0.001f), qref::s8(0.1f), 2000000, 127},
    };
    for (const Row& r : rows) {
        Tensor src({33}, r.s.dtype()), dst({33}, r.d.dtype());
        for (size_t i = 0; i < 33; ++i) qref::write_code(r.s.e, src.bytes.data(), i, r.code);
        Neon opr(handle());
        opr.param().mode = r.mode;
        ASSERT_EQ(error_of([&] { opr.exec({src.ref()}, dst.ref()); }), "");
        // All 33 outputs must equal the one expected code, so step and tail may not differ by even
        // one code on these rows, unlike in the random tests.
        for (size_t i = 0; i < 33; ++i)
            ASSERT_EQ(qref::read_code(r.d.e, dst.bytes.data(), i), r.want)
                    << int(r.mode) << " code " << r.code << " i=" << i;
    }
}

}  // namespace
