// The IoU associator: overlap, line fits, matching, births, misses,
// reports, and the assignment solver against brute force. The line fits'
// bits come from tools/gen_face_rule_tables.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "sdk/track/track_associator.h"
#include "track_rule_tables.h"

namespace {

using Box = std::array<float, 4>;

sdk::TrackObservation obs(const Box& b, float score = 0.9f, bool confident = true) {
    sdk::TrackObservation o;
    o.box = o.raw_box = b;
    o.score = o.raw_score = score;
    o.confident = confident;
    return o;
}

TEST(Iou, CountsSizesInclusively) {
    EXPECT_FLOAT_EQ(50.f / 150.f, sdk::inclusive_iou({0, 0, 9, 9}, {5, 0, 14, 9}));
    EXPECT_FLOAT_EQ(1.f, sdk::inclusive_iou({0, 0, 9, 9}, {0, 0, 9, 9}));
    EXPECT_FLOAT_EQ(0.f, sdk::inclusive_iou({0, 0, 9, 9}, {20, 0, 29, 9}));
}

TEST(Iou, AUnionBelowOneCountsAsOne) {
    // 0.5 x 0.5 inclusive: the overlap with itself over a union of 1
    EXPECT_FLOAT_EQ(0.25f, sdk::inclusive_iou({0, 0, -0.5f, -0.5f}, {0, 0, -0.5f, -0.5f}));
}

// The means and sums in single precision, the sum of squares in double
// rounded after each addition, the denominator in double: bit for bit.
TEST(LinearPredictor, FitsTheRulesBits) {
    for (const auto& c : track_rules::fit_cases()) {
        sdk::LinearPredictor p;
        p.fit(c.ts, c.vs);
        EXPECT_EQ(c.slope, p.slope) << c.name;
        EXPECT_EQ(c.intercept, p.intercept) << c.name;
    }
}

TEST(LinearPredictor, FitsALine) {
    sdk::LinearPredictor p;
    p.fit({0, 1, 2}, {10, 12, 14});
    EXPECT_FLOAT_EQ(2.f, p.slope);
    EXPECT_FLOAT_EQ(10.f, p.intercept);
    p.fit({5}, {7});
    EXPECT_FLOAT_EQ(0.f, p.slope);
    EXPECT_FLOAT_EQ(7.f, p.predict(100));
    p.fit({}, {});
    EXPECT_FLOAT_EQ(7.f, p.intercept);
}

TEST(TrackAssociator, ReportsAtTheThirdConfidentFrame) {
    sdk::TrackAssociator a(0.5f, 4);
    for (int f = 1; f <= 3; ++f) {
        a.update({obs({0, 0, 99, 99})});
        EXPECT_EQ(f == 3 ? 1u : 0u, a.report().size()) << f;
    }
    EXPECT_EQ(1, a.report()[0].id);
}

TEST(TrackAssociator, MatchesFromIouPointThree) {
    // a track at {0..99}: iou with a box moved by d, inclusive sizes
    auto iou_of_shift = [](float d) { return sdk::inclusive_iou({0, 0, 99, 99}, {d, 0, 99 + d, 99}); };
    float match = 0, miss = 0;
    for (float d = 0; d < 100; d += 0.25f) {
        if (iou_of_shift(d) >= 0.3f) match = d;
        if (iou_of_shift(d) < 0.3f && miss == 0) miss = d;
    }
    for (auto c : {std::make_pair(match, 1u), std::make_pair(miss, 2u)}) {
        sdk::TrackAssociator a(0.5f, 4);
        a.update({obs({0, 0, 99, 99})});
        a.update({obs({c.first, 0, 99 + c.first, 99})});
        EXPECT_EQ(c.second, a.tracks().size()) << "shift " << c.first;
    }
}

// A track born at {0..99}: the next frame's observation inside it, of
// inclusive width 30 (iou 0.3, cost 0.7 exactly) and a hundredth of a
// pixel to each side.
TEST(TrackAssociator, MatchingCostAtItsBound) {
    const struct {
        const char* name;
        float right;
        size_t tracks;
    } cases[] = {{"cost 0.7 matches", 29.f, 1}, {"cost 0.6999 matches", 29.01f, 1},
                 {"cost 0.7001 does not", 28.99f, 2}};
    for (const auto& c : cases) {
        sdk::TrackAssociator a(0.5f, 4);
        a.update({obs({0, 0, 99, 99})});
        a.update({obs({0, 0, c.right, 99})});
        EXPECT_EQ(c.tracks, a.tracks().size()) << c.name;
    }
}

// Reports per frame of one face: confident observations counted (not
// hits), the newest one confident, the best score at the threshold.
TEST(TrackAssociator, ReportRules) {
    const float below = std::nextafter(0.5f, 0.f);
    const struct {
        const char* name;
        std::vector<std::pair<float, bool>> frames;  // score, confident
        std::vector<size_t> reports;
    } cases[] = {
            {"an unconfident frame between delays the report",
             {{0.9f, true}, {0.9f, false}, {0.9f, true}, {0.9f, true}},
             {0, 0, 0, 1}},
            {"an unconfident newest frame is not reported",
             {{0.9f, true}, {0.9f, true}, {0.9f, true}, {0.9f, false}},
             {0, 0, 1, 0}},
            {"a best score at the threshold reports",
             {{0.5f, true}, {0.5f, true}, {0.5f, true}},
             {0, 0, 1}},
            {"a best score below it does not",
             {{below, true}, {below, true}, {below, true}},
             {0, 0, 0}},
            {"the best of every frame counts",
             {{0.9f, true}, {0.1f, true}, {0.1f, true}},
             {0, 0, 1}},
    };
    for (const auto& c : cases) {
        sdk::TrackAssociator a(0.5f, 4);
        std::vector<size_t> reports;
        for (const auto& f : c.frames) {
            a.update({obs({0, 0, 99, 99}, f.first, f.second)});
            reports.push_back(a.report().size());
        }
        EXPECT_EQ(c.reports, reports) << c.name;
    }
}

TEST(TrackAssociator, KeepsSixObservations) {
    sdk::TrackAssociator a(0.5f, 4);
    for (size_t f = 1; f <= 8; ++f) {
        a.update({obs({0, 0, 99, 99})});
        ASSERT_EQ(1u, a.tracks().size());
        EXPECT_EQ(std::min<size_t>(f, 6), a.tracks()[0]->observations.size()) << f;
        EXPECT_EQ(std::min<size_t>(f, 6), a.tracks()[0]->frames.size()) << f;
    }
}

TEST(TrackAssociator, TheFifthMissErases) {
    sdk::TrackAssociator a(0.5f, 4);
    a.update({obs({0, 0, 99, 99})});
    for (int m = 1; m <= 4; ++m) {
        a.update({});
        ASSERT_EQ(1u, a.tracks().size());
        EXPECT_TRUE(a.report().empty());
    }
    a.update({});
    EXPECT_TRUE(a.tracks().empty());
}

TEST(TrackAssociator, EveryKeptObservationHoldsEverySlot) {
    // each frame brings one landmark; the rest of its slots read as zero
    // points, through births, matches and the history's turnover
    sdk::TrackAssociator a(0.5f, 4);
    for (uint32_t f = 0; f < 9; ++f) {
        sdk::TrackObservation o = obs({0, 0, 99, 99});
        o.landmarks.set(f, LandmarkPoint{float(f + 1), 2.f});
        a.update({o});
        ASSERT_EQ(1u, a.tracks().size());
        const auto& kept = a.tracks()[0]->observations;
        for (size_t k = 0; k < kept.size(); ++k) {
            const uint32_t own = f + 1 - uint32_t(kept.size()) + uint32_t(k);
            for (uint32_t slot = 0; slot < sdk::LandmarkMap::kSlotCount; ++slot) {
                ASSERT_TRUE(kept[k].landmarks.has(slot)) << f << " " << k << " " << slot;
                const LandmarkPoint p = kept[k].landmarks.point(slot);
                EXPECT_EQ(slot == own ? float(own + 1) : 0.f, p.x) << f << " " << k << " " << slot;
            }
        }
    }
}

TEST(TrackAssociator, BirthsTakeConsecutiveIds) {
    sdk::TrackAssociator a(0.5f, 4);
    a.update({obs({0, 0, 9, 9}), obs({100, 0, 109, 9}, 0.9f, false), obs({200, 0, 209, 9})});
    ASSERT_EQ(2u, a.tracks().size());
    EXPECT_EQ(1, a.tracks()[0]->id);
    EXPECT_EQ(2, a.tracks()[1]->id);
    EXPECT_TRUE(a.remove(1));
    EXPECT_FALSE(a.remove(1));
    a.clear();
    a.update({obs({0, 0, 9, 9})});
    EXPECT_EQ(1, a.tracks()[0]->id);
    // the ids wrap at 65535 to 0
    a.clear();
    a.set_last_id(65533);
    a.update({obs({0, 0, 9, 9}), obs({100, 0, 109, 9}), obs({200, 0, 209, 9})});
    EXPECT_EQ(65534, a.tracks()[0]->id);
    EXPECT_EQ(0, a.tracks()[1]->id);
    EXPECT_EQ(1, a.tracks()[2]->id);
}

TEST(TrackAssociator, ReportsBlendOrKeepTheRawBox) {
    sdk::TrackAssociator a(0.5f, 4);
    a.update({obs({0, 0, 99, 99})});
    a.update({obs({2, 0, 101, 99})});
    a.update({obs({4, 0, 103, 99}, 0.7f)});
    ASSERT_EQ(1u, a.report().size());
    EXPECT_FLOAT_EQ(3.f, a.report()[0].observation.box[0]);  // half of each
    EXPECT_FLOAT_EQ(0.7f, a.report()[0].observation.score);
    // a gap of two frames: the newest raw box unchanged
    a.update({});
    EXPECT_TRUE(a.report().empty());  // missed in this frame
    a.update({obs({8, 0, 107, 99})});
    ASSERT_EQ(1u, a.report().size());
    EXPECT_FLOAT_EQ(8.f, a.report()[0].observation.box[0]);
}

TEST(TrackAssociator, ReportsIntoAListInUse) {
    sdk::TrackAssociator a(0.5f, 4);
    std::vector<sdk::TrackReport> used(3);
    used[0].id = 7;
    used[1].observation.score = 3.f;
    for (int f = 0; f < 9; ++f) {
        a.update({obs({float(2 * f), 0, float(99 + 2 * f), 99}), obs({300, 0, 399, 99}, 0.6f)});
        const std::vector<sdk::TrackReport> fresh = a.report();
        a.report(used);
        ASSERT_EQ(fresh.size(), used.size()) << f;
        for (size_t k = 0; k < fresh.size(); ++k) {
            EXPECT_EQ(fresh[k].id, used[k].id) << f;
            EXPECT_EQ(fresh[k].observation.box, used[k].observation.box) << f;
            EXPECT_EQ(fresh[k].observation.score, used[k].observation.score) << f;
        }
    }
    EXPECT_EQ(2u, used.size());
}

TEST(SolveAssignment, SmallShapes) {
    // 2 x 3: distinct columns; 3 x 2: one row left out
    const std::vector<int> a = sdk::solve_assignment({{0.9f, 0.1f, 0.5f}, {0.2f, 0.1f, 0.9f}});
    EXPECT_EQ((std::vector<int>{1, 0}), a);
    const std::vector<int> b = sdk::solve_assignment({{0.1f, 0.9f}, {0.9f, 0.2f}, {0.5f, 0.5f}});
    EXPECT_EQ((std::vector<int>{0, 1, -1}), b);
    EXPECT_TRUE(sdk::solve_assignment({}).empty());
    EXPECT_EQ((std::vector<int>{-1}), sdk::solve_assignment({{}}));
}

// A value counts as zero below 2.220446e-16 (2^-52 as a float): at the
// bound it is no zero and the first true zero is starred; one float step
// below it is, and being first it takes the star. Rows by columns and
// columns by rows.
TEST(SolveAssignment, ZerosBelowTheTolerance) {
    const float bound = 0x1p-52f, below = std::nextafter(bound, 0.f);
    const struct {
        const char* name;
        std::vector<std::vector<float>> m;
        std::vector<int> want;
    } cases[] = {{"1 x 2, at the bound", {{bound, 0.f}}, {1}},
                 {"1 x 2, one step below", {{below, 0.f}}, {0}},
                 {"2 x 1, at the bound", {{bound}, {0.f}}, {-1, 0}},
                 {"2 x 1, one step below", {{below}, {0.f}}, {0, -1}}};
    for (const auto& c : cases) EXPECT_EQ(c.want, sdk::solve_assignment(c.m)) << c.name;
}

using Matrix = std::vector<std::vector<float>>;

// The negative-entry text is not checked here (a solve that never ends is
// the test's timeout).
std::vector<int> solve_quietly(const Matrix& m) {
    testing::internal::CaptureStderr();
    std::vector<int> a = sdk::solve_assignment(m);
    testing::internal::GetCapturedStderr();
    return a;
}

// Every row a distinct column, min(rows, cols) of them.
void expect_assignment(const Matrix& m, const std::vector<int>& a) {
    ASSERT_EQ(m.size(), a.size());
    std::vector<int> used;
    for (int c : a) {
        if (c < 0) continue;
        ASSERT_LT(size_t(c), m[0].size());
        used.push_back(c);
    }
    EXPECT_EQ(std::min(m.size(), m[0].size()), used.size());
    std::sort(used.begin(), used.end());
    EXPECT_TRUE(std::adjacent_find(used.begin(), used.end()) == used.end());
}

// Tracks predicted from non-finite boxes cost no number: both orientations
// end, and a finite pairing wins over one through such a cost.
TEST(SolveAssignment, NonFiniteCostsEndAndLose) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        std::vector<std::vector<float>> m;
        std::vector<int> want;
    } cases[] = {
            {{{nan, 0.2f}, {0.1f, nan}}, {1, 0}},
            {{{nan, nan, 0.3f}, {0.5f, inf, nan}}, {2, 0}},
            {{{nan, nan}, {0.5f, inf}, {-inf, 0.4f}}, {-1, 0, 1}},
            {{{inf}, {nan}, {0.9f}}, {-1, -1, 0}},
            {{{nan, nan, nan}}, {0}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, solve_quietly(c.m));
    std::mt19937 rng(62);
    const float values[] = {0.f, 0.25f, 0.5f, 1.f, nan, inf, -inf, 3e38f};
    for (size_t rows = 1; rows <= 6; ++rows)
        for (size_t cols = 1; cols <= 7; ++cols)
            for (int k = 0; k < 6; ++k) {
                Matrix m(rows, std::vector<float>(cols));
                for (auto& row : m)
                    for (float& v : row) v = values[rng() % (sizeof values / sizeof values[0])];
                expect_assignment(m, solve_quietly(m));
            }
}

TEST(SolveAssignment, NegativeEntriesAreReported) {
    testing::internal::CaptureStderr();
    const std::vector<int> a = sdk::solve_assignment({{-1.f}});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ((std::vector<int>{0}), a);
    EXPECT_EQ("All matrix elements have to be non-negative.\n", err);
}

double total(const std::vector<std::vector<float>>& m, const std::vector<int>& a) {
    double t = 0;
    for (size_t r = 0; r < a.size(); ++r)
        if (a[r] >= 0) t += m[r][size_t(a[r])];
    return t;
}

// The minimum over every assignment of min(rows, cols) pairs.
double brute_force(const std::vector<std::vector<float>>& m) {
    const size_t rows = m.size(), cols = m[0].size();
    std::vector<int> cols_perm(cols);
    std::iota(cols_perm.begin(), cols_perm.end(), 0);
    double best = 1e30;
    do {
        double t = 0;
        for (size_t r = 0; r < std::min(rows, cols); ++r) {
            if (rows <= cols) t += m[r][size_t(cols_perm[r])];
        }
        if (rows <= cols) best = std::min(best, t);
    } while (std::next_permutation(cols_perm.begin(), cols_perm.end()));
    if (rows > cols) {
        std::vector<int> rows_perm(rows);
        std::iota(rows_perm.begin(), rows_perm.end(), 0);
        do {
            double t = 0;
            for (size_t c = 0; c < cols; ++c) t += m[size_t(rows_perm[c])][c];
            best = std::min(best, t);
        } while (std::next_permutation(rows_perm.begin(), rows_perm.end()));
    }
    return best;
}

TEST(SolveAssignment, MatchesBruteForce) {
    std::mt19937 rng(55);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    for (size_t rows = 1; rows <= 6; ++rows)
        for (size_t cols = 1; cols <= 7; ++cols)
            for (int k = 0; k < 8; ++k) {
                std::vector<std::vector<float>> m(rows, std::vector<float>(cols));
                for (auto& row : m)
                    for (float& v : row) v = k % 2 ? float(int(u(rng) * 4)) / 4.f : u(rng);  // ties too
                const std::vector<int> a = sdk::solve_assignment(m);
                ASSERT_EQ(rows, a.size());
                std::vector<int> used;
                for (int c : a)
                    if (c >= 0) used.push_back(c);
                ASSERT_EQ(std::min(rows, cols), used.size()) << rows << "x" << cols;
                std::sort(used.begin(), used.end());
                ASSERT_TRUE(std::adjacent_find(used.begin(), used.end()) == used.end());
                EXPECT_NEAR(brute_force(m), total(m, a), 1e-4) << rows << "x" << cols << " #" << k;
            }
}

}  // namespace
