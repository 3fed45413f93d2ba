/*
 * Pins down how the library's element type descriptors behave: their traits and byte sizes, lookup
 * from an enum value, sharing of parameterized records, parameter access, approximate equality and
 * scale products. One table of expected rows feeds both the trait test and the enum test. Expected
 * failures are raised inside lambdas, turned into text by error_of and then compared whole or, for
 * assertions, piece by piece through expect_assertion. The last test races threads for new records
 * and depends on scales that no other test here requests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "dnn/dtype.h"
#include "dnn/errors.h"
#include "support/basic_error_text.h"

namespace {

using namespace dnn;

using basic_test::error_of;
using basic_test::expect_assertion;

// One expected descriptor. The enum value is held as a raw integer so that the number itself is
// pinned, not just the enumerator. size_log is the base-2 logarithm of the element's byte size,
// and low_bit is the bit width of a packed element, or 0 for kinds with whole bytes.
struct TraitRow {
    DType dtype;
    const char* name;
    uint32_t enumv;
    uint16_t size_log;
    uint16_t low_bit;
    DTypeCategory category;
    DTypeSignedness signedness;
    bool has_param;
};

using C = DTypeCategory;
using S = DTypeSignedness;

// Rows are built on each call, so descriptors are requested while a test runs and not during
// static initialization. Kinds with a parameter are numbered from 100000 and need some scale to
// exist at all; the 0.5 and 3 used here don't affect the columns checked.
std::vector<TraitRow> trait_rows() {
    return {
            {dtype::Float32(), "Float32", 0, 2, 0, C::FLOAT, S::SIGNED, false},
            {dtype::Uint8(), "Uint8", 1, 0, 0, C::INT, S::UNSIGNED, false},
            {dtype::Int8(), "Int8", 2, 0, 0, C::INT, S::SIGNED, false},
            {dtype::Int16(), "Int16", 3, 1, 0, C::INT, S::SIGNED, false},
            {dtype::Int32(), "Int32", 4, 2, 0, C::INT, S::SIGNED, false},
            {dtype::IntB1(), "IntB1", 5, 0, 1, C::LOWBIT, S::OTHER, false},
            {dtype::IntB2(), "IntB2", 6, 0, 2, C::LOWBIT, S::OTHER, false},
            {dtype::IntB4(), "IntB4", 7, 0, 4, C::LOWBIT, S::OTHER, false},
            {dtype::Byte(), "Byte", 8, 0, 0, C::OTHER, S::OTHER, false},
            {dtype::Float16(), "Float16", 9, 1, 0, C::FLOAT, S::SIGNED, false},
            {dtype::UintB4(), "UintB4", 10, 0, 4, C::LOWBIT, S::OTHER, false},
            {dtype::BFloat16(), "BFloat16", 11, 1, 0, C::FLOAT, S::SIGNED, false},
            {dtype::Bool(), "Bool", 12, 0, 0, C::BOOL, S::UNSIGNED, false},
            {dtype::Uint16(), "Uint16", 13, 1, 0, C::INT, S::UNSIGNED, false},
            {dtype::Quantized8Asymm(0.5f, 3), "Quantized8Asymm", 100000, 0, 0, C::QUANTIZED,
             S::SIGNED, true},
            {dtype::QuantizedS32(0.5f), "QuantizedS32", 100001, 2, 0, C::QUANTIZED, S::SIGNED,
             true},
            {dtype::QuantizedS8(0.5f), "QuantizedS8", 100002, 0, 0, C::QUANTIZED, S::SIGNED,
             true},
            {dtype::Quantized4Asymm(0.5f, 3), "Quantized4Asymm", 100003, 0, 4, C::QUANTIZED,
             S::SIGNED, true},
            {dtype::QuantizedS4(0.5f), "QuantizedS4", 100004, 0, 4, C::QUANTIZED, S::SIGNED,
             true},
            {dtype::QuantizedS16(0.5f), "QuantizedS16", 100005, 1, 0, C::QUANTIZED, S::SIGNED,
             true},
    };
}

TEST(DType, TraitTable) {
    for (const TraitRow& row : trait_rows()) {
        SCOPED_TRACE(row.name);
        const DType& dt = row.dtype;
        // Stops the whole test for an invalid descriptor, because the checks below read through
        // trait().
        ASSERT_TRUE(dt.valid());
        EXPECT_STREQ(dt.name(), row.name);
        EXPECT_EQ(static_cast<uint32_t>(dt.enumv()), row.enumv);
        EXPECT_EQ(dt.trait()->size_log, row.size_log);
        EXPECT_EQ(dt.low_bit(), row.low_bit);
        EXPECT_EQ(dt.is_low_bit(), row.low_bit != 0);
        EXPECT_EQ(dt.category(), row.category);
        EXPECT_EQ(dt.signedness(), row.signedness);
        EXPECT_EQ(dt.has_param(), row.has_param);
        // A packed element has no byte size of its own, so size() without a count must raise. For
        // the others the shift gives the size: Float32 has size_log 2, hence 4 bytes for one
        // element and 20 for five.
        if (row.low_bit) {
            EXPECT_EQ(error_of([&] { dt.size(); }),
                      std::string("attempt to get size of lowbit dtype ") + row.name);
        } else {
            EXPECT_EQ(dt.size(), size_t(1) << row.size_log);
            EXPECT_EQ(dt.size(5), size_t(5) << row.size_log);
        }
    }
}

TEST(DType, SizeOfElements) {
    struct Case {
        DType dtype;
        size_t n, bytes;
    };
    // Packed counts round up to whole bytes: three IntB4 elements are 12 bits and take 2 bytes,
    // nine IntB1 elements also take 2. In the SIZE_MAX rows the expected value is the rounded-up
    // quotient, written as SIZE_MAX / 2 + 1 because SIZE_MAX is odd. Multiplying by 4 first would
    // wrap, and so would adding 7 to the IntB1 bit count before dividing.
    const Case cases[] = {
            {dtype::IntB4(), 3, 2},   {dtype::IntB4(), 0, 0},    {dtype::IntB1(), 9, 2},
            {dtype::IntB1(), 8, 1},   {dtype::IntB2(), 5, 2},    {dtype::UintB4(), 1, 1},
            {dtype::QuantizedS4(1.f), 7, 4}, {dtype::Float32(), 3, 12},
            {dtype::Int16(), 0, 0},   {dtype::QuantizedS32(1.f), 2, 8},
            // no overflow of n * bits for the largest counts
            {dtype::IntB4(), SIZE_MAX, SIZE_MAX / 2 + 1},
            {dtype::IntB1(), SIZE_MAX, SIZE_MAX / 8 + 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.dtype.size(c.n), c.bytes) << c.dtype.name() << " x " << c.n;
    }
}

// The category doesn't tell whether elements are packed: this kind reports QUANTIZED, not LOWBIT,
// yet has 4-bit elements and no single-element size. Code that needs to know must ask
// is_low_bit().
TEST(DType, Quantized4AsymmIsLowBitButQuantized) {
    DType dt = dtype::Quantized4Asymm(0.25f, 8);
    EXPECT_TRUE(dt.is_low_bit());
    EXPECT_EQ(dt.low_bit(), 4u);
    EXPECT_EQ(dt.category(), DTypeCategory::QUANTIZED);
    EXPECT_EQ(error_of([&] { dt.size(); }),
              "attempt to get size of lowbit dtype Quantized4Asymm");
}

// A default-constructed descriptor can still be named and compared; asking for its size raises,
// with or without a count.
TEST(DType, InvalidDType) {
    DType none;
    EXPECT_FALSE(none.valid());
    EXPECT_STREQ(none.name(), "invalid");
    EXPECT_EQ(none, DType());
    EXPECT_NE(none, dtype::Float32());
    expect_assertion(error_of([&] { none.size(); }), "valid()", "size of an invalid dtype");
    expect_assertion(error_of([&] { none.size(4); }), "valid()", "size of an invalid dtype");
}

TEST(DType, FromEnum) {
    for (const TraitRow& row : trait_rows()) {
        // Parameterized kinds can't be rebuilt from the enum value alone, since the scale would be
        // unknown; the last loop checks that they are refused.
        if (row.has_param) continue;
        EXPECT_EQ(DType::from_enum(static_cast<DTypeEnum>(row.enumv)), row.dtype) << row.name;
    }
    EXPECT_EQ(DType::from_enum(DTypeEnum::BFloat16), dtype::BFloat16());
    // These values sit around the valid ranges: 14 follows the last plain kind, 99999 and 100006
    // enclose the parameterized block. A kind added at either end needs these numbers changed.
    for (uint32_t v : {14u, 20u, 99999u, 100006u, 0xffffffffu}) {
        EXPECT_EQ(error_of([&] { DType::from_enum(static_cast<DTypeEnum>(v)); }),
                  "bad DTypeEnum value")
                << v;
    }
    // Known kinds that need a parameter get their own message, distinct from the one for unknown
    // values.
    for (uint32_t v = 100000; v <= 100005; ++v) {
        EXPECT_EQ(error_of([&] { DType::from_enum(static_cast<DTypeEnum>(v)); }),
                  "cannot construct parameterized DType via DType::from_enum")
                << v;
    }
}

TEST(DType, PlainDTypesAreOneRecord) {
    // Compares addresses, not contents: separate requests must lead to the same trait record.
    EXPECT_EQ(dtype::Float32().trait(), dtype::Float32().trait());
    EXPECT_NE(DType(dtype::Int8()), DType(dtype::Uint8()));
}

TEST(DType, QuantizedRecordsAreCachedPerParameter) {
    // Floats in [0.5, 1) are 2^-24 apart, so this is the closest different scale. Exact equality
    // must tell the two apart while dtype_almost_equal accepts them.
    const float next = std::nextafter(0.5f, 1.f);  // 0.5 + 2^-24
    EXPECT_EQ(next, 0.5f + std::ldexp(1.f, -24));
    EXPECT_EQ(DType(dtype::QuantizedS8(0.5f)), DType(dtype::QuantizedS8(0.5f)));
    EXPECT_NE(DType(dtype::QuantizedS8(0.5f)), DType(dtype::QuantizedS8(next)));
    EXPECT_TRUE(dtype_almost_equal(dtype::QuantizedS8(0.5f), dtype::QuantizedS8(next)));
    // same scale, another kind
    EXPECT_NE(DType(dtype::QuantizedS8(0.5f)), DType(dtype::QuantizedS4(0.5f)));
    // The zero point is part of the key, so equal scales with zero points 3 and 4 give two
    // records.
    EXPECT_NE(DType(dtype::Quantized8Asymm(0.1f, 3)), DType(dtype::Quantized8Asymm(0.1f, 4)));
    EXPECT_EQ(DType(dtype::Quantized8Asymm(0.1f, 3)), DType(dtype::Quantized8Asymm(0.1f, 3)));
    // float equality of the key: both zeros are one record
    EXPECT_EQ(DType(dtype::QuantizedS32(0.f)), DType(dtype::QuantizedS32(-0.f)));
    // a NaN scale is one record too, instead of a new one on every request
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN compares unequal to itself, so a lookup by plain float equality would miss the earlier
    // record each time. The negated NaN must find it as well.
    EXPECT_EQ(DType(dtype::QuantizedS16(nan)), DType(dtype::QuantizedS16(-nan)));
}

TEST(DType, ParamAccess) {
    dtype::Quantized8Asymm q(0.1f, 3);
    EXPECT_EQ(q.param().scale, 0.1f);
    EXPECT_EQ(q.param().zero_point, 3u);
    EXPECT_EQ(q.param<dtype::Quantized8Asymm>().zero_point, 3u);
    EXPECT_EQ(dtype::QuantizedS8(0.75f).param().scale, 0.75f);
    // A symmetric kind takes no zero point and reports 0.
    EXPECT_EQ(dtype::QuantizedS8(0.75f).param().zero_point, 0u);

    DType generic = q;
    EXPECT_EQ(generic.param<dtype::Quantized8Asymm>().scale, 0.1f);
    EXPECT_EQ(generic.param<dtype::Quantized8Asymm>().zero_point, 3u);
    // Through the generic type the requested kind is checked against the stored one. Having a
    // scale and a zero point in common is not enough to read one asymmetric kind as another.
    EXPECT_EQ(error_of([&] { generic.param<dtype::Quantized4Asymm>(); }),
              "attempt to access dtype Quantized8Asymm as Quantized4Asymm");
    EXPECT_EQ(error_of([] { DType(dtype::Float32()).param<dtype::QuantizedS8>(); }),
              "attempt to access dtype Float32 as QuantizedS8");
    EXPECT_EQ(error_of([] { DType().param<dtype::QuantizedS32>(); }),
              "attempt to access dtype invalid as QuantizedS32");
}

// The scale and zero point never show up in the name, so names can't be used to tell two
// parameterizations apart.
TEST(DType, ParameterizedNameIsTheBaseName) {
    EXPECT_STREQ(dtype::QuantizedS8(0.125f).name(), "QuantizedS8");
    EXPECT_STREQ(dtype::QuantizedS8(3e7f).name(), "QuantizedS8");
    EXPECT_STREQ(dtype::Quantized8Asymm(1.f, 255).name(), "Quantized8Asymm");
}

TEST(DType, RaiseAccessError) {
    // The wanted type is passed as text, and the message has the same form as the one from a
    // mismatched param<>() call.
    EXPECT_EQ(error_of([] { DType::raise_access_error(dtype::Int16(), "Float32"); }),
              "attempt to access dtype Int16 as Float32");
    EXPECT_EQ(error_of([] { DType::raise_access_error(DType(), "Int8"); }),
              "attempt to access dtype invalid as Int8");
}

TEST(DType, AlmostEqual) {
    const float one_ulp = std::nextafter(1.f, 2.f);
    // One step above 1.0 is 2^-23, so 2^-20 is eight steps. The pair brackets the tolerance: one
    // step must pass and eight must fail.
    const float eight_ulps = 1.f + std::ldexp(1.f, -20);
    struct Case {
        DType lhs, rhs;
        bool expected;
        const char* what;
    };
    // Near zero a relative test can't work, as any nonzero scale is infinitely far from 0 in
    // relative terms. 1e-39 is below FLT_MIN and counts as equal to 0, while FLT_MIN itself
    // already doesn't. Zero points must match exactly, whatever the scales.
    const Case cases[] = {
            {dtype::Float32(), dtype::Float32(), true, "plain, same kind"},
            {dtype::Float32(), dtype::Float16(), false, "plain, other kind"},
            {dtype::QuantizedS8(1.f), dtype::QuantizedS32(1.f), false, "other quantized kind"},
            {dtype::QuantizedS16(0.3f), dtype::QuantizedS16(0.3f), true, "equal scales"},
            {dtype::QuantizedS8(1.f), dtype::QuantizedS8(one_ulp), true, "relative, 1 ulp"},
            {dtype::QuantizedS8(1.f), dtype::QuantizedS8(eight_ulps), false, "relative, 8 ulps"},
            {dtype::QuantizedS32(0.f), dtype::QuantizedS32(1e-39f), true, "below FLT_MIN"},
            {dtype::QuantizedS32(0.f), dtype::QuantizedS32(FLT_MIN), false, "FLT_MIN apart"},
            {dtype::QuantizedS4(1.f), dtype::QuantizedS4(-1.f), false, "opposite signs"},
            {dtype::Quantized8Asymm(0.1f, 3), dtype::Quantized8Asymm(0.1f, 4), false,
             "zero points differ"},
            {dtype::Quantized4Asymm(1.f, 3), dtype::Quantized4Asymm(one_ulp, 3), true,
             "asymm, 1 ulp"},
            {DType(), DType(), true, "both invalid"},
            {DType(), dtype::Float32(), false, "one invalid"},
            {dtype::QuantizedS8(1.f), DType(), false, "other invalid"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dtype_almost_equal(c.lhs, c.rhs), c.expected) << c.what;
        // The comparison must be symmetric, so each pair is also tried in reverse.
        EXPECT_EQ(dtype_almost_equal(c.rhs, c.lhs), c.expected) << c.what << " (swapped)";
    }
}

TEST(DType, MulScale) {
    // QuantizedS8 with QuantizedS16 is accepted as a mixed pair, in this order: 0.5 * 0.25 =
    // 0.125. Zero points have no influence on the product, as the next check shows with 3 and 9.
    EXPECT_EQ(mul_scale(dtype::QuantizedS8(0.5f), dtype::QuantizedS16(0.25f)), 0.125f);
    EXPECT_EQ(mul_scale(dtype::Quantized8Asymm(0.5f, 3), dtype::Quantized8Asymm(0.75f, 9)),
              0.375f);
    EXPECT_EQ(mul_scale(dtype::QuantizedS32(0.1f), dtype::QuantizedS32(0.3f)), 0.1f * 0.3f);
    // The same mixed pair reversed is refused, so callers can't swap the operands freely.
    expect_assertion(
            error_of([] { mul_scale(dtype::QuantizedS16(0.25f), dtype::QuantizedS8(0.5f)); }),
            "lhs.enumv() == rhs.enumv()");
    expect_assertion(
            error_of([] { mul_scale(dtype::QuantizedS8(0.5f), dtype::QuantizedS32(0.5f)); }),
            "lhs.enumv() == rhs.enumv()");
    // Two Float32 operands agree in kind and get past that check, but they have no scale to
    // multiply, so a different assertion fires.
    expect_assertion(error_of([] { mul_scale(dtype::Float32(), dtype::Float32()); }), "0",
                     "Impossible: internal error.");
    // The kinds differ here too, yet the validity assertion is the one reported, so it is checked
    // first.
    expect_assertion(error_of([] { mul_scale(DType(), dtype::QuantizedS8(1.f)); }),
                     "lhs.valid() && rhs.valid()");
}

TEST(DType, CTypeMapping) {
    EXPECT_EQ(ctype_to_dtype<float>(), dtype::Float32());
    EXPECT_EQ(ctype_to_dtype<int8_t>(), dtype::Int8());
    EXPECT_EQ(ctype_to_dtype<uint8_t>(), dtype::Uint8());
    EXPECT_EQ(ctype_to_dtype<int16_t>(), dtype::Int16());
    EXPECT_EQ(ctype_to_dtype<uint16_t>(), dtype::Uint16());
    EXPECT_EQ(ctype_to_dtype<int32_t>(), dtype::Int32());
    EXPECT_EQ(ctype_to_dtype<bool>(), dtype::Bool());
    // Shows that the mapping can be used in constant expressions; a mismatch stops the build
    // instead of failing a test.
    static_assert(CTypeToDType<float>::dtype::kEnum == DTypeEnum::Float32, "");
}

// Many threads asking for a parameter nobody asked for before must all get
// the one record.
TEST(DTypeThreads, FirstCreationUnderContention) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        // A fresh scale per round, 1000 to 1019, makes the threads compete to create a record
        // instead of finding an existing one.
        const float scale = 1000.f + float(round);
        std::atomic<int> ready{0};
        // Every thread writes its own two slots and the vector is never resized, so no lock is
        // needed.
        std::vector<const DTypeTrait*> got(kThreads * 2);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Threads count themselves in and spin until all eight have arrived, so that their
                // requests overlap as much as possible.
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                got[2 * t] = dtype::QuantizedS8(scale).trait();
                // Even threads ask for zero point 0 and odd ones for 1, so two records of the same
                // scale are created side by side.
                got[2 * t + 1] = dtype::Quantized8Asymm(scale, uint8_t(t % 2)).trait();
            });
        }
        // Joining makes the threads' writes visible before the results are read.
        for (auto& th : threads) th.join();
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(got[2 * t], got[0]) << "round " << round << " thread " << t;
            // Compares with the first thread of the same parity: for thread 5 the index is 1 + 2 *
            // 1 = 3, the slot filled by thread 1.
            EXPECT_EQ(got[2 * t + 1], got[1 + 2 * (t % 2)]) << "round " << round;
        }
        EXPECT_NE(got[1], got[3]);
        EXPECT_EQ(got[0], dtype::QuantizedS8(scale).trait());
    }
}

}  // namespace
