// Skeletons through constant heat maps (1, K, 16, 12) of a 64 x 48 input:
// the refined peaks mapped back, the tracking bonus, depth normalisation,
// the crop canvas and the network copies.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sdk/family.h"
#include "sdk/model/stream.h"
#include "sdk/human/skeleton.h"
#include "support/analysis_kit.h"
#include "support/human_test_util.h"
#include "support/model_kit.h"
#include "support/sdk_test_support.h"

namespace {

using namespace human_test;

using SkeletonMaker = int (*)(const void*, const SkeletonDeviceOption*, void**);

// A context made from a memory pack with an option, released at the end.
struct SkeletonCtx {
    std::vector<uint8_t> blob;
    void* ctx = nullptr;
    int status = -1;
    SkeletonCtx(const char* pack, SkeletonMaker maker, const SkeletonDeviceOption* option = nullptr)
            : blob(memory_pack(pack)) {
        status = maker(blob.data(), option, &ctx);
    }
    ~SkeletonCtx() { VYN_release(ctx); }
};

SkeletonCtx detect_ctx(const char* pack = "hum_skeleton_only",
                       const SkeletonDeviceOption* option = nullptr) {
    return SkeletonCtx(pack, VYN_HUM_make_skeleton_detect_context_from_memory, option);
}

const SkeletonRecord* run(void* ctx, const OwnedImage& img, std::vector<HumanBox> boxes,
                          int32_t orientation = 0, int* status = nullptr) {
    HumanBoxList list{boxes.data(), boxes.size()};
    const ResultList* r = nullptr;
    int s = VYN_HUM_skeleton_detect(ctx, img.image, &list, &orientation, &r);
    if (status) *status = s;
    if (s != 0) return nullptr;
    EXPECT_EQ(boxes.size(), r->count);
    return static_cast<const SkeletonRecord*>(r->items);
}

// The cell refined a quarter cell toward the second, in input pixels.
SkeletonPoint refined(double bx, double by, double sx, double sy) {
    double ex = bx - sx, ey = by - sy, len = std::sqrt(ex * ex + ey * ey);
    if (len > 0.0001) bx -= 0.25 * ex / len, by -= 0.25 * ey / len;
    return {float(4 * bx + 2), float(4 * by + 2)};
}

// Box (10, 10, 58, 74) has the input's aspect: the crop is the box, the
// canvas holds it at offset 0, a point maps back by +10.
const HumanBox kBox{0, 10, 10, 58, 74};

TEST(SkeletonTest, PointsEqualTheModel) {
    SkeletonCtx c = detect_ctx();
    ASSERT_EQ(0, c.status);
    OwnedImage img = bgr_image(100, 100);
    const SkeletonRecord* rec = run(c.ctx, img, {kBox});
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(0.f, rec->score);
    EXPECT_EQ(58, rec->right);
    const SkeletonKeypoints& k = rec->keypoints;
    EXPECT_EQ(91u, k.count);
    struct Want {
        SkeletonPoint input;
        float score;
    };
    const Want want[3] = {{refined(5, 7, 6, 7), 0.9f},
                          {refined(0, 0, 0, 0), 0.f},  // all <= 0: cell (0, 0)
                          {refined(2, 7, 9, 6), 0.8f}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(uint32_t(i), k.tags[i]);
        EXPECT_EQ(want[i].score, k.scores[i]) << i;
        EXPECT_FLOAT_EQ(want[i].input.x, k.points3d[i].x) << i;
        EXPECT_FLOAT_EQ(want[i].input.y, k.points3d[i].y) << i;
        EXPECT_EQ(0.f, k.points3d[i].z);
        EXPECT_NEAR(want[i].input.x + 10, k.points[i].x, 1e-4) << i;
        EXPECT_NEAR(want[i].input.y + 10, k.points[i].y, 1e-4) << i;
    }
    for (int i = 3; i < 91; ++i) {
        ASSERT_EQ(0u, k.tags[i]);
        ASSERT_EQ(0.f, k.points[i].x);
        ASSERT_EQ(0.f, k.scores[i]);
    }
    EXPECT_EQ(0u, rec->reserved);
}

// Map 2 holds 0.7 at cell (9, 6) before 0.8 at (2, 7): a matched person's
// bonus goes to the first cell above half the best so far, which then
// stays best.
TEST(SkeletonTest, TrackingBonusFromOverlapOfTheSmallerBox) {
    OwnedImage img = bgr_image(100, 100);
    const HumanBox at_04{0, 48, 70, 68, 75};  // 10 x 4 of its 20 x 5 inside kBox
    const HumanBox at_039{0, 45, 71, 65, 76};  // 13 x 3 of 20 x 5
    for (auto [box, score] : {std::pair<HumanBox, float>{at_04, 0.7f}, {at_039, 0.8f}}) {
        SkeletonCtx c = detect_ctx();
        const SkeletonRecord* first = run(c.ctx, img, {kBox});
        ASSERT_NE(nullptr, first);
        EXPECT_EQ(0.8f, first->keypoints.scores[2]);
        const SkeletonRecord* second = run(c.ctx, img, {box});
        ASSERT_NE(nullptr, second);
        EXPECT_EQ(score, second->keypoints.scores[2]) << box.left;
    }
}

// A frame without people keeps the people of the frame before it.
TEST(SkeletonTest, EmptyFrameKeepsTheTrackingState) {
    SkeletonCtx c = detect_ctx();
    OwnedImage img = bgr_image(100, 100);
    ASSERT_NE(nullptr, run(c.ctx, img, {kBox}));
    sdk::SkeletonDriver& driver =
            sdk::context_as<sdk::HumanSkeletonDetectContext>(c.ctx)->skeleton();
    const sdk::Image& image = *sdk::image_of(img.image);
    EXPECT_TRUE(driver.run(image, {}).empty());
    std::vector<SkeletonKeypoints> next = driver.run(image, {{0, 0, 48, 70, 68, 75, 0}});
    ASSERT_EQ(1u, next.size());
    EXPECT_EQ(0.7f, next[0].scores[2]);  // matched with kBox's person
}

TEST(SkeletonTest, DepthNormalisesSixteenPoints) {
    SkeletonCtx c = detect_ctx("hum_skeleton_depth_only");
    ASSERT_EQ(0, c.status);
    OwnedImage img = bgr_image(100, 100);
    const SkeletonRecord* rec = run(c.ctx, img, {kBox});
    ASSERT_NE(nullptr, rec);
    const SkeletonKeypoints& k = rec->keypoints;
    const uint32_t tags[16] = {13, 12, 11, 8, 9, 10, 88, 89, 1, 0, 5, 6, 7, 4, 3, 2};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(tags[i], k.tags[i]);
    EXPECT_EQ(16u, k.tags[16]);
    EXPECT_EQ(1.6f, k.points3d[16].z);  // past 15: the raw depth
    const SkeletonPoint3d& p6 = k.points3d[6];
    EXPECT_EQ(0.f, p6.x);
    EXPECT_EQ(0.f, p6.y);
    EXPECT_EQ(0.f, p6.z);
    EXPECT_FLOAT_EQ(k.points3d[8].x / 2, k.points3d[7].x);
    EXPECT_FLOAT_EQ(k.points3d[8].z / 2, k.points3d[7].z);
    // the bones now sum to 4.296992; z kept its ratios (depth 0.1 k)
    const int bones[14][2] = {{0, 1}, {1, 2}, {2, 6}, {6, 3}, {3, 4}, {4, 5}, {10, 11},
                              {11, 12}, {12, 8}, {8, 13}, {13, 14}, {14, 15}, {6, 8}, {8, 9}};
    double sum = 0;
    for (const auto& b : bones)
        sum += std::hypot(k.points3d[b[0]].x - k.points3d[b[1]].x,
                          k.points3d[b[0]].y - k.points3d[b[1]].y);
    EXPECT_NEAR(4.296992, sum, 1e-4);
    const double s = k.points3d[0].z / -0.6;
    for (int i = 0; i < 16; ++i)
        if (i != 7) {
            EXPECT_NEAR((0.1 * i - 0.6) * s, k.points3d[i].z, 1e-5) << i;
        }
    // bit for bit: the model's refined cells (map k >= 3 holds one cell, at
    // (k % 12, 5 k % 16), refined toward cell (0, 0)), the bone sum L in
    // single precision, (v - v6) / L x 4296.992 / 1000
    SkeletonPoint3d raw[16];
    for (int m = 0; m < 16; ++m) {
        const SkeletonPoint p = m == 0   ? refined(5, 7, 6, 7)
                                : m == 1 ? refined(0, 0, 0, 0)
                                : m == 2 ? refined(2, 7, 9, 6)
                                         : refined(m % 12, (m * 5) % 16, 0, 0);
        raw[m] = {p.x, p.y, 0.1f * float(m)};
    }
    float L = 0;
    for (const auto& b : bones) {
        const float dx = raw[b[0]].x - raw[b[1]].x, dy = raw[b[0]].y - raw[b[1]].y;
        L += std::sqrt(dx * dx + dy * dy);
    }
    auto norm = [&](float v, float c6) { return (v - c6) / L * 4296.992f / 1000; };
    for (int i = 0; i < 16; ++i) {
        if (i == 7) continue;
        EXPECT_EQ(norm(raw[i].x, raw[6].x), k.points3d[i].x) << i;
        EXPECT_EQ(norm(raw[i].y, raw[6].y), k.points3d[i].y) << i;
        EXPECT_EQ(norm(raw[i].z, raw[6].z), k.points3d[i].z) << i;
    }
    EXPECT_EQ(norm(raw[8].x, raw[6].x) / 2, k.points3d[7].x);
}

TEST(SkeletonTest, ChannelsBeyond91AndExtraChannels) {
    OwnedImage img = bgr_image(100, 100);
    {
        SkeletonCtx c = detect_ctx("hum_skeleton_wide_only");
        ASSERT_EQ(0, c.status);
        const SkeletonRecord* rec = run(c.ctx, img, {kBox});
        ASSERT_NE(nullptr, rec);
        EXPECT_EQ(90u, rec->keypoints.tags[90]);
        EXPECT_EQ(91u, rec->keypoints.count);
    }
    SkeletonCtx c = detect_ctx("hum_skeleton_extra_only");
    const SkeletonRecord* rec = run(c.ctx, img, {kBox});
    ASSERT_NE(nullptr, rec);  // three channels, the last two not keypoints
    EXPECT_EQ(0.9f, rec->keypoints.scores[0]);
    EXPECT_EQ(0.f, rec->keypoints.points[1].x);
    EXPECT_EQ(1, detect_ctx("hum_skeleton_gray_only").status);
}

TEST(SkeletonTest, CropPastTheEdgeKeepsTheMeanColour) {
    SkeletonCtx c = detect_ctx();
    OwnedImage img = bgr_image(100, 100);
    // 20 of the box's 48 columns lie left of the image
    const SkeletonRecord* rec = run(c.ctx, img, {{0, -20, 10, 28, 74}});
    ASSERT_NE(nullptr, rec);
    auto* ctx = sdk::context_as<sdk::HumanSkeletonDetectContext>(c.ctx);
    const engine::HostTensor& data = *ctx->skeleton().copy(0).network().tensor_map.at("data");
    const float* p = data.ptr<float>();
    for (int y = 0; y < 64; y += 9) {
        for (int x = 0; x < 20; ++x) {
            ASSERT_EQ(103.f, p[(y * 48 + x) * 3]) << x << " " << y;
            ASSERT_EQ(123.f, p[(y * 48 + x) * 3 + 2]);
        }
        // the image from column 20 on: its column 0 at canvas column 20
        const uint8_t* px = &img.bytes[(size_t(10 + y) * 100) * 3];
        EXPECT_NEAR(float(px[0]), p[(y * 48 + 20) * 3], 1.f) << y;
    }
    // the bottom and right edges: a crop rounded past them reads the image only
    EXPECT_NE(nullptr, run(c.ctx, img, {{0, 53, 37, 101, 101}}));
    EXPECT_NE(nullptr, run(c.ctx, img, {{0, 5, 5, 99, 99}}, 3));
}

// Boxes of negative width or height are accepted: their crop offsets may
// be negative or far off, yet the peak search stays on the heat maps and
// the crop arithmetic stays in range.
TEST(SkeletonTest, ReversedBoxesScanOnlyTheHeatMaps) {
    SkeletonCtx c = detect_ctx();
    OwnedImage img = bgr_image(100, 100);
    const HumanBox boxes[] = {
            {0, -20, 80, -50, 20},  // left of the image: column offset -12
            {0, 10, INT32_MIN, 8, 1073741824},  // a cut of about 2^65 rows
            {0, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN},
    };
    for (const HumanBox& box : boxes) {
        for (int32_t o = 0; o < 4; ++o) {
            int status = -1;
            const SkeletonRecord* rec = run(c.ctx, img, {box}, o, &status);
            ASSERT_EQ(0, status) << box.left << " " << o;
            for (int k = 0; k < 3; ++k) {
                // refined cells of a 16 x 12 map, in input pixels
                EXPECT_LE(1.f, rec->keypoints.points3d[k].x) << k;
                EXPECT_GE(4.f * 11 + 3, rec->keypoints.points3d[k].x) << k;
                EXPECT_LE(1.f, rec->keypoints.points3d[k].y) << k;
                EXPECT_GE(4.f * 15 + 3, rec->keypoints.points3d[k].y) << k;
            }
        }
    }
}

TEST(SkeletonTest, CopiesGiveTheSameRecordsOnTheirOwnNodes) {
    OwnedImage img = bgr_image(120, 120);
    std::vector<HumanBox> boxes = {kBox, {0, 30, 20, 90, 100}, {0, 0, 0, 40, 60}, {0, 50, 5, 70, 30}};
    SkeletonDeviceOption one{{VYN_DEVICE_CPU, 7, 3, 0, nullptr}, 0};
    SkeletonDeviceOption three{{VYN_DEVICE_CPU, 7, 3, 0, nullptr}, 3};
    SkeletonCtx a = detect_ctx("hum_skeleton_only", &one), b = detect_ctx("hum_skeleton_only", &three);
    ASSERT_EQ(0, a.status);
    ASSERT_EQ(0, b.status);
    for (int round = 0; round < 2; ++round) {
        const SkeletonRecord* ra = run(a.ctx, img, boxes);
        std::vector<SkeletonRecord> first(ra, ra + boxes.size());
        const SkeletonRecord* rb = run(b.ctx, img, boxes);
        ASSERT_NE(nullptr, rb);
        for (size_t i = 0; i < boxes.size(); ++i)
            EXPECT_EQ(0, std::memcmp(&first[i], &rb[i], sizeof(SkeletonRecord))) << i;
    }
    auto& driver = sdk::context_as<sdk::HumanSkeletonDetectContext>(b.ctx)->skeleton();
    ASSERT_EQ(3u, driver.copies());
    for (size_t j = 0; j < 3; ++j) {
        engine::CompNode node = driver.copy(j).output().comp_node();
        EXPECT_EQ(int(j), node.locator_logical().device) << j;
        for (size_t i = 0; i < j; ++i) EXPECT_NE(driver.copy(i).output().comp_node(), node);
    }
    EXPECT_EQ(7, sdk::context_as<sdk::HumanSkeletonDetectContext>(a.ctx)
                         ->skeleton()
                         .copy(0)
                         .output()
                         .comp_node()
                         .locator_logical()
                         .device);
    SkeletonDeviceOption many{{VYN_DEVICE_CPU, 0, 0, 0, nullptr}, VYN_MAX_CLIENT_COUNT};
    EXPECT_EQ(10, detect_ctx("hum_skeleton_only", &many).status);
}

TEST(SkeletonTest, RectsAndArguments) {
    SkeletonCtx c = detect_ctx();
    OwnedImage img = bgr_image(100, 100);
    int status = 0;
    std::vector<std::string> lines = sdk_test::sdk_texts_of([&] {
        run(c.ctx, img, {kBox, {0, 20, 10, 20, 50}}, 0, &status);
    });
    EXPECT_EQ(10, status);
    EXPECT_NE(std::string::npos, joined(lines).find("Error[10] Invalid rect"));
    run(c.ctx, img, {{0, 10, 10, 50, 10}}, 0, &status);
    EXPECT_EQ(10, status);
    run(c.ctx, img, {{0, 58, 10, 10, 74}}, 0, &status);  // a negative width
    EXPECT_EQ(0, status);
    run(c.ctx, img, {kBox}, 4, &status);
    EXPECT_EQ(10, status);
    run(c.ctx, img, {}, 0, &status);
    EXPECT_EQ(10, status);
    HumanBoxList list{&kBox, 1};
    const ResultList* r = nullptr;
    EXPECT_EQ(0, VYN_HUM_skeleton_detect(c.ctx, img.image, &list, nullptr, &r));
    EXPECT_EQ(3, VYN_HUM_skeleton_detect(nullptr, img.image, &list, nullptr, &r));
    lines = sdk_test::sdk_texts_of([&] {
        EXPECT_EQ(3, VYN_HUM_skeleton_detect(c.ctx, nullptr, nullptr, nullptr, &r));
        EXPECT_EQ(3, VYN_HUM_skeleton_detect(c.ctx, nullptr, &list, nullptr, &r));
        EXPECT_EQ(3, VYN_HUM_skeleton_detect(c.ctx, img.image, &list, nullptr, nullptr));
    });
    ASSERT_EQ(3u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("null pointer: rect"));
    EXPECT_NE(std::string::npos, lines[1].find("null pointer: image"));
    EXPECT_NE(std::string::npos, lines[2].find("null pointer: result"));
    lines = sdk_test::sdk_texts_of([] {
        EXPECT_EQ(4, detect_ctx("hum_skeleton").status);
        EXPECT_EQ(4, SkeletonCtx("hum_skeleton_three", VYN_HUM_make_skeleton_context_from_memory)
                             .status);
    });
    EXPECT_NE(std::string::npos,
              joined(lines).find("Error[4] HumanSegContext unexpected number of models: 2"));
}

TEST(SkeletonTest, DetectedPeopleEnlargedByAFifth) {
    SkeletonCtx c("hum_skeleton", VYN_HUM_make_skeleton_context_from_memory);
    ASSERT_EQ(0, c.status);
    OwnedImage img = bgr_image(720, 1280);
    const ResultList* r = nullptr;
    SkeletonDetectOptions options{0.5f, 3};
    ASSERT_EQ(0, VYN_HUM_skeleton(c.ctx, img.image, &options, &r));
    ASSERT_EQ(2u, r->count);
    const auto* rec = static_cast<const SkeletonRecord*>(r->items);
    // (200, 100, 600, 400) and (800, 600, 1278, 718) a fifth larger each side
    EXPECT_EQ(0.9f, rec[0].score);
    EXPECT_EQ((std::vector<int>{120, 40, 680, 460}),
              (std::vector<int>{rec[0].left, rec[0].top, rec[0].right, rec[0].bottom}));
    EXPECT_EQ((std::vector<int>{704, 576, 1373, 741}),
              (std::vector<int>{rec[1].left, rec[1].top, rec[1].right, rec[1].bottom}));
    EXPECT_EQ(0.8f, rec[1].score);
    EXPECT_EQ(91u, rec[1].keypoints.count);
    EXPECT_EQ(3, VYN_HUM_skeleton(c.ctx, nullptr, nullptr, &r));
    EXPECT_EQ(0, VYN_HUM_skeleton(c.ctx, img.image, nullptr, &r));
    int spaces = 0;
    EXPECT_EQ(0, VYN_get_color_spaces(c.ctx, &spaces));
    EXPECT_EQ(2, spaces);
}

// A skeleton network whose one heat map is the canvas's 4 x 4 cells: B / 8
// of the cell mean, exact for cells of one colour, so the picture places
// the peaks.
struct CellDriver {
    std::vector<uint8_t> bytes;
    std::unique_ptr<sdk::MemoryInputStream> stream;
    sdk::LoadContext context;
    std::unique_ptr<sdk::SkeletonDriver> driver;

    CellDriver(int32_t height, int32_t width) {
        sdk_test::AnalysisGraph g;
        auto* x = g.typed_input("data", {1, size_t(height), size_t(width), 3},
                                dnn::dtype::Float32());
        auto* planes = g.dimshuffle(x, {0, 3, 1, 2});
        auto* mix = g.conv(planes, g.weight({0.125f, 0.f, 0.f}, {1, 3, 1, 1}), 0, 1);
        auto* cells = g.pool(mix, dnn::param::Pooling::Mode::AVERAGE, 4, 4);
        const std::vector<uint8_t> graph = g.dump({{"output", cells}});
        sdk_test::append_text(bytes, "skeleton/human");
        sdk_test::append_text(bytes, "cells");
        // the last: the network's word
        for (int32_t v : {0, 0, height, width, 0}) sdk_test::append_word(bytes, v);
        bytes.insert(bytes.end(), graph.begin(), graph.end());
        stream = std::make_unique<sdk::MemoryInputStream>(bytes.data(), bytes.size());
        driver = std::make_unique<sdk::SkeletonDriver>(*stream, context, sdk_test::cpu_device(), 0);
    }
};

// A BGR picture, zero but for 4 x 4 cells of heat value v (B = 8 v, a
// whole number) at cell positions from origin.
struct CellPicture {
    cv::Mat bgr;
    std::unique_ptr<sdk::Image> image;
    CellPicture(int rows, int cols, const std::vector<std::pair<cv::Point, float>>& cells,
                cv::Point origin = {0, 0})
            : bgr(cv::Mat::zeros(rows, cols, CV_8UC3)) {
        for (const auto& c : cells)
            bgr(cv::Rect(origin.x + 4 * c.first.x, origin.y + 4 * c.first.y, 4, 4))
                    .setTo(cv::Scalar(c.second * 8.f, 0, 0));
        image = sdk_test::image_over(bgr.data, uint64_t(rows), uint64_t(cols), true);
    }
};

DetectRect person(int32_t l, int32_t t, int32_t r, int32_t b, int32_t orientation = 0) {
    return {0.f, orientation, l, t, r, b, 0.f};
}

// The bonus 20 tanh(4 - 0.05 d) for a person matched with the last call,
// given to cells above half the best so far. The last peak was cell (2, 1)
// of a 84 x 12 map; (82, 1) at d = 80 exactly has bonus 0. Each row's
// winner and runner-up come from tools/gen_skeleton_bonus_table.py, which
// also lists, per row, the last-digit steps of 20, 0.05, 4 and 0.5 (each
// way) and >= for > that move them: every step moves some row's winner.
TEST(SkeletonTest, TrackingBonusAndItsConstants) {
    struct Row {
        const char* what;
        std::vector<std::pair<cv::Point, float>> cells;
        float score;
        cv::Point winner, runner_up;
    };
    const Row rows[] = {
        {"a far cell wins by its bonus, the last as runner-up",
         {{{82, 1}, 30.f}, {{2, 2}, 15.f}, {{61, 2}, 15.125f}, {{65, 11}, 16.5f}},
         15.125f, {61, 2}, {82, 1}},
        // winner: 20 down, 0.05 up, 0.05 down, 4 up, 4 down, 0.5 up, 0.5 down, >= for >; runner-up only: 20 up
        {"a far cell loses by less than a twentieth of its bonus",
         {{{82, 1}, 30.f}, {{71, 2}, 19.5f}},
         30.f, {82, 1}, {71, 2}},
        // winner: 20 up; runner-up only: -
        {"a cell just over half gets a bonus too small to win",
         {{{82, 1}, 30.f}, {{56, 2}, 8.375f}},
         30.f, {82, 1}, {56, 2}},
        // winner: 0.05 up; runner-up only: >= for >
        {"a near cell wins: the cell at d = 80 has no bonus",
         {{{82, 1}, 30.f}, {{0, 2}, 18.125f}},
         18.125f, {0, 2}, {82, 1}},
        // winner: 0.05 down, 4 up; runner-up only: -
        {"a near cell wins by less than 20 tanh 1",
         {{{82, 1}, 30.f}, {{0, 2}, 23.375f}},
         23.375f, {0, 2}, {82, 1}},
        // winner: 4 up; runner-up only: -
        {"a near cell at a quarter gets no bonus",
         {{{82, 1}, 30.f}, {{0, 2}, 7.5f}},
         30.f, {82, 1}, {0, 2}},
        // winner: 4 down; runner-up only: >= for >
        {"a near cell one code above half gets the bonus",
         {{{82, 1}, 30.f}, {{0, 2}, 15.125f}},
         15.125f, {0, 2}, {82, 1}},
        // winner: 0.05 down, 4 up, 0.5 up; runner-up only: -
        {"a near cell at exactly half gets none",
         {{{82, 1}, 30.f}, {{0, 2}, 15.f}},
         30.f, {82, 1}, {0, 2}},
        // winner: 0.05 up, 4 down, 0.5 down, >= for >; runner-up only: -
        {"a near cell above 0.4 of the best but below half gets none",
         {{{82, 1}, 30.f}, {{0, 2}, 12.125f}},
         30.f, {82, 1}, {0, 2}},
        // winner: 0.05 up, 4 down, 0.5 down; runner-up only: >= for >
    };
    const DetectRect whole = person(0, 0, 336, 48);
    const CellPicture last(48, 336, {{{2, 1}, 20.f}});
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        CellDriver net(48, 336);
        ASSERT_EQ(1u, net.driver->run(*last.image, {whole}).size());
        const CellPicture now(48, 336, r.cells);
        const std::vector<SkeletonKeypoints> k = net.driver->run(*now.image, {whole});
        ASSERT_EQ(1u, k.size());
        EXPECT_EQ(r.score, k[0].scores[0]);
        // the winner refined a quarter cell toward the runner-up
        const double ex = r.winner.x - r.runner_up.x, ey = r.winner.y - r.runner_up.y;
        const double len = std::sqrt(ex * ex + ey * ey);
        EXPECT_EQ(float(4 * (r.winner.x - 0.25 * ex / len) + 2), k[0].points3d[0].x);
        EXPECT_EQ(float(4 * (r.winner.y - 0.25 * ey / len) + 2), k[0].points3d[0].y);
    }
    // without a match (a fresh driver) the raw maximum wins
    CellDriver fresh(48, 336);
    const CellPicture now(48, 336, rows[0].cells);
    EXPECT_EQ(30.f, fresh.driver->run(*now.image, {whole})[0].scores[0]);
}

// A bright cell of the picture comes back at its own place for every
// orientation: the canvas holds the crop turned as the box transform reads
// it. The box is the input's 64 x 64 at even corners, so no cell moves in
// the resize.
TEST(SkeletonTest, OrientationsTurnTheCropBothWays) {
    CellDriver net(64, 64);
    const cv::Point origin(10, 6);
    const CellPicture pic(100, 100, {{{7, 2}, 25.f}}, origin);  // image x 38..41, y 14..17
    for (int32_t o = 0; o < 4; ++o) {
        SCOPED_TRACE(o);
        const std::vector<SkeletonKeypoints> k =
                net.driver->run(*pic.image, {person(10, 6, 74, 70, o)});
        ASSERT_EQ(1u, k.size());
        EXPECT_EQ(25.f, k[0].scores[0]);
        // a quarter cell from the cell's centre toward the map's corner cell
        EXPECT_NEAR(40.f, k[0].points[0].x, 1.5f);
        EXPECT_NEAR(16.f, k[0].points[0].y, 1.5f);
    }
}

// The crop is read from row and column rounded up to even: the box at
// (11, 7) reads the picture from (12, 8).
TEST(SkeletonTest, CropReadsFromEvenRowAndColumn) {
    CellDriver net(64, 64);
    cv::Mat bgr(100, 100, CV_8UC3);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x)
            bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(x), uint8_t(y), 7);
    std::unique_ptr<sdk::Image> image = sdk_test::image_over(bgr.data, 100, 100, true);
    for (const cv::Point corner : {cv::Point(11, 7), cv::Point(12, 8)}) {
        SCOPED_TRACE(corner.x);
        net.driver->run(*image, {person(corner.x, corner.y, corner.x + 64, corner.y + 64)});
        const engine::HostTensor& data = *net.driver->copy(0).network().tensor_map.at("data");
        const float* p = data.ptr<float>();
        std::string first;
        for (int y = 0; y < 64 && first.empty(); ++y)
            for (int x = 0; x < 64 && first.empty(); ++x)
                if (p[(y * 64 + x) * 3] != float(12 + x) || p[(y * 64 + x) * 3 + 1] != float(8 + y))
                    first = std::to_string(x) + ", " + std::to_string(y);
        EXPECT_EQ("", first);
    }
}

// A box of the input's aspect widens horizontally: 33 x 33 on a 64 x 64
// input keeps 64 rows and fills (43 - 11) x 64 / 33 = 62 columns, padded by
// one column of mean colour on each side. One row shorter, it widens
// vertically: 64 columns, 32 x 64 / 33 = 62 rows, padded above and below.
TEST(SkeletonTest, BoxOfTheInputsAspectWidensHorizontally) {
    CellDriver net(64, 64);
    cv::Mat bgr(100, 100, CV_8UC3);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x)
            bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(x), uint8_t(y), 7);  // B never 103
    std::unique_ptr<sdk::Image> image = sdk_test::image_over(bgr.data, 100, 100, true);
    const struct {
        const char* name;
        DetectRect box;
        std::vector<int> mean_rows, mean_cols;  // wholly of mean colour
    } rows[] = {{"equal aspect", person(11, 7, 44, 40), {}, {0, 63}},
                {"one row shorter", person(11, 7, 44, 39), {0, 63}, {}}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        net.driver->run(*image, {r.box});
        const engine::HostTensor& data = *net.driver->copy(0).network().tensor_map.at("data");
        const float* p = data.ptr<float>();
        auto mean = [&](int y, int x) {
            const float* q = p + (y * 64 + x) * 3;
            return q[0] == 103.f && q[1] == 116.f && q[2] == 123.f;
        };
        std::vector<int> mean_rows, mean_cols;
        for (int k = 0; k < 64; ++k) {
            bool row = true, col = true;
            for (int j = 0; j < 64; ++j) row = row && mean(k, j), col = col && mean(j, k);
            if (row) mean_rows.push_back(k);
            if (col) mean_cols.push_back(k);
        }
        EXPECT_EQ(r.mean_rows, mean_rows);
        EXPECT_EQ(r.mean_cols, mean_cols);
    }
}

}  // namespace
