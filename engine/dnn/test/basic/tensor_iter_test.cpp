/*
 * Checks that TensorIterator visits a strided layout in row-major order, with the last axis moving
 * fastest, whatever the strides are. An iterator starts from a logical index, which maps to a
 * position on each axis and from there to an element offset from the base pointer. Small
 * hand-worked layouts cover stepping, the end position and empty shapes. The last two tests replay
 * the cases in layout_oracle::kIterCases, first comparing offsets alone and then writing through
 * the iterator into a guarded buffer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "basic/data/layout_oracle_tables.h"
#include "dnn/dtype.h"
#include "dnn/tensor.h"
#include "dnn/tensor_iter.h"
#include "support/basic_error_text.h"
#include "support/basic_layouts.h"

using dnn::TensorIterator;
using dnn::TensorLayout;
namespace dtype = dnn::dtype;

using basic_test::assert_expr;
using basic_test::error_of;

namespace {

// The iterator tests read and write int32 elements.
TensorLayout make_layout(const std::vector<size_t>& shape, const std::vector<ptrdiff_t>& stride) {
    return basic_test::make_layout(shape, stride, dtype::Int32());
}

}  // namespace

TEST(TensorIterator, StepsThroughWrap) {
    std::vector<int32_t> data(8);
    // Here the first axis has the smaller stride, so logical order differs from memory order.
    // Logical index 4 is position (1, 1), at offset 1 * 1 + 1 * 2 = 3; index 5 is (1, 2), at
    // offset 5.
    TensorLayout ly = make_layout({2, 3}, {1, 2});
    auto it = TensorIterator<int32_t>::make_iter(data.data(), ly, 4);
    auto end = TensorIterator<int32_t>::make_iter(data.data(), ly, 6);
    EXPECT_EQ(it.axis_offset(0), 1u);
    EXPECT_EQ(it.axis_offset(1), 1u);
    EXPECT_EQ(it.offset_elem(), 3);
    EXPECT_EQ(&*it, data.data() + 3);

    ++it;
    EXPECT_EQ(it.axis_offset(0), 1u);
    EXPECT_EQ(it.axis_offset(1), 2u);
    EXPECT_EQ(it.offset_elem(), 5);
    EXPECT_NE(it, end);
    ++it;
    EXPECT_EQ(it, end);
    EXPECT_EQ(it.logical_offset(), 6u);

    // from 2 on, axis 1 wraps into axis 0: offset 4 -> 1
    auto w = TensorIterator<int32_t>::make_iter(data.data(), ly, 2);
    EXPECT_EQ(w.offset_elem(), 4);
    // Goes from (0, 2) to (1, 0): 4 - 2 * 2 + 1 = 1, so the offset moves backwards while the
    // logical index increases.
    ++w;
    EXPECT_EQ(w.offset_elem(), 1);
    EXPECT_EQ(w.axis_offset(0), 1u);
    EXPECT_EQ(w.axis_offset(1), 0u);
}

TEST(TensorIterator, EndEmptyAndFailures) {
    int32_t data[4] = {};
    TensorLayout ly = make_layout({2, 2}, {2, 1});
    // An offset equal to the element count is the end position and is allowed; 5 is the first one
    // refused.
    auto end = TensorIterator<int32_t>::make_iter(data, ly, 4);
    EXPECT_EQ(end.logical_offset(), 4u);

    EXPECT_EQ(assert_expr(error_of([&] { TensorIterator<int32_t>::make_iter(data, ly, 5); })),
              "offset <= rst.m_tot_nr_elems");
    // A layout without axes is refused even at offset 0, unlike one that has axes but no elements.
    TensorLayout none{dtype::Int32()};
    EXPECT_EQ(assert_expr(error_of([&] { TensorIterator<int32_t>::make_iter(data, none, 0); })),
              "layout.ndim");

    // One zero-sized axis makes the whole layout empty. The iterator then drops both the data
    // pointer and the shape, so offset 0 is at once begin and end.
    TensorLayout empty = make_layout({3, 0, 2}, {5, 7, 1});
    auto b = TensorIterator<int32_t>::make_iter(data, empty, 0);
    EXPECT_EQ(b, TensorIterator<int32_t>::make_iter(data, empty, 0));
    EXPECT_EQ(b.ptr(), nullptr);
    EXPECT_EQ(b.offset_elem(), 0);
    EXPECT_EQ(b.state().layout().ndim, 0u);
    EXPECT_TRUE(b.state().layout().format.is_default());
    EXPECT_EQ(b.state().tot_nr_elems(), 0u);
    EXPECT_EQ(assert_expr(error_of([&] { TensorIterator<int32_t>::make_iter(data, empty, 1); })),
              "offset <= rst.m_tot_nr_elems");
}

// From every start offset, the walk visits the numpy row-major offsets in
// order and then equals the end iterator.
TEST(TensorIterator, OffsetsAgreeWithNumpyFromEveryStart) {
    for (const auto& c : layout_oracle::kIterCases) {
        TensorLayout ly = make_layout(c.shape, c.stride);
        SCOPED_TRACE(ly.to_string());
        const size_t n = c.offsets.size();
        ASSERT_EQ(ly.total_nr_elems(), n);
        // Includes start == n, where the inner loop doesn't run and the fresh iterator must
        // already equal the end.
        for (size_t start = 0; start <= n; ++start) {
            // A null base is enough because only offsets and equality are examined; nothing is
            // dereferenced.
            auto it = TensorIterator<const int32_t>::make_iter(nullptr, ly, start);
            auto end = TensorIterator<const int32_t>::make_iter(nullptr, ly, n);
            for (size_t k = start; k < n; ++k, ++it) {
                ASSERT_NE(it, end) << "start " << start << " k " << k;
                ASSERT_EQ(it.offset_elem(), c.offsets[k]) << "start " << start << " k " << k;
            }
            ASSERT_EQ(it, end) << "start " << start;
        }
    }
}

// Writing through the iterator reaches exactly the addressed elements, each
// with the last index that maps to it; everything else keeps the sentinel.
TEST(TensorIterator, WritesReachExactlyTheAddressedElements) {
    // Negative as an int32_t, so it can't be mistaken for a written index, which counts up from 0.
    const int32_t kSentinel = int32_t(0xA5A5A5A5u);
    const ptrdiff_t kMid = 512;
    for (const auto& c : layout_oracle::kIterCases) {
        TensorLayout ly = make_layout(c.shape, c.stride);
        SCOPED_TRACE(ly.to_string());
        std::vector<int32_t> buf(2 * kMid, kSentinel);
        // Starting in the middle leaves 512 elements on either side, so offsets reached through
        // negative strides stay inside the buffer.
        int32_t* origin = buf.data() + kMid;

        auto it = TensorIterator<int32_t>::make_iter(origin, ly, 0);
        auto end = TensorIterator<int32_t>::make_iter(origin, ly, ly.total_nr_elems());
        int32_t idx = 0;
        for (; it != end; ++it) *it = idx++;

        std::map<ptrdiff_t, int32_t> expected;
        // Assigning in visiting order lets a later index replace an earlier one, as the writes do:
        // with shape {2} and stride {0}, offset 0 ends up as 1.
        for (size_t k = 0; k < c.offsets.size(); ++k) expected[c.offsets[k]] = int32_t(k);
        // Scans the whole buffer, not just the expected offsets, so that a stray write is found as
        // well.
        for (ptrdiff_t off = -kMid; off < kMid; ++off) {
            auto e = expected.find(off);
            int32_t want = e == expected.end() ? kSentinel : e->second;
            ASSERT_EQ(origin[off], want) << "offset " << off;
        }
    }
}
