// The interval packer with sizes whose sums do not fit in size_t: either
// every placed interval ends inside the reported total, or the packing fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/error.h"
#include "graph/impl/static_mem_alloc.h"

namespace engine {
namespace test {
namespace {

// A lifetime of steps [begin, end) and a size in bytes: intervals {0, 2} and {1, 3} are both alive
// at step 1, while {0, 1} and {1, 3} never meet.
struct Iv {
    size_t begin, end, size;
};

struct Case {
    const char* name;
    std::vector<Iv> ivs;
    size_t alignment;
};

// With a 64-bit size_t, two blocks of 2^63 add up to 2^64, which is stored as 0, and so do 2^63 +
// 2^62 + 2^62.
constexpr size_t kHalf = size_t(1) << 63;
constexpr size_t kQuarter = size_t(1) << 62;

TEST(StaticMemAllocSize, HugeLiveSumsNeverWrap) {
    // In each case the true total exceeds SIZE_MAX. Three thirds come to 2^64 + 2, which wraps to
    // 2. In the aligned case 64 + SIZE_MAX - 100 still fits, but rounding that end up to a
    // multiple of 64 gives 2^64.
    const Case cases[] = {
            {"three quarters and a quarter", {{0, 1, kHalf + kQuarter}, {0, 1, kQuarter}}, 1},
            {"two halves", {{0, 2, kHalf}, {1, 3, kHalf}}, 1},
            {"half and a half plus one", {{0, 1, kHalf}, {0, 1, kHalf + 1}}, 1},
            {"aligned end past the top", {{0, 1, 64}, {0, 1, SIZE_MAX - 100}}, 64},
            {"three thirds", {{0, 1, SIZE_MAX / 3 + 1}, {0, 1, SIZE_MAX / 3 + 1},
                              {0, 1, SIZE_MAX / 3 + 1}}, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto packer = IntervalPacker::make_best_fit();
        packer->set_alignment(c.alignment);
        packer->set_padding(0);
        // The address of each element is the key of its interval, so the vector gets its full size
        // before the first add and must not grow afterwards.
        std::vector<int> keys(c.ivs.size());
        for (size_t i = 0; i < c.ivs.size(); ++i)
            packer->add(c.ivs[i].begin, c.ivs[i].end, c.ivs[i].size, &keys[i]);
        bool failed = false;
        try {
            packer->solve();
        } catch (const EngineError&) {
            failed = true;
        }
        if (failed)
            continue;
        size_t tot = packer->tot_alloc();
        for (size_t i = 0; i < c.ivs.size(); ++i) {
            size_t addr = packer->get_start_addr(&keys[i]);
            EXPECT_LE(addr, tot) << "interval " << i;
            // Compared by subtraction because addr + size may itself wrap: 2^63 + 2^63 is 0 and
            // would pass against any total. The check above establishes addr <= tot, which tot -
            // addr needs.
            EXPECT_LE(c.ivs[i].size, tot - addr) << "interval " << i << " ends past the total";
        }
    }
}

// Empty intervals pass add; packing them must not trip the packer's own
// checks, and they must not disturb the placement of the others.
TEST(StaticMemAllocSize, EmptyIntervalsPack) {
    const Case cases[] = {
            {"two empty together", {{0, 2, 0}, {1, 3, 0}}, 1},
            {"empty inside a live one", {{0, 3, 16}, {1, 2, 0}, {1, 3, 8}}, 8},
            {"empty at the start", {{0, 1, 0}, {0, 1, 32}, {0, 2, 0}}, 16},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto packer = IntervalPacker::make_best_fit();
        packer->set_alignment(c.alignment);
        packer->set_padding(0);
        std::vector<int> keys(c.ivs.size());
        for (size_t i = 0; i < c.ivs.size(); ++i)
            packer->add(c.ivs[i].begin, c.ivs[i].end, c.ivs[i].size, &keys[i]);
        // A throw has to end the test here, since the addresses read below exist only after a
        // finished solve.
        ASSERT_NO_THROW(packer->solve());
        size_t tot = packer->tot_alloc();
        for (size_t i = 0; i < c.ivs.size(); ++i)
            for (size_t j = i + 1; j < c.ivs.size(); ++j) {
                auto& a = c.ivs[i];
                auto& b = c.ivs[j];
                // Only two non-empty intervals that share a step must be disjoint.
                if (!a.size || !b.size || a.end <= b.begin || b.end <= a.begin)
                    continue;
                size_t pa = packer->get_start_addr(&keys[i]);
                size_t pb = packer->get_start_addr(&keys[j]);
                EXPECT_TRUE(pa + a.size <= pb || pb + b.size <= pa) << i << " and " << j;
            }
        // Empty intervals are included: their address must still lie within the total.
        for (size_t i = 0; i < c.ivs.size(); ++i)
            EXPECT_LE(packer->get_start_addr(&keys[i]) + c.ivs[i].size, tot);
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
