// The extend, dense, fine and pose drivers over constant-output synthetic
// models: points land where the inverse crop puts them, each head is decoded
// into its field, single-face runs equal batched ones, and malformed models
// are refused or fail their run.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "refine_kit.h"
#include "sdk/landmark/extend_landmark_driver.h"
#include "sdk/landmark/fine_landmark_driver.h"

namespace {

using namespace sdk;
using namespace refine_test;
using sdk_test::DriverModel;
using sdk_test::failure_of;

// Takes single ahead of the raw size because most tests leave that size at 0; the factory wants
// the raw height and width first. Making a driver reads the model's stream, so each driver in
// these tests gets a DriverModel of its own.
std::unique_ptr<EyeLandmarkDriver> extend(DriverModel& m, bool single = false, uint64_t rh = 0,
                                          uint64_t rw = 0) {
    return make_eye_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device(), rh, rw, single);
}

// Keeps the picture together with the inputs, which hold plain pointers to its image. The inputs
// are valid only as long as the picture lives, so a test has to hold the whole struct while it
// runs a driver.
struct Faces {
    Picture picture;
    std::vector<LandmarkInput> inputs;
};

// Two faces of one picture, the second turned.
Faces two_faces() {
    Faces f{picture({{70, 80, 12}, {140, 70, 9}}), {}};
    f.inputs.push_back({face_map(70, 80, 60), f.picture.image.get()});
    f.inputs.push_back({face_map(140, 75, 50, 0.4f), f.picture.image.get()});
    return f;
}

// The synthetic models put point j at grid(j), a fraction of the crop side. Times side, that is a
// crop pixel, and image_point takes it back into the image, where the driver's point must lie. The
// crop passed in must already be scaled to the same side, or the expected points are wrong.
void expect_grid(const LandmarkMap& map, const AffineTransform& crop, float side,
                 const std::string& what) {
    for (size_t j = 0; j < 81; ++j) {
        const LandmarkPoint g = grid(j);
        expect_near(image_point(crop, g.x * side, g.y * side), map.point(landmark81_tags[j]), 2e-3f,
                    what + " point " + std::to_string(j));
    }
}

// Decodes one model twice, as a batch and one face at a time. The batched results in runs[0] are
// checked against the model's constants, then runs[1] is compared with them.
TEST(ExtendDriverTest, EveryHeadIntoItsField) {
    Faces f = two_faces();
    std::vector<std::vector<EyeLandmarkResult>> runs;
    for (bool single : {false, true}) {
        DriverModel m("ext_no_seg");
        auto d = extend(m, single);
        EXPECT_EQ("extend landmark", d->name());
        EXPECT_EQ(1, d->color_spaces());
        EXPECT_TRUE(d->run({}).empty());
        runs.push_back(d->run(f.inputs));
        // The tensor keeps the shape of the last network run, so its first dimension tells the
        // modes apart: 2 when both faces went in together, 1 when they went in turn.
        EXPECT_EQ(single ? 1u : 2u, d->network().tensor_map.at("img")->shape()[0]);
    }
    for (size_t i = 0; i < 2; ++i) {
        const EyeLandmarkResult& r = runs[0][i];
        const std::string what = "face " + std::to_string(i);
        const AffineTransform crop = times(align_to_mean_shape(f.inputs[i].map), 64.f);
        expect_grid(r.landmarks, crop, 64.f, what);
        // Tags 36, 52 and 98 are not among the network's 81 points; the driver adds them as centre
        // points, and the occlusion list gets entries for them as well.
        EXPECT_TRUE(r.landmarks.has(36) && r.landmarks.has(52) && r.landmarks.has(98));
        EXPECT_EQ(0.625f, r.score);
        // Twenty bits with bit 19 cleared, which is 0x7FFFF. The cleared bit is the segmentation
        // head, hence the empty segmentation checked further down.
        EXPECT_EQ(uint64_t(0xFFFFF & ~0x80000), r.attributes.head_mask);
        // occlusion: the 81 scores and the means of the centre tags, by tag
        const std::vector<float>& occ = r.attributes.landmark_occlusion;
        // 81 scores from the network and 3 means make 84.
        ASSERT_EQ(84u, occ.size()) << what;
        std::vector<uint32_t> tags(landmark81_tags.begin(), landmark81_tags.end());
        tags.insert(tags.end(), {36, 52, 98});
        // The occlusion list runs in rising tag order, not in the network's order, so the tags are
        // sorted to make occ[k] belong to tags[k].
        std::sort(tags.begin(), tags.end());
        // The model's score for a point is its position in landmark81_tags divided by 128. The
        // divisor is a power of two, so these scores are exact in float and can be compared with
        // EXPECT_EQ.
        auto score_of = [](uint32_t tag) {
            const auto* at = std::find(landmark81_tags.begin(), landmark81_tags.end(), tag);
            return float(at - landmark81_tags.begin()) / 128.f;
        };
        // Centre tag 36 stands for the mean of tags 32 to 35, so its score is the mean of those
        // four scores.
        const float centre36 = (score_of(32) + score_of(33) + score_of(34) + score_of(35)) / 4.f;
        for (size_t k = 0; k < tags.size(); ++k) {
            if (tags[k] == 36) {
                EXPECT_FLOAT_EQ(centre36, occ[k]);
            } else if (tags[k] != 52 && tags[k] != 98) {
                EXPECT_EQ(score_of(tags[k]), occ[k]) << "tag " << tags[k];
            }
        }
        const FaceAttributeBlock& v = r.attributes.values;
        EXPECT_EQ(0.125f, v.eye_closed[0]);
        EXPECT_EQ(0.875f, v.eye_closed[1]);
        // three pose values: the roll subtracted from the first
        const float roll = i == 0 ? 0.f : 0.4f;
        // The second face is turned by 0.4, so its first value becomes 0.5 - 0.4 = 0.1, while the
        // upright face keeps 0.5. The other two values pass through unchanged.
        EXPECT_NEAR(0.5f - roll, v.pose[0], 1e-4f) << what;
        EXPECT_EQ(0.25f, v.pose[1]);
        EXPECT_EQ(-0.25f, v.pose[2]);
        EXPECT_EQ(0.375f, v.blurriness);
        // Gaze values are points as well: (16, 48) in a crop of side 64 is (0.25, 0.75) of it, and
        // the driver maps it back into the image like a landmark.
        expect_near(image_point(crop, 16.f, 48.f), v.gaze[2], 2e-3f, what + " gaze");
        EXPECT_EQ(33.f, v.age);
        EXPECT_EQ(0u, v.gender_class);  // {0.5, 0.5}: the first
        EXPECT_EQ(1u, v.eye_occlusion_class[0]);
        EXPECT_EQ(3u, v.eye_occlusion_class[1]);
        EXPECT_EQ(0.95f, v.eye_occlusion[1][3]);
        EXPECT_EQ(0.8125f, v.mouth_open);
        EXPECT_EQ(2u, v.mouth_occlusion_class);
        EXPECT_EQ(0.4375f, v.attention);
        EXPECT_EQ(1u, v.nose_occlusion_class);
        EXPECT_EQ(0u, v.minority_class);
        EXPECT_EQ(3u, v.headwear_class);
        EXPECT_EQ(2u, v.beard_class);
        EXPECT_EQ(2u, v.race_class);
        EXPECT_EQ(0.4f, v.race[4]);
        EXPECT_EQ(1u, v.expression_class);
        EXPECT_EQ(0.75f, v.expression[1]);
        for (float z : v.reserved) EXPECT_EQ(0.f, z);
        EXPECT_TRUE(r.segmentation.empty());
        // one face at a time gives the same
        const EyeLandmarkResult& s = runs[1][i];
        // A byte comparison of the whole block, so the single-face path must give bit-identical
        // floats, including the roll and gaze values that depend on the face.
        EXPECT_EQ(0, std::memcmp(&r.attributes.values, &s.attributes.values, sizeof(v))) << what;
        EXPECT_EQ(r.attributes.landmark_occlusion, s.attributes.landmark_occlusion);
        for (uint32_t tag : tags)
            EXPECT_EQ(r.landmarks.point(tag).x, s.landmarks.point(tag).x) << what << " " << tag;
    }
}

// Compares the driver's segmentation with a direct OpenCV warp of the same small map into the
// image.
TEST(ExtendDriverTest, SegmentationWarpedBack) {
    // the float warp with a constant border may not be built; then the
    // run fails with the un-numbered status and the same model without the
    // bit decodes every other head (EveryHeadIntoItsField)
    Faces f = two_faces();
    DriverModel m("ext_all");
    auto d = extend(m);
    std::vector<EyeLandmarkResult> out;
    // The result is assigned inside the lambda, so out stays empty if the run fails and must not
    // be read before the status has been checked.
    auto fail = failure_of([&] { out = d->run(f.inputs); });
    if (fail.first != 0) {
        // One failure is accepted, the one that names an unsupported operation. Any other status
        // or text still fails the test before it returns early.
        EXPECT_EQ(VYN_STATUS_FAILED, fail.first);
        EXPECT_NE(std::string::npos, fail.second.find("is not supported in this build"))
                << fail.second;
        return;
    }
    std::vector<float> seg(16 * 16 * 2);
    // Values from 0 to 9 in steps of 0.25. The period of 37 does not divide the 32 floats of a
    // row, so neighbouring rows differ and a swapped axis or channel would show.
    for (size_t i = 0; i < seg.size(); ++i) seg[i] = float(i % 37) / 4.f;
    // The Mat wraps seg without copying it, so the vector has to outlive the Mat.
    const cv::Mat map(16, 16, CV_32FC2, seg.data());
    for (size_t i = 0; i < 2; ++i) {
        const ImageBuffer<float>& s = out[i].segmentation;
        // The result has the size of the picture, 160 x 200, and not that of the 16 x 16 map, with
        // both channels kept.
        ASSERT_EQ(160u, s.rows);
        ASSERT_EQ(200u, s.cols);
        ASSERT_EQ(2u, s.channels);
        const AffineTransform t = times(align_to_mean_shape(f.inputs[i].map), 64.f);
        const cv::Mat tm = (cv::Mat_<double>(2, 3) << t.a, t.b, t.tx, t.c, t.d, t.ty);
        cv::Mat want;
        // The matrix already leads from image to map, and WARP_INVERSE_MAP tells OpenCV so;
        // without the flag it would invert the matrix first. Pixels that fall off the map become
        // 0.
        cv::warpAffine(map, want, tm, cv::Size(200, 160), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_CONSTANT, cv::Scalar::all(0));
        // The buffer counts its step in floats while cv::Mat wants bytes, hence the sizeof.
        const cv::Mat got(160, 200, CV_32FC2, s.pixels(), s.step * sizeof(float));
        // Guards the comparison below: if the warp missed the map, both images would be all zero
        // and would agree without proving anything.
        EXPECT_GT(cv::norm(want, cv::NORM_INF), 1.0) << "the face lies on the map";
        EXPECT_LE(cv::norm(want, got, cv::NORM_INF), 1e-4) << "face " << i;
    }
}

// Four models that differ in which heads are switched on, each in its own block so that its driver
// is gone before the next one is made.
TEST(ExtendDriverTest, MaskAndOptionWord) {
    Faces f = two_faces();
    {
        // no option word: "pred" and "prob" without their bits
        DriverModel m("ext_plain");
        // The driver is a temporary that ends with this statement, so the results are read after
        // it is gone and cannot lean on its tensors.
        std::vector<EyeLandmarkResult> out = extend(m)->run(f.inputs);
        EXPECT_EQ(0.625f, out[0].score);
        EXPECT_TRUE(out[0].landmarks.has(112));
        EXPECT_TRUE(out[0].attributes.landmark_occlusion.empty());
        // Heads that are switched off must leave their fields at zero, so the whole block is
        // compared with a value-initialised one.
        const FaceAttributeBlock zero{};
        EXPECT_EQ(0, std::memcmp(&zero, &out[0].attributes.values, sizeof zero));
    }
    {
        // the option word with 0x800: a score and no landmarks
        DriverModel m("ext_score_only");
        std::vector<EyeLandmarkResult> out = extend(m)->run(f.inputs);
        EXPECT_EQ(0.625f, out[1].score);
        EXPECT_FALSE(out[1].landmarks.has(112));
        // Without landmarks there is nothing to average, so the centre tags are absent too.
        EXPECT_FALSE(out[1].landmarks.has(98));
    }
    {
        // occlusion without landmarks: the centre points have no sources
        DriverModel m("ext_occ_no_pred");
        // Making the driver is outside failure_of: this combination of heads loads, and the
        // missing points come to light in the run, with status 14.
        auto d = extend(m);
        auto fail = failure_of([&] { d->run(f.inputs); });
        EXPECT_EQ(14, fail.first);
        EXPECT_NE(std::string::npos, fail.second.find("Missing landmark tag: ")) << fail.second;
    }
    {
        // two pose values: the negated roll first
        DriverModel m("ext_pose2");
        std::vector<EyeLandmarkResult> out = extend(m)->run(f.inputs);
        // With two network values the first slot holds just the negated roll, -0.4 for the turned
        // face, and the values 0.5 and 0.25 move up to slots 1 and 2.
        EXPECT_NEAR(-0.4f, out[1].attributes.values.pose[0], 1e-4f);
        EXPECT_NEAR(0.f, out[0].attributes.values.pose[0], 1e-5f);
        EXPECT_EQ(0.5f, out[1].attributes.values.pose[1]);
        EXPECT_EQ(0.25f, out[1].attributes.values.pose[2]);
    }
}

// The model turns its extra inputs into outputs that can be checked: the score is the mean of the
// landmark coordinates it was given and the age is the mean of the raw image. Wrong data for a
// face therefore shows in that face's own result.
TEST(ExtendDriverTest, LandmarkAndRawImageInputs) {
    Faces f = two_faces();
    Picture small = picture({{30, 30, 10}}, 60, 80);
    auto mean_of_points = [](const LandmarkMap& m) {
        double sum = 0;
        for (uint32_t tag : landmark81_tags) sum += double(m.point(tag).x) + m.point(tag).y;
        // 81 points with x and y each make 162 values, the same number as in the "lm" input.
        return float(sum / 162);
    };
    for (bool single : {false, true}) {
        DriverModel m("ext_inputs");
        auto d = extend(m, single);
        std::vector<LandmarkInput> in = f.inputs;
        // One face per run lets the raw input be resized for each face, so here the second face
        // may come from a 60 x 80 picture while the first uses 160 x 200.
        if (single) in[1].image = small.image.get();
        std::vector<EyeLandmarkResult> out = d->run(in);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_NEAR(mean_of_points(in[i].map), out[i].score, 1e-2f) << single << " " << i;
            const cv::Mat& mat = single && i == 1 ? small.mat : f.picture.mat;
            EXPECT_NEAR(cv::mean(mat)[0], out[i].attributes.values.age, 1e-2) << single << " " << i;
        }
    }
    // batched: every image of the first one's size
    DriverModel m("ext_inputs");
    auto d = extend(m);
    std::vector<LandmarkInput> in = f.inputs;
    in[1].image = small.image.get();
    // A batch shares one raw tensor, which cannot hold images of two sizes. The check asks for
    // some failure and does not fix its status or text.
    EXPECT_NE(0, failure_of([&] { d->run(in); }).first);
}

// Looks at the input shapes straight after making a driver, without any run, so the shapes seen
// are those that making it left behind.
TEST(ExtendDriverTest, WarmUpNeedsTheRawSize) {
    // The option must be set before the drivers are made, since its effect is on their making;
    // both drivers below are made while it is in force.
    sdk_test::ScopedGlobalOption warm(4, 1);
    {
        DriverModel m("ext_inputs");
        auto d = extend(m, false, 30, 40);
        // The given raw size of 30 x 40 reaches the input with a batch of one face, and "lm" is
        // brought to one row of 162 values.
        EXPECT_EQ("{1,1,30,40}", d->network().tensor_map.at("img_raw")->shape().to_string());
        EXPECT_EQ("{1,162}", d->network().tensor_map.at("lm")->shape().to_string());
    }
    DriverModel m("ext_inputs");
    auto d = extend(m, false, 0, 40);
    // A height of 0 counts as no size even though a width is given, so the input shows neither
    // that width nor a batch of one.
    EXPECT_EQ("{2,1,40,50}", d->network().tensor_map.at("img_raw")->shape().to_string());
}

// Runs one model for each tag count and checks which slots are filled and that point j of the
// network lands on tag j of the matching list.
TEST(DenseDriverTest, TagLists) {
    Faces f = two_faces();
    struct Case {
        const char* model;
        int64_t count;
        std::vector<uint32_t> present, absent;
    };
    // Tag 36 is among the absent ones in all three rows: unlike the extend driver, this one adds
    // no centre points. Tag 208 is left out of both longer lists although its neighbours are in
    // them.
    const Case cases[] = {{"dense81", 81, {112, 0, 16}, {36, 98, 200, 385}},
                          {"dense92", 92, {200, 207, 209, 211, 113, 153}, {208, 36, 212}},
                          {"dense266", 266, {200, 211, 212, 300, 385}, {208, 36}}};
    for (const Case& c : cases) {
        DriverModel m(c.model);
        auto d = make_dense_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device());
        EXPECT_EQ(c.count, d->tag_count());
        EXPECT_TRUE(d->run({}).empty());
        std::vector<ScoredLandmarkMap> out = d->run(f.inputs);
        ASSERT_EQ(2u, out.size());
        // The order of the list matters as much as its content, because the network's points are
        // assigned to tags by position.
        const std::vector<uint32_t> tags =
                c.count == 81
                        ? std::vector<uint32_t>(landmark81_tags.begin(), landmark81_tags.end())
                : c.count == 92
                        ? std::vector<uint32_t>(dense_tags_92.begin(), dense_tags_92.end())
                        : std::vector<uint32_t>(dense_tags_266.begin(), dense_tags_266.end());
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(0.75f, out[i].score);
            // The map has 386 slots for tags 0 to 385 whatever the tag count, so a tag beyond a
            // short list can be asked for and simply reports that it is not set.
            EXPECT_EQ(386u, out[i].map.slot_count());
            for (uint32_t t : c.present) EXPECT_TRUE(out[i].map.has(t)) << c.model << " " << t;
            for (uint32_t t : c.absent) EXPECT_FALSE(out[i].map.has(t)) << c.model << " " << t;
            const AffineTransform crop = times(align_to_mean_shape(f.inputs[i].map), 64.f);
            // A sample of every seventh point, which for 266 tags means 38 points, still shows a
            // shift between points and tags.
            for (size_t j = 0; j < tags.size(); j += 7) {
                const LandmarkPoint g = grid(j);
                expect_near(image_point(crop, 64 * g.x, 64 * g.y), out[i].map.point(tags[j]), 2e-3f,
                            std::string(c.model) + " " + std::to_string(j));
            }
        }
    }
    // Checks the table itself, so that the absence of 208 in the maps above does not rest on the
    // driver alone.
    EXPECT_EQ(0u, std::count(dense_tags_92.begin(), dense_tags_92.end(), 208u));
}

// Two refusals at different times: a tag count without a list fails while the driver is made, with
// status 4, and a too narrow "pred" fails in the run.
TEST(DenseDriverTest, Refusals) {
    DriverModel m("dense100");
    auto f = failure_of(
            [&] { make_dense_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device()); });
    EXPECT_EQ(4, f.first);
    EXPECT_EQ("not supported tag number 100", f.second);
    // "pred" of 184 values for 266 tags
    Faces faces = two_faces();
    DriverModel n("dense_narrow");
    auto d = make_dense_landmark_driver(*n.stream, *n.context, sdk_test::cpu_device());
    auto g = failure_of([&] { d->run(faces.inputs); });
    // 266 points need 532 values, an x and a y for each, so an output of 184 is refused before it
    // could be read past its end.
    EXPECT_NE(std::string::npos, g.second.find("is smaller than 1 rows of 532 values")) << g.second;
}

// Checks both alignments and the enlarged crop by rebuilding each expected crop from the alignment
// functions.
TEST(FineDriverTest, WholeFace) {
    Faces f = two_faces();
    // Tag 140 is not one of those the driver sets. It is put into the first input so that the
    // check below can tell a fresh output map from a copy of the input.
    f.inputs[0].map.set(140, {1.f, 2.f});
    const std::vector<uint32_t> contour(landmark81_tags.begin(), landmark81_tags.end());
    // The alignment and scale repeat what the named model holds, and the expected crop is computed
    // from them, so a row must be changed together with its model.
    struct Case {
        const char* model;
        int alignment;
        float scale;
    };
    for (const Case& c : {Case{"fine_whole1", 1, 1.f}, Case{"fine_whole0", 0, 1.f},
                          Case{"fine_whole0_wide", 0, 1.5f}}) {
        DriverModel m(c.model);
        auto d = make_fine_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device());
        EXPECT_EQ("fine whole face", d->name());
        EXPECT_TRUE(d->run({}).empty());
        std::vector<LandmarkMap> out = d->run(f.inputs);
        for (size_t i = 0; i < 2; ++i) {
            const LandmarkMap& map = f.inputs[i].map;
            const AffineTransform t = c.alignment == 1
                                              ? align_to_mean_shape(map)
                                              : two_point_box_transform(map, 37, 53, contour);
            // enlarged about the centre: (u - 0.5) / k + 0.5
            const AffineTransform wide = compose_affine(
                    {1 / c.scale, 0, 0.5f - 0.5f / c.scale, 0, 1 / c.scale, 0.5f - 0.5f / c.scale},
                    t);
            // The enlargement works on unit coordinates, so it comes before the factor 64. With
            // scale 1.5 the old edges 0 and 1 move to 0.167 and 0.833: the face box fills the
            // middle two thirds of the crop.
            expect_grid(out[i], times(wide, 64.f), 64.f, c.model);
            EXPECT_FALSE(out[i].has(140)) << "the input's tags are not carried over";
            EXPECT_TRUE(out[i].has(98));
        }
    }
}

// The component model refines separate parts of the face in crops of their own, the right eye in a
// mirrored crop, while the contour keeps the input's points.
TEST(FineDriverTest, ComponentsAndTheMirroredEye) {
    Faces f = two_faces();
    DriverModel m("fine_component");
    auto d = make_fine_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device());
    EXPECT_TRUE(d->run({}).empty());
    std::vector<LandmarkMap> out = d->run(f.inputs);
    // The same enlargement about the centre as for the whole face, with a factor of 1.3: 1 / 1.3 =
    // 0.769 and 0.5 - 0.5 / 1.3 = 0.115.
    const AffineTransform margin{0.76923084f, 0, 0.115384616f, 0, 0.76923084f, 0.115384616f};
    for (size_t i = 0; i < 2; ++i) {
        // The input map is kept at hand because the component crops are computed from the points
        // before refinement, not from the refined ones.
        const LandmarkMap& in = f.inputs[i].map;
        // the contour passes through
        EXPECT_EQ(in.point(112).x, out[i].point(112).x);
        EXPECT_EQ(in.point(153).y, out[i].point(153).y);
        // the left eye's first pair (0.75, 0.3) in its unmirrored crop
        const std::vector<uint32_t> left(fine_left_eye_tags.begin(), fine_left_eye_tags.end());
        const AffineTransform lt =
                compose_affine(margin, two_point_box_transform(in, 32, 33, left));
        // In a crop of side 64 the pair (0.75, 0.3) is the pixel (48, 19.2).
        expect_near(image_point(times(lt, 64.f), 48.f, 19.2f), out[i].point(35), 2e-3f, "left eye");
        // the right eye's (0.25, 0.3) is where (0.75, 0.3) is unmirrored
        const std::vector<uint32_t> right(fine_right_eye_tags.begin(), fine_right_eye_tags.end());
        // The expected crop is the plain, unmirrored one. Mirroring turns x into 1 - x, so the
        // network's 0.25 becomes 0.75, which is pixel 48 again.
        const AffineTransform rt =
                compose_affine(margin, two_point_box_transform(in, 48, 49, right));
        expect_near(image_point(times(rt, 64.f), 48.f, 19.2f), out[i].point(51), 2e-3f,
                    "right eye");
        // centre points from the refined ones
        LandmarkMap again = out[i];
        // Recomputing the centres on a copy changes nothing if the driver took them from the
        // refined points; centres carried over from the input would differ.
        again.add_center_points();
        EXPECT_EQ(again.point(36).x, out[i].point(36).x);
        // Makes the equality above meaningful: the centre has really moved away from the input's.
        EXPECT_NE(in.point(36).x, out[i].point(36).x);
    }
}

// Four faces at different turns in one batch: the roll comes from each face's landmarks, while the
// score and the two pose values are constants of the network.
TEST(PoseDriverTest, RollScoreAndPose) {
    Picture p = picture({{100, 80, 10}});
    std::vector<LandmarkInput> in;
    // The angles cover no turn, both signs and one of more than a quarter turn, 2.5, where a plain
    // arctangent of a slope would lose the quadrant. All lie within half a turn, so negating them
    // needs no wrapping.
    const float rolls[] = {0.f, 0.3f, -1.f, 2.5f};
    for (float t : rolls) {
        LandmarkMap m = face_map(100, 80, 60, t);
        // A tag the driver does not set, added to show that the output map does not start as a
        // copy of the input.
        m.set(140, {0.f, 0.f});
        in.push_back({m, p.image.get()});
    }
    DriverModel m("pose");
    auto d = make_pose_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device());
    EXPECT_EQ("pose landmark", d->name());
    EXPECT_TRUE(d->run({}).empty());
    std::vector<PoseLandmarkResult> out = d->run(in);
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_NEAR(-rolls[i], out[i].roll, 1e-4f) << i;
        EXPECT_EQ(0.875f, out[i].score);
        EXPECT_EQ(0.3f, out[i].pose[0]);
        EXPECT_EQ(-0.2f, out[i].pose[1]);
        // pose_values puts the roll first and the network's two values after it, so index 2 here
        // is pose[1].
        const std::array<float, 3> kept = out[i].pose_values();
        EXPECT_EQ(out[i].roll, kept[0]);
        EXPECT_EQ(-0.2f, kept[2]);
        expect_grid(out[i].landmarks, times(align_to_mean_shape(in[i].map), 64.f), 64.f, "pose");
        EXPECT_FALSE(out[i].landmarks.has(140));
        EXPECT_TRUE(out[i].landmarks.has(52));
    }
}

// A driver keeps its crop buffer across runs: batches of other sizes and
// faces, each after a run that failed on its second face (a warp matrix
// that is not finite), give the input bytes a fresh driver gives each batch.
TEST(RefineDriverTest, KeptCropBufferPacksAsAFreshOne) {
    // f owns the picture that all the inputs below point to, including third, so it has to stay
    // alive until the last run.
    Faces f = two_faces();
    const LandmarkInput third{face_map(100, 90, 40, -0.3f), f.picture.image.get()};
    // Batches of 2, 1 and 3 faces, so the kept buffer has to shrink and then grow beyond its first
    // size, and the same face appears at different positions.
    const std::vector<std::vector<LandmarkInput>> batches = {
            f.inputs, {f.inputs[1]}, {f.inputs[1], third, f.inputs[0]}};
    // The first face is good, so work on the batch has begun when the second, with a NaN centre,
    // stops it. That is the state the next batch has to recover from.
    const std::vector<LandmarkInput> failing = {
            {face_map(110, 80, 70, 0.2f), f.picture.image.get()},
            {face_map(NAN, 80, 50), f.picture.image.get()}};
    using Run = std::function<size_t(DriverModel&, const std::vector<LandmarkInput>&,
                                     std::unique_ptr<LandmarkDriver>&)>;
    const DeviceOption cpu = sdk_test::cpu_device();
    // made on the first call, then run
    auto runner = [](auto make) -> Run {
        // Hides the driver type behind one signature so that the table below can hold different
        // drivers. The driver itself lives in the caller's pointer, which is how it survives from
        // call to call.
        return [make](DriverModel& m, const std::vector<LandmarkInput>& in,
                      std::unique_ptr<LandmarkDriver>& d) {
            // The driver is stored before it runs, so one whose very first run fails is still kept
            // for the next call.
            if (!d) d = make(m);
            using Driver = typename decltype(make(m))::element_type;
            // The cast down is valid because d was filled by this same make. A pointer must
            // therefore not be passed from one runner to another.
            return static_cast<Driver&>(*d).run(in).size();
        };
    };
    const Run fine = runner([&](DriverModel& m) {
        return make_fine_landmark_driver(*m.stream, *m.context, cpu);
    });
    const std::pair<const char*, Run> cases[] = {
            {"ext_no_seg", runner([](DriverModel& m) { return extend(m); })},
            {"dense81", runner([&](DriverModel& m) {
                 return make_dense_landmark_driver(*m.stream, *m.context, cpu);
             })},
            {"fine_whole0", fine},
            {"fine_component", fine},
            {"pose", runner([&](DriverModel& m) {
                 return make_pose_landmark_driver(*m.stream, *m.context, cpu);
             })},
    };
    // One kept driver goes through all batches of a case, while each batch gets a fresh model and
    // driver to compare with.
    for (const auto& c : cases) {
        DriverModel kept_model(c.first);
        std::unique_ptr<LandmarkDriver> kept;
        for (size_t b = 0; b < batches.size(); ++b) {
            DriverModel fresh_model(c.first);
            std::unique_ptr<LandmarkDriver> fresh;
            // The failing run comes before each batch, the first included, so the kept driver
            // always starts from a broken-off run. Status 10 shows that it stopped at the warp
            // matrix and not somewhere else.
            const auto failed = failure_of([&] { c.second(kept_model, failing, kept); });
            EXPECT_EQ(10, failed.first) << c.first << " " << failed.second;
            ASSERT_EQ(batches[b].size(), c.second(kept_model, batches[b], kept)) << c.first;
            ASSERT_EQ(batches[b].size(), c.second(fresh_model, batches[b], fresh)) << c.first;
            // Compares the tensors left in both networks after the same batch. Bytes left over
            // from an earlier batch or from the failed run would show here as a text naming a
            // difference.
            EXPECT_EQ("", sdk_test::tensor_map_difference(fresh->network(), kept->network()))
                    << c.first << " batch " << b;
        }
    }
}

// Covers models that are whole but wrong for the driver, streams that end too early, and one model
// that loads but cannot be run.
TEST(RefineDriverTest, MalformedModels) {
    const DeviceOption dev = sdk_test::cpu_device();
    struct Case {
        const char* model;
        char driver;  // e extend, d dense, f fine, p pose
        const char* text;
    };
    // The texts are searched for as parts of the message, so a row needs to give just the telling
    // piece. Four rows hand a driver a model of another kind, and the message must name both the
    // driver and the kind it met.
    const Case cases[] = {
            {"ext_missing_head", 'e', "has no output blurriness"},
            {"fine_whole2", 'f', "alignment 2 is neither 0 nor 1"},
            {"fine_component_as_whole", 'f', "has no input data"},
            {"pose_missing", 'p', "has no output pose"},
            {"dense92", 'e', "EyeLandmarkDriver meets a model that requires lmk/dense_landmark"},
            {"ext_plain", 'd',
             "DenseLandmarkDriver meets a model that requires lmk/extend_landmark"},
            {"pose", 'f', "FineLandmarkDriver meets a model that requires lmk/pose_landmark"},
            {"fine_whole1", 'p',
             "PoseLandmarkDriver meets a model that requires lmk/fine_landmark/whole_face"},
    };
    // The driver returned is dropped at once, since these cases concern its making alone. A letter
    // outside e, d, f and p makes nothing, so a mistyped row would show up as a missing failure.
    auto make = [&](char driver, InputStream& s, LoadContext& c) {
        if (driver == 'e') make_eye_landmark_driver(s, c, dev, 0, 0, false);
        if (driver == 'd') make_dense_landmark_driver(s, c, dev);
        if (driver == 'f') make_fine_landmark_driver(s, c, dev);
        if (driver == 'p') make_pose_landmark_driver(s, c, dev);
    };
    for (const Case& c : cases) {
        DriverModel m(c.model);
        // No run is needed: a missing head, a wrong alignment or a wrong kind is already refused
        // while the driver is being made.
        auto f = failure_of([&] { make(c.driver, *m.stream, *m.context); });
        EXPECT_NE(0, f.first) << c.model;
        EXPECT_NE(std::string::npos, f.second.find(c.text)) << c.model << ": " << f.second;
    }
    // The rows reuse Case for the model and the letter; the text stays empty because it is not
    // looked at here.
    for (const Case& c : {Case{"ext_all", 'e', ""}, Case{"dense92", 'd', ""},
                          Case{"fine_whole1", 'f', ""}, Case{"pose", 'p', ""}})
        expect_short_streams_refused(
                c.model, 64, [&](InputStream& s, LoadContext& ctx) { make(c.driver, s, ctx); });
    // a fine model cut inside its trailing fields
    DriverModel whole("fine_whole1");
    // Takes 1 to 12 bytes off the end, so the stream also breaks off in the middle of a 4-byte
    // field. Each length must make the loading fail, rather than give a driver with half-read
    // settings.
    for (size_t cut = 1; cut <= 12; ++cut) {
        MemoryInputStream s(whole.bytes.data(), whole.bytes.size() - cut);
        // Each attempt gets a new context, so nothing a failed load left behind can influence the
        // next one.
        LoadContext ctx;
        EXPECT_NE(0, failure_of([&] { make('f', s, ctx); }).first) << cut;
    }
    // a one-value "pose" fails the run before anything is read
    Picture p = picture({});
    DriverModel m("pose_narrow");
    // Made outside failure_of, so this shows that the width of "pose" is not refused at loading
    // but when the run checks the output for two values per face.
    auto d = make_pose_landmark_driver(*m.stream, *m.context, dev);
    auto f = failure_of([&] { d->run({{face_map(100, 80, 60), p.image.get()}}); });
    EXPECT_NE(std::string::npos, f.second.find("is smaller than 1 rows of 2 values")) << f.second;
}

}  // namespace
