// Scalars of dtypes, array conversion and dtype promotion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/engine_checks.h"
#include "compnode/tensor_tables.h"
#include "engine/dtype_value.h"

namespace engine {
namespace {

namespace dt = dnn::dtype;
using dnn::DType;

// Checks three things: turning arrays of a dtype's storage into plain C++ values, storing integers
// in dtype-tagged scalars, and picking the common dtype of two operands. Array tests mostly go
// through convert, a thin wrapper over static_cast_dtype, and compare whole vectors; scalar tests
// compare raw storage bits, so rounding and wrapping are pinned exactly. Failing inputs are
// checked by the asserted expression or the error text, which makes that wording part of the
// tested contract. The fixture calls init_runtime before each test, and the tests share no other
// state.
class DTypeValue : public ::testing::Test {
protected:
    void SetUp() override { init_runtime(); }
};

// n counts elements of the result, not entries of src, because low-bit dtypes pack several
// elements into one storage entry: eight IntB1 values come from a single byte. S is only the type
// of the storage, so halves are passed as uint16_t bit patterns.
template <typename T, typename S>
std::vector<T> convert(DType dtype, const std::vector<S>& src, size_t n) {
    std::vector<T> out(n);
    static_cast_dtype(out.data(), dtype, src.data(), n);
    return out;
}

TEST_F(DTypeValue, LowBitUnpacking) {
    // The lowest bit is the first element; a set bit means 1 and a clear bit means -1.
    EXPECT_EQ((std::vector<int>{1, -1, -1, -1, -1, -1, -1, -1}),
              convert<int>(dt::IntB1(), std::vector<uint8_t>{0x01}, 8));
    // Each two-bit field v, lowest first, stands for 2v - 3: 0xe4 holds 0, 1, 2, 3, giving -3, -1,
    // 1, 3. The fifth element comes from the low two bits of the second byte.
    EXPECT_EQ((std::vector<int>{-3, -1, 1, 3, 3}),
              convert<int>(dt::IntB2(), std::vector<uint8_t>{0xe4, 0x03}, 5));
    // Both four-bit dtypes read the nibble as unsigned and map it to 2v - 15, low nibble first.
    // 0x81 gives 2*1 - 15 = -13, then 2*8 - 15 = 1.
    for (DType t : {DType(dt::UintB4()), DType(dt::IntB4())}) {
        SCOPED_TRACE(t.name());
        EXPECT_EQ((std::vector<int>{-15, 15, -13, 1}),
                  convert<int>(t, std::vector<uint8_t>{0xf0, 0x81}, 4));
    }
    EXPECT_EQ((std::vector<float>{1.f, -1.f}),
              convert<float>(dt::IntB1(), std::vector<uint8_t>{0x01}, 2));
}

TEST_F(DTypeValue, IntegerAndBoolSources) {
    // A negative source wraps modulo the range of size_t instead of being refused, unlike the
    // inexact float sources further down.
    EXPECT_EQ((std::vector<size_t>{static_cast<size_t>(-3), 5}),
              convert<size_t>(dt::Int8(), std::vector<int8_t>{-3, 5}, 2));
    EXPECT_EQ((std::vector<ptrdiff_t>{-40000, 7}),
              convert<ptrdiff_t>(dt::Int32(), std::vector<int32_t>{-40000, 7}, 2));
    EXPECT_EQ((std::vector<double>{255.0}), convert<double>(dt::Uint8(), std::vector<uint8_t>{255}, 1));
    // 16777217 is 2^24 + 1, which float cannot hold; the tie rounds to the even neighbour
    // 16777216.
    EXPECT_EQ((std::vector<float>{16777216.f}),
              convert<float>(dt::Int32(), std::vector<int32_t>{16777217}, 1));
    EXPECT_EQ((std::vector<int>{-32768}), convert<int>(dt::Int16(), std::vector<int16_t>{-32768}, 1));
    // A plain array is used because std::vector<bool> has no data() to write through.
    bool b[2] = {true, false};
    std::vector<int16_t> src16{0, -2};
    static_cast_dtype(b, dt::Int16(), src16.data(), 2);
    EXPECT_FALSE(b[0]);
    EXPECT_TRUE(b[1]);
    EXPECT_EQ((std::vector<float>{0.f, 1.f}), convert<float>(dt::Bool(), std::vector<uint8_t>{0, 1}, 2));
    EXPECT_EQ((std::vector<int>{0, 1}), convert<int>(dt::Bool(), std::vector<uint8_t>{0, 1}, 2));
    std::vector<uint8_t> one{1};
    // Bool converts to float and int, but the two size-like targets refuse it even for a valid
    // value of 1.
    EXPECT_ENGINE_ERROR(convert<size_t>(dt::Bool(), one, 1), "can not convert from dtype Bool");
    EXPECT_ENGINE_ERROR(convert<ptrdiff_t>(dt::Bool(), one, 1), "can not convert from dtype Bool");
}

TEST_F(DTypeValue, FloatSourcesToIntegers) {
    std::vector<float> f{-2.7f, 2.7f, -0.5f};
    // Conversion to int drops the fraction toward zero, so -2.7 gives -2 and not -3.
    EXPECT_EQ((std::vector<int>{-2, 2, 0}), convert<int>(dt::Float32(), f, 3));
    EXPECT_EQ((std::vector<size_t>{16777216}),
              convert<size_t>(dt::Float32(), std::vector<float>{16777216.f}, 1));
    EXPECT_EQ((std::vector<ptrdiff_t>{-16777216}),
              convert<ptrdiff_t>(dt::Float32(), std::vector<float>{-16777216.f}, 1));
    struct Bad {
        float v;
        const char* text;
    };
    // 16777218 is a whole number that float holds exactly, yet it is refused: it lies past 2^24,
    // where neighbouring integers can no longer be told apart in float. The texts are the values
    // as printed with six significant digits.
    const Bad bad[] = {{2.5f, "2.5"},
                       {16777218.f, "1.67772e+07"},
                       {std::numeric_limits<float>::infinity(), "inf"},
                       {std::nanf(""), "nan"}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        std::vector<float> v{c.v};
        std::string msg = std::string("can not convert float value ") + c.text +
                          " to int without precession loss";
        EXPECT_ENGINE_ERROR(convert<size_t>(dt::Float32(), v, 1), msg);
        EXPECT_ENGINE_ERROR(convert<ptrdiff_t>(dt::Float32(), v, 1), msg);
    }
    // int truncation of values it cannot hold is refused instead of undefined
    for (float v : {std::nanf(""), 3e9f, -std::numeric_limits<float>::infinity()}) {
        std::vector<float> src{v};
        // Only the presence of an error is checked, not its wording. 3e9 is finite but exceeds the
        // largest 32-bit int, 2147483647.
        EXPECT_NE("<no error>", test::error_of([&] { convert<int>(dt::Float32(), src, 1); }));
    }
}

TEST_F(DTypeValue, HalfWideningAgreesWithNumpy) {
    std::vector<uint16_t> halves;
    for (const auto& row : test::kHalfToFloat)
        halves.push_back(row.half);
    auto out = convert<float>(dt::Float16(), halves, halves.size());
    for (size_t i = 0; i < halves.size(); ++i) {
        uint32_t bits;
        // Bits are compared instead of floats, since == would accept 0 for -0 and would reject
        // every NaN.
        std::memcpy(&bits, &out[i], 4);
        // With the sign masked off, 0x7f800000 is infinity and anything above it is a NaN, so
        // infinities must still match bit for bit.
        uint32_t want = test::kHalfToFloat[i].float_bits;
        // NaN payloads need not match, NaN-ness must
        if ((want & 0x7fffffff) > 0x7f800000)
            EXPECT_GT(bits & 0x7fffffff, 0x7f800000u) << std::hex << halves[i];
        else
            EXPECT_EQ(want, bits) << std::hex << halves[i];
    }
    // A BFloat16 is the upper half of a float: 0xc020 widens to 0xc0200000, which is -2.5.
    EXPECT_EQ((std::vector<float>{1.f, -2.5f}),
              convert<float>(dt::BFloat16(), std::vector<uint16_t>{0x3f80, 0xc020}, 2));
    EXPECT_EQ((std::vector<int>{-65504}),
              convert<int>(dt::Float16(), std::vector<uint16_t>{0xfbff}, 1));
}

TEST_F(DTypeValue, QuantizedSources) {
    // The zero point is subtracted before scaling: (130 - 128) * 0.5 = 1 and (0 - 128) * 0.5 =
    // -64.
    EXPECT_EQ((std::vector<float>{1.f, -64.f}),
              convert<float>(dt::Quantized8Asymm(0.5f, 128), std::vector<uint8_t>{130, 0}, 2));
    EXPECT_EQ((std::vector<float>{-1.f}),
              convert<float>(dt::QuantizedS8(0.25f), std::vector<int8_t>{-4}, 1));
    EXPECT_EQ((std::vector<float>{3.5f}),
              convert<float>(dt::QuantizedS32(0.5f), std::vector<int32_t>{7}, 1));
    // computed in single precision, then widened
    EXPECT_EQ((std::vector<double>{static_cast<double>(0.1f * 3.f)}),
              convert<double>(dt::QuantizedS8(0.1f), std::vector<int8_t>{3}, 1));
    // Scaling comes before truncation: 3 * 0.5 = 1.5, which becomes 1.
    EXPECT_EQ((std::vector<int>{1}),
              convert<int>(dt::QuantizedS8(0.5f), std::vector<int8_t>{3}, 1));
}

TEST_F(DTypeValue, UnconvertibleSources) {
    std::vector<uint8_t> src(8);
    // The four-bit quantized dtypes are refused although IntB4 and UintB4 unpack. DType() covers
    // the invalid dtype, whose name must still be printable in the message.
    const DType types[] = {dt::Byte(), dt::Uint16(), dt::Quantized4Asymm(1.f, 1),
                           dt::QuantizedS4(1.f), dt::QuantizedS16(1.f), DType()};
    for (DType t : types) {
        SCOPED_TRACE(t.name());
        EXPECT_ENGINE_ERROR(convert<float>(t, src, 1),
                            std::string("can not convert from dtype ") + t.name());
    }
}

TEST_F(DTypeValue, ScalarAssignInt) {
    struct Case {
        DType dtype;
        int64_t v;
        // The scalar's first eight storage bytes read as one integer, low byte first. Bytes beyond
        // the dtype's size must be zero: Int8 -1 is 0xff, not sign-extended.
        uint64_t raw;
    };
    // Integers that are too wide keep their low bits: 300 - 256 = 44 and 70000 - 65536 = 4464.
    // Quantized dtypes store the integer itself, ignoring scale and zero point, so 257 becomes 1
    // whatever the parameters. For Float16, 2049 lies midway between 2048 and 2050 and goes to
    // 2050 (0x6801); 65519 still rounds down to the largest finite value, 65504, while 65520
    // becomes infinity. BFloat16 steps by 2 at this size, so 259 lies between 258 and 260 and
    // takes the even pattern, 0x4382.
    const Case cases[] = {
            {dt::Uint8(), 300, 44},
            {dt::Int8(), -1, 0xff},
            {dt::QuantizedS8(0.5f), 300, 44},
            {dt::Quantized8Asymm(0.5f, 3), 257, 1},
            {dt::Int16(), 70000, 4464},
            {dt::Int32(), -5, 0xfffffffb},
            {dt::QuantizedS32(2.f), 123456, 123456},
            {dt::Float32(), 3, 0x40400000},
            {dt::Float32(), 16777217, 0x4b800000},
            // ties go away from zero (numpy's half-even gives 2048 for 2049)
            {dt::Float16(), 2049, 0x6801},
            {dt::Float16(), -2049, 0xe801},
            {dt::Float16(), 2051, 0x6802},
            {dt::Float16(), 65519, 0x7bff},
            {dt::Float16(), 65520, 0x7c00},
            {dt::BFloat16(), 3, 0x4040},
            {dt::BFloat16(), 257, 0x4380},  // tie to even
            {dt::BFloat16(), 259, 0x4382},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dtype.name()) + " " + std::to_string(c.v));
        uint8_t zero[8] = {};
        DTypeScalar s(c.dtype, zero);
        s.assign_int(c.v);
        EXPECT_EQ(c.dtype, s.dtype());
        // Reading all eight bytes also catches stray bits written above a narrow element.
        EXPECT_EQ(c.raw, s.get_raw<uint64_t>());
    }
    uint8_t zero[8] = {};
    EXPECT_ENGINE_ERROR(DTypeScalar(dt::IntB1(), zero).assign_int(1),
                        "can not assign to dtype IntB1");
    EXPECT_ENGINE_ERROR(DTypeScalar().assign_int(1), "can not assign to dtype invalid");
}

TEST_F(DTypeValue, ScalarSetRaw) {
    float f = 1.5f;
    DTypeScalar s(dt::Float32(), &f);
    EXPECT_EQ(1.5f, s.get_raw<float>());
    EXPECT_EQ(s, DTypeScalar(dt::Float32(), &f));
    // These are the bits of 1.5f, so the storage is identical and only the dtype makes the scalars
    // unequal.
    int32_t i = 0x3fc00000;
    EXPECT_NE(s, DTypeScalar(dt::Int32(), &i));
    uint8_t byte = 0xab;
    // One IntB4 element needs four bits, but the whole byte is stored, upper nibble included.
    EXPECT_EQ(0xabu, DTypeScalar(dt::IntB4(), &byte).get_raw<uint64_t>());
    EXPECT_ASSERTION(DTypeScalar().set_raw(DType(), &f),
                     "dtype.valid() && dtype.size(1) <= sizeof(m_storage)");
}

TEST_F(DTypeValue, Promotion) {
    struct Case {
        DType a, b, want;
    };
    // Several pairs appear in both orders because the result must not depend on the argument
    // order. Equal half formats stay as they are, while the two different ones meet in Float32.
    // Bool with Uint8 also gives Float32, not the integer type. A quantized operand wins over a
    // plain one and keeps its parameters. Scales 0.1 and 0.1000001 differ by about 1e-7, inside
    // the 1e-6 tolerance, so they count as equal.
    const Case cases[] = {
            {dt::Float16(), dt::Float16(), dt::Float16()},
            {dt::Float16(), dt::Int8(), dt::Float32()},
            {dt::Int32(), dt::Float16(), dt::Float32()},
            {dt::Float16(), dt::Float32(), dt::Float32()},
            {dt::Float32(), dt::Float16(), dt::Float32()},
            {dt::BFloat16(), dt::Float16(), dt::Float32()},
            {dt::Float16(), dt::BFloat16(), dt::Float32()},
            {dt::BFloat16(), dt::BFloat16(), dt::BFloat16()},
            {dt::Uint8(), dt::Bool(), dt::Float32()},
            {dt::Float32(), dt::QuantizedS8(0.1f), dt::QuantizedS8(0.1f)},
            {dt::Int8(), dt::Int32(), dt::Int32()},
            {dt::Int32(), dt::Int8(), dt::Int32()},
            {dt::Int16(), dt::Int8(), dt::Int16()},
            {dt::Uint8(), dt::Uint16(), dt::Uint16()},
            {dt::Bool(), dt::Uint8(), dt::Float32()},
            {dt::BFloat16(), dt::Float32(), dt::Float32()},
            {dt::Float32(), dt::BFloat16(), dt::Float32()},
            {dt::QuantizedS8(0.1f), dt::Float32(), dt::QuantizedS8(0.1f)},
            {dt::Int32(), dt::QuantizedS32(0.5f), dt::QuantizedS32(0.5f)},
            {dt::QuantizedS8(0.1f), dt::QuantizedS8(0.1000001f), dt::QuantizedS8(0.1f)},
            {dt::Quantized8Asymm(0.5f, 3), dt::Quantized8Asymm(0.5f, 3),
             dt::Quantized8Asymm(0.5f, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a.name()) + " " + c.b.name());
        EXPECT_EQ(c.want, dtype_promotion(c.a, c.b));
    }
}

TEST_F(DTypeValue, PromotionFailures) {
    EXPECT_ENGINE_ERROR(dtype_promotion(dt::Uint8(), dt::Int8()),
                        "dtype promotion rule between different signedness is undefined: Uint8 "
                        "Int8");
    // DType is spelled out so that all pairs have one type, which the braced list needs for
    // deduction. Either side being invalid is enough to fail, and the message names both in
    // argument order.
    for (auto pair : {std::make_pair(DType(), DType(dt::Float32())),
                      std::make_pair(DType(dt::Int8()), DType()), std::make_pair(DType(), DType())}) {
        std::string names = std::string(pair.first.name()) + " " + pair.second.name();
        EXPECT_ASSERTION(dtype_promotion(pair.first, pair.second), "t0.valid() && t1.valid()",
                         "dtype promotion involves an invalid dtype: " + names);
    }
    EXPECT_ASSERTION(dtype_promotion(dt::Byte(), dt::Int8()),
                     "t0 != dtype::Byte() && t1 != dtype::Byte()");
    // Low-bit integers have no rule of their own; the failure comes from asking for the element
    // size, and it names the first operand.
    EXPECT_ENGINE_ERROR(dtype_promotion(dt::IntB1(), dt::IntB2()),
                        "attempt to get size of lowbit dtype IntB1");
    EXPECT_ASSERTION(dtype_promotion(dt::QuantizedS8(0.1f), dt::QuantizedS8(0.2f)),
                     "fabs(param0.scale - param1.scale) < 1e-6",
                     "trying to promote two QuantizedS8 with different scale, this usually does "
                     "not make sense: 0.100000 vs 0.200000");
    EXPECT_ASSERTION(dtype_promotion(dt::QuantizedS32(1.f), dt::QuantizedS32(2.f)),
                     "fabs(param0.scale - param1.scale) < 1e-6",
                     "trying to promote two QuantizedS32 with different scale, this usually "
                     "does not make sense: 1.000000 vs 2.000000");
    // The scales agree here, so the zero points alone, 128 against 127, cause the refusal.
    EXPECT_ASSERTION(
            dtype_promotion(dt::Quantized8Asymm(0.5f, 128), dt::Quantized8Asymm(0.5f, 127)),
            "param0.zero_point == param1.zero_point && fabs(param0.scale - param1.scale) < 1e-6",
            "trying to promote two Quantized8Asymm with different scale or zero_point, this "
            "usually does not make sense: (0.500000, 128) vs (0.500000, 127)");
    // Equal scales do not help when the quantized kinds differ.
    EXPECT_ASSERTION(dtype_promotion(dt::QuantizedS8(0.1f), dt::QuantizedS32(0.1f)),
                     "t0.enumv() == t1.enumv()",
                     "promoting unexpected quantized DType: QuantizedS8 and QuantizedS32");
    // The scales differ too, but the unsupported kind is reported, so the kind is decided before
    // parameters are compared.
    EXPECT_ASSERTION(dtype_promotion(dt::Quantized4Asymm(0.1f, 1), dt::Quantized4Asymm(0.2f, 1)),
                     "t0.enumv() == DTypeEnum::QuantizedS32",
                     "promoting unsupported quantized DType: Quantized4Asymm");
}

}  // namespace
}  // namespace engine
