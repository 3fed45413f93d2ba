// The face-detail part drivers on one network: the three-point crop against
// numpy and OpenCV's solvers, each part's anchors and triangle rules, the
// eye's trailing scalar, the adaptive mouth, the contour merge against
// numpy, and malformed models.
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "face_detail_kit.h"

namespace {

using namespace sdk;
using namespace refine_test;
using sdk_test::DriverModel;
using sdk_test::failure_of;

// The helpers below scale x fractions of the anchor triangle by 48 and its y fraction by 64, while
// network pairs are multiplied by 48 on both axes. Every expected position in these tests depends
// on that split.
constexpr float kCropH = 48.f, kCropW = 64.f;

// The crop transform the part's rules give, solved by OpenCV: a and b onto
// the destination triangle of (span, y, x); the third source point on the
// left of a -> b, or on its right (other_side).
cv::Mat part_transform(LandmarkPoint a, LandmarkPoint b, float span, float ay, float ax,
                       bool other_side = false) {
    // The destination's third point lies above p0 by the anchor distance. The left-hand source
    // point keeps the crop unmirrored; the other side turns it into a mirror image. Both source
    // legs have equal length, so the scale is the same along both axes.
    const float dx = b.x - a.x, dy = b.y - a.y;
    const LandmarkPoint c =
            other_side ? LandmarkPoint{a.x - dy, a.y + dx} : LandmarkPoint{a.x + dy, a.y - dx};
    // Span 0.7 with y = x = 0.5 puts a at (7.2, 32) and b at (40.8, 32): 0.15 and 0.85 of 48, and
    // half of 64.
    const cv::Point2f p0((ax - span / 2) * kCropH, ay * kCropW),
            p1((ax + span / 2) * kCropH, ay * kCropW);
    const cv::Point2f src[3] = {{a.x, a.y}, {b.x, b.y}, {c.x, c.y}};
    const cv::Point2f dst[3] = {p0, p1, {p0.x, p0.y - (p1.x - p0.x)}};
    return cv::getAffineTransform(src, dst);
}

// Network pair (u, v) (crop coordinates over the crop's height) in the image.
LandmarkPoint back(const cv::Mat& t, float u, float v) {
    // OpenCV gives the transform as a 2 x 3 matrix of doubles and its inverse keeps that type, so
    // at<double> is required here.
    cv::Mat inv;
    cv::invertAffineTransform(t, inv);
    const double x = u * kCropH, y = v * kCropH;
    return {float(inv.at<double>(0, 0) * x + inv.at<double>(0, 1) * y + inv.at<double>(0, 2)),
            float(inv.at<double>(1, 0) * x + inv.at<double>(1, 1) * y + inv.at<double>(1, 2))};
}

// Compares got with the constant grid mapped back through t, within 0.002 image pixels. The size
// check leaves only this helper when it fails, so a caller that indexes the points afterwards
// needs a check of its own.
void expect_grid_through(const cv::Mat& t, const std::vector<LandmarkPoint>& got, size_t n,
                         const std::string& what) {
    ASSERT_EQ(n, got.size()) << what;
    for (size_t j = 0; j < n; ++j) {
        const LandmarkPoint g = grid(j);
        expect_near(back(t, g.x, g.y), got[j], 2e-3f, what + " " + std::to_string(j));
    }
}

// Anchor for the parts that start between two tags instead of on one: 32, 64 and 512 in
// PartTriangles.
LandmarkPoint mid(LandmarkPoint p, LandmarkPoint q) {
    return {(p.x + q.x) / 2, (p.y + q.y) / 2};
}

TEST(FaceDetailTest, ThreePointSolveAgainstNumpy) {
    const std::string dir = sdk_test::test_pack_dir();
    const auto src = sdk_test::read_npy(dir + "/three_point.src.npy");
    const auto dst = sdk_test::read_npy(dir + "/three_point.dst.npy");
    const auto want = sdk_test::read_npy(dir + "/three_point.expected.npy");
    // Each case takes six values in each file: three interleaved x, y pairs for the source and
    // destination, and the two matrix rows for the expected result.
    for (size_t i = 0; i < want.shape[0]; ++i) {
        LandmarkPoint s[3], d[3];
        for (size_t k = 0; k < 3; ++k) {
            s[k] = {src.data[i * 6 + 2 * k], src.data[i * 6 + 2 * k + 1]};
            d[k] = {dst.data[i * 6 + 2 * k], dst.data[i * 6 + 2 * k + 1]};
        }
        AffineTransform t;
        ASSERT_TRUE(solve_three_point_affine(s, d, t));
        // Row order of the stored matrix: the x row a, b, tx, then the y row c, d, ty. The
        // tolerance grows with the coefficient, so a value of 99 may differ by 0.001 while one
        // near 0 is held to 0.00001.
        const float got[6] = {t.a, t.b, t.tx, t.c, t.d, t.ty};
        for (size_t k = 0; k < 6; ++k)
            EXPECT_NEAR(want.data[i * 6 + k], got[k], 1e-5f * (1 + std::fabs(want.data[i * 6 + k])))
                    << "case " << i << " coefficient " << k;
        // A second check that doesn't use the stored coefficients: the solved transform has to
        // carry each source point onto its destination.
        for (size_t k = 0; k < 3; ++k)
            expect_near(d[k], apply_affine(t, s[k].x, s[k].y), 1e-3f, "maps");
    }
    // Three source points on one line determine no affine map. The destination is a proper
    // triangle, so the refusal can only come from the source.
    const LandmarkPoint line[3] = {{0, 0}, {1, 1}, {2, 2}}, any[3] = {{0, 0}, {1, 0}, {0, 1}};
    AffineTransform t;
    EXPECT_FALSE(solve_three_point_affine(line, any, t));
}

TEST(FaceDetailTest, ContourMergeAgainstNumpy) {
    const auto want = sdk_test::read_npy(sdk_test::test_pack_dir() + "/contour_merge.expected.npy");
    // The hundreds of x name the piece and the rest names the point, so 205 is point 5 of piece 2,
    // and a wrong pick or blend shows in the value. The 192 points going in come out as 144.
    std::vector<LandmarkPoint> pieces[4];
    for (size_t j = 0; j < 4; ++j)
        for (size_t k = 0; k < 48; ++k)
            pieces[j].push_back({100.f * float(j) + float(k), float(k)});
    const std::vector<LandmarkPoint> merged = merge_contour_pieces(pieces);
    ASSERT_EQ(144u, merged.size());
    ASSERT_EQ(144u, want.shape[0]);
    for (size_t k = 0; k < 144; ++k) {
        EXPECT_NEAR(want.data[2 * k], merged[k].x, 1e-4f) << k;
        EXPECT_NEAR(want.data[2 * k + 1], merged[k].y, 1e-4f) << k;
    }
    // Pieces of unequal length (47 against 48) have to fail.
    pieces[2].pop_back();
    EXPECT_NE(0, failure_of([&] { merge_contour_pieces(pieces); }).first);
    // Now all four lengths agree, so only the size can be refused: 15 is one below the 16 that
    // ContourMergeOfSixteenPoints accepts.
    for (auto& p : pieces) p.resize(15);
    EXPECT_NE(0, failure_of([&] { merge_contour_pieces(pieces); }).first);
}

TEST(FaceDetailTest, PartTriangles) {
    Picture p = picture({{100, 80, 10}});
    const LandmarkMap face = face_map(100, 80, 80, 0.25f);
    auto at = [&](uint32_t tag) { return face.point(tag); };
    // The destination fractions are listed as span, y, x, with y before x, in the order
    // part_transform takes them.
    struct Case {
        int32_t part;
        LandmarkPoint a, b;
        float span, y, x;
        bool other_side;
    };
    // Parts 16 and 2048 share their anchors but only 16 is mirrored, so the last column can't be
    // derived from the tags. Part 1024 has x = 0.7 and span 0.6, which puts its anchors at 19.2
    // and 48 across the crop. Parts 128 and 256 have tests of their own.
    const Case cases[] = {
            {1, at(113), at(145), 0.6f, 0.6f, 0.5f, false},
            {2, at(0), at(1), 0.7f, 0.5f, 0.5f, false},
            {4, at(17), at(16), 0.7f, 0.5f, 0.5f, true},
            {8, at(32), at(33), 0.7f, 0.5f, 0.5f, false},
            {16, at(49), at(48), 0.7f, 0.5f, 0.5f, true},
            {32, mid(at(1), at(16)), at(67), 0.5f, 0.5f, 0.5f, false},
            {64, mid(at(68), at(71)), at(67), 0.6f, 0.5f, 0.5f, false},
            {512, mid(at(1), at(16)), at(112), 0.5f, 0.5f, 0.65f, false},
            {1024, at(32), at(33), 0.6f, 0.5f, 0.7f, false},
            {2048, at(49), at(48), 0.6f, 0.5f, 0.7f, false},
    };
    for (const Case& c : cases) {
        DriverModel m("fd_points");
        auto d = part_driver(m, c.part);
        EXPECT_EQ(1, d->color_spaces());
        EXPECT_EQ("face detail", d->name());
        // No faces is valid input and gives an empty result.
        EXPECT_TRUE(d->run({}).empty());
        // The same face goes in twice and the second result is the one compared, so a driver that
        // filled or decoded only the first batch slot would fail.
        std::vector<std::vector<LandmarkPoint>> out =
                d->run({{face, p.image.get()}, {face, p.image.get()}});
        ASSERT_EQ(2u, out.size());
        expect_grid_through(part_transform(c.a, c.b, c.span, c.y, c.x, c.other_side), out[1], 10,
                            "part " + std::to_string(c.part));
    }
}

TEST(FaceDetailTest, EyeScalarAndOddRows) {
    Picture p = picture({});
    const LandmarkMap face = face_map(100, 80, 80, -0.3f);
    const cv::Mat t = part_transform(face.point(32), face.point(33), 0.7f, 0.5f, 0.5f);
    {
        DriverModel m("fd_eye257");
        std::vector<LandmarkPoint> pts = part_driver(m, 8)->run({{face, p.image.get()}})[0];
        // 257 values make 128 pairs and one left over, which is returned as an extra point with
        // the scalar in x and 0 in y.
        ASSERT_EQ(129u, pts.size());
        // the length over T / crop height's first column
        const double a = t.at<double>(0, 0) / kCropH, c = t.at<double>(1, 0) / kCropH;
        // The scale of this crop is 0.7 x 48 over the anchor distance, so dividing by 48 leaves
        // 0.7 over that distance. With anchors 28 pixels apart, the network's 0.25 becomes 0.25 /
        // 0.025 = 10 image pixels.
        EXPECT_NEAR(0.25 / std::sqrt(a * a + c * c), pts[128].x, 1e-3);
        EXPECT_EQ(0.f, pts[128].y);
        expect_near(back(t, grid(127).x, grid(127).y), pts[127], 2e-3f, "last point");
    }
    {
        // 256 values: 128 points, no scalar; not an eye part: the odd value
        // is no coordinate either
        DriverModel m("fd_eye256");
        EXPECT_EQ(128u, part_driver(m, 8)->run({{face, p.image.get()}})[0].size());
        DriverModel n("fd_eye257");
        EXPECT_EQ(128u, part_driver(n, 1024)->run({{face, p.image.get()}})[0].size());
        DriverModel o("fd_odd");
        EXPECT_EQ(10u, part_driver(o, 2)->run({{face, p.image.get()}})[0].size());
    }
}

TEST(FaceDetailTest, AdaptiveMouth) {
    Picture p = picture({});
    // tags 80 and 81 40 pixels apart, the other mouth tags on the line
    // between them, two of them h above and below its middle: through the
    // measuring crop (scale 0.6) the widest distance is 1.2 h against 24
    auto mouth = [](float h) {
        LandmarkMap m = face_map(100, 80, 80);
        m.set(80, {80, 100});
        m.set(81, {120, 100});
        // Spreads tags 82 to 97 from x = 80 to 117.5. Tags 90 and 91 are set after the loop
        // because it would otherwise put them back on the line.
        for (uint32_t tag = 82; tag <= 97; ++tag) m.set(tag, {80 + 2.5f * float(tag - 82), 100});
        m.set(90, {100, 100 - h});
        m.set(91, {100, 100 + h});
        return m;
    };
    struct Case {
        float h, widen;
    };
    // ratio 1.005 keeps the anchors, 1.02 moves each 0.02 x 40 / 2 out
    for (const Case& c : {Case{10.f, 0.f}, Case{20.1f, 0.f}, Case{20.4f, 0.4f}}) {
        DriverModel m("fd_points");
        std::vector<LandmarkPoint> pts = part_driver(m, 128)->run({{mouth(c.h), p.image.get()}})[0];
        // For h = 20.4 the anchors become 79.6 and 120.4, so 40.8 pixels rather than 40 fill the
        // span.
        const cv::Mat t =
                part_transform({80 - c.widen, 100}, {120 + c.widen, 100}, 0.7f, 0.5f, 0.5f);
        expect_grid_through(t, pts, 10, "mouth h " + std::to_string(c.h));
    }
}

TEST(FaceDetailTest, ContourOnOneNetwork) {
    Picture p = picture({{100, 80, 30}});
    DriverModel m("fd_contour");
    auto d = part_driver(m, 256);
    EXPECT_FALSE(d->multi_network());
    // Five tags in contour order form four neighbouring pairs, as many as the pieces
    // merge_contour_pieces takes. The vector comparison checks the order too.
    const std::vector<uint32_t> anchors = {113, 118, 112, 150, 145};
    EXPECT_EQ(anchors, d->anchor_tags());
    std::vector<std::vector<LandmarkPoint>> out = d->run(
            {{face_map(100, 80, 80), p.image.get()}, {face_map(90, 85, 70, 0.2f), p.image.get()}});
    EXPECT_EQ(144u, out[0].size());
    EXPECT_EQ(144u, out[1].size());
    // Only finiteness is checked here.
    for (const LandmarkPoint& q : out[0]) EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y));
}

TEST(FaceDetailTest, DegenerateAndMissingAnchors) {
    Picture p = picture({});
    LandmarkMap same = face_map(100, 80, 80);
    // Part 2 is anchored on tags 0 and 1; with both on one point there is no direction or scale to
    // build a crop from.
    same.set(1, same.point(0));
    LandmarkMap missing;
    missing.set(0, {1, 2});
    DriverModel m("fd_points");
    auto d = part_driver(m, 2);
    // The degenerate face comes first in the batch: it must yield an empty entry and leave the
    // good face at its own index.
    std::vector<std::vector<LandmarkPoint>> out =
            d->run({{same, p.image.get()}, {face_map(100, 80, 80), p.image.get()}});
    EXPECT_TRUE(out[0].empty()) << "no crop for coincident anchors";
    EXPECT_EQ(10u, out[1].size());
    // Unlike coincident anchors, an absent tag fails the whole run, and the message names that
    // tag.
    auto f = failure_of([&] { d->run({{missing, p.image.get()}}); });
    EXPECT_EQ(14, f.first);
    EXPECT_EQ("Missing landmark tag: 1", f.second);
    DriverModel c("fd_contour");
    LandmarkMap flat = face_map(100, 80, 80);
    // Collapses just one neighbouring pair of the contour's anchors. The face then gets no points
    // at all, not a contour with a gap.
    flat.set(118, flat.point(113));
    EXPECT_TRUE(part_driver(c, 256)->run({{flat, p.image.get()}})[0].empty());
}

TEST(FaceDetailTest, BgrPart) {
    // the three-channel crop: where its warp computes, the gray geometry
    Picture bgr = picture({{100, 80, 10}}, 160, 200, true);
    const LandmarkMap face = face_map(100, 80, 80, 0.1f);
    DriverModel m("fd_bgr");
    auto d = part_driver(m, 2);
    EXPECT_EQ(0, d->color_spaces());
    std::vector<std::vector<LandmarkPoint>> out;
    auto f = failure_of([&] { out = d->run({{face, bgr.image.get()}}); });
    // A build without the three-channel warp may fail, but only with this message. The return is
    // needed because out is still empty then and out[0] below would be out of range.
    if (f.first != 0) {
        EXPECT_NE(std::string::npos, f.second.find("is not supported in this build")) << f.second;
        return;
    }
    expect_grid_through(part_transform(face.point(0), face.point(1), 0.7f, 0.5f, 0.5f), out[0], 10,
                        "bgr");
    // Read after the run, when the input has the shape of the one-face batch: 3 channels, 48 rows,
    // 64 columns.
    EXPECT_EQ("{1,3,48,64}", d->network().tensor_map.at("img")->shape().to_string());
}

TEST(FaceDetailTest, MalformedModels) {
    {
        DriverModel m("fd_wrong_kind");
        // These faults have to surface while the driver is being made; no face is run.
        auto f = failure_of([&] { part_driver(m, 2); });
        EXPECT_EQ(5, f.first);
        EXPECT_EQ("Meet a wrong model named lmk/ear when making driver.", f.second);
    }
    {
        DriverModel m("fd_batch0");
        auto f = failure_of([&] { part_driver(m, 2); });
        EXPECT_NE(std::string::npos, f.second.find("batch 0 is outside")) << f.second;
    }
    {
        DriverModel m("fd_contour");
        // One copy above the limit is refused, not reduced to the limit.
        auto f = failure_of([&] { part_driver(m, 256, true, kMaxFaceDetailNetworks + 1); });
        EXPECT_NE(std::string::npos, f.second.find("network copies, at most")) << f.second;
    }
    {
        // a count of 0, or another part than the contour: one network
        DriverModel m("fd_contour");
        auto d = part_driver(m, 256, true, 0);
        EXPECT_FALSE(d->multi_network());
        DriverModel n("fd_points");
        EXPECT_FALSE(part_driver(n, 2, true, 3)->multi_network());
    }
    expect_short_streams_refused("fd_points", 40, [](InputStream& s, LoadContext& c) {
        make_face_detail_part_driver(s, c, sdk_test::cpu_device(), 2, false, 0);
    });
    // The same check for the contour with two network copies, so a shortened stream is also
    // refused when several networks are asked for.
    expect_short_streams_refused("fd_contour", 40, [](InputStream& s, LoadContext& c) {
        make_face_detail_part_driver(s, c, sdk_test::cpu_device(), 256, true, 2);
    });
}

}  // namespace

namespace {

TEST(FaceDetailTest, ContourMergeOfSixteenPoints) {
    // n = 16: the ranges 8 .. n-17 and 16 .. n-17 are empty, leaving the
    // three blended junctions and piece 0's first eight points
    std::vector<LandmarkPoint> pieces[4];
    // y is 0 throughout, so x alone identifies piece and point.
    for (size_t j = 0; j < 4; ++j)
        for (size_t k = 0; k < 16; ++k) pieces[j].push_back({100.f * float(j) + float(k), 0.f});
    const std::vector<LandmarkPoint> merged = sdk::merge_contour_pieces(pieces);
    ASSERT_EQ(56u, merged.size());
    // rotated by 24: the list starts at point 8 of the middle junction
    const float w = 8.f / 15.f;
    // Point 8 of 16 has weight 8/15 towards the later piece: 108 x 7/15 + 208 x 8/15 = 161.33.
    EXPECT_FLOAT_EQ(108.f * (1 - w) + 208.f * w, merged[0].x);
    // The last eight of the 56 places hold piece 0's points 0 to 7. They are copied without
    // blending, hence the exact comparison.
    for (size_t k = 0; k < 8; ++k) EXPECT_EQ(float(k), merged[48 + k].x) << k;
}

}  // namespace
