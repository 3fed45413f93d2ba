// Deflare on the fake plug-in: the raw context's Int16 and Uint8 runs, the
// AIA context's dequantised rows, device words not served, the makers'
// failure lines.
#include <gtest/gtest.h>

#include <cstring>

#include "analysis_c_opr.h"
#include "sdk/enhance/deflare.h"
#include "sdk/family.h"
#include "sdk/model/load_context.h"
#include "sdk/model/stream.h"
#include "support/engine_start.h"
#include "support/enhance_test_util.h"
#include "support/human_test_util.h"
#include "support/sdk_test_support.h"

// Runs the two deflare interfaces against a fake plug-in that is loaded before each test, and
// checks their outputs, their records and what remains of a record after a failed run. The raw
// context hands plug-in bytes or words back with their shape, while the AIA context turns bytes
// into floats reached through row pointers. Records point into storage kept behind the context, so
// a later good run replaces what an earlier one returned. Tests that make the plug-in return
// outputs of no item set that knob just before the failing call and reset it right after, since it
// would affect later runs too.
static_assert(sizeof(DeflareExternCOprResult) == 40 && sizeof(DeflareAIAResult) == 24, "records");

namespace {

using human_test::Ctx;
using namespace enhance_test;

class DeflareTest : public ::testing::Test {
protected:
    // Contexts are made in the test bodies, after this has run, so the plug-in is in place when a
    // model asks for it.
    void SetUp() override { human_test::load_fake_plugin(); }
};

TEST_F(DeflareTest, Int16AndUint8RawOutputs) {
    Ctx c("df_dsp", VYN_make_deflare_extern_c_opr_context_from_memory);
    ASSERT_EQ(0, c.status);
    // This image carries both a word plane of 3 * 5 * 2 = 30 values and a BGR plane of 45 bytes.
    // The checks below show that the word plane is the one sent: two channels and an Int16 input.
    TestImage both(3, 5, 2);
    both.rggbcn = words(30, 1);
    both.bgr = bytes(45, 2);
    ASSERT_EQ(0, both.make());
    DeflareExternCOprResult r{};
    ASSERT_EQ(0, VYN_deflare_snpe_predict(c.ctx, both.image, &r));
    EXPECT_EQ((std::vector<uint64_t>{0, 3, 5, 2}), (std::vector<uint64_t>{r.reserved, r.height, r.width, r.channels}));
    auto w = static_cast<const uint16_t*>(r.data);
    EXPECT_EQ(both.rggbcn, std::vector<uint16_t>(w, w + 30));
    // The report describes a plug-in run, so it is read after the predict call and fetched again
    // after the next one.
    AnalysisCOprReport rep = human_test::plugin_report();
    EXPECT_EQ(4, rep.input_dtype[0]);  // Int16
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 5, 2}), human_test::input_shape(rep));

    // Without the word plane the same context falls back to BGR bytes, and the record changes to
    // three channels. One context serves both element types, so the caller has to cast data to
    // match the image it sent.
    TestImage bgr(3, 5);
    bgr.bgr = bytes(45, 3);
    ASSERT_EQ(0, bgr.make());
    ASSERT_EQ(0, VYN_deflare_snpe_predict(c.ctx, bgr.image, &r));
    EXPECT_EQ((std::vector<uint64_t>{3, 5, 3}), (std::vector<uint64_t>{r.height, r.width, r.channels}));
    auto b = static_cast<const uint8_t*>(r.data);
    EXPECT_EQ(bgr.bgr, std::vector<uint8_t>(b, b + 45));
    EXPECT_EQ(2, human_test::plugin_report().input_dtype[0]);

    // a gray plane only: the line, status 1, the last record again
    TestImage gray(3, 5);
    gray.gray = bytes(15, 4);
    ASSERT_EQ(0, gray.make());
    DeflareExternCOprResult again{};
    std::vector<std::string> lines = sdk_test::sdk_texts_of(
            [&] { EXPECT_EQ(1, VYN_deflare_snpe_predict(c.ctx, gray.image, &again)); });
    EXPECT_EQ(std::vector<std::string>{
                      "SDK[ERR] DeflareExternCOprImpl predict failed, invalid data type."},
              lines);
    // The comparison covers the data pointer as well, so the failed call hands out the same
    // storage as the last good run and not a copy. A filled record is therefore no sign of
    // success; the status is.
    EXPECT_EQ(0, std::memcmp(&r, &again, sizeof(r)));
    EXPECT_EQ(3, VYN_deflare_snpe_predict(c.ctx, nullptr, &r));
    EXPECT_EQ(3, VYN_deflare_snpe_predict(c.ctx, bgr.image, nullptr));
}

// A run whose output is refused after a good one: the context's record, which
// later runs without output hand out again, still points at live bytes.
TEST_F(DeflareTest, RefusedOutputKeepsTheLastRecordValid) {
    Ctx c("df_dsp", VYN_make_deflare_extern_c_opr_context_from_memory);
    ASSERT_EQ(0, c.status);
    TestImage bgr(3, 5);
    bgr.bgr = bytes(45, 3);
    ASSERT_EQ(0, bgr.make());
    DeflareExternCOprResult r{};
    ASSERT_EQ(0, VYN_deflare_snpe_predict(c.ctx, bgr.image, &r));

    // From here the plug-in's outputs hold no item. The -1 below restores normal output, which the
    // last run of this test needs.
    human_test::plugin_set_items(0);
    DeflareExternCOprResult refused{};
    std::vector<std::string> lines = sdk_test::sdk_texts_of(
            [&] { EXPECT_EQ(1, VYN_deflare_snpe_predict(c.ctx, bgr.image, &refused)); });
    human_test::plugin_set_items(-1);
    // back() on an empty vector is undefined, so the test stops here if nothing was logged.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::string::npos, lines.back().find("an output of no item")) << lines.back();

    // A gray image fails before it has an output of its own, which makes the context hand out its
    // stored record. That is how the test sees whether the refused run damaged it.
    TestImage gray(3, 5);
    gray.gray = bytes(15, 4);
    ASSERT_EQ(0, gray.make());
    DeflareExternCOprResult again{};
    EXPECT_EQ(1, VYN_deflare_snpe_predict(c.ctx, gray.image, &again));
    EXPECT_EQ(0, std::memcmp(&r, &again, sizeof(r)));
    auto b = static_cast<const uint8_t*>(again.data);
    // Comparing the 45 bytes goes further than the memcmp: an equal pointer would not show that
    // the bytes behind it are still those of the good run.
    EXPECT_EQ(bgr.bgr, std::vector<uint8_t>(b, b + 45));

    // A good run of another size shows that the context recovered: 2 * 2 * 3 = 12 bytes replace
    // the earlier 45.
    TestImage next(2, 2);
    next.bgr = bytes(12, 5);
    ASSERT_EQ(0, next.make());
    ASSERT_EQ(0, VYN_deflare_snpe_predict(c.ctx, next.image, &r));
    EXPECT_EQ((std::vector<uint64_t>{2, 2, 3}), (std::vector<uint64_t>{r.height, r.width, r.channels}));
    b = static_cast<const uint8_t*>(r.data);
    EXPECT_EQ(next.bgr, std::vector<uint8_t>(b, b + 12));
}

// The two interfaces differ when the device word is not served. The raw one fails with status 1
// and, having no earlier good run to repeat, gives null data. The AIA one returns 0 with a record
// of zero height and width, so its callers must look at the size before they touch rows.
TEST_F(DeflareTest, WordsNotServed) {
    Ctx c("df_snpe", VYN_make_deflare_extern_c_opr_context_from_memory);
    ASSERT_EQ(0, c.status);
    TestImage bgr(2, 2);
    bgr.bgr = bytes(12, 1);
    ASSERT_EQ(0, bgr.make());
    DeflareExternCOprResult r{};
    EXPECT_EQ(1, VYN_deflare_snpe_predict(c.ctx, bgr.image, &r));
    EXPECT_EQ(nullptr, r.data);

    Ctx aia("dfa_tqr", VYN_DeflareAIA_make_extern_c_opr_context_from_memory);
    ASSERT_EQ(0, aia.status);
    const int mode = 0;
    const DeflareAIAResult* out = nullptr;
    ASSERT_EQ(0, VYN_deflare_aia_extern_c_opr(aia.ctx, bgr.image, &mode, &out));
    EXPECT_EQ(0u, out->height);
    EXPECT_EQ(0u, out->width);
}

TEST_F(DeflareTest, AiaRowsDequantised) {
    Ctx c("dfa_echo", VYN_DeflareAIA_make_extern_c_opr_context_from_memory);
    ASSERT_EQ(0, c.status);
    TestImage rgba(2, 3);
    rgba.rgba = bytes(24, 1);
    // The first three bytes are fixed so the results can be worked by hand with scale 0.5 and zero
    // point 128: 128 gives 0, 255 gives 63.5 and 0 gives -64.
    rgba.rgba[0] = 128;
    rgba.rgba[1] = 255;
    rgba.rgba[2] = 0;
    ASSERT_EQ(0, rgba.make());
    const DeflareAIAResult* out = nullptr;
    int mode = 0;
    ASSERT_EQ(0, VYN_deflare_aia_extern_c_opr(c.ctx, rgba.image, &mode, &out));
    ASSERT_EQ(2u, out->height);
    EXPECT_EQ(3u, out->width);
    EXPECT_EQ(0.f, out->rows[0][0]);
    EXPECT_EQ(63.5f, out->rows[0][1]);
    EXPECT_EQ(-64.f, out->rows[0][2]);
    // Row pointers step by the width of 3 floats, not by width times four channels, so rows[1][0]
    // is rows[0][3]. The 24 values lie in one block that can be read from rows[0], as the loop
    // below does.
    EXPECT_EQ(out->rows[0] + 3, out->rows[1]);
    // The product is computed in double and then narrowed to float, which makes exact equality a
    // fair test.
    for (size_t k = 0; k < 24; ++k)
        EXPECT_EQ(float(0.5 * (double(rgba.rgba[k]) - 128)), out->rows[0][k]) << k;
    // another mode: a zero input
    mode = 3;
    ASSERT_EQ(0, VYN_deflare_aia_extern_c_opr(c.ctx, rgba.image, &mode, &out));
    // With an input of zeros each value becomes 0.5 * (0 - 128) = -64, whatever the image holds.
    for (size_t k = 0; k < 24; ++k) EXPECT_EQ(-64.f, out->rows[0][k]) << k;
    std::vector<std::string> lines = sdk_test::sdk_texts_of(
            [&] { EXPECT_EQ(3, VYN_deflare_aia_extern_c_opr(c.ctx, rgba.image, nullptr, &out)); });
    EXPECT_EQ(std::vector<std::string>{"SDK[ERR] null pointer: mode"}, lines);
}

// A run refused after a good one (the knob: outputs of no item): the entry
// fails, and the record the last good run handed out still reads that run's
// rows, inside the values the driver keeps; the next good run replaces them.
TEST_F(DeflareTest, AiaRecordAfterARefusedRunReadsTheLastRows) {
    Ctx c("dfa_echo", VYN_DeflareAIA_make_extern_c_opr_context_from_memory);
    ASSERT_EQ(0, c.status);
    // The reference belongs to the context and is valid only while c lives. It gives the test a
    // view of the buffer that the rows point into.
    const sdk::DeflareDriver& driver =
            sdk::context_as<sdk::DeflareAIAExternCOprContext>(c.ctx)->driver();
    TestImage rgba(2, 3);
    rgba.rgba = bytes(24, 1);
    ASSERT_EQ(0, rgba.make());
    const int mode = 0;
    const DeflareAIAResult* out = nullptr;
    ASSERT_EQ(0, VYN_deflare_aia_extern_c_opr(c.ctx, rgba.image, &mode, &out));
    // The expected rows are computed apart from the driver's buffer; comparing the record with
    // that buffer alone would miss a change made to both.
    std::vector<float> want;
    for (uint8_t q : rgba.rgba) want.push_back(float(0.5 * (double(q) - 128)));

    human_test::plugin_set_items(0);
    const DeflareAIAResult* refused = nullptr;
    std::vector<std::string> lines = sdk_test::sdk_texts_of(
            [&] { EXPECT_NE(0, VYN_deflare_aia_extern_c_opr(c.ctx, rgba.image, &mode, &refused)); });
    human_test::plugin_set_items(-1);
    // Unlike the raw interface, a refused run here leaves the caller's out pointer as it was, so
    // the null from its initialisation remains.
    EXPECT_EQ(nullptr, refused);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::string::npos, lines.back().find("an output of no item")) << lines.back();
    ASSERT_EQ(2u, out->height);
    ASSERT_EQ(3u, out->width);
    ASSERT_EQ(want.size(), driver.values().size());
    // The record borrows the driver's values. If a refused run resized or freed them, the rows
    // held through out would dangle.
    EXPECT_EQ(driver.values().data(), out->rows[0]);
    for (uint64_t r = 0; r < out->height; ++r)
        for (uint64_t k = 0; k < out->width * 4; ++k)
            ASSERT_EQ(want[r * 3 + k], out->rows[r][k]) << r << "," << k;

    TestImage next(1, 2);
    next.rgba = bytes(8, 9);
    ASSERT_EQ(0, next.make());
    ASSERT_EQ(0, VYN_deflare_aia_extern_c_opr(c.ctx, next.image, &mode, &out));
    ASSERT_EQ(1u, out->height);
    EXPECT_EQ(2u, out->width);
    for (size_t k = 0; k < 8; ++k)
        EXPECT_EQ(float(0.5 * (double(next.rgba[k]) - 128)), out->rows[0][k]) << k;
}

// Each case makes a context that must fail, with the status and the last logged line it should
// give. A null line means that the text is not compared, though something must still be logged.
TEST_F(DeflareTest, MakersFailures) {
    const struct {
        std::function<int(void**)> make;
        int status;
        const char* line;
    } cases[] = {
            {[](void** ctx) {
                 // The temporary path string lives until the end of the full call, so c_str()
                 // stays valid while the maker reads it.
                 return VYN_make_deflare_extern_c_opr_context_from_file(
                         human_test::file_pack("df_aip_nodesc").c_str(), nullptr, ctx);
             },
             1, "SDK[ERR] DeflareExternCOprContext create failed"},
            {[](void** ctx) {
                 // The same pack fails from memory with a different last line than from a file, so
                 // the two makers need a case each.
                 auto blob = human_test::memory_pack("df_aip_nodesc");
                 return VYN_make_deflare_extern_c_opr_context_from_memory(blob.data(), nullptr, ctx);
             },
             1, "SDK[ERR] DeflareExternCOprDriver create failed"},
            {[](void** ctx) {
                 auto blob = human_test::memory_pack("dfa_nodesc");
                 return VYN_DeflareAIA_make_extern_c_opr_context_from_memory(blob.data(), nullptr, ctx);
             },
             1, "SDK[ERR] DeflareAIAExternCOprContext create failed"},
            {[](void** ctx) {
                 auto blob = human_test::memory_pack("dfa_kind");
                 return VYN_DeflareAIA_make_extern_c_opr_context_from_memory(blob.data(), nullptr, ctx);
             },
             5, "SDK[ERR] Error[5] DeflareDriver meets a model that requires deflare/other"},
            {[](void** ctx) {
                 auto blob = human_test::memory_pack("df_dsp_two");
                 return VYN_make_deflare_extern_c_opr_context_from_memory(blob.data(), nullptr, ctx);
             },
             4, "SDK[ERR] Error[4] DeflareExternCOprContext unexpected number of models: 2"},
            {[](void** ctx) {
                 auto blob = human_test::memory_pack("dfa_echo_two");
                 return VYN_DeflareAIA_make_extern_c_opr_context_from_memory(blob.data(), nullptr, ctx);
             },
             4, "SDK[ERR] Error[4] HumanSegContext unexpected number of models: 2"},
            {[](void** ctx) {
                 auto blob = human_test::memory_pack("dfa_bad_scale");
                 return VYN_DeflareAIA_make_extern_c_opr_context_from_memory(blob.data(), nullptr, ctx);
             },
             1, nullptr},
    };
    for (const auto& k : cases) {
        void* ctx = nullptr;
        std::vector<std::string> lines =
                sdk_test::sdk_texts_of([&] { EXPECT_EQ(k.status, k.make(&ctx)); });
        EXPECT_EQ(nullptr, ctx);
        ASSERT_FALSE(lines.empty());
        // Only the last line is compared, so a maker may log details of the cause before it.
        if (k.line) {
            EXPECT_EQ(k.line, lines.back());
        }
    }
    // A maker that fails after it has begun to build a context must release it; leaving ctx null
    // is not enough.
    EXPECT_EQ(0, sdk::live_contexts());
}

// A model stream of texts, then the plug-in's parameter blob.
std::string plugin_stream(std::initializer_list<const char*> texts, const AnalysisCOprParam& p) {
    std::string s;
    for (const char* t : texts) s += std::string(1, char(std::strlen(t))) + t;
    const int32_t n = sizeof(p);
    s.append(reinterpret_cast<const char*>(&n), sizeof(n));
    s.append(reinterpret_cast<const char*>(&p), sizeof(p));
    return s;
}

// A plug-in output of no item: the records would point at nothing.
TEST_F(DeflareTest, OutputOfNoItemRefused) {
    AnalysisCOprParam p{};
    p.mode = ANALYSIS_C_OPR_UINT8;
    p.ndim = 4;
    // The leading zero makes the item count 0 * 3 * 2 * 4 = 0 although the other dims look normal.
    const uint32_t shape[4] = {0, 3, 2, 4};
    std::memcpy(p.shape, shape, sizeof(shape));
    // The AIA driver takes the RGBA plane and the raw one the BGR plane, so one image serves both
    // halves of the test.
    TestImage image(3, 2);
    image.rgba = bytes(24, 1);
    image.bgr = bytes(18, 2);
    ASSERT_EQ(0, image.make());
    const sdk::Image& i = *sdk::image_as(image.image);
    sdk::LoadContext load;
    const DeviceOption cpu{};
    uint64_t w = 0, h = 0, ch = 0;

    // The AIA stream has five texts, with scale and zero point last; the raw stream further down
    // has only two. The strings stay in scope while the streams read from them.
    std::string aia = plugin_stream({"deflare/scene", "n", "neuron-aia", "0.5", "128"}, p);
    sdk::MemoryInputStream aia_stream(aia.data(), aia.size());
    sdk::DeflareDriver rows(aia_stream, load, cpu);
    // Checked first so that the exception below comes from the run itself and not from a stream
    // that failed to load.
    ASSERT_TRUE(rows.initialized());
    // At this level the refusal is an exception; the C entry points used in the tests above report
    // it as a status.
    EXPECT_THROW(rows.run(i, 0, w, h), std::exception);

    std::string raw = plugin_stream({"n", "snpe-dsp"}, p);
    sdk::MemoryInputStream raw_stream(raw.data(), raw.size());
    sdk::DeflareExternCOprImpl bytes_out(raw_stream, load, cpu);
    ASSERT_TRUE(bytes_out.initialized());
    EXPECT_THROW(bytes_out.run(i, w, h, ch), std::exception);
}

}  // namespace
