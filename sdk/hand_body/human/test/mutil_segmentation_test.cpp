// Multi segmentation with constant box rows and segmenters whose score is
// 0.5 x the pixel mean - 63 (a mean of 127 gives exactly 0.5).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sdk/human/mutil_segmentation.h"
#include "support/human_test_util.h"
#include "support/sdk_test_support.h"

namespace {

using namespace human_test;

constexpr int kH = 96, kW = 128;

// A BGR image whose columns from split on have the second value.
struct FlatImage {
    std::vector<uint8_t> bytes;
    Image* image = nullptr;
    FlatImage(uint8_t value, int split = kW, uint8_t right = 0) : bytes(size_t(kH) * kW * 3) {
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                for (int c = 0; c < 3; ++c) bytes[(size_t(y) * kW + x) * 3 + c] = x < split ? value : right;
        ImageDesc desc{};
        desc.flags = VYN_IMAGE_BGR;
        desc.height = kH;
        desc.width = kW;
        desc.channels = 3;
        desc.bgr = bytes.data();
        EXPECT_EQ(0, VYN_make_image(&desc, &image));
    }
    ~FlatImage() { VYN_release(image); }
};

// The enlarged boxes: rows (4, 4, 24, 20) and (16, 8, 44, 40) of the 48 x 64
// input at scale 0.5, a quarter wider on each side, cut to the image.
struct Box {
    int left, top, right, bottom;
    bool has(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};
const Box kFirst{0, 0, 58, 48}, kSecond{18, 0, 102, 96};

size_t count(const uint8_t* p, uint8_t v) {
    size_t n = 0;
    for (int i = 0; i < kH * kW; ++i) n += p[i] == v;
    return n;
}

TEST(MutilSegmentationTest, LabelsOfTheEnlargedBoxes) {
    Ctx c("hum_mutil", VYN_HUM_make_mutil_segmentation_context_from_memory);
    ASSERT_EQ(0, c.status);
    FlatImage img(128);  // score 1 everywhere
    const MutilSegResult* r = nullptr;
    float setting = 0.9f;
    ASSERT_EQ(0, VYN_HUM_mutil_segment(c.ctx, img.image, &setting, &r));
    ASSERT_EQ(uint64_t(kH), r->height);
    ASSERT_EQ(uint64_t(kW), r->width);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            // where both boxes lie, the resized values of about 1 decide
            int got = r->instance_labels[y * kW + x];
            if (kFirst.has(x, y) && kSecond.has(x, y))
                ASSERT_TRUE(got == 1 || got == 2) << x << " " << y;
            else
                ASSERT_EQ(kFirst.has(x, y) ? 1 : kSecond.has(x, y) ? 2 : 0, got) << x << " " << y;
        }
    EXPECT_EQ(size_t(kH * kW), count(r->full_mask, 1));
    EXPECT_EQ(size_t(kH * kW), count(r->inverse_mask, 0));
}

TEST(MutilSegmentationTest, OnlyAStrictlyHigherValueTakesAPixel) {
    sdk::ImageBuffer<float> best(1, 5, 1, 5), plane(1, 5, 1, 5);
    sdk::ImageBuffer<uint8_t> labels(1, 5, 1, 5);
    const float first[5] = {0.5f, 0.75f, 0.75f, 0.9f, 0.f};
    const float second[5] = {0.6f, 0.75f, 0.8f, 0.5f, 0.5f};
    std::copy(first, first + 5, plane.pixels());
    sdk::label_above_best(plane, best, labels, 1);
    std::copy(second, second + 5, plane.pixels());
    sdk::label_above_best(plane, best, labels, 2);
    const uint8_t want[5] = {2, 1, 2, 1, 0};
    const float best_want[5] = {0.6f, 0.75f, 0.8f, 0.9f, 0.f};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(want[i], labels.pixels()[i]) << i;
        EXPECT_EQ(best_want[i], best.pixels()[i]) << i;
    }
}

TEST(MutilSegmentationTest, HigherValueTakesThePixel) {
    Ctx c("hum_mutil", VYN_HUM_make_mutil_segmentation_context_from_memory);
    FlatImage img(128, 80, 129);  // 1 left of column 80, 1.5 from it
    const MutilSegResult* r = nullptr;
    ASSERT_EQ(0, VYN_HUM_mutil_segment(c.ctx, img.image, nullptr, &r));
    // away from the edge of the two values, the second box wins on the right
    for (int y = 4; y < 44; ++y) {
        EXPECT_EQ(1, r->instance_labels[y * kW + 10]);
        EXPECT_EQ(2, r->instance_labels[y * kW + 90]);
    }
}

TEST(MutilSegmentationTest, ExactlyOneHalfSetsNothing) {
    Ctx c("hum_mutil", VYN_HUM_make_mutil_segmentation_context_from_memory);
    const MutilSegResult* r = nullptr;
    FlatImage half(127);
    ASSERT_EQ(0, VYN_HUM_mutil_segment(c.ctx, half.image, nullptr, &r));
    EXPECT_EQ(size_t(kH * kW), count(r->instance_labels, 0));
    EXPECT_EQ(size_t(kH * kW), count(r->full_mask, 0));
    EXPECT_EQ(size_t(kH * kW), count(r->inverse_mask, 0));
    FlatImage low(126);  // score 0
    ASSERT_EQ(0, VYN_HUM_mutil_segment(c.ctx, low.image, nullptr, &r));
    EXPECT_EQ(size_t(kH * kW), count(r->inverse_mask, 1));
    EXPECT_EQ(size_t(kH * kW), count(r->full_mask, 0));
}

TEST(MutilSegmentationTest, NoBoxStillFillsTheMasks) {
    Ctx c("hum_mutil_none", VYN_HUM_make_mutil_segmentation_context_from_memory);
    ASSERT_EQ(0, c.status);
    FlatImage img(128);
    const MutilSegResult* r = nullptr;
    ASSERT_EQ(0, VYN_HUM_mutil_segment(c.ctx, img.image, nullptr, &r));
    EXPECT_EQ(size_t(kH * kW), count(r->instance_labels, 0));
    EXPECT_EQ(size_t(kH * kW), count(r->full_mask, 1));
    // a failed call (an image too flat for a row of the input) leaves the
    // record and its planes as they were
    OwnedImage flat = bgr_image(1, 1000);
    const MutilSegResult* last = r;
    EXPECT_EQ(10, VYN_HUM_mutil_segment(c.ctx, flat.image, nullptr, &r));
    ASSERT_EQ(uint64_t(kH), last->height);
    EXPECT_EQ(size_t(kH * kW), count(last->instance_labels, 0));
    EXPECT_EQ(size_t(kH * kW), count(last->full_mask, 1));
}

TEST(MutilSegmentationTest, ArgumentsAndPacks) {
    Ctx c("hum_mutil", VYN_HUM_make_mutil_segmentation_context_from_memory);
    FlatImage img(128);
    const MutilSegResult* r = nullptr;
    EXPECT_EQ(3, VYN_HUM_mutil_segment(nullptr, img.image, nullptr, &r));
    EXPECT_EQ(3, VYN_HUM_mutil_segment(c.ctx, nullptr, nullptr, &r));
    EXPECT_EQ(3, VYN_HUM_mutil_segment(c.ctx, img.image, nullptr, nullptr));
    // no description or colour spaces: a context of another kind there
    const char* text = nullptr;
    int spaces = 0;
    EXPECT_EQ(2, VYN_describe(c.ctx, &text));
    EXPECT_EQ(2, VYN_get_color_spaces(c.ctx, &spaces));
    std::vector<std::string> lines = sdk_test::sdk_texts_of([] {
        Ctx three("hum_mutil_three", VYN_HUM_make_mutil_segmentation_context_from_memory);
        EXPECT_EQ(4, three.status);
    });
    EXPECT_NE(std::string::npos,
              joined(lines).find("Error[4] MutilSegContext unexpected number of models: 3"));
    void* ctx = nullptr;
    ASSERT_EQ(0, VYN_HUM_make_mutil_segmentation_context_from_file(
                         file_pack("hum_mutil").c_str(), nullptr, &ctx));
    VYN_release(ctx);
}

}  // namespace
