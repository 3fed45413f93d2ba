// The library as a client loads it (dlopen, the table by symbol), over the
// combined packs of the synthetic SDK packs: malformed packs and images, the
// modes on drawn scenes, and many threads on two handles.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "VynFaceDetect.h"
#include "platform/log_capture.h"
#ifdef VYN_FD_HAVE_FEATURES
#include "vynbase_fd.h"
#endif
#include "support/packs.h"
#include "support/scene.h"

namespace {

// OpenCV's own thread pool is not instrumented for ThreadSanitizer: the
// scenes are drawn on the test's threads.
const int kOpenCvThreads = (cv::setNumThreads(0), 0);

// The four paths are set by main from the command line before the tests run; the helpers below
// build file names from them.
std::string g_library, g_packs, g_contexts, g_features;
void* g_handle_lib = nullptr;
// Set once in Environment::SetUp and used by the tests for their library calls; it points into the
// loaded library, so it must not be used after main's dlclose.
const VYN_FD_API_TABLE* T = nullptr;

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
std::vector<uint8_t> combined(const std::string& name) { return file_bytes(g_packs + "/" + name + ".pack"); }
std::vector<uint8_t> sub(const std::string& name) { return file_bytes(g_contexts + "/" + name + ".mem"); }

// Matches the start of a line, so text after the given prefix does not matter.
bool has_line(const std::vector<platform::LogRecord>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.text.rfind(text, 0) == 0) return true;
    return false;
}

// Loads the library once before the tests and looks up its table. The unload is left to main,
// which checks the log lines it produces.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        // Capturing has to begin before dlopen, because the library's constructor runs inside that
        // call.
        platform::log_capture_start();
        g_handle_lib = dlopen(g_library.c_str(), RTLD_NOW | RTLD_LOCAL);
        const auto lines = platform::log_capture_stop();
        ASSERT_NE(g_handle_lib, nullptr) << dlerror();
#ifndef FACEDETECT_PRELOADED
        // load: the constructor's "enter" line only
        EXPECT_TRUE(has_line(lines, "enter faced_constructor"));
        EXPECT_FALSE(has_line(lines, "leave faced_constructor"));
#endif
        T = static_cast<const VYN_FD_API_TABLE*>(dlsym(g_handle_lib, "vyn_facedetect"));
        ASSERT_NE(T, nullptr);
        // The function is also exported under its mangled C++ name, and both ways must lead to the
        // same address.
        EXPECT_EQ(dlsym(g_handle_lib, "_ZN9vyn_cloud5faced14FD_GetLandmarkEP11_VYN_FD_APIiiiP9VYN_POINT"),
                  reinterpret_cast<void*>(T->FD_GetLandmark));
        T->FD_SetLogLevel(0);
    }
};

// Ties an image handle to a scope. The checks are EXPECT ones because ASSERT returns from the
// function and cannot be used in a constructor.
struct Image {
    VYN_FD_IMAGE* image = nullptr;
    Image(const fdtest::Scene& s, int format) {
        EXPECT_EQ(T->FD_CreateImageHandle(s.bgr.cols, s.bgr.rows, &image), 0);
        EXPECT_EQ(T->FD_SetImageData(image, s.pixels(format), format), 0);
    }
    ~Image() { EXPECT_EQ(T->FD_ReleaseImageHandle(&image), 0); }
};

struct Handle {
    _VYN_FD_API* h = nullptr;
    // The pack is kept as a member, and the library gets a pointer into it, so the bytes stay in
    // place until after the handle is released in the destructor.
    std::vector<uint8_t> pack;
    explicit Handle(std::vector<uint8_t> p, int max_faces = 0) : pack(std::move(p)) {
        EXPECT_EQ(T->FD_CreateApiHandleWithMaxFaceCount(pack.data(), uint32_t(pack.size()), max_faces, &h), 0);
    }
    ~Handle() {
        if (h) {
            EXPECT_EQ(T->FD_ReleaseApiHandle(&h), 0);
        }
    }
    // Reads the current configuration and changes two fields, so the others keep their values. The
    // status is returned unchecked because several tests expect a refusal.
    int mode(uint32_t m, float confidence = 0.6f) {
        VYN_FD_DETECT_CONFIG c;
        T->FD_GetDetectConfig(h, &c);
        c.detectmode = m;
        c.confidence = confidence;
        return T->FD_SetDetectConfig(h, &c);
    }
};

TEST(MalformedPacks, RefusedWithStatusOneAndNoHandle) {
    const std::vector<uint8_t> blob = sub("det_flags1");
    // With an 8-byte header and 8-byte entries, the overflow cases would pass a check done in 32
    // bits. Count 0x7FFFFFFF puts the table's end at 2^34, which wraps to 0; offset 0xFFFFFFF8
    // plus 8 also wraps to 0; and a blob of 0xFFFFFFFC bytes after byte 16 would end at 12.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t size;  // 0: the bytes' size
    } cases[] = {
            {"count beyond the size", fdtest::combined_pack({{0x1000, blob}}), 12},
            {"table offset beyond", fdtest::combined_pack({{0x1000, blob}}, 64), 40},
            {"blob size beyond", fdtest::combined_pack({{0x1000, blob}}), uint32_t(16 + blob.size() - 1)},
            {"count overflowing", {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
            {"offset overflowing", {1, 0, 0, 0, 0xF8, 0xFF, 0xFF, 0xFF, 0, 0x10, 0, 0, 4, 0, 0, 0}, 0},
            {"size overflowing", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0xFC, 0xFF, 0xFF, 0xFF}, 0},
            {"header cut", {1, 0, 0}, 0},
    };
    for (Case& k : cases) {
        // A recognisable non-null value that is never dereferenced: finding it unchanged after the
        // call proves that a refused pack does not write the handle.
        _VYN_FD_API* h = reinterpret_cast<_VYN_FD_API*>(&k);
        const uint32_t size = k.size ? k.size : uint32_t(k.bytes.size());
        EXPECT_EQ(T->FD_CreateApiHandle(k.bytes.data(), size, &h), 1) << k.what;
        EXPECT_EQ(h, reinterpret_cast<_VYN_FD_API*>(&k)) << k.what;
    }
}

// A well-formed container with nothing usable in it still yields a handle; the refusal comes
// later, as 104 from setting the mode and 1 from detecting.
TEST(MalformedPacks, ZeroModelsAndUnknownBitsGiveAHandleWithoutContexts) {
    fdtest::Scene s(64, 64, {{0, 0}});
    Image image(s, 0);
    for (auto bytes : {combined("empty"), fdtest::combined_pack({{0x4000, sub("det_flags1")}, {0x3, {}}})}) {
        Handle h(bytes);
        ASSERT_NE(h.h, nullptr);
        EXPECT_EQ(h.mode(0), 104);
        int32_t n = 0;
        EXPECT_EQ(T->FD_Detect(h.h, image.image, &n), 1);
    }
    // a sub-pack the SDK refuses, or one whose models lie past its entry,
    // leaves its context null
    Handle broken(fdtest::combined_pack({{0x1000, {1, 2, 3, 4, 5, 6, 7, 8}}}));
    EXPECT_EQ(broken.mode(0), 104);
    std::vector<uint8_t> cut = sub("det_flags1");
    // The entry's size is taken from the shortened bytes, so the container itself is consistent
    // and it is the sub-pack that no longer holds its models.
    cut.resize(cut.size() - 16);
    Handle short_entry(fdtest::combined_pack({{0x1000, cut}}));
    EXPECT_EQ(short_entry.mode(0), 104);
}

TEST(Images, BadImagesAndFormats) {
    VYN_FD_IMAGE* image = nullptr;
    EXPECT_EQ(T->FD_CreateImageHandle(0, 10, &image), 1);
    EXPECT_EQ(T->FD_CreateImageHandle(10, 0, &image), 1);
    EXPECT_EQ(image, nullptr);
    Handle h(combined("detector"));
    fdtest::Scene s(640, 480, {{3, 3}});
    Image img(s, 0);
    // Setting an unknown format is accepted; the refusal appears in FD_Detect, which leaves n at
    // -1.
    EXPECT_EQ(T->FD_SetImageData(img.image, s.pixels(0), 7), 0);
    int32_t n = -1;
    EXPECT_EQ(T->FD_Detect(h.h, img.image, &n), 1);
    EXPECT_EQ(n, -1);
    // The same image handle works again once it has a known format.
    EXPECT_EQ(T->FD_SetImageData(img.image, s.pixels(0), 0), 0);
    EXPECT_EQ(T->FD_Detect(h.h, img.image, &n), 0);
    EXPECT_EQ(n, 1);
    // shutting down with a live handle does nothing to it
    EXPECT_EQ(T->FD_Shut_down(), 0);
    // Cleared so that the 1 below must come from the detection after the shutdown call.
    n = 0;
    EXPECT_EQ(T->FD_Detect(h.h, img.image, &n), 0);
    EXPECT_EQ(n, 1);
}

// Mode 0 converts every format to gray itself: all five find the discs.
TEST(Detect, StillImageModeOnEveryFormat) {
    Handle h(combined("all"));
    ASSERT_EQ(h.mode(0), 0);
    fdtest::Scene s(1280, 720, {{3, 3}, {10, 5}}, 1.5);  // 32-pixel cells once at 853x480
    for (int format = 0; format < 5; ++format) {
        Image img(s, format);
        int32_t n = 0;
        ASSERT_EQ(T->FD_Detect(h.h, img.image, &n), 0) << format;
        EXPECT_EQ(n, 2) << format;
        // A wrong count has been reported without ending the test, so the second condition keeps
        // the loop from asking for faces that may not exist.
        for (int i = 0; i < n && n == 2; ++i) {
            VYN_FACE_INFO info{};
            ASSERT_EQ(T->FD_GetFaceInfo(h.h, i, &info), 0);
            const cv::Rect& c = s.cells[size_t(i)];
            // a square about the disc's centre, in the client's coordinates
            // (the 853x480 frame's, scaled back by 1.5)
            EXPECT_NEAR(0.5 * (info.left + info.right), c.x + 0.5 * c.width, 3) << format << " face " << i;
            EXPECT_NEAR(0.5 * (info.top + info.bottom), c.y + 0.5 * c.height, 3) << format << " face " << i;
            EXPECT_NEAR(info.right - info.left, info.bottom - info.top, 2) << format;
            EXPECT_FLOAT_EQ(info.score, 0.75f);
            // Sized for the largest of the four layouts.
            VYN_POINT p[106];
            for (int count : {81, 84, 101, 106}) {
                ASSERT_EQ(T->FD_GetLandmark(h.h, i, 0, count, p), 0) << count;
                ASSERT_EQ(T->FD_GetLandmark(h.h, i, 1, count, p), 0) << count;
            }
        }
    }
}

// Frames until the tracker's background detection has reported (however
// long that takes on the machine), then the count of the next frame.
int32_t settled_count(const Handle& h, VYN_FD_IMAGE* image) {
    int32_t n = 0;
    while (n == 0) {
        const int status = T->FD_Detect(h.h, image, &n);
        EXPECT_EQ(status, 0);
        if (status != 0) return 0;
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(T->FD_Detect(h.h, image, &n), 0);
    return n;
}

// The trackers and the rect detector take the client's frame as it is; the
// synthetic models' constants give the attributes.
TEST(Detect, TrackerAndRectModes) {
    Handle h(combined("all"));
    fdtest::Scene s(320, 256, {{2, 2}, {6, 4}});
    // Mode 5 comes last on purpose, because the first FD_Reset_track check after the loop relies
    // on the handle still being in it.
    for (uint32_t mode : {3u, 4u, 6u, 5u}) {
        ASSERT_EQ(h.mode(mode, 0.1f), 0) << mode;
        for (int format : {0, 1}) {
            Image img(s, format);
            ASSERT_EQ(settled_count(h, img.image), 2) << mode << " format " << format;
            for (int i = 0; i < 2; ++i) {
                const cv::Rect& c = s.cells[size_t(i)];
                // Cleared for each face, which lets the mode 4 check see that nothing was written.
                VYN_DETECT_RECT r{};
                ASSERT_EQ(T->FD_GetRect(h.h, i, 1, &r), 0);
                if (mode == 4) {  // no rectangles in mode 4: nothing written
                    EXPECT_EQ(r.right, 0);
                    VYN_FACE_INFO f{};
                    ASSERT_EQ(T->FD_GetFaceInfo(h.h, i, &f), 0);
                    // Takes the face record's box instead, so that the position checks below serve
                    // the four modes alike.
                    r.left = f.left, r.top = f.top, r.right = f.right, r.bottom = f.bottom;
                }
                EXPECT_NEAR(0.5 * (r.left + r.right), c.x + 0.5 * c.width, 3) << mode << " " << i;
                EXPECT_NEAR(0.5 * (r.top + r.bottom), c.y + 0.5 * c.height, 3) << mode << " " << i;
                VYN_FACE_INFO info{};
                if (mode == 5) {
                    EXPECT_EQ(r.left, c.x);  // the rect detector's box is the cell
                    EXPECT_EQ(r.bottom, c.y + c.height);
                    EXPECT_EQ(T->FD_GetAttribute(h.h, img.image, i, 0x1FF, &info), 104);
                    continue;
                }
                ASSERT_EQ(T->FD_GetFaceInfo(h.h, i, &info), 0);
                EXPECT_EQ(info.face_id, uint32_t(i));
                EXPECT_GT(info.score, 0.1f);
                // Cleared again so that the values checked next come from FD_GetAttribute and not
                // from the face record just read.
                info = VYN_FACE_INFO{};
                ASSERT_EQ(T->FD_GetAttribute(h.h, img.image, i, 0x1FF, &info), 0);
                EXPECT_FLOAT_EQ(info.roll, 0.5f);
                EXPECT_FLOAT_EQ(info.pitch, 0.25f);
                EXPECT_FLOAT_EQ(info.yaw, -0.25f);
                // The model's value arrives on the first call, which needs a smile window of at
                // most 1; a longer window would return 0 at first.
                EXPECT_FLOAT_EQ(info.smile, 0.25f);
                EXPECT_EQ(info.race, 1);
            }
        }
    }
    EXPECT_EQ(T->FD_Reset_track(h.h), 104);  // mode 5
    ASSERT_EQ(h.mode(3), 0);
    EXPECT_EQ(T->FD_Reset_track(h.h), 0);
    EXPECT_EQ(T->FD_Track_wake_up(h.h), 0);
}

// Eight threads on two handles: the lock serialises them, and each handle's
// results stay its own.
TEST(Concurrency, EightThreadsOnTwoHandles) {
    Handle a(combined("all")), b(combined("all"));
    ASSERT_EQ(a.mode(5), 0);
    ASSERT_EQ(b.mode(5), 0);
    fdtest::Scene one(128, 96, {{1, 1}}), two(128, 96, {{0, 0}, {3, 2}});
    std::atomic<int> failures{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Odd threads use handle b with two cells and even ones handle a with one cell, so a
            // result leaking between handles shows up as a wrong count or position.
            Handle& h = t % 2 ? b : a;
            // Another thread may detect on the same handle between this thread's FD_Detect and
            // FD_GetRect. That is harmless to the check because threads sharing a handle use the
            // same scene.
            const fdtest::Scene& s = t % 2 ? two : one;
            // Threads 0, 1, 4 and 5 use format 0 and the others format 1, so each handle sees
            // both.
            Image img(s, t % 4 < 2 ? 0 : 1);
            for (int k = 0; k < 125; ++k) {
                int32_t n = 0;
                VYN_DETECT_RECT r{};
                if (T->FD_Detect(h.h, img.image, &n) != 0 || n != int(s.cells.size())) ++failures;
                for (int i = 0; i < n; ++i)
                    if (T->FD_GetRect(h.h, i, 0, &r) != 0 || r.left != s.cells[size_t(i)].x ||
                        r.top != s.cells[size_t(i)].y)
                        ++failures;
                ++done;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Eight threads of 125 rounds each.
    EXPECT_EQ(done.load(), 1000);
}

// FD_CreateApiHandle traces outside the lock while another thread sets the
// log level under it.
TEST(Concurrency, CreateTracesWhileTheLevelChanges) {
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (int k = 0; !stop; ++k) T->FD_SetLogLevel(k % 2 ? 5 : 0);
    });
    int refused = 0;
    for (int k = 0; k < 2000; ++k) {
        _VYN_FD_API* h = nullptr;
        // Counts a call if it returns 1 and leaves the handle null; the null pack makes each
        // creation end early, so the loop is mostly tracing.
        refused += T->FD_CreateApiHandle(nullptr, 8, &h) == 1 && !h;
    }
    stop = true;
    // Joined before the level is reset, or the setter could raise it again afterwards.
    setter.join();
    T->FD_SetLogLevel(0);
    EXPECT_EQ(refused, 2000);
}

#ifdef VYN_FD_HAVE_FEATURES
// Features of the tracked faces: the wrapper's bytes and scores are the
// SDK's own for the same face.
TEST(Features, ExtractCopyAndCompareAsTheSdk) {
    const std::vector<uint8_t> feature_pack = file_bytes(g_features + "/feat_gray.mem");
    // Stops here if the file is missing, since file_bytes would have returned an empty vector.
    ASSERT_FALSE(feature_pack.empty());
    Handle h(fdtest::combined_pack({{VYN_FD_MODEL_TRACKER, sub("trk_v2_code0")},
                                    {VYN_FD_MODEL_FEATURE, feature_pack}}));
    ASSERT_EQ(h.mode(6, 0.1f), 0);
    fdtest::Scene s(320, 256, {{2, 2}, {6, 4}});
    Image img(s, 0);
    ASSERT_EQ(settled_count(h, img.image), 2);
    int32_t length = 0;
    // A null buffer is refused with 1 even before a feature has been extracted.
    EXPECT_EQ(T->FD_GetFeatureData(h.h, nullptr, 4), 1);
    ASSERT_EQ(T->FD_ExtractFeature(h.h, img.image, 0, &length), 0);
    ASSERT_GT(length, 0);
    std::vector<uint8_t> a(static_cast<size_t>(length)), b(static_cast<size_t>(length));
    // One byte less than the feature's length is refused, not filled partially.
    EXPECT_EQ(T->FD_GetFeatureData(h.h, a.data(), length - 1), 1);
    ASSERT_EQ(T->FD_GetFeatureData(h.h, a.data(), length), 0);
    ASSERT_EQ(T->FD_ExtractFeature(h.h, img.image, 1, &length), 0);
    // Must follow the extraction for face 1, because the handle offers just the latest feature;
    // face 0's bytes were copied to a before that.
    ASSERT_EQ(T->FD_GetFeatureData(h.h, b.data(), length), 0);
    double self = 0, cross = 0;
    ASSERT_EQ(T->FD_Compare(h.h, a.data(), a.data(), length, &self), 0);
    ASSERT_EQ(T->FD_Compare(h.h, a.data(), b.data(), length, &cross), 0);
    // The refused call leaves cross as the previous line set it, so the comparison with the SDK
    // below still uses the real score.
    EXPECT_EQ(T->FD_Compare(h.h, a.data(), b.data(), 0, &cross), 1);
    // the SDK's comparator on its own context of the same pack
    ContextOption o{};
    o.device.stream_id = 1;
    void* ctx = nullptr;
    ASSERT_EQ(VYN_make_feature_context_from_memory(feature_pack.data(), &o, &ctx), 0);
    const FeatureData fa{a.data(), a.size()}, fb{b.data(), b.size()};
    float sdk_self = 0, sdk_cross = 0;
    ASSERT_EQ(VYN_compare_features(ctx, &fa, &fa, &sdk_self), 0);
    ASSERT_EQ(VYN_compare_features(ctx, &fa, &fb, &sdk_cross), 0);
    VYN_release(ctx);
    // Exact equality is meant: the wrapper widens the SDK's float to double, which loses nothing.
    EXPECT_EQ(self, double(sdk_self));
    EXPECT_EQ(cross, double(sdk_cross));
    EXPECT_LE(cross, self);
    // mode 5 has no landmarks to extract from
    ASSERT_EQ(h.mode(5), 0);
    EXPECT_EQ(T->FD_ExtractFeature(h.h, img.image, 0, &length), 104);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Checked after InitGoogleTest, which removes its own flags from argc and argv and leaves the
    // program name and four paths.
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s LIBRARY COMBINED_PACK_DIR SDK_CONTEXT_PACK_DIR FEATURE_PACK_DIR\n",
                     argv[0]);
        return 2;
    }
    g_library = argv[1];
    g_packs = argv[2];
    g_contexts = argv[3];
    g_features = argv[4];
    ::testing::AddGlobalTestEnvironment(new Environment);
    const int rc = RUN_ALL_TESTS();
    // The destructor runs inside dlclose, so the capture must surround it. By then the tests have
    // ended and their handles are released.
    platform::log_capture_start();
    dlclose(g_handle_lib);
    const auto lines = platform::log_capture_stop();
#ifdef FACEDETECT_PRELOADED
    // With the library already loaded by other means, dlclose drops one reference and does not
    // unload it, so there are no unload lines to look for.
    return rc;
#endif
    // unload: both lines of the destructor's tracer
    if (!has_line(lines, "enter faced_destructor") || !has_line(lines, "leave faced_destructor")) {
        std::fprintf(stderr, "FAILED: the unload trace lines are missing\n");
        // Missing lines fail the run even if the tests themselves passed.
        return 1;
    }
    return rc;
}
