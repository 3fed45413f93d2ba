// Face results: the getters, the pose from landmarks, the 101- and 106-point
// layouts, the rectangle adjustment by roll and the smile smoothing.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "fd_image.h"
#include "fd_log.h"
#include "analysis.h"
#include "handle.h"

namespace faced {

namespace {

// Answers a client's questions about the faces the handle already holds: pose, landmarks in
// several layouts, rectangles, attributes and features. The getters check their arguments, pick
// the stored data by the configured detect mode, and return a small status code, while a failure
// inside a model call is thrown as VYNErrorCode. Landmark layouts are built from 81 points by
// copying, shifting and curve sampling. Attribute and feature calls convert the client's image
// first and pass it on with the face's landmark record. Smile smoothing and the last extracted
// feature live in the handle between calls, so results there depend on earlier calls.
float clamp1(float v) { return std::clamp(v, -1.f, 1.f); }

VYN_POINT add(VYN_POINT a, VYN_POINT b) { return {a.x + b.x, a.y + b.y}; }
VYN_POINT sub(VYN_POINT a, VYN_POINT b) { return {a.x - b.x, a.y - b.y}; }
VYN_POINT mul(VYN_POINT a, float k) { return {a.x * k, a.y * k}; }
VYN_POINT mul2(VYN_POINT a, float sx, float sy) { return {a.x * sx, a.y * sy}; }
VYN_POINT mid(VYN_POINT a, VYN_POINT b) { return mul(add(a, b), 0.5f); }

// The cubic Bezier curve from a to d through b at 1/3 and c at 2/3.
VYN_POINT cubic(VYN_POINT a, VYN_POINT b, VYN_POINT c, VYN_POINT d, double t) {
    // Solves for a Bezier control point from the points on the curve: 3p - 1.5q - 5r/6 + s/3. For
    // values 0, 3, 3, 0 both controls become 4.5, and the curve at t = 1/3 gives 2 + 1 = 3 again.
    auto control = [](float p, float q, float r, float s) {
        return float(1.5 * (2.0 * p - q - (5.0 / 9.0) * r + (2.0 / 9.0) * s));
    };
    // The second control point uses the same formula with the four points in reverse order, since
    // the curve is symmetric under swapping its ends.
    const float c1x = control(b.x, c.x, a.x, d.x), c1y = control(b.y, c.y, a.y, d.y);
    const float c2x = control(c.x, b.x, d.x, a.x), c2y = control(c.y, b.y, d.y, a.y);
    const double u = 1 - t;
    auto at = [&](float p0, float p1, float p2, float p3) {
        return float(u * u * u * p0 + 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t * p3);
    };
    return {at(a.x, c1x, c2x, d.x), at(a.y, c1y, c2y, d.y)};
}

// The quadratic curve from a to b through m at 0.5.
VYN_POINT quad(VYN_POINT a, VYN_POINT m, VYN_POINT b, double t) {
    // The control value that makes the curve pass through m: for a = 0, m = 3, b = 4 it is 6 - 2 =
    // 4, and t = 0.5 gives 0 + 2 + 1 = 3.
    const float cx = float(2.0 * m.x - (double(a.x) + b.x) / 2.0);
    const float cy = float(2.0 * m.y - (double(a.y) + b.y) / 2.0);
    const double u = 1 - t;
    return {float(u * u * a.x + 2 * u * t * cx + t * t * b.x),
            float(u * u * a.y + 2 * u * t * cy + t * t * b.y)};
}

// Copies a value out of an untyped result by byte offset. memcpy keeps this valid for an unaligned
// offset; there is no bounds check, so the offset must fit the record.
template <typename T>
T read_at(const void* record, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof v);
    return v;
}

// Gives a pointer into the handle's own list, or null for an index outside it. Mode 0 reads the
// still-image results and the other modes the tracked ones, so callers that must refuse mode 5 do
// so before calling. The pointer lasts no longer than the list's present contents.
const LandmarkRecord* face_landmarks(const _VYN_FD_API& h, int32_t i) {
    if (h.config.detectmode == 0) {
        if (i < 0 || size_t(i) >= h.detected.size()) return nullptr;
        return &h.detected[size_t(i)].landmarks;
    }
    if (i < 0 || size_t(i) >= h.tracked.size()) return nullptr;
    return &h.tracked[size_t(i)].landmarks;
}

// The landmark-attribute result's pose and smile (roll, pitch, yaw at
// 4704, 4708, 4712; smile at 4948).
void read_pose(const void* result, VYN_FACE_INFO* out) {
    out->roll = read_at<float>(result, 4704);
    out->pitch = read_at<float>(result, 4708);
    out->yaw = read_at<float>(result, 4712);
}

// Runs the smile model, smooths its value over smile_window calls and also writes the pose found
// in the same result. The smoothing state is kept by index i, and the caller has already checked
// that i is not negative.
void smile(_VYN_FD_API& h, Image* image, const LandmarkRecord* lm, int32_t i, VYN_FACE_INFO* out) {
    debug_line("get_attribute happy");
    const void* result = nullptr;
    const Image* images[1] = {image};
    const int st = VYN_predict_landmark_attribute(h.happy_status_handle, images, lm, 1, &result);
    // A zero status with no result still counts as a failure and is thrown as code 1.
    if (st != 0 || !result) throw VYNErrorCode{st ? st : 1};
    const float p = read_at<float>(result, 4948);
    const float window = h.config.smile_window;
    float value;
    if (window <= 1) {
        value = p;
    } else {
        // an index past the lists of the last frame grows them first
        const size_t k = size_t(i);
        if (h.smile_countdown.size() <= k) h.smile_countdown.resize(k + 1, window);
        if (h.smile_sum.size() <= k) h.smile_sum.resize(k + 1, 0.f);
        // The references are taken after both resizes, because growing a vector may move its
        // elements.
        float& c = h.smile_countdown[k];
        float& s = h.smile_sum[k];
        // With a window of 3 and three calls at 0.8, each returns 0 while the sum climbs to 2.4
        // and the countdown drops to 0. The fourth call returns 2.4 / 3 = 0.8 and starts over; its
        // own p is not added to the new sum.
        if (c <= 0) {
            value = s / window;
            c = window;
            s = 0;
        } else {
            value = 0;
            if (p > h.smile_threshold) {
                s += p;
                c -= 1;
            } else {
                // A value at or below the threshold breaks the run, so the scores averaged above
                // come from consecutive calls over the threshold.
                s = 0;
                c = window;
            }
        }
    }
    out->smile = value;
    read_pose(result, out);
    // Keeps the handle's stored copy in step with what the client receives; an index past that
    // list is left out.
    if (size_t(i) < h.stored_infos.size()) {
        VYN_FACE_INFO& stored = h.stored_infos[size_t(i)];
        stored.smile = value;
        stored.pitch = out->pitch, stored.yaw = out->yaw, stored.roll = out->roll;
    }
    debug_line("get_attribute detect count:%d", int(h.frame_counter));
    debug_line("get_attribute happy:%f", double(value));
    debug_line("get_attribute pitch:%f, roll:%f, yaw:%f", double(out->pitch), double(out->roll),
               double(out->yaw));
}

}  // namespace

// Estimates the three angles, in radians, from four of the points by comparing distances, without
// a model. Needs at least 65 points at p.
Pose landmark_pose(const VYN_POINT* p) {
    const VYN_POINT A = p[0], B = p[9], C = p[35], D = p[64];
    Pose r{};
    // The y difference is reversed because image rows grow downwards: A at (0, 0) and B at (10,
    // -10) give atan2(10, 10), about 0.785.
    r.roll = std::atan2(A.y - B.y, B.x - A.x);
    if (r.roll < -float(M_PI)) r.roll += float(2 * M_PI);
    const VYN_POINT v = sub(B, A);
    // The small terms here and in the sums below keep the divisions finite when points coincide.
    const float n = std::sqrt(v.x * v.x + v.y * v.y + 1e-7f);
    const VYN_POINT ca = sub(C, A), cb = sub(C, B);
    // a and b split the line from A to B at the foot of C. With A (0, 0), B (10, 0) and C (6, 5)
    // they are 6 and 4, so yaw is asin(0.1 * 2 / 1.1), about 0.18; equal parts give 0.
    const float a = (v.x * ca.x + v.y * ca.y) / n;
    const float b = -(v.x * cb.x + v.y * cb.y) / n;
    const float s = a + b + 1e-9f;
    // The clamp matters when C falls outside the segment: a = 12 and b = -2 would ask for
    // asin(1.27), which is NaN without it.
    r.yaw = b <= a ? std::asin(clamp1((a / s - 0.5f) * 2 / 1.1f))
                   : -std::asin(clamp1((b / s - 0.5f) * 2 / 1.1f));
    const VYN_POINT M = mid(A, B);
    const float d1 = std::hypot(C.x - M.x, C.y - M.y), d2 = std::hypot(D.x - C.x, D.y - C.y);
    const float s2 = d1 + d2 + 1e-9f;
    const float pp = d2 <= d1 ? std::asin(clamp1((d1 / s2 - 0.5f) * 2 / 1.1f))
                              : -std::asin(clamp1((d2 / s2 - 0.5f) * 2 / 1.1f));
    // Equal distances d1 and d2 thus give a pitch of about 0.157, not 0.
    r.pitch = pp + 0.15707964f;
    return r;
}

// Fills 106 points from 81. p and o must not overlap, since p is read until the last lines, after
// most of o has been written.
void expand_to_106(const VYN_POINT* p, VYN_POINT* o) {
    auto C = [&](int a, int b, int c, int d, double t) { return cubic(p[a], p[b], p[c], p[d], t); };
    // rs is ts backwards, for spans whose four source points run against the output order: o[17]
    // to o[20] go from p[64] towards p[78], though the curve is given from 78 to 64.
    const double ts[4] = {0.2, 0.4, 0.6, 0.8}, rs[4] = {0.8, 0.6, 0.4, 0.2};
    // A negative t extends the curve past its first point, so o[0] and o[32] lie beyond the two
    // ends of the source contour.
    o[0] = C(62, 65, 66, 67, -0.2);
    o[1] = p[62];
    for (int k = 0; k < 4; ++k) o[2 + k] = C(62, 65, 66, 67, ts[k]);
    o[6] = p[67];
    for (int k = 0; k < 4; ++k) o[7 + k] = C(67, 68, 69, 70, ts[k]);
    o[11] = p[70];
    for (int k = 0; k < 4; ++k) o[12 + k] = C(70, 71, 72, 64, ts[k]);
    o[16] = p[64];
    for (int k = 0; k < 4; ++k) o[17 + k] = C(78, 79, 80, 64, rs[k]);
    o[21] = p[78];
    for (int k = 0; k < 4; ++k) o[22 + k] = C(75, 76, 77, 78, rs[k]);
    o[26] = p[75];
    for (int k = 0; k < 4; ++k) o[27 + k] = C(63, 73, 74, 75, rs[k]);
    o[31] = p[63];
    o[32] = C(63, 73, 74, 75, -0.2);
    const int direct1[] = {18, 22, 20, 24};
    for (int k = 0; k < 4; ++k) o[33 + k] = p[direct1[k]];
    // o[37] and o[67] sit on opposite sides of p[19], shifted by 0.4 of the same difference; o[38]
    // and o[68] do so around p[26].
    o[37] = add(p[19], mul(sub(p[24], p[25]), 0.4f));
    o[38] = add(p[26], mul(sub(p[30], p[31]), 0.4f));
    const int direct2[] = {30, 28, 32, 27};
    for (int k = 0; k < 4; ++k) o[39 + k] = p[direct2[k]];
    // E, two points at thirds and p[34] form an evenly spaced line in o[43] to o[46].
    const VYN_POINT E = add(mid(p[36], p[37]), mul(sub(p[34], p[35]), 0.4f));
    o[43] = E;
    o[44] = add(p[34], mul(sub(E, p[34]), 2.f / 3.f));
    o[45] = add(p[34], mul(sub(E, p[34]), 1.f / 3.f));
    o[46] = p[34];
    // x and y get different weights, so the shift is not along the line between the two points.
    // o[47] and o[48] mirror each other about p[42].
    o[47] = add(p[42], mul2(sub(p[40], p[35]), 1.f / 6.f, 0.1f));
    o[48] = add(p[42], mul2(sub(p[35], p[40]), 1.f / 6.f, 0.1f));
    o[49] = p[35];
    o[50] = add(p[43], mul2(sub(p[35], p[41]), 1.f / 6.f, 0.1f));
    o[51] = add(p[43], mul2(sub(p[41], p[35]), 1.f / 6.f, 0.1f));
    const int block[] = {1, 5, 7, 2, 8, 6, 10, 14, 16, 11, 17, 15, 23, 21, 25};
    for (int k = 0; k < 15; ++k) o[52 + k] = p[block[k]];
    o[67] = add(p[19], mul(sub(p[25], p[24]), 0.4f));
    o[68] = add(p[26], mul(sub(p[31], p[30]), 0.4f));
    const int block2[] = {31, 29, 33, 3, 4, 0, 12, 13, 9, 36, 37, 38, 39, 40, 41,
                          44, 50, 48, 46, 49, 51, 45, 61, 60, 55, 59, 58};
    for (int k = 0; k < 27; ++k) o[69 + k] = p[block2[k]];
    // M pulls the two points p[44] and p[45] inwards by 15 percent of their distance to it.
    const VYN_POINT M = mid(p[47], p[54]);
    o[96] = add(p[44], mul(sub(M, p[44]), 0.15f));
    o[97] = p[52], o[98] = p[47], o[99] = p[53];
    o[100] = add(p[45], mul(sub(M, p[45]), 0.15f));
    o[101] = p[57], o[102] = p[54], o[103] = p[56];
    o[104] = p[0], o[105] = p[9];
}

// Fills 101 points from 81, with the same ban on overlapping buffers as expand_to_106. The contour
// points are copied here instead of resampled.
void expand_to_101(const VYN_POINT* p, VYN_POINT* o) {
    auto C = [&](int a, int b, int c, int d, double t) { return cubic(p[a], p[b], p[c], p[d], t); };
    auto Q = [&](int a, int m, int b, double t) { return quad(p[a], p[m], p[b], t); };
    const double q[3] = {0.25, 0.5, 0.75}, rq[3] = {0.75, 0.5, 0.25};
    o[0] = p[62];
    const int contour[] = {65, 66, 67, 68, 69, 70, 71, 72, 64, 80, 79, 78, 77, 76, 75, 74, 73, 63};
    for (int k = 0; k < 18; ++k) o[1 + k] = p[contour[k]];
    o[19] = p[18];
    for (int k = 0; k < 3; ++k) o[20 + k] = C(18, 22, 20, 24, q[k]);
    o[23] = p[24], o[24] = p[19], o[25] = p[25];
    // Sampled from high t to low so that the points continue from p[25] back towards p[18].
    for (int k = 0; k < 3; ++k) o[26 + k] = C(18, 23, 21, 25, rq[k]);
    o[29] = p[26], o[30] = p[30];
    for (int k = 0; k < 3; ++k) o[31 + k] = C(30, 28, 32, 27, q[k]);
    o[34] = p[27];
    for (int k = 0; k < 3; ++k) o[35 + k] = C(31, 29, 33, 27, rq[k]);
    o[38] = p[31], o[39] = p[1];
    // the eyes: four quadratic arcs each, two points per arc
    const int eyes[2][9] = {{1, 5, 3, 7, 2, 8, 4, 6, 1}, {10, 14, 12, 16, 11, 17, 13, 15, 10}};
    for (int e = 0; e < 2; ++e) {
        const int base = e == 0 ? 40 : 52;
        for (int arc = 0; arc < 4; ++arc) {
            // Neighbouring arcs share an end point in the table: the first eye runs 1-5-3, 3-7-2,
            // 2-8-4, 4-6-1.
            const int a = eyes[e][2 * arc], m = eyes[e][2 * arc + 1], b = eyes[e][2 * arc + 2];
            o[base + 3 * arc] = Q(a, m, b, 0.33);
            o[base + 3 * arc + 1] = Q(a, m, b, 0.66);
            // The fourth arc ends where the eye began, a point already placed at o[39] or o[51],
            // so each eye fills 11 slots from its base.
            if (arc < 3) o[base + 3 * arc + 2] = p[b];
        }
    }
    o[51] = p[10];
    o[63] = p[36];
    o[64] = add(mid(p[38], p[36]), mul(sub(p[39], p[38]), 0.1f));
    o[65] = p[38], o[66] = p[40];
    o[67] = add(p[42], mul2(sub(p[40], p[35]), 1.f / 6.f, 0.1f));
    // Twice the step used for o[67], on the opposite side of p[42].
    o[68] = add(p[42], mul2(sub(p[35], p[40]), 1.f / 3.f, 0.2f));
    o[69] = add(p[43], mul2(sub(p[35], p[41]), 1.f / 3.f, 0.2f));
    o[70] = add(p[43], mul2(sub(p[41], p[35]), 1.f / 6.f, 0.1f));
    o[71] = p[41], o[72] = p[39];
    o[73] = add(mid(p[39], p[37]), mul(sub(p[38], p[39]), 0.1f));
    o[74] = p[37];
    const int mouth[] = {44, 50, 48, 46, 49, 51, 45, 61, 60, 55, 59, 58};
    for (int k = 0; k < 12; ++k) o[75 + k] = p[mouth[k]];
    const VYN_POINT M = mid(p[47], p[54]);
    o[87] = add(p[44], mul(sub(M, p[44]), 0.15f));
    o[88] = p[52], o[89] = p[47], o[90] = p[53];
    o[91] = add(p[45], mul(sub(M, p[45]), 0.15f));
    o[92] = p[57], o[93] = p[54], o[94] = p[56];
    o[95] = p[0], o[96] = p[9];
    const VYN_POINT A = mid(p[36], p[37]);
    o[97] = A;
    o[98] = mid(A, p[35]);
    o[99] = p[34], o[100] = p[35];
}

// Scales single edges of a rectangle by factors chosen from its area and the roll a in radians.
// The factors multiply coordinates, not widths, and the results are truncated towards zero.
Rect4 roll_adjust(const Rect4& r, float a) {
    // 64 bits: a rectangle of big frames passes 2^31
    const int64_t area = (int64_t(r.right) - r.left) * (int64_t(r.bottom) - r.top);
    // Areas of exactly 7000 and 30000 fall in the middle class, with 1.15 and 0.85.
    const float L = area > 30000 ? 1.2f : area < 7000 ? 1.08f : 1.15f;
    const float S = area > 30000 ? 0.7f : area < 7000 ? 0.95f : 0.85f;
    float fl = 1, ft = 1, fr = 1, fb = 1;
    if (a < -2.8f) {
        fb = L;
    } else if (a < -1.75f) {
        // At a = -2.75 and a middle-sized area, t is 1/11, giving about 1.059 for the right edge
        // and 1.091 for the bottom. The exact bounds -1.75 and -1.3 leave the rectangle unscaled.
        const float t = (-a - 1.75f) / 11;
        fr = L - t, fb = 1 + t;
    } else if (a == -1.75f) {
    } else if (a < -1.3f) {
        fr = L;
    } else if (a == -1.3f) {
    } else if (a <= 1.1f) {
        // For a = 0 and the rectangle 100, 100, 200, 200, w is about 0.046: the top becomes 89 and
        // the right edge 209, while the other two stay.
        const float w = (1.1f - a) / 24;
        ft = S + w, fr = 1 + w;
    } else if (a <= 1.5f) {
        const float v = (a - 1.1f) / 4;
        fl = S + v, ft = 1 - v;
    } else if (a <= 2.1f) {
        fl = S;
    } else if (a < 2.8f) {
        const float u = (a - 2.1f) / 8;
        fl = 1 - u, fb = L - u;
    } else {
        fb = L;
    }
    return {int32_t(fl * float(r.left)), int32_t(ft * float(r.top)), int32_t(fr * float(r.right)),
            int32_t(fb * float(r.bottom))};
}

// Fills the face's record, then replaces its pose by one computed from the smoothed landmarks if
// the handle has them for this face. The landmarks in the record stay as filled.
int get_face_info(_VYN_FD_API* h, int32_t i, VYN_FACE_INFO* out) {
    if (!h) return 2;
    if (!out) return 1;
    const int st = face_info_fill(*h, i, *out);
    if (st == 0 && size_t(i) < h->smoothed_landmarks.size()) {
        const Pose p = landmark_pose(h->smoothed_landmarks[size_t(i)].data());
        out->pitch = p.pitch, out->yaw = p.yaw, out->roll = p.roll;
    }
    return st;
}

// Copies or expands the face's 81 points into one of four layouts. out must have room for count
// points; another count returns 1 with nothing written.
int get_landmark(_VYN_FD_API* h, int32_t i, int32_t smoothed, int32_t count, VYN_POINT* out) {
    if (!h) return 2;
    if (!out) return 1;
    if (i < 0 || i >= h->stored_face_count) return 1;
    // Declared outside the branch because src may point into it until the end of the function.
    VYN_FACE_INFO scratch;
    if (smoothed) {
        if (size_t(i) >= h->smoothed_landmarks.size()) return 1;
    } else {
        std::memset(&scratch, 0, sizeof scratch);
        if (face_info_fill(*h, i, scratch) != 0) return 1;
    }
    const VYN_POINT* src = smoothed ? h->smoothed_landmarks[size_t(i)].data() : scratch.landmarks;
    switch (count) {
    case 81: std::copy(src, src + 81, out); return 0;
    case 84:
        // points 81-83: the face's own landmarks of the layout's tags 98, 36
        // and 52 (the handle keeps no smoothed copy of them)
        std::copy(src, src + 81, out);
        if (const LandmarkRecord* lm = face_landmarks(*h, i)) remap_landmarks(*lm, out, 81, 84);
        return 0;
    case 101: expand_to_101(src, out); return 0;
    case 106: expand_to_106(src, out); return 0;
    default: return 1;
    }
}

// Reads the rectangle from the source that fits the mode. Modes other than 3, 5 and 6 return 0 and
// leave out untouched, so the caller should clear it first.
int get_rect(_VYN_FD_API* h, int32_t i, int32_t smoothed, VYN_DETECT_RECT* out) {
    if (!h) return 2;
    if (!out) return 1;
    const uint32_t mode = h->config.detectmode;
    if (mode == 3 || mode == 6) {
        VYN_FACE_INFO scratch;
        std::memset(&scratch, 0, sizeof scratch);
        if (face_info_fill(*h, i, scratch) != 0) return 1;
        Rect4 r{scratch.left, scratch.top, scratch.right, scratch.bottom};
        if (smoothed) {
            if (i < 0 || size_t(i) >= h->smoothed_rects.size()) return 1;
            r = h->smoothed_rects[size_t(i)];
            // The roll comes from the unsmoothed landmarks although the rectangle is the smoothed
            // one.
            if (h->pose_rect) r = roll_adjust(r, landmark_pose(scratch.landmarks).roll);
        }
        out->score = scratch.score;
        out->left = r.left, out->top = r.top, out->right = r.right, out->bottom = r.bottom;
    } else if (mode == 5) {
        if (i < 0 || size_t(i) >= h->rects.size()) return 1;
        const DetectRect& d = h->rects[size_t(i)];
        Rect4 r{d.left, d.top, d.right, d.bottom};
        if (smoothed) {
            if (size_t(i) >= h->smoothed_rects5.size()) return 1;
            r = h->smoothed_rects5[size_t(i)];
        }
        out->score = d.score;
        out->angle = d.angle;
        static const int kCodes[4] = {1, 2, 3, 0};
        // Maps 0, 1, 2, 3 to 1, 2, 3, 0; another value leaves the caller's orientation as it was.
        if (d.orientation >= 0 && d.orientation < 4) out->orientation = kCodes[d.orientation];
        out->left = r.left, out->top = r.top, out->right = r.right, out->bottom = r.bottom;
    }
    return 0;
}

// Runs the models selected by the mode bits on one face and writes their answers to out. A bit
// whose context is null is skipped without an error for pose, race and smile.
int get_attribute(_VYN_FD_API* h, VYN_FD_IMAGE* image, int32_t i, uint32_t mode,
                  VYN_FACE_INFO* out) {
    if (!h || !image) return 2;
    if (!out) return 1;
    // Checked before the landmark lookup, which would otherwise read the tracked list in this
    // mode.
    if (h->config.detectmode == 5) return 104;
    const LandmarkRecord* lm = face_landmarks(*h, i);
    if (!lm) return 1;
    if (!has_pixel_data(*image)) {
        debug_line("detect data error!");
        return 1;
    }
    int w = 0, hh = 0;
    Image* img = to_vynimage(*image, 1, &w, &hh);
    const ImageRelease release{img};
    debug_line("get_attribute attribute_mode:%d ", int(mode));
    const Image* images[1] = {img};
    // Runs before the smile step, whose result also carries a pose: when both contexts exist, the
    // later values replace these.
    if ((mode & VYN_FD_ATTR_POSE) && h->pose) {
        debug_line("get_attribute pose");
        const void* result = nullptr;
        const int st = VYN_predict_landmark_attribute(h->pose, images, lm, 1, &result);
        if (st != 0 || !result) throw VYNErrorCode{st ? st : 1};
        read_pose(result, out);
    }
    predict_attributes(*h, images, lm, mode, out);
    if ((mode & VYN_FD_ATTR_RACE) && h->race) {
        debug_line("get_attribute race");
        const RCLandmarkResult* rc = nullptr;
        const int st = VYN_predict_landmark_rc(h->race, images, lm, 1, &rc);
        if (st != 0 || !rc) throw VYNErrorCode{st ? st : 1};
        const int32_t cls = read_at<int32_t>(rc, 220);
        out->race = cls;
        debug_line("get_attribute status:%d ", cls);
        // Four floats start at 224, so class 1 is read at 228. The bound on cls keeps the read
        // from reaching the separate value at 240.
        const float prob = cls >= 0 && cls < 4 ? read_at<float>(rc, 224 + 4 * size_t(cls)) : 0.f;
        debug_line("get_attribute prob:%f ", double(prob));
        debug_line("get_attribute skin_confidence:%f ", double(read_at<float>(rc, 240)));
    }
    // Either bit is enough, so asking for the pose alone also advances the smile smoothing.
    if ((mode & (VYN_FD_ATTR_POSE | VYN_FD_ATTR_SMILE)) && h->happy_status_handle)
        smile(*h, img, lm, i, out);
    else
        out->smile = 0;
    return 0;
}

// Extracts the feature of one face and reports its length, with which the client then calls
// get_feature_data. A null length is answered with 2, like a null handle.
int extract_feature(_VYN_FD_API* h, VYN_FD_IMAGE* image, int32_t i, int32_t* length) {
    if (!h || !image || !length) return 2;
    if (h->config.detectmode == 5) return 104;
    const LandmarkRecord* lm = face_landmarks(*h, i);
    if (!lm) return 1;
    int w = 0, hh = 0;
    Image* img = to_vynimage(*image, 1, &w, &hh);
    const ImageRelease release{img};
    const Image* images[1] = {img};
    const FeatureBytes* feature = nullptr;
    const int st = extract(h->feature, images, lm, &feature);
    if (st != 0) throw VYNErrorCode{st};
    // The handle keeps the pointer, not a copy. A failed extraction throws before this line, so
    // the previous feature stays current.
    h->last_feature = feature;
    *length = feature ? int32_t(feature->length) : 0;
    return 0;
}

// Copies out the last extracted feature; length must match it exactly, so neither a short nor an
// oversized buffer length is accepted.
int get_feature_data(_VYN_FD_API* h, void* out, int32_t length) {
    if (!h) return 2;
    if (!out) return 1;
    const FeatureBytes* f = h->last_feature;
    if (!f || f->length == 0 || length < 0 || uint64_t(length) != f->length) return 1;
    std::memcpy(out, f->data, f->length);
    return 0;
}

// The pointers are checked before the handle, so a call with both missing returns 1, not 2. The
// score is written after success alone, and a failed call leaves it unchanged.
int compare(_VYN_FD_API* h, const void* a, const void* b, int32_t length, double* score) {
    if (!a || !b || !score) return 1;
    if (!h) return 2;
    if (length <= 0) return 1;
    float s = 0.f;
    const int st = compare_features(h->feature, static_cast<const uint8_t*>(a),
                                    static_cast<const uint8_t*>(b), uint64_t(length), &s);
    if (st != 0) throw VYNErrorCode{st};
    *score = double(s);
    return 0;
}

}  // namespace faced
