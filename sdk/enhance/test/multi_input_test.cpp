// Full-NR, YUV denoise and the adapter: the input layouts and what each
// input is fed, the output records, refused batches, and the adapter's
// sample conversions against a numpy table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "analysis_c_opr.h"
#include "copy_table.h"
#include "sdk/enhance/multi_input.h"
#include "sdk/family.h"
#include "sdk/model/load_context.h"
#include "sdk/log.h"
#include "sdk/model/stream.h"
#include "support/analysis_kit.h"
#include "support/engine_start.h"
#include "support/enhance_test_util.h"
#include "support/human_test_util.h"
#include "support/sdk_test_support.h"

static_assert(sizeof(FullNRDenoiseResult) == 40, "FullNRDenoiseResult");
static_assert(sizeof(AdapterDeviceOption) == 32 && offsetof(AdapterDeviceOption, has_device_text) == 26,
              "AdapterDeviceOption");
static_assert(sizeof(AdapterInput) == 40 && offsetof(AdapterInput, input_names) == 32, "AdapterInput");
static_assert(sizeof(AdapterOutput) == 112 && offsetof(AdapterOutput, name) == 48, "AdapterOutput");

namespace {

using human_test::Ctx;
using human_test::dims;
using human_test::values;
using namespace enhance_test;

TestImagePtr image_with(uint64_t rows, uint64_t cols, const std::function<void(TestImage&)>& fill,
                        uint64_t channels = 0) {
    auto t = std::make_unique<TestImage>(rows, cols, channels);
    fill(*t);
    EXPECT_EQ(0, t->make());
    return t;
}

template <typename T>
std::vector<float> as_floats(const std::vector<T>& v) {
    return std::vector<float>(v.begin(), v.end());
}

// (H, W, C) interleaved to (C, H, W).
template <typename T>
std::vector<float> planar(const std::vector<T>& v, size_t h, size_t w, size_t c) {
    std::vector<float> out(v.size());
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            for (size_t k = 0; k < c; ++k) out[(k * h + y) * w + x] = float(v[(y * w + x) * c + k]);
    return out;
}

template <typename T>
std::vector<T> concat(const std::vector<T>& a, const std::vector<T>& b) {
    std::vector<T> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST(FullNRTest, PlanesOfTheModelsChannels) {
    for (int channels : {4, 3}) {
        SCOPED_TRACE(channels);
        Ctx c(channels == 4 ? "fnr_c4" : "fnr_c3", VYN_make_fullnr_denoise_context_from_memory);
        ASSERT_EQ(0, c.status);
        std::vector<TestImagePtr> images;
        for (uint32_t i = 0; i < 2; ++i)
            images.push_back(image_with(4, 6, [&](TestImage& t) {
                (channels == 4 ? t.f32c4 : t.f32c3) = reals(24 * size_t(channels), i);
                (channels == 4 ? t.f32c3 : t.f32c4) = reals(24 * size_t(7 - channels), 9);
            }));
        std::vector<Image*> h = handles(images);
        FullNRDenoiseResult r{};
        ASSERT_EQ(0, VYN_fullnr_predict_denoise(c.ctx, h.data(), 2, &r));
        EXPECT_EQ((std::vector<uint64_t>{2, 4, 6, uint64_t(channels)}),
                  (std::vector<uint64_t>{r.count, r.height, r.width, r.channels}));
        for (size_t i = 0; i < 2; ++i) {
            const std::vector<float>& want = channels == 4 ? images[i]->f32c4 : images[i]->f32c3;
            EXPECT_EQ(want, floats(r.planes[i], want.size()));
        }
    }
}

TEST(FullNRTest, RefusedBatchesAndWarmUp) {
    Ctx c("fnr_c4", VYN_make_fullnr_denoise_context_from_memory);
    ASSERT_EQ(0, c.status);
    sdk_test::InputTap tap;
    TestImagePtr good = image_with(4, 6, [](TestImage& t) { t.f32c4 = reals(96, 1); });
    TestImagePtr small = image_with(3, 6, [](TestImage& t) { t.f32c4 = reals(72, 1); });
    TestImagePtr three = image_with(4, 6, [](TestImage& t) { t.f32c3 = reals(72, 1); });
    FullNRDenoiseResult r{};
    for (auto batch : {std::vector<Image*>{good->image, small->image},
                       std::vector<Image*>{good->image, three->image}}) {
        EXPECT_EQ(10, VYN_fullnr_predict_denoise(c.ctx, batch.data(), 2, &r));
    }
    Image* one[1] = {good->image};
    EXPECT_EQ(10, VYN_fullnr_predict_denoise(c.ctx, one, 0, &r));
    EXPECT_EQ(3, VYN_fullnr_predict_denoise(c.ctx, nullptr, 1, &r));
    EXPECT_EQ(3, VYN_fullnr_predict_denoise(c.ctx, one, 1, nullptr));
    EXPECT_EQ(0u, tap.runs());
    EXPECT_EQ(10, VYN_fullnr_denoise_model_warmup(c.ctx, 0, 4, 6));
    EXPECT_EQ(10, VYN_fullnr_denoise_model_warmup(c.ctx, 1, 0, 6));
    EXPECT_EQ(10, VYN_fullnr_denoise_model_warmup(c.ctx, 1, -4, 6));
    ASSERT_EQ(0, VYN_fullnr_denoise_model_warmup(c.ctx, 2, 5, 7));
    ASSERT_EQ(1u, tap.runs());
    EXPECT_EQ((std::vector<size_t>{2, 5, 7, 4}), dims(*tap.run(0).input("data")));
    // outside ContextBase, counted live
    const char* text = nullptr;
    EXPECT_EQ(2, VYN_describe(c.ctx, &text));
    EXPECT_EQ(1, sdk::live_contexts());
    // five channels: an f32c4 plane never fills an item
    Ctx five("fnr_c5", VYN_make_fullnr_denoise_context_from_memory);
    ASSERT_EQ(0, five.status);
    EXPECT_EQ(10, VYN_fullnr_predict_denoise(five.ctx, one, 1, &r));
    Ctx none("fnr_c0", VYN_make_fullnr_denoise_context_from_memory);
    EXPECT_EQ(1, none.status);
    std::vector<std::string> lines = sdk_test::sdk_texts_of([] {
        Ctx two("fnr_c4_two", VYN_make_fullnr_denoise_context_from_memory);
        EXPECT_EQ(4, two.status);
    });
    EXPECT_EQ(std::vector<std::string>{
                      "SDK[ERR] Error[4] FullNRDenoiseContext unexpected number of models: 2"},
              lines);
}

// Inputs in name order: img (1, 1, 64, 64) first, mean (1, 64, 64, 3)
// last, tie (1, 3, 64, 3) first.
TEST(YUVDenoiseTest, DeclaredLayoutsAndCodes) {
    Ctx c("yuv_three", VYN_make_yuv_denoise_context_from_memory);
    ASSERT_EQ(0, c.status);
    int spaces = 0;
    ASSERT_EQ(0, VYN_get_color_spaces(c.ctx, &spaces));
    EXPECT_EQ(1, spaces);
    std::vector<TestImagePtr> images;
    for (uint32_t i = 0; i < 6; ++i)
        images.push_back(image_with(4, 6, [&](TestImage& t) {
            t.bgr = bytes(72, i);
            t.gray = bytes(24, i + 10);
        }));
    std::vector<Image*> h = handles(images);
    const int codes[] = {1, 0, 2};
    sdk_test::InputTap tap;
    for (int run = 0; run < 2; ++run) {  // the second run keeps the declared layouts
        const void* const* out = nullptr;
        ASSERT_EQ(0, VYN_predict_yuv_denoise(c.ctx, h.data(), 2, codes, &out));
        const sdk_test::InputTap::Run r = tap.run(size_t(run));
        EXPECT_EQ((std::vector<size_t>{2, 1, 4, 6}), dims(*r.input("img")));
        EXPECT_EQ((std::vector<size_t>{2, 4, 6, 3}), dims(*r.input("mean")));
        EXPECT_EQ((std::vector<size_t>{2, 3, 4, 6}), dims(*r.input("tie")));
        EXPECT_EQ(as_floats(concat(images[0]->gray, images[1]->gray)), values<float>(*r.input("img")));
        EXPECT_EQ(as_floats(concat(images[2]->bgr, images[3]->bgr)), values<float>(*r.input("mean")));
        EXPECT_EQ(std::vector<float>(144, 0.f), values<float>(*r.input("tie")));
        // "pred" follows tie: 3 x 4 x 6 floats an item
        EXPECT_EQ(static_cast<const float*>(out[0]) + 72, static_cast<const float*>(out[1]));
    }
    // planar from a float plane: code 6 on the tie
    std::vector<TestImagePtr> more;
    for (uint32_t i = 0; i < 3; ++i)
        more.push_back(image_with(2, 3, [&](TestImage& t) {
            t.f32c1 = reals(6, i);
            t.bgr = bytes(18, i);
            t.f32c4 = reals(24, i);
        }));
    h = handles(more);
    const int codes2[] = {4, 5, 0};
    const void* const* out = nullptr;
    tap.clear();
    ASSERT_EQ(0, VYN_predict_yuv_denoise(c.ctx, h.data(), 1, codes2, &out));
    const sdk_test::InputTap::Run r = tap.run(0);
    EXPECT_EQ(more[0]->f32c1, values<float>(*r.input("img")));
    EXPECT_EQ(std::vector<float>(18, 0.f), values<float>(*r.input("mean")));
    EXPECT_EQ(planar(more[2]->bgr, 2, 3, 3), values<float>(*r.input("tie")));
}

TEST(YUVDenoiseTest, Uint8PredAndRefusals) {
    Ctx c("yuv_u8", VYN_make_yuv_denoise_context_from_memory);
    ASSERT_EQ(0, c.status);
    std::vector<TestImagePtr> images;
    for (uint32_t i = 0; i < 4; ++i)
        images.push_back(image_with(3, 5, [&](TestImage& t) { t.gray = bytes(15, i); }));
    std::vector<Image*> h = handles(images);
    const int codes[] = {1, 1};
    const void* const* out = nullptr;
    ASSERT_EQ(0, VYN_predict_yuv_denoise(c.ctx, h.data(), 2, codes, &out));
    auto p0 = static_cast<const uint8_t*>(out[0]), p1 = static_cast<const uint8_t*>(out[1]);
    EXPECT_EQ(p0 + 15, p1);
    EXPECT_EQ(images[1]->gray, std::vector<uint8_t>(p1, p1 + 15));
    sdk_test::InputTap tap;
    const int bgr_codes[] = {0, 1};  // three channels into a one-channel input
    EXPECT_EQ(10, VYN_predict_yuv_denoise(c.ctx, h.data(), 2, bgr_codes, &out));
    EXPECT_EQ(3, VYN_predict_yuv_denoise(c.ctx, h.data(), 2, nullptr, &out));
    EXPECT_EQ(10, VYN_predict_yuv_denoise(c.ctx, h.data(), 0, codes, &out));
    TestImagePtr other = image_with(4, 5, [](TestImage& t) { t.gray = bytes(20, 1); });
    h[3] = other->image;
    EXPECT_EQ(10, VYN_predict_yuv_denoise(c.ctx, h.data(), 2, codes, &out));
    h[3] = nullptr;
    EXPECT_EQ(3, VYN_predict_yuv_denoise(c.ctx, h.data(), 2, codes, &out));
    EXPECT_EQ(0u, tap.runs());
    ASSERT_EQ(0, VYN_yuv_denoise_model_warmup(c.ctx, 2, 3, 5));
    EXPECT_EQ((std::vector<size_t>{2, 1, 3, 5}), dims(*tap.run(0).input("mean")));
    EXPECT_EQ(10, VYN_yuv_denoise_model_warmup(c.ctx, 0, 3, 5));
    std::vector<std::string> lines = sdk_test::sdk_texts_of([] {
        Ctx kind("yuv_kind", VYN_make_yuv_denoise_context_from_memory);
        EXPECT_EQ(5, kind.status);
    });
    EXPECT_EQ(std::vector<std::string>{
                      "SDK[ERR] Error[5] YUVDenoiseDriver meets a model that requires denoise/rgb"},
              lines);
}

struct AdapterCtx {
    std::vector<uint8_t> blob;
    void* ctx = nullptr;
    int status = -1;
    AdapterCtx(const char* pack, const AdapterDeviceOption* option)
            : blob(human_test::memory_pack(pack)) {
        status = VYN_make_adapter_context_from_memory(blob.data(), option, &ctx);
    }
    ~AdapterCtx() { VYN_release(ctx); }
};

constexpr AdapterDeviceOption kAllTexts{{0, 0, 0, 0, nullptr}, true, true, true};

TEST(AdapterTest, GraphInputsAndRecords) {
    AdapterCtx c("ad_null", nullptr);
    ASSERT_EQ(0, c.status);
    const char* text = nullptr;
    ASSERT_EQ(0, VYN_describe(c.ctx, &text));
    EXPECT_STREQ("NULL", text);
    std::vector<TestImagePtr> images;
    for (uint32_t i = 0; i < 4; ++i)
        images.push_back(image_with(i < 2 ? 5 : 3, 7, [&](TestImage& t) {
            t.bgr = bytes((i < 2 ? 35 : 21) * 3, i);
        }));
    std::vector<Image*> h = handles(images);
    const int32_t spaces[] = {0, 0};
    AdapterInput in{h.data(), 2, spaces, 0, nullptr};
    sdk_test::InputTap tap;
    ResultList r{};
    ASSERT_EQ(0, VYN_run_adapter_worker(c.ctx, &in, &r));
    // "a" takes images 0 and 1 planar, "b" images 2 and 3 (three rows) interleaved
    const sdk_test::InputTap::Run run = tap.run(0);
    EXPECT_EQ((std::vector<size_t>{2, 3, 5, 7}), dims(*run.input("a")));
    EXPECT_EQ(concat(planar(images[0]->bgr, 5, 7, 3), planar(images[1]->bgr, 5, 7, 3)),
              values<float>(*run.input("a")));
    EXPECT_EQ((std::vector<size_t>{2, 3, 7, 3}), dims(*run.input("b")));
    EXPECT_EQ(concat(images[2]->bgr, images[3]->bgr), values<uint8_t>(*run.input("b")));
    ASSERT_EQ(4u, r.count);
    auto records = static_cast<const AdapterOutput*>(r.items);
    const struct {
        const char* name;
        uint64_t height, width, channels;
        int32_t layout;
    } want[] = {{"chw", 5, 7, 1, 1},
                // (2, 3, 7, 3): m is both d3 and d1, d1 wins
                {"hwc", 7, 3, 3, 1},
                {"cube", 4, 4, 4, 1},
                {"", 0, 0, 0, 0}};
    const std::string long_name(63, 'n');
    for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const AdapterOutput& o = records[k];
        EXPECT_STREQ(k == 3 ? long_name.c_str() : want[k].name, o.name);
        EXPECT_EQ((std::vector<uint64_t>{want[k].height, want[k].width, want[k].channels}),
                  (std::vector<uint64_t>{o.height, o.width, o.channels}));
        EXPECT_EQ(want[k].layout, o.layout);
        EXPECT_EQ(0, o.data_type);
        EXPECT_EQ(2u, o.batch);
        EXPECT_NE(nullptr, o.data);
    }
    EXPECT_EQ(63.f, static_cast<const float*>(records[2].data)[63]);
    // the names given, in their order
    std::vector<Image*> swapped = {h[2], h[3], h[0], h[1]};
    const char* names[] = {"b", "a"};
    AdapterInput indicated{swapped.data(), 2, spaces, 2, names};
    tap.clear();
    ASSERT_EQ(0, VYN_run_adapter_worker_indicate_input(c.ctx, &indicated, &r));
    EXPECT_EQ(concat(images[2]->bgr, images[3]->bgr), values<uint8_t>(*tap.run(0).input("b")));
    // an unread colour space leaves its input zero
    const int32_t none[] = {2, 0};
    in.color_spaces = none;
    tap.clear();
    ASSERT_EQ(0, VYN_run_adapter_worker(c.ctx, &in, &r));
    EXPECT_EQ(std::vector<float>(210, 0.f), values<float>(*tap.run(0).input("a")));
}

TEST(AdapterTest, RefusedInputs) {
    AdapterCtx c("ad_texts", &kAllTexts);
    ASSERT_EQ(0, c.status);
    const char* text = nullptr;
    ASSERT_EQ(0, VYN_describe(c.ctx, &text));
    EXPECT_STREQ("adapter net", text);
    TestImagePtr a = image_with(5, 7, [](TestImage& t) { t.bgr = bytes(105, 1); });
    TestImagePtr b = image_with(4, 7, [](TestImage& t) { t.bgr = bytes(84, 2); });
    std::vector<Image*> h = {a->image, b->image, a->image, a->image};
    const int32_t spaces[] = {0, 0}, gray[] = {1, 0};
    const char* names[] = {"a", nullptr};
    const char* unknown[] = {"a", "zz"};
    sdk_test::InputTap tap;
    ResultList r{};
    const struct {
        AdapterInput input;
        bool indicated;
        int status;
    } cases[] = {
            {{h.data(), 2, spaces, 0, nullptr}, false, 10},   // b's size differs in group a
            {{h.data() + 2, 1, gray, 0, nullptr}, false, 10},  // one gray channel for a's three
            {{h.data(), 0, spaces, 0, nullptr}, false, 10},
            {{h.data(), VYN_MAX_CLIENT_COUNT + 1, spaces, 0, nullptr}, false, 10},
            {{nullptr, 1, spaces, 0, nullptr}, false, 3},
            {{h.data(), 1, nullptr, 0, nullptr}, false, 3},
            {{h.data(), 1, spaces, 0, names}, true, 10},
            {{h.data(), 1, spaces, 65, names}, true, 10},
            {{h.data(), 1, spaces, 2, nullptr}, true, 3},
            {{h.data(), 1, spaces, 2, names}, true, 3},
            {{h.data() + 2, 1, spaces, 2, unknown}, true, 1},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(k);
        auto run = cases[k].indicated ? VYN_run_adapter_worker_indicate_input : VYN_run_adapter_worker;
        EXPECT_EQ(cases[k].status, run(c.ctx, &cases[k].input, &r));
    }
    EXPECT_EQ(0u, tap.runs());
    AdapterInput ok{h.data() + 2, 1, spaces, 0, nullptr};
    EXPECT_EQ(3, VYN_run_adapter_worker(c.ctx, nullptr, &r));
    EXPECT_EQ(3, VYN_run_adapter_worker(c.ctx, &ok, nullptr));
    EXPECT_EQ(0, VYN_run_adapter_worker(c.ctx, &ok, &r));
}

// The option's flags are the client's bytes: any non-zero byte is set.
TEST(AdapterTest, OptionBytesNotZeroOrOne) {
    AdapterDeviceOption option = kAllTexts;
    const uint8_t set[3] = {2, 0x80, 0xFF};
    std::memcpy(&option.has_kind_text, set, 3);
    AdapterCtx c("ad_texts", &option);
    ASSERT_EQ(0, c.status);
    const char* text = nullptr;
    ASSERT_EQ(0, VYN_describe(c.ctx, &text));
    EXPECT_STREQ("adapter net", text);
}

// A blob length beyond the model stream is refused before it is allocated.
TEST(AdapterTest, BlobLongerThanItsStream) {
    std::string s = std::string(1, char(4)) + "snpe";
    const int32_t n = 1 << 20;
    s.append(reinterpret_cast<const char*>(&n), sizeof(n));
    s.append(64, '\0');
    sdk::MemoryInputStream stream(s.data(), s.size());
    sdk::LoadContext load;
    const DeviceOption cpu{};
    try {
        sdk::AdapterDriver driver(stream, load, cpu, {false, false, true});
        ADD_FAILURE() << "made a driver";
    } catch (const sdk::SdkError& e) {
        EXPECT_EQ(6, e.number());
        EXPECT_STREQ("AdapterDriver: a blob of 1048576 bytes with 64 left in the model", e.what());
    }
}

// A plug-in output of no item: the record would point at nothing.
TEST(AdapterTest, PluginOutputOfNoItemRefused) {
    human_test::load_fake_plugin();
    AnalysisCOprParam p{};
    p.mode = ANALYSIS_C_OPR_UINT8;
    p.ndim = 4;
    const uint32_t shape[4] = {0, 3, 2, 1};
    std::memcpy(p.shape, shape, sizeof(shape));
    std::string s = std::string(1, char(4)) + "snpe";
    const int32_t n = sizeof(p);
    s.append(reinterpret_cast<const char*>(&n), sizeof(n));
    s.append(reinterpret_cast<const char*>(&p), sizeof(p));
    sdk::MemoryInputStream stream(s.data(), s.size());
    sdk::LoadContext load;
    const DeviceOption cpu{};
    sdk::AdapterDriver driver(stream, load, cpu, {false, false, true});
    ASSERT_TRUE(driver.ready());
    TestImagePtr bgr = image_with(3, 2, [](TestImage& t) { t.bgr = bytes(18, 1); });
    const int32_t spaces[] = {0};
    const AdapterInput input{nullptr, 1, spaces, 0, nullptr};
    const std::vector<const sdk::Image*> images = {sdk::image_as(bgr->image)};
    EXPECT_THROW(driver.run(input, {}, images), std::exception);
}

TEST(AdapterTest, PluginPathGivesOnePred) {
    human_test::load_fake_plugin();
    AdapterCtx c("ad_plugin", &kAllTexts);
    ASSERT_EQ(0, c.status);
    TestImagePtr image = image_with(5, 4, [](TestImage& t) {
        t.f32c3 = reals(60, 1);
        t.gray = bytes(20, 2);
    });
    Image* h[1] = {image->image};
    const char* names[] = {"whatever"};
    for (int32_t cs : {5, 1}) {
        const int32_t spaces[] = {cs};
        AdapterInput in{h, 1, spaces, 1, names};
        ResultList r{};
        ASSERT_EQ(0, VYN_run_adapter_worker_indicate_input(c.ctx, &in, &r));
        ASSERT_EQ(1u, r.count);
        const AdapterOutput& o = *static_cast<const AdapterOutput*>(r.items);
        EXPECT_STREQ("pred", o.name);
        const uint64_t ch = cs == 5 ? 3 : 1;
        EXPECT_EQ((std::vector<uint64_t>{5, 4, ch}), (std::vector<uint64_t>{o.height, o.width, o.channels}));
        EXPECT_EQ(0, o.layout);
        EXPECT_EQ(cs == 5 ? image->f32c3 : as_floats(image->gray),
                  floats(static_cast<const float*>(o.data), 20 * ch));
    }
    const int32_t none[] = {2};
    AdapterInput in{h, 1, none, 0, nullptr};
    ResultList r{};
    EXPECT_EQ(10, VYN_run_adapter_worker(c.ctx, &in, &r));
    for (const char* pack : {"ad_nodesc", "ad_other", "ad_aia"}) {
        SCOPED_TRACE(pack);
        std::vector<std::string> lines;
        lines = sdk_test::sdk_texts_of([&] {
            AdapterCtx bad(pack, &kAllTexts);
            EXPECT_EQ(1, bad.status);
            EXPECT_EQ(nullptr, bad.ctx);
        });
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("SDK[ERR] DenoiseBaseContextImpl create failed", lines.back());
    }
    std::vector<std::string> lines = sdk_test::sdk_texts_of([] {
        AdapterCtx two("ad_null_two", nullptr);
        EXPECT_EQ(4, two.status);
    });
    EXPECT_EQ(std::vector<std::string>{
                      "SDK[ERR] Error[4] DenoiseBaseContextImpl unexpected number of models: 2"},
              lines);
}

TEST(AdapterTest, CopyConversionsMatchNumpy) {
    TestImagePtr words = image_with(1, 3, [](TestImage& t) {
        t.rggb.assign(copy_table::kWords, copy_table::kWords + 12);
        t.f32c4.assign(copy_table::kFloats, copy_table::kFloats + 12);
    });
    const sdk::Image& image = *sdk::image_of(words->image);
    engine::HostTensor bytes_out(engine::CompNode::default_cpu(), dnn::TensorLayout(dnn::dtype::Uint8()));
    bytes_out.resize({1, 3, 4});
    sdk::copy_image_to_tensor(image, bytes_out, sdk::Image::RGGB, false);
    EXPECT_EQ(std::vector<uint8_t>(copy_table::kWordBytes, copy_table::kWordBytes + 12),
              values<uint8_t>(bytes_out));
    sdk::copy_image_to_tensor(image, bytes_out, sdk::Image::F32C4, false);
    EXPECT_EQ(std::vector<uint8_t>(copy_table::kFloatBytes, copy_table::kFloatBytes + 12),
              values<uint8_t>(bytes_out));
    engine::HostTensor floats_out(engine::CompNode::default_cpu(), dnn::TensorLayout(dnn::dtype::Float32()));
    floats_out.resize({4, 1, 3});
    sdk::copy_image_to_tensor(image, floats_out, sdk::Image::RGGB, true);
    EXPECT_EQ(planar(std::vector<uint16_t>(copy_table::kWords, copy_table::kWords + 12), 1, 3, 4),
              values<float>(floats_out));
    // another tensor type: the line, nothing written
    engine::HostTensor ints(engine::CompNode::default_cpu(), dnn::TensorLayout(dnn::dtype::Int32()));
    ints.resize({1, 3, 4});
    std::memset(ints.raw_ptr(), 0x5A, 48);
    std::vector<std::string> lines = sdk_test::sdk_texts_of(
            [&] { sdk::copy_image_to_tensor(image, ints, sdk::Image::RGGB, false); });
    EXPECT_EQ(std::vector<std::string>{"SDK[ERR] copy image to tensor failed, unsupported tensor "
                                       "type, expected uint8 or float32"},
              lines);
    EXPECT_EQ(0x5A5A5A5A, values<int32_t>(ints)[0]);
}

}  // namespace
