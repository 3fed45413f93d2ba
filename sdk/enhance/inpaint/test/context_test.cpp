// The pipeline end to end on the synthetic seven-model packs: faces
// corrected inside their boxes only, orientations, a glass-free face, the
// makers' and predict's refusals; the three small drivers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "sdk/enhance/general.h"
#include "sdk/enhance/inpaint/drivers.h"
#include "sdk/enhance/inpaint/patch_geometry.h"
#include "sdk/enhance/inpaint/region_task.h"
#include "sdk/log.h"
#include "sdk/model/pack_reader.h"
#include "sdk/model/stream.h"
#include "support/analysis_kit.h"
#include "support/engine_start.h"
#include "support/human_test_util.h"
#include "support/npy.h"
#include "support/pipeline.h"
#include "support/sdk_test_support.h"

// The three layouts assume 8-byte pointers: a face is a pointer, the count at offset 8 and padding
// up to 16.
static_assert(sizeof(InpaintPPLFace) == 16 && offsetof(InpaintPPLFace, point_count) == 8,
              "InpaintPPLFace layout");
// Two pointers fill the first 16 bytes, then two 4-byte integers end the struct at 24 with no
// padding.
static_assert(sizeof(InpaintPPLInput) == 24 && offsetof(InpaintPPLInput, face_count) == 16 &&
                      offsetof(InpaintPPLInput, orientation) == 20,
              "InpaintPPLInput layout");
static_assert(sizeof(InpaintPPLResult) == 16 && offsetof(InpaintPPLResult, size) == 8,
              "InpaintPPLResult layout");

namespace {

using namespace inpaint_test;

// The sides differ, so a mix-up of rows and columns shows up in the orientation tests.
constexpr int kRows = 360, kCols = 480;

// out is a copy of the result's pixels, or empty when the call handed back no data.
struct Outcome {
    int status;
    cv::Mat out;
};

// Each face is a flat list of x, y pairs, so 162 floats make 81 points. The records point into
// faces, which is taken by value and lives until the call has returned.
Outcome predict(void* ctx, const cv::Mat& bgr, std::vector<std::vector<float>> faces,
            int orientation = 0) {
    MatImage image(bgr);
    std::vector<InpaintPPLFace> records;
    for (auto& f : faces) records.push_back({f.data(), int32_t(f.size() / 2)});
    const InpaintPPLInput in{image.image, records.data(), int32_t(records.size()), orientation};
    InpaintPPLResult r{nullptr, -1};
    Outcome run{VYN_Inpaint_PPL_predict(ctx, &in, &r), cv::Mat()};
    // Tests the data pointer and not the status, because a refused face can still come with a
    // filled image, as GlassFreeFaceStopsTheLoop expects. The clone no longer depends on the
    // buffer behind r.data.
    if (r.data) run.out = result_mat(r, bgr.rows, bgr.cols).clone();
    return run;
}

// Pixels that differ between a and b, as a mask.
cv::Mat changed(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    // countNonZero takes a single channel, so the three channel differences are folded into one
    // before the comparison makes a mask of 0 and 255.
    cv::cvtColor(d, d, cv::COLOR_BGR2GRAY);
    return d != 0;
}

// With a face count of 0 the faces pointer may be null, as it comes from an empty vector. The call
// must still succeed and fill the result in each of the four orientations.
TEST(InpaintContextTest, NoFacesReturnsTheImage) {
    PipelineCtx c("inpaint7", 2, 1);
    ASSERT_EQ(0, c.status);
    const cv::Mat img = picture(kRows, kCols, 1);
    for (int o : {0, 1, 2, 3}) {
        const Outcome r = predict(c.ctx, img, {}, o);
        ASSERT_EQ(0, r.status) << o;
        EXPECT_EQ("", first_difference(img, r.out)) << o;
    }
}

TEST(InpaintContextTest, FaceIsCorrectedInsideItsBox) {
    PipelineCtx c("inpaint7", 4, 2);
    ASSERT_EQ(0, c.status);
    const cv::Mat img = picture(kRows, kCols, 2);
    const auto face = face81(240, 180);
    const Outcome r = predict(c.ctx, img, {face});
    ASSERT_EQ(0, r.status);
    const cv::Mat diff = changed(img, r.out);
    const int n = cv::countNonZero(diff);
    EXPECT_GT(n, 200);  // the two glare blobs, inpainted in the model's colour
    const sdk::inpaint::FaceGeometry g =
            sdk::inpaint::face_geometry(face.data(), 81, kRows, kCols);
    // The count inside the source box equals the count over the whole image, so no changed pixel
    // lies outside the box.
    EXPECT_EQ(n, cv::countNonZero(diff(g.source)));
    // the blend keeps the box's own pixels, in every channel, on the rim
    // where the eroded validity mask is clear
    ASSERT_EQ(0.f, g.roll);
    // The strips are 8 pixels deep, along the top and the left side of the box.
    const cv::Rect top(g.source.x, g.source.y, g.source.width, 8);
    const cv::Rect left(g.source.x, g.source.y, 8, g.source.height);
    EXPECT_EQ("", first_difference(img(top), r.out(top)));
    EXPECT_EQ("", first_difference(img(left), r.out(left)));
    // both lenses: changes left and right of the face centre
    EXPECT_GT(cv::countNonZero(diff(cv::Rect(0, 0, 240, kRows))), 50);
    // The face centre is at x 240, half of the 480 columns, so the two halves hold one lens each.
    EXPECT_GT(cv::countNonZero(diff(cv::Rect(240, 0, 240, kRows))), 50);
    // the same again: nothing carries over between calls
    EXPECT_EQ("", first_difference(r.out, predict(c.ctx, img, {face}).out));
}

// Upright picture u seen in orientation o: the input and the points in it.
cv::Mat turned(const cv::Mat& u, int o) {
    cv::Mat t;
    // The results here and the formulas in turned_points must describe the same turn, or the
    // landmarks no longer sit on the face.
    if (o == 1) cv::rotate(u, t, cv::ROTATE_90_CLOCKWISE);
    if (o == 2) cv::flip(u, t, -1);
    if (o == 3) cv::rotate(u, t, cv::ROTATE_90_COUNTERCLOCKWISE);
    return o == 0 ? u.clone() : t;
}

// rows and cols are those of the upright picture. With 360 rows and 480 columns the point (100,
// 50) becomes (309, 100) for o = 1, (379, 309) for o = 2 and (50, 379) for o = 3. The - 1 is there
// because the last pixel has index rows - 1 or cols - 1.
std::vector<float> turned_points(std::vector<float> p, int o, int rows, int cols) {
    for (size_t k = 0; k < p.size(); k += 2) {
        // Both coordinates are read first, since p[k] is overwritten before p[k + 1] is worked
        // out.
        const float u = p[k], v = p[k + 1];
        if (o == 1) p[k] = float(rows - 1) - v, p[k + 1] = u;
        if (o == 2) p[k] = float(cols - 1) - u, p[k + 1] = float(rows - 1) - v;
        if (o == 3) p[k] = v, p[k + 1] = float(cols - 1) - u;
    }
    return p;
}

// Turns the picture and its points together, and expects the upright result turned the same way.
// This pins two things: the output comes back in the orientation of the input, and the correction
// itself does not depend on the orientation.
TEST(InpaintContextTest, OrientationsRoundTrip) {
    PipelineCtx c("inpaint7", 2, 2);
    ASSERT_EQ(0, c.status);
    const cv::Mat img = picture(kRows, kCols, 3);
    const auto face = face81(240, 180);
    const Outcome upright = predict(c.ctx, img, {face});
    ASSERT_EQ(0, upright.status);
    for (int o : {1, 2, 3}) {
        SCOPED_TRACE(o);
        const Outcome r = predict(c.ctx, turned(img, o), {turned_points(face, o, kRows, kCols)}, o);
        ASSERT_EQ(0, r.status);
        EXPECT_EQ("", first_difference(turned(upright.out, o), r.out));
    }
}

TEST(InpaintContextTest, GlassFreeFaceStopsTheLoop) {
    PipelineCtx c("inpaint_noglass", 2, 1);
    ASSERT_EQ(0, c.status);
    // The tap has to be in place before predict, because the test counts the runs it records.
    sdk_test::InputTap tap;
    const cv::Mat img = picture(kRows, kCols, 4);
    const Outcome r = predict(c.ctx, img, {face81(130, 180), face81(350, 180)});
    // Status 10 comes with a filled result here, unlike the refusals in PredictRefusesBadInput,
    // where the output stays empty.
    EXPECT_EQ(10, r.status);
    EXPECT_EQ("", first_difference(img, r.out));  // filled all the same
    size_t transparency_runs = 0;
    // Each comparison adds 0 or 1, so this counts the runs of that one driver among those of the
    // whole pipeline.
    for (size_t i = 0; i < tap.runs(); ++i)
        transparency_runs += tap.run(i).driver == "detect_transparency";
    EXPECT_EQ(1u, transparency_runs);  // the second face is not processed
}

// Compares a call with both faces to a call with the left one alone. What differs must be the work
// on the right face, so it has to lie inside that face's box; a difference elsewhere would mean
// that the second face disturbed the first.
TEST(InpaintContextTest, SecondFaceIsCorrectedAfterTheFirst) {
    PipelineCtx c("inpaint7", 3, 2);
    ASSERT_EQ(0, c.status);
    const cv::Mat img = picture(kRows, kCols, 5);
    const auto left = face81(130, 180), right = face81(350, 180);
    const Outcome both = predict(c.ctx, img, {left, right});
    ASSERT_EQ(0, both.status);
    const Outcome one = predict(c.ctx, img, {left});
    const sdk::inpaint::FaceGeometry g =
            sdk::inpaint::face_geometry(right.data(), 81, kRows, kCols);
    const cv::Mat diff = changed(one.out, both.out);
    EXPECT_GT(cv::countNonZero(diff), 100);
    EXPECT_EQ(cv::countNonZero(diff), cv::countNonZero(diff(g.source)));
}

TEST(InpaintContextTest, MakersRefuse) {
    const std::vector<uint8_t> seven = human_test::memory_pack("inpaint7");
    void* ctx = nullptr;
    // line is the expected start of the log text, or null where the case checks the status alone.
    struct Case {
        const char* pack;
        uint64_t threads, instances;
        int status;
        const char* line;
    };
    const std::string max = std::to_string(VYN_MAX_CLIENT_COUNT);
    // The first two cases fail on the content of the pack, the other four on the counts: threads
    // and instances are each refused at 0 and at one above VYN_MAX_CLIENT_COUNT.
    for (const Case& k : {
                 Case{"inpaint6", 1, 1, 4,
                      "SDK[ERR] Error[4] Inpaint_PPL_Context unexpected number of models: 6"},
                 Case{"inpaint_wrong_kind", 1, 1, 5,
                      "SDK[ERR] Error[5] DeglareDisDriver meets a model that requires deglare"},
                 Case{"inpaint7", 0, 1, 10, nullptr},
                 Case{"inpaint7", 1, 0, 10, nullptr},
                 Case{"inpaint7", VYN_MAX_CLIENT_COUNT + 1, 1, 10, nullptr},
                 Case{"inpaint7", 1, VYN_MAX_CLIENT_COUNT + 1, 10, nullptr}}) {
        SCOPED_TRACE(std::string(k.pack) + " " + std::to_string(k.threads) + " " +
                     std::to_string(k.instances));
        const std::vector<uint8_t> blob = human_test::memory_pack(k.pack);
        // No case expects -1, so a maker that was not reached cannot pass for a refusal.
        int status = -1;
        const auto lines = sdk_test::sdk_texts_of([&] {
            status = VYN_make_Inpaint_PPL_context_from_memory(blob.data(), nullptr, &ctx,
                                                              k.threads, k.instances);
        });
        EXPECT_EQ(k.status, status);
        if (k.line) {
            // The log is cut to the length of the expected line, so text after it does not matter.
            EXPECT_EQ(k.line, human_test::joined(lines).substr(0, std::string(k.line).size()));
        }
    }
    // A null pack, a null place for the context and a null path each give 3, whereas counts out of
    // range give 10.
    EXPECT_EQ(3, VYN_make_Inpaint_PPL_context_from_memory(nullptr, nullptr, &ctx, 1, 1));
    EXPECT_EQ(3, VYN_make_Inpaint_PPL_context_from_memory(seven.data(), nullptr, nullptr, 1, 1));
    EXPECT_EQ(3, VYN_make_Inpaint_PPL_context_from_file(nullptr, nullptr, &ctx, 1, 1));
    // A valid pack after the refusals: the same ctx variable now receives a real context.
    ASSERT_EQ(0, VYN_make_Inpaint_PPL_context_from_file(
                         human_test::file_pack("inpaint7").c_str(), nullptr, &ctx, 1, 1));
    const char* text = nullptr;
    // A pipeline context is a valid handle, but not of the kind VYN_describe accepts.
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_describe(ctx, &text));
    // This context was made by a direct call and not through PipelineCtx, so the test releases it
    // itself.
    VYN_release(ctx);
}

TEST(InpaintContextTest, PredictRefusesBadInput) {
    PipelineCtx c("inpaint7", 2, 1);
    ASSERT_EQ(0, c.status);
    const cv::Mat img = picture(kRows, kCols, 6);
    MatImage image(img);
    auto good = face81(240, 180);
    // The address of c merely serves as a non-null value and is not read through. Together with
    // the size 7 it marks the result, so that a refused call that wrote to it would show.
    InpaintPPLResult kept{reinterpret_cast<const uint8_t*>(&c), 7};
    EXPECT_EQ(3, VYN_Inpaint_PPL_predict(nullptr, nullptr, &kept));
    InpaintPPLInput in{image.image, nullptr, 0, 0};
    EXPECT_EQ(3, VYN_Inpaint_PPL_predict(c.ctx, nullptr, &kept));
    EXPECT_EQ(3, VYN_Inpaint_PPL_predict(c.ctx, &in, nullptr));
    in.image = nullptr;
    // A null image inside the input gives 10, while a null input or result pointer gives 3.
    EXPECT_EQ(10, VYN_Inpaint_PPL_predict(c.ctx, &in, &kept));
    EXPECT_EQ(7, kept.size);  // untouched

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // same holds 81 copies of the point (50, 50), which leaves the face without any extent.
    // outside is centred at x 2000, far beyond the 480 columns.
    std::vector<float> with_nan = good, same(162, 50.f), outside = face81(2000, 180);
    // Index 7 is the y of point 3 (2 x 3 + 1), so the check has to look past the first point and
    // at both coordinates.
    with_nan[7] = nan;
    // a count whose doubling leaves 32 bits: the first point is read first
    const std::vector<float> nan_first = {nan, 0.f};
    struct Case {
        const char* what;
        const float* points;
        int32_t count, face_count, orientation;
        int status;
    };
    // Null pointers expect 3 and bad values 10. Apart from the null cases, each row spoils one
    // thing and keeps the rest valid, so the status can be traced to that one thing.
    for (const Case& k : {Case{"null faces", nullptr, 0, 1, 0, 3},
                          Case{"null points", nullptr, 81, 1, 0, 3},
                          Case{"negative face count", good.data(), 81, -1, 0, 10},
                          Case{"face count past the bound", good.data(), 81, 1025, 0, 10},
                          Case{"negative point count", good.data(), -5, 1, 0, 10},
                          Case{"80 points", good.data(), 80, 1, 0, 10},
                          Case{"non-finite point", with_nan.data(), 81, 1, 0, 10},
                          Case{"non-finite first of 2^30 + 1 points", nan_first.data(),
                               (1 << 30) + 1, 1, 0, 10},
                          Case{"coincident points", same.data(), 81, 1, 0, 10},
                          Case{"face outside the image", outside.data(), 81, 1, 0, 10},
                          Case{"orientation 4", good.data(), 81, 1, 4, 10},
                          Case{"orientation -1", good.data(), 81, 1, -1, 10}}) {
        SCOPED_TRACE(k.what);
        InpaintPPLFace face{k.points, k.count};
        // The null faces row is picked by its label, so renaming the label means changing this
        // comparison too.
        InpaintPPLInput bad{image.image, std::string(k.what) == "null faces" ? nullptr : &face,
                            k.face_count, k.orientation};
        InpaintPPLResult r{nullptr, 0};
        // For 1025 faces the array really has 1025 records, so reading them stays within bounds
        // even if the count check came late. For counts up to 1 the vector is empty and bad.faces
        // stays as set above.
        std::vector<InpaintPPLFace> many(k.face_count > 1 ? size_t(k.face_count) : 0, face);
        if (k.face_count > 1) bad.faces = many.data();
        EXPECT_EQ(k.status, VYN_Inpaint_PPL_predict(c.ctx, &bad, &r));
    }
    InpaintPPLFace face{good.data(), 81};
    InpaintPPLInput o4{image.image, &face, 1, 4};
    InpaintPPLResult r{nullptr, 0};
    const auto lines = sdk_test::sdk_texts_of([&] { VYN_Inpaint_PPL_predict(c.ctx, &o4, &r); });
    // 38 is the length of the expected text; whatever the log adds after it is ignored.
    EXPECT_EQ("SDK[ERR] Error[10] unknown orientation", human_test::joined(lines).substr(0, 38));
    // a bad second face: refused before the first is corrected
    const Outcome second_bad = predict(c.ctx, img, {good, outside});
    // The first face is valid on its own, so an empty output shows that the whole list is checked
    // before any pixels are handed back.
    EXPECT_EQ(10, second_bad.status);
    EXPECT_TRUE(second_bad.out.empty());
    // a good call after all that
    EXPECT_EQ(0, predict(c.ctx, img, {good}).status);
}

TEST(InpaintContextTest, HandlesOfAnotherKindAreRefused) {
    PipelineCtx c("inpaint7", 1, 1);
    ASSERT_EQ(0, c.status);
    MatImage image(picture(kRows, kCols, 10));
    auto face = face81(240, 180);
    InpaintPPLFace record{face.data(), 81};
    // a context where the image belongs, an image where the context belongs
    const InpaintPPLInput in{reinterpret_cast<const Image*>(c.ctx), &record, 1, 0};
    InpaintPPLResult r{nullptr, 0};
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_Inpaint_PPL_predict(c.ctx, &in, &r));
    const InpaintPPLInput good{image.image, &record, 1, 0};
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_Inpaint_PPL_predict(image.image, &good, &r));
    // r is shared by both calls, so neither of them may have set it.
    EXPECT_EQ(nullptr, r.data);
}

// Roll pairs whose differences overflow to infinity give no roll: refused
// before the box arithmetic sees it.
TEST(InpaintContextTest, RollPairsBeyondFloatRangeAreRefused) {
    PipelineCtx c("inpaint7", 1, 1);
    ASSERT_EQ(0, c.status);
    auto face = face81(240, 180);
    // Points 20 and 24 form one roll pair. Each coordinate is a finite float and passes the check
    // for non-finite points, but 3e38 - (-3e38) = 6e38 is beyond the float maximum of about
    // 3.4e38.
    face[2 * 20] = 3e38f, face[2 * 20 + 1] = 3e38f;
    face[2 * 24] = -3e38f, face[2 * 24 + 1] = -3e38f;
    EXPECT_EQ(10, predict(c.ctx, picture(kRows, kCols, 10), {face}).status);
}

// A model that returns fewer values than the pipeline needs gives VYN_STATUS_FAILED, not the 10
// used for bad input, since the caller's arguments are valid.
TEST(InpaintContextTest, ShortModelOutputFailsTheCall) {
    PipelineCtx c("inpaint_short", 1, 1);
    ASSERT_EQ(0, c.status);
    EXPECT_EQ(VYN_STATUS_FAILED, predict(c.ctx, picture(kRows, kCols, 7), {face81(240, 180)}).status);
}

// Several threads and two faces are in play, and the call runs twice on one context: the first
// failure must neither block the second call nor turn its status into a success.
TEST(InpaintContextTest, FailuresOffTheCallingThreadReachTheCaller) {
    for (const char* pack : {"inpaint_no_glass_output", "inpaint_bad_contour"}) {
        SCOPED_TRACE(pack);
        PipelineCtx c(pack, 4, 2);
        ASSERT_EQ(0, c.status);
        const cv::Mat img = picture(kRows, kCols, 8);
        for (int k = 0; k < 2; ++k)
            EXPECT_EQ(VYN_STATUS_FAILED,
                      predict(c.ctx, img, {face81(130, 180), face81(350, 180)}).status);
    }
}

TEST(InpaintContextTest, LayoutsOf106And71Points) {
    PipelineCtx c("inpaint7", 2, 1);
    ASSERT_EQ(0, c.status);
    const cv::Mat image = load("geo_image");
    for (const char* name : {"geo106_points", "geo71_points", "geo90_points"}) {
        const cv::Mat p = load(name);
        // The matrix has one point per row as x, y, and the copy takes 2 x rows floats in one
        // stretch. The point count thus follows from the file and not from its name.
        std::vector<float> points(p.ptr<float>(), p.ptr<float>() + 2 * p.rows);
        EXPECT_EQ(0, predict(c.ctx, image, {points}).status) << name;
    }
}

// The three small drivers from the pack's slots 3, 5 and 6.
TEST(InpaintDriversTest, RunsAndNames) {
    // blob is declared before the reader, which gets a bare pointer to it, so the bytes outlive
    // the reader.
    const std::vector<uint8_t> blob = human_test::memory_pack("inpaint7");
    auto reader = sdk::DefaultKeyPack::open_memory(blob.data());
    const DeviceOption cpu{};
    // One tap covers the three drivers, so the run indices 0, 1 and 2 below follow the order of
    // the run calls.
    sdk_test::InputTap tap;
    auto occ = sdk::make_detect_occ_driver(*reader->model_stream(3), *reader->load_context(3, 0),
                                           cpu);
    EXPECT_EQ("detect_occ net", occ->name());
    EXPECT_EQ(2, occ->color_spaces());
    std::vector<uint8_t> gray(112 * 112, 9);
    // 162 values are the x and y of 81 points.
    std::vector<float> ldm(162, 0.5f);
    EXPECT_EQ((std::array<float, 4>{1, 2, 3, 4}), occ->run(gray.data(), ldm.data()));
    auto transparency = sdk::make_detect_transparency_driver(*reader->model_stream(5),
                                                             *reader->load_context(5, 0), cpu);
    std::vector<uint8_t> patch(384 * 768 * 3, 1);
    const std::vector<float> t = transparency->run(patch.data());
    // 384 x 768 = 294912, one value for each pixel of the patch. Checking the first and the last
    // value shows that the whole plane was copied.
    EXPECT_EQ(294912u, t.size());
    EXPECT_EQ(0.4f, t.front());
    EXPECT_EQ(0.4f, t.back());
    auto dis = sdk::make_deglare_dis_driver(*reader->model_stream(6), *reader->load_context(6, 0),
                                            cpu);
    std::vector<uint8_t> crop(224 * 224 * 3, 2);
    EXPECT_EQ(0.5f, dis->run(crop.data()));
    ASSERT_EQ(3u, tap.runs());
    // The drivers put a batch dimension of 1 in front, and the channels come last.
    EXPECT_EQ((std::vector<size_t>{1, 112, 112, 1}), human_test::dims(*tap.run(0).input("img")));
    EXPECT_EQ((std::vector<size_t>{1, 162}), human_test::dims(*tap.run(0).input("ldm")));
    EXPECT_EQ((std::vector<size_t>{1, 384, 768, 3}), human_test::dims(*tap.run(1).input("img")));
    EXPECT_EQ((std::vector<size_t>{1, 224, 224, 3}), human_test::dims(*tap.run(2).input("img")));
    // The network receives the crop's bytes as they are, with no scaling or reordering on the way.
    EXPECT_EQ(std::vector<uint8_t>(crop), human_test::values<uint8_t>(*tap.run(2).input("img")));
}

// A graph released after its compile (record level 2) keeps no output
// vars: a short output of a General model is refused all the same.
TEST(InpaintDriversTest, ShortGeneralOutputIsRefusedAtRecordLevel2) {
    // The options are global to the process, so the old values are read before they are changed
    // and put back by the destructor, even when an exception ends the test early.
    struct Options {  // level 2 runs without the first-run sanity check
        int level = 0, skip = 0;
        Options() {
            VYN_get_global_option(VYN_OPTION_RECORD_LEVEL, &level);
            VYN_get_global_option(VYN_OPTION_SKIP_SANITY_CHECK, &skip);
            VYN_set_global_option(VYN_OPTION_RECORD_LEVEL, 2);
            VYN_set_global_option(VYN_OPTION_SKIP_SANITY_CHECK, 1);
        }
        ~Options() { restore(); }
        // Runs twice in a normal pass, once by hand and once from the destructor. That is
        // harmless, as the saved values do not change.
        void restore() const {
            VYN_set_global_option(VYN_OPTION_RECORD_LEVEL, level);
            VYN_set_global_option(VYN_OPTION_SKIP_SANITY_CHECK, skip);
        }
    } options;
    const std::vector<uint8_t> blob = human_test::memory_pack("inpaint_short");
    auto reader = sdk::DefaultKeyPack::open_memory(blob.data());
    // A reference, because both reads below must advance the same stream that the driver then goes
    // on reading.
    sdk::InputStream& stream = *reader->model_stream(5);
    sdk::read_string(stream);  // the kind and the name: a General stream is the network alone
    sdk::read_string(stream);
    // The network is compiled here, so the driver has to be built while record level 2 is still
    // set.
    sdk::GeneralDriver general(stream, *reader->load_context(5, 0), DeviceOption{});
    // The compile is done, so the options can go back before the run.
    options.restore();
    std::vector<uint8_t> patch(384 * 768 * 3, 1);
    auto out = general.run(patch.data(), 384, 768, 3, 1, nullptr);
    // The model yields fewer than the 294912 values asked for, and the check must notice without
    // the graph's output vars.
    EXPECT_THROW(sdk::inpaint::checked_output(general, out["pred"], "pred", 294912),
                 sdk::SdkError);
    // The same output passes when 1000 values are asked for, and the same pointer comes back. The
    // throw above is therefore about the size and not about the name or the driver.
    EXPECT_EQ(out["pred"], sdk::inpaint::checked_output(general, out["pred"], "pred", 1000));
}

// Here the driver does the check itself, at the record level in force: run must throw instead of
// returning a vector that is too short.
TEST(InpaintDriversTest, ShortTransparencyOutputIsRefused) {
    const std::vector<uint8_t> blob = human_test::memory_pack("inpaint_short");
    auto reader = sdk::DefaultKeyPack::open_memory(blob.data());
    auto transparency = sdk::make_detect_transparency_driver(
            *reader->model_stream(5), *reader->load_context(5, 0), DeviceOption{});
    std::vector<uint8_t> patch(384 * 768 * 3, 1);
    EXPECT_THROW(transparency->run(patch.data()), sdk::SdkError);
}

}  // namespace
