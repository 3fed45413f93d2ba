// The feature drivers through the feature context: every crop against the
// OpenCV oracle of feature_test_util.h, "feat" decoded per face (the linear
// networks against a plain product of the crop and the weights), the fields
// each kind reads, the landmark-feature driver's raw landmarks and its
// 84-landmark check, and the warm-up.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "feature_test_util.h"
#include "sdk/attribute/feature_context.h"
#include "sdk/family.h"
#include "support/analysis_kit.h"
#include "support/engine_start.h"
#include "support/feature_nets.h"
#include "support/sdk_test_support.h"

namespace {

using feature_test::CropSpec;
using feature_test::Handle;
using feature_test::make_context;
using feature_test::Scene;
using feature_test::values_of;

// The crops of the last run against the oracle, item i of the batch from
// face i of maps over src, within 1.
void expect_crops(const engine::HostTensor& t, const cv::Mat& src,
                  const std::vector<sdk::LandmarkMap>& maps, const CropSpec& s,
                  const std::string& what) {
    // The tensor is batch, channel, height, width. The shape is checked first because the loops
    // below index raw bytes by it.
    const int c = src.channels();
    ASSERT_EQ(4u, t.shape().ndim) << what;
    ASSERT_EQ(maps.size(), t.shape(0)) << what;
    ASSERT_EQ(size_t(c), t.shape(1)) << what;
    ASSERT_EQ(size_t(s.height), t.shape(2)) << what;
    ASSERT_EQ(size_t(s.width), t.shape(3)) << what;
    const uint8_t* got = t.ptr<uint8_t>();
    for (size_t i = 0; i < maps.size(); ++i) {
        const cv::Mat want = feature_test::crop_oracle(src, maps[i], s);
        for (int k = 0; k < c; ++k)
            for (int y = 0; y < s.height; ++y)
                for (int x = 0; x < s.width; ++x) {
                    // The oracle's colour picture is interleaved, so channel k is picked out of
                    // the pixel, whereas the tensor keeps a whole plane per channel.
                    const int w = c == 1 ? want.at<uint8_t>(y, x) : want.at<cv::Vec3b>(y, x)[k];
                    // With 3 channels of 16 x 16, face 1, channel 2, row 0, column 5 is byte ((1 *
                    // 3 + 2) * 16 + 0) * 16 + 5 = 1285.
                    const int g = got[((i * c + k) * s.height + y) * s.width + x];
                    ASSERT_LE(std::abs(w - g), 1) << what << " face " << i << " channel " << k
                                                  << " at " << x << ", " << y;
                }
    }
}

// Face i's feature of a linear net: input item i times weight(., ., salt).
std::vector<double> linear_of(const engine::HostTensor& t, size_t i, size_t salt) {
    // Bytes of one face's input: all elements over the batch size, which must not be zero.
    const size_t per = t.layout().total_nr_elems() / t.shape(0);
    const uint8_t* x = t.ptr<uint8_t>() + i * per;
    std::vector<double> out(feature_nets::kDim, 0.0);
    for (size_t k = 0; k < per; ++k)
        for (size_t d = 0; d < feature_nets::kDim; ++d)
            out[d] += double(x[k]) * feature_nets::weight(k, d, salt);
    return out;
}

// Constructing one puts the tap in place, so it has to exist before the extraction whose inputs it
// is to hold.
struct Extracted {
    sdk_test::InputTap tap;
    std::vector<std::vector<float>> features;
};

// VYN_extract of the scene's faces on image.
void extract(void* ctx, const Scene& s, const ::Image* image, Extracted& out) {
    // Gives one pointer per face, all to the same image. The default of three has to agree with
    // the number of the scene's faces, which is passed as the count below.
    const std::vector<const ::Image*> images = s.images(image);
    const FeatureData* f = nullptr;
    // On failure the function returns here and out.features stays empty. Otherwise the features
    // are appended, so an Extracted serves for one call.
    ASSERT_EQ(0, VYN_extract(ctx, images.data(), s.faces.data(), int(s.faces.size()), &f));
    for (size_t i = 0; i < s.faces.size(); ++i) out.features.push_back(values_of(f[i]));
}

// Checks each crop twice: the tapped input against the oracle within 1, then the feature against
// the tapped input exactly. The second step shows that batch items reach the right faces and that
// undoing the scrambling gives the values back.
TEST(FeatureDriverTest, CropsOfEveryAlignmentAndMirror) {
    Scene s;
    struct Case {
        const char* pack;
        CropSpec spec;
    };
    // Each spec changes one setting from the default of two points, centre tag 66, crop 1.5 and 16
    // x 16. The tall one is 12 wide and 16 high: the square is fitted to 12 pixels and moved down
    // by (16 - 12) / 2 = 2 rows.
    CropSpec mirrored, five, tall;
    mirrored.mirror = true;
    five.alignment = 1;
    tall.width = 12;
    for (const Case& c : {Case{"feat_capture", CropSpec()}, Case{"feat_capture_mirror", mirrored},
                          Case{"feat_capture_five", five}, Case{"feat_capture_tall", tall}}) {
        Handle h;
        ASSERT_EQ(0, make_context(c.pack, h)) << c.pack;
        Extracted e;
        extract(h.p, s, s.gray_image, e);
        // A single run means that the three faces went through as one batch, so run 0 holds every
        // crop.
        ASSERT_EQ(1u, e.tap.runs()) << c.pack;
        const auto run = e.tap.run(0);
        const engine::HostTensor* data = run.input("data");
        ASSERT_TRUE(data);
        expect_crops(*data, s.gray, s.maps, c.spec, c.pack);
        // "feat" is the crop: face i's feature is its item
        const size_t per = size_t(c.spec.height * c.spec.width);
        // A feature has 16 * 16 = 256 values, or 16 * 12 = 192 for the tall pack. A byte converts
        // to float without loss, hence the exact comparison.
        for (size_t i = 0; i < s.faces.size(); ++i) {
            ASSERT_EQ(per, e.features[i].size()) << c.pack;
            for (size_t k = 0; k < per; ++k)
                ASSERT_EQ(float(data->ptr<uint8_t>()[i * per + k]), e.features[i][k]) << c.pack;
        }
    }
}

// Compares two contexts with each other and not with the oracle, so it holds the direction of the
// mirror independently of how the oracle builds its transform.
TEST(FeatureDriverTest, MirroringSendsTheLeftEdgeToTheRight) {
    Scene s;
    Handle plain, mirror;
    ASSERT_EQ(0, make_context("feat_capture", plain));
    ASSERT_EQ(0, make_context("feat_capture_mirror", mirror));
    Extracted a, b;
    extract(plain.p, s, s.gray_image, a);
    extract(mirror.p, s, s.gray_image, b);
    for (size_t i = 0; i < s.faces.size(); ++i)
        for (size_t y = 0; y < 16; ++y)
            for (size_t x = 0; x < 16; ++x)
                // u -> 1 - u: pixel x of the one samples pixel 16 - x of the other
                if (x > 0) {
                    // Columns 1 and 15 pair up, and column 8 pairs with itself. Column 0 would
                    // need column 16, which is past the end of the row, so it is left out.
                    ASSERT_NEAR(a.features[i][y * 16 + x], b.features[i][y * 16 + 16 - x], 1.f);
                }
}

TEST(FeatureDriverTest, LinearFeaturesOfOneAndTwoInputs) {
    Scene s;
    {
        Handle h;
        ASSERT_EQ(0, make_context("feat_gray", h));
        Extracted e;
        extract(h.p, s, s.gray_image, e);
        const auto run = e.tap.run(0);
        const engine::HostTensor& data = *run.input("data");
        expect_crops(data, s.gray, s.maps, CropSpec(), "feat_gray");
        for (size_t i = 0; i < s.faces.size(); ++i) {
            // The expected feature comes from the tapped bytes and not from the oracle's crop, so
            // the crop's tolerance of 1 per pixel does not add up in the product.
            const std::vector<double> want = linear_of(data, i, 0);
            ASSERT_EQ(want.size(), e.features[i].size());
            for (size_t d = 0; d < want.size(); ++d)
                EXPECT_NEAR(want[d], e.features[i][d], 1e-3 * std::fabs(want[d]) + 1e-3);
        }
    }
    {  // kind 3: a five-point crop between 80 and 81, and a mirrored 12 x 16 two-point one
        Handle h;
        ASSERT_EQ(0, make_context("feat_two", h));
        Extracted e;
        extract(h.p, s, s.gray_image, e);
        const auto run = e.tap.run(0);
        // The two inputs of one net have settings of their own, so a setting applied to the wrong
        // input shows up in one of the two crop checks. The second is 16 wide and 12 high: its
        // square is fitted to 12 pixels and moved right by (16 - 12) / 2 = 2 columns, after the
        // mirroring.
        CropSpec first, second;
        first.alignment = 1;
        // The crop's centre is the midpoint of the two tagged points. The default, 66 twice, gives
        // that point itself.
        first.tag0 = second.tag0 = 80;
        first.tag1 = second.tag1 = 81;
        first.crop = 2.0;
        second.mirror = true;
        second.height = 12;
        expect_crops(*run.input("data"), s.gray, s.maps, first, "feat_two data");
        expect_crops(*run.input("data2"), s.gray, s.maps, second, "feat_two data2");
        for (size_t i = 0; i < s.faces.size(); ++i) {
            // Each input has its own weights, salt 0 for data and salt 1 for data2, and the weight
            // index starts at 0 for both. Swapped inputs would therefore change the sum.
            const std::vector<double> a = linear_of(*run.input("data"), i, 0),
                                      b = linear_of(*run.input("data2"), i, 1);
            // The tolerance is relative with a small absolute part for sums near zero: a sum of
            // 500 may be off by 0.501.
            for (size_t d = 0; d < a.size(); ++d)
                EXPECT_NEAR(a[d] + b[d], e.features[i][d], 1e-3 * std::fabs(a[d] + b[d]) + 1e-3);
        }
    }
}

TEST(FeatureDriverTest, QuantizedValuesAndShortOutputs) {
    Scene s;
    Handle plain, quantized;
    ASSERT_EQ(0, make_context("feat_gray", plain));
    ASSERT_EQ(0, make_context("feat_quantized", quantized));
    Extracted a, b;
    extract(plain.p, s, s.gray_image, a);
    extract(quantized.p, s, s.gray_image, b);
    // Compares the floats exactly, so the quantized output has to decode to the very values of the
    // plain one.
    EXPECT_EQ(a.features, b.features);
    // a "feat" of one axis has no feature length: the run fails
    Handle flat;
    // Making the context succeeds even so; the output's shape is only refused by the extraction
    // below.
    ASSERT_EQ(0, make_context("feat_flat", flat));
    const std::vector<const ::Image*> images = s.images(s.gray_image);
    const FeatureData* f = nullptr;
    EXPECT_EQ(VYN_STATUS_FAILED, VYN_extract(flat.p, images.data(), s.faces.data(), 3, &f));
}

// With three channels expect_crops also checks the plane order: plane 0 has to hold the picture's
// first channel, and so on.
TEST(FeatureDriverTest, BgrCrops) {
    Scene s;
    Handle h;
    ASSERT_EQ(0, make_context("feat_bgr", h));
    Extracted e;
    extract(h.p, s, s.bgr_image, e);
    const auto run = e.tap.run(0);
    expect_crops(*run.input("data"), s.bgr, s.maps, CropSpec(), "feat_bgr");
}

TEST(FeatureDriverTest, FieldsEachKindReads) {
    struct Case {
        const char* pack;
        int64_t model_param;
    };
    // The slope, the bias and the thresholds are the same for all four packs; only the model
    // parameter differs. The -3 needs the field to keep its sign.
    for (const Case& c :
         {Case{"feat_kind1", 0}, Case{"feat_gray", 7}, Case{"feat_two", 7}, Case{"feat_lmk", -3}}) {
        Handle h;
        ASSERT_EQ(0, make_context(c.pack, h)) << c.pack;
        ComparisonAlgorithm a;
        // Filled with a nonzero pattern first, so that a zero read below was written by the call
        // and is not left over.
        std::memset(&a, 0xA5, sizeof a);
        ASSERT_EQ(0, VYN_get_comparison_algorithm(h.p, &a));
        EXPECT_EQ(0, a.algorithm);
        // The OR is zero only if all four reserved fields are.
        EXPECT_EQ(0, a.reserved[0] | a.reserved[1] | a.reserved[2] | a.reserved[3]);
        EXPECT_EQ(0.01f, a.sigmoid_slope) << c.pack;
        EXPECT_EQ(-2.f, a.sigmoid_bias) << c.pack;
        EXPECT_EQ(c.model_param, a.model_param) << c.pack;
        FeatureThresholds t;
        ASSERT_EQ(0, VYN_get_feature_score_thresholds(h.p, &t));
        const float want[5] = {0.5f, 0.6f, 0.7f, 0.8f, 0.9f};
        EXPECT_EQ(0, std::memcmp(want, t.values, sizeof want)) << c.pack;
    }
}

// The net's output shows both of its inputs: the landmarks come first in the feature, then the
// pixels of the crop, so one vector is enough to check the two.
TEST(FeatureDriverTest, LandmarkFeatureDriverTakesRawLandmarks) {
    Scene s;
    Handle h;
    ASSERT_EQ(0, make_context("feat_lmk", h));
    Extracted e;
    extract(h.p, s, s.gray_image, e);
    const auto run = e.tap.run(0);
    const engine::HostTensor& img = *run.input("img");
    const engine::HostTensor& lmk = *run.input("lmk");
    ASSERT_EQ("{3,81,2}", lmk.shape().to_string());
    const size_t side = feature_nets::kLmkSide;
    for (size_t i = 0; i < s.faces.size(); ++i) {
        // five points of set 1 onto the unit square, times the side
        const sdk::AffineTransform t = sdk::align_five_points(s.maps[i], 1);
        // Both rows are scaled, the translation included, so the unit square fills the whole
        // output: (0.5, 0.5) lands at side / 2. Unlike the crops of CropSpec there is no
        // recentring, crop factor or mirror.
        const double k = double(side);
        const cv::Mat tm =
                (cv::Mat_<double>(2, 3) << k * t.a, k * t.b, k * t.tx, k * t.c, k * t.d, k * t.ty);
        cv::Mat want;
        cv::warpAffine(s.gray, want, tm, cv::Size(int(side), int(side)), cv::INTER_LINEAR,
                       cv::BORDER_REPLICATE);
        const std::vector<float>& f = e.features[i];
        // 81 points of two coordinates take the first 162 values, and the pixels follow.
        ASSERT_EQ(162 + side * side, f.size());
        // Landmarks follow the order of landmark81_tags, not the order of the record. Point j is
        // at 2j and 2j + 1, so the last one is at 160 and 161. They equal the picture coordinates
        // exactly, neither normalised nor moved into the crop.
        for (size_t j = 0; j < 81; ++j) {
            const LandmarkPoint p = s.maps[i].point(sdk::landmark81_tags[j]);
            ASSERT_EQ(p.x, f[2 * j]);
            ASSERT_EQ(p.y, f[2 * j + 1]);
        }
        for (size_t y = 0; y < side; ++y)
            for (size_t x = 0; x < side; ++x)
                ASSERT_NEAR(want.at<uint8_t>(int(y), int(x)), f[162 + y * side + x], 1.0)
                        << "face " << i;
        // Ties the pixel part to the tapped input: the first pixel of face i must be the very byte
        // the net was given.
        ASSERT_EQ(f[162], float(img.ptr<uint8_t>()[i * side * side]));
    }
    // 81 landmarks (no centre points): refused unless the check is skipped
    std::vector<LandmarkRecord> faces81;
    // record_of writes only the tags a map has, so leaving out add_center_points gives records
    // with a count of 81.
    for (size_t i = 0; i < s.faces.size(); ++i)
        faces81.push_back(feature_test::record_of(sdk_test::mean_shape_face(100, 80, 60, 0.1f)));
    const std::vector<const ::Image*> images = s.images(s.gray_image);
    const FeatureData* f = nullptr;
    const auto texts = sdk_test::sdk_texts_of(
            [&] { EXPECT_EQ(1, VYN_extract(h.p, images.data(), faces81.data(), 3, &f)); });
    // The whole list is compared, so an additional message fails the test as much as a missing
    // one.
    EXPECT_EQ(std::vector<std::string>{"SDK[ERR] The shape of landmarks is invalid"}, texts);
    Handle skip;
    // The same 81-landmark records pass here, so the refusal above came from the check and not
    // from the records.
    ASSERT_EQ(0, make_context("feat_lmk_skip", skip));
    EXPECT_EQ(0, VYN_extract(skip.p, images.data(), faces81.data(), 3, &f));
}

TEST(FeatureDriverTest, WarmUpRunsOnceWithOption4) {
    sdk_test::InputTap tap;
    {
        // Without the option, making and releasing a context runs no net. The tap is already in
        // place, so a run would be counted.
        Handle h;
        ASSERT_EQ(0, make_context("feat_two", h));
    }
    EXPECT_EQ(0u, tap.runs());
    // Set before the contexts are made, because the warm-up happens inside make_context.
    sdk_test::ScopedGlobalOption warm(4, 1);
    for (const char* pack : {"feat_two", "feat_lmk"}) {
        // Drops the runs of the pack before, so that the count of 1 below is for this pack alone.
        tap.clear();
        Handle h;
        ASSERT_EQ(0, make_context(pack, h)) << pack;
        ASSERT_EQ(1u, tap.runs()) << pack;
        // "feat" was dumped with batch 1
        for (const auto& in : tap.run(0).inputs) EXPECT_EQ(1u, in.second.shape(0)) << in.first;
    }
    // the warm-up's fake run changed nothing a later extraction sees
    Scene s;
    // warm_ctx is made while option 4 is 1, and cold_ctx only after it has been set to 0. Both
    // then extract the same faces from the same image.
    Handle warm_ctx, cold_ctx;
    ASSERT_EQ(0, make_context("feat_gray", warm_ctx));
    Extracted a;
    extract(warm_ctx.p, s, s.gray_image, a);
    sdk_test::ScopedGlobalOption cold(4, 0);
    ASSERT_EQ(0, make_context("feat_gray", cold_ctx));
    Extracted b;
    extract(cold_ctx.p, s, s.gray_image, b);
    // Exact equality: a warm-up that left anything behind in the context's buffers would show as a
    // changed value.
    EXPECT_EQ(a.features, b.features);
}

}  // namespace
