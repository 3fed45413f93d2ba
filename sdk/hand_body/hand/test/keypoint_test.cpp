#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sdk/hand/gesture_rules.h"
#include "sdk/hand/hand_keypoint.h"
#include "sdk/image/image.h"
#include "sdk/model/stream.h"
#include "support/analysis_kit.h"
#include "support/chw_compare.h"
#include "support/hand_models.h"
#include "support/hand_test_util.h"
#include "support/model_kit.h"
#include "support/sdk_test_support.h"

namespace {

using namespace hand_test;

DetectRect hand(int32_t l, int32_t t, int32_t r, int32_t b, int32_t hand_class = 0) {
    DetectRect d{0.f, 0, l, t, r, b, 0.f};
    std::memcpy(&d.angle, &hand_class, sizeof hand_class);
    return d;
}

// The largest difference between a (C, S, S) batch item of Uint8 "data"
// and the crop of the picture resized to S x S with OpenCV.
int crop_difference(const engine::HostTensor& data, size_t item, const Picture& p,
                    const cv::Rect& crop, int side) {
    const int c = p.flag == VYN_IMAGE_BGR ? 3 : 1;
    cv::Mat src(int(p.rows), int(p.cols), c == 3 ? CV_8UC3 : CV_8UC1,
                const_cast<uint8_t*>(p.pixels.data()));
    cv::Mat want;
    cv::resize(src(crop), want, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
    return max_chw_difference(data.ptr<uint8_t>() + item * size_t(c * side * side), side, side,
                              want);
}

TEST(HandGestureTest, ThreeHandsOneBatchScoresUnchanged) {
    Context c;
    make(c, Kind::kGesture, "hand_gesture");
    ASSERT_EQ(0, c.status);
    Picture p;
    fill(p, 64, 96, VYN_IMAGE_BGR, 0);
    noise(p, 3);
    p.make();
    const DetectRect hands[] = {hand(0, 0, 96, 64), hand(10, 5, 30, 45), hand(50, 30, 53, 32)};
    sdk_test::InputTap tap;
    const void* out = nullptr;
    ASSERT_EQ(0, VYN_HAND_gesture_predict(c.ctx, p.image, hands, 3, &out));
    const auto* list = static_cast<const ResultList*>(out);
    ASSERT_EQ(3u, list->count);
    const auto* scores = static_cast<const HandGestureScores*>(list->items);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(gesture_row(), std::vector<float>(scores[i].scores, scores[i].scores_end));
    ASSERT_EQ(1u, tap.runs());
    const sdk_test::InputTap::Run run = tap.run(0);
    const engine::HostTensor* data = run.input("data");
    ASSERT_EQ("{3,3,16,16}", data->shape().to_string());
    for (size_t i = 0; i < 3; ++i) {
        const DetectRect& h = hands[i];
        EXPECT_LE(crop_difference(*data, i, p,
                                  cv::Rect(h.left, h.top, h.right - h.left, h.bottom - h.top),
                                  kGestureSide),
                  1)
                << i;
    }
    // count 0: an empty list, no run
    ASSERT_EQ(0, VYN_HAND_gesture_predict(c.ctx, p.image, hands, 0, &out));
    EXPECT_EQ(0u, static_cast<const ResultList*>(out)->count);
    EXPECT_EQ(1u, tap.runs());
    const char* text = nullptr;
    ASSERT_EQ(0, VYN_describe(c.ctx, &text));
    EXPECT_STREQ(" Gesture model name: hand gesture\n", text);
}

TEST(HandKeypointTest, PlacedPeaksComeBackScaledToTheHand) {
    Context c;
    make(c, Kind::kKeypoint, "hand_kp21");
    ASSERT_EQ(0, c.status);
    Picture p;
    fill(p, 100, 120, VYN_IMAGE_GRAY, 0);
    noise(p, 5);
    p.make();
    // 40 x 60: fitted to 20 x 32 (5 x 8 cells searched), rx 2, ry 1.875;
    // 100 x 2 fits below one stride; 100 x 13 fits 32 x 4, exactly one
    // stride: one row searched and its crop fed
    const DetectRect hands[] = {hand(10, 20, 50, 80), hand(0, 0, 100, 2), hand(10, 20, 110, 33)};
    sdk_test::InputTap tap;
    const void* out = nullptr;
    ASSERT_EQ(0, VYN_HAND_predict_keypoint(c.ctx, p.image, hands, 3, &out));
    const auto* records = static_cast<const HandKeypointRecord*>(out);
    ASSERT_EQ(21u, records[0].count);
    for (uint32_t j = 0; j < 21; ++j) {
        EXPECT_EQ(j, records[0].tags[j]);
        const Cell cell = keypoint_peak(j);
        // a peak outside the searched columns leaves the first cell
        const float col = cell.col < 5 ? float(cell.col) : 0.f;
        const float row = cell.col < 5 ? float(cell.row) : 0.f;
        EXPECT_FLOAT_EQ(col * 4.f * 2.f + 10.f, records[0].points[j].x) << j;
        EXPECT_FLOAT_EQ(row * 4.f * 1.875f + 20.f, records[0].points[j].y) << j;
        EXPECT_FLOAT_EQ(0.f, records[1].points[j].x);
        EXPECT_FLOAT_EQ(0.f, records[1].points[j].y);
    }
    EXPECT_EQ(-1, records[0].gesture);

    // the crop resized to 32 x 20, padded on the right with its mean
    ASSERT_EQ(1u, tap.runs());
    const sdk_test::InputTap::Run run = tap.run(0);
    const engine::HostTensor* data = run.input("data");
    ASSERT_EQ("{3,1,32,32}", data->shape().to_string());
    cv::Mat src(100, 120, CV_8UC1, p.pixels.data()), want;
    cv::resize(src(cv::Rect(10, 20, 40, 60)), want, cv::Size(20, 32), 0, 0, cv::INTER_LINEAR);
    const uint8_t* t = data->ptr<uint8_t>();
    EXPECT_LE(max_chw_difference(t, 32, 32, want), 1);
    const int mean = int(cv::mean(want)[0]);
    for (int y = 0; y < 32; ++y)
        for (int x = 20; x < 32; ++x) EXPECT_NEAR(mean, t[y * 32 + x], 1) << y << " " << x;
    cv::resize(src(cv::Rect(10, 20, 100, 13)), want, cv::Size(32, 4), 0, 0, cv::INTER_LINEAR);
    EXPECT_LE(max_chw_difference(t + 2 * 32 * 32, 32, 32, want), 1);
}

TEST(HandKeypointTest, ChannelCountsGiveTheirTags) {
    Picture p;
    fill(p, 40, 40, VYN_IMAGE_GRAY, 9);
    p.make();
    const DetectRect one = hand(0, 0, 32, 32);
    Context six;
    make(six, Kind::kKeypoint, "hand_kp6");
    const void* out = nullptr;
    ASSERT_EQ(0, VYN_HAND_predict_keypoint(six.ctx, p.image, &one, 1, &out));
    const auto& r = *static_cast<const HandKeypointRecord*>(out);
    ASSERT_EQ(6u, r.count);
    EXPECT_EQ((std::vector<uint32_t>{0, 4, 8, 12, 16, 20}),
              std::vector<uint32_t>(r.tags, r.tags + 6));
    // channel j's peak at tag 4j: on the unscaled 32 x 32 hand, cell x 4
    for (size_t j = 0; j < 6; ++j) {
        EXPECT_FLOAT_EQ(float(keypoint_peak(j).col * 4), r.points[j].x);
        EXPECT_FLOAT_EQ(float(keypoint_peak(j).row * 4), r.points[j].y);
    }
    Context five;
    make(five, Kind::kKeypoint, "hand_kp5");
    const void* kept = &one;
    const auto texts = sdk_test::sdk_texts_of(
            [&] { EXPECT_EQ(1, VYN_HAND_predict_keypoint(five.ctx, p.image, &one, 1, &kept)); });
    EXPECT_EQ(std::vector<std::string>{"SDK[ERR] Unsupported Hand Keypoint Model."}, texts);
    EXPECT_EQ(&one, kept);
    // an empty call hands out the (empty) record array
    ASSERT_EQ(0, VYN_HAND_predict_keypoint(six.ctx, p.image, &one, 0, &out));
    EXPECT_NE(nullptr, out);
}

// A 21-channel key-point network over an S x S gray input whose N x N
// maps hold 10 at (row, col) and 0 elsewhere, as a driver stream.
struct HeatMapDriver {
    std::vector<uint8_t> bytes;
    std::unique_ptr<sdk::MemoryInputStream> stream;
    sdk::LoadContext context;
    std::unique_ptr<sdk::HandKeypointDriver> driver;

    HeatMapDriver(int32_t S, int32_t N, size_t row, size_t col) {
        sdk_test::AnalysisGraph g;
        auto* x = g.typed_input("data", {1, 1, size_t(S), size_t(S)}, dnn::dtype::Uint8());
        std::vector<float> maps(21 * size_t(N) * size_t(N), 0.f);
        for (size_t j = 0; j < 21; ++j) maps[(j * size_t(N) + row) * size_t(N) + col] = 10.f;
        auto* rows = g.constant_rows(x, maps);
        const std::vector<uint8_t> graph = g.dump({{"pred", g.reshape(rows, {1, 21, N, N}, 0)}});
        sdk_test::append_text(bytes, "hand/keypoint");
        sdk_test::append_text(bytes, "maps");
        sdk_test::append_word(bytes, 0);  // the network section's word
        bytes.insert(bytes.end(), graph.begin(), graph.end());
        for (int32_t v : {1, S, N}) sdk_test::append_word(bytes, v);  // gray, input size, map size
        stream = std::make_unique<sdk::MemoryInputStream>(bytes.data(), bytes.size());
        driver = std::make_unique<sdk::HandKeypointDriver>(*stream, context, sdk_test::cpu_device(),
                                                           1);
    }
};

// The strides are whole divisions S / N: with S = 33 and N = 8 they are 4
// (not 33 / 8 = 4.125, nor 5), the 33 x 33 box fits floor(33 / 4) x 4 = 32
// pixels (8 cells searched) and the scale is 33 / 32: the peak at cell
// (3, 5) lands at (10 + 5 x 4 x 33 / 32, 20 + 3 x 4 x 33 / 32).
TEST(HandKeypointTest, StridesAreWholeDivisions) {
    HeatMapDriver net(33, 8, 3, 5);
    cv::Mat gray(100, 120, CV_8UC1, cv::Scalar(40));
    std::unique_ptr<sdk::Image> image = sdk_test::image_over(gray.data, 100, 120);
    const DetectRect box = hand(10, 20, 43, 53);
    const std::vector<sdk::LandmarkMap> out = net.driver->predict(*image, &box, 1);
    ASSERT_EQ(1u, out.size());
    for (uint32_t tag = 0; tag < 21; ++tag) {
        ASSERT_TRUE(out[0].has(tag)) << tag;
        EXPECT_EQ(30.625f, out[0].point(tag).x) << tag;
        EXPECT_EQ(32.375f, out[0].point(tag).y) << tag;
    }
}

TEST(HandKeypointRefineTest, SubCellSteps) {
    using sdk::hand_detail::refine_peak;
    const uint64_t n = 4;
    const float kOverOne = std::nextafter(4.f, 5.f);  // 3 + 1 and one step
    struct Case {
        std::vector<float> map;
        uint64_t rows, cols;
        float x, y;
        bool found;
    };
    const Case cases[] = {
            // the first greatest wins a tie; edge column: no horizontal step
            {{0, 5, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0}, 4, 4, 1.f, 0.f, true},
            {{0, 0, 0, 9, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}, 4, 4, 3.f, 0.f, true},
            // neighbours within 1 of each other: no step
            {{0, 0, 0, 0, 3, 8, 3.5f, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4, 4, 1.f, 1.f, true},
            // dx only, towards the larger neighbour
            {{0, 0, 0, 0, 1, 8, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4, 4, (8.f + 4.f * 2.f) / 12.f, 1.f,
             true},
            // dy only
            {{0, 0, 0, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}, 4, 4, 1.f, (8.f + 2.f * 2.f) / 10.f,
             true},
            // both: the four cells weighted
            {{0, 0, 0, 0, 0, 8, 4, 0, 0, 2, 1, 0, 0, 0, 0, 0}, 4, 4, (8.f + 8.f + 2.f + 2.f) / 15.f,
             (8.f + 4.f + 4.f + 2.f) / 15.f, true},
            // only the searched part counts: the 9 lies outside 2 columns
            {{0, 4, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4, 2, 1.f, 0.f, true},
            // a negative weight pushes the average below 0: (1 x 1 - 2 x 0) / (1 - 2)
            {{-2, 1, -5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 4, -1.f, 0.f, false},
            // neighbours exactly 1 apart, both ways: no step
            {{0, 3, 0, 0, 3, 8, 4, 0, 0, 4, 0, 0, 0, 0, 0, 0}, 4, 4, 1.f, 1.f, true},
            // one float step more than 1 apart: a step toward the larger one
            {{0, 0, 0, 0, 3, 8, kOverOne, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4, 4,
             (8.f * 1.f + kOverOne * 2.f) / (8.f + kOverOne), 1.f, true},
            // the larger neighbour on the left and above: steps of -1
            {{0, 0, 0, 0, 6, 8, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4, 4, (8.f + 6.f * 0.f) / 14.f, 1.f,
             true},
            {{0, 6, 0, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}, 4, 4, 1.f, (8.f + 6.f * 0.f) / 14.f,
             true},
            // the last searched column and row are edges, whatever the map holds past them
            {{0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 8, 9, 0, 0, 9, 0}, 3, 3, 2.f, 2.f, true},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& k = cases[i];
        const auto p = refine_peak(k.map.data(), n, k.rows, k.cols);
        EXPECT_FLOAT_EQ(k.x, p.x) << i;
        EXPECT_FLOAT_EQ(k.y, p.y) << i;
        EXPECT_EQ(k.found, p.found) << i;
    }
}

TEST(HandSkeleTest, ClassesPickTheirModelsAndEdgeHandsGetNarrowerCrops) {
    Context c;
    make(c, Kind::kKeypointGesture, "hand_skele");
    ASSERT_EQ(0, c.status);
    Picture p;
    fill(p, 64, 96, VYN_IMAGE_BGR, 0);
    noise(p, 11);
    p.make();
    // class 1 runs model 1 (its peaks swapped), class 2 model 0; the second
    // hand leaves the image on the right: clamped to (70, 10, 96, 40),
    // centre 83, crop 30 wide clamped to x 95, made symmetric: 71..95; the
    // third crops 6.5 .. 26.5, exact halves that go away from zero: columns
    // [7, 27), offset 7
    const DetectRect hands[] = {hand(10, 10, 50, 40, 2), hand(70, 10, 100, 40, 1),
                                hand(11, 0, 22, 20, 2)};
    sdk_test::InputTap tap;
    const void* out = nullptr;
    ASSERT_EQ(0, VYN_HANDGesture_predict_keypoint(c.ctx, p.image, hands, 3, &out));
    ASSERT_EQ(3u, tap.runs());  // one run per hand
    const auto* records = static_cast<const HandKeypointRecord*>(out);
    struct Expect {
        bool swapped;
        float sx, sy, ox, oy;
    };
    const Expect expect[] = {{false, 32.f / 40.f, 32.f / 40.f, 10.f, 5.f},
                             {true, 32.f / 24.f, 32.f / 30.f, 71.f, 10.f},
                             {false, 32.f / 20.f, 32.f / 20.f, 7.f, 0.f}};
    const cv::Rect crops[] = {{10, 5, 40, 40}, {71, 10, 24, 30}, {7, 0, 20, 20}};
    for (int h = 0; h < 3; ++h) {
        ASSERT_EQ(21u, records[h].count);
        std::array<LandmarkPoint, 21> points;
        for (size_t j = 0; j < 21; ++j) {
            const Cell cell = keypoint_peak(j, expect[h].swapped);
            EXPECT_FLOAT_EQ(float(4 * cell.col + 2) / expect[h].sx + expect[h].ox,
                            records[h].points[j].x)
                    << h << " " << j;
            EXPECT_FLOAT_EQ(float(4 * cell.row + 2) / expect[h].sy + expect[h].oy,
                            records[h].points[j].y);
            points[j] = records[h].points[j];
        }
        EXPECT_EQ(sdk::hand_gesture(points), records[h].gesture);
        const sdk_test::InputTap::Run run = tap.run(size_t(h));
        const engine::HostTensor* data = run.input("data");
        ASSERT_EQ("{1,3,32,32}", data->shape().to_string());
        EXPECT_LE(crop_difference(*data, 0, p, crops[h], kKeypointSide), 1) << h;
    }
    const sdk::hand_detail::SymmetricCrop edge =
            sdk::hand_detail::symmetric_crop(hands[1], 96, 64, 1.0);
    EXPECT_DOUBLE_EQ(71.0, edge.x1);
    EXPECT_DOUBLE_EQ(95.0, edge.x2);
    EXPECT_DOUBLE_EQ(10.0, edge.y1);
    EXPECT_DOUBLE_EQ(40.0, edge.y2);
    const char* text = nullptr;
    ASSERT_EQ(0, VYN_describe(c.ctx, &text));
    EXPECT_STREQ("keypoint: hand skele", text);
}

// The integer nearest to an exact half is the one away from zero.
TEST(HandSkeleTest, HalvesRoundAwayFromZero) {
    using sdk::hand_detail::nearest_int;
    struct Half {
        double v;
        int64_t want;
    };
    for (const Half& h : {Half{6.5, 7}, Half{26.5, 27}, Half{0.5, 1}, Half{-2.5, -3},
                          Half{std::nextafter(6.5, 0.0), 6}, Half{2.5, 3}})
        EXPECT_EQ(h.want, nearest_int(h.v)) << h.v;
}

TEST(HandSkeleTest, BadClassesAndPacks) {
    Context c;
    make(c, Kind::kKeypointGesture, "hand_skele");
    Picture p;
    fill(p, 64, 96, VYN_IMAGE_BGR, 0);
    p.make();
    DetectRect bad[] = {hand(10, 10, 50, 40, 0), hand(10, 10, 50, 40, 0)};
    bad[1].angle = 1.0f;  // its bits are not the integer 1
    const char* texts[] = {"SDK[ERR] Error[10]  unexpected class of hands: 0",
                           "SDK[ERR] Error[10]  unexpected class of hands: 1065353216"};
    for (int i = 0; i < 2; ++i) {
        const void* out = nullptr;
        const auto lines = sdk_test::sdk_texts_of(
                [&] { EXPECT_EQ(10, VYN_HAND_predict_keypoint(c.ctx, p.image, &bad[i], 1, &out)); });
        EXPECT_EQ(std::vector<std::string>{texts[i]}, lines);
        EXPECT_EQ(nullptr, out);
    }
    Context one;
    const auto lines = sdk_test::sdk_texts_of([&] { make(one, Kind::kKeypointGesture, "hand_skele_one"); });
    EXPECT_EQ(4, one.status);
    EXPECT_EQ(std::vector<std::string>{
                      "SDK[ERR] Error[4] HandKeypointGestureContext unexpected number of models: 1"},
              lines);
}

TEST(HandBatchTest, BadInputs) {
    Context gesture, keypoint, skele, detector;
    make(gesture, Kind::kGesture, "hand_gesture");
    make(keypoint, Kind::kKeypoint, "hand_kp21");
    make(skele, Kind::kKeypointGesture, "hand_skele");
    make(detector, Kind::kDetector, "hand_grid");
    Picture p;
    fill(p, 64, 96, VYN_IMAGE_BGR, 0);
    p.make();
    const DetectRect good = hand(0, 0, 10, 10, 1);
    std::vector<DetectRect> many(VYN_MAX_CLIENT_COUNT + 1, good);
    struct Case {
        void* ctx;
        const Image* image;
        const DetectRect* hands;
        uint64_t count;
        bool result;
        int status;
    };
    const void* out = nullptr;
    for (void* ctx : {gesture.ctx, keypoint.ctx, skele.ctx}) {
        const DetectRect empty = hand(5, 5, 5, 20, 1), inverted = hand(5, 20, 30, 10, 1),
                         outside = hand(-300, -300, -200, -200, 1);
        const Case cases[] = {
                {nullptr, p.image, &good, 1, true, 3}, {ctx, nullptr, &good, 1, true, 3},
                {ctx, p.image, nullptr, 0, true, 3},   {ctx, p.image, &good, 1, false, 3},
                {ctx, p.image, many.data(), many.size(), true, 10},
                {ctx, p.image, &empty, 1, true, 10},   {ctx, p.image, &inverted, 1, true, 10},
                {ctx, p.image, &outside, 1, true, 10}, {detector.ctx, p.image, &good, 1, true, 2},
                {p.image, p.image, &good, 1, true, 2},
        };
        for (const Case& k : cases) {
            out = &good;
            EXPECT_EQ(k.status, VYN_HAND_gesture_predict(k.ctx, k.image, k.hands, k.count,
                                                         k.result ? &out : nullptr));
            EXPECT_EQ(&good, out);
        }
    }
    // the gesture and key-point drivers refuse a hand over the edge, the
    // skele driver clamps it
    const DetectRect edge = hand(80, 50, 120, 70, 1);
    EXPECT_EQ(10, VYN_HAND_gesture_predict(gesture.ctx, p.image, &edge, 1, &out));
    EXPECT_EQ(10, VYN_HAND_gesture_predict(keypoint.ctx, p.image, &edge, 1, &out));
    EXPECT_EQ(0, VYN_HAND_gesture_predict(skele.ctx, p.image, &edge, 1, &out));
    // makers
    void* made = nullptr;
    EXPECT_EQ(3, VYN_HAND_make_gesture_context_from_memory(nullptr, nullptr, &made));
    EXPECT_EQ(3, VYN_HAND_make_keypoint_context_from_file(nullptr, nullptr, &made));
    EXPECT_EQ(3, VYN_HAND_make_keypoint_gesture_context_from_file("x", nullptr, nullptr));
    Context kind;
    make(kind, Kind::kGesture, "hand_gesture_kind");
    EXPECT_EQ(4, kind.status);
    Context bad_map;
    make(bad_map, Kind::kKeypoint, "hand_kp_bad_map");
    EXPECT_EQ(1, bad_map.status);
    ASSERT_EQ(0, VYN_HAND_make_keypoint_context_from_file(file_pack("hand_kp21").c_str(), nullptr,
                                                          &made));
    int spaces = 0;
    EXPECT_EQ(0, VYN_get_color_spaces(made, &spaces));
    EXPECT_EQ(1, spaces);
    VYN_release(made);
    // a warm-up batch beyond the bound, with option 4
    sdk_test::ScopedGlobalOption warm(4, 1);
    HandBatchOption option{};
    option.device.dev_id = -1;
    option.device.stream_id = -1;
    option.warmup_batch = 2;
    Context warmed;
    make(warmed, Kind::kGesture, "hand_gesture", &option);
    EXPECT_EQ(0, warmed.status);
    option.warmup_batch = VYN_MAX_CLIENT_COUNT + 1;
    Context wild;
    make(wild, Kind::kKeypoint, "hand_kp21", &option);
    EXPECT_EQ(10, wild.status);
}

}  // namespace
