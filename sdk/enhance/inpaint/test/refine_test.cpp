// The SOR refinement against the numpy float32 reconstruction: unmasked
// pixels byte-exact, masked ones within 1; the box and its relaxation.
#include <gtest/gtest.h>

#include "sdk/enhance/inpaint/refine.h"
#include "support/npy.h"

namespace {

using namespace sdk::inpaint;
using inpaint_test::first_difference;
using inpaint_test::load;

// Each case brings four arrays; _box holds x, y, width, height and the relaxation factor as
// doubles, so b[3], b[2] passes height before width to sor_omega.
TEST(RefineTest, MatchesTheNumpySor) {
    for (const char* name : {"sor_pixel", "sor_left", "sor_blob"}) {
        SCOPED_TRACE(name);
        const std::string n = name;
        const cv::Mat mask = load(n + "_mask"), want = load(n + "_out");
        const cv::Mat box = load(n + "_box");
        const double* b = box.ptr<double>();
        EXPECT_EQ(cv::Rect(int(b[0]), int(b[1]), int(b[2]), int(b[3])), refinement_box(mask));
        EXPECT_FLOAT_EQ(float(b[4]), sor_omega(int(b[3]), int(b[2])));

        cv::Mat pred = load("sor_pred");
        const cv::Mat before = pred.clone();
        refine_prediction(pred, mask);
        cv::Mat outside = mask == 0;
        cv::Mat got_out, want_out, before_out;
        // copyTo into an empty matrix allocates it zero-filled, so masked pixels are 0 in all
        // three copies and the exact comparisons see the unmasked ones alone.
        pred.copyTo(got_out, outside);
        want.copyTo(want_out, outside);
        before.copyTo(before_out, outside);
        EXPECT_EQ("", first_difference(want_out, got_out));
        EXPECT_EQ("", first_difference(before_out, got_out));
        EXPECT_EQ("", first_difference(want, pred, 1));
    }
}

TEST(RefineTest, SinglePixelBox) {
    cv::Mat mask = cv::Mat::zeros(256, 256, CV_8UC1);
    mask.at<uint8_t>(128, 128) = 255;
    // The box reaches 10 pixels to each side of the masked one: 128 - 10 = 118, and 10 + 1 + 10 =
    // 21.
    EXPECT_EQ(cv::Rect(118, 118, 21, 21), refinement_box(mask));
    EXPECT_NEAR(1.679, sor_omega(21, 21), 5e-4);
    cv::Mat pred = load("sor_pred");
    const cv::Mat before = pred.clone();
    refine_prediction(pred, mask);
    cv::Mat changed;
    // One row per pixel with its channels as columns, so a change in any channel marks the row;
    // pixel (128, 128) is row 128 * 256 + 128 = 32896.
    cv::compare(pred.reshape(1, 256 * 256), before.reshape(1, 256 * 256), changed, cv::CMP_NE);
    for (int i = 0; i < changed.rows; ++i)
        if (cv::countNonZero(changed.row(i))) {
            EXPECT_EQ(128 * 256 + 128, i);
        }
}

// With the 10 pixel margin a blob in column 0 would give x = -10; the expected 0 asks for a box
// cut at the border.
TEST(RefineTest, BlobOnTheLeftEdgeStartsTheBoxAtColumnZero) {
    EXPECT_EQ(0, refinement_box(load("sor_left_mask")).x);
}

// An empty box has to be accepted by refine_prediction as nothing to do, with the prediction equal
// to the last bit (tolerance 0).
TEST(RefineTest, EmptyMaskChangesNothing) {
    cv::Mat pred = load("sor_pred");
    const cv::Mat before = pred.clone();
    EXPECT_TRUE(refinement_box(cv::Mat::zeros(256, 256, CV_8UC1)).empty());
    refine_prediction(pred, cv::Mat::zeros(256, 256, CV_8UC1));
    EXPECT_EQ("", first_difference(before, pred));
}

}  // namespace
