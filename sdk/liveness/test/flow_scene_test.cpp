// Optical flow and scene classification, on the graph and through the fake
// extern-C plug-in: the paths, the dimensions, the preparation of the
// picture (seen through the tap and through an echo operator) and every
// refused pack and call.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "analysis_c_opr.h"
#include "sdk/context.h"
#include "sdk/entry.h"
#include "sdk/extern_c_loader.h"
#include "sdk/image/buffer.h"
#include "sdk/image/ops.h"
#include "sdk/liveness/optical_flow.h"
#include "support/analysis_kit.h"
#include "support/family_test_util.h"
#include "support/sdk_test_support.h"
#include "vynbase_fd.h"

namespace {

using family_test::make_image;
using family_test::MemoryContext;
using family_test::OwnedImage;

// Makes optical-flow and scene contexts from test packs, runs them on the graph or through the
// plug-in, and compares statuses, outputs and log lines. What a model was fed is seen in two ways:
// InputTap records graph runs, and the plug-in's report keeps the type and shape of its last
// input. Scene tests call through run_scene and rebuild the expected picture with turn and
// sdk_resize, so they pin down the order of those two steps. Refusal tests fill the outputs with
// markers first, to tell an output left alone from one that was written.
constexpr int kSceneRows = 12, kSceneCols = 16;
// The scene graph's scores do not depend on the picture in these tests. 2 and -1 lie outside 0 to
// 1, so a clamp or normalisation on the way out would show.
const std::vector<float> kSceneProb = {0.125f, 0.25f, 0.5f, 2.f, -1.f};

// This suite does not reset the plug-in, so created and released carry over from test to test and
// are compared as differences. The type, shape and loader fields describe the latest use, so they
// must be read before another plug-in context runs.
AnalysisCOprReport c_opr_report() {
    void* handle = dlopen(ANALYSIS_C_OPR_PATH, RTLD_NOW);
    AnalysisCOprReport r{};
    reinterpret_cast<AnalysisCOprReportFunc>(dlsym(handle, "analysis_c_opr_report"))(&r);
    return r;
}

class FlowSceneTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        sdk::start_engine();
        ASSERT_TRUE(sdk::load_extern_c_opr_plugin(ANALYSIS_C_OPR_PATH, false));
    }
};

std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    // Runs from -3 through 0 at index 12 to 2.75 at index 23. Quarters are exact in float and no
    // value repeats, so floats that are moved or rounded are noticed.
    for (size_t i = 0; i < n; ++i) v[i] = 0.25f * float(i) - 3.f;
    return v;
}

TEST(SplitDimsTest, CutAtEveryXWithEmptyPiecesDropped) {
    struct Row {
        const char* text;
        std::vector<int64_t> dims;
    };
    // Each piece is read as far as it is a number: a leading blank and a sign are accepted,
    // "12abc" gives 12 and "abc" gives 0. Four numbers are returned as they are; the limit of
    // three is the flow driver's, as the flow_dims4 pack shows.
    const Row rows[] = {{"64x48x2", {64, 48, 2}},
                        {"64xx48x2", {64, 48, 2}},
                        {"x64x48x2x", {64, 48, 2}},
                        {" 7x-3x+2", {7, -3, 2}},
                        {"12abcx5", {12, 5}},
                        {"abc", {0}},
                        {"", {}},
                        {"1x2x3x4", {1, 2, 3, 4}}};
    for (const Row& r : rows) EXPECT_EQ(r.dims, sdk::split_dims(r.text)) << r.text;
}

TEST_F(FlowSceneTest, FlowGraphAndPluginReturnTheInputFloats) {
    struct Row {
        const char* pack;
        int64_t out[3];
    };
    // the plug-in echoes (1, 4, 3, 2); the pack says 2 x 3 x 4
    const Row rows[] = {{"flow_tqr", {4, 3, 2}}, {"flow_snpe", {2, 3, 4}}};
    std::vector<float> in = ramp(24);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pack);
        MemoryContext c(row.pack, VYN_make_optical_flow_context_from_memory);
        ASSERT_EQ(0, c.status);
        int64_t d[3] = {-1, -1, -1};
        ASSERT_EQ(0, VYN_describe_optical_flow(c.ctx, &d[0], &d[1], &d[2]));
        // Both packs describe themselves as 4, 3, 2, yet the plug-in's result carries 2, 3, 4. A
        // caller has to read the layout of a result from the result.
        EXPECT_EQ((std::vector<int64_t>{4, 3, 2}), std::vector<int64_t>(d, d + 3));
        sdk_test::InputTap tap;
        FlowInput input{in.data(), in.size()};
        FlowResult result{};
        ASSERT_EQ(0, VYN_predict_optical_flow(c.ctx, &input, &result));
        EXPECT_EQ(in, std::vector<float>(result.data, result.data + in.size()));
        EXPECT_EQ((std::vector<int64_t>(row.out, row.out + 3)),
                  std::vector<int64_t>(result.dims, result.dims + 3));
        // The run count proves which path was taken: one graph run for flow_tqr and none for the
        // plug-in pack, which would otherwise pass on equal floats alone.
        if (std::string(row.pack) == "flow_tqr") {
            ASSERT_EQ(1u, tap.runs());
            const sdk_test::InputTap::Run run = tap.run(0);
            const engine::HostTensor* data = run.input("data");
            EXPECT_EQ("{1,4,3,2}", data->shape().to_string());
            EXPECT_EQ(0, std::memcmp(in.data(), data->ptr<float>(), in.size() * 4));
        } else {
            EXPECT_EQ(0u, tap.runs());
            AnalysisCOprReport rep = c_opr_report();
            EXPECT_STREQ("snpe", rep.last_loader);
            EXPECT_EQ(EXTERN_C_OPR_FLOAT32, rep.input_dtype[0]);
            EXPECT_EQ((std::vector<uint32_t>{1, 4, 3, 2}),
                      std::vector<uint32_t>(rep.input_shape[0], rep.input_shape[0] + 4));
        }
    }
}

TEST_F(FlowSceneTest, FlowRefusedInputsWriteNoResult) {
    MemoryContext c("flow_tqr", VYN_make_optical_flow_context_from_memory);
    MemoryContext shorter("flow_short", VYN_make_optical_flow_context_from_memory);
    ASSERT_EQ(0, shorter.status);
    std::vector<float> in = ramp(25);
    // The size counts floats: 4 x 3 x 2 makes 24 right and 23 wrong. The buffer holds 25, so
    // neither count reaches past its end.
    FlowInput wrong{in.data(), 23}, right{in.data(), 24}, no_data{nullptr, 24};
    struct Row {
        void* ctx;
        const FlowInput* input;
        bool result;
        int status;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
            {c.ctx,
             &wrong,
             true,
             10,
             {"SDK[ERR] Error[10] the input image is 23 bytes, expected: 24 bytes."}},
            {c.ctx, nullptr, true, 3, {"SDK[ERR] null pointer: input"}},
            {c.ctx, &no_data, true, 3, {"SDK[ERR] null pointer: input->data"}},
            {c.ctx, &right, false, 3, {"SDK[ERR] null pointer: result"}},
            {nullptr, &right, true, 3, {"SDK[ERR] null pointer: ctx"}},
            // the plug-in's (1, 4) output holds 4 of the 24 floats handed out
            {shorter.ctx,
             &right,
             true,
             1,
             {"SDK[ERR] OpticalFlowDriver: the model gives 4 floats, 24 are handed out"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.status);
        // The pointer to the result itself and the three sevens are markers that no successful
        // call would give, so the bytewise comparison below catches a partial write too.
        FlowResult result{reinterpret_cast<const float*>(&result), {7, 7, 7}};
        FlowResult before = result;
        int status = -1;
        EXPECT_EQ(r.lines, sdk_test::sdk_texts_of([&] {
                      status = VYN_predict_optical_flow(r.ctx, r.input,
                                                        r.result ? &result : nullptr);
                  }));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(0, std::memcmp(&before, &result, sizeof(result)));
    }
    int64_t d = 0;
    // Each pointer is checked by itself: one null among valid arguments is enough for status 3.
    EXPECT_EQ(3, VYN_describe_optical_flow(nullptr, &d, &d, &d));
    EXPECT_EQ(3, VYN_describe_optical_flow(c.ctx, nullptr, &d, &d));
    EXPECT_EQ(3, VYN_describe_optical_flow(c.ctx, &d, nullptr, &d));
    EXPECT_EQ(3, VYN_describe_optical_flow(c.ctx, &d, &d, nullptr));
    const char* text = nullptr;
    // Flow contexts have a describe call of their own, so the general one refuses them. The lines
    // below try the reverse, a scene context in the flow calls: a live context of the wrong family
    // is reported as such, not as null.
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_describe(c.ctx, &text));
    MemoryContext scene("scene_tqr", VYN_make_scene_context_from_memory);
    FlowResult result{};
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_predict_optical_flow(scene.ctx, &right, &result));
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_describe_optical_flow(scene.ctx, &d, &d, &d));
}

TEST_F(FlowSceneTest, FlowWithNoInputRunsOnEmptyData) {
    MemoryContext c("flow_zero", VYN_make_optical_flow_context_from_memory);
    ASSERT_EQ(0, c.status);
    // The null data passes because the count is 0 and a model of 0 x 3 x 2 needs no floats. The
    // same null with a count of 24 gives status 3 in the test above.
    FlowInput input{nullptr, 0};
    FlowResult result{};
    EXPECT_EQ(0, VYN_predict_optical_flow(c.ctx, &input, &result));
    EXPECT_EQ((std::vector<int64_t>{0, 3, 2}), std::vector<int64_t>(result.dims, result.dims + 3));
}

TEST_F(FlowSceneTest, FlowMakersThatMakeNothing) {
    struct Row {
        const char* pack;
        int status;
        std::vector<std::string> lines;
        // Failures come in two forms: some set the caller's context to null, others leave it as it
        // was. Callers cannot rely on null alone and have to look at the status.
        bool null_out;
    };
    const std::string failed = "SDK[ERR] OpticalFlowContext create failed";
    // 4294967296 is 2^32, so flow_huge multiplies to 2^65, which wraps to 0 in 64 bits and would
    // look like an empty model. In flow_zero_huge the whole product is 0, but 2^62 x 8 is again
    // 2^65, so the sizes must be checked even when one dimension is zero.
    const Row rows[] = {
            {"flow_neuron", 1, {failed}, true},
            {"flow_nodesc", 1, {"SDK[ERR] desc create failed!", failed}, true},
            {"flow_kind",
             5,
             {"SDK[ERR] Error[5] OpticalFlowDriver meets a model that requires seg/other"},
             false},
            {"flow_tqr_two",
             4,
             {"SDK[ERR] Error[4] OpticalFlowContext unexpected number of models: 2"},
             false},
            {"flow_dims4",
             1,
             {"SDK[ERR] OpticalFlowDriver: the dimensions \"1x2x3x4\" hold more than three "
              "numbers"},
             false},
            {"flow_negative",
             1,
             {"SDK[ERR] OpticalFlowDriver: negative dimension in \"-4x3x2\""},
             false},
            // two shape records and outputs would be written into one
            {"flow_two_outputs",
             1,
             {"SDK[ERR] OpticalFlowDriver: the extern-C operator has 2 outputs, 1 is read"},
             false},
            {"flow_huge",
             1,
             {"SDK[ERR] OpticalFlowDriver: the dimensions \"4294967296x4294967296x2\" do not fit"},
             false},
            // the input tensor's strides would overflow though it holds nothing
            {"flow_zero_huge",
             1,
             {"SDK[ERR] OpticalFlowDriver: the dimensions \"0x4611686018427387904x8\" do not fit"},
             false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pack);
        std::vector<uint8_t> blob = family_test::memory_pack(r.pack);
        int live = sdk::live_contexts();
        AnalysisCOprReport before = c_opr_report();
        // Its own address serves as a non-null marker, which tells a context left untouched from
        // one set to null.
        void* ctx = &ctx;
        int status = -1;
        EXPECT_EQ(r.lines, sdk_test::sdk_texts_of([&] {
                      status =
                              VYN_make_optical_flow_context_from_memory(blob.data(), nullptr, &ctx);
                  }));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.null_out ? nullptr : &ctx, ctx);
        EXPECT_EQ(live, sdk::live_contexts());
        AnalysisCOprReport after = c_opr_report();  // a descriptor made is released
        // Some packs fail before a descriptor exists and others after, so the number created may
        // differ by row. The number still held must not.
        EXPECT_EQ(before.created - before.released, after.created - after.released);
    }
    // the file maker takes the same way
    void* ctx = &ctx;
    EXPECT_EQ(1, VYN_make_optical_flow_context_from_file(
                         family_test::file_pack("flow_neuron").c_str(), nullptr, &ctx));
    EXPECT_EQ(nullptr, ctx);
    int live = sdk::live_contexts();
    ASSERT_EQ(0, VYN_make_optical_flow_context_from_file(family_test::file_pack("flow_tqr").c_str(),
                                                         nullptr, &ctx));
    // counted for VYN_shutdown like the contexts with a description
    EXPECT_EQ(live + 1, sdk::live_contexts());
    VYN_release(ctx);
    EXPECT_EQ(live, sdk::live_contexts());
}

// Scene classification.

struct SceneRun {
    int status = -1;
    std::vector<float> scores;
    cv::Mat data;  // the tapped input, when the graph ran
};

// Copies the scores and the tapped input, so a SceneRun stays valid after the context is called
// again. The tap has to be in place before the predict call.
SceneRun run_scene(void* ctx, const Image* image, uint32_t orientation) {
    sdk_test::InputTap tap;
    SceneRun r;
    const ResultList* result = nullptr;
    r.status = VYN_predict_scene(ctx, image, orientation, &result);
    if (r.status == 0) {
        const float* s = static_cast<const float*>(result->items);
        r.scores.assign(s, s + result->count);
    }
    // A plug-in context gives no graph run, and data then stays empty. Otherwise the copy takes 12
    // x 16 x 3 = 576 bytes, so this helper fits only models with a uint8 input of that size.
    if (tap.runs()) {
        const sdk_test::InputTap::Run run = tap.run(0);
        const engine::HostTensor* data = run.input("data");
        r.data = cv::Mat(kSceneRows, kSceneCols, CV_8UC3);
        std::memcpy(r.data.data, data->ptr<uint8_t>(), r.data.total() * 3);
    }
    return r;
}

cv::Mat plane_of(const OwnedImage& img, int rows, int cols) {
    // Wraps the image's bytes without copying them: the OwnedImage must outlive the Mat, and its
    // rows must lie without gaps. The cast is there for the Mat constructor; sdk_resize and turn
    // do not write to their source.
    return cv::Mat(rows, cols, CV_8UC3, const_cast<uint8_t*>(img.plane.data()));
}

// Uses the SDK's own resizer, because the pictures are compared exactly and another linear filter
// could round differently. The tests therefore check when and to what size the SDK resizes, not
// the filter itself.
cv::Mat sdk_resize(const cv::Mat& src, int rows, int cols) {
    // The clone lays the rows end to end, which wrap needs as it is given no stride. Both Mats
    // must outlive the buffers wrapped around them.
    cv::Mat in = src.clone(), out(rows, cols, src.type());
    auto s = sdk::ImageBuffer<uint8_t>::wrap(in.data, uint64_t(in.rows), uint64_t(in.cols), 3);
    auto d = sdk::ImageBuffer<uint8_t>::wrap(out.data, uint64_t(rows), uint64_t(cols), 3);
    sdk::resize_image(s, d, sdk::kLinear);
    return out;
}

// Turns by o quarter turns clockwise, so 1 and 3 swap the sides: 12 x 40 becomes 40 x 12. Values
// above 3 would fall into the half turn; callers pass 0 to 3.
cv::Mat turn(const cv::Mat& m, uint32_t o) {
    if (o == 0) return m.clone();
    cv::Mat out;
    cv::rotate(m, out,
               o == 1   ? cv::ROTATE_90_CLOCKWISE
               : o == 3 ? cv::ROTATE_90_COUNTERCLOCKWISE
                        : cv::ROTATE_180);
    return out;
}

double max_diff(const cv::Mat& a, const cv::Mat& b) {
    // cv::norm throws on pictures of different size or type. The huge value makes the check fail
    // instead, also when no input was tapped and one Mat is empty.
    if (a.size() != b.size() || a.type() != b.type()) return 1e9;
    return cv::norm(a, b, cv::NORM_INF);
}

// An image over a picture (copied into the owner).
OwnedImage image_of(const cv::Mat& bgr) {
    OwnedImage img = make_image(uint64_t(bgr.rows), uint64_t(bgr.cols), VYN_IMAGE_BGR);
    // The first handle goes before the bytes it was made over are replaced.
    VYN_release(img.image);
    // Takes total() x 3 bytes in one piece, so the picture must be continuous, as fresh Mats from
    // cvtColor and rotate are.
    img.plane.assign(bgr.data, bgr.data + bgr.total() * 3);
    ImageDesc d{};
    d.flags = VYN_IMAGE_BGR;
    d.height = uint64_t(bgr.rows);
    d.width = uint64_t(bgr.cols);
    d.bgr = img.plane.data();
    // If making the new image fails, the owner is left with null and not with the handle released
    // above.
    img.image = nullptr;
    EXPECT_EQ(0, VYN_make_image(&d, &img.image));
    return img;
}

TEST_F(FlowSceneTest, SceneFullAndShrinkPathsPerOrientation) {
    MemoryContext c("scene_tqr", VYN_make_scene_context_from_memory);
    ASSERT_EQ(0, c.status);
    struct Size {
        int rows, cols;
        bool shrink;
    };
    // equal sizes and one larger side only take the full path
    const Size sizes[] = {
            {12, 16, false}, {12, 40, false}, {30, 16, false}, {30, 40, true}, {13, 17, true}};
    // The path follows from the sides before turning. 13 x 17 exceeds 12 x 16 on both and shrinks
    // in all four orientations, although turned once it is 17 x 13 and narrower than 16.
    for (const Size& s : sizes) {
        OwnedImage img = make_image(uint64_t(s.rows), uint64_t(s.cols), VYN_IMAGE_BGR, 11);
        cv::Mat plane = plane_of(img, s.rows, s.cols);
        for (uint32_t o = 0; o < 4; ++o) {
            SCOPED_TRACE(testing::Message() << s.rows << "x" << s.cols << " orientation " << o);
            SceneRun r = run_scene(c.ctx, img.image, o);
            ASSERT_EQ(0, r.status);
            EXPECT_EQ(kSceneProb, r.scores);
            cv::Mat want;
            if (s.shrink) {
                bool odd = o % 2;
                // Shrinking comes before turning, so for odd orientations the target sides are
                // swapped: 30 x 40 goes to 16 x 12, and the quarter turn makes that 12 x 16.
                want = turn(sdk_resize(plane, odd ? kSceneCols : kSceneRows,
                                       odd ? kSceneRows : kSceneCols),
                            o);
            } else {
                // The full path turns first: 12 x 40 at orientation 1 becomes 40 x 12 and is then
                // resized to 12 x 16.
                want = sdk_resize(turn(plane, o), kSceneRows, kSceneCols);
            }
            EXPECT_EQ(0, max_diff(r.data, want));
            // orientation 2 is two quarter turns: orientation 1 on the
            // picture turned once
            if (o != 2) continue;
            OwnedImage once = image_of(turn(plane, 1));
            SceneRun twice = run_scene(c.ctx, once.image, 1);
            ASSERT_EQ(0, twice.status);
            // For the shrinking sizes the two ways resize on differently turned grids, or in the
            // other order: 13 x 17 turned once is 17 x 13 and takes the full path. Rounding may
            // then differ by one level; the other sizes must agree exactly.
            EXPECT_LE(max_diff(r.data, twice.data), s.shrink ? 1 : 0);
        }
    }
}

TEST_F(FlowSceneTest, SceneMakersAndDeviceWords) {
    OwnedImage img = make_image(24, 30, VYN_IMAGE_BGR, 5);
    using Maker = family_test::MemoryMaker;
    struct Row {
        const char* pack;
        Maker maker;
        std::vector<float> scores;
    };
    std::vector<float> fixed, raw, scaled;
    for (int i = 0; i < 5; ++i) fixed.push_back(0.5f + float(i));
    // 300 codes pass the end of a byte, so entry 256 is 0 again. The scaled row takes 10 off and
    // halves: code 0 gives -5 and code 255 gives 122.5.
    for (int i = 0; i < 300; ++i) {
        raw.push_back(float(i & 0xFF));
        scaled.push_back(float(0.5 * (double(i & 0xFF) - 10.0)));
    }
    Maker engine = VYN_make_scene_context_from_memory;
    Maker ext = VYN_make_scene_extern_c_opr_context_from_memory;
    // Keep a neuron pack last: the report checked after the loop describes the final run. The
    // unknown word and the missing descriptor are no errors here, they give a context whose
    // predict succeeds with no scores, whereas the flow maker refuses a missing descriptor.
    const Row rows[] = {
            {"scene_tqr", engine, kSceneProb},
            {"scene_tqr", ext, kSceneProb},            // "tqr": the graph
            {"scene_snpe_graph", engine, kSceneProb},  // the word ignored
            {"scene_unknown", ext, {}},
            {"scene_nodesc", ext, {}},
            {"scene_fixed", ext, fixed},  // (1, 5) as (1, 5, 1, 1)
            {"scene_neuron", ext, raw},
            {"scene_neuron_scaled", ext, scaled},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.pack << (r.maker == ext ? " extern-C" : ""));
        MemoryContext c(r.pack, r.maker);
        ASSERT_EQ(0, c.status);
        // The second call uses another orientation and must give equally many scores, which
        // catches results that pile up in the context.
        for (int call = 0; call < 2; ++call) {
            SceneRun run = run_scene(c.ctx, img.image, uint32_t(call));
            ASSERT_EQ(0, run.status);
            EXPECT_EQ(r.scores, run.scores);
        }
    }
    AnalysisCOprReport rep = c_opr_report();
    EXPECT_STREQ("neuron-aia", rep.last_loader);
    // The neuron packs are fed bytes, while the echo pack in the next test is fed floats, both
    // with the channels last.
    EXPECT_EQ(EXTERN_C_OPR_UINT8, rep.input_dtype[0]);
    EXPECT_EQ((std::vector<uint32_t>{1, kSceneRows, kSceneCols, 3}),
              std::vector<uint32_t>(rep.input_shape[0], rep.input_shape[0] + 4));
}

// The plug-in gets the picture the graph gets, as floats.
TEST_F(FlowSceneTest, ScenePluginInputIsTheGraphInput) {
    MemoryContext graph("scene_tqr", VYN_make_scene_context_from_memory);
    MemoryContext echo("scene_echo", VYN_make_scene_extern_c_opr_context_from_memory);
    // 12 x 50 takes the full path and 40 x 50 the shrinking one, so both preparations are
    // compared.
    for (int rows : {12, 40}) {
        OwnedImage img = make_image(uint64_t(rows), 50, VYN_IMAGE_BGR, 8);
        for (uint32_t o = 0; o < 4; ++o) {
            SCOPED_TRACE(testing::Message() << rows << " orientation " << o);
            SceneRun g = run_scene(graph.ctx, img.image, o);
            SceneRun e = run_scene(echo.ctx, img.image, o);
            ASSERT_EQ(0, e.status);
            // The echo operator returns its input as the scores, 12 x 16 x 3 = 576 of them, which
            // makes the plug-in's input readable from outside.
            ASSERT_EQ(size_t(kSceneRows * kSceneCols * 3), e.scores.size());
            for (size_t i = 0; i < e.scores.size(); ++i)
                ASSERT_EQ(float(g.data.data[i]), e.scores[i]) << i;
        }
    }
    EXPECT_EQ(EXTERN_C_OPR_FLOAT32, c_opr_report().input_dtype[0]);
}

TEST_F(FlowSceneTest, SceneTextsAndRefusals) {
    MemoryContext c("scene_tqr", VYN_make_scene_extern_c_opr_context_from_memory);
    using TextEntry = int (*)(void*, const char**);
    struct Text {
        TextEntry entry;
        const char* want;
    };
    // The context was made by the extern-C maker, yet both names of each entry accept it and give
    // the same text.
    const Text texts[] = {{VYN_class_string, "cat,dog"},
                          {VYN_class_string_extern_c_opr, "cat,dog"},
                          {VYN_show_class_string, "Cat;Dog"},
                          {VYN_show_class_string_extern_c_opr, "Cat;Dog"}};
    for (const Text& t : texts) {
        const char *a = nullptr, *b = nullptr;
        ASSERT_EQ(0, t.entry(c.ctx, &a));
        ASSERT_EQ(0, t.entry(c.ctx, &b));
        EXPECT_STREQ(t.want, a);
        // Compares addresses, not letters: repeated calls return one stored string and make no
        // copy for the caller to free.
        EXPECT_EQ(a, b);
        EXPECT_EQ(std::vector<std::string>{"SDK[ERR] null pointer: str"},
                  sdk_test::sdk_texts_of([&] { EXPECT_EQ(3, t.entry(c.ctx, nullptr)); }));
        EXPECT_EQ(3, t.entry(nullptr, &a));
    }
    // orientation 4: 10, nothing logged, the previous result kept
    OwnedImage img = make_image(20, 20, VYN_IMAGE_BGR);
    const ResultList* result = nullptr;
    ASSERT_EQ(0, VYN_predict_scene_extern_c_opr(c.ctx, img.image, 0, &result));
    const ResultList* kept = result;
    // Copies just the list's own fields, so the later memcmp shows that the pointer and the count
    // are kept; it does not look at the scores.
    ResultList before = *result;
    EXPECT_TRUE(sdk_test::sdk_texts_of([&] {
                    EXPECT_EQ(10, VYN_predict_scene(c.ctx, img.image, 4, &result));
                }).empty());
    EXPECT_EQ(kept, result);
    EXPECT_EQ(0, std::memcmp(&before, result, sizeof(before)));
    EXPECT_EQ(3, VYN_predict_scene(c.ctx, nullptr, 0, &result));
    EXPECT_EQ(3, VYN_predict_scene(c.ctx, img.image, 0, nullptr));
    MemoryContext five("scene_fixed5d", VYN_make_scene_extern_c_opr_context_from_memory);
    // Making this context succeeds: the five output dimensions are refused by the predict call,
    // which leaves the caller's result pointer alone.
    ASSERT_EQ(0, five.status);
    result = kept;
    EXPECT_EQ(std::vector<std::string>{"SDK[ERR] SceneClassificationExternCOprDriver: the operator "
                                       "reports 5 output dimensions, at most 4 are read"},
              sdk_test::sdk_texts_of(
                      [&] { EXPECT_EQ(1, VYN_predict_scene(five.ctx, img.image, 0, &result)); }));
    EXPECT_EQ(kept, result);

    struct Maker {
        const char* pack;
        family_test::MemoryMaker maker;
        int status;
        const char* line;
    };
    // Lengths are checked against the bytes left in the pack, so both -1 and 1073741824 are
    // refused. The words "nan" and "inf" are refused like "abc", although common parsers read them
    // as floating-point values.
    const Maker makers[] = {
            {"scene_tqr_two", VYN_make_scene_context_from_memory, 4,
             "SDK[ERR] Error[4] SceneClassificationContext unexpected number of models: 2"},
            {"scene_tqr_two", VYN_make_scene_extern_c_opr_context_from_memory, 4,
             "SDK[ERR] Error[4] SceneClassificationContext unexpected number of models: 2"},
            {"scene_neglen", VYN_make_scene_context_from_memory, 1,
             "SDK[ERR] SceneClassificationContext: a length of -1 with 0 bytes left"},
            {"scene_biglen", VYN_make_scene_extern_c_opr_context_from_memory, 1,
             "SDK[ERR] SceneClassificationContext: a length of 1073741824 with 3 bytes left"},
            {"scene_neuron_bad", VYN_make_scene_extern_c_opr_context_from_memory, 1,
             "SDK[ERR] SceneClassificationExternCOprDriver: the scale \"abc\" is not a number"},
            {"scene_neuron_nan", VYN_make_scene_extern_c_opr_context_from_memory, 1,
             "SDK[ERR] SceneClassificationExternCOprDriver: the zero point \"nan\" is not a "
             "number"},
            {"scene_neuron_inf", VYN_make_scene_extern_c_opr_context_from_memory, 1,
             "SDK[ERR] SceneClassificationExternCOprDriver: the scale \"inf\" is not a number"},
            {"scene_two_outputs", VYN_make_scene_extern_c_opr_context_from_memory, 1,
             "SDK[ERR] SceneClassificationExternCOprDriver: the extern-C operator has 2 outputs, "
             "1 is read"},
    };
    for (const Maker& m : makers) {
        SCOPED_TRACE(m.pack);
        std::vector<uint8_t> blob = family_test::memory_pack(m.pack);
        int live = sdk::live_contexts();
        AnalysisCOprReport before = c_opr_report();
        void* ctx = &ctx;
        int status = -1;
        auto lines = sdk_test::sdk_texts_of([&] { status = m.maker(blob.data(), nullptr, &ctx); });
        EXPECT_EQ(m.status, status);
        EXPECT_EQ(std::vector<std::string>{m.line}, lines);
        // In all these rows the caller's pointer is left untouched, unlike the flow failures that
        // set it to null.
        EXPECT_EQ(&ctx, ctx);
        EXPECT_EQ(live, sdk::live_contexts());
        AnalysisCOprReport after = c_opr_report();  // a descriptor made is released
        EXPECT_EQ(before.created - before.released, after.created - after.released);
    }
}

// A YUV picture (NV21) for the BGR model: what its BGR gives.
TEST_F(FlowSceneTest, SceneYuvImageGivesWhatItsBgrGives) {
    MemoryContext c("scene_tqr", VYN_make_scene_context_from_memory);
    OwnedImage yuv = make_image(12, 16, VYN_IMAGE_YUV, 3);
    // NV21 stores 12 rows of luma followed by 6 rows of interleaved chroma, so a 12 x 16 picture
    // is an 18 x 16 single-channel Mat.
    cv::Mat nv21(18, 16, CV_8UC1, yuv.plane.data()), bgr;
    cv::cvtColor(nv21, bgr, cv::COLOR_YUV2BGR_NV21);
    OwnedImage from_bgr = image_of(bgr);
    for (uint32_t o = 0; o < 4; ++o) {
        SceneRun a = run_scene(c.ctx, yuv.image, o), b = run_scene(c.ctx, from_bgr.image, o);
        ASSERT_EQ(0, a.status);
        EXPECT_EQ(b.scores, a.scores);
        // This is the telling check, since the scene graph gives the same scores for different
        // pictures. At 12 x 16 nothing is scaled, so the SDK's colour conversion has to match
        // OpenCV's byte for byte.
        EXPECT_EQ(0, max_diff(a.data, b.data)) << o;
    }
}

}  // namespace

