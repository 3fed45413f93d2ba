// Face patch geometry against the python3-opencv reconstruction of the
// oracle, and the roll, shift and edge rules by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sdk/enhance/inpaint/patch_geometry.h"
#include "sdk/log.h"
#include "support/npy.h"
#include "support/pipeline.h"

namespace {

using namespace sdk::inpaint;
using inpaint_test::first_difference;
using inpaint_test::load;

TEST(PatchGeometryTest, MatchesTheOracleForEveryLayout) {
    const cv::Mat image = load("geo_image");
    for (const char* name :
         {"geo106", "geo81", "geo71", "geo81_left", "geo90", "geo81_shift"}) {
        SCOPED_TRACE(name);
        const std::string n = name;
        const cv::Mat points = load(n + "_points");
        const cv::Mat want = load(n + "_geom");
        const FaceGeometry g = face_geometry(points.ptr<float>(), points.rows, image.rows,
                                             image.cols);
        const double* w = want.ptr<double>();
        EXPECT_EQ(float(w[0]), g.roll);
        EXPECT_EQ(float(w[1]), g.centre.x);
        EXPECT_EQ(float(w[2]), g.centre.y);
        EXPECT_EQ(std::vector<int>({int(w[3]), int(w[4]), int(w[5]), int(w[6]), int(w[7]),
                                    int(w[8])}),
                  std::vector<int>({g.crop_w, g.crop_h, g.x0, g.y0, g.w, g.h}));
        EXPECT_EQ(cv::Rect(int(w[9]), int(w[10]), int(w[11]), int(w[12])), g.source);
        EXPECT_EQ(cv::Rect(int(w[13]), int(w[14]), int(w[15]), int(w[16])), g.destination);

        const FacePatch f = cut_face_patch(image, g);
        EXPECT_EQ("", first_difference(load(n + "_box"), f.box));
        EXPECT_EQ("", first_difference(load(n + "_box"), f.box_untouched));
        EXPECT_NE(f.box.data, f.box_untouched.data);
        EXPECT_EQ("", first_difference(load(n + "_validity"), f.validity));
        EXPECT_EQ("", first_difference(load(n + "_patch"), f.patch));
        EXPECT_EQ("", first_difference(load(n + "_warped"), f.warped_validity));
        EXPECT_EQ("", first_difference(load(n + "_eroded"), f.eroded_validity));
        cv::Mat back, mask;
        patch_back_into_box(g, f.patch, f.eroded_validity, back, mask);
        EXPECT_EQ("", first_difference(load(n + "_back_patch"), back));
        EXPECT_EQ("", first_difference(load(n + "_back_mask"), mask));
    }
}

TEST(PatchGeometryTest, SmallRollsGivePureTranslations) {
    const cv::Mat image = load("geo_image");
    const cv::Mat points = load("geo106_points");
    const FaceGeometry g = face_geometry(points.ptr<float>(), 106, image.rows, image.cols);
    ASSERT_EQ(0.f, g.roll);  // 5 and 8 degrees average to 6.5
    const FacePatch f = cut_face_patch(image, g);
    // the box centre lands on the patch centre without rotation
    const int ox = g.w / 2 - g.crop_w / 2, oy = g.h / 2 - g.crop_h / 2;
    EXPECT_EQ("", first_difference(f.box(cv::Rect(ox, oy, g.crop_w, g.crop_h)), f.patch));
}

// The fixtures' 81-point face with its centre x and the second point of
// each roll pair moved: (p20, p24) and (p65, p69).
std::vector<float> face81(float cx, float cy, float centre_x, cv::Point2f d1, cv::Point2f d2) {
    std::vector<float> p = inpaint_test::face81(cx, cy);
    p[2 * 63] = centre_x;
    p[2 * 24] = p[2 * 20] + d1.x, p[2 * 24 + 1] = p[2 * 20 + 1] + d1.y;
    p[2 * 69] = p[2 * 65] + d2.x, p[2 * 69 + 1] = p[2 * 65 + 1] + d2.y;
    return p;
}

TEST(PatchGeometryTest, RollOfLeftToRightAndRightToLeftPairs) {
    const auto lr = face81(240, 180, 240, {20, 0}, {25, 0});
    EXPECT_EQ(0.f, face_geometry(lr.data(), 81, 360, 480).roll);
    const auto rl = face81(240, 180, 240, {-20, 0}, {-25, 0});
    EXPECT_EQ(180.f, face_geometry(rl.data(), 81, 360, 480).roll);
}

TEST(PatchGeometryTest, CentreShiftFollowsTheDistanceRatio) {
    // W = 160: the shift is 0.14 W = 22.4 along -(cos 0, sin 0)
    const auto near_b = face81(240, 180, 240 + 160.f / 6, {20, 0}, {20, 0});  // dA = 2 dB
    FaceGeometry g = face_geometry(near_b.data(), 81, 360, 480);
    EXPECT_FLOAT_EQ(240 + 160.f / 6 - 22.4f, g.centre.x);
    EXPECT_EQ(180.f, g.centre.y);
    const float x12 = 240 + 16 / 2.2f;  // dA = 1.2 dB
    const auto close = face81(240, 180, x12, {20, 0}, {20, 0});
    g = face_geometry(close.data(), 81, 360, 480);
    EXPECT_EQ(x12, g.centre.x);
}

TEST(PatchGeometryTest, FacePastTheLeftEdgeIsZeroPadded) {
    const cv::Mat image = load("geo_image");
    const cv::Mat points = load("geo81_left_points");
    const FaceGeometry g = face_geometry(points.ptr<float>(), 81, image.rows, image.cols);
    ASSERT_LT(g.x0, 0);
    const FacePatch f = cut_face_patch(image, g);
    const cv::Rect left(0, 0, -g.x0, g.h);
    EXPECT_EQ(0, cv::countNonZero(f.box(left).reshape(1)));
    EXPECT_EQ(0, cv::countNonZero(f.validity(left).reshape(1)));
    EXPECT_EQ(g.source.width, g.destination.width);
}

TEST(PatchGeometryTest, CoincidentLandmarksAreRefused) {
    std::vector<float> same(162, 50.f);
    try {
        face_geometry(same.data(), 81, 100, 100);
        FAIL() << "no error";
    } catch (const sdk::SdkError& e) {
        EXPECT_EQ(10, e.number());
    }
}

TEST(PatchGeometryTest, PointCounts) {
    for (int n : {106, 71, 81, 82, 200}) EXPECT_TRUE(point_count_ok(n)) << n;
    for (int n : {0, 5, 70, 72, 80}) EXPECT_FALSE(point_count_ok(n)) << n;
}

// The second point Q of a roll pair from P whose angle cv::fastAtan2(-dy,
// -dx), with (dx, dy) = P - Q in floats, is exactly want (degrees,
// 0..360): the floats of Q.y next to P.y + x tan(want) are tried.
cv::Point2f pair_end(cv::Point2f P, float want) {
    const double r = double(want) * CV_PI / 180.0;
    for (float x = 100.f; x < 200.f; x += 1.f) {
        const float start = float(P.y + x * std::tan(r));
        float up = start, down = start;
        for (int i = 0; i < 2000; ++i) {
            for (float y : {up, down})
                if (cv::fastAtan2(-(P.y - y), -(P.x - (P.x + x))) == want) return {P.x + x, y};
            up = std::nextafter(up, 1e9f);
            down = std::nextafter(down, -1e9f);
        }
    }
    ADD_FAILURE() << "no pair at " << want;
    return P;
}

// A roll of magnitude 10 is kept, one float step less is 0. Both pairs
// point the same way, so the roll is their angle (less 360 when dy > 0).
TEST(PatchGeometryTest, RollOfMagnitudeTenIsKept) {
    const float below = std::nextafter(350.f, 0.f);
    struct Row {
        float angle;  // of cv::fastAtan2
        float roll;
    };
    const Row rows[] = {{10.f, 10.f},
                        {std::nextafter(10.f, 0.f), 0.f},
                        {350.f, -10.f},
                        {std::nextafter(350.f, 400.f), 0.f},
                        {below, below - 360.f}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.angle);
        std::vector<float> p = inpaint_test::face81(240, 180);
        for (int i : {20, 65}) {
            const cv::Point2f q = pair_end({p[2 * i], p[2 * i + 1]}, r.angle);
            p[2 * (i + 4)] = q.x, p[2 * (i + 4) + 1] = q.y;
        }
        EXPECT_EQ(r.roll, face_geometry(p.data(), 81, 360, 480).roll);
    }
}

// The centre moves by 0.14 W toward A when dA > 1.3 dB and toward B when
// dB > 1.3 dA (roll 0: along x): A, B and the centre (x 240) on one row.
TEST(PatchGeometryTest, CentreShiftRatioAtItsBound) {
    struct Row {
        const char* what;
        float ax, bx;
        int direction;  // the sign of the move along x, 0 for none
    };
    const Row rows[] = {
            {"dA = 1.25 dB", 115, 340, 0},
            {"dA = 130 is not above 1.3 x 100", 110, 340, 0},
            {"dA one step above 130", 240 - std::nextafter(130.f, 200.f), 340, -1},
            {"dB = 1.25 dA", 140, 365, 0},
            {"dB = 130 is not above 1.3 x 100", 140, 370, 0},
            {"dB one step above 130", 140, std::nextafter(370.f, 400.f), 1},
            {"dA = 2 dB", 40, 340, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto p = face81(240, 180, 240, {20, 0}, {20, 0});
        p[2 * 1] = r.ax;   // A
        p[2 * 10] = r.bx;  // B
        const FaceGeometry g = face_geometry(p.data(), 81, 360, 480);
        const float W = r.bx - r.ax;
        const double shift = 0.1 * (1.4 * double(W));
        EXPECT_EQ(float(240.0 + r.direction * shift), g.centre.x);
        EXPECT_EQ(180.f, g.centre.y);
        EXPECT_EQ(int(1.4 * double(W)), g.crop_w);
    }
}

// With a roll the centre moves along (cos a, sin a), a = roll / 180 x pi in
// single precision: toward A (left) when A is the far one, toward B when B
// is; the pairs' angles (30, and 340 for a roll of -20) set the roll.
TEST(PatchGeometryTest, CentreShiftRunsAlongTheRoll) {
    struct Row {
        float angle, roll;
        float ax, bx;    // A and B on the centre's row (y 180), the centre at x 240
        int direction;   // -1: C - shift (cos a, sin a); 1: C + shift (cos a, sin a)
    };
    const Row rows[] = {{30.f, 30.f, 40, 320, -1},
                        {30.f, 30.f, 160, 440, 1},
                        {340.f, -20.f, 40, 320, -1},
                        {340.f, -20.f, 160, 440, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.roll) + " " + std::to_string(r.direction));
        std::vector<float> p = inpaint_test::face81(240, 180);
        for (int i : {20, 65}) {
            const cv::Point2f q = pair_end({p[2 * i], p[2 * i + 1]}, r.angle);
            p[2 * (i + 4)] = q.x, p[2 * (i + 4) + 1] = q.y;
        }
        p[2 * 1] = r.ax;   // A
        p[2 * 10] = r.bx;  // B
        const FaceGeometry g = face_geometry(p.data(), 81, 360, 480);
        ASSERT_EQ(r.roll, g.roll);
        const double shift = 0.1 * (1.4 * double(r.bx - r.ax));
        const float a = r.roll / 180.f * float(CV_PI);
        EXPECT_EQ(float(240.0 + r.direction * shift * std::cos(double(a))), g.centre.x);
        EXPECT_EQ(float(180.0 + r.direction * shift * std::sin(double(a))), g.centre.y);
    }
}

// Patch sides are truncated: W = 100.5 gives 140 columns (1.4 W = 140.7)
// and H = 67 gives 100 rows (1.5 H = 100.5).
TEST(PatchGeometryTest, PatchSidesAreTruncated) {
    const auto p = face81(240, 180, 240, {20, 0}, {20, 0});
    std::vector<float> q = inpaint_test::face81(240, 180, 50.25f, 33.5f);
    for (int i : {20, 24, 65, 69, 63}) q[2 * i] = p[2 * i], q[2 * i + 1] = p[2 * i + 1];
    const FaceGeometry g = face_geometry(q.data(), 81, 360, 480);
    EXPECT_EQ(140, g.crop_w);
    EXPECT_EQ(100, g.crop_h);
}

}  // namespace
