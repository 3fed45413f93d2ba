// The library's logic against a scripted stand-in of the analysis library:
// statuses of the table's slots, the configuration, each detect mode, the
// suppression, the smoothing and the result getters.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "VynFaceDetect.h"
#include "api_lock.h"
#include "fd_image.h"
#include "fd_keyleak.h"
#include "fd_log.h"
#include "handle.h"
#include "platform/log_capture.h"
#include "sdk/keyleak.h"
#include "sdk_standin.h"
#include "support/packs.h"

namespace {

// Calls go through the exported table, the way a client of the library makes them.
const VYN_FD_API_TABLE& T = vyn_facedetect;
using standin::script;

// the smallest memory pack: configuration size 12, magic, no models
std::vector<uint8_t> blob() { return {12, 0, 0, 0, 'm', 'a', 'g', 'i', 'c', '_', '_', '_', 0, 0, 0, 0}; }

// Builds a combined pack with one entry for each model bit, in the order given and all with the
// same tiny blob. An empty list gives a valid pack without models.
std::vector<uint8_t> pack_of(std::initializer_list<uint32_t> bits) {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> e;
    for (uint32_t b : bits) e.emplace_back(b, blob());
    return fdtest::combined_pack(e);
}

class Logic : public ::testing::Test {
protected:
    void SetUp() override { standin::reset(); }
    void TearDown() override {
        if (h) {
            EXPECT_EQ(T.FD_ReleaseApiHandle(&h), 0);
        }
        if (image) {
            EXPECT_EQ(T.FD_ReleaseImageHandle(&image), 0);
        }
        // Calls to the analysis library make images of their own. The count must be back at zero
        // after every test, including those whose calls failed.
        EXPECT_EQ(script().live_images, 0);
    }

    // Creates the handle from a pack kept in a member, so the bytes live as long as the fixture. A
    // failed ASSERT leaves only this helper and the test body goes on.
    void make(std::initializer_list<uint32_t> bits, int32_t max_faces = 0) {
        pack = pack_of(bits);
        ASSERT_EQ(T.FD_CreateApiHandleWithMaxFaceCount(pack.data(), uint32_t(pack.size()),
                                                       max_faces, &h),
                  0);
    }
    // Reads the current configuration, changes the mode and what the callback edits, and writes it
    // back, so other fields keep their values. The callback is a plain function pointer: its
    // lambda cannot capture.
    void configure(uint32_t mode, void (*edit)(VYN_FD_DETECT_CONFIG&) = nullptr) {
        VYN_FD_DETECT_CONFIG c;
        ASSERT_EQ(T.FD_GetDetectConfig(h, &c), 0);
        c.detectmode = mode;
        if (edit) edit(c);
        ASSERT_EQ(T.FD_SetDetectConfig(h, &c), 0);
    }
    // Replaces the image with a gray one of the given size. The image keeps reading the caller's
    // buffer at detection, so the pixels are a member. At the default 640 x 480 no scaling takes
    // place.
    void frame(int w = 640, int hgt = 480) {
        if (image) T.FD_ReleaseImageHandle(&image);
        pixels.assign(size_t(w) * size_t(hgt), 128);
        ASSERT_EQ(T.FD_CreateImageHandle(w, hgt, &image), 0);
        ASSERT_EQ(T.FD_SetImageData(image, pixels.data(), VYN_FD_FORMAT_GRAY), 0);
    }
    int detect() {
        // The count starts at an impossible -7, so a successful call that forgets to write it does
        // not look like a result.
        int32_t n = -7;
        EXPECT_EQ(T.FD_Detect(h, image, &n), 0);
        return n;
    }

    std::vector<uint8_t> pack, pixels;
    _VYN_FD_API* h = nullptr;
    VYN_FD_IMAGE* image = nullptr;
};

TEST_F(Logic, NullHandlesAndBadArguments) {
    make({VYN_FD_MODEL_DETECTOR});
    frame();
    VYN_FD_DETECT_CONFIG c{};
    VYN_FACE_INFO info{};
    VYN_POINT pts[106];
    VYN_DETECT_RECT rect{};
    int32_t n = 0;
    double score = 0;
    uint8_t f[4] = {};
    // The calls run while the array is being filled, in the order of the rows, and are compared
    // afterwards. Rows that pass &h or &image to a failing creation must leave those pointers
    // alone, since later rows and TearDown still use them.
    struct Case {
        const char* what;
        int got, want;
    } cases[] = {
            {"create null pack", T.FD_CreateApiHandle(nullptr, 4, &h), 1},
            {"create size 0", T.FD_CreateApiHandle(pack.data(), 0, &h), 1},
            {"create null out", T.FD_CreateApiHandle(pack.data(), uint32_t(pack.size()), nullptr), 1},
            {"release null", T.FD_ReleaseApiHandle(nullptr), 2},
            {"get config null handle", T.FD_GetDetectConfig(nullptr, &c), 2},
            {"get config null out", T.FD_GetDetectConfig(h, nullptr), 1},
            {"set config null handle", T.FD_SetDetectConfig(nullptr, &c), 2},
            {"set config null", T.FD_SetDetectConfig(h, nullptr), 1},
            {"detect null handle", T.FD_Detect(nullptr, image, &n), 2},
            {"detect null image", T.FD_Detect(h, nullptr, &n), 2},
            {"detect null count", T.FD_Detect(h, image, nullptr), 1},
            {"face info null handle", T.FD_GetFaceInfo(nullptr, 0, &info), 2},
            {"face info null out", T.FD_GetFaceInfo(h, 0, nullptr), 1},
            {"face info no face", T.FD_GetFaceInfo(h, 0, &info), 1},
            {"landmark null handle", T.FD_GetLandmark(nullptr, 0, 0, 81, pts), 2},
            {"landmark null out", T.FD_GetLandmark(h, 0, 0, 81, nullptr), 1},
            {"landmark no face", T.FD_GetLandmark(h, 0, 0, 81, pts), 1},
            {"rect null handle", T.FD_GetRect(nullptr, 0, 0, &rect), 2},
            {"rect null out", T.FD_GetRect(h, 0, 0, nullptr), 1},
            {"rect mode 0 writes nothing", T.FD_GetRect(h, 0, 0, &rect), 0},
            {"attribute null handle", T.FD_GetAttribute(nullptr, image, 0, 1, &info), 2},
            {"attribute null image", T.FD_GetAttribute(h, nullptr, 0, 1, &info), 2},
            {"attribute null out", T.FD_GetAttribute(h, image, 0, 1, nullptr), 1},
            {"attribute no face", T.FD_GetAttribute(h, image, 0, 1, &info), 1},
            {"image width 0", T.FD_CreateImageHandle(0, 4, &image), 1},
            {"image height -1", T.FD_CreateImageHandle(4, -1, &image), 1},
            {"image null out", T.FD_CreateImageHandle(4, 4, nullptr), 1},
            {"set data null image", T.FD_SetImageData(nullptr, f, 0), 2},
            {"set data null pixels", T.FD_SetImageData(image, nullptr, 0), 1},
            {"release image null", T.FD_ReleaseImageHandle(nullptr), 2},
            {"extract null handle", T.FD_ExtractFeature(nullptr, image, 0, &n), 2},
            {"extract null image", T.FD_ExtractFeature(h, nullptr, 0, &n), 2},
            {"extract null length", T.FD_ExtractFeature(h, image, 0, nullptr), 2},
            {"extract no face", T.FD_ExtractFeature(h, image, 0, &n), 1},
            {"feature data null handle", T.FD_GetFeatureData(nullptr, f, 4), 2},
            {"feature data null out", T.FD_GetFeatureData(h, nullptr, 4), 1},
            {"feature data before extraction", T.FD_GetFeatureData(h, f, 4), 1},
            {"compare null score first", T.FD_Compare(nullptr, f, f, 4, nullptr), 1},
            {"compare null handle", T.FD_Compare(nullptr, f, f, 4, &score), 2},
            {"compare length 0", T.FD_Compare(h, f, f, 0, &score), 1},
            {"compare without feature context", T.FD_Compare(h, f, f, 4, &score), -1},
            {"reset null", T.FD_Reset_track(nullptr), 2},
            {"reset mode 0 before any face", T.FD_Reset_track(h), 0},
            {"wake null", T.FD_Track_wake_up(nullptr), 2},
            {"wake without fast tracker", T.FD_Track_wake_up(h), 1},
            {"shut down", T.FD_Shut_down(), 0},
    };
    // As a rule 2 answers a null handle or image and 1 another bad argument. Two rows differ:
    // extraction gives 2 for a null length too, and comparison looks at the score pointer before
    // the handle.
    for (const Case& k : cases) EXPECT_EQ(k.got, k.want) << k.what;
    EXPECT_EQ(T.reserved5, nullptr);
    EXPECT_EQ(T.reserved6, nullptr);
    EXPECT_EQ(T.FD_GetAlgorithmInfo(), nullptr);
    EXPECT_STREQ(T.FD_GetAPIVersion(), "VynFaceDetect 0.5.2A");
    // The pointers are compared, not the texts: the version must be the same string on each call.
    EXPECT_EQ(T.FD_GetAPIVersion(), T.FD_GetAPIVersion());
    EXPECT_STREQ(T.FD_GetJenkinsNumber(), "jenkins_buildNumber_96");
    EXPECT_EQ(h != nullptr, true);  // still usable after shut down
    EXPECT_EQ(T.FD_GetDetectConfig(h, &c), 0);
}

TEST_F(Logic, ConfigurationReadsBackAsCorrected) {
    make({VYN_FD_MODEL_DETECTOR, VYN_FD_MODEL_ROBUST_TRACKER, VYN_FD_MODEL_FAST_TRACKER});
    VYN_FD_DETECT_CONFIG c;
    ASSERT_EQ(T.FD_GetDetectConfig(h, &c), 0);
    // These are the defaults of a fresh handle, before any configuration was set.
    EXPECT_EQ(c.minface, 40u);
    EXPECT_EQ(c.reserved0, 30u);
    EXPECT_FLOAT_EQ(c.confidence, 0.6f);
    EXPECT_FLOAT_EQ(c.smile_threshold, 0.8f);
    EXPECT_FLOAT_EQ(c.smile_window, 1.0f);
    EXPECT_FLOAT_EQ(c.detectfps, 2.0f);
    EXPECT_EQ(c.wakeup_interval, 30u);
    EXPECT_EQ(c.track_delay, 0u);
    // Out-of-range values are replaced, not refused: mode 1 becomes 4, a confidence outside 0 to 1
    // becomes 0.1, and a wake-up interval or delay above 300 becomes 30. The limits themselves,
    // 300 and 1.0, are kept.
    struct Case {
        uint32_t mode;
        float confidence;
        uint32_t wake, delay;
        uint32_t want_mode;
        float want_confidence;
        uint32_t want_wake, want_delay;
    } cases[] = {
            {1, 1.5f, 301, 300, 4, 0.1f, 30, 300},
            {0, -0.1f, 300, 301, 0, 0.1f, 300, 30},
            {3, 1.0f, 0, 0, 3, 1.0f, 0, 0},
            {4, 0.0f, 5, 7, 4, 0.0f, 5, 7},
    };
    for (const Case& k : cases) {
        c.detectmode = k.mode, c.confidence = k.confidence;
        c.wakeup_interval = k.wake, c.track_delay = k.delay;
        ASSERT_EQ(T.FD_SetDetectConfig(h, &c), 0) << k.mode;
        VYN_FD_DETECT_CONFIG back;
        ASSERT_EQ(T.FD_GetDetectConfig(h, &back), 0);
        EXPECT_EQ(back.detectmode, k.want_mode);
        EXPECT_FLOAT_EQ(back.confidence, k.want_confidence);
        EXPECT_EQ(back.wakeup_interval, k.want_wake);
        EXPECT_EQ(back.track_delay, k.want_delay);
    }
    // bad configurations store nothing
    VYN_FD_DETECT_CONFIG bad = c, back;
    // A minimum face of 0 and a rotation that is no multiple of 90 are refused with 1 instead of
    // being corrected.
    bad.minface = 0;
    EXPECT_EQ(T.FD_SetDetectConfig(h, &bad), 1);
    bad = c;
    bad.rotation = 45;
    EXPECT_EQ(T.FD_SetDetectConfig(h, &bad), 1);
    ASSERT_EQ(T.FD_GetDetectConfig(h, &back), 0);
    // A comparison of the whole structure works because the last accepted case needed no
    // correction, so c is exactly what the handle stored.
    EXPECT_EQ(std::memcmp(&back, &c, sizeof c), 0);
}

TEST_F(Logic, RotationGivesOrientationCodesToEveryBlock) {
    make({VYN_FD_MODEL_DETECTOR, VYN_FD_MODEL_FAST_TRACKER});
    const uint32_t rotations[] = {0, 90, 180, 270, 360, 450};
    // The code counts quarter turns backwards: 90 gives 3 and 270 gives 1. Full turns drop out, so
    // 450 acts as 90.
    const int codes[] = {0, 3, 2, 1, 0, 3};
    for (int k = 0; k < 6; ++k) {
        VYN_FD_DETECT_CONFIG c;
        T.FD_GetDetectConfig(h, &c);
        c.rotation = rotations[k];
        c.minface = 50;
        c.detectfps = 4.f;
        std::memset(c.detector_params, 0, 16);
        // The first detector parameter must arrive as the left edge of the region, in the
        // detector's parameters and in the tracker's options alike.
        c.detector_params[0] = 7;
        ASSERT_EQ(T.FD_SetDetectConfig(h, &c), 0);
        EXPECT_EQ(h->detect_params.orientation, codes[k]) << rotations[k];
        EXPECT_EQ(h->rect_params.orientation, codes[k]);
        EXPECT_EQ(script().last_tracker_options.orientation, codes[k]);
        EXPECT_EQ(script().last_tracker_options.min_face_size, 50u);
        EXPECT_FLOAT_EQ(script().last_tracker_options.rate, 4.f);
        EXPECT_EQ(script().last_tracker_options.roi_left, 7);
        EXPECT_EQ(h->detect_params.roi_left, 7);
    }
}

TEST_F(Logic, MissingContextsGive104Or1) {
    // A pack without entries still gives a handle, but one without any context.
    make({});
    frame();
    VYN_FD_DETECT_CONFIG c;
    T.FD_GetDetectConfig(h, &c);
    for (uint32_t mode : {0u, 3u, 4u, 1u}) {
        c.detectmode = mode;
        // For these modes the missing context is already reported by the configuration call, with
        // 104. Mode 1 belongs here because it is turned into mode 4.
        EXPECT_EQ(T.FD_SetDetectConfig(h, &c), 104) << mode;
        int32_t n = 0;
        EXPECT_EQ(T.FD_Detect(h, image, &n), 1) << mode;
    }
    for (uint32_t mode : {5u, 6u, 9u}) {
        c.detectmode = mode;
        // For modes 5, 6 and 9 the configuration call succeeds, and the lack of a context or of a
        // known mode shows only as 1 from the detection.
        EXPECT_EQ(T.FD_SetDetectConfig(h, &c), 0) << mode;
        int32_t n = 0;
        EXPECT_EQ(T.FD_Detect(h, image, &n), 1) << mode;
    }
    VYN_FD_DETECT_CONFIG back;
    T.FD_GetDetectConfig(h, &back);
    EXPECT_EQ(back.detectmode, 9u);  // stored even when refused
    VYN_FACE_INFO info{};
    c.detectmode = 5;
    T.FD_SetDetectConfig(h, &c);
    int32_t n = 0;
    // In mode 5 both calls answer 104 for the missing context; in the default mode 0 the same
    // calls without a face gave 1.
    EXPECT_EQ(T.FD_GetAttribute(h, image, 0, 1, &info), 104);
    EXPECT_EQ(T.FD_ExtractFeature(h, image, 3, &n), 104);
}

TEST_F(Logic, ImageWithoutPixelsFailsDetection) {
    make({VYN_FD_MODEL_DETECTOR});
    frame();
    // Setting pixels of an unknown format returns 0. The failure comes at the detection, before
    // the analysis library is called.
    ASSERT_EQ(T.FD_SetImageData(image, pixels.data(), 7), 0);
    int32_t n = 0;
    EXPECT_EQ(T.FD_Detect(h, image, &n), 1);
    EXPECT_EQ(standin::count_calls("VYN_detect"), 0);
    // a frame under 2 pixels on a side fails before the resize writes
    VYN_FD_IMAGE* thin = nullptr;
    ASSERT_EQ(T.FD_CreateImageHandle(640, 1, &thin), 0);
    ASSERT_EQ(T.FD_SetImageData(thin, pixels.data(), VYN_FD_FORMAT_GRAY), 0);
    EXPECT_EQ(T.FD_Detect(h, thin, &n), 1);
    EXPECT_EQ(T.FD_ReleaseImageHandle(&thin), 0);
    EXPECT_EQ(thin, nullptr);
    // Releasing clears the caller's pointer, and releasing such a cleared pointer again is a
    // success. Only a null address for the pointer gives 2.
    EXPECT_EQ(T.FD_ReleaseImageHandle(&thin), 0);
}

TEST_F(Logic, NewPixelsReplaceThePreviousPlane) {
    make({VYN_FD_MODEL_DETECTOR});
    frame(640, 480);
    std::vector<uint8_t> other(640 * 480, 9);
    ASSERT_EQ(T.FD_SetImageData(image, other.data(), VYN_FD_FORMAT_GRAY), 0);
    pixels.assign(pixels.size(), 200);  // the earlier buffer is no longer read
    detect();
    EXPECT_EQ(script().last_gray, other);
    // the trackers get the client's own plane, of its format
    ASSERT_EQ(T.FD_ReleaseApiHandle(&h), 0);
    standin::reset();
    make({VYN_FD_MODEL_TRACKER});
    configure(6);
    std::vector<uint8_t> bgr(640 * 480 * 3, 1);
    ASSERT_EQ(T.FD_SetImageData(image, bgr.data(), VYN_FD_FORMAT_BGR), 0);
    detect();
    EXPECT_EQ(script().last_image.flags, VYN_IMAGE_BGR);
    // The same address, not just the same bytes: trackers work on the client's buffer without a
    // copy, so it has to stay alive during the call.
    EXPECT_EQ(script().last_image.bgr, bgr.data());
    EXPECT_EQ(script().last_image.width, 640u);
}

TEST_F(Logic, StillImageDetectionScalesBackToTheInput) {
    make({VYN_FD_MODEL_DETECTOR});
    frame(1280, 720);
    script().faces = {standin::face(0.9f, 100, 60, 200, 160), standin::face(0.6f, 0, 0, 10, 10),
                      standin::face(0.7f, 10, 20, 30, 41)};
    // The second face is dropped without leaving a gap: the 0.7 face, third in the script, is
    // found at index 1 below.
    EXPECT_EQ(detect(), 2);  // 0.6 is not above the floor 0.6
    // The shorter side goes from 720 to 480, a factor of 1.5, and 1280 / 1.5 = 853.3 is cut to
    // 853.
    EXPECT_EQ(script().last_image.width, 853u);
    EXPECT_EQ(script().last_image.height, 480u);
    EXPECT_EQ(script().last_image.flags, VYN_IMAGE_GRAY);
    EXPECT_EQ(script().last_params.min_face_size, 0u);  // mode 0 sets the minimum to 0
    VYN_FACE_INFO info;
    // A fill other than zero shows which fields the getter leaves alone.
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_EQ(T.FD_GetFaceInfo(h, 0, &info), 0);
    EXPECT_EQ(info.face_id, 0x5A5A5A5Au);  // not written by still-image detection
    // Coordinates are multiplied back by 1.5, so 100 becomes 150 and 60 becomes 90.
    EXPECT_EQ(info.left, 150);
    EXPECT_EQ(info.top, 90);
    EXPECT_EQ(info.right, 300);
    EXPECT_EQ(info.bottom, 240);
    EXPECT_FLOAT_EQ(info.score, 0.9f);
    // point 0 is tag 37 at (47, 57) in the detector's frame
    EXPECT_FLOAT_EQ(info.landmarks[0].x, 47.f * 1.5f);
    EXPECT_FLOAT_EQ(info.landmarks[0].y, 57.f * 1.5f);
    ASSERT_EQ(T.FD_GetFaceInfo(h, 1, &info), 0);
    // 41 * 1.5 = 61.5 is cut to 61, not rounded.
    EXPECT_EQ(info.bottom, int(41 * 1.5f));
    EXPECT_EQ(T.FD_GetFaceInfo(h, 2, &info), 1);
}

// 2 x 9,000,000 scales to 480 x 2.16e9: beyond the i32 sizes, refused (1)
// before any buffer is made for it.
TEST_F(Logic, DetectionFormBeyondI32SizesIsRefused) {
    make({VYN_FD_MODEL_DETECTOR});
    configure(0);
    frame(2, 9000000);
    int32_t n = -7;
    EXPECT_EQ(T.FD_Detect(h, image, &n), 1);
    // A refused detection leaves the caller's count untouched.
    EXPECT_EQ(n, -7);
    EXPECT_TRUE(image->resized.empty());
}

// The shorter side goes to 480 and the longer one follows: past 2^26
// scaled pixels (a 2 x 173,000 frame would ask for 20 GB) the frame is
// refused (1) before any buffer is made for it, with the sizes in a debug
// line; just under the bound it is converted. A frame of one column is
// refused the same way.
TEST_F(Logic, DetectionFormPastTheScaledBoundIsRefused) {
    make({VYN_FD_MODEL_DETECTOR});
    configure(0);
    // A width of 2 scales by 240. Height 582 gives 139680 x 480 = 67046400 pixels, just under the
    // limit of 67108864; one row more would give 67161600 and be refused.
    struct Case {
        int w, hgt;
        const char* line;  // null: converted
    } cases[] = {
            {2, 600, "detection form of 2 x 600 scales to 480 x 144000, more than 67108864 pixels"},
            {600, 2, "detection form of 600 x 2 scales to 144000 x 480, more than 67108864 pixels"},
            {2, 173000,
             "detection form of 2 x 173000 scales to 480 x 41520000, more than 67108864 pixels"},
            {2, 582, nullptr},  // 480 x 139680
            // inside the bound, but the resize reads two columns
            {1, 100,
             "detection form of 1 x 100 scales to 480 x 48000: the resize needs two rows and "
             "columns on both sides"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.w) + " x " + std::to_string(k.hgt));
        // The reset clears the recorded calls, so the count at the end of the loop body speaks for
        // this case alone.
        standin::reset();
        frame(k.w, k.hgt);
        int32_t n = -7;
        platform::log_capture_start();
        const int status = T.FD_Detect(h, image, &n);
        const auto lines = platform::log_capture_stop();
        bool named = false;
        // The null test has to come first: a case that should be converted has no line to compare
        // with.
        for (const auto& l : lines) named = named || (k.line && l.text == k.line);
        if (!k.line) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(script().last_image.width, 480u);
            EXPECT_EQ(script().last_image.height, 139680u);
            continue;
        }
        EXPECT_EQ(status, 1);
        EXPECT_EQ(n, -7);
        EXPECT_TRUE(named);
        EXPECT_TRUE(image->resized.empty());
        EXPECT_EQ(standin::count_calls("VYN_detect"), 0);
    }
}

TEST_F(Logic, GrayFrameOf640x480PassesUnchanged) {
    make({VYN_FD_MODEL_DETECTOR});
    frame(640, 480);
    // The buffer is changed after it was handed to the image, and the detector is still expected
    // to see the new bytes: the image keeps a pointer and reads the pixels when a detection runs.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7);
    detect();
    EXPECT_EQ(script().last_gray, pixels);
    // The shorter side is brought to 480 from below as well, so 320 x 240 is doubled.
    frame(320, 240);
    detect();
    EXPECT_EQ(script().last_image.width, 640u);
    EXPECT_EQ(script().last_image.height, 480u);
}

// 640 x 480 keeps its size: the detector gets the gray of each format by
// the 14-bit rule, the luma of NV21 and a gray plane as they are.
TEST_F(Logic, DetectionFormOfEveryFormatIsItsGray) {
    make({VYN_FD_MODEL_DETECTOR});
    frame(640, 480);
    const size_t n = 640 * 480;
    // Four bytes a pixel suffice for the widest format; the others read only the front part of the
    // same buffer.
    std::vector<uint8_t> client(n * 4);
    for (size_t i = 0; i < client.size(); ++i) client[i] = uint8_t((i * 2654435761u) >> 13);
    // The fields r, g and b are byte offsets inside a pixel, so a single formula serves all three
    // colour orders.
    struct Case {
        int32_t format;
        int channels, r, g, b;  // channels 1: the plane's first bytes
    } cases[] = {{VYN_FD_FORMAT_GRAY, 1, 0, 0, 0}, {VYN_FD_FORMAT_YUV420, 1, 0, 0, 0},
                 {VYN_FD_FORMAT_BGR, 3, 2, 1, 0},  {VYN_FD_FORMAT_RGB, 3, 0, 1, 2},
                 {VYN_FD_FORMAT_RGBA, 4, 0, 1, 2}};
    for (const Case& c : cases) {
        std::vector<uint8_t> want(n);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* p = &client[i * size_t(c.channels)];
            // For one-channel formats the expected gray is simply the first 640 * 480 bytes, which
            // in the YUV layout are the luma plane.
            want[i] = c.channels == 1 ? p[0]
                                      : uint8_t((4899 * p[c.r] + 9617 * p[c.g] + 1868 * p[c.b] + 8192) >> 14);
        }
        ASSERT_EQ(T.FD_SetImageData(image, client.data(), c.format), 0);
        detect();
        EXPECT_EQ(script().last_image.flags, VYN_IMAGE_GRAY) << c.format;
        EXPECT_EQ(script().last_gray, want) << c.format;
    }
}

TEST_F(Logic, TrackedFacesOverlappingAreSuppressedAndCompacted) {
    make({VYN_FD_MODEL_TRACKER});
    configure(6, [](VYN_FD_DETECT_CONFIG& c) { c.confidence = 0.5f; });
    frame();
    // A 0.9 (0,0)-(100,100), B 0.8 (25,25)-(75,75): B first, A suppressed
    script().tracks = {{standin::track(11, 0.9f, 0, 0, 100, 100),
                        standin::track(12, 0.8f, 25, 25, 75, 75)}};
    // B covers 51 x 51 of A's 101 x 101 pixels, as both edges count. 2601 / 10201 = 0.255 is above
    // the limit of 0.1, so one face goes.
    EXPECT_EQ(detect(), 1);
    VYN_FACE_INFO info{};
    ASSERT_EQ(T.FD_GetFaceInfo(h, 0, &info), 0);
    // The survivor was second in the tracker's list and is now at index 0. Face indices given to
    // the getters refer to the compacted list.
    EXPECT_EQ(info.face_id, 12u);
    EXPECT_EQ(T.FD_GetFaceInfo(h, 1, &info), 1);
    // B at (45,45)-(75,75): 31 x 31 / 10201 is below 0.1, both stay
    script().tracks = {{standin::track(11, 0.9f, 0, 0, 100, 100),
                        standin::track(12, 0.8f, 45, 45, 75, 75)}};
    EXPECT_EQ(detect(), 2);
    ASSERT_EQ(T.FD_GetFaceInfo(h, 1, &info), 0);
    EXPECT_EQ(info.face_id, 12u);
}

TEST(FaceRectNms, RatiosOfThePartsExamples) {
    const VYN_POINT tl1[] = {{0, 0}, {25, 25}}, br1[] = {{100, 100}, {75, 75}};
    const VYN_POINT tl2[] = {{0, 0}, {45, 45}}, br2[] = {{100, 100}, {75, 75}};
    const float scores[] = {0.9f, 0.8f};
    std::vector<bool> s;
    // The return value counts the faces that stay, and the optional list marks the suppressed
    // ones, here the one with the higher score.
    EXPECT_EQ(faced::face_rect_nms(2, tl1, br1, scores, 0.1f, &s), 1);
    EXPECT_TRUE(s[0]);
    EXPECT_FALSE(s[1]);
    EXPECT_EQ(faced::face_rect_nms(2, tl2, br2, scores, 0.1f), 2);
    // The ratio of 0.255 is below 0.26, so the same pair now stays whole.
    EXPECT_EQ(faced::face_rect_nms(2, tl1, br1, scores, 0.26f), 2);
    // With a count of 0 the arrays may be null.
    EXPECT_EQ(faced::face_rect_nms(0, nullptr, nullptr, nullptr, 0.1f), 0);
}

TEST_F(Logic, ScoreSmoothingReportsNothingOnTheFirstFrame) {
    make({VYN_FD_MODEL_TRACKER});
    configure(6, [](VYN_FD_DETECT_CONFIG& c) {
        c.score_smoothing = 1;
        c.confidence = 0.5f;
    });
    frame();
    script().tracks = {{standin::track(1, 0.8f, 0, 0, 50, 50)},
                       {standin::track(1, 0.3f, 0, 0, 50, 50)},
                       {standin::track(1, 0.9f, 0, 0, 50, 50)}};
    EXPECT_EQ(detect(), 0);
    EXPECT_EQ(detect(), 1);  // (0.3 + 0.8) / 2 = 0.55
    VYN_FACE_INFO info{};
    ASSERT_EQ(T.FD_GetFaceInfo(h, 0, &info), 0);
    EXPECT_FLOAT_EQ(info.score, 0.55f);
    // The average uses the raw score of the frame before, 0.3. Taking the smoothed 0.55 instead
    // would give 0.725.
    EXPECT_EQ(detect(), 1);  // (0.9 + 0.3) / 2 = 0.6
    ASSERT_EQ(T.FD_GetFaceInfo(h, 0, &info), 0);
    EXPECT_FLOAT_EQ(info.score, 0.6f);
}

TEST_F(Logic, FastTrackerDelayReportsTwoMoreFramesThenNone) {
    make({VYN_FD_MODEL_FAST_TRACKER});
    // A delay of 3 covers the frame that found the face and two after it, although the tracker
    // returns an empty list from the second frame on.
    configure(3, [](VYN_FD_DETECT_CONFIG& c) { c.track_delay = 3; });
    frame();
    script().tracks = {{standin::track(5, 0.9f, 10, 10, 110, 110)}, {}};
    EXPECT_EQ(standin::count_calls("VYN_tracker_wake_up"), 0);
    EXPECT_EQ(detect(), 1);
    EXPECT_EQ(standin::count_calls("VYN_tracker_wake_up"), 1);  // not woken before the frame
    EXPECT_EQ(detect(), 1);
    EXPECT_EQ(detect(), 1);
    EXPECT_EQ(detect(), 0);
    // After the fourth frame the woken state has run out. The fifth frame is again an unwoken one,
    // which is why the number of wake-up calls then rises to 2.
    EXPECT_EQ(h->woken, 0);
    EXPECT_EQ(standin::count_calls("VYN_tracker_wake_up"), 1);  // woken frames force none
    EXPECT_EQ(detect(), 0);
    EXPECT_EQ(standin::count_calls("VYN_tracker_wake_up"), 2);
    EXPECT_EQ(h->frames_without_wakeup, 1u);
    // wake-up and reset leave this state alone
    EXPECT_EQ(T.FD_Track_wake_up(h), 0);
    // The reset reaches the tracker's context, but the counter of frames without a wake-up must
    // not start anew.
    EXPECT_EQ(T.FD_Reset_track(h), 0);
    EXPECT_EQ(standin::count_calls("VYN_reset_tracker_context"), 1);
    EXPECT_EQ(h->frames_without_wakeup, 1u);
}

TEST_F(Logic, SmallMovesInModeThreeKeepTheStoredFace) {
    make({VYN_FD_MODEL_FAST_TRACKER});
    configure(3);
    frame();
    // Three frames of one face: the first position, a shift by 3 pixels and a shift by 20, on a
    // face 100 pixels wide.
    TrackRecord a = standin::track(5, 0.9f, 100, 100, 200, 200);
    TrackRecord moved = a;
    moved.left += 3, moved.top += 3, moved.right += 3, moved.bottom += 3;
    for (uint64_t k = 0; k < moved.landmarks.count; ++k) moved.landmarks.points[k].x += 3;
    TrackRecord far = a;
    far.left += 20, far.right += 20;
    for (uint64_t k = 0; k < far.landmarks.count; ++k) far.landmarks.points[k].x += 20;
    script().tracks = {{a}, {moved}, {far}};
    VYN_POINT first[81], now[81];
    VYN_DETECT_RECT r{};
    EXPECT_EQ(detect(), 1);
    ASSERT_EQ(T.FD_GetLandmark(h, 0, 1, 81, first), 0);
    EXPECT_EQ(detect(), 1);
    ASSERT_EQ(T.FD_GetLandmark(h, 0, 1, 81, now), 0);
    // After the 3-pixel shift the smoothed landmarks are byte for byte those of the first frame.
    // In this mode a small move is ignored, not blended in.
    EXPECT_EQ(std::memcmp(first, now, sizeof now), 0);
    ASSERT_EQ(T.FD_GetRect(h, 0, 1, &r), 0);
    EXPECT_EQ(r.left, 100);
    // The third argument selects the list: 1 reads the smoothed values and 0 those of the current
    // frame.
    ASSERT_EQ(T.FD_GetRect(h, 0, 0, &r), 0);
    EXPECT_EQ(r.left, 103);  // unsmoothed: this frame's
    EXPECT_EQ(detect(), 1);
    ASSERT_EQ(T.FD_GetRect(h, 0, 1, &r), 0);
    EXPECT_EQ(r.left, 120);  // 20 pixels of 100: the new value alone
    ASSERT_EQ(T.FD_GetLandmark(h, 0, 1, 81, now), 0);
    EXPECT_FLOAT_EQ(now[0].x, first[0].x + 20);
}

TEST(Smoothing, WeightTable) {
    // The stored weight falls in steps as the distance grows, here for a size of 100. A distance
    // of exactly 1 already belongs to the 0.7 step, and from 4 on only the new value counts.
    struct Case {
        float d, stored;
    } cases[] = {{0.f, 1.f}, {0.99f, 1.f}, {1.f, 0.7f}, {2.5f, 0.5f}, {3.4f, 0.3f},
                 {3.9f, 0.1f}, {4.f, 0.f}, {50.f, 0.f}};
    for (const Case& k : cases) {
        float s, n;
        faced::smoothing_weights(k.d, 100.f, &s, &n);
        EXPECT_FLOAT_EQ(s, k.stored) << k.d;
        // The two weights always add up to 1, so a face at rest keeps its coordinates.
        EXPECT_FLOAT_EQ(s + n, 1.f);
    }
}

TEST_F(Logic, RectDetectionModeCopiesAndSmoothsRects) {
    make({VYN_FD_MODEL_RECT_DETECTOR});
    configure(5);
    frame();
    // Each entry is score, orientation, the four edges and the angle.
    script().rects = {{0.7f, 1, 10, 10, 110, 110, 0.5f}, {0.6f, 3, 0, 0, 5, 5, 0.f}};
    EXPECT_EQ(detect(), 2);
    VYN_DETECT_RECT r{};
    ASSERT_EQ(T.FD_GetRect(h, 0, 0, &r), 0);
    EXPECT_FLOAT_EQ(r.score, 0.7f);
    // The orientation is translated on the way out: the analysis library's 1 is reported as 2, and
    // its 3 as 0 for the second rectangle.
    EXPECT_EQ(r.orientation, 2);
    EXPECT_FLOAT_EQ(r.angle, 0.5f);
    ASSERT_EQ(T.FD_GetRect(h, 1, 0, &r), 0);
    EXPECT_EQ(r.orientation, 0);
    // moved by 2 of 100: weights 0.5, 0.5
    script().rects = {{0.7f, 1, 12, 10, 112, 110, 0.5f}};
    EXPECT_EQ(detect(), 1);
    ASSERT_EQ(T.FD_GetRect(h, 0, 1, &r), 0);
    // 0.5 * 10 + 0.5 * 12 = 11 on the left, and 0.5 * 110 + 0.5 * 112 = 111 on the right.
    EXPECT_EQ(r.left, 11);
    EXPECT_EQ(r.right, 111);
    // The second rectangle of the frame before is gone: getters know only the faces of the latest
    // detection.
    EXPECT_EQ(T.FD_GetRect(h, 1, 0, &r), 1);
    VYN_POINT p[81];
    // This mode yields rectangles without landmarks, so asking for the points is refused even for
    // a valid index.
    EXPECT_EQ(T.FD_GetLandmark(h, 0, 0, 81, p), 1);
}

// The tracker is reset (or 104 given) only when there are smoothed faces;
// the other smoothed lists are emptied in every mode.
TEST_F(Logic, ResetWithoutSmoothedFacesEmptiesTheListsInEveryMode) {
    make({VYN_FD_MODEL_RECT_DETECTOR, VYN_FD_MODEL_DETECTOR});
    configure(5);
    frame();
    script().rects = {{0.7f, 1, 10, 10, 110, 110, 0.5f}};
    EXPECT_EQ(detect(), 1);
    // Looks into the handle first, so that the empty list after the reset is a real change.
    ASSERT_EQ(h->smoothed_rects5.size(), 1u);
    EXPECT_EQ(T.FD_Reset_track(h), 0);
    EXPECT_TRUE(h->smoothed_rects5.empty());
    configure(0);
    script().faces = {standin::face(0.9f, 10, 10, 110, 110)};
    EXPECT_EQ(detect(), 1);
    EXPECT_EQ(T.FD_Reset_track(h), 104);  // smoothed faces, no tracker of mode 0
    // The 104 is decided by the wrapper: no reset call reaches the analysis library.
    EXPECT_EQ(standin::count_calls("VYN_reset_tracker_context"), 0);
}

// A reset refused with 104 empties the landmark sets alone: the next frame's
// face still has its rectangle and face info at its own index.
TEST_F(Logic, RefusedResetKeepsEachFacesEntriesTogether) {
    make({VYN_FD_MODEL_TRACKER});
    configure(6);
    frame();
    script().tracks = {{standin::track(1, 0.9f, 100, 100, 200, 200)},
                       {standin::track(2, 0.9f, 400, 300, 500, 400)}};
    EXPECT_EQ(detect(), 1);
    EXPECT_EQ(T.FD_Reset_track(h), 104);
    EXPECT_EQ(detect(), 1);
    VYN_DETECT_RECT r{};
    ASSERT_EQ(T.FD_GetRect(h, 0, 1, &r), 0);
    // The second face lies far from the first. A leftover rectangle of face 1 at this index would
    // read 100 or a blend, not 400.
    EXPECT_EQ(r.left, 400);
    EXPECT_EQ(r.top, 300);
    // The lists share one index per face, so they must have the same length after the refused
    // reset.
    ASSERT_EQ(h->stored_infos.size(), h->smoothed_landmarks.size());
    EXPECT_EQ(h->stored_infos[0].face_id, 2u);
}

// A minimum face near 2^32 reaches the tracker whole (s = 1 at 640 x 480).
TEST_F(Logic, LargeMinimumFaceReachesTheTracker) {
    make({VYN_FD_MODEL_FAST_TRACKER});
    configure(3, [](VYN_FD_DETECT_CONFIG& c) { c.minface = 0xFFFFFFFFu; });
    frame();
    script().tracks = {{}};
    EXPECT_EQ(detect(), 0);
    // The value 4294967296 does not fit in 32 bits, so the option has to be carried in a wider
    // integer.
    EXPECT_EQ(script().last_tracker_options.min_face_size, uint64_t(1) << 32);  // f32 of 2^32 - 1
}

TEST_F(Logic, LandmarkLayouts) {
    make({VYN_FD_MODEL_TRACKER});
    configure(6);
    frame();
    script().tracks = {{standin::track(1, 0.9f, 0, 0, 100, 100)}};
    EXPECT_EQ(detect(), 1);
    VYN_POINT p[106];
    // Only fixed point counts are layouts; 81, 84, 101 and 106 are accepted in these tests and 90
    // is refused.
    EXPECT_EQ(T.FD_GetLandmark(h, 0, 0, 90, p), 1);
    ASSERT_EQ(T.FD_GetLandmark(h, 0, 0, 84, p), 0);
    // points 81-83: tags 98, 36, 52 (points 10 + tag, 20 + tag)
    EXPECT_FLOAT_EQ(p[81].x, 108.f);
    EXPECT_FLOAT_EQ(p[82].x, 46.f);
    EXPECT_FLOAT_EQ(p[83].y, 72.f);
    EXPECT_FLOAT_EQ(p[0].x, 47.f);  // tag 37
    ASSERT_EQ(T.FD_GetLandmark(h, 0, 1, 101, p), 0);
    EXPECT_FLOAT_EQ(p[99].x, 10.f + 66);  // p34 is tag 66
    ASSERT_EQ(T.FD_GetLandmark(h, 0, 0, 106, p), 0);
    EXPECT_EQ(T.FD_GetLandmark(h, 1, 0, 81, p), 1);
    // A negative index is refused like one past the end.
    EXPECT_EQ(T.FD_GetLandmark(h, -1, 0, 81, p), 1);
}

TEST_F(Logic, MissingTagLeavesThePointAsTheCallerHadIt) {
    make({VYN_FD_MODEL_TRACKER});
    configure(6);
    frame();
    TrackRecord t = standin::track(1, 0.9f, 0, 0, 100, 100);
    // Points are found by tag and not by position, so overwriting one tag makes a single point
    // vanish while its neighbours stay.
    t.landmarks.tags[0] = 200;  // tag 37 gone
    script().tracks = {{t}};
    EXPECT_EQ(detect(), 1);
    VYN_FACE_INFO info;
    std::memset(&info, 0, sizeof info);
    // The odd coordinates stand in for the caller's old content, which must still be there after
    // the call.
    info.landmarks[0] = {-3.f, -4.f};
    ASSERT_EQ(T.FD_GetFaceInfo(h, 0, &info), 0);
    EXPECT_FLOAT_EQ(info.landmarks[0].x, -3.f);
    EXPECT_FLOAT_EQ(info.landmarks[1].x, 42.f);  // tag 32
    EXPECT_EQ(info.face_id, 1u);
}

TEST(RollAdjust, RollZeroAtArea10000) {
    // The fields are left, top, right and bottom: 100 x 100 pixels, the area named in the test.
    const faced::Rect4 r{100, 200, 200, 300};
    const faced::Rect4 o = faced::roll_adjust(r, 0.f);
    EXPECT_EQ(o.left, 100);
    EXPECT_EQ(o.bottom, 300);
    // 0.85 + 1.1 / 24 = 0.8958, so the top moves from 200 to 179; on the next line the right edge
    // goes to 209.
    EXPECT_EQ(o.top, int(200 * (0.85f + 1.1f / 24)));
    EXPECT_EQ(o.right, int(200 * (1 + 1.1f / 24)));
    // the equalities hold the rectangle
    const faced::Rect4 same = faced::roll_adjust(r, -1.75f);
    // At a roll of exactly -1.75 neither branch applies, and the rectangle comes back as it was.
    EXPECT_EQ(same.right, 200);
    EXPECT_EQ(same.bottom, 300);
    EXPECT_EQ(faced::roll_adjust(r, 3.f).bottom, int(300 * 1.15f));
    // an area of 2.5e9 is past i32 and still counts as large (S 0.7)
    const faced::Rect4 big = faced::roll_adjust({10000, 10000, 60000, 60000}, 0.f);
    // 0.7 + 1.1 / 24 = 0.7458 puts the top at 7458. An area computed in 32 signed bits would
    // overflow, as 2147483647 is its limit.
    EXPECT_EQ(big.top, int(10000 * (0.7f + 1.1f / 24)));
}

TEST_F(Logic, PoseRectangleFlagAdjustsSmoothedRects) {
    make({VYN_FD_MODEL_TRACKER});
    configure(6, [](VYN_FD_DETECT_CONFIG& c) { c.pose_rect = 1; });
    frame();
    script().tracks = {{standin::track(1, 0.9f, 100, 200, 200, 300)}};
    EXPECT_EQ(detect(), 1);
    VYN_DETECT_RECT r{};
    ASSERT_EQ(T.FD_GetRect(h, 0, 1, &r), 0);
    VYN_FACE_INFO info{};
    faced::face_info_fill(*h, 0, info);
    const faced::Rect4 want =
            faced::roll_adjust({100, 200, 200, 300}, faced::landmark_pose(info.landmarks).roll);
    EXPECT_EQ(r.top, want.top);
    EXPECT_EQ(r.right, want.right);
    // The flag concerns only the smoothed rectangle; the unsmoothed one keeps the tracker's top of
    // 200.
    ASSERT_EQ(T.FD_GetRect(h, 0, 0, &r), 0);
    EXPECT_EQ(r.top, 200);
}

TEST_F(Logic, SmileWindowOfFive) {
    make({VYN_FD_MODEL_TRACKER, VYN_FD_MODEL_SMILE});
    configure(6, [](VYN_FD_DETECT_CONFIG& c) { c.smile_window = 5.f; });
    frame();
    script().tracks = {{standin::track(1, 0.9f, 0, 0, 100, 100)}};
    EXPECT_EQ(detect(), 1);
    script().pose[0] = 0.25f;
    // four above the threshold, one below (resets), then five above
    script().smiles = {0.9f, 0.9f, 0.9f, 0.9f, 0.5f, 0.81f, 0.82f, 0.83f, 0.84f, 0.85f, 0.99f};
    // The window must fill with five scores in a row above the threshold of 0.8. The 0.5 in fifth
    // place throws the first four away, calls six to ten fill it again, and the eleventh reports
    // their mean, 4.15 / 5 = 0.83, without its own 0.99.
    const float want[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, (0.81f + 0.82f + 0.83f + 0.84f + 0.85f) / 5};
    for (float w : want) {
        VYN_FACE_INFO info;
        std::memset(&info, 0, sizeof info);
        ASSERT_EQ(T.FD_GetAttribute(h, image, 0, VYN_FD_ATTR_SMILE, &info), 0);
        EXPECT_FLOAT_EQ(info.smile, w);
        // The roll is written on each call, also while the smile is still held at 0.
        EXPECT_FLOAT_EQ(info.roll, 0.25f);
    }
    // The smile is kept in the handle's stored face as well as in the caller's structure.
    EXPECT_FLOAT_EQ(h->stored_infos[0].smile, want[10]);
    // an index past the lists (the tracker's list is longer than the last
    // count) grows them first
    h->smile_countdown.clear();
    h->smile_sum.clear();
    VYN_FACE_INFO info{};
    script().smiles = {0.9f};
    EXPECT_EQ(T.FD_GetAttribute(h, image, 0, VYN_FD_ATTR_SMILE, &info), 0);
    EXPECT_EQ(h->smile_countdown.size(), 1u);
    // The new entry starts from the window of 5 and has counted one score above the threshold.
    EXPECT_FLOAT_EQ(h->smile_countdown[0], 4.f);
}

TEST_F(Logic, AttributesWithoutContextsTouchOnlyTheSmile) {
    make({VYN_FD_MODEL_TRACKER, VYN_FD_MODEL_RACE, VYN_FD_MODEL_POSE});
    configure(6);
    frame();
    script().tracks = {{standin::track(1, 0.9f, 0, 0, 100, 100)}};
    EXPECT_EQ(detect(), 1);
    VYN_FACE_INFO info, before;
    std::memset(&info, 0x33, sizeof info);
    before = info;
    // Without a smile context the call succeeds and writes a smile of 0, nothing else.
    ASSERT_EQ(T.FD_GetAttribute(h, image, 0, VYN_FD_ATTR_SMILE, &info), 0);
    EXPECT_EQ(info.smile, 0.f);
    // With the one expected change undone, the structure must be equal to its copy byte for byte.
    info.smile = before.smile;
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
    script().rc_class = 2;
    script().pose[1] = 0.5f;
    ASSERT_EQ(T.FD_GetAttribute(h, image, 0, VYN_FD_ATTR_RACE | VYN_FD_ATTR_POSE, &info), 0);
    EXPECT_EQ(info.race, 2);
    // The pitch is taken from pose[1]; the roll, as the smile test shows, comes from pose[0].
    EXPECT_FLOAT_EQ(info.pitch, 0.5f);
    EXPECT_EQ(standin::count_calls("VYN_predict_landmark_rc"), 1);
}

TEST_F(Logic, AnalysisFailureGivesMinusOneAndFreesTheLock) {
    make({VYN_FD_MODEL_TRACKER});
    configure(6);
    frame();
    // Makes the scripted analysis calls fail. Whatever their status, the table's functions report
    // -1.
    script().fail_status = 7;
    int32_t n = 0;
    EXPECT_EQ(T.FD_Detect(h, image, &n), -1);
    EXPECT_EQ(script().live_images, 0);  // released on the failure path
    bool locked = false;
    // A second thread has to try the lock: on the thread that might still hold it, a try says
    // nothing reliable. Joining before the result is read orders the two threads' accesses.
    std::thread other([&] {
        locked = faced::api_lock().try_lock();
        if (locked) faced::api_lock().unlock();
    });
    other.join();
    EXPECT_TRUE(locked);
}

// Features: the analysis library's extraction fails without a feature
// context; the entry gives -1 and the lock is free for another thread.
TEST_F(Logic, FailedExtractionFreesTheLock) {
    make({VYN_FD_MODEL_TRACKER});
    configure(6);
    frame();
    script().tracks = {{standin::track(1, 0.9f, 0, 0, 100, 100)}};
    EXPECT_EQ(detect(), 1);
    int32_t length = 77;
    EXPECT_EQ(T.FD_ExtractFeature(h, image, 0, &length), -1);
    // The length is written only by a successful extraction.
    EXPECT_EQ(length, 77);
    EXPECT_EQ(script().live_images, 0);
    int other_status = -2;
    std::thread other([&] { other_status = T.FD_Track_wake_up(h); });
    other.join();
    // Mode 6 has no fast tracker, so 1 is the ordinary answer here and shows that the call on the
    // other thread ran through.
    EXPECT_EQ(other_status, 1);
    uint8_t out[4];
    // A failed extraction leaves no feature behind to be copied.
    EXPECT_EQ(T.FD_GetFeatureData(h, out, 4), 1);
}

#ifdef VYN_FD_HAVE_ATTRIBUTES
TEST_F(Logic, AttributeFamiliesFillTheirFields) {
    make({VYN_FD_MODEL_TRACKER, VYN_FD_MODEL_EYE_STATUS, VYN_FD_MODEL_MOUTH_STATUS,
          VYN_FD_MODEL_MINORITY, VYN_FD_MODEL_BLURNESS, VYN_FD_MODEL_AGE_GENDER});
    configure(6);
    frame();
    script().tracks = {{standin::track(1, 0.9f, 0, 0, 100, 100)}};
    EXPECT_EQ(detect(), 1);
    script().minority = 0.25f, script().blurness = 0.5f, script().age = 31.f;
    script().gender[0] = 0.2f, script().gender[1] = 0.8f;
    VYN_FACE_INFO info;
    std::memset(&info, 0, sizeof info);
    // This mask leads to the five predictions listed below. The race and pose families are tested
    // on their own.
    ASSERT_EQ(T.FD_GetAttribute(h, image, 0, 0x3E, &info), 0);
    EXPECT_FLOAT_EQ(info.eye_scores[1][5], 0.11f);
    // The library's four mouth scores are stored in another order than they arrive in, so the
    // fields read 0.3, 0.2, 0.0, 0.1.
    EXPECT_FLOAT_EQ(info.mouth_scores[0], 0.3f);  // scores 3, 2, 0, 1
    EXPECT_FLOAT_EQ(info.mouth_scores[1], 0.2f);
    EXPECT_FLOAT_EQ(info.mouth_scores[2], 0.0f);
    EXPECT_FLOAT_EQ(info.mouth_scores[3], 0.1f);
    EXPECT_FLOAT_EQ(info.minority, 0.25f);
    EXPECT_FLOAT_EQ(info.blurness, 0.5f);
    EXPECT_FLOAT_EQ(info.age, 31.f);
    EXPECT_FLOAT_EQ(info.gender_first, 0.2f);
    EXPECT_FLOAT_EQ(info.gender_second, 0.8f);
    // The calls follow a fixed order of their own, not that of the models in the pack. The list is
    // filtered by prefix because it also records other calls.
    const std::vector<std::string> order = {"VYN_predict_eye_status", "VYN_predict_minority",
                                            "VYN_predict_blurness", "VYN_predict_mouth_status",
                                            "VYN_predict_age_gender"};
    std::vector<std::string> got;
    for (const auto& c : script().calls)
        if (c.rfind("VYN_predict_", 0) == 0) got.push_back(c);
    EXPECT_EQ(got, order);
    // unselected families keep the caller's values
    VYN_FACE_INFO keep;
    std::memset(&keep, 0x44, sizeof keep);
    ASSERT_EQ(T.FD_GetAttribute(h, image, 0, VYN_FD_ATTR_MINORITY, &keep), 0);
    EXPECT_FLOAT_EQ(keep.minority, 0.25f);
    // The fill byte 0x44, repeated four times, is what an untouched 32-bit field reads.
    EXPECT_EQ(keep.race, 0x44444444);
    script().fail_status = 6;
    EXPECT_EQ(T.FD_GetAttribute(h, image, 0, VYN_FD_ATTR_AGE_GENDER, &keep), -1);
}
#endif

#ifdef VYN_FD_HAVE_FEATURES
TEST_F(Logic, FeaturesExtractCopyAndCompare) {
    make({VYN_FD_MODEL_TRACKER, VYN_FD_MODEL_FEATURE});
    configure(6);
    frame();
    script().tracks = {{standin::track(1, 0.9f, 0, 0, 100, 100)}};
    EXPECT_EQ(detect(), 1);
    script().feature = {1, 2, 3, 4, 5, 6, 7, 8};
    script().compare_score = 87.5f;
    int32_t length = 0;
    ASSERT_EQ(T.FD_ExtractFeature(h, image, 0, &length), 0);
    EXPECT_EQ(length, 8);
    uint8_t out[8] = {};
    // A buffer one byte shorter than the stored feature is refused rather than filled in part.
    EXPECT_EQ(T.FD_GetFeatureData(h, out, 7), 1);
    ASSERT_EQ(T.FD_GetFeatureData(h, out, 8), 0);
    EXPECT_EQ(out[7], 8);
    double score = 0;
    ASSERT_EQ(T.FD_Compare(h, out, out, 8, &score), 0);
    // 87.5 has an exact binary form, so widening the f32 score to f64 changes nothing and equality
    // is fair.
    EXPECT_DOUBLE_EQ(score, 87.5);
    // Index 1 is past the only detected face.
    EXPECT_EQ(T.FD_ExtractFeature(h, image, 1, &length), 1);
}
#endif

TEST_F(Logic, CreationOptionsAndReleaseOrder) {
    make({VYN_FD_MODEL_FAST_TRACKER, VYN_FD_MODEL_DETECTOR, VYN_FD_MODEL_SMILE,
          VYN_FD_MODEL_RECT_DETECTOR, 0x4000, VYN_FD_MODEL_POSE},
         5);
    EXPECT_EQ(script().last_tracker_make.tracker_type, 1);
    // The face limit given at creation arrives in the tracker's options unchanged, here 5 and 0
    // further down.
    EXPECT_EQ(script().last_tracker_make.config.shared_grid.detector_count, 1);
    EXPECT_EQ(script().last_tracker_make.config.shared_grid.max_faces, 5);
    EXPECT_EQ(script().last_tracker_make.one_face_at_a_time, 1);
    EXPECT_EQ(script().last_detector_make.device.dev_id, -1024);
    EXPECT_EQ(script().last_detector_make.det_height, 640u);
    EXPECT_EQ(script().last_detector_make.refine_width, 480u);
    EXPECT_TRUE(script().last_detector_make.fixed_input_shape);
    EXPECT_EQ(script().log_level, 0);
    // Six bits were given and five contexts are alive: the unknown 0x4000 creates none and does
    // not stop the entries after it.
    EXPECT_EQ(script().live_contexts, 5);
    // Drops the creation calls, so that the list compared below holds the releases only.
    script().calls.clear();
    ASSERT_EQ(T.FD_ReleaseApiHandle(&h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(script().live_contexts, 0);
    // Contexts go in a fixed order, whatever the order in the pack: tracker, detector, rectangle
    // detector, then the refiners, which here serve smile and pose.
    const std::vector<std::string> want = {"release tracker", "release detector", "release rect",
                                           "release refiner", "release refiner"};
    EXPECT_EQ(script().calls, want);
    EXPECT_EQ(T.FD_ReleaseApiHandle(&h), 0);
    standin::reset();
    make({VYN_FD_MODEL_TRACKER}, 0);
    EXPECT_EQ(script().last_tracker_make.config.shared_grid.max_faces, 0);
}

TEST(PackReader, EntriesAndBounds) {
    auto p = fdtest::combined_pack({{0x1, {1, 2, 3}}, {0x4000, {4, 5}}, {0x2, {6}}}, 4);
    std::vector<faced::PackEntry> e;
    ASSERT_TRUE(faced::read_pack(p.data(), p.size(), e));
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[1].type, 0x4000u);
    EXPECT_EQ(e[2].blob[0], 6);  // the unknown entry's size still advances
    // The blobs start after the 8-byte header, the gap of 4 given in the header and three table
    // entries of 8 bytes, at offset 36.
    EXPECT_EQ(e[0].blob, p.data() + 8 + 4 + 24);
    // The size is passed apart from the bytes, so a pack can be cut short: 17 bytes read as 15
    // lose part of the table, and 18 read as 17 lose the last blob byte. The huge values catch
    // sums that wrap, as 8 + 0xFFFFFFFF gives 7 in 32 bits.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t size;
    } bad[] = {
            {"short header", {1, 0, 0}, 3},
            {"count beyond", fdtest::combined_pack({{1, {1}}}), 15},
            {"blob beyond", fdtest::combined_pack({{1, {1, 2}}}), 17},
            {"huge count", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, 8},
            {"huge offset", {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 8},
            {"huge size", {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 16},
    };
    for (auto& k : bad) EXPECT_FALSE(faced::read_pack(k.bytes.data(), k.size, e)) << k.what;
    std::vector<uint8_t> empty = {0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(faced::read_pack(empty.data(), 8, e));
    // The list held three entries after the first read, so none of them may survive into a later
    // result.
    EXPECT_TRUE(e.empty());
}

// The analysis packs' own extents against their entry's size.
TEST(PackReader, SubPacksMustFitTheirEntries) {
    // Builds one analysis pack: configuration size, 8 filler bytes, model count, then 16 bytes for
    // each model, beginning with offset and length. The configuration is thus 12 bytes plus 16 a
    // model, not counting its own size word.
    auto sub = [](int32_t config_size, std::vector<std::pair<int32_t, int32_t>> models, size_t total) {
        std::vector<uint8_t> b;
        fdtest::put32(b, uint32_t(config_size));
        b.insert(b.end(), 8, 'M');
        fdtest::put32(b, uint32_t(models.size()));
        for (auto [o, l] : models) {
            fdtest::put32(b, uint32_t(o));
            fdtest::put32(b, uint32_t(l));
            b.insert(b.end(), 8, 0);
        }
        // Pads with zeros up to the wanted total and never cuts what was written.
        b.resize(std::max(b.size(), total), 0);
        return b;
    };
    // Offsets count from the start of the sub-pack. With one model the table ends at 4 + 28 = 32,
    // so 8 bytes from there end at 40 and fit, while 9 do not. The far offset plus its length
    // would overflow 32 signed bits if added there.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t size;
        bool fits;
    } cases[] = {
            {"no models", sub(12, {}, 16), 16, true},
            {"model inside", sub(28, {{32, 8}}, 40), 40, true},
            {"model past the end", sub(28, {{32, 9}}, 40), 40, false},
            {"offset far out", sub(28, {{0x7FFFFFF0, 0x7FFFFFF0}}, 40), 40, false},
            {"configuration past the end", sub(100, {}, 16), 16, false},
            {"negative configuration", sub(-1, {}, 16), 16, false},
            {"size word cut", {1, 0}, 2, false},
            {"negative extents are the maker's", sub(28, {{-4, 1}}, 40), 40, true},
    };
    for (Case& k : cases) EXPECT_EQ(faced::sdk_pack_fits(k.bytes.data(), k.size), k.fits) << k.what;
}

// An entry of an unlisted bit is skipped without a message, even when its
// blob would not fit.
TEST(PackReader, UnknownBitsAreSkippedSilently) {
    standin::reset();
    // Level 1 turns debug and trace lines on, so a message about the skipped entry would be
    // captured.
    T.FD_SetLogLevel(1);
    // Two bytes cannot even hold the size word, so this blob would fail the extent check if it
    // were made.
    const auto pack = fdtest::combined_pack({{0x4000, {1, 0}}});
    _VYN_FD_API* h = nullptr;
    platform::log_capture_start();
    ASSERT_EQ(T.FD_CreateApiHandle(pack.data(), uint32_t(pack.size()), &h), 0);
    const auto lines = platform::log_capture_stop();
    for (const auto& l : lines) EXPECT_EQ(l.text.find("0x4000"), std::string::npos) << l.text;
    EXPECT_EQ(T.FD_ReleaseApiHandle(&h), 0);
    // Level 1 also opened the trace; threshold 4 quiets it again for the tests that follow.
    faced::fd_set_log_threshold(4);
}

// Debug and trace output at each wrapper log level: the trace threshold is
// the level less one (0: trace off), debug lines need a level of 1 or less
// that is not 0 (signed: -1 writes them).
TEST_F(Logic, LogLevelsGateDebugAndTraceLines) {
    make({VYN_FD_MODEL_DETECTOR});
    // An enter line has trace level 0 and a leave line level 1. At wrapper level 2 the threshold
    // is 1, which lets only the leave through; at 3 it is 2 and both are dropped.
    struct Case {
        int level;
        bool debug, enter, leave;
    } cases[] = {{0, false, false, false}, {1, true, true, true}, {2, false, false, true},
                 {3, false, false, false}, {-1, true, true, true}};
    for (const Case& k : cases) {
        T.FD_SetLogLevel(k.level);
        EXPECT_EQ(T.FD_GetLogLevel(), k.level);
        platform::log_capture_start();
        VYN_FD_DETECT_CONFIG c;
        T.FD_GetDetectConfig(h, &c);
        T.FD_SetDetectConfig(h, &c);
        const auto lines = platform::log_capture_stop();
        bool debug = false, enter = false, leave = false;
        for (const auto& l : lines) {
            EXPECT_EQ(l.tag, "radeder");
            // Only the beginning is compared, as the line goes on with the other fields. The
            // numbers are the defaults, because the configuration is written back as it was read.
            if (l.text.rfind("setconfig  detectfps=2.000000 minface=40 detectmode=0", 0) == 0) {
                debug = true;
                EXPECT_EQ(l.priority, 3);
            }
            if (l.text == "enter FD_SetDetectConfig") {
                enter = true;
                EXPECT_EQ(l.priority, 3);
            }
            // More text follows the name in a leave line, so the match is on the prefix.
            if (l.text.rfind("leave FD_SetDetectConfig ", 0) == 0) {
                leave = true;
                EXPECT_EQ(l.priority, 4);
            }
        }
        EXPECT_EQ(debug, k.debug) << k.level;
        EXPECT_EQ(enter, k.enter) << k.level;
        EXPECT_EQ(leave, k.leave) << k.level;
    }
    T.FD_SetLogLevel(1);
    faced::fd_set_log_threshold(4);
}

TEST(Trace, PhasesAndLongLines) {
    // The threshold is global. The old one is kept and put back, so other tests trace as before.
    const int old = faced::fd_set_log_threshold(0);
    platform::log_capture_start();
    {
        faced::ScopedTrace t("first");
        // A new phase closes the running one and opens the next, which yields the leave and enter
        // lines in the middle.
        t.phase("second");
        faced::fd_log(2, "%s", std::string(150, 'x').c_str());
        // Level 4 is not written even with the threshold at 0, so the lines number five.
        faced::fd_log(4, "never");
    }
    // The capture ends after the inner block, because the last leave line is written when the
    // trace object goes out of scope.
    const auto lines = platform::log_capture_stop();
    faced::fd_set_log_threshold(old);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].text, "enter first");
    EXPECT_EQ(lines[1].text.rfind("leave first ", 0), 0u);
    EXPECT_EQ(lines[2].text, "enter second");
    EXPECT_EQ(lines[3].text, std::string(150, 'x'));
    EXPECT_EQ(lines[3].priority, 5);
    EXPECT_EQ(lines[4].text.rfind("leave second ", 0), 0u);
}

// The thread-key lines: priority DEBUG, tag "radeder", whatever the
// wrapper log level.
void expect_key_lines(const std::vector<platform::LogRecord>& lines,
                      std::initializer_list<const char*> texts) {
    // A mismatch in the count ends the helper here, so the loop cannot index past the captured
    // lines.
    ASSERT_EQ(lines.size(), texts.size());
    size_t i = 0;
    for (const char* text : texts) {
        EXPECT_EQ(lines[i].priority, 3) << text;
        EXPECT_EQ(lines[i].tag, "radeder") << text;
        EXPECT_EQ(lines[i].text, text);
        ++i;
    }
}

// A module bound as the library is: its own key calls write both lines at
// every level, and the keys they make are real.
TEST(ThreadKeys, BoundCallsWriteTheirLinesAtEveryLevel) {
    void* probe = dlopen(FACEDETECT_KEYLEAK_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(probe, nullptr) << dlerror();
    auto set_level = reinterpret_cast<void (*)(int)>(dlsym(probe, "keyleak_probe_set_level"));
    auto make_key = reinterpret_cast<int (*)(pthread_key_t*)>(dlsym(probe, "keyleak_probe_make_key"));
    auto delete_key = reinterpret_cast<int (*)(pthread_key_t)>(dlsym(probe, "keyleak_probe_delete_key"));
    ASSERT_TRUE(set_level && make_key && delete_key);
    for (int level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        set_level(level);
        pthread_key_t key;
        int value = 0;
        platform::log_capture_start();
        const int made = make_key(&key);
        // Storing a value shows that the key is real. If the creation failed the key is
        // uninitialised, so it is neither used nor deleted.
        const int set = made ? -1 : pthread_setspecific(key, &value);
        const int deleted = made ? -1 : delete_key(key);
        const auto lines = platform::log_capture_stop();
        EXPECT_EQ(made, 0);
        EXPECT_EQ(set, 0);
        EXPECT_EQ(deleted, 0);
        // Only the probe's two calls may leave a line; the test's own pthread_setspecific adds
        // none.
        expect_key_lines(lines, {"key_create", "key_delete"});
    }
    dlclose(probe);
}

// A key the library never made (here the test's own, outside the binding)
// is refused by the bound delete, which aborts nothing and leaves the key
// alive for its owner; the line is written all the same.
TEST(ThreadKeys, ForeignKeyDeletionIsRefused) {
    void* probe = dlopen(FACEDETECT_KEYLEAK_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(probe, nullptr) << dlerror();
    auto delete_key = reinterpret_cast<int (*)(pthread_key_t)>(dlsym(probe, "keyleak_probe_delete_key"));
    ASSERT_TRUE(delete_key);
    pthread_key_t foreign;
    // The test calls pthread directly, so this key is unknown to the library's bookkeeping.
    ASSERT_EQ(pthread_key_create(&foreign, nullptr), 0);
    platform::log_capture_start();
    const int deleted = delete_key(foreign);
    const auto lines = platform::log_capture_stop();
    dlclose(probe);
    EXPECT_EQ(deleted, EINVAL);
    expect_key_lines(lines, {"key_delete"});
    int value = 0;
    // Using the key after the refusal, and after the probe was closed, proves that it is still
    // alive.
    EXPECT_EQ(pthread_setspecific(foreign, &value), 0) << "the owner's key was deleted";
    EXPECT_EQ(pthread_getspecific(foreign), &value);
    EXPECT_EQ(pthread_key_delete(foreign), 0);
}

// Several threads at once through the bound entries: every key is made and
// deleted, no two live keys are the same, and each call writes its line.
TEST(ThreadKeys, BoundCallsFromManyThreads) {
    void* probe = dlopen(FACEDETECT_KEYLEAK_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(probe, nullptr) << dlerror();
    auto make_key = reinterpret_cast<int (*)(pthread_key_t*)>(dlsym(probe, "keyleak_probe_make_key"));
    auto delete_key = reinterpret_cast<int (*)(pthread_key_t)>(dlsym(probe, "keyleak_probe_delete_key"));
    ASSERT_TRUE(make_key && delete_key);
    constexpr int kThreads = 8, kKeys = 40;
    // Each thread touches only the slots of its own index, and both vectors have their full size
    // before the threads start, so no lock is needed.
    std::vector<std::vector<pthread_key_t>> keys(kThreads);
    std::vector<int> failures(kThreads, 0);
    platform::log_capture_start();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kKeys; ++k) {
                pthread_key_t key;
                if (make_key(&key) != 0) ++failures[size_t(t)];
                else keys[size_t(t)].push_back(key);
            }
            // Deletion begins only after the thread has made all its keys. That keeps 40 of them
            // alive together and makes a repeated value among them an error.
            for (pthread_key_t key : keys[size_t(t)])
                if (delete_key(key) != 0) ++failures[size_t(t)];
        });
    // All threads have to end before the capture stops, or late lines would be missing from the
    // count.
    for (std::thread& th : threads) th.join();
    const auto lines = platform::log_capture_stop();
    dlclose(probe);
    size_t created = 0, deleted = 0;
    for (const platform::LogRecord& l : lines) {
        EXPECT_EQ(l.priority, 3) << l.text;
        EXPECT_EQ(l.tag, "radeder") << l.text;
        created += l.text == "key_create";
        deleted += l.text == "key_delete";
    }
    // 8 threads times 40 keys make 320 lines of each kind, and the total below leaves no room for
    // others.
    EXPECT_EQ(created, size_t(kThreads * kKeys));
    EXPECT_EQ(deleted, size_t(kThreads * kKeys));
    EXPECT_EQ(lines.size(), created + deleted);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[size_t(t)], 0) << "thread " << t;
        EXPECT_EQ(keys[size_t(t)].size(), size_t(kKeys)) << "thread " << t;
    }
    // each thread's keys were all live at once: distinct within the thread
    for (const auto& own : keys) {
        std::vector<pthread_key_t> sorted = own;
        std::sort(sorted.begin(), sorted.end());
        // Equal keys become neighbours by the sorting, so one pass finds a duplicate.
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    }
}

// Where a key could no longer be deleted at the unload, creation is refused
// (the process goes on); the lines are written all the same. The test
// binary binds nothing to the guard, so its cleanup here touches no other
// test.
TEST(ThreadKeys, CreationAfterTheCleanupIsRefused) {
    // At level 0 the debug lines are off, which makes the two key lines below independent of the
    // wrapper's level.
    faced::set_wrapper_log_level(0);
    pthread_key_t kept{};
    // refused already when the test runs again in the same process
    const int first = faced::key_create(&kept, nullptr);
    EXPECT_TRUE(first == 0 || first == EAGAIN) << first;
    // From here on creation is refused for the rest of the process, which is why a repeated run
    // meets EAGAIN already at the first call.
    sdk::keyleak_cleanup();
    pthread_key_t late;
    platform::log_capture_start();
    const int created = faced::key_create(&late, nullptr);
    const int deleted = faced::key_delete(kept);
    const auto lines = platform::log_capture_stop();
    faced::set_wrapper_log_level(1);
    // EAGAIN is the status pthread_key_create itself gives when no key can be had, so callers can
    // treat the refusal as an ordinary shortage.
    EXPECT_EQ(created, EAGAIN);
    // the cleanup deleted it already
    EXPECT_EQ(deleted, 0);
    expect_key_lines(lines, {"key_create", "key_delete"});
}

}  // namespace
