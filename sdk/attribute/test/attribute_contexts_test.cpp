// The attribute contexts through the exported header over synthetic packs
// from file and memory: the makers' failure texts, the predict entries' checks
// and per-face values (each head adds its crop's mean, so faces on plain
// pictures of known brightness give known values), descriptions, colour
// spaces and the option byte that becomes allow_sdk_graph.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "attribute_kit.h"
#include "sdk/context.h"
#include "sdk/model/driver.h"
#include "support/engine_start.h"
#include "support/model_kit.h"
#include "support/sdk_test_support.h"
#include "vynbase_fd.h"

// Clients are built against these layouts, so a field that is added, moved or widened must stop
// the build. Here two 4-byte fields precede two float scores: 8 + 8 = 16.
static_assert(sizeof(AgeGenderResult) == 16, "AgeGenderResult");
static_assert(offsetof(AgeGenderResult, gender_scores) == 8, "AgeGenderResult");
// Two states take 8 bytes and two rows of six float scores take 48, which makes 56.
static_assert(sizeof(EyeStatusResult) == 56, "EyeStatusResult");
static_assert(offsetof(EyeStatusResult, eye_scores) == 8, "EyeStatusResult");
static_assert(sizeof(MouthStatusResult) == 20, "MouthStatusResult");
static_assert(sizeof(PoseResult) == 12, "PoseResult");
// OptionByte24 below writes this byte by its offset and depends on the position.
static_assert(offsetof(ContextOption, option_flag) == 24, "ContextOption");

namespace {

using namespace attribute_test;
using sdk_test::sdk_texts_of;
using Texts = std::vector<std::string>;

using FileMaker = int (*)(const char*, const ContextOption*, void**);
using MemoryMaker = int (*)(const void*, const ContextOption*, void**);
using Predict = int (*)(void*, const Image* const*, const LandmarkRecord*, int, const void**);

// One row describes one attribute family. All entry points share these signatures, so a test can
// loop over the table and drive each family alike; results come back as untyped pointers that the
// test casts to the family's own result type.
struct Family {
    const char* name;
    FileMaker from_file;
    MemoryMaker from_memory;
    Predict predict;
    const char* pack;
    // Tells whether the family is expected to pass the option's byte on to its driver.
    bool reads_flag;
};

const Family kFamilies[] = {
        {"age_gender", VYN_make_age_gender_context_from_file,
         VYN_make_age_gender_context_from_memory, VYN_predict_age_gender, "age_gender", false},
        {"blurness", VYN_make_blurness_context_from_file, VYN_make_blurness_context_from_memory,
         VYN_predict_blurness, "blurness", true},
        {"eye_status", VYN_make_eye_status_context_from_file,
         VYN_make_eye_status_context_from_memory, VYN_predict_eye_status, "eye_status", true},
        {"minority", VYN_make_minority_context_from_file, VYN_make_minority_context_from_memory,
         VYN_predict_minority, "minority", false},
        {"mouth_status", VYN_make_mouth_status_context_from_file,
         VYN_make_mouth_status_context_from_memory, VYN_predict_mouth_status, "mouth_status", true},
        {"pose", VYN_make_pose_context_from_file, VYN_make_pose_context_from_memory,
         VYN_predict_pose, "pose", true},
        {"quality", VYN_make_quality_context_from_file, VYN_make_quality_context_from_memory,
         VYN_predict_quality, "quality", false},
};

// An unknown name throws, so a misspelt family fails its test instead of testing another one.
const Family& family(const std::string& name) {
    for (const Family& f : kFamilies)
        if (name == f.name) return f;
    throw std::runtime_error("no family " + name);
}

// Makes a context from a synthetic pack, by default from memory and without an option. The check
// on the status is non-fatal because gtest's fatal assertions need a function returning void;
// after a failure the Handle carries whatever the maker left in ctx, which starts as null.
Handle make(const Family& f, const std::string& pack, bool file = false,
            const ContextOption* option = nullptr) {
    void* ctx = nullptr;
    const int status = file ? f.from_file(pack_path(pack).c_str(), option, &ctx)
                            : f.from_memory(memory_pack(pack).data(), option, &ctx);
    EXPECT_EQ(0, status) << f.name << " " << pack;
    return Handle(ctx);
}

// Face 0 on a plain picture of 51, face 1 on one of 204.
struct TwoPictures {
    // A uniform picture has the same mean wherever a crop falls inside it, so the expected values
    // do not depend on crop geometry. These two members must stay ahead of images, whose
    // initialiser takes their handles.
    Picture dark = Picture::uniform(51), light = Picture::uniform(204);
    const Image* images[2] = {dark.handle(), light.handle()};
    // The faces differ in position, size and turn; the pose check relies on the two turns.
    std::vector<LandmarkRecord> faces = {face_record(face_map(170, 120, 90, 0.3f)),
                                         face_record(face_map(120, 130, 60, -0.2f))};
};

const float kMeans[2] = {0.2f, 0.8f};  // 51 / 255, 204 / 255

// Each family's per-face values, from file and from memory.
TEST(AttributeContextTest, PerFaceValues) {
    TwoPictures t;
    // Both makers must lead to the same numbers, so the whole set of checks runs once for each.
    for (bool file : {false, true}) {
        const std::string how = file ? " from file" : " from memory";
        const void* r = nullptr;
        Handle ag = make(family("age_gender"), "age_gender", file);
        ASSERT_EQ(0, VYN_predict_age_gender(ag.p, t.images, t.faces.data(), 2, &r));
        for (size_t i = 0; i < 2; ++i) {
            const auto& a = static_cast<const AgeGenderResult*>(r)[i];
            // Age follows the crop's mean while the gender scores are constants, so a swap of the
            // two faces would show up in the age.
            EXPECT_NEAR(kMeans[i], a.age, 1e-6) << how;
            EXPECT_EQ(1, a.gender);
            EXPECT_EQ(0.25f, a.gender_scores[0]);
            EXPECT_EQ(0.75f, a.gender_scores[1]);
        }
        Handle ag2 = make(family("age_gender"), "age_gender2", file);
        ASSERT_EQ(0, VYN_predict_age_gender(ag2.p, t.images, t.faces.data(), 2, &r));
        // This pack reports age a hundred times larger, 80 for the light picture, and the
        // tolerance grows by the same factor.
        EXPECT_NEAR(100 * kMeans[1], static_cast<const AgeGenderResult*>(r)[1].age, 1e-4) << how;
        // These three families return a bare array with one float per face, so they can share one
        // loop.
        for (const char* name : {"blurness", "minority", "quality"}) {
            Handle c = make(family(name), name, file);
            ASSERT_EQ(0, family(name).predict(c.p, t.images, t.faces.data(), 2, &r)) << name;
            for (size_t i = 0; i < 2; ++i)
                EXPECT_NEAR(kMeans[i], static_cast<const float*>(r)[i], 1e-6) << name << how;
        }
        Handle eye = make(family("eye_status"), "eye_status", file);
        ASSERT_EQ(0, VYN_predict_eye_status(eye.p, t.images, t.faces.data(), 2, &r));
        for (size_t i = 0; i < 2; ++i) {
            const auto& e = static_cast<const EyeStatusResult*>(r)[i];
            for (size_t k = 0; k < 2; ++k) {
                // The first score is 0.3 for the dark face and about 0.9 for the light one. The
                // latter nearly ties the constant 0.9, so the expected state below is worked out
                // with the same float sum instead of being written as a fixed number.
                EXPECT_NEAR(0.1f + kMeans[i], e.eye_scores[k][0], 1e-6);
                EXPECT_EQ(0.9f, e.eye_scores[k][1]);
                EXPECT_EQ(0.f, e.eye_scores[k][5]);
                // 0.9 at 1 and 3, beaten by 0.1 + 0.8 only when above
                EXPECT_EQ(0.1f + kMeans[i] > 0.9f ? 0 : 1, e.eye_state[k]) << i;
            }
        }
        Handle mouth = make(family("mouth_status"), "mouth_status", file);
        ASSERT_EQ(0, VYN_predict_mouth_status(mouth.p, t.images, t.faces.data(), 2, &r));
        const auto* m = static_cast<const MouthStatusResult*>(r);
        // The first score is the mean plus 0.2, hence 0.4 and 1.0. That moves the state from entry
        // 1 on the dark face to entry 0 on the light one, so both outcomes are covered.
        EXPECT_NEAR(0.4f, m[0].scores[0], 1e-6);
        EXPECT_EQ(1, m[0].state);
        EXPECT_NEAR(1.0f, m[1].scores[0], 1e-6);
        EXPECT_EQ(0, m[1].state);
        EXPECT_EQ(0.1f, m[1].scores[3]);
        Handle pose = make(family("pose"), "pose", file);
        ASSERT_EQ(0, VYN_predict_pose(pose.p, t.images, t.faces.data(), 2, &r));
        const auto* p = static_cast<const PoseResult*>(r);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_NEAR(kMeans[i], p[i].pose0, 1e-6);
            EXPECT_EQ(-0.25f, p[i].pose1);
        }
        // the faces turn 0.3 and -0.2: the rolls differ by their turns
        EXPECT_NEAR(0.5f, p[1].roll - p[0].roll, 1e-4);
    }
}

// A call's results stay as they were until the next call on the same
// context; calls on another context leave them alone.
TEST(AttributeContextTest, ResultsLiveUntilTheNextCall) {
    TwoPictures t;
    // Two contexts of one family, so that storage shared between contexts of the same kind would
    // be noticed.
    Handle a = make(family("pose"), "pose"), b = make(family("pose"), "pose", true);
    const void *ra = nullptr, *rb = nullptr;
    ASSERT_EQ(0, VYN_predict_pose(a.p, t.images, t.faces.data(), 2, &ra));
    // Copies the values themselves, because ra points at results owned by the context and
    // comparing through it alone would prove nothing.
    const PoseResult kept[2] = {static_cast<const PoseResult*>(ra)[0],
                                static_cast<const PoseResult*>(ra)[1]};
    // The other context runs once with one face and once with none, so neither a shorter nor an
    // empty batch may disturb the results held by the first.
    ASSERT_EQ(0, VYN_predict_pose(b.p, t.images + 1, t.faces.data(), 1, &rb));
    ASSERT_EQ(0, VYN_predict_pose(b.p, t.images, t.faces.data(), 0, &rb));
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(kept[i].roll, static_cast<const PoseResult*>(ra)[i].roll);
        EXPECT_EQ(kept[i].pose0, static_cast<const PoseResult*>(ra)[i].pose0);
    }
    // The light picture now comes first, so element 0 must change from 0.2 to 0.8.
    ASSERT_EQ(0, VYN_predict_pose(a.p, t.images + 1, t.faces.data(), 1, &ra));
    EXPECT_NEAR(kMeans[1], static_cast<const PoseResult*>(ra)[0].pose0, 1e-6);
}

TEST(AttributeContextTest, BlurnessFromRectangles) {
    TwoPictures t;
    Handle c = make(family("blurness"), "blurness");
    const DetectRect rects[2] = {{0.9f, 0, 40, 30, 140, 130, 0.f},
                                 {0.8f, 2, 150, 60, 230, 140, 0.f}};
    const float* r = nullptr;
    // Rectangles replace landmarks as the source of the crop, yet the means stay 0.2 and 0.8
    // because the pictures are uniform.
    ASSERT_EQ(0, VYN_predict_blurness_from_rect(c.p, t.images, rects, 2, &r));
    EXPECT_NEAR(kMeans[0], r[0], 1e-6);
    EXPECT_NEAR(kMeans[1], r[1], 1e-6);
    // the landmark entry replaces the array
    const void* l = nullptr;
    ASSERT_EQ(0, VYN_predict_blurness(c.p, t.images + 1, t.faces.data(), 1, &l));
    EXPECT_NEAR(kMeans[1], static_cast<const float*>(l)[0], 1e-6);
    DetectRect bad = rects[0];
    bad.orientation = 5;
    // A recognisable non-null pointer: finding it unchanged afterwards shows that the failed call
    // did not write its result argument.
    r = reinterpret_cast<const float*>(0x5a5a);
    EXPECT_EQ(Texts{"SDK[ERR] Error[10] unknown orientation"}, sdk_texts_of([&] {
                  EXPECT_EQ(10, VYN_predict_blurness_from_rect(c.p, t.images, &bad, 1, &r));
              }));
    EXPECT_EQ(reinterpret_cast<const float*>(0x5a5a), r);
    // the rectangle entry on another family
    Handle q = make(family("quality"), "quality");
    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT,
              VYN_predict_blurness_from_rect(q.p, t.images, rects, 2, &r));
}

// Broken packs: the status, the line, no context, the live count restored;
// from memory and from file.
TEST(AttributeContextTest, MakerFailureTexts) {
    const std::string e = "SDK[ERR] ";
    // Status and wording belong to each family and are pinned as they are. A pack with two models
    // gives 6 for age_gender, 1 for blurness, pose and quality, and 4 for the others, and the
    // lines with status 1 carry no Error tag. Given blurness_two, age_gender complains of the
    // config and not of the count, which fixes the order of its checks.
    const struct {
        const char* family;
        const char* pack;
        int status;
        std::string line;
    } rows[] = {
            {"age_gender", "blurness", 4, e + "Error[4] unknown config: ctx/blurness"},
            {"age_gender", "blurness_two", 4, e + "Error[4] unknown config: ctx/blurness"},
            {"age_gender", "age_gender_two", 6, e + "Error[6] unexpected number of models: 2"},
            {"age_gender", "age_gender_kind_eye", 5,
             e + "Error[5] AgeGenderDriver meets a model that requires attr/eye_status"},
            {"blurness", "age_gender", 4,
             e + "Error[4] BlurnessContext unknown config ctx/age_gender"},
            {"blurness", "blurness_two", 1,
             e + "BlurnessContextImpl unexpected number of models: 2"},
            {"eye_status", "eye_status_two", 4,
             e + "Error[4] EyeStatusContextImpl unexpected number of models: 2"},
            {"eye_status", "age_gender", 5,
             e + "Error[5] EyeStatusDriver meets a model that requires attr/age_gender"},
            {"minority", "minority_two", 4,
             e + "Error[4] MinorContextImpl unexpected number of models: 2"},
            {"mouth_status", "mouth_status_two", 4,
             e + "Error[4] MouthStatusContextImpl unexpected number of models: 2"},
            {"pose", "pose_two", 1, e + "PoseContextImpl unexpected number of models: 2"},
            {"quality", "quality_two", 1, e + "QualityContextImpl unexpected number of models: 2"},
            {"quality", "age_gender", 4,
             e + "Error[4] QualityContext unknown config ctx/age_gender"},
    };
    for (const auto& r : rows) {
        const Family& f = family(r.family);
        for (bool file : {false, true}) {
            // Read afresh for each attempt, so that a context left behind by a failed maker is
            // pinned to its own row.
            const int live = sdk::live_contexts();
            void* ctx = reinterpret_cast<void*>(0x5a5a);
            int status = -1;
            const std::vector<uint8_t> pack = memory_pack(r.pack);
            const Texts lines = sdk_texts_of([&] {
                status = file ? f.from_file(pack_path(r.pack).c_str(), nullptr, &ctx)
                              : f.from_memory(pack.data(), nullptr, &ctx);
            });
            const std::string what = std::string(r.family) + " " + r.pack + (file ? " file" : "");
            EXPECT_EQ(r.status, status) << what;
            // Fatal on purpose, since back() on an empty vector is undefined. Comparing the last
            // line alone leaves room for earlier ones.
            ASSERT_FALSE(lines.empty()) << what;
            EXPECT_EQ(r.line, lines.back()) << what;
            EXPECT_EQ(reinterpret_cast<void*>(0x5a5a), ctx) << what;
            EXPECT_EQ(live, sdk::live_contexts()) << what;
        }
    }
    // the pack kind is the eye-status driver's business only
    Handle ok = make(family("eye_status"), "age_gender_kind_eye");
    const std::string n = e + "null pointer: ";
    for (const Family& f : kFamilies) {
        void* ctx = nullptr;
        // The first call passes null for both the path and the result and must name the path,
        // which fixes the order of the checks. In the last call the address of ctx merely serves
        // as non-null config data, as the null result is what gets reported.
        EXPECT_EQ((Texts{n + "config_path", n + "result", n + "config_data", n + "result"}),
                  sdk_texts_of([&] {
                      EXPECT_EQ(3, f.from_file(nullptr, nullptr, nullptr));
                      EXPECT_EQ(3, f.from_file("x", nullptr, nullptr));
                      EXPECT_EQ(3, f.from_memory(nullptr, nullptr, &ctx));
                      EXPECT_EQ(3, f.from_memory(&ctx, nullptr, nullptr));
                  }))
                << f.name;
        EXPECT_EQ(nullptr, ctx);
        // A path that cannot be opened has its own status, 9.
        EXPECT_EQ(9, f.from_file("/nonexistent/pack.cfg", nullptr, &ctx)) << f.name;
    }
}

TEST(AttributeContextTest, PredictChecks) {
    TwoPictures t;
    const std::string n = "SDK[ERR] null pointer: ";
    for (const Family& f : kFamilies) {
        Handle c = make(f, f.pack);
        // Pose serves as the foreign context for the other families and quality for pose itself,
        // so the handle is valid but of the wrong kind. Wrapping one side in std::string makes ==
        // compare text instead of pointers.
        Handle other = make(family(f.name == std::string("pose") ? "quality" : "pose"),
                            f.name == std::string("pose") ? "quality" : "pose");
        // With count 2 the null at index 1 is in range and must be reported; with count 1 the same
        // array is acceptable.
        const Image* with_null[3] = {t.images[0], nullptr, nullptr};
        // Each row breaks one argument and names the status and log line it expects, with an empty
        // line meaning that nothing may be logged. The lambdas capture by reference, so the table
        // has to stay inside this loop, next to the handles it uses.
        const struct {
            const char* what;
            std::function<int(const void**)> call;
            int status;
            std::string line;
        } rows[] = {
                {"ctx",
                 [&](const void** r) { return f.predict(nullptr, t.images, t.faces.data(), 2, r); },
                 3, n + "ctx"},
                {"images",
                 [&](const void** r) { return f.predict(c.p, nullptr, t.faces.data(), 2, r); }, 3,
                 n + "images"},
                {"images[i]",
                 [&](const void** r) { return f.predict(c.p, with_null, t.faces.data(), 2, r); }, 3,
                 n + "images[i]"},
                {"faces", [&](const void** r) { return f.predict(c.p, t.images, nullptr, 0, r); },
                 3, n + "faces"},
                {"result",
                 [&](const void**) { return f.predict(c.p, t.images, t.faces.data(), 2, nullptr); },
                 3, n + "result"},
                {"other family",
                 [&](const void** r) { return f.predict(other.p, t.images, t.faces.data(), 2, r); },
                 VYN_STATUS_WRONG_CONTEXT, ""},
                {"image for ctx",
                 [&](const void** r) {
                     // The context parameter is a void pointer, so the compiler accepts an image
                     // handle here; the entry point has to recognise at run time that it is no
                     // context.
                     return f.predict(const_cast<Image*>(t.images[0]), t.images, t.faces.data(), 2,
                                      r);
                 },
                 VYN_STATUS_WRONG_CONTEXT, ""},
                {"negative count",
                 [&](const void** r) { return f.predict(c.p, t.images, t.faces.data(), -1, r); },
                 10, "SDK[ERR] Error[10] negative face count: -1"},
        };
        for (const auto& r : rows) {
            // The same marker is used for each row: whatever check fails, the caller's result
            // pointer must stay untouched.
            const void* result = reinterpret_cast<const void*>(0x5a5a);
            int status = -1;
            const Texts lines = sdk_texts_of([&] { status = r.call(&result); });
            EXPECT_EQ(r.status, status) << f.name << " " << r.what;
            EXPECT_EQ(r.line.empty() ? Texts{} : Texts{r.line}, lines) << f.name << " " << r.what;
            EXPECT_EQ(reinterpret_cast<const void*>(0x5a5a), result) << f.name << " " << r.what;
        }
        // a null beyond count is never read; count 0 succeeds
        const void* result = nullptr;
        EXPECT_EQ(0, f.predict(c.p, with_null, t.faces.data(), 1, &result)) << f.name;
        EXPECT_EQ(0, f.predict(c.p, t.images, t.faces.data(), 0, &result)) << f.name;
    }
}

TEST(AttributeContextTest, DescriptionsAndColourSpaces) {
    // Blurness appears twice because its colour space depends on the pack and not just on the
    // family.
    const struct {
        const char *family, *pack, *description;
        int color_spaces;
    } rows[] = {{"age_gender", "age_gender", "age gender", 2},
                {"blurness", "blurness", "blurness", 2},
                {"blurness", "blurness_gray", "blurness", 1},
                {"eye_status", "eye_status", "eye status", 1},
                {"minority", "minority", "minority", 2},
                {"mouth_status", "mouth_status", "mouth status", 1},
                {"pose", "pose", "pose", 1},
                {"quality", "quality", "quality", 2}};
    for (const auto& r : rows) {
        // One context from memory and one from file, since both makers must fill in the
        // description and the colour space.
        Handle a = make(family(r.family), r.pack), b = make(family(r.family), r.pack, true);
        for (void* ctx : {a.p, b.p}) {
            const char* text = nullptr;
            int cs = 0;
            ASSERT_EQ(0, VYN_describe(ctx, &text)) << r.pack;
            EXPECT_STREQ(r.description, text) << r.pack;
            ASSERT_EQ(0, VYN_get_color_spaces(ctx, &cs));
            EXPECT_EQ(r.color_spaces, cs) << r.pack;
        }
    }
}

// What each run's driver was given: whether its graph is the SDK's (no
// first-run check), as option 6 makes it from allow_sdk_graph.
class GraphTap final : public sdk::DriverInputTap {
public:
    // Registration is global, so one tap may exist at a time, and it must be alive during the runs
    // it is meant to see. The destructor clears the pointer before the object goes away.
    GraphTap() { sdk::set_driver_input_tap_for_test(this); }
    ~GraphTap() override { sdk::set_driver_input_tap_for_test(nullptr); }
    void on_execute(const sdk::ModelDriver&, const sdk::Network& network) override {
        // The lock keeps the vector whole should runs report from more than one thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        // The null test comes first because a network without a graph has no options to read; such
        // a run counts as false.
        sdk_graph.push_back(network.graph && !network.graph->options().var_sanity_check_first_run);
    }
    std::mutex m_mutex;
    std::vector<bool> sdk_graph;
};

// The byte at offset 24 of the option goes to the driver as
// allow_sdk_graph in exactly four families; any non-zero byte is true (a C
// client's byte need not be 0 or 1).
TEST(AttributeContextTest, OptionByte24) {
    TwoPictures t;
    // The byte has no visible effect unless option 6 is on, so it is set for the length of this
    // test.
    sdk_test::ScopedGlobalOption sdk_graph(6, 1);
    for (uint8_t byte : {uint8_t(1), uint8_t(2), uint8_t(0xFF)}) {
        // Raw storage lets the test place values such as 2 or 0xFF that a bool cannot hold, and
        // alignas makes the cast below valid in alignment. The byte has to be written after the
        // memcpy, which would otherwise overwrite it.
        alignas(ContextOption) uint8_t raw[sizeof(ContextOption)] = {};
        ContextOption device{};
        device.device.device_type = VYN_DEVICE_CPU;
        std::memcpy(raw, &device, sizeof device);
        raw[24] = byte;
        const auto* option = reinterpret_cast<const ContextOption*>(raw);
        for (const Family& f : kFamilies) {
            // Without an option the flag must be false in each family, including those that read
            // it.
            for (const ContextOption* o : {static_cast<const ContextOption*>(nullptr), option}) {
                Handle c = make(f, f.pack, false, o);
                // The tap is created after the context, so warm-up runs made while a driver is
                // constructed are not recorded. That is why exactly one entry is expected below.
                GraphTap tap;
                const void* r = nullptr;
                // the SDK's graph has constant shapes: the batch may not run
                (void)sdk_texts_of([&] { f.predict(c.p, t.images, t.faces.data(), 1, &r); });
                ASSERT_EQ(1u, tap.sdk_graph.size()) << f.name;
                // Of the seven families, the four marked in the table must show the flag; the
                // other three must stay false even with an option present.
                EXPECT_EQ(o && f.reads_flag, tap.sdk_graph[0])
                        << f.name << (o ? " flag " + std::to_string(byte) : "");
            }
        }
    }
}

TEST(AttributeContextTest, FailedRunsLeaveTheContextUsable) {
    TwoPictures t;
    Handle c = make(family("mouth_status"), "mouth_status");
    // Starts from an ordinary face and collapses the four mouth points onto one spot, so the
    // alignment still works and the box alone has no extent.
    sdk::LandmarkMap flat = face_map(160, 120, 80, 0.f);
    for (uint32_t tag : {66u, 112u, 80u, 81u}) flat.set(tag, {160.f, 150.f});
    // The good face comes first, so the same array succeeds with count 1 and fails with count 2,
    // and the message must name index 1.
    const LandmarkRecord faces[2] = {t.faces[0], face_record(flat)};
    const void* r = nullptr;
    ASSERT_EQ(0, VYN_predict_mouth_status(c.p, t.images, faces, 1, &r));
    const void* kept = r;
    EXPECT_EQ((Texts{"SDK[ERR] Error[10] the mouth box of face 1 has zero width or height"}),
              sdk_texts_of([&] {
                  EXPECT_EQ(10, VYN_predict_mouth_status(c.p, t.images, faces, 2, &r));
              }));
    EXPECT_EQ(kept, r);
    // the failed call released the mutex and left the last results alone
    EXPECT_NEAR(0.4f, static_cast<const MouthStatusResult*>(r)->scores[0], 1e-6);
    // A further successful run with the light picture shows that the context still computes and
    // does not merely repeat its stored results.
    ASSERT_EQ(0, VYN_predict_mouth_status(c.p, t.images + 1, faces, 1, &r));
    EXPECT_NEAR(1.0f, static_cast<const MouthStatusResult*>(r)->scores[0], 1e-6);
    // tags beyond the map's 154 slots are skipped
    LandmarkRecord wide = t.faces[0];
    // Appends an extra tag behind the valid ones. The record must be accepted and the score must
    // still be 0.4, as for the plain face.
    wide.tags[wide.count] = 300;
    wide.points[wide.count] = {1.f, 1.f};
    ++wide.count;
    ASSERT_EQ(0, VYN_predict_mouth_status(c.p, t.images, &wide, 1, &r));
    EXPECT_NEAR(0.4f, static_cast<const MouthStatusResult*>(r)->scores[0], 1e-6);
    // a missing landmark
    LandmarkRecord missing = t.faces[0];
    // Cutting the count hides the later landmarks without altering the arrays.
    missing.count = 3;
    int status = 0;
    const Texts lines = sdk_texts_of(
            [&] { status = VYN_predict_mouth_status(c.p, t.images, &missing, 1, &r); });
    // The status and the single line are fixed, but the message is matched by its beginning, so
    // the test does not depend on which missing tag is met first.
    EXPECT_EQ(14, status);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].find("SDK[ERR] Error[14] Missing landmark tag: ")) << lines[0];
}

}  // namespace
