// Portable IndexingOneHot against a plain-loop reference for every axis and
// element size, and the index and dtype failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/cpu_op_env.h"
#include "dnn/handle.h"
#include "fallback/indexing_one_hot.h"

namespace {

using dnn::TensorLayout;
using dnn::TensorShape;

using fallback_test::error_of;
using fallback_test::handle;

// Tries each axis of each shape with random data and valid random indices. T must be the storage
// type of dt.
template <typename T>
void check_grid(dnn::DType dt) {
    std::mt19937 rng(29);
    const TensorShape shapes[] = {{2, 3}, {4, 5}, {3, 4, 2}, {2, 1, 3, 5}};
    for (const TensorShape& s : shapes) {
        for (size_t axis = 0; axis < s.ndim; ++axis) {
            TensorLayout sl(s, dt);
            TensorShape ds = s;
            // The destination keeps the chosen axis with extent 1 while the index layout drops it,
            // so both have the same number of elements: for {3, 4, 2} and axis 1 they are {3, 1,
            // 2} and {3, 2}, six elements each.
            ds[axis] = 1;
            TensorLayout dl(ds, dt), il(sl.remove_axis(axis), dnn::dtype::Int32());
            std::vector<T> src(sl.total_nr_elems());
            for (auto& v : src) v = static_cast<T>(rng());
            std::vector<int32_t> idx(il.total_nr_elems());
            // The remainder keeps each index in the range from 0 to s[axis] - 1, the only values
            // exec accepts.
            for (auto& v : idx) v = static_cast<int32_t>(rng() % s[axis]);
            // Extra elements past the layout hold a sentinel, and the first of them is checked
            // after the comparison.
            std::vector<T> dst(dl.total_nr_elems() + 2, static_cast<T>(0x5A));
            dnn::fallback::IndexingOneHotImpl opr(handle());
            opr.param().axis = static_cast<int32_t>(axis);
            ASSERT_EQ(error_of([&] {
                          opr.exec({src.data(), sl}, {idx.data(), il}, {dst.data(), dl}, {});
                      }),
                      "");
            // The reference views any shape as outer by axis by inner. For {3, 4, 2} and axis 1,
            // outer is 3 and inner is 2; with o = 1, i = 1 and index 2 the source element is (1 *
            // 4 + 2) * 2 + 1 = 13, and it lands in dst[3].
            size_t outer = 1, inner = 1;
            for (size_t i = 0; i < axis; ++i) outer *= s[i];
            for (size_t i = axis + 1; i < s.ndim; ++i) inner *= s[i];
            for (size_t o = 0; o < outer; ++o)
                for (size_t i = 0; i < inner; ++i)
                    ASSERT_EQ(dst[o * inner + i],
                              src[(o * s[axis] + idx[o * inner + i]) * inner + i])
                            << s.to_string() << " axis " << axis;
            EXPECT_EQ(dst[dl.total_nr_elems()], static_cast<T>(0x5A));
        }
    }
}

// The types cover elements of four, two and one bytes, with float and integer forms of the widest.
TEST(FallbackIndexingOneHot, GridMatchesReference) {
    check_grid<float>(dnn::dtype::Float32());
    check_grid<int32_t>(dnn::dtype::Int32());
    check_grid<int16_t>(dnn::dtype::Int16());
    check_grid<uint8_t>(dnn::dtype::Uint8());
    check_grid<int8_t>(dnn::dtype::Int8());
}

// The source is two rows, 1 2 3 and 4 5 6. Index 2 picks 3 from the first row and index 0 picks 4
// from the second.
TEST(FallbackIndexingOneHot, SmallExample) {
    float src[] = {1, 2, 3, 4, 5, 6};
    int32_t idx[] = {2, 0};
    float dst[2] = {};
    dnn::fallback::IndexingOneHotImpl opr(handle());
    opr.param().axis = 1;
    opr.exec({src, TensorLayout({2, 3}, dnn::dtype::Float32())},
             {idx, TensorLayout({2}, dnn::dtype::Int32())},
             {dst, TensorLayout({2, 1}, dnn::dtype::Float32())}, {});
    EXPECT_EQ(dst[0], 3.f);
    EXPECT_EQ(dst[1], 4.f);
}

TEST(FallbackIndexingOneHot, BadIndexAndDtype) {
    int8_t src[6] = {1, 2, 3, 4, 5, 6};
    int8_t dst[2] = {9, 9};
    // 3 equals the extent of the axis and is the first index too large; -1 is the first one too
    // small. The second index is valid, so the message must come from the first.
    for (int32_t bad : {3, -1}) {
        int32_t idx[] = {bad, 0};
        dnn::fallback::IndexingOneHotImpl opr(handle());
        opr.param().axis = 1;
        std::string err = error_of([&] {
            opr.exec({src, TensorLayout({2, 3}, dnn::dtype::Int8())},
                     {idx, TensorLayout({2}, dnn::dtype::Int32())},
                     {dst, TensorLayout({2, 1}, dnn::dtype::Int8())}, {});
        });
        EXPECT_NE(err.find("idx >= 0 && idx < src_mid_shape"), std::string::npos) << err;
        EXPECT_NE(err.find("bad value in IndexingOneHot index: input shape is 3, index value is " +
                           std::to_string(bad)),
                  std::string::npos)
                << err;
    }
    // Both indices are valid here, which leaves the quantized dtype as the reason for the failure.
    int32_t idx[] = {0, 0};
    dnn::fallback::IndexingOneHotImpl opr(handle());
    opr.param().axis = 1;
    std::string err = error_of([&] {
        opr.exec({src, TensorLayout({2, 3}, dnn::dtype::QuantizedS8(1.f))},
                 {idx, TensorLayout({2}, dnn::dtype::Int32())},
                 {dst, TensorLayout({2, 1}, dnn::dtype::QuantizedS8(1.f))}, {});
    });
    EXPECT_NE(err.find("bad dtype"), std::string::npos) << err;
}

// An axis longer than 2^31: every index below its extent is valid. Only the
// picked element is read, so a small buffer serves the long layout.
TEST(FallbackIndexingOneHot, AxisBeyondInt32) {
    struct Row {
        size_t mid;
        size_t axis;
        int32_t index;
    };
    // These extents go wrong if narrowed to 32 bits: 2^31 turns negative, and 2^32 + 3 becomes 3,
    // which would reject the valid index 5. The last row puts the long axis first and uses an
    // index close to the int32 maximum.
    const Row rows[] = {
            {size_t(1) << 31, 1, 7},
            {(size_t(1) << 32) + 3, 1, 5},
            {(size_t(1) << 31) + 1, 0, 2147483647 - 20},
    };
    for (const Row& r : rows) {
        TensorShape s = r.axis ? TensorShape{1, r.mid} : TensorShape{r.mid, 1};
        TensorShape ds = r.axis ? TensorShape{1, 1} : TensorShape{1, 1};
        TensorLayout sl(s, dnn::dtype::Uint8());
        std::vector<uint8_t> src(64);
        // All 64 bytes differ, so a read at a wrong offset inside the buffer gives a value other
        // than the expected one.
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i + 1);
        // the picked byte sits at offset index: give the base so it lands in src[9]
        const uint8_t* base = src.data() + 9 - static_cast<ptrdiff_t>(r.index);
        int32_t idx[] = {r.index};
        // The second byte is a sentinel, as the destination layout has one element.
        uint8_t dst[2] = {0, 0x5A};
        dnn::fallback::IndexingOneHotImpl opr(handle());
        opr.param().axis = static_cast<int32_t>(r.axis);
        std::string err = error_of([&] {
            opr.exec({const_cast<uint8_t*>(base), sl}, {idx, TensorLayout({1}, dnn::dtype::Int32())},
                     {dst, TensorLayout(ds, dnn::dtype::Uint8())}, {});
        });
        EXPECT_EQ(err, "") << s.to_string();
        // src[9] holds 9 + 1 = 10.
        EXPECT_EQ(dst[0], 10) << s.to_string();
        EXPECT_EQ(dst[1], 0x5A);
    }
}

}  // namespace
