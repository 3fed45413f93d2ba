// Portable Linspace: a table of fills with hand-computed element bits for
// every dtype (endpoint on and off, one element, rounding, saturation, NaN),
// sentinel past the end, and the checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/cpu_op_env.h"
#include "support/deferred_env.h"
#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/linspace.h"

namespace {

using dnn::DType;
using dnn::TensorLayout;

using fallback_test::error_of;
using fallback_test::handle;

// Copying the bytes reads the representation without breaking the aliasing rules, and lets NaN and
// signed zero be compared exactly.
uint32_t f32_bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

double nan_with_low_float_bit() {
    // quiet NaN whose payload survives in bit 0 of the single-precision form
    uint64_t b = 0x7ff8000020000000ull;
    // Narrowing to float drops the low 29 fraction bits, so bit 29, set here, becomes bit 0 and
    // the float form is 0x7fc00001.
    double d;
    std::memcpy(&d, &b, 8);
    return d;
}

// Each row: the fill, the dtype, and every element as its raw bits
// (zero-extended to 32 bits).
struct Row {
    const char* what;
    double start, stop;
    bool include_stop;
    DType dt;
    // Its length is also the number of elements the fill is asked for.
    std::vector<uint32_t> want;
};

// Runs one fill and returns its elements as raw bits. Two extra elements of 0xAB follow the layout
// and must survive.
std::vector<uint32_t> run(const Row& r) {
    size_t n = r.want.size(), es = r.dt.size();
    std::vector<uint8_t> buf((n + 2) * es, 0xAB);
    dnn::fallback::LinspaceImpl opr(handle());
    opr.param().start = r.start;
    opr.param().stop = r.stop;
    opr.param().include_stop = r.include_stop;
    EXPECT_EQ(error_of([&] { opr.exec({buf.data(), TensorLayout({n}, r.dt)}, {}); }), "")
            << r.what;
    for (size_t i = n * es; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xAB) << r.what;
    // Starting from zero leaves the upper bytes clear when an element is narrower than four bytes,
    // which gives the zero-extended form used in the table on a little-endian machine.
    std::vector<uint32_t> got(n, 0);
    for (size_t i = 0; i < n; ++i) std::memcpy(&got[i], buf.data() + i * es, es);
    return got;
}

TEST(FallbackLinspace, TableOfFills) {
    // The step is the distance divided by n - 1 with the endpoint and by n without it: five
    // elements from 0 to 1 are 0.25 or 0.2 apart. One element is just the start, whatever the
    // stop.
    const DType f32 = dnn::dtype::Float32(), f16 = dnn::dtype::Float16(),
                bf16 = dnn::dtype::BFloat16(), i32 = dnn::dtype::Int32(),
                i16 = dnn::dtype::Int16(), i8 = dnn::dtype::Int8(), u8 = dnn::dtype::Uint8();
    // Narrow integers go through a saturated int32 and then keep their low bits: 1e10 becomes
    // 0x7fffffff and, as int16, 0xffff, while -1e10 becomes 0x80000000 and then 0. Truncation
    // drops the fraction, so -1.5, 0, 1.5, 3 is stored as -1, 0, 1, 3. In the bf16 tie row, 1 +
    // 2^-8 lies between 0x3f80 and 0x3f81 and goes to the even one, and 1 + 3 * 2^-8 goes up to
    // 0x3f82.
    const Row rows[] = {
            {"endpoint on", 0, 1, true, f32,
             {f32_bits(0.f), f32_bits(.25f), f32_bits(.5f), f32_bits(.75f), f32_bits(1.f)}},
            {"endpoint off", 0, 1, false, f32,
             {f32_bits(0.f), f32_bits(.2f), f32_bits(.4f), f32_bits(.6f), f32_bits(.8f)}},
            {"one element on", 3.5, -100, true, f32, {f32_bits(3.5f)}},
            {"one element off", 3.5, -100, false, f32, {f32_bits(3.5f)}},
            {"descending", 2, -1, true, f32,
             {f32_bits(2.f), f32_bits(1.f), f32_bits(0.f), f32_bits(-1.f)}},
            {"double rounds to nearest float", 1 + 0x1p-24 + 0x1p-40, 0, true, f32,
             {f32_bits(1 + 0x1p-23f)}},
            {"int truncates toward zero", -1.5, 3, true, i32,
             {0xffffffffu, 0u, 1u, 3u}},
            {"int32 saturates", -1e10, 1e10, true, i32, {0x80000000u, 0x7fffffffu}},
            {"int32 of nan", std::nan(""), 0, true, i32, {0u}},
            {"int16 keeps low bits", 0, 70000, true, i16, {0u, 70000u & 0xffffu}},
            {"int16 of saturated", -1e10, 1e10, true, i16, {0u, 0xffffu}},
            {"int8 keeps low bits", -2.9, 300, true, i8, {0xfeu, 300u & 0xffu}},
            {"uint8 endpoint off", 0, 10, false, u8, {0u, 2u, 4u, 6u, 8u}},
            {"uint8 of negative", -1, 0, true, u8, {0xffu, 0u}},
            {"half", 0.1, -2, true, f16, {0x2e66u, 0xc000u}},
            // halfway between 1 and the next half: ties away from zero
            {"half tie away", 1 + 0x1p-11, -(1 + 0x1p-11), true, f16, {0x3c01u, 0xbc01u}},
            // the largest half, then the tie above it, which rounds away to infinity
            {"half overflow", 65504, 65520, true, f16, {0x7bffu, 0x7c00u}},
            // halfway cases round to even
            {"bf16 tie to even low", 1 + 0x1p-8, 1 + 3 * 0x1p-8, true, bf16, {0x3f80u, 0x3f82u}},
            {"bf16 above tie", 1 + 0x1p-8 + 0x1p-20, 0, true, bf16, {0x3f81u}},
            {"bf16 inf", 1e39, -1e39, true, bf16, {0x7f80u, 0xff80u}},
            {"bf16 nan keeps a low bit", nan_with_low_float_bit(), 0, true, bf16, {0x7fc1u}},
    };
    for (const Row& r : rows) {
        std::vector<uint32_t> got = run(r);
        for (size_t i = 0; i < r.want.size(); ++i)
            EXPECT_EQ(got[i], r.want[i]) << r.what << " element " << i;
    }
}

// include_stop is left at its default of true, so 1001 elements from -3 to 7 make 1000 steps of
// 0.01.
TEST(FallbackLinspace, LongFillIsEvenlySpaced) {
    const size_t n = 1001;
    std::vector<float> dst(n + 1, -7.f);
    dnn::fallback::LinspaceImpl opr(handle());
    opr.param().start = -3;
    opr.param().stop = 7;
    opr.exec({dst.data(), TensorLayout({n}, dnn::dtype::Float32())}, {});
    // fma rounds once in double before the result is narrowed to float. The comparison is exact,
    // so an operator that added the step repeatedly could fail through accumulated error.
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(dst[i], static_cast<float>(std::fma(0.01, static_cast<double>(i), -3.0))) << i;
    EXPECT_EQ(dst[n - 1], 7.f);
    EXPECT_EQ(dst[n], -7.f);
}

TEST(FallbackLinspace, Checks) {
    const DType f32 = dnn::dtype::Float32();
    // Every text in want has to appear in the error message.
    struct Check {
        TensorLayout dst;
        std::vector<std::string> want;
    };
    // The third layout has three elements at stride 2, so it has a valid shape but gaps. The
    // quantized one passes the shape and contiguity conditions and fails on its dtype alone.
    const Check rows[] = {
            {TensorLayout({2, 2}, f32), {"dst.ndim == 1 && dst.shape[0] > 0"}},
            {TensorLayout({0}, f32), {"dst.ndim == 1 && dst.shape[0] > 0"}},
            {TensorLayout({3}, {2}, f32),
             {"(dst).is_contiguous()", "dst is " + TensorLayout({3}, {2}, f32).to_string() + "."}},
            {TensorLayout({3}, dnn::dtype::QuantizedS8(1.f)), {"0", "Impossible: internal error."}},
    };
    for (const Check& c : rows) {
        std::vector<uint8_t> buf(64, 0x5C);
        dnn::fallback::LinspaceImpl opr(handle());
        std::string err = error_of([&] { opr.exec({buf.data(), c.dst}, {}); });
        for (const std::string& w : c.want)
            EXPECT_NE(err.find(w), std::string::npos) << w << " in " << err;
        // A rejected call must leave the whole buffer as it was.
        for (uint8_t v : buf) EXPECT_EQ(v, 0x5C);
    }
}

// LongFillIsEvenlySpaced relies on include_stop being true by default, and other callers that set
// only part of the parameter depend on these values too.
TEST(FallbackLinspace, DefaultParameter) {
    dnn::fallback::LinspaceImpl opr(handle());
    EXPECT_EQ(opr.param().start, 0.0);
    EXPECT_EQ(opr.param().stop, 1.0);
    EXPECT_TRUE(opr.param().include_stop);
}

// The parameter is that of the exec call even when the operator is gone by
// the time a queued task runs.
TEST(FallbackLinspace, QueuedTaskOutlivesOperator) {
    deferred_test::DeferredEnv env;
    float dst[6] = {-1, -1, -1, -1, -1, -1};
    deferred_test::exec_then_destroy<dnn::fallback::LinspaceImpl>(
            env,
            [](dnn::fallback::LinspaceImpl& o) {
                o.param().start = 0;
                o.param().stop = 1;
                o.param().include_stop = true;
            },
            [&](dnn::fallback::LinspaceImpl& o) {
                o.exec({dst, TensorLayout({5}, dnn::dtype::Float32())}, {});
            },
            0x40);
    // Five elements with the endpoint are 0.25 apart. The sixth lies past the layout and keeps its
    // initial -1.
    const float want[] = {0, 0.25f, 0.5f, 0.75f, 1, -1};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(dst[i], want[i]) << i;
}

}  // namespace
