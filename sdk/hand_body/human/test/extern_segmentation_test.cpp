// The extern-C segmentation contexts over the fake plug-in (a loader under
// every device word), and the graph path of the device word "tqr".
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "image_test_util.h"
#include "sdk/extern_c_loader.h"
#include "sdk/human/extern_segmentation.h"
#include "support/human_test_util.h"
#include "support/sdk_test_support.h"

namespace {

using namespace human_test;
using image_test::contains;

// Both makers share one signature, so Ctx and the failure tests below can take either.
const MemoryMaker kExtern = VYN_HUM_make_human_segmentation_extern_c_opr_context_from_memory;
const MemoryMaker kAia = VYN_HUM_make_human_segmentation_aia_extern_c_opr_context_from_memory;

class ExternSegTest : public testing::Test {
protected:
    void SetUp() override { load_fake_plugin(); }
    // the AIA makers set the SDK level to 0
    sdk_test::ScopedSdkLogLevel m_level{2};
};

TEST_F(ExternSegTest, PluginRunsOnFloat32TensorsOfTheImage) {
    Ctx c("hum_ext_echo", kExtern);
    ASSERT_EQ(0, c.status);
    OwnedImage img = bgr_image(5, 6);
    const HumanSegResult* r = nullptr;
    // The last three arguments are from_uint8, in_channels and out_channels, as the table of bad
    // calls further down names them.
    ASSERT_EQ(0, VYN_HUM_segment_extern_c_opr(c.ctx, img.image, nullptr, &r, false, 3, 1));
    AnalysisCOprReport rep = plugin_report();
    EXPECT_STREQ("snpe-dsp", rep.last_loader);
    EXPECT_EQ(1, rep.executes);
    EXPECT_EQ(EXTERN_C_OPR_FLOAT32, rep.input_dtype[0]);
    ASSERT_EQ(4u, rep.input_ndim[0]);
    // Batch, height, width, channels: the plug-in is fed interleaved pixels.
    EXPECT_EQ((std::vector<uint32_t>{1, 5, 6, 3}),
              input_shape(rep));
    // the echo: (1, 5, 6, 3) interleaved; rows of width 6 floats
    EXPECT_EQ(5u, r->height);
    EXPECT_EQ(6u, r->width);
    // With one output channel the rows are 6 floats apart, although the echo holds 18 per image
    // row. So rows[1][0] below is byte 6, the first channel of the third pixel.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(r->rows[0] + i * 6, r->rows[i]);
    for (size_t k = 0; k < 6; ++k) EXPECT_EQ(float(img.bytes[k]), r->rows[0][k]);
    EXPECT_EQ(float(img.bytes[6]), r->rows[1][0]);
    EXPECT_EQ(0.f, r->class_value);

    // the descriptor's third field must be the plane's 3
    OwnedImage zero = bgr_image(5, 6, 0);
    std::vector<std::string> lines = sdk_test::sdk_texts_of([&] {
        EXPECT_EQ(1, VYN_HUM_segment_extern_c_opr(c.ctx, zero.image, nullptr, &r, false, 3, 1));
    });
    EXPECT_TRUE(contains(joined(lines), "the images are not in the same shape")) << joined(lines);
}

TEST_F(ExternSegTest, MakersWithoutALoaderOrADescriptor) {
    // Returns true only if the loader was there, so this also confirms that the plug-in had been
    // registered.
    ASSERT_TRUE(sdk::ExternCOprManager::inst().unregister_loader("snpe-dsp"));
    // The variable's own address serves as a non-null marker, so the null seen after a failed call
    // must have been written by the maker.
    void* ctx = &ctx;
    std::vector<uint8_t> blob = memory_pack("hum_ext_echo");
    std::vector<std::string> lines =
            sdk_test::sdk_texts_of([&] { EXPECT_EQ(1, kExtern(blob.data(), nullptr, &ctx)); });
    EXPECT_EQ((std::vector<std::string>{
                      "SDK[ERR] can not find loader for ExternCOprManager `snpe-dsp'",
                      "SDK[ERR] HumanSegmentationExternCOprContext create failed"}),
              lines);
    EXPECT_EQ(nullptr, ctx);
    // loading the plug-in again registers what is missing
    ASSERT_TRUE(sdk::load_extern_c_opr_plugin(ANALYSIS_C_OPR_PATH, false));
    Ctx again("hum_ext_echo", kExtern);
    EXPECT_EQ(0, again.status);

    std::vector<uint8_t> none = memory_pack("hum_ext_no_desc");
    ctx = &ctx;
    lines = sdk_test::sdk_texts_of([&] { EXPECT_EQ(1, kExtern(none.data(), nullptr, &ctx)); });
    EXPECT_EQ((std::vector<std::string>{"SDK[ERR] desc create failed!",
                                        "SDK[ERR] HumanSegmentationExternCOprContext create failed"}),
              lines);
    EXPECT_EQ(nullptr, ctx);
    // the AIA driver loads nothing for another word
    EXPECT_EQ(0, kAia(none.data(), nullptr, &ctx));
    // This handle is not owned by a Ctx and has to be released by hand.
    VYN_release(ctx);
    std::vector<uint8_t> aia = memory_pack("hum_ext_aia_echo");
    ASSERT_TRUE(sdk::ExternCOprManager::inst().unregister_loader("neuron-aia"));
    ctx = &ctx;
    lines = sdk_test::sdk_texts_of([&] { EXPECT_EQ(1, kAia(aia.data(), nullptr, &ctx)); });
    ASSERT_FALSE(lines.empty());
    // Just the closing line is pinned; what is logged before it may vary.
    EXPECT_EQ("SDK[ERR] HumanSegmentationAIAExternCOprContext create failed", lines.back());
    EXPECT_EQ(nullptr, ctx);
    // Puts back the loader removed above, so the test leaves the registry as it found it.
    ASSERT_TRUE(sdk::load_extern_c_opr_plugin(ANALYSIS_C_OPR_PATH, false));
}

TEST_F(ExternSegTest, NeuronAiaDequantises) {
    Ctx c("hum_ext_aia_u8", kExtern);
    ASSERT_EQ(0, c.status);
    OwnedImage img = bgr_image(3, 4);
    const HumanSegResult* r = nullptr;
    ASSERT_EQ(0, VYN_HUM_segment_extern_c_opr(c.ctx, img.image, nullptr, &r, false, 3, 1));
    // The tensor type follows the model: the same entry that fed Float32 above feeds Uint8 here.
    EXPECT_EQ(EXTERN_C_OPR_UINT8, plugin_report().input_dtype[0]);
    ASSERT_EQ(16u, r->height);
    ASSERT_EQ(16u, r->width);
    // byte i is i: 130 -> 0.5 x (130 - 128), 0 -> -64, 128 -> 0
    EXPECT_EQ(1.0f, r->rows[8][2]);
    EXPECT_EQ(-64.0f, r->rows[0][0]);
    EXPECT_EQ(0.0f, r->rows[8][0]);
    EXPECT_FLOAT_EQ(63.5f, r->rows[15][15]);
    float out[3];
    const uint8_t q[3] = {0, 128, 255};
    // 0.1 has no exact float form, so the expected values are computed in double and narrowed
    // last: code 128 gives 0.1 x (128 - 10) = 11.8.
    sdk::dequantize(q, 3, 0.1, 10, out);
    EXPECT_EQ(float(0.1 * -10.0), out[0]);
    EXPECT_EQ(float(0.1 * 118.0), out[1]);
    EXPECT_EQ(float(0.1 * 245.0), out[2]);
}

// Large outputs take a float loop where it gives the same bits: every
// value against the double form, over scales that are floats, that are not,
// and that no float form matches; nothing written past the end.
TEST(Dequantize, LargeOutputsEqualTheDoubleForm) {
    const double nan = std::nan("");
    const struct {
        double scale, zero_point;
    } cases[] = {{0.5, 128},     {1 / 255.0, 0},   {0.00392156862745098, 128}, {0.1, 10},
                 {0.37, 127.25}, {3e-30, 1e10},    {1e30, 255},                {-0.75, 3},
                 {0.0, 0.0},     {nan, 1},         {2.0, nan},                 {1e-3, -1e-300}};
    // Both lengths are odd, so a loop working in even-sized blocks has a remainder to handle.
    for (uint64_t n : {4097u, 5003u}) {
        std::vector<uint8_t> q(n);
        // 37 is odd, so each full run of 256 elements goes through all 256 codes; the i / 256 term
        // shifts the order from one run to the next.
        for (uint64_t i = 0; i < n; ++i) q[i] = uint8_t(i * 37 + i / 256);
        for (const auto& c : cases) {
            // One element more than needed holds a marker that shows a write past the end.
            std::vector<float> out(n + 1, 12345.f);
            sdk::dequantize(q.data(), n, c.scale, c.zero_point, out.data());
            for (uint64_t i = 0; i < n; ++i) {
                const float want = float(c.scale * (double(q[i]) - c.zero_point));
                // Compares bytes because == fails for NaN and cannot tell -0 from 0. Code 3 with
                // scale -0.75 and zero point 3 gives -0.
                ASSERT_EQ(0, std::memcmp(&want, &out[i], sizeof(want)))
                        << c.scale << " " << c.zero_point << " code " << int(q[i]) << ": "
                        << out[i] << " for " << want;
            }
            EXPECT_EQ(12345.f, out[n]);
        }
    }
}

TEST_F(ExternSegTest, DlaRowsOverEveryOutput) {
    Ctx c("hum_dla", kExtern);
    ASSERT_EQ(0, c.status);
    OwnedImage img = bgr_image(7, 9);
    const HumanSegResult* r = nullptr;
    ASSERT_EQ(0, VYN_HUM_segment_extern_c_opr(c.ctx, img.image, nullptr, &r, false, 3, 1));
    EXPECT_EQ(4u, r->height);
    EXPECT_EQ(8u, r->width);
    // The height is 4 but there are 8 row pointers: those of the second output follow the first's,
    // and the values of both lie in one contiguous block.
    for (size_t j = 0; j < 8; ++j) EXPECT_EQ(r->rows[0] + j * 8, r->rows[j]);
    // output 0: 0.1 x (i - 0); output 1, from row 4: 0.2 x (i - 10)
    EXPECT_EQ(float(0.1 * 31), r->rows[3][7]);
    EXPECT_EQ(float(0.2 * -10), r->rows[4][0]);
    // Row 7 is the second output's row 3, so the element is 3 x 8 + 7 = 31, less the zero point
    // 10.
    EXPECT_EQ(float(0.2 * 21), r->rows[7][7]);
    // the other entries give nothing
    ASSERT_EQ(0, VYN_HUM_segment_extern_c_opr_uint8(c.ctx, img.image, nullptr, &r));
    EXPECT_EQ(0u, r->height);
    OwnedImage f = float_image(7, 9, VYN_IMAGE_F32C4, 4);
    ASSERT_EQ(0, VYN_HUM_segment_extern_c_opr(c.ctx, f.image, nullptr, &r, false, 4, 1));
    EXPECT_EQ(0u, r->width);
    Ctx snpe("hum_dla_snpe", kExtern);
    ASSERT_EQ(0, snpe.status);
    ASSERT_EQ(0, VYN_HUM_segment_extern_c_opr(snpe.ctx, img.image, nullptr, &r, false, 3, 1));
    EXPECT_EQ(0u, r->height);
}

TEST_F(ExternSegTest, Uint8RowsAndFloatChannels) {
    Ctx u8("hum_ext_u8_2ch", kExtern);
    OwnedImage img = bgr_image(10, 12);
    const HumanSegResult* r = nullptr;
    ASSERT_EQ(0, VYN_HUM_segment_extern_c_opr_uint8(u8.ctx, img.image, nullptr, &r));
    EXPECT_EQ(EXTERN_C_OPR_UINT8, plugin_report().input_dtype[0]);
    EXPECT_EQ(96u, r->height);
    EXPECT_EQ(64u, r->width);
    // The result declares its rows as float pointers, but this entry stores byte rows in them,
    // hence the cast.
    auto rows = reinterpret_cast<const uint8_t* const*>(r->rows);
    // The height is 96, yet there are 192 rows: the two channels follow one another, 96 rows each.
    for (size_t i = 0; i < 192; ++i) ASSERT_EQ(rows[0] + i * 64, rows[i]);
    // The flat index is 12287, which wraps to 255 as a byte.
    EXPECT_EQ(uint8_t(191 * 64 + 63), rows[191][63]);

    Ctx f32("hum_ext_f32_2ch", kExtern);
    OwnedImage cn = float_image(10, 12, VYN_IMAGE_F32CN, 2);
    ASSERT_EQ(0, VYN_HUM_segment_extern_c_opr(f32.ctx, cn.image, nullptr, &r, false, 2, 2));
    AnalysisCOprReport rep = plugin_report();
    EXPECT_EQ((std::vector<uint32_t>{1, 10, 12, 2}),
              input_shape(rep));
    EXPECT_EQ(96u, r->height);
    EXPECT_EQ(64u, r->width);
    // Here the two channels are interleaved, so a row is 64 x 2 = 128 floats long and there are
    // just 96 of them.
    for (size_t i = 0; i < 96; ++i) ASSERT_EQ(r->rows[0] + i * 128, r->rows[i]);
    EXPECT_EQ(float(95 * 128 + 127), r->rows[95][127]);

    struct Bad {
        bool from_uint8;
        uint32_t in_channels, out_channels;
        int status;
        const char* text;
    };
    // Variations on the good call (false, 2, 2). Three output channels make rows 192 apart, and 96
    // x 192 = 18432 passes the 12288 values present. 0xFFFFFFFF channels make a row distance of
    // 274877906880, beyond 32 bits. The last row asks for the byte plane of a float image.
    const Bad bad[] = {
            {false, 3, 2, 10, "in_channels 3 for a plane of 2 channels"},
            {false, 2, 3, 10, "96 rows 192 values apart pass the 12288 values"},
            {false, 2, 0xFFFFFFFFu, 10, "96 rows"},
            {true, 2, 2, 1, "unexpected desired mat"},
    };
    for (const Bad& b : bad) {
        std::vector<std::string> lines = sdk_test::sdk_texts_of([&] {
            EXPECT_EQ(b.status, VYN_HUM_segment_extern_c_opr(f32.ctx, cn.image, nullptr, &r,
                                                             b.from_uint8, b.in_channels,
                                                             b.out_channels));
        });
        EXPECT_TRUE(contains(joined(lines), b.text)) << joined(lines);
    }
    // neuron-aia's input is Uint8: floats do not go in (the engine's dtype
    // check, logged by the engine)
    Ctx aia("hum_ext_aia_u8", kExtern);
    // An unchanged count after the next call shows that it failed before the plug-in was executed.
    int before = plugin_report().executes;
    EXPECT_EQ(1, VYN_HUM_segment_extern_c_opr(aia.ctx, cn.image, nullptr, &r, false, 2, 1));
    EXPECT_EQ(before, plugin_report().executes);
    ASSERT_EQ(0, VYN_HUM_segment_extern_c_opr_uint8(aia.ctx, img.image, nullptr, &r));
    EXPECT_EQ(0u, r->height);
}

// An output of no batch item has no bytes for the s1 x s3 rows its other
// axes give.
TEST_F(ExternSegTest, Uint8RowsMustLieInTheOutput) {
    Ctx empty("hum_ext_u8_empty", kExtern);
    ASSERT_EQ(0, empty.status);
    OwnedImage img = bgr_image(10, 12);
    const HumanSegResult* r = nullptr;
    std::vector<std::string> lines = sdk_test::sdk_texts_of([&] {
        // 192 rows of 64 bytes would need 12288 bytes where the output has none.
        EXPECT_EQ(10, VYN_HUM_segment_extern_c_opr_uint8(empty.ctx, img.image, nullptr, &r));
    });
    EXPECT_TRUE(contains(joined(lines), "192 rows 64 values apart pass the 0 values"))
            << joined(lines);
    EXPECT_EQ(nullptr, r);
    // rows of width floats, 0 apart, over an output of no values
    Ctx none("hum_ext_f32_0ch", kExtern);
    OwnedImage cn = float_image(10, 12, VYN_IMAGE_F32CN, 2);
    lines = sdk_test::sdk_texts_of([&] {
        // No output channels means a row distance of 0, and 96 x 0 fits in 0 values. The check
        // therefore has to count the width of a row too, not just the distance between rows.
        EXPECT_EQ(10, VYN_HUM_segment_extern_c_opr(none.ctx, cn.image, nullptr, &r, false, 2, 0));
    });
    EXPECT_TRUE(contains(joined(lines), "96 rows 0 values apart pass the 0 values"))
            << joined(lines);
    EXPECT_EQ(nullptr, r);
    // four axes of 2^32 - 1: their product does not fit 64 bits
    Ctx huge("hum_ext_u8_huge", kExtern);
    lines = sdk_test::sdk_texts_of([&] {
        // Status 1 here, against 10 for rows that do not fit: the output size itself cannot be
        // formed, so the row check is not what fails.
        EXPECT_EQ(1, VYN_HUM_segment_extern_c_opr_uint8(huge.ctx, img.image, nullptr, &r));
    });
    EXPECT_TRUE(contains(joined(lines), "too large to hold")) << joined(lines);
}

TEST_F(ExternSegTest, OutputShapesOfThreeAndFiveAxes) {
    Ctx three("hum_ext_3d", kExtern);
    OwnedImage img = bgr_image(4, 4);
    const HumanSegResult* r = nullptr;
    ASSERT_EQ(0, VYN_HUM_segment_extern_c_opr(three.ctx, img.image, nullptr, &r, false, 3, 1));
    EXPECT_EQ(6u, r->height);
    EXPECT_EQ(5u, r->width);
    // Three axes are read as one 6 x 5 plane: the last element is 5 x 5 + 4 = 29.
    EXPECT_EQ(29.f, r->rows[5][4]);
    Ctx five("hum_ext_5d", kExtern);
    std::vector<std::string> lines = sdk_test::sdk_texts_of([&] {
        EXPECT_EQ(1, VYN_HUM_segment_extern_c_opr(five.ctx, img.image, nullptr, &r, false, 3, 1));
    });
    EXPECT_TRUE(contains(joined(lines), "at most 4 are read")) << joined(lines);
}

TEST_F(ExternSegTest, UnknownWordsGiveEmptyResults) {
    Ctx c("hum_ext_unknown", kExtern);
    ASSERT_EQ(0, c.status);
    OwnedImage img = bgr_image(4, 4);
    OwnedImage f = float_image(4, 4, VYN_IMAGE_F32C4, 4);
    const HumanSegResult* r = nullptr;
    for (const Image* image : {img.image, f.image}) {
        // Four channels do not fit the BGR image, yet the status is 0: for an unknown device word
        // the channel count is not held against the image.
        ASSERT_EQ(0, VYN_HUM_segment_extern_c_opr(c.ctx, image, nullptr, &r, false, 4, 1));
        EXPECT_EQ(0u, r->height);
        EXPECT_EQ(0u, r->width);
    }
    ASSERT_EQ(0, VYN_HUM_segment_extern_c_opr_uint8(c.ctx, img.image, nullptr, &r));
    EXPECT_EQ(0u, r->height);
    // Neither entry reached the plug-in.
    EXPECT_EQ(0, plugin_report().executes);
}

TEST_F(ExternSegTest, TqrRunsTheGraph) {
    Ctx c("hum_ext_tqr", kExtern);
    ASSERT_EQ(0, c.status);
    OwnedImage img = bgr_image(5, 7);
    const HumanSegResult* r = nullptr;
    ASSERT_EQ(0, VYN_HUM_segment_extern_c_opr(c.ctx, img.image, nullptr, &r, false, 3, 1));
    EXPECT_EQ(5u, r->height);
    EXPECT_EQ(7u, r->width);
    // The graph path supplies a class value, where the plug-in echo above left it at 0.
    EXPECT_EQ(0.25f, r->class_value);
    // The last pixel of the 5 x 7 image, bytes 102 to 104. The graph's output there is the mean of
    // the three channels, compared with a tolerance for float rounding.
    const uint8_t* p = &img.bytes[3 * (4 * 7 + 6)];
    EXPECT_NEAR((float(p[0]) + p[1] + p[2]) / 3, r->rows[4][6], 1e-4);
    OwnedImage f = float_image(5, 7, VYN_IMAGE_F32C4, 4);
    std::vector<std::string> lines = sdk_test::sdk_texts_of([&] {
        // A float image is an error on the graph path, whereas the unknown device word gives
        // status 0 and an empty result.
        EXPECT_EQ(1, VYN_HUM_segment_extern_c_opr(c.ctx, f.image, nullptr, &r, false, 4, 1));
    });
    EXPECT_TRUE(contains(joined(lines), "unexpected desired mat")) << joined(lines);
    ASSERT_EQ(0, VYN_HUM_segment_extern_c_opr_uint8(c.ctx, img.image, nullptr, &r));
    EXPECT_EQ(0u, r->height);
}

TEST_F(ExternSegTest, ModelTextsMustBeNumbers) {
    struct Row {
        const char* pack;
        const char* text;
    };
    const Row rows[] = {
            {"hum_ext_bad_scale", "the scale text \"0.5x\" is not a number"},
            {"hum_dla_count0", "an output count of 0 (1 to 16)"},
            {"hum_dla_short", "1 scales and 2 zero points for 2 outputs"},
    };
    for (const Row& row : rows) {
        std::vector<uint8_t> blob = memory_pack(row.pack);
        void* ctx = &ctx;
        std::vector<std::string> lines =
                sdk_test::sdk_texts_of([&] { EXPECT_EQ(1, kExtern(blob.data(), nullptr, &ctx)); });
        EXPECT_TRUE(contains(joined(lines), row.text)) << joined(lines);
        // Unlike a missing loader or descriptor, which sets the handle to null, a bad model text
        // leaves the caller's variable untouched.
        EXPECT_EQ(&ctx, ctx);
    }
    // Empty pieces are kept: four commas give five pieces, and an empty text gives one empty
    // piece.
    EXPECT_EQ((std::vector<std::string>{"", "a", "", "b", ""}), sdk::split_text(",a,,b,", ','));
    EXPECT_EQ((std::vector<std::string>{""}), sdk::split_text("", ','));
    EXPECT_EQ(-12.5, sdk::number_text("-1.25e1", "D", "scale"));
    // The whole text must be one number, so blanks at either end or a second value after a comma
    // are refused.
    for (const char* bad : {"", " 1", "1 ", "0x", "1,2"})
        EXPECT_NE("", image_test::failure_of([&] { sdk::number_text(bad, "D", "scale"); })) << bad;
    // Twenty nines pass the range of a 64-bit integer.
    EXPECT_NE("", image_test::failure_of(
                          [&] { sdk::integer_text("99999999999999999999", "D", "count"); }));
    EXPECT_NE("", image_test::failure_of([&] { sdk::integer_text("2.0", "D", "count"); }));
}

TEST_F(ExternSegTest, AiaFeedsTheChosenPlane) {
    // Sets the level to 3 so that the 0 read below must come from the maker, and restores the
    // former level when the test ends.
    sdk_test::ScopedSdkLogLevel keep(3);
    Ctx c("hum_ext_aia_echo", kAia);
    ASSERT_EQ(0, c.status);
    int level = -1;
    VYN_get_log_level(&level);
    EXPECT_EQ(0, level);
    VYN_set_log_level(5);
    OwnedImage img = bgr_image(6, 4);
    const HumanSegResult* r = nullptr;
    ASSERT_EQ(0, VYN_HUM_segment_aia_extern_c_opr(c.ctx, img.image, nullptr, &r, true, 3, 0));
    AnalysisCOprReport rep = plugin_report();
    EXPECT_EQ(EXTERN_C_OPR_UINT8, rep.input_dtype[0]);
    EXPECT_EQ((std::vector<uint32_t>{1, 6, 4, 3}),
              input_shape(rep));
    EXPECT_EQ(6u, r->height);
    EXPECT_EQ(4u, r->width);
    // Element 4 of the flat echo, past the width of 4: the echo is contiguous, so rows[0] reaches
    // on into the following values.
    EXPECT_EQ(float(0.5 * (double(img.bytes[4]) - 128)), r->rows[0][4]);
    // One input channel makes the last axis of the tensor 1 for the same BGR image.
    ASSERT_EQ(0, VYN_HUM_segment_aia_extern_c_opr(c.ctx, img.image, nullptr, &r, true, 1, 0));
    rep = plugin_report();
    EXPECT_EQ((std::vector<uint32_t>{1, 6, 4, 1}),
              input_shape(rep));
    EXPECT_EQ(2u, rep.executes);

    // Channel counts of 2 and 0 are refused with status 10 for this byte image, while the float
    // image below gives 1 whatever its count.
    EXPECT_EQ(10, VYN_HUM_segment_aia_extern_c_opr(c.ctx, img.image, nullptr, &r, true, 2, 0));
    EXPECT_EQ(10, VYN_HUM_segment_aia_extern_c_opr(c.ctx, img.image, nullptr, &r, true, 0, 0));
    OwnedImage f3 = float_image(6, 4, VYN_IMAGE_F32C3, 3);
    EXPECT_EQ(1, VYN_HUM_segment_aia_extern_c_opr(c.ctx, f3.image, nullptr, &r, false, 3, 0));
    EXPECT_EQ(1, VYN_HUM_segment_aia_extern_c_opr(c.ctx, f3.image, nullptr, &r, false, 2, 0));
    // Still the two good calls from above: none of the four refused ones ran the plug-in.
    EXPECT_EQ(2u, plugin_report().executes);

    Ctx u8("hum_aia_u8", kAia);
    ASSERT_EQ(0, VYN_HUM_segment_aia_extern_c_opr(u8.ctx, img.image, nullptr, &r, true, 3, 0));
    EXPECT_EQ(256u, r->height);
    EXPECT_EQ(192u, r->width);
    for (size_t i = 0; i < 256; ++i) ASSERT_EQ(r->rows[0] + i * 192, r->rows[i]);
    // Codes 128 and 130 with scale 0.5 and zero point 128 give 0 and 1.
    EXPECT_EQ(0.0f, r->rows[0][128]);
    EXPECT_EQ(1.0f, r->rows[0][130]);

    Ctx snpe("hum_aia_snpe", kAia);
    ASSERT_EQ(0, snpe.status);
    // The AIA entry answers this device word with status 0 and an empty result.
    ASSERT_EQ(0, VYN_HUM_segment_aia_extern_c_opr(snpe.ctx, img.image, nullptr, &r, true, 3, 0));
    EXPECT_EQ(0u, r->height);
    EXPECT_EQ(0u, r->width);
    // An AIA context handed to the other family's entry is refused with status 2, so the two kinds
    // of handle cannot be swapped.
    EXPECT_EQ(2, VYN_HUM_segment_extern_c_opr(snpe.ctx, img.image, nullptr, &r, true, 3, 1));
}

}  // namespace
