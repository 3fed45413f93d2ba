// The liveness rules at their bounds: the IDMix pair's second value, the
// panorama picture's crop at its reference area and its type-score rule at
// 0.5, flag 5's stretch letterbox, and the panorama square's and the
// five-point template's constants bit for bit against numpy models
// (tools/gen_panorama_square_table.py, tools/gen_liveness_bound_tables.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "liveness_bound_tables.h"
#include "panorama_square_table.h"
#include "sdk/liveness/fmp_liveness.h"
#include "support/analysis_kit.h"
#include "support/family_test_util.h"
#include "support/liveness_test_util.h"
#include "vynbase_fd.h"

namespace {

using family_test::make_image;
using family_test::OwnedImage;
using liveness_test::Ctx;
using liveness_test::face_record;

// An image of one plane the owner keeps (flag VYN_IMAGE_GRAY or _BGR).
OwnedImage image_of(std::vector<uint8_t> plane, uint64_t rows, uint64_t cols, int flag) {
    OwnedImage img;
    img.plane = std::move(plane);
    ImageDesc desc{};
    desc.flags = flag;
    desc.height = rows;
    desc.width = cols;
    (flag == VYN_IMAGE_GRAY ? desc.gray : desc.bgr) = img.plane.data();
    EXPECT_EQ(0, VYN_make_image(&desc, &img.image));
    return img;
}

// An 8 x 8 gray face whose pixels sum to total.
OwnedImage gray_of_sum(uint32_t total) {
    std::vector<uint8_t> plane(64, uint8_t(total / 64));
    for (uint32_t i = 0; i < total % 64; ++i) ++plane[i];
    return image_of(std::move(plane), 8, 8, VYN_IMAGE_GRAY);
}

// The second value of each face's pair is 1 - s in single precision, the
// first s: faces of other scores, whose 1 - s rounds differently. The table
// rows (tools/gen_liveness_bound_tables.py) hold 0.3f, whose 1 - s is 0.7f,
// ties rounded to even either way, and roundings up and down; the test
// network scores a face by its mean over 255.
TEST(LivenessBoundsTest, IdMixSecondValueIsOneLessTheScore) {
    Ctx<> c("live_idmix", VYN_LIVE_make_idmix_context_from_memory);
    std::vector<OwnedImage> ir;
    std::vector<liveness_test::DepthImage> depth;
    std::vector<Image*> ir_images, depth_images;
    std::vector<LandmarkRecord> records;
    for (uint32_t seed : {5u, 6u, 7u, 8u}) ir.push_back(make_image(8, 8, VYN_IMAGE_GRAY, seed));
    const size_t seeded = ir.size();
    for (const liveness_bound_tables::IdMixRow& r : liveness_bound_tables::kIdMix)
        ir.push_back(gray_of_sum(r.sum));
    for (size_t i = 0; i < ir.size(); ++i) {
        depth.push_back(liveness_test::make_depth(8, 8, uint32_t(i)));
        records.push_back(face_record(4, 4, 6));
    }
    for (size_t i = 0; i < ir.size(); ++i) {
        ir_images.push_back(ir[i].image);
        depth_images.push_back(depth[i].image);
    }
    const float* result = nullptr;
    ASSERT_EQ(0, VYN_LIVE_idmix_classify(c.ctx, ir_images.data(), depth_images.data(),
                                         records.data(), records.size(), &result));
    for (size_t i = 0; i < seeded; ++i) {
        double sum = 0;
        for (uint8_t v : ir[i].plane) sum += v;
        EXPECT_NEAR(sum / 64 / 255, result[2 * i], 1e-6) << i;
        EXPECT_EQ(1.f - result[2 * i], result[2 * i + 1]) << i;
    }
    for (size_t i = seeded; i < ir.size(); ++i) {
        const liveness_bound_tables::IdMixRow& r = liveness_bound_tables::kIdMix[i - seeded];
        SCOPED_TRACE(r.what);
        ASSERT_EQ(r.score, result[2 * i]);  // what the test network gives
        EXPECT_EQ(r.second, result[2 * i + 1]);
    }
}

TEST(LivenessBoundsTest, PanoramaSquareBitExact) {
    for (const panorama_square_table::Case& c : panorama_square_table::kCases) {
        const std::array<LandmarkPoint, 4> got = sdk::panorama_square(c.height, c.width);
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE(std::to_string(c.height) + " x " + std::to_string(c.width));
            EXPECT_EQ(c.corners[k][0], got[size_t(k)].x) << k;
            EXPECT_EQ(c.corners[k][1], got[size_t(k)].y) << k;
        }
    }
}

// A box of exactly the reference area is enlarged; one float step below
// it, not. Areas under 1 count as 1; the minimum enlargement wins over a
// smaller area ratio.
TEST(LivenessBoundsTest, CropEnlargedUpToTheReferenceArea) {
    struct Row {
        const char* what;
        LandmarkPoint a, b;      // the landmarks' box
        sdk::CropParameters p;   // scale, aspect, reference area, minimum enlargement
        uint64_t left, width;    // of the crop (square: aspect 1)
    };
    const Row rows[] = {
            // 10 x 10: scale 1 x sqrt(max(100 / 100, 4)) = 2, 20 wide about 45
            {"area equal to the reference", {40, 40}, {50, 50}, {1, 1, 100, 4}, 35, 20},
            {"reference one step below", {40, 40}, {50, 50}, {1, 1, std::nextafter(100.f, 0.f), 4},
             40, 10},
            // sqrt(max(150 / 100, 4)) = 2
            {"minimum enlargement above the ratio", {40, 40}, {50, 50}, {1, 1, 150, 4}, 35, 20},
            // 0.5 x 0.5 counts as area 1: sqrt(4 / 1) = 2, 1 wide about 40.25
            {"area below 1 counts as 1", {40, 40}, {40.5f, 40.5f}, {1, 1, 4, 0}, 39, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        LandmarkRecord rec{};
        rec.points[0] = r.a;
        rec.points[1] = r.b;
        rec.count = 2;
        const sdk::PixelBox box = sdk::crop_around_landmarks(rec, r.p, 100, 100);
        EXPECT_EQ(r.left, box.left);
        EXPECT_EQ(r.width, box.width);
        EXPECT_EQ(r.left, box.top);
        EXPECT_EQ(r.width, box.height);
    }
}

// The plain letterbox's ratio test at its bound: 451 / 574 is 176 / 224 in
// single precision, so the picture takes all 224 rows and floor(224 / 574 x
// 451) = 176 columns; one column more tests above it (223 rows, floor(176 /
// 452 x 574) = 223.5), one less below it (175 columns).
TEST(LivenessBoundsTest, LetterboxRatioAtItsBound) {
    struct Row {
        uint64_t rows, cols;        // of the source
        uint64_t filled_rows, filled_cols;
    };
    const Row rows[] = {{574, 451, 224, 176}, {574, 452, 223, 176}, {574, 450, 224, 175}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.rows) + " x " + std::to_string(r.cols));
        sdk::ImageBuffer<uint8_t> src(r.rows, r.cols, 3, r.cols * 3);
        std::fill(src.pixels(), src.pixels() + r.rows * r.cols * 3, uint8_t(200));
        const sdk::ImageBuffer<uint8_t> out(224, 176, 3, 176 * 3);
        sdk::letterbox_into(src, out, sdk::plain_letterbox(224, 176));
        uint64_t filled_rows = 0, filled_cols = 0;
        for (uint64_t y = 0; y < 224; ++y)
            filled_rows += out.ptr(y)[0] != 0 || out.ptr(y)[175 * 3] != 0;
        for (uint64_t x = 0; x < 176; ++x)
            filled_cols += out.ptr(0)[x * 3] != 0 || out.ptr(223)[x * 3] != 0;
        EXPECT_EQ(r.filled_rows, filled_rows);
        EXPECT_EQ(r.filled_cols, filled_cols);
    }
}

// Score 0.5 scales the type scores; one float step above, the first
// strict maximum takes the score.
TEST(LivenessBoundsTest, TypeScoresAtHalf) {
    const float above = std::nextafter(0.5f, 1.f);
    struct Row {
        float score, in[3], out[3];
    };
    const Row rows[] = {{0.5f, {0.4f, 0.8f, 0.2f}, {0.2f, 0.4f, 0.1f}},
                        {above, {0.4f, 0.8f, 0.2f}, {0.f, above, 0.2f}},
                        {above, {0.8f, 0.8f, 0.8f}, {above, 0.8f, 0.8f}}};
    for (const Row& r : rows) {
        float t[3] = {r.in[0], r.in[1], r.in[2]};
        sdk::apply_type_scores(r.score, t);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(r.out[k], t[k]) << r.score << " " << k;
    }
}

// Flag 5's left half through the driver: the stretch letterbox of a
// uniform plane, its filled rows and columns counted through the middle.
// Sizes at the ratio's nearest neighbours that tell its two branches apart,
// and where one float step of 203.05949 or 201.71429 either way moves an
// edge (tools/gen_liveness_bound_tables.py).
TEST(LivenessBoundsTest, StretchLetterboxAtItsBoundAndScales) {
    sdk_test::InputTap tap;
    Ctx<> c("fmp_flag5", VYN_LIVE_make_fmp_context_from_memory);
    for (const liveness_bound_tables::StretchRow& r : liveness_bound_tables::kStretch) {
        SCOPED_TRACE(std::string(r.what) + ": " + std::to_string(r.rows) + " x " +
                     std::to_string(r.cols));
        OwnedImage img = image_of(std::vector<uint8_t>(r.rows * r.cols * 3, 200), r.rows, r.cols,
                                  VYN_IMAGE_BGR);
        const LandmarkRecord face =
                face_record(float(r.cols) / 2, float(r.rows) / 2, float(std::min(r.rows, r.cols)) / 2);
        Image* images[] = {img.image};
        const LivenessResult* result = nullptr;
        tap.clear();
        ASSERT_EQ(0, VYN_LIVE_fmp_classify(c.ctx, images, &face, 1, &result));
        const sdk_test::InputTap::Run run = tap.run(0);
        const engine::HostTensor* data = run.input("data");
        ASSERT_NE(nullptr, data);
        const uint8_t* p = data->ptr<uint8_t>();  // {1, 3, 256, 320}, channel 0
        uint64_t filled_rows = 0, filled_cols = 0;
        for (uint64_t y = 0; y < 256; ++y) filled_rows += p[y * 320 + 80] != 0;
        for (uint64_t x = 0; x < 160; ++x) filled_cols += p[128 * 320 + x] != 0;
        EXPECT_EQ(r.filled_rows, filled_rows);
        EXPECT_EQ(r.filled_cols, filled_cols);
    }
}

// The five-point template in the 224-pixel picture (0.8, 1.0213711 and
// 2.42), bit for bit: one float step of any of them either way changes a
// target (tools/gen_liveness_bound_tables.py checks this).
TEST(LivenessBoundsTest, FivePointTargetsBitExact) {
    const std::array<LandmarkPoint, 5> t = sdk::five_point_targets();
    for (size_t i = 0; i < t.size(); ++i) {
        EXPECT_EQ(liveness_bound_tables::kFivePointTargets[i][0], t[i].x) << i;
        EXPECT_EQ(liveness_bound_tables::kFivePointTargets[i][1], t[i].y) << i;
    }
}

}  // namespace
