// The NNP context: the model's values and the alignment handed back, the
// aligned crop seen through the tap, and its refusals.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/comp_node.h"
#include "sdk/liveness/nnp.h"
#include "support/analysis_kit.h"
#include "support/family_test_util.h"
#include "support/liveness_test_util.h"
#include "support/sdk_test_support.h"
#include "vynbase_fd.h"

namespace {

using family_test::make_image;
using family_test::OwnedImage;
using liveness_test::Ctx;
using liveness_test::face_record;

// The floats are copied into a vector so that a test can hold the answers of two predictions at
// once. The status is checked with EXPECT_EQ because the ASSERT macros cannot be used in a
// function that returns a value.
std::vector<float> predict(void* ctx, const Image* image, const LandmarkRecord& r) {
    ResultList result{};
    EXPECT_EQ(0, VYN_predict_nnp(ctx, image, &r, &result));
    const float* v = static_cast<const float*>(result.items);
    return std::vector<float>(v, v + result.count);
}

TEST(NnpTest, OutputsThenTheScaledAlignment) {
    Ctx<> c("nnp_pred", VYN_make_nnp_context_from_memory);
    OwnedImage img = make_image(120, 100, VYN_IMAGE_GRAY, 2);
    const LandmarkRecord face = face_record(50, 60, 70);
    const std::vector<float> v = predict(c.ctx, img.image, face);
    // Ten network values come first, then the six numbers of the alignment. The size is asserted
    // because the lines below index up to 15.
    ASSERT_EQ(16u, v.size());
    // The network's values run from -1 at index 0 to 3.5 at index 9.
    for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(0.5f * float(i) - 1.f, v[i]) << i;
    const sdk::AffineTransform t = sdk::align_to_mean_shape(sdk::landmark_map_of(face));
    // The alignment is handed back row by row as a, b, tx, c, d, ty, each multiplied by the crop
    // side of 100.
    const float want[] = {t.a, t.b, t.tx, t.c, t.d, t.ty};
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(want[i] * 100.f, v[10 + i]) << i;
    // the mean face of side 70 at (50, 60) fills the crop: scale 100 / 70
    EXPECT_NEAR(100.0 / 70.0, v[10], 1e-3);
    // The face is upright, so the alignment has no rotation and its b term is about 0.
    EXPECT_NEAR(0.0, v[11], 1e-4);
    int spaces = 0;
    VYN_get_color_spaces(c.ctx, &spaces);
    EXPECT_EQ(2, spaces);
    const char* name = nullptr;
    VYN_describe(c.ctx, &name);
    EXPECT_STREQ("", name);
}

TEST(NnpTest, MovingTheFaceMovesOnlyTheTranslation) {
    Ctx<> c("nnp_pred", VYN_make_nnp_context_from_memory);
    OwnedImage img = make_image(120, 100, VYN_IMAGE_GRAY, 2);
    const LandmarkRecord face = face_record(50, 60, 70);
    LandmarkRecord moved = face;
    // Every point shifts by (7, -3), which changes neither the size nor the angle of the face.
    for (uint64_t i = 0; i < moved.count; ++i) {
        moved.points[i].x += 7.f;
        moved.points[i].y -= 3.f;
    }
    const std::vector<float> a = predict(c.ctx, img.image, face), b = predict(c.ctx, img.image, moved);
    // Indices 10, 11, 13 and 14 are the linear part. The translation sits at 12 and 15.
    for (int i : {10, 11, 13, 14}) EXPECT_NEAR(a[i], b[i], 1e-4) << i;
    // tx' = tx - (a dx + b dy), ty' = ty - (c dx + d dy)
    EXPECT_NEAR(a[12] - (a[10] * 7.f - a[11] * 3.f), b[12], 1e-2);
    // With a scale of 100 / 70, the shift lowers tx by about 10 and raises ty by about 4.29.
    EXPECT_NEAR(a[15] - (a[13] * 7.f - a[14] * 3.f), b[15], 1e-2);
    // Makes sure that the translation really changed, as two equal results would otherwise hide
    // behind the tolerances.
    EXPECT_GT(std::fabs(a[12] - b[12]), 1.f);
}

// The crop is the gray plane warped by the alignment, border replicated.
TEST(NnpTest, CropIsTheWarpedGrayPlane) {
    // The tap records the tensors given to the network, which lets the test look at the crop
    // itself and not only at the outputs.
    sdk_test::InputTap tap;
    Ctx<> c("nnp_pred", VYN_make_nnp_context_from_memory);
    OwnedImage img = make_image(120, 100, VYN_IMAGE_GRAY, 3);
    // a face partly outside the image, so the border shows
    const LandmarkRecord face = face_record(20, 60, 70);
    const std::vector<float> v = predict(c.ctx, img.image, face);
    const sdk_test::InputTap::Run run = tap.run(0);
    const engine::HostTensor* data = run.input("data");
    EXPECT_EQ((std::vector<size_t>{1, 100, 100, 1}), liveness_test::dims(*data));
    cv::Mat m(2, 3, CV_64F);
    // The matrix is filled from the returned alignment in row order, so v[14] lands at (1, 1).
    // This ties the numbers handed back to the crop the network really saw.
    for (int i = 0; i < 6; ++i) m.at<double>(i / 3, i % 3) = v[10 + i];
    cv::Mat want;
    // Without WARP_INVERSE_MAP, OpenCV takes the matrix as image to crop and inverts it itself,
    // which is the direction of the returned alignment. The Mat wraps the plane without copying
    // it.
    cv::warpAffine(cv::Mat(120, 100, CV_8UC1, img.plane.data()), want, m, cv::Size(100, 100),
                   cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    const std::vector<uint8_t> got = liveness_test::bytes(*data);
    int worst = 0;
    for (int i = 0; i < 100 * 100; ++i) worst = std::max(worst, std::abs(int(got[i]) - want.data[i]));
    // One gray level is allowed for a difference in rounding between the two interpolations.
    EXPECT_LE(worst, 1);
}

TEST(NnpTest, Refusals) {
    Ctx<> c("nnp_pred", VYN_make_nnp_context_from_memory);
    OwnedImage img = make_image(40, 40, VYN_IMAGE_GRAY, 1);
    LandmarkRecord face = face_record(20, 20, 20);
    ResultList result{};
    // Overwriting the tag in slot 2 removes that landmark from the record while the count stays
    // the same, so the message has to name the tag that was there.
    face.tags[2] = 150;
    std::vector<std::string> lines = sdk_test::sdk_texts_of(
            [&] { EXPECT_EQ(14, VYN_predict_nnp(c.ctx, img.image, &face, &result)); });
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("Error[14] Missing landmark tag: " +
                                               std::to_string(sdk::landmark81_tags[2])));
    // The record is rebuilt first, so that the count is its only fault. 1000 is far above the 83
    // entries face_record fills in.
    face = face_record(20, 20, 20);
    face.count = 1000;
    EXPECT_EQ(10, VYN_predict_nnp(c.ctx, img.image, &face, &result));
    // The same result went through both refusals and its items are still null.
    EXPECT_EQ(nullptr, result.items);
    lines = sdk_test::sdk_texts_of(
            [&] { EXPECT_EQ(3, VYN_predict_nnp(c.ctx, img.image, nullptr, &result)); });
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("null pointer: landmarks"));

    std::vector<uint8_t> two = family_test::memory_pack("nnp_pred_two");
    void* ctx = nullptr;
    lines = sdk_test::sdk_texts_of(
            [&] { EXPECT_NE(0, VYN_make_nnp_context_from_memory(two.data(), nullptr, &ctx)); });
    EXPECT_EQ(nullptr, ctx);
    // Asserted, because calling back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::string::npos,
              lines.back().find("Error[4] NNPContext unexpected number of models: 2"));
}

// "pred" takes shape[0] x shape[1] values; a later axis of 0 leaves none of
// them to read.
TEST(NnpTest, PredValuesStayInsideTheOutput) {
    const engine::CompNode cpu = engine::CompNode::default_cpu();
    engine::HostTensor two(cpu, {2, 3}, dnn::dtype::Float32());
    float* v = two.ptr<float>();
    for (int i = 0; i < 6; ++i) v[i] = float(i);
    EXPECT_EQ((std::vector<float>{0, 1, 2, 3, 4, 5}), sdk::pred_values(two));
    engine::HostTensor deep(cpu, {1, 2, 2}, dnn::dtype::Float32());
    for (int i = 0; i < 4; ++i) deep.ptr<float>()[i] = float(i);
    // The tensor holds four floats, but 1 x 2 names two, so only the first two come back.
    EXPECT_EQ((std::vector<float>{0, 1}), sdk::pred_values(deep));
    // The first two axes name 10 values while the tensor holds 0, so this must throw and not read.
    engine::HostTensor empty(cpu, {1, 10, 0}, dnn::dtype::Float32());
    EXPECT_THROW(sdk::pred_values(empty), sdk::SdkError);
}

}  // namespace
