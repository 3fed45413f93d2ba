// The feature context through the exported header over the feature packs:
// the makers' failures, the entries' argument checks, extraction (bytes,
// lifetimes, the two mirrored forms against a mirror made here), comparison
// against a double-precision oracle, extraction from rectangles against the
// landmark context's chain, and the device options.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "feature_test_util.h"
#include "sdk/attribute/feature_context.h"
#include "sdk/context.h"
#include "sdk/family.h"
#include "support/engine_start.h"
#include "support/sdk_test_support.h"

namespace {

using feature_test::Handle;
using feature_test::make_context;
using feature_test::memory_pack;
using feature_test::pack_path;
using feature_test::Scene;
using feature_test::values_of;
using Texts = std::vector<std::string>;

// Slope and bias of the score sigmoid used by the oracle. They have to match what the feat_gray
// pack carries, since the scores of its context are held against them. With these numbers two
// equal features score 100 / (exp(-2) + 1), about 88.08, not 100.
constexpr float kSlope = 0.01f, kBias = -2.f;

// The score in double: the squared L2 distance d goes through a falling sigmoid, so a larger
// distance means a lower score. A d of 200 makes the exponent 0.01 * 200 - 2 = 0 and the score 50.
// The loop runs over the length of x, so y must be at least as long.
double oracle(const std::vector<float>& x, const std::vector<float>& y) {
    double d = 0;
    for (size_t k = 0; k < x.size(); ++k) d += (double(x[k]) - y[k]) * (double(x[k]) - y[k]);
    return 100.0 / (std::exp(kSlope * d + kBias) + 1.0);
}

// Features made here: values scrambled as the context hands them out.
struct Features {
    // The plain numbers, kept for the oracle; the scrambled copy the SDK reads lies in bytes.
    std::vector<std::vector<float>> values;
    std::vector<std::vector<uint8_t>> bytes;
    // Entries point into the buffers of bytes, so bytes must not be resized once this is filled. A
    // copy of a Features would still point into the original's buffers.
    std::vector<FeatureData> data;
    Features(size_t n, size_t dim, unsigned salt) : values(n), bytes(n), data(n) {
        for (size_t i = 0; i < n; ++i) {
            // The remainder lies in 0..18 and is cast to int before 9 is taken off, so the
            // unsigned sum can't wrap; values run from -13.5 to 13.5 in steps of 1.5. For i 0, k
            // 0, salt 1: 5 % 19 - 9 = -4, giving -6. Different salts shift the pattern, so two
            // sets don't hold the same rows.
            for (size_t k = 0; k < dim; ++k)
                values[i].push_back(float(int((i * 29 + k * 13 + salt * 5) % 19) - 9) * 1.5f);
            bytes[i].resize(dim * 4);
            std::memcpy(bytes[i].data(), values[i].data(), dim * 4);
            // Scrambled in place and only in the byte copy: the comparison entries expect features
            // in the form the context hands out, while values stays readable.
            sdk::scramble_feature(bytes[i].data(), bytes[i].size());
            data[i] = {bytes[i].data(), bytes[i].size()};
        }
    }
};

// A deep copy of n features. The records only point at memory held elsewhere, so a result that is
// to be compared after another call on the same context has to be copied first.
std::vector<std::vector<uint8_t>> bytes_of(const FeatureData* f, size_t n) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i < n; ++i) out.emplace_back(f[i].data, f[i].data + f[i].length);
    return out;
}

// Each broken pack is opened both from memory and from a file. Both ways must fail with the same
// single message, leave the result pointer alone and leave no context behind.
TEST(FeatureContextTest, MakerFailures) {
    struct Row {
        const char* pack;
        std::string text;
    };
    // The whole list of captured texts is compared, so a second message would fail a row as well.
    // Only some texts carry an Error number, which is why the status is merely checked to be
    // non-zero.
    const Row rows[] = {
            {"feat_two_models",
             "SDK[ERR] Error[4] FeatureContextImpl unexpected number of models: 2"},
            {"feat_three_models",
             "SDK[ERR] Error[4] FeatureContextImpl unexpected number of models: 3"},
            {"feat_kind5",
             "SDK[ERR] Error[5] FeatureDriver meets a model that requires feat/feature/5"},
            {"feat_bad_alignment", "SDK[ERR] FeatureDriver: alignment 2 is outside 0..1"},
            {"feat_bad_color_space",
             "SDK[ERR] FeatureDriver: input colour space 2 is outside 0..1"},
            {"feat_negative_count", "SDK[ERR] FeatureDriver: negative input count -1"},
            {"feat_missing_input", "SDK[ERR] the network of feat/feature/2 has no input nope"},
            {"feat_no_feat", "SDK[ERR] the network of feat/feature/2 has no output feat"},
            {"feat_lmk_alignment0", "SDK[ERR] LandmarkFeatureDriver: alignment 0 is not 1"},
            {"feat_lmk_missing_input", "SDK[ERR] the network of feat/feature/4 has no input nope"},
    };
    // Taken once before the loop; a maker that fails halfway and keeps its context would raise the
    // count for the row at hand and for those after it.
    const int live = sdk::live_contexts();
    for (const Row& r : rows) {
        for (bool file : {false, true}) {
            // The variable's own address serves as a marker: it is neither null nor a context, so
            // even a maker that writes null on failure is noticed.
            void* out = &out;
            int status = 0;
            const std::vector<uint8_t> bytes = memory_pack(r.pack);
            // This pack_path yields the pack's directory, so the file name has to be appended
            // here.
            const std::string path = pack_path(r.pack) + "/pack.cfg";
            const Texts texts = sdk_test::sdk_texts_of([&] {
                status = file ? VYN_make_feature_context_from_file(path.c_str(), nullptr, &out)
                              : VYN_make_feature_context_from_memory(bytes.data(), nullptr, &out);
            });
            EXPECT_NE(0, status) << r.pack;
            EXPECT_EQ(Texts{r.text}, texts) << r.pack;
            EXPECT_EQ(&out, out) << r.pack;
            EXPECT_EQ(live, sdk::live_contexts()) << r.pack;
        }
    }
    // null arguments, in order
    void* out = nullptr;
    // All the pointers are null here, yet only config_data is reported: the arguments are checked
    // in order and the first null one ends the call.
    EXPECT_EQ(Texts{"SDK[ERR] null pointer: config_data"}, sdk_test::sdk_texts_of([&] {
                  EXPECT_EQ(3, VYN_make_feature_context_from_memory(nullptr, nullptr, nullptr));
              }));
    EXPECT_EQ(Texts{"SDK[ERR] null pointer: config_path"}, sdk_test::sdk_texts_of([&] {
                  EXPECT_EQ(3, VYN_make_feature_context_from_file(nullptr, nullptr, &out));
              }));
    // Real pack bytes, so that the null result pointer is the only thing to complain about.
    const std::vector<uint8_t> bytes = memory_pack("feat_gray");
    EXPECT_EQ(Texts{"SDK[ERR] null pointer: result"}, sdk_test::sdk_texts_of([&] {
                  EXPECT_EQ(3,
                            VYN_make_feature_context_from_memory(bytes.data(), nullptr, nullptr));
              }));
}

// The same pack opened from a file and from memory must describe itself alike and give
// byte-identical features.
TEST(FeatureContextTest, AnyKindAndFilePacks) {
    Handle file, memory;
    ASSERT_EQ(0, VYN_make_feature_context_from_file((pack_path("feat_gray") + "/pack.cfg").c_str(),
                                                    nullptr, &file.p));
    ASSERT_EQ(0, make_context("feat_gray", memory));
    for (void* ctx : {file.p, memory.p}) {
        const char* text = nullptr;
        ASSERT_EQ(0, VYN_describe(ctx, &text));
        EXPECT_STREQ("feature", text);
        int cs = 0;
        ASSERT_EQ(0, VYN_get_color_spaces(ctx, &cs));
        EXPECT_EQ(2, cs);
    }
    Scene s;
    const auto images = s.images(s.gray_image);
    const FeatureData *a = nullptr, *b = nullptr;
    // The two results come from two contexts, so the second call can't replace the first one's
    // features and both can be read afterwards.
    ASSERT_EQ(0, VYN_extract(file.p, images.data(), s.faces.data(), 3, &a));
    ASSERT_EQ(0, VYN_extract(memory.p, images.data(), s.faces.data(), 3, &b));
    EXPECT_EQ(bytes_of(a, 3), bytes_of(b, 3));
}

TEST(FeatureContextTest, EntryChecks) {
    Handle h;
    ASSERT_EQ(0, make_context("feat_gray", h));
    Scene s;
    // The second entry is null on purpose: a call with count 2 must refuse it, a call with count 1
    // must not notice it.
    const ::Image* images[2] = {s.gray_image, nullptr};
    const FeatureData* f = nullptr;
    using Extract =
            int (*)(void*, const Image* const*, const LandmarkRecord*, int, const FeatureData**);
    // The three extraction entries share one signature, so one table of calls and expected texts
    // holds for all of them.
    for (Extract e : {VYN_extract, VYN_extract_for_snpe, VYN_extract_for_snpe_support_batch_size}) {
        struct Row {
            void* ctx;
            const ::Image* const* images;
            const LandmarkRecord* faces;
            int count;
            const FeatureData** result;
            int status;
            Texts texts;
        };
        // Each failing row has one bad argument. A null faces pointer is refused even with count
        // 0, while count 0 with proper pointers succeeds and logs nothing.
        const Row rows[] = {
                {nullptr, images, s.faces.data(), 1, &f, 3, {"SDK[ERR] null pointer: ctx"}},
                {h.p, nullptr, s.faces.data(), 1, &f, 3, {"SDK[ERR] null pointer: images"}},
                {h.p, images, s.faces.data(), 2, &f, 3, {"SDK[ERR] null pointer: images[i]"}},
                {h.p, images, nullptr, 0, &f, 3, {"SDK[ERR] null pointer: faces"}},
                {h.p, images, s.faces.data(), 1, nullptr, 3, {"SDK[ERR] null pointer: result"}},
                {h.p,
                 images,
                 s.faces.data(),
                 -1,
                 &f,
                 10,
                 {"SDK[ERR] Error[10] negative face count: -1"}},
                // an entry beyond count is never looked at
                {h.p, images, s.faces.data(), 1, &f, 0, {}},
                {h.p, images, s.faces.data(), 0, &f, 0, {}},
        };
        for (const Row& r : rows) {
            // No row expects -1, so a status that was never assigned can't pass for a result.
            int status = -1;
            const Texts texts = sdk_test::sdk_texts_of(
                    [&] { status = e(r.ctx, r.images, r.faces, r.count, r.result); });
            EXPECT_EQ(r.status, status) << r.count;
            EXPECT_EQ(r.texts, texts) << r.count;
        }
    }
    FeatureThresholds t;

    // Zeroed, but its address is not null, so in the calls below it counts as a given argument and
    // just the one under test is missing.
    FeatureData d{};
    float score = 0;
    const float* scores = nullptr;
    EXPECT_EQ(3, VYN_get_feature_score_thresholds(nullptr, &t));
    EXPECT_EQ(3, VYN_get_feature_score_thresholds(h.p, nullptr));
    EXPECT_EQ(3, VYN_get_comparison_algorithm(h.p, nullptr));
    EXPECT_EQ(3, VYN_get_comparison_algorithm(nullptr, nullptr));
    // A call with one null argument, paired with the name that must end its message.
    const std::pair<std::function<int()>, std::string> nulls[] = {
            {[&] { return VYN_compare_features(nullptr, &d, &d, &score); }, "ctx"},
            {[&] { return VYN_compare_features(h.p, nullptr, &d, &score); }, "a"},
            {[&] { return VYN_compare_features(h.p, &d, nullptr, &score); }, "b"},
            {[&] { return VYN_compare_features(h.p, &d, &d, nullptr); }, "result"},
            {[&] { return VYN_compare_features_MxN(h.p, nullptr, 1, &d, 1, &scores); }, "a"},
            {[&] { return VYN_compare_features_MxN(h.p, &d, 1, nullptr, 1, &scores); }, "b"},
            {[&] { return VYN_compare_features_MxN(h.p, &d, 1, &d, 1, nullptr); }, "result"},
    };
    for (const auto& n : nulls) {
        int status = 0;
        EXPECT_EQ(Texts{"SDK[ERR] null pointer: " + n.second},
                  sdk_test::sdk_texts_of([&] { status = n.first(); }));
        EXPECT_EQ(3, status);
    }
    // a context of another family
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_compare_features(s.gray_image, &d, &d, &score));
}

TEST(FeatureContextTest, ExtractionBytesAndLifetime) {
    Handle h;
    ASSERT_EQ(0, make_context("feat_gray", h));
    Scene s;
    const auto images = s.images(s.gray_image);
    const FeatureData* f = nullptr;
    ASSERT_EQ(0, VYN_extract(h.p, images.data(), s.faces.data(), 3, &f));
    // Copied, because f is handed out again by the next extraction and the first bytes are still
    // needed for the comparisons below.
    const auto first = bytes_of(f, 3);
    // Eight floats of four bytes each: 32 bytes per face.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(4u * 8u, f[i].length);
    // the bytes are scrambled: not the values' own
    const std::vector<float> v = values_of(f[0]);
    EXPECT_NE(0, std::memcmp(v.data(), f[0].data, f[0].length));
    ASSERT_EQ(0, VYN_extract(h.p, images.data(), s.faces.data(), 3, &f));
    EXPECT_EQ(first, bytes_of(f, 3));
    // a failed extraction (a face without its centre tag) keeps the last ones
    std::vector<LandmarkRecord> broken = s.faces;
    // Renaming tag 66 keeps the point count as it was, so the face fails for the missing tag and
    // not for its length. Only the middle face is broken: the good faces around it must not lead
    // to a partial result.
    for (uint64_t k = 0; k < broken[1].count; ++k)
        if (broken[1].tags[k] == 66) broken[1].tags[k] = 150;
    // Starts out equal to f, so that the check after the call shows whether the failed extraction
    // touched the caller's pointer.
    const FeatureData* g = f;
    EXPECT_EQ(Texts{"SDK[ERR] Error[14] Missing landmark tag: 66"}, sdk_test::sdk_texts_of([&] {
                  EXPECT_EQ(14, VYN_extract(h.p, images.data(), broken.data(), 3, &g));
              }));
    EXPECT_EQ(f, g);
    EXPECT_EQ(first, bytes_of(f, 3));
}

TEST(FeatureContextTest, Comparison) {
    Handle h;
    ASSERT_EQ(0, make_context("feat_gray", h));
    Scene s;
    const auto images = s.images(s.gray_image);
    const FeatureData* f = nullptr;
    ASSERT_EQ(0, VYN_extract(h.p, images.data(), s.faces.data(), 3, &f));
    float score = 0;
    // A feature against itself has distance 0, which leaves the bias alone in the exponent: 100 /
    // (exp(-2) + 1).
    ASSERT_EQ(0, VYN_compare_features(h.p, &f[0], &f[0], &score));
    EXPECT_FLOAT_EQ(100.f / (std::exp(kBias) + 1.f), score);
    ASSERT_EQ(0, VYN_compare_features(h.p, &f[0], &f[2], &score));
    EXPECT_NEAR(oracle(values_of(f[0]), values_of(f[2])), score, 1e-4);
    // 2 x 3: element 1 x 3 + 2 is a[1] against b[2]
    const float* scores = nullptr;
    ASSERT_EQ(0, VYN_compare_features_MxN(h.p, f, 2, f, 3, &scores));
    float one = 0;
    ASSERT_EQ(0, VYN_compare_features(h.p, &f[1], &f[2], &one));
    EXPECT_NEAR(one, scores[1 * 3 + 2], 1e-4f * one);
    // n 0: null, the last array stays
    const std::vector<float> kept(scores, scores + 6);
    // Set to a non-null value first, so that the null found after the call must have been written
    // by it.
    const float* none = scores;
    ASSERT_EQ(0, VYN_compare_features_MxN(h.p, f, 2, f, 0, &none));
    EXPECT_EQ(nullptr, none);
    // Reads through the old pointer again: the empty comparison must neither free nor overwrite
    // the array of six scores handed out before.
    EXPECT_EQ(kept, std::vector<float>(scores, scores + 6));
    // (3, 5) then (7, 2) against the oracle
    const Features a(7, 128, 1), b(5, 128, 2);
    // Two shapes on one context, 15 scores and then 14. The row length changes from 5 to 2, so a
    // stride or buffer left over from the first call would show in the second.
    for (auto mn : {std::make_pair(3, 5), std::make_pair(7, 2)}) {
        ASSERT_EQ(0, VYN_compare_features_MxN(h.p, a.data.data(), size_t(mn.first), b.data.data(),
                                              size_t(mn.second), &scores));
        for (int i = 0; i < mn.first; ++i)
            for (int j = 0; j < mn.second; ++j) {
                const double want = oracle(a.values[size_t(i)], b.values[size_t(j)]);
                // Scores are stored row by row: a[i] against b[j] is at i * n + j, for example 2 *
                // 5 + 4 = 14 for the last one of the 3 x 5 call. The absolute 1e-6 keeps the
                // tolerance from vanishing when the wanted score is close to 0.
                EXPECT_NEAR(want, scores[i * mn.second + j], 1e-4 * want + 1e-6) << i << ", " << j;
            }
    }
    // lengths
    const Features shorter(1, 127, 3);
    EXPECT_EQ(Texts{"SDK[ERR] Error[10] feature length not the same"}, sdk_test::sdk_texts_of([&] {
                  // The lengths already differ within the first side, 128 values and then 127, so
                  // the matrix form has to look at each side's own features too. The pair form
                  // below words the same mistake differently.
                  const FeatureData mixed[2] = {a.data[0], shorter.data[0]};
                  EXPECT_EQ(10, VYN_compare_features_MxN(h.p, mixed, 2, b.data.data(), 1, &scores));
              }));
    EXPECT_EQ(Texts{"SDK[ERR] Error[10] L2Sigmoid two features not the same length"},
              sdk_test::sdk_texts_of([&] {
                  EXPECT_EQ(10, VYN_compare_features(h.p, &a.data[0], &shorter.data[0], &score));
              }));
    // a length that is not whole values: its whole values are compared
    FeatureData ragged = a.data[0];
    // 128 values take 512 bytes; 515 bytes still hold 128 whole values and three bytes over.
    ragged.length += 3;
    // The longer length needs a buffer that really has 515 bytes, as a's own ends at 512. The tail
    // is filled with 0xEE; the score must come out as for two equal features, so the tail can't
    // have been counted.
    std::vector<uint8_t> longer(a.bytes[0]);
    longer.resize(longer.size() + 3, 0xEE);
    ragged.data = longer.data();
    ASSERT_EQ(0, VYN_compare_features(h.p, &ragged, &a.data[0], &score));
    EXPECT_FLOAT_EQ(100.f / (std::exp(kBias) + 1.f), score);
}

TEST(FeatureContextTest, MirroredLandmarksOfA640WideImage) {
    LandmarkRecord r;
    std::memset(&r, 0, sizeof r);
    const std::pair<uint32_t, LandmarkPoint> points[] = {
            {0, {100, 50}}, {66, {320, 200}}, {17, {500, 60}},
            {10, {40, 30}}, {113, {200, 90}}, {0, {110, 55}}};  // a later tag 0 replaces the first
    // The count moves on in the second statement only, so tag and point land in the same entry.
    for (const auto& p : points) {
        r.tags[r.count] = p.first;
        r.points[r.count++] = p.second;
    }
    const LandmarkRecord m = sdk::mirror_landmark_record(r, 640);
    ASSERT_EQ(r.count, m.count);
    for (uint64_t k = 0; k < r.count; ++k) EXPECT_EQ(r.tags[k], m.tags[k]);
    // Tags stay in place while each entry takes its partner's point with x turned to 640 - x. Tag
    // 0 gets tag 17's (500, 60) as (140, 60), both times it occurs; tag 17 gets the later tag 0
    // point (110, 55) as (530, 55). Tags 66 and 10 are their own partners. The partner of 113 is
    // not in the record, so its point counts as (0, 0) and becomes (640, 0).
    const LandmarkPoint want[] = {{140, 60}, {320, 200}, {530, 55}, {600, 30}, {640, 0}, {140, 60}};
    for (uint64_t k = 0; k < r.count; ++k) {
        EXPECT_EQ(want[k].x, m.points[k].x) << "entry " << k;
        EXPECT_EQ(want[k].y, m.points[k].y) << "entry " << k;
    }
    LandmarkRecord big = r;
    // One field is changed in an otherwise good record: a count of 387 must be refused with status
    // 10 rather than mirrored.
    big.count = 387;
    EXPECT_EQ(10, sdk_test::failure_of([&] { sdk::mirror_landmark_record(big, 640); }).first);
}

// extract_for_snpe and its batch form against the mean of the face's feature
// and its mirror's, made here (the plane flipped by OpenCV).
void expect_mirrored(const char* pack, const cv::Mat& picture, bool bgr) {
    Scene s;
    Handle h;
    ASSERT_EQ(0, make_context(pack, h));
    cv::Mat flipped;
    // Flip code 1 turns the plane left to right, rows staying where they are, to go with landmarks
    // whose x alone is mirrored.
    cv::flip(picture, flipped, 1);
    ::Image* mirror = feature_test::image_of(flipped, bgr ? VYN_IMAGE_BGR : VYN_IMAGE_GRAY);
    ASSERT_TRUE(mirror);
    Handle mirror_handle;
    mirror_handle.p = mirror;
    const auto images = s.images(bgr ? s.bgr_image : s.gray_image);
    const auto mirrors = s.images(mirror);
    std::vector<LandmarkRecord> mirrored;
    // The width passed on must be that of the flipped picture, since x becomes width - x.
    for (const auto& f : s.faces) mirrored.push_back(sdk::mirror_landmark_record(f, picture.cols));
    const FeatureData* f = nullptr;
    ASSERT_EQ(0, VYN_extract(h.p, images.data(), s.faces.data(), 3, &f));
    std::vector<std::vector<float>> plain;
    // Decoded into vectors of their own before f is used again for the mirrored faces.
    for (size_t i = 0; i < 3; ++i) plain.push_back(values_of(f[i]));
    ASSERT_EQ(0, VYN_extract(h.p, mirrors.data(), mirrored.data(), 3, &f));
    std::vector<std::vector<float>> want;
    for (size_t i = 0; i < 3; ++i) {
        const std::vector<float> b = values_of(f[i]);
        want.emplace_back();
        // The expected feature is the plain mean, value by value, with no scaling to unit length
        // afterwards: 2 and 4 give 3.
        for (size_t k = 0; k < b.size(); ++k) want[i].push_back((plain[i][k] + b[k]) * 0.5f);
    }
    std::vector<std::vector<float>> two, one;
    ASSERT_EQ(0, VYN_extract_for_snpe(h.p, images.data(), s.faces.data(), 3, &f)) << pack;
    for (size_t i = 0; i < 3; ++i) two.push_back(values_of(f[i]));
    ASSERT_EQ(0, VYN_extract_for_snpe_support_batch_size(h.p, images.data(), s.faces.data(), 3, &f))
            << pack;
    for (size_t i = 0; i < 3; ++i) one.push_back(values_of(f[i]));
    for (size_t i = 0; i < 3; ++i)
        for (size_t k = 0; k < want[i].size(); ++k) {
            // The SDK's own mirroring is compared with the one made here at 1e-4, the two entries
            // with each other at the tighter 1e-5. Each tolerance has a relative and an absolute
            // part, so values near 0 can pass.
            EXPECT_NEAR(want[i][k], two[i][k], 1e-4f * std::fabs(want[i][k]) + 1e-4f) << pack;
            EXPECT_NEAR(two[i][k], one[i][k], 1e-5f * std::fabs(two[i][k]) + 1e-5f) << pack;
        }
}

TEST(FeatureContextTest, MirroredExtraction) {
    Scene s;
    expect_mirrored("feat_gray", s.gray, false);
    expect_mirrored("feat_two", s.gray, false);
    // a BGR model: the mirror image gets the flipped BGR plane too
    expect_mirrored("feat_bgr", s.bgr, true);
}

TEST(FeatureContextTest, ExtractionFromRectangles) {
    Scene s;
    const auto images = s.images(s.gray_image);
    // Three rectangles of four values lying one after another, so rects[0] serves as a pointer to
    // all twelve.
    const int32_t rects[3][4] = {{70, 50, 130, 110}, {50, 70, 90, 110}, {105, 45, 155, 95}};
    {
        Handle h;
        ASSERT_EQ(0, make_context("feat_gray", h));
        // The rectangle form is called on the implementation class itself, so the handle is turned
        // into that class first.
        auto* c = sdk::context_as<sdk::FeatureContextImpl>(h.p);
        ASSERT_TRUE(c);
        const auto f =
                sdk_test::failure_of([&] { c->extract_from_rects(images.data(), rects[0], 3); });
        // With the feat_gray pack, extraction from rectangles has to end with status 12, although
        // the same context extracts from landmarks.
        EXPECT_EQ(12, f.first);
        EXPECT_EQ("Feature not enabled", f.second);
    }
    // the landmark context's chain over the same models gives the same faces
    Handle lmk;
    const std::vector<uint8_t> lmk_pack =
            sdk_test::read_file(sdk_test::test_pack_dir() + "/contexts/lmk.mem");
    ASSERT_EQ(0, VYN_make_landmark_context_from_memory(lmk_pack.data(), nullptr, &lmk.p));
    std::vector<DetectRect> boxes;
    // The same four numbers in the same order as in rects, so both chains start from identical
    // boxes.
    for (const auto& r : rects) boxes.push_back({0.f, 0, r[0], r[1], r[2], r[3], 0.f});
    const void* out = nullptr;
    ASSERT_EQ(0, VYN_predict_landmark(lmk.p, images.data(), boxes.data(), 3, &out));
    // Copied out of the landmark context's result, so the faces can be passed on as an ordinary
    // array.
    std::vector<LandmarkRecord> faces(static_cast<const LandmarkRecord*>(out),
                                      static_cast<const LandmarkRecord*>(out) + 3);
    Handle h;
    ASSERT_EQ(0, make_context("feat_four", h));
    auto* c = sdk::context_as<sdk::FeatureContextImpl>(h.p);
    const FeatureData* f = c->extract_from_rects(images.data(), rects[0], 3);
    // Copied before the next call, which hands out its features through the same f.
    const auto from_rects = bytes_of(f, 3);
    ASSERT_EQ(0, VYN_extract(h.p, images.data(), faces.data(), 3, &f));
    // Compared to the byte: landmarks that came out even slightly different inside the rectangle
    // form could change the features.
    EXPECT_EQ(bytes_of(f, 3), from_rects);
}

TEST(FeatureContextTest, DeviceOptions) {
    Scene s;
    const auto images = s.images(s.gray_image);
    // byte 24 is allow_sdk_graph: with option 6 the SDK builds the graph,
    // of constant shapes for one face at a time
    sdk_test::ScopedGlobalOption sdk_graph(6, 1);
    ContextOption o{};
    o.device = sdk_test::cpu_device();
    std::vector<std::vector<uint8_t>> one_face;
    // The bytes 2 and 0xFF check that anything but 0 switches the option on. memcpy puts them in
    // as they are; an assignment could convert them to 1 if the field is a bool.
    for (uint8_t flag : {uint8_t(0), uint8_t(1), uint8_t(2), uint8_t(0xFF)}) {
        std::memcpy(&o.option_flag, &flag, 1);
        Handle h;
        ASSERT_EQ(0, make_context("feat_gray", h, &o));
        const FeatureData* f = nullptr;
        ASSERT_EQ(0, VYN_extract(h.p, images.data(), s.faces.data(), 1, &f));
        // The copy outlives the context, which is gone at the end of this round.
        one_face.push_back(bytes_of(f, 1)[0]);
        // Three faces are a batch the one-face graph can't take, so they fail whenever the flag is
        // set; with flag 0 the same call succeeds. This also shows that the option really took
        // effect, which the single face alone would not.
        EXPECT_EQ(flag ? VYN_STATUS_FAILED : VYN_STATUS_OK,
                  VYN_extract(h.p, images.data(), s.faces.data(), 3, &f));
    }
    // Whichever way the graph was built, one face must give the same bytes.
    for (const auto& bytes : one_face) EXPECT_EQ(one_face[0], bytes);
    // OpenCL: the engine refuses the device before the driver's OpenCL
    // options are reached
    ContextOption cl{};
    cl.device.device_type = VYN_DEVICE_OPENCL;
    Handle h;
    const int live = sdk::live_contexts();
    // The exported maker returns just a status here, and must leave the handle null and the number
    // of live contexts unchanged.
    EXPECT_EQ(VYN_STATUS_FAILED, make_context("feat_gray", h, &cl));
    EXPECT_EQ(nullptr, h.p);
    EXPECT_EQ(live, sdk::live_contexts());
    const std::vector<uint8_t> bytes = memory_pack("feat_gray");
    // The same failure once more below the exported entry, where the message can be read along
    // with the status.
    const auto f = sdk_test::failure_of([&] {
        auto reader = sdk::DefaultKeyPack::open_memory(bytes.data());
        sdk::make_feature_context(*reader, &cl);
    });
    EXPECT_EQ(VYN_STATUS_FAILED, f.first);
    // with a driver library found (PoCL on the host) its CPU device is no
    // GPU; without one (qemu) there is no device at all
    EXPECT_TRUE(f.second.find("No GPU in current device") != std::string::npos ||
                f.second.find("request opencl device #0 out of valid range [0, 0)") !=
                        std::string::npos)
            << f.second;
}

}  // namespace

// The records of the exported interface.
static_assert(sizeof(FeatureData) == 16 && offsetof(FeatureData, length) == 8, "FeatureData");
// Checked at compile time: callers are built against these records, so a changed size would make
// them and the library disagree about memory without a word from the linker.
static_assert(sizeof(FeatureThresholds) == 20, "FeatureThresholds");
// Offsets are pinned as well as the size, since two fields swapped would keep the 24 bytes and
// still make callers read the slope as the bias.
static_assert(sizeof(ComparisonAlgorithm) == 24 &&
                      offsetof(ComparisonAlgorithm, sigmoid_slope) == 8 &&
                      offsetof(ComparisonAlgorithm, sigmoid_bias) == 12 &&
                      offsetof(ComparisonAlgorithm, model_param) == 16,
              "ComparisonAlgorithm");
