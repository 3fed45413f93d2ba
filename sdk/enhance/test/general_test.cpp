// The General context and its driver: the slots each mode fills, what the
// network is fed, the sizes and arguments refused, the model count.
#include <gtest/gtest.h>

#include <cstddef>

#include "sdk/enhance/general.h"
#include "sdk/family.h"
#include "support/analysis_kit.h"
#include "support/engine_start.h"
#include "support/enhance_test_util.h"
#include "support/human_test_util.h"
#include "support/sdk_test_support.h"

// The tests send one picture with explicit rows, columns and channels through VYN_General_predict
// and compare the three result slots with values worked out from the same picture. The mode
// selects both the input type and the slots: 0 fills three from bytes, 1, 3 and -5 fill only the
// first, and 2 and 4 read floats and need a mask. Slots are preset to null or to the address of a
// local variable, so a slot that was written can be told from one left alone. The last test calls
// the driver without the entry and gets its outputs as a map by name.
static_assert(sizeof(GeneralInput) == 32, "GeneralInput size");
// Two 8-byte pointers come first, then the three sizes, which end at byte 28. Pointer alignment
// rounds the struct up to 32.
static_assert(offsetof(GeneralInput, mask) == 8 && offsetof(GeneralInput, rows) == 16 &&
                      offsetof(GeneralInput, channels) == 24,
              "GeneralInput offsets");

namespace {

using human_test::Ctx;
using namespace enhance_test;

// Tests compare a slot with the address of a local holding this value; the value itself is not
// checked. Null could not mark an untouched slot, because null is also something the entry writes.
constexpr float kUntouched = -7.f;


TEST(GeneralTest, ModeZeroFillsThreeSlotsOtherModesOne) {
    Ctx c("gen_three", VYN_make_General_context_from_memory);
    ASSERT_EQ(0, c.status);
    // One context takes all three sizes in turn, so its buffers have to follow each new shape.
    for (auto [rows, cols] : {std::pair<int, int>{4, 6}, {3, 5}, {7, 2}}) {
        SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
        const std::vector<uint8_t> p = picture(rows, cols, 3, rows);
        const size_t n = size_t(rows * cols);
        const GeneralInput in{p.data(), nullptr, rows, cols, 3};
        float* result[3] = {nullptr, nullptr, nullptr};
        ASSERT_EQ(0, VYN_General_predict(c.ctx, &in, result, 0));
        ASSERT_TRUE(result[0] && result[1] && result[2]);
        EXPECT_EQ(floats(p.data(), p.size()), floats(result[0], p.size()));
        std::vector<float> glass = channel_means(p, 3), glare;
        // The third output is expected to be twice the second: a glass value of 60 goes with a
        // glare value of 120.
        for (float g : glass) glare.push_back(2 * g);
        EXPECT_EQ(glass, floats(result[1], n));
        EXPECT_EQ(glare, floats(result[2], n));

        float untouched = kUntouched;
        float* one[3] = {nullptr, &untouched, &untouched};
        // Modes 3 and -5 have to act like 1, so an unfamiliar mode is not an error: it reads bytes
        // and fills one slot.
        for (int mode : {1, 3, -5}) {
            ASSERT_EQ(0, VYN_General_predict(c.ctx, &in, one, mode));
            EXPECT_EQ(floats(p.data(), p.size()), floats(one[0], p.size()));
            EXPECT_EQ(&untouched, one[1]);
            EXPECT_EQ(&untouched, one[2]);
        }
    }
}

TEST(GeneralTest, FloatModesNeedTheMask) {
    sdk_test::InputTap tap;
    Ctx c("gen_float", VYN_make_General_context_from_memory);
    ASSERT_EQ(0, c.status);
    const int rows = 3, cols = 4;
    // The picture has 36 floats and the mask 12, one for each pixel and not one for each channel.
    std::vector<float> img(size_t(rows * cols * 3)), mask(size_t(rows * cols));
    for (size_t i = 0; i < img.size(); ++i) img[i] = float(i) * 0.5f - 3;
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = float(i % 3);
    GeneralInput in{img.data(), mask.data(), rows, cols, 3};
    float untouched = kUntouched;
    float* result[3] = {&untouched, &untouched, &untouched};
    // mode 2 through the entry passes no mask: nothing runs
    ASSERT_EQ(0, VYN_General_predict(c.ctx, &in, result, 2));
    // The status is 0 although there is no output, so callers of a float mode must test the slot
    // as well as the status. Only the first slot is cleared.
    EXPECT_EQ(nullptr, result[0]);
    EXPECT_EQ(&untouched, result[1]);
    EXPECT_EQ(0u, tap.runs());
    ASSERT_EQ(0, VYN_General_predict(c.ctx, &in, result, 4));
    ASSERT_NE(nullptr, result[0]);
    // i / 3 finds the pixel that value i belongs to. For i = 7 the picture holds 0.5 and mask[2]
    // is 2, so 1.0 is expected. Such halves and small integers multiply exactly in float, which
    // allows EXPECT_EQ.
    for (size_t i = 0; i < img.size(); ++i) EXPECT_EQ(img[i] * mask[i / 3], result[0][i]) << i;
    ASSERT_EQ(1u, tap.runs());
    EXPECT_EQ((std::vector<size_t>{1, 3, 4, 1}), human_test::dims(*tap.run(0).input("mask")));
    in.mask = nullptr;
    // Puts the marker back, so that the null found below must have been written by this call.
    result[0] = &untouched;
    ASSERT_EQ(0, VYN_General_predict(c.ctx, &in, result, 4));
    EXPECT_EQ(nullptr, result[0]);
    EXPECT_EQ(1u, tap.runs());
    // a Uint8 mode on the float network: the input's data type refuses it
    EXPECT_EQ(1, VYN_General_predict(c.ctx, &in, result, 1));
}

// Mode 0 accepts a network without "pred" and sets that slot to null, but fails with 1 on
// "gen_pred", which mode 1 runs without trouble.
TEST(GeneralTest, OutputsTheModelLacks) {
    const std::vector<uint8_t> p = picture(4, 6, 3, 1);
    const GeneralInput in{p.data(), nullptr, 4, 6, 3};
    {
        Ctx c("gen_no_pred", VYN_make_General_context_from_memory);
        ASSERT_EQ(0, c.status);
        float untouched = kUntouched;
        float* result[3] = {&untouched, nullptr, nullptr};
        ASSERT_EQ(0, VYN_General_predict(c.ctx, &in, result, 0));
        EXPECT_EQ(nullptr, result[0]);
        ASSERT_TRUE(result[1] && result[2]);
        EXPECT_EQ(channel_means(p, 3), floats(result[1], 24));
        // other modes wait on "pred"
        EXPECT_EQ(1, VYN_General_predict(c.ctx, &in, result, 1));
    }
    Ctx c("gen_pred", VYN_make_General_context_from_memory);
    ASSERT_EQ(0, c.status);
    float* result[3] = {};
    EXPECT_EQ(1, VYN_General_predict(c.ctx, &in, result, 0));
    ASSERT_EQ(0, VYN_General_predict(c.ctx, &in, result, 1));
    EXPECT_EQ(floats(p.data(), p.size()), floats(result[0], p.size()));
}

TEST(GeneralTest, BadSizesAndArguments) {
    sdk_test::InputTap tap;
    Ctx c("gen_three", VYN_make_General_context_from_memory);
    ASSERT_EQ(0, c.status);
    // One byte stands behind every claimed size, so a bad size has to be refused before any pixel
    // is read.
    const uint8_t byte = 0;
    // The last three rows are positive sizes whose product overflows. 65536 x 65536 and 2 x 2^30 x
    // 2 are both 2^32, which wraps to 0 in 32 bits, and 46341 squared is 2147488281, just above
    // the largest signed 32-bit integer.
    const struct {
        int rows, cols, channels;
    } cases[] = {{0, 4, 3}, {4, 0, 3}, {4, 4, 0}, {-1, 4, 3}, {4, -4, 3},
                 {65536, 65536, 1}, {46341, 46341, 1}, {2, 1 << 30, 2}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.rows) + "x" + std::to_string(k.cols) + "x" +
                     std::to_string(k.channels));
        const GeneralInput in{&byte, nullptr, k.rows, k.cols, k.channels};
        float* result[3] = {};
        EXPECT_EQ(10, VYN_General_predict(c.ctx, &in, result, 0));
        EXPECT_EQ(10, VYN_General_predict(c.ctx, &in, result, 1));
    }
    EXPECT_EQ(0u, tap.runs());

    // A valid 1 x 1 x 1 input, so in the rows below the null pointer is the only reason to refuse.
    const GeneralInput in{&byte, nullptr, 1, 1, 1};
    const GeneralInput no_data{nullptr, nullptr, 1, 1, 1};
    float* result[3] = {};
    const struct {
        void* ctx;
        const GeneralInput* input;
        float** result;
        const char* line;
    } nulls[] = {{nullptr, &in, result, "SDK[ERR] null pointer: ctx"},
                 {c.ctx, nullptr, result, "SDK[ERR] null pointer: input"},
                 {c.ctx, &in, nullptr, "SDK[ERR] null pointer: result"},
                 {c.ctx, &no_data, result, "SDK[ERR] null pointer: data"}};
    for (const auto& k : nulls) {
        std::vector<std::string> lines = sdk_test::sdk_texts_of(
                [&] { EXPECT_EQ(3, VYN_General_predict(k.ctx, k.input, k.result, 0)); });
        EXPECT_EQ(std::vector<std::string>{k.line}, lines);
    }
    // no description, no colour spaces; another family's context refused
    const char* text = nullptr;
    int spaces = 0;
    EXPECT_EQ(2, VYN_describe(c.ctx, &text));
    EXPECT_EQ(2, VYN_get_color_spaces(c.ctx, &spaces));
    human_test::OwnedImage image = human_test::bgr_image(2, 2);
    EXPECT_EQ(2, VYN_General_predict(image.image, &in, result, 0));
}

TEST(GeneralTest, MakersAndModelCount) {
    std::vector<std::string> lines = sdk_test::sdk_texts_of([] {
        Ctx two("gen_three_two", VYN_make_General_context_from_memory);
        EXPECT_EQ(4, two.status);
        EXPECT_EQ(nullptr, two.ctx);
    });
    EXPECT_EQ(std::vector<std::string>{"SDK[ERR] Error[4] GeneralContext unexpected number of "
                                       "models: 2"},
              lines);
    void* ctx = nullptr;
    ASSERT_EQ(0, VYN_make_General_context_from_file(human_test::file_pack("gen_three").c_str(),
                                                    nullptr, &ctx));
    // Exactly one live context also shows that the refused two-model pack above left none behind.
    EXPECT_EQ(1, sdk::live_contexts());
    VYN_release(ctx);
    EXPECT_EQ(3, VYN_make_General_context_from_file(nullptr, nullptr, &ctx));
    // The temporary pack lives until the end of the full expression, so its data is valid during
    // the call.
    EXPECT_EQ(3, VYN_make_General_context_from_memory(
                         human_test::memory_pack("gen_three").data(), nullptr, nullptr));
}

// The glare pipeline's use: drivers of its own, run directly.
TEST(GeneralTest, DriverRunsDirectly) {
    // Declared before the reader and the driver, so the pack's bytes are destroyed after both.
    std::vector<uint8_t> blob = human_test::memory_pack("gen_three");
    auto reader = sdk::DefaultKeyPack::open_memory(blob.data());
    sdk::DeviceOptionHolder device = sdk::hold_device_option(nullptr);
    auto driver = sdk::make_model_driver<sdk::GeneralDriver>(*reader, device);
    const std::vector<uint8_t> p = picture(2, 3, 3, 5);
    std::map<std::string, float*> out = driver->run(p.data(), 2, 3, 3, 0, nullptr);
    // Checked before operator[] is used below, since that would add a missing name as a null
    // pointer and change the size.
    ASSERT_EQ(3u, out.size());
    EXPECT_EQ(floats(p.data(), p.size()), floats(out["pred"], p.size()));
    EXPECT_EQ(channel_means(p, 3), floats(out["glass"], 6));
    // float modes without a mask: the empty map, before the sizes are read
    EXPECT_TRUE(driver->run(nullptr, 0, 0, 0, 2, nullptr).empty());
    EXPECT_TRUE(driver->run(nullptr, 0, 0, 0, 4, nullptr).empty());
}

}  // namespace
