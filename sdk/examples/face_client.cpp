// A client of libvynbase_fd that knows only its exported header: it draws
// scenes of bright discs with a darker mouth (BGR, and the same scene as
// NV21 for the gray models), detects their faces with the detector contexts
// of the synthetic packs, places, refines, classifies and densifies their
// landmarks with the landmark contexts, and checks what the models give.
//
//   face_client CONTEXT_PACK_DIR
//
// CONTEXT_PACK_DIR holds the packs as <name>.mem and <name>/pack.cfg.
// Prints one line per failed check and "N passed, N failed".
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vynbase_fd.h"

namespace {

// Tally of check(), the place where both counters are changed; main prints them and turns a
// nonzero g_failed into exit code 1.
int g_passed = 0, g_failed = 0;

// Counts and returns instead of aborting, so one failure does not hide later ones. Code that goes
// on to read a result must therefore guard it again itself, as check_faces does after its count
// check.
void check(bool ok, const std::string& what) {
    if (ok) {
        ++g_passed;
        return;
    }
    ++g_failed;
    std::printf("FAILED: %s\n", what.c_str());
}

// Status comparison for the C entry points. It takes the wanted code as an argument because some
// calls are meant to fail, for example the densify calls that must return 10.
void check_status(int got, int want, const std::string& what) {
    check(got == want, what + ": status " + std::to_string(got) + ", expected " +
                               std::to_string(want));
}

// Set once by main from argv[1] before any pack is read; memory_pack and file_pack build their
// paths from it without a check.
std::string g_packs;

// Reads the whole pack in binary mode so that no byte is translated. A file that does not open
// gives an empty vector, and it is the status of the make call that then gets checked.
std::vector<uint8_t> memory_pack(const std::string& name) {
    std::ifstream f(g_packs + "/" + name + ".mem", std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
std::string file_pack(const std::string& name) { return g_packs + "/" + name + "/pack.cfg"; }

// The discs sit in 32-pixel cells of the detector's grid (radius 15, scaled
// for larger pictures); the detector's box of a disc is its cell.
struct Scene {
    // The pixel buffers behind bgr_image and yuv_image. As members they outlive both handles,
    // because the destructor body releases the handles before the members are destroyed.
    cv::Mat bgr, nv21;
    // Disc centres in real pixels, in the order of the constructor's list. The face checks compare
    // result k with centre k, so this order is also the expected order of the detectors' results.
    std::vector<cv::Point2f> centres;
    std::vector<cv::Rect> cells;
    Image* bgr_image = nullptr;
    Image* yuv_image = nullptr;

    // The width and height are those at scale 1, and the cells in at are (column, row). Cell (2,
    // 3) gives centre (80, 112) at scale 1 and (160, 224) at scale 2, so a scaled scene has the
    // same layout with each coordinate multiplied. The scaled height must be even for the chroma
    // rows of the NV21 form.
    Scene(int width, int height, const std::vector<cv::Point>& at, int scale = 1) {
        // A matrix made this way is continuous, with no padding between rows. make() passes a
        // pointer, a height and a width but no stride, so the pixels have to be packed like this.
        bgr = cv::Mat::zeros(height * scale, width * scale, CV_8UC3);
        for (const cv::Point& c : at) {
            const int cell = 32 * scale, r = 15 * scale;
            const cv::Point centre(cell * c.x + cell / 2, cell * c.y + cell / 2);
            cv::circle(bgr, centre, r, cv::Scalar::all(255), cv::FILLED);
            // symmetric about the centre's column: the centroid stays on it
            cv::line(bgr, centre + cv::Point(-r / 4, r / 2), centre + cv::Point(r / 4, r / 2),
                     cv::Scalar::all(200), scale);
            centres.emplace_back(float(centre.x), float(centre.y));
            // Cells stay in 32-pixel units whatever the scale, so they match the picture at scale
            // 1, which is the scale of the scene given to rect_detector. Cell (12, 7) becomes the
            // box from (384, 224) to (416, 256).
            cells.emplace_back(32 * c.x, 32 * c.y, 32, 32);
        }
        // gray discs: luma is the gray value, chroma neutral
        cv::Mat gray;
        cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
        // Luma plane plus half as many chroma rows: 480 picture rows need 720 buffer rows. The
        // whole buffer starts at 128, then the gray picture overwrites the luma part. rowRange
        // shares the buffer and has gray's size and type, so copyTo writes in place.
        nv21 = cv::Mat(bgr.rows * 3 / 2, bgr.cols, CV_8UC1, cv::Scalar(128));
        gray.copyTo(nv21.rowRange(0, bgr.rows));
        bgr_image = make(VYN_IMAGE_BGR, bgr.data, uint64_t(bgr.rows));
        // The height given is that of the picture, 480, not the 720 rows of the NV21 buffer.
        yuv_image = make(VYN_IMAGE_YUV, nv21.data, uint64_t(bgr.rows));
    }
    ~Scene() {
        VYN_release(bgr_image);
        VYN_release(yuv_image);
    }

private:
    Image* make(int flag, const uint8_t* data, uint64_t rows) const {
        ImageDesc d;
        // Zeroes each field first, so the pointer of the other format stays null and fields not
        // set here have a defined value.
        std::memset(&d, 0, sizeof d);
        d.flags = flag;
        d.height = rows;
        d.width = uint64_t(bgr.cols);
        if (flag == VYN_IMAGE_BGR) d.bgr = data;
        if (flag == VYN_IMAGE_YUV) d.yuv = data;
        Image* out = nullptr;
        check_status(VYN_make_image(&d, &out), 0, "make image");
        return out;
    }
};

const uint32_t kCentreTag = 40;  // landmark 40 of the 81 sits on the centroid

// Linear search for a tag; the first match wins. When the tag is absent p keeps the caller's
// value, which check_on_centre relies on.
bool landmark_of(const LandmarkRecord& r, uint32_t tag, LandmarkPoint& p) {
    for (uint64_t i = 0; i < r.count; ++i)
        if (r.tags[i] == tag) {
            p = r.points[i];
            return true;
        }
    return false;
}

// The 81-point set's tag of index 40 (the contour set's order), read off a
// record the first time: the tag whose point lies nearest the disc centre.
uint32_t centre_tag(const LandmarkRecord& r, const cv::Point2f& c) {
    // With the strict comparison below, the earlier of two equally near points wins, and a record
    // without points gives tag 0. Since the tag is picked by distance, a following check_on_centre
    // for the same centre proves that some landmark lies on it, not that a fixed tag does.
    uint32_t best = 0;
    float d = 1e30f;
    for (uint64_t i = 0; i < r.count; ++i) {
        const float e = std::hypot(r.points[i].x - c.x, r.points[i].y - c.y);
        if (e < d) {
            d = e;
            best = r.tags[i];
        }
    }
    return best;
}

void check_on_centre(const LandmarkRecord& r, uint32_t tag, const cv::Point2f& c, float scale,
                     const std::string& what) {
    // Starts at the origin so that a missing tag also fails the position check: the discs' centres
    // are far more than half a pixel from (0, 0).
    LandmarkPoint p{0.f, 0.f};
    check(landmark_of(r, tag, p), what + ": landmark present");
    // scale maps c into the picture that was searched, and the tolerance grows with it. For the IR
    // detector's second picture c = (80, 112) and scale 2 expect (160, 224) within one pixel on
    // each axis.
    check(std::fabs(p.x - scale * c.x) <= 0.5f * scale && std::fabs(p.y - scale * c.y) <= 0.5f * scale,
          what + ": landmark at (" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")");
}

// Copies the value out instead of casting the address, so the offset need not be aligned for T and
// no aliasing rule is broken.
template <typename T>
T tail_value(const FaceRecord& f, size_t offset) {
    T v;
    std::memcpy(&v, f.attributes + offset, sizeof v);
    return v;
}

// The extend refiner's heads as the synthetic model's constants give them.
// ir: the IR context keeps the detection index in place of the segmentation.
void check_attribute_tail(const FaceRecord& f, bool whole_block, const std::string& what,
                          bool ir = false) {
    // A shallow copy: summary and segmentation still point at whatever the record pointed at, so
    // callers run these checks before they release the context that gave the record.
    FaceAttributeTail t;
    std::memcpy(&t, f.attributes, sizeof t);
    check(t.head_mask == 0xFFFFF, what + ": head mask");
    // Each check through summary tests the pointer first, so a null summary is counted as a
    // failure and not dereferenced.
    check(t.summary && t.summary->mask == 7, what + ": summary mask");
    check(t.summary && t.summary->landmark_occlusion, what + ": occlusion values");
    // Exact float comparison is intended here: the expected values are constants of the synthetic
    // model, and 0.125 and 0.875 have exact binary forms.
    check(t.summary && t.summary->eye_closed[0] == 0.125f && t.summary->eye_closed[1] == 0.875f,
          what + ": eye closed");
    check(t.summary && t.summary->pose[0] == 0.f && t.summary->pose[1] == 0.25f &&
                  t.summary->pose[2] == -0.25f,
          what + ": pose");
    check(t.blurriness == 0.375f && t.age == 33.f && t.mouth_open == 0.8125f,
          what + ": blurriness, age, mouth open");
    check(t.mouth_occlusion_class == 2 && t.mouth_occlusion[2] == 0.6f, what + ": mouth occlusion");
    if (!ir) check(t.segmentation != nullptr, what + ": segmentation");
    // the attention value behind mouth occlusion: only in the attribute
    // context's records
    check(tail_value<float>(f, 160) == (whole_block ? 0.4375f : 0.f), what + ": attention");
}

void check_faces(const ResultList* r, const Scene& s, float score, const std::string& what) {
    check(r && r->count == s.centres.size(), what + ": face count");
    // The loop below indexes s.centres with the result's index, so a null result or another count
    // has to stop here; the failure is already counted.
    if (!r || r->count != s.centres.size()) return;
    const auto* faces = static_cast<const FaceRecord*>(r->items);
    for (size_t k = 0; k < r->count; ++k) {
        const FaceRecord& f = faces[k];
        const std::string w = what + " face " + std::to_string(k);
        check(f.score == score, w + ": score " + std::to_string(f.score));
        check(f.orientation == 0, w + ": orientation");
        // Face k is compared with disc k, with no search for the nearest disc, so a detector that
        // returned the right faces in another order would fail.
        const uint32_t tag = centre_tag(f.landmarks, s.centres[k]);
        check_on_centre(f.landmarks, tag, s.centres[k], 1.f, w);
        // the face square about the landmarks' centre
        const float cx = 0.5f * float(f.left + f.right), cy = 0.5f * float(f.top + f.bottom);
        // The centre may be off by 1.5 pixels and the two sides may differ by one. Edges at 64 and
        // 96 give a centre of 80, exactly that of the first disc.
        check(std::fabs(cx - s.centres[k].x) <= 1.5f && std::fabs(cy - s.centres[k].y) <= 1.5f &&
                      std::abs((f.right - f.left) - (f.bottom - f.top)) <= 1,
              w + ": face square");
    }
}

void* make_detector(const std::string& pack, bool from_file, const DetectorContextOption* o) {
    // Stays null unless the make call fills it in; callers take null as a failure already counted
    // and skip that pack.
    void* ctx = nullptr;
    int status;
    if (from_file) {
        status = VYN_make_detector_context_from_file(file_pack(pack).c_str(), o, &ctx);
    } else {
        // The bytes are freed at the end of this branch, before the context is used, so each
        // detection on a context made from memory also tests that it no longer needs the caller's
        // buffer.
        const std::vector<uint8_t> bytes = memory_pack(pack);
        status = VYN_make_detector_context_from_memory(bytes.data(), o, &ctx);
    }
    check_status(status, 0, "make " + pack + (from_file ? " from its file" : " from memory"));
    return ctx;
}

// Maker is any of the library's make functions called with pack bytes, an option and an output
// pointer, which lets one helper serve the landmark, rc, refiner and face detail contexts. The
// pack bytes are gone when it returns.
template <typename Maker>
void* make_landmark(Maker maker, const std::string& pack, const ContextOption* o = nullptr) {
    const std::vector<uint8_t> bytes = memory_pack(pack);
    void* ctx = nullptr;
    check_status(maker(bytes.data(), o, &ctx), 0, "make " + pack);
    return ctx;
}

// "ctx/detector/v2" with the extend refiner, from a file pack and a memory
// pack, on the BGR picture and on its NV21 form.
void detector_v2(const Scene& s) {
    for (bool from_file : {false, true}) {
        void* ctx = make_detector("v2_code1_ext", from_file, nullptr);
        if (!ctx) continue;
        for (Image* image : {s.bgr_image, s.yuv_image}) {
            const std::string what = std::string("v2 code 1 ") + (from_file ? "file " : "memory ") +
                                     (image == s.bgr_image ? "BGR" : "NV21");
            // Starts at null for each image, so a call that leaves it unset shows up as a failed
            // count check and not as the previous image's faces.
            const ResultList* r = nullptr;
            check_status(VYN_detect(ctx, image, nullptr, &r), 0, what);
            check_faces(r, s, 0.75f, what);
            if (r && r->count == 2)
                for (size_t k = 0; k < 2; ++k)
                    check_attribute_tail(static_cast<const FaceRecord*>(r->items)[k], false,
                                         what + " face " + std::to_string(k));
        }
        // a floor above the faces' score keeps none
        DetectParams p{0, 0, 0, 0, 0, 0, 0.8f};
        const ResultList* r = nullptr;
        check_status(VYN_detect(ctx, s.bgr_image, &p, &r), 0, "v2 floor");
        // Finding nothing is a success: status 0 and a result that is present with count 0, not a
        // null result.
        check(r && r->count == 0, "v2 floor drops the faces");
        VYN_release(ctx);
    }
}

void detector_flags(const Scene& s) {
    // The score each pack must give for both discs, compared exactly. A score of 0 is a valid
    // expectation: det_flags0 must still return both faces.
    const struct {
        const char* pack;
        float score;
    } rows[] = {{"det_flags0", 0.f}, {"det_flags1", 0.75f}, {"det_flags3_fine", 0.75f},
                {"det_flags1f_real", 3.f}};
    for (const auto& row : rows) {
        void* ctx = make_detector(row.pack, false, nullptr);
        if (!ctx) continue;
        for (Image* image : {s.bgr_image, s.yuv_image}) {
            const ResultList* r = nullptr;
            const std::string what = std::string(row.pack) + (image == s.bgr_image ? " BGR" : " NV21");
            check_status(VYN_detect(ctx, image, nullptr, &r), 0, what);
            check_faces(r, s, row.score, what);
        }
        VYN_release(ctx);
    }
}

// The rect detector's boxes are the discs' cells.
std::vector<DetectRect> rect_detector(const Scene& s) {
    // Stays empty when the count is wrong, which makes landmark_contexts return at once, so one
    // detector failure does not spread into many landmark failures.
    std::vector<DetectRect> boxes;
    const std::vector<uint8_t> bytes = memory_pack("rect");
    void* ctx = nullptr;
    check_status(VYN_make_detector_rect_context_from_memory(bytes.data(), nullptr, &ctx), 0,
                 "make rect");
    const ResultList* r = nullptr;
    check_status(VYN_detect_rect(ctx, s.bgr_image, nullptr, &r), 0, "rect detect");
    if (r && r->count == s.cells.size()) {
        const auto* d = static_cast<const DetectRect*>(r->items);
        // Copied out of the result because the context is released before the boxes are returned.
        boxes.assign(d, d + r->count);
        // The boxes may come in any order, so each cell is searched for among them. Right and
        // bottom are exclusive: cell (64, 96) must give right 96 and bottom 128. The swap by left
        // edge afterwards lets later code pair box k with disc k.
        for (const cv::Rect& cell : s.cells) {
            bool found = false;
            for (const DetectRect& b : boxes)
                found = found || (b.left == cell.x && b.top == cell.y &&
                                  b.right == cell.x + cell.width &&
                                  b.bottom == cell.y + cell.height);
            check(found, "rect box of cell (" + std::to_string(cell.x) + ", " +
                                 std::to_string(cell.y) + ")");
        }
        // in the scene's order
        if (boxes[0].left > boxes[1].left) std::swap(boxes[0], boxes[1]);
    } else {
        check(false, "rect box count");
    }
    VYN_release(ctx);
    return boxes;
}

// The IR detector: the infrared faces and the same faces in a second
// picture twice the size.
void ir_detector(const Scene& s) {
    // The same two cells at scale 2: a 1280 x 960 picture with discs at (160, 224) and (800, 480),
    // exactly twice the centres of s.
    Scene other(640, 480, {{2, 3}, {12, 7}}, 2);
    const std::vector<uint8_t> bytes = memory_pack("twp_ext");
    void* ctx = nullptr;
    check_status(VYN_make_twp_detector_context_from_memory(bytes.data(), nullptr, &ctx), 0,
                 "make twp");
    // Starts non-null so that the null check below proves the call wrote to it.
    const char* text = "untouched";
    check_status(VYN_describe(ctx, &text), 0, "twp describe");
    check(text == nullptr, "twp describe is null");
    const TwpResult* r = nullptr;
    check_status(VYN_twp_detect(ctx, s.bgr_image, other.bgr_image, nullptr, &r), 0, "twp detect");
    check(r && r->face_count == 2 && r->other_face_count == 2, "twp face counts");
    if (r && r->face_count == 2 && r->other_face_count == 2) {
        for (size_t k = 0; k < 2; ++k) {
            const std::string w = "twp face " + std::to_string(k);
            const FaceRecord& f = r->faces[k];
            check_on_centre(f.landmarks, centre_tag(f.landmarks, s.centres[k]), s.centres[k], 1.f, w);
            check_attribute_tail(f, false, w, true);
            // The slot that check_attribute_tail skips for IR records: here it must hold the
            // face's own index among the detections.
            check(tail_value<int32_t>(f, VYN_TAIL_DETECTION_INDEX) == int32_t(k), w + ": index");
            const FaceRecord& g = r->other_faces[k];
            check(tail_value<int32_t>(g, VYN_TAIL_SOURCE_INDEX) == int32_t(k), w + ": source");
            // The tag is looked up near the centre in the second picture, while the expected place
            // is the first picture's centre times 2, which ties the two scenes together.
            check_on_centre(g.landmarks, centre_tag(g.landmarks, other.centres[k]), s.centres[k],
                            2.f, w + " in the second picture");
        }
    }
    VYN_release(ctx);
}

// The gray-model contexts on one form of the scene (what names it).
void landmark_contexts(const Scene& s, const Image* image, const std::vector<DetectRect>& boxes,
                       const std::string& what) {
    // Each batch call below passes a count of 2 and reads two records, so both boxes are needed,
    // in disc order.
    if (boxes.size() != 2) return;
    // The batch calls take one image per face; both faces lie in the same picture, so its pointer
    // is given twice.
    const Image* images[2] = {image, image};
    // rect, fine, fine
    void* lmk = make_landmark(VYN_make_landmark_context_from_memory, "lmk");
    const void* out = nullptr;
    check_status(VYN_predict_landmark(lmk, images, boxes.data(), 2, &out), 0, what + ": landmark");
    std::vector<LandmarkRecord> faces;
    if (out) {
        const auto* r = static_cast<const LandmarkRecord*>(out);
        // These copies feed the rc, refiner, attribute and densify calls, which run after lmk is
        // released.
        faces.assign(r, r + 2);
        for (size_t k = 0; k < 2; ++k)
            check_on_centre(faces[k], centre_tag(faces[k], s.centres[k]), s.centres[k], 1.f,
                            what + ": landmark face " + std::to_string(k));
    }
    VYN_release(lmk);
    if (faces.size() != 2) return;

    void* rc = make_landmark(VYN_make_landmark_rc_context_from_memory, "rc");
    const RCLandmarkResult* classes = nullptr;
    check_status(VYN_predict_landmark_rc(rc, images, faces.data(), 2, &classes), 0, what + ": rc");
    // One field from each record, so both slots of the batch are looked at.
    check(classes && classes[0].hair_class == 1 && classes[1].glasses_class == 4, what + ": rc classes");
    VYN_release(rc);

    void* refiner = make_landmark(VYN_make_landmark_refiner_context_from_memory, "refiner_v2");
    check_status(VYN_predict_landmark_refine(refiner, images, faces.data(), 2, &out), 0, what + ": refiner");
    if (out) {
        const auto* r = static_cast<const LandmarkRecord*>(out);
        for (size_t k = 0; k < 2; ++k) {
            check(r[k].score == 3.f, what + ": refiner score");
            check_on_centre(r[k], centre_tag(r[k], s.centres[k]), s.centres[k], 1.f, what + ": refiner");
        }
    }
    VYN_release(refiner);

    // Made by the same function as the refiner; the pack differs, and so does the predict call,
    // which gives FaceRecords with an attribute block instead of plain landmark records.
    void* attribute = make_landmark(VYN_make_landmark_refiner_context_from_memory, "attribute");
    check_status(VYN_predict_landmark_attribute(attribute, images, faces.data(), 2, &out), 0,
                 what + ": attribute");
    if (out) {
        const auto* f = static_cast<const FaceRecord*>(out);
        for (size_t k = 0; k < 2; ++k) {
            check(f[k].score == 0.625f, what + ": attribute score");
            check_attribute_tail(f[k], true, what + ": attribute face " + std::to_string(k));
        }
    }
    VYN_release(attribute);

    // gray parts; the contour on four network copies of the default device
    ContextOption o;
    // Zeroes the whole option, including the device fields that are not set below.
    std::memset(&o, 0, sizeof o);
    o.device.dev_id = VYN_DEFAULT_CPU_DEVICE;
    o.option_flag = true;
    o.option_count = 4;
    void* detail = make_landmark(VYN_make_face_detail_lmk_context_from_memory, "face_detail", &o);
    uint64_t number = 0;
    int64_t flag = 0;
    check_status(VYN_get_face_detail_number(detail, &number), 0, "face detail number");
    check_status(VYN_get_face_detail_flag(detail, &flag), 0, "face detail flag");
    // 0x109 is 1 + 8 + 256: one bit for each of the three parts, the same values the table below
    // passes as the part type.
    check(number == 3 && flag == 0x109, "face detail parts");
    const struct {
        uint32_t type;
        uint64_t count;
    } parts[] = {{1, 10}, {8, 127}, {256, 128}};
    for (const auto& p : parts) {
        const ResultList* r = nullptr;
        const std::string w = what + ": densify " + std::to_string(p.type);
        check_status(VYN_densify(detail, p.type, image, faces.data(), 2, &r), 0, w);
        // The count is tested before the second record is read; looking at the second face shows
        // that the batch went past the first.
        check(r && r->count == 2 && static_cast<const FaceDetailResult*>(r->items)[1].count == p.count,
              w + ": points");
    }
    // A fresh null pointer shared by the two refused calls, so the check after them proves that
    // neither wrote a result. Part 2 is not in 0x109; 9 is 8 + 1, two parts that are each present
    // but may not be asked for together.
    const ResultList* r = nullptr;
    check_status(VYN_densify(detail, 2, s.bgr_image, faces.data(), 2, &r), 10, "densify unset part");
    check_status(VYN_densify(detail, 9, s.bgr_image, faces.data(), 2, &r), 10, "densify two parts");
    check(r == nullptr, "result untouched");
    // a context of another family
    check_status(VYN_predict_landmark_rc(detail, images, faces.data(), 2, &classes),
                 VYN_STATUS_WRONG_CONTEXT, "rc given face detail");
    VYN_release(detail);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CONTEXT_PACK_DIR\n", argv[0]);
        return 2;
    }
    g_packs = argv[1];
    // Keeps OpenCV's own parallel loops on one thread.
    cv::setNumThreads(1);
    {
        // The inner block ends the scene's life, and so releases its images, before the final
        // VYN_shutdown.
        Scene s(640, 480, {{2, 3}, {12, 7}});
        detector_v2(s);
        detector_flags(s);
        // The boxes come from the BGR picture and serve the NV21 run as well, since both forms
        // show the same scene at the same size.
        const std::vector<DetectRect> boxes = rect_detector(s);
        ir_detector(s);
        landmark_contexts(s, s.bgr_image, boxes, "BGR");
        landmark_contexts(s, s.yuv_image, boxes, "NV21");

        // while a context lives, VYN_shutdown does nothing
        void* ctx = make_detector("det_flags1", false, nullptr);
        // ctx is still held here, so the detection that follows must give the same faces and score
        // as in detector_flags.
        VYN_shutdown();
        const ResultList* r = nullptr;
        check_status(VYN_detect(ctx, s.bgr_image, nullptr, &r), 0, "detect after a declined shutdown");
        check_faces(r, s, 0.75f, "after a declined shutdown");
        VYN_release(ctx);
    }
    VYN_shutdown();
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    // Exit code 0 when every check passed, 1 when any failed; 2 is kept for wrong usage.
    return g_failed ? 1 : 0;
}
