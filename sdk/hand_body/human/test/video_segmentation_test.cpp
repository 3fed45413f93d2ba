// Video segmentation: the raw planes of a network at the frame's size, and
// the post-process entry's checks of the planes it is handed.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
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

// Planes made by hand for the post-process: instance cells of the score
// plane with their boxes, and foreground pixels with their own boxes (the
// offset planes hold each box less its cell's column and row).
struct Box {
    float x1, y1, x2, y2;
};
struct Cell {
    int row, col;
    float value;  // score of an instance cell, mask of a pixel
    Box box;
};

struct Planes {
    std::vector<float> mask, cls, offsets;
    Planes() : mask(size_t(kW * kH), 0.f), cls(size_t(kW * kH), 0.f),
               offsets(size_t(4 * kW * kH), 0.f) {}
    void box_at(const Cell& c) {
        const size_t i = size_t(c.row * kW + c.col), plane = size_t(kW * kH);
        offsets[i] = c.box.x1 - float(c.col);
        offsets[plane + i] = c.box.y1 - float(c.row);
        offsets[2 * plane + i] = c.box.x2 - float(c.col);
        offsets[3 * plane + i] = c.box.y2 - float(c.row);
    }
    HumanVideoSegOutput seg() const { return {offsets.data(), cls.data(), mask.data()}; }
};

// Each threshold of the assignment and of the drop set at its bound and
// one float step past it. The overlaps are exact: box X (0, 0, 10, 10) is
// instance 0 (area 100), Y instance 1; the rows' pixels are the first
// foreground pixels of their image rows, so the current instance is 0 and
// the alternate 1.
TEST(VideoSegmentationTest, PostProcessThresholdsAtTheirBounds) {
    const float above = std::nextafter(0.25f, 1.f);
    const Box X{0, 0, 10, 10};
    struct Row {
        const char* what;
        std::vector<Cell> instances, pixels;
        VideoSegPostParams params;
        std::vector<int> labels;  // of the pixels, in order
        std::vector<cv::Rect> rects;
    };
    VideoSegPostParams base = sdk::default_video_seg_post_params();
    base.nms_threshold = 100.f;  // no suppression
    base.min_pixels = 1;
    base.min_fill_ratio = 0.f;
    base.num_threads = 1;
    auto with = [&](auto change) {
        VideoSegPostParams p = base;
        change(p);
        return p;
    };
    // 25 pixels on X's box (overlap 1), rows 12 to 16, columns 0 to 4
    std::vector<Cell> block;
    for (int r = 12; r < 17; ++r)
        for (int c = 0; c < 5; ++c) block.push_back({r, c, 0.9f, X});
    const std::vector<Cell> x_only = {{20, 30, 0.9f, X}};
    const Row rows[] = {
            // 25 / (25 + 100 - 25)
            {"best overlap equals min_match_iou: assigned", x_only, {{6, 20, 0.9f, {1, 1, 6, 6}}},
             base, {1}, {{0, 0, 10, 10}}},
            {"best overlap one step below min_match_iou", x_only, {{6, 20, 0.9f, {1, 1, 6, 6}}},
             with([&](VideoSegPostParams& p) { p.min_match_iou = above; }), {0}, {{0, 0, 10, 10}}},
            {"mask equal to mask_threshold: background", x_only, {{6, 20, 0.5f, X}}, base, {0},
             {{0, 0, 10, 10}}},
            {"mask one step above mask_threshold", x_only,
             {{6, 20, std::nextafter(0.5f, 1.f), X}}, base, {1}, {{0, 0, 10, 10}}},
            // 75 / 100 with X, 75 / 80 with Y (0, 0, 10, 8): not above match_iou for
            // the current instance, above it for the alternate
            {"overlap with the current equal to match_iou",
             {{20, 30, 0.9f, X}, {22, 30, 0.8f, {0, 0, 10, 8}}},
             {{6, 20, 0.9f, {0, 0, 10, 7.5f}}}, base, {2}, {{0, 0, 10, 10}, {0, 0, 10, 8}}},
            // instance 0 far off; 75 / 100 with instance 1 and 75 / 80 with
            // instance 2: the alternate at match_iou goes to the full search
            {"overlap with the alternate equal to match_iou",
             {{20, 30, 0.9f, {20, 0, 30, 10}}, {22, 30, 0.8f, X}, {22, 34, 0.7f, {0, 0, 10, 8}}},
             {{6, 20, 0.9f, {0, 0, 10, 7.5f}}}, base, {3},
             {{20, 0, 10, 10}, {0, 0, 10, 10}, {0, 0, 10, 8}}},
            // 75 / 93 with instance 1 (area 93.75 truncated): above match_iou,
            // taken before the search would find instance 2's 75 / 80
            {"alternate above match_iou is taken at once",
             {{20, 30, 0.9f, {20, 0, 30, 10}}, {22, 30, 0.8f, {0, 0, 10, 9.375f}},
              {22, 34, 0.7f, {0, 0, 10, 8}}},
             {{6, 20, 0.9f, {0, 0, 10, 7.5f}}}, base, {2},
             {{20, 0, 10, 10}, {0, 0, 10, 9}, {0, 0, 10, 8}}},
            // 1/3 with X and with Y (10, 0, 20, 10): the current one stays best
            {"equal overlaps in the full search",
             {{20, 30, 0.9f, X}, {22, 30, 0.8f, {10, 0, 20, 10}}},
             {{6, 20, 0.9f, {5, 0, 15, 10}}}, base, {1}, {{0, 0, 10, 10}, {10, 0, 10, 10}}},
            {"exactly min_pixels: kept", x_only, block,
             with([](VideoSegPostParams& p) { p.min_pixels = 25; }), std::vector<int>(25, 1),
             {{0, 0, 10, 10}}},
            {"one pixel short of min_pixels: dropped", x_only, block,
             with([](VideoSegPostParams& p) { p.min_pixels = 26; }), std::vector<int>(25, 0),
             {{0, 0, 10, 10}}},
            {"fill ratio equal to min_fill_ratio: kept", x_only, block,
             with([](VideoSegPostParams& p) { p.min_fill_ratio = 0.25f; }),
             std::vector<int>(25, 1), {{0, 0, 10, 10}}},
            {"fill ratio one step below min_fill_ratio: dropped", x_only, block,
             with([&](VideoSegPostParams& p) { p.min_fill_ratio = above; }),
             std::vector<int>(25, 0), {{0, 0, 10, 10}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Planes planes;
        for (const Cell& c : r.instances) {
            planes.cls[size_t(c.row * kW + c.col)] = c.value;
            planes.box_at(c);
        }
        for (const Cell& c : r.pixels) {
            planes.mask[size_t(c.row * kW + c.col)] = c.value;
            planes.box_at(c);
        }
        HumanVideoSegInstances out;
        sdk::video_seg_post_process(planes.seg(), kW, kH, r.params, out);
        EXPECT_EQ(r.rects, out.rects);
        ASSERT_EQ(kH, out.labels.rows);
        std::vector<int> got;
        for (const Cell& c : r.pixels) got.push_back(out.labels.at<uint8_t>(c.row, c.col));
        EXPECT_EQ(r.labels, got);
        // nothing else is labelled
        EXPECT_EQ(int(std::count_if(r.labels.begin(), r.labels.end(), [](int l) { return l; })),
                  cv::countNonZero(out.labels));
    }
}

// The box area and rectangle are truncated: (0.75, 0, 11, 9.95) has area
// 101.9875, kept as 101, and rectangle (0, 0, 10, 9); 25 pixels fill 25 / 101.
TEST(VideoSegmentationTest, PostProcessTruncatesAreaAndRectangle) {
    const Box box{0.75f, 0, 11.f, 9.95f};
    VideoSegPostParams p = sdk::default_video_seg_post_params();
    p.min_pixels = 1;
    p.num_threads = 1;
    for (float ratio : {25.f / 101.f, std::nextafter(25.f / 101.f, 1.f)}) {
        Planes planes;
        planes.cls[size_t(20 * kW + 30)] = 0.9f;
        planes.box_at({20, 30, 0.9f, box});
        for (int r = 12; r < 17; ++r)
            for (int c = 0; c < 5; ++c) {
                planes.mask[size_t(r * kW + c)] = 0.9f;
                planes.box_at({r, c, 0.9f, box});
            }
        p.min_fill_ratio = ratio;
        HumanVideoSegInstances out;
        sdk::video_seg_post_process(planes.seg(), kW, kH, p, out);
        EXPECT_EQ(std::vector<cv::Rect>{cv::Rect(0, 0, 10, 9)}, out.rects);
        EXPECT_EQ(ratio == 25.f / 101.f ? 25 : 0, cv::countNonZero(out.labels)) << ratio;
    }
}

}  // namespace
