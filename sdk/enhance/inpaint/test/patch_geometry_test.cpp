// Face patch geometry against the python3-opencv reconstruction of the
// oracle, and the roll, shift and edge rules by hand.
#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
