// The exported table and the frame every entry runs in: the API lock, the
// call tracer and the mapping of every failure to a status.
#include <mutex>

#include "api_lock.h"
#include "fd_image.h"
#include "fd_log.h"
#include "handle.h"

namespace faced {

// Being a static local, the mutex is built by whichever call comes first, and C++ makes that
// construction thread-safe.
std::recursive_mutex& api_lock() {
    // made at the load (faced_constructor), destroyed at exit or unload
    static std::recursive_mutex lock;
    return lock;
}

namespace {

// Every failure inside an entry becomes -1; nothing escapes to the client.
template <typename F>
int entry(const char* name, F&& body) {
    // The lock is taken before the trace and, as locals are destroyed in reverse, released after
    // it, so the trace of one call is not mixed with that of another thread's entry.
    std::lock_guard<std::recursive_mutex> lock(api_lock());
    ScopedTrace trace(name);
    try {
        // Codes returned by the body pass through unchanged, such as 104 from reset_track; only an
        // exception turns into -1, and its own code is lost.
        return body();
    } catch (...) {
        return -1;
    }
}

int FD_CreateApiHandleWithMaxFaceCount(const void* pack, uint32_t size, int32_t max_faces,
                                       _VYN_FD_API** out) {
    return entry("FD_CreateApiHandleWithMaxFaceCount",
                 [&] { return create_handle(pack, size, max_faces, out); });
}

// Traces twice, once here and once in the call it forwards to. The lock is taken only in that
// inner call, so the first trace and the always_line run before it.
int FD_CreateApiHandle(const void* pack, uint32_t size, _VYN_FD_API** out) {
    ScopedTrace trace("FD_CreateApiHandle");
    always_line("fix_pthread_keyleak");
    return FD_CreateApiHandleWithMaxFaceCount(pack, size, 0, out);
}

int FD_ReleaseApiHandle(_VYN_FD_API** handle) {
    return entry("FD_ReleaseApiHandle", [&] { return release_handle(handle); });
}

// The pointer outlives the lock because the callers pass string literals; text from a temporary
// buffer would dangle here.
const char* constant_text(const char* name, const char* text) {
    std::lock_guard<std::recursive_mutex> lock(api_lock());
    ScopedTrace trace(name);
    return text;
}

const char* FD_GetJenkinsNumber() {
    return constant_text("FD_GetJenkinsNumber", "jenkins_buildNumber_96");
}
const char* FD_GetAPIVersion() { return constant_text("FD_GetAPIVersion", "VynFaceDetect 0.5.2A"); }

// The forwarding entries test no arguments themselves. The called functions do: get_detect_config,
// set_detect_config, detect, reset_track and track_wake_up answer 2 for a null handle.
int FD_GetDetectConfig(const _VYN_FD_API* h, VYN_FD_DETECT_CONFIG* out) {
    return entry("FD_GetDetectConfig", [&] { return get_detect_config(h, out); });
}
int FD_SetDetectConfig(_VYN_FD_API* h, const VYN_FD_DETECT_CONFIG* c) {
    return entry("FD_SetDetectConfig", [&] { return set_detect_config(h, c); });
}
int FD_Detect(_VYN_FD_API* h, VYN_FD_IMAGE* image, int32_t* count) {
    return entry("FD_Detect", [&] { return detect(h, image, count); });
}
int FD_GetFaceInfo(_VYN_FD_API* h, int32_t i, VYN_FACE_INFO* out) {
    return entry("FD_GetFaceInfo", [&] { return get_face_info(h, i, out); });
}
int FD_GetAttribute(_VYN_FD_API* h, VYN_FD_IMAGE* image, int32_t i, uint32_t mode,
                    VYN_FACE_INFO* out) {
    return entry("FD_GetAttribute", [&] { return get_attribute(h, image, i, mode, out); });
}
int FD_CreateImageHandle(int32_t w, int32_t hgt, VYN_FD_IMAGE** out) {
    return entry("FD_CreateImageHandle", [&] { return create_image(w, hgt, out); });
}
int FD_SetImageData(VYN_FD_IMAGE* image, const uint8_t* pixels, int32_t format) {
    return entry("FD_SetImageData", [&] { return set_image_data(image, pixels, format); });
}
int FD_ReleaseImageHandle(VYN_FD_IMAGE** image) {
    return entry("FD_ReleaseImageHandle", [&] { return release_image(image); });
}
int FD_ExtractFeature(_VYN_FD_API* h, VYN_FD_IMAGE* image, int32_t i, int32_t* length) {
    return entry("FD_ExtractFeature", [&] { return extract_feature(h, image, i, length); });
}
int FD_GetFeatureData(_VYN_FD_API* h, void* out, int32_t length) {
    return entry("FD_GetFeatureData", [&] { return get_feature_data(h, out, length); });
}
int FD_Compare(_VYN_FD_API* h, const void* a, const void* b, int32_t length, double* score) {
    return entry("FD_Compare", [&] { return compare(h, a, b, length, score); });
}
int FD_Reset_track(_VYN_FD_API* h) {
    return entry("FD_Reset_track", [&] { return reset_track(h); });
}
int FD_Shut_down() {
    return entry("FD_Shut_down", [] {
        VYN_shutdown();
        return 0;
    });
}
// Returns a pointer, so it cannot go through entry, whose result is an int status. The answer is
// always null.
void* FD_GetAlgorithmInfo() {
    std::lock_guard<std::recursive_mutex> lock(api_lock());
    ScopedTrace trace("FD_GetAlgorithmInfo");
    return nullptr;
}
int FD_Track_wake_up(_VYN_FD_API* h) {
    return entry("FD_Track_wake_up", [&] { return track_wake_up(h); });
}
void FD_SetLogLevel(int32_t level) {
    std::lock_guard<std::recursive_mutex> lock(api_lock());
    ScopedTrace trace("FD_SetLogLevel");
    set_wrapper_log_level(level);
    // Levels are shifted down by one: 1 gives threshold 0 and 3 gives 2. Level 0 gives 4, the
    // threshold faced_constructor leaves behind.
    fd_set_log_threshold(level != 0 ? level - 1 : 4);
}
// Reports the level kept by the wrapper, not the shifted threshold, so the shift needs no undoing
// here.
int32_t FD_GetLogLevel() {
    std::lock_guard<std::recursive_mutex> lock(api_lock());
    ScopedTrace trace("FD_GetLogLevel");
    return wrapper_log_level();
}

// Load: the tracer's "enter" line only (tracing is off afterwards); unload:
// both lines, and tracing stays on.
__attribute__((constructor(101))) void faced_constructor() {
    // Priority 101 runs this ahead of constructors without a priority, so nothing here may rely on
    // globals that those set up.
    fd_set_log_threshold(0);
    ScopedTrace trace("faced_constructor");
    fd_set_log_threshold(4);
    trace.end();
    // The result is dropped: the call is there only to construct the mutex.
    api_lock();
}

__attribute__((destructor(101))) void faced_destructor() {
    // No lock is taken, since the static mutex may already be destroyed by now.
    fd_set_log_threshold(0);
    ScopedTrace trace("faced_destructor");
}

}  // namespace
}  // namespace faced

namespace vyn_cloud {
namespace faced {

// The leading :: is needed: inside vyn_cloud, a plain faced names vyn_cloud::faced, which has no
// entry or get_landmark.
int FD_GetLandmark(_VYN_FD_API* h, int32_t i, int32_t smoothed, int32_t count, VYN_POINT* out) {
    return ::faced::entry("FD_GetLandmark",
                          [&] { return ::faced::get_landmark(h, i, smoothed, count, out); });
}

int FD_GetRect(_VYN_FD_API* h, int32_t i, int32_t smoothed, VYN_DETECT_RECT* out) {
    return ::faced::entry("FD_GetRect", [&] { return ::faced::get_rect(h, i, smoothed, out); });
}

}  // namespace faced
}  // namespace vyn_cloud

// The initialiser is positional, so the order must follow the members of VYN_FD_API_TABLE, and the
// two null slots keep the later entries in place. The extern also gives this const object external
// linkage, which a plain namespace-scope const lacks. The functions in the unnamed namespace are
// reached from outside through these pointers.
extern "C" const VYN_FD_API_TABLE vyn_facedetect = {
        faced::FD_CreateApiHandle,
        faced::FD_CreateApiHandleWithMaxFaceCount,
        faced::FD_ReleaseApiHandle,
        faced::FD_GetJenkinsNumber,
        faced::FD_GetAPIVersion,
        nullptr,
        nullptr,
        faced::FD_GetDetectConfig,
        faced::FD_SetDetectConfig,
        faced::FD_Detect,
        faced::FD_GetFaceInfo,
        vyn_cloud::faced::FD_GetLandmark,
        vyn_cloud::faced::FD_GetRect,
        faced::FD_GetAttribute,
        faced::FD_CreateImageHandle,
        faced::FD_SetImageData,
        faced::FD_ReleaseImageHandle,
        faced::FD_ExtractFeature,
        faced::FD_GetFeatureData,
        faced::FD_Compare,
        faced::FD_Reset_track,
        faced::FD_Shut_down,
        faced::FD_GetAlgorithmInfo,
        faced::FD_Track_wake_up,
        faced::FD_SetLogLevel,
        faced::FD_GetLogLevel,
};
