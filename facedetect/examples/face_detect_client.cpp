// A client of libVynFaceDetect that knows only its exported header: it opens
// the library with dlopen, takes the table vyn_facedetect, builds a combined
// pack of the synthetic SDK packs for all fourteen type bits, draws scenes of
// bright discs with OpenCV in the five formats, detects and tracks them in
// modes 0, 3, 4, 5 and 6, reads every result and checks the values the
// synthetic models give.
//
//   face_detect_client LIBRARY SDK_CONTEXT_PACK_DIR FEATURE_PACK_DIR [attributes] [features]
//
// "attributes" and "features": the analysis library makes those families'
// contexts (else their bits make none).
// Prints one line per failed check and "N passed, N failed".
#include <dlfcn.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "VynFaceDetect.h"

namespace {

// Builds a model pack, then drives one API handle through five detect modes, each over five pixel
// formats, and compares the results with the scene that was drawn. main fills in the table pointer
// and the two family flags before any helper reads them. run_modes configures a mode, makes one
// image per format, lets detect settle the face count and hands it to read_faces, which calls
// check_features for a face outside mode 5. Every comparison ends in check, which only counts and
// prints, so a failure does not stop the run.
int g_passed = 0, g_failed = 0;
bool g_attributes = false;  // the SDK makes the attribute families' contexts
bool g_features = false;    // and the feature context
// Points into the loaded library, so it is valid only between the dlsym in main and the dlclose
// there.
const VYN_FD_API_TABLE* fd = nullptr;

void check(bool ok, const std::string& what) {
    if (ok) {
        ++g_passed;
        return;
    }
    ++g_failed;
    std::printf("FAILED: %s\n", what.c_str());
}

void check_status(int got, int want, const std::string& what) {
    check(got == want, what + ": status " + std::to_string(got) + ", expected " + std::to_string(want));
}

// A file that cannot be opened gives an empty vector, not an error; whole_model relies on this to
// notice an absent pack.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Low byte first, as the pack format wants on any host: 0x8000 becomes 00 80 00 00.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// u32 count, u32 table offset 0, {u32 bit, u32 size} per model, the packs.
std::vector<uint8_t> whole_model(const std::string& dir, const std::string& features) {
    // The order here fixes both the table order and the order of the packs behind it, which have
    // to agree. Two bits may name the same file; its bytes are then stored once per bit.
    const std::pair<uint32_t, const char*> models[] = {
            {VYN_FD_MODEL_POSE, "attribute"},           {VYN_FD_MODEL_EYE_STATUS, "eye_status"},
            {VYN_FD_MODEL_MOUTH_STATUS, "mouth_status"}, {VYN_FD_MODEL_MINORITY, "minority"},
            {VYN_FD_MODEL_BLURNESS, "blurness"},        {VYN_FD_MODEL_AGE_GENDER, "age_gender"},
            {VYN_FD_MODEL_FEATURE, "feat_gray"},        {VYN_FD_MODEL_FAST_TRACKER, "trk_flags3"},
            {VYN_FD_MODEL_ROBUST_TRACKER, "trk_flags3"}, {VYN_FD_MODEL_RECT_DETECTOR, "rect"},
            {VYN_FD_MODEL_DETECTOR, "det_flags1"},      {VYN_FD_MODEL_TRACKER, "trk_v2_code0"},
            {VYN_FD_MODEL_SMILE, "attribute"},          {VYN_FD_MODEL_RACE, "rc"}};
    // The packs are held back until the table is complete, because the table needs every size
    // before the first pack byte. With 14 models the first pack starts at 8 + 14 * 8 = 120.
    std::vector<std::vector<uint8_t>> blobs;
    std::vector<uint8_t> out;
    put32(out, uint32_t(std::size(models)));
    // Offset 0 puts the table directly after these two words, at byte 8.
    put32(out, 0);
    for (const auto& m : models) {
        blobs.push_back(read_file((m.first == VYN_FD_MODEL_FEATURE ? features : dir) + "/" +
                                  m.second + ".mem"));
        // a family whose packs this build lacks gets a stand-in its maker refuses
        if (blobs.back().empty()) blobs.back() = read_file(dir + "/attribute_plain.mem");
        check(!blobs.back().empty(), std::string("sub-pack ") + m.second);
        put32(out, m.first);
        put32(out, uint32_t(blobs.back().size()));
    }
    for (const auto& b : blobs) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Discs of radius 15 in 32-pixel cells (scaled), the detector's grid.
struct Scene {
    cv::Mat bgr, gray, rgb, rgba, nv21;
    std::vector<cv::Rect> cells;
    // at holds cell coordinates, not pixels. With scale 1.5 a cell is 48 pixels and the radius
    // int(22.5 + 0.5) = 23, so cell (3, 3) spans 144 to 192 and its disc is centred at 168. The
    // cells are stored in the order of at, and read_faces expects face i in cells[i].
    Scene(int width, int height, const std::vector<cv::Point>& at, double scale = 1) {
        bgr = cv::Mat::zeros(height, width, CV_8UC3);
        const int cell = int(32 * scale + 0.5), r = int(15 * scale + 0.5);
        for (const cv::Point& c : at) {
            const cv::Point centre(cell * c.x + cell / 2, cell * c.y + cell / 2);
            cv::circle(bgr, centre, r, cv::Scalar::all(255), cv::FILLED);
            cells.emplace_back(cell * c.x, cell * c.y, cell, cell);
        }
        cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
        // One and a half times the height: 256 luma rows are followed by 128 rows of V, U pairs.
        // The value 128 is neutral chroma, which suits a scene without colour.
        nv21 = cv::Mat(height * 3 / 2, width, CV_8UC1, cv::Scalar(128));
        // The row range already has the size and type of gray, so copyTo writes into nv21 itself
        // instead of allocating a new buffer.
        gray.copyTo(nv21.rowRange(0, height));
    }
    // The array order must follow the VYN_FD_FORMAT values 0 to 4, as must kFormats. The pointer
    // refers to the scene's own storage, so the scene has to outlive any image it is set on.
    const uint8_t* pixels(int format) const {
        const cv::Mat* m[] = {&gray, &bgr, &nv21, &rgba, &rgb};
        return m[format]->data;
    }
};

const char* kFormats[] = {"gray", "BGR", "NV21", "RGBA", "RGB"};

int configure(_VYN_FD_API* h, uint32_t mode, float confidence) {
    VYN_FD_DETECT_CONFIG c;
    // Reading the current configuration first keeps the fields not set below at the values the
    // handle already has.
    fd->FD_GetDetectConfig(h, &c);
    c.detectmode = mode;
    c.confidence = confidence;
    // Makes the smoothed tracker rectangles follow the roll, which is why read_faces compares only
    // the unsmoothed ones with the face info.
    c.pose_rect = 1;
    return fd->FD_SetDetectConfig(h, &c);
}

// Detects until the tracker's background detection has reported.
int32_t detect(_VYN_FD_API* h, VYN_FD_IMAGE* image, const std::string& what) {
    // At most 200 attempts with 5 ms pauses, so about a second of waiting. Each attempt is a
    // counted check, so the total of passed checks can differ between runs.
    int32_t n = 0;
    for (int i = 0; i < 200 && n == 0; ++i) {
        check_status(fd->FD_Detect(h, image, &n), 0, what);
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more detection after the first faces appear; its count is the one returned, and it stays
    // 0 for the caller's check to report if none were ever found.
    check_status(fd->FD_Detect(h, image, &n), 0, what);
    return n;
}

// Compares centres, not edges, with 3 pixels of tolerance on each axis, since a face box need not
// have the size of the cell.
bool near_centre(int l, int t, int r, int b, const cv::Rect& c) {
    return std::fabs(0.5 * (l + r) - (c.x + 0.5 * c.width)) <= 3 &&
           std::fabs(0.5 * (t + b) - (c.y + 0.5 * c.height)) <= 3;
}

// A face's feature: extracted, copied out, compared with itself (the same
// score twice, at least that of another face's feature).
void check_features(_VYN_FD_API* h, VYN_FD_IMAGE* image, int32_t i, const std::string& w) {
    int32_t length = 0;
    if (!g_features) {
        check_status(fd->FD_ExtractFeature(h, image, i, &length), -1, w + " feature without a context");
        return;
    }
    check_status(fd->FD_ExtractFeature(h, image, i, &length), 0, w + " feature");
    if (length <= 0) return check(false, w + " feature length");
    std::vector<uint8_t> mine(static_cast<size_t>(length)), other(static_cast<size_t>(length));
    // One byte less than the feature needs must be refused as a bad argument, while the buffer
    // itself has the full length.
    check_status(fd->FD_GetFeatureData(h, mine.data(), length - 1), 1, w + " short copy");
    check_status(fd->FD_GetFeatureData(h, mine.data(), length), 0, w + " feature copy");
    double self = 0, again = 0, cross = 0;
    check_status(fd->FD_Compare(h, mine.data(), mine.data(), length, &self), 0, w + " self score");
    check_status(fd->FD_Compare(h, mine.data(), mine.data(), length, &again), 0, w + " self again");
    check(self == again, w + " self score stable");
    int32_t other_length = 0;
    // FD_GetFeatureData takes no face index, so the first feature had to be copied out before this
    // extraction. Face 0 is paired with face 1 and any other face with face 0; if the second
    // feature cannot be had, the comparison is skipped without a failure.
    if (fd->FD_ExtractFeature(h, image, i == 0 ? 1 : 0, &other_length) == 0 && other_length == length &&
        fd->FD_GetFeatureData(h, other.data(), length) == 0) {
        check_status(fd->FD_Compare(h, mine.data(), other.data(), length, &cross), 0, w + " cross score");
        check(cross <= self, w + " another face scores at most the self score");
    }
}

void read_faces(_VYN_FD_API* h, VYN_FD_IMAGE* image, uint32_t mode, const Scene& s, int32_t n,
                const std::string& what) {
    // Bounded by the cells too, so surplus faces do not index past them; the wrong count itself is
    // reported by run_modes.
    for (int32_t i = 0; i < n && size_t(i) < s.cells.size(); ++i) {
        const std::string w = what + " face " + std::to_string(i);
        VYN_FACE_INFO info{};
        VYN_DETECT_RECT rect{};
        // Rect detection yields no landmarks or attributes here: the rectangle must match the cell
        // exactly (cell (2, 2) gives left 64, bottom 96) and attributes must answer 104.
        if (mode == 5) {
            check_status(fd->FD_GetRect(h, i, 1, &rect), 0, w + " rect");
            check(rect.left == s.cells[size_t(i)].x && rect.bottom == s.cells[size_t(i)].br().y,
                  w + " rect is the cell");
            check_status(fd->FD_GetAttribute(h, image, i, 0x1FF, &info), 104, w + " attributes");
            continue;
        }
        check_status(fd->FD_GetFaceInfo(h, i, &info), 0, w + " info");
        check(near_centre(info.left, info.top, info.right, info.bottom, s.cells[size_t(i)]),
              w + " centred on its disc");
        // Sized for the largest point count asked for below.
        VYN_POINT points[106];
        for (int count : {81, 84, 101, 106})
            for (int smoothed : {0, 1})
                check_status(fd->FD_GetLandmark(h, i, smoothed, count, points), 0,
                             w + " " + std::to_string(count) + " landmarks");
        // 90 is not one of the four supported counts, so it must be a bad argument.
        check_status(fd->FD_GetLandmark(h, i, 0, 90, points), 1, w + " 90 landmarks");
        if (mode == 3 || mode == 6) {
            check_status(fd->FD_GetRect(h, i, 0, &rect), 0, w + " rect");
            check(rect.left == info.left && rect.bottom == info.bottom, w + " rect is the face's");
            check_status(fd->FD_GetRect(h, i, 1, &rect), 0, w + " roll-adjusted rect");
        }
        VYN_FACE_INFO attr;
        // Zeroed so that a field the library leaves alone reads as 0 in the checks for absent
        // families.
        std::memset(&attr, 0, sizeof attr);
        // the still-image detector's mouth landmarks may lie on one line,
        // which the mouth-status family refuses (the SDK's 10, here -1)
        const bool mouth_refused = mode == 0 && g_attributes;
        // 0x1FB is 0x1FF without the mouth bit 0x4, so a refused mouth does not fail the whole
        // call; that bit is then asked for by itself.
        check_status(fd->FD_GetAttribute(h, image, i, mouth_refused ? 0x1FB : 0x1FF, &attr), 0,
                     w + " attributes");
        if (mouth_refused) {
            VYN_FACE_INFO m{};
            const int st = fd->FD_GetAttribute(h, image, i, VYN_FD_ATTR_MOUTH_STATUS, &m);
            check(st == -1 || (st == 0 && m.mouth_scores[1] == 0.7f), w + " mouth");
        }
        if (g_attributes) {
            // the synthetic families' heads over the face's crop
            check(attr.gender_first == 0.25f && attr.gender_second == 0.75f, w + " gender scores");
            check(attr.eye_scores[0][0] > 1.f && attr.minority > 0.8f && attr.blurness > 0.9f &&
                          attr.age > 0.8f,
                  w + " eye, minority, blurness, age");
            check(mouth_refused || (attr.mouth_scores[0] == 0.1f && attr.mouth_scores[1] == 0.7f),
                  w + " mouth scores 3 and 2");
        } else {
            check(attr.age == 0.f && attr.minority == 0.f, w + " families without contexts untouched");
        }
        // the synthetic extend model's heads and rc classes
        // pitch and yaw are the model's constants; the roll comes from the
        // face's landmarks (the trackers' give 0.5)
        check(attr.pitch == 0.25f && attr.yaw == -0.25f && std::fabs(attr.roll) <= 3.1416f &&
                      (mode == 0 || attr.roll == 0.5f),
              w + " pose");
        check(attr.smile == 0.25f, w + " smile");
        check(attr.race == 1, w + " race");
        check_features(h, image, i, w);
    }
}

void run_modes(_VYN_FD_API* h) {
    // The still-image mode scales the shorter side from 720 to 480, a factor of 2/3, so the cells
    // are drawn at 48 pixels to arrive at 32.
    Scene still(1280, 720, {{3, 3}, {10, 5}}, 1.5);  // 32-pixel cells at 853 x 480
    Scene frame(320, 256, {{2, 2}, {6, 4}});
    const struct {
        uint32_t mode;
        const Scene* scene;
    } runs[] = {{0, &still}, {3, &frame}, {4, &frame}, {5, &frame}, {6, &frame}};
    // One handle serves all runs, so what it keeps from one format or mode is still there for the
    // next.
    for (const auto& run : runs) {
        check_status(configure(h, run.mode, 0.1f), 0, "configure mode " + std::to_string(run.mode));
        for (int format = 0; format < 5; ++format) {
            const std::string what = "mode " + std::to_string(run.mode) + " " + kFormats[format];
            VYN_FD_IMAGE* image = nullptr;
            check_status(fd->FD_CreateImageHandle(run.scene->bgr.cols, run.scene->bgr.rows, &image), 0,
                         what + " image");
            check_status(fd->FD_SetImageData(image, run.scene->pixels(format), format), 0, what + " data");
            const int32_t n = detect(h, image, what);
            check(n == int32_t(run.scene->cells.size()), what + ": " + std::to_string(n) + " faces");
            read_faces(h, image, run.mode, *run.scene, n, what);
            check_status(fd->FD_ReleaseImageHandle(&image), 0, what + " release image");
            check(image == nullptr, what + " image pointer cleared");
        }
        if (run.mode == 3) {
            check_status(fd->FD_Track_wake_up(h), 0, "wake up");
            check_status(fd->FD_Reset_track(h), 0, "reset");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s LIBRARY SDK_CONTEXT_PACK_DIR FEATURE_PACK_DIR [attributes] [features]\n",
                     argv[0]);
        return 2;
    }
    // The optional words may come in any order; an unknown one is ignored.
    for (int i = 4; i < argc; ++i) {
        g_attributes = g_attributes || std::strcmp(argv[i], "attributes") == 0;
        g_features = g_features || std::strcmp(argv[i], "features") == 0;
    }
    // RTLD_NOW makes an unresolved symbol fail here rather than at a later call, and RTLD_LOCAL
    // keeps the library's symbols from being used to resolve others.
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    fd = static_cast<const VYN_FD_API_TABLE*>(dlsym(lib, "vyn_facedetect"));
    check(fd != nullptr, "table");
    if (!fd) return 1;
    fd->FD_SetLogLevel(0);
    cv::setNumThreads(1);
    check(std::strcmp(fd->FD_GetAPIVersion(), "VynFaceDetect 0.5.2A") == 0, "version");
    // Must stay alive and unchanged in place until the handle is released, as the handle requires
    // its pack to remain valid.
    std::vector<uint8_t> pack = whole_model(argv[2], argv[3]);
    _VYN_FD_API* h = nullptr;
    check_status(fd->FD_CreateApiHandle(pack.data(), uint32_t(pack.size()), &h), 0, "create");
    if (h) run_modes(h);
    uint8_t a[4] = {1, 2, 3, 4};
    double score = 0;
    // any two features of one length compare; without a feature context: -1
    check_status(fd->FD_Compare(h, a, a, 4, &score), g_features ? 0 : -1, "compare of 4 bytes");
    check_status(fd->FD_GetFeatureData(h, a, 4), 1, "feature data before an extraction");
    // Release and shutdown are called through the table, which lies in the library, so both come
    // before dlclose.
    check_status(fd->FD_ReleaseApiHandle(&h), 0, "release");
    check(h == nullptr, "handle pointer cleared");
    check_status(fd->FD_Shut_down(), 0, "shut down");
    dlclose(lib);
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    // Reduced to 0 or 1 because an exit status keeps only 8 bits: 256 failures would otherwise
    // read as success.
    return g_failed ? 1 : 0;
}
