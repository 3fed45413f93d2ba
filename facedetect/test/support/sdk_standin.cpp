#include "sdk_standin.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace standin {

namespace {

enum Kind : uint32_t { kContext = 0x43545854, kImage = 0x494D4147 };

// There is no virtual destructor, so an object has to be deleted through its concrete type, which
// kind identifies.
struct Object {
    uint32_t kind;
    std::string name;
};

// VYN_release first views the handed-out pointer as an Object, so that base must stay at the
// start.
struct ImageObject : Object {
    ImageDesc desc;
};

std::recursive_mutex g_mutex;
Script g_script;
// Holds a copy of the current frame, because popping the queue destroys the original while the
// caller still reads the result.
std::vector<TrackRecord> g_track_out;
// Shared by VYN_detect, VYN_detect_rect and VYN_track_frame: a call to one replaces the list
// another returned.
ResultList g_list;
// Sized as a FaceRecord, which must reach at least byte 4952 for the writes in
// VYN_predict_landmark_attribute; bytes outside those writes stay zero.
std::vector<uint8_t> g_attribute(sizeof(FaceRecord));
RCLandmarkResult g_rc;

void record(const char* name) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_script.calls.emplace_back(name);
}

// The name is recorded before fail_makers is checked, so failed attempts count too. On failure out
// is left untouched and live_contexts does not move.
int make(const char* name, void** out) {
    record(name);
    if (g_script.fail_makers) return 1;
    *out = new Object{kContext, name};
    ++g_script.live_contexts;
    return 0;
}

// the layout's tags get points (10 + tag, 20 + tag)
void fill_landmarks(LandmarkRecord& r) {
    // The order matters: points are stored by position in this table, not by tag. The first entry
    // is tag 37, so points[0] is (47, 57).
    static const uint32_t kTags[] = {37,  32,  33,  34,  35,  38,  40,  39,  41,  53,  48,  49,
                                     50,  51,  54,  56,  55,  57,  0,   1,   3,   6,   2,   5,
                                     4,   7,   16,  17,  19,  22,  18,  21,  20,  23,  66,  67,
                                     68,  71,  69,  72,  64,  65,  70,  73,  80,  81,  82,  83,
                                     86,  89,  87,  90,  88,  91,  84,  85,  92,  95,  93,  94,
                                     97,  96,  113, 145, 112, 114, 115, 116, 117, 118, 119, 120,
                                     121, 146, 147, 148, 149, 150, 151, 152, 153, 98,  36,  52};
    r.count = 84;
    for (int i = 0; i < 84; ++i) {
        r.tags[i] = kTags[i];
        r.points[i] = {10.f + float(kTags[i]), 20.f + float(kTags[i])};
    }
}

}  // namespace

Script& script() { return g_script; }

void reset() {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // Live counts survive the reset because objects made earlier may still be released. With one
    // context alive, the count stays 1 and its release brings it to 0; starting from zero it would
    // end at -1.
    const int contexts = g_script.live_contexts, images = g_script.live_images;
    g_script = Script{};
    g_script.live_contexts = contexts;
    g_script.live_images = images;
}

// Matches whole names, so "detector" counts makes and not the "release detector" entries.
int count_calls(const std::string& name) {
    return int(std::count(g_script.calls.begin(), g_script.calls.end(), name));
}

TrackRecord track(int64_t id, float score, int left, int top, int right, int bottom) {
    TrackRecord t;
    std::memset(&t, 0, sizeof t);
    t.track_id = id;
    t.score = score;
    t.left = left, t.top = top, t.right = right, t.bottom = bottom;
    fill_landmarks(t.landmarks);
    return t;
}

FaceRecord face(float score, int left, int top, int right, int bottom) {
    FaceRecord f;
    std::memset(&f, 0, sizeof f);
    f.score = score;
    f.left = left, f.top = top, f.right = right, f.bottom = bottom;
    fill_landmarks(f.landmarks);
    return f;
}

}  // namespace standin

using standin::g_script;

extern "C" {

// Null is ignored without a record. Images change live_images but leave no entry in calls, while
// contexts are logged under the name their maker gave them.
void VYN_release(void* object) {
    if (!object) return;
    auto* o = static_cast<standin::Object*>(object);
    if (o->kind == standin::kImage) {
        --g_script.live_images;
        delete static_cast<standin::ImageObject*>(o);
    } else {
        standin::record(("release " + o->name).c_str());
        --g_script.live_contexts;
        delete o;
    }
}

int VYN_set_global_option(int, int) { return 0; }
void VYN_set_log_level(int level) { g_script.log_level = level; }
void VYN_shutdown(void) { standin::record("VYN_shutdown"); }
int VYN_get_version(const char** out) {
    *out = "standin";
    return 1;
}

int VYN_make_image(const ImageDesc* desc, Image** out) {
    auto* image = new standin::ImageObject;
    image->kind = standin::kImage;
    image->desc = *desc;
    // A shallow copy: pixel pointers inside it still refer to the caller's buffer. For gray images
    // the pixels are therefore duplicated into last_gray, width * height bytes, e.g. 307200 for
    // 640 x 480. Other images leave last_gray as it was.
    g_script.last_image = *desc;
    if (desc->flags == VYN_IMAGE_GRAY && desc->gray)
        g_script.last_gray.assign(desc->gray, desc->gray + desc->width * desc->height);
    ++g_script.live_images;
    *out = reinterpret_cast<Image*>(image);
    return 0;
}

int VYN_make_detector_context_from_memory(const void*, const DetectorContextOption* o, void** r) {
    // Stored before the make, so the options can be checked even when fail_makers is set; null
    // options keep the previous value.
    if (o) g_script.last_detector_make = *o;
    return standin::make("detector", r);
}
int VYN_make_detector_rect_context_from_memory(const void*, const DeviceOption*, void** r) {
    return standin::make("rect", r);
}
int VYN_make_tracker_context_from_memory(const void*, const TrackerOptions* o, void** r) {
    if (o) g_script.last_tracker_make = *o;
    return standin::make("tracker", r);
}
int VYN_make_landmark_refiner_context_from_memory(const void*, const ContextOption*, void** r) {
    return standin::make("refiner", r);
}
int VYN_make_landmark_rc_context_from_memory(const void*, const ContextOption*, void** r) {
    return standin::make("rc", r);
}

int VYN_detect(void* ctx, const Image*, const DetectParams* params, const ResultList** result) {
    standin::record("VYN_detect");
    if (!ctx) return 3;
    if (g_script.fail_status) return g_script.fail_status;
    if (params) g_script.last_params = *params;
    // Points straight into the script's vector, so changing faces or calling reset() invalidates a
    // list already handed out. No faces gives a list of length 0 with status 0.
    standin::g_list = {g_script.faces.data(), g_script.faces.size()};
    *result = &standin::g_list;
    return 0;
}

int VYN_detect_rect(void* ctx, const Image*, const DetectParams* params, const ResultList** result) {
    standin::record("VYN_detect_rect");
    if (!ctx) return 3;
    if (g_script.fail_status) return g_script.fail_status;
    if (params) g_script.last_params = *params;
    standin::g_list = {g_script.rects.data(), g_script.rects.size()};
    *result = &standin::g_list;
    return 0;
}

int VYN_track_frame(void* ctx, const Image*, const ResultList** result) {
    standin::record("VYN_track_frame");
    if (!ctx) return 3;
    if (g_script.fail_status) return g_script.fail_status;
    if (!g_script.tracks.empty()) {
        standin::g_track_out = g_script.tracks.front();
        // The last frame stays queued and repeats: frames A, B yield A, B, B. To let faces
        // disappear for good, queue an empty frame last.
        if (g_script.tracks.size() > 1) g_script.tracks.pop_front();
    } else {
        standin::g_track_out.clear();
    }
    standin::g_list = {standin::g_track_out.data(), standin::g_track_out.size()};
    *result = &standin::g_list;
    return 0;
}

int VYN_set_tracker_detector_options(void* ctx, int32_t, const TrackerDetectorOptions* o) {
    standin::record("VYN_set_tracker_detector_options");
    if (!ctx) return 3;
    if (o) g_script.last_tracker_options = *o;
    return 0;
}
int VYN_tracker_wake_up(void* ctx) {
    standin::record("VYN_tracker_wake_up");
    return ctx ? 0 : 3;
}
int VYN_reset_tracker_context(void* ctx) {
    standin::record("VYN_reset_tracker_context");
    return ctx ? 0 : 3;
}

int VYN_predict_landmark_attribute(void* ctx, const Image* const*, const LandmarkRecord*, int,
                                   const void** result) {
    standin::record("VYN_predict_landmark_attribute");
    if (!ctx) return 3;
    if (g_script.fail_status) return g_script.fail_status;
    float smile = 0.f;
    if (!g_script.smiles.empty()) {
        smile = g_script.smiles.front();
        // Unlike tracks, the last smile is consumed too: a queue of {0.9} gives 0.9, then 0 on
        // later calls.
        g_script.smiles.pop_front();
    }
    // The result is untyped, so values go to the byte offsets where a reader looks for them: three
    // pose floats from 4704, the smile at 4948.
    std::memcpy(&standin::g_attribute[4704], g_script.pose, 12);
    std::memcpy(&standin::g_attribute[4948], &smile, 4);
    *result = standin::g_attribute.data();
    return 0;
}

int VYN_predict_landmark_rc(void* ctx, const Image* const*, const LandmarkRecord*, int,
                            const RCLandmarkResult** result) {
    standin::record("VYN_predict_landmark_rc");
    if (!ctx) return 3;
    if (g_script.fail_status) return g_script.fail_status;
    std::memset(&standin::g_rc, 0, sizeof standin::g_rc);
    standin::g_rc.skin_color_class = uint32_t(g_script.rc_class);
    // The size comes from rc_probs, eight floats or 32 bytes, so skin_color must hold at least
    // that much.
    std::memcpy(standin::g_rc.skin_color, g_script.rc_probs, sizeof g_script.rc_probs);
    *result = &standin::g_rc;
    return 0;
}

#ifdef VYN_FD_HAVE_ATTRIBUTES
int VYN_make_eye_status_context_from_memory(const void*, const ContextOption*, void** r) {
    return standin::make("eye status", r);
}
int VYN_make_mouth_status_context_from_memory(const void*, const ContextOption*, void** r) {
    return standin::make("mouth status", r);
}
int VYN_make_minority_context_from_memory(const void*, const ContextOption*, void** r) {
    return standin::make("minority", r);
}
int VYN_make_blurness_context_from_memory(const void*, const ContextOption*, void** r) {
    return standin::make("blurness", r);
}
int VYN_make_age_gender_context_from_memory(const void*, const ContextOption*, void** r) {
    return standin::make("age gender", r);
}

namespace standin {
EyeStatusResult g_eye;
MouthStatusResult g_mouth;
AgeGenderResult g_age;
// Common tail of the attribute entries. The caller fills value beforehand; result is written only
// on success.
int predict(const char* name, void* ctx, const void* value, const void** result) {
    record(name);
    if (!ctx) return 3;
    if (g_script.fail_status) return g_script.fail_status;
    *result = value;
    return 0;
}
}  // namespace standin

int VYN_predict_eye_status(void* ctx, const Image* const*, const LandmarkRecord*, int, const void** r) {
    for (int e = 0; e < 2; ++e)
        for (int k = 0; k < 6; ++k) standin::g_eye.eye_scores[e][k] = 0.01f * float(6 * e + k);
    return standin::predict("VYN_predict_eye_status", ctx, &standin::g_eye, r);
}
int VYN_predict_mouth_status(void* ctx, const Image* const*, const LandmarkRecord*, int, const void** r) {
    for (int k = 0; k < 4; ++k) standin::g_mouth.scores[k] = 0.1f * float(k);
    return standin::predict("VYN_predict_mouth_status", ctx, &standin::g_mouth, r);
}
int VYN_predict_minority(void* ctx, const Image* const*, const LandmarkRecord*, int, const void** r) {
    // Hands out the address of the script's own float, so a later change by the test shows through
    // an earlier result.
    return standin::predict("VYN_predict_minority", ctx, &g_script.minority, r);
}
int VYN_predict_blurness(void* ctx, const Image* const*, const LandmarkRecord*, int, const void** r) {
    return standin::predict("VYN_predict_blurness", ctx, &g_script.blurness, r);
}
int VYN_predict_age_gender(void* ctx, const Image* const*, const LandmarkRecord*, int, const void** r) {
    standin::g_age = {g_script.age, 0, {g_script.gender[0], g_script.gender[1]}};
    return standin::predict("VYN_predict_age_gender", ctx, &standin::g_age, r);
}
#endif

#ifdef VYN_FD_HAVE_FEATURES
int VYN_make_feature_context_from_memory(const void*, const ContextOption*, void** r) {
    return standin::make("feature", r);
}
namespace standin {
FeatureData g_feature;
}
int VYN_extract(void* ctx, const Image* const*, const LandmarkRecord*, int, const FeatureData** r) {
    standin::record("VYN_extract");
    if (!ctx) return 3;
    if (g_script.fail_status) return g_script.fail_status;
    standin::g_feature = {g_script.feature.data(), g_script.feature.size()};
    *r = &standin::g_feature;
    return 0;
}
int VYN_compare_features(void* ctx, const FeatureData* a, const FeatureData* b, float* score) {
    standin::record("VYN_compare_features");
    if (!ctx) return 3;
    // Lengths are compared but the bytes are not; a mismatch returns 10 and leaves score
    // unwritten. Both features must be non-null, and fail_status has no effect here.
    if (a->length != b->length) return 10;
    *score = g_script.compare_score;
    return 0;
}
#endif

}  // extern "C"
