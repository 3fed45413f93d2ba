// Human segmentation and Nml on the engine graph, through echo and
// constant networks and the driver input tap.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "image_test_util.h"
#include "sdk/entry.h"
#include "sdk/human/segmentation.h"
#include "sdk/model/pack_reader.h"
#include "support/analysis_kit.h"
#include "support/human_test_util.h"
#include "support/sdk_test_support.h"

namespace {

using namespace human_test;
using image_test::contains;

// The mean of the three channels of each pixel, as the echo network's
// Reduce computes it.
std::vector<float> channel_means(const std::vector<uint8_t>& bgr, size_t pixels) {
    // Nothing checks the lengths: bgr must hold at least 3 * pixels bytes, or the loop reads past
    // its end.
    std::vector<float> m(pixels);
    for (size_t i = 0; i < pixels; ++i)
        m[i] = (float(bgr[3 * i]) + float(bgr[3 * i + 1]) + float(bgr[3 * i + 2])) / 3;
    return m;
}

// Checks the network from both ends: the tap shows the tensor that went in, and the rows that came
// out are compared with channel_means of the same bytes.
TEST(HumanSegTest, RowsOfTheScoreMapAtTheImagesSize) {
    sdk_test::InputTap tap;
    Ctx c("hum_seg", VYN_HUM_make_human_segmentation_context_from_memory);
    ASSERT_EQ(0, c.status);
    OwnedImage img = bgr_image(480, 640);
    const HumanSegResult* r = nullptr;
    ASSERT_EQ(0, VYN_HUM_segment(c.ctx, img.image, nullptr, &r));
    EXPECT_EQ(480u, r->height);
    EXPECT_EQ(640u, r->width);
    EXPECT_EQ(0.f, r->class_value);
    ASSERT_EQ(1u, tap.runs());
    const sdk_test::InputTap::Run run = tap.run(0);
    const engine::HostTensor* data = run.input("data");
    ASSERT_NE(nullptr, data);
    // The input takes the picture's own size as planes. Plane 2 therefore starts at float 2 * 480
    // * 640, and pixel 641, checked next, is row 1, column 1.
    EXPECT_EQ((std::vector<size_t>{1, 3, 480, 640}), dims(*data));
    // planar BGR, unscaled
    EXPECT_EQ(float(img.bytes[3 * 641 + 2]), data->ptr<float>()[2 * 480 * 640 + 641]);
    std::vector<float> want = channel_means(img.bytes, 480 * 640);
    for (size_t i = 0; i < 480; ++i) {
        // Row pointers lie 640 floats apart, so the score map is one continuous block that can
        // also be read from rows[0].
        ASSERT_EQ(r->rows[0] + i * 640, r->rows[i]);
        // A step of 97 samples seven columns of a row, 0 to 582. The tolerance leaves room for a
        // mean that is summed or rounded in another order.
        for (size_t j = 0; j < 640; j += 97) ASSERT_NEAR(want[i * 640 + j], r->rows[i][j], 1e-4);
    }
    int spaces = 0;
    VYN_get_color_spaces(c.ctx, &spaces);
    EXPECT_EQ(2, spaces);
}

TEST(HumanSegTest, PlanesOfTheScoreAndTheClass) {
    OwnedImage img = bgr_image(6, 10);
    {
        Ctx c("hum_seg_planes", VYN_HUM_make_human_segmentation_context_from_memory);
        const HumanSegResult* r = nullptr;
        ASSERT_EQ(0, VYN_HUM_segment(c.ctx, img.image, nullptr, &r));
        std::vector<float> want = channel_means(img.bytes, 60);
        // The picture has 6 rows but 12 row pointers are read, because the second plane's rows
        // follow the first's. Row 8 is row 2 of the second plane, so its column 3 must be twice
        // want[23].
        for (size_t i = 0; i < 12; ++i) {
            EXPECT_EQ(r->rows[0] + i * 10, r->rows[i]);
            // the second plane is twice the first
            EXPECT_NEAR(want[(i % 6) * 10 + 3] * (i < 6 ? 1 : 2), r->rows[i][3], 1e-4) << i;
        }
    }
    Ctx c("hum_seg_class", VYN_HUM_make_human_segmentation_context_from_memory);
    const HumanSegResult* r = nullptr;
    ASSERT_EQ(0, VYN_HUM_segment(c.ctx, img.image, nullptr, &r));
    EXPECT_EQ(0.75f, r->class_value);
    EXPECT_EQ(6u, r->height);
}

TEST(HumanSegTest, ArgumentsAndPacks) {
    sdk_test::InputTap tap;
    Ctx c("hum_seg", VYN_HUM_make_human_segmentation_context_from_memory);
    OwnedImage img = bgr_image(4, 4);
    const HumanSegResult* r = nullptr;
    EXPECT_EQ(3, VYN_HUM_segment(nullptr, img.image, nullptr, &r));
    EXPECT_EQ(3, VYN_HUM_segment(c.ctx, nullptr, nullptr, &r));
    std::vector<std::string> lines = sdk_test::sdk_texts_of(
            [&] { EXPECT_EQ(3, VYN_HUM_segment(c.ctx, img.image, nullptr, nullptr)); });
    // The whole list is compared, so the refused call has to log this one line and nothing more.
    EXPECT_EQ((std::vector<std::string>{"SDK[ERR] null pointer: result"}), lines);
    EXPECT_EQ(0u, tap.runs());
    // A live handle of the wrong kind gives 2, where a null one gives 3.
    EXPECT_EQ(2, VYN_HUM_segment(img.image, img.image, nullptr, &r));

    void* ctx = nullptr;
    std::vector<uint8_t> two = memory_pack("hum_seg_two");
    lines = sdk_test::sdk_texts_of([&] {
        EXPECT_EQ(4, VYN_HUM_make_human_segmentation_context_from_memory(two.data(), nullptr, &ctx));
    });
    // back() on an empty vector is undefined, so the test stops here if nothing was logged.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("SDK[ERR] Error[4] HumanSegContext unexpected number of models: 2", lines.back());
    std::vector<uint8_t> kind = memory_pack("hum_seg_wrong_kind");
    lines = sdk_test::sdk_texts_of([&] {
        EXPECT_EQ(5, VYN_HUM_make_human_segmentation_context_from_memory(kind.data(), nullptr, &ctx));
    });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("SDK[ERR] Error[5] HumanSegmentationDriver meets a model that requires seg/hair",
              lines.back());
    // Both makers above were given this pointer and failed. It is still null, so a failed maker
    // leaves no handle to release.
    EXPECT_EQ(nullptr, ctx);
    EXPECT_EQ(3, VYN_HUM_make_human_segmentation_context_from_memory(nullptr, nullptr, &ctx));
    EXPECT_EQ(3, VYN_HUM_make_human_segmentation_context_from_file(nullptr, nullptr, &ctx));
    EXPECT_EQ(3, VYN_HUM_make_human_segmentation_context_from_file(
                         file_pack("hum_seg").c_str(), nullptr, nullptr));
}

// The memory makers lower the engine's level before they read the pack; the
// file makers leave it to the driver.
TEST(HumanSegTest, MemoryMakerLowersTheEngineLogLevelFirst) {
    int old = 0;
    // The level is read and set without a context, so it outlives this test. It is saved here and
    // put back at the end; the checks between are EXPECT, not ASSERT, so that a failure still
    // reaches that last step.
    VYN_get_backbone_log_level(&old);
    void* ctx = nullptr;
    std::vector<uint8_t> refused = memory_pack("hum_seg_two");
    // The start value must differ from the 2 that the memory makers set, or the change could not
    // be seen.
    VYN_set_backbone_log_level(3);
    EXPECT_EQ(4, VYN_HUM_make_human_segmentation_context_from_file(
                         file_pack("hum_seg_two").c_str(), nullptr, &ctx));
    int level = 0;
    VYN_get_backbone_log_level(&level);
    EXPECT_EQ(3, level);
    // The same refused pack, now from memory: the call fails as before, yet the level has dropped
    // to 2, so it was lowered before the refusal.
    EXPECT_EQ(4, VYN_HUM_make_human_segmentation_context_from_memory(refused.data(), nullptr, &ctx));
    VYN_get_backbone_log_level(&level);
    EXPECT_EQ(2, level);
    // The level is 2 by now. Without going back to 3, the Nml check below would pass even if its
    // maker did nothing.
    VYN_set_backbone_log_level(3);
    EXPECT_EQ(4, VYN_HUM_make_human_Nml_context_from_memory(memory_pack("hum_nml_two").data(),
                                                            nullptr, &ctx));
    VYN_get_backbone_log_level(&level);
    EXPECT_EQ(2, level);
    VYN_set_backbone_log_level(old);
}

// segment_box against a reconstruction with cv::resize (linear): the box
// resized in, the channels' mean, resized out into the box, 0 outside.
TEST(HumanSegTest, SegmentBoxPastesTheResizedScore) {
    // made outside an entry: the engine is started here
    sdk::start_engine();
    std::vector<uint8_t> blob = memory_pack("hum_seg");
    auto reader = sdk::DefaultKeyPack::open_memory(blob.data());
    sdk::HumanSegContext ctx(*reader, nullptr);
    sdk::HumanSegmentationDriver& driver = ctx.driver();
    OwnedImage img = bgr_image(40, 50, 3, 9);
    DetectRect unset{0.f, 0, 0, 0, 40, 30, 0.f};
    // This box fits the 50 x 40 picture, so the refusal can only come from the input size that was
    // not set. The message names the call that is needed first.
    EXPECT_NE(std::string::npos,
              image_test::failure_of([&] { driver.segment_box(*sdk::image_of(img.image), unset); })
                      .find("set_input_size"));
    // Rows come first here, 12 by 16, while cv::Size(16, 12) below takes the width first.
    driver.set_input_size(12, 16);
    struct Row {
        DetectRect box;
        int left, top, right, bottom;
    };
    // A right or bottom of 0 means the picture's edge, and the other edges are cut to the picture.
    // In the third row, top -3 becomes 0 and right 75 becomes 50, while bottom 22 stays.
    const Row rows[] = {{{0.f, 0, 0, 0, 0, 0, 0.f}, 0, 0, 50, 40},
                        {{0.f, 0, -7, 5, 30, 0, 0.f}, 0, 5, 30, 40},
                        {{0.f, 0, 10, -3, 75, 22, 0.f}, 10, 0, 50, 22}};
    cv::Mat bgr(40, 50, CV_8UC3, img.bytes.data());
    for (const Row& r : rows) {
        // segment_box writes the cut edges back into the box it is given, so it gets a copy and
        // the table keeps its values.
        DetectRect box = r.box;
        sdk::ImageBuffer<float> out = driver.segment_box(*sdk::image_of(img.image), box);
        EXPECT_EQ(r.left, box.left);
        EXPECT_EQ(r.top, box.top);
        EXPECT_EQ(r.right, box.right);
        EXPECT_EQ(r.bottom, box.bottom);
        ASSERT_EQ(40u, out.rows);
        ASSERT_EQ(50u, out.cols);
        cv::Rect window(r.left, r.top, r.right - r.left, r.bottom - r.top);
        cv::Mat in, mean, pasted;
        // The resize works on bytes and rounds to whole values before the conversion to float.
        // Converting first would give slightly different means.
        cv::resize(bgr(window), in, cv::Size(16, 12), 0, 0, cv::INTER_LINEAR);
        in.convertTo(in, CV_32FC3);
        // The 1 x 3 matrix folds three channels into one: a pixel (30, 60, 90) becomes 60.
        cv::transform(in, mean, cv::Matx13f(1.f / 3, 1.f / 3, 1.f / 3));
        cv::resize(mean, pasted, window.size(), 0, 0, cv::INTER_LINEAR);
        double worst = 0;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 50; ++x) {
                float got = out.ptr(uint64_t(y))[x];
                // contains() leaves out the right and bottom edges, just as the box does, so the
                // pixel at x = right must already be 0.
                if (!window.contains(cv::Point(x, y))) {
                    ASSERT_EQ(0.f, got) << x << "," << y;
                    continue;
                }
                // The output covers the whole picture but pasted only the window, hence the shift
                // by the window's corner.
                worst = std::max(worst, std::fabs(double(got) -
                                                  pasted.at<float>(y - r.top, x - r.left)));
            }
        // bytes of the linear resize within 1 of OpenCV's, floats within 1e-3
        EXPECT_LE(worst, 1.001) << r.left << "," << r.top;
    }
    // the extremes clamp to the image or to nothing
    const int32_t lo = INT32_MIN, hi = INT32_MAX;
    // The width hi - lo does not fit in an int32, so the edges have to be cut to the picture
    // before a width is taken.
    DetectRect all{0.f, 0, lo, lo, hi, hi, 0.f};
    sdk::ImageBuffer<float> whole = driver.segment_box(*sdk::image_of(img.image), all);
    EXPECT_EQ((std::vector<int>{0, 0, 50, 40}),
              (std::vector<int>{all.left, all.top, all.right, all.bottom}));
    // With right and bottom at 0 this box is the last 2 x 2 pixels: (49, 39) lies inside it, and
    // (47, 37) is just outside and stays 0.
    DetectRect corner{0.f, 0, 48, 38, 0, 0, 0.f};
    whole = driver.segment_box(*sdk::image_of(img.image), corner);
    EXPECT_NE(0.f, whole.ptr(39)[49]);
    EXPECT_EQ(0.f, whole.ptr(37)[47]);
    // Boxes with nothing left after the cut: starting at the right or bottom edge, ending before
    // the picture, starting past it, and of zero width. The last shows that a negative right or
    // bottom does not mean the picture's edge as 0 does.
    const DetectRect empties[] = {{0.f, 0, 50, 0, 0, 0, 0.f}, {0.f, 0, 0, 40, 0, 0, 0.f},
                                  {0.f, 0, lo, lo, -1, -1, 0.f}, {0.f, 0, hi, hi, hi, hi, 0.f},
                                  {0.f, 0, 10, 10, 10, 20, 0.f}, {0.f, 0, 0, 0, lo, lo, 0.f}};
    const sdk::Image& image = *sdk::image_of(img.image);
    for (DetectRect box : empties) {
        EXPECT_NE(std::string::npos,
                  image_test::failure_of([&] { driver.segment_box(image, box); })
                          .find("an empty box"))
                << box.left << "," << box.top << "," << box.right << "," << box.bottom;
    }
}

TEST(HumanNmlTest, PredTimes255InPlace) {
    Ctx c("hum_nml", VYN_HUM_make_human_Nml_context_from_memory);
    ASSERT_EQ(0, c.status);
    OwnedImage img = bgr_image(4, 4);
    HumanNmlResult r{};
    // Set to a value the call must overwrite, so the 0 below is known to be written.
    r.class_value = 9;
    ASSERT_EQ(0, VYN_HUM_nml(c.ctx, img.image, nullptr, &r));
    EXPECT_EQ(4u, r.height);
    EXPECT_EQ(4u, r.width);
    EXPECT_EQ(0.f, r.class_value);
    EXPECT_EQ(std::vector<float>(48, 127.5f), std::vector<float>(r.data, r.data + 48));
    // The second call hands back the same buffer, so a caller who wants to keep the first result
    // has to copy it. The values are 127.5 again and not 32512.5, so the factor 255 is applied
    // once per run.
    const float* first = r.data;
    OwnedImage other = bgr_image(4, 4, 3, 2);
    ASSERT_EQ(0, VYN_HUM_nml(c.ctx, other.image, nullptr, &r));
    EXPECT_EQ(first, r.data);
    EXPECT_EQ(127.5f, first[47]);

    // a "pred" of fewer values than the image's H x W x 3 is refused
    Ctx s("hum_nml_short", VYN_HUM_make_human_Nml_context_from_memory);
    HumanNmlResult kept{};
    EXPECT_EQ(1, VYN_HUM_nml(s.ctx, img.image, nullptr, &kept));
    EXPECT_EQ(nullptr, kept.data);
    // A 2 x 2 picture needs only 12 floats, which this network has; index 11 is the last. The
    // context still works after its refusal.
    OwnedImage small = bgr_image(2, 2);
    ASSERT_EQ(0, VYN_HUM_nml(s.ctx, small.image, nullptr, &kept));
    EXPECT_EQ(127.5f, kept.data[11]);
    EXPECT_EQ(3, VYN_HUM_nml(c.ctx, img.image, nullptr, nullptr));

    // the record's height x width x 3 floats must be in "pred" too
    Ctx n("hum_nml_narrow", VYN_HUM_make_human_Nml_context_from_memory);
    HumanNmlResult narrow{};
    std::vector<std::string> lines = sdk_test::sdk_texts_of(
            [&] { EXPECT_EQ(1, VYN_HUM_nml(n.ctx, img.image, nullptr, &narrow)); });
    // 144 is 3 x 48, so the height and width meant for the record multiply to 48, although the
    // picture has only 16 pixels.
    EXPECT_TRUE(contains(joined(lines), "the pred output holds 48 values, 144 are read"))
            << joined(lines);
    EXPECT_EQ(nullptr, narrow.data);
}

}  // namespace
