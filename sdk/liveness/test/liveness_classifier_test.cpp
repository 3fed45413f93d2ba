// The classifier liveness contexts (depth, IDMix, IR, RGB-IR): what their
// driver feeds the network, seen through the input tap, what they hand back,
// and what they refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sdk/liveness/liveness_classifier.h"
#include "sdk/entry.h"
#include "sdk/model/pack_reader.h"
#include "support/analysis_kit.h"
#include "support/family_test_util.h"
#include "support/liveness_test_util.h"
#include "support/sdk_test_support.h"
#include "vynbase_fd.h"

namespace {

using family_test::make_image;
using family_test::OwnedImage;
using liveness_test::contour_of;
using liveness_test::Ctx;
using liveness_test::dims;
using liveness_test::face_record;
using liveness_test::floats;
using liveness_test::mean_of;

// Two images of one size go in with one call. The test pins how the driver packs them: one run,
// with the faces stacked along the first dimension in the caller's order, and result[i] belonging
// to images[i].
TEST(LivenessClassifierTest, IrBatchOfTwoFacesThroughTheTap) {
    sdk_test::InputTap tap;
    Ctx<IrLivenessOption> c("live_ir", VYN_LIVE_make_ir_context_from_memory);
    OwnedImage a = make_image(112, 112, VYN_IMAGE_GRAY, 1), b = make_image(112, 112, VYN_IMAGE_GRAY, 2);
    Image* images[] = {a.image, b.image};
    const LandmarkRecord records[] = {face_record(56, 56, 80), face_record(50, 60, 70)};
    const LivenessResult* result = nullptr;
    ASSERT_EQ(0, VYN_LIVE_ir_classify(c.ctx, images, records, 2, &result));
    // One run for two faces shows that they were batched, not fed one by one; the shapes below
    // with a leading 2 rest on this.
    ASSERT_EQ(1u, tap.runs());
    const sdk_test::InputTap::Run run = tap.run(0);
    const engine::HostTensor* data = run.input("data");
    const engine::HostTensor* landmark = run.input("landmark");
    // The checks below dereference both tensors, so a missing input has to end the test here.
    ASSERT_TRUE(data && landmark);
    EXPECT_EQ((std::vector<size_t>{2, 112, 112, 1}), dims(*data));
    EXPECT_EQ((std::vector<size_t>{2, 81, 2}), dims(*landmark));
    // The batch is the slowest dimension: each face takes 112 x 112 = 12544 bytes, so b's pixels
    // must start at byte 12544 of the 25088.
    std::vector<uint8_t> want = a.plane;
    want.insert(want.end(), b.plane.begin(), b.plane.end());
    EXPECT_EQ(want, liveness_test::bytes(*data));
    // Each contour is 81 points of x and y, 162 floats, so the second face's begin at index 162 of
    // 324.
    std::vector<float> points = contour_of(records[0]), second = contour_of(records[1]);
    points.insert(points.end(), second.begin(), second.end());
    EXPECT_EQ(points, floats(*landmark));
    // the network scores each face by its mean brightness
    const OwnedImage* faces[] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(mean_of(faces[i]->plane) / 255.0, result[i].score, 1e-5) << i;
        // The type scores must read exactly zero, in line with the flags of 0 this context reports
        // below.
        for (float t : result[i].type_scores) EXPECT_EQ(0.f, t);
    }
    // The start values differ from the expected ones, so a getter that returns 0 without writing
    // its output is caught.
    int flags = -1, spaces = 0;
    EXPECT_EQ(0, VYN_LIVE_ir_get_result_flags(c.ctx, &flags));
    EXPECT_EQ(0, flags);
    EXPECT_EQ(0, VYN_get_color_spaces(c.ctx, &spaces));
    EXPECT_EQ(2, spaces);
    const char* name = nullptr;
    EXPECT_EQ(0, VYN_describe(c.ctx, &name));
    EXPECT_STREQ("liveness net", name);
}

// The two pictures differ in size as well as in channels, and the two faces in place and size, so
// an RGB and an IR input exchanged on the way would show in the shapes, the bytes or the
// landmarks.
TEST(LivenessClassifierTest, RgbIrFillsThreeChannelsAndOne) {
    sdk_test::InputTap tap;
    Ctx<> c("live_rgb_ir", VYN_LIVE_make_rgb_ir_context_from_memory);
    OwnedImage rgb = make_image(40, 30, VYN_IMAGE_BGR, 3), ir = make_image(24, 20, VYN_IMAGE_GRAY, 4);
    Image* rgb_images[] = {rgb.image};
    Image* ir_images[] = {ir.image};
    // The face's centre is given x first, while image sizes are rows first: 15, 20 is the middle
    // of 40 rows by 30 columns.
    const LandmarkRecord rgb_marks[] = {face_record(15, 20, 20)};
    const LandmarkRecord ir_marks[] = {face_record(10, 12, 16)};
    const LivenessResult* result = nullptr;
    ASSERT_EQ(0, VYN_LIVE_rgb_ir_classify(c.ctx, rgb_images, rgb_marks, ir_images, ir_marks, 1,
                                          &result));
    const sdk_test::InputTap::Run run = tap.run(0);
    EXPECT_EQ((std::vector<size_t>{1, 40, 30, 3}), dims(*run.input("data_rgb")));
    EXPECT_EQ(rgb.plane, liveness_test::bytes(*run.input("data_rgb")));
    EXPECT_EQ((std::vector<size_t>{1, 24, 20, 1}), dims(*run.input("data_ir")));
    EXPECT_EQ(ir.plane, liveness_test::bytes(*run.input("data_ir")));
    EXPECT_EQ(contour_of(rgb_marks[0]), floats(*run.input("landmark_rgb")));
    EXPECT_EQ(contour_of(ir_marks[0]), floats(*run.input("landmark_ir")));
    // The test network's score follows the IR plane alone; the RGB input is covered only by the
    // tap checks above.
    EXPECT_NEAR(mean_of(ir.plane) / 255.0, result[0].score, 1e-5);
    int flags = -1, spaces = 0;
    EXPECT_EQ(0, VYN_LIVE_rgb_ir_get_result_flags(c.ctx, &flags));
    EXPECT_EQ(0, flags);
    VYN_get_color_spaces(c.ctx, &spaces);
    EXPECT_EQ(3, spaces);
}

// Depth values must reach the network unscaled: each one is converted to a float of the same
// value, and only the test network's score brings them to the range 0 to 1.
TEST(LivenessClassifierTest, DepthValuesArriveAsFloats) {
    sdk_test::InputTap tap;
    Ctx<> c("live_depth", VYN_LIVE_make_depth_context_from_memory);
    liveness_test::DepthImage d = liveness_test::make_depth(6, 5, 9);
    // Both ends of the 16-bit range are forced into the picture. A signed read would turn 65535
    // into -1, and a scaled copy would not keep it at 65535.
    d.plane[0] = 65535;
    d.plane[7] = 0;
    // the image wraps the plane: set before the first read
    Image* images[] = {d.image};
    const LandmarkRecord records[] = {face_record(3, 3, 4)};
    const float* result = nullptr;
    ASSERT_EQ(0, VYN_LIVE_depth_classify(c.ctx, images, records, 1, &result));
    const sdk_test::InputTap::Run run = tap.run(0);
    const engine::HostTensor* data = run.input("data");
    EXPECT_EQ((std::vector<size_t>{1, 6, 5, 1}), dims(*data));
    // A float holds every integer up to 2^24 exactly, so the converted plane can be compared for
    // equality, without a tolerance.
    std::vector<float> want(d.plane.begin(), d.plane.end());
    EXPECT_EQ(want, floats(*data));
    EXPECT_EQ(65535.f, floats(*data)[0]);
    // Depth contexts hand back plain floats, one per face, not LivenessResult records; the mean is
    // taken over 65535 here, not 255.
    EXPECT_NEAR(mean_of(d.plane) / 65535.0, result[0], 1e-5);
    int spaces = 0;
    VYN_get_color_spaces(c.ctx, &spaces);
    EXPECT_EQ(4, spaces);
}

// IDMix hands back two floats per face, the score and then its complement, so face i would be at 2
// * i and 2 * i + 1.
TEST(LivenessClassifierTest, IdMixPairsSumToOne) {
    Ctx<> c("live_idmix", VYN_LIVE_make_idmix_context_from_memory);
    OwnedImage ir = make_image(8, 8, VYN_IMAGE_GRAY, 5);
    liveness_test::DepthImage d = liveness_test::make_depth(8, 8, 6);
    Image* ir_images[] = {ir.image};
    Image* depth_images[] = {d.image};
    const LandmarkRecord records[] = {face_record(4, 4, 6)};
    const float* result = nullptr;
    // One array of landmark records serves both pictures of a face, unlike the RGB-IR call, which
    // takes one for each.
    ASSERT_EQ(0, VYN_LIVE_idmix_classify(c.ctx, ir_images, depth_images, records, 1, &result));
    EXPECT_NEAR(mean_of(ir.plane) / 255.0, result[0], 1e-5);
    // The sum is itself rounded, so it is compared within a few float steps of 1, not bit for bit.
    EXPECT_FLOAT_EQ(1.f, result[0] + result[1]);
    int flags = -1, spaces = 0;
    EXPECT_EQ(0, VYN_LIVE_idmix_get_result_flags(c.ctx, &flags));
    EXPECT_EQ(0, flags);
    VYN_get_color_spaces(c.ctx, &spaces);
    EXPECT_EQ(2, spaces);
}

// A record as the caller gives it: repeated tags, tags past the map, a
// count past the arrays, a missing contour tag.
TEST(LivenessClassifierTest, LandmarkRecordRules) {
    const LandmarkRecord face = face_record(10, 10, 12);
    struct Row {
        const char* what;
        int status;
        const char* line;  // the logged text, or null for none
    };
    // Each call builds its own tap and context, so run 0 belongs to the record just passed and no
    // case sees what an earlier one left.
    auto run = [&](const LandmarkRecord& r, std::vector<float>* seen,
                   std::vector<std::string>* lines) {
        sdk_test::InputTap tap;
        Ctx<IrLivenessOption> c("live_ir", VYN_LIVE_make_ir_context_from_memory);
        OwnedImage img = make_image(20, 20, VYN_IMAGE_GRAY, 1);
        Image* images[] = {img.image};
        const LivenessResult* result = nullptr;
        int status = -1;
        *lines = sdk_test::sdk_texts_of(
                [&] { status = VYN_LIVE_ir_classify(c.ctx, images, &r, 1, &result); });
        // The landmark input is read only after success, as a refused record may have no run to
        // look at; seen then keeps the values of the call before.
        if (status == 0) *seen = floats(*tap.run(0).input("landmark"));
        return status;
    };
    std::vector<float> seen;
    std::vector<std::string> lines;

    // a repeated tag: the later point; a tag of 154 or more is skipped
    LandmarkRecord twice = face;
    // The extra points go in behind the face's own, at indexes from the old count on, so count may
    // be raised only after both are written.
    twice.tags[twice.count] = sdk::landmark81_tags[3];
    twice.points[twice.count] = {77.f, 88.f};
    twice.tags[twice.count + 1] = 200;
    twice.points[twice.count + 1] = {1.f, 2.f};
    twice.count += 2;
    ASSERT_EQ(0, run(twice, &seen, &lines));
    // The repeated tag is entry 3 of the contour, whose x and y lie at 2 * 3 = 6 and 7; the later
    // point has replaced the face's own there.
    EXPECT_EQ(77.f, seen[6]);
    EXPECT_EQ(88.f, seen[7]);

    // a missing contour tag: its text and 14
    LandmarkRecord missing = face;
    // 140 is below 154, so this point is not skipped as out of range; it is filed under another
    // tag, which leaves contour entry 5 without a point.
    missing.tags[5] = 140;
    EXPECT_EQ(14, run(missing, &seen, &lines));
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos,
              lines[0].find("Error[14] Missing landmark tag: " +
                            std::to_string(sdk::landmark81_tags[5])))
            << lines[0];

    // a count past the arrays is refused before they are read
    LandmarkRecord past = face;
    // Only the count is wrong, by one; the entries stay those of a good face, so nothing else can
    // cause the refusal.
    past.count = VYN_MAX_LANDMARKS + 1;
    EXPECT_EQ(10, run(past, &seen, &lines));
}

// All rows share one context and one tap, so the run count at the end speaks for every refused
// batch together.
TEST(LivenessClassifierTest, BatchesAreCheckedBeforeAnyCopy) {
    sdk_test::InputTap tap;
    Ctx<> depth("live_depth", VYN_LIVE_make_depth_context_from_memory);
    liveness_test::DepthImage small = liveness_test::make_depth(6, 6, 1),
                              large = liveness_test::make_depth(9, 6, 2);
    // It has the size of the small depth image, so its refusal can only come from the absent depth
    // data, not from a size mismatch.
    OwnedImage gray = make_image(6, 6, VYN_IMAGE_GRAY, 3);
    const LandmarkRecord records[] = {face_record(3, 3, 4), face_record(3, 3, 4)};
    const float* result = nullptr;
    struct Row {
        const char* what;
        std::vector<Image*> images;
        uint64_t count;
        int status;
        // Null means that the logged text is not checked; the default lets rows that test only the
        // status leave it out.
        const char* line = nullptr;
    };
    // The row with too many faces supplies a single image, so the count has to be refused before
    // the array is walked. The bad image stands first in one row and second in the others, as a
    // check of only the first, or only the later ones, would miss a case. A null image gives 3,
    // not the 10 of the other rows.
    const Row rows[] = {
            {"no faces", {small.image}, 0, 10},
            {"too many faces", {small.image}, VYN_MAX_CLIENT_COUNT + 1, 10},
            // the copy would write 54 values into a view of 36
            {"a later depth image larger", {small.image, large.image}, 2, 10},
            // the image's own text, still before any copy
            {"an image without depth", {small.image, gray.image}, 2, 10, "no depth data"},
            {"a first image without depth", {gray.image, small.image}, 2, 10, "no depth data"},
            {"a null image", {small.image, nullptr}, 2, 3, "null pointer: images"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> lines;
        int status = -1;
        lines = sdk_test::sdk_texts_of([&] {
            status = VYN_LIVE_depth_classify(depth.ctx, r.images.data(), records, r.count, &result);
        });
        EXPECT_EQ(r.status, status);
        // result is not reset between rows: it must still be null after each refusal, and a value
        // written by one row would also fail the rows after it.
        EXPECT_EQ(nullptr, result);
        if (r.line) {
            ASSERT_EQ(1u, lines.size());
            EXPECT_NE(std::string::npos, lines[0].find(r.line)) << lines[0];
        }
    }
    EXPECT_EQ(0u, tap.runs());
}

// A maker that refuses a pack must leave the context null, log the reason and give back whatever
// it took while reading.
TEST(LivenessClassifierTest, MakersCheckCountKindAndKey) {
    struct Row {
        const char* pack;
        int status;
        const char* line;
    };
    const Row rows[] = {
            {"live_depth_kind", 5, "Error[5] Depth: no driver available for depth"},
            {"live_depth_two", 6, "Error[6] unexpected number of models: 2"},
            // the default key does not decipher what the liveness key does
            {"live_depth_default", 1, "The checksum of the file cannot be verified"},
    };
    // the file maker reads the same pack; the pools exist from here on
    void* made = nullptr;
    // A context is made and released once before any counting, so that what the first creation
    // leaves behind is already in every row's baseline.
    ASSERT_EQ(0, VYN_LIVE_make_depth_context_from_file(family_test::file_pack("live_depth").c_str(),
                                                       nullptr, &made));
    VYN_release(made);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pack);
        // The counters are taken anew for each row, so a difference points at the pack that caused
        // it.
        const family_test::Counters before = family_test::counters();
        std::vector<uint8_t> blob = family_test::memory_pack(r.pack);
        void* ctx = nullptr;
        int status = -1;
        auto lines = sdk_test::sdk_texts_of([&] {
            status = VYN_LIVE_make_depth_context_from_memory(blob.data(), nullptr, &ctx);
        });
        EXPECT_EQ(nullptr, ctx);
        // Equal counters mean that the failed maker kept nothing it had counted, although some
        // packs are refused only after part of them has been read.
        EXPECT_TRUE(before == family_test::counters());
        EXPECT_EQ(r.status, status);
        ASSERT_FALSE(lines.empty());
        // More than one text may be logged on the way out; the last is the one that has to name
        // the cause.
        EXPECT_NE(std::string::npos, lines.back().find(r.line)) << lines.back();
    }
    void* ctx = nullptr;
    auto lines = sdk_test::sdk_texts_of([&] {
        // The address of ctx serves only as a non-null data pointer, so the one null the maker can
        // complain of first is the result.
        EXPECT_EQ(3, VYN_LIVE_make_idmix_context_from_memory(&ctx, nullptr, nullptr));
    });
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("null pointer: result"));
}

TEST(LivenessClassifierTest, EntriesCheckArgumentsAndKinds) {
    Ctx<> depth("live_depth", VYN_LIVE_make_depth_context_from_memory);
    Ctx<> rgb_ir("live_rgb_ir", VYN_LIVE_make_rgb_ir_context_from_memory);
    OwnedImage img = make_image(8, 8, VYN_IMAGE_BGR, 1);
    Image* images[] = {img.image};
    const LandmarkRecord records[] = {face_record(4, 4, 6)};
    const LivenessResult* result = nullptr;
    int flags = -1;
    // depth contexts have no flags
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_LIVE_fmp_get_result_flags(depth.ctx, &flags));
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT,
              VYN_LIVE_ir_classify(rgb_ir.ctx, images, records, 1, &result));
    // An image handle is no context at all, yet it is refused with the same status as a context of
    // another kind.
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_LIVE_ir_get_result_flags(img.image, &flags));
    // A refused getter must leave the caller's variable alone.
    EXPECT_EQ(-1, flags);
    struct Row {
        const char* name;
        std::function<int()> call;
    };
    const Row rows[] = {
            {"result", [&] { return VYN_LIVE_rgb_ir_get_result_flags(rgb_ir.ctx, nullptr); }},
            {"ctx", [&] { return VYN_LIVE_rgb_ir_get_result_flags(nullptr, &flags); }},
            {"ir_landmarks",
             [&] {
                 // The same BGR image stands in for the IR one; its kind does not matter, since
                 // the null landmarks are refused first.
                 return VYN_LIVE_rgb_ir_classify(rgb_ir.ctx, images, records, images, nullptr, 1,
                                                 &result);
             }},
            {"landmark_maps",
             [&] {
                 const float* r = nullptr;
                 return VYN_LIVE_depth_classify(depth.ctx, images, nullptr, 1, &r);
             }},
            {"depth_images",
             [&] {
                 const float* r = nullptr;
                 // The context is a depth one, wrong for this call, and still the null array is
                 // what gets reported: arguments are checked for null before the context's kind.
                 return VYN_LIVE_idmix_classify(depth.ctx, images, nullptr, records, 1, &r);
             }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        int status = -1;
        auto lines = sdk_test::sdk_texts_of([&] { status = r.call(); });
        EXPECT_EQ(3, status);
        ASSERT_EQ(1u, lines.size());
        EXPECT_NE(std::string::npos, lines[0].find(std::string("null pointer: ") + r.name));
    }
    EXPECT_EQ(nullptr, result);
}

// The shape is chosen by input name: data takes the given height and width with one channel,
// landmark ignores them, and a name the provider does not know gives {0}.
TEST(LivenessClassifierTest, ProviderShapes) {
    EXPECT_TRUE(dnn::TensorShape({1, 128, 96, 1})
                        .eq_shape(sdk::liveness_input_shape("data", 128, 96)));
    EXPECT_TRUE(dnn::TensorShape({1, 81, 2}).eq_shape(sdk::liveness_input_shape("landmark", 128, 96)));
    EXPECT_TRUE(dnn::TensorShape({0}).eq_shape(sdk::liveness_input_shape("data_ir", 128, 96)));
}

// With fixed shapes (and the SDK building the graph) the network's inputs
// are loaded with the provider's shapes; without, as the model has them.
TEST(LivenessClassifierTest, FixedShapesAtLoad) {
    // The driver is built directly below, not through a context maker, so the test starts the
    // engine itself.
    sdk::start_engine();
    sdk_test::ScopedGlobalOption sdk_graph(6, 1);
    for (bool fixed : {true, false}) {
        SCOPED_TRACE(fixed);
        std::vector<uint8_t> blob = family_test::memory_pack("live_ir");
        auto reader = sdk::LivenessKeyPack::open_memory(blob.data());
        sdk::InputStream& model = *reader->model_stream(0);
        // Reading the kind string also moves the stream past it; the driver's constructor has to
        // start at what follows.
        EXPECT_EQ("infrared", sdk::read_string(model));
        DeviceOption device{};
        device.dev_id = VYN_DEFAULT_CPU_DEVICE;
        // 128 and 96 are passed in both rounds; only the flag decides whether they are used.
        sdk::LivenessClassifierDriver driver(model, *reader->load_context(0, 0), device, 128, 96,
                                             fixed, "clsfy");
        const auto& inputs = driver.network().tensor_map;
        // 8 x 8 is the size stored in the model, which remains when fixed shapes are off.
        const std::vector<size_t> want =
                fixed ? std::vector<size_t>{1, 128, 96, 1} : std::vector<size_t>{1, 8, 8, 1};
        EXPECT_EQ(want, dims(*inputs.at("data")));
        // The landmark shape is the same either way, so only the data input tells the two rounds
        // apart.
        EXPECT_EQ((std::vector<size_t>{1, 81, 2}), dims(*inputs.at("landmark")));
    }
    // the IR maker's option reaches the driver; the flag is the caller's
    // byte, any non-zero one asking for fixed shapes: those shapes then
    // refuse an image of another size
    OwnedImage img = make_image(128, 96, VYN_IMAGE_GRAY, 1), other = make_image(40, 40, VYN_IMAGE_GRAY, 2);
    const LandmarkRecord records[] = {face_record(48, 64, 60)};
    for (uint8_t byte : {1, 2}) {
        SCOPED_TRACE(int(byte));
        IrLivenessOption option{};
        option.device.dev_id = VYN_DEFAULT_CPU_DEVICE;
        option.input_height = 128;
        option.input_width = 96;
        // The byte is copied raw because assigning 2 to a bool would store 1, and the second round
        // would then repeat the first.
        std::memcpy(&option.fixed_input_shape, &byte, 1);
        Ctx<IrLivenessOption> c("live_ir", VYN_LIVE_make_ir_context_from_memory, &option);
        Image* images[] = {img.image};
        const LivenessResult* result = nullptr;
        // The image of the fixed size has to pass first: the refusal below, from the same context
        // and record, is then due to the 40 x 40 picture.
        EXPECT_EQ(0, VYN_LIVE_ir_classify(c.ctx, images, records, 1, &result));
        images[0] = other.image;
        EXPECT_NE(0, VYN_LIVE_ir_classify(c.ctx, images, records, 1, &result));
    }
}

}  // namespace
