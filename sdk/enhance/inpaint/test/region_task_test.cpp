// The region task with fixed models (a constant prediction, a chosen
// contour, a discriminator score) against the python3-opencv
// reconstruction: both composition branches, acceptance by overlap or by
// the discriminator, a rejected region.
#include <gtest/gtest.h>

#include <mutex>

#include "sdk/enhance/inpaint/region_task.h"
#include "support/npy.h"
#include "support/stand_ins.h"

namespace {

using namespace sdk::inpaint;
using inpaint_test::first_difference;
using inpaint_test::FixedDiscriminator;
using inpaint_test::FixedGeneral;
using inpaint_test::load;

// Reads all values from the first row's pointer, so m must be CV_32F and continuous, as the
// matrices that load() allocates are.
std::vector<float> floats(const cv::Mat& m) {
    const float* p = m.ptr<float>();
    return std::vector<float>(p, p + m.total() * size_t(m.channels()));
}

TEST(RegionTaskTest, MatchesTheOracle) {
    FixedGeneral inpainting(floats(load("reg_pred")));
    FixedGeneral contour(floats(load("reg_contour")));
    for (const char* name : {"reg400_10", "reg400_30_low", "reg400_30", "reg600_10"}) {
        SCOPED_TRACE(name);
        const std::string n = name;
        const cv::Mat meta = load(n + "_meta");
        FixedDiscriminator dis(float(meta.at<double>(0)));
        // One slot in each list; index 0 describes the same region throughout, and inpaint_region
        // writes its result to outputs[0].
        RegionLists lists(1);
        lists.patches[0] = load(n + "_patch");
        lists.candidates[0] = load(n + "_cand");
        lists.glass[0] = load(n + "_glass");
        lists.excluded[0] = load(n + "_excl");
        // The patch was stored already cut out, so its rectangle starts at the origin and spans it
        // whole.
        lists.rects[0] = cv::Rect(0, 0, lists.patches[0].cols, lists.patches[0].rows);
        const cv::Mat before = lists.patches[0].clone();
        std::mutex mutex;
        std::vector<cv::Mat> outputs(1);
        inpaint_region(0, lists, {&inpainting, &contour, &dis}, mutex, outputs);
        EXPECT_EQ("", first_difference(load(n + "_out"), outputs[0]));
        EXPECT_EQ(meta.at<double>(1) != 0, dis.runs == 1);
        EXPECT_EQ("", first_difference(before, lists.patches[0]));  // the patch is read only
        // The last call's rows, columns, channels and mode. FixedGeneral returns no "pred" in
        // modes 2 and 4 without a mask, so these calls must also have passed one.
        EXPECT_EQ((std::vector<int>{112, 112, 3, 2}), contour.last);
        EXPECT_EQ((std::vector<int>{256, 256, 3, 4}), inpainting.last);
    }
}

TEST(RegionTaskTest, RejectedRegionIsACopyOfThePatch) {
    FixedGeneral inpainting(floats(load("reg_pred")));
    FixedGeneral contour(floats(load("reg_contour")));
    // The score is what rejects here; runs == 1 below shows that the decision did reach the
    // discriminator and did not end earlier.
    FixedDiscriminator dis(0.29f);
    RegionLists lists(1);
    lists.patches[0] = load("reg400_30_low_patch");
    lists.candidates[0] = load("reg400_30_low_cand");
    lists.glass[0] = load("reg400_30_low_glass");
    lists.excluded[0] = load("reg400_30_low_excl");
    std::mutex mutex;
    std::vector<cv::Mat> outputs(1);
    inpaint_region(0, lists, {&inpainting, &contour, &dis}, mutex, outputs);
    EXPECT_EQ(1, dis.runs);
    EXPECT_EQ("", first_difference(lists.patches[0], outputs[0]));
    // Equal bytes at a different address: the output must own its pixels, so that later writes to
    // it do not reach the patch.
    EXPECT_NE(lists.patches[0].data, outputs[0].data);
}

// Contour points far past the canvas (saturated to INT_MAX) beside points
// at 0: the discriminator's crop is the whole prediction.
TEST(RegionTaskTest, ContourPointsPastTheCanvas) {
    FixedGeneral inpainting(floats(load("reg_pred")));
    // 258 floats are 129 x, y pairs. The step of 4 sends every second pair to 1e8 and leaves the
    // others at 0; the last step, k = 256, fills elements 256 and 257.
    std::vector<float> far(258);
    for (size_t k = 0; k < far.size(); k += 4) far[k] = far[k + 1] = 1e8f;
    FixedGeneral contour(far);
    FixedDiscriminator dis(0.5f);
    RegionLists lists(1);
    lists.patches[0] = load("reg400_30_patch");
    // The whole patch is candidate and nothing is excluded, so the masks do not limit the region
    // and the contour is the unusual input.
    lists.candidates[0] = cv::Mat(lists.patches[0].size(), CV_8UC1, cv::Scalar(255));
    lists.glass[0] = load("reg400_30_glass");
    lists.excluded[0] = cv::Mat::zeros(lists.patches[0].size(), CV_8UC1);
    std::mutex mutex;
    std::vector<cv::Mat> outputs(1);
    EXPECT_NO_THROW(inpaint_region(0, lists, {&inpainting, &contour, &dis}, mutex, outputs));
    EXPECT_EQ(1, dis.runs);
    EXPECT_EQ(lists.patches[0].size(), outputs[0].size());
}

// Corners are x, y pairs, one per row, while at() takes row, column: (20, 21) is one column right
// of the square and (9, 15) one row above it. Both edges belong to the fill, columns 10 to 20 and
// rows 10 to 30, hence 11 * 21 = 231 pixels.
TEST(RegionTaskTest, PolygonClampsAndFillsRows) {
    cv::Mat square(4, 2, CV_32S);
    const int corners[] = {10, 10, 20, 10, 20, 30, 10, 30};
    std::memcpy(square.data, corners, sizeof corners);
    const cv::Mat p = contour_polygon(square);
    EXPECT_EQ(255, p.at<uint8_t>(20, 15));
    EXPECT_EQ(0, p.at<uint8_t>(20, 21));
    EXPECT_EQ(0, p.at<uint8_t>(9, 15));
    EXPECT_EQ(11 * 21, cv::countNonZero(p));
}

// A null output must throw. The driver reports the full length of its prediction through
// result_size, so a non-null pointer with one value required comes back unchanged.
TEST(RegionTaskTest, ShortModelOutputsAreRefused) {
    FixedGeneral inpainting(floats(load("reg_pred")));
    EXPECT_THROW(checked_output(inpainting, nullptr, "pred", 1), std::exception);
    float one = 0;
    EXPECT_EQ(&one, checked_output(inpainting, &one, "pred", 1));
}

}  // namespace
