// The interval packer against a brute-force overlap checker and a sweep of
// the live bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "graph/impl/static_mem_alloc.h"
#include "support/graph_test_util.h"

namespace engine {
namespace test {
namespace {

struct Iv {
    size_t begin, end, size;
};
struct Spec {
    size_t src, dest, offset;
};

// The chain root of an interval (itself when it reuses nobody's bytes).
const IntervalPacker::Interval* root_of(const IntervalPacker::Interval& i) {
    return i.overwrite_dest_root() ? i.overwrite_dest_root() : &i;
}

struct Packed {
    std::unique_ptr<IntervalPacker> packer;
    std::vector<size_t> keys;
};

Packed pack(const std::vector<Iv>& ivs, const std::vector<Spec>& specs, size_t alignment,
            size_t padding) {
    Packed p{IntervalPacker::make_best_fit(), std::vector<size_t>(ivs.size())};
    p.packer->set_alignment(alignment);
    p.packer->set_padding(padding);
    for (size_t i = 0; i < ivs.size(); ++i)
        p.packer->add(ivs[i].begin, ivs[i].end, ivs[i].size, &p.keys[i]);
    for (auto& s : specs)
        p.packer->add_overwrite_spec(s.src, s.dest, s.offset);
    p.packer->solve();
    return p;
}

// Every invariant a caller relies on; returns the peak of live bytes.
size_t check_packing(const Packed& p, const std::vector<Iv>& ivs, size_t alignment,
                     size_t padding) {
    auto& all = p.packer->intervals();
    size_t tot = p.packer->tot_alloc();
    for (size_t i = 0; i < ivs.size(); ++i) {
        auto& a = all[i];
        EXPECT_EQ(p.packer->get_start_addr(&p.keys[i]), a.addr_begin);
        EXPECT_EQ(a.size, ivs[i].size + padding);
        EXPECT_LE(a.addr_begin + a.size, tot) << "interval " << i;
        if (!a.overwrite_dest())
            EXPECT_EQ(a.addr_begin % alignment, 0u) << "root " << i;
        else
            EXPECT_EQ(a.addr_begin, a.overwrite_dest()->addr_begin + a.offset_in_overwrite_dest());
    }
    // pairs alive at one step never share a byte, unless one reuses the
    // other's bytes through a chain
    for (size_t i = 0; i < ivs.size(); ++i)
        for (size_t j = i + 1; j < ivs.size(); ++j) {
            bool live_together = ivs[i].begin < ivs[j].end && ivs[j].begin < ivs[i].end;
            if (!live_together || root_of(all[i]) == root_of(all[j]))
                continue;
            bool disjoint = all[i].addr_begin + all[i].size <= all[j].addr_begin ||
                            all[j].addr_begin + all[j].size <= all[i].addr_begin;
            EXPECT_TRUE(disjoint) << "intervals " << i << " and " << j;
        }
    // peak of live bytes, one chain counted once per step
    std::vector<size_t> steps;
    for (auto& iv : ivs)
        steps.push_back(iv.begin);
    size_t peak = 0;
    for (size_t t : steps) {
        std::vector<const IntervalPacker::Interval*> roots;
        size_t live = 0;
        for (size_t i = 0; i < ivs.size(); ++i) {
            if (ivs[i].begin > t || ivs[i].end <= t)
                continue;
            auto* r = root_of(all[i]);
            if (std::find(roots.begin(), roots.end(), r) != roots.end())
                continue;
            roots.push_back(r);
            live += ivs[i].size;
        }
        peak = std::max(peak, live);
    }
    EXPECT_GE(tot, peak);
    // the logged bound counts aligned spans, so it is at least the peak
    EXPECT_GE(p.packer->tot_alloc_lower_bound(), peak);
    // working copies are restored
    for (size_t i = 0; i < ivs.size(); ++i) {
        EXPECT_EQ(all[i].time_begin, ivs[i].begin);
        EXPECT_EQ(all[i].time_end, ivs[i].end);
    }
    return peak;
}

TEST(StaticMemAllocTest, RandomIntervalsPackWithoutOverlap) {
    std::mt19937 rng(20261219);
    for (int round = 0; round < 310; ++round) {
        size_t alignment = size_t(1) << (rng() % 7);
        size_t padding = (rng() % 3) ? 0 : (size_t(1) << (rng() % 5));
        // a few large sets among many small ones
        bool large = round >= 300;
        size_t n = large ? 300 + rng() % 200 : 1 + rng() % 40;
        size_t horizon = large ? 150 : 1 + rng() % 30;
        std::vector<Iv> ivs;
        for (size_t i = 0; i < n; ++i) {
            size_t b = rng() % horizon;
            size_t e = b + 1 + rng() % 6;
            if (rng() % 20 == 0)
                e = SIZE_MAX;  // never reclaimed
            ivs.push_back({b, e, 1 + rng() % 5000});
        }
        std::sort(ivs.begin(), ivs.end(), [](const Iv& a, const Iv& b) {
            return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
        });
        // overwrite candidates: a dest read last where the src is written
        std::vector<Spec> specs;
        for (size_t s = 0; s < n; ++s)
            for (size_t d = 0; d < n; ++d) {
                if (s == d || ivs[d].end != ivs[s].begin + 1 || ivs[s].size > ivs[d].size ||
                    rng() % 3)
                    continue;
                size_t room = ivs[d].size - ivs[s].size;
                specs.push_back({s, d, room ? rng() % (room + 1) : 0});
            }
        SCOPED_TRACE(testing::Message() << "round " << round << " n=" << n
                                        << " align=" << alignment << " pad=" << padding);
        Packed p = pack(ivs, specs, alignment, padding);
        check_packing(p, ivs, alignment, padding);
    }
}

TEST(StaticMemAllocTest, SmallCases) {
    struct Case {
        const char* name;
        std::vector<Iv> ivs;
        std::vector<Spec> specs;
        size_t alignment, padding;
        std::vector<size_t> addr;
        size_t tot;
    };
    const std::vector<Case> cases = {
            // the second begins where the first ends: same bytes
            {"sequential", {{0, 1, 100}, {1, 2, 100}}, {}, 1, 0, {0, 0}, 100},
            // alive together, alignment 1 and no padding: plain sums
            {"overlapping", {{0, 3, 10}, {1, 3, 20}, {2, 3, 30}}, {}, 1, 0, {0, 10, 30}, 60},
            {"aligned", {{0, 3, 10}, {1, 3, 20}}, {}, 64, 0, {0, 64}, 128},
            {"padded", {{0, 3, 10}, {1, 3, 20}}, {}, 1, 6, {0, 16}, 42},
            // the output reuses the input at the view offset
            {"overwrite", {{0, 2, 100}, {1, 3, 60}}, {{1, 0, 40}}, 1, 0, {0, 40}, 100},
            // still read after the writer: no reuse
            {"overwrite too late", {{0, 3, 100}, {1, 3, 60}}, {{1, 0, 0}}, 1, 0, {0, 100}, 160},
            // two candidates: the larger one wins
            {"larger wins",
             {{0, 2, 100}, {1, 3, 30}, {1, 3, 60}},
             {{1, 0, 0}, {2, 0, 0}},
             1,
             0,
             {0, 100, 0},
             130},
            // equal sizes: the first stays
            {"first of equals",
             {{0, 2, 100}, {1, 3, 60}, {1, 3, 60}},
             {{1, 0, 0}, {2, 0, 0}},
             1,
             0,
             {0, 0, 100},
             160},
            // a chain of three in one block
            {"chain", {{0, 2, 100}, {1, 3, 80}, {2, 4, 50}}, {{1, 0, 10}, {2, 1, 20}}, 1, 0,
             {0, 10, 30}, 100},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Packed p = pack(c.ivs, c.specs, c.alignment, c.padding);
        check_packing(p, c.ivs, c.alignment, c.padding);
        for (size_t i = 0; i < c.addr.size(); ++i)
            EXPECT_EQ(p.packer->intervals()[i].addr_begin, c.addr[i]) << "interval " << i;
        EXPECT_EQ(p.packer->tot_alloc(), c.tot);
    }
}

TEST(StaticMemAllocTest, NeverReclaimedStaysBesideLaterOnes) {
    std::vector<Iv> ivs = {{0, SIZE_MAX, 64}, {1, 2, 64}, {2, 3, 64}, {3, 4, 128}};
    Packed p = pack(ivs, {}, 1, 0);
    check_packing(p, ivs, 1, 0);
    auto& all = p.packer->intervals();
    for (size_t i = 1; i < ivs.size(); ++i)
        EXPECT_TRUE(all[i].addr_begin >= 64 || all[i].addr_begin + all[i].size <= all[0].addr_begin);
    EXPECT_EQ(p.packer->tot_alloc(), 64u + 128u);
}

TEST(StaticMemAllocTest, MisuseFails) {
    size_t k0, k1;
    auto packer = IntervalPacker::make_best_fit();
    EXPECT_GRAPH_ASSERTION(packer->set_alignment(12), "!(alignment & (alignment - 1))");
    EXPECT_GRAPH_ASSERTION(packer->add(3, 3, 10, &k0), "begin < end");
    size_t a = packer->add(0, 2, 10, &k0);
    size_t b = packer->add(1, 3, 20, &k1);
    EXPECT_GRAPH_ASSERTION(packer->add_overwrite_spec(a, a, 0), "iid_src != iid_dest");
    EXPECT_GRAPH_ASSERTION(packer->add_overwrite_spec(b, a, 0), "offset + src.size <= dest.size");
    EXPECT_GRAPH_ASSERTION(packer->add_overwrite_spec(a, b, 11), "offset + src.size <= dest.size");
    EXPECT_GRAPH_ASSERTION(packer->add_overwrite_spec(a, 7, 0), "iid_src < m_intervals.size() && iid_dest < m_intervals.size()",
                           "unknown interval id");

    auto dup = IntervalPacker::make_best_fit();
    dup->add(0, 1, 1, &k0);
    dup->add(0, 1, 1, &k0);
    EXPECT_GRAPH_ASSERTION(dup->solve(), "m_key2interval.emplace(i.key, &i).second",
                           "duplicated user key");

    // a spec whose src starts after the dest ends
    auto late = IntervalPacker::make_best_fit();
    late->add(0, 1, 10, &k0);
    late->add(2, 3, 10, &k1);
    late->add_overwrite_spec(1, 0, 0);
    EXPECT_GRAPH_ASSERTION(late->solve(), "src->time_begin < dest->time_end");
}

}  // namespace
}  // namespace test
}  // namespace engine
