// NEON quantized reduce: QuantizedS8 and Quantized8Asymm MIN, MAX and MEAN
// against a scalar model of the kernels' arithmetic, bit for bit, over a
// grid of A x B x C views in both forms, outputs pre-filled with a
// sentinel; within one code of the portable reduce; the axes whose sums
// could overflow, and empty ones, left to the portable reduce.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arm_common/reduce.h"
#include "dnn/handle.h"
#include "fallback/reduce.h"
#include "support/cpu_op_env.h"

namespace {

using fallback_test::error_of;
constexpr auto handle = &fallback_test::handle_at<0>;
using dnn::DType;
using dnn::DTypeEnum;
using dnn::TensorLayout;
using Mode = dnn::param::Reduce::Mode;

constexpr uint8_t kSentinel = 0xA5;
constexpr size_t kMargin = 16;

// The kernels' arithmetic, one output at a time: exact minima and maxima;
// means from the 32-bit sum s (less z B for Quantized8Asymm) times the
// single-precision 1 / B, rounded half away from zero (z added after the
// rounding, then toward zero), saturated.
int model(Mode mode, DType dt, const uint8_t* s, size_t B, size_t C) {
    bool s8 = dt.enumv() == DTypeEnum::QuantizedS8;
    auto at = [&](size_t b) { return s8 ? int(int8_t(s[b * C])) : int(s[b * C]); };
    int lo = at(0), hi = at(0);
    int32_t sum = 0;
    for (size_t b = 0; b < B; ++b) {
        lo = std::min(lo, at(b));
        hi = std::max(hi, at(b));
        sum += at(b);
    }
    if (mode == Mode::MIN) return lo;
    if (mode == Mode::MAX) return hi;
    float r = static_cast<float>(1.0 / static_cast<double>(B));
    if (s8) return std::min(127, std::max(-128, int(std::round(float(sum) * r))));
    int z = dt.param<dnn::dtype::Quantized8Asymm>().zero_point;
    float q = std::round(float(sum - z * int32_t(B)) * r) + float(z);
    return std::min(255, std::max(0, int(q)));
}

struct Reduced {
    std::string error;
    std::vector<uint8_t> out;  // A x C outputs, then the margin
};

Reduced reduce(dnn::Reduce& opr, Mode mode, DType dt, const uint8_t* src, size_t A, size_t B,
               size_t C) {
    opr.param().mode = mode;
    opr.param().axis = 1;
    TensorLayout sl({A, B, C}, dt), dl({A, 1, C}, dt);
    Reduced r;
    r.out.assign(A * C + kMargin, kSentinel);
    size_t ws = opr.get_workspace_in_bytes(sl, dl);
    std::vector<uint8_t> workspace(ws + 1);
    r.error = error_of([&] {
        opr.exec({const_cast<uint8_t*>(src), sl}, {r.out.data(), dl}, {workspace.data(), ws});
    });
    return r;
}

int value(DType dt, uint8_t byte) {
    return dt.enumv() == DTypeEnum::QuantizedS8 ? int(int8_t(byte)) : int(byte);
}

TEST(NeonReduceQuantized, MatchesModelAndPortableOverShapeGrid) {
    const size_t extents[] = {1, 3, 15, 16, 17, 33, 100};
    const DType dtypes[] = {dnn::dtype::QuantizedS8(0.5f), dnn::dtype::Quantized8Asymm(0.5f, 0),
                            dnn::dtype::Quantized8Asymm(0.25f, 128),
                            dnn::dtype::Quantized8Asymm(1.f, 255)};
    std::mt19937 rng(22);
    std::vector<uint8_t> noise(100 * 100 * 100 + 8);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    // and runs of the extremes, whose sums are the largest
    std::vector<uint8_t> lows(noise.size(), 0x80), highs(noise.size(), 0x7F);
    size_t off_by_one = 0;
    for (DType dt : dtypes)
        for (Mode mode : {Mode::MIN, Mode::MAX, Mode::MEAN})
            for (size_t A : extents)
                for (size_t B : extents)
                    for (size_t C : extents) {
                        ASSERT_TRUE(dnn::arm_common::quantized_kernel_takes(dt, mode, B));
                        const std::vector<uint8_t>* data = &noise;
                        if (A == 3 && C == 17) data = B % 2 ? &lows : &highs;
                        const uint8_t* src = data->data() + (A * B * C) % 7;
                        dnn::arm_common::ReduceImpl neon(handle());
                        dnn::fallback::ReduceImpl portable(handle());
                        Reduced got = reduce(neon, mode, dt, src, A, B, C);
                        Reduced want = reduce(portable, mode, dt, src, A, B, C);
                        std::string what = dnn::ssprintf("%s mode %u A %zu B %zu C %zu", dt.name(),
                                                         unsigned(mode), A, B, C);
                        ASSERT_EQ(got.error, "") << what;
                        ASSERT_EQ(want.error, "") << what;
                        for (size_t a = 0; a < A; ++a)
                            for (size_t c = 0; c < C; ++c) {
                                size_t o = a * C + c;
                                int m = model(mode, dt, src + a * B * C + c, B, C);
                                int g = value(dt, got.out[o]), w = value(dt, want.out[o]);
                                ASSERT_EQ(g, m) << what << " output " << o;
                                if (mode == Mode::MEAN) {
                                    ASSERT_LE(std::abs(g - w), 1) << what << " output " << o;
                                    off_by_one += g != w;
                                } else {
                                    ASSERT_EQ(g, w) << what << " output " << o;
                                }
                            }
                        for (size_t i = A * C; i < got.out.size(); ++i)
                            ASSERT_EQ(got.out[i], kSentinel) << what;
                    }
    // the single-precision 1 / B moves a few halves across
    EXPECT_LT(off_by_one, 1000u);
}

TEST(NeonReduceQuantized, ExamplesOfTheRounding) {
    auto mean = [](DType dt, std::vector<uint8_t> x, size_t C) {
        dnn::arm_common::ReduceImpl opr(handle());
        Reduced r = reduce(opr, Mode::MEAN, dt, x.data(), 1, x.size() / C, C);
        EXPECT_EQ(r.error, "");
        return std::vector<uint8_t>(r.out.begin(), r.out.begin() + C);
    };
    DType s8 = dnn::dtype::QuantizedS8(1.f);
    // -1 and -2: -1.5 away from zero; 1 and 2: 2
    EXPECT_EQ(int8_t(mean(s8, {0xFF, 0xFE}, 1)[0]), -2);
    EXPECT_EQ(int8_t(mean(s8, {1, 2}, 1)[0]), 2);
    // in the column form, sixteen columns at once and one alone
    std::vector<uint8_t> cols(2 * 17);
    for (size_t c = 0; c < 17; ++c) cols[c] = 0xFF, cols[17 + c] = 0xFE;
    for (uint8_t v : mean(s8, cols, 17)) EXPECT_EQ(int8_t(v), -2);
    // zero point 100: 101 and 102 are 1 and 2 above it, their mean 1.5 is 2
    // above: 102; 98 and 97 are -2 and -3: -2.5 is -3 above: 97
    DType q = dnn::dtype::Quantized8Asymm(1.f, 100);
    EXPECT_EQ(mean(q, {101, 102}, 1)[0], 102);
    EXPECT_EQ(mean(q, {98, 97}, 1)[0], 97);
    std::vector<uint8_t> qcols(2 * 17);
    for (size_t c = 0; c < 17; ++c) qcols[c] = 98, qcols[17 + c] = 97;
    for (uint8_t v : mean(q, qcols, 17)) EXPECT_EQ(v, 97);
}

TEST(NeonReduceQuantized, LongAndEmptyAxesGoToThePortableReduce) {
    using dnn::arm_common::quantized_kernel_takes;
    DType s8 = dnn::dtype::QuantizedS8(1.f), q8a = dnn::dtype::Quantized8Asymm(1.f, 0);
    EXPECT_TRUE(quantized_kernel_takes(s8, Mode::MEAN, 16777215));
    EXPECT_FALSE(quantized_kernel_takes(s8, Mode::MEAN, 16777216));
    EXPECT_TRUE(quantized_kernel_takes(q8a, Mode::MEAN, 8421504));
    EXPECT_FALSE(quantized_kernel_takes(q8a, Mode::MEAN, 8421505));
    // minima and maxima have no sum to overflow
    EXPECT_TRUE(quantized_kernel_takes(s8, Mode::MAX, size_t(1) << 33));
    EXPECT_TRUE(quantized_kernel_takes(q8a, Mode::MIN, size_t(1) << 33));
    for (Mode m : {Mode::MIN, Mode::MAX, Mode::MEAN}) {
        EXPECT_FALSE(quantized_kernel_takes(s8, m, 0));
        EXPECT_FALSE(quantized_kernel_takes(q8a, m, 0));
    }
    for (Mode m : {Mode::SUM, Mode::SUM_SQR, Mode::PRODUCT})
        EXPECT_FALSE(quantized_kernel_takes(s8, m, 4));
    EXPECT_FALSE(quantized_kernel_takes(dnn::dtype::QuantizedS32(1.f), Mode::MAX, 4));
    EXPECT_FALSE(quantized_kernel_takes(dnn::dtype::Int8(), Mode::MAX, 4));
    // an empty axis does not get past the checks
    std::vector<uint8_t> none(4);
    dnn::arm_common::ReduceImpl empty(handle());
    EXPECT_NE(reduce(empty, Mode::MEAN, s8, none.data(), 2, 0, 3).error.find("is_contiguous"),
              std::string::npos);
    // the longest axes the kernels take, of the codes whose sums lie
    // furthest from 0, keep their means
    struct {
        DType dt;
        size_t B;
        uint8_t code, mean;
    } longest[] = {{s8, 16777215, 0x80, 0x80}, {s8, 16777215, 0x7F, 0x7F},
                   {q8a, 8421504, 255, 255}, {dnn::dtype::Quantized8Asymm(1.f, 255), 8421504, 0, 0}};
    for (auto& l : longest) {
        std::vector<uint8_t> x(l.B, l.code);
        dnn::arm_common::ReduceImpl neon(handle());
        Reduced r = reduce(neon, Mode::MEAN, l.dt, x.data(), 1, l.B, 1);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.out[0], l.mean) << l.dt.name() << " B " << l.B;
    }
    // 8421505 codes of 255: a 32-bit sum would wrap negative; the portable
    // reduce gives 255
    std::vector<uint8_t> high(8421505, 255);
    dnn::arm_common::ReduceImpl opr(handle());
    Reduced r = reduce(opr, Mode::MEAN, q8a, high.data(), 1, high.size(), 1);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.out[0], 255);
}

}  // namespace
