// The grid detector's suppression against the rule written out as it reads:
// a best and pending lists, the displaced best rejoining where its
// successor was, the overlap with one added to each side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sdk/hand/hand_detector.h"

namespace {

using sdk::hand_detail::GridBox;

float overlap(const GridBox& a, const GridBox& b) {
    const float ix = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
    const float iy = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
    if (ix <= 0.f || iy <= 0.f) return 0.f;
    const float inter = (ix + 1.f) * (iy + 1.f);
    return inter / (a.w * a.h + b.w * b.h - inter);
}

// Candidates carry their index as their only extra value. The initial best
// of score 0 is no box: a threshold of 0 or more never lets it join a list.
std::vector<float> reference(const std::vector<GridBox>& candidates, float nms, float confidence) {
    struct Entry {
        GridBox box;
        bool real;
    };
    const Entry none{GridBox{}, false};
    Entry best = none;
    std::vector<Entry> pending;
    for (const GridBox& c : candidates) {
        if (c.score > best.box.score) {
            if (best.real && best.box.score > confidence) pending.push_back(best);
            best = {c, true};
        } else {
            pending.push_back({c, true});
        }
    }
    std::vector<float> out;
    if (!(best.box.score > confidence)) return out;
    do {
        out.push_back(best.box.extra.at(0));
        Entry fresh = none;
        std::vector<Entry> next;
        for (const Entry& e : pending) {
            if (overlap(e.box, best.box) >= nms) continue;
            if (e.box.score > fresh.box.score) {
                if (fresh.real && fresh.box.score > confidence) next.push_back(fresh);
                fresh = e;
            } else {
                next.push_back(e);
            }
        }
        best = fresh;
        pending = std::move(next);
    } while (!pending.empty());
    if (best.real && best.box.score > confidence) out.push_back(best.box.extra.at(0));
    return out;
}

std::vector<float> indices_of(const std::vector<GridBox>& kept) {
    std::vector<float> out;
    for (const GridBox& g : kept) out.push_back(g.extra.at(0));
    return out;
}

// Boxes on a coarse lattice so that equal corners, touching sides and deep
// overlaps all occur; scores from few levels so that ties are common.
std::vector<GridBox> candidate_set(std::mt19937& rng, size_t n, int score_levels, int spread,
                                   float confidence) {
    std::uniform_int_distribution<int> pos(0, spread), size(1, 12), level(1, score_levels);
    std::vector<GridBox> out;
    for (size_t i = 0; i < n; ++i) {
        const float score = confidence + float(level(rng)) / float(score_levels + 1);
        out.push_back({score, float(pos(rng)) * 2.f, float(pos(rng)) * 2.f, float(size(rng)) * 2.f,
                       float(size(rng)) * 2.f, {float(i)}});
    }
    return out;
}

TEST(HandGridSuppressionTest, EqualsTheRuleOverAGridOfCandidateSets) {
    std::mt19937 rng(11);
    for (size_t n : {0u, 1u, 2u, 3u, 5u, 16u, 17u, 40u, 257u})
        for (int levels : {1, 3, 50, 100000})
            for (int spread : {0, 6, 40, 400})
                for (float nms : {0.f, 0.1f, 0.3f, 0.7f, 1.f, 2.f})
                    for (float confidence : {0.f, 0.5f}) {
                        const std::vector<GridBox> c =
                                candidate_set(rng, n, levels, spread, confidence);
                        ASSERT_EQ(reference(c, nms, confidence),
                                  indices_of(sdk::hand_detail::suppress_grid(c, nms, confidence)))
                                << "n " << n << " levels " << levels << " spread " << spread
                                << " nms " << nms << " confidence " << confidence;
                    }
}

TEST(HandGridSuppressionTest, EqualScoresFollowThePendingOrderNotTheCellOrder) {
    // the 0.8 displaces a, which rejoins at the end: with nothing
    // suppressed, c (met before a) is the best of the second round
    const std::vector<GridBox> c = {{0.6f, 0, 0, 2, 2, {0}},
                                    {0.55f, 10, 0, 2, 2, {1}},
                                    {0.6f, 20, 0, 2, 2, {2}},
                                    {0.8f, 30, 0, 2, 2, {3}}};
    EXPECT_EQ((std::vector<float>{3, 2, 0, 1}), reference(c, 0.3f, 0.5f));
    EXPECT_EQ((std::vector<float>{3, 2, 0, 1}),
              indices_of(sdk::hand_detail::suppress_grid(c, 0.3f, 0.5f)));
}

TEST(HandGridSuppressionTest, OddCoordinatesKeepTheirBoxes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<GridBox> c = {{0.9f, 0, 0, 10, 10, {0}},  {0.8f, nan, 0, 10, 10, {1}},
                                    {0.7f, 0, 0, inf, 10, {2}}, {0.95f, 0, 0, 10, nan, {3}},
                                    {0.6f, 1, 1, 10, 10, {4}},  {inf, -inf, 0, 10, 10, {5}}};
    for (float nms : {0.f, 0.3f, 1.f})
        EXPECT_EQ(reference(c, nms, 0.5f),
                  indices_of(sdk::hand_detail::suppress_grid(c, nms, 0.5f)));
}

TEST(HandGridSuppressionTest, NegativeThresholdGivesNoBoxOfItsOwn) {
    // scores at or below 0 pass a negative threshold; the initial best of
    // score 0 is no box and never a result
    const std::vector<GridBox> c = {{-0.5f, 0, 0, 10, 10, {0}},
                                    {-0.2f, 50, 0, 10, 10, {1}},
                                    {0.f, 100, 0, 10, 10, {2}},
                                    {-0.3f, 101, 0, 10, 10, {3}}};
    EXPECT_EQ((std::vector<float>{2, 1, 0}),
              indices_of(sdk::hand_detail::suppress_grid(c, 0.3f, -1.f)));
}

TEST(HandGridSuppressionTest, CandidatesNotAboveTheThresholdAreNotCandidates) {
    const std::vector<GridBox> c = {{0.9f, 0, 0, 10, 10, {0}},
                                    {0.4f, 50, 0, 10, 10, {1}},
                                    {0.3f, 100, 0, 10, 10, {2}}};
    EXPECT_EQ((std::vector<float>{0}), indices_of(sdk::hand_detail::suppress_grid(c, 0.3f, 0.5f)));
}

}  // namespace
