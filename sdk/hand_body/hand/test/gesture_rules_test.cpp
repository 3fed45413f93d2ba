#include "sdk/hand/gesture_rules.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Points = std::array<LandmarkPoint, 21>;

// A right hand seen from the palm side, wrist at the bottom, fingers up
// (image y grows downwards); index base at x 350, little base at x 260.
// thumb: 0 out to the side, 1 across the palm, 2 touching the index tip.
Points hand(int thumb, std::array<bool, 4> folded) {
    Points p{};
    p[0] = {320, 400};
    const float base_x[4] = {350, 320, 290, 260};
    for (int f = 1; f <= 4; ++f) {
        const float x = base_x[f - 1];
        const size_t b = size_t(4 * f + 1);
        p[b] = {x, 300};
        p[b + 1] = {x, 270};
        // a folded finger turns back down after its first joint
        p[b + 2] = folded[size_t(f - 1)] ? LandmarkPoint{x, 285} : LandmarkPoint{x, 240};
        p[b + 3] = folded[size_t(f - 1)] ? LandmarkPoint{x, 300} : LandmarkPoint{x, 210};
    }
    p[1] = {370, 360};
    p[2] = {395, 340};
    p[3] = {420, 320};
    p[4] = {445, 300};
    if (thumb == 1) p[3] = {330, 340}, p[4] = {300, 330};
    if (thumb == 2) p[4] = {p[8].x + 5, p[8].y};
    return p;
}

Points mirrored(Points p) {
    for (LandmarkPoint& q : p) q.x = 639.f - q.x;
    return p;
}

struct Case {
    int thumb;
    std::array<bool, 4> folded;  // index, middle, ring, little
    int gesture;
};

TEST(GestureRulesTest, TableOfHandsGivesEveryGestureAlsoMirrored) {
    const Case cases[] = {
            {0, {false, false, false, false}, 0}, {0, {false, true, true, true}, 1},
            {2, {false, true, true, true}, 2},    {2, {true, true, true, true}, 2},
            {0, {true, true, true, true}, 3},     {1, {false, false, true, true}, 4},
            {1, {false, true, true, true}, 5},    {2, {false, false, false, false}, 6},
            {2, {true, false, false, true}, 6},   {1, {true, true, true, true}, 7},
            {0, {true, false, true, false}, 8},   {1, {false, false, false, false}, 8},
    };
    for (const Case& c : cases) {
        const Points p = hand(c.thumb, c.folded);
        const std::array<int32_t, 5> states = sdk::finger_states(p);
        EXPECT_EQ(c.thumb, states[0]) << "gesture " << c.gesture;
        for (size_t f = 0; f < 4; ++f) EXPECT_EQ(c.folded[f] ? 1 : 0, states[f + 1]);
        EXPECT_EQ(c.gesture, sdk::hand_gesture(p));
        EXPECT_EQ(c.gesture, sdk::hand_gesture(mirrored(p))) << "mirrored";
    }
}

TEST(GestureRulesTest, RightAngleKeepsAFingerAndHalfADegreeMoreFoldsIt) {
    // the palm points straight up (90 degrees); the index tip bone turns
    const auto with_tip = [](float degrees) {
        Points p = hand(0, {false, false, false, false});
        const float r = degrees * 3.14159265358979f / 180.f;
        p[8] = {p[7].x + 30.f * std::cos(r), p[7].y + 30.f * std::sin(r)};
        return sdk::finger_states(p)[1];
    };
    EXPECT_EQ(0, with_tip(0.f));     // pointing right: d = 90
    EXPECT_EQ(0, with_tip(180.f));   // pointing left: d = 90
    EXPECT_EQ(1, with_tip(0.5f));    // a little downwards: d = 90.5
    EXPECT_EQ(1, with_tip(179.5f));
    EXPECT_EQ(0, with_tip(-0.5f));   // a little upwards: d = 89.5
}

TEST(GestureRulesTest, ZeroLengthBoneNeverFoldsItsFinger) {
    Points p = hand(0, {false, false, false, false});
    p[7] = p[6];  // index bone 1 has no length: its angle is NaN
    EXPECT_EQ(0, sdk::finger_states(p)[1]);
    EXPECT_EQ(0, sdk::hand_gesture(p));
    // a folded bone still folds the finger when another is degenerate
    p[8] = {p[7].x, p[7].y + 20};
    EXPECT_EQ(1, sdk::finger_states(p)[1]);
}

TEST(GestureRulesTest, ThumbTestsInOrder) {
    // the tip nearer the index tip than the index tip bone's length: 2
    Points p = hand(0, {false, false, false, false});
    p[4] = {p[8].x + 29, p[8].y};
    EXPECT_EQ(2, sdk::finger_states(p)[0]);
    p[4] = {p[8].x + 31, p[8].y};
    EXPECT_EQ(0, sdk::finger_states(p)[0]);
    // the second rule: nearer the palm than the little base, and on its
    // side, wins over the first
    p = hand(0, {true, true, true, true});
    p[4] = {p[8].x - 5, p[8].y};
    EXPECT_EQ(1, sdk::finger_states(p)[0]);
}

}  // namespace

// Each strict comparison of the thumb rules at its bound and one float step
// past it. The lengths are exact: axis-aligned or 3-4-5 sides.
TEST(GestureRulesTest, ThumbRulesAtTheirBounds) {
    const float up = std::nextafter(250.f, 1e9f), below = std::nextafter(260.f, 0.f);
    struct Row {
        const char* what;
        LandmarkPoint tip, joint;  // thumb 4 and 3; joint {0, 0}: as the hand has it
        int thumb;
    };
    const Row rows[] = {
            // tip to index tip 30, the index tip bone 30: not nearer
            {"tip distance equals the index tip bone", {380, 210}, {0, 0}, 0},
            // tip 40 from the index tip, 50 from joint 7; thumb tip bone L
            {"tip distance equals the thumb tip bone", {390, 210}, {390, 250}, 0},
            {"thumb tip bone one step longer", {390, 210}, {390, up}, 2},
            {"joint 7 distance equals the thumb tip bone", {390, 210}, {390, 260}, 0},
            {"thumb tip bone one step shorter", {390, 210}, {390, below}, 2},
            // the second test: tip 90 from the index base, as far as the little base
            {"palm test: equal lengths", {296, 228}, {0, 0}, 0},
            {"palm test: one step nearer", {std::nextafter(296.f, 1e9f), 228}, {0, 0}, 1},
            // on the index base's vertical: dot product 0; the first test gives 2
            {"palm test: dot product 0", {350, 230}, {0, 0}, 2},
            {"palm test: one step past the vertical", {std::nextafter(350.f, 0.f), 230}, {0, 0}, 1},
    };
    for (const Row& r : rows) {
        Points p = hand(0, {false, false, false, false});
        p[4] = r.tip;
        if (r.joint.x != 0) p[3] = r.joint;
        EXPECT_EQ(r.thumb, sdk::finger_states(p)[0]) << r.what;
    }
}

// d is the smaller way round: a palm at 360 degrees and a bone at about 2
// degrees are 2 apart, not 358.
TEST(GestureRulesTest, AngleDifferenceTakesTheShorterWayRound) {
    // the hand turned a quarter: (x, y) -> (700 - y, x), the palm now along +x
    Points p = hand(0, {false, true, false, false});
    for (LandmarkPoint& q : p) q = {700.f - q.y, q.x};
    p[8] = {p[7].x + 30.f, p[7].y - 1.f};  // index tip bone a little above +x
    const std::array<int32_t, 5> s = sdk::finger_states(p);
    EXPECT_EQ(0, s[1]);
    EXPECT_EQ(1, s[2]);  // a folded bone points back: 180 degrees
    EXPECT_EQ(0, s[3]);
    EXPECT_EQ(0, s[4]);
}

TEST(GestureRulesTest, StatesOutsideTheTableGiveEight) {
    struct Row {
        std::array<int32_t, 5> states;
        int32_t gesture;
    };
    const Row rows[] = {
            {{2, 0, 0, 1, 0}, 8}, {{2, 1, 1, 0, 0}, 8}, {{2, 1, 0, 0, 0}, 6},
            {{2, 0, 0, 0, 1}, 6}, {{1, 1, 1, 1, 0}, 8}, {{0, 0, 0, 0, 1}, 8},
            {{1, 0, 0, 0, 0}, 8}, {{0, 1, 0, 0, 0}, 8},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.gesture, sdk::gesture_of_states(r.states))
                << r.states[0] << r.states[1] << r.states[2] << r.states[3] << r.states[4];
}
