// The panorama (FMP) liveness context: each flag's picture seen through the
// input tap against an OpenCV reconstruction, the geometry behind the warps,
// grouping by size, the type-score rules and the refusals.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/comp_node.h"
#include "sdk/liveness/fmp_liveness.h"
#include "sdk/log.h"
#include "support/analysis_kit.h"
#include "support/family_test_util.h"
#include "support/liveness_test_util.h"
#include "support/sdk_test_support.h"
#include "vynbase_fd.h"

namespace {

using liveness_test::error_number;

using family_test::make_image;
using family_test::OwnedImage;
using liveness_test::Ctx;
using liveness_test::dims;
using liveness_test::face_record;

// The Mat is a view on img.plane with no copy, so img must outlive it, and rows and cols must be
// the sizes the image was made with. No stride is passed, so the rows are read as packed with cols
// * 3 bytes each.
cv::Mat mat_of(OwnedImage& img, int rows, int cols) {
    return cv::Mat(rows, cols, CV_8UC3, img.plane.data());
}

// (rows, cols, 3) interleaved -> planar, as the driver packs "data".
std::vector<uint8_t> chw(const cv::Mat& m) {
    std::vector<uint8_t> out;
    // The channel loop is outermost, so all of channel 0 comes first, then 1, then 2; the rows and
    // columns inside keep their picture order.
    for (int k = 0; k < 3; ++k)
        for (int r = 0; r < m.rows; ++r)
            for (int c = 0; c < m.cols; ++c) out.push_back(m.at<cv::Vec3b>(r, c)[k]);
    return out;
}

// Every value within tol.
void expect_close(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got, int tol) {
    // A size mismatch ends only this helper, not the calling test, but it keeps the loop below
    // from indexing past the shorter vector.
    ASSERT_EQ(want.size(), got.size());
    size_t first = want.size(), over = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        if (std::abs(int(want[i]) - int(got[i])) <= tol) continue;
        // The post-increment makes this true for the first offending value only, so one failure
        // line carries the count and the first position instead of one line per byte.
        if (!over++) first = i;
    }
    EXPECT_EQ(0u, over) << over << " over, the first at " << first;
}

// Scales src to fit an R x C black canvas and centres it. The side that limits the fit takes the
// full canvas and the other is floored: 100 x 60 into 48 x 64 has c / r = 0.6, below 64 / 48, so
// rows stay 48, cols become floor(0.48 * 60) = 28 and the left margin is 18. The ratio and both
// scales are parameters because flag 5 uses values that are not simply C / R, R and C.
cv::Mat letterbox_cv(const cv::Mat& src, int R, int C, float ratio, float row_scale,
                     float col_scale) {
    cv::Mat out = cv::Mat::zeros(R, C, CV_8UC3);
    const float r = float(src.rows), c = float(src.cols);
    int rows = R, cols = C;
    if (c / r <= ratio)
        cols = std::min(C, int(std::max(1.f, std::floor((row_scale / r) * c))));
    else
        rows = std::min(R, int(std::max(1.f, std::floor((col_scale / c) * r))));
    // The target is a region of out that already has the requested size and type, so the resize
    // writes into the canvas rather than allocating a new picture. The margins use integer
    // division, so an odd remainder leaves the extra row or column at the bottom or right. The
    // clamps above keep the region at least 1 pixel wide and high and inside the canvas.
    cv::resize(src, out(cv::Rect((C - cols) / 2, (R - rows) / 2, cols, rows)), cv::Size(cols, rows),
               0, 0, cv::INTER_LINEAR);
    return out;
}

// The plain letterbox: the branch is chosen by the canvas's own shape, and each scale is the
// canvas side itself.
cv::Mat letterbox_cv(const cv::Mat& src, int R, int C) {
    return letterbox_cv(src, R, C, float(C) / float(R), float(R), float(C));
}

// cv::warpPerspective of the destination-to-source matrix the driver
// hands its warp: the inverse of the image-to-picture map, as the Float32
// matrix the warp operator takes. (The double matrix would move a few
// sampling positions by a 1/32 step, several codes on a noise picture.)
cv::Mat warp_cv(const cv::Mat& src, const sdk::Matrix3f& t, int rows, int cols) {
    const sdk::Matrix3d inverse = sdk::invert3(sdk::to_double(t));
    cv::Mat m(3, 3, CV_64F);
    for (int i = 0; i < 9; ++i) m.at<double>(i / 3, i % 3) = double(float(inverse[i]));
    cv::Mat out;
    // WARP_INVERSE_MAP says that m already goes from destination to source; without it OpenCV
    // would invert the matrix a second time. Destination pixels that map outside the source become
    // black.
    cv::warpPerspective(src, out, m, cv::Size(cols, rows),
                        cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                        cv::Scalar::all(0));
    return out;
}

sdk::LandmarkMap map_of(const LandmarkRecord& r) { return sdk::landmark_map_of(r); }

// One face through an FMP pack: the tap's "data" and the result.
struct FmpRun {
    std::vector<size_t> shape;
    std::vector<uint8_t> data;
    LivenessResult result{};
    // Stays -1 until the classify call has returned, so it cannot be mistaken for a success; after
    // a refusal shape and data stay empty.
    int status = -1;
};

// Builds a context for the pack, classifies one face and gathers what the network was fed along
// with what came back. The tap is created before the context and cleared after it, so that run 0
// below belongs to the classify call and not to the run made while the context starts up.
FmpRun run_fmp(const char* pack, OwnedImage& img, const LandmarkRecord& record) {
    sdk_test::InputTap tap;
    Ctx<> c(pack, VYN_LIVE_make_fmp_context_from_memory);
    Image* images[] = {img.image};
    const LivenessResult* result = nullptr;
    FmpRun out;
    tap.clear();  // the start-up run
    out.status = VYN_LIVE_fmp_classify(c.ctx, images, &record, 1, &result);
    // A refused call may have made no run, so the tap is read only after success.
    if (out.status != 0) return out;
    const sdk_test::InputTap::Run run = tap.run(0);
    const engine::HostTensor* data = run.input("data");
    out.shape = dims(*data);
    out.data = liveness_test::bytes(*data);
    // Copied by value, so the caller does not depend on the context c, which ends with this
    // function.
    out.result = result[0];
    return out;
}

// The 100 x 60 plane is taller than the 48 x 64 input, so it becomes a 28-column strip between
// black margins. The face record plays no part in the expected picture.
TEST(FmpLivenessTest, Flag0LetterboxesTheWholePlane) {
    OwnedImage img = make_image(100, 60, VYN_IMAGE_BGR, 3);
    FmpRun r = run_fmp("fmp_flag0", img, face_record(30, 50, 30));
    ASSERT_EQ(0, r.status);
    EXPECT_EQ((std::vector<size_t>{1, 3, 48, 64}), r.shape);
    expect_close(chw(letterbox_cv(mat_of(img, 100, 60), 48, 64)), r.data, 1);
    // the network scores the mean of what it was given
    EXPECT_NEAR(liveness_test::mean_of(r.data) / 255.0, r.result.score, 1e-5);
    // A model without type scores reports -1 in each slot, which cannot be confused with a real
    // score of 0.
    for (float t : r.result.type_scores) EXPECT_EQ(-1.f, t);
}

TEST(FmpLivenessTest, CropBoxesKeepTheirSizeAtTheEdges) {
    struct Row {
        const char* what;
        std::vector<LandmarkPoint> points;
        sdk::CropParameters p;  // scale, aspect, reference area, minimum enlargement
        uint64_t left, top, width, height;
    };
    // The first four rows have 40 x 40 boxes that cross one edge each: the box moves inward and
    // keeps its size, so x from -10 to 30 becomes 0 to 40. Scaling works about the centre: 40 to
    // 60 doubled gives 30 to 70. In the last row the box cannot fit across, so its width is cut to
    // the plane's 100 columns, while the height of 70 fits and stays centred on y = 50, from 15 to
    // 85.
    const Row rows[] = {
            {"past the left edge: shifted right", {{-10, 20}, {30, 60}}, {1, 1, 0, 0}, 0, 20, 40, 40},
            {"past the right edge: shifted left", {{80, 20}, {120, 60}}, {1, 1, 0, 0}, 60, 20, 40, 40},
            {"past the bottom: shifted up", {{40, 80}, {80, 120}}, {1, 1, 0, 0}, 40, 60, 40, 40},
            {"past the top: shifted down", {{40, -10}, {80, 30}}, {1, 1, 0, 0}, 40, 0, 40, 40},
            {"inside, scaled", {{40, 40}, {60, 60}}, {2, 1, 0, 0}, 30, 30, 40, 40},
            // area 100 <= 400: the scale grows by sqrt(max(4, 1.5)) = 2
            {"small face enlarged", {{40, 40}, {50, 50}}, {1, 1, 400, 1.5f}, 35, 35, 20, 20},
            {"wider than the plane", {{-10, 40}, {110, 60}}, {2, 0.5f, 0, 0}, 0, 15, 100, 70},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        LandmarkRecord rec{};
        // Only the positions and the count are filled in; the tags stay 0, so the crop has to come
        // from the points alone.
        for (size_t i = 0; i < r.points.size(); ++i) rec.points[i] = r.points[i];
        rec.count = r.points.size();
        const sdk::PixelBox b = sdk::crop_around_landmarks(rec, r.p, 100, 100);
        EXPECT_EQ(r.left, b.left);
        EXPECT_EQ(r.top, b.top);
        EXPECT_EQ(r.width, b.width);
        EXPECT_EQ(r.height, b.height);
    }
    LandmarkRecord none{};
    EXPECT_EQ(10, error_number([&] { sdk::crop_around_landmarks(none, {1, 1, 0, 0}, 100, 100); }));
    LandmarkRecord two{};
    // Point 0 stays at (0, 0) from the initialisation, so the two points span a proper 10 x 10 box
    // and the negative scale is the one thing left to refuse.
    two.points[1] = {10, 10};
    two.count = 2;
    EXPECT_EQ(10, error_number([&] { sdk::crop_around_landmarks(two, {-1, 1, 0, 0}, 100, 100); }));
    // The scale is back to 1 here, so this refusal comes from the coordinate that is not a number.
    two.points[0] = {NAN, 0};
    EXPECT_EQ(10, error_number([&] { sdk::crop_around_landmarks(two, {1, 1, 0, 0}, 100, 100); }));
}

TEST(FmpLivenessTest, Flags0And2CropThenLetterbox) {
    struct Row {
        const char* pack;
        sdk::CropParameters p;
        int rows, cols;
    };
    // The parameters and input sizes must agree with those the pack carries, because the expected
    // crop is worked out from them separately from the driver's run.
    const Row rows[] = {
            {"fmp_flag0_crop", {1.5f, 1.25f, 0, 0}, 64, 48},
            {"fmp_flag2", {1.1f, 1.2f, 4000.f, 1.5f}, 64, 64},
    };
    OwnedImage img = make_image(120, 160, VYN_IMAGE_BGR, 4);
    // a face near the left edge
    const LandmarkRecord face = face_record(20, 60, 50);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pack);
        FmpRun run = run_fmp(r.pack, img, face);
        ASSERT_EQ(0, run.status);
        EXPECT_EQ((std::vector<size_t>{1, 3, size_t(r.rows), size_t(r.cols)}), run.shape);
        const sdk::PixelBox b = sdk::crop_around_landmarks(face, r.p, 120, 160);
        // Confirms that the chosen face really reaches the edge, so the case covers a box held at
        // column 0 and not just an inner crop.
        EXPECT_EQ(0u, b.left);
        const cv::Mat crop = mat_of(img, 120, 160)(
                cv::Rect(int(b.left), int(b.top), int(b.width), int(b.height)));
        expect_close(chw(letterbox_cv(crop, r.rows, r.cols)), run.data, 1);
    }
}

// The bilinear resize of bytes reads two rows and two columns on both
// sides: a crop or image of one row or column, or a letterbox that leaves
// one, is refused as the client's input (10 and the sizes), not left to the
// library's check (an un-numbered 1 without an SDK line).
TEST(FmpLivenessTest, CropsAndPicturesOfOneRowOrColumnAreRefused) {
    struct Case {
        const char* pack;
        uint64_t rows, cols;
        LandmarkRecord face;
        const char* line;
    };
    // The sizes in the messages follow from the letterbox: 1 x 40 into 48 x 64 is limited by its
    // width, giving floor(64 / 40 * 1) = 1 row. For 200 x 2 the width would be floor(48 / 200 * 2)
    // = 0, raised to 1, so the source is large enough and it is the destination that is refused.
    const Case cases[] = {
            // the whole 1 x 1 image is the crop
            {"fmp_flag2", 1, 1, face_record(0.5f, 0.5f, 1), "linear resize of 1 x 1 to 64 x 64"},
            {"fmp_flag0", 1, 40, face_record(20, 0.5f, 10), "linear resize of 1 x 40 to 1 x 64"},
            {"fmp_flag0", 40, 1, face_record(0.5f, 20, 10), "linear resize of 40 x 1 to 48 x 1"},
            // a source of two columns letterboxed into one
            {"fmp_flag0", 200, 2, face_record(1, 100, 10), "linear resize of 200 x 2 to 48 x 1"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        Ctx<> c(k.pack, VYN_LIVE_make_fmp_context_from_memory);
        OwnedImage img = make_image(k.rows, k.cols, VYN_IMAGE_BGR, 5);
        Image* images[] = {img.image};
        // The result pointer starts at a local object, so the check below can show that a refused
        // call leaves the caller's pointer as it was. A null start could not tell "untouched" from
        // "set to null".
        const LivenessResult sentinel{};
        const LivenessResult* result = &sentinel;
        int status = -1;
        const std::vector<std::string> lines = sdk_test::sdk_texts_of(
                [&] { status = VYN_LIVE_fmp_classify(c.ctx, images, &k.face, 1, &result); });
        EXPECT_EQ(10, status);
        EXPECT_EQ(&sentinel, result);
        // Must be an ASSERT: back() on an empty vector is undefined.
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(std::string::npos, lines.back().find(std::string("Error[10] ") + k.line))
                << lines.back();
    }
}

// Checks the square's corners and that the transform carries the image points onto them. Corner 0
// is top left, 1 top right and 2 bottom left.
TEST(FmpLivenessTest, Flag1PanoramaSquare) {
    const std::array<LandmarkPoint, 4> sq = sdk::panorama_square(112, 112);
    EXPECT_NEAR(17.f, sq[0].x, 1e-4);
    EXPECT_NEAR(94.f, sq[1].x, 1e-4);
    EXPECT_NEAR(77.f, sq[1].x - sq[0].x, 1e-4);
    EXPECT_EQ(sq[0].y, sq[1].y);
    LandmarkRecord r{};
    // Tags 36 and 52 are the two anchors that become the top corners of the square. They lie 40
    // pixels apart, and the square is 77 wide, so the map enlarges by 77 / 40 = 1.925.
    r.tags[0] = 36;
    r.points[0] = {40, 50};
    r.tags[1] = 52;
    r.points[1] = {80, 50};
    r.count = 2;
    const sdk::Matrix3f t = sdk::panorama_transform(map_of(r), 112, 112);
    // Applies the matrix as a projective map, hence the division by w.
    auto apply = [&](float x, float y) {
        const float w = t[6] * x + t[7] * y + t[8];
        return LandmarkPoint{(t[0] * x + t[1] * y + t[2]) / w, (t[3] * x + t[4] * y + t[5]) / w};
    };
    // The second point is no landmark: it lies one anchor distance (40) below the first, at y = 50
    // + 40, and must land on the bottom left corner.
    const LandmarkPoint tl = apply(40, 50), bl = apply(40, 90);
    EXPECT_NEAR(sq[0].x, tl.x, 1e-3);
    EXPECT_NEAR(sq[0].y, tl.y, 1e-3);
    EXPECT_NEAR(sq[2].x, bl.x, 1e-3);
    EXPECT_NEAR(sq[2].y, bl.y, 1e-3);
}

TEST(FmpLivenessTest, Flag1PictureIsThePerspectiveWarp) {
    OwnedImage img = make_image(120, 160, VYN_IMAGE_BGR, 5);
    const LandmarkRecord face = face_record(80, 60, 50);
    FmpRun r = run_fmp("fmp_flag1", img, face);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ((std::vector<size_t>{1, 3, 112, 112}), r.shape);
    const sdk::Matrix3f t = sdk::panorama_transform(map_of(face), 112, 112);
    // The tolerance is 0, unlike the letterbox tests: the reference goes through the same Float32
    // matrix, so the bytes must agree exactly.
    expect_close(chw(warp_cv(mat_of(img, 120, 160), t, 112, 112)), r.data, 0);

    // without tag 36 there is no square: the missing tag's text and 14
    LandmarkRecord no_eye = face;
    // Renaming the tag keeps the count and the points unchanged, so the missing tag is the only
    // difference from the run that succeeded.
    for (uint64_t i = 0; i < no_eye.count; ++i)
        if (no_eye.tags[i] == 36) no_eye.tags[i] = 153;
    std::vector<std::string> lines;
    lines = sdk_test::sdk_texts_of([&] { r = run_fmp("fmp_flag1", img, no_eye); });
    EXPECT_EQ(14, r.status);
    // All captured lines are searched because run_fmp also builds a context inside the capture,
    // and no position is assumed for the message.
    bool logged = false;
    for (const std::string& l : lines)
        logged |= l.find("Error[14] Missing landmark tag: 36") != std::string::npos;
    EXPECT_TRUE(logged);
}

// The five-point similarity against a double least-squares fit of the
// template of the model (224 scale).
TEST(FmpLivenessTest, FivePointSimilarityIsLeastSquares) {
    const LandmarkRecord face = face_record(90, 70, 60);
    const uint32_t tags[] = {37, 53, 66, 80, 81};
    // Ten equations in four unknowns. Each point gives x' = sa * x + sb * y + tx and y' = sa * y -
    // sb * x + ty, with the unknowns ordered sa, sb, tx, ty as in the rows ra and rb.
    cv::Mat a(10, 4, CV_64F), b(10, 1, CV_64F);
    const double k = 1.0213711;
    // The product is taken in float before widening, while the loop multiplies in double. This
    // value normalises the template's rows: for point 0 the bracket cancels and ty comes to about
    // 224 / 2.42 = 92.56.
    const double y0 = double(sdk::five_point_template[0].y * 0.8f);
    for (int i = 0; i < 5; ++i) {
        const LandmarkPoint p = liveness_test::point_of(face, tags[i]);
        const double tx = (sdk::five_point_template[i].x * 0.8 * k + 0.5) * 224;
        const double ty = ((sdk::five_point_template[i].y * 0.8 * k + 0.5) * 224) /
                          ((y0 * k + 0.5) * 2.42);
        const double ra[] = {p.x, p.y, 1, 0}, rb[] = {p.y, -p.x, 0, 1};
        for (int c = 0; c < 4; ++c) {
            a.at<double>(2 * i, c) = ra[c];
            a.at<double>(2 * i + 1, c) = rb[c];
        }
        b.at<double>(2 * i) = tx;
        b.at<double>(2 * i + 1) = ty;
    }
    cv::Mat s;
    // The system has more rows than unknowns, so it needs a decomposition such as SVD, which
    // returns the least-squares solution; the default LU expects a square matrix.
    cv::solve(a, b, s, cv::DECOMP_SVD);
    const double sa = s.at<double>(0), sb = s.at<double>(1);
    const double want[] = {sa, sb, s.at<double>(2), -sb, sa, s.at<double>(3), 0, 0, 1};
    const sdk::Matrix3f t4 = sdk::five_point_transform(map_of(face), 4);
    // The tolerance is relative for large entries such as the translations and absolute, 1e-3, for
    // entries below 1.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(want[i], t4[i], 1e-3 * std::max(1.0, std::fabs(want[i]))) << i;

    // flag 5: the fixed map of the 176-column window onto 160 x 256, first
    const sdk::Matrix3f t5 = sdk::five_point_transform(map_of(face), 5);
    // The corners are pixel edges, not pixel centres, hence the halves: columns 24 to 199 span
    // 23.5 to 199.5, which is 176 wide, and rows 0 to 223 span -0.5 to 223.5. It is the same
    // window that the flag 4 picture cuts from its aligned face.
    const std::vector<cv::Point2f> from = {{23.5f, -0.5f}, {23.5f, 223.5f}, {199.5f, -0.5f},
                                           {199.5f, 223.5f}};
    const std::vector<cv::Point2f> to = {{-0.5f, -0.5f}, {-0.5f, 255.5f}, {159.5f, -0.5f},
                                         {159.5f, 255.5f}};
    cv::Mat t4m(3, 3, CV_64F);
    for (int i = 0; i < 9; ++i) t4m.at<double>(i / 3, i % 3) = t4[i];
    // The factor on the right acts first: image to 224-scale template, then the window onto 160 x
    // 256. Swapping them would apply the window map to image coordinates.
    const cv::Mat p2t = cv::getPerspectiveTransform(from, to) * t4m;
    for (int i = 0; i < 9; ++i) {
        const double w = p2t.at<double>(i / 3, i % 3);
        EXPECT_NEAR(w, t5[i], 1e-3 * std::max(1.0, std::fabs(w))) << i;
    }
    // the P2 columns: 176 of 224 become 160
    EXPECT_NEAR(160.0 / 176.0, t5[0] / t4[0], 1e-4);

    LandmarkRecord no_nose = face;
    for (uint64_t i = 0; i < no_nose.count; ++i)
        if (no_nose.tags[i] == 66) no_nose.tags[i] = 153;
    EXPECT_EQ(14, error_number([&] { sdk::five_point_transform(map_of(no_nose), 4); }));
    // five equal points have no similarity
    LandmarkRecord same = face;
    // The tags are all still there, so the lookup succeeds and the error is 10 for the degenerate
    // points, not 14 for a missing tag.
    for (uint64_t i = 0; i < same.count; ++i) same.points[i] = {5, 5};
    EXPECT_EQ(10, error_number([&] { sdk::five_point_transform(map_of(same), 5); }));
}

// Both inputs place two pictures side by side: the whole plane letterboxed on the left and the
// aligned face on the right. The halves are 176 columns wide for flag 4 and 160 for flag 5.
TEST(FmpLivenessTest, Flags4And5Composites) {
    OwnedImage img = make_image(150, 200, VYN_IMAGE_BGR, 6);
    const cv::Mat src = mat_of(img, 150, 200);
    const LandmarkRecord face = face_record(100, 75, 70);
    {
        SCOPED_TRACE("flag 4");
        FmpRun r = run_fmp("fmp_flag4", img, face);
        ASSERT_EQ(0, r.status);
        EXPECT_EQ((std::vector<size_t>{1, 3, 224, 352}), r.shape);
        cv::Mat want = cv::Mat::zeros(224, 352, CV_8UC3);
        letterbox_cv(src, 224, 176).copyTo(want(cv::Rect(0, 0, 176, 224)));
        // The outer four columns on each side of the left half, 0 to 3 and 172 to 175, are blacked
        // after the letterbox is pasted. This source is wider in shape than the half and fills all
        // 176 columns, so the bands do cover picture content and the order matters.
        want(cv::Rect(0, 0, 4, 224)).setTo(0);
        want(cv::Rect(172, 0, 4, 224)).setTo(0);
        const cv::Mat aligned = warp_cv(src, sdk::five_point_transform(map_of(face), 4), 224, 224);
        // The face is warped to the full 224 columns, then the middle 176 are kept, dropping 24 on
        // each side.
        aligned(cv::Rect(24, 0, 176, 224)).copyTo(want(cv::Rect(176, 0, 176, 224)));
        expect_close(chw(want), r.data, 1);
    }
    {
        SCOPED_TRACE("flag 5");
        FmpRun r = run_fmp("fmp_flag5", img, face);
        ASSERT_EQ(0, r.status);
        EXPECT_EQ((std::vector<size_t>{1, 3, 256, 320}), r.shape);
        cv::Mat want = cv::Mat::zeros(256, 320, CV_8UC3);
        // For the 150 x 200 plane c / r = 1.33 exceeds the given ratio, so the width is 160 and
        // the height is floor(201.71429 / 200 * 150) = 151, placed from row 52. The plain
        // letterbox would give floor(160 / 200 * 150), about 120 rows, so the explicit scales are
        // needed.
        letterbox_cv(src, 256, 160, 0.78794646f, 203.05949f, 201.71429f)
                .copyTo(want(cv::Rect(0, 0, 160, 256)));
        // The flag 5 transform already contains the window map, so the warp goes straight to 256 x
        // 160 with no crop afterwards.
        warp_cv(src, sdk::five_point_transform(map_of(face), 5), 256, 160)
                .copyTo(want(cv::Rect(160, 0, 160, 256)));
        expect_close(chw(want), r.data, 1);
    }
}

// Faces whose images share a size run as one batch, so the order of the runs differs from the
// order of the inputs; the results must still line up with the inputs.
TEST(FmpLivenessTest, Flag3GroupsBySizeAndAnswersInInputOrder) {
    sdk_test::InputTap tap;
    Ctx<> c("fmp_flag3", VYN_LIVE_make_fmp_context_from_memory);
    tap.clear();
    std::vector<OwnedImage> imgs;
    imgs.push_back(make_image(480, 640, VYN_IMAGE_BGR, 1));
    imgs.push_back(make_image(240, 320, VYN_IMAGE_BGR, 2));
    imgs.push_back(make_image(480, 640, VYN_IMAGE_BGR, 3));
    // a darker third face, told apart by its score
    for (auto& b : imgs[2].plane) b = uint8_t(b / 2);
    // The sizes go large, small, large, so inputs 0 and 2 must be batched together around input 1.
    Image* images[] = {imgs[0].image, imgs[1].image, imgs[2].image};
    const LandmarkRecord records[] = {face_record(300, 200, 100), face_record(150, 100, 50),
                                      face_record(320, 240, 120)};
    const LivenessResult* result = nullptr;
    ASSERT_EQ(0, VYN_LIVE_fmp_classify(c.ctx, images, records, 3, &result));
    ASSERT_EQ(2u, tap.runs());
    // ascending (height, width): the small image first
    EXPECT_EQ((std::vector<size_t>{1, 240, 320, 3}), dims(*tap.run(0).input("data")));
    EXPECT_EQ((std::vector<size_t>{2, 480, 640, 3}), dims(*tap.run(1).input("data")));
    // This input is interleaved (the channel axis is last), so the plane's bytes are compared
    // directly, without chw.
    EXPECT_EQ(imgs[1].plane, liveness_test::bytes(*tap.run(0).input("data")));
    std::vector<float> points = liveness_test::contour_of(records[0]),
                       third = liveness_test::contour_of(records[2]);
    // Within a batch the faces keep their input order: the contour of record 0 and then that of
    // record 2.
    points.insert(points.end(), third.begin(), third.end());
    EXPECT_EQ(points, liveness_test::floats(*tap.run(1).input("landmark")));
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(liveness_test::mean_of(imgs[i].plane) / 255.0, result[i].score, 1e-4) << i;
    // Inputs 0 and 2 share a batch and a size, so this gap between the bright and the darkened
    // picture is what would reveal swapped results.
    EXPECT_GT(result[0].score, result[2].score + 0.1f);
}

TEST(FmpLivenessTest, TypeScoreRules) {
    struct Row {
        float score, in[3], out[3];
    };
    // At a score up to 0.5 each type is multiplied by the score: 0.4 * 0.5 = 0.2. At 0.9 the
    // largest type takes the score itself, those before it become 0 and those after it stay: 0.1,
    // 0.7, 0.2 gives 0, 0.9, 0.2. In a tie the first one wins, as the third row shows. The last
    // row puts exactly 0.5 under the multiplying rule; otherwise its second and third entries
    // would stay 1.
    const Row rows[] = {
            {0.4f, {0.5f, 0.2f, 0.1f}, {0.2f, 0.08f, 0.04f}},
            {0.9f, {0.1f, 0.7f, 0.2f}, {0.f, 0.9f, 0.2f}},
            {0.9f, {0.3f, 0.3f, 0.1f}, {0.9f, 0.3f, 0.1f}},
            {0.9f, {0.1f, 0.2f, 0.3f}, {0.f, 0.f, 0.9f}},
            {0.5f, {1.f, 1.f, 1.f}, {0.5f, 0.5f, 0.5f}},
    };
    for (const Row& r : rows) {
        // The scores are rewritten in place, so the row's input is copied first.
        float t[3] = {r.in[0], r.in[1], r.in[2]};
        sdk::apply_type_scores(r.score, t);
        for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(r.out[k], t[k]) << r.score << " " << k;
    }
    // through a model with "fmp_cls" (0.5, 0.2, 0.1) and score 0.4, and one without
    OwnedImage img = make_image(20, 20, VYN_IMAGE_BGR, 1);
    FmpRun typed = run_fmp("fmp_typed", img, face_record(10, 10, 10));
    ASSERT_EQ(0, typed.status);
    EXPECT_FLOAT_EQ(0.4f, typed.result.score);
    EXPECT_FLOAT_EQ(0.2f, typed.result.type_scores[0]);
    EXPECT_FLOAT_EQ(0.08f, typed.result.type_scores[1]);
    EXPECT_FLOAT_EQ(0.04f, typed.result.type_scores[2]);
    for (auto pack : {std::make_pair("fmp_typed", 7), std::make_pair("fmp_flag0", 0)}) {
        Ctx<> c(pack.first, VYN_LIVE_make_fmp_context_from_memory);
        // The starting values differ from all expected ones, so a call that wrote nothing would
        // fail the checks.
        int flags = -1, spaces = 0;
        EXPECT_EQ(0, VYN_LIVE_fmp_get_result_flags(c.ctx, &flags));
        EXPECT_EQ(pack.second, flags) << pack.first;
        VYN_get_color_spaces(c.ctx, &spaces);
        EXPECT_EQ(2, spaces);
        const char* name = nullptr;
        VYN_describe(c.ctx, &name);
        EXPECT_STREQ("panorama net", name);
    }
}

// Element (i, k) of "clsfy" and "fmp_cls", and the outputs too small for
// it, a later axis of 0 among them.
TEST(FmpLivenessTest, OutputElementsStayInsideTheOutput) {
    const engine::CompNode cpu = engine::CompNode::default_cpu();
    engine::HostTensor scores(cpu, {2, 2}, dnn::dtype::Float32());
    // Each element holds its own flat index, so the value read back tells which position was used.
    for (int i = 0; i < 4; ++i) scores.ptr<float>()[i] = float(i);
    EXPECT_EQ(3.f, sdk::output_element(scores, 1, 1, 2, "clsfy"));
    engine::HostTensor deep(cpu, {1, 3, 2}, dnn::dtype::Float32());
    for (int i = 0; i < 6; ++i) deep.ptr<float>()[i] = float(i);
    // With a trailing axis the first element of the slot is taken: 0 * 6 + 2 * 2 = 4. The fourth
    // argument is the number of entries on the second axis, 3 here, not the batch size.
    EXPECT_EQ(4.f, sdk::output_element(deep, 0, 2, 3, "fmp_cls"));
    // Asking for (1, 1) with two entries fails for a different reason in each shape: no elements
    // at all, no second batch row, and no second column.
    const dnn::TensorShape bad[] = {{2, 2, 0}, {1, 2}, {2, 1}};
    for (const dnn::TensorShape& shape : bad) {
        engine::HostTensor t(cpu, shape, dnn::dtype::Float32());
        EXPECT_THROW(sdk::output_element(t, 1, 1, 2, "clsfy"), sdk::SdkError) << shape.to_string();
    }
}

TEST(FmpLivenessTest, Refusals) {
    {
        std::vector<uint8_t> blob = family_test::memory_pack("fmp_flag6");
        void* ctx = nullptr;
        int status = -1;
        auto lines = sdk_test::sdk_texts_of(
                [&] { status = VYN_LIVE_make_fmp_context_from_memory(blob.data(), nullptr, &ctx); });
        EXPECT_EQ(1, status);
        EXPECT_EQ(nullptr, ctx);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(std::string::npos, lines.back().find("Invalid flag: 6")) << lines.back();
    }
    Ctx<> c("fmp_flag0", VYN_LIVE_make_fmp_context_from_memory);
    OwnedImage img = make_image(20, 20, VYN_IMAGE_BGR, 1);
    // The second image is null on purpose: a count of 2 reaches it and is refused with 3, while
    // the count of 1 further down never does.
    Image* images[] = {img.image, nullptr};
    const LandmarkRecord records[] = {face_record(10, 10, 10), face_record(10, 10, 10)};
    const LivenessResult* result = nullptr;
    EXPECT_EQ(10, VYN_LIVE_fmp_classify(c.ctx, images, records, 0, &result));
    // The arrays hold two entries only, so the count has to be refused before the call reads that
    // far into them.
    EXPECT_EQ(10, VYN_LIVE_fmp_classify(c.ctx, images, records, VYN_MAX_CLIENT_COUNT + 1, &result));
    EXPECT_EQ(3, VYN_LIVE_fmp_classify(c.ctx, images, records, 2, &result));
    // None of the three refused calls may have set the result.
    EXPECT_EQ(nullptr, result);
    // the IR entry is the same body
    EXPECT_EQ(0, VYN_LIVE_ir_classify(c.ctx, images, records, 1, &result));
    EXPECT_NE(nullptr, result);
}

}  // namespace
