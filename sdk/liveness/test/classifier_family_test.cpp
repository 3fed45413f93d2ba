// What the classifier families feed their networks and read back, seen
// through echo and constant models and the driver input tap.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/analysis_kit.h"
#include "support/family_test_util.h"
#include "support/sdk_test_support.h"
#include "vynbase_fd.h"

namespace {

using family_test::Ctx;
using family_test::make_image;
using family_test::memory_pack;
using family_test::OwnedImage;


// Returned as a vector so that a mismatch in rank or in one size fails a single comparison and
// prints the whole shape.
std::vector<size_t> dims(const engine::HostTensor& t) {
    std::vector<size_t> d;
    for (size_t i = 0; i < t.shape().ndim; ++i) d.push_back(t.shape()[i]);
    return d;
}

// Reads the elements as one unbroken run of bytes, so it suits Uint8 tensors without gaps between
// rows.
std::vector<uint8_t> bytes(const engine::HostTensor& t) {
    const uint8_t* p = t.ptr<uint8_t>();
    return std::vector<uint8_t>(p, p + t.layout().total_nr_elems());
}

// The plane of (rows, cols, channels) laid out planar.
std::vector<uint8_t> chw(const std::vector<uint8_t>& hwc, size_t rows, size_t cols, size_t ch) {
    // Example with 2 x 2 pixels and 3 channels: row 1, column 0, channel 2 is read at (1 * 2 + 0)
    // * 3 + 2 = 8 and written at (2 * 2 + 1) * 2 + 0 = 10.
    std::vector<uint8_t> out(hwc.size());
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c)
            for (size_t k = 0; k < ch; ++k)
                out[(k * rows + r) * cols + c] = hwc[(r * cols + c) * ch + k];
    return out;
}

// Sets a global option for a scope and puts the old value back, even when an ASSERT leaves the
// test early. Without that, later tests in the same process would run with the changed option.
class GlobalOption {
public:
    GlobalOption(int id, int value) : m_id(id) {
        // The old value must be read before the new one is set, or the destructor would restore
        // the new one.
        VYN_get_global_option(id, &m_old);
        VYN_set_global_option(id, value);
    }
    ~GlobalOption() { VYN_set_global_option(m_id, m_old); }

private:
    int m_id, m_old = 0;
};

TEST(BeautyTest, InputIsPlanarInThePacksColourSpace) {
    struct Row {
        const char* pack;
        int flag;
        size_t channels;
    };
    for (const Row& r :
         {Row{"beauty_gray", VYN_IMAGE_GRAY, 1}, Row{"beauty_bgr", VYN_IMAGE_BGR, 3}}) {
        SCOPED_TRACE(r.pack);
        // The tap is in place before the context is made, so the count of one below also shows
        // that making the context ran no model.
        sdk_test::InputTap tap;
        Ctx c(r.pack, VYN_make_beauty_context_from_memory);
        OwnedImage img = make_image(480, 640, r.flag);
        const BeautyResult* result = nullptr;
        ASSERT_EQ(0, VYN_predict_beauty(c.ctx, img.image, &result));
        ASSERT_EQ(1u, tap.runs());
        const sdk_test::InputTap::Run run = tap.run(0);
        const engine::HostTensor* data = run.input("data");
        ASSERT_NE(nullptr, data);
        EXPECT_EQ((std::vector<size_t>{1, r.channels, 480, 640}), dims(*data));
        // The picture is stored pixel by pixel, while the network is fed plane by plane; the
        // expected bytes are reordered to match.
        std::vector<uint8_t> want = chw(img.plane, 480, 640, r.channels);
        EXPECT_EQ(want, bytes(*data));
        // the echo's "pred" is the input
        EXPECT_EQ(r.channels, result->dim1);
        EXPECT_EQ(480u, result->dim2);
        EXPECT_EQ(640u, result->dim3);
        // The tap shows what went in and this compares what the caller gets, so input and result
        // are checked apart.
        EXPECT_EQ(0, std::memcmp(want.data(), result->data, want.size()));
        int spaces = 0;
        VYN_get_color_spaces(c.ctx, &spaces);
        // The count follows the pack and not the family: 2 for the three-channel model, 1 for the
        // gray one.
        EXPECT_EQ(r.channels == 3 ? 2 : 1, spaces);
    }
}

TEST(BeautyTest, WarmUpShapesDataChannelLast) {
    sdk_test::InputTap tap;
    Ctx c("beauty_bgr", VYN_make_beauty_context_from_memory);
    ASSERT_EQ(0, VYN_beauty_model_warmup(c.ctx, 6, 10));
    ASSERT_EQ(1u, tap.runs());
    const sdk_test::InputTap::Run run = tap.run(0);
    const engine::HostTensor* data = run.input("data");
    // A prediction feeds this pack 1 x 3 x height x width, but the warm-up puts the channels last.
    // The difference is expected here, so unifying the two breaks this test.
    EXPECT_EQ((std::vector<size_t>{1, 6, 10, 3}), dims(*data));
    // 6 * 10 * 3 gives 180 bytes, all zero.
    EXPECT_EQ(std::vector<uint8_t>(180, 0), bytes(*data));
}

TEST(BeautyTest, FailedPredictionsKeepTheResult) {
    struct Row {
        const char* pack;
        int flag;
        const char* text;  // part of the logged line
    };
    const Row rows[] = {
            // "pred" must be Uint8: the engine's check, logged by the engine
            {"beauty_f32", VYN_IMAGE_BGR, nullptr},
            {"beauty_bad_flag", VYN_IMAGE_BGR, "unknown Image::ColorSpace"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pack);
        Ctx c(r.pack, VYN_make_beauty_context_from_memory);
        OwnedImage img = make_image(8, 8, r.flag);
        const BeautyResult* result = nullptr;
        int status = 0;
        // The log is captured around the call alone, so lines[0] is the first line of the failed
        // prediction and not one from making the context.
        auto lines = sdk_test::sdk_lines_of(
                [&] { status = VYN_predict_beauty(c.ctx, img.image, &result); });
        EXPECT_EQ(VYN_STATUS_FAILED, status);
        EXPECT_EQ(nullptr, result);
        // Without a text the failure is not looked for in the SDK's lines; the status and the
        // untouched result are the whole check.
        if (!r.text) continue;
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(std::string::npos, lines[0].text.find(r.text)) << lines[0].text;
    }
}

// A YUV picture for a BGR model: the image converts it (NV21, as OpenCV).
TEST(BeautyTest, YuvImageIsConvertedToBgr) {
    Ctx c("beauty_bgr", VYN_make_beauty_context_from_memory);
    OwnedImage img = make_image(16, 24, VYN_IMAGE_YUV);
    const BeautyResult* result = nullptr;
    ASSERT_EQ(0, VYN_predict_beauty(c.ctx, img.image, &result));
    // NV21 keeps a half-height chroma plane under the brightness plane, so a picture of 16 rows
    // takes 16 * 3 / 2 = 24 rows of 24 bytes.
    cv::Mat yuv(24, 24, CV_8UC1, img.plane.data()), bgr;
    cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_NV21);
    std::vector<uint8_t> want =
            chw(std::vector<uint8_t>(bgr.data, bgr.data + bgr.total() * 3), 16, 24, 3);
    // The conversion must match OpenCV's byte for byte; no rounding difference is allowed, unlike
    // in the QR resize test.
    EXPECT_EQ(0, std::memcmp(want.data(), result->data, want.size()));
}

TEST(DiffusorTest, OneValuePerImage) {
    // Both packs must give the same values for the same three images, whatever way their graphs
    // treat a batch.
    for (const char* pack : {"diffusor_echo", "diffusor_joined"}) {
        SCOPED_TRACE(pack);
        Ctx c(pack, VYN_make_diffusor_context_from_memory);
        std::vector<OwnedImage> imgs;
        // Each image has its own seed, so values given in the wrong order would normally show.
        for (uint32_t s = 1; s <= 3; ++s) imgs.push_back(make_image(224, 224, VYN_IMAGE_BGR, s));
        Image* list[] = {imgs[0].image, imgs[1].image, imgs[2].image};
        ResultList result{};
        ASSERT_EQ(0, VYN_predict_diffusor(c.ctx, list, 3, &result));
        ASSERT_EQ(3u, result.count);
        const float* values = static_cast<const float*>(result.items);
        // the echo's first value of item i: its pixel (0, 0), blue
        for (int i = 0; i < 3; ++i) EXPECT_EQ(float(imgs[i].plane[0]), values[i]);
    }
}

TEST(DiffusorTest, BadBatchesKeepThePreviousResults) {
    Ctx c("diffusor_echo", VYN_make_diffusor_context_from_memory);
    // The second image is one column wider, the smallest difference that must still be refused in
    // one batch.
    OwnedImage a = make_image(224, 224, VYN_IMAGE_BGR, 1),
               b = make_image(224, 225, VYN_IMAGE_BGR, 2);
    Image* one[] = {a.image};
    ResultList result{};
    ASSERT_EQ(0, VYN_predict_diffusor(c.ctx, one, 1, &result));
    // Copies the record, not the values: first.items keeps pointing at the storage the first call
    // returned, which the loop reads again after each refusal.
    const ResultList first = result;
    Image* mixed[] = {a.image, b.image};
    Image* with_null[] = {a.image, nullptr};
    struct Row {
        Image* const* images;
        uint64_t count;
        int status;
    };
    // Mixed sizes, no images and too many images give status 10, while a null image in the list
    // gives 3. The list called one has a single pointer, so the two huge counts must be refused
    // before the list is walked.
    const Row rows[] = {{mixed, 2, 10},
                        {one, 0, 10},
                        {one, VYN_MAX_CLIENT_COUNT + 1, 10},
                        {one, uint64_t(-1), 10},
                        {with_null, 2, 3}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.count);
        // A fresh record each time shows that a refused call hands out no items.
        ResultList out{};
        EXPECT_EQ(r.status, VYN_predict_diffusor(c.ctx, r.images, r.count, &out));
        EXPECT_EQ(nullptr, out.items);
        EXPECT_EQ(float(a.plane[0]), *static_cast<const float*>(first.items));
        EXPECT_EQ(1u, first.count);
    }
}

TEST(QrCodeTest, InputIsTheLinearResizeOfTheGrayPlane) {
    for (int flag : {VYN_IMAGE_GRAY, VYN_IMAGE_BGR}) {
        SCOPED_TRACE(flag);
        // The context is made before the tap here, so the tap counts the run of the detection
        // alone.
        Ctx c("qr_echo", VYN_make_qrcode_context_from_memory);
        sdk_test::InputTap tap;
        // 60 x 50 shrinks by different factors, 60 / 24 = 2.5 down and 50 / 32 = 1.5625 across, so
        // swapped height and width would not go unseen.
        OwnedImage img = make_image(60, 50, flag);
        float result[5] = {};
        ASSERT_EQ(0, VYN_detect_qrcode(c.ctx, img.image, result));
        ASSERT_EQ(1u, tap.runs());
        const sdk_test::InputTap::Run run = tap.run(0);
        const engine::HostTensor* data = run.input("data");
        EXPECT_EQ((std::vector<size_t>{1, 24, 32, 1}), dims(*data));
        cv::Mat src(60, 50, flag == VYN_IMAGE_GRAY ? CV_8UC1 : CV_8UC3, img.plane.data()), gray,
                want;
        if (flag == VYN_IMAGE_GRAY)
            gray = src;
        else
            cv::cvtColor(src, gray, cv::COLOR_BGR2GRAY);
        // OpenCV's Size takes the width first: (32, 24) is the model's 24 rows of 32.
        cv::resize(gray, want, cv::Size(32, 24), 0, 0, cv::INTER_LINEAR);
        std::vector<uint8_t> got = bytes(*data);
        // the SDK's linear rule and OpenCV's may differ by one
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(int(want.data[i]), int(got[i]), 1) << "at " << i;
        // Compared with the tapped input and not with OpenCV's picture, so this check can be
        // exact.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(float(got[i]), result[i]);
    }
}

TEST(QrCodeTest, FirstFiveValuesOrAnOrderlyFailure) {
    OwnedImage img = make_image(30, 40, VYN_IMAGE_GRAY);
    {
        Ctx c("qr_const8", VYN_make_qrcode_context_from_memory);
        float result[5] = {};
        ASSERT_EQ(0, VYN_detect_qrcode(c.ctx, img.image, result));
        // These fractions and negatives are exact in a float, so the comparison needs no tolerance
        // and shows that the values are neither rounded nor clamped.
        const float want[5] = {0.5f, -1.5f, 2.25f, 3.f, -4.75f};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(want[i], result[i]);
    }
    Ctx c("qr_const3", VYN_make_qrcode_context_from_memory);
    // The nines show that a failing detection copies nothing, not even the values it does have.
    float result[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(VYN_STATUS_FAILED, VYN_detect_qrcode(c.ctx, img.image, result));
    for (float v : result) EXPECT_EQ(9.f, v);
    // a model input of a negative size is refused when the context is made
    std::vector<uint8_t> bad = memory_pack("qr_bad_size");
    void* ctx = nullptr;
    // The refusal comes from the maker, so the caller never gets a context that would fail at its
    // first image.
    EXPECT_EQ(VYN_STATUS_FAILED, VYN_make_qrcode_context_from_memory(bad.data(), nullptr, &ctx));
    EXPECT_EQ(nullptr, ctx);
}

TEST(QrCodeTest, WarmUpRunsOnceWithOption4) {
    for (int warm : {0, 1}) {
        SCOPED_TRACE(warm);
        // The warm-up happens while the context is made, so both the option and the tap must be
        // set before that. The option's destructor restores it after each pass.
        GlobalOption option(VYN_OPTION_WARM_UP, warm);
        sdk_test::InputTap tap;
        Ctx c("qr_echo", VYN_make_qrcode_context_from_memory);
        // The runs must equal the option's value: none for 0, one for 1.
        ASSERT_EQ(size_t(warm), tap.runs());
        if (!warm) continue;
        const sdk_test::InputTap::Run run = tap.run(0);
        const engine::HostTensor* data = run.input("data");
        EXPECT_EQ((std::vector<size_t>{1, 24, 32, 1}), dims(*data));
        // The warm-up frame is 24 * 32 = 768 zero bytes of the model's own size; no image from a
        // caller is needed.
        EXPECT_EQ(std::vector<uint8_t>(24 * 32, 0), bytes(*data));
    }
}

TEST(SceneSegmentTest, MaskOfTheImagesSizeAndTwoTimingLines) {
    Ctx c("seg_echo", VYN_make_scene_segment_context_from_memory);
    OwnedImage img = make_image(480, 640, VYN_IMAGE_BGR);
    SceneSegmentResult result{};
    testing::internal::CaptureStdout();
    int status = VYN_predict_scene_segment(c.ctx, img.image, &result);
    std::string out = testing::internal::GetCapturedStdout();
    // Checked after the capture has ended, because a failing ASSERT returns at once and would
    // leave stdout captured for the tests after this one.
    ASSERT_EQ(0, status);
    EXPECT_EQ(480u, result.height);
    EXPECT_EQ(640u, result.width);
    // The echo returns all three channels, so 480 * 640 * 3 = 921600 bytes are compared. The
    // driver accepts that, as it refuses only outputs below height * width.
    EXPECT_EQ(0, std::memcmp(img.plane.data(), result.mask, img.plane.size()));
    // regex_match must cover the whole output: the two lines in this order and nothing else on
    // stdout.
    std::regex lines("TOBGR TIME COST: [0-9.e+-]+ ms\\.\nRUN MODEL TIME COST: [0-9.e+-]+ ms\\.\n");
    EXPECT_TRUE(std::regex_match(out, lines)) << out;
}

TEST(SceneSegmentTest, ShortMaskIsRefused) {
    Ctx c("seg_short", VYN_make_scene_segment_context_from_memory);
    OwnedImage img = make_image(8, 8, VYN_IMAGE_BGR);
    // The sevens and the null mask are what a refused call must leave, since predict fills the
    // record after the driver has returned.
    SceneSegmentResult result{7, 7, nullptr};
    // The size check comes after the run, so the timing lines are printed even though the call
    // fails; the capture keeps them out of the test's output.
    testing::internal::CaptureStdout();
    const int status = VYN_predict_scene_segment(c.ctx, img.image, &result);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(VYN_STATUS_FAILED, status);
    EXPECT_EQ(7u, result.height);
    EXPECT_EQ(nullptr, result.mask);
}

TEST(ClassifierNullArgumentsTest, PredictEntriesInOrder) {
    Ctx beauty("beauty_bgr", VYN_make_beauty_context_from_memory);
    Ctx diffusor("diffusor_echo", VYN_make_diffusor_context_from_memory);
    Ctx qr("qr_echo", VYN_make_qrcode_context_from_memory);
    Ctx seg("seg_echo", VYN_make_scene_segment_context_from_memory);
    OwnedImage img = make_image(8, 8, VYN_IMAGE_BGR);
    Image* im = img.image;
    Image* list[] = {im};
    struct Row {
        std::function<int()> call;
        const char* name;
    };
    // Arguments are checked from left to right: with several nulls the first one is named. The
    // rows go from all null to one null at the end, so a changed order of checks shows up as a
    // wrong name.
    const std::vector<Row> rows = {
            {[&] { return VYN_predict_beauty(nullptr, nullptr, nullptr); }, "ctx"},
            {[&] { return VYN_predict_beauty(beauty.ctx, nullptr, nullptr); }, "image"},
            {[&] { return VYN_predict_beauty(beauty.ctx, im, nullptr); }, "result"},
            {[&] { return VYN_beauty_model_warmup(nullptr, 1, 1); }, "ctx"},
            {[&] { return VYN_predict_diffusor(nullptr, nullptr, 0, nullptr); }, "ctx"},
            {[&] { return VYN_predict_diffusor(diffusor.ctx, nullptr, 1, nullptr); }, "images"},
            {[&] { return VYN_predict_diffusor(diffusor.ctx, list, 1, nullptr); }, "result"},
            {[&] { return VYN_detect_qrcode(nullptr, nullptr, nullptr); }, "ctx"},
            {[&] { return VYN_detect_qrcode(qr.ctx, nullptr, nullptr); }, "image"},
            {[&] { return VYN_detect_qrcode(qr.ctx, im, nullptr); }, "result"},
            {[&] { return VYN_predict_scene_segment(nullptr, nullptr, nullptr); }, "ctx"},
            {[&] { return VYN_predict_scene_segment(seg.ctx, nullptr, nullptr); }, "image"},
            {[&] { return VYN_predict_scene_segment(seg.ctx, im, nullptr); }, "result"},
    };
    for (const Row& r : rows) {
        int status = 0;
        auto lines = sdk_test::sdk_lines_of([&] { status = r.call(); });
        EXPECT_EQ(VYN_STATUS_NULL_ARGUMENT, status) << r.name;
        // One line exactly: the call must stop at the first null and not report the others too.
        ASSERT_EQ(1u, lines.size()) << r.name;
        EXPECT_EQ(std::string("null pointer: ") + r.name, lines[0].text);
    }
}

}  // namespace
