// The image-operation forms the analysis families call that the image
// object's own tests leave to them, against OpenCV (single-threaded):
// perspective warps of one and three channels, bilinear, replicated and
// constant border, as the liveness drivers call them.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "image_test_util.h"
#include "sdk/entry.h"
#include "sdk/image/ops.h"

namespace {

using namespace image_test;
using sdk::ImageBuffer;

// Destination-to-source maps: identity, a shift by multiples of 1/32, a mild
// projective tilt, a shrink reaching past the source. OpenCV rounds source
// coordinates to 1/32 pixel, the library does not: on noise the last two
// differ by up to 5 (seen), so they are compared on a smooth picture, where
// the rounding moves a value by less than one.
const double kMaps[][9] = {{1, 0, 0, 0, 1, 0, 0, 0, 1},
                           {1, 0, 2.5, 0, 1, -1.25, 0, 0, 1},
                           {0.9, 0.1, 1, -0.05, 1.1, 2, 0.001, 0.002, 1},
                           {1.8, 0.3, -6, 0.2, 1.6, -4, 0.0005, -0.001, 1}};

// 2 per row, 3 per column, 40 per channel: at most 208.
void smooth(const ImageBuffer<uint8_t>& b) {
    for (uint64_t r = 0; r < b.rows; ++r)
        for (uint64_t c = 0; c < b.cols; ++c)
            for (uint64_t k = 0; k < b.channels; ++k)
                b.ptr(r)[c * b.channels + k] = uint8_t(2 * r + 3 * c + 40 * k);
}

TEST(ImageFormsTest, PerspectiveWarpsMatchOpenCV) {
    sdk::start_engine();
    cv::setNumThreads(1);
    struct Row {
        uint64_t channels;
        int border, cv_border;
        uint8_t value;
    };
    const Row rows[] = {{1, sdk::kReplicate, cv::BORDER_REPLICATE, 0},
                        {3, sdk::kReplicate, cv::BORDER_REPLICATE, 0},
                        {1, sdk::kConstant, cv::BORDER_CONSTANT, 0},
                        {3, sdk::kConstant, cv::BORDER_CONSTANT, 0}};
    for (const Row& r : rows)
        for (size_t k = 0; k < sizeof(kMaps) / sizeof(kMaps[0]); ++k) {
            const double* m = kMaps[k];
            SCOPED_TRACE(testing::Message()
                         << "channels " << r.channels << " border " << r.border << " map " << k);
            ImageBuffer<uint8_t> src = random_image<uint8_t>(31, 37, r.channels, 71);
            if (k >= 2) smooth(src);
            ImageBuffer<uint8_t> dst = random_image<uint8_t>(27, 33, r.channels, 72);
            std::string text = failure_of([&] {
                sdk::warp_perspective_image(src, dst, m, r.border, sdk::kLinear, r.value);
            });
            ASSERT_EQ("", text);
            cv::Mat want;
            cv::Mat map = (cv::Mat_<double>(3, 3) << m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7],
                           m[8]);
            cv::warpPerspective(mat_of(src), want, map, cv::Size(33, 27),
                                cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, r.cv_border,
                                cv::Scalar::all(r.value));
            // the coordinates' fixed-point rounding is the library's own
            EXPECT_LE(max_diff(mat_of(dst), want), 1);
        }
}

}  // namespace
