// Row decoding, the overlap test and merge, the row pass, the cross-scale
// and face suppressions, the legacy clustering and the box adjustment, as
// tables of hand-computed cases (the clustering rules' answers come from
// tools/gen_face_rule_tables.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "sdk/detect/boxes.h"
#include "sdk/detect/detector_driver.h"
#include "sdk/detect/detector_drivers.h"
#include "detector_rule_tables.h"

namespace {

using namespace sdk;

constexpr float kPi = 3.14159265358979f;

void expect_box(const ScoredBox& want, const ScoredBox& got, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_FLOAT_EQ(want.score, got.score);
    EXPECT_FLOAT_EQ(want.x, got.x);
    EXPECT_FLOAT_EQ(want.y, got.y);
    EXPECT_FLOAT_EQ(want.w, got.w);
    EXPECT_FLOAT_EQ(want.h, got.h);
    EXPECT_FLOAT_EQ(want.angle, got.angle);
}

TEST(BoxesTest, RowDecoders) {
    const ScoredBox untouched{-7.f, -7.f, -7.f, -7.f, -7.f, -7.f};
    const float row[7] = {0.9f, 1.f, 2.f, 3.f, 4.f, 0.f, 1.f};
    struct Case {
        const char* what;
        RowDecoder decode;
        uint64_t width;
        ScoredBox want;
    };
    const float sig2 = 1.f / (1.f + std::exp(-2.f));
    const float retina[6] = {2.f, 10.f, 20.f, 49.f, 69.f, 1.f};
    const Case cases[] = {
            {"box 5", decode_box_row, 5, {0.9f, 1.f, 2.f, 3.f, 4.f, 0.f}},
            {"box 7: atan2(sin, cos)", decode_box_row, 7, {0.9f, 1.f, 2.f, 3.f, 4.f, kPi / 2}},
            {"box 6 untouched", decode_box_row, 6, untouched},
            {"box 4 untouched", decode_box_row, 4, untouched},
            {"retina 7 untouched", decode_retina_row, 7, untouched},
    };
    for (const Case& c : cases) {
        ScoredBox b = untouched;
        c.decode(b, row, c.width);
        expect_box(c.want, b, c.what);
    }
    // the retina example: 0.881, 40 x 50 at (10, 20), 3 pi / 2
    ScoredBox b = untouched;
    decode_retina_row(b, retina, 6);
    expect_box({sig2, 10.f, 20.f, 40.f, 50.f, float(3.0 * M_PI / 2.0)}, b, "retina 6");
    EXPECT_NEAR(0.881f, b.score, 5e-4f);
    b = untouched;
    decode_retina_row(b, retina, 5);
    expect_box({sig2, 10.f, 20.f, 40.f, 50.f, 0.f}, b, "retina 5");
}

TEST(BoxesTest, Overlap) {
    struct Case {
        const char* what;
        ScoredBox a, b;
        bool overlap;
    };
    const Case cases[] = {
            {"ratio 0.3 at 0.99 each", {0.99f, 0, 0, 10, 10, 0}, {0.99f, 7, 0, 10, 10, 0}, false},
            {"ratio 0.3 at 0.5 each", {0.5f, 0, 0, 10, 10, 0}, {0.5f, 7, 0, 10, 10, 0}, true},
            {"ratio 0.4 exactly", {0.99f, 0, 0, 10, 10, 0}, {0.99f, 6, 0, 10, 10, 0}, true},
            {"ratio 0.39", {0.99f, 0, 0, 10, 10, 0}, {0.99f, 6.1f, 0, 10, 10, 0}, false},
            // the product of the scores against the ratio: strictly below it
            {"ratio 0.25, product 0.25", {0.5f, 0, 0, 10, 10, 0}, {0.5f, 7.5f, 0, 10, 10, 0}, false},
            {"ratio 0.25, product 0.245", {0.5f, 0, 0, 10, 10, 0}, {0.49f, 7.5f, 0, 10, 10, 0},
             true},
            // over the smaller area: 0.4 of the small one, 0.04 of the large
            {"smaller area", {0.99f, 0, 0, 100, 10, 0}, {0.99f, 96, 0, 10, 10, 0}, true},
            {"contained", {0.99f, 0, 0, 100, 100, 0}, {0.99f, 40, 40, 10, 10, 0}, true},
            {"apart, weak scores", {0.1f, 0, 0, 10, 10, 0}, {0.1f, 10, 0, 10, 10, 0}, false},
            {"zero width", {0.1f, 0, 0, 0, 10, 0}, {0.1f, 0, 0, 10, 10, 0}, false},
            {"zero height both", {0.1f, 0, 0, 10, 0, 0}, {0.1f, 0, 0, 10, 0, 0}, false},
            {"not a number", {0.1f, 0, 0, NAN, 10, 0}, {0.1f, 0, 0, 10, 10, 0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.overlap, boxes_overlap(c.a, c.b)) << c.what;
        EXPECT_EQ(c.overlap, boxes_overlap(c.b, c.a)) << c.what << " swapped";
    }
}

TEST(BoxesTest, MergeBox) {
    ScoredBox a{0.6f, 10, 20, 30, 40, 0.5f};
    merge_box(a, {0.4f, 10, 20, 30, 40, 1.5f});
    expect_box({1.f, 10, 20, 30, 40, 0.5f}, a, "identical");
    ScoredBox c{1.f, 0, 0, 10, 10, 0};
    merge_box(c, {3.f, 4, 8, 14, 2, 0});
    expect_box({4.f, 3, 6, 13, 4, 0}, c, "weighted");
}

TEST(BoxesTest, MergeBoxRows) {
    struct Case {
        const char* what;
        std::vector<float> rows;  // width 5
        float threshold;
        std::vector<ScoredBox> want;
    };
    const Case cases[] = {
            {"none above", {0.5f, 0, 0, 10, 10, 0.2f, 50, 0, 10, 10}, 0.5f, {}},
            {"one row", {0.9f, 5, 6, 7, 8}, 0.5f, {{0.9f, 5, 6, 7, 8, 0}}},
            {"equal to the threshold is not taken",
             {0.5f, 0, 0, 10, 10, 0.75f, 50, 0, 10, 10},
             0.5f,
             {{0.75f, 50, 0, 10, 10, 0}}},
            {"raster neighbours merge",
             {0.6f, 0, 0, 10, 10, 0.4f, 0, 0, 10, 10},
             0.1f,
             {{1.f, 0, 0, 10, 10, 0}}},
            // raster order puts the right box first; the sort by x puts the
            // left one first, and apart boxes stay
            {"sorted by x",
             {0.9f, 100, 0, 10, 10, 0.8f, 0, 50, 10, 10, 0.7f, 50, 0, 10, 10},
             0.5f,
             {{0.8f, 0, 50, 10, 10, 0}, {0.7f, 50, 0, 10, 10, 0}, {0.9f, 100, 0, 10, 10, 0}}},
            // not neighbours in raster order, merged by the second pass
            {"second pass merges",
             {0.5f, 0, 0, 10, 10, 0.9f, 100, 0, 10, 10, 0.5f, 0, 0, 10, 10},
             0.1f,
             {{1.f, 0, 0, 10, 10, 0}, {0.9f, 100, 0, 10, 10, 0}}},
    };
    for (const Case& c : cases) {
        std::vector<ScoredBox> got =
                merge_box_rows(c.rows.data(), 5, c.rows.size() / 5, c.threshold, decode_box_row);
        ASSERT_EQ(c.want.size(), got.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) expect_box(c.want[i], got[i], c.what);
    }
}

TEST(BoxesTest, SuppressAcrossScales) {
    const std::vector<ScoredBox> in = {{0.9f, 0, 0, 100, 100, 0},
                                       {0.99f, 10, 10, 20, 20, 0},
                                       {0.99f, 200, 0, 10, 10, 0},
                                       {0.99f, 205, 0, 10, 10, 0}};
    std::vector<ScoredBox> got = suppress_across_scales(in);
    ASSERT_EQ(2u, got.size());
    expect_box(in[0], got[0], "earlier wins over the contained box");
    expect_box(in[2], got[1], "earlier wins");
}

FaceRecord face(float score, int32_t l, int32_t t, int32_t r, int32_t b) {
    FaceRecord f{};
    f.score = score;
    f.left = l, f.top = t, f.right = r, f.bottom = b;
    f.attributes[0] = uint8_t(l);
    return f;
}

TEST(BoxesTest, SuppressOverlappingFaces) {
    // 40 % of the smaller overlapped: the better one stays; 39 % keeps both;
    // a face without area overlaps nothing
    std::vector<FaceRecord> faces = {face(0.5f, 0, 0, 10, 10),   face(0.9f, 6, 0, 16, 10),
                                     face(0.7f, 100, 0, 200, 100), face(0.6f, 161, 0, 261, 100),
                                     face(0.8f, 0, 0, 0, 10)};
    suppress_overlapping_faces(faces);
    ASSERT_EQ(4u, faces.size());
    EXPECT_EQ(0.9f, faces[0].score);
    EXPECT_EQ(6, faces[0].attributes[0]) << "the whole record is kept";
    EXPECT_EQ(0.8f, faces[1].score);
    EXPECT_EQ(0.7f, faces[2].score);
    EXPECT_EQ(0.6f, faces[3].score);
}

TEST(BoxesTest, FacesAndClustersAtTheEdgesOfTheIntegerRange) {
    // sides and areas past the i32 (and a product past the i64) range: a face
    // inside a huge better one is dropped, one beside it is kept
    const int32_t lo = INT32_MIN, hi = INT32_MAX;
    struct Case {
        const char* what;
        FaceRecord big, small;
        size_t kept;
    };
    const Case cases[] = {
            {"wide, small inside", face(0.9f, lo, 0, hi, 10), face(0.5f, 0, 0, 10, 10), 1},
            {"everything, small inside", face(0.9f, lo, lo, hi, hi), face(0.5f, 0, 0, 10, 10), 1},
            {"wide, small below", face(0.9f, lo, 0, hi, 10), face(0.5f, 0, 20, 10, 30), 2},
    };
    for (const Case& c : cases) {
        std::vector<FaceRecord> faces = {c.small, c.big};
        suppress_overlapping_faces(faces);
        ASSERT_EQ(c.kept, faces.size()) << c.what;
        EXPECT_EQ(0.9f, faces[0].score) << c.what;
    }
    // clusters far apart in units of the huge one: the one inside it drops
    // (corners exact in the f32 sums)
    const int32_t in = 3 << 29, side = 1 << 12;
    std::vector<DetectRect> rects = {{5.f, 0, lo, 0, hi, 10, 0},
                                     {0.9f, 0, in, 0, in + side, 10, 0}};
    cluster_legacy_boxes(rects);
    EXPECT_EQ(1u, rects.size());
    rects = {{5.f, 0, lo, lo, hi, hi, 0}, {0.9f, 0, in, in, in + side, in + side, 0}};
    cluster_legacy_boxes(rects);
    EXPECT_EQ(1u, rects.size());
}

TEST(BoxesTest, ClusterLegacyBoxes) {
    // identical candidates: infinite weight, one cluster, the average box
    // and the summed weights as its score
    std::vector<DetectRect> rects = {{0.5f, 0, -1, -1, 35, 35, 0}, {0.7f, 0, -1, -1, 35, 35, 0}};
    cluster_legacy_boxes(rects);
    ASSERT_EQ(1u, rects.size());
    EXPECT_FLOAT_EQ(1.202f, rects[0].score);
    EXPECT_EQ(-1, rects[0].left);
    EXPECT_EQ(35, rects[0].bottom);

    // near candidates join (d = 2/36 < 0.25), the far one is its own cluster;
    // the weighted average rounds half away from zero
    rects = {{1.f, 0, 0, 0, 36, 36, 0}, {1.f, 0, 2, 0, 38, 36, 0}, {0.2f, 0, 300, 0, 336, 36, 0}};
    cluster_legacy_boxes(rects);
    ASSERT_EQ(2u, rects.size());
    EXPECT_FLOAT_EQ(2.002f, rects[0].score);
    EXPECT_EQ(1, rects[0].left);
    EXPECT_EQ(37, rects[0].right);
    EXPECT_EQ(300, rects[1].left);

    // a cluster overlapping a better kept one by 40 % of the smaller is dropped
    rects = {{1.f, 0, 0, 0, 100, 100, 0}, {0.5f, 0, 60, 60, 100, 100, 0}};
    cluster_legacy_boxes(rects);
    ASSERT_EQ(1u, rects.size());
    EXPECT_EQ(100, rects[0].right);

    // zero-size candidates neither divide by zero nor merge
    rects = {{0.9f, 0, 5, 5, 5, 5, 0}, {0.9f, 0, 5, 5, 5, 5, 0}};
    cluster_legacy_boxes(rects);
    EXPECT_EQ(2u, rects.size());

    rects.clear();
    cluster_legacy_boxes(rects);
    EXPECT_TRUE(rects.empty());
}

TEST(BoxesTest, BoxAdjust) {
    struct Case {
        int32_t adjust;
        DetectRect in, want;
    };
    const Case cases[] = {
            {0, {1, 0, 0, 0, 100, 60, 0}, {1, 0, 0, 0, 100, 60, 0}},
            {3, {1, 0, 0, 0, 100, 60, 0}, {1, 0, 0, 0, 100, 60, 0}},
            {2, {1, 0, 0, 10, 100, 60, 0}, {1, 0, 0, 5, 100, 60, 0}},
            // heights where a tenth differs from a ninth, an eleventh and a
            // rounded tenth; a negative height truncates toward zero
            {2, {1, 0, 0, 0, 10, 100, 0}, {1, 0, 0, -10, 10, 100, 0}},
            {2, {1, 0, 0, 0, 10, 109, 0}, {1, 0, 0, -10, 10, 109, 0}},
            {2, {1, 0, 0, 0, 10, -15, 0}, {1, 0, 0, 1, 10, -15, 0}},
            // 100 x 60 becomes a 160 x 160 square a little above the centre
            {1, {1, 0, 0, 0, 100, 60, 0}, {1, 0, -30, -59, 130, 101, 0}},
            // odd sides: the halves and the centre row (15) are integers
            // before 0.3 x 15 comes off: 10.5 truncates to 10; half 24
            {1, {1, 0, 0, 0, 31, 31, 0}, {1, 0, -9, -14, 39, 34, 0}},
            // below zero the centre (-24) and cy (-28.5) truncate toward zero
            {1, {1, 0, -40, -40, -9, -9, 0}, {1, 0, -48, -52, 0, -4, 0}},
            // 51 x 1.6 = 81.6 truncates to 81
            {1, {1, 0, 0, 0, 103, 20, 0}, {1, 0, -30, -74, 132, 88, 0}},
            // 100 - 0.3 x 170 is 49 in double (48.999998 in single precision)
            {1, {1, 0, 0, -70, 100, 270, 0}, {1, 0, -222, -223, 322, 321, 0}},
    };
    for (const Case& c : cases) {
        DetectRect r = c.in;
        detect_detail::apply_box_adjust(r, c.adjust);
        const std::string what = std::to_string(c.adjust) + " on " + std::to_string(c.in.left) +
                                 "," + std::to_string(c.in.top) + "," +
                                 std::to_string(c.in.right) + "," + std::to_string(c.in.bottom);
        EXPECT_EQ(c.want.left, r.left) << what;
        EXPECT_EQ(c.want.top, r.top) << what;
        EXPECT_EQ(c.want.right, r.right) << what;
        EXPECT_EQ(c.want.bottom, r.bottom) << what;
    }
}

std::vector<DetectRect> detect_rects(const std::vector<detector_rules::Rect>& rects) {
    std::vector<DetectRect> out;
    for (const auto& r : rects) out.push_back({r.score, 0, r.left, r.top, r.right, r.bottom, 0.f});
    return out;
}

// The clusters in the order of their boxes: equal scores come in no set
// order.
void expect_clusters(const std::vector<detector_rules::Rect>& want, std::vector<DetectRect> got,
                     const std::string& what) {
    auto key = [](const DetectRect& r) { return std::make_tuple(r.left, r.top, r.right, r.bottom); };
    std::sort(got.begin(), got.end(),
              [&](const DetectRect& a, const DetectRect& b) { return key(a) < key(b); });
    std::vector<DetectRect> sorted_want = detect_rects(want);
    std::sort(sorted_want.begin(), sorted_want.end(),
              [&](const DetectRect& a, const DetectRect& b) { return key(a) < key(b); });
    ASSERT_EQ(sorted_want.size(), got.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(key(sorted_want[i]), key(got[i])) << what << " #" << i;
        EXPECT_EQ(sorted_want[i].score, got[i].score) << what << " #" << i;  // bit for bit
    }
}

// The join and membership distances at their bounds, the centres and the
// average's rounding, and the two drop conditions of the keep step, each
// deciding alone.
TEST(BoxesTest, ClusterRulesAtTheirBounds) {
    for (const auto& c : detector_rules::cluster_cases()) {
        std::vector<DetectRect> rects = detect_rects(c.in);
        cluster_legacy_boxes(rects);
        expect_clusters(c.want, rects, c.name);
    }
}

}  // namespace
