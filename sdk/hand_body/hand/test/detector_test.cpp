/*
 * Exercises hand detection end to end through the C interface, then the box arithmetic behind it
 * on hand-made values. In the end-to-end tests a named pack becomes a context, a picture is drawn
 * in memory and then made into an image, and a detect call hands back a result list whose boxes
 * are compared in coordinates of the original picture. An input tap shows the tensor that reached
 * the network, and captured SDK messages show why a call was refused. Pixels have to be drawn
 * before make() is called on the picture, and a context carries its settings from one detect call
 * to the next.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "sdk/detect/detector_driver.h"
#include "sdk/hand/hand_common.h"
#include "sdk/hand/hand_detector.h"
#include "support/analysis_kit.h"
#include "support/chw_compare.h"
#include "support/hand_models.h"
#include "support/hand_test_util.h"
#include "support/sdk_test_support.h"

namespace {

using namespace hand_test;
using Box = std::array<int32_t, 4>;

// Copies the corners out of the untyped item array, so the boxes can still be compared after
// another detect call on the same context. The cast holds only for lists that come from a
// detector.
std::vector<Box> boxes_of(const ResultList* list) {
    std::vector<Box> out;
    const auto* r = static_cast<const HandDetectRect*>(list->items);
    for (uint64_t i = 0; i < list->count; ++i)
        out.push_back({r[i].left, r[i].top, r[i].right, r[i].bottom});
    return out;
}

// The box order is left, top, right, bottom. The long side travels in min_face_size, and fields
// not set here stay zero.
DetectParams params(Box roi, uint64_t long_side, int32_t orientation) {
    DetectParams p{};
    p.roi_left = roi[0], p.roi_top = roi[1], p.roi_right = roi[2], p.roi_bottom = roi[3];
    p.min_face_size = long_side;
    p.orientation = orientation;
    return p;
}

// A black 1280 x 720 photo with an 80-pixel white square at (640, 320): a
// long side of 256 scales by 5 exactly, and the square fills one grid cell
// in every orientation.
void photo(Picture& p) {
    fill(p, 720, 1280, VYN_IMAGE_GRAY, 0);
    // The arguments run row first, then column: top 320, left 640. Boxes are written the other way
    // round, so this square is expected back as (640, 320, 720, 400).
    square(p, 320, 640, 80, 255);
    p.make();
}

// The picture is never turned by the test; only the orientation setting changes. The same box must
// therefore come back each time, which checks that turning, scaling and the ROI offset are all
// undone.
TEST(HandDetectorTest, SquareComesBackInEveryOrientationWithAndWithoutRoi) {
    Context c;
    make(c, Kind::kDetector, "hand_grid");
    ASSERT_EQ(0, c.status);
    Picture p;
    photo(p);
    struct Case {
        Box roi;
        uint64_t long_side;
    };
    // no ROI (right = left counts as none), and an oversize ROI clamped to
    // (320, 0, 1280, 720), whose long side 960 scales by 5 at 192
    const Case cases[] = {{{0, 0, 0, 0}, 256}, {{100, 100, 100, 500}, 256},
                          {{320, -50, 1400, 900}, 192}};
    // With the clamped ROI the square starts at x = 640 - 320 = 320 inside the region, which is 64
    // after scaling by 5. Going back, 64 x 5 + 320 = 640, so a lost offset would show as a box at
    // 320.
    for (const Case& k : cases)
        for (int32_t o = 0; o < 4; ++o) {
            DetectParams d = params(k.roi, k.long_side, o);
            const ResultList* list = nullptr;
            ASSERT_EQ(0, VYN_HAND_detect(c.ctx, p.image, &d, &list)) << o;
            // Has to stop the test on failure, since the lines below read the first item without a
            // further check.
            ASSERT_EQ(1u, list->count) << "orientation " << o << " roi " << k.roi[0];
            EXPECT_EQ((Box{640, 320, 720, 400}), boxes_of(list)[0]) << o;
            const auto& r = *static_cast<const HandDetectRect*>(list->items);
            EXPECT_FLOAT_EQ(1.f, r.score);
            EXPECT_EQ(0, r.label);
            // The extra values are a begin/end pointer pair, so their difference is the count. It
            // must be 1 before the first value is read.
            ASSERT_EQ(1, r.extra_end - r.extra_begin);
            EXPECT_FLOAT_EQ(0.25f, r.extra_begin[0]);
            EXPECT_GE(r.extra_capacity, r.extra_end);
        }
}

// The adjustment belongs to the pack, so each case needs its own context while the picture is
// shared. In the second mode one whole pixel comes off the top: (64 - 1) x 5 = 315. In the first,
// 12 either side of (136, 69) gives (124, 57, 148, 81), and times 5 that is (620, 285, 740, 405).
TEST(HandDetectorTest, AdjustModesChangeTheBoxInTheNetworkFrame) {
    Picture p;
    photo(p);
    // the cell (128, 64, 144, 80) of the scaled image, adjusted, times 5
    const std::pair<const char*, Box> cases[] = {
            {"hand_grid", {640, 320, 720, 400}},
            {"hand_grid_adjust2", {640, 315, 720, 400}},   // top - 16 / 10
            {"hand_grid_adjust1", {620, 285, 740, 405}}};  // 12 about (136, 69)
    for (const auto& k : cases) {
        Context c;
        make(c, Kind::kDetector, k.first);
        ASSERT_EQ(0, c.status) << k.first;
        DetectParams d = params({0, 0, 0, 0}, 256, 0);
        const ResultList* list = nullptr;
        ASSERT_EQ(0, VYN_HAND_detect(c.ctx, p.image, &d, &list));
        ASSERT_EQ(1u, list->count) << k.first;
        EXPECT_EQ(k.second, boxes_of(list)[0]) << k.first;
    }
}

TEST(HandDetectorTest, EqualScoresComeBackInCellOrderAndSettingsPersist) {
    Context c;
    make(c, Kind::kDetector, "hand_grid");
    Picture p;
    fill(p, 720, 1280, VYN_IMAGE_GRAY, 0);
    // Divided by 5, row 160 and column 800 become 32 and 160, and cells of 16 pixels make that row
    // 2, column 10. This square is drawn first but expected second, so the order cannot come from
    // the drawing.
    square(p, 160, 800, 80, 255);  // cell (2, 10)
    square(p, 80, 960, 80, 255);   // cell (1, 12), met first
    p.make();
    DetectParams d = params({0, 0, 0, 0}, 256, 0);
    const ResultList* list = nullptr;
    ASSERT_EQ(0, VYN_HAND_detect(c.ctx, p.image, &d, &list));
    EXPECT_EQ((std::vector<Box>{{960, 80, 1040, 160}, {800, 160, 880, 240}}), boxes_of(list));
    // without params the last settings hold
    ASSERT_EQ(0, VYN_HAND_detect(c.ctx, p.image, nullptr, &list));
    // At full size each 80-pixel square would cover 5 x 5 cells, so a count of 2 shows that the
    // long side of 256 is still in force.
    EXPECT_EQ(2u, list->count);
}

TEST(HandDetectorTest, LongSideResizesOnlyAbove40Pixels) {
    Context c;
    make(c, Kind::kDetector, "hand_grid");
    sdk_test::InputTap tap;
    struct Case {
        uint64_t rows, cols, long_side;
        std::vector<size_t> data;
    };
    // Shapes are batch, channels, height, width, and both sides are padded up to a multiple of 16.
    // For 30 x 41 at long side 20, the height is 30 x 20 / 41 = 14.6, cut to 14 and padded to 16,
    // while the width 20 becomes 32. For 720 x 1280 at 640, the height 360 becomes 368 and 640
    // already fits.
    const Case cases[] = {
            {30, 40, 20, {1, 1, 32, 48}},        // 40: kept whatever the long side
            {30, 41, 20, {1, 1, 16, 32}},        // 41: 14 x 20, padded to 16
            {720, 1280, 0, {1, 1, 720, 1280}},   // 0 asks for no resize
            {720, 1280, 640, {1, 1, 368, 640}},  // by 2
    };
    for (const Case& k : cases) {
        Picture p;
        fill(p, k.rows, k.cols, VYN_IMAGE_GRAY, 0);
        p.make();
        DetectParams d = params({0, 0, 0, 0}, k.long_side, 0);
        const ResultList* list = nullptr;
        // The tap gathers runs across calls; without clearing it, the count of 1 below would fail
        // from the second case on.
        tap.clear();
        ASSERT_EQ(0, VYN_HAND_detect(c.ctx, p.image, &d, &list));
        EXPECT_EQ(0u, list->count);  // nothing bright: no box
        ASSERT_EQ(1u, tap.runs());
        const sdk_test::InputTap::Run run = tap.run(0);
        const engine::HostTensor* data = run.input("data");
        ASSERT_NE(nullptr, data);
        std::vector<size_t> shape;
        for (size_t i = 0; i < data->shape().ndim; ++i) shape.push_back(data->shape(i));
        EXPECT_EQ(k.data, shape) << k.rows << " x " << k.cols;
    }
}

TEST(HandDetectorTest, RefusedSettingsRunNoNetworkAndKeepTheResult) {
    Context c;
    make(c, Kind::kDetector, "hand_grid");
    Picture p;
    photo(p);
    sdk_test::InputTap tap;
    // A marker address that is compared but never dereferenced. Finding it unchanged proves that a
    // refused call leaves the caller's result pointer alone, which a null start value could not
    // tell from a pointer reset to null.
    const ResultList* sentinel = reinterpret_cast<const ResultList*>(0x1);
    struct Case {
        DetectParams params;
        const char* text;
    };
    // The ROI starting at 2000 has no pixel in common with a picture 1280 wide. A long side of 1
    // would leave 720 / 1280 = 0.56 of a row, which comes to none. 1 << 40 is the 1099511627776 in
    // the message.
    const Case cases[] = {
            {params({0, 0, 0, 0}, 256, 4), "SDK[ERR] Error[10] unknown orientation"},
            {params({0, 0, 0, 0}, 256, -1), "SDK[ERR] Error[10] unknown orientation"},
            {params({2000, 0, 3000, 100}, 256, 0),
             "SDK[ERR] Error[10] the region of interest lies outside the image"},
            {params({0, 0, 0, 0}, uint64_t(1) << 40, 0),
             "SDK[ERR] Error[10] long side 1099511627776 scales the image past 32768"},
            {params({0, 0, 0, 0}, 1, 0), "SDK[ERR] Error[10] long side 1 leaves an empty image"},
    };
    for (const Case& k : cases) {
        const ResultList* list = sentinel;
        DetectParams d = k.params;
        const auto texts = sdk_test::sdk_texts_of(
                [&] { EXPECT_EQ(10, VYN_HAND_detect(c.ctx, p.image, &d, &list)); });
        // Comparing whole vectors demands exactly one message, so an additional line fails the
        // case as much as a wrong one.
        EXPECT_EQ(std::vector<std::string>{k.text}, texts);
        EXPECT_EQ(sentinel, list);
        // The tap is not cleared between cases, so this zero covers all the refusals so far.
        EXPECT_EQ(0u, tap.runs());
    }
}

// These packs are refused while the context is being made, before any picture is involved. Each
// must give its own status, leave the context pointer null and log a single line; those with
// status 1 carry no error number in their text.
TEST(HandDetectorTest, PacksAndModelsRefused) {
    struct Case {
        const char* pack;
        int status;
        const char* text;
    };
    const Case cases[] = {
            {"hand_grid_kind", 4, "SDK[ERR] Error[4] DetectorContext unknown config ctx/hand_detectorx"},
            {"hand_grid_model_kind", 5,
             "SDK[ERR] Error[5] HandDetectorDriver meets a model that requires hand/keypoint"},
            {"hand_grid_bad_align", 1, "SDK[ERR] HandDetmodeDriver: size alignment 0 is outside 1..1024"},
            {"hand_grid_bad_row", 1, "SDK[ERR] HandDetmodeDriver: row width 4 is below 5"},
    };
    for (const Case& k : cases) {
        Context c;
        const auto texts = sdk_test::sdk_texts_of([&] { make(c, Kind::kDetector, k.pack); });
        EXPECT_EQ(k.status, c.status) << k.pack;
        EXPECT_EQ(nullptr, c.ctx);
        EXPECT_EQ(std::vector<std::string>{k.text}, texts) << k.pack;
    }
}

TEST(HandDetectorTest, DescribeColourSpacesAndOptions) {
    // dev_id and stream_id -1: the default device; a warm-up that runs
    sdk_test::ScopedGlobalOption warm(4, 1);
    // Value-initialised, so the fields not set here are zero. The same option is reused further
    // down with only the warm-up height changed.
    HandDetectorOption option{};
    option.device.dev_id = -1;
    option.device.stream_id = -1;
    option.warmup_height = 100;
    option.warmup_width = 60;
    Context c;
    make(c, Kind::kDetector, "hand_grid", &option);
    ASSERT_EQ(0, c.status);
    const char* text = nullptr;
    ASSERT_EQ(0, VYN_describe(c.ctx, &text));
    EXPECT_STREQ("detector: hand grid\nNMS threshold: 0.300000\nConfidence threshold: 0.500000\n",
                 text);
    int spaces = 0;
    ASSERT_EQ(0, VYN_get_color_spaces(c.ctx, &spaces));
    EXPECT_EQ(1, spaces);
    EXPECT_TRUE(sdk::hand_detector_driver_of(c.ctx)->ready());
    // a wild warm-up size is refused when the warm-up would run
    option.warmup_height = uint64_t(1) << 33;
    // Made while the scoped global option is still in force, because the refusal depends on the
    // warm-up being due to run.
    Context wild;
    make(wild, Kind::kDetector, "hand_grid", &option);
    EXPECT_EQ(10, wild.status);
    Context bgr;
    make(bgr, Kind::kDetector, "hand_grid_bgr");
    ASSERT_EQ(0, VYN_get_color_spaces(bgr.ctx, &spaces));
    // The variable still held 1 from the gray pack, so a 2 must have been written by this call.
    EXPECT_EQ(2, spaces);
}

TEST(HandDetectorTest, WideThresholdsDescribeWholeAndKeepEveryCell) {
    // thresholds of 3e38 and -3e38: every cell of a black picture (score 0)
    // is a box, none suppresses another, and the text is not cut
    Context c;
    make(c, Kind::kDetector, "hand_grid_wide");
    ASSERT_EQ(0, c.status);
    const char* text = nullptr;
    ASSERT_EQ(0, VYN_describe(c.ctx, &text));
    // Each threshold prints as 39 digits plus a point and six decimals, so the whole text is about
    // 150 characters and fits. The values pass through float first because 3e38 has no exact float
    // form and the digits must match those of the stored threshold.
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "detector: hand grid\nNMS threshold: %f\nConfidence threshold: %f\n",
                  double(3.0e38f), double(-3.0e38f));
    EXPECT_STREQ(expected, text);
    Picture p;
    fill(p, 64, 48, VYN_IMAGE_GRAY, 0);
    p.make();
    // A long side of 0 keeps the picture at 64 x 48, both multiples of 16, so neither resizing nor
    // padding changes the number of cells.
    const DetectParams none = params({0, 0, 0, 0}, 0, 0);
    const ResultList* result = nullptr;
    ASSERT_EQ(0, VYN_HAND_detect(c.ctx, p.image, &none, &result));
    // Evaluated from left to right: 64 / 16 = 4, 4 x 48 = 192, 192 / 16 = 12, which is 4 rows of 3
    // cells.
    EXPECT_EQ(uint64_t(64 / kGridStride * 48 / kGridStride), result->count);
}

// Without the image-kernels issue the YUV image has no BGR plane yet.
TEST(HandDetectorTest, BgrModelOnYuvImage) {
    Context c;
    make(c, Kind::kDetector, "hand_grid_bgr");
    Picture yuv;
    // black luma, neutral chroma
    fill(yuv, 720, 1280, VYN_IMAGE_YUV, 128);
    std::fill_n(yuv.pixels.begin(), 720 * 1280, uint8_t(0));
    // Only the luma plane is painted, which takes up the first 720 x 1280 bytes with row r
    // starting at r x 1280. With the chroma left at 128 the square is white, matching the BGR
    // picture below.
    for (uint64_t r = 320; r < 400; ++r)
        for (uint64_t x = 640; x < 720; ++x) yuv.pixels[r * 1280 + x] = 255;
    yuv.make();
    Picture bgr;
    fill(bgr, 720, 1280, VYN_IMAGE_BGR, 0);
    square(bgr, 320, 640, 80, 255);
    bgr.make();
    DetectParams d = params({0, 0, 0, 0}, 256, 0);
    const ResultList* from_bgr = nullptr;
    ASSERT_EQ(0, VYN_HAND_detect(c.ctx, bgr.image, &d, &from_bgr));
    // Copied before the second detect call, which uses the same context and may reuse the list.
    const std::vector<Box> expected = boxes_of(from_bgr);
    ASSERT_EQ((std::vector<Box>{{640, 320, 720, 400}}), expected);
    const ResultList* list = reinterpret_cast<const ResultList*>(0x1);
    const int status = VYN_HAND_detect(c.ctx, yuv.image, &d, &list);
    // Both outcomes are accepted, but each is held to its own rule: success must give the same box
    // as the BGR picture, and failure must be status 1 with the result pointer untouched.
    if (status == 0) {
        EXPECT_EQ(expected, boxes_of(list));
    } else {
        EXPECT_EQ(1, status);
        EXPECT_EQ(reinterpret_cast<const ResultList*>(0x1), list);
    }
}

TEST(HandDetectorTest, NullArguments) {
    Context c;
    make(c, Kind::kDetector, "hand_grid");
    Picture p;
    fill(p, 8, 8, VYN_IMAGE_GRAY, 0);
    p.make();
    const ResultList* list = nullptr;
    // Context, image and result pointer are each left out in turn, and each gives 3. The null
    // settings are not the cause, as they are allowed and mean the previous ones.
    EXPECT_EQ(3, VYN_HAND_detect(nullptr, p.image, nullptr, &list));
    EXPECT_EQ(3, VYN_HAND_detect(c.ctx, nullptr, nullptr, &list));
    EXPECT_EQ(3, VYN_HAND_detect(c.ctx, p.image, nullptr, nullptr));
    void* out = nullptr;
    EXPECT_EQ(3, VYN_HAND_make_detector_context_from_memory(nullptr, nullptr, &out));
    EXPECT_EQ(3, VYN_HAND_make_detector_context_from_file(nullptr, nullptr, &out));
    EXPECT_EQ(3, VYN_HAND_make_detector_context_from_file("x", nullptr, nullptr));
    // the file maker reads the same pack
    ASSERT_EQ(0, VYN_HAND_make_detector_context_from_file(file_pack("hand_grid").c_str(),
                                                          nullptr, &out));
    // This context sits in a bare pointer rather than a Context, so the test releases it itself.
    VYN_release(out);
}

TEST(HandRetinaTest, LetterboxDecodeSuppressionAndLabels) {
    Context c;
    make(c, Kind::kDetector, "hand_retina");
    ASSERT_EQ(0, c.status);
    Picture p;
    fill(p, 100, 192, VYN_IMAGE_BGR, 0);
    // Noise rather than a flat colour, so that a shifted, swapped or wrongly scaled input shows up
    // in the comparison with OpenCV. The network's boxes are constants and do not depend on it.
    noise(p, 7);
    p.make();
    sdk_test::InputTap tap;
    // params are not read by this driver
    DetectParams d = params({0, 0, 0, 0}, 0, 7);
    const ResultList* list = nullptr;
    const auto texts = sdk_test::sdk_texts_of(
            [&] { ASSERT_EQ(0, VYN_HAND_detect(c.ctx, p.image, &d, &list)); });
    EXPECT_EQ((std::vector<std::string>{"SDK[INF] TIME_STAT face execute begin",
                                        "SDK[INF] TIME_STAT face execute end",
                                        "SDK[INF] TIME_STAT face detect end"}),
              texts);
    // r = 0.5: corners divided by it; the 0.5 score, the 1-pixel box and
    // the box above 0.3 overlap are gone, overlap 0.3 exactly stays
    const auto* r = static_cast<const HandDetectRect*>(list->items);
    // Guards the loop over three records below. The second box lies inside the first, so their
    // overlap is (20 x 6) / (20 x 20) = 0.3, which stays because only a greater overlap is
    // dropped.
    ASSERT_EQ(3u, list->count);
    EXPECT_EQ((std::vector<Box>{{20, 20, 40, 40}, {20, 20, 40, 26}, {120, 80, 160, 120}}),
              boxes_of(list));
    // A softmax over two values depends only on their difference: 1 / (exp(-2) + 1) is about 0.88,
    // then 0.82 and 0.62, in descending order.
    const float expect_scores[] = {1.f / (std::exp(-2.f) + 1.f), 1.f / (std::exp(-1.5f) + 1.f),
                                   1.f / (std::exp(-0.5f) + 1.f)};
    const int32_t labels[] = {1, 1, 2};
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(expect_scores[i], r[i].score);
        EXPECT_EQ(labels[i], r[i].label);
        EXPECT_EQ(r[i].extra_begin, r[i].extra_end);
    }

    // the input: the image scaled by 0.5 in the top-left corner, zeros below
    ASSERT_EQ(1u, tap.runs());
    const sdk_test::InputTap::Run run = tap.run(0);
    const engine::HostTensor* data = run.input("data");
    ASSERT_NE(nullptr, data);
    ASSERT_EQ("{1,3,64,96}", data->shape().to_string());
    // The matrix wraps the picture's pixels without copying them, so the picture has to outlive
    // it.
    cv::Mat src(100, 192, CV_8UC3, p.pixels.data()), scaled;
    cv::resize(src, scaled, cv::Size(96, 50), 0, 0, cv::INTER_LINEAR);
    const uint8_t* t = data->ptr<uint8_t>();
    // Allows a difference of 1 for rounding between the two resizers. The tensor is planar, so
    // with 64 x 96 planes the blank rows of channel 1 start at (64 + 50) x 96 = 10944.
    EXPECT_LE(max_chw_difference(t, kRetinaHeight, kRetinaWidth, scaled), 1);
    // the rows below the scaled image are zeros
    for (int ch = 0; ch < 3; ++ch)
        EXPECT_EQ(0, *std::max_element(t + (ch * kRetinaHeight + 50) * kRetinaWidth,
                                       t + (ch + 1) * kRetinaHeight * kRetinaWidth));
}

TEST(HandGridDecodeTest, OverlapAddsOneToEachSide) {
    using sdk::hand_detail::GridBox;
    // The fields are score, x, y, width and height. a and b share 1 column and 10 rows, counted as
    // 2 x 11 = 22, while the areas stay at 100 each, so the union is 200 - 22 = 178.
    GridBox a{1.f, 0, 0, 10, 10, {}}, b{1.f, 9, 0, 10, 10, {}}, c{1.f, 10, 0, 10, 10, {}};
    EXPECT_FLOAT_EQ(22.f / 178.f, sdk::hand_detail::grid_overlap(a, b));
    // The one is added only where there is a real overlap; otherwise boxes that merely touch would
    // score above 0.
    EXPECT_EQ(0.f, sdk::hand_detail::grid_overlap(a, c));  // touching: ix = 0
}

TEST(HandGridDecodeTest, GreedySuppressionKeepsDescendingScores) {
    using sdk::hand_detail::GridBox;
    // b overlaps a fully and goes; d, met after c with a higher score,
    // becomes the best of the second round; e overlaps d and goes
    std::vector<GridBox> in = {{0.7f, 0, 0, 10, 10, {}},    {0.6f, 0, 0, 10, 10, {}},
                               {0.8f, 50, 50, 10, 10, {}},  {0.75f, 100, 0, 10, 10, {}},
                               {0.74f, 101, 0, 10, 10, {}}, {0.55f, 200, 0, 10, 10, {}}};
    const std::vector<GridBox> out = sdk::hand_detail::suppress_grid(in, 0.3f, 0.5f);
    std::vector<float> scores;
    for (const GridBox& g : out) scores.push_back(g.score);
    // The input is unsorted, so the order has to come from the suppression. The box scoring 0.74
    // shares 9 x 10 pixels with the 0.75 one, counted as 10 x 11 = 110, and 110 / (200 - 110) =
    // 1.22 is far above 0.3; with the added ones the ratio can exceed 1.
    EXPECT_EQ((std::vector<float>{0.8f, 0.75f, 0.7f, 0.55f}), scores);
    EXPECT_TRUE(sdk::hand_detail::suppress_grid({}, 0.3f, 0.5f).empty());
}

TEST(HandGridDecodeTest, TurnedBoxMapsBack) {
    DetectRect r{1.f, 0, 10, 20, 30, 40, 0.f};
    // Orientation 2 is a half turn in a picture 100 high and 200 wide. The new left comes from the
    // old right, 200 - 30 = 170, and the new top from the old bottom, 100 - 40 = 60; taking the
    // opposite corners keeps left below right and top below bottom.
    sdk::detect_detail::unturn(r, 2, 100, 200);
    EXPECT_EQ((Box{170, 60, 190, 80}), (Box{r.left, r.top, r.right, r.bottom}));
}

}  // namespace
