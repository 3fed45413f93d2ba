// The monitoring and attribute families (driver status, PERCLOS, human
// attributes): what they feed their networks, seen through the driver input
// tap, and what they make of constant and echo models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "sdk/context.h"
#include "sdk/entry.h"
#include "sdk/image/buffer.h"
#include "sdk/image/ops.h"
#include "support/analysis_kit.h"
#include "support/family_test_util.h"
#include "support/sdk_test_support.h"
#include "vynbase_fd.h"

namespace {

using family_test::make_image;
using family_test::MemoryContext;
using family_test::OwnedImage;

// As the packs are written (tools/make_analysis_test_packs.py).
constexpr int kDsRows = 20, kDsCols = 16;
// Fractions of the face box, not pixels: side and top/bottom scale with the width or the height
// depending on the orientation, as widened() spells out.
constexpr float kSide = 0.25f, kTop = 0.5f, kBottom = 0.125f;
constexpr int kPcRows = 10, kPcCols = 12;
// Entries 1 and 2 are the two scores held against thresholds; from entry 3 on each value is its
// own index, so a shifted or swapped copy shows up at once.
const float kRow13[13] = {0.f, 0.5f, 0.3f, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// As a vector, a shape compares in one EXPECT_EQ, where a wrong rank fails just as a wrong extent
// does.
std::vector<size_t> dims(const engine::HostTensor& t) {
    std::vector<size_t> d;
    for (size_t i = 0; i < t.shape().ndim; ++i) d.push_back(t.shape()[i]);
    return d;
}

// Batch item 0 of a tapped (1, rows, cols, channels) tensor as a matrix.
cv::Mat item_of(const engine::HostTensor& t, int rows, int cols, int channels) {
    // A freshly allocated matrix has no gaps between rows, so one copy fills it. The tensor must
    // hold at least rows * cols * channels bytes.
    cv::Mat m(rows, cols, CV_8UC(channels));
    std::memcpy(m.data, t.ptr<uint8_t>(), m.total() * m.elemSize());
    return m;
}

// A view, not a copy: img must outlive the matrix, and its rows must be packed without padding.
// The const_cast is there because cv::Mat takes a mutable pointer; callers only read through it.
cv::Mat plane_of(const OwnedImage& img, int rows, int cols, int channels) {
    return cv::Mat(rows, cols, CV_8UC(channels), const_cast<uint8_t*>(img.plane.data()));
}

// The largest difference of a single channel value. Matrices of unlike size or type give 1e9,
// which fails both the exact checks and the within-one checks instead of making cv::norm throw.
double max_diff(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return 1e9;
    return cv::norm(a, b, cv::NORM_INF);
}

// The library's linear resize of a picture, for the exact turn checks.
cv::Mat sdk_resize(const cv::Mat& src, int rows, int cols) {
    // The clone matters for crops: a crop's rows are spaced by the full picture's row length,
    // while wrap() is given no row stride, so the pixels must be packed first.
    cv::Mat in = src.clone(), out(rows, cols, src.type());
    auto s = sdk::ImageBuffer<uint8_t>::wrap(in.data, uint64_t(in.rows), uint64_t(in.cols),
                                             uint64_t(in.channels()));
    auto d = sdk::ImageBuffer<uint8_t>::wrap(out.data, uint64_t(rows), uint64_t(cols),
                                             uint64_t(in.channels()));
    sdk::resize_image(s, d, sdk::kLinear);
    return out;
}

// Turned back as the orientation says (1 clockwise, 3 counter-clockwise).
cv::Mat turn(const cv::Mat& m, uint32_t orientation) {
    // Shares the pixels of m rather than copying them, which is enough for a comparison.
    if (orientation == 0) return m;
    cv::Mat out;
    cv::rotate(m, out,
               orientation == 1   ? cv::ROTATE_90_CLOCKWISE
               : orientation == 3 ? cv::ROTATE_90_COUNTERCLOCKWISE
                                  : cv::ROTATE_180);
    return out;
}

// The widening table, written out: margins before the left, right, top and
// bottom edges, single precision, truncated; then clamped.
cv::Rect widened(IntRect f, uint32_t o, float side, float top, float bottom, int cols, int rows) {
    // For the face (30, 40, 70, 90), w is 40 and h is 50. At orientation 0 with margins 0.25, 0.5
    // and 0.125 the edges become 30 - 10 = 20, 40 - 25 = 15, 70 + 10 = 80 and 90 + 6.25, truncated
    // to 96.
    float w = float(f.right - f.left), h = float(f.bottom - f.top);
    float l = 0, r = 0, t = 0, b = 0;
    // The top margin goes to the edge that turn() later brings to the top: the left edge for a
    // clockwise turn, the right edge for a counter-clockwise one. Margins to the left and right
    // scale with w, those above and below with h, whichever fraction is used.
    switch (o) {
        case 0: l = side * w, r = side * w, t = top * h, b = bottom * h; break;
        case 1: l = top * w, r = bottom * w, t = side * h, b = side * h; break;
        case 2: l = side * w, r = side * w, t = bottom * h, b = top * h; break;
        case 3: l = bottom * w, r = top * w, t = side * h, b = side * h; break;
    }
    // The cast comes before the clamp and cuts towards zero, so a fractional margin may round
    // outwards at the left and top but inwards at the right and bottom: 40 - 12.5 gives 27, and 90
    // + 12.5 gives 102.
    int left = std::max(0, int(float(f.left) - l)), right = std::min(cols, int(float(f.right) + r));
    int top_edge = std::max(0, int(float(f.top) - t));
    int bottom_edge = std::min(rows, int(float(f.bottom) + b));
    return cv::Rect(left, top_edge, right - left, bottom_edge - top_edge);
}

// Predicts once and hands back the tapped "data".
struct DriverStatusRun {
    // Starts at values a successful call would replace, so a refused prediction is recognisable by
    // its status, a null result, no runs and an empty data tensor.
    int status = -1;
    const DriverStatusResult* result = nullptr;
    engine::HostTensor data;
    size_t runs = 0;
};

// The tap has to exist before the prediction, since it records runs made during its lifetime. The
// input is read only when a run took place, because a refused call leaves nothing to index.
DriverStatusRun run_driver_status(void* ctx, const OwnedImage& img, IntRect face, uint32_t o) {
    sdk_test::InputTap tap;
    DriverStatusRun r;
    r.status = VYN_predict_driver_status(ctx, img.image, face, o, &r.result);
    r.runs = tap.runs();
    if (r.runs) r.data = *tap.run(0).input("data");
    return r;
}

TEST(DriverStatusTest, CropPerOrientationIsTheMarginTableResizedThenTurned) {
    MemoryContext c("ds_bgr", VYN_make_driver_status_context_from_memory);
    ASSERT_EQ(0, c.status);
    const int rows = 120, cols = 100;
    OwnedImage img = make_image(rows, cols, VYN_IMAGE_BGR, 3);
    cv::Mat plane = plane_of(img, rows, cols, 3);
    // The first box stays inside the picture at all four orientations. The second is cut at the
    // left and top borders, the third at the right and bottom: at orientation 0 the third reaches
    // 98 + 12 = 110 and is cut to 100.
    const IntRect faces[] = {{30, 40, 70, 90}, {5, 2, 60, 30}, {50, 80, 98, 119}};
    for (const IntRect& face : faces)
        for (uint32_t o = 0; o < 4; ++o) {
            SCOPED_TRACE(testing::Message()
                         << face.left << "," << face.top << " orientation " << o);
            DriverStatusRun r = run_driver_status(c.ctx, img, face, o);
            ASSERT_EQ(0, r.status);
            ASSERT_EQ(1u, r.runs);
            ASSERT_EQ((std::vector<size_t>{1, kDsRows, kDsCols, 3}), dims(r.data));
            // The result is already clamped to the picture, which the crop on the next line relies
            // on: OpenCV rejects a rectangle that leaves the matrix.
            cv::Rect box = widened(face, o, kSide, kTop, kBottom, cols, rows);
            cv::Mat crop = plane(box);
            // resized to the unturned input size first
            int rr = o % 2 ? kDsCols : kDsRows, rc = o % 2 ? kDsRows : kDsCols;
            cv::Mat got = item_of(r.data, kDsRows, kDsCols, 3);
            cv::Mat want;
            // For orientations 1 and 3 this makes 16 rows by 20 columns, which the turn brings to
            // the 20 by 16 of the network. OpenCV may round differently from the library, hence
            // the tolerance of one level.
            cv::resize(crop, want, cv::Size(rc, rr), 0, 0, cv::INTER_LINEAR);
            EXPECT_LE(max_diff(got, turn(want, o)), 1);
            // the turn itself is exact
            EXPECT_EQ(0, max_diff(got, turn(sdk_resize(crop, rr, rc), o)));
        }
}

TEST(DriverStatusTest, OrientationThreeWithTheLargerTopMarginWidensToTheRight) {
    // the table's own statement, on the pack's margins (top 0.5 > bottom 0.125)
    IntRect face{30, 40, 70, 90};
    // Limits of 1000 keep the clamp out of the comparison. The box runs from 30 - 5 = 25 to 70 +
    // 20 = 90, so it grows by 20 on the right and by 5 on the left.
    cv::Rect box = widened(face, 3, kSide, kTop, kBottom, 1000, 1000);
    EXPECT_GT(box.x + box.width - face.right, face.left - box.x);
    // and a picture whose columns are their own index shows the crop's span:
    // the turned input's bottom row holds the crop's rightmost columns
    MemoryContext c("ds_bgr", VYN_make_driver_status_context_from_memory);
    OwnedImage img = make_image(120, 100, VYN_IMAGE_BGR, 1);
    // A row takes 100 * 3 = 300 bytes, and k / 3 is the pixel's column in all three channels. With
    // 100 columns the value fits a byte without wrapping, so a pixel's level tells where it came
    // from.
    for (int r = 0; r < 120; ++r)
        for (int k = 0; k < 100 * 3; ++k) img.plane[size_t(r) * 300 + k] = uint8_t(k / 3);
    DriverStatusRun run = run_driver_status(c.ctx, img, face, 3);
    ASSERT_EQ(0, run.status);
    cv::Mat got = item_of(run.data, kDsRows, kDsCols, 3);
    // counter-clockwise: the crop's last column becomes the first row
    int first_row_min = 255, last_row_max = 0;
    // The smallest value of the first row and the largest of the last are the ones furthest from
    // what is expected, so bounding them bounds the whole row on that side.
    for (int x = 0; x < kDsCols; ++x) {
        first_row_min = std::min<int>(first_row_min, got.at<cv::Vec3b>(0, x)[0]);
        last_row_max = std::max<int>(last_row_max, got.at<cv::Vec3b>(kDsRows - 1, x)[0]);
    }
    // within one step of the resize (the crop's columns per input row)
    int step = box.width / kDsRows + 1;
    // The box is 65 columns wide, from 25 to 89, and step is 65 / 20 + 1 = 4. The first row must
    // therefore lie near 89 and the last near 25; a turn the other way would exchange them.
    EXPECT_NEAR(box.x + box.width - 1, first_row_min, step);
    EXPECT_NEAR(box.x, last_row_max, step);
}

TEST(DriverStatusTest, ZeroMarginsCropTheBoxAndABoxPastEveryBorderTakesTheImage) {
    const int rows = 60, cols = 50;
    OwnedImage img = make_image(rows, cols, VYN_IMAGE_BGR, 5);
    cv::Mat plane = plane_of(img, rows, cols, 3);
    {
        // With zero margins the crop is the face box itself, so the input can be compared with the
        // picture's own pixels, with no tolerance.
        MemoryContext c("ds_zero_margins", VYN_make_driver_status_context_from_memory);
        // a box of the input's own size: the resize copies
        DriverStatusRun r = run_driver_status(c.ctx, img, {10, 5, 10 + kDsCols, 5 + kDsRows}, 0);
        ASSERT_EQ(0, r.status);
        cv::Mat want = plane(cv::Rect(10, 5, kDsCols, kDsRows));
        EXPECT_EQ(0, max_diff(item_of(r.data, kDsRows, kDsCols, 3), want));
    }
    MemoryContext c("ds_bgr", VYN_make_driver_status_context_from_memory);
    // The box is 540 wide and high before its margins are added, so each edge passes its border
    // and the clamp leaves the full 50 by 60 picture.
    DriverStatusRun r = run_driver_status(c.ctx, img, {-40, -40, 500, 500}, 0);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(0,
              max_diff(item_of(r.data, kDsRows, kDsCols, 3), sdk_resize(plane, kDsRows, kDsCols)));
}

TEST(DriverStatusTest, StatusFromTheTwoStrictThresholds) {
    // Each pack pairs a model output with thresholds, and the same picture and box go to all of
    // them, so a differing status comes from the pack and not from the input.
    struct Row {
        const char* pack;
        int32_t status;
    };
    // scores[1] 0.5 and scores[2] 0.3 against the pack's thresholds
    const Row rows[] = {{"ds_bgr", 2},     // 0.5 is not above 0.5; 0.3 > 0.2
                        {"ds_both", 1},    // both above: 1 wins
                        {"ds_none", 0},    // 0.3 is not above 0.3
                        {"ds_pred14", 2},  // 14 values: the first 13 kept
                        {"ds_gray", 2}};
    OwnedImage img = make_image(48, 64, VYN_IMAGE_BGR);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pack);
        MemoryContext c(row.pack, VYN_make_driver_status_context_from_memory);
        ASSERT_EQ(0, c.status);
        DriverStatusRun r = run_driver_status(c.ctx, img, {10, 10, 40, 30}, 0);
        ASSERT_EQ(0, r.status);
        EXPECT_EQ(row.status, r.result->status);
        // Compared without tolerance: the scores must reach the caller as the model gave them,
        // whatever status was derived from them.
        for (int i = 0; i < 13; ++i) EXPECT_EQ(kRow13[i], r.result->scores[i]) << i;
        // The picture stays BGR for the gray pack too, so a single channel here shows that the
        // conversion happened before the network input was filled.
        size_t channels = std::string(row.pack) == "ds_gray" ? 1 : 3;
        EXPECT_EQ((std::vector<size_t>{1, kDsRows, kDsCols, channels}), dims(r.data));
    }
}

TEST(DriverStatusTest, AFlatOutputGivesStatusFourAndKeepsTheScores) {
    MemoryContext c("ds_flat", VYN_make_driver_status_context_from_memory);
    OwnedImage img = make_image(48, 64, VYN_IMAGE_BGR);
    DriverStatusRun r = run_driver_status(c.ctx, img, {10, 10, 40, 30}, 1);
    ASSERT_EQ(0, r.status);
    // The call itself returns 0; that no status could be derived is told inside the result, by a
    // value apart from the 0, 1 and 2 that the thresholds give.
    EXPECT_EQ(4, r.result->status);
    for (float s : r.result->scores) EXPECT_EQ(0.f, s);
}

TEST(DriverStatusTest, RefusedBeforeAnyRun) {
    // Zero margins keep a box where it is. With a top margin of 0.5, the box from row 50 to row 60
    // would start at 45 and overlap the 48-row picture, so it would no longer test a box outside
    // it.
    MemoryContext c("ds_zero_margins", VYN_make_driver_status_context_from_memory);
    OwnedImage img = make_image(48, 64, VYN_IMAGE_BGR);
    // A non-null marker that is compared but not dereferenced. It catches a refused call that
    // overwrites the result, even with null.
    const DriverStatusResult* untouched = reinterpret_cast<const DriverStatusResult*>(&img);
    struct Row {
        IntRect face;
        uint32_t orientation;
    };
    // Two orientations beyond 3, then boxes to the right of and below the 64 by 48 picture, one of
    // no width, one wholly negative and two reversed. The last one's width is 2^32 - 1, which does
    // not fit a signed 32-bit integer.
    const Row rows[] = {{{10, 10, 40, 30}, 4}, {{10, 10, 40, 30}, 0xFFFFFFFFu},
                        {{70, 10, 90, 30}, 0}, {{10, 50, 40, 60}, 0},
                        {{30, 10, 30, 30}, 0}, {{-20, -20, -5, -5}, 0},
                        {{40, 10, 10, 30}, 1}, {{INT32_MIN, 0, INT32_MAX, -1}, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << row.face.left << " " << row.face.right << " " << row.orientation);
        sdk_test::InputTap tap;
        const DriverStatusResult* result = untouched;
        int status = -1;
        EXPECT_TRUE(sdk_test::sdk_texts_of([&] {
                        status = VYN_predict_driver_status(c.ctx, img.image, row.face,
                                                           row.orientation, &result);
                    }).empty());
        // The status is the only sign of the refusal: no text is logged, the result pointer stays
        // as it was and no network runs.
        EXPECT_EQ(VYN_STATUS_BAD_IMAGE_BATCH, status);
        EXPECT_EQ(untouched, result);
        EXPECT_EQ(0u, tap.runs());
    }
}

// A YUV picture for a BGR model: converted by the image (NV21), then as BGR.
TEST(DriverStatusTest, YuvImageGivesWhatItsBgrGives) {
    MemoryContext c("ds_bgr", VYN_make_driver_status_context_from_memory);
    OwnedImage yuv = make_image(40, 48, VYN_IMAGE_YUV, 7);
    // NV21 stores 40 rows of luma followed by 20 rows of interleaved chroma, each 48 bytes wide,
    // which makes 60 rows in one single-channel matrix.
    cv::Mat nv21(60, 48, CV_8UC1, yuv.plane.data()), bgr;
    cv::cvtColor(nv21, bgr, cv::COLOR_YUV2BGR_NV21);
    OwnedImage from_bgr = make_image(40, 48, VYN_IMAGE_BGR);
    // Replaces the generated pixels of the picture completely, and before its first prediction, so
    // that nothing can have been derived from the old ones.
    std::memcpy(from_bgr.plane.data(), bgr.data, from_bgr.plane.size());
    IntRect face{8, 6, 30, 28};
    DriverStatusRun a = run_driver_status(c.ctx, yuv, face, 1);
    ASSERT_EQ(0, a.status);
    // Copied before the second call because both use the same context; the comparison then holds
    // even if the result's storage is used again.
    DriverStatusResult first = *a.result;
    DriverStatusRun b = run_driver_status(c.ctx, from_bgr, face, 1);
    ASSERT_EQ(0, b.status);
    EXPECT_EQ(0, std::memcmp(&first, b.result, sizeof(first)));
    EXPECT_EQ(0,
              max_diff(item_of(a.data, kDsRows, kDsCols, 3), item_of(b.data, kDsRows, kDsCols, 3)));
}

TEST(MonitorMakerTest, KindsAndModelCounts) {
    struct Row {
        const char* pack;
        family_test::MemoryMaker maker;
        int status;
        const char* line;
    };
    // Two kinds of refusal: a pack whose model is of another family gives 5, and a pack holding
    // two models where one is expected gives 4. The text names the driver in the first case and
    // the context in the second.
    const Row rows[] = {
            {"ds_wrong_kind", VYN_make_driver_status_context_from_memory, 5,
             "SDK[ERR] Error[5] DriverStatusDriver meets a model that requires |drv/perclos|"},
            {"perclos_wrong_kind", VYN_make_perclos_context_from_memory, 5,
             "SDK[ERR] Error[5] PerclosDriver meets a model that requires |drv/driver_status|"},
            {"ds_bgr_two", VYN_make_driver_status_context_from_memory, 4,
             "SDK[ERR] Error[4] DriverStatusContext unexpected number of models: 2"},
            {"perclos_echo_two", VYN_make_perclos_context_from_memory, 4,
             "SDK[ERR] Error[4] PerclosContext unexpected number of models: 2"},
            {"attr_rows_two", VYN_make_human_attr_context_from_memory, 4,
             "SDK[ERR] Error[4] HumanAttributeContext unexpected number of models: 2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pack);
        // Taken before the maker runs, so the checks below can tell whether a failed maker gave
        // back what it had taken.
        family_test::Counters before = family_test::counters();
        std::vector<uint8_t> blob = family_test::memory_pack(row.pack);
        // The variable's own address serves as a marker no maker would hand out. If it is still
        // there afterwards, the failed maker did not write to its output, not even null.
        void* ctx = &ctx;
        int status = -1;
        auto lines =
                sdk_test::sdk_texts_of([&] { status = row.maker(blob.data(), nullptr, &ctx); });
        EXPECT_EQ(row.status, status);
        EXPECT_EQ(&ctx, ctx);
        // (the pack's load context stays registered under its hash until
        // VYN_shutdown, as for every pack read)
        EXPECT_EQ(before.live_contexts, sdk::live_contexts());
        EXPECT_EQ(before.free_device_pairs, family_test::counters().free_device_pairs);
        // Comparing the full list also fails on a second line, so an error reported twice on its
        // way up would be noticed.
        EXPECT_EQ(std::vector<std::string>{row.line}, lines);
    }
}

TEST(MonitorMakerTest, FileMakersNullArgumentsAndDescriptions) {
    struct Row {
        const char* pack;
        int (*from_file)(const char*, const DeviceOption*, void**);
        bool described;
    };
    const Row rows[] = {{"ds_bgr", VYN_make_driver_status_context_from_file, true},
                        {"perclos_echo", VYN_make_perclos_context_from_file, false},
                        {"attr_rows", VYN_make_human_attr_context_from_file, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pack);
        // All three arguments are null here, yet the text names config_path, which fixes the order
        // of the checks: the path comes before ctx.
        EXPECT_EQ(std::vector<std::string>{"SDK[ERR] null pointer: config_path"},
                  sdk_test::sdk_texts_of([&] { row.from_file(nullptr, nullptr, nullptr); }));
        std::string path = family_test::file_pack(row.pack);
        EXPECT_EQ(std::vector<std::string>{"SDK[ERR] null pointer: ctx"},
                  sdk_test::sdk_texts_of([&] { row.from_file(path.c_str(), nullptr, nullptr); }));
        // Read again for each maker, so the counts below are relative and do not depend on
        // contexts that are alive elsewhere.
        int live = sdk::live_contexts();
        void* ctx = nullptr;
        ASSERT_EQ(0, row.from_file(path.c_str(), nullptr, &ctx));
        // every context counts for VYN_shutdown, described or not
        EXPECT_EQ(live + 1, sdk::live_contexts());
        const char* text = nullptr;
        int spaces = 0;
        // A context without a description is a valid context of the wrong sort for this call: it
        // gets a status of its own and can still be released normally below.
        EXPECT_EQ(row.described ? 0 : VYN_STATUS_WRONG_CONTEXT, VYN_describe(ctx, &text));
        EXPECT_EQ(row.described ? 0 : VYN_STATUS_WRONG_CONTEXT, VYN_get_color_spaces(ctx, &spaces));
        if (row.described) {
            EXPECT_EQ(2, spaces);
        }
        VYN_release(ctx);
        EXPECT_EQ(live, sdk::live_contexts());
    }
}

// A context handed in place of the image is refused before anything runs.
TEST(MonitorMakerTest, AContextForTheImageIsRefused) {
    MemoryContext ds("ds_bgr", VYN_make_driver_status_context_from_memory);
    MemoryContext pc("perclos_echo", VYN_make_perclos_context_from_memory);
    MemoryContext attr("attr_rows", VYN_make_human_attr_context_from_memory);
    MemoryContext scene("scene_tqr", VYN_make_scene_context_from_memory);
    // Contexts and images are both handed out as opaque pointers, so the compiler cannot tell them
    // apart after this cast and the library has to do so at run time.
    const Image* not_image = static_cast<const Image*>(pc.ctx);
    const DriverStatusResult* dr = nullptr;
    const float* value = nullptr;
    HumanAttributeItem items[1];
    // The count of -7 is one no prediction would store, so finding it afterwards proves the result
    // was left alone.
    HumanAttributeResult hr{-7, items};
    IntRect box{0, 0, 4, 4};
    const ResultList* list = nullptr;
    sdk_test::InputTap tap;
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT,
              VYN_predict_driver_status(ds.ctx, not_image, {0, 0, 8, 8}, 0, &dr));
    // Here the driver status context stands in for the image, as the PERCLOS context is already in
    // use as the first argument.
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT,
              VYN_predict_perclos(pc.ctx, static_cast<const Image*>(ds.ctx), box, false, false,
                                  &value));
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_predict_human_attr(attr.ctx, not_image, &box, 1, &hr));
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_predict_scene(scene.ctx, not_image, 0, &list));
    EXPECT_EQ(nullptr, dr);
    EXPECT_EQ(nullptr, value);
    EXPECT_EQ(-7, hr.count);
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(0u, tap.runs());
}

// PERCLOS: the echo model's "pred" is the network input as floats, so its
// first value is the input's first pixel.
struct PerclosRun {
    // The score is held by value rather than by pointer, so the results of two runs on one context
    // can be kept side by side.
    int status = -1;
    float value = 0;
    cv::Mat data;
};

PerclosRun run_perclos(void* ctx, const OwnedImage& img, IntRect face, bool mirror,
                       bool use_color) {
    sdk_test::InputTap tap;
    PerclosRun r;
    const float* result = nullptr;
    r.status = VYN_predict_perclos(ctx, img.image, face, mirror, use_color, &result);
    // A refused call leaves the pointer null, so it may be read only after a status of 0.
    if (r.status == 0) r.value = *result;
    // The input has one channel in colour mode as well: it is either the gray plane or the red
    // channel, and never three channels.
    if (tap.runs()) r.data = item_of(*tap.run(0).input("data"), kPcRows, kPcCols, 1);
    return r;
}

// OpenCV orders the channels blue, green, red, so k = 2 picks red.
cv::Mat channel(const cv::Mat& bgr, int k) {
    cv::Mat out;
    cv::extractChannel(bgr, out, k);
    return out;
}

TEST(PerclosTest, GrayCropResizedIntoTheInput) {
    MemoryContext c("perclos_echo", VYN_make_perclos_context_from_memory);
    ASSERT_EQ(0, c.status);
    OwnedImage img = make_image(30, 40, VYN_IMAGE_GRAY, 2);
    cv::Mat plane = plane_of(img, 30, 40, 1);
    // A 24 by 20 box that halves exactly to 12 by 10, the whole picture, and a 2 by 2 corner that
    // must be enlarged. The last two end at 40 and 30, which shows that the right and bottom edges
    // are exclusive.
    const IntRect faces[] = {{4, 6, 28, 26}, {0, 0, 40, 30}, {38, 28, 40, 30}};
    for (const IntRect& f : faces) {
        SCOPED_TRACE(f.left);
        PerclosRun r = run_perclos(c.ctx, img, f, false, false);
        ASSERT_EQ(0, r.status);
        cv::Mat crop = plane(cv::Rect(f.left, f.top, f.right - f.left, f.bottom - f.top));
        cv::Mat want;
        cv::resize(crop, want, cv::Size(kPcCols, kPcRows), 0, 0, cv::INTER_LINEAR);
        EXPECT_LE(max_diff(r.data, want), 1);
        // Links the returned value to the tapped input: the echo model gives back the first pixel,
        // so the score must come from this very run.
        EXPECT_EQ(float(r.data.at<uint8_t>(0, 0)), r.value);
    }
}

TEST(PerclosTest, ColourOnceThenTheRedChannelForGood) {
    MemoryContext c("perclos_echo", VYN_make_perclos_context_from_memory);
    OwnedImage img = make_image(30, 40, VYN_IMAGE_BGR, 4);
    cv::Mat plane = plane_of(img, 30, 40, 3);
    IntRect face{5, 3, 35, 27};
    cv::Rect box(5, 3, 30, 24);
    cv::Mat gray;
    cv::cvtColor(plane, gray, cv::COLOR_BGR2GRAY);
    // before: the gray plane the image derives from its BGR (its own
    // conversion, within one of OpenCV's)
    PerclosRun before = run_perclos(c.ctx, img, face, false, false);
    ASSERT_EQ(0, before.status);
    EXPECT_LE(max_diff(before.data, sdk_resize(gray(box), kPcRows, kPcCols)), 1);
    cv::Mat red = sdk_resize(channel(plane(box), 2), kPcRows, kPcCols);
    // The order matters: true switches to the red channel, and the following call with false must
    // still give red. Reversed, the false case would see the gray plane, as the run before the
    // switch did.
    for (bool use_color : {true, false}) {
        SCOPED_TRACE(use_color);
        PerclosRun r = run_perclos(c.ctx, img, face, false, use_color);
        ASSERT_EQ(0, r.status);
        EXPECT_EQ(0, max_diff(r.data, red));
    }
}

TEST(PerclosTest, MirrorFlipsTheResizedCropLeftToRight) {
    MemoryContext c("perclos_echo", VYN_make_perclos_context_from_memory);
    OwnedImage img = make_image(30, 40, VYN_IMAGE_GRAY, 6);
    IntRect face{4, 6, 28, 26};
    PerclosRun plain = run_perclos(c.ctx, img, face, false, false);
    PerclosRun mirrored = run_perclos(c.ctx, img, face, true, false);
    ASSERT_EQ(0, mirrored.status);
    cv::Mat flipped;
    cv::flip(plain.data, flipped, 1);
    // An exact match with the flipped input shows that the mirroring comes after the resize;
    // flipping the crop first could round differently.
    EXPECT_EQ(0, max_diff(mirrored.data, flipped));
    // The first pixel of the mirrored input is the last of the plain one's first row, at column
    // 11.
    EXPECT_EQ(float(plain.data.at<uint8_t>(0, kPcCols - 1)), mirrored.value);
    // a left-right symmetric crop: the same value either way
    std::vector<uint8_t> sym = img.plane;
    // Copies the left half onto the right in each 40-byte row: column 0 goes to 39 and column 19
    // to 20, so the two halves meet without an odd middle column.
    for (int r = 0; r < 30; ++r)
        for (int x = 0; x < 20; ++x) sym[size_t(r) * 40 + 39 - x] = sym[size_t(r) * 40 + x];
    ImageDesc d{};
    d.flags = VYN_IMAGE_GRAY;
    d.height = 30;
    d.width = 40;
    // sym stays alive and unchanged until the image is released, so the test holds whether the
    // image copies the pixels or refers to them.
    d.gray = sym.data();
    Image* image = nullptr;
    ASSERT_EQ(0, VYN_make_image(&d, &image));
    const float *a = nullptr, *b = nullptr;
    ASSERT_EQ(0, VYN_predict_perclos(c.ctx, image, {0, 0, 40, 30}, false, false, &a));
    // Saved as a number before the second prediction, because both pointers may lead to the same
    // storage in the context.
    float va = *a;
    ASSERT_EQ(0, VYN_predict_perclos(c.ctx, image, {0, 0, 40, 30}, true, false, &b));
    EXPECT_EQ(va, *b);
    VYN_release(image);
}

TEST(PerclosTest, DeepOutputGivesMinusHundredAndBadBoxesTen) {
    {
        MemoryContext c("perclos_deep", VYN_make_perclos_context_from_memory);
        OwnedImage img = make_image(30, 40, VYN_IMAGE_GRAY);
        PerclosRun r = run_perclos(c.ctx, img, {0, 0, 40, 30}, false, false);
        EXPECT_EQ(0, r.status);
        // An output of unexpected shape is not a failed call: the status is 0 and the value itself
        // carries the signal, so a caller that checks only the status would take -100 for a score.
        EXPECT_EQ(-100.0f, r.value);
    }
    MemoryContext c("perclos_echo", VYN_make_perclos_context_from_memory);
    OwnedImage img = make_image(30, 40, VYN_IMAGE_GRAY);
    // Unlike driver status, PERCLOS does not clamp. The first four boxes pass one border of the 40
    // by 30 picture by a single pixel and are refused, as are those with no width, no height or
    // reversed edges.
    const IntRect boxes[] = {{-1, 0, 10, 10}, {0, -1, 10, 10}, {0, 0, 41, 10}, {0, 0, 10, 31},
                             {5, 5, 5, 10},   {5, 5, 10, 5},   {8, 5, 4, 10}};
    for (const IntRect& f : boxes) {
        SCOPED_TRACE(testing::Message()
                     << f.left << " " << f.top << " " << f.right << " " << f.bottom);
        sdk_test::InputTap tap;
        const float* result = nullptr;
        EXPECT_EQ(VYN_STATUS_BAD_IMAGE_BATCH,
                  VYN_predict_perclos(c.ctx, img.image, f, false, false, &result));
        EXPECT_EQ(nullptr, result);
        EXPECT_EQ(0u, tap.runs());
    }
    const float* result = nullptr;
    // The empty box would be refused by itself, so getting 3 shows that the null arguments are
    // checked before the box.
    EXPECT_EQ(3, VYN_predict_perclos(nullptr, img.image, {}, false, false, &result));
    EXPECT_EQ(3, VYN_predict_perclos(c.ctx, nullptr, {}, false, false, &result));
    EXPECT_EQ(3, VYN_predict_perclos(c.ctx, img.image, {}, false, false, nullptr));
}

// Human attributes: box i (0, 0, 2k, 2k) has mean k, which the model's last
// group peaks at; the first groups are fixed (1, 1, 1), (0.1, 0.9, 0.5),
// (0.2, 0.3, 0.8).
TEST(HumanAttributeTest, OneItemPerBoxFromTheWholeImage) {
    MemoryContext c("attr_rows", VYN_make_human_attr_context_from_memory);
    ASSERT_EQ(0, c.status);
    OwnedImage img = make_image(36, 44, VYN_IMAGE_BGR, 9);
    // Both counts run on one context, so the second, larger batch also checks that nothing sized
    // for three boxes is kept.
    for (int count : {3, 7}) {
        SCOPED_TRACE(count);
        std::vector<IntRect> boxes;
        // The four values 0, 0, 2k and 2k have the mean 4k / 4 = k. Box 0 has no area and is still
        // accepted, unlike in the other two families.
        for (int k = 0; k < count; ++k) boxes.push_back({0, 0, 2 * k, 2 * k});
        // One item more than there are boxes, filled with a byte pattern, so that a write past the
        // last box can be detected at the end.
        std::vector<HumanAttributeItem> items(size_t(count) + 1);
        std::memset(items.data(), 0xA5, items.size() * sizeof(items[0]));
        HumanAttributeResult result{-1, items.data()};
        sdk_test::InputTap tap;
        ASSERT_EQ(0, VYN_predict_human_attr(c.ctx, img.image, boxes.data(), count, &result));
        ASSERT_EQ(count, result.count);
        ASSERT_EQ(1u, tap.runs());
        // Kept in a named local so that it outlives the two tensor pointers taken from it.
        const sdk_test::InputTap::Run run = tap.run(0);
        const engine::HostTensor* data = run.input("data");
        const engine::HostTensor* bbox = run.input("bbox");
        EXPECT_EQ((std::vector<size_t>{1, 36, 44, 3}), dims(*data));
        // The picture goes in byte for byte, neither cropped nor resized; the boxes travel beside
        // it as a second input, and a single run serves them all.
        EXPECT_EQ(0, std::memcmp(img.plane.data(), data->ptr<uint8_t>(), img.plane.size()));
        ASSERT_EQ((std::vector<size_t>{size_t(count), 2, 2}), dims(*bbox));
        for (int k = 0; k < count; ++k) {
            // Each box takes four floats in the order left, top, right, bottom, so box k starts at
            // 4 * k.
            const float* b = bbox->ptr<float>() + 4 * k;
            EXPECT_EQ((std::vector<float>{0, 0, float(2 * k), float(2 * k)}),
                      std::vector<float>(b, b + 4));
            const HumanAttributeItem& it = items[size_t(k)];
            EXPECT_EQ(0, it.attributes[0].label);  // equal values: the first
            EXPECT_EQ(1.f, it.attributes[0].score);
            EXPECT_EQ(1, it.attributes[1].label);
            EXPECT_EQ(0.9f, it.attributes[1].score);
            EXPECT_EQ(2, it.attributes[2].label);
            // With seven boxes k goes up to 6, so the peak visits each label from 0 to 6 once. The
            // score is k * k / 2, for example 18 for box 6.
            EXPECT_EQ(k, it.attributes[12].label);
            EXPECT_EQ(float(k * k) / 2.f, it.attributes[12].score);
            for (int a = 3; a < 12; ++a) EXPECT_EQ(2, it.attributes[a].label) << a;
        }
        // nothing past the boxes' items
        std::vector<uint8_t> sentinel(sizeof(HumanAttributeItem), 0xA5);
        EXPECT_EQ(0, std::memcmp(sentinel.data(), &items[size_t(count)], sentinel.size()));
    }
}

TEST(HumanAttributeTest, RefusedCallsWriteNothing) {
    MemoryContext rows("attr_rows", VYN_make_human_attr_context_from_memory);
    MemoryContext fixed("attr_fixed5", VYN_make_human_attr_context_from_memory);
    MemoryContext shorter("attr_short", VYN_make_human_attr_context_from_memory);
    OwnedImage img = make_image(36, 44, VYN_IMAGE_BGR, 9);
    IntRect boxes[5] = {{0, 0, 4, 4}, {1, 1, 5, 5}, {2, 2, 6, 6}, {3, 3, 7, 7}, {4, 4, 8, 8}};
    struct Row {
        void* ctx;
        int count;
        bool items;
        int status;
    };
    // The first four rows are refused for their arguments. The last two have valid arguments and
    // fail on the shape of what the model returns.
    const Row table[] = {{rows.ctx, 0, true, 10},
                         {rows.ctx, -1, true, 10},
                         {rows.ctx, VYN_MAX_CLIENT_COUNT + 1, true, 10},
                         {rows.ctx, 2, false, 3},
                         {fixed.ctx, 3, true, 1},     // five rows for three boxes
                         {shorter.ctx, 2, true, 1}};  // rows of 40 values
    // The boxes array has five entries, so the count above the maximum must be refused before the
    // boxes are read.
    for (const Row& r : table) {
        SCOPED_TRACE(testing::Message() << r.count << " " << r.status);
        std::vector<HumanAttributeItem> items(5);
        std::memset(items.data(), 0xA5, items.size() * sizeof(items[0]));
        std::vector<HumanAttributeItem> copy = items;
        HumanAttributeResult result{-7, r.items ? items.data() : nullptr};
        EXPECT_EQ(r.status, VYN_predict_human_attr(r.ctx, img.image, boxes, r.count, &result));
        // This holds for the model failures too, so the output's shape has to be checked before
        // the first item or the count is written.
        EXPECT_EQ(-7, result.count);
        EXPECT_EQ(0, std::memcmp(copy.data(), items.data(), items.size() * sizeof(items[0])));
    }
    // five rows for five boxes is what the caller's array holds
    std::vector<HumanAttributeItem> items(5);
    HumanAttributeResult result{0, items.data()};
    ASSERT_EQ(0, VYN_predict_human_attr(fixed.ctx, img.image, boxes, 5, &result));
    EXPECT_EQ(5, result.count);
    // row values are i % 43: every group's last value is its largest
    EXPECT_EQ(2, items[4].attributes[0].label);
    // The last group covers values 36 to 42 of the row, so its largest is the seventh, label 6;
    // the first group covers 0 to 2 and peaks at label 2.
    EXPECT_EQ(6, items[4].attributes[12].label);
    HumanAttributeResult out{0, items.data()};
    EXPECT_EQ(3, VYN_predict_human_attr(rows.ctx, img.image, nullptr, 1, &out));
    EXPECT_EQ(3, VYN_predict_human_attr(rows.ctx, nullptr, boxes, 1, &out));
    EXPECT_EQ(3, VYN_predict_human_attr(rows.ctx, img.image, boxes, 1, nullptr));
    MemoryContext other("ds_bgr", VYN_make_driver_status_context_from_memory);
    // The driver status context is a valid handle with a matching kind of image, so the refusal
    // comes from the context's family alone.
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT,
              VYN_predict_human_attr(other.ctx, img.image, boxes, 1, &out));
    const float* value = nullptr;
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT,
              VYN_predict_perclos(other.ctx, img.image, {0, 0, 4, 4}, false, false, &value));
}

// The PERCLOS and flow contexts are outside ContextBase, yet VYN_shutdown
// waits for them as for the others and they keep working. Last in the file:
// it really shuts down.
TEST(MonitorMakerTest, ShutdownWaitsForContextsWithoutDescription) {
    OwnedImage img = make_image(30, 40, VYN_IMAGE_GRAY, 5);
    std::vector<float> in(24);
    // Quarters are exact in binary floating point, so the echoed values can be compared for
    // equality.
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(i) / 4.f;
    const float* value = nullptr;
    FlowInput fi{in.data(), in.size()};
    FlowResult fr{};
    float first = 0;
    {
        MemoryContext pc("perclos_echo", VYN_make_perclos_context_from_memory);
        MemoryContext flow("flow_tqr", VYN_make_optical_flow_context_from_memory);
        ASSERT_EQ(0, VYN_predict_perclos(pc.ctx, img.image, {0, 0, 40, 30}, false, false, &value));
        first = *value;
        EXPECT_FALSE(sdk::shutdown());
        // The refused shutdown must leave the context usable, and the same input must still give
        // the same value.
        ASSERT_EQ(0, VYN_predict_perclos(pc.ctx, img.image, {0, 0, 40, 30}, false, false, &value));
        EXPECT_EQ(first, *value);
        ASSERT_EQ(0, VYN_predict_optical_flow(flow.ctx, &fi, &fr));
        // The flow model returns its input, so the 24 values coming back unchanged show that this
        // context kept working as well.
        EXPECT_EQ(in, std::vector<float>(fr.data, fr.data + in.size()));
    }
    EXPECT_TRUE(sdk::shutdown());
    // A context made after the completed shutdown works again and repeats the earlier value, using
    // an image created before it.
    MemoryContext pc("perclos_echo", VYN_make_perclos_context_from_memory);
    ASSERT_EQ(0, VYN_predict_perclos(pc.ctx, img.image, {0, 0, 40, 30}, false, false, &value));
    EXPECT_EQ(first, *value);
}

}  // namespace
