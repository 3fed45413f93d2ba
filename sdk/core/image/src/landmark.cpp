/*
 * Turns tagged 2D landmarks into affine transforms from image coordinates to a unit frame, and
 * pairs client input with images. Points are looked up by tag in a LandmarkMap, which
 * landmark_map_of builds from a client record. add_center_points derives tags 36, 52 and 98, which
 * several fits read, so it has to run first unless the input carries them. The fits solve for
 * rotation, uniform scale and shift against fixed templates, while the box functions map a
 * bounding box to the unit square.
 */
#include "sdk/image/landmark.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "sdk/image/image.h"
#include "sdk/log.h"

namespace sdk {

// Entry i names the tag whose mean position is mean_shape81[i]. align_to_mean_shape pairs the two
// tables by index, so they have to be reordered together.
const std::array<uint32_t, 81> landmark81_tags = {
        112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 145, 146, 147, 148, 149, 150, 151,
        152, 153, 35,  32,  40,  41,  37,  33,  34,  38,  39,  0,   5,   6,   7,   1,   2,
        3,   4,   80,  85,  92,  93,  94,  95,  96,  97,  84,  81,  83,  86,  87,  88,  89,
        90,  91,  82,  68,  69,  70,  67,  71,  72,  73,  64,  65,  66,  51,  48,  56,  57,
        53,  49,  50,  54,  55,  16,  21,  22,  23,  17,  18,  19,  20};

// Coordinates lie around the origin, with x from about -0.385 to 0.384; align_to_mean_shape adds
// 0.5 to bring them into the unit square.
const std::array<LandmarkPoint, 81> mean_shape81 = {{
        {0.003335515f, 0.4546655f},      // 0: tag 112
        {-0.38537258f, -0.16585241f},    // 1: tag 113
        {-0.38468754f, -0.076957725f},   // 2: tag 114
        {-0.37735987f, 0.010273099f},    // 3: tag 115
        {-0.3618491f, 0.09760655f},      // 4: tag 116
        {-0.3356331f, 0.1823677f},       // 5: tag 117
        {-0.2943297f, 0.2602867f},       // 6: tag 118
        {-0.2385633f, 0.32851738f},      // 7: tag 119
        {-0.17177597f, 0.38738066f},     // 8: tag 120
        {-0.09381092f, 0.43537232f},     // 9: tag 121
        {0.38280812f, -0.17067416f},     // 10: tag 145
        {0.38385817f, -0.08257273f},     // 11: tag 146
        {0.37831745f, 0.0044865f},       // 12: tag 147
        {0.3647165f, 0.09158654f},       // 13: tag 148
        {0.3407263f, 0.17654416f},       // 14: tag 149
        {0.30121902f, 0.2546648f},       // 15: tag 150
        {0.2466596f, 0.3236687f},        // 16: tag 151
        {0.18041562f, 0.38405496f},      // 17: tag 152
        {0.10274004f, 0.4334431f},       // 18: tag 153
        {-0.17969973f, -0.14400873f},    // 19: tag 35
        {-0.25260547f, -0.16569448f},    // 20: tag 32
        {-0.21994087f, -0.15101598f},    // 21: tag 40
        {-0.13870704f, -0.14753667f},    // 22: tag 41
        {-0.17607383f, -0.17284541f},    // 23: tag 37
        {-0.10195022f, -0.1542061f},     // 24: tag 33
        {-0.17716727f, -0.19470844f},    // 25: tag 34
        {-0.2186565f, -0.18762425f},     // 26: tag 38
        {-0.13479741f, -0.18325599f},    // 27: tag 39
        {-0.3104055f, -0.24767f},        // 28: tag 0
        {-0.25800994f, -0.2545286f},     // 29: tag 5
        {-0.20102899f, -0.25687477f},    // 30: tag 6
        {-0.14242496f, -0.2517739f},     // 31: tag 7
        {-0.08300264f, -0.25180718f},    // 32: tag 1
        {-0.2640328f, -0.29077056f},     // 33: tag 2
        {-0.20205073f, -0.2999267f},     // 34: tag 3
        {-0.13759601f, -0.28938165f},    // 35: tag 4
        {-0.14617527f, 0.20184062f},     // 36: tag 80
        {-0.00079109607f, 0.28325668f},  // 37: tag 85
        {-0.07506224f, 0.22532976f},     // 38: tag 92
        {-0.10924911f, 0.24193083f},     // 39: tag 93
        {-0.06442596f, 0.27165392f},     // 40: tag 94
        {0.074502334f, 0.22367884f},     // 41: tag 95
        {0.10907109f, 0.24085584f},      // 42: tag 96
        {0.061826523f, 0.27129918f},     // 43: tag 97
        {-0.0006870344f, 0.23579423f},   // 44: tag 84
        {0.14496231f, 0.19943082f},      // 45: tag 81
        {-0.0007661288f, 0.20646763f},   // 46: tag 83
        {-0.03622511f, 0.17030565f},     // 47: tag 86
        {-0.094760016f, 0.18237461f},    // 48: tag 87
        {-0.073143005f, 0.2014584f},     // 49: tag 88
        {0.034245465f, 0.16962485f},     // 50: tag 89
        {0.092328705f, 0.18125096f},     // 51: tag 90
        {0.07227536f, 0.20062567f},      // 52: tag 91
        {-0.00088608084f, 0.17726037f},  // 53: tag 82
        {-0.056444105f, -0.1524999f},    // 54: tag 68
        {-0.086926386f, -0.008176721f},  // 55: tag 69
        {-0.060678493f, 0.08436917f},    // 56: tag 70
        {-0.0008724636f, 0.10207064f},   // 57: tag 67
        {0.054987468f, -0.15224591f},    // 58: tag 71
        {0.082748614f, -0.008996932f},   // 59: tag 72
        {0.058652587f, 0.083851196f},    // 60: tag 73
        {-0.1131951f, 0.054872904f},     // 61: tag 64
        {0.108700804f, 0.055573504f},    // 62: tag 65
        {-0.0018245362f, 0.035716444f},  // 63: tag 66
        {0.18105844f, -0.14440633f},     // 64: tag 51
        {0.09898541f, -0.15427084f},     // 65: tag 48
        {0.13789871f, -0.14751104f},     // 66: tag 56
        {0.21885069f, -0.15240149f},     // 67: tag 57
        {0.17360072f, -0.17356136f},     // 68: tag 53
        {0.24912095f, -0.1666739f},      // 69: tag 49
        {0.17630409f, -0.19509713f},     // 70: tag 50
        {0.13339953f, -0.1842746f},      // 71: tag 54
        {0.21688256f, -0.18762366f},     // 72: tag 55
        {0.08138199f, -0.25435668f},     // 73: tag 16
        {0.14377828f, -0.25324357f},     // 74: tag 21
        {0.20395204f, -0.2581811f},      // 75: tag 22
        {0.2578974f, -0.25611755f},      // 76: tag 23
        {0.3070607f, -0.2497101f},       // 77: tag 17
        {0.1385115f, -0.29249424f},      // 78: tag 18
        {0.20280606f, -0.30229458f},     // 79: tag 19
        {0.26305747f, -0.29198727f},     // 80: tag 20
}};

// Already in unit coordinates, in the order 36, 52, 98 in which align_three_points reads its tags.
const std::array<LandmarkPoint, 3> three_point_template = {
        {{0.25f, 0.28f}, {0.75f, 0.28f}, {0.5f, 0.7925f}}};
const std::array<LandmarkPoint, 2> two_point_template = {{{0.3633f, 0.416f}, {0.6367f, 0.416f}}};
// Lies around the origin like mean_shape81, so align_five_points shifts and scales it before the
// fit. The order is that of the tag lists there.
const std::array<LandmarkPoint, 5> five_point_template = {{{-0.17607f, -0.172844f},
                                                           {0.1736f, -0.17356f},
                                                           {-0.00182f, 0.0357164f},
                                                           {-0.14617f, 0.20185f},
                                                           {0.14496f, 0.19943f}}};
const std::array<int32_t, 6> hand_tip_indices = {0, 4, 8, 12, 16, 20};
const std::array<int32_t, 21> hand_keypoint_indices = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10,
                                                       11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

namespace {

[[noreturn]] void missing_tag(uint32_t tag) {
    sdk_error(14, "Missing landmark tag: " + std::to_string(tag));
}

struct CenterRule {
    uint32_t target;
    uint32_t sources[4];
    // The loops have to stop at count: unused sources are zero, and 0 is itself a valid tag.
    uint32_t count;
};
// No target is a source of another rule, so the rules do not depend on their order.
constexpr CenterRule kCenterRules[] = {
        {36, {32, 33, 34, 35}, 4}, {52, {48, 49, 50, 51}, 4}, {98, {80, 81}, 2}};

// N comes from the braced tag list, so a list whose length differs from the template's does not
// compile in least_squares_fit.
template <size_t N>
std::array<LandmarkPoint, N> points_of(const LandmarkMap& map, const uint32_t (&tags)[N]) {
    std::array<LandmarkPoint, N> out;
    // The result follows the order of tags, which has to match the order of the template given to
    // the fit.
    for (size_t i = 0; i < N; ++i) out[i] = map.point(tags[i]);
    return out;
}

// Least squares of p0 T.x + p1 T.y + p2 = P.x, p0 T.y - p1 T.x + p3 = P.y
// through the float normal equations; W = {p0, p1, p2, -p1, p0, p3} maps the
// template to the image, and its inverse is the result.
template <size_t N>
AffineTransform least_squares_fit(const std::array<LandmarkPoint, N>& p,
                                  const std::array<LandmarkPoint, N>& t) {
    // m depends on the template alone; the image points enter through v. Each point adds two
    // equations for the four unknowns p0 to p3, so two points are met exactly, while three are
    // fitted with the squared error measured in the image.
    float m[4][4] = {}, v[4] = {};
    for (size_t i = 0; i < N; ++i) {
        const float rows[2][4] = {{t[i].x, t[i].y, 1.f, 0.f}, {t[i].y, -t[i].x, 0.f, 1.f}};
        const float rhs[2] = {p[i].x, p[i].y};
        for (int e = 0; e < 2; ++e)
            for (int r = 0; r < 4; ++r) {
                for (int c = 0; c < 4; ++c) m[r][c] += rows[e][r] * rows[e][c];
                v[r] += rows[e][r] * rhs[e];
            }
    }
    // Elimination to upper triangular form; for four unknowns three columns are enough.
    for (int col = 0; col < 3; ++col) {
        // The largest remaining value of the column becomes the pivot, which keeps the factors f
        // at or below 1 in size and limits the rounding error of the float arithmetic.
        int pivot = col;
        for (int r = col + 1; r < 4; ++r)
            if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) pivot = r;
        if (pivot != col) {
            std::swap(m[pivot], m[col]);
            std::swap(v[pivot], v[col]);
        }
        for (int r = col + 1; r < 4; ++r) {
            const float f = m[r][col] / m[col][col];
            for (int c = col; c < 4; ++c) m[r][c] -= f * m[col][c];
            v[r] -= f * v[col];
        }
    }
    float x[4];
    // Solved from the last unknown up, as row r needs the values of x after r.
    for (int r = 3; r >= 0; --r) {
        float s = v[r];
        for (int c = r + 1; c < 4; ++c) s -= m[r][c] * x[c];
        x[r] = s / m[r][r];
    }
    // Template points (0, 0) and (1, 0) with image points (10, 20) and (30, 20) give p0 = 20, p1 =
    // 0, p2 = 10 and p3 = 20. W is then {20, 0, 10, 0, 20, 20}, and its inverse takes (30, 20)
    // back to (1, 0).
    return invert_affine({x[0], x[1], x[2], -x[1], x[0], x[3]});
}

struct Extent {
    float xmin, xmax, ymin, ymax;
};

template <typename Points>
Extent extent_of(const Points& pts) {
    // Starts from the first point, so pts must not be empty; two_point_box_transform tests for
    // that before it calls.
    Extent e{pts[0].x, pts[0].x, pts[0].y, pts[0].y};
    for (const LandmarkPoint& p : pts) {
        e.xmin = std::min(e.xmin, p.x);
        e.xmax = std::max(e.xmax, p.x);
        e.ymin = std::min(e.ymin, p.y);
        e.ymax = std::max(e.ymax, p.y);
    }
    return e;
}

std::array<LandmarkPoint, 81> points81(const LandmarkMap& map) {
    std::array<LandmarkPoint, 81> p;
    for (size_t i = 0; i < p.size(); ++i) p[i] = map.point(landmark81_tags[i]);
    return p;
}

}  // namespace

template <typename V>
void TagSlots<V>::set(uint32_t tag, const V& value) {
    // The bound is the current slot count, so a tag beyond it needs grow first. Setting a present
    // tag again replaces its value.
    if (tag >= m_slot_count) missing_tag(tag);
    m_present[tag] = true;
    m_entries[tag] = {tag, value};
}

template <typename V>
void TagSlots<V>::grow(uint64_t n) {
    // n is capped at kMaxSlotCount and the count never shrinks: with 100 slots, grow(50) changes
    // nothing.
    m_slot_count = std::max(m_slot_count, std::min(n, kMaxSlotCount));
}

template <typename V>
V& TagSlots<V>::at(uint32_t tag) {
    // Runs the const lookup so that the presence check stands in one place. Casting const away is
    // allowed because this object is not const.
    return const_cast<V&>(static_cast<const TagSlots&>(*this).at(tag));
}

template <typename V>
const V& TagSlots<V>::at(uint32_t tag) const {
    if (!has(tag)) missing_tag(tag);
    return m_entries[tag].value;
}

// The bodies of set, grow and at are in this source, so a further value type needs its own
// instantiation here to link.
template class TagSlots<LandmarkPoint>;
template class TagSlots<float>;

void LandmarkMap::add_center_points() {
    // With tag 80 at (10, 20) and tag 81 at (30, 22), tag 98 becomes (20, 21). A target that is
    // already present is overwritten.
    for (const CenterRule& rule : kCenterRules) {
        float x = 0.f, y = 0.f;
        for (uint32_t i = 0; i < rule.count; ++i) {
            const LandmarkPoint& p = point(rule.sources[i]);
            x += p.x;
            y += p.y;
        }
        set(rule.target, {x / float(rule.count), y / float(rule.count)});
    }
}

void LandmarkMap::add_center_points(LandmarkScoreMap& scores) {
    // The points come first, then the same rules average the scores: 0.9 for tag 80 and 0.7 for
    // tag 81 give tag 98 a score of 0.8.
    add_center_points();
    for (const CenterRule& rule : kCenterRules) {
        float s = 0.f;
        for (uint32_t i = 0; i < rule.count; ++i) s += scores.score(rule.sources[i]);
        scores.set(rule.target, s / float(rule.count));
    }
}

AffineTransform align_to_mean_shape(const LandmarkMap& map) {
    const std::array<LandmarkPoint, 81> p = points81(map);
    float mx = 0.f, my = 0.f;
    for (const LandmarkPoint& q : p) {
        mx += q.x;
        my += q.y;
    }
    mx /= float(p.size());
    my /= float(p.size());
    // dot and cross yield the scaled cosine and sine of the rotation. The mean shape need not be
    // centred for this: the centred points sum to zero, so shifting the shape would leave both
    // sums unchanged.
    float s = 0.f, dot = 0.f, cross = 0.f;
    for (size_t i = 0; i < p.size(); ++i) {
        const float qx = p[i].x - mx, qy = p[i].y - my;
        const LandmarkPoint& t = mean_shape81[i];
        s += qx * qx + qy * qy;
        dot += qx * t.x + qy * t.y;
        cross += qx * t.y - t.x * qy;
    }
    // s is the spread of the points about their mean, so the 81 points must not all coincide.
    const float alpha = dot / s, beta = cross / s;
    // The shift puts the mean of the points at (0.5, 0.5). With alpha 0.01, beta 0 and mean (200,
    // 100) it is (-1.5, -0.5), and 0.01 x 200 - 1.5 = 0.5.
    return {alpha, -beta, beta * my - alpha * mx + 0.5f,
            beta,  alpha, -beta * mx - alpha * my + 0.5f};
}

AffineTransform align_three_points(const LandmarkMap& map) {
    // Six equations for four unknowns: the template is approached in the least-squares sense, not
    // met exactly.
    return least_squares_fit(points_of(map, {36, 52, 98}), three_point_template);
}

AffineTransform align_two_points(const LandmarkMap& map) {
    // Four equations for four unknowns, so tag 36 lands on (0.3633, 0.416) and tag 52 on (0.6367,
    // 0.416), up to rounding.
    return least_squares_fit(points_of(map, {36, 52}), two_point_template);
}

// Solves from p to t directly, so the error is measured in t's coordinates, whereas
// least_squares_fit measures it in p's and then inverts. The results can differ when the points do
// not match the template's shape exactly.
AffineTransform similarity_fit(const std::array<LandmarkPoint, 5>& p,
                               const std::array<LandmarkPoint, 5>& t) {
    float tx = 0.f, ty = 0.f, px = 0.f, py = 0.f;
    for (size_t i = 0; i < 5; ++i) {
        tx += t[i].x;
        ty += t[i].y;
        px += p[i].x;
        py += p[i].y;
    }
    tx /= 5.f;
    ty /= 5.f;
    px /= 5.f;
    py /= 5.f;
    // sq is the spread of p and must not be zero. d has the opposite sign to cross in
    // align_to_mean_shape, which is why the result is laid out as {e, d, -d, e} and not with the
    // minus sign in the first row.
    float sq = 0.f, e = 0.f, d = 0.f;
    for (size_t i = 0; i < 5; ++i) {
        const float ax = t[i].x - tx, ay = t[i].y - ty, bx = p[i].x - px, by = p[i].y - py;
        sq += bx * bx + by * by;
        e += ax * bx + ay * by;
        d += ax * by - bx * ay;
    }
    e /= sq;
    d /= sq;
    // The shift terms carry the mean of p onto the mean of t.
    return {e, d, tx - px * e - py * d, -d, e, px * d + ty - py * e};
}

AffineTransform align_five_points(const LandmarkMap& map, int variant) {
    std::array<LandmarkPoint, 5> p;
    // Variant 0 reads the derived tags 36 and 52, variant 1 reads 37 and 53 in their place; the
    // other three are shared. Any other value stops before a point is read.
    if (variant == 0) {
        p = points_of(map, {36, 52, 66, 80, 81});
    } else if (variant == 1) {
        p = points_of(map, {37, 53, 66, 80, 81});
    } else {
        sdk_error(10, "unknown option value");
    }
    // The template in 256 scale: products in float, the rest in double,
    // each value stored as float.
    const float s = 0.7819873f;
    // D holds the first point's own factor, which cancels below, so that point's y comes out at
    // 256 / 2.42, about 105.79. The other y values are stretched by the same 1 / D, about 1.13; x
    // is not divided, and the first one is about 92.75.
    const float D = float((double(five_point_template[0].y * s) + 0.5) * 2.42);
    std::array<LandmarkPoint, 5> t;
    for (size_t i = 0; i < t.size(); ++i) {
        t[i].x = float((double(five_point_template[i].x * s) + 0.5) * 256);
        t[i].y = float((double(five_point_template[i].y * s) + 0.5) * 256 / D);
    }
    const AffineTransform m = similarity_fit(p, t);
    const float k = 1.f / 256.f;
    // Scales the output, both shift and rotation, from 256 units down to 1, so the result is in
    // unit coordinates like the other fits.
    return {m.a * k, m.b * k, m.tx * k, m.c * k, m.d * k, m.ty * k};
}

AffineTransform landmark_box_transform(const LandmarkMap& map, bool square, bool extend_up) {
    const Extent e = extent_of(points81(map));
    float left = e.xmin, right = e.xmax, top = e.ymin, bottom = e.ymax;
    if (square) {
        // The shorter side grows equally at both ends: a box with x from 10 to 50 and y from 20 to
        // 80 becomes x from 0 to 60, with y unchanged.
        const float side = std::max(e.xmax - e.xmin, e.ymax - e.ymin);
        const float wx = (side - (e.xmax - e.xmin)) / 2.f, wy = (side - (e.ymax - e.ymin)) / 2.f;
        left = e.xmin - wx;
        right = e.xmax + wx;
        top = e.ymin - wy;
        bottom = e.ymax + wy;
    }
    // Runs after the squaring, so the box is then taller than wide: a top of 20 and a bottom of 80
    // give 20 - 0.2 x 60 = 8. The limit also raises a top that was already negative to 0.
    if (extend_up) top = std::max(top - 0.2f * (bottom - top), 0.f);
    // The matrix takes the unit square to the box; the inverse takes image points to box
    // coordinates from 0 to 1.
    return invert_affine({right - left, 0.f, left, 0.f, bottom - top, top});
}

AffineTransform two_point_box_transform(const LandmarkMap& map, uint32_t tag_a, uint32_t tag_b,
                                        const std::vector<uint32_t>& tags) {
    const LandmarkPoint a = map.point(tag_a), b = map.point(tag_b);
    // The direction counts: swapping tag_a and tag_b changes the angle by half a turn and so turns
    // the result upside down.
    const float angle = std::atan2(b.y - a.y, b.x - a.x);
    const float mx = (a.x + b.x) / 2.f, my = (a.y + b.y) / 2.f;
    const float co = std::cos(angle), si = std::sin(angle);
    std::vector<LandmarkPoint> turned;
    turned.reserve(tags.size());
    for (uint32_t tag : tags) {
        const LandmarkPoint& p = map.point(tag);
        const float dx = p.x - mx, dy = p.y - my;
        // Rotates by -angle about the midpoint, which makes the line from a to b horizontal. For a
        // = (10, 10) and b = (10, 30) the angle is 90 degrees; a moves to (0, 20) and b to (20,
        // 20).
        turned.push_back({co * dx + si * dy + mx, -si * dx + co * dy + my});
    }
    if (turned.empty()) sdk_error(10, "face transform is degenerate");
    const Extent e = extent_of(turned);
    // The box is measured on the turned points, not in the image, and its shorter side is widened
    // equally at both ends.
    const float side = std::max(e.xmax - e.xmin, e.ymax - e.ymin);
    const float x0 = e.xmin - (side - (e.xmax - e.xmin)) / 2.f;
    const float y0 = e.ymin - (side - (e.ymax - e.ymin)) / 2.f;
    // rotation by +angle about M
    const AffineTransform back = {co, -si, mx - co * mx + si * my, si, co, my - si * mx - co * my};
    // The box matrix acts first, from the unit square to the turned box, then back undoes the
    // rotation. The inverse of the two leads from the image to the unit square.
    return invert_affine(compose_affine(back, {side, 0.f, x0, 0.f, side, y0}));
}

std::vector<RectInput> pair_rects_with_images(const DetectRect* rects, const ::Image* const* images,
                                              uint64_t count) {
    std::vector<RectInput> out;
    out.reserve(count);
    // Both arrays must hold count entries. A null handle gives a null image; a handle to another
    // kind of object throws from image_of, and no list is returned.
    for (uint64_t i = 0; i < count; ++i) out.push_back({rects[i], image_of(images[i])});
    return out;
}

std::vector<RectInput> pair_rects_with_image(const std::vector<DetectRect>& rects,
                                             const Image* image) {
    std::vector<RectInput> out;
    out.reserve(rects.size());
    // The rectangles share the one image pointer, which is passed on as it is, null included.
    for (const DetectRect& r : rects) out.push_back({r, image});
    return out;
}

namespace {
void check_landmark_count(const LandmarkRecord& record) {
    // A count equal to the limit is accepted. The check has to come before any read of the
    // record's tags and points, which are indexed up to count.
    if (record.count > VYN_MAX_LANDMARKS)
        sdk_error(10, "Landmark count out of range: " + std::to_string(record.count));
}
}  // namespace

std::vector<LandmarkInput> pair_landmarks_with_images(const LandmarkRecord* records,
                                                      const ::Image* const* images,
                                                      uint64_t count) {
    std::vector<LandmarkInput> out;
    // A pass of its own, so that a bad count in the last record fails before the first map is
    // built.
    for (uint64_t i = 0; i < count; ++i) check_landmark_count(records[i]);
    out.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
        out[i].map = landmark_map_of(records[i]);
        out[i].image = image_of(images[i]);
    }
    return out;
}

LandmarkMap landmark_map_of(const LandmarkRecord& record) {
    // Checked here too, for callers that hand in a single record.
    check_landmark_count(record);
    LandmarkMap map;
    // Tags beyond the slots are skipped, so an unknown tag does not fail the whole record. If a
    // tag occurs twice, the later entry wins.
    for (uint64_t j = 0; j < record.count; ++j)
        if (record.tags[j] < LandmarkMap::kSlotCount) map.set(record.tags[j], record.points[j]);
    return map;
}

void pair_landmark_maps_with_images(const LandmarkMap* maps, const ::Image* const* images,
                                    uint64_t count, std::vector<LandmarkInput>& out) {
    // Reuses the caller's vector, whose former entries are overwritten or dropped. If image_of
    // throws at entry i, out already has its new size and the new entries before i.
    out.resize(count);
    for (uint64_t i = 0; i < count; ++i) out[i] = {maps[i], image_of(images[i])};
}

}  // namespace sdk
