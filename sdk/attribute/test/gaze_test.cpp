// The gaze context through the exported header, over capture networks
// whose output row is the packed input followed by the head pose: planar
// and interleaved packing, the picked gaze values, the configuration's
// checks and the entries' arguments.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "attribute_kit.h"
#include "sdk/attribute/gaze_driver.h"
#include "sdk/context.h"
#include "support/engine_start.h"
#include "support/sdk_test_support.h"
#include "vynbase_fd.h"

// The records are part of the exported header, so callers compiled apart from the library depend
// on their layout. The size and the offset are pinned together: with gaze at 16 of 24 bytes, the
// two picked values fill the last 8. A field added or moved has to fail here, at compile time.
static_assert(sizeof(GazeResult) == 24, "GazeResult");
static_assert(offsetof(GazeResult, gaze) == 16, "GazeResult");
static_assert(sizeof(GazeInfo) == 24, "GazeInfo");
static_assert(offsetof(GazeInfo, color_spaces) == 16, "GazeInfo");

namespace {

using namespace attribute_test;
using sdk_test::sdk_texts_of;
using Texts = std::vector<std::string>;

// Makes a context through either maker. EXPECT is used because ASSERT cannot appear in a function
// that returns a value, so after a failed maker the caller gets whatever ctx holds, null unless
// the maker wrote it.
void* gaze(const std::string& pack, bool file = false) {
    void* ctx = nullptr;
    const int status =
            file ? VYN_make_gaze_context_from_file(pack_path(pack).c_str(), nullptr, &ctx)
                 : VYN_make_gaze_context_from_memory(memory_pack(pack).data(), nullptr, &ctx);
    EXPECT_EQ(0, status) << pack;
    return ctx;
}

// The plane as the network saw it: planar or interleaved.
std::vector<float> packed(const cv::Mat& plane, bool nhwc) {
    std::vector<float> v;
    const int c = plane.channels();
    // One of the two channel loops always runs once. Interleaved packing walks the channels
    // innermost, planar packing walks them outermost. For two pixels b0 g0 r0 b1 g1 r1 the planar
    // result is b0 b1 g0 g1 r0 r1, the interleaved one is the source order. With one channel both
    // orders are the same.
    for (int k = 0; k < (nhwc ? 1 : c); ++k)
        for (int y = 0; y < plane.rows; ++y)
            for (int x = 0; x < plane.cols; ++x)
                for (int j = 0; j < (nhwc ? c : 1); ++j)
                    v.push_back(plane.ptr<uint8_t>(y)[x * c + (nhwc ? j : k)]);
    return v;
}

TEST(GazeTest, PlanarAndInterleavedRuns) {
    const Picture pic(6, 8, 3);
    for (bool bgr : {false, true}) {
        for (bool file : {false, true}) {
            Handle c;
            c.p = gaze(bgr ? "gaze_bgr" : "gaze_gray", file);
            GazeInfo info;
            // A fill that is no expected value, so a field the call does not write fails the
            // checks below.
            std::memset(&info, 0xA5, sizeof info);
            ASSERT_EQ(0, VYN_get_gaze_info(c.p, &info));
            EXPECT_EQ(6, info.input_height);
            EXPECT_EQ(8, info.input_width);
            // The getters report 1 for gray and 2 for BGR, whereas the configuration's own field
            // accepts only 0 and 1, as the "gaze_cs2" row of MakerFailures shows.
            EXPECT_EQ(bgr ? 2 : 1, info.color_spaces);
            int cs = 0;
            ASSERT_EQ(0, VYN_get_color_spaces(c.p, &cs));
            EXPECT_EQ(bgr ? 2 : 1, cs);
            const char* text = nullptr;
            ASSERT_EQ(0, VYN_describe(c.p, &text));
            EXPECT_STREQ(bgr ? "ctx/gaze/bgr" : "ctx/gaze", text);
            // Number of packed pixel values: 6 x 8 x 3 = 144 for BGR, 6 x 8 = 48 for gray. The
            // head pose adds two more to the output row.
            const size_t n = bgr ? 144 : 48;
            for (bool nhwc : {false, true}) {
                const GazeResult* r = nullptr;
                // The two packings run on one context, so hp0 differs between them: a result left
                // over from the planar run could not pass for the interleaved one. Both values are
                // exact in binary, which allows the comparisons for equality.
                const float hp0 = nhwc ? 0.5f : -1.25f, hp1 = 2.75f;
                ASSERT_EQ(0, (nhwc ? VYN_predict_gaze_nhwc : VYN_predict_gaze)(c.p, pic.handle(),
                                                                               hp0, hp1, &r));
                std::vector<float> want = packed(bgr ? pic.bgr : pic.gray, nhwc);
                want.push_back(hp0);
                want.push_back(hp1);
                ASSERT_EQ(n + 2, want.size());
                EXPECT_EQ(want, std::vector<float>(r->values, r->values + n + 2))
                        << bgr << nhwc << file;
                // The gaze is read at output_index and the place after it. These models set the
                // index to n, just behind the pixels, so the picked pair has to be the head pose
                // that was passed in.
                EXPECT_EQ(int64_t(n), r->output_index);
                EXPECT_EQ(hp0, r->gaze[0]);
                EXPECT_EQ(hp1, r->gaze[1]);
            }
        }
    }
}

TEST(GazeTest, ResultsAndWarmUp) {
    const Picture a(6, 8, 1), b(6, 8, 2);
    Handle c;
    c.p = gaze("gaze_gray");
    // Both pointers refer to the record kept by the context. A caller that needs the first result
    // after a second call must copy it before making that call.
    const GazeResult *first = nullptr, *second = nullptr;
    ASSERT_EQ(0, VYN_predict_gaze(c.p, a.handle(), 1.f, 2.f, &first));
    ASSERT_EQ(0, VYN_predict_gaze(c.p, b.handle(), 3.f, 4.f, &second));
    // one record, showing the last call
    EXPECT_EQ(first, second);
    EXPECT_EQ(3.f, first->gaze[0]);
    EXPECT_EQ(float(b.gray.at<uint8_t>(0, 0)), first->values[0]);
    // Warming up must not disturb the last result: the record still shows the second call's head
    // pose. Index 49 is the last of the row's 48 pixels + 2 pose values.
    ASSERT_EQ(0, VYN_gaze_warm_up(c.p));
    EXPECT_EQ(3.f, first->gaze[0]);
    EXPECT_EQ(4.f, first->values[49]);
    // without "headpose" only the interleaved run works
    Handle bare;
    bare.p = gaze("gaze_no_headpose");
    const GazeResult* r = nullptr;
    // This network has no place for the head pose, so 1 and 2 are not seen in the result. The gaze
    // is the first two pixels of the row instead.
    ASSERT_EQ(0, VYN_predict_gaze_nhwc(bare.p, a.handle(), 1.f, 2.f, &r));
    EXPECT_EQ(float(a.gray.at<uint8_t>(0, 0)), r->gaze[0]);
    EXPECT_EQ(float(a.gray.at<uint8_t>(0, 1)), r->gaze[1]);
    const Texts lines = sdk_texts_of([&] {
        // Warming up fails along with the planar run, and each failing call logs one line, hence
        // the two lines expected below.
        EXPECT_EQ(VYN_STATUS_FAILED, VYN_predict_gaze(bare.p, a.handle(), 1.f, 2.f, &r));
        EXPECT_EQ(VYN_STATUS_FAILED, VYN_gaze_warm_up(bare.p));
    });
    EXPECT_EQ(2u, lines.size());
}

TEST(GazeTest, Failures) {
    const Picture pic(6, 8), tall(7, 8);
    Handle c;
    c.p = gaze("gaze_gray");
    // A marker address that is compared but never dereferenced. Every failing call below that
    // takes a result pointer is given &r, or null on purpose, and the last line of the test checks
    // that none of them wrote to it.
    const GazeResult* keep = reinterpret_cast<const GazeResult*>(0x5a5a);
    const GazeResult* r = keep;
    const std::string e = "SDK[ERR] ", n = e + "null pointer: ";
    GazeInfo info{};
    // The texts are listed in the order of the calls. Each call has exactly one null argument, so
    // each message names the argument that was missing and nothing else is logged.
    EXPECT_EQ((Texts{n + "ctx", n + "image", n + "result", n + "ctx", n + "ctx", n + "info"}),
              sdk_texts_of([&] {
                  EXPECT_EQ(3, VYN_predict_gaze(nullptr, pic.handle(), 0, 0, &r));
                  EXPECT_EQ(3, VYN_predict_gaze_nhwc(c.p, nullptr, 0, 0, &r));
                  EXPECT_EQ(3, VYN_predict_gaze(c.p, pic.handle(), 0, 0, nullptr));
                  EXPECT_EQ(3, VYN_gaze_warm_up(nullptr));
                  EXPECT_EQ(3, VYN_get_gaze_info(nullptr, &info));
                  EXPECT_EQ(3, VYN_get_gaze_info(c.p, nullptr));
              }));
    // an image of another size
    Texts lines = sdk_texts_of(
            [&] { EXPECT_EQ(VYN_STATUS_FAILED, VYN_predict_gaze(c.p, tall.handle(), 0, 0, &r)); });
    // ASSERT rather than EXPECT, since lines[0] is read next and must exist.
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("the images are not in the same shape")) << lines[0];
    // a context of another family, an image in the context's place
    void* age = nullptr;
    ASSERT_EQ(0, VYN_make_age_gender_context_from_memory(memory_pack("age_gender").data(), nullptr,
                                                         &age));
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_predict_gaze(age, pic.handle(), 0, 0, &r));
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_gaze_warm_up(age));
    // The image is a live object of the library but no context, so the entry has to tell the two
    // apart by the object it is handed. The const_cast is needed because handle() gives a const
    // pointer.
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_get_gaze_info(const_cast<Image*>(pic.handle()), &info));
    // This context is not held by a Handle, so it is released by hand.
    VYN_release(age);
    // an output index that leaves no two values in the row
    for (const char* pack : {"gaze_index_out", "gaze_index_neg"}) {
        Handle bad;
        // The maker accepts such an index, and the error only appears at the run, where it is
        // measured against the output row. With 50 values the last index that leaves two is 48,
        // the one "gaze_gray" uses.
        bad.p = gaze(pack);
        lines = sdk_texts_of([&] {
            EXPECT_EQ(VYN_STATUS_FAILED, VYN_predict_gaze(bad.p, pic.handle(), 0, 0, &r));
        });
        ASSERT_EQ(1u, lines.size()) << pack;
        EXPECT_NE(std::string::npos, lines[0].find("leaves no two values in an output row of 50"))
                << lines[0];
    }
    EXPECT_EQ(keep, r);
}

TEST(GazeTest, MakerFailures) {
    const std::string e = "SDK[ERR] ";
    // Each row pairs a broken pack with the returned status and the last logged line. Statuses 4
    // and 6 appear in their text as "Error[n]"; the two configuration checks return 1 and log a
    // text without a number.
    const struct {
        const char* pack;
        int status;
        std::string line;
    } rows[] = {
            {"gaze_two", 4, e + "Error[4] EyeGazeContext unexpected number of models: 2"},
            {"gaze_cs2", 1, e + "EyeGazeContext: colour space 2 is neither 0 nor 1"},
            {"gaze_height0", 1, e + "EyeGazeContext: input size 0 is outside 1..2048"},
            {"gaze_short_config", 6, e + "Error[6] Reaches EOF unexpectedly. The file is broken."},
    };
    for (const auto& row : rows)
        for (bool file : {false, true}) {
            // The count is taken before the maker runs and compared after it, so a failed maker
            // that left a half-built context alive would be noticed. The marker in ctx shows that
            // the output is not written on failure.
            const int live = sdk::live_contexts();
            void* ctx = reinterpret_cast<void*>(0x5a5a);
            int status = -1;
            const std::vector<uint8_t> pack = memory_pack(row.pack);
            const Texts lines = sdk_texts_of([&] {
                status = file ? VYN_make_gaze_context_from_file(pack_path(row.pack).c_str(),
                                                                nullptr, &ctx)
                              : VYN_make_gaze_context_from_memory(pack.data(), nullptr, &ctx);
            });
            EXPECT_EQ(row.status, status) << row.pack;
            // Only the last line is compared, so a maker may log others first. The list must not
            // be empty, or back() would be undefined.
            ASSERT_FALSE(lines.empty()) << row.pack;
            EXPECT_EQ(row.line, lines.back()) << row.pack;
            EXPECT_EQ(reinterpret_cast<void*>(0x5a5a), ctx);
            EXPECT_EQ(live, sdk::live_contexts()) << row.pack;
        }
    const std::string n = e + "null pointer: ";
    void* ctx = nullptr;
    EXPECT_EQ((Texts{n + "config_path", n + "ctx", n + "config_data", n + "ctx"}),
              sdk_texts_of([&] {
                  EXPECT_EQ(3, VYN_make_gaze_context_from_file(nullptr, nullptr, &ctx));
                  // "x" is not meant to be opened: the only text expected is the one about ctx, so
                  // the null output must be refused before the file is looked for.
                  EXPECT_EQ(3, VYN_make_gaze_context_from_file("x", nullptr, nullptr));
                  EXPECT_EQ(3, VYN_make_gaze_context_from_memory(nullptr, nullptr, &ctx));
                  // &ctx serves as any non-null address here. It points to no pack, so the null
                  // output has to be refused before the data is read.
                  EXPECT_EQ(3, VYN_make_gaze_context_from_memory(&ctx, nullptr, nullptr));
              }));
}

// OpenCL here has no GPU device (or no library): the engine refuses the comp
// node when the driver's network is loaded, before the OpenCL graph options
// are reached; the maker fails un-numbered with the engine's text.
TEST(GazeTest, OpenClDevice) {
    const DeviceOption cl{VYN_DEVICE_OPENCL, 0, 0, 0, nullptr};
    const int live = sdk::live_contexts();
    void* ctx = nullptr;
    int status = -1;
    const std::vector<uint8_t> pack = memory_pack("gaze_gray");
    (void)sdk_texts_of([&] { status = VYN_make_gaze_context_from_memory(pack.data(), &cl, &ctx); });
    EXPECT_EQ(VYN_STATUS_FAILED, status);
    EXPECT_EQ(nullptr, ctx);
    EXPECT_EQ(live, sdk::live_contexts());
    sdk_test::DriverModel m("gaze_gray");
    // The same refusal one layer lower. Building the driver directly lets failure_of return the
    // status together with the text, which is matched in both forms it can take.
    const auto f = sdk_test::failure_of([&] { sdk::EyeGazeDriver d(*m.stream, *m.context, cl); });
    EXPECT_EQ(VYN_STATUS_FAILED, f.first);
    // no OpenCL library (the cross lane), or one without a GPU device
    EXPECT_TRUE(f.second.find("request opencl device #0 out of valid range [0, 0)") !=
                        std::string::npos ||
                f.second.find("No GPU in current device") != std::string::npos)
            << f.second;
}

}  // namespace
