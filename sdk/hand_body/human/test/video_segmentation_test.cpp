// Video segmentation: the raw planes of a network at the frame's size, and
// the post-process entry's checks of the planes it is handed.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/human/video_segmentation.h"
#include "support/human_test_util.h"
#include "support/sdk_test_support.h"

namespace {

using namespace human_test;

// OpenCV's own thread pool is not instrumented for ThreadSanitizer; the
// oracles run on the test's thread.
const int kOpenCvThreads = (cv::setNumThreads(1), 1);

constexpr int kH = 24, kW = 40;

TEST(VideoSegmentationTest, PlanesAndPostProcess) {
    Ctx c("hum_video", VYN_HUM_make_human_video_segmentation_context_from_memory);
    ASSERT_EQ(0, c.status);
    const char* text = nullptr;
    ASSERT_EQ(0, VYN_describe(c.ctx, &text));
    EXPECT_STREQ("HumanVideoSegmentationContext", text);
    OwnedImage img = bgr_image(kH, kW);
    HumanVideoSegOutput seg{};
    ASSERT_EQ(0, VYN_HUM_video_segment(c.ctx, img.image, &seg));
    ASSERT_NE(nullptr, seg.mask);
    ASSERT_NE(nullptr, seg.cls);
    ASSERT_NE(nullptr, seg.ins_offset);
    const uint8_t* p = &img.bytes[3 * 17];
    float mean = (float(p[0]) + float(p[1]) + float(p[2])) / 3;
    EXPECT_NEAR(mean / 255, seg.mask[17], 1e-6);
    EXPECT_NEAR(-0.02f * float(p[0]), seg.ins_offset[17], 1e-4);
    EXPECT_NEAR(0.02f * float(p[0]), seg.ins_offset[3 * kH * kW + 17], 1e-4);

    VideoSegPostParams params = sdk::default_video_seg_post_params();
    params.score_threshold = 0.7f;
    params.min_pixels = 1;
    params.min_match_iou = 0.f;
    params.num_threads = 1;
    HumanVideoSegInstances got, want;
    ASSERT_EQ(0, VYN_HUM_video_segment_post_process(c.ctx, &seg, &params, &got));
    sdk::video_seg_post_process(seg, kW, kH, params, want);
    EXPECT_EQ(want.rects, got.rects);
    EXPECT_FALSE(got.rects.empty());
    EXPECT_EQ(0, cv::norm(want.labels, got.labels, cv::NORM_INF));
    EXPECT_LT(0, cv::countNonZero(got.labels));
    // without params: the defaults (four OpenCV threads, which ThreadSanitizer
    // cannot follow)
#if !defined(__SANITIZE_THREAD__)
    ASSERT_EQ(0, VYN_HUM_video_segment_post_process(c.ctx, &seg, nullptr, &got));
    sdk::video_seg_post_process(seg, kW, kH, sdk::default_video_seg_post_params(), want);
    EXPECT_EQ(want.rects, got.rects);
#endif
}

// OpenCV's pool fails the process on a thread count far above what it can
// run: a count above the client limit is refused and the record kept.
TEST(VideoSegmentationTest, PostProcessRefusesThreadCountsAboveTheLimit) {
    Ctx c("hum_video", VYN_HUM_make_human_video_segmentation_context_from_memory);
    ASSERT_EQ(0, c.status);
    OwnedImage img = bgr_image(kH, kW);
    HumanVideoSegOutput seg{};
    ASSERT_EQ(0, VYN_HUM_video_segment(c.ctx, img.image, &seg));
    VideoSegPostParams params = sdk::default_video_seg_post_params();
    params.score_threshold = 0.7f;
    params.num_threads = 1;
    HumanVideoSegInstances out;
    ASSERT_EQ(0, VYN_HUM_video_segment_post_process(c.ctx, &seg, &params, &out));
    ASSERT_FALSE(out.rects.empty());
    const std::vector<cv::Rect> rects = out.rects;
    for (int32_t n : {VYN_MAX_CLIENT_COUNT + 1, 100000, INT32_MAX}) {
        params.num_threads = n;
        std::vector<std::string> lines = sdk_test::sdk_texts_of([&] {
            EXPECT_EQ(10, VYN_HUM_video_segment_post_process(c.ctx, &seg, &params, &out)) << n;
        });
        EXPECT_NE(std::string::npos, joined(lines).find("num_threads")) << n;
        EXPECT_EQ(rects, out.rects);
    }
    EXPECT_EQ(1, cv::getNumThreads());
}

TEST(VideoSegmentationTest, PostProcessRefusesOtherPlanes) {
    Ctx c("hum_video", VYN_HUM_make_human_video_segmentation_context_from_memory);
    OwnedImage img = bgr_image(kH, kW), small = bgr_image(kH - 4, kW);
    HumanVideoSegOutput seg{};
    HumanVideoSegInstances out;
    // before any run
    EXPECT_EQ(10, VYN_HUM_video_segment_post_process(c.ctx, &seg, nullptr, &out));
    EXPECT_EQ(3, VYN_HUM_video_segment_post_process(c.ctx, nullptr, nullptr, &out));
    EXPECT_EQ(3, VYN_HUM_video_segment_post_process(c.ctx, &seg, nullptr, nullptr));
    EXPECT_EQ(3, VYN_HUM_video_segment_post_process(nullptr, &seg, nullptr, &out));
    // planes of a frame of another size than the network's 24 x 40
    ASSERT_EQ(0, VYN_HUM_video_segment(c.ctx, small.image, &seg));
    EXPECT_EQ(10, VYN_HUM_video_segment_post_process(c.ctx, &seg, nullptr, &out));
    ASSERT_EQ(0, VYN_HUM_video_segment(c.ctx, img.image, &seg));
    HumanVideoSegOutput moved = seg;
    moved.mask += 1;
    EXPECT_EQ(10, VYN_HUM_video_segment_post_process(c.ctx, &moved, nullptr, &out));
    VideoSegPostParams one = sdk::default_video_seg_post_params();
    one.num_threads = 1;
    EXPECT_EQ(0, VYN_HUM_video_segment_post_process(c.ctx, &seg, &one, &out));
    EXPECT_EQ(kH, out.labels.rows);
    Ctx other("hum_detect", VYN_HUM_make_human_detect_context_from_memory);
    EXPECT_EQ(2, VYN_HUM_video_segment_post_process(other.ctx, &seg, nullptr, &out));
    EXPECT_EQ(3, VYN_HUM_video_segment(c.ctx, nullptr, &seg));
    EXPECT_EQ(3, VYN_HUM_video_segment(c.ctx, img.image, nullptr));
    std::vector<std::string> lines = sdk_test::sdk_texts_of([] {
        EXPECT_EQ(4, Ctx("hum_video_two",
                         VYN_HUM_make_human_video_segmentation_context_from_memory).status);
    });
    EXPECT_NE(std::string::npos,
              joined(lines).find("Error[4] HumanSegContextV4 unexpected number of models: 2"));
}

}  // namespace
