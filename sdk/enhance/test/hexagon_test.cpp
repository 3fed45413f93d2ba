// The Hexagon NN variant on the tests' stand-in library: the net name and
// header, quantisation and dequantisation against a numpy model, the
// output buffer, refused blobs and batches, the variant check. The binary
// also runs without the library and with one lacking create_desc (the
// HexagonMissing tests, chosen by CTest).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "hexagon_nn_fake.h"
#include "hexagon_table.h"
#include "sdk/enhance/denoise.h"
#include "sdk/log.h"
#include "sdk/model/stream.h"
#include "support/engine_start.h"
#include "support/enhance_test_util.h"
#include "support/human_test_util.h"
#include "support/sdk_test_support.h"

namespace {

using human_test::Ctx;
using namespace enhance_test;

constexpr uint64_t kH = 4, kW = 6, kN = kH * kW * 4;

using HexMaker = int (*)(const void*, void**);

struct HexCtx {
    std::vector<uint8_t> blob;
    void* ctx = nullptr;
    int status = -1;
    HexCtx(const char* pack, HexMaker maker) : blob(human_test::memory_pack(pack)) {
        status = maker(blob.data(), &ctx);
    }
    ~HexCtx() { VYN_release(ctx); }
};

HexagonFakeReport report() {
    void* lib = dlopen("libhexagon_nn_c_net.so", RTLD_LAZY);
    EXPECT_NE(nullptr, lib);
    HexagonFakeReport r{};
    if (lib) reinterpret_cast<HexagonFakeReportFunc>(dlsym(lib, "hexagon_fake_report"))(&r);
    return r;
}

TestImagePtr table_image() {
    auto t = std::make_unique<TestImage>(kH, kW);
    t->rggb.assign(hexagon_table::kSamples, hexagon_table::kSamples + kN);
    EXPECT_EQ(0, t->make());
    return t;
}

TEST(HexagonTest, NetNameAndHeader) {
    EXPECT_EQ("denoise_raw_hx", sdk::hexagon_net_name("denoise.raw-hx_v3"));
    EXPECT_EQ("a_b_c", sdk::hexagon_net_name("a.b-c_v3"));
    EXPECT_EQ("de_noise", sdk::hexagon_net_name("de.noise"));
    EXPECT_EQ("a_b", sdk::hexagon_net_name("a_b_c"));
    HexCtx c("hx_v3", VYN_make_denoise_hexagon_nn_context_from_memory);
    ASSERT_EQ(0, c.status);
    HexagonFakeReport r = report();
    EXPECT_STREQ("denoise_raw_hx", r.net_name);
    EXPECT_EQ(1u, r.header_word);
    EXPECT_EQ(8u, r.body_size);  // the body after the 1024 header bytes
    DenoiseInfo info{};
    ASSERT_EQ(0, VYN_get_denoise_info(c.ctx, &info));
    EXPECT_EQ((std::vector<int32_t>{4, 6, 11, -22, 33, 44}),
              std::vector<int32_t>(&info.height, &info.height + 6));
    const char* text = nullptr;
    ASSERT_EQ(0, VYN_describe(c.ctx, &text));
    EXPECT_STREQ("", text);
    // a flare kind without "v3" reads no params
    HexCtx f("hx_invert", VYN_make_flare_hexagon_nn_context_from_memory);
    ASSERT_EQ(0, f.status);
    ASSERT_EQ(0, VYN_get_flare_info(f.ctx, &info));
    EXPECT_EQ((std::vector<int32_t>{4, 6, 0, 0, 0, 0}),
              std::vector<int32_t>(&info.height, &info.height + 6));
    EXPECT_STREQ("flare_hx", report().net_name);
}

TEST(HexagonTest, GainAndCodes) {
    EXPECT_EQ(68.33680725097656f, sdk::hexagon_gain(100.f, 10000.f));
    // a NaN iso gives the unit gain, so codes stay numbers
    EXPECT_EQ(68.33680725097656f, sdk::hexagon_gain(std::nanf(""), 10000.f));
    const float in[] = {0.f, 64.f, 64.4f, 1023.f, 30000.f, -7.f};
    uint16_t codes[6];
    sdk::hexagon_quantize(in, 6, 68.33680725097656f, codes);
    EXPECT_EQ((std::vector<uint16_t>{0, 0, 27, 65535, 65535, 0}),
              std::vector<uint16_t>(codes, codes + 6));
    const float p[5] = {0.f, 1.f, 10000.f, 0.f, 1.f};
    const uint16_t ends[] = {0, 65535};
    float out[2];
    sdk::hexagon_dequantize(ends, 2, sdk::hexagon_dequant(p, 0.5f), out);
    EXPECT_EQ(0.f, out[0]);
    EXPECT_EQ(255.99609375f, out[1]);
    // a large batch (vector body) and one value at a time (tail): the same bits
    const float q[5] = {-3.f, 300.f, 100.f, 0.5f, 200.f};
    std::vector<uint16_t> codes_all(4 * 65536 + 3);
    for (size_t k = 0; k < codes_all.size(); ++k) codes_all[k] = uint16_t(k * 40503u);
    std::vector<float> table(codes_all.size()), direct(codes_all.size());
    const sdk::HexagonDequant d = sdk::hexagon_dequant(q, 350.f);
    sdk::hexagon_dequantize(codes_all.data(), codes_all.size(), d, table.data());
    for (size_t k = 0; k < codes_all.size(); ++k)
        sdk::hexagon_dequantize(&codes_all[k], 1, d, &direct[k]);
    EXPECT_EQ(0, std::memcmp(direct.data(), table.data(), direct.size() * sizeof(float)));
}

// The codes against the double form written out, over gains the single
// precision loop takes and gains it leaves to the double loop: products
// at and beside ties of x.5 and whole numbers (where the single product
// rounds to the integer from either side), values about the saturation and
// the cap of the product, 2^30 and more, random bit patterns (NaN,
// infinities, subnormals); an odd count for the tail and a sentinel after
// the end. RGGB samples give the codes of the same values as floats, for
// every sample.
TEST(HexagonTest, QuantizeEqualsTheDoubleForm) {
    auto want = [](float v, float gain) {
        double d = double(v) - 64.0;
        d = d > 0.0 ? d : 0.0;
        const double code = d * double(gain) + 0.5;
        return code < 65535.0 ? uint16_t(int32_t(code)) : uint16_t(65535);
    };
    const float gains[] = {68.33680725097656f, 1.f,  0.5f,  3.7f,   100.3f, 1e-4f, 0x1p-14f,
                           7.f,  1e5f, 1e30f, 0.f,  -2.f,   1e-6f,  1e-40f,
                           std::numeric_limits<float>::infinity(), std::nanf("")};
    uint32_t bits = 12345;
    for (float gain : gains) {
        std::vector<float> in;
        for (int m = 0; m < 3000; ++m) {
            const float step = float(m * 37 % 70000);
            for (float code : {step + 0.5f, step}) {
                const float v = 64.f + code / gain;
                in.insert(in.end(), {v, std::nextafter(v, 0.f), std::nextafter(v, 1e30f)});
            }
        }
        for (float v : {0.f, -0.f, 64.f, 64.00001f, 65.f, 1023.f, 1023.9f, 1024.f, 1e9f, 0x1p30f,
                         0x1p30f + 128.f, 3e38f, -1e30f, 64.f + 65535.f / gain,
                         64.f + 65536.f / gain, 64.f + 0x1p31f / gain})
            in.push_back(v);
        for (int k = 0; k < 4000; ++k) {
            bits = bits * 1664525u + 1013904223u;
            float v;
            std::memcpy(&v, &bits, sizeof(v));
            in.push_back(v);
            in.push_back(64.f + float(bits % 100000u) * 0.01f);
        }
        in.push_back(1.f);  // an odd count
        std::vector<uint16_t> codes(in.size() + 1, 4321);
        sdk::hexagon_quantize(in.data(), in.size(), gain, codes.data());
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(want(in[i], gain), codes[i]) << "gain " << gain << " value " << in[i];
        EXPECT_EQ(4321, codes[in.size()]);

        std::vector<uint16_t> samples(65537), from_floats(65537), from_samples(65538, 4321);
        for (uint32_t q = 0; q < samples.size(); ++q) samples[q] = uint16_t(q * 40503u);
        const std::vector<float> as_floats(samples.begin(), samples.end());
        sdk::hexagon_quantize(as_floats.data(), as_floats.size(), gain, from_floats.data());
        sdk::hexagon_quantize(samples.data(), samples.size(), gain, from_samples.data());
        EXPECT_EQ(4321, from_samples.back());
        from_samples.pop_back();
        ASSERT_EQ(from_floats, from_samples) << "gain " << gain;
    }
}

// Every code against step 5 written out, for gains and offsets that clamp at
// neither end, at 0, at 256 and at both. The batch starts one value into its
// buffers and three codes follow the 65536 (an unaligned start and a tail);
// a NaN sentinel on either side shows a skip or an overrun.
TEST(HexagonTest, DequantizeEveryCode) {
    struct Setting {
        float p[5];
        float iso;
    };
    const Setting settings[] = {
            {{0.f, 1.f, 10000.f, 0.f, 1.f}, 0.5f},     {{0.f, 1.f, 100.f, 0.5f, 200.f}, 30000.f},
            {{-3.f, 300.f, 100.f, 0.5f, 200.f}, 350.f}, {{-0.25f, 0.75f, 100.f, 2.f, 7.f}, 3.f},
            {{2.f, -1.f, 100.f, 0.f, 1.f}, 1.f},        {{0.1f, 0.2f, 100.f, -0.3f, 100.f}, 150.f},
            // NaN offsets: a NaN iso, and 0 x infinity from a divisor of 0
            {{0.f, 1.f, 100.f, 0.5f, 200.f}, std::nanf("")}, {{0.f, 1.f, 100.f, 0.f, 0.f}, 5.f}};
    constexpr size_t kN = 65536 + 3;
    std::vector<uint16_t> codes(kN + 1);
    for (uint32_t q = 0; q < 65536; ++q) codes[q + 1] = uint16_t(q);
    codes[65537] = 65535, codes[65538] = 0, codes[65539] = 12345;
    for (const Setting& s : settings) {
        const sdk::HexagonDequant d = sdk::hexagon_dequant(s.p, s.iso);
        const float t = s.iso / s.p[4];
        const float offset = s.p[0] + s.p[3] * t * std::min(std::floor(t), 1.0f);
        const float scale = (s.p[1] - s.p[0]) / 65535.0f;
        std::vector<float> out(kN + 2, std::nanf(""));
        sdk::hexagon_dequantize(codes.data() + 1, kN, d, out.data() + 1);
        EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[kN + 1]));
        for (size_t k = 1; k <= kN; ++k) {
            float v = offset + scale * float(codes[k]);
            v = v < 0.0f || std::isnan(v) ? 0.0f : v;
            v = v > 256.0f ? 256.0f : v;
            const float want = v * 255.99609375f;
            ASSERT_EQ(0, std::memcmp(&want, &out[k], sizeof(float)))
                    << "code " << codes[k] << " iso " << s.iso << ": " << out[k] << " != " << want;
        }
    }
}

// Steps 1-5 of the run against the numpy model, identity and inverted
// library outputs.
TEST(HexagonTest, RunMatchesTheModel) {
    TestImagePtr image = table_image();
    Image* batch[1] = {image->image};
    for (const hexagon_table::Case& k : hexagon_table::kCases) {
        for (bool invert : {false, true}) {
            if (invert && std::string(k.pack) != "hx_plain") continue;
            const char* pack = invert ? "hx_invert" : k.pack;
            SCOPED_TRACE(std::string(pack) + " iso " + std::to_string(k.iso));
            HexCtx c(pack, VYN_make_denoise_hexagon_nn_context_from_memory);
            ASSERT_EQ(0, c.status);
            EXPECT_EQ(k.gain, sdk::hexagon_gain(k.iso, k.params[2]));
            std::vector<uint16_t> codes(kN);
            std::vector<float> in(hexagon_table::kSamples, hexagon_table::kSamples + kN);
            sdk::hexagon_quantize(in.data(), kN, k.gain, codes.data());
            EXPECT_EQ(std::vector<uint16_t>(k.codes, k.codes + kN), codes);
            DenoiseResult r{reinterpret_cast<const uint16_t* const*>(&r), nullptr, 9};
            ASSERT_EQ(0, VYN_predict_denoise_hexagon_nn(c.ctx, batch, 1, &r, true, nullptr, k.iso));
            EXPECT_EQ(nullptr, r.u16_planes);
            ASSERT_EQ(1u, r.count);
            const float* want = invert ? k.invert : k.identity;
            EXPECT_EQ(std::vector<float>(want, want + kN),
                      std::vector<float>(r.f32_planes[0], r.f32_planes[0] + kN));
            HexagonFakeReport rep = report();
            EXPECT_EQ((std::vector<uint32_t>{1, 4, 6, 4, 192, 192, 192}),
                      (std::vector<uint32_t>{rep.batches, rep.height, rep.width, rep.depth,
                                             rep.data_in_bytes, rep.data_out_max_bytes,
                                             rep.data_out_bytes_preset}));
        }
    }
}

// A batch of f32c4 planes is quantised from each image's own floats: the
// table's samples give the model's values, and a second image of other
// floats (fractions, ties, negatives, beyond saturation) its own codes.
TEST(HexagonTest, FloatPlanesQuantizeWhereTheyAre) {
    const hexagon_table::Case& k = hexagon_table::kCases[2];
    HexCtx c(k.pack, VYN_make_denoise_hexagon_nn_context_from_memory);
    ASSERT_EQ(0, c.status);
    auto a = std::make_unique<TestImage>(kH, kW), b = std::make_unique<TestImage>(kH, kW);
    a->f32c4.assign(hexagon_table::kSamples, hexagon_table::kSamples + kN);
    b->f32c4 = reals(kN, 5);
    const float special[] = {-3.f, 64.f, 64.5f, 64.f + 0.5f / k.gain, 1023.f, 5e4f, 1e30f};
    std::copy(std::begin(special), std::end(special), b->f32c4.begin());
    ASSERT_EQ(0, a->make());
    ASSERT_EQ(0, b->make());
    Image* batch[2] = {a->image, b->image};
    std::vector<float> out(2 * kN, -1.f);
    ASSERT_EQ(0, VYN_predict_denoise_hexagon_nn(c.ctx, batch, 2, nullptr, true, out.data(), k.iso));
    EXPECT_EQ(std::vector<float>(k.identity, k.identity + kN),
              std::vector<float>(out.begin(), out.begin() + long(kN)));
    std::vector<uint16_t> codes(kN);
    sdk::hexagon_quantize(b->f32c4.data(), kN, k.gain, codes.data());
    std::vector<float> want(kN);
    sdk::hexagon_dequantize(codes.data(), kN, sdk::hexagon_dequant(k.params, k.iso), want.data());
    EXPECT_EQ(want, std::vector<float>(out.begin() + long(kN), out.end()));
}

// Every row of every image reaches the library: three 3 x 5 images (rows of
// 20 values, so a tail after the vector body, at offsets off the vector
// width), RGGB or f32c4 batches, the second plane of an image ignored.
// Batches with a missing plane or a size that differs give 10.
TEST(HexagonTest, EveryRowOfEveryImage) {
    const hexagon_table::Case& k = hexagon_table::kCases[2];
    HexCtx c(k.pack, VYN_make_denoise_hexagon_nn_context_from_memory);
    ASSERT_EQ(0, c.status);
    const uint64_t rows = 3, cols = 5, n = rows * cols * 4;
    const sdk::HexagonDequant d = sdk::hexagon_dequant(k.params, k.iso);
    for (bool rggb : {true, false}) {
        SCOPED_TRACE(rggb ? "rggb" : "f32c4");
        std::vector<TestImagePtr> images;
        std::vector<float> want;
        for (uint32_t i = 0; i < 3; ++i) {
            auto t = std::make_unique<TestImage>(rows, cols);
            // the other plane on images 1 and 2 only: images[0] chooses
            if (rggb || i > 0) t->rggb = words(n, 10 + i, 1100);
            if (!rggb || i > 0) t->f32c4 = reals(n, 20 + i);
            ASSERT_EQ(0, t->make());
            std::vector<uint16_t> codes(n);
            if (rggb)
                sdk::hexagon_quantize(t->rggb.data(), n, k.gain, codes.data());
            else
                sdk::hexagon_quantize(t->f32c4.data(), n, k.gain, codes.data());
            want.resize(want.size() + n);
            sdk::hexagon_dequantize(codes.data(), n, d, want.data() + i * n);
            images.push_back(std::move(t));
        }
        std::vector<Image*> h = handles(images);
        std::vector<float> out(3 * n + 1, -1.f);
        ASSERT_EQ(0, VYN_predict_denoise_hexagon_nn(c.ctx, h.data(), 3, nullptr, true, out.data(),
                                                    k.iso));
        EXPECT_EQ(-1.f, out.back());
        out.pop_back();
        EXPECT_EQ(want, out);
    }
    auto only = [&](bool rggb, uint64_t r, uint64_t w) {
        auto t = std::make_unique<TestImage>(r, w);
        if (rggb)
            t->rggb = words(r * w * 4, 3);
        else
            t->f32c4 = reals(r * w * 4, 3);
        EXPECT_EQ(0, t->make());
        return t;
    };
    auto f32c3 = std::make_unique<TestImage>(rows, cols);
    f32c3->f32c3 = reals(rows * cols * 3, 4);
    ASSERT_EQ(0, f32c3->make());
    const TestImagePtr r35 = only(true, 3, 5), f35 = only(false, 3, 5), r36 = only(true, 3, 6);
    std::vector<std::vector<Image*>> refused = {{r35->image, f35->image},
                                                      {f35->image, r35->image},
                                                      {r35->image, r36->image},
                                                      {f32c3->image},
                                                      {f35->image, f32c3->image}};
    std::vector<float> out(3 * n, -1.f);
    for (std::vector<Image*>& batch : refused)
        EXPECT_EQ(10, VYN_predict_denoise_hexagon_nn(c.ctx, batch.data(), batch.size(), nullptr,
                                                     true, out.data(), k.iso));
    EXPECT_EQ(std::vector<float>(3 * n, -1.f), out);
}

TEST(HexagonTest, OutputBufferAndBatches) {
    HexCtx c("hx_plain", VYN_make_flare_hexagon_nn_context_from_memory);
    ASSERT_EQ(0, c.status);
    const hexagon_table::Case& k = hexagon_table::kCases[1];
    TestImagePtr a = table_image(), b = table_image();
    Image* batch[2] = {a->image, b->image};
    std::vector<float> out(2 * kN, -1.f);
    const float* const previous[1] = {nullptr};
    DenoiseResult r{nullptr, previous, 5};
    ASSERT_EQ(0, VYN_predict_flare_hexagon_nn(c.ctx, batch, 2, nullptr, false, out.data(), k.iso));
    ASSERT_EQ(0, VYN_predict_flare_hexagon_nn(c.ctx, batch, 2, &r, false, out.data(), k.iso));
    EXPECT_EQ(previous, r.f32_planes);
    EXPECT_EQ(5u, r.count);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(std::vector<float>(k.identity, k.identity + kN),
                  std::vector<float>(out.begin() + long(i * kN), out.begin() + long((i + 1) * kN)));
    // the list without a buffer: one pointer per image, 4 x H x W apart
    ASSERT_EQ(0, VYN_predict_flare_hexagon_nn(c.ctx, batch, 2, &r, false, nullptr, k.iso));
    ASSERT_EQ(2u, r.count);
    EXPECT_EQ(r.f32_planes[0] + kN, r.f32_planes[1]);
    EXPECT_EQ(3, VYN_predict_flare_hexagon_nn(c.ctx, batch, 2, nullptr, true, nullptr, k.iso));
    EXPECT_EQ(10, VYN_predict_flare_hexagon_nn(c.ctx, batch, 0, &r, true, nullptr, k.iso));
    EXPECT_EQ(3, VYN_predict_flare_hexagon_nn(c.ctx, nullptr, 1, &r, true, nullptr, k.iso));
    EXPECT_EQ(3, VYN_predict_flare_hexagon_nn(nullptr, batch, 1, &r, true, nullptr, k.iso));
    // a reported byte count beyond the buffer is cut to it
    HexCtx big("hx_big_bytes", VYN_make_denoise_hexagon_nn_context_from_memory);
    ASSERT_EQ(0, big.status);
    ASSERT_EQ(0, VYN_predict_denoise_hexagon_nn(big.ctx, batch, 2, &r, true, nullptr, k.iso));
    ASSERT_EQ(2u, r.count);
    EXPECT_EQ(r.f32_planes[0] + kN, r.f32_planes[1]);
}

// N x H x W x 8 at 2^31: refused before anything is packed. The images
// share one plane.
TEST(HexagonTest, BatchBytesFitThirtyOneBits) {
    HexCtx c("hx_plain", VYN_make_denoise_hexagon_nn_context_from_memory);
    ASSERT_EQ(0, c.status);
    const uint64_t side = 1024;  // 1024 images of 1024 x 256: exactly 2^31 bytes
    std::vector<uint16_t> plane(side * 256 * 4, 100);
    ImageDesc d{};
    d.flags = VYN_IMAGE_RGGB;
    d.height = side;
    d.width = 256;
    d.rggb = plane.data();
    std::vector<Image*> batch(1024, nullptr);
    for (auto& h : batch) ASSERT_EQ(0, VYN_make_image(&d, &h));
    DenoiseResult r{};
    EXPECT_EQ(10, VYN_predict_denoise_hexagon_nn(c.ctx, batch.data(), 1024, &r, true, nullptr, 1.f));
    EXPECT_EQ(0u, r.count);
    for (auto* h : batch) VYN_release(h);
}

TEST(HexagonTest, WordZeroTakesTheTail) {
    HexCtx c("hx_word0", VYN_make_denoise_hexagon_nn_context_from_memory);
    ASSERT_EQ(0, c.status);
    EXPECT_EQ(0u, report().header_word);
    TestImagePtr image = table_image();
    Image* batch[1] = {image->image};
    const hexagon_table::Case& k = hexagon_table::kCases[4];
    DenoiseResult r{};
    ASSERT_EQ(0, VYN_predict_denoise_hexagon_nn(c.ctx, batch, 1, &r, false, nullptr, k.iso));
    EXPECT_EQ(std::vector<float>(k.identity, k.identity + kN),
              std::vector<float>(r.f32_planes[0], r.f32_planes[0] + kN));
}

TEST(HexagonTest, RefusedBlobsAndVariants) {
    for (const char* pack : {"hx_short", "hx_word0_short", "hx_null_desc"}) {
        SCOPED_TRACE(pack);
        HexCtx c(pack, VYN_make_denoise_hexagon_nn_context_from_memory);
        EXPECT_EQ(1, c.status);
        EXPECT_EQ(nullptr, c.ctx);
    }
    EXPECT_EQ(0, sdk::live_contexts());
    // each variant's entries refuse the other's contexts
    HexCtx hex("hx_plain", VYN_make_denoise_hexagon_nn_context_from_memory);
    Ctx graph("dn_plain", VYN_make_denoise_context_from_memory);
    ASSERT_EQ(0, hex.status);
    ASSERT_EQ(0, graph.status);
    TestImagePtr image = table_image();
    Image* batch[1] = {image->image};
    DenoiseResult r{};
    EXPECT_EQ(2, VYN_predict_denoise(hex.ctx, batch, 1, &r, nullptr, 1.f));
    EXPECT_EQ(2, VYN_predict_flare(hex.ctx, batch, 1, &r, 1.f));
    EXPECT_EQ(2, VYN_denoise_model_warmup(hex.ctx, 1));
    EXPECT_EQ(2, VYN_predict_denoise_hexagon_nn(graph.ctx, batch, 1, &r, true, nullptr, 1.f));
    int h = 0, w = 0;
    EXPECT_EQ(0, VYN_denoise_input_size(hex.ctx, &h, &w));
    // the descriptor goes with its context
    const int64_t released = report().released;
    VYN_release(hex.ctx);
    hex.ctx = nullptr;
    EXPECT_EQ(released + 1, report().released);
}

// A size word beyond the model stream is refused before the blob is
// allocated.
TEST(HexagonTest, BlobLongerThanItsStream) {
    std::string s;
    const int32_t size = 1 << 20;
    s.append(reinterpret_cast<const char*>(&size), sizeof(size));
    s.append(2048, '\1');
    sdk::MemoryInputStream stream(s.data(), s.size());
    try {
        sdk::DenoiseDriver driver(stream, "x_v3");
        ADD_FAILURE() << "made a driver";
    } catch (const sdk::SdkError& e) {
        EXPECT_EQ(6, e.number());
        EXPECT_STREQ("DenoiseDriver: a blob of 1048576 bytes with 2048 left in the model", e.what());
    }
}

// Without the library, and with one lacking create_desc: no context.
TEST(HexagonMissing, MakerFails) {
    std::vector<uint8_t> blob = human_test::memory_pack("hx_plain");
    void* ctx = nullptr;
    std::vector<std::string> lines = sdk_test::sdk_texts_of([&] {
        EXPECT_EQ(1, VYN_make_denoise_hexagon_nn_context_from_memory(blob.data(), &ctx));
    });
    EXPECT_EQ(nullptr, ctx);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("libhexagon_nn_c_net.so")) << lines[0];
    EXPECT_EQ(0, sdk::live_contexts());
}

}  // namespace
