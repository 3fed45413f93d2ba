// NEON reduce against the portable reduce, which follows the same lane
// order: a grid of A x B x C views over every mode, with NaN, infinities and
// signed zeros mixed in, outputs pre-filled with a sentinel; the calls the
// NEON level leaves to the portable one; and the registered creators.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arm_common/pooling.h"
#include "arm_common/reduce.h"
#include "arm_common/rotate.h"
#include "dnn/handle.h"
#include "engine/operator_registration.h"
#include "fallback/reduce.h"
#include "support/cpu_op_env.h"

namespace {

using fallback_test::error_of;
constexpr auto handle = &fallback_test::handle_at<0>;
using dnn::DType;
using dnn::TensorLayout;
using Mode = dnn::param::Reduce::Mode;
using DataType = dnn::param::Reduce::DataType;

constexpr uint32_t kSentinel = 0xA5A5A5A5u;
constexpr size_t kMargin = 4;

// Runs opr on src (shape A x B x C, axis 1); returns dst with its margin.
std::vector<uint32_t> run(dnn::Reduce& opr, const std::vector<uint8_t>& src, DType sdt,
                          DType ddt, size_t A, size_t B, size_t C) {
    TensorLayout sl({A, B, C}, sdt), dl({A, 1, C}, ddt);
    std::vector<uint32_t> dst(A * C + kMargin, kSentinel);
    size_t ws = opr.get_workspace_in_bytes(sl, dl);
    std::vector<uint8_t> workspace(ws + 1);
    std::string err = error_of([&] {
        opr.exec({const_cast<uint8_t*>(src.data()), sl}, {dst.data(), dl}, {workspace.data(), ws});
    });
    EXPECT_EQ(err, "");
    return dst;
}

// Bit for bit, except that any NaN equals any NaN (the two lanes make
// different default NaNs).
bool same(uint32_t a, uint32_t b) {
    auto is_nan = [](uint32_t u) { return (u & 0x7F800000u) == 0x7F800000u && (u & 0x7FFFFFu); };
    return a == b || (is_nan(a) && is_nan(b));
}

std::vector<uint8_t> f32_source(size_t n, uint32_t seed, bool specials) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> mag(0.5f, 1.5f);
    std::vector<float> v(n);
    for (auto& x : v) x = (rng() & 1 ? 1.f : -1.f) * mag(rng);
    if (specials && n > 0) {
        const float special[] = {std::numeric_limits<float>::quiet_NaN(), INFINITY, -INFINITY,
                                 0.f, -0.f};
        for (int k = 0; k < 3; ++k) v[rng() % n] = special[rng() % 5];
    }
    std::vector<uint8_t> b(n * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

TEST(NeonReduce, MatchesPortableOverShapeGrid) {
    const size_t As[] = {1, 3};
    const size_t Bs[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 33};
    const size_t Cs[] = {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 20, 33, 36};
    DType f32 = dnn::dtype::Float32();
    uint32_t seed = 1;
    for (size_t A : As)
        for (size_t B : Bs)
            for (size_t C : Cs)
                for (bool specials : {false, true}) {
                    auto src = f32_source(A * B * C, seed++, specials);
                    for (uint32_t m = 0; m <= 5; ++m) {
                        dnn::arm_common::ReduceImpl neon(handle());
                        dnn::fallback::ReduceImpl portable(handle());
                        for (dnn::Reduce* o : {static_cast<dnn::Reduce*>(&neon),
                                               static_cast<dnn::Reduce*>(&portable)}) {
                            o->param().mode = static_cast<Mode>(m);
                            o->param().axis = 1;
                        }
                        auto got = run(neon, src, f32, f32, A, B, C);
                        auto want = run(portable, src, f32, f32, A, B, C);
                        for (size_t i = 0; i < got.size(); ++i)
                            ASSERT_TRUE(same(got[i], want[i]))
                                    << "mode " << m << " A " << A << " B " << B << " C " << C
                                    << " specials " << specials << " output " << i << ": "
                                    << std::hex << got[i] << " vs " << want[i];
                    }
                }
}

TEST(NeonReduce, ExamplesOfTheKernels) {
    DType f32 = dnn::dtype::Float32();
    auto reduce = [&](Mode m, std::vector<float> x, size_t A, size_t B, size_t C) {
        std::vector<uint8_t> src(x.size() * 4);
        std::memcpy(src.data(), x.data(), src.size());
        dnn::arm_common::ReduceImpl opr(handle());
        opr.param().mode = m;
        opr.param().axis = 1;
        auto out = run(opr, src, f32, f32, A, B, C);
        std::vector<float> v(A * C);
        std::memcpy(v.data(), out.data(), v.size() * 4);
        return v;
    };
    EXPECT_EQ(reduce(Mode::SUM, {1, 2, 3, 4, 5, 6}, 1, 6, 1)[0], 21.f);
    // a (2, 5) tensor: the last axis gives 2 outputs, axis 0 gives 5 (one
    // group of 4 columns and one column alone)
    std::vector<float> t = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto rows = reduce(Mode::SUM, t, 2, 5, 1);
    EXPECT_EQ(rows, (std::vector<float>{15, 40}));
    auto cols = reduce(Mode::SUM, t, 1, 2, 5);
    EXPECT_EQ(cols, (std::vector<float>{7, 9, 11, 13, 15}));
    float nan = std::numeric_limits<float>::quiet_NaN();
    // a NaN in a whole block of a row is the maximum
    EXPECT_TRUE(std::isnan(reduce(Mode::MAX, {1, nan, 2, 3, 4}, 1, 5, 1)[0]));
    // over columns a NaN in a grouped column propagates, in the column
    // reduced alone the number is kept
    auto m = reduce(Mode::MAX, {nan, 0, 0, 0, nan, 1, 1, 1, 1, 2}, 1, 2, 5);
    EXPECT_TRUE(std::isnan(m[0]));
    EXPECT_EQ(m[4], 2.f);
    // MEAN of three multiplies by the single-precision third
    float third = static_cast<float>(1.0 / 3.0);
    // (1 + 2) + 2 = 5: 5 times the third is not 5 / 3 in single precision
    EXPECT_EQ(reduce(Mode::MEAN, {1, 2, 2}, 1, 3, 1)[0], 5.f * third);
    EXPECT_NE(5.f * third, 5.f / 3.f);
}

TEST(NeonReduce, LeavesOtherCallsToThePortableReduce) {
    struct {
        const char* what;
        DType src, dst;
        Mode mode;
        DataType data_type;
    } cases[] = {
            {"half", dnn::dtype::Float16(), dnn::dtype::Float16(), Mode::SUM, DataType::DEFAULT},
            {"int32", dnn::dtype::Int32(), dnn::dtype::Int32(), Mode::PRODUCT, DataType::DEFAULT},
            {"float output data type", dnn::dtype::Float32(), dnn::dtype::Float32(), Mode::SUM,
             DataType::FLOAT_O32xC32},
            // the quantized kernels take 8-bit minima, maxima and means only
            {"quantized sum", dnn::dtype::QuantizedS8(0.5f), dnn::dtype::QuantizedS8(0.5f),
             Mode::SUM, DataType::DEFAULT},
            {"32-bit quantized max", dnn::dtype::QuantizedS32(0.5f),
             dnn::dtype::QuantizedS32(0.5f), Mode::MAX, DataType::DEFAULT},
    };
    std::mt19937 rng(5);
    std::vector<uint8_t> src(4 * 9 * 6 * 4);
    for (auto& b : src) b = static_cast<uint8_t>(rng() % 64);  // small finite values
    for (auto& c : cases) {
        dnn::arm_common::ReduceImpl neon(handle());
        dnn::fallback::ReduceImpl portable(handle());
        for (dnn::Reduce* o : {static_cast<dnn::Reduce*>(&neon),
                               static_cast<dnn::Reduce*>(&portable)}) {
            o->param().mode = c.mode;
            o->param().axis = 1;
            o->param().data_type = c.data_type;
        }
        EXPECT_EQ(run(neon, src, c.src, c.dst, 4, 9, 6), run(portable, src, c.src, c.dst, 4, 9, 6))
                << c.what;
    }
    // a failed check is the check's message
    dnn::arm_common::ReduceImpl opr(handle());
    opr.param().axis = 2;
    TensorLayout l({2, 3}, dnn::dtype::Float32());
    EXPECT_NE(error_of([&] { opr.exec({src.data(), l}, {src.data(), l}, {}); })
                      .find("axis < src.ndim"),
              std::string::npos);
}

TEST(NeonRegistration, ReducePoolingRotateAndArgmax) {
    engine::register_dnn_operators();
    auto h = dnn::inplace_cpu_handle(0);
    auto reduce = h->create_operator<dnn::Reduce>();
    EXPECT_NE(dynamic_cast<dnn::arm_common::ReduceImpl*>(reduce.get()), nullptr);
    EXPECT_FALSE(reduce->is_thread_safe());
    auto pooling = h->create_operator<dnn::Pooling>();
    EXPECT_NE(dynamic_cast<dnn::arm_common::PoolingImpl*>(pooling.get()), nullptr);
    auto rotate = h->create_operator<dnn::Rotate>();
    EXPECT_NE(dynamic_cast<dnn::arm_common::RotateImpl*>(rotate.get()), nullptr);
    auto argmax = h->create_operator<dnn::Argmax>();
    EXPECT_NE(dynamic_cast<dnn::fallback::AxisArgReduceImpl*>(argmax.get()), nullptr);
    EXPECT_EQ(argmax->get_workspace_in_bytes({}, {}), 0u);
    // the argmin kind has no operator in this system
    EXPECT_NE(error_of([&] { h->create_operator(dnn::OprKind::Argmin); }).find("not built"),
              std::string::npos);
}

}  // namespace
