// HDR, super-resolution and YUV super-resolution: what the frames feed the
// networks, the items and records handed back, sizes and frames refused.
#include <gtest/gtest.h>

#include <cstring>

#include "sdk/enhance/burst.h"
#include "support/analysis_kit.h"
#include "support/engine_start.h"
#include "support/enhance_test_util.h"
#include "support/human_test_util.h"
#include "support/sdk_test_support.h"

// Runs the HDR, super-resolution and YUV super-resolution entry points on contexts built from
// named test packs and compares what comes back value by value. A test fills images from seeded
// data, makes a context, calls predict and reads the result through pointers the SDK hands out, so
// frames and context stay in scope until the comparisons end. An input tap created before the call
// of interest records what the network runs received, and a run count of zero shows that an input
// was refused before inference. Failing calls are checked by status code and, in places, by the
// exact logged text.
static_assert(sizeof(SRResult) == 32 && sizeof(YUVSRResult) == 32, "records");
// In a 32-byte record, offset 24 puts this field in the last eight bytes; code that reads the
// record by its layout depends on that position.
static_assert(offsetof(YUVSRResult, zero) == 24, "YUVSRResult");

namespace {

using human_test::Ctx;
using namespace enhance_test;

// Three bytes a pixel, so 4 by 6 gives 72. The plane is filled before make(), and the caller keeps
// the returned owner alive while it uses the borrowed image pointer. A failing make() marks the
// test as failed but still returns the frame, because EXPECT does not stop.
TestImagePtr bgr_frame(uint64_t rows, uint64_t cols, uint32_t seed) {
    auto t = std::make_unique<TestImage>(rows, cols);
    t->bgr = bytes(rows * cols * 3, seed);
    EXPECT_EQ(0, t->make());
    return t;
}

// One byte a pixel, so 4 by 6 gives 24. The channels value goes straight to TestImage and stays 0
// unless a test passes another, as the YUV test does with 1.
TestImagePtr gray_frame(uint64_t rows, uint64_t cols, uint32_t seed, uint64_t channels = 0) {
    auto t = std::make_unique<TestImage>(rows, cols, channels);
    t->gray = bytes(rows * cols, seed);
    EXPECT_EQ(0, t->make());
    return t;
}

TEST(HDRTest, ItemsFollowPred) {
    Ctx c("hdr_echo", VYN_make_hdr_context_from_memory);
    ASSERT_EQ(0, c.status);
    int h = 0, w = 0;
    ASSERT_EQ(0, VYN_hdr_input_size(c.ctx, &h, &w));
    EXPECT_EQ(4, h);
    EXPECT_EQ(6, w);
    std::vector<TestImagePtr> frames;
    // A different seed for each frame lets the comparison below tell items apart, so a swapped
    // order would show.
    for (uint32_t i = 0; i < 3; ++i) frames.push_back(bgr_frame(4, 6, i));
    std::vector<Image*> batch;
    // The batch holds borrowed pointers; frames owns the images and has to outlive the predict
    // calls.
    for (auto& f : frames) batch.push_back(f->image);
    ResultList r{};
    ASSERT_EQ(0, VYN_predict_hdr(c.ctx, batch.data(), 3, &r));
    ASSERT_EQ(3u, r.count);
    // items is an array of pointers, one for each result, and its bytes carry no length of their
    // own. The reader has to know the size: 4 * 6 * 3 = 72 bytes here.
    auto items = static_cast<const uint8_t* const*>(r.items);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(frames[i]->bgr, std::vector<uint8_t>(items[i], items[i] + 72)) << i;

    // The item count follows the network's output and not the batch size: five frames go in and
    // one item comes out. Frames 0 and 1 are added again to reach five, so the same image may
    // appear twice in a batch.
    Ctx one("hdr_one", VYN_make_hdr_context_from_memory);
    ASSERT_EQ(0, one.status);
    batch.push_back(frames[0]->image);
    batch.push_back(frames[1]->image);
    ASSERT_EQ(0, VYN_predict_hdr(one.ctx, batch.data(), 5, &r));
    ASSERT_EQ(1u, r.count);
    // The second call overwrote r, so the items pointer is fetched again before it is read.
    items = static_cast<const uint8_t* const*>(r.items);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), std::vector<uint8_t>(items[0], items[0] + 4));
}

TEST(HDRTest, GrayFramesBecomeBgr) {
    Ctx c("hdr_echo", VYN_make_hdr_context_from_memory);
    TestImagePtr frame = gray_frame(4, 6, 3);
    Image* batch[1] = {frame->image};
    ResultList r{};
    ASSERT_EQ(0, VYN_predict_hdr(c.ctx, batch, 1, &r));
    const uint8_t* item = static_cast<const uint8_t* const*>(r.items)[0];
    // Each gray byte is repeated in the three channels of its pixel: gray[5] must appear at item
    // bytes 15, 16 and 17.
    for (size_t k = 0; k < 24; ++k)
        for (size_t ch = 0; ch < 3; ++ch) EXPECT_EQ(frame->gray[k], item[k * 3 + ch]) << k;
}

TEST(HDRTest, FrameSizeGate) {
    Ctx c("hdr_1080p", VYN_make_hdr_context_from_memory);
    ASSERT_EQ(0, c.status);
    int h = 0, w = 0;
    ASSERT_EQ(0, VYN_hdr_input_size(c.ctx, &h, &w));
    EXPECT_EQ(1080, h);
    EXPECT_EQ(1920, w);
    // Created ahead of the refused calls, so that a run started by one of them would be counted.
    sdk_test::InputTap tap;
    // Both frames hold 1080 * 1920 * 3 = 6220800 bytes, so a check on byte count alone would let
    // the tall one through. Height and width must match separately.
    TestImagePtr wide = bgr_frame(1080, 1920, 1), tall = bgr_frame(1920, 1080, 2);
    Image* both[2] = {wide->image, tall->image};
    ResultList r{};
    // both + 1 passes the tall frame alone. The next call puts it behind a good frame, which shows
    // that one wrong frame refuses the whole batch.
    EXPECT_EQ(10, VYN_predict_hdr(c.ctx, both + 1, 1, &r));
    EXPECT_EQ(10, VYN_predict_hdr(c.ctx, both, 2, &r));
    EXPECT_EQ(10, VYN_predict_hdr(c.ctx, both, 0, &r));
    // The array has just two pointers, so the count must be refused before the entries are walked.
    EXPECT_EQ(10, VYN_predict_hdr(c.ctx, both, VYN_MAX_CLIENT_COUNT + 1, &r));
    EXPECT_EQ(0u, tap.runs());
    ASSERT_EQ(0, VYN_predict_hdr(c.ctx, both, 1, &r));
    EXPECT_EQ(1u, r.count);
    EXPECT_EQ(0, std::memcmp(wide->bgr.data(), static_cast<const uint8_t* const*>(r.items)[0],
                             wide->bgr.size()));
    EXPECT_EQ(10, VYN_hdr_model_warmup(c.ctx, 0));
    ASSERT_EQ(0, VYN_hdr_model_warmup(c.ctx, 1));
    // The two runs are the good predict and the warm-up with count 1; the warm-up with count 0 was
    // refused and adds none. Index 1 is therefore the warm-up, whose dims put the batch first and
    // the channels last.
    ASSERT_EQ(2u, tap.runs());
    EXPECT_EQ((std::vector<size_t>{1, 1080, 1920, 3}), human_test::dims(*tap.run(1).input("data")));
}

TEST(HDRTest, Arguments) {
    Ctx c("hdr_echo", VYN_make_hdr_context_from_memory);
    TestImagePtr frame = bgr_frame(4, 6, 1);
    // The null second entry is reached only by the row that passes a count of 2, and it is
    // reported under the same name as a null array.
    Image* batch[2] = {frame->image, nullptr};
    ResultList r{};
    int v = 0;
    // Each row pairs a call that has one null argument with the name expected for it. The lambdas
    // capture by reference, so c, batch, r and v must live until the table has been run.
    expect_null_rows({
            {[&] { return VYN_predict_hdr(nullptr, batch, 1, &r); }, "ctx"},
            {[&] { return VYN_predict_hdr(c.ctx, nullptr, 1, &r); }, "images"},
            {[&] { return VYN_predict_hdr(c.ctx, batch, 1, nullptr); }, "result"},
            {[&] { return VYN_predict_hdr(c.ctx, batch, 2, &r); }, "images"},
            {[&] { return VYN_hdr_input_size(c.ctx, nullptr, &v); }, "height"},
            {[&] { return VYN_hdr_input_size(c.ctx, &v, nullptr); }, "width"},
            {[&] { return VYN_hdr_model_warmup(nullptr, 1); }, "ctx"},
            {[&] { return VYN_make_hdr_context_from_memory(c.blob.data(), nullptr, nullptr); },
             "ctx"},
    });
    // The context is built inside the callback so that the text logged by its maker is captured. A
    // pack with two models is refused with status 4.
    std::vector<std::string> lines = sdk_test::sdk_texts_of([] {
        Ctx two("hdr_echo_two", VYN_make_hdr_context_from_memory);
        EXPECT_EQ(4, two.status);
    });
    EXPECT_EQ(std::vector<std::string>{"SDK[ERR] Error[4] HDRContext unexpected number of models: 2"},
              lines);
}

TEST(SRTest, ImgInterleavesFrameAThenB) {
    Ctx c("sr_img", VYN_make_sr_context_from_memory);
    ASSERT_EQ(0, c.status);
    int spaces = 0;
    const char* text = nullptr;
    ASSERT_EQ(0, VYN_get_color_spaces(c.ctx, &spaces));
    ASSERT_EQ(0, VYN_describe(c.ctx, &text));
    EXPECT_EQ(2, spaces);
    EXPECT_STREQ("sr/pair", text);
    TestImagePtr a = bgr_frame(4, 6, 1), b = bgr_frame(4, 6, 2);
    const SRResult* r = nullptr;
    ASSERT_EQ(0, VYN_predict_sr(c.ctx, a->image, b->image, &r));
    EXPECT_EQ((std::vector<uint64_t>{4, 6, 6}), (std::vector<uint64_t>{r->dim1, r->dim2, r->dim3}));
    auto pred = static_cast<const uint8_t*>(r->data);
    // A pixel takes six bytes, three from frame A and then three from frame B. For px = 1 and k =
    // 2, source byte 5 of A lands at pred[8] and byte 5 of B at pred[11].
    for (size_t px = 0; px < 24; ++px)
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(a->bgr[px * 3 + k], pred[px * 6 + k]);
            EXPECT_EQ(b->bgr[px * 3 + k], pred[px * 6 + 3 + k]);
        }
    // the warm-up warms "img"
    sdk_test::InputTap tap;
    // The 5 by 7 size differs from the 4 by 6 frames, so the dims seen below come from the warm-up
    // arguments and not from the earlier predict. The tap starts counting when it is created,
    // hence one run.
    ASSERT_EQ(0, VYN_sr_model_warmup(c.ctx, 5, 7));
    ASSERT_EQ(1u, tap.runs());
    EXPECT_EQ((std::vector<size_t>{1, 5, 7, 6}), human_test::dims(*tap.run(0).input("img")));
    EXPECT_EQ(10, VYN_sr_model_warmup(c.ctx, 0, 7));
    // a gray pack cannot feed six bytes a pixel
    Ctx gray("sr_img_gray", VYN_make_sr_context_from_memory);
    EXPECT_EQ(1, gray.status);
    EXPECT_EQ(nullptr, gray.ctx);
}

// Here each channel is a whole plane, with the planes of A ahead of those of B. The loop runs the
// same checks on a BGR pack with three planes a frame and a gray pack with one.
TEST(SRTest, PlanarPairs) {
    for (bool gray : {false, true}) {
        SCOPED_TRACE(gray ? "gray" : "bgr");
        Ctx c(gray ? "sr_gray" : "sr_planar", VYN_make_sr_context_from_memory);
        ASSERT_EQ(0, c.status);
        int spaces = 0;
        ASSERT_EQ(0, VYN_get_color_spaces(c.ctx, &spaces));
        EXPECT_EQ(gray ? 1 : 2, spaces);
        TestImagePtr a = gray ? gray_frame(4, 6, 1) : bgr_frame(4, 6, 1);
        TestImagePtr b = gray ? gray_frame(4, 6, 2) : bgr_frame(4, 6, 2);
        const SRResult* r = nullptr;
        ASSERT_EQ(0, VYN_predict_sr(c.ctx, a->image, b->image, &r));
        const uint64_t ch = gray ? 1 : 3;
        // The first dim counts the planes of both frames: 6 for BGR and 2 for gray.
        EXPECT_EQ((std::vector<uint64_t>{2 * ch, 4, 6}),
                  (std::vector<uint64_t>{r->dim1, r->dim2, r->dim3}));
        auto pred = static_cast<const uint8_t*>(r->data);
        const std::vector<uint8_t>& pa = gray ? a->gray : a->bgr;
        const std::vector<uint8_t>& pb = gray ? b->gray : b->bgr;
        for (size_t k = 0; k < ch; ++k)
            for (size_t px = 0; px < 24; ++px) {
                // Interleaved source, planar result, 24 bytes a plane. In BGR with px = 5 and k =
                // 1, source byte 16 of A is at pred[29] and that of B at pred[(3 + 1) * 24 + 5] =
                // pred[101].
                EXPECT_EQ(pa[px * ch + k], pred[k * 24 + px]);
                EXPECT_EQ(pb[px * ch + k], pred[(ch + k) * 24 + px]);
            }
        sdk_test::InputTap tap;
        ASSERT_EQ(0, VYN_sr_model_warmup(c.ctx, 3, 5));
        EXPECT_EQ((std::vector<size_t>{1, ch, 3, 5}), human_test::dims(*tap.run(0).input("data_b")));
    }
}

TEST(SRTest, UnequalFramesAndArguments) {
    Ctx c("sr_planar", VYN_make_sr_context_from_memory);
    // One column of difference is enough for a refusal. The network does not run and r keeps its
    // null value.
    TestImagePtr a = bgr_frame(100, 80, 1), b = bgr_frame(100, 81, 2);
    const SRResult* r = nullptr;
    sdk_test::InputTap tap;
    std::vector<std::string> lines = sdk_test::sdk_texts_of(
            [&] { EXPECT_EQ(1, VYN_predict_sr(c.ctx, a->image, b->image, &r)); });
    EXPECT_EQ(std::vector<std::string>{
                      "SDK[ERR] The images for the SRContext input are not in the same shape"},
              lines);
    EXPECT_EQ(0u, tap.runs());
    EXPECT_EQ(nullptr, r);
    expect_null_rows({
            {[&] { return VYN_predict_sr(nullptr, a->image, b->image, &r); }, "ctx"},
            {[&] { return VYN_predict_sr(c.ctx, nullptr, b->image, &r); }, "image_a"},
            {[&] { return VYN_predict_sr(c.ctx, a->image, nullptr, &r); }, "image_b"},
            {[&] { return VYN_predict_sr(c.ctx, a->image, b->image, nullptr); }, "result"},
            {[&] {
                 // The frames given here have no float planes, so the null argument has to be
                 // found before the image contents are looked at.
                 return VYN_predict_sr_for_disparity_map(c.ctx, nullptr, a->image, a->image, &r);
             },
             "imgL_hf"},
            {[&] {
                 return VYN_predict_sr_for_disparity_map(c.ctx, a->image, a->image, nullptr, &r);
             },
             "dis_LR_lf_upscale"},
            {[&] { return VYN_sr_model_warmup(nullptr, 1, 1); }, "ctx"},
    });
}

TEST(SRTest, DisparityInputsBySize) {
    Ctx c("sr_disp", VYN_make_sr_context_from_memory);
    ASSERT_EQ(0, c.status);
    // The low-resolution plane is twice as high and wide as the others, and the result takes its
    // size, 8 by 12. The plane lengths follow: 4 * 6 * 3 = 72, 4 * 6 = 24 and 8 * 12 = 96.
    TestImage left(4, 6), hf(4, 6), lf(8, 12);
    left.f32c3 = reals(72, 1);
    hf.f32c1 = reals(24, 2);
    lf.f32c1 = reals(96, 3);
    ASSERT_EQ(0, left.make());
    ASSERT_EQ(0, hf.make());
    ASSERT_EQ(0, lf.make());
    sdk_test::InputTap tap;
    const SRResult* r = nullptr;
    ASSERT_EQ(0, VYN_predict_sr_for_disparity_map(c.ctx, left.image, hf.image, lf.image, &r));
    EXPECT_EQ((std::vector<uint64_t>{1, 8, 12}), (std::vector<uint64_t>{r->dim1, r->dim2, r->dim3}));
    auto pred = static_cast<const float*>(r->data);
    // The expected output is the lf plane doubled, which ties the result to the last image
    // argument and not to hf.
    for (size_t k = 0; k < 96; ++k) EXPECT_EQ(2 * lf.f32c1[k], pred[k]);
    const sdk_test::InputTap::Run run = tap.run(0);
    EXPECT_EQ(left.f32c3, human_test::values<float>(*run.input("imgL_hf")));
    EXPECT_EQ((std::vector<size_t>{1, 1, 4, 6}), human_test::dims(*run.input("dis_LR_hf")));
    // a float plane missing: the image's own text
    EXPECT_EQ(1, VYN_predict_sr_for_disparity_map(c.ctx, hf.image, hf.image, lf.image, &r));
}

TEST(YUVSRTest, LumaIntoData) {
    Ctx c("yuvsr_echo", VYN_YUVSR_make_sr_context_from_memory);
    ASSERT_EQ(0, c.status);
    TestImagePtr frame = gray_frame(4, 6, 5, 1);
    const YUVSRResult* r = nullptr;
    // The second pass repeats the call on the same context, so state left by the first run must
    // not change the record or its data. A null third argument is accepted.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(0, VYN_YUVSR_sr(c.ctx, frame->image, nullptr, &r));
        EXPECT_EQ(4u, r->height);
        EXPECT_EQ(6u, r->width);
        EXPECT_EQ(0, r->zero);
        EXPECT_EQ(floats(frame->gray.data(), 24), floats(r->data, 24));
    }
    std::vector<std::string> lines = sdk_test::sdk_texts_of([] {
        Ctx kind("yuvsr_kind", VYN_YUVSR_make_sr_context_from_memory);
        EXPECT_EQ(5, kind.status);
    });
    EXPECT_EQ(std::vector<std::string>{
                      "SDK[ERR] Error[5] YUVSRDriver meets a model that requires yuv/hr"},
              lines);
    // The pack bytes are valid, so the null out pointer is the sole cause of status 3, and the log
    // names it result.
    lines = sdk_test::sdk_texts_of([&] {
        EXPECT_EQ(3, VYN_YUVSR_make_sr_context_from_memory(c.blob.data(), nullptr, nullptr));
    });
    EXPECT_EQ(std::vector<std::string>{"SDK[ERR] null pointer: result"}, lines);
    EXPECT_EQ(3, VYN_YUVSR_sr(c.ctx, nullptr, nullptr, &r));
    EXPECT_EQ(3, VYN_YUVSR_sr(c.ctx, frame->image, nullptr, nullptr));
}

}  // namespace
