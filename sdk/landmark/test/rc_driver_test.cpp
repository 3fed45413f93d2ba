// The patch cropper (its stream, alignments, box crops and cuts) and the rc
// driver's six heads over constant-output synthetic models.
#include <cstring>
#include <string>
#include <vector>

#include "refine_kit.h"
#include "sdk/landmark/rc_landmark_driver.h"

namespace {

using namespace sdk;
using namespace refine_test;
using sdk_test::DriverModel;
using sdk_test::failure_of;

// Builds by hand the bytes a PatchCropper is read from: two strings, each led by a one-byte
// length, then four 4-byte words in the order side, colour space, method, scale. For the name
// "face" that is 3 + 5 + 16 = 24 bytes. The words carry no tags, so their order here has to match
// the order of reading.
std::vector<uint8_t> cropper_stream(const std::string& name, int32_t side, int32_t cs,
                                    int32_t method, float scale) {
    std::vector<uint8_t> b;
    auto str = [&](const std::string& s) {
        // The length goes into one byte, so a string of more than 255 characters would get a
        // wrapped length and shift all that follows.
        b.push_back(uint8_t(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    };
    // Copies four raw bytes in the machine's own byte order, which lets one helper write both the
    // int32_t words and the float scale.
    auto word = [&](const void* p) {
        const auto* q = static_cast<const uint8_t*>(p);
        b.insert(b.end(), q, q + 4);
    };
    str("PC");
    str(name);
    word(&side);
    word(&cs);
    word(&method);
    word(&scale);
    return b;
}

// Loads a cropper without a model file around it. The bytes and the stream are locals that end
// with this call, while the cropper lives on in the test, so whatever it needs later must have
// been read during construction.
std::unique_ptr<PatchCropper> cropper(int32_t method, float scale = 1.f, int32_t side = 32,
                                      int32_t cs = 1) {
    const std::vector<uint8_t> bytes = cropper_stream("face", side, cs, method, scale);
    MemoryInputStream s(bytes.data(), bytes.size());
    return std::make_unique<PatchCropper>(s);
}

// The input "face" of a network, Float32.
TensorMap input_map() {
    // The tensor starts at 2 x 2, a size none of the croppers here uses, so a later shape of
    // {2,1,32,32} can only come from the cropper resizing it.
    TensorMap m;
    m["face"] =
            std::make_shared<engine::HostTensor>(sdk_test::host_tensor({1, 1, 2, 2}, {0, 0, 0, 0}));
    return m;
}

float distance_between(LandmarkPoint p, LandmarkPoint q) {
    return std::hypot(p.x - q.x, p.y - q.y);
}

// Writes as many floats as the current shape holds, so after a crop it covers the whole batch, for
// example 2 * 1 * 32 * 32 = 2048 values. The tensor must hold Float32.
void fill(engine::HostTensor& t, float v) {
    float* p = t.ptr<float>();
    for (size_t i = 0; i < t.shape().total_nr_elems(); ++i) p[i] = v;
}

// Runs the same two faces through both models and keeps the results in runs, index 0 for "rc" and
// 1 for "rc_sstar". Head values are checked on the first and the second is then compared with it
// byte for byte.
TEST(RcDriverTest, SixHeadsByTheirFirstMaximum) {
    Picture p = picture({{100, 80, 10}});
    const std::vector<LandmarkInput> in = {{face_map(100, 80, 60), p.image.get()},
                                           {face_map(90, 70, 40, 0.3f), p.image.get()}};
    std::vector<std::vector<RCLandmarkResult>> runs;
    for (const char* model : {"rc", "rc_sstar"}) {
        DriverModel m(model);
        auto d = make_rc_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device());
        EXPECT_EQ("rc landmark", d->name());
        EXPECT_EQ(1, d->color_spaces());
        // The shape is noted before the empty run, so that the check after it shows that a run
        // without faces leaves the input tensor as it was.
        const std::string before = d->network().tensor_map.at("face")->shape().to_string();
        EXPECT_TRUE(d->run({}).empty());
        EXPECT_EQ(before, d->network().tensor_map.at("face")->shape().to_string());
        runs.push_back(d->run(in));
        EXPECT_EQ("{2,1,32,32}", d->network().tensor_map.at("face")->shape().to_string());
    }
    for (size_t i = 0; i < 2; ++i) {
        const RCLandmarkResult& r = runs[0][i];
        EXPECT_EQ(1u, r.hair_class) << "ties at 1 and 3: the first";
        // The array is as long as the result's hair field, so the comparison covers the slots past
        // the network's values too. A slot that was not zeroed would fail it.
        const float hair[9] = {0.1f, 0.5f, 0.2f, 0.5f, 0.1f, 0, 0, 0, 0};
        EXPECT_EQ(0, std::memcmp(hair, r.hair, sizeof hair)) << "slots 5-8 stay 0";
        EXPECT_EQ(0u, r.beard_class);
        // With all beard values equal at 0, the first maximum is index 0, which is the class
        // expected above.
        for (float v : r.beard) EXPECT_EQ(0.f, v);
        EXPECT_EQ(8u, r.hat_class);
        EXPECT_FLOAT_EQ(0.9f, r.hat[8]);
        for (size_t k = 9; k < 13; ++k) EXPECT_EQ(0.f, r.hat[k]);
        EXPECT_EQ(0u, r.respirator_class);
        for (size_t k = 7; k < 11; ++k) EXPECT_EQ(0.f, r.respirator[k]);
        EXPECT_EQ(4u, r.glasses_class);
        EXPECT_EQ(1u, r.skin_color_class);
        EXPECT_EQ(0.f, r.skin_color[4]) << "the network's fifth value is not read";
        EXPECT_EQ(0, std::memcmp(&r, &runs[1][i], sizeof r)) << "rc_sstar_lmk reads the same";
    }
}

// Colour space 0 in the stream gives a three-channel input, seen in the shape {1,3,32,32}, where
// the one-channel models give {n,1,32,32}. The second half has a "hat" output of 8 values where 9
// are needed.
TEST(RcDriverTest, BgrCropperAndNarrowHead) {
    Picture p = picture({{100, 80, 10}}, 160, 200, true);
    DriverModel m("rc_bgr");
    auto d = make_rc_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device());
    EXPECT_EQ(2, d->color_spaces());
    EXPECT_EQ(0, d->cropper().color_space());
    std::vector<RCLandmarkResult> out = d->run({{face_map(100, 80, 60), p.image.get()}});
    EXPECT_EQ(8u, out[0].hat_class);
    EXPECT_EQ("{1,3,32,32}", d->network().tensor_map.at("face")->shape().to_string());

    DriverModel n("rc_narrow");
    auto e = make_rc_landmark_driver(*n.stream, *n.context, sdk_test::cpu_device());
    Picture g = picture({});
    // The driver was made outside failure_of, so a narrow head passes loading and is refused when
    // its output is read after a run. The picture has no discs because the failure depends on the
    // output shape alone.
    auto f = failure_of([&] { e->run({{face_map(100, 80, 60), g.image.get()}}); });
    EXPECT_NE(std::string::npos, f.second.find("hat {1,8} is smaller than 1 rows of 9"))
            << f.second;
}

// Pins the status and the whole text of each refusal, compared for equality and not by a
// substring, so a change of wording in the cropper has to be made here as well.
TEST(PatchCropperTest, StreamTexts) {
    struct Case {
        const char* model;
        int status;
        const char* text;
    };
    // Methods 7 and -4 lie one step outside the range -3 to 6 that the other tests load, so these
    // two rows pin both ends of it.
    const Case cases[] = {
            {"rc_magic_pd", 6,
             "The magic number for patch cropper is not correct. Please ensure the file is "
             "intact."},
            {"rc_magic_empty", 6,
             "The magic number for patch cropper is not correct. Please ensure the file is "
             "intact."},
            {"rc_cs2", VYN_STATUS_FAILED, "The color space [2] is not valid."},
            {"rc_method7", VYN_STATUS_FAILED, "The alignment method [7] is not valid."},
            {"rc_method_m4", VYN_STATUS_FAILED, "The alignment method [-4] is not valid."},
            {"rc_no_input", VYN_STATUS_FAILED, "The network has no input node named [data]"},
            {"rc", 5, "PoseLandmarkDriver meets a model that requires lmk/rc_lmk"},
    };
    for (const Case& c : cases) {
        DriverModel m(c.model);
        auto f = failure_of([&] {
            // Status 5 doubles as the switch between the two calls: that row tests the model kind
            // check by itself, the others load a whole driver. A new row with status 5 would
            // therefore never reach the driver.
            if (c.status == 5)
                sdk::check_model_kind(*m.stream, "PoseLandmarkDriver", {"lmk/pose_landmark"});
            else
                make_rc_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device());
        });
        EXPECT_EQ(c.status, f.first) << c.model;
        EXPECT_EQ(c.text, f.second) << c.model;
    }
    // -1 is read, and refused by the landmark crop
    DriverModel m("rc_method_m1");
    auto d = make_rc_landmark_driver(*m.stream, *m.context, sdk_test::cpu_device());
    EXPECT_EQ(-1, d->cropper().alignment_method());
    Picture p = picture({});
    auto f = failure_of([&] { d->run({{face_map(100, 80, 60), p.image.get()}}); });
    EXPECT_EQ("Unexpected alignment method [-1]", f.second);
    // a stream cut anywhere in the cropper or the fields after it
    expect_short_streams_refused("rc", 48, [](InputStream& s, LoadContext& c) {
        make_rc_landmark_driver(s, c, sdk_test::cpu_device());
    });
}

// Checks methods 0 to 6 against the alignment functions called directly, then the scale, the empty
// batch, the getters and a missing input node.
TEST(PatchCropperTest, LandmarkAlignments) {
    Picture p = picture({{100, 80, 10}});
    const LandmarkMap face = face_map(100, 80, 60, 0.2f);
    const std::vector<LandmarkInput> in = {{face, p.image.get()}, {face, p.image.get()}};
    const std::vector<uint32_t> contour(landmark81_tags.begin(), landmark81_tags.end());
    // The position in this array is the method number, so the entries must stay in this order.
    // Methods 0 and 6 share one function and differ in its second argument, 1 or 0.
    const AffineTransform want[] = {align_five_points(face, 1),
                                    align_two_points(face),
                                    align_three_points(face),
                                    align_to_mean_shape(face),
                                    two_point_box_transform(face, 37, 53, contour),
                                    landmark_box_transform(face, true, false),
                                    align_five_points(face, 0)};
    TensorMap tensors = input_map();
    for (int32_t method = 0; method <= 6; ++method) {
        // Five entries are put in beforehand, so a final size of 2 shows that old entries were
        // dropped; a cropper that merely appended would leave 7.
        std::vector<AffineTransform> ts(5);
        cropper(method)->crop_landmarks(in, tensors, &ts);
        ASSERT_EQ(2u, ts.size()) << "the list is cleared first";
        // The alignments map the face to a unit square; multiplying by the input side of 32 turns
        // that into crop pixels, the unit the cropper reports.
        const AffineTransform w = times(want[method], 32.f);
        EXPECT_FLOAT_EQ(w.a, ts[1].a) << method;
        EXPECT_FLOAT_EQ(w.tx, ts[1].tx) << method;
        EXPECT_FLOAT_EQ(w.ty, ts[1].ty) << method;
        EXPECT_EQ("{2,1,32,32}", tensors["face"]->shape().to_string());
    }
    // 1.5: the same centre, one and a half times as wide
    std::vector<AffineTransform> one, wide;
    cropper(3)->crop_landmarks(in, tensors, &one);
    cropper(3, 1.5f)->crop_landmarks(in, tensors, &wide);
    // In a crop of side 32 the point (16, 16) is the centre. Mapped back into the image it must be
    // the same for both scales, since the crop grows about its centre.
    expect_near(image_point(one[0], 16, 16), image_point(wide[0], 16, 16), 1e-3f, "centre");
    // The width is measured in the image, from the left edge to the right edge of the crop at half
    // height, so a scale of 1.5 shows up as a ratio of 1.5.
    const float w1 = distance_between(image_point(one[0], 0, 16), image_point(one[0], 32, 16));
    const float w2 = distance_between(image_point(wide[0], 0, 16), image_point(wide[0], 32, 16));
    EXPECT_NEAR(1.5f, w2 / w1, 1e-4f);
    // no inputs: nothing filled, the list untouched
    cropper(3)->crop_landmarks({}, tensors, &one);
    // The two transforms are those of the earlier scale 1 crop: an empty batch returns without
    // clearing the list, unlike a batch with faces.
    EXPECT_EQ(2u, one.size());
    EXPECT_EQ(1, cropper(3)->color_spaces());
    EXPECT_EQ(2, cropper(3, 1.f, 32, 0)->color_spaces());
    EXPECT_EQ(32, cropper(3)->input_size());
    TensorMap none;
    auto f = failure_of([&] { cropper(3)->crop_landmarks(in, none, nullptr); });
    EXPECT_EQ("The network has no input node named [face]", f.second);
}

// Covers the two ways to take a face by its stored boxes: crop_boxes, which yields a transform for
// an orientation, and cut_boxes, which resizes the clamped rectangle upright.
TEST(PatchCropperTest, BoxCropsAndCuts) {
    // a gradient, so that every cut shows where it came from
    cv::Mat mat(120, 160, CV_8UC1);
    // One step right adds 1 and one step down adds 2, so a shift in x and a shift in y change the
    // values differently. Sums of 256 and more wrap round to stay in a byte.
    for (int y = 0; y < mat.rows; ++y)
        for (int x = 0; x < mat.cols; ++x) mat.at<uint8_t>(y, x) = uint8_t((x + 2 * y) % 256);
    auto image = sdk_test::image_over(mat.data, 120, 160);
    FaceBoxRecord r;
    r.orientation = 1;
    // Each slot has a size of its own (40, 64 and 50 pixels), so a method that takes the wrong box
    // gives a different transform. The third starts at negative coordinates and so has to be
    // clamped for a cut.
    r.boxes[0] = {10, 20, 50, 60};
    r.boxes[1] = {60, 30, 124, 94};
    r.boxes[2] = {-20, -10, 30, 40};
    r.image = image.get();
    TensorMap tensors = input_map();
    for (int32_t method : {-1, -2, -3, 0, 6}) {
        std::vector<AffineTransform> ts;
        cropper(method)->crop_boxes({r}, tensors, &ts);
        // Method -2 takes box 1 and -3 takes box 2; -1 and the landmark methods 0 and 6 take box
        // 0.
        const IntBox& b = r.boxes[method == -3 ? 2 : method == -2 ? 1 : 0];
        const AffineTransform w = times(box_transform(b.left, b.top, b.right, b.bottom, 1), 32.f);
        EXPECT_FLOAT_EQ(w.tx, ts[0].tx) << method;
        EXPECT_FLOAT_EQ(w.b, ts[0].b) << method;
    }
    FaceBoxRecord bad = r;
    // The orientation is checked when cropping, and the value 4 ends the call with status 10.
    bad.orientation = 4;
    auto f = failure_of([&] { cropper(-1)->crop_boxes({bad}, tensors, nullptr); });
    EXPECT_EQ(10, f.first);
    EXPECT_EQ("unknown orientation", f.second);

    // cuts: inside, clamped, and wholly outside (left zero)
    FaceBoxRecord outside = r;
    // Its left edge at 170 is past the image width of 160. Just slot 0 is moved, so methods -2 and
    // -3 below still cut the same boxes as for r, and the outside box is used by method -1 at the
    // end.
    outside.boxes[0] = {170, 10, 200, 40};
    const cv::Rect clamped(0, 0, 30, 40);
    for (int32_t method : {-2, -3}) {
        fill(*tensors["face"], 0.f);
        cropper(method)->cut_boxes({r, outside}, tensors);
        engine::HostTensor& t = *tensors["face"];
        ASSERT_EQ("{2,1,32,32}", t.shape().to_string());
        // The box {-20, -10, 30, 40} keeps its part inside the image, x from 0 to 30 and y from 0
        // to 40, and that 30 x 40 part is stretched to the full 32 x 32 input.
        const cv::Rect roi = method == -2 ? cv::Rect(60, 30, 64, 64) : clamped;
        cv::Mat want;
        cv::resize(mat(roi), want, cv::Size(32, 32), 0, 0, cv::INTER_LINEAR);
        // The pointer is at the first face of the batch, so the index y * 32 + x compares r and
        // not the second record. One grey level of tolerance allows for the expected image being
        // rounded to bytes.
        const float* got = t.ptr<float>();
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                EXPECT_NEAR(want.at<uint8_t>(y, x), got[y * 32 + x], 1.0)
                        << method << " at " << x << ", " << y;
    }
    // Filling with 7 first makes sure that the zeros checked below were written by the cut and are
    // not left from earlier.
    fill(*tensors["face"], 7.f);
    cropper(-1)->cut_boxes({outside}, tensors);
    const float* got = tensors["face"]->ptr<float>();
    for (size_t k = 0; k < 32 * 32; ++k) ASSERT_EQ(0.f, got[k]) << k;
}

}  // namespace
