// The detector drivers over synthetic models: bright squares drawn with
// OpenCV at known places give known boxes (average pooling makes the score
// the cell's brightness), through the region, minimum face, orientation,
// padding and two-pass steps; malformed models are refused. Networks whose
// output is a constant grid pin the window and pass arithmetic against
// tools/gen_face_rule_tables.py.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "detector_rule_tables.h"
#include "sdk/detect/detector_drivers.h"
#include "sdk/entry.h"
#include "sdk/image/image.h"
#include "sdk/model/stream.h"
#include "sdk/options.h"
#include "support/model_kit.h"
#include "support/engine_start.h"

namespace {

using namespace sdk;
using sdk_test::DriverModel;
using sdk_test::failure_of;

// A picture and the image over it (the image reads the pixels in place).
struct Picture {
    cv::Mat mat;
    std::unique_ptr<sdk::Image> image;
};

Picture gray_picture(int width, int height, const std::vector<cv::Rect>& squares) {
    Picture p{cv::Mat::zeros(height, width, CV_8UC1), nullptr};
    for (const cv::Rect& r : squares) cv::rectangle(p.mat, r, cv::Scalar(255), cv::FILLED);
    p.image = sdk_test::image_over(p.mat.data, uint64_t(height), uint64_t(width));
    return p;
}

Picture bgr_picture(int width, int height,
                    const std::vector<std::pair<cv::Rect, cv::Scalar>>& squares) {
    Picture p{cv::Mat::zeros(height, width, CV_8UC3), nullptr};
    for (const auto& s : squares) cv::rectangle(p.mat, s.first, s.second, cv::FILLED);
    p.image = sdk_test::image_over(p.mat.data, uint64_t(height), uint64_t(width), true);
    return p;
}

std::unique_ptr<DetectorDriver> make(const std::string& name, uint64_t h = 0, uint64_t w = 0,
                                     bool fixed = false) {
    DriverModel m(name);
    return make_detector_driver(*m.stream, *m.context, sdk_test::cpu_device(), h, w, fixed);
}

using Box = std::tuple<int32_t, int32_t, int32_t, int32_t>;  // l, t, r, b

std::vector<Box> boxes_of(const std::vector<DetectRect>& rects) {
    std::vector<Box> out;
    for (const DetectRect& r : rects) out.emplace_back(r.left, r.top, r.right, r.bottom);
    std::sort(out.begin(), out.end());
    return out;
}

Box box_of(const cv::Rect& r) { return {r.x, r.y, r.x + r.width, r.y + r.height}; }

std::string input_shape(DetectorDriver& d) {
    return dynamic_cast<DenseboxDetectorDriver&>(d).last_input_shape().to_string();
}

std::string shape(const dnn::TensorShape& s) { return s.to_string(); }

TEST(DetectorDriverTest, DenseboxFindsSquaresOnTheGrid) {
    auto d = make("det_cell32");
    EXPECT_EQ("densebox", d->name());
    EXPECT_EQ(1, d->color_spaces());
    EXPECT_TRUE(d->face_nms());
    EXPECT_EQ(40u, d->min_face_pixels());
    const cv::Rect a(64, 96, 32, 32), b(320, 224, 32, 32);
    Picture p = gray_picture(640, 480, {a, b});
    std::vector<DetectRect> rects = d->detect(*p.image);
    ASSERT_EQ(2u, rects.size());
    // sorted by the left edge; score 255 / 255
    EXPECT_EQ(box_of(a), Box(rects[0].left, rects[0].top, rects[0].right, rects[0].bottom));
    EXPECT_EQ(box_of(b), Box(rects[1].left, rects[1].top, rects[1].right, rects[1].bottom));
    EXPECT_FLOAT_EQ(1.f, rects[0].score);
    EXPECT_EQ(0, rects[0].orientation);
    EXPECT_EQ(0.f, rects[0].angle);
    // stride 32: 640 x 480 is fed unpadded
    EXPECT_EQ(shape({1, 1, 480, 640}), input_shape(*d));

    // nothing above the threshold: no boxes
    Picture dark = gray_picture(640, 480, {});
    EXPECT_TRUE(d->detect(*dark.image).empty());
}

TEST(DetectorDriverTest, OrientationsRegionAndMinimumFace) {
    auto d = make("det_cell32");
    const cv::Rect a(64, 96, 32, 32), b(320, 224, 32, 32);
    Picture p = gray_picture(640, 480, {a, b});
    const std::vector<Box> want = {box_of(a), box_of(b)};
    for (int32_t o = 0; o < 4; ++o) {
        d->set_orientation(o);
        std::vector<DetectRect> rects = d->detect(*p.image);
        EXPECT_EQ(want, boxes_of(rects)) << "orientation " << o;
        for (const DetectRect& r : rects) EXPECT_EQ(o, r.orientation);
        const size_t rows = o % 2 ? 640 : 480, cols = o % 2 ? 480 : 640;
        EXPECT_EQ(shape({1, 1, rows, cols}), input_shape(*d)) << o;
    }
    d->set_orientation(4);
    EXPECT_EQ(std::string("unknown orientation"), failure_of([&] { d->detect(*p.image); }).second);
    d->set_orientation(0);

    // regions: partly outside, on a 32 offset, and the disabled forms
    const std::tuple<int32_t, int32_t, int32_t, int32_t> regions[] = {
            {-50, -20, 400, 300}, {32, 64, 700, 500}, {0, 0, 0, 0}, {100, 100, 100, 400}};
    for (const auto& r : regions) {
        d->set_roi(std::get<0>(r), std::get<1>(r), std::get<2>(r), std::get<3>(r));
        EXPECT_EQ(want, boxes_of(d->detect(*p.image))) << std::get<0>(r);
    }
    // a region with nothing of the image in it gives no boxes
    d->set_roi(700, 0, 800, 100);
    EXPECT_TRUE(d->detect(*p.image).empty());
    d->set_roi(0, 0, 0, 0);

    // a minimum face of 80 halves the image: 64-pixel squares on a 64 grid
    // become cells of the model and come back at full size
    const cv::Rect big_a(64, 128, 64, 64), big_b(384, 256, 64, 64);
    Picture q = gray_picture(640, 480, {big_a, big_b});
    d->set_min_face_size(80);
    EXPECT_EQ((std::vector<Box>{box_of(big_a), box_of(big_b)}), boxes_of(d->detect(*q.image)));
    EXPECT_EQ(shape({1, 1, 256, 320}), input_shape(*d));
    // at or below the model's 40 nothing is scaled
    d->set_min_face_size(40);
    d->detect(*q.image);
    EXPECT_EQ(shape({1, 1, 480, 640}), input_shape(*d));
    // above the shorter side: scaled by that side (480 / 40 = 12: 40 x 53)
    d->set_min_face_size(1000);
    d->detect(*q.image);
    EXPECT_EQ(shape({1, 1, 64, 64}), input_shape(*d));
}

TEST(DetectorDriverTest, StrideMergeAngleAndAdjust) {
    // stride 24 pads 640 to 648; boxes (24 j - 12, 24 i - 12, 48, 48): the
    // four cells of a 48 square merge into one box at its centre cell
    auto d = make("det_merge24");
    EXPECT_EQ(24u, dynamic_cast<DenseboxDetectorDriver&>(*d).stride());
    Picture p = gray_picture(640, 480, {cv::Rect(48, 96, 24, 24)});
    std::vector<DetectRect> rects = d->detect(*p.image);
    EXPECT_EQ(shape({1, 1, 480, 648}), input_shape(*d));
    ASSERT_EQ(1u, rects.size());
    EXPECT_EQ(Box(36, 84, 84, 132), Box(rects[0].left, rects[0].top, rects[0].right,
                                        rects[0].bottom));

    auto pi = make("det_2pi");
    Picture s = gray_picture(128, 128, {cv::Rect(32, 32, 32, 32)});
    rects = pi->detect(*s.image);
    ASSERT_EQ(1u, rects.size());
    EXPECT_FLOAT_EQ(float(M_PI / 2), rects[0].angle);

    auto adj = make("det_cell32_adjust1");
    rects = adj->detect(*s.image);
    ASSERT_EQ(1u, rects.size());
    // 32 x 32 at (32, 32): half 25 about (48, trunc(48 - 4.8))
    EXPECT_EQ(Box(23, 18, 73, 68), Box(rects[0].left, rects[0].top, rects[0].right,
                                       rects[0].bottom));
}

// The region is read in place from the image's plane (a strided view): it
// must find what the same pixels copied into an image of their own find,
// shifted by the region's corner, through every orientation and scaling.
TEST(DetectorDriverTest, RegionInPlaceEqualsTheRegionCopiedOut) {
    const int32_t left = 32, top = 64, right = 608, bottom = 448;
    const cv::Rect region(left, top, right - left, bottom - top);
    struct Case {
        const char* model;
        bool bgr;
        uint64_t min_face;
    };
    const Case cases[] = {{"det_cell32", false, 0}, {"det_cell32", false, 80},
                          {"det_bgr16", true, 0}, {"det_bgr16", true, 40}};
    for (const Case& c : cases) {
        // squares on the model's grid counted from the region's corner
        std::vector<cv::Rect> squares = {{left + 64, top + 96, 64, 64},
                                         {left + 320, top + 192, 64, 64}};
        Picture whole = c.bgr ? bgr_picture(640, 480, {{squares[0], cv::Scalar(255, 0, 0)},
                                                       {squares[1], cv::Scalar(255, 0, 0)}})
                              : gray_picture(640, 480, squares);
        cv::Mat part = whole.mat(region).clone();
        auto part_image = sdk_test::image_over(part.data, uint64_t(part.rows),
                                               uint64_t(part.cols), c.bgr);
        auto d = make(c.model);
        d->set_min_face_size(c.min_face);
        for (int32_t o = 0; o < 4; ++o) {
            d->set_orientation(o);
            d->set_roi(0, 0, 0, 0);
            std::vector<Box> want;
            for (const DetectRect& r : d->detect(*part_image))
                want.emplace_back(r.left + left, r.top + top, r.right + left, r.bottom + top);
            std::sort(want.begin(), want.end());
            d->set_roi(left, top, right, bottom);
            const std::string what = std::string(c.model) + " min face " +
                                     std::to_string(c.min_face) + " orientation " +
                                     std::to_string(o);
            EXPECT_FALSE(want.empty()) << what;
            EXPECT_EQ(want, boxes_of(d->detect(*whole.image))) << what;
        }
    }
}

// Regions at the far corner of pictures held in memory of exactly their
// size, odd widths included: reading them in place must touch no byte past
// the picture and find what the region copied out finds.
TEST(DetectorDriverTest, RegionAtTheCornerOfATightPicture) {
    struct Case {
        const char* model;
        bool bgr;
    };
    for (const Case& c : {Case{"det_cell32", false}, Case{"det_bgr16", true},
                          Case{"legacy", false}, Case{"ret_rows5", false}}) {
        auto d = make(c.model);
        int found = 0;
        for (const uint64_t width : {1u, 2u, 15u, 17u, 33u, 47u, 70u, 161u}) {
            const uint64_t height = width % 2 ? 131 : 97, channels = c.bgr ? 3 : 1;
            std::vector<uint8_t> pixels(height * width * channels);
            for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 131 % 251);
            // a bright square reaching the corner
            for (uint64_t y = height / 2; y < height; ++y)
                for (uint64_t x = width / 2; x < width; ++x)
                    for (uint64_t k = 0; k < channels; ++k) pixels[(y * width + x) * channels + k] = 255;
            auto whole = sdk_test::image_over(pixels.data(), height, width, c.bgr);
            const uint64_t left = width / 3, top = height / 3;
            std::vector<uint8_t> part;
            for (uint64_t y = top; y < height; ++y)
                part.insert(part.end(), pixels.begin() + long((y * width + left) * channels),
                            pixels.begin() + long((y + 1) * width * channels));
            auto part_image =
                    sdk_test::image_over(part.data(), height - top, width - left, c.bgr);
            for (const uint64_t min_face : {0u, 90u})
                for (int32_t o = 0; o < 4; ++o) {
                    d->set_min_face_size(min_face);
                    d->set_orientation(o);
                    d->set_roi(0, 0, 0, 0);
                    std::vector<Box> want;
                    for (const DetectRect& r : d->detect(*part_image))
                        want.emplace_back(r.left + int32_t(left), r.top + int32_t(top),
                                          r.right + int32_t(left), r.bottom + int32_t(top));
                    std::sort(want.begin(), want.end());
                    found += !want.empty();
                    // past the picture on both far sides
                    d->set_roi(int32_t(left), int32_t(top), int32_t(width + 5),
                               int32_t(height + 9));
                    EXPECT_EQ(want, boxes_of(d->detect(*whole)))
                            << c.model << " width " << width << " min face " << min_face
                            << " orientation " << o;
                }
        }
        EXPECT_GT(found, 0) << c.model;
    }
}

TEST(DetectorDriverTest, BgrModelTakesTheBluePlane) {
    auto d = make("det_bgr16");
    EXPECT_EQ(0, d->input_color_space());
    EXPECT_EQ(2, d->color_spaces());
    const cv::Rect blue(32, 16, 16, 16), red(96, 64, 16, 16);
    Picture p = bgr_picture(160, 120, {{blue, cv::Scalar(255, 0, 0)}, {red, cv::Scalar(0, 0, 255)}});
    EXPECT_EQ(std::vector<Box>{box_of(blue)}, boxes_of(d->detect(*p.image)));
    EXPECT_EQ(shape({1, 3, 128, 160}), input_shape(*d));
}

TEST(DetectorDriverTest, TwoPassesForLargeImages) {
    // 1400 x 1000: the second pass runs on 100 x 71; a large square, found
    // in both, is found once when the driver suppresses across scales
    auto d = make("det_cell32");
    d->set_nms_threshold(0.5f);
    Picture p = gray_picture(1400, 1000, {cv::Rect(448, 448, 448, 448)});
    std::vector<DetectRect> all = d->detect(*p.image);
    EXPECT_EQ(shape({1, 1, 96, 128}), input_shape(*d));
    ASSERT_EQ(197u, all.size());
    // the coarse pass first: cell (1, 1) of 100 x 71, (32, 32, 32, 32) times
    // 1000 / 71 = 14.0845: 450.7 and 450.7 + 450.7
    EXPECT_EQ(Box(450, 450, 901, 901), Box(all[0].left, all[0].top, all[0].right, all[0].bottom));
    d->set_face_nms(false);
    std::vector<DetectRect> once = d->detect(*p.image);
    ASSERT_EQ(1u, once.size());
    EXPECT_EQ(all[0].left, once[0].left);
    EXPECT_EQ(all[0].bottom, once[0].bottom);
}

TEST(DetectorDriverTest, Retina) {
    auto d = make("ret_rows5");
    EXPECT_FALSE(d->face_nms());
    Picture p = gray_picture(64, 64, {});
    std::vector<DetectRect> rects = d->detect(*p.image);
    ASSERT_EQ(2u, rects.size());
    EXPECT_EQ(Box(10, 20, 49, 69), Box(rects[0].left, rects[0].top, rects[0].right,
                                       rects[0].bottom));
    EXPECT_NEAR(0.881f, rects[0].score, 5e-4f);
    EXPECT_EQ(0.f, rects[0].angle);
    EXPECT_EQ(Box(100, 100, 140, 150), Box(rects[1].left, rects[1].top, rects[1].right,
                                           rects[1].bottom));
    // the setter is stored, decoding keeps the model's threshold
    d->set_nms_threshold(0.99f);
    auto& retina = dynamic_cast<RetinaDetectorDriver&>(*d);
    EXPECT_EQ(0.99f, retina.nms_threshold());
    EXPECT_EQ(0.f, retina.decode_threshold());
    EXPECT_EQ(2u, d->detect(*p.image).size());

    // width 6: rows 0 and 1 merge, the raw -1 is not above 0, 0.4 is
    auto six = make("ret_rows");
    rects = six->detect(*p.image);
    ASSERT_EQ(3u, rects.size());
    const float s2 = 1.f / (1.f + std::exp(-2.f)), s3 = 1.f / (1.f + std::exp(-3.f));
    EXPECT_FLOAT_EQ(s2 + s3, rects[0].score);
    EXPECT_FLOAT_EQ(float(3.0 * M_PI / 2.0), rects[0].angle);
    EXPECT_EQ(11, rects[0].left);  // (10 s2 + 12 s3) / (s2 + s3)
    EXPECT_EQ(200, rects[1].left);
    EXPECT_FLOAT_EQ(float(2.0 * M_PI), rects[1].angle);
    EXPECT_FLOAT_EQ(1.f / (1.f + std::exp(-0.4f)), rects[1].score);
    EXPECT_EQ(Box(300, 200, 339, 259), Box(rects[2].left, rects[2].top, rects[2].right,
                                           rects[2].bottom));
}

TEST(DetectorDriverTest, LegacyCell) {
    // one 33 x 33 window fully bright at (0, 0) of the first level: the
    // rectangle (-1, -1, 35, 35); the next level (32 x 32) is below 33
    auto d = make("legacy");
    EXPECT_EQ(1, d->color_spaces());
    EXPECT_EQ(33u, d->min_face_pixels());
    EXPECT_FALSE(d->face_nms());
    d->set_nms_threshold(0.99f);
    Picture p = gray_picture(40, 40, {cv::Rect(0, 0, 33, 33)});
    std::vector<DetectRect> rects = d->detect(*p.image);
    ASSERT_EQ(1u, rects.size());
    EXPECT_EQ(Box(-1, -1, 35, 35), Box(rects[0].left, rects[0].top, rects[0].right,
                                       rects[0].bottom));
    EXPECT_FLOAT_EQ(1.001f, rects[0].score);
    // a shorter side below 33 runs nothing
    Picture small = gray_picture(100, 32, {cv::Rect(0, 0, 32, 32)});
    EXPECT_TRUE(d->detect(*small.image).empty());
    // a wider picture: several windows, clustered into one
    d->set_nms_threshold(0.5f);
    Picture wide = gray_picture(96, 96, {cv::Rect(20, 20, 40, 40)});
    rects = d->detect(*wide.image);
    ASSERT_GE(rects.size(), 1u);
    EXPECT_NEAR(40, (rects[0].left + rects[0].right) / 2, 8);
}

// A network whose output "pred" is values (of shape) whatever its input
// (0 x the input's mean is added), as a driver stream: the kind, a name,
// the settings before the network, the network, the fields after it.
struct ConstantModel {
    std::vector<uint8_t> bytes;
    std::unique_ptr<MemoryInputStream> stream;
    LoadContext context;

    ConstantModel(const std::string& kind, const std::vector<float>& values,
                  const dnn::TensorShape& shape, const std::vector<int32_t>& after = {},
                  const std::string& input = "data",
                  const std::function<void(ConstantModel&)>& before = {}) {
        sdk_test::SyntheticGraph g;
        engine::VarNode* mean = g.input(input, {1, 1, 64, 64});
        for (int32_t axis : {3, 2, 1}) mean = g.reduce(mean, dnn::param::Reduce::Mode::MEAN, axis);
        engine::VarNode* zero = g.elemwise({mean, g.weight({0.f}, {1, 1, 1, 1}, false)},
                                           dnn::param::Elemwise::Mode::MUL);
        engine::VarNode* pred = g.add(g.weight(values, shape, false), zero);
        text(kind);
        text("constant");
        if (before) before(*this);
        word(0);  // the network section's word
        const std::vector<uint8_t> graph = g.dump({{"pred", pred}});
        bytes.insert(bytes.end(), graph.begin(), graph.end());
        for (int32_t v : after) word(v);
        stream = std::make_unique<MemoryInputStream>(bytes.data(), bytes.size());
    }
    void text(const std::string& t) { sdk_test::append_text(bytes, t); }
    void word(int32_t v) { sdk_test::append_word(bytes, v); }
    void word(float v) { sdk_test::append_word(bytes, v); }
    std::unique_ptr<DetectorDriver> driver() {
        return make_detector_driver(*stream, context, sdk_test::cpu_device(), 0, 0, false);
    }
};

std::vector<DetectRect> sorted_by_box(std::vector<DetectRect> rects) {
    std::sort(rects.begin(), rects.end(), [](const DetectRect& a, const DetectRect& b) {
        return Box(a.left, a.top, a.right, a.bottom) < Box(b.left, b.top, b.right, b.bottom);
    });
    return rects;
}

void expect_rects(const std::vector<detector_rules::Rect>& want,
                  const std::vector<DetectRect>& got, const std::string& what) {
    ASSERT_EQ(want.size(), got.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(Box(want[i].left, want[i].top, want[i].right, want[i].bottom),
                  Box(got[i].left, got[i].top, got[i].right, got[i].bottom))
                << what << " #" << i;
        EXPECT_EQ(want[i].score, got[i].score) << what << " #" << i;
    }
}

// Windows at cells other than (0, 0) and at pyramid levels past the first,
// the scale from the rows alone, the level of exactly 33 rows, the strict
// threshold and the face channel (channel 0 scores 0.99 everywhere).
TEST(DetectorDriverTest, LegacyWindowsAtEveryLevel) {
    for (const auto& c : detector_rules::legacy_cases()) {
        const size_t cells = c.map_rows * c.map_cols;
        std::vector<float> map(2 * cells, 0.f);
        std::fill(map.begin(), map.begin() + long(cells), 0.99f);
        for (const auto& cell : c.cells) map[cells + cell.row * c.map_cols + cell.col] = cell.value;
        ConstantModel m("det/legacy", map, {1, 2, c.map_rows, c.map_cols});
        auto d = m.driver();
        d->set_nms_threshold(c.threshold);
        Picture p = gray_picture(int(c.cols), int(c.rows), {});
        expect_rects(c.want, sorted_by_box(d->detect(*p.image)), c.name);
        // the windows, clustered on their own, are what the driver returns
        std::vector<DetectRect> windows;
        for (const auto& w : c.windows)
            windows.push_back({w.score, 0, w.left, w.top, w.right, w.bottom, 0.f});
        cluster_legacy_boxes(windows);
        expect_rects(c.want, sorted_by_box(windows), std::string(c.name) + ", clustered");
    }
}

// The grid step (padded rows over grid rows, in integers, for both axes),
// the strict threshold, the shorter side of 700 and the coarse pass with
// its scale (1000 / 71 for a 1000 x 1400 picture).
TEST(DetectorDriverTest, DenseboxStepsAndPasses) {
    using detector_rules::kDenseGridCols;
    using detector_rules::kDenseGridRows;
    std::vector<float> grid(kDenseGridRows * kDenseGridCols * 5, 0.f);
    for (const auto& r : detector_rules::dense_rows())
        std::copy(r.values, r.values + 5, grid.begin() + long((r.row * kDenseGridCols + r.col) * 5));
    for (const auto& c : detector_rules::dense_cases()) {
        ConstantModel m("det/densebox/2", grid, {1, kDenseGridRows, kDenseGridCols, 5},
                        {1, 0, 32});
        auto d = m.driver();
        Picture p = gray_picture(int(c.cols), int(c.rows), {});
        expect_rects(c.want, d->detect(*p.image), c.name);
    }
}

// The model's threshold on the raw score, strictly; inclusive corners.
TEST(DetectorDriverTest, RetinaThresholdAndCorners) {
    const float above = std::nextafter(0.5f, 1.f);
    const std::vector<float> rows = {0.5f,  300.f, 300.f, 340.f, 340.f,   // at the threshold
                                     above, 10.5f, 20.25f, 30.75f, 40.5f};
    ConstantModel m("det/retina", rows, {1, 1, 2, 5}, {}, "image", [](ConstantModel& b) {
        b.text("image");
        b.word(int32_t(1));  // grey
        b.word(int32_t(32));
        b.word(int32_t(0));  // no angle
        b.word(int32_t(0));
        b.word(0.5f);
    });
    auto d = m.driver();
    Picture p = gray_picture(64, 64, {});
    std::vector<DetectRect> rects = d->detect(*p.image);
    ASSERT_EQ(1u, rects.size());
    // 21.25 wide and high from 10.5 and 20.25: right 10.5 + 21.25 - 1
    EXPECT_EQ(Box(10, 20, 30, 40), Box(rects[0].left, rects[0].top, rects[0].right, rects[0].bottom));
    EXPECT_FLOAT_EQ(0.622459352f, rects[0].score);  // 1 / (1 + e^-0.5)
    EXPECT_EQ(0.f, rects[0].angle);
}

TEST(DetectorDriverTest, WarmUpAndFixedShape) {
    sdk_test::ScopedGlobalOption warm(4, 1);
    auto d = make("det_cell32", 100, 200, true);
    EXPECT_EQ(shape({1, 1, 128, 224}),
              shape(dynamic_cast<DenseboxDetectorDriver&>(*d).network().tensor_map.at("data")->shape()));
}

TEST(DetectorDriverTest, MalformedModels) {
    struct Case {
        const char* model;
        int status;
        const char* text;
    };
    const Case cases[] = {
            {"det_unknown", VYN_STATUS_FAILED,
             "DetectorDriver meets a model that requires |det/unknown|"},
            {"det_stride0", VYN_STATUS_FAILED, "stride 0 is outside"},
            {"det_stride_big", VYN_STATUS_FAILED, "stride 1048576 is outside"},
            {"det_no_pred", VYN_STATUS_FAILED, "has no output pred"},
            {"ret_wrong_input", VYN_STATUS_FAILED, "has no input data"},
    };
    for (const Case& c : cases) {
        auto f = failure_of([&] { make(c.model); });
        EXPECT_NE(0, f.first) << c.model;
        EXPECT_NE(std::string::npos, f.second.find(c.text)) << c.model << ": " << f.second;
    }
    // a retina output narrower than its rows fails the run
    auto d = make("ret_narrow");
    Picture p = gray_picture(64, 64, {});
    auto f = failure_of([&] { d->detect(*p.image); });
    EXPECT_NE(std::string::npos, f.second.find("smaller than its decoder reads")) << f.second;
}

}  // namespace
