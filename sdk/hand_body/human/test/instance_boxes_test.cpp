// The instance box decoders and the video segmentation post-process against
// the numpy model of tools/gen_instance_tables.py.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <cstring>
#include <vector>

#include "instance_table.h"
#include "sdk/human/instance_boxes.h"
#include "sdk/human/video_segmentation.h"

namespace {

using sdk::instance::ScoredBox;

#if defined(__SANITIZE_THREAD__)
// Compares the box decoders and the video post-process with tables of expected results, and adds
// hand-made inputs for the edges: empty grids, no candidates, small instances and more instances
// than a byte can label. A table case carries its input, parameters and expected output; decode
// and params_of turn these into calls. Output objects are often filled with old data first, to
// show that a call replaces it. This flag limits the table test to one thread under
// ThreadSanitizer.
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Picks the decoder by the case's mode; a and b mean rows and row length, or the two grid sides,
// depending on that mode.
std::vector<ScoredBox> decode(const instance_table::BoxCase& c) {
    switch (c.mode) {
        case instance_table::kRows:
            return sdk::instance::decode_box_rows(c.values, c.a, c.b, c.width, c.height, c.overlap,
                                                  c.score);
        case instance_table::kGrid:
            // The boxes take the first 4 x a x b floats and the scores follow straight after them.
            return sdk::instance::decode_grid_boxes(c.values, c.values + 4 * c.a * c.b,
                                                    int32_t(c.a), int32_t(c.b), c.overlap,
                                                    c.score);
        default:
            return sdk::instance::merge_box_rows(c.values, c.a, c.b, c.score);
    }
}

TEST(InstanceBoxesTest, DecodersEqualTheModel) {
    for (const instance_table::BoxCase& c : instance_table::kBoxCases) {
        std::vector<ScoredBox> got = decode(c);
        // Stops on a wrong count, because the loop below indexes the expected boxes by the number
        // received.
        ASSERT_EQ(c.count, got.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            // An expected box takes six floats, in the order score, x1, y1, x2, y2, angle.
            const float* want = c.boxes + 6 * i;
            const float have[6] = {got[i].score, got[i].x1, got[i].y1,
                                   got[i].x2,    got[i].y2, got[i].angle};
            for (int k = 0; k < 6; ++k) EXPECT_EQ(want[k], have[k]) << c.name << " box " << i << " " << k;
        }
    }
}

TEST(InstanceBoxesTest, OverlapTest) {
    // identical 10 x 10 boxes: 121 / 79; identical 2 x 2: 9 / -1
    ScoredBox ten{1, 0, 0, 10, 10, 0}, two{1, 0, 0, 2, 2, 0};
    // The intersection counts both end pixels, 11 x 11 = 121, but the areas do not, so the union
    // is 100 + 100 - 121 = 79. A ratio equal to the threshold counts as overlap.
    EXPECT_TRUE(sdk::instance::boxes_overlap(ten, ten, 121.f / 79.f));
    EXPECT_FALSE(sdk::instance::boxes_overlap(ten, ten, 1.54f));
    // For 2 x 2 boxes the union is 4 + 4 - 9 = -1, so the ratio is -9 and identical boxes do not
    // overlap at threshold 0.
    EXPECT_FALSE(sdk::instance::boxes_overlap(two, two, 0.f));
    EXPECT_TRUE(sdk::instance::boxes_overlap(two, two, -9.f));
    // Null inputs are fine here only because a grid side of zero or less must return before
    // anything is read.
    EXPECT_TRUE(sdk::instance::decode_grid_boxes(nullptr, nullptr, 0, 4, 0.5f, 0.f).empty());
    EXPECT_TRUE(sdk::instance::decode_grid_boxes(nullptr, nullptr, 4, -1, 0.5f, 0.f).empty());
}

// Relies on the table listing the values in the struct's field order. The two integer fields need
// a cast, since braces do not allow narrowing from float.
VideoSegPostParams params_of(const float* p) {
    return {p[0], p[1], p[2], p[3], int32_t(p[4]), p[5], int32_t(p[6]), p[7]};
}

TEST(VideoSegPostProcessTest, EqualsTheModelForEveryThreadCount) {
    const int counts[] = {1, 4, 8, -1};
    for (const instance_table::PostCase& c : instance_table::kPostCases) {
        HumanVideoSegOutput seg{c.offsets, c.cls, c.mask};
        for (int threads : counts) {
            if (kThreadSanitizer && threads != 1) continue;  // OpenCV's pool is not instrumented
            VideoSegPostParams p = params_of(c.params);
            // Overrides the thread count of the table, as the result must not depend on it.
            p.num_threads = threads;
            HumanVideoSegInstances out;
            out.rects.assign(7, cv::Rect(1, 2, 3, 4));  // replaced
            sdk::video_seg_post_process(seg, c.W, c.H, p, out);
            ASSERT_EQ(c.count, out.rects.size()) << c.name;
            for (size_t k = 0; k < c.count; ++k)
                EXPECT_EQ(cv::Rect(c.rects[4 * k], c.rects[4 * k + 1], c.rects[4 * k + 2],
                                   c.rects[4 * k + 3]),
                          out.rects[k])
                        << c.name << " " << k;
            ASSERT_EQ(CV_8UC1, out.labels.type());
            ASSERT_EQ(c.H, out.labels.rows);
            ASSERT_EQ(c.W, out.labels.cols);
            // memcmp below reads W x H bytes in one go, which is right only if the rows have no
            // gaps between them.
            ASSERT_TRUE(out.labels.isContinuous());
            EXPECT_EQ(0, std::memcmp(c.labels, out.labels.data, size_t(c.W * c.H)))
                    << c.name << " threads " << threads;
        }
    }
}

TEST(VideoSegPostProcessTest, DefaultsDropSmallInstancesButKeepTheirRects) {
    const instance_table::PostCase& c = instance_table::kPostCases[0];
    VideoSegPostParams p = sdk::default_video_seg_post_params();
    const VideoSegPostParams table = params_of(c.params);  // the model's defaults
    // Compares raw bytes, so it has to run before num_threads is changed. It works because the
    // struct is eight four-byte fields with no padding.
    EXPECT_EQ(0, std::memcmp(&p, &table, sizeof p));
    HumanVideoSegInstances out;
    p.num_threads = 1;
    sdk::video_seg_post_process({c.offsets, c.cls, c.mask}, c.W, c.H, p, out);
    // The size limit acts on the labels only: three rects are returned although no pixel is
    // labelled.
    EXPECT_EQ(3u, out.rects.size());
    EXPECT_EQ(0, cv::countNonZero(out.labels));  // every person below 500 pixels
}

TEST(VideoSegPostProcessTest, NoCandidateGivesNoRectsAndZeroLabels) {
    const int W = 6, H = 4;
    // A score of 0.6 in every cell does not pass with the default parameters, even though the mask
    // is full.
    std::vector<float> mask(W * H, 1.f), cls(W * H, 0.6f), off(4 * W * H, 1.f);
    HumanVideoSegInstances out;
    out.rects.assign(2, cv::Rect());
    VideoSegPostParams p = sdk::default_video_seg_post_params();
    p.num_threads = 1;
    sdk::video_seg_post_process({off.data(), cls.data(), mask.data()}, W, H, p, out);
    EXPECT_TRUE(out.rects.empty());
    EXPECT_EQ(0, cv::countNonZero(out.labels));
    // The label image is still made at full size when nothing is found, so callers can read it
    // without a special case.
    EXPECT_EQ(H, out.labels.rows);
}

// 400 separate 3 x 3 people: only the first 255 are labelled, the others
// keep their rects and write no label (no wrap to 0, 1, ...).
TEST(VideoSegPostProcessTest, OnlyTheFirst255InstancesAreLabelled) {
    const int W = 120, H = 120, plane = W * H;
    std::vector<float> mask(plane, 0.f), cls(plane, 0.f), off(4 * plane, 0.f);
    for (int y = 0; y < H; y += 6)
        for (int x = 0; x < W; x += 6) {
            // Scores rise with the position, from 0.7 to about 0.94, so no two people tie and
            // their order is well defined.
            cls[y * W + x] = 0.7f + 0.25f * float(y * W + x) / float(plane);
            for (int r = y; r < y + 3; ++r)
                for (int c = x; c < x + 3; ++c) {
                    int i = r * W + c;
                    mask[i] = 1.f;
                    // The offsets lead from a pixel to the edges of its own square. One column
                    // right and two rows down from the corner they are -1, -2, 2 and 1, so all
                    // nine pixels name the same box.
                    off[i] = float(x - c), off[plane + i] = float(y - r);
                    off[2 * plane + i] = float(x + 3 - c), off[3 * plane + i] = float(y + 3 - r);
                }
            off[y * W + x] = 0, off[plane + y * W + x] = 0;
            off[2 * plane + y * W + x] = 3, off[3 * plane + y * W + x] = 3;
        }
    VideoSegPostParams p = sdk::default_video_seg_post_params();
    // A person here has only 9 pixels, which the default limit would drop.
    p.min_pixels = 1;
    p.num_threads = 1;
    HumanVideoSegInstances out;
    sdk::video_seg_post_process({off.data(), cls.data(), mask.data()}, W, H, p, out);
    // A step of 6 over 120 pixels gives 20 x 20 = 400 people.
    ASSERT_EQ(400u, out.rects.size());
    for (size_t k = 0; k < out.rects.size(); ++k) {
        const cv::Rect& r = out.rects[k];
        ASSERT_EQ(cv::Size(3, 3), r.size()) << k;
        // Index 254 gets label 255, the last that fits a byte. Index 255 must leave its pixels at
        // 0, the background value.
        for (int y = r.y; y < r.y + 3; ++y)
            for (int x = r.x; x < r.x + 3; ++x)
                ASSERT_EQ(k < 255 ? int(k + 1) : 0, int(out.labels.at<uint8_t>(y, x))) << k;
    }
}

}  // namespace
