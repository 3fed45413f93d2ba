// Denoise and flare on the engine graph: what the batch feeds "data",
// "iso" and "smask", the conversions of "pred", the params rule, the
// entries' arguments and refused batches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "sdk/enhance/denoise.h"
#include "support/analysis_kit.h"
#include "support/engine_start.h"
#include "support/enhance_test_util.h"
#include "support/human_test_util.h"
#include "support/sdk_test_support.h"

// Each test builds a context from a named pack held in memory, wraps plain pixel vectors in test
// images and passes their handles to a predict entry. The source vectors stay inside the TestImage
// objects, so the expected values are read from the same place that fed the batch. A result
// carries a count and an array of planes, either 16-bit or float, and the count is asserted before
// a plane is indexed. Where the network's input matters, an InputTap opened before the call
// records the runs and their tensors, which also shows that a refused call ran nothing.
static_assert(sizeof(DenoiseResult) == 24 && offsetof(DenoiseResult, count) == 16, "DenoiseResult");
// The params test compares two of these structs with memcmp, which is exact only without padding.
// 24 bytes leave four for each of the six numbers it fills in.
static_assert(sizeof(DenoiseInfo) == 24, "DenoiseInfo");

namespace {

using human_test::Ctx;
using namespace enhance_test;

// One image holds 4 x 6 cells of four values, so kN is 96 values.
constexpr uint64_t kH = 4, kW = 6, kN = kH * kW * 4;

// Builds an image whose RGGB plane is filled from the seed. The rows argument exists so that a
// test can ask for a height that does not match the rest of its batch.
TestImagePtr rggb_image(uint32_t seed, bool with_f32c4 = false, uint64_t rows = kH) {
    auto t = std::make_unique<TestImage>(rows, kW);
    t->rggb = words(rows * kW * 4, seed);
    // The offset keeps the two planes' contents apart: seed 2 fills f32c4 from seed 102. A test
    // can then tell from the output which plane was read.
    if (with_f32c4) t->f32c4 = reals(rows * kW * 4, seed + 100);
    // ASSERT_EQ returns without a value and would not compile in a function that returns one. A
    // failed make() is therefore recorded and the image is still handed back.
    EXPECT_EQ(0, t->make());
    return t;
}

// Takes the float plane by value and moves it in; it has to hold kN values to match the fixed 4 x
// 6 size. The optional RGGB plane uses a seed of its own, 77.
TestImagePtr f32c4_image(std::vector<float> values, bool with_rggb = false) {
    auto t = std::make_unique<TestImage>(kH, kW);
    t->f32c4 = std::move(values);
    if (with_rggb) t->rggb = words(kN, 77);
    EXPECT_EQ(0, t->make());
    return t;
}

// Copies a raw result plane into a vector so that it can be compared as a whole. The plane must be
// non-null and hold at least n values, since nothing is checked here.
template <typename T>
std::vector<T> first_n(const T* p, size_t n) {
    return std::vector<T>(p, p + n);
}

TEST(DenoiseTest, RggbComesBackExactly) {
    Ctx c("dn_v3", VYN_make_denoise_context_from_memory);
    ASSERT_EQ(0, c.status);
    std::vector<TestImagePtr> images;
    for (uint32_t i = 0; i < 3; ++i) images.push_back(rggb_image(i + 1));
    // These writes come after make(), so the comparison below holds only if the image reads the
    // vector's own storage. Elements may be changed in place, but a resize could move the storage
    // away.
    images[0]->rggb[0] = 65535;  // the ends of the range
    images[0]->rggb[1] = 0;
    std::vector<Image*> h = handles(images);
    DenoiseResult r{nullptr, nullptr, 0};
    // "iso" holds the model's one value until a warm-up of three
    EXPECT_EQ(10, VYN_predict_denoise(c.ctx, h.data(), 3, &r, nullptr, 100.f));
    // The warm-up count equals the batch size used below; the same batch of three was refused with
    // 10 just before it.
    ASSERT_EQ(0, VYN_denoise_model_warmup(c.ctx, 3));
    // Opened after the warm-up, so the single run expected below belongs to the predict call
    // alone.
    sdk_test::InputTap tap;
    ASSERT_EQ(0, VYN_predict_denoise(c.ctx, h.data(), 3, &r, nullptr, 250.f));
    // Stops the test here on a wrong count, because the loop below indexes three planes.
    ASSERT_EQ(3u, r.count);
    EXPECT_EQ(nullptr, r.f32_planes);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(images[i]->rggb, first_n(r.u16_planes[i], kN)) << i;
    ASSERT_EQ(1u, tap.runs());
    const sdk_test::InputTap::Run run = tap.run(0);
    // The batch comes first and the four values of a cell last: three images of 4 rows, 6 columns
    // and 4 channels.
    EXPECT_EQ((std::vector<size_t>{3, 4, 6, 4}), human_test::dims(*run.input("data")));
    // The one float argument is repeated for each image of the batch.
    EXPECT_EQ((std::vector<float>{250.f, 250.f, 250.f}), human_test::values<float>(*run.input("iso")));
}

// Image 0 decides which plane the whole batch is read from. Both halves put an image with two
// different planes in second place, so its output shows which one was taken.
TEST(DenoiseTest, BatchPlaneChosenOnTheFirstImage) {
    Ctx c("fl_echo", VYN_make_flare_context_from_memory);
    ASSERT_EQ(0, c.status);
    {  // RGGB first: every image's RGGB, also where f32c4 is there too
        std::vector<TestImagePtr> images;
        images.push_back(rggb_image(1));
        // Its RGGB plane comes from seed 2 and its f32c4 plane from seed 102, so matching rggb
        // below rules out the float plane.
        images.push_back(rggb_image(2, true));
        std::vector<Image*> h = handles(images);
        DenoiseResult r{};
        ASSERT_EQ(0, VYN_predict_flare(c.ctx, h.data(), 2, &r, 0.f));
        ASSERT_EQ(2u, r.count);
        EXPECT_EQ(images[1]->rggb, first_n(r.u16_planes[1], kN));
    }
    {  // f32c4 first: every image's f32c4
        std::vector<TestImagePtr> images;
        images.push_back(f32c4_image(reals(kN, 3)));
        images.push_back(f32c4_image(reals(kN, 4), true));
        std::vector<Image*> h = handles(images);
        DenoiseResult r{};
        // The second image also has an RGGB plane from seed 77. Getting its f32c4 values back
        // shows that the choice made on image 0 was kept.
        ASSERT_EQ(0, VYN_predict_flare_f32(c.ctx, h.data(), 2, &r, 0.f));
        ASSERT_EQ(2u, r.count);
        EXPECT_EQ(images[1]->f32c4, first_n(r.f32_planes[1], kN));
    }
}

// The network hands its input back, so chosen floats in f32c4 arrive unchanged at the conversion
// of "pred". The 16-bit entry drops the fraction and clamps to 0..65535, with NaN becoming 0:
// 1234.9 gives 1234, 70000 gives 65535 and -0.5 gives 0.
TEST(DenoiseTest, PredToUint16AndFloats) {
    Ctx c("fl_echo", VYN_make_flare_context_from_memory);
    ASSERT_EQ(0, c.status);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Some rows sit on exact limits. 65534.996 is stored as the largest float below 65535, so
    // rounding instead of truncating would give 65535. 0x1p31 is one more than a signed 32-bit
    // integer can hold, and a conversion through that type without a clamp first would go wrong.
    const std::vector<std::pair<float, uint16_t>> table = {
            {1234.9f, 1234}, {0.f, 0},          {65535.f, 65535}, {65535.9f, 65535},
            {70000.f, 65535}, {-5.f, 0},        {-0.5f, 0},       {nan, 0},
            {inf, 65535},     {-inf, 0},        {0.99f, 0},       {1e10f, 65535},
            {65534.996f, 65534}, {-0.f, 0},     {1e-40f, 0},      {0x1p31f, 65535},
            {-0x1p31f, 0},    {3e38f, 65535},   {-nan, 0}};
    // the table at the start (vector body) and at the end (a tail: 5 x 7 x
    // 4 values)
    const uint64_t n = 5 * 7 * 4;
    auto image = std::make_unique<TestImage>(5, 7);
    // The filler 7 lies between the two copies of the table and is not checked.
    image->f32c4.assign(n, 7.f);
    // With 19 rows and n = 140, the first copy fills indexes 0 to 18 and the second 121 to 139,
    // the very end of the plane.
    for (size_t k = 0; k < table.size(); ++k) {
        image->f32c4[k] = table[k].first;
        image->f32c4[n - table.size() + k] = table[k].first;
    }
    ASSERT_EQ(0, image->make());
    Image* h[1] = {image->image};
    DenoiseResult r{};
    ASSERT_EQ(0, VYN_predict_flare(c.ctx, h, 1, &r, 0.f));
    for (size_t k = 0; k < table.size(); ++k) {
        EXPECT_EQ(table[k].second, r.u16_planes[0][k]) << table[k].first;
        EXPECT_EQ(table[k].second, r.u16_planes[0][n - table.size() + k]) << table[k].first;
    }
    // The float entry passes "pred" through without converting it: 1234.9 keeps its fraction and
    // -5, at index 5 of the table, stays negative.
    ASSERT_EQ(0, VYN_predict_flare_f32(c.ctx, h, 1, &r, 0.f));
    EXPECT_EQ(1234.9f, r.f32_planes[0][0]);
    EXPECT_EQ(-5.f, r.f32_planes[0][5]);
}

// This network folds its batch into one output, so three images give a count of 1. Callers must
// loop over r.count and not over the number of images they passed in.
TEST(DenoiseTest, CountIsThePredsFirstDimension) {
    Ctx c("fl_first", VYN_make_flare_context_from_memory);
    ASSERT_EQ(0, c.status);
    std::vector<TestImagePtr> images;
    for (uint32_t i = 0; i < 3; ++i) images.push_back(f32c4_image(reals(kN, i)));
    std::vector<Image*> h = handles(images);
    DenoiseResult r{};
    ASSERT_EQ(0, VYN_predict_flare_f32(c.ctx, h.data(), 3, &r, 0.f));
    ASSERT_EQ(1u, r.count);
    for (size_t k = 0; k < kN; ++k) {
        // The expected plane is the mean of the three inputs, value by value. The tolerance allows
        // for a different order of float additions, which can change the last bits.
        float mean = (images[0]->f32c4[k] + images[1]->f32c4[k] + images[2]->f32c4[k]) / 3;
        EXPECT_NEAR(mean, r.f32_planes[0][k], 1e-3f) << k;
    }
}

TEST(DenoiseTest, ParamsAndDescription) {
    // Each row pairs a pack and its maker with the expected info (height, width, then four values)
    // and text. Two denoise packs and the plain one expect zeros for the four values but still
    // report 4 x 6.
    const struct {
        const char* pack;
        human_test::MemoryMaker maker;
        DenoiseInfo info;
        const char* text;
    } cases[] = {
            {"dn_v3", VYN_make_denoise_context_from_memory, {4, 6, {11, -22, 33, 44}}, ""},
            {"dn_v3b", VYN_make_denoise_context_from_memory, {4, 6, {0, 0, 0, 0}}, ""},
            {"dn_plain", VYN_make_denoise_context_from_memory, {4, 6, {0, 0, 0, 0}}, ""},
            {"fl_echo", VYN_make_flare_context_from_memory, {4, 6, {11, -22, 33, 44}},
             "flare/raw"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.pack);
        Ctx c(k.pack, k.maker);
        ASSERT_EQ(0, c.status);
        DenoiseInfo info{};
        ASSERT_EQ(0, VYN_get_denoise_info(c.ctx, &info));
        EXPECT_EQ(0, std::memcmp(&k.info, &info, sizeof(info)));
        // The flare getter is called on denoise contexts too and must give the same bytes, so this
        // getter does not depend on the context's kind.
        DenoiseInfo other{};
        ASSERT_EQ(0, VYN_get_flare_info(c.ctx, &other));
        EXPECT_EQ(0, std::memcmp(&info, &other, sizeof(info)));
        // Both start at 0, so a call that reports success without writing them fails the checks
        // below.
        int height = 0, width = 0;
        ASSERT_EQ(0, VYN_flare_input_size(c.ctx, &height, &width));
        EXPECT_EQ(4, height);
        EXPECT_EQ(6, width);
        const char* text = nullptr;
        ASSERT_EQ(0, VYN_describe(c.ctx, &text));
        EXPECT_STREQ(k.text, text);
        int spaces = 0;
        ASSERT_EQ(0, VYN_get_color_spaces(c.ctx, &spaces));
        EXPECT_EQ(8, spaces);
    }
    // the two names are one entry
    EXPECT_EQ(reinterpret_cast<void*>(&VYN_denoise_model_warmup),
              reinterpret_cast<void*>(&VYN_flare_model_warmup));
    EXPECT_EQ(reinterpret_cast<void*>(&VYN_get_denoise_info),
              reinterpret_cast<void*>(&VYN_get_flare_info));
}

TEST(DenoiseTest, SmaskTakesTheMasksGrayPlanes) {
    Ctx c("dn_smask", VYN_make_denoise_context_from_memory);
    ASSERT_EQ(0, c.status);
    std::vector<TestImagePtr> images;
    images.push_back(rggb_image(5));
    // The mask is an image of its own with only a gray plane, in the same 4 x 6 size as the
    // picture it belongs to.
    auto mask = std::make_unique<TestImage>(kH, kW);
    mask->gray = bytes(kH * kW, 9);
    ASSERT_EQ(0, mask->make());
    std::vector<Image*> h = handles(images);
    Image* masks[1] = {mask->image};
    DenoiseResult r{};
    // This network has an "smask" input, so a null masks array is refused with 3 and one logged
    // line that names the argument.
    std::vector<std::string> lines = sdk_test::sdk_texts_of(
            [&] { EXPECT_EQ(3, VYN_predict_denoise(c.ctx, h.data(), 1, &r, nullptr, 1.f)); });
    EXPECT_EQ(std::vector<std::string>{"SDK[ERR] null pointer: masks"}, lines);
    sdk_test::InputTap tap;
    ASSERT_EQ(0, VYN_predict_denoise(c.ctx, h.data(), 1, &r, masks, 1.f));
    ASSERT_EQ(1u, tap.runs());
    const sdk_test::InputTap::Run run = tap.run(0);
    const engine::HostTensor* smask = run.input("smask");
    // The mask tensor has its single channel before the rows and columns, unlike "data", where the
    // channels come last.
    EXPECT_EQ((std::vector<size_t>{1, 1, 4, 6}), human_test::dims(*smask));
    // The gray bytes reach the network as uint8, with no scaling.
    EXPECT_EQ(mask->gray, human_test::values<uint8_t>(*smask));
    // a network without "smask" ignores masks
    Ctx plain("dn_plain", VYN_make_denoise_context_from_memory);
    EXPECT_EQ(0, VYN_predict_denoise(plain.ctx, h.data(), 1, &r, nullptr, 1.f));
}

TEST(DenoiseTest, RefusedBatchesRunNothing) {
    Ctx c("fl_echo", VYN_make_flare_context_from_memory);
    ASSERT_EQ(0, c.status);
    sdk_test::InputTap tap;
    // The second image has 5 rows against the 4 of the others, so a batch of both mixes sizes.
    TestImagePtr good = rggb_image(1), tall = rggb_image(2, false, kH + 1);
    TestImagePtr floats_only = f32c4_image(reals(kN, 1));
    auto gray = std::make_unique<TestImage>(kH, kW);
    gray->gray = bytes(kH * kW, 1);
    ASSERT_EQ(0, gray->make());
    auto wide = std::make_unique<TestImage>(kH, kW, 5);  // five-channel RGGBCN only
    wide->rggbcn = words(kH * kW * 5, 3);
    ASSERT_EQ(0, wide->make());
    // Status 10 marks a batch that cannot be used and 3 a null image inside it. The last row
    // claims more images than its one-pointer array holds, so the count has to be refused before
    // the array is read.
    const struct {
        std::vector<Image*> batch;
        size_t count;
        int status;
    } cases[] = {
            {{good->image}, 0, 10},
            {{good->image, tall->image}, 2, 10},
            {{good->image, floats_only->image}, 2, 10},  // no RGGB in image 1
            {{floats_only->image, good->image}, 2, 10},  // no f32c4 in image 1
            {{gray->image}, 1, 10},
            {{wide->image}, 1, 10},
            {{good->image, nullptr}, 2, 3},
            {{good->image}, VYN_MAX_CLIENT_COUNT + 1, 10},
    };
    for (const auto& k : cases) {
        DenoiseResult r{};
        // The table is const and the entries take a pointer to mutable handles, hence the copy.
        std::vector<Image*> batch = k.batch;
        EXPECT_EQ(k.status, VYN_predict_flare(c.ctx, batch.data(), k.count, &r, 0.f));
        EXPECT_EQ(k.status, VYN_predict_flare_f32(c.ctx, batch.data(), k.count, &r, 0.f));
        // The count must still be 0 after both refusals, so a caller that loops over it reads no
        // plane.
        EXPECT_EQ(0u, r.count);
    }
    // an image where a context belongs and the reverse
    Image* batch[1] = {good->image};
    DenoiseResult r{};
    // Handles of the wrong kind compile, since a context is passed as void*. They have to be
    // recognised at run time and give status 2.
    EXPECT_EQ(2, VYN_predict_flare(good->image, batch, 1, &r, 0.f));
    Image* ctx_as_image[1] = {static_cast<Image*>(c.ctx)};
    EXPECT_EQ(2, VYN_predict_flare(c.ctx, ctx_as_image, 1, &r, 0.f));
    // a flare context is no denoise context
    EXPECT_EQ(2, VYN_predict_denoise(c.ctx, batch, 1, &r, nullptr, 0.f));
    // Covers every predict call above, in both entries. The warm-ups follow this check, so
    // whatever they run cannot disturb it.
    EXPECT_EQ(0u, tap.runs());
    EXPECT_EQ(10, VYN_flare_model_warmup(c.ctx, 0));
    // a network without "iso" cannot be warmed up
    EXPECT_EQ(1, VYN_flare_model_warmup(c.ctx, 2));
}

TEST(DenoiseTest, NullArguments) {
    Ctx c("dn_plain", VYN_make_denoise_context_from_memory);
    ASSERT_EQ(0, c.status);
    TestImagePtr good = rggb_image(1);
    Image* batch[1] = {good->image};
    DenoiseResult r{};
    int v = 0;
    DenoiseInfo info{};
    // Each row nulls one required argument and names the one to be reported. The masks in the
    // predict rows and the device option in the maker rows are null as well, but these are
    // optional here and must not be the ones named.
    expect_null_rows({
            {[&] { return VYN_predict_denoise(nullptr, batch, 1, &r, nullptr, 0.f); }, "ctx"},
            {[&] { return VYN_predict_denoise(c.ctx, nullptr, 1, &r, nullptr, 0.f); }, "images"},
            {[&] { return VYN_predict_denoise(c.ctx, batch, 1, nullptr, nullptr, 0.f); }, "result"},
            {[&] { return VYN_predict_flare(c.ctx, batch, 1, nullptr, 0.f); }, "result"},
            {[&] { return VYN_denoise_model_warmup(nullptr, 1); }, "ctx"},
            {[&] { return VYN_denoise_input_size(nullptr, &v, &v); }, "ctx"},
            {[&] { return VYN_denoise_input_size(c.ctx, nullptr, &v); }, "height"},
            {[&] { return VYN_flare_input_size(c.ctx, &v, nullptr); }, "width"},
            {[&] { return VYN_get_denoise_info(nullptr, &info); }, "ctx"},
            {[&] { return VYN_get_flare_info(c.ctx, nullptr); }, "info"},
            {[&] { return VYN_make_denoise_context_from_file(nullptr, nullptr, &c.ctx); },
             "config_path"},
            {[&] { return VYN_make_flare_context_from_memory(nullptr, nullptr, &c.ctx); },
             "config_data"},
            {[&] { return VYN_make_flare_context_from_memory(c.blob.data(), nullptr, nullptr); },
             "ctx"},
    });
}

TEST(DenoiseTest, MakersAndModelCount) {
    for (auto [pack, maker, text] :
         {std::tuple<const char*, human_test::MemoryMaker, const char*>{
                  "dn_plain_two", VYN_make_denoise_context_from_memory, "DenoiseContext"},
          {"fl_echo_two", VYN_make_flare_context_from_memory, "FlareContext"}}) {
        // The context is built inside the captured call because the line is logged while it is
        // being made. A pack with two models gives status 4, and the line names the kind of
        // context that was asked for.
        std::vector<std::string> lines = sdk_test::sdk_texts_of([&] {
            Ctx two(pack, maker);
            EXPECT_EQ(4, two.status);
        });
        EXPECT_EQ(std::vector<std::string>{std::string("SDK[ERR] Error[4] ") + text +
                                           " unexpected number of models: 2"},
                  lines);
    }
    void* ctx = nullptr;
    // The file maker fills a bare pointer that no Ctx holder owns, so the test has to release it
    // itself.
    ASSERT_EQ(0, VYN_make_flare_context_from_file(human_test::file_pack("fl_echo").c_str(),
                                                  nullptr, &ctx));
    VYN_release(ctx);
}

// Today the engine has no OpenCL node: the device option's node fails to
// load with the engine's text, un-numbered.
TEST(DenoiseTest, OpenClDeviceOption) {
    std::vector<uint8_t> blob = human_test::memory_pack("fl_echo");
    DeviceOption option{VYN_DEVICE_OPENCL, 0, 0, 0, nullptr};
    void* ctx = nullptr;
    // Starts at a value that is neither success nor the expected failure, so a call that never
    // happened cannot pass for either.
    int status = -1;
    std::vector<std::string> lines = sdk_test::sdk_texts_of(
            [&] { status = VYN_make_flare_context_from_memory(blob.data(), &option, &ctx); });
    // Both outcomes are accepted, depending on the engine in use. If the context is made, it has
    // to echo the image like the default one; otherwise the status is 1 and the pointer stays
    // null.
    if (status == 0) {
        // an OpenCL backend: the context runs
        TestImagePtr good = rggb_image(1);
        Image* batch[1] = {good->image};
        DenoiseResult r{};
        EXPECT_EQ(0, VYN_predict_flare(ctx, batch, 1, &r, 0.f));
        EXPECT_EQ(good->rggb, first_n(r.u16_planes[0], kN));
        VYN_release(ctx);
        return;
    }
    EXPECT_EQ(1, status);
    EXPECT_EQ(nullptr, ctx);
    EXPECT_EQ("", human_test::joined(lines));
}

}  // namespace
