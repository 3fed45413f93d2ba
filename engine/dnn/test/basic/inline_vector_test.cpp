/*
 * Exercises dnn::InlineVector, a vector that keeps its first N elements inside the object and
 * moves to a heap block once it outgrows them. The tests pin two growth rules: one computed in
 * bytes for trivial elements, one in element counts for the rest or when the third template
 * argument is false. Capacity, is_inline() and data() reveal when storage was replaced, reused or
 * taken over. Tests on Tracked elements also compare a shared live-instance counter, which their
 * fixture resets before the body and expects back at zero after it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dnn/errors.h"
#include "dnn/inline_vector.h"
#include "support/basic_error_text.h"

namespace {

using dnn::InlineVector;

using basic_test::error_of;

// Counts live instances so that a missed or doubled destruction shows.
struct Tracked {
    // Shared by all instances, so counts are meaningful only after the fixture has reset it; plain
    // TEST cases don't do that.
    static int live;
    int value;
    // Converting implicitly from int lets the tests fill vectors with plain brace lists such as
    // {7, 8}.
    Tracked(int v = 0) : value(v) { ++live; }
    Tracked(const Tracked& o) : value(o.value) { ++live; }
    // Marks the source with -1, so a moved-from element left in a vector shows up as a wrong
    // value.
    Tracked(Tracked&& o) noexcept : value(o.value) {
        o.value = -1;
        ++live;
    }
    // Assignment creates and destroys no object, so the counter must stay unchanged here.
    Tracked& operator=(const Tracked&) = default;
    Tracked& operator=(Tracked&&) = default;
    ~Tracked() { --live; }
    bool operator==(const Tracked& o) const { return value == o.value; }
};
int Tracked::live = 0;

class InlineVectorTracked : public ::testing::Test {
protected:
    void SetUp() override { Tracked::live = 0; }
    // Runs after the test body has returned and its local vectors are destroyed, so a positive
    // count means a leak and a negative one a double destruction.
    void TearDown() override { EXPECT_EQ(Tracked::live, 0); }
};

// Returns each new capacity reached during n pushes. The starting inline capacity is left out, so
// an empty result means the vector never grew.
template <class V>
std::vector<size_t> capacities_while_pushing(size_t n) {
    V v;
    std::vector<size_t> caps;
    size_t last = v.capacity();
    for (size_t i = 0; i < n; ++i) {
        v.push_back(typename V::value_type());
        if (v.capacity() != last) caps.push_back(last = v.capacity());
    }
    return caps;
}

TEST(InlineVector, RuleFollowsElementTriviality) {
    // The extra parentheses keep the comma between template arguments from splitting the macro's
    // argument.
    EXPECT_TRUE((InlineVector<size_t, 4>::kTrivialRule));
    EXPECT_TRUE((InlineVector<int*, 4>::kTrivialRule));
    EXPECT_FALSE((InlineVector<std::string, 4>::kTrivialRule));
    EXPECT_FALSE((InlineVector<int*, 4, false>::kTrivialRule));
}

TEST(InlineVector, GrowthCapacities) {
    // byte rule: max(requested bytes, 2 * old bytes + one element)
    // 32 -> 72 -> 152 bytes of size_t
    EXPECT_EQ((capacities_while_pushing<InlineVector<size_t, 4>>(20)),
              (std::vector<size_t>{9, 19, 39}));
    // 2 bytes -> 2*2+2 = 6 -> 14 bytes of uint16_t
    EXPECT_EQ((capacities_while_pushing<InlineVector<uint16_t, 1>>(8)),
              (std::vector<size_t>{3, 7, 15}));
    // element rule: max(2 * old + 4, requested)
    EXPECT_EQ((capacities_while_pushing<InlineVector<int*, 4, false>>(13)),
              (std::vector<size_t>{12, 28}));
    EXPECT_EQ((capacities_while_pushing<InlineVector<std::string, 4>>(13)),
              (std::vector<size_t>{12, 28}));
}

TEST(InlineVector, FirstGrowthLeavesInlineBuffer) {
    InlineVector<size_t, 4> v{1, 2, 3, 4};
    EXPECT_TRUE(v.is_inline());
    EXPECT_EQ(v.capacity(), 4u);
    v.push_back(5);
    EXPECT_FALSE(v.is_inline());
    // The fifth element needs 40 bytes, but 2 * 32 + 8 = 72 is larger, which gives 9 slots.
    EXPECT_EQ(v.capacity() * sizeof(size_t), 72u);
    EXPECT_EQ(v, (InlineVector<size_t, 4>{1, 2, 3, 4, 5}));
}

// Values survive every growth step: inline to heap, then heap to a larger
// heap block.
TEST(InlineVector, ValuesSurviveRepeatedGrowth) {
    InlineVector<size_t, 4> words;
    InlineVector<uint16_t, 1> halves;
    InlineVector<int*, 4, false> ptrs;
    // Supplies 64 distinct addresses to store; the ints themselves are never read.
    static int anchor[64];
    for (size_t i = 0; i < 64; ++i) {
        words.push_back(i * 1000003u);
        // The largest product is 63 * 977 = 61551, which still fits uint16_t, so all 64 values
        // differ.
        halves.push_back(uint16_t(i * 977u));
        ptrs.push_back(&anchor[i]);
    }
    ASSERT_EQ(words.size(), 64u);
    for (size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(words[i], i * 1000003u) << i;
        EXPECT_EQ(halves[i], uint16_t(i * 977u)) << i;
        EXPECT_EQ(ptrs[i], &anchor[i]) << i;
    }
}

TEST(InlineVector, RequestedSizeWinsOverDoubling) {
    InlineVector<size_t, 4> bytes;
    // 30 elements take 240 bytes, more than the 72 that doubling would give.
    bytes.resize(30);
    EXPECT_EQ(bytes.capacity(), 30u);
    InlineVector<std::string, 4> elems;
    elems.resize(30);
    EXPECT_EQ(elems.capacity(), 30u);
}

TEST(InlineVector, AtChecksIndex) {
    InlineVector<int, 8> v{1, 2, 3, 4, 5};
    EXPECT_EQ(v.at(4), 5);
    // Index 5 lies within the inline capacity of 8, so this shows the check is made against the
    // size.
    EXPECT_EQ(error_of([&] { v.at(5); }), "invalid vector at(): idx=5 size=5");
    const auto& cv = v;
    EXPECT_EQ(error_of([&] { cv.at(7); }), "invalid vector at(): idx=7 size=5");
    InlineVector<int, 2> empty;
    EXPECT_EQ(error_of([&] { empty.at(0); }), "invalid vector at(): idx=0 size=0");
}

TEST(InlineVector, CopyAssignmentReusesLargeEnoughStorage) {
    InlineVector<size_t, 4> dst;
    // Ten elements exceed the inline four, so the storage to be reused is a heap block; the three
    // source elements would have fit inline.
    dst.resize(10);
    const size_t* storage = dst.data();
    size_t cap = dst.capacity();
    InlineVector<size_t, 4> src{7, 8, 9};
    dst = src;
    EXPECT_EQ(dst.data(), storage);
    EXPECT_EQ(dst.capacity(), cap);
    EXPECT_EQ(dst, src);
}

TEST(InlineVector, CopyAssignmentGrowsByTheRule) {
    InlineVector<size_t, 4> src(10, 3);
    InlineVector<size_t, 4> bytes{1};
    bytes = src;
    EXPECT_EQ(bytes.capacity(), 10u);  // max(80, 2 * 32 + 8) bytes
    EXPECT_EQ(bytes, src);

    InlineVector<int*, 4, false> ptr_src(10, nullptr);
    InlineVector<int*, 4, false> elems;
    elems = ptr_src;
    EXPECT_EQ(elems.capacity(), 12u);  // max(2 * 4 + 4, 10)
    EXPECT_EQ(elems, ptr_src);
}

TEST_F(InlineVectorTracked, CopyAssignmentOverLiveElements) {
    InlineVector<Tracked, 4> dst{1, 2, 3, 4, 5, 6};
    InlineVector<Tracked, 4> shorter{7, 8};
    InlineVector<Tracked, 4> longer{9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
    const Tracked* storage = dst.data();
    dst = shorter;
    EXPECT_EQ(dst, shorter);
    EXPECT_EQ(dst.data(), storage);
    // dst drops from six elements to two, so the four surplus ones must be destroyed although the
    // block is kept.
    EXPECT_EQ(Tracked::live, 2 + 2 + 14);
    dst = longer;
    EXPECT_EQ(dst, longer);
    EXPECT_EQ(dst.capacity(), 28u);  // max(2 * 12 + 4, 14)
    EXPECT_EQ(Tracked::live, 14 + 2 + 14);
}

TEST_F(InlineVectorTracked, GrowthMovesEveryElementOnce) {
    InlineVector<Tracked, 2> v;
    // Capacity goes 2, 8, 20, 44, so the elements are relocated three times on the way to 40.
    for (int i = 0; i < 40; ++i) v.emplace_back(i);
    ASSERT_EQ(v.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(v[i].value, i);
    EXPECT_EQ(Tracked::live, 40);
}

TEST(InlineVector, MoveStealsHeapAndMovesInline) {
    InlineVector<std::string, 2> heap{"a", "b", "c"};
    // Three elements exceed the inline two, so this points to a heap block that a move can hand
    // over whole.
    const std::string* block = heap.data();
    InlineVector<std::string, 2> stolen(std::move(heap));
    EXPECT_EQ(stolen.data(), block);
    // Reading the source after the move is intended: it must be left empty and back on its inline
    // buffer.
    EXPECT_TRUE(heap.empty());
    EXPECT_TRUE(heap.is_inline());

    // An inline buffer is part of its vector and can't change owner, so here the string itself has
    // to be moved across.
    InlineVector<std::string, 2> small{std::string(40, 'x')};
    InlineVector<std::string, 2> moved;
    moved = std::move(small);
    EXPECT_TRUE(moved.is_inline());
    EXPECT_EQ(moved[0], std::string(40, 'x'));
    EXPECT_TRUE(small.empty());

    moved = std::move(stolen);  // drops its own elements first
    EXPECT_EQ(moved, (InlineVector<std::string, 2>{"a", "b", "c"}));
}

TEST(InlineVector, ElementsOfSelfSurviveGrowth) {
    InlineVector<std::string, 2> v{std::string(30, 'a'), std::string(30, 'b')};
    // The inline buffer is full, so the argument refers to an element that this very call
    // relocates.
    v.push_back(v[0]);
    EXPECT_EQ(v[2], std::string(30, 'a'));
    // Capacity is now 2 * 2 + 4 = 8, so six elements fit without a new block and the source range
    // overlaps the tail being shifted.
    v.insert(v.begin() + 1, v.begin(), v.end());
    EXPECT_EQ(v, (InlineVector<std::string, 2>{std::string(30, 'a'), std::string(30, 'a'),
                                               std::string(30, 'b'), std::string(30, 'a'),
                                               std::string(30, 'b'), std::string(30, 'a')}));
    InlineVector<size_t, 4> t{1, 2, 3, 4};
    t.append(t.begin(), t.end());
    EXPECT_EQ(t, (InlineVector<size_t, 4>{1, 2, 3, 4, 1, 2, 3, 4}));
    // The source range lies inside the elements that the call replaces.
    t.assign(t.begin() + 6, t.end());
    EXPECT_EQ(t, (InlineVector<size_t, 4>{3, 4}));
}

TEST(InlineVector, InsertEraseResizeAssign) {
    InlineVector<int, 3> v{1, 5};
    v.insert(v.begin() + 1, {2, 3, 4});
    EXPECT_EQ(v, (InlineVector<int, 3>{1, 2, 3, 4, 5}));
    v.insert(v.begin(), 0);
    // Inserts two sixes. Both arguments are ints, so the call must not be taken for an iterator
    // pair; the same holds for assign(2, 7) below.
    v.insert(v.end(), 2, 6);
    EXPECT_EQ(v, (InlineVector<int, 3>{0, 1, 2, 3, 4, 5, 6, 6}));
    v.erase(v.begin() + 1, v.begin() + 3);
    v.erase(v.begin());
    EXPECT_EQ(v, (InlineVector<int, 3>{3, 4, 5, 6, 6}));
    v.resize(2);
    v.resize(4, 9);
    EXPECT_EQ(v, (InlineVector<int, 3>{3, 4, 9, 9}));
    // Slot 4 held a 6 before the shrink, so the zeros show that regrown elements are initialised,
    // not left over.
    v.resize(6);
    EXPECT_EQ(v, (InlineVector<int, 3>{3, 4, 9, 9, 0, 0}));
    v.assign(2, 7);
    EXPECT_EQ(v, (InlineVector<int, 3>{7, 7}));
    std::vector<int> src{1, 2, 3};
    v.assign(src.begin(), src.end());
    EXPECT_EQ(v, (InlineVector<int, 3>{1, 2, 3}));
    v.pop_back();
    EXPECT_EQ(v.back(), 2);
    v.clear();
    EXPECT_TRUE(v.empty());
}

}  // namespace
