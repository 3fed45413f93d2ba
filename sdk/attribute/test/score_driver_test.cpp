// The score driver over constant-output synthetic models: its crop against
// OpenCV, the score modes, and malformed models.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "sdk/attribute/score_driver.h"
#include "sdk/entry.h"
#include "sdk/image/image.h"
#include "sdk/model/stream.h"
#include "support/model_kit.h"
#include "support/engine_start.h"

namespace {

using namespace sdk;
using sdk_test::DriverModel;
using sdk_test::failure_of;

std::unique_ptr<ScoreDriver> score_driver(DriverModel& m) {
    return make_score_driver(*m.stream, *m.context, sdk_test::cpu_device());
}

TEST(ScoreDriverTest, TheCropOfTheEnlargedTwoPointBox) {
    cv::Mat mat(160, 200, CV_8UC1);
    // Neighbours differ by 3 along x and by 1 along y, so a crop that is shifted, turned or has
    // its axes swapped gives other values. The remainder keeps them within 0..250, which fits a
    // byte.
    for (int y = 0; y < mat.rows; ++y)
        for (int x = 0; x < mat.cols; ++x) mat.at<uint8_t>(y, x) = uint8_t((3 * x + y) % 251);
    auto image = sdk_test::image_over(mat.data, 160, 200);
    // Two faces of different place, size and turn go into one run, so the test also covers how the
    // crops are laid out in a batch.
    const std::vector<LandmarkInput> in = {
            {sdk_test::mean_shape_face(100, 80, 70, 0.3f), image.get()},
            {sdk_test::mean_shape_face(80, 90, 50, -0.2f), image.get()}};
    DriverModel m("score");
    auto d = score_driver(m);
    EXPECT_EQ("score", d->name());
    EXPECT_EQ(1, d->color_spaces());
    EXPECT_EQ(1.35f, d->crop_scale());
    EXPECT_EQ(0, d->alignment());
    EXPECT_EQ(45, d->input_size());
    EXPECT_EQ(0, d->score_mode());
    // No faces gives no scores and no failure.
    EXPECT_TRUE(d->run({}).empty());
    const std::vector<float> scores = d->run(in);
    // (9, 1, 3, 3, 2, 0, ...): the first value is not a candidate
    EXPECT_EQ((std::vector<float>{3.f, 3.f}), scores);
    // The crops are read back from the network's own input tensor, so this has to come after the
    // run that filled it.
    const engine::HostTensor& data = *d->network().tensor_map.at("data");
    ASSERT_EQ("{2,1,45,45}", data.shape().to_string());
    const std::vector<uint32_t> contour(landmark81_tags.begin(), landmark81_tags.end());
    for (size_t i = 0; i < 2; ++i) {
        // the unit square enlarged 1.35 about its centre, times 45
        const AffineTransform t = two_point_box_transform(in[i].map, 37, 53, contour);
        const double k = 1.35, s = 45;
        // The transform maps the picture to the unit square. Dividing by k about 0.5 pulls the
        // enlarged box into that square: its far edge lies at 0.5 + 0.675 = 1.175 and lands on
        // 0.675 / 1.35 + 0.5 = 1. Multiplying by s then gives crop pixels.
        const double e[6] = {t.a / k, t.b / k, (t.tx - 0.5) / k + 0.5,
                             t.c / k, t.d / k, (t.ty - 0.5) / k + 0.5};
        const cv::Mat tm = (cv::Mat_<double>(2, 3) << s * e[0], s * e[1], s * e[2], s * e[3],
                            s * e[4], s * e[5]);
        cv::Mat want;
        // Without WARP_INVERSE_MAP OpenCV takes the matrix as source to crop and inverts it
        // itself, which is the direction tm was built in.
        cv::warpAffine(mat, want, tm, cv::Size(45, 45), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        // Each face takes 45 x 45 floats of the {2,1,45,45} tensor, so the second crop starts at
        // 2025.
        const float* got = data.ptr<float>() + i * 45 * 45;
        for (int y = 0; y < 45; ++y)
            for (int x = 0; x < 45; ++x)
                ASSERT_NEAR(want.at<uint8_t>(y, x), got[y * 45 + x], 1.0)
                        << "face " << i << " at " << x << ", " << y;
    }
}

TEST(ScoreDriverTest, ScoreModes) {
    // An even picture gives the same crop under any alignment or scale, so the scores below depend
    // on the model alone.
    cv::Mat mat(160, 200, CV_8UC1, cv::Scalar(40));
    auto image = sdk_test::image_over(mat.data, 160, 200);
    const std::vector<LandmarkInput> in = {
            {sdk_test::mean_shape_face(100, 80, 70, 0.f), image.get()}};
    struct Case {
        const char* model;
        int32_t mode, alignment;
        float crop_scale, score;
    };
    // The rows cover the three accepted alignments and both crop scales. Mode 7 still loads and
    // runs, and its score is 0 instead of an error.
    const Case cases[] = {{"score2_mode0", 0, 1, 1.f, 3.f},
                          {"score2_mode1", 1, 2, 1.35f, 9.f},
                          {"score2_mode7", 7, 0, 1.35f, 0.f},
                          {"score_narrow1", 1, 0, 1.35f, 9.f}};
    for (const Case& c : cases) {
        DriverModel m(c.model);
        auto d = score_driver(m);
        EXPECT_EQ(c.mode, d->score_mode()) << c.model;
        EXPECT_EQ(c.alignment, d->alignment()) << c.model;
        EXPECT_EQ(c.crop_scale, d->crop_scale()) << c.model;
        EXPECT_EQ(std::vector<float>{c.score}, d->run(in)) << c.model;
    }
}

TEST(ScoreDriverTest, MalformedModels) {
    struct Case {
        const char* model;
        int status;
        const char* text;
    };
    const Case cases[] = {
            {"score3", 5, "ScoreDriver meets a model that requires attr/score/3"},
            {"score2_align3", VYN_STATUS_FAILED, "ScoreDriver: alignment 3 is outside 0..2"},
            {"rect_grid", 5, "ScoreDriver meets a model that requires lmk/rect_landmark"},
    };
    for (const Case& c : cases) {
        // A model is opened anew for each row, and all three are refused while the driver is being
        // made, before any image is needed.
        DriverModel m(c.model);
        auto f = failure_of([&] { score_driver(m); });
        EXPECT_EQ(c.status, f.first) << c.model;
        EXPECT_EQ(c.text, f.second) << c.model;
    }
    // ten values for mode 0, or the run fails before reading
    cv::Mat mat(160, 200, CV_8UC1, cv::Scalar(40));
    auto image = sdk_test::image_over(mat.data, 160, 200);
    DriverModel m("score_narrow");
    // This model loads without complaint. The output's width is only checked in the run, so the
    // failure is expected from run() and not from the maker.
    auto d = score_driver(m);
    auto f = failure_of([&] {
        d->run({{sdk_test::mean_shape_face(100, 80, 70, 0.f), image.get()}});
    });
    EXPECT_NE(std::string::npos, f.second.find("is smaller than 1 rows of 10 values")) << f.second;
    // every cut of the stream, its head and its trailing fields
    for (const char* model : {"score", "score2_mode1"}) {
        DriverModel full(model);
        const size_t n = full.bytes.size();
        std::vector<size_t> cuts;
        // The cuts are prefix lengths: 0 to 23 bytes for the head, then n - 1 down to n - 16 for
        // the tail. The test k < n keeps n - k from reaching 0 or wrapping.
        for (size_t k = 0; k < 24; ++k) cuts.push_back(k);
        for (size_t k = 1; k <= 16 && k < n; ++k) cuts.push_back(n - k);
        for (size_t cut : cuts) {
            if (std::string(model) == "score" && cut == n) continue;
            // Stream and load context are made anew for each cut, so nothing a failed load read or
            // stored reaches the next one. Only a nonzero status is asked for, as the place of the
            // cut decides which read fails.
            MemoryInputStream s(full.bytes.data(), cut);
            LoadContext context;
            EXPECT_NE(0, failure_of([&] {
                             make_score_driver(s, context, sdk_test::cpu_device());
                         }).first)
                    << model << " cut at " << cut;
        }
    }
}

}  // namespace
