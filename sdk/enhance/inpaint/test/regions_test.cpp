// Glass regions and glare blob screening against python3-opencv, and the
// two blob tests on hand-made blobs.
#include <gtest/gtest.h>

#include <mutex>

#include <opencv2/imgproc.hpp>

#include "sdk/enhance/inpaint/regions.h"
#include "support/npy.h"

namespace {

using namespace sdk::inpaint;
using inpaint_test::first_difference;
using inpaint_test::load;

// Runs the two steps in their order: filter_regions_by_area edits cleaned and lists the
// rectangles, then screen_glare_blobs fills slot i of the lists from region i and the cleaned
// mask.
TEST(RegionsTest, ScreeningMatchesTheOracle) {
    const cv::Mat patch = load("scr_patch"), glass = load("scr_glass"), glare = load("scr_glare"),
                  tr = load("scr_tr");
    // The filter writes to cleaned while glass stays its input, so cleaned starts as a deep copy.
    cv::Mat cleaned = glass.clone();
    std::vector<cv::Rect> regions;
    filter_regions_by_area(glass, cleaned, regions, 2500);
    EXPECT_EQ("", first_difference(load("scr_cleaned"), cleaned));
    const cv::Mat want = load("scr_regions");
    // Fatal on a mismatch, because the loop below indexes regions by the oracle's row count.
    ASSERT_EQ(size_t(want.rows), regions.size());
    for (int i = 0; i < want.rows; ++i)
        EXPECT_EQ(cv::Rect(want.at<int>(i, 0), want.at<int>(i, 1), want.at<int>(i, 2),
                           want.at<int>(i, 3)),
                  regions[size_t(i)]);

    std::mutex mutex;
    RegionLists lists(regions.size());
    for (size_t i = 0; i < regions.size(); ++i)
        screen_glare_blobs(i, patch, regions, glare, cleaned, tr, mutex, lists);
    int kept_count = 0;
    for (size_t i = 0; i < regions.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string n = "scr_" + std::to_string(i);
        const bool kept = load(n + "_kept").at<int>(0) != 0;
        kept_count += kept;
        // An empty patch is the mark of a dropped region; its rectangle then stays at the default.
        ASSERT_EQ(kept, !lists.patches[i].empty());
        if (!kept) {
            EXPECT_EQ(cv::Rect(), lists.rects[i]);
            continue;
        }
        EXPECT_EQ(regions[i], lists.rects[i]);
        EXPECT_EQ("", first_difference(load(n + "_cand"), lists.candidates[i]));
        EXPECT_EQ("", first_difference(load(n + "_excl"), lists.excluded[i]));
        // views of the patch and of the cleaned glass mask
        EXPECT_EQ(patch(regions[i]).data, lists.patches[i].data);
        // A view's data pointer is the address of its first pixel in the parent, so equal pointers
        // show that no copy was made.
        EXPECT_EQ(cleaned(regions[i]).data, lists.glass[i].data);
    }
    ASSERT_EQ(1, kept_count);  // the second lens holds only excluded blobs
    // The lists must shrink together, or an index would pair one region's rectangle with another's
    // masks.
    lists.drop_empty();
    EXPECT_EQ(1u, lists.rects.size());
    EXPECT_EQ(1u, lists.excluded.size());
}

// Sets the first pixels in row order on a 4 x 10 canvas, so pixels may be at most 40; 10 fill row
// 0 exactly.
cv::Mat blob_of(int pixels) {
    cv::Mat blob = cv::Mat::zeros(4, 10, CV_8UC1);
    for (int i = 0; i < pixels; ++i) blob.at<uint8_t>(i / 10, i % 10) = 255;
    return blob;
}

// Uniform maps bracket both limits: 175 passes and 176 fails, 3 passes and 2 fails. For 3 pixels,
// 30% is 0.9, which rounds down to none, and the blob is expected to pass even at 250.
TEST(RegionsTest, TransparencyTopThirtyPercent) {
    struct Case {
        int pixels;
        int value;
        bool fails;
    };
    for (const Case& c : {Case{10, 200, true}, Case{10, 100, false}, Case{10, 2, true},
                          Case{10, 3, false}, Case{3, 250, false}, Case{40, 176, true},
                          Case{40, 175, false}}) {
        SCOPED_TRACE(std::to_string(c.pixels) + " at " + std::to_string(c.value));
        const cv::Mat tr(4, 10, CV_8UC1, cv::Scalar(c.value));
        EXPECT_EQ(c.fails, fails_transparency(blob_of(c.pixels), tr));
    }
    // 9 pixels: k = 2, the two largest (250, 240) averaged; the rest is 0
    cv::Mat tr = cv::Mat::zeros(4, 10, CV_8UC1);
    tr.at<uint8_t>(0, 3) = 250;
    tr.at<uint8_t>(0, 7) = 240;
    // (250 + 240) / 2 = 245, above the limit; both values lie in columns 0 to 8, inside the blob.
    EXPECT_TRUE(fails_transparency(blob_of(9), tr));
    tr.at<uint8_t>(0, 7) = 100;  // (250 + 100) / 2 = 175
    EXPECT_FALSE(fails_transparency(blob_of(9), tr));
}

// With a 10 pixel blob, 6 bright ones are exactly 60% and pass, 7 are 70% and fail.
TEST(RegionsTest, SaturationAboveSixtyPercent) {
    for (int bright : {6, 7}) {
        cv::Mat patch(4, 10, CV_8UC3, cv::Scalar(30, 30, 30));
        for (int i = 0; i < bright; ++i) patch.at<cv::Vec3b>(0, i) = {250, 250, 250};
        EXPECT_EQ(bright == 7, fails_saturation(blob_of(10), patch)) << bright;
    }
    // All ten pixels miss on their third channel, 240, so none counts as saturated.
    cv::Mat patch(4, 10, CV_8UC3, cv::Scalar(250, 250, 240));  // one channel below 245
    EXPECT_FALSE(fails_saturation(blob_of(10), patch));
}

TEST(RegionsTest, SmallContoursClearTheirWholeRectangle) {
    cv::Mat mask = cv::Mat::zeros(60, 60, CV_8UC1);
    // Contour area runs through pixel centres: 7 * 7 = 49 is under the limit of 100, while the 20
    // x 20 square has 19 * 19 = 361.
    cv::rectangle(mask, cv::Rect(5, 5, 8, 8), 255, -1);       // area 49: cleared
    cv::rectangle(mask, cv::Rect(30, 30, 20, 20), 255, -1);   // kept
    cv::Mat cleaned = mask.clone();
    // Row 6, column 12 is in the rectangle's last column (5 to 12); a value other than the mask's
    // 255 has to be cleared as well.
    cleaned.at<uint8_t>(6, 12) = 77;  // inside the small rectangle
    std::vector<cv::Rect> regions;
    filter_regions_by_area(mask, cleaned, regions, 100);
    ASSERT_EQ(1u, regions.size());
    EXPECT_EQ(cv::Rect(30, 30, 20, 20), regions[0]);
    EXPECT_EQ(0, cv::countNonZero(cleaned(cv::Rect(5, 5, 8, 8))));
    // What remains is the large square alone, 20 * 20 pixels.
    EXPECT_EQ(400, cv::countNonZero(cleaned));
}

}  // namespace
