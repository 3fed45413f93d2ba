// Fine segmentation through a network whose matte is the guide plane:
// square images as they are, others at a short side of 960 against an
// OpenCV reconstruction (area, nearest, cubic).
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "support/analysis_kit.h"
#include "support/human_test_util.h"
#include "support/letterboxed_test_util.h"
#include "support/sdk_test_support.h"

namespace {

using namespace human_test;
using letterboxed_test::plane;

// OpenCV's own thread pool is not instrumented for ThreadSanitizer; the
// oracles run on the test's thread.
const int kOpenCvThreads = (cv::setNumThreads(1), 1);

// A gray image over the owner's bytes.
struct GrayImage {
    std::vector<uint8_t> bytes;
    Image* image = nullptr;
    GrayImage(int rows, int cols, uint32_t seed) : bytes(size_t(rows) * cols) {
        uint32_t x = seed;
        for (auto& b : bytes) {
            x = x * 1664525u + 1013904223u;
            b = uint8_t(x >> 24);
        }
        bytes[0] = 0, bytes[1] = 255, bytes[2] = 100;
        ImageDesc desc{};
        desc.flags = VYN_IMAGE_GRAY;
        desc.height = uint64_t(rows);
        desc.width = uint64_t(cols);
        desc.channels = 1;
        desc.gray = bytes.data();
        EXPECT_EQ(0, VYN_make_image(&desc, &image));
    }
    ~GrayImage() { VYN_release(image); }
    cv::Mat mat(int rows, int cols) { return cv::Mat(rows, cols, CV_8UC1, bytes.data()); }
};

TEST(FineSegmentationTest, SquareImageAsItIs) {
    sdk_test::InputTap tap;
    Ctx c("hum_fine", VYN_HUM_make_human_fine_segmentation_context_from_memory);
    ASSERT_EQ(0, c.status);
    OwnedImage bgr = bgr_image(512, 512);
    GrayImage guide(512, 512, 3);
    const HumanFineSegResult* r = nullptr;
    ASSERT_EQ(0, VYN_HUM_fine_segment(c.ctx, bgr.image, guide.image, nullptr, &r));
    const sdk_test::InputTap::Run run0 = tap.run(0);
    const engine::HostTensor* data = run0.input("data");
    ASSERT_EQ((std::vector<size_t>{1, 4, 512, 512}), dims(*data));
    EXPECT_EQ(float(bgr.bytes[3 * 700 + 1]), data->ptr<float>()[512 * 512 + 700]);
    EXPECT_EQ(100.f, plane(*data, 3).at<float>(0, 2));  // kept
    EXPECT_EQ(512u, r->height);
    EXPECT_EQ(512u, r->width);
    for (int i = 0; i < 512; ++i) {
        ASSERT_EQ(r->rows[0] + size_t(i) * 512, r->rows[i]);
        for (int j = 0; j < 512; j += 37) ASSERT_EQ(float(guide.bytes[size_t(i) * 512 + j]), r->rows[i][j]);
    }
}

// OpenCV's arm64 build has vector code of its own whose AREA rounds some
// bytes one off (the image-object tests record the same).
#if defined(__x86_64__)
constexpr double kAreaTolerance = 0;
#else
constexpr double kAreaTolerance = 1;
#endif

struct Wide {
    int h, w, rows, cols;
};

class FineResizeTest : public testing::TestWithParam<Wide> {};

TEST_P(FineResizeTest, ShortSide960AgainstOpenCV) {
    const Wide k = GetParam();
    sdk_test::InputTap tap;
    Ctx c("hum_fine", VYN_HUM_make_human_fine_segmentation_context_from_memory);
    OwnedImage bgr = bgr_image(uint64_t(k.h), uint64_t(k.w));
    GrayImage guide(k.h, k.w, 5);
    const HumanFineSegResult* r = nullptr;
    ASSERT_EQ(0, VYN_HUM_fine_segment(c.ctx, bgr.image, guide.image, nullptr, &r));
    const sdk_test::InputTap::Run run0 = tap.run(0);
    const engine::HostTensor* data = run0.input("data");
    ASSERT_EQ((std::vector<size_t>{1, 4, size_t(k.rows), size_t(k.cols)}), dims(*data));

    cv::Mat colour, planes[3];
    cv::resize(cv::Mat(k.h, k.w, CV_8UC3, bgr.bytes.data()), colour, cv::Size(k.cols, k.rows), 0,
               0, cv::INTER_AREA);
    cv::split(colour, planes);
    for (int ch = 0; ch < 3; ++ch) {
        cv::Mat want;
        planes[ch].convertTo(want, CV_32F);
        EXPECT_LE(cv::norm(plane(*data, ch), want, cv::NORM_INF), kAreaTolerance) << ch;
    }
    cv::Mat g;
    cv::resize(guide.mat(k.h, k.w), g, cv::Size(k.cols, k.rows), 0, 0, cv::INTER_NEAREST);
    for (int i = 0; i < g.rows; ++i)
        for (int j = 0; j < g.cols; ++j) {
            uint8_t& v = g.at<uint8_t>(i, j);
            if (v != 0 && v != 255) v = 128;
        }
    cv::Mat gf;
    g.convertTo(gf, CV_32F);
    EXPECT_EQ(0, cv::norm(plane(*data, 3), gf, cv::NORM_INF));
    // every value but 0 and 255 became 128
    cv::Mat other = (g != 0) & (g != 255) & (g != 128);
    EXPECT_EQ(0, cv::countNonZero(other));
    EXPECT_LT(0, cv::countNonZero(g == 128));

    cv::Mat matte_want;
    cv::resize(gf, matte_want, cv::Size(k.w, k.h), 0, 0, cv::INTER_CUBIC);
    ASSERT_EQ(uint64_t(k.h), r->height);
    ASSERT_EQ(uint64_t(k.w), r->width);
    cv::Mat matte(k.h, k.w, CV_32F, const_cast<float*>(r->rows[0]));
    EXPECT_EQ(r->rows[0] + size_t(k.h - 1) * k.w, r->rows[k.h - 1]);
    // within 1e-5 relative to OpenCV's (values up to 255)
    EXPECT_LE(cv::norm(matte, matte_want, cv::NORM_INF), 255 * 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FineResizeTest,
                         testing::Values(Wide{1080, 1920, 960, 1728}, Wide{1920, 1080, 1728, 960},
                                         Wide{100, 50, 1920, 960}));

// The long side follows the aspect ratio: past VYN_MAX_SCALED_PIXELS the
// call is refused before any buffer of the scaled size is made or the
// network runs (1 x 8000 would ask for about 30 GB), the previous result
// staying the caller's.
TEST(FineSegmentationTest, ExtremeAspectRatiosAreRefusedBeforeAnything) {
    struct Case {
        uint64_t h, w;
        const char* scaled;
    };
    const Case cases[] = {
            {1, 73, "960 x 70080"},  // the first width past the bound (1 x 72: 960 x 69120)
            {73, 1, "70080 x 960"},
            {1, 8000, "960 x 7680000"},
            {2, 173000, "960 x 83040000"},
            {173000, 2, "83040000 x 960"},
    };
    sdk_test::InputTap tap;
    Ctx c("hum_fine", VYN_HUM_make_human_fine_segmentation_context_from_memory);
    ASSERT_EQ(0, c.status);
    OwnedImage good = bgr_image(100, 50);
    GrayImage good_guide(100, 50, 2);
    const HumanFineSegResult* kept = nullptr;
    ASSERT_EQ(0, VYN_HUM_fine_segment(c.ctx, good.image, good_guide.image, nullptr, &kept));
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.h) + " x " + std::to_string(k.w));
        OwnedImage bgr = bgr_image(k.h, k.w);
        GrayImage guide(int(k.h), int(k.w), 4);
        tap.clear();
        const HumanFineSegResult* r = kept;
        int status = -1;
        const std::vector<std::string> lines = sdk_test::sdk_texts_of(
                [&] { status = VYN_HUM_fine_segment(c.ctx, bgr.image, guide.image, nullptr, &r); });
        EXPECT_EQ(10, status);
        EXPECT_EQ(kept, r);
        EXPECT_EQ(0u, tap.runs());
        const std::string want = "Error[10] HumanFineSegmentationDriver: an image of " +
                                 std::to_string(k.h) + " x " + std::to_string(k.w) +
                                 " scales to " + k.scaled + ", more than 67108864 pixels";
        EXPECT_NE(std::string::npos, joined(lines).find(want)) << joined(lines);
    }
    EXPECT_EQ(100u, kept->height);
    EXPECT_EQ(50u, kept->width);
}

TEST(FineSegmentationTest, Failures) {
    OwnedImage bgr = bgr_image(64, 64);
    GrayImage guide(64, 64, 1), other(32, 64, 1);
    const HumanFineSegResult* r = nullptr;
    Ctx c("hum_fine", VYN_HUM_make_human_fine_segmentation_context_from_memory);
    EXPECT_EQ(3, VYN_HUM_fine_segment(nullptr, bgr.image, guide.image, nullptr, &r));
    EXPECT_EQ(3, VYN_HUM_fine_segment(c.ctx, nullptr, guide.image, nullptr, &r));
    EXPECT_EQ(3, VYN_HUM_fine_segment(c.ctx, bgr.image, nullptr, nullptr, &r));
    EXPECT_EQ(3, VYN_HUM_fine_segment(c.ctx, bgr.image, guide.image, nullptr, nullptr));
    // a square image with a guide of another size
    EXPECT_NE(0, VYN_HUM_fine_segment(c.ctx, bgr.image, other.image, nullptr, &r));
    std::vector<std::string> lines = sdk_test::sdk_texts_of([] {
        EXPECT_EQ(5, Ctx("hum_fine_wrong_kind",
                         VYN_HUM_make_human_fine_segmentation_context_from_memory).status);
    });
    EXPECT_NE(std::string::npos,
              joined(lines).find("Error[5] HumanSegmentationDriver meets a model that requires "
                                 "seg/human"));
    // any number of models: model 0 runs
    Ctx two("hum_fine_two", VYN_HUM_make_human_fine_segmentation_context_from_memory);
    ASSERT_EQ(0, two.status);
    EXPECT_EQ(0, VYN_HUM_fine_segment(two.ctx, bgr.image, guide.image, nullptr, &r));
}

}  // namespace
