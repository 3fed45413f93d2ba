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
