// Human detect through a network of constant box rows and an echoed mask,
// and the construction timing report.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "support/analysis_kit.h"
#include "support/human_test_util.h"
#include "support/letterboxed_test_util.h"
#include "support/sdk_test_support.h"

namespace {

using namespace human_test;
using letterboxed_test::bgr_mat;
using letterboxed_test::planar_bgr;

// OpenCV's own thread pool is not instrumented for ThreadSanitizer; the
// oracles run on the test's thread.
const int kOpenCvThreads = (cv::setNumThreads(1), 1);

// Checks one landscape detection from end to end: the tensor fed to the network, the boxes scaled
// back to the image, and the mask scaled back in the same way.
TEST(HumanDetectTest, LetterboxBoxesAndMask) {
    // Has to exist before the detect call, because the test reads the network's input from the run
    // it records.
    sdk_test::InputTap tap;
    Ctx c("hum_detect", VYN_HUM_make_human_detect_context_from_memory);
    ASSERT_EQ(0, c.status);
    OwnedImage img = bgr_image(720, 1280);
    const HumanDetectResult* r = nullptr;
    ASSERT_EQ(0, VYN_HUM_human_detect(c.ctx, img.image, nullptr, &r));

    // the image at half size in the top-left corner, zeros below
    ASSERT_EQ(1u, tap.runs());
    const sdk_test::InputTap::Run run0 = tap.run(0);
    const engine::HostTensor* data = run0.input("data");
    ASSERT_NE(nullptr, data);
    ASSERT_EQ((std::vector<size_t>{1, 3, 640, 640}), dims(*data));
    cv::Mat in = planar_bgr(*data), want;
    // The scale is 640 / 1280 = 0.5, so the 1280 x 720 image fills 640 x 360 of the square input
    // and 280 rows are left over.
    cv::resize(bgr_mat(img, 720, 1280), want, cv::Size(640, 360), 0, 0, cv::INTER_LINEAR);
    want.convertTo(want, CV_32F);
    // A difference of one level per value is allowed for rounding in the resize.
    EXPECT_LE(cv::norm(in(cv::Rect(0, 0, 640, 360)), want, cv::NORM_INF), 1);
    // countNonZero takes a single channel only, hence the reshape.
    EXPECT_EQ(0, cv::countNonZero(in(cv::Rect(0, 360, 640, 280)).reshape(1)));

    // rows: 0.9 (100.7, 50.2, 300.9, 200.5); 0.4 at the threshold; 0.8
    // (400, 300, 700, 700) clamped to 639 and 359
    ASSERT_EQ(2u, r->count);
    EXPECT_EQ(0.9f, r->boxes[0].score);
    // Coordinates lose their fraction before they are scaled back: 100.7 becomes 100 and then 200,
    // while scaling first would give 201.
    EXPECT_EQ(200, r->boxes[0].left);
    EXPECT_EQ(100, r->boxes[0].top);
    EXPECT_EQ(600, r->boxes[0].right);
    EXPECT_EQ(400, r->boxes[0].bottom);
    // The 0.4 row is missing between the two, so a score equal to the threshold does not pass.
    EXPECT_EQ(0.8f, r->boxes[1].score);
    EXPECT_EQ(800, r->boxes[1].left);
    EXPECT_EQ(600, r->boxes[1].top);
    // Clamping also comes before scaling: 700 becomes 639 and then 1278, and the bottom edge
    // becomes 359 and then 718.
    EXPECT_EQ(1278, r->boxes[1].right);
    EXPECT_EQ(718, r->boxes[1].bottom);

    // the mask: the channel mean, its top-left 360 x 640 scaled to the image
    ASSERT_NE(nullptr, r->mask);
    std::vector<cv::Mat> planes;
    cv::split(in, planes);
    // The expected mask is built from the tensor the network really received, so a resize
    // difference at the input does not count against the mask.
    cv::Mat mean = (planes[0] + planes[1] + planes[2]) / 3, mask_want;
    cv::resize(mean(cv::Rect(0, 0, 640, 360)), mask_want, cv::Size(1280, 720), 0, 0,
               cv::INTER_LINEAR);
    // The Mat only wraps the result's memory without copying it. The const_cast is there because
    // the constructor takes a non-const pointer, and nothing writes through it.
    cv::Mat mask(720, 1280, CV_32F, const_cast<float*>(r->mask));
    EXPECT_LE(cv::norm(mask, mask_want, cv::NORM_INF), 1e-3);
}

// Covers padding on the right instead of below, and shows that thresholds given in one call stay
// in the context for later calls.
TEST(HumanDetectTest, PortraitAndPersistentThresholds) {
    sdk_test::InputTap tap;
    Ctx c("hum_detect", VYN_HUM_make_human_detect_context_from_memory);
    OwnedImage img = bgr_image(640, 480);
    const HumanDetectResult* r = nullptr;
    // A score threshold of 0.85 keeps the 0.9 row and drops the 0.8 row.
    HumanDetectParams params{1.5f, 7, 0.85f, 0.4f};
    ASSERT_EQ(0, VYN_HUM_human_detect(c.ctx, img.image, &params, &r));
    EXPECT_EQ(1u, r->count);
    // scale 1: columns 480 ... 639 are zero
    cv::Mat in = planar_bgr(*tap.run(0).input("data"));
    EXPECT_EQ(0, cv::countNonZero(in(cv::Rect(480, 0, 160, 640)).reshape(1)));
    cv::Mat want;
    bgr_mat(img, 640, 480).convertTo(want, CV_32F);
    // At scale 1 there is no interpolation, so the pixels must match exactly.
    EXPECT_EQ(0, cv::norm(in(cv::Rect(0, 0, 480, 640)), want, cv::NORM_INF));
    // no params: the thresholds stay
    ASSERT_EQ(0, VYN_HUM_human_detect(c.ctx, img.image, nullptr, &r));
    // Falling back to the default threshold would give two boxes again, as in the test above.
    EXPECT_EQ(1u, r->count);
    EXPECT_EQ(100, r->boxes[0].left);  // scale 1
    params.score_threshold = 0.95f;
    ASSERT_EQ(0, VYN_HUM_human_detect(c.ctx, img.image, &params, &r));
    // 0.95 is above the best score of 0.9. An empty result is still a success with a count of
    // zero.
    EXPECT_EQ(0u, r->count);
}

// The status is copied out and checked only after the capture has ended, so a failed check cannot
// leave standard output redirected.
TEST(HumanDetectTest, TimingReportOnStandardOutput) {
    int status = -1;
    testing::internal::CaptureStdout();
    {
        Ctx c("hum_detect", VYN_HUM_make_human_detect_context_from_memory);
        status = c.status;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, status);
    // regex_match has to cover the whole captured text, so one extra line printed inside the block
    // fails the test. The report ends with a rule of 56 dashes.
    std::regex report(
            "HumanDetectContext:make device handler, elapsed:  [0-9.e+-]+\n"
            "scoped timer finished, total time: [0-9.e+-]+\n-{56}\n");
    EXPECT_TRUE(std::regex_match(out, report)) << out;
}

// Walks through the failure statuses: 3 for a null context, image or result pointer, 2 for a
// context of another kind, and others for unusable packs and images.
TEST(HumanDetectTest, ArgumentsAndPacks) {
    OwnedImage img = bgr_image(32, 32);
    const HumanDetectResult* r = nullptr;
    Ctx c("hum_detect", VYN_HUM_make_human_detect_context_from_memory);
    EXPECT_EQ(3, VYN_HUM_human_detect(nullptr, img.image, nullptr, &r));
    EXPECT_EQ(3, VYN_HUM_human_detect(c.ctx, nullptr, nullptr, &r));
    EXPECT_EQ(3, VYN_HUM_human_detect(c.ctx, img.image, nullptr, nullptr));
    Ctx other("hum_seg", VYN_HUM_make_human_segmentation_context_from_memory);
    EXPECT_EQ(2, VYN_HUM_human_detect(other.ctx, img.image, nullptr, &r));
    // "pred" (1, 3, 5) names 15 rows of five floats
    Ctx shortpred("hum_detect_short", VYN_HUM_make_human_detect_context_from_memory);
    // The pack loads without complaint, and its short output is reported only when a detection
    // runs.
    ASSERT_EQ(0, shortpred.status);
    EXPECT_EQ(1, VYN_HUM_human_detect(shortpred.ctx, img.image, nullptr, &r));
    // A pack with two models fails in the maker itself: the handle stays null and the reason goes
    // to the log lines collected here.
    std::vector<std::string> lines = sdk_test::sdk_texts_of([] {
        Ctx two("hum_detect_two", VYN_HUM_make_human_detect_context_from_memory);
        EXPECT_EQ(4, two.status);
        EXPECT_EQ(nullptr, two.ctx);
    });
    EXPECT_NE(std::string::npos,
              joined(lines).find("Error[4] HumanSegContext unexpected number of models: 2"));
    void* ctx = nullptr;
    EXPECT_EQ(0, VYN_HUM_make_human_detect_context_from_file(file_pack("hum_detect").c_str(),
                                                             nullptr, &ctx));
    // This handle comes straight from the maker and not through Ctx, so the test releases it by
    // hand.
    VYN_release(ctx);
    // a 1 x 2000 image has no row at a long side of 640
    OwnedImage thin = bgr_image(1, 2000);
    // The scale is 640 / 2000 = 0.32, which leaves less than one row of the single-row image.
    EXPECT_EQ(10, VYN_HUM_human_detect(c.ctx, thin.image, nullptr, &r));
}

}  // namespace
