// The landmark, rc, refiner, attribute and face-detail contexts through the
// exported entries, over the synthetic packs: discs drawn in known cells,
// the centroid models put landmark 40 on each disc's centre, the constant
// heads give known attributes, and broken packs and arguments give the
// specified statuses and texts with the results untouched.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "sdk/context.h"
#include "sdk/entry.h"
#include "sdk/image/landmark.h"
#include "sdk/landmark/landmark_contexts.h"
#include "support/model_kit.h"
#include "support/sdk_test_support.h"
#include "landmark_scene.h"

namespace {

using landmark_test::memory_pack;
using landmark_test::pack_path;
using landmark_test::Scene;
using sdk_test::sdk_texts_of;
using Texts = std::vector<std::string>;

// googletest calls SetUp once before the first test, so the engine is running before any context
// is made. One OpenCV thread keeps its drawing and resizing on the calling thread.
struct EngineStart : ::testing::Environment {
    void SetUp() override {
        sdk::start_engine();
        cv::setNumThreads(1);
    }
};
// The variable exists so that the registration runs during static initialisation, before the tests
// are started. googletest takes ownership of the environment and deletes it, so it must not be
// deleted here.
const auto* const kEngineStart = ::testing::AddGlobalTestEnvironment(new EngineStart);


// Releases the context when the scope ends, also when an ASSERT leaves the test early. A copy
// would release the same context twice, so handles are filled in place through p and not passed
// around.
struct Handle {
    void* p = nullptr;
    ~Handle() { VYN_release(p); }
};

// Finds a point by its tag and not by its position, so the tests do not depend on the order of
// points in a record. A missing tag is reported as a failure and gives (0, 0), which lets the test
// run on.
LandmarkPoint landmark(const LandmarkRecord& r, uint32_t tag) {
    for (uint64_t i = 0; i < r.count; ++i)
        if (r.tags[i] == tag) return r.points[i];
    ADD_FAILURE() << "no landmark " << tag;
    return {0.f, 0.f};
}

// Reads records[0] and records[1], one for each disc, so the caller must have asked for two faces.
// Half a pixel of tolerance is allowed on each axis.
void expect_on_centres(const LandmarkRecord* records, const Scene& s, const std::string& what) {
    for (size_t k = 0; k < 2; ++k) {
        const LandmarkPoint c = landmark(records[k], sdk::landmark81_tags[40]);
        EXPECT_NEAR(float(s.centres[k].x), c.x, 0.5f) << what << " face " << k;
        EXPECT_NEAR(float(s.centres[k].y), c.y, 0.5f) << what << " face " << k;
    }
}

void* make(int (*maker)(const void*, const ContextOption*, void**), const std::string& pack,
           const ContextOption* option = nullptr) {
    // The pack bytes are freed when this function returns, while the tests go on using the
    // context. They therefore also rely on the context keeping no pointer into the pack.
    const std::vector<uint8_t> bytes = memory_pack(pack);
    void* ctx = nullptr;
    EXPECT_EQ(0, maker(bytes.data(), option, &ctx)) << pack;
    // After a failed call the expectation is already recorded and ctx is still the null it started
    // as, so a caller that depends on the context can test for that.
    return ctx;
}

std::string describe(void* ctx) {
    const char* text = nullptr;
    EXPECT_EQ(0, VYN_describe(ctx, &text));
    // Copies the text, so the result stays valid after the context is released. A null text
    // becomes a visible word, because building a std::string from a null pointer is undefined.
    return text ? text : "(null)";
}

// The landmarks of the two discs from "ctx/landmark/2" with flags 1.
std::vector<LandmarkRecord> scene_landmarks(const Scene& s) {
    Handle c;
    c.p = make(VYN_make_landmark_context_from_memory, "lmk2_flags1");
    const void* out = nullptr;
    EXPECT_EQ(0, VYN_predict_landmark(c.p, s.images, s.boxes.data(), 2, &out));
    const auto* r = static_cast<const LandmarkRecord*>(out);
    // The two records are copied into the vector before the handle's destructor releases the
    // context that produced them, so the caller owns what it gets and may change it.
    return {r, r + 2};
}

TEST(LandmarkContextTest, ChainsAndScores) {
    Scene s;
    struct Row {
        const char* pack;
        float score;
        std::string description;
    };
    // Only flags 1 brings a score model, as its description shows, and so a score other than 0.
    // 0.75 is exact in binary, which allows the plain equality below.
    const Row rows[] = {
            {"lmk", 0.f, "rect landmark fine whole face fine whole face"},
            {"lmk2_flags0", 0.f, "rect landmark"},
            {"lmk2_flags1", 0.75f, "rect score landmark"},
            {"lmk2_flags2", 0.f, "rect landmark"},
    };
    for (const Row& r : rows) {
        Handle c;
        // A fresh context for each pack; the handle, declared inside the loop, releases it before
        // the next row.
        c.p = make(VYN_make_landmark_context_from_memory, r.pack);
        const void* out = nullptr;
        ASSERT_EQ(0, VYN_predict_landmark(c.p, s.images, s.boxes.data(), 2, &out)) << r.pack;
        const auto* records = static_cast<const LandmarkRecord*>(out);
        expect_on_centres(records, s, r.pack);
        for (size_t k = 0; k < 2; ++k) EXPECT_EQ(r.score, records[k].score) << r.pack;
        EXPECT_EQ(r.description, describe(c.p)) << r.pack;
        int cs = 0;
        EXPECT_EQ(0, VYN_get_color_spaces(c.p, &cs));
        EXPECT_EQ(1, cs);
        // count 0: status 0, nothing read
        EXPECT_EQ(0, VYN_predict_landmark(c.p, s.images, s.boxes.data(), 0, &out));
    }
    // from a file pack as from memory
    Handle f;
    // The file maker is given the path of pack.cfg inside the pack's directory, not the directory
    // itself.
    ASSERT_EQ(0, VYN_make_landmark_context_from_file((pack_path("lmk") + "/pack.cfg").c_str(),
                                                     nullptr, &f.p));
    const void* out = nullptr;
    ASSERT_EQ(0, VYN_predict_landmark(f.p, s.images, s.boxes.data(), 2, &out));
    expect_on_centres(static_cast<const LandmarkRecord*>(out), s, "file pack");
}

TEST(LandmarkContextTest, RcClassesPerFace) {
    Scene s;
    // The rc context takes landmarks instead of boxes, so another context finds them first. The
    // same two-step path feeds the refiner, attribute and face-detail tests below.
    const std::vector<LandmarkRecord> faces = scene_landmarks(s);
    Handle c;
    // two models: only the first is used
    c.p = make(VYN_make_landmark_rc_context_from_memory, "rc");
    const RCLandmarkResult* r = nullptr;
    ASSERT_EQ(0, VYN_predict_landmark_rc(c.p, s.images, faces.data(), 2, &r));
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(1u, r[k].hair_class);
        EXPECT_EQ(4u, r[k].glasses_class);
        // 0.6 has no exact binary form, so this compares within a few units in the last place,
        // unlike the equality checks elsewhere. The index 4 is the class reported one line above.
        EXPECT_FLOAT_EQ(0.6f, r[k].glasses[4]);
    }
    EXPECT_EQ(0, VYN_predict_landmark_rc(c.p, s.images, faces.data(), 0, &r));
}

TEST(LandmarkContextTest, RefinersScoreTheirLandmarks) {
    Scene s;
    const std::vector<LandmarkRecord> faces = scene_landmarks(s);
    struct Row {
        const char* pack;
        float score;
        std::string description;
    };
    // The v2 pack describes itself with two parts, a fine model and a score, and its score of 3
    // lies above 1, so scores must not be taken for fractions.
    const Row rows[] = {
            {"refiner_fine", 0.f, "fine whole face"},
            {"refiner_score", 0.875f, "score landmark"},
            {"refiner_v2", 3.f, "fine whole face score"},
    };
    for (const Row& r : rows) {
        Handle c;
        c.p = make(VYN_make_landmark_refiner_context_from_memory, r.pack);
        const void* out = nullptr;
        ASSERT_EQ(0, VYN_predict_landmark_refine(c.p, s.images, faces.data(), 2, &out)) << r.pack;
        const auto* records = static_cast<const LandmarkRecord*>(out);
        // The input points already lie on the centres, so this shows that refining does not move
        // landmark 40 off them.
        expect_on_centres(records, s, r.pack);
        for (size_t k = 0; k < 2; ++k) EXPECT_EQ(r.score, records[k].score) << r.pack;
        EXPECT_EQ(r.description, describe(c.p));
    }
}

// The offset counts bytes from the start of the attributes block. memcpy avoids reading a float
// through a pointer of another type or at an unaligned address.
float tail_float(const FaceRecord& f, size_t offset) {
    float v;
    std::memcpy(&v, f.attributes + offset, 4);
    return v;
}
uint32_t tail_word(const FaceRecord& f, size_t offset) {
    uint32_t v;
    std::memcpy(&v, f.attributes + offset, 4);
    return v;
}

// The attribute context is made by the refiner maker and run by a refiner entry, but its results
// are FaceRecord items, not LandmarkRecord. The pack decides which type the untyped result must be
// cast to, so the cast and the pack name have to change together.
TEST(LandmarkContextTest, AttributeContextCarriesTheWholeBlock) {
    Scene s;
    const std::vector<LandmarkRecord> faces = scene_landmarks(s);
    Handle c;
    c.p = make(VYN_make_landmark_refiner_context_from_memory, "attribute");
    const void* out = nullptr;
    // the second name is the same function
    ASSERT_EQ(0, VYN_predict_landmark_attribute(c.p, s.images, faces.data(), 2, &out));
    const auto* f = static_cast<const FaceRecord*>(out);
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(0.625f, f[k].score);
        // The OR is zero only if all five fields are zero, so one check shows that this context
        // fills in neither box nor orientation.
        EXPECT_EQ(0, f[k].left | f[k].top | f[k].right | f[k].bottom | f[k].orientation);
        const LandmarkPoint p = landmark(f[k].landmarks, sdk::landmark81_tags[40]);
        EXPECT_NEAR(float(s.centres[k].x), p.x, 0.5f);
        EXPECT_NEAR(float(s.centres[k].y), p.y, 0.5f);
        FaceAttributeTail t;
        std::memcpy(&t, f[k].attributes, sizeof t);
        // 0xFFFFF is the low 20 bits set.
        EXPECT_EQ(0xFFFFFu, t.head_mask);
        // The tail and its summary each have a field of this name. Here the tail's own is null,
        // and the summary's, checked below, is set.
        EXPECT_EQ(nullptr, t.landmark_occlusion);
        ASSERT_NE(nullptr, t.summary);
        // 7 is bits 0, 1 and 2 set. The pack without heads gives 0 in the same place further down.
        EXPECT_EQ(7, t.summary->mask);
        ASSERT_NE(nullptr, t.summary->landmark_occlusion);
        EXPECT_EQ(0.125f, t.summary->eye_closed[0]);
        EXPECT_EQ(0.875f, t.summary->eye_closed[1]);
        EXPECT_EQ(0.f, t.summary->pose[0]);
        EXPECT_EQ(0.25f, t.summary->pose[1]);
        EXPECT_EQ(-0.25f, t.summary->pose[2]);
        EXPECT_EQ(0.125f, t.eye_closed[0]);
        EXPECT_EQ(33.f, t.age);
        EXPECT_EQ(2, t.mouth_occlusion_class);
        // the heads behind mouth occlusion: block offset + 24
        EXPECT_EQ(0.4375f, tail_float(f[k], 24 + 136));  // attention
        // 24 + 140 is byte 164 of the attributes block, directly after the attention value in
        // bytes 160 to 163.
        EXPECT_EQ(1u, tail_word(f[k], 24 + 140));         // nose occlusion class
        EXPECT_EQ(3u, tail_word(f[k], 24 + 164));         // headwear class
        EXPECT_EQ(2u, tail_word(f[k], 24 + 224));         // race class
        EXPECT_EQ(1u, tail_word(f[k], 24 + 248));         // expression class
        EXPECT_EQ(0.75f, tail_float(f[k], 24 + 256));
        // 284 is the word right after the float at 24 + 256 = 280, and it is expected to stay
        // zero.
        EXPECT_EQ(0u, tail_word(f[k], 284));
        EXPECT_NE(nullptr, t.segmentation);
    }
    // without heads: no summary values, no segmentation
    Handle plain;
    plain.p = make(VYN_make_landmark_refiner_context_from_memory, "attribute_plain");
    ASSERT_EQ(0, VYN_predict_landmark_attribute(plain.p, s.images, faces.data(), 2, &out));
    FaceAttributeTail t;
    std::memcpy(&t, static_cast<const FaceRecord*>(out)[0].attributes, sizeof t);
    // Without heads the summary record is still present and may be read; its zero mask and null
    // pointer show that it carries no values.
    EXPECT_EQ(0, t.summary->mask);
    EXPECT_EQ(nullptr, t.summary->landmark_occlusion);
    EXPECT_EQ(nullptr, t.segmentation);
}

// A face-detail context holds several parts, and each call selects one by its type bit. The test
// checks the parts' numbers, that their results stay apart, and which type values are refused.
TEST(LandmarkContextTest, FaceDetailParts) {
    Scene s;
    const std::vector<LandmarkRecord> faces = scene_landmarks(s);
    Handle c;
    c.p = make(VYN_make_face_detail_lmk_context_from_memory, "face_detail");
    uint64_t number = 0;
    int64_t flag = 0;
    EXPECT_EQ(0, VYN_get_face_detail_number(c.p, &number));
    EXPECT_EQ(3u, number);
    EXPECT_EQ(0, VYN_get_face_detail_flag(c.p, &flag));
    // 265 is 256 + 8 + 1, one bit for each of the three parts, which agrees with the number 3
    // above and with the types in the rows below.
    EXPECT_EQ(265, flag);
    EXPECT_EQ("Face Detail Landmark models:\nface detail\nface detail\nface detail\n",
              describe(c.p));
    struct Row {
        uint32_t type;
        uint64_t count;
        bool has_extra;
    };
    const Row rows[] = {{1, 10, false}, {8, 127, true}, {256, 128, true}};
    // The three lists are kept side by side, so that the first can be read again after the later
    // calls.
    const ResultList* lists[3] = {};
    for (size_t i = 0; i < 3; ++i) {
        const Row& r = rows[i];
        // One image serves both faces here, whereas the predict entries take an array with an
        // image for each face.
        ASSERT_EQ(0, VYN_densify(c.p, r.type, s.image, faces.data(), 2, &lists[i])) << r.type;
        ASSERT_EQ(2u, lists[i]->count);
        const auto* d = static_cast<const FaceDetailResult*>(lists[i]->items);
        for (size_t k = 0; k < 2; ++k) {
            EXPECT_EQ(r.count, d[k].count) << r.type;
            EXPECT_EQ(r.has_extra, d[k].has_extra) << r.type;
        }
        if (r.type == 256) {
            // For this type the extra part is a pointer into the same array, just behind the 128
            // main points, and extra_value is the number of points there.
            EXPECT_EQ(d[0].points + 128, d[0].extra.points);
            EXPECT_EQ(16u, d[0].extra_value);
        }
        if (r.type == 8) {
            // For this type the extra part is a single point held by value. It equals the element
            // at index 127, one past the 127 points that count reports, so the array is longer
            // than count says.
            EXPECT_EQ(d[0].points[127].x, d[0].extra.point.x);
        }
    }
    // each part keeps its own results
    EXPECT_EQ(10u, static_cast<const FaceDetailResult*>(lists[0]->items)[0].count);
    const ResultList* empty = nullptr;
    ASSERT_EQ(0, VYN_densify(c.p, 1, s.image, faces.data(), 0, &empty));
    // With no faces the call still hands out a list, so a caller can read its count without a null
    // check.
    EXPECT_EQ(0u, empty->count);

    // types naming no part, several parts or bits above the twelve
    const std::string e = "SDK[ERR] Error[10] ";
    const std::string unsupported = e + "unsupported type on current face deitail conf\ngot type: ";
    // Type 2 is not among the bits of 265. 9 is 8 + 1, two parts at once. 0x1008 is 4096 + 8 =
    // 4104: bit 8 alone names a part, but the high bit gets the whole value refused. The last row
    // shows the type printed as an unsigned number.
    const struct {
        uint32_t type;
        std::string line;
    } bad[] = {
            {2, unsupported + "2\nbut conf flag: 265"},
            {9, e + "only support densifying one kind of type per time, but got 2"},
            {0x1008, unsupported + "4104\nbut conf flag: 265"},
            {0x80000000u, unsupported + "2147483648\nbut conf flag: 265"},
    };
    for (const auto& b : bad) {
        const ResultList* r = reinterpret_cast<const ResultList*>(0x5a5a);
        // Comparing the whole list means that exactly one line is written for each refused call.
        EXPECT_EQ(Texts{b.line}, sdk_texts_of([&] {
                      EXPECT_EQ(10, VYN_densify(c.p, b.type, s.image, faces.data(), 2, &r));
                  }));
        EXPECT_EQ(reinterpret_cast<const ResultList*>(0x5a5a), r);
    }
}

// Calls the function that splits raw points into a result record directly, so point counts can be
// tried that the packs do not produce.
TEST(LandmarkContextTest, FaceDetailRecords) {
    auto points = [](size_t n) {
        std::vector<LandmarkPoint> p(n);
        // Each x and y encodes its index and they differ by a half, so a wrong index or swapped
        // coordinates show up in the comparison.
        for (size_t i = 0; i < n; ++i) p[i] = {float(i) + 0.5f, float(i)};
        return p;
    };
    // For types 8 and 16 the split depends on the number of points. 129 gives 127 main points, the
    // extra point 127 and the value from 128. 66 gives 63 main points, the extra point 64 and the
    // value from 65, with index 63 in neither. With 10, all points are main points and the extra
    // fields are empty, though has_extra stays true.
    const struct {
        uint32_t type;
        size_t n;
        uint64_t count;
        bool has_extra;
        int extra_point;  // index of the extra point, or -1
        int value_point;  // index whose x is extra_value, or -1
    } rows[] = {
            {8, 129, 127, true, 127, 128}, {16, 129, 127, true, 127, 128},
            {8, 66, 63, true, 64, 65},     {16, 66, 63, true, 64, 65},
            {8, 10, 10, true, -1, -1},     {1, 129, 129, false, -1, -1},
            {2, 66, 66, false, -1, -1},
    };
    for (const auto& r : rows) {
        // The record points into this vector and copies no main points, so the vector has to
        // outlive the record.
        const std::vector<LandmarkPoint> p = points(r.n);
        const FaceDetailResult d = sdk::face_detail_result(r.type, p);
        EXPECT_EQ(p.data(), d.points);
        EXPECT_EQ(r.count, d.count) << r.type << " " << r.n;
        EXPECT_EQ(r.has_extra, d.has_extra);
        if (r.extra_point >= 0) {
            EXPECT_EQ(p[size_t(r.extra_point)].x, d.extra.point.x);
            EXPECT_EQ(p[size_t(r.extra_point)].y, d.extra.point.y);
            uint32_t bits;
            // extra_value carries the bit pattern of the float x, widened to 64 bits, not its
            // numeric value. For index 128, x is 128.5 and the value is 0x43008000.
            std::memcpy(&bits, &p[size_t(r.value_point)].x, 4);
            EXPECT_EQ(uint64_t(bits), d.extra_value);
        } else {
            EXPECT_EQ(nullptr, d.extra.points);
            EXPECT_EQ(0u, d.extra_value);
        }
    }
    // the contour: the last 16 points split off; fewer give nothing
    for (size_t n : {size_t(100), size_t(16), size_t(15), size_t(0)}) {
        const std::vector<LandmarkPoint> p = points(n);
        const FaceDetailResult d = sdk::face_detail_result(256, p);
        EXPECT_TRUE(d.has_extra);
        // 100 points give 84 main points and an extra pointer to index 84. 16 give no main points
        // but a valid pointer to index 0. 15 are too few to split off, so count, pointer and value
        // are all empty.
        EXPECT_EQ(n >= 16 ? n - 16 : 0, d.count) << n;
        EXPECT_EQ(n >= 16 ? p.data() + (n - 16) : nullptr, d.extra.points) << n;
        EXPECT_EQ(n >= 16 ? 16u : 0u, d.extra_value) << n;
    }
}

// Makers given broken packs: status, the line, no context, the live count
// restored.
TEST(LandmarkContextTest, MakerFailures) {
    using Maker = int (*)(const void*, const ContextOption*, void**);
    const Maker lmk = VYN_make_landmark_context_from_memory;
    const Maker rc = VYN_make_landmark_rc_context_from_memory;
    const Maker ref = VYN_make_landmark_refiner_context_from_memory;
    const Maker fd = VYN_make_face_detail_lmk_context_from_memory;
    const std::string e = "SDK[ERR] ";
    // A number of models that does not fit gives status 1, except in face detail, where a
    // disagreement with the configuration flag gives 4. An unknown configuration gives 4 and a
    // model of the wrong kind 5. The rc_wrong_kind row gives 4 because it is the configuration
    // name that does not suit that maker.
    const struct {
        Maker maker;
        const char* pack;
        int status;
        std::string line;
    } rows[] = {
            {lmk, "lmk_two", 1, e + "LandmarkContextImpl unexpected number of models: 2"},
            {lmk, "lmk_four", 1, e + "LandmarkContextImpl unexpected number of models: 4"},
            {lmk, "lmk2_three", 1, e + "LandmarkContextImpl unexpected number of models: 3"},
            {lmk, "lmk_unknown", 4, e + "Error[4] LandmarkContext unknown config ctx/landmark/9"},
            {lmk, "lmk_wrong_kind", 5,
             e + "Error[5] FineLandmarkDriver meets a model that requires lmk/score_landmark"},
            {rc, "rc_wrong_kind", 4, e + "Error[4] LandmarkRCContext unknown config ctx/landmark"},
            {ref, "refiner_two", 1, e + "LandmarkRefinerContextImpl unexpected number of models: 2"},
            {ref, "refiner_v2_one", 1,
             e + "LandmarkRefinerContextImpl unexpected number of models: 1"},
            {ref, "refiner_unknown", 4,
             e + "Error[4] LandmarkRefinerContext unknown config ctx/landmark_refiner/v9"},
            {fd, "face_detail_two", 4,
             e + "Error[4] FaceDetailLmkContext meets mismatching model numbers defination.\n"
                 "config loader get number: 2\nconf flag get number: 3"},
            {fd, "face_detail_wrong_kind", 5,
             e + "Error[5] Meet a wrong model named lmk/ear when making driver."},
    };
    for (const auto& r : rows) {
        // The count is compared with its value just before the call, not with 0, so the check
        // holds whatever other contexts are alive.
        const int live = sdk::live_contexts();
        const std::vector<uint8_t> pack = memory_pack(r.pack);
        void* ctx = reinterpret_cast<void*>(0x5a5a);
        int status = -1;
        const Texts lines = sdk_texts_of([&] { status = r.maker(pack.data(), nullptr, &ctx); });
        EXPECT_EQ(r.status, status) << r.pack;
        ASSERT_FALSE(lines.empty()) << r.pack;
        // Only the last line is compared, since others may come before it. The ASSERT above is
        // needed because back() on an empty vector is undefined.
        EXPECT_EQ(r.line, lines.back()) << r.pack;
        EXPECT_EQ(reinterpret_cast<void*>(0x5a5a), ctx) << r.pack;
        EXPECT_EQ(live, sdk::live_contexts()) << r.pack;
    }
    // a short configuration stream fails, whatever its number
    void* ctx = nullptr;
    const std::vector<uint8_t> short_config = memory_pack("lmk2_short_config");
    EXPECT_NE(0, lmk(short_config.data(), nullptr, &ctx));
    EXPECT_EQ(nullptr, ctx);
    const std::string n = e + "null pointer: ";
    // One capture spans three calls, so the lines must also come in the order of the calls. The
    // second passes a pack that is broken as well, yet only the null result is reported: the
    // pointers are checked before the pack is read.
    EXPECT_EQ((Texts{n + "config_data", n + "result", n + "config_path"}), sdk_texts_of([&] {
                  EXPECT_EQ(3, lmk(nullptr, nullptr, &ctx));
                  EXPECT_EQ(3, fd(short_config.data(), nullptr, nullptr));
                  EXPECT_EQ(3, VYN_make_landmark_refiner_context_from_file(nullptr, nullptr, &ctx));
              }));
}

// Predicts given bad input: status, the line, the result untouched.
TEST(LandmarkContextTest, PredictFailures) {
    Scene s;
    std::vector<LandmarkRecord> faces = scene_landmarks(s);
    Handle lmk, rc, ref, fd;
    lmk.p = make(VYN_make_landmark_context_from_memory, "lmk");
    rc.p = make(VYN_make_landmark_rc_context_from_memory, "rc");
    ref.p = make(VYN_make_landmark_refiner_context_from_memory, "refiner_fine");
    fd.p = make(VYN_make_face_detail_lmk_context_from_memory, "face_detail");
    // The null is in the second place, so with a count of 2 it is found only if the check goes
    // through the whole array.
    const ::Image* with_null[2] = {s.image, nullptr};
    DetectRect flat = s.boxes[0];
    // Zero width and zero height, with the corner still at a valid place in the image.
    flat.right = flat.left;
    flat.bottom = flat.top;
    // Both are copies, so faces itself stays valid for the other rows and for the final predict.
    std::vector<LandmarkRecord> too_many = faces, nan_points = faces;
    // One above the bound of 386, and in the second record, so checking only the first face would
    // miss it.
    too_many[1].count = 387;
    for (uint64_t i = 0; i < nan_points[0].count; ++i)
        nan_points[0].points[i].x = std::numeric_limits<float>::quiet_NaN();
    const std::string n = "SDK[ERR] null pointer: ";
    using Call = std::function<int(const void**)>;
    // Status 3 is a null pointer, 10 a bad value and 2 a context of the wrong kind. The images[1]
    // rows pass null landmarks too, yet the line names the image, which fixes the order of the
    // checks. The lambdas capture by reference, so the handles and vectors above must outlive the
    // table.
    const struct {
        const char* what;
        Call call;
        int status;
        std::string line;  // empty: not compared
    } rows[] = {
            {"null ctx", [&](const void** r) { return VYN_predict_landmark_refine(nullptr, s.images, faces.data(), 2, r); }, 3, n + "ctx"},
            {"null images", [&](const void** r) { return VYN_predict_landmark_refine(ref.p, nullptr, faces.data(), 2, r); }, 3, n + "images"},
            {"null images[1]", [&](const void** r) { return VYN_predict_landmark_refine(ref.p, with_null, nullptr, 2, r); }, 3, n + "images[i]"},
            {"null landmark_corse", [&](const void** r) { return VYN_predict_landmark_refine(ref.p, s.images, nullptr, 2, r); }, 3, n + "landmark_corse"},
            {"null result", [&](const void**) { return VYN_predict_landmark_refine(ref.p, s.images, faces.data(), 2, nullptr); }, 3, n + "result"},
            {"rc null faces", [&](const void** r) { return VYN_predict_landmark_rc(rc.p, s.images, nullptr, 2, reinterpret_cast<const RCLandmarkResult**>(r)); }, 3, n + "faces"},
            {"rc null images[1]", [&](const void** r) { return VYN_predict_landmark_rc(rc.p, with_null, nullptr, 2, reinterpret_cast<const RCLandmarkResult**>(r)); }, 3, n + "images[i]"},
            {"negative count", [&](const void** r) { return VYN_predict_landmark_refine(ref.p, s.images, faces.data(), -1, r); }, 10, "SDK[ERR] Error[10] negative face count: -1"},
            {"negative count rc", [&](const void** r) { return VYN_predict_landmark_rc(rc.p, s.images, faces.data(), -2, reinterpret_cast<const RCLandmarkResult**>(r)); }, 10, "SDK[ERR] Error[10] negative face count: -2"},
            {"count above the bound", [&](const void** r) { return VYN_predict_landmark_refine(ref.p, s.images, faces.data(), VYN_MAX_CLIENT_COUNT + 1, r); }, 10, ""},
            {"densify count above the bound", [&](const void** r) { return VYN_densify(fd.p, 1, s.image, faces.data(), VYN_MAX_CLIENT_COUNT + 1, reinterpret_cast<const ResultList**>(r)); }, 10, ""},
            {"rc given a refiner", [&](const void** r) { return VYN_predict_landmark_rc(ref.p, s.images, faces.data(), 2, reinterpret_cast<const RCLandmarkResult**>(r)); }, 2, ""},
            {"refine given rc", [&](const void** r) { return VYN_predict_landmark_refine(rc.p, s.images, faces.data(), 2, r); }, 2, ""},
            {"refine given an image", [&](const void** r) { return VYN_predict_landmark_refine(s.image, s.images, faces.data(), 2, r); }, 2, ""},
            {"predict given face detail", [&](const void** r) { return VYN_predict_landmark(fd.p, s.images, faces.data(), 2, r); }, 2, ""},
            {"densify given a refiner", [&](const void** r) { return VYN_densify(ref.p, 1, s.image, faces.data(), 2, reinterpret_cast<const ResultList**>(r)); }, 2, ""},
            {"densify null image", [&](const void** r) { return VYN_densify(fd.p, 1, nullptr, faces.data(), 2, reinterpret_cast<const ResultList**>(r)); }, 3, n + "image"},
            {"count above 386", [&](const void** r) { return VYN_predict_landmark_refine(ref.p, s.images, too_many.data(), 2, r); }, 10, "SDK[ERR] Error[10] Landmark count out of range: 387"},
            {"densify count above 386", [&](const void** r) { return VYN_densify(fd.p, 1, s.image, too_many.data(), 2, reinterpret_cast<const ResultList**>(r)); }, 10, "SDK[ERR] Error[10] Landmark count out of range: 387"},
            {"degenerate box", [&](const void** r) { return VYN_predict_landmark(lmk.p, s.images, &flat, 1, r); }, 10, ""},
            {"non-finite landmarks", [&](const void** r) { return VYN_predict_landmark_refine(ref.p, s.images, nan_points.data(), 1, r); }, 10, ""},
    };
    for (const auto& r : rows) {
        const int live = sdk::live_contexts();
        const void* result = reinterpret_cast<const void*>(0x5a5a);
        int status = -1;
        // The call runs inside the capture, and status starts at -1, so a call that never ran
        // could not pass for one of the expected statuses.
        const Texts lines = sdk_texts_of([&] { status = r.call(&result); });
        EXPECT_EQ(r.status, status) << r.what;
        if (!r.line.empty()) {
            EXPECT_EQ(Texts{r.line}, lines) << r.what;
        }
        EXPECT_EQ(reinterpret_cast<const void*>(0x5a5a), result) << r.what;
        EXPECT_EQ(live, sdk::live_contexts());
    }
    // after the failures the contexts still work
    const void* out = nullptr;
    // Uses the same refiner context that refused many of the calls above, so a failure that left
    // it half changed would show here.
    ASSERT_EQ(0, VYN_predict_landmark_refine(ref.p, s.images, faces.data(), 2, &out));
    expect_on_centres(static_cast<const LandmarkRecord*>(out), s, "after failures");
}

// The option's flag byte is the client's byte, which need not be 0 or 1:
// bit 0 is the single-face mode, any set bit the multi-network flag.
TEST(LandmarkContextTest, OptionFlagByteOfAnyValue) {
    Scene s;
    const std::vector<LandmarkRecord> faces = scene_landmarks(s);
    using Maker = int (*)(const void*, const ContextOption*, void**);
    const struct {
        Maker maker;
        const char* pack;
    } rows[] = {
            {VYN_make_landmark_context_from_memory, "lmk2_flags1"},
            {VYN_make_landmark_refiner_context_from_memory, "refiner_score"},
            {VYN_make_landmark_refiner_context_from_memory, "attribute"},
            {VYN_make_face_detail_lmk_context_from_memory, "face_detail"},
    };
    // 2 has bit 0 clear and another bit set, which separates the two readings of the byte: not
    // single-face, but multi-network. 0xFF sets both.
    for (uint8_t byte : {uint8_t(2), uint8_t(0xFF)}) {
        for (const auto& r : rows) {
            ContextOption o{};
            o.device.dev_id = VYN_DEFAULT_CPU_DEVICE;
            o.option_count = 2;
            // The byte is copied in as it is, since an assignment would first convert it to the
            // type of the field.
            std::memcpy(&o.option_flag, &byte, 1);
            Handle c;
            c.p = make(r.maker, r.pack, &o);
            // make has already checked the status; this also requires a context, and names the
            // pack and the byte on failure.
            ASSERT_NE(nullptr, c.p) << r.pack << " " << int(byte);
        }
    }
}

TEST(LandmarkContextTest, DefaultStreamCounterStopsAt1022) {
    // A local counter, started two steps before the end, reaches the limit at once and uses up
    // none of the streams that unheld_device hands out.
    std::atomic<int32_t> counter{1021};
    EXPECT_EQ(1021, sdk::take_default_stream(counter));
    EXPECT_EQ(1022, sdk::take_default_stream(counter));
    for (int i = 0; i < 2; ++i) {
        const auto f = sdk_test::failure_of([&] { sdk::take_default_stream(counter); });
        EXPECT_EQ(1, f.first);
        EXPECT_EQ("No suitable cpu device.", f.second);
    }
    // After 1022 was handed out the counter stands at 1023, and the two refused calls leave it
    // there. Repeated failures can therefore neither run it on nor wrap it round to numbers
    // already in use.
    EXPECT_EQ(1023, counter.load());
    // the caller's option as it is
    ContextOption o{};
    o.device.dev_id = 7;
    o.device.stream_id = 9;
    const DeviceOption d = sdk::unheld_device(&o);
    EXPECT_EQ(7, d.dev_id);
    EXPECT_EQ(9, d.stream_id);
    // Declarators in one declaration are initialised from left to right, so a takes its stream
    // before b does and b's is the next number. Without an option both get device 100.
    const DeviceOption a = sdk::unheld_device(nullptr), b = sdk::unheld_device(nullptr);
    EXPECT_EQ(100, a.dev_id);
    EXPECT_EQ(a.stream_id + 1, b.stream_id);
}

}  // namespace
