/*
 * Checks how a list of chunk sizes is packed behind one base address, and how a small bounded
 * index list guards its accesses. Each layout is built from a base, sizes and an alignment, then
 * asked for chunk addresses and for the total a caller must reserve. The addresses are plain
 * numbers turned into pointers and are not dereferenced, so no memory backs them. Calls expected
 * to fail run inside lambdas whose error text is compared afterwards.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "dnn/cpu_index_range.h"
#include "dnn/errors.h"
#include "dnn/workspace_layout.h"
#include "support/basic_error_text.h"

namespace {

using dnn::CpuIndexRange;
using dnn::WorkspaceLayout;

using basic_test::error_of;
using basic_test::expect_assertion;
using basic_test::kNoError;

uintptr_t addr(void* p) { return reinterpret_cast<uintptr_t>(p); }
void* ptr(uintptr_t a) { return reinterpret_cast<void*>(a); }

TEST(WorkspaceLayout, WorkedExample) {
    WorkspaceLayout layout(ptr(0x1000), {100, 0, 600}, 512);
    EXPECT_EQ(layout.nr_chunks(), 3u);
    EXPECT_EQ(addr(layout.get(0)), 0x1000u);
    EXPECT_EQ(addr(layout.get(1)), 0x1200u);
    EXPECT_EQ(addr(layout.get(2)), 0x1200u);
    // The sizes round up to 512, 0 and 1024, which makes 1536. One more alignment of 512 is added
    // so that an unaligned base can still be moved up, giving 2048.
    EXPECT_EQ(layout.total_size_in_bytes(), 2048u);
    EXPECT_EQ(layout.sizes(), (WorkspaceLayout::SizeList{100, 0, 600}));
}

TEST(WorkspaceLayout, EmptyNeedsNothing) {
    EXPECT_EQ(WorkspaceLayout(nullptr, {0, 0}, 512).total_size_in_bytes(), 0u);
    EXPECT_EQ(WorkspaceLayout(nullptr, {}, 512).total_size_in_bytes(), 0u);
    EXPECT_EQ(WorkspaceLayout().total_size_in_bytes(), 0u);
}

TEST(WorkspaceLayout, SizeFromNullBaseThenRebind) {
    WorkspaceLayout layout(nullptr, {512, 1, 1024, 513, 3}, 512);
    EXPECT_EQ(layout.total_size_in_bytes(), 512u + 512 + 1024 + 1024 + 512 + 512);
    EXPECT_EQ(addr(layout.get(3)), 2048u);
    layout.set_base(ptr(0x10001));
    // The base 0x10001 is rounded up to the next multiple of 512, and the chunks keep their
    // offsets from there.
    EXPECT_EQ(addr(layout.get(0)), 0x10200u);
    EXPECT_EQ(addr(layout.get(4)), 0x10200u + 3072);
}

// Any base: chunks aligned, in order, disjoint, inside [base, base + total).
TEST(WorkspaceLayout, ChunksFitTheTotalForAnyBase) {
    // The fixed seed repeats the same 300 layouts on each run, with alignments from 1 to 512.
    std::mt19937 rng(7);
    for (int iter = 0; iter < 300; ++iter) {
        size_t alignment = size_t(1) << (rng() % 10);
        WorkspaceLayout::SizeList sizes;
        size_t nr = 1 + rng() % 7;
        for (size_t i = 0; i < nr; ++i) sizes.push_back(rng() % 4 == 0 ? 0 : rng() % 3000);
        uintptr_t base = 0x100000 + rng() % 4096;
        WorkspaceLayout layout(ptr(base), sizes, alignment);
        uintptr_t limit = base + layout.total_size_in_bytes();
        uintptr_t prev_end = base;
        for (size_t i = 0; i < nr; ++i) {
            uintptr_t a = addr(layout.get(i));
            SCOPED_TRACE(testing::Message() << "iter " << iter << " chunk " << i);
            EXPECT_EQ(a % alignment, 0u);
            EXPECT_GE(a, prev_end);
            // an empty chunk may sit past the end of an all-empty layout
            if (sizes[i]) {
                EXPECT_LE(a + sizes[i], limit);
            }
            prev_end = a + sizes[i];
        }
    }
}

TEST(WorkspaceLayout, RejectsBadArguments) {
    const size_t huge = SIZE_MAX - 10;
    expect_assertion(error_of([] { WorkspaceLayout(nullptr, {1}, 0); }), "alignment != 0");
    // Rounding this size up to a multiple of 512 would wrap round to 0.
    EXPECT_NE(error_of([&] { WorkspaceLayout(nullptr, {huge}, 512); }), kNoError);
    // Each half still fits after rounding; with a 64-bit size_t both become 2^63, and their sum
    // would wrap.
    EXPECT_NE(error_of([&] { WorkspaceLayout(nullptr, {SIZE_MAX / 2, SIZE_MAX / 2}, 512); }),
              kNoError);
    WorkspaceLayout layout(nullptr, {1, 2}, 512);
    expect_assertion(error_of([&] { layout.get(2); }), "i < m_sizes.size()",
                     "workspace chunk 2 of 2");
}

TEST(CpuIndexRange, IndexIsChecked) {
    CpuIndexRange range{4, 5, 6};
    EXPECT_EQ(range.dimension(), 3u);
    EXPECT_EQ(range[2], 6u);
    range[1] = 9;
    EXPECT_EQ(range[1], 9u);
    expect_assertion(error_of([&] { range[3]; }), "idx < m_dimension",
                     "invalid index: 3 expected < 3");
    const CpuIndexRange empty;
    expect_assertion(error_of([&] { empty[0]; }), "idx < m_dimension",
                     "invalid index: 0 expected < 0");
}

TEST(CpuIndexRange, TotalSizeAndLimit) {
    // With no axes the product is the empty one, 1, while a single zero extent makes it 0.
    EXPECT_EQ(CpuIndexRange().total_size(), 1u);
    EXPECT_EQ((CpuIndexRange{2, 3, 4}).total_size(), 24u);
    EXPECT_EQ((CpuIndexRange{2, 0, 4}).total_size(), 0u);
    EXPECT_EQ((CpuIndexRange{1, 2, 3, 4, 5, 6, 7}).dimension(), 7u);
    expect_assertion(error_of([] { CpuIndexRange{1, 2, 3, 4, 5, 6, 7, 8}; }),
                     "dimension <= MAX_NDIM", "index range of 8 axes");
}

}  // namespace
