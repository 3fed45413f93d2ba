// The attribute drivers over synthetic models whose heads add each item's
// crop mean to a constant row: every crop bit for bit against OpenCV's warp
// of the same plane with the transform built here from the crop formulas
// and their f32 constants (faces where one float step of a constant moves a
// pixel among them), the decoding against the captured crops, kinds and
// malformed models, warm-up and graph release.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "attribute_kit.h"
#include "sdk/attribute/attribute_drivers.h"
#include "sdk/model/driver.h"
#include "support/engine_start.h"
#include "support/crop_oracle.h"
#include "support/model_kit.h"

namespace {

using namespace sdk;
using namespace attribute_test;
using sdk_test::DriverModel;
using sdk_test::failure_of;

// Shared by every driver built here, so the runs stay on the CPU and the byte comparisons don't
// hinge on another device's arithmetic.
const DeviceOption kCpu = sdk_test::cpu_device();

// Picks the factory by kind name and reads the model from m's stream, which is why the tests build
// a new DriverModel for each driver. The flag reaches just four kinds (blurness, eye_status,
// mouth_status and pose); the other factories take no such argument, so passing true changes
// nothing for them. A name that matches none of the tests falls through to the quality driver, so
// a misspelt kind does not fail here.
std::unique_ptr<ModelDriver> made(const std::string& kind, DriverModel& m, bool flag = false) {
    InputStream& s = *m.stream;
    LoadContext& c = *m.context;
    if (kind == "age_gender") return make_age_gender_driver(s, c, kCpu);
    if (kind == "blurness") return make_blurness_driver(s, c, kCpu, flag);
    if (kind == "eye_status") return make_eye_status_driver(s, c, kCpu, flag);
    if (kind == "minority") return make_minority_driver(s, c, kCpu);
    if (kind == "mouth_status") return make_mouth_status_driver(s, c, kCpu, flag);
    if (kind == "pose") return make_pose_driver(s, c, kCpu, flag);
    return make_quality_driver(s, c, kCpu);
}

// One run of whichever driver it is; the number of results.
size_t run_any(ModelDriver& d, const std::vector<LandmarkInput>& in) {
    // Each pointer cast gives null when the driver is of another type, so the chain falls through
    // to the next one. The last cast is to a reference and throws std::bad_cast if the driver is
    // none of the seven types.
    if (auto* p = dynamic_cast<AgeGenderDriver*>(&d)) return p->run(in).size();
    if (auto* p = dynamic_cast<BlurnessDriver*>(&d)) return p->run(in).size();
    if (auto* p = dynamic_cast<EyeStatusDriver*>(&d)) return p->run(in).size();
    if (auto* p = dynamic_cast<MinorityDriver*>(&d)) return p->run(in).size();
    if (auto* p = dynamic_cast<MouthStatusDriver*>(&d)) return p->run(in).size();
    if (auto* p = dynamic_cast<LmkForDet*>(&d)) return p->run(in).size();
    return dynamic_cast<QualityDriver&>(d).run(in).size();
}

// The constants the crops fold in, as the drivers define them; the tests of
// the constants' neighbours change one of them.
struct Constants {
    // Each pair is s = 1 / enlargement and t = (1 - s) / 2, which keeps the middle of the unit
    // square in place: 0.8 * 0.5 + 0.1 = 0.5. The literals carry the exact floats: 0.799999952f is
    // one step below 0.8f, so a rounder spelling would be another constant and could change
    // pixels.
    float s125 = 0.799999952f, t125 = 0.0999999866f;  // enlarged 1.25
    float s11 = 0.909090877f, t11 = 0.0454545617f;    // enlarged 1.1
    float s2 = 0.5f, t2 = 0.25f;                      // enlarged 2
    // For an enlargement below 1 the same formula gives s above 1 and a negative t: 1 / 0.55 =
    // 1.81818 and (1 - 1.81818) / 2 = -0.40909.
    float s055 = 1.81818175f, t055 = -0.409090877f;   // enlarged 0.55
    float eye_side = 0.3125f;
    float pose_scale = 1.1f;  // "attr/pose"
};

// Flips the crop left to right by replacing the output u with 1 - u, so a, b and tx change sign
// and tx gains 1. The second row is untouched. It works on the unit square and therefore has to
// come before the scaling to pixels.
sdk::AffineTransform mirror(const sdk::AffineTransform& m) {
    return {-m.a, -m.b, 1.f - m.tx, m.c, m.d, m.ty};
}

// The box of 66, 112, 80 and 81 in the three-point frame (the scan starts
// at start and -start) onto the unit square.
sdk::AffineTransform mouth_box(const LandmarkMap& map, float start = 100.f) {
    // Passing a huge start such as 1e9 makes the limits come from the points alone, which lets a
    // test show what the start value of 100 contributes.
    const sdk::AffineTransform m = align_three_points(map);
    float x0 = start, y0 = start, x1 = -start, y1 = -start;
    for (uint32_t tag : {66u, 112u, 80u, 81u}) {
        const LandmarkPoint p = map.point(tag);
        const float x = m.a * p.x + m.b * p.y + m.tx, y = m.c * p.x + m.d * p.y + m.ty;
        // The limits only move towards a point that passes them. With points at x = 150 to 250 and
        // start 100, x0 stays at 100 while x1 becomes 250, so the box is 150 wide instead of 100.
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
    // Nothing guards against a flat box: four points on one spot inside the start values give w =
    // h = 0 and a division by zero below, so callers have to pass a face whose mouth has some
    // extent.
    const float w = x1 - x0, h = y1 - y0;
    // Subtracts the box's corner and divides by its size, row by row, so that x0 maps to 0 and x1
    // to 1. Width and height are divided separately, so the aspect ratio of the mouth is not kept.
    return {m.a / w, m.b / w, (m.tx - x0) / w, m.c / h, m.d / h, (m.ty - y0) / h};
}

// One crop a driver makes: the input, its slot, image to crop pixels, the
// side and whether it is BGR.
struct Want {
    const char* input;
    size_t slot;
    sdk::AffineTransform t;
    int side;
    bool bgr;
};

// Ties a synthetic model to its driver kind and to the crops expected of it. The constants are an
// argument of want, so a test can ask for the same crops with one constant altered without
// touching a driver.
struct CropCase {
    const char* model;
    const char* kind;
    std::function<std::vector<Want>(const LandmarkMap&, size_t face, const Constants&)> want;
};

// Copies the tag table into a vector for two_point_box_transform, which takes the contour tags as
// a list.
std::vector<uint32_t> contour() {
    return {landmark81_tags.begin(), landmark81_tags.end()};
}

using sdk_test::folded;
using sdk_test::times;

const std::vector<CropCase>& crop_cases() {
    // Built on the first call and then shared, so the references and pointers that the tests take
    // into the list stay valid for the whole run.
    static const std::vector<CropCase> cases = {
            {"ag1", "age_gender",
             [](const LandmarkMap& f, size_t i, const Constants& k) {
                 // The fold happens in unit coordinates and the result is then scaled by the crop
                 // side. The expected values keep this order because a different order of float
                 // operations could round to another matrix.
                 const auto m = folded(align_three_points(f), k.s125, k.t125);
                 return std::vector<Want>{{"data", i, times(m, 100.f), 100, true}};
             }},
            {"ag2", "age_gender",
             [](const LandmarkMap& f, size_t i, const Constants&) {
                 return std::vector<Want>{
                         {"data", i, times(align_five_points(f, 0), 128.f), 128, true}};
             }},
            {"blur1", "blurness",
             [](const LandmarkMap& f, size_t i, const Constants&) {
                 const auto m = landmark_box_transform(f, true, false);
                 return std::vector<Want>{{"data", i, times(m, 56.f), 56, true}};
             }},
            {"blur3_a1", "blurness",
             [](const LandmarkMap& f, size_t i, const Constants&) {
                 // Tags 37 and 53 orient the box and the contour tags are passed along with them;
                 // the same call serves pose1 below, where a further scaling follows.
                 const auto m = two_point_box_transform(f, 37, 53, contour());
                 return std::vector<Want>{{"data", i, times(m, 48.f), 48, true}};
             }},
            {"blur4_a2_gray", "blurness",
             [](const LandmarkMap& f, size_t i, const Constants& k) {
                 const auto m = folded(align_five_points(f, 1), k.s055, k.t055);
                 return std::vector<Want>{{"data", i, times(m, 32.f), 32, false}};
             }},
            {"eye", "eye_status",
             [](const LandmarkMap& f, size_t i, const Constants& k) {
                 // Every eye crop starts from one three-point frame: the face crop folds it with
                 // the 1.1 pair, the two eye squares with the pair for 2.
                 const sdk::AffineTransform m = align_three_points(f);
                 const auto face = times(folded(m, k.s11, k.t11), 141.f);
                 const auto a = folded(m, k.s2, k.t2);
                 // The face tensor holds the same crop twice so that its slots line up with the
                 // eye slots. Face i owns slots 2i and 2i + 1: face 1 has slot 2 for the eye at
                 // tag 36 and slot 3 for the eye at tag 52. The second eye is mirrored.
                 const LandmarkPoint p36 = f.point(36), p52 = f.point(52);
                 return std::vector<Want>{
                         {"face", 2 * i, face, 141, false},
                         {"face", 2 * i + 1, face, 141, false},
                         {"eye", 2 * i,
                          times(sdk_test::square_at(a, p36.x, p36.y, k.eye_side), 80.f), 80, false},
                         {"eye", 2 * i + 1,
                          times(mirror(sdk_test::square_at(a, p52.x, p52.y, k.eye_side)), 80.f), 80,
                          false}};
             }},
            {"minority0", "minority",
             [](const LandmarkMap& f, size_t i, const Constants& k) {
                 const auto m = folded(align_three_points(f), k.s125, k.t125);
                 return std::vector<Want>{{"data", i, times(m, 64.f), 64, true}};
             }},
            {"minority1", "minority",
             [](const LandmarkMap& f, size_t i, const Constants& k) {
                 const auto m = folded(align_three_points(f), k.s2, k.t2);
                 return std::vector<Want>{{"data", i, times(m, 40.f), 40, true}};
             }},
            {"mouth", "mouth_status",
             [](const LandmarkMap& f, size_t i, const Constants&) {
                 return std::vector<Want>{{"img", i, times(mouth_box(f), 80.f), 80, false}};
             }},
            {"pose1", "pose",
             [](const LandmarkMap& f, size_t i, const Constants& k) {
                 const auto m = two_point_box_transform(f, 37, 53, contour());
                 return std::vector<Want>{
                         {"data", i, times(sdk_test::scaled_about_centre(m, k.pose_scale), 65.f),
                          65, false}};
             }},
            {"pose2_bgr", "pose",
             [](const LandmarkMap& f, size_t i, const Constants&) {
                 const auto m = align_five_points(f, 0);
                 // The 1.25 here is a literal and not a member of Constants, so the neighbour test
                 // leaves it alone; FieldsByKind checks that the driver reports the same scale.
                 const auto t = times(sdk_test::scaled_about_centre(m, 1.25f), 48.f);
                 return std::vector<Want>{{"data", i, t, 48, true}};
             }},
            {"quality", "quality",
             [](const LandmarkMap& f, size_t i, const Constants&) {
                 return std::vector<Want>{
                         {"img", i, times(align_five_points(f, 0), 48.f), 48, true}};
             }},
    };
    return cases;
}

// Slot slot of a Uint8 (N, C, side, side) input against the crop's oracle.
void expect_exact_crop(const engine::HostTensor& input, const Picture& pic, const Want& w,
                       const std::string& what) {
    // The plane decides the channel count of the expected crop, so an input packed in the wrong
    // colour form is caught by the shape check before any bytes are compared.
    const cv::Mat want = sdk_test::exact_crop(w.bgr ? pic.bgr : pic.gray, w.t, w.side, w.side);
    // A failed ASSERT leaves only this helper, and the calling test goes on with its next crop.
    // The type and shape checks come first because the pointer arithmetic below relies on them.
    ASSERT_EQ(dnn::dtype::Uint8(), input.dtype()) << what;
    ASSERT_GT(input.shape()[0], w.slot) << what;
    ASSERT_EQ(size_t(want.channels()), input.shape()[1]) << what;
    ASSERT_EQ(size_t(w.side), input.shape()[2]) << what;
    // Elements in one slot, which equals bytes because the type is Uint8. For a (2, 3, 100, 100)
    // input it is 30000, so slot 1 starts at byte 30000.
    const size_t per = input.shape().total_nr_elems() / input.shape()[0];
    EXPECT_EQ("", sdk_test::first_chw_difference(input.ptr<uint8_t>() + w.slot * per, want))
            << what << " slot " << w.slot;
}

// Every crop, bit for bit, on a smooth picture and on noise.
TEST(AttributeDriversTest, CropsAgainstOpenCV) {
    const std::vector<LandmarkMap> faces = two_faces();
    for (const Picture& pic : {Picture(), Picture::noise(5)})
        for (const CropCase& c : crop_cases()) {
            // Model and driver are made anew for each picture and case, so no state from an
            // earlier picture can hide a wrong crop.
            DriverModel m(c.model);
            auto d = made(c.kind, m);
            // The run has to come before the comparison: it fills the input tensors, and they hold
            // this batch until the next run.
            ASSERT_EQ(2u, run_any(*d, inputs_of(faces, pic.image.get()))) << c.model;
            for (size_t i = 0; i < faces.size(); ++i)
                for (const Want& w : c.want(faces[i], i, Constants()))
                    expect_exact_crop(*d->network().tensor_map.at(w.input), pic, w,
                                      std::string(c.model) + " " + w.input);
        }
}

// Faces at which one float step of a crop constant, up or down, moves
// some pixel of the crop on Picture::noise(5): the folded enlargements of
// 1.25, 1.1, 2 and 0.55, the eye square's side and the pose crop's 1.1.
std::vector<LandmarkMap> sensitive_faces() {
    // Each row goes to face_map unchanged, the fourth number being the face's turn in radians. The
    // values are tied to Picture::noise(5) and to the crop sizes; after a change to any of these
    // the neighbour test may fail and new faces would have to be found.
    const float f[][4] = {{128.42099f, 100.659172f, 76.3391571f, -0.167512894f},
                          {140.993164f, 131.61467f, 40.9835281f, -0.160821199f},
                          {135.232803f, 89.2048492f, 76.6654282f, 0.158177912f},
                          {211.880676f, 101.535873f, 82.9338837f, 0.033970356f},
                          {211.799988f, 145.32048f, 96.6313324f, -0.0640295744f},
                          {147.452393f, 124.038208f, 95.3699493f, -0.429895043f},
                          {113.868019f, 98.861969f, 99.192215f, 0.199061513f},
                          {120.204376f, 92.7904739f, 46.2640419f, 0.334419012f}};
    std::vector<LandmarkMap> faces;
    for (const auto& v : f) faces.push_back(face_map(v[0], v[1], v[2], v[3]));
    return faces;
}

// The crops at those faces bit for bit; and, with the oracle alone, that
// each constant's neighbours would change one of them, so that the
// comparison tells the constant from its neighbours.
TEST(AttributeDriversTest, CropConstantsDecidePixels) {
    // It has to be the picture for which the faces were chosen, since on another one a single
    // float step may leave all the pixels as they were.
    const Picture pic = Picture::noise(5);
    const std::vector<LandmarkMap> faces = sensitive_faces();
    for (const CropCase& c : crop_cases()) {
        DriverModel m(c.model);
        auto d = made(c.kind, m);
        ASSERT_EQ(faces.size(), run_any(*d, inputs_of(faces, pic.image.get()))) << c.model;
        for (size_t i = 0; i < faces.size(); ++i)
            for (const Want& w : c.want(faces[i], i, Constants()))
                expect_exact_crop(*d->network().tensor_map.at(w.input), pic, w,
                                  std::string(c.model) + " " + w.input);
    }
    // A pointer to member names the constant to alter, so one loop can handle them all on a fresh
    // copy of Constants.
    struct Field {
        const char* model;
        float Constants::*value;
    };
    // A constant used by two models is listed for both. The crop side differs (100 for ag1, 64 for
    // minority0), so a step that shows in one crop need not show in the other.
    const Field fields[] = {{"ag1", &Constants::s125},        {"ag1", &Constants::t125},
                            {"minority0", &Constants::s125},  {"minority0", &Constants::t125},
                            {"eye", &Constants::s11},         {"eye", &Constants::t11},
                            {"eye", &Constants::s2},          {"eye", &Constants::t2},
                            {"eye", &Constants::eye_side},    {"minority1", &Constants::s2},
                            {"minority1", &Constants::t2},    {"blur4_a2_gray", &Constants::s055},
                            {"blur4_a2_gray", &Constants::t055}, {"pose1", &Constants::pose_scale}};
    for (const Field& fd : fields) {
        const CropCase* cc = nullptr;
        for (const CropCase& c : crop_cases())
            if (std::string(c.model) == fd.model) cc = &c;
        // Stops on a model name in the table above that matches no crop case, before the pointer
        // is used.
        ASSERT_NE(nullptr, cc);
        // The two values are only directions for nextafter, one far above and one far below every
        // constant, giving the next float up and the next float down.
        for (float to : {1e9f, -1e9f}) {
            Constants k;
            // Only this one member differs from the defaults, so any moved pixel is due to it. For
            // s125 the upward step goes from 0.799999952 to 0.800000012.
            k.*fd.value = std::nextafter(k.*fd.value, to);
            bool moved = false;
            for (size_t i = 0; i < faces.size() && !moved; ++i) {
                // The face index is 0 because only the transforms are used here; the slots are
                // ignored and no driver runs.
                const std::vector<Want> a = cc->want(faces[i], 0, Constants());
                const std::vector<Want> b = cc->want(faces[i], 0, k);
                for (size_t w = 0; w < a.size() && !moved; ++w) {
                    const cv::Mat& plane = a[w].bgr ? pic.bgr : pic.gray;
                    // The infinity norm is the largest difference of any element, so a single
                    // changed pixel is enough. Once one is found the loops end; a constant passes
                    // if any face and any of its crops show it.
                    moved = cv::norm(sdk_test::exact_crop(plane, a[w].t, a[w].side, a[w].side),
                                     sdk_test::exact_crop(plane, b[w].t, b[w].side, b[w].side),
                                     cv::NORM_INF) > 0;
                }
            }
            EXPECT_TRUE(moved) << fd.model << ": " << k.*fd.value << " crops as the constant does";
        }
    }
}

// Any crop mode but 0 enlarges 2 times: "minority1" with its mode word
// rewritten.
TEST(AttributeDriversTest, MinorityCropModesOtherThanZero) {
    const Picture pic = Picture::noise(5);
    const std::vector<LandmarkMap> faces = sensitive_faces();
    for (int32_t mode : {1, 2, -1}) {
        // The offset depends on the length bytes in the stream. With a kind of 4 bytes and a
        // description of 10 it would be 1 + 4 + 1 + 10 + 4 = 20.
        DriverModel m("minority1");
        // kind and description (u8 length, bytes), input size, then the mode
        const size_t at = 1 + m.bytes[0] + 1 + m.bytes[1 + m.bytes[0]] + 4;
        // Copied bytewise because the strings before it have arbitrary lengths and the offset need
        // not be aligned for an int32.
        std::memcpy(&m.bytes[at], &mode, 4);
        // A new stream starts reading at the first byte and sees the rewritten mode word.
        m.stream = std::make_unique<MemoryInputStream>(m.bytes.data(), m.bytes.size());
        auto d = make_minority_driver(*m.stream, *m.context, kCpu);
        // Confirms that the write hit the mode field; with a wrong offset the crops below would
        // say nothing about the mode.
        ASSERT_EQ(mode, d->crop_mode());
        ASSERT_EQ(faces.size(), d->run(inputs_of(faces, pic.image.get())).size());
        for (size_t i = 0; i < faces.size(); ++i) {
            const auto t = times(folded(align_three_points(faces[i]), 0.5f, 0.25f), 40.f);
            expect_exact_crop(*d->network().tensor_map.at("data"), pic, {"data", i, t, 40, true},
                              "mode " + std::to_string(mode));
        }
    }
}

// The mouth box's scan starts at 100 and -100: a tiny face (one frame unit
// about a pixel) whose mouth lies 150 to 250 units off to one side keeps
// the box's near edge at its start, on each side.
TEST(AttributeDriversTest, MouthBoxScanStartsAtOneHundred) {
    // In the other tests the mouth lies near the face, at frame coordinates of about 0 to 1, where
    // the start values of 100 and -100 have no effect. Only faces like these can show them.
    const Picture pic = Picture::noise(5);
    // the mouth's points, (along, across) the side, in frame units
    const LandmarkPoint spread[] = {{150, -20}, {250, 30}, {200, -10}, {180, 40}};
    const struct {
        const char* side;
        float x, y;  // the side's direction
    } sides[] = {{"right: the left edge stays at 100", 1, 0},
                 {"left: the right edge stays at -100", -1, 0},
                 {"below: the top edge stays at 100", 0, 1},
                 {"above: the bottom edge stays at -100", 0, -1}};
    const uint32_t tags[] = {66, 112, 80, 81};
    for (const auto& side : sides) {
        SCOPED_TRACE(side.side);
        // The third argument is the face's size; at 1 the frame is so small that offsets of 150 to
        // 250 units are also about that many pixels.
        LandmarkMap face = face_map(20, 120, 1.f, 0.f);
        const LandmarkPoint c = face.point(98);
        // Turns each (along, across) pair to the side's direction. For below, with direction (0,
        // 1), the pair (150, -20) becomes the offset (20, 150).
        for (int k = 0; k < 4; ++k) {
            const LandmarkPoint& q = spread[k];
            face.set(tags[k],
                     {c.x + q.x * side.x - q.y * side.y, c.y + q.x * side.y + q.y * side.x});
        }
        // Taken after the points were moved, so the check below uses the frame the driver itself
        // will compute.
        const sdk::AffineTransform m = align_three_points(face);
        for (uint32_t tag : tags) {
            const LandmarkPoint p = face.point(tag);
            // Projects the frame coordinates onto the side's direction, so one comparison serves
            // all four sides. Each point has to lie beyond 100, otherwise it would set the near
            // edge itself and the case would prove nothing.
            const float along = side.x * (m.a * p.x + m.b * p.y + m.tx) +
                                side.y * (m.c * p.x + m.d * p.y + m.ty);
            ASSERT_LT(100.f, along) << tag;
        }
        DriverModel model("mouth");
        auto d = make_mouth_status_driver(*model.stream, *model.context, kCpu, false);
        ASSERT_EQ(1u, d->run(inputs_of({face}, pic.image.get())).size());
        const Want want{"img", 0, times(mouth_box(face), 80.f), 80, false};
        expect_exact_crop(*d->network().tensor_map.at("img"), pic, want, "mouth");
        // the box of the points alone would crop otherwise
        const cv::Mat alone =
                sdk_test::exact_crop(pic.gray, times(mouth_box(face, 1e9f), 80.f), 80, 80);
        // Shows that the face can tell the two rules apart: on the right, the points alone would
        // give a box from 150 to 250, while the scan gives 100 to 250.
        EXPECT_GT(cv::norm(alone, sdk_test::exact_crop(pic.gray, want.t, 80, 80), cv::NORM_INF), 0);
    }
}

// A driver keeps its crop buffers across runs: batches of other sizes and
// faces, each after a run that failed on its second face (a warp matrix
// that is not finite), give the input bytes a fresh driver gives each batch.
TEST(AttributeDriversTest, KeptCropBuffersPackAsFreshOnes) {
    const Picture pic;
    const std::vector<LandmarkMap> two = two_faces();
    // Batch sizes 2, 1 and 3 make the kept buffers shrink and then grow. The second batch also
    // puts a different face in slot 0, so leftovers from the first would be noticed.
    const std::vector<std::vector<LandmarkMap>> batches = {
            two, {two[1]}, {two[1], face_map(150, 110, 70, 0.1f), two[0]}};
    // The first face is valid and the second has NaN as its x, so a crop may already have been
    // made when the run fails, and the kept driver goes into the next batch with that state.
    const std::vector<LandmarkInput> failing =
            inputs_of({face_map(120, 100, 90, 0.4f), face_map(NAN, 100, 60, 0.f)},
                      pic.image.get());
    for (const CropCase& c : crop_cases()) {
        DriverModel kept_model(c.model);
        // Made outside the batch loop on purpose: this one driver lives through three failures and
        // three good runs, while its counterpart is rebuilt for each batch.
        auto kept = made(c.kind, kept_model);
        for (size_t b = 0; b < batches.size(); ++b) {
            const std::vector<LandmarkInput> in = inputs_of(batches[b], pic.image.get());
            const auto f = failure_of([&] { run_any(*kept, failing); });
            // The status is checked on every round, because without the failure the good run after
            // it would test only reuse.
            EXPECT_EQ(10, f.first) << c.model << " " << f.second;
            DriverModel fresh_model(c.model);
            auto fresh = made(c.kind, fresh_model);
            ASSERT_EQ(in.size(), run_any(*kept, in)) << c.model;
            ASSERT_EQ(in.size(), run_any(*fresh, in)) << c.model;
            // Compares the network inputs of both drivers, so it covers each input of a model,
            // such as the face and eye tensors of the eye driver.
            EXPECT_EQ("", sdk_test::tensor_map_difference(fresh->network(), kept->network()))
                    << c.model << " batch " << b;
        }
    }
}

// A rectangle's frame, scaled by the side.
TEST(AttributeDriversTest, BlurnessRectCrops) {
    const Picture pic;
    DriverModel m("blur1");
    auto d = make_blurness_driver(*m.stream, *m.context, kCpu, false);
    const std::vector<DetectRect> rects = {{0.9f, 0, 40, 30, 140, 130, 0.f},
                                           {0.8f, 1, 150, 60, 230, 140, 0.f}};
    std::vector<RectInput> in;
    for (const DetectRect& r : rects) in.push_back({r, pic.image.get()});
    const std::vector<float> got = d->run_rects(in);
    ASSERT_EQ(2u, got.size());
    const engine::HostTensor& data = *d->network().tensor_map.at("data");
    for (size_t i = 0; i < rects.size(); ++i) {
        expect_exact_crop(data, pic, {"data", i, times(rect_transform(rects[i]), 56.f), 56, true},
                          "rect " + std::to_string(i));
        // The head's output is the crop mean, so this ties result i to slot i and would expose
        // swapped results even when both crops are right. The tolerance is for the float mean.
        EXPECT_NEAR(slot_mean(data, i), got[i], 1e-5) << i;
    }
    // A copy of a rectangle accepted above with one field changed, so the failure can only come
    // from the orientation.
    DetectRect bad = rects[0];
    bad.orientation = 4;
    auto f = failure_of([&] { d->run_rects({{bad, pic.image.get()}}); });
    EXPECT_EQ(10, f.first);
    EXPECT_EQ("unknown orientation", f.second);
}

TEST(AttributeDriversTest, DecodingFollowsTheCrops) {
    const Picture pic;
    const std::vector<LandmarkInput> in = inputs_of(two_faces(), pic.image.get());
    // Reads the input tensor as the last run left it, so it has to be called after a run on the
    // list in question.
    auto mean_of = [](ModelDriver& d, const char* input, size_t slot) {
        return slot_mean(*d.network().tensor_map.at(input), slot);
    };
    for (const char* model : {"ag1", "ag2", "ag_tie"}) {
        DriverModel m(model);
        auto d = make_age_gender_driver(*m.stream, *m.context, kCpu);
        const std::vector<float> raw = d->run_raw(in);
        const std::vector<AgeGenderResult> r = d->run(in);
        // Three values per face for two faces: the age at 3i, followed by the two gender scores.
        ASSERT_EQ(6u, raw.size());
        ASSERT_EQ(2u, r.size());
        const bool tie = std::string(model) == "ag_tie";
        for (size_t i = 0; i < 2; ++i) {
            // Variant 2 gives an age 100 times the network's value. The tolerance grows by the
            // same factor, since the error of the mean is multiplied too.
            const double k = d->variant() == 2 ? 100 : 1;
            EXPECT_NEAR(k * mean_of(*d, "data", i), r[i].age, 1e-5 * k) << model;
            EXPECT_EQ(raw[3 * i], r[i].age) << model;
            EXPECT_EQ(tie ? 0.5f : 0.25f, r[i].gender_scores[0]) << model;
            EXPECT_EQ(tie ? 0.5f : 0.75f, r[i].gender_scores[1]) << model;
            // The gender is the index of the larger score, so 0.25 and 0.75 give 1. At 0.5 and 0.5
            // the first index wins and gives 0.
            EXPECT_EQ(tie ? 0 : 1, r[i].gender) << model;
        }
    }
    {
        DriverModel m("eye");
        auto d = make_eye_status_driver(*m.stream, *m.context, kCpu, false);
        const std::vector<float> raw = d->run_raw(in);
        const std::vector<EyeStatusResult> r = d->run(in);
        // Two faces, two eyes and six scores each. Score j of eye k of face i is at 12i + 6k + j,
        // so the fourth score of the second eye of face 1 is at 12 + 6 + 3 = 21.
        ASSERT_EQ(24u, raw.size());
        for (size_t i = 0; i < 2; ++i)
            for (size_t k = 0; k < 2; ++k) {
                // Only the first score depends on the picture, and it follows the eye crop in slot
                // 2i + k. An eye paired with the wrong slot would show up here.
                const double v0 = 0.1 + mean_of(*d, "eye", 2 * i + k);
                const float row[6] = {float(v0), 0.9f, 0.3f, 0.9f, 0.2f, 0.f};
                for (size_t j = 0; j < 6; ++j) {
                    EXPECT_NEAR(row[j], r[i].eye_scores[k][j], 1e-5) << i << " " << k << " " << j;
                    EXPECT_EQ(raw[12 * i + 6 * k + j], r[i].eye_scores[k][j]);
                }
                // the first of the equal maxima at 1 and 3, unless the crop wins
                EXPECT_EQ(v0 > 0.9 ? 0 : 1, r[i].eye_state[k]);
            }
    }
    {
        DriverModel m("eye_tie");
        auto d = make_eye_status_driver(*m.stream, *m.context, kCpu, false);
        // Equal leading scores have to resolve to the first index for both eyes, so the search for
        // the maximum must not let a later equal score replace an earlier one.
        for (const EyeStatusResult& r : d->run(in)) {
            EXPECT_EQ(0, r.eye_state[0]);
            EXPECT_EQ(0, r.eye_state[1]);
        }
    }
    for (const char* model : {"minority0", "quality"}) {
        DriverModel m(model);
        // The name is wrapped in std::string because comparing two char pointers would compare
        // addresses and not text.
        auto d = made(model == std::string("quality") ? "quality" : "minority", m);
        const std::vector<float> r = model == std::string("quality")
                                             ? dynamic_cast<QualityDriver&>(*d).run(in)
                                             : dynamic_cast<MinorityDriver&>(*d).run(in);
        const char* input = model == std::string("quality") ? "img" : "data";
        for (size_t i = 0; i < 2; ++i) EXPECT_NEAR(mean_of(*d, input, i), r[i], 1e-5) << model;
    }
    {
        DriverModel m("mouth");
        auto d = make_mouth_status_driver(*m.stream, *m.context, kCpu, false);
        const std::vector<MouthStatusResult> r = d->run(in);
        for (size_t i = 0; i < 2; ++i) {
            const double v0 = 0.2 + mean_of(*d, "img", i);
            EXPECT_NEAR(v0, r[i].scores[0], 1e-5);
            EXPECT_EQ(0.7f, r[i].scores[1]);
            EXPECT_EQ(0.7f, r[i].scores[2]);
            EXPECT_EQ(0.1f, r[i].scores[3]);
            // Scores 1 and 2 tie at 0.7, so the state is 1, the first of them, unless the crop
            // mean exceeds 0.5 and lifts score 0 above 0.7.
            EXPECT_EQ(v0 > 0.7 ? 0 : 1, r[i].state);
        }
    }
}

// roll = the third value less the crop's rotation, the image direction of
// the crop's x axis.
TEST(AttributeDriversTest, PoseRollLessTheCropRotation) {
    // On a uniform picture the crop mean does not vary with the face, so between faces only the
    // roll should change.
    const Picture pic = Picture::uniform(51);
    const float half_pi = 1.5707964f;
    const std::vector<LandmarkMap> faces = {face_map(160, 120, 80, 0.f),
                                            face_map(160, 120, 80, half_pi),
                                            face_map(150, 110, 70, -0.4f)};
    for (const char* model : {"pose1", "pose2_bgr"}) {
        DriverModel m(model);
        auto d = make_pose_driver(*m.stream, *m.context, kCpu, false);
        const std::vector<PoseResult> r = d->run(inputs_of(faces, pic.image.get()));
        ASSERT_EQ(3u, r.size());
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(0.2, r[i].pose0, 1e-6) << model;  // 51 / 255
            EXPECT_EQ(-0.25f, r[i].pose1) << model;
            // the crop's x axis in the image: the first column of its inverse
            const Crop c = crop_of(d->alignment() == 0
                                           ? two_point_box_transform(faces[i], 37, 53, contour())
                                           : align_five_points(faces[i], 0));
            // The matrix is stored by rows, so the first column of its inverse is (c[4], -c[3]) /
            // det. Dividing by det before atan2 keeps the direction right whatever the sign of
            // det. An upright crop has c[3] = 0 and c[4] > 0, so theta is 0 and the roll is 0.75.
            const double det = c[0] * c[4] - c[1] * c[3];
            const double theta = std::atan2(-c[3] / det, c[4] / det);
            EXPECT_NEAR(0.75 - theta, r[i].roll, 1e-5) << model << " face " << i;
        }
        // the frames turn with the face
        EXPECT_NEAR(-half_pi, r[1].roll - r[0].roll, 1e-4) << model;
        EXPECT_NEAR(0.4f, r[2].roll - r[0].roll, 1e-4) << model;
    }
}

TEST(AttributeDriversTest, FieldsByKind) {
    struct Case {
        const char* model;
        int64_t size;
        int32_t alignment, color_space;
        int color_spaces;
    };
    // In these models colour space 0 goes with a BGR crop and color_spaces() of 2, colour space 1
    // with a grey crop and 1. The two numbers run in opposite directions, so they are easily mixed
    // up.
    for (const Case& c : {Case{"blur1", 56, 0, 0, 2}, Case{"blur2", 40, 0, 0, 2},
                          Case{"blur3_a1", 48, 1, 0, 2}, Case{"blur4_a2_gray", 32, 2, 1, 1}}) {
        DriverModel m(c.model);
        auto d = make_blurness_driver(*m.stream, *m.context, kCpu, false);
        EXPECT_EQ(c.size, d->input_size()) << c.model;
        EXPECT_EQ(c.alignment, d->alignment()) << c.model;
        EXPECT_EQ(c.color_space, d->color_space()) << c.model;
        EXPECT_EQ(c.color_spaces, d->color_spaces()) << c.model;
        EXPECT_EQ("blurness", d->name());
    }
    {
        DriverModel m("pose1");
        auto d = make_pose_driver(*m.stream, *m.context, kCpu, false);
        EXPECT_EQ(1, d->color_space());
        EXPECT_EQ(65, d->input_size());
        // Compared exactly, since CropConstantsDecidePixels shows that one float step of this
        // scale already moves pixels.
        EXPECT_EQ(1.1f, d->crop_scale());
        EXPECT_EQ(0, d->alignment());
        EXPECT_EQ(1, d->color_spaces());
    }
    {
        DriverModel m("pose2_bgr");
        auto d = make_pose_driver(*m.stream, *m.context, kCpu, false);
        EXPECT_EQ(0, d->color_space());
        EXPECT_EQ(48, d->input_size());
        EXPECT_EQ(1.25f, d->crop_scale());
        EXPECT_EQ(1, d->alignment());
        EXPECT_EQ(2, d->color_spaces());
    }
    {
        DriverModel m("minority1");
        auto d = make_minority_driver(*m.stream, *m.context, kCpu);
        EXPECT_EQ(40, d->input_size());
        EXPECT_EQ(1, d->crop_mode());
        EXPECT_EQ(2, d->color_spaces());
    }
    for (const char* model : {"ag1", "eye", "mouth", "quality"}) {
        const std::string kind = model == std::string("ag1")     ? "age_gender"
                                 : model == std::string("eye")   ? "eye_status"
                                 : model == std::string("mouth") ? "mouth_status"
                                                                 : "quality";
        DriverModel m(model);
        // The eye and mouth drivers take grey crops and report 1; age_gender and quality take BGR
        // crops and report 2.
        EXPECT_EQ(kind == "eye_status" || kind == "mouth_status" ? 1 : 2,
                  made(kind, m)->color_spaces())
                << model;
    }
}

TEST(AttributeDriversTest, EmptyListsRunNothing) {
    for (const CropCase& c : crop_cases()) {
        DriverModel m(c.model);
        auto d = made(c.kind, m);
        NetworkTime time;
        // The sink is set after the driver exists, so a run during loading would not be counted.
        // It is cleared right after the call because it points to a local that dies at the end of
        // the iteration.
        set_network_time_sink(&time);
        const size_t n = run_any(*d, {});
        set_network_time_sink(nullptr);
        EXPECT_EQ(0u, n) << c.model;
        EXPECT_EQ(0u, time.runs) << c.model;
    }
}

TEST(AttributeDriversTest, RefusedModels) {
    struct Case {
        const char* model;
        const char* kind;
        int status;
        const char* text;
    };
    // Status 5 marks a model made for another driver or an unsupported variant; the failed status
    // marks a field value or a network input or output that the driver can't use. The texts are
    // compared in full, so rewording a message means changing this table too.
    const Case cases[] = {
            {"ag3", "age_gender", 5,
             "AgeGenderDriver meets a model that requires attr/age_gender/3"},
            {"blur5", "blurness", 5, "BlurnessDriver meets a model that requires attr/blurness/5"},
            {"mouth", "eye_status", 5,
             "EyeStatusDriver meets a model that requires attr/mouth_status"},
            {"eye", "minority", 5, "MinorityDriver meets a model that requires attr/eye_status"},
            {"eye", "mouth_status", 5,
             "MouthStatusDriver meets a model that requires attr/eye_status"},
            {"ag1", "pose", 5, "LmkForDet meets a model that requires attr/age_gender"},
            {"pose1", "quality", 5, "QualityDriver meets a model that requires attr/pose"},
            {"blur3_a3", "blurness", VYN_STATUS_FAILED,
             "BlurnessDriver: alignment 3 is outside 0..2"},
            {"pose2_a2", "pose", VYN_STATUS_FAILED, "LmkForDet: alignment 2 is outside 0..1"},
            {"quality_a1", "quality", VYN_STATUS_FAILED, "QualityDriver: alignment 1 is not 0"},
            {"ag_no_gender", "age_gender", VYN_STATUS_FAILED,
             "the network of attr/age_gender has no output gender"},
            {"blur_no_pred", "blurness", VYN_STATUS_FAILED,
             "the network of attr/blurness has no output pred"},
            {"quality_no_img", "quality", VYN_STATUS_FAILED,
             "the network of attr/quality has no input img"},
    };
    for (const Case& c : cases) {
        DriverModel m(c.model);
        auto f = failure_of([&] { made(c.kind, m); });
        EXPECT_EQ(c.status, f.first) << c.model << " as " << c.kind;
        EXPECT_EQ(c.text, f.second) << c.model << " as " << c.kind;
    }
    // every cut of a stream with fields before and after the network
    for (const char* model : {"minority0", "blur3_a1", "pose2_bgr"}) {
        DriverModel full(model);
        // The first letter is enough to tell these three model names apart.
        const std::string kind = model[0] == 'm'   ? "minority"
                                 : model[0] == 'b' ? "blurness"
                                                   : "pose";
        // The cuts give an empty stream, two that end early in the data, one that lacks the last
        // four bytes and one that lacks only the last byte.
        for (size_t cut :
             {size_t(0), size_t(5), size_t(20), full.bytes.size() - 4, full.bytes.size() - 1}) {
            DriverModel m(model);
            m.stream = std::make_unique<MemoryInputStream>(m.bytes.data(), cut);
            // Any failure status will do, because the position of the cut decides which read fails
            // first.
            EXPECT_NE(0, failure_of([&] { made(kind, m); }).first) << model << " cut " << cut;
        }
    }
}

TEST(AttributeDriversTest, RunFailures) {
    const Picture pic;
    // the mouth landmarks on one point: no box to fill the crop with
    LandmarkMap flat = face_map(160, 120, 80, 0.f);
    // All four points coincide, so the box has exactly zero width and height, with no rounding
    // involved.
    for (uint32_t tag : {66u, 112u, 80u, 81u}) flat.set(tag, {160.f, 150.f});
    DriverModel m("mouth");
    auto d = make_mouth_status_driver(*m.stream, *m.context, kCpu, false);
    // The flat face comes second, behind a good one, so the index 1 in the message shows that
    // faces are counted from 0 and that the right one is named.
    auto f = failure_of([&] {
        d->run(inputs_of({face_map(150, 120, 70, 0.f), flat}, pic.image.get()));
    });
    EXPECT_EQ(10, f.first);
    EXPECT_EQ("the mouth box of face 1 has zero width or height", f.second);
    // and the next run works
    EXPECT_EQ(1u, d->run(inputs_of({face_map(150, 120, 70, 0.f)}, pic.image.get())).size());
    // a missing landmark
    LandmarkMap no_eye = sdk_test::mean_shape_face(160, 120, 80, 0.f);
    // This face comes straight from mean_shape_face instead of face_map and has no point 36, one
    // of the two tags the eye squares need.
    DriverModel e("eye");
    auto eye = make_eye_status_driver(*e.stream, *e.context, kCpu, false);
    f = failure_of([&] { eye->run(inputs_of({no_eye}, pic.image.get())); });
    // A missing landmark has its own status, 14, where a degenerate box gives 10, so callers can
    // tell the two apart.
    EXPECT_EQ(14, f.first);
    EXPECT_EQ("Missing landmark tag: 36", f.second);
}

// Option 4 warms the drivers with the flag argument up once at load; with
// option 6 the flag gives them the SDK's graph.
TEST(AttributeDriversTest, WarmUpAndGraphRelease) {
    const Picture pic;
    const std::vector<LandmarkInput> in = inputs_of(two_faces(), pic.image.get());
    // The same four kinds warm up and read the flag; age_gender, minority and quality do neither
    // and serve as the counterexamples.
    struct Case {
        const char *model, *kind;
        bool warms;
        bool flag_reader;
    };
    const Case cases[] = {
            {"blur1", "blurness", true, true},     {"eye", "eye_status", true, true},
            {"mouth", "mouth_status", true, true}, {"pose1", "pose", true, true},
            {"ag1", "age_gender", false, false},   {"minority0", "minority", false, false},
            {"quality", "quality", false, false}};
    for (const Case& c : cases) {
        for (int option4 : {0, 1}) {
            // The option has to be in force before the driver is made, because the warm-up run
            // happens during loading.
            sdk_test::ScopedGlobalOption warm(4, option4);
            DriverModel m(c.model);
            NetworkTime time;
            set_network_time_sink(&time);
            auto d = made(c.kind, m);
            set_network_time_sink(nullptr);
            // Exactly one run is expected, and only when the option is on and the kind warms up; a
            // second warm-up run would fail here as well.
            EXPECT_EQ(option4 && c.warms ? 1u : 0u, time.runs)
                    << c.model << " option 4 " << option4;
        }
        // the flag makes option 6 build the SDK's graph (no first-run check)
        for (bool flag : {false, true}) {
            // Option 6 stays on for both flag values, so a difference between the two rounds comes
            // from the flag alone.
            sdk_test::ScopedGlobalOption sdk_graph(6, 1);
            DriverModel m(c.model);
            auto d = made(c.kind, m, flag);
            const bool sdk_made = flag && c.flag_reader;
            ASSERT_TRUE(d->network().graph) << c.model;
            // The first-run check serves as the mark of which graph was built: it is on in the
            // ordinary graph and off in the SDK's. For age_gender the flag is dropped by made(),
            // so the check has to stay on even with flag true.
            EXPECT_EQ(!sdk_made, d->network().graph->options().var_sanity_check_first_run)
                    << c.model << " flag " << flag;
            // With the ordinary graph the driver also has to run a full batch and return one
            // result per face.
            if (!sdk_made) {
                EXPECT_EQ(2u, run_any(*d, in)) << c.model;
            }
        }
    }
}

}  // namespace
