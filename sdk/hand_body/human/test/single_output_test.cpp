// Tarvo, Ctupper, inpainting and segmentation v2: what they feed their
// networks (through the driver input tap) and what they hand back.
#include <gtest/gtest.h>

#include <cstring>

#include "image_test_util.h"
#include "sdk/human/single_output.h"
#include "support/analysis_kit.h"
#include "support/human_test_util.h"
#include "support/sdk_test_support.h"
#include "tarvo_table.h"

namespace {

using namespace human_test;
using image_test::contains;

TEST(TarvoTest, DataIsTheNormalisedDepth) {
    Ctx c("hum_tarvo", VYN_HUM_make_tarvo_context_from_memory);
    ASSERT_EQ(0, c.status);
    for (const tarvo_table::Picture& p : tarvo_table::kPictures) {
        SCOPED_TRACE(std::to_string(p.rows) + "x" + std::to_string(p.cols));
        // A new tap for each picture, so that run 0 below is this picture's run.
        sdk_test::InputTap tap;
        OwnedImage img = depth_image(p.rows, p.cols,
                                     std::vector<uint16_t>(p.depth, p.depth + p.rows * p.cols));
        // The corners lie far outside the pictures, and one is negative, to show that the
        // rectangle reaches the network uncut.
        const int32_t rect[4] = {-3, 7, 100, 2000000000};
        // Both fields start with values that the call must overwrite.
        TarvoScore s{5.f, 9};
        ASSERT_EQ(0, VYN_HUM_detect(c.ctx, img.image, rect, &s));
        // The expected score is the rectangle's first number, which ties the output to the "bbox"
        // input of this run.
        EXPECT_EQ(-3.f, s.score);
        EXPECT_EQ(0, s.zero);
        ASSERT_EQ(1u, tap.runs());
        const sdk_test::InputTap::Run run = tap.run(0);
        const engine::HostTensor* data = run.input("data");
        const engine::HostTensor* box = run.input("bbox");
        // The depth goes in with the channel last, unlike the Ctupper input below, where the one
        // channel comes before rows and columns.
        EXPECT_EQ((std::vector<size_t>{1, p.rows, p.cols, 1}), dims(*data));
        EXPECT_EQ(std::vector<uint8_t>(p.bytes, p.bytes + p.rows * p.cols), values<uint8_t>(*data));
        EXPECT_EQ((std::vector<size_t>{1, 2, 2}), dims(*box));
        EXPECT_EQ((std::vector<int32_t>{-3, 7, 100, 2000000000}), values<int32_t>(*box));
    }
    // the bounds of the byte
    EXPECT_EQ(0, sdk::tarvo_byte(0, 4095, 1));
    // The call before has its first argument far below the second and gives the bottom of the
    // byte; this one is far above and must stop at 255, not wrap.
    EXPECT_EQ(255, sdk::tarvo_byte(4095, 0, 1));
    // A third argument of 0 must still give a defined result, here 0.
    EXPECT_EQ(0, sdk::tarvo_byte(7, 7, 0));
}

TEST(TarvoTest, ArgumentsAndImages) {
    sdk_test::InputTap tap;
    Ctx c("hum_tarvo", VYN_HUM_make_tarvo_context_from_memory);
    OwnedImage depth = depth_image(2, 2, {1, 2, 3, 4});
    const int32_t rect[4] = {};
    TarvoScore s{};
    std::vector<std::string> lines = sdk_test::sdk_texts_of(
            [&] { EXPECT_EQ(3, VYN_HUM_detect(c.ctx, depth.image, nullptr, &s)); });
    EXPECT_EQ((std::vector<std::string>{"SDK[ERR] null pointer: face_rect"}), lines);
    EXPECT_EQ(3, VYN_HUM_detect(c.ctx, depth.image, rect, nullptr));
    // Both null arguments were caught before the network ran.
    EXPECT_EQ(0u, tap.runs());
    OwnedImage bgr = bgr_image(2, 2);
    // The BGR picture is a valid image, so this is not the null pointer's 3: the call fails with 1
    // when it finds no depth in it.
    lines = sdk_test::sdk_texts_of(
            [&] { EXPECT_EQ(1, VYN_HUM_detect(c.ctx, bgr.image, rect, &s)); });
    EXPECT_TRUE(contains(joined(lines), "no depth data")) << joined(lines);
    // the fallback key: a pack of the default key is refused
    void* ctx = nullptr;
    std::vector<uint8_t> other = memory_pack("hum_tarvo_default");
    // Only failure is required here; the exact code is left open.
    EXPECT_NE(0, VYN_HUM_make_tarvo_context_from_memory(other.data(), nullptr, &ctx));
    EXPECT_EQ(nullptr, ctx);
    std::vector<uint8_t> two = memory_pack("hum_tarvo_two");
    lines = sdk_test::sdk_texts_of(
            [&] { EXPECT_EQ(4, VYN_HUM_make_tarvo_context_from_memory(two.data(), nullptr, &ctx)); });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("SDK[ERR] Error[4] HumanSegContext unexpected number of models: 2", lines.back());
    EXPECT_EQ(0, VYN_HUM_make_tarvo_context_from_file(file_pack("hum_tarvo").c_str(), nullptr,
                                                      &ctx));
    // This context came from a direct call and not through Ctx, so it is released by hand.
    VYN_release(ctx);
}

// Runs one context on two pictures of different sizes, to show that the input follows the picture
// and that both calls succeed without a new context.
TEST(CtupperTest, PredAndItsFirstAxes) {
    sdk_test::InputTap tap;
    Ctx c("hum_ctupper", VYN_HUM_make_human_Ctupper_context_from_memory);
    ASSERT_EQ(0, c.status);
    OwnedImage a = bgr_image(3, 5), b = bgr_image(6, 2);
    HumanCtupperResult r{};
    ASSERT_EQ(0, VYN_HUM_Ctupper(c.ctx, a.image, nullptr, &r));
    EXPECT_EQ(17u, r.dim1);
    EXPECT_EQ(1u, r.dim0);
    // The 34 values are twice dim1. Halves are exact in a float, so plain equality works.
    for (size_t i = 0; i < 34; ++i) ASSERT_EQ(float(i) / 2, r.pred[i]);
    // The third argument is not null this time, and the call must succeed all the same.
    ASSERT_EQ(0, VYN_HUM_Ctupper(c.ctx, b.image, &r, &r));
    ASSERT_EQ(2u, tap.runs());
    // The BGR picture arrives as a single plane of 3 x 5, and the next one as 6 x 2.
    EXPECT_EQ((std::vector<size_t>{1, 1, 3, 5}), dims(*tap.run(0).input("img")));
    EXPECT_EQ((std::vector<size_t>{1, 1, 6, 2}), dims(*tap.run(1).input("img")));
    void* ctx = nullptr;
    std::vector<uint8_t> kind = memory_pack("hum_ctupper_wrong_kind");
    std::vector<std::string> lines = sdk_test::sdk_texts_of([&] {
        EXPECT_EQ(5, VYN_HUM_make_human_Ctupper_context_from_memory(kind.data(), nullptr, &ctx));
    });
    ASSERT_FALSE(lines.empty());
    // The expected text names HumanNmlDriver and nml/human for this maker too, so searching a log
    // for Ctupper would miss this error.
    EXPECT_EQ("SDK[ERR] Error[5] HumanNmlDriver meets a model that requires nml/human",
              lines.back());
    std::vector<uint8_t> two = memory_pack("hum_ctupper_two");
    lines = sdk_test::sdk_texts_of([&] {
        EXPECT_EQ(4, VYN_HUM_make_human_Ctupper_context_from_memory(two.data(), nullptr, &ctx));
    });
    EXPECT_EQ("SDK[ERR] Error[4] HumanCtupperContext unexpected number of models: 2",
              lines.back());
}

TEST(InpaintingTest, PlanesCopiedIntoTheInputsAsLoaded) {
    sdk_test::InputTap tap;
    Ctx c("hum_inpaint", VYN_HUM_make_human_inpainting_context_from_memory);
    ASSERT_EQ(0, c.status);
    OwnedImage image = float_image(16, 16, VYN_IMAGE_F32C3, 3, false, 1);
    OwnedImage mask = float_image(16, 16, VYN_IMAGE_F32C3, 3, false, 2);
    const HumanInpaintingResult* r = nullptr;
    ASSERT_EQ(0, VYN_HUM_inpainting(c.ctx, image.image, mask.image, nullptr, &r));
    EXPECT_EQ(16u, r->height);
    EXPECT_EQ(16u, r->width);
    // The result repeats the mask, so the mask input can be checked through r->data and the image
    // input through the tap. 768 is 16 x 16 x 3.
    EXPECT_EQ(mask.floats, std::vector<float>(r->data, r->data + 768));
    EXPECT_EQ(image.floats, values<float>(*tap.run(0).input("image")));

    // a smaller picture fills the front of its input; a larger one is refused
    OwnedImage small = float_image(4, 16, VYN_IMAGE_F32C3, 3, false, 3);
    ASSERT_EQ(0, VYN_HUM_inpainting(c.ctx, image.image, small.image, nullptr, &r));
    // Four rows of 16 pixels are 192 floats. Float 192 is the first one past the small mask and
    // still holds the value of the run before.
    EXPECT_EQ(small.floats, std::vector<float>(r->data, r->data + 192));
    EXPECT_EQ(mask.floats[192], r->data[192]);
    OwnedImage large = float_image(17, 16, VYN_IMAGE_F32C3, 3);
    // Forgets the runs so far: the refused calls below must leave the count at 0, and the next
    // accepted call becomes run 0.
    tap.clear();
    std::vector<std::string> lines = sdk_test::sdk_texts_of([&] {
        // 17 x 16 x 3 is 816 floats, more than the 768 of the input, so the call is refused
        // instead of being cut to fit.
        EXPECT_EQ(10, VYN_HUM_inpainting(c.ctx, image.image, large.image, nullptr, &r));
    });
    EXPECT_TRUE(contains(joined(lines), "the input mask holds 768 floats, the image 816"))
            << joined(lines);
    EXPECT_EQ(0u, tap.runs());
    OwnedImage bgr = bgr_image(16, 16);
    lines = sdk_test::sdk_texts_of([&] {
        EXPECT_EQ(1, VYN_HUM_inpainting(c.ctx, bgr.image, mask.image, nullptr, &r));
    });
    EXPECT_TRUE(contains(joined(lines), "no f32c3 data")) << joined(lines);
    lines = sdk_test::sdk_texts_of(
            [&] { EXPECT_EQ(3, VYN_HUM_inpainting(c.ctx, image.image, nullptr, nullptr, &r)); });
    EXPECT_EQ((std::vector<std::string>{"SDK[ERR] null pointer: mask"}), lines);
    EXPECT_EQ(0u, tap.runs());

    // a refused call copies neither picture: the inputs' tails stay those
    // of the last run
    OwnedImage other = float_image(16, 16, VYN_IMAGE_F32C3, 3, false, 5);
    {
        // These two calls are made only for their codes and their effect on the inputs; their log
        // lines are not read.
        sdk_test::ScopedSdkLogLevel quiet{5};
        // The first picture is valid and only the mask is refused. Copying the image before
        // checking the mask would leave the values of other in the input.
        EXPECT_EQ(10, VYN_HUM_inpainting(c.ctx, other.image, large.image, nullptr, &r));
        EXPECT_EQ(1, VYN_HUM_inpainting(c.ctx, other.image, bgr.image, nullptr, &r));
    }
    // A picture of 4 rows overwrites only the first 192 floats, which leaves the rest of the input
    // open to inspection.
    OwnedImage front = float_image(4, 16, VYN_IMAGE_F32C3, 3, false, 6);
    ASSERT_EQ(0, VYN_HUM_inpainting(c.ctx, front.image, front.image, nullptr, &r));
    std::vector<float> fed = values<float>(*tap.run(0).input("image"));
    ASSERT_EQ(768u, fed.size());
    // The tail must come from image, the last full picture that was accepted, and not from other.
    EXPECT_EQ(std::vector<float>(image.floats.begin() + 192, image.floats.end()),
              std::vector<float>(fed.begin() + 192, fed.end()));
}

// The index is not checked against the list's count, so the tests assert the count before they
// read a plane.
const float* plane_data(const ResultList* list, size_t i) {
    return static_cast<const SegPlane*>(list->items)[i].data;
}

TEST(SegV2Test, PlanesAndInputsByMask) {
    sdk_test::InputTap tap;
    Ctx c("hum_v2_four", VYN_HUM_make_human_segmentation_context_v2_from_memory);
    ASSERT_EQ(0, c.status);
    OwnedImage colour = bgr_image(3, 4);
    // The first two pixels are the ends of the range checked below, where 0 gives 0 and 4095 gives
    // 255.
    OwnedImage depth = depth_image(3, 4, {0, 4095, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    OwnedImage ir = bgr_image(3, 4, 3, 5);
    const Image* images[3] = {colour.image, depth.image, ir.image};
    // Bit i of the mask asks for images[i]: 7 takes all three, 2 the depth alone, 5 colour and ir,
    // 3 colour and depth.
    uint64_t mask = 7;
    const ResultList* list = nullptr;
    ASSERT_EQ(0, VYN_HUM_segment_v2(c.ctx, images, &mask, &list));
    ASSERT_EQ(4u, list->count);
    const SegPlane* planes = static_cast<const SegPlane*>(list->items);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(3u, planes[i].height);
        EXPECT_EQ(4u, planes[i].width);
    }
    EXPECT_EQ(0.f, planes[1].data[0]);
    EXPECT_FLOAT_EQ(255.f, planes[1].data[1]);
    // the third output's two channels, 12 floats apart
    EXPECT_EQ(planes[2].data + 12, planes[3].data);
    EXPECT_EQ(2 * planes[2].data[5], planes[3].data[5]);
    const sdk_test::InputTap::Run run = tap.run(0);
    const engine::HostTensor* depth_in = run.input("depth");
    EXPECT_EQ((std::vector<size_t>{1, 1, 3, 4}), dims(*depth_in));
    // Pixel 4 holds depth 3, and the network gets it already multiplied by the factor.
    EXPECT_EQ(3 * sdk::kDepthToByte, values<float>(*depth_in)[4]);
    // Kept as a copy, to be compared with the input of later runs that do not ask for colour.
    std::vector<uint8_t> colour_in = values<uint8_t>(*tap.run(0).input("img"));

    // depth alone: the colour input keeps the last values
    mask = 2;
    // A different colour picture sits in a slot whose bit is off. If it were read, the "img" input
    // would change. The null ir slot is not refused either, since its bit is off too.
    OwnedImage other = bgr_image(3, 4, 3, 8);
    const Image* second[3] = {other.image, depth.image, nullptr};
    ASSERT_EQ(0, VYN_HUM_segment_v2(c.ctx, second, &mask, &list));
    EXPECT_EQ(colour_in, values<uint8_t>(*tap.run(1).input("img")));
    // a requested image that is null
    mask = 5;
    // Mask 5 asks for slots 0 and 2, and slot 2 is null.
    std::vector<std::string> lines = sdk_test::sdk_texts_of(
            [&] { EXPECT_EQ(3, VYN_HUM_segment_v2(c.ctx, second, &mask, &list)); });
    EXPECT_EQ((std::vector<std::string>{"SDK[ERR] null pointer: image"}), lines);
    lines = sdk_test::sdk_texts_of(
            [&] { EXPECT_EQ(3, VYN_HUM_segment_v2(c.ctx, images, nullptr, &list)); });
    EXPECT_EQ((std::vector<std::string>{"SDK[ERR] null pointer: input_mask"}), lines);
    EXPECT_EQ(3, VYN_HUM_segment_v2(c.ctx, nullptr, &mask, &list));
    EXPECT_EQ(3, VYN_HUM_segment_v2(c.ctx, images, &mask, nullptr));
    EXPECT_EQ(2u, tap.runs());
    // a BGR picture as depth
    mask = 2;
    const Image* wrong[3] = {nullptr, colour.image, nullptr};
    lines = sdk_test::sdk_texts_of(
            [&] { EXPECT_EQ(1, VYN_HUM_segment_v2(c.ctx, wrong, &mask, &list)); });
    EXPECT_TRUE(contains(joined(lines), "no depth data")) << joined(lines);
    // a call refused for its depth leaves the colour input as it was
    mask = 3;
    // The colour is valid and the depth slot holds a BGR picture, so the call fails on its second
    // image.
    const Image* colour_then_wrong[3] = {other.image, colour.image, nullptr};
    lines = sdk_test::sdk_texts_of(
            [&] { EXPECT_EQ(1, VYN_HUM_segment_v2(c.ctx, colour_then_wrong, &mask, &list)); });
    // Back to depth alone, so that the next run loads no colour and shows what the refused call
    // left behind. A colour copied too early would appear here as the bytes of other.
    mask = 2;
    ASSERT_EQ(0, VYN_HUM_segment_v2(c.ctx, second, &mask, &list));
    EXPECT_EQ(colour_in, values<uint8_t>(*tap.run(tap.runs() - 1).input("img")));
}

TEST(SegV2Test, NetworksWithOtherOutputs) {
    OwnedImage colour = bgr_image(2, 3);
    OwnedImage depth = depth_image(2, 3, {10, 20, 30, 40, 50, 60});
    OwnedImage ir = bgr_image(2, 3, 3, 4);
    const Image* images[3] = {colour.image, depth.image, ir.image};
    uint64_t mask = 7;
    const ResultList* list = nullptr;
    {  // "data" and "depth": mask, hair and a one-channel score; ir ignored
        Ctx c("hum_v2_three", VYN_HUM_make_human_segmentation_context_v2_from_memory);
        // The mask still asks for ir, but this network has no input for it, so the null slot is
        // accepted.
        const Image* no_ir[3] = {colour.image, depth.image, nullptr};
        ASSERT_EQ(0, VYN_HUM_segment_v2(c.ctx, no_ir, &mask, &list));
        ASSERT_EQ(3u, list->count);
        // Pixel 1 has depth 20, and the score is three times the scaled depth input.
        EXPECT_FLOAT_EQ(3 * 20 * sdk::kDepthToByte, plane_data(list, 2)[1]);
    }
    // "trimap" and "score": slot 2 shows "trimap"; no hair
    Ctx c("hum_v2_both", VYN_HUM_make_human_segmentation_context_v2_from_memory);
    ASSERT_EQ(0, VYN_HUM_segment_v2(c.ctx, images, &mask, &list));
    ASSERT_EQ(2u, list->count);
    // Pixel 4 of a picture 3 wide is row 1, column 1, the same pixel that is read from the plane
    // below.
    const uint8_t* px = &ir.bytes[3 * 4];
    // Grey in whole numbers: the three weights add up to 16384, which is 2 to the 14th, and 8192
    // is half of that, for rounding. A pixel of 255 in all channels stays 255.
    uint8_t gray = uint8_t((px[0] * 1868 + px[1] * 9617 + px[2] * 4899 + 8192) >> 14);
    EXPECT_NEAR(float(gray), plane_data(list, 1)[4], 1.0f);
    void* ctx = nullptr;
    std::vector<uint8_t> two = memory_pack("hum_v2_four_two");
    std::vector<std::string> lines = sdk_test::sdk_texts_of([&] {
        EXPECT_EQ(4, VYN_HUM_make_human_segmentation_context_v2_from_memory(two.data(), nullptr,
                                                                            &ctx));
    });
    // This message carries "v2" after the context name, unlike the one the Tarvo maker gives for
    // two models.
    EXPECT_EQ("SDK[ERR] Error[4] HumanSegContext v2 unexpected number of models: 2", lines.back());
}

}  // namespace
