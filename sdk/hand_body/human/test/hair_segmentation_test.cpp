// Hair segmentation through echo networks: the letterboxed inputs against a
// cv::resize (and cv::rotate) reconstruction, the maps back at the image's
// size, the input table, the report and the failures.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "support/analysis_kit.h"
#include "support/human_test_util.h"
#include "support/letterboxed_test_util.h"
#include "support/sdk_test_support.h"

namespace {

using namespace human_test;
using letterboxed_test::bgr_mat;
using letterboxed_test::plane;
using letterboxed_test::planar_bgr;

// OpenCV's own thread pool is not instrumented for ThreadSanitizer; the
// oracles run on the test's thread.
const int kOpenCvThreads = (cv::setNumThreads(1), 1);

// Rows and columns of the networks' input. An image of exactly this size needs neither scaling nor
// padding.
constexpr int kH = 256, kW = 512;

// Wraps the record's floats without copying, so the matrix is good only as long as the record's
// maps are. The const_cast is there because cv::Mat takes a mutable pointer; the tests only read
// through it.
cv::Mat result_map(const float* p, const HairSegResult& r) {
    return cv::Mat(int(r.height), int(r.width), CV_32F, const_cast<float*>(p));
}

// The largest absolute difference over all elements and channels, so a single wrong pixel fails a
// comparison.
double inf_norm(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

// The letterbox of an image of h x w rows and columns into the 256 x 512
// input, and its expected window.
struct Case {
    int h, w;
    bool rotated;
    // Measured in the network's input, that is after the turn for a rotated case: new_cols runs
    // along the 512 side even when the image is portrait.
    int new_rows, new_cols, pad_top, pad_left;
};

class HairLetterboxTest : public testing::TestWithParam<Case> {};

// The input that the network really received is captured and compared with OpenCV's letterbox. The
// same captured input then predicts the maps, so a rounding step in the first comparison does not
// leak into the second.
TEST_P(HairLetterboxTest, InputsAndMapsEqualTheReconstruction) {
    const Case k = GetParam();
    sdk_test::InputTap tap;
    Ctx c("hum_hair", VYN_HUM_make_hair_segmentation_context_from_memory);
    ASSERT_EQ(0, c.status);
    OwnedImage img = bgr_image(uint64_t(k.h), uint64_t(k.w));
    const Image* images[] = {img.image};
    const HairSegResult* r = nullptr;
    ASSERT_EQ(0, VYN_HUM_hair_segment(c.ctx, images, nullptr, &r));
    ASSERT_EQ(1u, tap.runs());
    const sdk_test::InputTap::Run run0 = tap.run(0);
    const engine::HostTensor* in = run0.input("img");
    ASSERT_NE(nullptr, in);
    ASSERT_EQ((std::vector<size_t>{1, 3, size_t(kH), size_t(kW)}), dims(*in));

    // the canvas: zero outside the window, the scaled (and turned) image in it
    cv::Mat canvas = planar_bgr(*in), content;
    // cv::Rect takes x, y, width, height, hence left before top and columns before rows.
    cv::Rect window(k.pad_left, k.pad_top, k.new_cols, k.new_rows);
    if (k.rotated) {
        // Scaling comes before the turn, so the target size is swapped. The 700 x 300 image
        // becomes 220 wide and 512 high, and the clockwise turn makes that 512 wide and 220 high.
        cv::resize(bgr_mat(img, k.h, k.w), content, cv::Size(k.new_rows, k.new_cols), 0, 0,
                   cv::INTER_LINEAR);
        cv::rotate(content, content, cv::ROTATE_90_CLOCKWISE);
    } else {
        cv::resize(bgr_mat(img, k.h, k.w), content, cv::Size(k.new_cols, k.new_rows), 0, 0,
                   cv::INTER_LINEAR);
    }
    content.convertTo(content, CV_32F);
    // Both sides were scaled as 8-bit values, where linear interpolation may round one step
    // differently.
    EXPECT_LE(inf_norm(canvas(window), content), 1);
    // Blanking the window must happen on a copy, since the canvas is still needed below to predict
    // the maps.
    cv::Mat outside = canvas.clone();
    outside(window).setTo(0);
    // countNonZero accepts one channel only, so the three channels are laid out as a single wider
    // one.
    EXPECT_EQ(0, cv::countNonZero(outside.reshape(1)));

    // the maps: the window of the network's map, turned back, scaled
    EXPECT_EQ(uint64_t(k.h), r->height);
    EXPECT_EQ(uint64_t(k.w), r->width);
    std::vector<cv::Mat> planes;
    cv::split(canvas, planes);
    // The network echoes its input: the mask is the mean of the three planes, hair is plane 2 and
    // depth is twice the mean.
    cv::Mat mean = (planes[0] + planes[1] + planes[2]) / 3;
    // Undoes the letterbox in reverse order. Cropping comes first so that the zero padding cannot
    // blend into the map's edges, then the turn back, then scaling to the image's size.
    auto restored = [&](const cv::Mat& map) {
        cv::Mat view = map(window).clone(), out;
        if (k.rotated) cv::rotate(view, view, cv::ROTATE_90_COUNTERCLOCKWISE);
        cv::resize(view, out, cv::Size(k.w, k.h), 0, 0, cv::INTER_LINEAR);
        return out;
    };
    // float scaling within 1e-4 of the 0 ... 255 range
    EXPECT_LE(inf_norm(result_map(r->mask, *r), restored(mean)), 0.026);
    EXPECT_LE(inf_norm(result_map(r->hair, *r), restored(planes[2])), 0.026);
    // Depth spans 0 to 510, so the same relative error allows twice the absolute one.
    EXPECT_LE(inf_norm(result_map(r->depth, *r), restored(mean * 2)), 0.052);
    // The remaining outputs are constants of this network, which shows that they reach the right
    // fields; hole and hand stay null here.
    ASSERT_NE(nullptr, r->trimap);
    EXPECT_EQ(0.25f, *r->trimap);
    EXPECT_EQ(0.75f, *r->trimap2);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(float(i + 1), r->homo[i]);
    EXPECT_EQ(nullptr, r->hole);
    EXPECT_EQ(nullptr, r->hand);
}

// The scale is the smaller of 256 / rows and 512 / columns, taken after the turn. For 600 x 1000
// it is 256 / 600, so 1000 columns give 426.67, cut to 426, and the left pad is (512 - 426) / 2 =
// 43. For 700 x 300, turned to 300 x 700, it is 512 / 700: 300 rows give 219.4, cut to 219 and
// made even as 220, with a top pad of 18.
INSTANTIATE_TEST_SUITE_P(
        Letterbox, HairLetterboxTest,
        testing::Values(Case{500, 1000, false, 256, 512, 0, 0},   // exactly the input's ratio
                        Case{600, 1000, false, 256, 426, 0, 43},  // 426 columns, pad 43
                        Case{600, 1001, false, 256, 428, 0, 42},  // 427 made even
                        Case{245, 512, false, 246, 512, 5, 0},    // 245 rows made even
                        Case{700, 300, true, 220, 512, 18, 0}));  // portrait turned clockwise

// With no scaling to do, the maps point straight into the network's output. A caller who keeps
// such a pointer across calls on the same context sees the next image's values.
TEST(HairSegmentationTest, SameSizeImageAliasesTheOutputs) {
    Ctx c("hum_hair", VYN_HUM_make_hair_segmentation_context_from_memory);
    OwnedImage a = bgr_image(kH, kW, 3, 1), b = bgr_image(kH, kW, 3, 2);
    const Image* images[] = {a.image};
    const HairSegResult* r = nullptr;
    ASSERT_EQ(0, VYN_HUM_hair_segment(c.ctx, images, nullptr, &r));
    const float* mask = r->mask;
    // Pixel 1000 is row 1, column 488; three interleaved bytes per pixel give the offset.
    const uint8_t* p = &a.bytes[3 * 1000];
    EXPECT_FLOAT_EQ((float(p[0]) + float(p[1]) + float(p[2])) / 3, mask[1000]);
    EXPECT_EQ(float(p[2]), r->hair[1000]);
    images[0] = b.image;
    ASSERT_EQ(0, VYN_HUM_hair_segment(c.ctx, images, nullptr, &r));
    // the same floats of the network's output, now b's
    EXPECT_EQ(mask, r->mask);
    p = &b.bytes[3 * 1000];
    // Read through the pointer saved before the second call, on purpose.
    EXPECT_FLOAT_EQ((float(p[0]) + float(p[1]) + float(p[2])) / 3, mask[1000]);
}

TEST(HairSegmentationTest, InputTableOnData) {
    sdk_test::InputTap tap;
    Ctx c("hum_hair_inputs", VYN_HUM_make_hair_segmentation_context_from_memory);
    ASSERT_EQ(0, c.status);
    OwnedImage i0 = bgr_image(kH, kW, 3, 1), i1 = bgr_image(kH, kW, 3, 2),
               i2 = bgr_image(kH, kW, 3, 3), i3 = bgr_image(kH, kW, 3, 4);
    // The order of the images is the order of the table: data, data_rgb, face, data_seg.
    const Image* images[] = {i0.image, i1.image, i2.image, i3.image};
    // Channels 1 asks for gray main inputs, and 0.5 is the value expected in the network's angle
    // input.
    HairSegParams params{1, 0.5f, 0};
    const HairSegResult* r = nullptr;
    ASSERT_EQ(0, VYN_HUM_hair_segment(c.ctx, images, &params, &r));
    const sdk_test::InputTap::Run run = tap.run(0);
    auto gray_of = [](const OwnedImage& img) {
        cv::Mat g;
        cv::cvtColor(cv::Mat(kH, kW, CV_8UC3, const_cast<uint8_t*>(img.bytes.data())), g,
                     cv::COLOR_BGR2GRAY);
        g.convertTo(g, CV_32F);
        return g;
    };
    // channels 1: the main and the rgb inputs gray, "face" gray, "data_seg" BGR
    ASSERT_EQ((std::vector<size_t>{1, 1, size_t(kH), size_t(kW)}), dims(*run.input("data")));
    EXPECT_LE(inf_norm(plane(*run.input("data"), 0), gray_of(i0)), 1);
    EXPECT_LE(inf_norm(plane(*run.input("data_rgb"), 0), gray_of(i1)), 1);
    EXPECT_LE(inf_norm(plane(*run.input("face"), 0), gray_of(i2)), 1);
    cv::Mat seg;
    bgr_mat(i3, kH, kW).convertTo(seg, CV_32F);
    // Same size and no colour conversion, so the bytes must arrive exactly, unlike the gray
    // inputs, where rounding may differ by one.
    EXPECT_EQ(0, inf_norm(planar_bgr(*run.input("data_seg")), seg));
    EXPECT_EQ(0.5f, run.input("angle")->ptr<float>()[0]);
    EXPECT_EQ(nullptr, r->trimap);
    EXPECT_EQ(nullptr, r->homo);
    EXPECT_EQ(nullptr, r->depth);
    ASSERT_NE(nullptr, r->hole);
    // This network's hole output echoes the face input, and at equal size nothing is interpolated,
    // so the match is exact.
    EXPECT_EQ(0, inf_norm(result_map(r->hole, *r), plane(*run.input("face"), 0)));
    // one image short of the table: the null entry is refused
    const Image* short_list[] = {i0.image, i1.image, nullptr, i3.image};
    // The call is given no list length; the network's table decides how many entries are read, so
    // a caller must supply that many.
    EXPECT_EQ(3, VYN_HUM_hair_segment(c.ctx, short_list, &params, &r));
}

TEST(HairSegmentationTest, InterleavedInputKeepsItsShape) {
    sdk_test::InputTap tap;
    Ctx c("hum_hair_nhwc", VYN_HUM_make_hair_segmentation_context_from_memory);
    OwnedImage img = bgr_image(600, 1000);
    const Image* images[] = {img.image};
    // The last field is 1 here, paired with a network whose channels come last.
    HairSegParams params{3, 0, 1};
    const HairSegResult* r = nullptr;
    ASSERT_EQ(0, VYN_HUM_hair_segment(c.ctx, images, &params, &r));
    const sdk_test::InputTap::Run run0 = tap.run(0);
    const engine::HostTensor* in = run0.input("img");
    ASSERT_EQ((std::vector<size_t>{1, size_t(kH), size_t(kW), 3}), dims(*in));
    // Interleaved floats can be wrapped directly as a three-channel matrix, with no planes to
    // merge.
    cv::Mat canvas(kH, kW, CV_32FC3, const_cast<float*>(in->ptr<float>())), want;
    cv::resize(bgr_mat(img, 600, 1000), want, cv::Size(426, 256), 0, 0, cv::INTER_LINEAR);
    want.convertTo(want, CV_32F);
    // The same window as the 600 x 1000 letterbox case: 426 columns starting at column 43.
    EXPECT_LE(inf_norm(canvas(cv::Rect(43, 0, 426, 256)), want), 1);
    EXPECT_EQ(600u, r->height);
}

TEST(HairSegmentationTest, WarmupAndReport) {
    // The report is printed while the context is being made, so capturing has to start before that
    // call.
    testing::internal::CaptureStdout();
    void* ctx = nullptr;
    int status = VYN_HUM_make_hair_segmentation_context_from_file(file_pack("hum_hair").c_str(),
                                                                  nullptr, &ctx);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, status);
    std::regex report(
            "HairSegmentationContext:make device handler, elapsed:  [0-9.e+-]+\n"
            "scoped timer finished, total time: [0-9.e+-]+\n-{56}\n");
    // regex_match needs the whole output to fit, so any extra line on stdout fails the test.
    EXPECT_TRUE(std::regex_match(out, report)) << out;
    // Tapped only after creation, so the single run counted below is the warmup's own.
    sdk_test::InputTap tap;
    EXPECT_EQ(0, VYN_HUM_hair_segmentation_model_warmup(ctx));
    ASSERT_EQ(1u, tap.runs());
    const sdk_test::InputTap::Run run0 = tap.run(0);
    const engine::HostTensor* in = run0.input("img");
    EXPECT_EQ((std::vector<size_t>{1, 3, size_t(kH), size_t(kW)}), dims(*in));
    // Warmup feeds zeros at the full input shape and needs no image from the caller.
    EXPECT_EQ(0, cv::countNonZero(planar_bgr(*in).reshape(1)));
    EXPECT_EQ(3, VYN_HUM_hair_segmentation_model_warmup(nullptr));
    // This context was made by hand rather than through Ctx, so it is released by hand.
    VYN_release(ctx);
}

TEST(HairSegmentationTest, Failures) {
    OwnedImage img = bgr_image(64, 64);
    const Image* images[] = {img.image};
    const HairSegResult* r = nullptr;
    Ctx c("hum_hair", VYN_HUM_make_hair_segmentation_context_from_memory);
    // Status 3 answers a null context, image list or result pointer.
    EXPECT_EQ(3, VYN_HUM_hair_segment(nullptr, images, nullptr, &r));
    EXPECT_EQ(3, VYN_HUM_hair_segment(c.ctx, nullptr, nullptr, &r));
    EXPECT_EQ(3, VYN_HUM_hair_segment(c.ctx, images, nullptr, nullptr));
    // Counts other than 1 and 3 are refused with status 10.
    for (uint32_t channels : {0u, 2u, 4u}) {
        HairSegParams p{channels, 0, 0};
        EXPECT_EQ(10, VYN_HUM_hair_segment(c.ctx, images, &p, &r)) << channels;
    }
    // a failed call (an image too flat for a row of the input) keeps the
    // last record's size with its maps
    OwnedImage tall = bgr_image(16, 8), flat = bgr_image(2, 3000);
    const Image* tall_list[] = {tall.image};
    const Image* flat_list[] = {flat.image};
    ASSERT_EQ(0, VYN_HUM_hair_segment(c.ctx, tall_list, nullptr, &r));
    EXPECT_EQ(10, VYN_HUM_hair_segment(c.ctx, flat_list, nullptr, &r));
    // The record is still readable through r after the failure and describes the 16 x 8 image,
    // matching the maps it holds.
    EXPECT_EQ(16u, r->height);
    EXPECT_EQ(8u, r->width);
    // outputs smaller than the maps, or than nine homo values
    for (const char* pack : {"hum_hair_short_mask", "hum_hair_short_homo"}) {
        Ctx small(pack, VYN_HUM_make_hair_segmentation_context_from_memory);
        // Creation succeeds with these packs; the short output shows up only when a call runs, as
        // status 1.
        ASSERT_EQ(0, small.status) << pack;
        OwnedImage wide = bgr_image(600, 1000);
        const Image* list[] = {wide.image};
        EXPECT_EQ(1, VYN_HUM_hair_segment(small.ctx, list, nullptr, &r)) << pack;
        // The 64 x 64 image takes the same path, so the check does not depend on one image shape.
        EXPECT_EQ(1, VYN_HUM_hair_segment(small.ctx, images, nullptr, &r)) << pack;
    }
    // These packs fail while the context is being made, so the status is read from a temporary Ctx
    // and the messages are collected for the checks below.
    std::vector<std::string> lines = sdk_test::sdk_texts_of([] {
        EXPECT_EQ(5, Ctx("hum_hair_wrong_kind",
                         VYN_HUM_make_hair_segmentation_context_from_memory).status);
        EXPECT_EQ(4, Ctx("hum_hair_two", VYN_HUM_make_hair_segmentation_context_from_memory)
                             .status);
        // a main input of three axes: the engine's "dim < m_layout.ndim"
        EXPECT_EQ(1, Ctx("hum_hair_3d", VYN_HUM_make_hair_segmentation_context_from_memory)
                             .status);
    });
    std::string text = joined(lines);
    EXPECT_NE(std::string::npos,
              text.find("Error[5] HairSegmentationDriver meets a model that requires seg/human"));
    EXPECT_NE(std::string::npos, text.find("Error[4] HairSegContext unexpected number of models: 2"));
}

}  // namespace
