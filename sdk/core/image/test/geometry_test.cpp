// Crop transforms, landmark maps, alignment fits and the driver input
// builders, against numpy (geometry_tables.h) and the Part's examples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "geometry_tables.h"
#include "image_test_util.h"
#include "sdk/image/affine.h"
#include "sdk/image/image.h"
#include "sdk/image/landmark.h"
#include "sdk/log.h"
#include "support/sdk_test_support.h"

namespace {

using image_test::failure_of;
using sdk::AffineTransform;
using sdk::LandmarkMap;
using Texts = std::vector<std::string>;

// The order is row by row, (a, b, tx) then (c, d, ty). Each expected vector here and in the tables
// must follow it, so the identity reads 1, 0, 0, 0, 1, 0.
std::vector<double> values(const AffineTransform& t) { return {t.a, t.b, t.tx, t.c, t.d, t.ty}; }

// Each value within tol x max(1, |want|).
void expect_near(const AffineTransform& got, const std::vector<double>& want, double tol,
                 const std::string& what) {
    std::vector<double> g = values(got);
    // The bound is relative for large values and absolute below 1: with tol 1e-6 a wanted 200 may
    // be off by 2e-4, a wanted 0.01 by 1e-6. A tol of 0 demands equal values, and a NaN on either
    // side fails.
    for (size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(g[i], want[i], tol * std::max(1.0, std::fabs(want[i])))
                << what << " value " << i;
}

// Checks that t takes (x, y) to (u, v). Unlike expect_near, tol is absolute here, so callers with
// large targets must widen it themselves.
void expect_maps(const AffineTransform& t, float x, float y, float u, float v, float tol = 1e-5f) {
    LandmarkPoint p = sdk::apply_affine(t, x, y);
    EXPECT_NEAR(p.x, u, tol) << x << "," << y;
    EXPECT_NEAR(p.y, v, tol) << x << "," << y;
}

// The failure's text and what the SDK logged for it.
std::pair<std::string, Texts> failure_and_log(const std::function<void()>& fn) {
    std::string text;
    // One run of fn yields both results: the inner lambda stores the failure text while
    // sdk_texts_of gathers the log lines around it.
    Texts lines = sdk_test::sdk_texts_of([&] { text = failure_of(fn); });
    return {text, lines};
}

// Gives -1 when fn returns without throwing. An exception that is not an SdkError passes through
// and fails the test, so -1 does mean that the call succeeded.
int sdk_number(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const sdk::SdkError& e) {
        return e.number();
    }
    return -1;
}

// Images of the exported interface, for the input builders.
struct Handles {
    // Declared before the images, because the descriptor points at these bytes: members are
    // destroyed in reverse order, so the pixels outlast both images.
    uint8_t pixels[4] = {};
    std::unique_ptr<sdk::Image> a, b;
    // Borrowed pointers to a and b, valid only while this struct lives.
    const ::Image* handles[2];
    Handles() {
        ImageDesc d{};
        d.flags = VYN_IMAGE_GRAY;
        d.height = d.width = 2;
        d.gray = pixels;
        a = sdk::Image::create(d);
        b = sdk::Image::create(d);
        handles[0] = sdk::to_handle(a.get());
        handles[1] = sdk::to_handle(b.get());
    }
};

// xy holds x, y pairs in the order of landmark81_tags, not in tag order: pair 36, at xy[72] and
// xy[73], goes to tag 80. It must hold at least 162 floats, as nothing checks its length.
LandmarkMap map81(const std::vector<float>& xy) {
    LandmarkMap m;
    for (size_t i = 0; i < sdk::landmark81_tags.size(); ++i)
        m.set(sdk::landmark81_tags[i], {xy[2 * i], xy[2 * i + 1]});
    return m;
}

TEST(Affine, InverseAndCompose) {
    // A fixed seed, so a failing round number can be run again with the same draws.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-3.f, 3.f), off(-200.f, 200.f);
    for (int i = 0; i < 100; ++i) {
        AffineTransform t{u(rng), u(rng), off(rng), u(rng), u(rng), off(rng)};
        // Near-singular draws are skipped: inverting divides by this determinant, and float
        // rounding would then swamp the tolerance.
        if (std::fabs(t.a * t.d - t.b * t.c) < 0.1f) continue;
        // Both orders are tried, since an inverse has to undo the transform from either side. The
        // tolerance grows with the offsets because their rounding error does: tx = -200 and ty =
        // 100 allow 1e-5 x 301, about 0.003.
        for (const AffineTransform& id : {sdk::compose_affine(t, sdk::invert_affine(t)),
                                          sdk::compose_affine(sdk::invert_affine(t), t)})
            expect_near(id, {1, 0, 0, 0, 1, 0}, 1e-5 * (1 + std::fabs(t.tx) + std::fabs(t.ty)),
                        "round " + std::to_string(i));
    }
    // apply n first, then m
    AffineTransform m{2, 0, 1, 0, 3, 0}, n{0, 1, 0, 1, 0, 5};
    // n swaps the axes and adds 5 to y, so (1, 2) becomes (2, 6), and m then gives (5, 18). With
    // the order reversed the result would be (6, 8), so a swapped composition cannot pass.
    expect_maps(sdk::compose_affine(m, n), 1, 2, 2 * 2 + 1, 3 * 6);
}

TEST(Affine, BoxTransformsMatchNumpy) {
    for (const auto& b : geometry_tables::boxes())
        expect_near(sdk::box_transform(b.x0, b.y0, b.x1, b.y1, b.orientation), b.want, 1e-6,
                    "orientation " + std::to_string(b.orientation));
    // The transform takes the box to the unit square, and the orientation picks the corner that
    // lands on (0, 0): 0 takes (10, 20), 1 takes (110, 20), 2 takes (110, 220) and 3 takes (10,
    // 220).
    expect_maps(sdk::box_transform(10, 20, 110, 220, 0), 10, 20, 0, 0);
    expect_maps(sdk::box_transform(10, 20, 110, 220, 0), 110, 220, 1, 1);
    expect_maps(sdk::box_transform(10, 20, 110, 220, 2), 110, 220, 0, 0);
    expect_maps(sdk::box_transform(10, 20, 110, 220, 1), 110, 20, 0, 0);
    expect_maps(sdk::box_transform(10, 20, 110, 220, 3), 10, 220, 0, 0);
    DetectRect r{0.9f, 2, 10, 20, 110, 220, 0.f};
    // Tolerance 0: the record overload has to give the very same floats as box_transform with the
    // record's corners and orientation.
    expect_near(sdk::rect_transform(r), values(sdk::box_transform(10, 20, 110, 220, 2)), 0, "rect");
    // The values just outside the valid range 0 to 3, one on each side.
    for (int bad : {4, -1}) {
        r.orientation = bad;
        FaceRecord f{};
        f.orientation = bad;
        for (const std::function<void()>& call :
             {std::function<void()>([&] { sdk::rect_transform(r); }),
              std::function<void()>([&] { sdk::rect_transform(f); }),
              std::function<void()>([&] { sdk::box_transform(0, 0, 1, 1, bad); })}) {
            auto [text, lines] = failure_and_log(call);
            EXPECT_EQ(text, "unknown orientation");
            EXPECT_EQ(lines, Texts{"SDK[ERR] Error[10] unknown orientation"});
            // Runs the call a second time, since failure_and_log keeps the text but not the
            // number.
            EXPECT_EQ(sdk_number(call), 10);
        }
    }
}

TEST(Affine, SquaresAndScales) {
    for (const auto& s : geometry_tables::squares()) {
        sdk::IntBox b = sdk::affine_to_square_box(
                sdk::box_transform(s.x0, s.y0, s.x1, s.y1, s.orientation));
        EXPECT_EQ(b.left, s.want[0]) << s.x1;
        EXPECT_EQ(b.top, s.want[1]) << s.x1;
        EXPECT_EQ(b.right, s.want[2]) << s.x1;
        EXPECT_EQ(b.bottom, s.want[3]) << s.x1;
    }
    // a singular transform has no finite square: refused, never converted
    for (AffineTransform bad :
         {AffineTransform{1, 2, 0, 2, 4, 0}, AffineTransform{0, 0, 0, 0, 0, 0},
          AffineTransform{NAN, 0, 0, 0, 1, 0}, AffineTransform{1e-30f, 0, 0, 0, 1e-30f, 0}}) {
        // The first two have determinant 0 and the third is NaN. The last is invertible on paper,
        // but 1e-30 squared is below the smallest float, and its square would have a side of 1e30,
        // which no int can hold.
        auto [text, lines] = failure_and_log([&] { sdk::affine_to_square_box(bad); });
        EXPECT_EQ(text, "face transform is degenerate");
        EXPECT_EQ(lines, Texts{"SDK[ERR] Error[10] face transform is degenerate"});
    }
    AffineTransform t = sdk::box_transform(40, 60, 140, 110, 0);
    AffineTransform s2 = sdk::scale_about_center(t, 2);
    // Scaling by 2 doubles the area seen around the centre (90, 85): the 100 x 50 box becomes -10
    // to 190 by 35 to 135, so the old corner (40, 60) sits at 50/200 and 25/100.
    expect_maps(s2, 40, 60, 0.25f, 0.25f);
    expect_maps(s2, 140, 110, 0.75f, 0.75f);
    expect_near(sdk::scale_about_center(t, 1), values(t), 0, "scale 1");
    // a square of side 0.5 around t(90, 85), the box centre
    AffineTransform c = sdk::crop_transform_at(t, 90, 85, 0.5f);
    expect_maps(c, 90, 85, 0.5f, 0.5f);
    // Half of the 100 x 50 box is 50 x 25, so around (90, 85) the crop starts at 90 - 25 and 85 -
    // 12.5.
    expect_maps(c, 65, 72.5f, 0.f, 0.f);
    // crop_transform takes its centre in the unit square of t, crop_transform_at in source
    // coordinates; (90, 85) is (0.5, 0.5) there, so the two agree.
    expect_near(c, values(sdk::crop_transform(t, 0.5f, 0.5f, 0.5f)), 1e-6, "crop");
}

TEST(LandmarkMaps, TagsAndCenterPoints) {
    LandmarkMap fresh;
    EXPECT_EQ(fresh.slot_count(), 154u);
    // 154 is the first tag past the slots, 5 is in range but never set, and 385 is far outside:
    // all three report the same missing tag rather than a range error.
    for (uint32_t tag : {154u, 5u, 385u}) {
        auto [text, lines] = failure_and_log([&] { fresh.point(tag); });
        EXPECT_EQ(text, "Missing landmark tag: " + std::to_string(tag));
        EXPECT_EQ(lines, Texts{"SDK[ERR] Error[14] Missing landmark tag: " + std::to_string(tag)});
        EXPECT_EQ(sdk_number([&] { fresh.point(tag); }), 14);
    }
    LandmarkMap m;
    sdk::LandmarkScoreMap scores;
    for (uint32_t tag : {32, 33, 34, 35, 48, 49, 50, 51, 80, 81}) {
        // Coordinates follow from the tag, so each centre can be checked by hand: tags 32 to 35
        // average 33.5, 48 to 51 average 49.5 (y 99), and 80 with 81 gives 80.5.
        m.set(tag, {float(tag), float(2 * tag)});
        scores.set(tag, float(tag) / 100);
    }
    // Taken before the centres are added, so tag 36 could show up in it only through shared
    // storage.
    LandmarkMap copy = m;
    m.add_center_points(scores);
    EXPECT_FLOAT_EQ(m.point(36).x, 33.5f);
    EXPECT_FLOAT_EQ(m.point(52).y, 99.f);
    EXPECT_FLOAT_EQ(m.point(98).x, 80.5f);
    EXPECT_FLOAT_EQ(scores.score(98), 0.805f);
    EXPECT_FALSE(copy.has(36));  // copies are deep
    // without tag 81: 36 and 52 are added, then 98 fails
    LandmarkMap partial;
    for (uint32_t tag : {32, 33, 34, 35, 48, 49, 50, 51, 80}) partial.set(tag, {1, 1});
    EXPECT_EQ(failure_of([&] { partial.add_center_points(); }), "Missing landmark tag: 81");
    // Nothing is rolled back: a caller that catches the failure holds a map with some centres
    // already added.
    EXPECT_TRUE(partial.has(36) && partial.has(52) && !partial.has(98));
}

TEST(LandmarkMaps, MeanShapeTable) {
    // The extremes start at the wrong ends, 1 and -1, which works only because the table's
    // coordinates lie between them.
    float sx = 0, sy = 0, xmin = 1, xmax = -1, ymin = 1, ymax = -1;
    for (const LandmarkPoint& p : sdk::mean_shape81) {
        sx += p.x;
        sy += p.y;
        xmin = std::min(xmin, p.x);
        xmax = std::max(xmax, p.x);
        ymin = std::min(ymin, p.y);
        ymax = std::max(ymax, p.y);
    }
    // The shape is centred on the origin, so the 0.5 added to the template in the fit test puts
    // its centre in the middle of the unit square.
    EXPECT_NEAR(sx / 81, 0, 1e-3);
    EXPECT_NEAR(sy / 81, 0, 1e-3);
    EXPECT_NEAR(xmin, -0.39, 0.01);
    EXPECT_NEAR(xmax, 0.38, 0.01);
    EXPECT_NEAR(ymin, -0.30, 0.01);
    EXPECT_NEAR(ymax, 0.45, 0.01);
    // Spot checks of the tag order, on which map81 and the tables depend.
    EXPECT_EQ(sdk::landmark81_tags.front(), 112u);
    EXPECT_EQ(sdk::landmark81_tags[36], 80u);
    EXPECT_EQ(sdk::landmark81_tags.back(), 20u);
    EXPECT_EQ(sdk::hand_tip_indices.back(), 20);
    EXPECT_EQ(sdk::hand_keypoint_indices[13], 13);
}

TEST(Fits, MeanShapeScaledGivesInverseScale) {
    for (float k : {50.f, 137.5f, 400.f}) {
        std::vector<float> xy;
        for (const LandmarkPoint& p : sdk::mean_shape81) {
            xy.push_back(p.x * k + 210.f);
            xy.push_back(p.y * k + 95.f);
        }
        AffineTransform t = sdk::align_to_mean_shape(map81(xy));
        // The points are the template times k plus an offset, so the fit must undo it: k = 50
        // gives a = 0.02 and tx = 0.5 - 210/50 = -3.7.
        EXPECT_NEAR(t.a, 1 / k, 1e-5 / k);
        EXPECT_NEAR(t.c, 0, 1e-6);
        // A rotation with uniform scale has b = -c by construction, hence equality and not a
        // tolerance.
        EXPECT_EQ(t.b, -t.c);
        for (size_t i = 0; i < 81; ++i)
            expect_maps(t, xy[2 * i], xy[2 * i + 1], sdk::mean_shape81[i].x + 0.5f,
                        sdk::mean_shape81[i].y + 0.5f, 1e-4f);
    }
}

TEST(Fits, MatchNumpy) {
    const uint32_t three[3] = {36, 52, 98}, two[2] = {36, 52};
    // Variant 1 replaces tags 36 and 52 with 37 and 53; the other three are shared.
    const uint32_t five[2][5] = {{36, 52, 66, 80, 81}, {37, 53, 66, 80, 81}};
    for (const auto& f : geometry_tables::fits()) {
        const std::string name = f.name;
        LandmarkMap m;
        AffineTransform got;
        if (name == "mean shape") {
            got = sdk::align_to_mean_shape(map81(f.points));
            expect_near(got, f.want, 2e-4, name);
            continue;
        }
        // Any name not matched here is taken as a five-point fit, so a new kind of fit in the
        // table needs its own branch.
        const uint32_t* tags = name == "three points" ? three
                               : name == "two points" ? two
                                                      : five[f.variant];
        for (size_t i = 0; i < f.points.size() / 2; ++i)
            m.set(tags[i], {f.points[2 * i], f.points[2 * i + 1]});
        if (name == "three points") {
            expect_near(sdk::align_three_points(m), f.want, 1e-4, name);
        } else if (name == "two points") {
            got = sdk::align_two_points(m);
            expect_near(got, f.want, 1e-4, name);
            // exactly determined: both points land on the template
            expect_maps(got, f.points[0], f.points[1], 0.3633f, 0.416f, 1e-4f);
            expect_maps(got, f.points[2], f.points[3], 0.6367f, 0.416f, 1e-4f);
        } else {
            // the Part's float and double steps, emulated step by step
            expect_near(sdk::align_five_points(m, f.variant), f.want, 1e-6, name);
        }
    }
    LandmarkMap m;
    // The map is empty, yet the option is what gets reported: the variant is checked before any
    // landmark is looked up.
    auto [text, lines] = failure_and_log([&] { sdk::align_five_points(m, 2); });
    EXPECT_EQ(text, "unknown option value");
    EXPECT_EQ(lines, Texts{"SDK[ERR] Error[10] unknown option value"});
    EXPECT_EQ(failure_of([&] { sdk::align_two_points(m); }), "Missing landmark tag: 36");
}

// Coincident points: the similarity fit divides by zero and gives
// non-finite values, which no integer conversion takes; the least-squares
// fits come out singular or nearly so, and their squares are refused or
// finite, never undefined.
TEST(Fits, DegeneratePoints) {
    LandmarkMap m;
    // Sets the tags of all the point fits below, so that none stops at a missing landmark before
    // reaching the degenerate arithmetic.
    for (uint32_t tag : {36, 52, 98, 37, 53, 66, 80, 81}) m.set(tag, {100.f, 100.f});
    std::vector<double> v = values(sdk::align_five_points(m, 0));
    EXPECT_TRUE(std::any_of(v.begin(), v.end(), [](double x) { return !std::isfinite(x); }));
    EXPECT_EQ(sdk_number([&] { sdk::affine_to_square_box(sdk::align_five_points(m, 1)); }), 10);
    for (AffineTransform t : {sdk::align_two_points(m), sdk::align_three_points(m)}) {
        // Rounding decides whether the fit is exactly singular, so both outcomes pass: -1 for a
        // finite square, 10 for a refusal.
        int number = sdk_number([&] { sdk::affine_to_square_box(t); });
        EXPECT_TRUE(number == -1 || number == 10) << number;
    }
}

TEST(Fits, LandmarkBoxesMatchNumpy) {
    for (const auto& b : geometry_tables::landmark_boxes())
        expect_near(sdk::landmark_box_transform(map81(b.points), b.square, b.extend_up), b.want,
                    1e-5,
                    std::string("square ") + (b.square ? "1" : "0") + " up " +
                            (b.extend_up ? "1" : "0"));
    // a box whose top is within 20 percent of its height of row 0: clamped
    const auto& near_top = geometry_tables::landmark_boxes().back();
    AffineTransform t = sdk::landmark_box_transform(map81(near_top.points), true, true);
    // The inverse takes (0, 0) back to the source, so its ty is the box's top edge, here held at
    // row 0. This relies on the near-top case staying last in the table.
    EXPECT_NEAR(sdk::invert_affine(t).ty, 0.f, 1e-4f);
    std::vector<uint32_t> all(sdk::landmark81_tags.begin(), sdk::landmark81_tags.end());
    for (const auto& b : geometry_tables::two_point_boxes())
        expect_near(sdk::two_point_box_transform(map81(b.points), 37, 53, all), b.want, 1e-4,
                    "two point");
    // An empty tag list leaves no points to bound and is refused with number 10.
    EXPECT_EQ(sdk_number([&] { sdk::two_point_box_transform(map81(near_top.points), 37, 53, {}); }),
              10);
}

TEST(DriverInputs, PairLandmarkRecords) {
    std::vector<LandmarkRecord> records(2);
    std::memset(records.data(), 0, records.size() * sizeof(LandmarkRecord));
    LandmarkRecord& r = records[0];
    r.count = 5;
    // 154 and 385 have no slot in the map and are dropped without an error, 153 is the last valid
    // tag, and 3 comes twice, at entries 0 and 4, so its x ends as 4.
    const uint32_t tags[5] = {3, 154, 385, 153, 3};
    for (int i = 0; i < 5; ++i) {
        r.tags[i] = tags[i];
        r.points[i] = {float(i), float(10 * i)};
    }
    records[1].count = 0;
    Handles h;
    // A null image is passed on as null, not refused, and the second record's count of 0 gives an
    // empty map.
    const ::Image* images[2] = {h.handles[0], nullptr};
    std::vector<sdk::LandmarkInput> in = sdk::pair_landmarks_with_images(records.data(), images, 2);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_FLOAT_EQ(in[0].map.point(3).x, 4.f);  // the later duplicate wins
    EXPECT_FLOAT_EQ(in[0].map.point(153).y, 30.f);
    EXPECT_FALSE(in[0].map.has(154));
    EXPECT_EQ(in[0].image, h.a.get());
    EXPECT_EQ(in[1].image, nullptr);
    for (uint32_t tag = 0; tag < 154; ++tag) ASSERT_FALSE(in[1].map.has(tag));
    EXPECT_TRUE(sdk::pair_landmarks_with_images(records.data(), images, 0).empty());
    // 386 entries is the record's whole table; one more is refused
    r.count = 386;
    // The entries after the fifth are still zero from the memset, so they only set tag 0 again and
    // again.
    EXPECT_EQ(sdk::pair_landmarks_with_images(records.data(), images, 1).size(), 1u);
    r.count = 387;
    auto [text, lines] =
            failure_and_log([&] { sdk::pair_landmarks_with_images(records.data(), images, 2); });
    // One bad record refuses the whole call, even though the second record is valid.
    EXPECT_EQ(text, "Landmark count out of range: 387");
    EXPECT_EQ(lines, Texts{"SDK[ERR] Error[10] Landmark count out of range: 387"});
}

TEST(DriverInputs, PairRectsAndMaps) {
    DetectRect rects[2] = {{0.5f, 0, 1, 2, 3, 4, 0.f}, {0.7f, 1, 5, 6, 7, 8, 0.1f}};
    Handles h;
    const ::Image* const* images = h.handles;
    std::vector<sdk::RectInput> in = sdk::pair_rects_with_images(rects, images, 2);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[1].rect.left, 5);
    EXPECT_EQ(in[1].image, h.b.get());
    // Here one image serves every rectangle, instead of one image each.
    std::vector<sdk::RectInput> one = sdk::pair_rects_with_image({rects[0], rects[1]}, in[0].image);
    EXPECT_EQ(one[1].image, in[0].image);
    LandmarkMap maps[2];
    maps[1].set(7, {1, 2});
    // Starts longer than the input, so the size check below shows that old entries are removed and
    // not just overwritten.
    std::vector<sdk::LandmarkInput> out(5);
    sdk::pair_landmark_maps_with_images(maps, images, 2, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[1].map.has(7));
    EXPECT_FALSE(out[0].map.has(7));
    EXPECT_EQ(out[0].image, h.a.get());
}

}  // namespace
