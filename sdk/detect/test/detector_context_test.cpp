// The detector contexts through the exported entries, over the synthetic
// context packs: drawn discs on the detector's grid give known boxes, the
// centroid landmark models put landmark 40 on each disc's centre, and the
// packs' flags, codes and broken forms give the specified faces, texts and
// statuses. Stages whose drivers this build lacks are given as fakes where
// the contexts' own logic (the attribute tail) is under test.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/context.h"
#include "sdk/detect/detector_context.h"
#include "sdk/entry.h"
#include "sdk/image/image.h"
#include "sdk/landmark/landmark_drivers.h"
#include "sdk/model/pack_reader.h"
#include "sdk/predict_entry.h"
#include "support/model_kit.h"
#include "support/sdk_test_support.h"

namespace {

using sdk_test::sdk_texts_of;
using Texts = std::vector<std::string>;

// Registered as a global test environment, so SetUp runs before the first test body. The engine
// therefore runs before an entry is called, and the tests themselves do not start it.
struct EngineStart : ::testing::Environment {
    void SetUp() override {
        sdk::start_engine();
        // the pictures are drawn on this thread: OpenCV's thread pool is
        // not built with the sanitizers
        cv::setNumThreads(1);
    }
};
// The initialiser makes the registration happen while globals are built, before main can run the
// tests. GoogleTest takes ownership of the environment, so this pointer must not be deleted. It
// exists to give the call a place at namespace scope.
const auto* const kEngineStart = ::testing::AddGlobalTestEnvironment(new EngineStart);

// A marker address that is compared and not dereferenced. It is non-null on purpose: an entry that
// wrote null on failure would differ from one that left the caller's pointer alone.
const ResultList* const kUntouched = reinterpret_cast<const ResultList*>(0x5a5a);

// The path without a suffix is the directory form of a pack, which holds pack.cfg. The memory form
// lies beside it as the same name with ".mem" added.
std::string pack_path(const std::string& name) {
    return sdk_test::test_pack_dir() + "/contexts/" + name;
}

std::vector<uint8_t> memory_pack(const std::string& name) {
    return sdk_test::read_file(pack_path(name) + ".mem");
}

// A scene: discs of radius 15 centred in 32-pixel cells (or 7 in 16-pixel ones) of the detector's
// grid (each cell's mean passes the 0.5 threshold), with a darker mouth.
struct Scene {
    // Declared in the same object as the image made from it, so the pixel buffer that the image's
    // descriptor pointed at stays in place for as long as the image does.
    cv::Mat mat;
    ::Image* image = nullptr;
    // Disc centres in the picture's own pixels, in the order of the cells given. The tests match
    // face k with centre k, so cells must be listed from left to right.
    std::vector<cv::Point> centres;
    // The body runs before the members are destroyed, so the image is released while mat still
    // holds its pixels. A copy of a Scene would release the same image twice, which is why
    // gray_scene hands it out through a unique_ptr.
    ~Scene() { VYN_release(image); }
};

// Works on one-channel and three-channel pictures alike, since the colours are set with
// Scalar::all. New centres are appended, so the caller's list is expected to start empty.
void draw_faces(cv::Mat& m, const std::vector<cv::Point>& cells, std::vector<cv::Point>& centres,
                int cell = 32) {
    // One pixel less than half a cell keeps the disc within its cell: for 32 the radius is 15 and
    // the disc covers offsets 1 to 31. It fills about pi * 15 * 15 / (32 * 32) = 0.69 of the cell,
    // and with 16 and radius 7 about 0.60, both above the threshold of 0.5.
    const int r = cell / 2 - 1;
    for (const cv::Point& c : cells) {
        // Cell (2, 3) of size 32 gives the centre (80, 112). The mouth drawn below runs from x - 3
        // to x + 3 at y + 7: integer division truncates toward zero, so -15 / 4 is -3 and mirrors
        // 15 / 4.
        const cv::Point centre(cell * c.x + cell / 2, cell * c.y + cell / 2);
        cv::circle(m, centre, r, cv::Scalar::all(255), cv::FILLED);
        // symmetric about the centre's column, so the centroid stays on it
        cv::line(m, centre + cv::Point(-r / 4, r / 2), centre + cv::Point(r / 4, r / 2),
                 cv::Scalar::all(200));
        centres.push_back(centre);
    }
}

::Image* make_image(const cv::Mat& m, int flag) {
    // Value-initialised, so the plane pointers that do not belong to the chosen format stay null.
    ImageDesc d{};
    d.flags = flag;
    // A 4:2:0 picture is held as one byte matrix with half as many chroma rows below the luma
    // rows, so the picture height is two thirds of the matrix's: 360 rows describe a picture 240
    // high.
    d.height = uint64_t(flag & (VYN_IMAGE_YUV | VYN_IMAGE_YUV2) ? m.rows * 2 / 3 : m.rows);
    d.width = uint64_t(m.cols);
    if (flag == VYN_IMAGE_GRAY) d.gray = m.data;
    if (flag == VYN_IMAGE_BGR) d.bgr = m.data;
    if (flag == VYN_IMAGE_YUV) d.yuv = m.data;
    ::Image* out = nullptr;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. The test records the failure and goes on with whatever out holds.
    EXPECT_EQ(0, VYN_make_image(&d, &out));
    return out;
}

// Takes width before height, while cv::Mat::zeros takes rows first, hence the swap below. The
// image is made last, from the finished drawing.
std::unique_ptr<Scene> gray_scene(int width, int height, const std::vector<cv::Point>& cells) {
    auto s = std::make_unique<Scene>();
    s->mat = cv::Mat::zeros(height, width, CV_8UC1);
    draw_faces(s->mat, cells, s->centres);
    s->image = make_image(s->mat, VYN_IMAGE_GRAY);
    return s;
}

// With 32-pixel cells the centres are (80, 112) and (400, 240). They lie far enough apart for a
// region to hold one face without the other, and the left one comes first, as expect_faces needs.
const std::vector<cv::Point> kCells = {{2, 3}, {12, 7}};

// A context made from a pack, released at the end of the scope.
struct Ctx {
    // Stays null until a maker succeeds. Like Scene, this must not be copied, since both copies
    // would release the same handle.
    void* ctx = nullptr;
    ~Ctx() { VYN_release(ctx); }
};

// Several callers pass a temporary vector, whose bytes are gone once the call's statement ends.
// The tests thus also need a made context to work without the pack buffer.
void* make_from_memory(const std::vector<uint8_t>& pack, const DetectorContextOption* option = nullptr) {
    void* ctx = nullptr;
    EXPECT_EQ(0, VYN_make_detector_context_from_memory(pack.data(), option, &ctx));
    return ctx;
}

// The list's items pointer is untyped. This cast fits the lists of face detectors; the rect
// detector's lists hold DetectRect records and are cast separately in its test.
const FaceRecord* faces_of(const ResultList* r) {
    return static_cast<const FaceRecord*>(r->items);
}

// Searches by tag because a point's position in the list depends on which tags the model gave. A
// tag that is not there records a failure and yields (0, 0), so the caller's comparisons still
// run.
LandmarkPoint landmark(const FaceRecord& f, uint32_t tag) {
    for (uint64_t i = 0; i < f.landmarks.count; ++i)
        if (f.landmarks.tags[i] == tag) return f.landmarks.points[i];
    ADD_FAILURE() << "no landmark " << tag;
    return {0.f, 0.f};
}

// Faces in detector order (left to right here): landmark 40 of the centroid
// models within 0.5 px of the disc's centre, the square about the
// landmarks, the tail zero.
void expect_faces(const ResultList* r, const std::vector<cv::Point>& centres, float score,
                  const std::string& what) {
    // The count comes first because the loop indexes the records by it. In a helper, ASSERT leaves
    // just the helper: the calling test is marked as failed but goes on.
    ASSERT_EQ(centres.size(), r->count) << what;
    for (size_t k = 0; k < centres.size(); ++k) {
        const FaceRecord& f = faces_of(r)[k];
        const std::string w = what + " face " + std::to_string(k);
        EXPECT_FLOAT_EQ(score, f.score) << w;
        EXPECT_EQ(0, f.orientation) << w;
        // The table turns index 40 of the 81-point layout into the tag stored in the map. The
        // centroid models put this point on the disc's centre, so it measures the mapping back to
        // picture coordinates.
        const LandmarkPoint c = landmark(f, sdk::landmark81_tags[40]);
        EXPECT_NEAR(float(centres[k].x), c.x, 0.5f) << w;
        EXPECT_NEAR(float(centres[k].y), c.y, 0.5f) << w;
        // the 81 points and the three centre points, in slot order
        EXPECT_EQ(84u, f.landmarks.count) << w;
        // Strictly rising tags also rule out duplicates, which the count of 84 alone would let
        // through.
        for (uint64_t i = 1; i < f.landmarks.count; ++i)
            EXPECT_LT(f.landmarks.tags[i - 1], f.landmarks.tags[i]) << w;
        // the square of the landmarks' extent, about their centre
        EXPECT_NEAR(c.x, 0.5f * float(f.left + f.right), 1.5f) << w;
        EXPECT_NEAR(c.y, 0.5f * float(f.top + f.bottom), 1.5f) << w;
        // An empty square would pass both the centre check above and the equal-sides check below,
        // so a width of at least 1 is asked for on its own.
        EXPECT_GE(f.right - f.left, 1) << w;
        EXPECT_NEAR(float(f.right - f.left), float(f.bottom - f.top), 1.f) << w << " square";
        // The whole attribute tail is compared, so this helper suits just those contexts that have
        // no attribute refiner. Tails that are filled go through expect_tail or
        // expect_extend_tail.
        const uint8_t zero[296] = {};
        EXPECT_EQ(0, std::memcmp(zero, f.attributes, sizeof zero)) << w << " tail";
    }
}

// A context may answer with status 0 and a null text, as the infrared one does. The placeholder
// keeps a std::string from being built from a null pointer, which is undefined.
std::string describe(void* ctx) {
    const char* text = nullptr;
    EXPECT_EQ(0, VYN_describe(ctx, &text));
    return text ? text : "(null)";
}

TEST(DetectorContextTest, FlagsChooseTheLandmarkStages) {
    struct Row {
        const char* pack;
        float score;  // the faces' score
        // Compared as a whole, so the order of the stages, the line breaks and the six decimals of
        // the threshold all count.
        const char* description;
    };
    // The rows fit the name's suffix read as hexadecimal bits. Bit 0 picks the rect score stage
    // over the plain rect one, bit 1 adds a fine stage, bit 2 turns that into the fine score
    // stage, bit 3 adds coarse to fine and bit 4 the score post-filter. For example, 6 has bits 1
    // and 2: plain rect stage plus fine score stage, with the latter's score of 0.875.
    const Row rows[] = {
            {"det_flags0", 0.f,
             "detector: densebox\nrect landmark: rect landmark\nNMS threshold: 0.500000\n"},
            {"det_flags1", 0.75f,
             "detector: densebox\nrect score landmark: rect score landmark\n"
             "NMS threshold: 0.500000\n"},
            // the fine-score stage replaces the maps; the score is its own
            // only when bit 0 is clear
            {"det_flags7", 0.75f,
             "detector: densebox\nrect score landmark: rect score landmark\n"
             "fine score landmark: score landmark\nNMS threshold: 0.500000\n"},
            {"det_flags6", 0.875f,
             "detector: densebox\nrect landmark: rect landmark\n"
             "fine score landmark: score landmark\nNMS threshold: 0.500000\n"},
            // the real fine and score drivers
            {"det_flags3_fine", 0.75f,
             "detector: densebox\nrect score landmark: rect score landmark\n"
             "fine landmark: fine whole face\nNMS threshold: 0.500000\n"},
            // the score post-filter's score replaces the stages' ones
            {"det_flags1f_real", 3.f,
             "detector: densebox\nrect score landmark: rect score landmark\n"
             "fine score landmark: score landmark\ncoarse to fine: fine whole face\n"
             "score postfilter: score\nNMS threshold: 0.500000\n"},
            {"det_flags10_score", 3.f,
             "detector: densebox\nrect landmark: rect landmark\n"
             "score postfilter: score\nNMS threshold: 0.500000\n"},
    };
    auto scene = gray_scene(640, 480, kCells);
    for (const Row& r : rows) {
        // Taken anew for each row and compared as a difference, so contexts held elsewhere do not
        // matter. Both contexts of a row are released at the end of its pass.
        const int live = sdk::live_contexts();
        // once from the memory pack, once from the file pack
        Ctx from_memory, from_file;
        std::vector<uint8_t> pack = memory_pack(r.pack);
        from_memory.ctx = make_from_memory(pack);
        ASSERT_EQ(0, VYN_make_detector_context_from_file((pack_path(r.pack) + "/pack.cfg").c_str(),
                                                         nullptr, &from_file.ctx));
        EXPECT_EQ(live + 2, sdk::live_contexts());
        // Both loading routes must give the same faces, description and colour spaces, so the same
        // checks run over the two contexts.
        for (void* ctx : {from_memory.ctx, from_file.ctx}) {
            const ResultList* result = kUntouched;
            ASSERT_EQ(0, VYN_detect(ctx, scene->image, nullptr, &result)) << r.pack;
            expect_faces(result, scene->centres, r.score, r.pack);
            EXPECT_EQ(r.description, describe(ctx));
            // cached: the same text object
            const char* a = nullptr;
            const char* b = nullptr;
            // The pointers are compared, not the characters: a second call must hand out the same
            // buffer, so that a caller still holding the first pointer is not left with a stale
            // one.
            VYN_describe(ctx, &a);
            VYN_describe(ctx, &b);
            EXPECT_EQ(a, b);
            int spaces = 0;
            EXPECT_EQ(0, VYN_get_color_spaces(ctx, &spaces));
            EXPECT_EQ(1, spaces);
        }
    }
}

TEST(DetectorContextTest, ScoreFloorAndPersistentSettings) {
    auto scene = gray_scene(640, 480, kCells);
    Ctx c;
    c.ctx = make_from_memory(memory_pack("det_flags1"));
    // floors of 0, equal to the faces' 0.75 and above it
    const struct {
        // The floor is inclusive. A face of score 0.75 stays at a floor of 0.75 and goes at
        // 0.7500001, the smallest step above that is tried. Zero and negative floors drop nothing
        // here.
        float floor;
        uint64_t faces;
    } floors[] = {{0.f, 2}, {-1.f, 2}, {0.75f, 2}, {0.7500001f, 0}, {0.9f, 0}};
    for (const auto& f : floors) {
        // The first four initialisers are the region, the sixth is the orientation and the last is
        // the score floor. A region of four zeros stands for the whole picture.
        DetectParams p{0, 0, 0, 0, 0, 0, f.floor};
        const ResultList* result = kUntouched;
        ASSERT_EQ(0, VYN_detect(c.ctx, scene->image, &p, &result));
        EXPECT_EQ(f.faces, result->count) << f.floor;
    }
    // a region around the first face only; kept by calls without params,
    // which have no floor
    DetectParams roi{0, 0, 200, 200, 0, 0, 0.9f};
    const ResultList* result = kUntouched;
    // The region holds the first face, whose 0.75 is below the floor of 0.9, so the list is empty.
    // The next call passes no settings and gets that face back: the region was remembered and the
    // floor was not.
    ASSERT_EQ(0, VYN_detect(c.ctx, scene->image, &roi, &result));
    EXPECT_EQ(0u, result->count);
    ASSERT_EQ(0, VYN_detect(c.ctx, scene->image, nullptr, &result));
    expect_faces(result, {scene->centres[0]}, 0.75f, "region kept");
    // a bad orientation: status 10, the result pointer untouched
    DetectParams bad{0, 0, 0, 0, 0, 4, 0.f};
    // Its region of zeros is what later undoes the remembered 200 by 200 one.
    const DetectParams all_faces{0, 0, 0, 0, 0, 0, 0.f};
    result = kUntouched;
    // The comparison with a one-element list asks for exactly one log line. The status is checked
    // inside the lambda because the call has to run while the texts are being collected.
    EXPECT_EQ(Texts{"SDK[ERR] Error[10] unknown orientation"},
              sdk_texts_of([&] { EXPECT_EQ(10, VYN_detect(c.ctx, scene->image, &bad, &result)); }));
    EXPECT_EQ(kUntouched, result);
    // the refused settings are not kept: a call without params still has
    // the last good ones (the region around the first face)
    ASSERT_EQ(0, VYN_detect(c.ctx, scene->image, nullptr, &result));
    // The refused settings had a whole-picture region, so keeping them would give 2 faces here.
    // One face shows that the region from before is still in force.
    EXPECT_EQ(1u, result->count);
    // the context goes on working after a failed call
    ASSERT_EQ(0, VYN_detect(c.ctx, scene->image, &all_faces, &result));
    EXPECT_EQ(2u, result->count);
    // a landmark model without landmarks: no face square (Error[14]), the
    // result untouched
    Ctx bare;
    // The same scene gave faces with the other pack, so detection itself succeeds and the error
    // comes from building the face square out of a map that lacks tag 37.
    bare.ctx = make_from_memory(memory_pack("det_no_landmarks"));
    result = kUntouched;
    EXPECT_EQ(Texts{"SDK[ERR] Error[14] Missing landmark tag: 37"}, sdk_texts_of([&] {
                  EXPECT_EQ(14, VYN_detect(bare.ctx, scene->image, nullptr, &result));
              }));
    EXPECT_EQ(kUntouched, result);
    // an image without faces
    auto empty = gray_scene(640, 480, {});
    // Spells out a whole-picture region, so the empty result comes from the dark picture and not
    // from settings remembered by earlier calls on this context.
    DetectParams all{0, 0, 0, 0, 0, 0, 0.f};
    ASSERT_EQ(0, VYN_detect(c.ctx, empty->image, &all, &result));
    EXPECT_EQ(0u, result->count);
}

TEST(DetectorContextTest, OrientationFromTheAngle) {
    const float pi = float(M_PI);
    // Orientations are quarter turns, and each range includes its lower edge: pi / 4 = 0.7853982
    // already gives 1 and the float just below it gives 0. In the same way 3 pi / 4 starts 2, 5 pi
    // / 4 starts 3, and 7 pi / 4 goes back to 0. A negative angle is not wrapped: -pi / 2 gives 0,
    // where adding 2 pi would have led to 3.
    const struct {
        float angle;
        int32_t orientation;
    } rows[] = {{pi / 2, 1}, {pi, 2}, {-pi / 2, 0}, {0.f, 0}, {0.7853982f, 1},
                {std::nextafter(0.7853982f, 0.f), 0}, {2.3561945f, 2}, {3.926991f, 3},
                {5.4977875f, 0}, {std::nextafter(5.4977875f, 0.f), 3}, {2 * pi, 0}};
    for (const auto& r : rows) EXPECT_EQ(r.orientation, sdk::orientation_of_angle(r.angle)) << r.angle;

    // the 2pi detector's rows give the angle pi / 2: orientation 1
    auto scene = gray_scene(128, 128, {{1, 1}});
    Ctx c;
    c.ctx = make_from_memory(memory_pack("det_2pi"));
    const ResultList* result = kUntouched;
    ASSERT_EQ(0, VYN_detect(c.ctx, scene->image, nullptr, &result));
    ASSERT_EQ(1u, result->count);
    // The orientation here is derived from the detector's angle, although the call passed no
    // settings. Cell (1, 1) has its centre at (48, 48), which the landmark must still hit in spite
    // of the turned crop.
    EXPECT_EQ(1, faces_of(result)[0].orientation);
    const LandmarkPoint p = landmark(faces_of(result)[0], sdk::landmark81_tags[40]);
    EXPECT_NEAR(48.f, p.x, 0.5f);
    EXPECT_NEAR(48.f, p.y, 0.5f);
}

TEST(DetectorContextTest, ConfigCodes) {
    // The rows fit truncating division, where the remainder keeps the sign: the refiner is code %
    // 10 and the score type is code / 10 % 10. For -15 that gives -5 and -1, for -110 it gives 0
    // and -1. Code 110 has a 1 in the tens place and is refused just like 10.
    const struct {
        int32_t code;
        int status;
        // Compared letter by letter with the thrown text, so its spelling here has to match the
        // library's message exactly.
        const char* text;
        int32_t refiner, score;
    } rows[] = {{10, 4, "unkown lmk score type", 0, 0},   {3, 4, "unkown lmk refiner type", 0, 0},
                {110, 4, "unkown lmk score type", 0, 0},  {1, 0, "", 1, 0},
                {0, 0, "", 0, 0},                          {2, 0, "", 2, 0},
                {-5, 0, "", -5, 0},                        {-15, 0, "", -5, -1},
                {-110, 0, "", 0, -1}};
    for (const auto& r : rows) {
        // The fillers occur in no expected row, so they cannot be mistaken for a decoded value.
        sdk::ConfigCode c{99, 99};
        auto [status, text] = sdk_test::failure_of([&] { c = sdk::decode_config_code(r.code); });
        EXPECT_EQ(r.status, status) << r.code;
        EXPECT_EQ(r.text, text) << r.code;
        // When decoding throws, the assignment does not happen and c still holds its fillers, so
        // there is nothing to compare.
        if (status) continue;
        EXPECT_EQ(r.refiner, c.refiner_type) << r.code;
        EXPECT_EQ(r.score, c.lmk_score_type) << r.code;
    }
}

TEST(DetectorContextTest, Version2ScoreRefinerAndNegativeCode) {
    auto scene = gray_scene(640, 480, kCells);
    Ctx c;
    // The rect-score stage gives 0.75 and the refiner's own score is 0.875. The two differ so that
    // the check below can tell which of them reaches the record.
    c.ctx = make_from_memory(memory_pack("v2_code0"));
    const ResultList* result = kUntouched;
    ASSERT_EQ(0, VYN_detect(c.ctx, scene->image, nullptr, &result));
    // the score of the rect-score stage, not the refiner's 0.875
    expect_faces(result, scene->centres, 0.75f, "code 0");
    EXPECT_EQ("detector: densebox\nrect score landmark: rect score landmark\n"
              "score landmark: score landmark\nNMS threshold: 0.500000\n",
              describe(c.ctx));
    // a negative refiner type builds no refiner and gives no faces
    Ctx n;
    n.ctx = make_from_memory(memory_pack("v2_code_neg"));
    ASSERT_EQ(0, VYN_detect(n.ctx, scene->image, nullptr, &result));
    // The call succeeds with an empty list instead of failing. The same scene gave two faces
    // above, so it is the absence of a refiner that empties it.
    EXPECT_EQ(0u, result->count);
    EXPECT_EQ("detector: densebox\nrect score landmark: rect score landmark\n"
              "NMS threshold: 0.500000\n",
              describe(n.ctx));
}

// Makers given broken packs, options and arguments: status, the log line,
// the result pointer untouched, the live count restored.
TEST(DetectorContextTest, MakerFailures) {
    // Builds the message without the "SDK[ERR] " prefix, which the rows add. These rows have in
    // common that a refining stage's driver meets a model of the score landmark kind.
    auto wrong = [](const std::string& driver) {
        return "Error[5] " + driver + " meets a model that requires lmk/score_landmark";
    };
    struct Row {
        const char* pack;  // a memory pack, or a file pack for "file:..."
        int status;
        // An empty string means that the wording is not compared; such a row still needs at least
        // one line in the log.
        std::string line;
        const DetectorContextOption* option = nullptr;
    };
    // Refused for its device number alone: the row that uses it names the pack det_flags1, which
    // loads in the other tests.
    DetectorContextOption bad_device{};
    bad_device.device.device_type = VYN_DEVICE_CPU;
    bad_device.device.dev_id = 2000;
    const std::string e = "SDK[ERR] ";
    const Row rows[] = {
            {"det_unknown", 4, e + "Error[4] DetectorContext unknown config ctx/detector/v3"},
            {"v2_code10", 4, e + "Error[4] unkown lmk score type"},
            {"v2_code3", 4, e + "Error[4] unkown lmk refiner type"},
            {"det_one_model", 6, e + "Error[6] FileConfigReader exceeds number of models"},
            {"det_short_config", 6, e + "Error[6] Reaches EOF unexpectedly. The file is broken."},
            {"det_wrong_kind", 5,
             e + "Error[5] RectScoreLandmarkDriver meets a model that requires lmk/rect_landmark"},
            // the refining stages given score landmark models
            {"det_flags3", 5, e + wrong("FineLandmarkDriver")},
            {"det_flags1f", 5, e + wrong("FineLandmarkDriver")},
            {"det_flags10", 5, e + wrong("ScoreDriver")},
            {"v2_code1", 5, e + wrong("EyeLandmarkDriver")},
            {"v2_code2", 5, e + wrong("DenseLandmarkDriver")},
            {"file:missing", 9, ""},
            {"det_flags1", 1, "", &bad_device},
    };
    for (const Row& r : rows) {
        const int live = sdk::live_contexts();
        // A marker as with kUntouched. A maker must write the handle on success alone, since a
        // caller would release whatever it finds there.
        void* ctx = reinterpret_cast<void*>(0x5a5a);
        // Declared outside the lambda so that the bytes outlive the maker call whose pointer
        // refers to them.
        std::vector<uint8_t> pack;
        // No row expects -1, so it shows up if the call did not come to set a status.
        int status = -1;
        const std::string name = r.pack;
        Texts lines = sdk_texts_of([&] {
            // rfind with start position 0 can match at the very beginning only, which makes it a
            // prefix test. The prefix has 5 characters, so "file:missing" leads to the path of
            // "missing".
            if (name.rfind("file:", 0) == 0) {
                status = VYN_make_detector_context_from_file(pack_path(name.substr(5)).c_str(),
                                                             r.option, &ctx);
            } else {
                pack = memory_pack(name);
                status = VYN_make_detector_context_from_memory(pack.data(), r.option, &ctx);
            }
        });
        EXPECT_EQ(r.status, status) << name;
        if (!r.line.empty()) {
            EXPECT_EQ(Texts{r.line}, lines) << name;
        }
        EXPECT_FALSE(lines.empty()) << name;
        EXPECT_EQ(reinterpret_cast<void*>(0x5a5a), ctx) << name;
        // A maker may fail after part of its stages are loaded. The count must be back at its
        // start value, or a later shutdown would still see a live context.
        EXPECT_EQ(live, sdk::live_contexts()) << name;
    }
}

TEST(DetectorContextTest, NullArgumentsAndDevices) {
    std::vector<uint8_t> pack = memory_pack("det_flags1");
    auto scene = gray_scene(64, 64, {});
    Ctx c;
    c.ctx = make_from_memory(pack);
    // Shared by the maker rows. It has to be null after all of them, which shows that no refused
    // call handed out a context.
    void* ctx = nullptr;
    const ResultList* result = kUntouched;
    const std::string p = "SDK[ERR] null pointer: ";
    const struct {
        // The calls are stored and run later, inside the collecting lambda. They capture by
        // reference, so the locals they name have to stay alive until the loop is done, and ctx
        // and result show the combined effect.
        std::function<int()> call;
        std::string line;
    } rows[] = {
            {[&] { return VYN_make_detector_context_from_file(nullptr, nullptr, &ctx); },
             p + "config_path"},
            {[&] { return VYN_make_detector_context_from_memory(nullptr, nullptr, &ctx); },
             p + "config_data"},
            {[&] { return VYN_make_detector_context_from_memory(pack.data(), nullptr, nullptr); },
             p + "result"},
            {[&] { return VYN_make_detector_rect_context_from_memory(nullptr, nullptr, &ctx); },
             p + "config_data"},
            {[&] { return VYN_make_twp_detector_context_from_file(nullptr, nullptr, &ctx); },
             p + "config_path"},
            {[&] { return VYN_detect(nullptr, scene->image, nullptr, &result); }, p + "ctx"},
            {[&] { return VYN_detect(c.ctx, nullptr, nullptr, &result); }, p + "image"},
            {[&] { return VYN_detect(c.ctx, scene->image, nullptr, nullptr); }, p + "result"},
            {[&] { return VYN_detect_rect(nullptr, scene->image, nullptr, &result); }, p + "ctx"},
            {[&] { return VYN_HAND_detect(c.ctx, nullptr, nullptr, &result); }, p + "image"},
    };
    for (const auto& r : rows) {
        int status = -1;
        EXPECT_EQ(Texts{r.line}, sdk_texts_of([&] { status = r.call(); }));
        // One status serves for a null in whichever position; the log line is what names the
        // argument.
        EXPECT_EQ(3, status) << r.line;
    }
    EXPECT_EQ(nullptr, ctx);
    EXPECT_EQ(kUntouched, result);
    // one function under three names
    EXPECT_EQ(reinterpret_cast<void*>(&VYN_detect), reinterpret_cast<void*>(&VYN_detect_rect));
    // The addresses are equal when the names are aliases of one function, so a check made for one
    // name holds for the others as well.
    EXPECT_EQ(reinterpret_cast<void*>(&VYN_detect), reinterpret_cast<void*>(&VYN_HAND_detect));

    // dev_id and stream_id -1 mean the default device; other ids are the
    // caller's, and their faces are the same
    for (int32_t id : {-1, 3}) {
        // Value-initialised, which leaves the ids at 0. That is an id like any other and not the
        // default device, so both ids are set explicitly.
        DetectorContextOption o{};
        o.device.device_type = VYN_DEVICE_CPU;
        o.device.dev_id = id;
        o.device.stream_id = id;
        // Asks for a detector size smaller than the 128 by 96 picture. The faces are still
        // expected in picture coordinates, with the centre at (48, 48).
        o.det_height = 64;
        o.det_width = 64;
        Ctx d;
        d.ctx = make_from_memory(pack, &o);
        auto faces = gray_scene(128, 96, {{1, 1}});
        ASSERT_EQ(0, VYN_detect(d.ctx, faces->image, nullptr, &result)) << id;
        expect_faces(result, faces->centres, 0.75f, "device " + std::to_string(id));
    }
    // a flag byte written by a client other than a C compiler: any non-zero
    // byte is true, never a load of an invalid bool
    DetectorContextOption raw{};
    raw.device.dev_id = -1;
    raw.device.stream_id = -1;
    const uint8_t two = 2;
    // Assigning 2 to a bool would store true, so the byte is written through memcpy at the
    // member's offset. Reading it back as a bool would be undefined, which is what this case
    // guards against in the entry.
    std::memcpy(reinterpret_cast<uint8_t*>(&raw) + offsetof(DetectorContextOption, fixed_input_shape),
                &two, 1);
    Ctx d;
    d.ctx = make_from_memory(pack, &raw);
    auto faces = gray_scene(128, 96, {{1, 1}});
    ASSERT_EQ(0, VYN_detect(d.ctx, faces->image, nullptr, &result));
    expect_faces(result, faces->centres, 0.75f, "flag byte 2");
}

// A BGR detector: the scene as BGR and in the NV21 form gives the same
// faces (the YUV image converts to BGR for the detector, its gray plane
// feeds the landmarks).
TEST(DetectorContextTest, BgrModelOverBgrAndYuvImages) {
    auto bgr = std::make_unique<Scene>();
    bgr->mat = cv::Mat::zeros(240, 320, CV_8UC3);
    // Cells of 16 pixels put the centres at (40, 40) and (200, 136) in the 320 by 240 picture.
    draw_faces(bgr->mat, {{2, 2}, {12, 8}}, bgr->centres, 16);
    bgr->image = make_image(bgr->mat, VYN_IMAGE_BGR);
    cv::Mat i420, nv21(360, 320, CV_8UC1);
    // I420 output is one byte matrix: 240 luma rows, then the whole U plane, then the whole V
    // plane, each of these 160 by 120.
    cv::cvtColor(bgr->mat, i420, cv::COLOR_BGR2YUV_I420);
    i420.rowRange(0, 240).copyTo(nv21.rowRange(0, 240));
    // Row 240 is where the luma ends. The matrix was allocated by cvtColor in one piece, so V
    // starts exactly 160 * 120 = 19200 bytes after U.
    const uint8_t* u = i420.ptr(240);
    const uint8_t* v = u + 160 * 120;
    // NV21 interleaves the chroma samples with V first. The pairs start at byte 240 * 320 = 76800:
    // V of sample 0 goes to 76800 and its U to 76801. The 19200 pairs end at byte 115200, which is
    // the full 360 by 320 matrix.
    for (int k = 0; k < 160 * 120; ++k) {
        nv21.data[240 * 320 + 2 * k] = v[k];
        nv21.data[240 * 320 + 2 * k + 1] = u[k];
    }
    ::Image* yuv = make_image(nv21, VYN_IMAGE_YUV);
    Ctx c;
    c.ctx = make_from_memory(memory_pack("det_bgr"));
    int spaces = 0;
    VYN_get_color_spaces(c.ctx, &spaces);
    // The gray packs report 1 for the same question. This detector takes BGR while its landmark
    // stages read gray, and the answer is 3.
    EXPECT_EQ(3, spaces);
    const ResultList* from_bgr = kUntouched;
    ASSERT_EQ(0, VYN_detect(c.ctx, bgr->image, nullptr, &from_bgr));
    // Copied out of the list because the next detect runs on the same context, which owns the list
    // and may reuse it.
    std::vector<FaceRecord> want(faces_of(from_bgr), faces_of(from_bgr) + from_bgr->count);
    ASSERT_EQ(2u, want.size());
    const ResultList* from_yuv = kUntouched;
    ASSERT_EQ(0, VYN_detect(c.ctx, yuv, nullptr, &from_yuv));
    ASSERT_EQ(want.size(), from_yuv->count);
    for (size_t k = 0; k < want.size(); ++k) {
        const FaceRecord& f = faces_of(from_yuv)[k];
        // Boxes may differ by a pixel, as the colours went through a lossy conversion to YUV and
        // back. The landmarks are checked against the drawn centres and not against the first run.
        EXPECT_NEAR(want[k].left, f.left, 1);
        EXPECT_NEAR(want[k].bottom, f.bottom, 1);
        const LandmarkPoint p = landmark(f, sdk::landmark81_tags[40]);
        EXPECT_NEAR(float(bgr->centres[k].x), p.x, 0.5f);
        EXPECT_NEAR(float(bgr->centres[k].y), p.y, 0.5f);
    }
    VYN_release(yuv);
}

TEST(DetectorContextTest, RectDetectorGivesTheDriversBoxes) {
    auto scene = gray_scene(640, 480, kCells);
    std::vector<uint8_t> pack = memory_pack("rect");
    Ctx c;
    ASSERT_EQ(0, VYN_make_detector_rect_context_from_memory(pack.data(), nullptr, &c.ctx));
    EXPECT_EQ("detector: densebox", describe(c.ctx));
    const ResultList* result = kUntouched;
    // The requested orientation is expected back unchanged on every box, so a second value besides
    // 0 is tried.
    for (int32_t o : {0, 2}) {
        DetectParams p{0, 0, 0, 0, 0, o, 0.99f};  // the floor is not used here
        ASSERT_EQ(0, VYN_detect_rect(c.ctx, scene->image, &p, &result));
        ASSERT_EQ(2u, result->count);
        // Sorted by the left edge because the order in which this detector gives its boxes is not
        // relied on here. The copy is needed since the list is const.
        std::vector<DetectRect> rects(static_cast<const DetectRect*>(result->items),
                                      static_cast<const DetectRect*>(result->items) + 2);
        std::sort(rects.begin(), rects.end(),
                  [](const DetectRect& a, const DetectRect& b) { return a.left < b.left; });
        for (size_t k = 0; k < 2; ++k) {
            const cv::Point& cell = kCells[k];
            // The box is the disc's grid cell and not the disc: cell (2, 3) gives (64, 96) to (96,
            // 128).
            EXPECT_EQ(32 * cell.x, rects[k].left);
            EXPECT_EQ(32 * cell.y, rects[k].top);
            EXPECT_EQ(32 * cell.x + 32, rects[k].right);
            EXPECT_EQ(32 * cell.y + 32, rects[k].bottom);
            EXPECT_EQ(o, rects[k].orientation);
            // Shows that the floor of 0.99 had a chance to act: the scores lie below it and the
            // boxes still came through.
            EXPECT_LT(rects[k].score, 0.99f);
        }
    }
    // the region persists into calls without params
    DetectParams roi{320, 0, 640, 480, 0, 0, 0.f};
    ASSERT_EQ(0, VYN_detect_rect(c.ctx, scene->image, &roi, &result));
    // Passes no settings, so the region of the call before has to hold. It covers the right half,
    // where cell 12 gives the left edge 12 * 32 = 384.
    ASSERT_EQ(0, VYN_detect_rect(c.ctx, scene->image, nullptr, &result));
    ASSERT_EQ(1u, result->count);
    EXPECT_EQ(384, static_cast<const DetectRect*>(result->items)[0].left);

    // the 2pi model's angle comes through; the orientation is the driver's
    Ctx a;
    pack = memory_pack("rect_2pi");
    ASSERT_EQ(0, VYN_make_detector_rect_context_from_memory(pack.data(), nullptr, &a.ctx));
    auto one = gray_scene(128, 128, {{1, 1}});
    ASSERT_EQ(0, VYN_detect(a.ctx, one->image, nullptr, &result));
    ASSERT_EQ(1u, result->count);
    // In the face detector an angle of pi / 2 became orientation 1. This context does no such
    // conversion: the angle is handed on and the orientation stays 0.
    EXPECT_FLOAT_EQ(float(M_PI / 2), static_cast<const DetectRect*>(result->items)[0].angle);
    EXPECT_EQ(0, static_cast<const DetectRect*>(result->items)[0].orientation);

    // the wrong kind
    const int live = sdk::live_contexts();
    pack = memory_pack("rect_wrong_kind");
    void* ctx = nullptr;
    EXPECT_EQ(Texts{"SDK[ERR] Error[4] DetectorRectContext unknown config ctx/detector"},
              sdk_texts_of([&] {
                  EXPECT_EQ(4, VYN_make_detector_rect_context_from_memory(pack.data(), nullptr,
                                                                          &ctx));
              }));
    EXPECT_EQ(nullptr, ctx);
    EXPECT_EQ(live, sdk::live_contexts());
}

// A stand-in extend refiner: the maps as they come, a score of its own,
// attributes from a pattern and (for bit 0x80000) a segmentation buffer.
class FakeExtendDriver final : public sdk::Driver {
public:
    // Returned by reference, so the text has to be a member that lives as long as the driver. It
    // is the part after "extend landmark: " in the description.
    const std::string& name() const override { return m_name; }
    int color_spaces() const override { return 1; }

private:
    std::string m_name = "fake extend";
};

// Deterministic, so expect_tail can rebuild the expected values from mask and k instead of keeping
// them. Word w of face k is k * 100 + w + 1: word 3 of face 1 is 104. No word is 0, so a copied
// value differs from a cleared one, and with 65 words no two faces share a value.
sdk::FaceAttributeValues attribute_pattern(uint64_t mask, size_t k) {
    sdk::FaceAttributeValues a;
    a.head_mask = mask;
    // One value for each of the 84 points: 0.25 for face 0, 1.25 for face 1.
    a.landmark_occlusion.assign(84, 0.25f + float(k));
    for (size_t w = 0; w < 65; ++w) {
        const float v = float(k * 100 + w + 1);
        // The values are raw bytes, so each float is copied in with memcpy instead of being
        // written through a cast pointer.
        std::memcpy(a.values.data() + 4 * w, &v, 4);
    }
    return a;
}

sdk::StageMakers fake_extend_makers(uint64_t mask, std::vector<uint64_t>* raw_sizes) {
    // Starts from the real makers and replaces one of them, so the detector and the rect-score
    // stage still come from the pack.
    sdk::StageMakers m = sdk::default_stage_makers();
    // Captures by value, because the maker is called after this function has returned. The vector
    // behind raw_sizes belongs to the test and must outlive the making of the context.
    m.extend = [mask, raw_sizes](sdk::InputStream&, sdk::LoadContext&, const DeviceOption&,
                                 uint64_t h, uint64_t w, bool) {
        if (raw_sizes) *raw_sizes = {h, w};
        sdk::ExtendStage s;
        s.driver = std::make_shared<FakeExtendDriver>();
        // Gives one output for each input in the same order, so index k in the pattern is the
        // face's index in the result.
        s.run = [mask](const std::vector<sdk::LandmarkInput>& in) {
            std::vector<sdk::ExtendedFace> out(in.size());
            for (size_t k = 0; k < in.size(); ++k) {
                // Unlike the rect-score stage's 0.75, so the test would notice if this score
                // reached the record.
                out[k].score = 0.5f;
                // Passing the map through keeps the centroid landmarks, from which the face square
                // is built afterwards.
                out[k].map = in[k].map;
                out[k].attributes = attribute_pattern(mask, k);
                if (mask & 0x80000) out[k].segmentation = sdk::ImageBuffer<float>(2, 3, 1, 3);
            }
            return out;
        };
        return s;
    };
    return m;
}

// The reading counterpart of attribute_pattern, again through memcpy since the storage holds
// bytes.
float word(const sdk::FaceAttributeValues& a, size_t w) {
    float v;
    std::memcpy(&v, a.values.data() + 4 * w, 4);
    return v;
}

// segmentation: whether the tail's last pointer is the segmentation's.
void expect_tail(const FaceRecord& f, uint64_t mask, size_t k, bool segmentation) {
    const sdk::FaceAttributeValues a = attribute_pattern(mask, k);
    // The record holds the tail as plain bytes. Copying them into the struct gives typed access
    // without aliasing or alignment trouble.
    FaceAttributeTail t;
    std::memcpy(&t, f.attributes, sizeof t);
    ASSERT_NE(nullptr, t.summary);
    EXPECT_EQ(uint32_t(mask), t.head_mask);
    // bytes 24 to 160: the values of the set heads, zero elsewhere
    const struct {
        uint32_t bit;
        size_t begin, end;  // tail offsets
    } spans[] = {{0x2, 24, 32},   {0x4, 32, 44},    {0x8, 44, 48},    {0x10, 48, 80},
                 {0x20, 80, 84},  {0x40, 84, 96},   {0x80, 96, 136},  {0x200, 136, 140},
                 {0x100, 140, 160}};
    for (const auto& s : spans)
        for (size_t b = s.begin; b < s.end; ++b) {
            const uint8_t want = (mask & s.bit) ? a.values[b - 24] : 0;
            ASSERT_EQ(want, f.attributes[b]) << "tail byte " << b << " mask " << mask;
        }
    // The pattern goes on past value byte 136, which would land at tail byte 160, so zeros here
    // show that the rest is not copied.
    for (size_t b = 160; b < 288; ++b) ASSERT_EQ(0, f.attributes[b]) << b;
    if (mask & 1) {
        ASSERT_NE(nullptr, t.landmark_occlusion);
        // Index 83 is the last of the 84 values, so the array behind the pointer must have its
        // full length.
        EXPECT_EQ(0.25f + float(k), t.landmark_occlusion[83]);
    } else {
        EXPECT_EQ(nullptr, t.landmark_occlusion);
    }
    // The summary keeps the three lowest bits: 0x803FF gives 7, 0x25 gives 5 and 0x2C2 gives 2.
    EXPECT_EQ(int32_t(mask & 7), t.summary->mask);
    // Both pointers lead to the same array, so there is one set of values and not two copies.
    EXPECT_EQ(t.landmark_occlusion, t.summary->landmark_occlusion);
    EXPECT_EQ(mask & 2 ? word(a, 0) : 0.f, t.summary->eye_closed[0]);
    EXPECT_EQ(mask & 2 ? word(a, 1) : 0.f, t.summary->eye_closed[1]);
    // Word 2 is the first value of the pose head and non-zero in the pattern, yet the summary's
    // first angle is expected to be 0 under every mask. The other two come from words 3 and 4.
    EXPECT_EQ(0.f, t.summary->pose[0]);
    EXPECT_EQ(mask & 4 ? word(a, 3) : 0.f, t.summary->pose[1]);
    EXPECT_EQ(mask & 4 ? word(a, 4) : 0.f, t.summary->pose[2]);
    // The tests on the infrared context pass false and leave this field unjudged; they read the
    // detection index from the tail themselves.
    if (segmentation) {
        EXPECT_EQ((mask & 0x80000) != 0, t.segmentation != nullptr);
    }
}

TEST(DetectorContextTest, Version2ExtendRefinerFillsTheTail) {
    auto scene = gray_scene(640, 480, kCells);
    // The first mask sets bits 0 to 9 and 0x80000. The others leave gaps: 0x25 has bits 0, 2 and
    // 5, and 0x2C2 has bits 1, 6, 7 and 9, so cleared heads get tested between set ones.
    for (uint64_t mask : {uint64_t(0x803FF), uint64_t(0x25), uint64_t(0x2C2)}) {
        std::vector<uint8_t> pack = memory_pack("v2_code1");
        // Opened over the vector's bytes, so pack must stay alive while the context is being made.
        // The C++ maker is used instead of the exported entry because it accepts the replaced
        // stage makers.
        auto reader = sdk::DefaultKeyPack::open_memory(pack.data());
        DetectorContextOption o{};
        o.device.dev_id = -1;
        o.device.stream_id = -1;
        o.refine_height = 480;
        o.refine_width = 640;
        std::vector<uint64_t> raw;
        std::unique_ptr<sdk::ContextBase> ctx =
                sdk::make_detector_context(*reader, &o, fake_extend_makers(mask, &raw));
        // Height comes before width. The refiner's maker receives the sizes from the option as
        // given.
        EXPECT_EQ((std::vector<uint64_t>{480, 640}), raw);
        EXPECT_EQ("detector: densebox\nrect score landmark: rect score landmark\n"
                  "extend landmark: fake extend\nNMS threshold: 0.500000\n",
                  std::string(ctx->describe()));
        // A reference cast throws if the made context does not detect, which fails the test
        // instead of calling through a null pointer.
        auto& det = dynamic_cast<sdk::DetectingContext&>(*ctx);
        const ResultList* r = det.detect(*sdk::image_of(scene->image), nullptr);
        ASSERT_EQ(2u, r->count);
        for (size_t k = 0; k < 2; ++k) {
            const FaceRecord& f = faces_of(r)[k];
            EXPECT_FLOAT_EQ(0.75f, f.score);  // the rect-score stage's
            const LandmarkPoint c = landmark(f, sdk::landmark81_tags[40]);
            EXPECT_NEAR(float(scene->centres[k].x), c.x, 0.5f);
            expect_tail(f, mask, k, true);
        }
    }
}

// The real extend refiner from a pack: the centroid landmarks, the rect-score
// stage's score and the heads' constants in the tail (its first 136 value
// bytes only).
void expect_extend_tail(const FaceRecord& f, const std::string& what) {
    FaceAttributeTail t;
    std::memcpy(&t, f.attributes, sizeof t);
    // All twenty low bits are set, so the heads checked below and the segmentation bit 0x80000 are
    // among them.
    EXPECT_EQ(0xFFFFFu, t.head_mask) << what;
    ASSERT_NE(nullptr, t.summary) << what;
    EXPECT_EQ(7, t.summary->mask);
    ASSERT_NE(nullptr, t.landmark_occlusion) << what;
    EXPECT_EQ(t.landmark_occlusion, t.summary->landmark_occlusion);
    EXPECT_EQ(0.125f, t.eye_closed[0]) << what;
    EXPECT_EQ(0.875f, t.eye_closed[1]) << what;
    EXPECT_EQ(0.25f, t.pose[1]);
    EXPECT_EQ(-0.25f, t.pose[2]);
    EXPECT_EQ(0.25f, t.summary->pose[1]);
    EXPECT_EQ(0.375f, t.blurriness);
    EXPECT_EQ(33.f, t.age);
    EXPECT_EQ(0.8125f, t.mouth_open);
    EXPECT_EQ(2, t.mouth_occlusion_class);
    EXPECT_EQ(0.6f, t.mouth_occlusion[2]);
    for (size_t b = 160; b < 288; ++b) ASSERT_EQ(0, f.attributes[b]) << what << " byte " << b;
}

TEST(DetectorContextTest, Version2RealRefiners) {
    auto scene = gray_scene(640, 480, kCells);
    DetectorContextOption o{};
    o.device.dev_id = -1;
    o.device.stream_id = -1;
    o.refine_height = 480;
    o.refine_width = 640;
    // One context is made with refine sizes and the other without an option. Both have to pass the
    // same checks.
    Ctx from_memory, from_file;
    from_memory.ctx = make_from_memory(memory_pack("v2_code1_ext"), &o);
    ASSERT_EQ(0, VYN_make_detector_context_from_file(
                         (pack_path("v2_code1_ext") + "/pack.cfg").c_str(), nullptr, &from_file.ctx));
    for (void* ctx : {from_memory.ctx, from_file.ctx}) {
        EXPECT_EQ("detector: densebox\nrect score landmark: rect score landmark\n"
                  "extend landmark: extend landmark\nNMS threshold: 0.500000\n",
                  describe(ctx));
        const ResultList* r = nullptr;
        ASSERT_EQ(0, VYN_detect(ctx, scene->image, nullptr, &r));
        ASSERT_EQ(2u, r->count);
        for (size_t k = 0; k < 2; ++k) {
            const FaceRecord& f = faces_of(r)[k];
            EXPECT_FLOAT_EQ(0.75f, f.score);
            const LandmarkPoint c = landmark(f, sdk::landmark81_tags[40]);
            EXPECT_NEAR(float(scene->centres[k].x), c.x, 0.5f);
            EXPECT_NEAR(float(scene->centres[k].y), c.y, 0.5f);
            expect_extend_tail(f, "face " + std::to_string(k));
            FaceAttributeTail t;
            std::memcpy(&t, f.attributes, sizeof t);
            // Checked here and not in expect_extend_tail, because that helper also serves the
            // infrared faces.
            ASSERT_NE(nullptr, t.segmentation);
        }
    }
    // dense landmarks: all 266 tags, those past the 154 slots of the
    // other maps too
    Ctx dense;
    dense.ctx = make_from_memory(memory_pack("v2_code2_dense"));
    const ResultList* r = nullptr;
    ASSERT_EQ(0, VYN_detect(dense.ctx, scene->image, nullptr, &r));
    ASSERT_EQ(2u, r->count);
    const FaceRecord& f = faces_of(r)[0];
    EXPECT_EQ(266u, f.landmarks.count);
    // The tags rise strictly, so the last one is the largest, and this single check shows that
    // tags beyond the first 154 are present.
    EXPECT_GE(f.landmarks.tags[265], 154u);
    for (uint64_t i = 1; i < f.landmarks.count; ++i)
        EXPECT_LT(f.landmarks.tags[i - 1], f.landmarks.tags[i]);
}

TEST(DetectorContextTest, IrContextWithTheExtendRefiner) {
    std::vector<uint8_t> pack = memory_pack("twp_ext");
    Ctx c;
    ASSERT_EQ(0, VYN_make_twp_detector_context_from_memory(pack.data(), nullptr, &c.ctx));
    auto ir = gray_scene(640, 480, kCells);
    cv::Mat big;
    // The second picture is the first one at twice the size, so a face at x = 80 has its
    // counterpart at x = 160. The tolerance for it is doubled as well.
    cv::resize(ir->mat, big, cv::Size(1280, 960), 0, 0, cv::INTER_LINEAR);
    ::Image* other = make_image(big, VYN_IMAGE_GRAY);
    const TwpResult* r = nullptr;
    ASSERT_EQ(0, VYN_twp_detect(c.ctx, ir->image, other, nullptr, &r));
    ASSERT_EQ(2u, r->face_count);
    ASSERT_EQ(2u, r->other_face_count);
    for (size_t k = 0; k < 2; ++k) {
        const FaceRecord& f = r->faces[k];
        const LandmarkPoint p = landmark(f, sdk::landmark81_tags[40]);
        EXPECT_NEAR(float(ir->centres[k].x), p.x, 0.5f);
        expect_extend_tail(f, "ir face " + std::to_string(k));
        int32_t index = -1;
        // Read through memcpy, as the tail is a byte array with no promised alignment. Face k
        // carries its own detection's index.
        std::memcpy(&index, f.attributes + VYN_TAIL_DETECTION_INDEX, 4);
        EXPECT_EQ(int32_t(k), index);
        const LandmarkPoint q = landmark(r->other_faces[k], sdk::landmark81_tags[40]);
        EXPECT_NEAR(2.f * float(ir->centres[k].x), q.x, 1.f);
    }
    VYN_release(other);
}

// A stand-in refiner that works on its first call only; later calls give
// other values and maps without landmarks, so no face square can be made.
sdk::StageMakers failing_extend_makers(uint64_t mask) {
    sdk::StageMakers m = sdk::default_stage_makers();
    m.extend = [mask](sdk::InputStream&, sdk::LoadContext&, const DeviceOption&, uint64_t,
                      uint64_t, bool) {
        sdk::ExtendStage s;
        s.driver = std::make_shared<FakeExtendDriver>();
        // Shared between copies of the lambda, since a std::function may be copied; a plain
        // counter would be counted separately in each copy.
        auto calls = std::make_shared<int>(0);
        s.run = [mask, calls](const std::vector<sdk::LandmarkInput>& in) {
            const bool first = (*calls)++ == 0;
            std::vector<sdk::ExtendedFace> out(in.size());
            for (size_t k = 0; k < in.size(); ++k) {
                // On later calls the map stays empty, and the square then fails on tag 37 after
                // the refiner has already delivered its new attributes.
                if (first) out[k].map = in[k].map;
                // The shift by 5 makes later values differ: word 0 of face 0 is 1 at first and 501
                // afterwards. A tail overwritten by the failed call would thus be seen.
                out[k].attributes = attribute_pattern(mask, first ? k : k + 5);
                out[k].segmentation = sdk::ImageBuffer<float>(2, 3, 1, 3);
            }
            return out;
        };
        return s;
    };
    return m;
}

// A call that fails leaves the previous call's faces, and what their tails
// point to, as they were.
TEST(DetectorContextTest, AFailedCallLeavesThePreviousFaces) {
    auto scene = gray_scene(640, 480, kCells);
    const uint64_t mask = 0x803FF;
    const Texts missing{"SDK[ERR] Error[14] Missing landmark tag: 37"};
    {
        std::vector<uint8_t> pack = memory_pack("v2_code1");
        auto reader = sdk::DefaultKeyPack::open_memory(pack.data());
        std::unique_ptr<sdk::ContextBase> ctx =
                sdk::make_detector_context(*reader, nullptr, failing_extend_makers(mask));
        // The exported entries take a void pointer and can only turn it back if it was made from a
        // Releasable pointer, so the conversion goes through that base first. The unique_ptr keeps
        // ownership, so the handle must not go to VYN_release.
        void* handle = static_cast<sdk::Releasable*>(ctx.get());
        const ResultList* r = kUntouched;
        ASSERT_EQ(0, VYN_detect(handle, scene->image, nullptr, &r));
        const ResultList* again = kUntouched;
        EXPECT_EQ(missing, sdk_texts_of([&] {
                      EXPECT_EQ(14, VYN_detect(handle, scene->image, nullptr, &again));
                  }));
        EXPECT_EQ(kUntouched, again);
        // Reads through the pointer from the first call, after the second one failed. List,
        // records and the buffers behind their tails all have to be intact.
        ASSERT_EQ(2u, r->count);
        for (size_t k = 0; k < 2; ++k) expect_tail(faces_of(r)[k], mask, k, true);
    }
    std::vector<uint8_t> pack = memory_pack("twp");
    auto reader = sdk::DefaultKeyPack::open_memory(pack.data());
    std::unique_ptr<sdk::ContextBase> ctx =
            sdk::make_twp_detector_context(*reader, nullptr, failing_extend_makers(mask));
    void* handle = static_cast<sdk::Releasable*>(ctx.get());
    cv::Mat big;
    cv::resize(scene->mat, big, cv::Size(1280, 960), 0, 0, cv::INTER_LINEAR);
    ::Image* other = make_image(big, VYN_IMAGE_GRAY);
    const TwpResult* r = nullptr;
    // Made without a second picture, so its second list is empty. The failing call does pass one,
    // and new faces would show in the comparison below.
    ASSERT_EQ(0, VYN_twp_detect(handle, scene->image, nullptr, nullptr, &r));
    // A copy of the struct itself, because r points into the context and would show changes on
    // both sides of a comparison.
    const TwpResult before = *r;
    EXPECT_EQ(missing, sdk_texts_of([&] {
                  EXPECT_EQ(14, VYN_twp_detect(handle, scene->image, other, nullptr, &r));
              }));
    // the second image's faces of the failed call are not handed out either
    EXPECT_EQ(before.other_face_count, r->other_face_count);
    EXPECT_EQ(before.other_faces, r->other_faces);
    ASSERT_EQ(2u, r->face_count);
    for (size_t k = 0; k < 2; ++k) expect_tail(r->faces[k], mask, k, false);
    VYN_release(other);
}

TEST(DetectorContextTest, IrContext) {
    // model 2 must be an extend refiner
    std::vector<uint8_t> pack = memory_pack("twp");
    const int live = sdk::live_contexts();
    void* made = nullptr;
    EXPECT_EQ(5, VYN_make_twp_detector_context_from_memory(pack.data(), nullptr, &made));
    EXPECT_EQ(nullptr, made);
    EXPECT_EQ(live, sdk::live_contexts());
    std::vector<uint8_t> wrong = memory_pack("twp_wrong_kind");
    EXPECT_EQ(Texts{"SDK[ERR] Error[4] TwpDetectorContext unknown config ctx/detector"},
              sdk_texts_of([&] {
                  EXPECT_EQ(4, VYN_make_twp_detector_context_from_memory(wrong.data(), nullptr,
                                                                         &made));
              }));

    // with a stand-in refiner
    auto reader = sdk::DefaultKeyPack::open_memory(pack.data());
    const uint64_t mask = 0x3FF;
    std::unique_ptr<sdk::ContextBase> ctx =
            sdk::make_twp_detector_context(*reader, nullptr, fake_extend_makers(mask, nullptr));
    void* handle = static_cast<sdk::Releasable*>(ctx.get());
    // Starts as a non-null text, so the null found afterwards must have been written by the entry,
    // which still reports success.
    const char* text = "untouched";
    EXPECT_EQ(0, VYN_describe(handle, &text));
    EXPECT_EQ(nullptr, text);

    auto ir = gray_scene(640, 480, kCells);
    // the second image at twice the size: the same discs, twice as large
    cv::Mat big;
    cv::resize(ir->mat, big, cv::Size(1280, 960), 0, 0, cv::INTER_LINEAR);
    ::Image* other = make_image(big, VYN_IMAGE_GRAY);
    const TwpResult* r = nullptr;
    ASSERT_EQ(0, VYN_twp_detect(handle, ir->image, nullptr, nullptr, &r));
    EXPECT_EQ(2u, r->face_count);
    EXPECT_EQ(0u, r->other_face_count);
    ASSERT_EQ(0, VYN_twp_detect(handle, ir->image, other, nullptr, &r));
    ASSERT_EQ(2u, r->face_count);
    ASSERT_EQ(2u, r->other_face_count);
    for (size_t k = 0; k < 2; ++k) {
        const FaceRecord& f = r->faces[k];
        EXPECT_FLOAT_EQ(0.75f, f.score);
        expect_tail(f, mask, k, false);
        // Both start at -1, so a 0 read back comes from the tail and not from the initial value.
        int32_t index = -1, zero = -1;
        std::memcpy(&index, f.attributes + VYN_TAIL_DETECTION_INDEX, 4);
        std::memcpy(&zero, f.attributes + VYN_TAIL_DETECTION_INDEX + 4, 4);
        EXPECT_EQ(int32_t(k), index);
        EXPECT_EQ(0, zero);
        // the second image's face: refined by the score landmark model on
        // the disc, twice as far out; the tail zero but the source index
        const FaceRecord& g = r->other_faces[k];
        EXPECT_FLOAT_EQ(0.75f, g.score);
        const LandmarkPoint c = landmark(g, sdk::landmark81_tags[40]);
        EXPECT_NEAR(2.f * float(ir->centres[k].x), c.x, 1.f) << k;
        EXPECT_NEAR(2.f * float(ir->centres[k].y), c.y, 1.f) << k;
        std::memcpy(&index, g.attributes + VYN_TAIL_SOURCE_INDEX, 4);
        EXPECT_EQ(int32_t(k), index);
        // Bytes 8 to 11 hold the source index and may be non-zero, as for face 1. All the others
        // must be zero, so the refiner's attributes are not carried over to the second picture's
        // faces.
        for (size_t b = 0; b < 296; ++b) {
            const bool index_byte = b >= 8 && b < 12;
            ASSERT_TRUE(index_byte || g.attributes[b] == 0) << b;
        }
    }
    // a floor above the faces' scores drops them from both lists
    DetectParams p{0, 0, 0, 0, 0, 0, 0.8f};
    ASSERT_EQ(0, VYN_twp_detect(handle, ir->image, other, &p, &r));
    EXPECT_EQ(0u, r->face_count);
    EXPECT_EQ(0u, r->other_face_count);
    // no detections: both counts 0
    auto dark = gray_scene(640, 480, {});
    // The second picture still shows its discs, but its faces are derived from those found in the
    // infrared one. With none there, both lists are empty.
    ASSERT_EQ(0, VYN_twp_detect(handle, dark->image, other, nullptr, &r));
    EXPECT_EQ(0u, r->face_count);
    EXPECT_EQ(0u, r->other_face_count);
    // null arguments
    const std::string n = "SDK[ERR] null pointer: ";
    const TwpResult* untouched = reinterpret_cast<const TwpResult*>(0x5a5a);
    // Three calls run in one collection, so the lines must appear in the order of the calls, one
    // for each.
    EXPECT_EQ((Texts{n + "ctx", n + "image_ir", n + "result"}), sdk_texts_of([&] {
                  EXPECT_EQ(3, VYN_twp_detect(nullptr, ir->image, other, nullptr, &untouched));
                  EXPECT_EQ(3, VYN_twp_detect(handle, nullptr, other, nullptr, &untouched));
                  EXPECT_EQ(3, VYN_twp_detect(handle, ir->image, other, nullptr, nullptr));
              }));
    EXPECT_EQ(reinterpret_cast<const TwpResult*>(0x5a5a), untouched);
    VYN_release(other);
}

TEST(DetectorContextTest, IrBoxGeometry) {
    // box expansion 0.2 of (100, 100)-(200, 180) in 640 x 480, second image
    // 1280 x 960
    DetectRect box{0.9f, 0, 100, 100, 200, 180, 0.f};
    // The box is 100 wide and 80 high, and each side moves out by a fifth of that: 20 and 16. The
    // result (80, 84) to (220, 196) is then doubled to (160, 168) to (440, 392).
    DetectRect c = sdk::carry_box(box, 0.2f, 480, 640, 2.f, 2.f);
    EXPECT_EQ(160, c.left);
    EXPECT_EQ(168, c.top);
    EXPECT_EQ(440, c.right);
    EXPECT_EQ(392, c.bottom);
    // clipped to the infrared image, then a collapsed axis for a smaller image
    DetectRect edge{0.9f, 0, 10, 5, 630, 470, 0.f};
    // The widened box would reach from x = -114 to x = 754 and is clipped to 0 and 640. The first
    // scale is the vertical one: being 0, it collapses top and bottom to 0 while the horizontal
    // extent stays.
    c = sdk::carry_box(edge, 0.2f, 480, 640, 0.f, 1.f);
    EXPECT_EQ(0, c.left);
    EXPECT_EQ(0, c.top);
    EXPECT_EQ(640, c.right);
    EXPECT_EQ(0, c.bottom);
    // a detector's saturated box: its sides do not fit an i32, the box is
    // still clipped to the image
    DetectRect huge{0.9f, 0, -2000000000, -2000000000, 2000000000, 2000000000, 0.f};
    // Each side is 4000000000 long, more than the 2147483647 an i32 can hold, so the arithmetic
    // must not be done in that type.
    c = sdk::carry_box(huge, 0.2f, 480, 640, 1.f, 1.f);
    EXPECT_EQ(0, c.left);
    EXPECT_EQ(0, c.top);
    EXPECT_EQ(640, c.right);
    EXPECT_EQ(480, c.bottom);
    // tightened around the landmarks, widened by a fifth to the left only
    sdk::LandmarkMap m;
    m.set(0, {50.f, 40.f});
    m.set(5, {90.f, 100.f});
    // The points span x from 50 to 90 and y from 40 to 100. A fifth of the width 40 is 8, which
    // moves the left edge to 42; the other three edges stay on the points.
    DetectRect t = sdk::tightened_box(box, m);
    EXPECT_EQ(42, t.left);
    EXPECT_EQ(40, t.top);
    EXPECT_EQ(90, t.right);
    EXPECT_EQ(100, t.bottom);
    // no landmarks, or a NaN one: Error[10], no NaN reaches an integer
    EXPECT_EQ(10, sdk_test::failure_of([&] { sdk::tightened_box(box, sdk::LandmarkMap()); }).first);
    // The map still holds the two good points, so a single NaN coordinate is enough for the
    // refusal.
    m.set(7, {std::nanf(""), 1.f});
    EXPECT_EQ(10, sdk_test::failure_of([&] { sdk::tightened_box(box, m); }).first);
}

// A context that predicts, for the one predict body.
class EchoContext final : public sdk::PredictingContext {
public:
    const char* describe() override { return "echo"; }
    int color_spaces() override { return 1; }
    // Notes the arguments as received and returns the address of a member, so the result stays
    // readable for as long as the context lives.
    const void* predict(const ::Image* const* images, const void* faces, int count) override {
        last_images = images;
        last_faces = faces;
        last_count = count;
        return &m_result;
    }
    const ::Image* const* last_images = nullptr;
    const void* last_faces = nullptr;
    // Holds -1 until predict has been called.
    int last_count = -1;

private:
    int m_result = 7;
};

TEST(PredictEntryTest, ChecksInOrderThenPredicts) {
    EchoContext echo;
    // The context lives on the stack, so the handle is passed to the entries but must not be
    // released.
    void* ctx = static_cast<sdk::Releasable*>(&echo);
    auto scene = gray_scene(32, 32, {});
    const ::Image* images[] = {scene->image, nullptr};
    const DetectRect faces[2] = {};
    const void* result = reinterpret_cast<const void*>(0x5a5a);
    const std::string p = "SDK[ERR] null pointer: ";
    // The first row has several nulls and reports the context, which is therefore checked before
    // the rest. Null faces are refused even with a count of 0, and a negative count has a status
    // of its own, 10, and not the 3 of the null checks.
    const struct {
        void* ctx;
        const ::Image* const* images;
        const void* faces;
        int count;
        const void** result;
        int status;
        std::string line;
    } rows[] = {
            {nullptr, nullptr, nullptr, 1, nullptr, 3, p + "ctx"},
            {ctx, nullptr, faces, 1, &result, 3, p + "images"},
            // entry 1 is null: looked at only below count
            {ctx, images, faces, 2, &result, 3, p + "images[i]"},
            {ctx, images, nullptr, 1, &result, 3, p + "faces"},
            {ctx, images, nullptr, 0, &result, 3, p + "faces"},
            {ctx, images, faces, 1, nullptr, 3, p + "result"},
            {ctx, images, faces, -1, &result, 10, "SDK[ERR] Error[10] negative face count: -1"},
    };
    for (const auto& r : rows) {
        int status = -1;
        EXPECT_EQ(Texts{r.line}, sdk_texts_of([&] {
                      status = VYN_predict_landmark(r.ctx, r.images, r.faces, r.count, r.result);
                  }));
        EXPECT_EQ(r.status, status) << r.line;
    }
    EXPECT_EQ(reinterpret_cast<const void*>(0x5a5a), result);
    EXPECT_EQ(-1, echo.last_count);
    // count 0 and 1: the context's predict with the caller's arguments
    for (int count : {0, 1}) {
        // The second entry of images is null, yet counts of 0 and 1 succeed, because entries at or
        // beyond the count are not looked at.
        ASSERT_EQ(0, VYN_predict_landmark(ctx, images, faces, count, &result));
        EXPECT_EQ(count, echo.last_count);
        // Pointer comparison: the context must receive the caller's own array and not a copy of
        // it.
        EXPECT_EQ(images, echo.last_images);
        EXPECT_EQ(static_cast<const void*>(faces), echo.last_faces);
        EXPECT_EQ(7, *static_cast<const int*>(result));
    }
}

// A context of another family, or an image, where a detect or predict
// entry wants its own: the documented status, nothing logged, nothing
// handed back.
TEST(PredictEntryTest, ContextsOfAnotherFamilyAreRefused) {
    EchoContext echo;
    void* predicting = static_cast<sdk::Releasable*>(&echo);
    Ctx det;
    det.ctx = make_from_memory(memory_pack("det_flags1"));
    auto scene = gray_scene(32, 32, {});
    // Context arguments are untyped, so an image handle compiles in their place. The entry has to
    // tell the kinds apart at run time.
    void* image = scene->image;
    const ::Image* images[] = {scene->image};
    const DetectRect faces[1] = {};
    const void* predicted = kUntouched;
    const ResultList* list = kUntouched;
    const TwpResult* twp = reinterpret_cast<const TwpResult*>(kUntouched);
    const struct {
        const char* what;
        std::function<int()> call;
    } rows[] = {
            {"predict on a detector",
             [&] { return VYN_predict_landmark(det.ctx, images, faces, 1, &predicted); }},
            {"predict on an image",
             [&] { return VYN_predict_landmark(image, images, faces, 1, &predicted); }},
            {"detect on a predictor",
             [&] { return VYN_detect(predicting, scene->image, nullptr, &list); }},
            {"detect on an image", [&] { return VYN_detect(image, scene->image, nullptr, &list); }},
            {"IR detect on a detector",
             [&] { return VYN_twp_detect(det.ctx, scene->image, nullptr, nullptr, &twp); }},
            {"detect of a context in place of the image",
             [&] {
                 return VYN_detect(det.ctx, static_cast<const ::Image*>(det.ctx), nullptr, &list);
             }},
    };
    for (const auto& r : rows) {
        int status = -1;
        // The empty list means that nothing may be logged, unlike the null pointer cases, which
        // log one line each.
        EXPECT_EQ(Texts{}, sdk_texts_of([&] { status = r.call(); })) << r.what;
        EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, status) << r.what;
    }
    EXPECT_EQ(static_cast<const void*>(kUntouched), predicted);
    EXPECT_EQ(kUntouched, list);
    EXPECT_EQ(reinterpret_cast<const TwpResult*>(kUntouched), twp);
    EXPECT_EQ(-1, echo.last_count);
}

TEST(DetectorContextTest, ShutdownActsOnceEverythingIsReleased) {
    std::vector<uint8_t> pack = memory_pack("det_flags1");
    void* ctx = make_from_memory(pack);
    EXPECT_GT(sdk::live_contexts(), 0);
    EXPECT_GT(sdk::registered_load_contexts(), 0u);
    // Must have no effect while ctx is alive. The registered load contexts are the visible sign:
    // they are still there after this call and gone after the second one.
    VYN_shutdown();
    EXPECT_GT(sdk::registered_load_contexts(), 0u);  // a context is alive: nothing done
    VYN_release(ctx);
    // An absolute zero and not a difference, so this test depends on the tests run before it
    // having released all their contexts.
    EXPECT_EQ(0, sdk::live_contexts());
    VYN_shutdown();
    EXPECT_EQ(0u, sdk::registered_load_contexts());
    // and the SDK works again afterwards
    auto scene = gray_scene(128, 128, {{1, 1}});
    Ctx c;
    // No second engine start is made here: building a context has to be enough after a shutdown.
    c.ctx = make_from_memory(pack);
    const ResultList* result = kUntouched;
    ASSERT_EQ(0, VYN_detect(c.ctx, scene->image, nullptr, &result));
    EXPECT_EQ(1u, result->count);
}

}  // namespace
