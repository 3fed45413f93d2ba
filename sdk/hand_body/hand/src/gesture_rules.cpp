/*
 * Turns 21 hand points into five finger states and maps the pattern of states to a gesture number
 * from 0 to 8. A mirror test first brings the points to one orientation; then bone directions are
 * compared with the direction from point 0 to point 9, and distances around point 4 decide the
 * first state.
 */
#include "sdk/hand/gesture_rules.h"

#include <cmath>

namespace sdk {

namespace {

constexpr float kPi = 3.14159265358979323846f;

struct Segment {
    LandmarkPoint p, q;
    float length;
    LandmarkPoint delta;
    float angle;  // degrees; NaN for a zero length
};

Segment segment(LandmarkPoint p, LandmarkPoint q) {
    Segment s;
    s.p = p;
    s.q = q;
    const float dx = p.x - q.x, dy = p.y - q.y;
    s.length = std::sqrt(float(double(dx) * double(dx) + double(dy) * double(dy)));
    s.delta = {q.x - p.x, q.y - p.y};
    const float a = std::acos(s.delta.x / s.length) / kPi * 180.f;
    // Image y grows downward, so a negative delta.y points up: delta (0, -1) gives 90 and (0, 1)
    // gives 360 - 90 = 270.
    s.angle = std::signbit(s.delta.y) ? a : 360.f - a;
    return s;
}

float dot(LandmarkPoint a, LandmarkPoint b) { return a.x * b.x + a.y * b.y; }

}  // namespace

std::array<int32_t, 5> finger_states(const std::array<LandmarkPoint, 21>& P) {
    Segment s0 = segment(P[0], P[9]);
    // The step from P[17] to q is P[5] - P[17] after a quarter turn: (10, 0) becomes (0, -10).
    const LandmarkPoint q{P[5].y + P[17].x - P[17].y, P[17].x + P[17].y - P[5].x};
    const Segment sq = segment(P[17], q);
    std::array<LandmarkPoint, 21> W = P;
    if (!(dot(s0.delta, sq.delta) > 0.f)) {
        for (LandmarkPoint& w : W) w.x = 639.f - w.x;
        s0 = segment(W[0], W[9]);
    }
    const float a0 = s0.angle;
    auto bone = [&](int finger, int k) {
        return segment(W[size_t(4 * finger + 1 + k)], W[size_t(4 * finger + 2 + k)]);
    };

    std::array<int32_t, 5> states{};
    for (int f = 1; f <= 4; ++f)
        for (int k = 0; k < 3; ++k) {
            float d = std::fabs(bone(f, k).angle - a0);
            // Angles wrap at 360: 350 and 10 differ by 340, folded to 20. NaN fails the next test
            // and leaves state 0.
            d = std::fmin(d, 360.f - d);
            if (d > 90.f) states[size_t(f)] = 1;
        }

    const float e = segment(W[4], W[8]).length;
    const float thumb_tip = bone(0, 2).length;
    if (e < bone(1, 2).length)
        states[0] = 2;
    else if (e < thumb_tip && segment(W[7], W[4]).length > thumb_tip)
        states[0] = 2;
    const Segment g = segment(W[5], W[17]), h = segment(W[5], W[4]);
    // Tested last, so 1 replaces a 2 set above.
    if (dot(g.delta, h.delta) > 0.f && g.length > h.length) states[0] = 1;
    return states;
}

int32_t gesture_of_states(const std::array<int32_t, 5>& s) {
    struct Row {
        std::array<int32_t, 5> states;
        int32_t gesture;
    };
    static const Row kTable[] = {
            {{0, 0, 0, 0, 0}, 0}, {{0, 0, 1, 1, 1}, 1}, {{2, 0, 1, 1, 1}, 2},
            {{2, 1, 1, 1, 1}, 2}, {{0, 1, 1, 1, 1}, 3}, {{1, 0, 0, 1, 1}, 4},
            {{1, 0, 1, 1, 1}, 5},
    };
    for (const Row& r : kTable)
        if (r.states == s) return r.gesture;
    // For example {2, 1, 0, 0, 1} matches no row and gives 6.
    if (s[0] == 2 && s[2] == 0 && s[3] == 0) return 6;
    if (s == std::array<int32_t, 5>{1, 1, 1, 1, 1}) return 7;
    return 8;
}

int32_t hand_gesture(const std::array<LandmarkPoint, 21>& points) {
    return gesture_of_states(finger_states(points));
}

}  // namespace sdk
