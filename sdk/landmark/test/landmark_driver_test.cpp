// The rect, rect-score and score landmark drivers over synthetic models:
// constant point rows land where the inverse crop maps them, centroid
// networks find a bright disc at its centre, the run shapes agree, and
// malformed models are refused.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "sdk/entry.h"
#include "sdk/image/affine.h"
#include "sdk/image/image.h"
#include "sdk/landmark/landmark_drivers.h"
#include "rotated_rect_table.h"
#include "support/crop_oracle.h"
#include "support/model_kit.h"
#include "support/engine_start.h"

namespace {

using namespace sdk;
using sdk_test::DriverModel;
using sdk_test::failure_of;

struct Picture {
    cv::Mat mat;
    std::unique_ptr<sdk::Image> image;
};

// Gray (or BGR) 200 x 160 with bright discs (centre x, y, radius).
Picture picture(const std::vector<cv::Vec3f>& discs, bool bgr = false) {
    Picture p{cv::Mat::zeros(160, 200, bgr ? CV_8UC3 : CV_8UC1), nullptr};
    for (const cv::Vec3f& d : discs)
        cv::circle(p.mat, cv::Point(int(d[0]), int(d[1])), int(d[2]), cv::Scalar::all(255),
                   cv::FILLED);
    p.image = sdk_test::image_over(p.mat.data, 160, 200, bgr);
    return p;
}

// The grid the constant models give: point j at (0.25 + j % 9 / 16,
// 0.25 + j / 9 / 16) of the crop.
LandmarkPoint grid_point(size_t j) {
    return {0.25f + 0.0625f * float(j % 9), 0.25f + 0.0625f * float(j / 9)};
}

// Where crop fraction (u, v) of the unit-square transform t lies in the image.
LandmarkPoint image_point(const AffineTransform& t, LandmarkPoint uv) {
    return apply_affine(invert_affine(t), uv.x, uv.y);
}

void expect_near(LandmarkPoint want, LandmarkPoint got, float tol, const std::string& what) {
    EXPECT_NEAR(want.x, got.x, tol) << what;
    EXPECT_NEAR(want.y, got.y, tol) << what;
}

const LandmarkPoint& point(const LandmarkMap& m, size_t j) {
    return m.point(landmark81_tags[j]);
}

DetectRect rect(int32_t l, int32_t t, int32_t r, int32_t b, float angle = 0.f, int32_t o = 0) {
    return {0.9f, o, l, t, r, b, angle};
}

TEST(LandmarkDriverTest, RectDriverMapsTheGridThroughTheEnlargedBox) {
    DriverModel m("rect_grid");
    auto d = make_rect_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device());
    EXPECT_EQ("rect landmark", d->name());
    EXPECT_EQ(1, d->color_spaces());
    Picture p = picture({});
    EXPECT_TRUE(d->run({}).empty());
    const DetectRect boxes[] = {rect(40, 30, 140, 130), rect(10, 20, 70, 60, 0.f, 1)};
    std::vector<LandmarkMap> maps = d->run({{boxes[0], p.image.get()}, {boxes[1], p.image.get()}});
    ASSERT_EQ(2u, maps.size());
    // (0.5, 0.5) of the crop is the box centre; the box fills 5/6 of it
    expect_near({90.f, 80.f}, point(maps[0], 40), 1e-3f, "centre");
    for (size_t f = 0; f < 2; ++f) {
        const AffineTransform t = rect_transform(boxes[f]);
        for (size_t j = 0; j < 81; ++j) {
            LandmarkPoint uv = grid_point(j);
            uv = {(uv.x - 0.08333335f) / 0.8333333f, (uv.y - 0.08333335f) / 0.8333333f};
            expect_near(image_point(t, uv), point(maps[f], j), 2e-3f,
                        "face " + std::to_string(f) + " point " + std::to_string(j));
        }
        EXPECT_TRUE(maps[f].has(36) && maps[f].has(52) && maps[f].has(98)) << "centre points";
    }
}

// Every value of a Float32 or Uint8 (N, C, S, S) input's slot, as bytes.
std::vector<uint8_t> slot_bytes(const engine::HostTensor& t, size_t slot) {
    const size_t per = t.shape().total_nr_elems() / t.shape()[0];
    std::vector<uint8_t> out(per);
    for (size_t i = 0; i < per; ++i)
        out[i] = t.dtype() == dnn::dtype::Uint8()
                         ? t.ptr<uint8_t>()[slot * per + i]
                         : uint8_t(t.ptr<float>()[slot * per + i]);
    return out;
}

// The crop of each box and the points decoded from it, bit for bit: the
// crop is T' = 112 (E after T) with E x -> 0.8333333 x + 0.08333335 in
// single precision, and the grid's points come back through T''s inverse.
// The boxes lie at the four orientations, some partly outside; with them
// one float step of either constant, on either axis, moves some point, and
// at (140, -29, 236, 48) it changes crop pixels too
// (tools/check_rect_sensitive_boxes.py).
TEST(LandmarkDriverTest, RectDriverCropAndPointsBitExact) {
    cv::Mat gray(180, 240, CV_8UC1);
    uint32_t seed = 12345;
    for (int i = 0; i < gray.rows * gray.cols; ++i) {
        seed = seed * 1664525u + 1013904223u;
        gray.data[i] = uint8_t(seed >> 24);
    }
    std::unique_ptr<sdk::Image> image = sdk_test::image_over(gray.data, 180, 240);
    const DetectRect boxes[] = {rect(40, 30, 140, 130),     rect(13, 27, 118, 101, 0.f, 1),
                                rect(55, 9, 170, 131, 0.f, 2), rect(7, 44, 92, 150, 0.f, 3),
                                rect(101, 61, 187, 139),    rect(-20, -15, 61, 70),
                                rect(121, 3, 208, 120, 0.f, 1), rect(140, -29, 236, 48, 0.f, 1)};
    std::vector<RectInput> in;
    for (const DetectRect& b : boxes) in.push_back({b, image.get()});
    DriverModel m("rect_grid");
    auto d = make_rect_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device());
    const std::vector<LandmarkMap> maps = d->run(in);
    ASSERT_EQ(in.size(), maps.size());
    const engine::HostTensor& data = *d->network().tensor_map.at("data");
    const AffineTransform E{0.8333333f, 0.f, 0.08333335f, 0.f, 0.8333333f, 0.08333335f};
    for (size_t i = 0; i < in.size(); ++i) {
        SCOPED_TRACE("box " + std::to_string(i));
        const AffineTransform t =
                sdk_test::times(sdk_test::composed(E, rect_transform(boxes[i])), 112.f);
        const cv::Mat want = sdk_test::exact_crop(gray, t, 112, 112);
        EXPECT_EQ("", sdk_test::first_chw_difference(slot_bytes(data, i).data(), want));
        const AffineTransform back = sdk_test::inverted(t);
        std::string moved;
        for (size_t j = 0; j < 81 && moved.empty(); ++j) {
            const LandmarkPoint uv = grid_point(j);
            const float x = 112.f * uv.x, y = 112.f * uv.y;
            const LandmarkPoint got = point(maps[i], j);
            if (back.tx + (back.a * x + back.b * y) != got.x ||
                back.ty + (back.c * x + back.d * y) != got.y)
                moved = "point " + std::to_string(j);
        }
        EXPECT_EQ("", moved);
    }
}

TEST(LandmarkDriverTest, CentroidModelsFindTheDisc) {
    // k = 112 (normalised output) and k = 1 (crop pixels) both land on the
    // disc's centre, for every snapped angle of the rect-score driver
    const cv::Vec3f disc(80, 70, 9);
    Picture p = picture({disc});
    DriverModel rm("rect_centroid");
    auto rd = make_rect_landmark_driver(*rm.stream, *rm.context, sdk_test::cpu_device());
    std::vector<LandmarkMap> maps = rd->run({{rect(50, 40, 130, 120), p.image.get()}});
    expect_near({80.f, 70.f}, point(maps[0], 40), 0.5f, "rect");

    for (uint8_t flag : {0, 1}) {
        DriverModel sm("rs_both");
        auto sd = make_rect_score_landmark_driver(*sm.stream, *sm.context, sdk_test::cpu_device(),
                                                  flag, 0);
        EXPECT_EQ(flag == 1, sd->single_face_mode());
        std::vector<RectInput> in;
        for (float angle : {0.f, 5e-7f, 1.6f, 3.2f, 4.8f, -1.5707964f, 6.f})
            for (int32_t o = 0; o < 4; ++o) in.push_back({rect(40, 30, 120, 110, angle, o), p.image.get()});
        std::vector<ScoredLandmarkMap> out = sd->run(in);
        ASSERT_EQ(in.size(), out.size());
        for (size_t i = 0; i < out.size(); ++i) {
            const std::string what = "angle " + std::to_string(in[i].rect.angle) + " orientation " +
                                     std::to_string(in[i].rect.orientation) + " flag " +
                                     std::to_string(flag);
            EXPECT_EQ(0.75f, out[i].score) << what;
            expect_near({80.f, 70.f}, point(out[i].map, 40), 0.5f, what);
        }
        const dnn::TensorShape& shape = sd->network().tensor_map.at("data")->shape();
        EXPECT_EQ(flag ? 1u : in.size(), shape[0]);
    }
}

TEST(LandmarkDriverTest, RectScoreOutputsAndRunShapes) {
    Picture p = picture({{60, 60, 8}, {150, 100, 10}});
    const std::vector<RectInput> in = {{rect(30, 30, 94, 94), p.image.get()},
                                       {rect(110, 60, 190, 140, 1.7f, 2), p.image.get()}};
    struct Case {
        const char* model;
        bool landmarks, score;
    };
    const Case cases[] = {{"rs_both", true, true},
                          {"rs_score", false, true},
                          {"rs_landmark", true, false},
                          {"rs_none", false, false}};
    for (const Case& c : cases) {
        std::vector<std::vector<ScoredLandmarkMap>> runs;
        for (uint8_t flag : {0, 1}) {
            DriverModel m(c.model);
            auto d = make_rect_score_landmark_driver(*m.stream, *m.context,
                                                     sdk_test::cpu_device(), flag, 0);
            EXPECT_EQ(c.landmarks, d->has_landmark_output()) << c.model;
            EXPECT_EQ(c.score, d->has_score_output()) << c.model;
            EXPECT_EQ(64, d->input_size());
            EXPECT_EQ(1, d->color_space());
            EXPECT_TRUE(d->run({}).empty());
            runs.push_back(d->run(in));
        }
        for (size_t i = 0; i < in.size(); ++i) {
            const ScoredLandmarkMap& r = runs[0][i];
            EXPECT_EQ(c.score ? 0.75f : 0.f, r.score) << c.model;
            EXPECT_EQ(c.landmarks, r.map.has(landmark81_tags[0])) << c.model;
            EXPECT_EQ(c.landmarks, r.map.has(98)) << c.model << ": centre points";
            // single-face results equal the batched ones
            EXPECT_EQ(runs[1][i].score, r.score);
            for (size_t j = 0; c.landmarks && j < 81; ++j) {
                EXPECT_EQ(point(r.map, j).x, point(runs[1][i].map, j).x) << c.model << " " << j;
                EXPECT_EQ(point(r.map, j).y, point(runs[1][i].map, j).y) << c.model << " " << j;
            }
        }
    }
    // the grid in crop pixels (k = 1) through the upright and turned crops
    DriverModel m("rs_landmark");
    auto d = make_rect_score_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device(), 0, 0);
    std::vector<ScoredLandmarkMap> out = d->run(in);
    const AffineTransform ts[] = {rect_transform(in[0].rect),
                                  rotated_rect_transform(in[1].rect, 1.5707964f)};
    for (size_t i = 0; i < 2; ++i)
        for (size_t j = 0; j < 81; ++j)
            expect_near(image_point(ts[i], grid_point(j)), point(out[i].map, j), 2e-3f,
                        "face " + std::to_string(i) + " point " + std::to_string(j));
}

TEST(LandmarkDriverTest, RotatedRectTransformAndSnapping) {
    struct Snap {
        float in, want;
    };
    const Snap snaps[] = {{0.7853981f, 0.f},        {0.7853982f, 1.5707964f}, {2.3561945f, 3.1415927f},
                          {3.926991f, 4.712389f},   {5.4977875f, 0.f},        {-1.5707964f, 0.f},
                          {1.6f, 1.5707964f}};
    for (const Snap& s : snaps) EXPECT_EQ(s.want, snap_angle(s.in)) << s.in;
    // a quarter turn of a 40 x 20 box: the crop covers the box turned with
    // it, so its corner (left, top) maps to the unit square's (0, 1)
    const DetectRect r = rect(10, 20, 50, 40);
    const AffineTransform t = rotated_rect_transform(r, 1.5707964f);
    const LandmarkPoint c = apply_affine(t, 30.f, 30.f);
    expect_near({0.5f, 0.5f}, c, 1e-5f, "centre");
    const LandmarkPoint corner = apply_affine(t, 10.f, 20.f);
    expect_near({0.f, 1.f}, corner, 1e-5f, "corner");
    // angle 0 is the plain box
    const AffineTransform z = rotated_rect_transform(r, 0.f), plain = rect_transform(r);
    EXPECT_FLOAT_EQ(plain.a, z.a);
    EXPECT_FLOAT_EQ(plain.tx, z.tx);
    EXPECT_FLOAT_EQ(plain.ty, z.ty);
}

// rotated_rect_transform against a numpy float32 model of its steps
// (tools/gen_rotated_rect_table.py): centres on halves, turned corners at
// x.5, just below integers and below 0, where truncation toward zero
// differs from flooring and rounding.
TEST(LandmarkDriverTest, RotatedRectTransformTable) {
    for (const rotated_rect_table::Case& c : rotated_rect_table::kCases) {
        const AffineTransform t = rotated_rect_transform(
                rect(c.left, c.top, c.right, c.bottom, 0.f, c.orientation), c.angle);
        const float got[6] = {t.a, t.b, t.tx, t.c, t.d, t.ty};
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(c.t[k], got[k]) << "box " << c.left << " " << c.top << " value " << k;
    }
}

// Each end of each snapping interval through the driver: the grid (crop
// pixels, k = 1) comes back through the crop of the snapped angle, bit for
// bit.
TEST(LandmarkDriverTest, RectScoreSnapsAtTheIntervalEnds) {
    struct Row {
        float angle, snapped;
    };
    const float half_pi = 1.5707964f, pi = 3.1415927f, three_halves = 4.712389f;
    const Row rows[] = {{1e-6f, 0.f},
                        {std::nextafter(1e-6f, 1.f), 0.f},
                        {0.7853981f, 0.f},
                        {0.7853982f, half_pi},
                        {std::nextafter(2.3561945f, 0.f), half_pi},
                        {2.3561945f, pi},
                        {std::nextafter(3.926991f, 0.f), pi},
                        {3.926991f, three_halves},
                        {std::nextafter(5.4977875f, 0.f), three_halves},
                        {5.4977875f, 0.f},
                        {-0.7853982f, 0.f},
                        {-3.1415927f, 0.f}};
    cv::Mat gray(160, 200, CV_8UC1, cv::Scalar(90));
    std::unique_ptr<sdk::Image> image = sdk_test::image_over(gray.data, 160, 200);
    std::vector<RectInput> in;
    for (const Row& r : rows) in.push_back({rect(30, 40, 111, 97, r.angle, 1), image.get()});
    DriverModel m("rs_landmark");
    auto d = make_rect_score_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device(), 0, 0);
    const std::vector<ScoredLandmarkMap> out = d->run(in);
    ASSERT_EQ(in.size(), out.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const DetectRect& r = in[i].rect;
        const AffineTransform crop = sdk_test::times(
                rows[i].snapped == 0.f && std::fabs(double(r.angle)) <= 1e-6
                        ? rect_transform(r)
                        : rotated_rect_transform(r, rows[i].snapped),
                64.f);
        const AffineTransform back = sdk_test::inverted(crop);
        const LandmarkPoint uv = grid_point(70);
        const float x = 64.f * uv.x, y = 64.f * uv.y;
        const LandmarkPoint got = point(out[i].map, 70);
        EXPECT_EQ(back.tx + (back.a * x + back.b * y), got.x) << rows[i].angle;
        EXPECT_EQ(back.ty + (back.c * x + back.d * y), got.y) << rows[i].angle;
    }
}

// A face map from the rect driver (81 contour points and the centre ones).
LandmarkMap face_map(const Picture& p, const DetectRect& r) {
    DriverModel m("rect_grid");
    auto d = make_rect_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device());
    return d->run({{r, p.image.get()}})[0];
}

TEST(LandmarkDriverTest, ScoreLandmarkDriver) {
    const cv::Vec3f disc(100, 80, 10);
    Picture p = picture({disc});
    const LandmarkMap face = face_map(p, rect(60, 40, 140, 120));
    {
        // the centroid (k = S) lands on the disc; the score is prob[b, 0]
        DriverModel m("sl_centroid");
        auto d = make_score_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device(), 0);
        EXPECT_EQ("score landmark", d->name());
        EXPECT_EQ(96, d->input_size());
        EXPECT_TRUE(d->run({}).empty());
        std::vector<ScoredLandmarkMap> out = d->run({{face, p.image.get()}, {face, p.image.get()}});
        ASSERT_EQ(2u, out.size());
        EXPECT_EQ(0.875f, out[0].score);
        expect_near({100.f, 80.f}, point(out[0].map, 40), 0.5f, "score landmark centroid");
        EXPECT_TRUE(out[1].map.has(98));
    }
    {
        // "/3": a square box in batched runs, the box stretched upward when
        // one face runs at a time
        const AffineTransform batched = landmark_box_transform(face, true, false);
        const AffineTransform single = landmark_box_transform(face, false, true);
        for (uint8_t flag : {0, 1}) {
            DriverModel m("sl_grid3");
            auto d = make_score_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device(), flag);
            EXPECT_TRUE(d->use_landmark_box());
            EXPECT_EQ(1, d->color_space());
            std::vector<ScoredLandmarkMap> out = d->run({{face, p.image.get()}});
            for (size_t j = 0; j < 81; ++j)
                expect_near(image_point(flag ? single : batched, grid_point(j)), point(out[0].map, j),
                            2e-3f, "flag " + std::to_string(flag) + " point " + std::to_string(j));
        }
    }
    {
        // mean-shape alignment for the plain kind
        DriverModel m("sl_grid");
        auto d = make_score_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device(), 1);
        std::vector<ScoredLandmarkMap> out = d->run({{face, p.image.get()}});
        const AffineTransform t = align_to_mean_shape(face);
        expect_near(image_point(t, grid_point(40)), point(out[0].map, 40), 2e-3f, "mean shape");
        EXPECT_EQ(1u, d->network().tensor_map.at("img")->shape()[0]);
    }
    {
        // a face map without the contour tags fails the run
        DriverModel m("sl_grid");
        auto d = make_score_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device(), 0);
        auto f = failure_of([&] { d->run({{LandmarkMap(), p.image.get()}}); });
        EXPECT_NE(std::string::npos, f.second.find("Missing landmark tag: ")) << f.second;
    }
}

TEST(LandmarkDriverTest, BgrCrops) {
    // "/2" with colour space 0 feeds a three-channel BGR crop
    Picture p = picture({{100, 80, 10}}, true);
    DriverModel m("rs_bgr");
    auto d = make_rect_score_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device(), 0, 0);
    EXPECT_EQ(0, d->color_space());
    const DetectRect r = rect(60, 40, 140, 120);
    std::vector<ScoredLandmarkMap> out = d->run({{r, p.image.get()}});
    EXPECT_EQ(3u, d->network().tensor_map.at("data")->shape()[1]);
    expect_near(image_point(rect_transform(r), grid_point(40)), point(out[0].map, 40), 2e-3f,
                "rect score bgr");
    EXPECT_EQ(0.75f, out[0].score);

    const LandmarkMap face = face_map(picture({}), r);
    DriverModel sm("sl_bgr");
    auto sd = make_score_landmark_driver(*sm.stream, *sm.context, sdk_test::cpu_device(), 0);
    std::vector<ScoredLandmarkMap> sout = sd->run({{face, p.image.get()}});
    EXPECT_EQ(3u, sd->network().tensor_map.at("img")->shape()[1]);
    EXPECT_EQ(0.875f, sout[0].score);
}

TEST(LandmarkDriverTest, WarmUpRunsOnceAtBatchOne) {
    sdk_test::ScopedGlobalOption warm(4, 1);
    DriverModel m("sl_grid");
    auto d = make_score_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device(), 0);
    EXPECT_EQ("{1,1,96,96}", d->network().tensor_map.at("img")->shape().to_string());
}

TEST(LandmarkDriverTest, MalformedModels) {
    struct Case {
        const char* model;
        const char* driver;  // r rect, s rect-score, l score landmark
        const char* text;
    };
    const Case cases[] = {
            {"rect_no_pred", "r", "has no output pred"},
            {"rs_side0", "s", "input size 0 is outside"},
            {"rs_side_big", "s", "input size 1000000 is outside"},
            {"sl_side0", "l", "input size 0 is outside"},
            {"sl_no_prob", "l", "has no output prob"},
            {"rs_both", "r", "RectLandmarkDriver meets a model that requires lmk/rect_score_landmark"},
            {"rect_grid", "s",
             "RectScoreLandmarkDriver meets a model that requires lmk/rect_landmark"},
            {"rect_grid", "l", "ScoreLandmarkDriver meets a model that requires lmk/rect_landmark"},
    };
    for (const Case& c : cases) {
        DriverModel m(c.model);
        auto f = failure_of([&] {
            const DeviceOption dev = sdk_test::cpu_device();
            if (*c.driver == 'r') make_rect_landmark_driver(*m.stream, *m.context, dev);
            if (*c.driver == 's') make_rect_score_landmark_driver(*m.stream, *m.context, dev, 0, 0);
            if (*c.driver == 'l') make_score_landmark_driver(*m.stream, *m.context, dev, 0);
        });
        EXPECT_NE(0, f.first) << c.model;
        EXPECT_NE(std::string::npos, f.second.find(c.text)) << c.model << ": " << f.second;
    }
    // "pred" of 161 columns fails the run, never reads past it
    Picture p = picture({});
    const LandmarkMap face = face_map(p, rect(60, 40, 140, 120));
    DriverModel m("sl_narrow");
    auto d = make_score_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device(), 0);
    auto f = failure_of([&] { d->run({{face, p.image.get()}}); });
    EXPECT_NE(std::string::npos, f.second.find("is smaller than 1 rows of 162 values")) << f.second;
}

}  // namespace
