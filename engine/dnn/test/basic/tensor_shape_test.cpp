/*
 * Checks tensor shapes on their own: construction from lists and vectors, the limit on axes,
 * element counts, simple predicates and equality. The element count rests on an overflow-checked
 * multiplication, which is also tested directly at the edge of 64 bits. Failing calls go through
 * error_of(), whose text is then split into the failed expression and the extra message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "dnn/inline_vector.h"
#include "dnn/tensor.h"
#include "support/basic_error_text.h"

using dnn::TensorShape;

using basic_test::assert_expr;
using basic_test::error_of;
using basic_test::extra_of;
using basic_test::kNoError;

TEST(TensorShape, ConstructFromListsUpToMaxNdim) {
    TensorShape seven{1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(seven.ndim, 7u);
    EXPECT_EQ(seven.to_string(), "{1,2,3,4,5,6,7}");

    dnn::InlineVector<size_t, 4> sizes{5, 0, 9, 2, 8};  // past the inline room
    TensorShape from_vec(sizes);
    EXPECT_EQ(from_vec.to_string(), "{5,0,9,2,8}");

    EXPECT_EQ(TensorShape().ndim, 0u);
    EXPECT_EQ(TensorShape().to_string(), "{}");
}

TEST(TensorShape, MoreThanMaxNdimFails) {
    // One axis over the limit is refused, not cut off, and the message repeats the whole list. The
    // vector constructor below must give the same text.
    std::string msg = error_of([] { TensorShape s{1, 2, 3, 4, 5, 6, 7, 8}; });
    EXPECT_EQ(assert_expr(msg), "init_shape.size() <= MAX_NDIM");
    EXPECT_EQ(extra_of(msg),
              "Illegal to construct a TensorShape with more than MAX_NDIM(7) axes; "
              "init_shape is {1,2,3,4,5,6,7,8}");

    dnn::InlineVector<size_t, 4> sizes(8, size_t(2));
    msg = error_of([&] { TensorShape s(sizes); });
    EXPECT_EQ(extra_of(msg),
              "Illegal to construct a TensorShape with more than MAX_NDIM(7) axes; "
              "init_shape is {2,2,2,2,2,2,2,2}");
}

TEST(TensorShape, TotalNrElems) {
    // A shape without axes has 0 elements, not the 1 that an empty product would give.
    EXPECT_EQ(TensorShape().total_nr_elems(), 0u);
    EXPECT_EQ((TensorShape{2, 3, 4}).total_nr_elems(), 24u);
    EXPECT_EQ((TensorShape{2, 0, 4}).total_nr_elems(), 0u);
    // 2^32 * (2^32 - 1) is 2^64 - 2^32 and still fits; one more in the second factor makes it
    // 2^64, the error below.
    EXPECT_EQ((TensorShape{size_t(1) << 32, (size_t(1) << 32) - 1}).total_nr_elems(),
              (size_t(1) << 32) * ((size_t(1) << 32) - 1));

    std::string msg = error_of([] { TensorShape{size_t(1) << 32, size_t(1) << 32}.total_nr_elems(); });
    EXPECT_EQ(assert_expr(msg), "!overflow");
    EXPECT_EQ(extra_of(msg), "multiply overflow: 4294967296 4294967296");
}

TEST(TensorShape, MulOverflowChecked) {
    const size_t max = SIZE_MAX;
    // Products on either side of 2^64. Wrapped results can look harmless: 0x5555555555555556 * 3
    // is 2^64 + 2 and would come out as 2, and 2^31 * 2^33 would come out as 0.
    struct Case {
        size_t a, b;
        bool overflow;
    } cases[] = {
            {0, max, false},
            {max, 1, false},
            {max, 2, true},
            {size_t(1) << 63, 2, true},
            {(size_t(1) << 63) - 1, 2, false},
            {size_t(1) << 31, size_t(1) << 33, true},
            {size_t(3) << 62 >> 1, 3, true},  // odd multiplier pushes past the top
            {0x5555555555555555ull, 3, false},  // exactly 2^64 - 1
            {0x5555555555555556ull, 3, true},   // 2^64 + 2: wraps to a small value
            {4294967295u, 4294967297ull, false},  // 2^64 - 1 again
            {4294967296ull, 4294967297ull, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " * " + std::to_string(c.b));
        if (!c.overflow) {
            // The plain product is a valid expectation only here, where it is known not to wrap.
            EXPECT_EQ(dnn::mul_overflow_checked(c.a, c.b), c.a * c.b);
            EXPECT_EQ(dnn::mul_overflow_checked(c.b, c.a), c.a * c.b);
            continue;
        }
        std::string msg = error_of([&] { dnn::mul_overflow_checked(c.a, c.b); });
        EXPECT_EQ(assert_expr(msg), "!overflow");
        EXPECT_EQ(extra_of(msg),
                  "multiply overflow: " + std::to_string(c.a) + " " + std::to_string(c.b));
        // Swapped operands must fail too. Only the failure is checked, as the message lists them
        // in call order.
        EXPECT_NE(error_of([&] { dnn::mul_overflow_checked(c.b, c.a); }), kNoError);
    }
}

TEST(TensorShape, Predicates) {
    struct Case {
        TensorShape shape;
        // A shape without axes is neither empty nor scalar. Empty needs an axis of size 0, and
        // scalar means exactly one axis of size 1, so {1,1} is not scalar.
        bool empty, scalar;
    } cases[] = {
            {{}, false, false},  {{1}, false, true},    {{1, 1}, false, false},
            {{0}, true, false},  {{3, 0, 2}, true, false}, {{2}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape.to_string());
        EXPECT_EQ(c.shape.is_empty(), c.empty);
        EXPECT_EQ(c.shape.is_scalar(), c.scalar);
    }
}

TEST(TensorShape, EqShapeIgnoresUnusedEntries) {
    TensorShape a{2, 3}, b{2, 3};
    // Only the first ndim entries take part in the comparison, so leftovers in the array must not
    // make equal shapes differ.
    b.shape[4] = 99;  // beyond ndim: not meaningful
    EXPECT_TRUE(a.eq_shape(b));
    EXPECT_TRUE(TensorShape().eq_shape(TensorShape()));
    EXPECT_FALSE(a.eq_shape(TensorShape{2, 3, 1}));
    EXPECT_FALSE(a.eq_shape(TensorShape{3, 2}));
}
