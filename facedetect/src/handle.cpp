/*
 * Builds a detector handle from a combined model pack and takes it down again. The pack is split
 * into entries, and each entry's type decides which library maker runs and which context field of
 * the handle it fills. A model that is absent, unknown or too large for its entry leaves its
 * context null without failing the creation. Defaults are set once the models are loaded. Release
 * hands the contexts back to the library before the handle itself is deleted.
 */
#include "handle.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "analysis.h"
#include "fd_log.h"
#include "pack_reader.h"

namespace faced {

// The index is the position in the client's landmark layout and the value is the library's tag for
// that point, so the order must not change. The last three entries (98, 36 and 52) lie beyond the
// 81 positions that remap_landmarks fills by default.
const uint32_t kLandmarkTags[84] = {
        37,  32,  33,  34,  35,  38,  40,  39,  41,  53,  48,  49,  50,  51,  54,  56,  55,
        57,  0,   1,   3,   6,   2,   5,   4,   7,   16,  17,  19,  22,  18,  21,  20,  23,
        66,  67,  68,  71,  69,  72,  64,  65,  70,  73,  80,  81,  82,  83,  86,  89,  87,
        90,  88,  91,  84,  85,  92,  95,  93,  94,  97,  96,  113, 145, 112, 114, 115, 116,
        117, 118, 119, 120, 121, 146, 147, 148, 149, 150, 151, 152, 153, 98,  36,  52};

namespace {

// The option blocks of the makers.
DetectorContextOption detector_options() {
    DetectorContextOption o;
    // Zeroed as a whole, so any field not set below reaches the maker as 0. The other option
    // builders do the same.
    std::memset(&o, 0, sizeof o);
    o.device.dev_id = VYN_DEFAULT_CPU_DEVICE;
    o.det_height = 640;
    o.det_width = 480;
    o.refine_height = 640;
    o.refine_width = 480;
    o.fixed_input_shape = true;
    return o;
}

TrackerOptions tracker_context_options(int32_t max_face_count) {
    TrackerOptions o;
    std::memset(&o, 0, sizeof o);
    o.tracker_type = 1;
    o.config.shared_grid.detector_count = 1;
    o.config.shared_grid.detector_device_options[0].dev_id = VYN_DEFAULT_CPU_DEVICE;
    o.config.shared_grid.max_misses = 1;
    o.config.shared_grid.grid_rows = 1;
    o.config.shared_grid.grid_cols = 1;
    // A count of zero or less leaves max_faces at 0 instead of passing a negative number on.
    if (max_face_count > 0) o.config.shared_grid.max_faces = max_face_count;
    o.one_face_at_a_time = 1;
    return o;
}

// A whole option record where the maker takes a plain device option.
ContextOption context_option(int32_t stream_id) {
    ContextOption o;
    std::memset(&o, 0, sizeof o);
    o.device.stream_id = stream_id;
    return o;
}

using Clock = uint64_t;

// Makes the context for one pack entry and stores it in the handle field for its type. Exceptions
// are not caught here; create_handle cleans up after them.
void init_model(_VYN_FD_API& h, const PackEntry& e) {
    VYN_set_global_option(VYN_OPTION_SKIP_SANITY_CHECK, 1);
    // Has to agree with the switch below: a type missing here returns before the switch is
    // reached. A new model needs an entry in both, and its context a place in release_contexts.
    static const uint32_t kKnown[] = {
            VYN_FD_MODEL_POSE,          VYN_FD_MODEL_EYE_STATUS,   VYN_FD_MODEL_MOUTH_STATUS,
            VYN_FD_MODEL_MINORITY,      VYN_FD_MODEL_BLURNESS,     VYN_FD_MODEL_AGE_GENDER,
            VYN_FD_MODEL_FEATURE,       VYN_FD_MODEL_FAST_TRACKER, VYN_FD_MODEL_ROBUST_TRACKER,
            VYN_FD_MODEL_RECT_DETECTOR, VYN_FD_MODEL_DETECTOR,     VYN_FD_MODEL_TRACKER,
            VYN_FD_MODEL_SMILE,         VYN_FD_MODEL_RACE};
    // unknown bits are skipped without a message
    if (std::find(std::begin(kKnown), std::end(kKnown), e.type) == std::end(kKnown)) return;
    if (!sdk_pack_fits(e.blob, e.size)) {
        // its maker would read past the entry: the context stays null
        debug_line("model 0x%x does not fit in its %u bytes", e.type, e.size);
        return;
    }
    const DetectorContextOption det = detector_options();
    const TrackerOptions trk = tracker_context_options(h.max_face_count);
    const ContextOption race_option = context_option(0);
    ScopedTrace trace("::init_handle::initmodel");
    const Clock start = now_us();
    // Reads the clock when called, so each debug line measures the maker that ran just before it.
    auto elapsed = [&] { return (unsigned long long)(now_us() - start); };
    switch (e.type) {
    case VYN_FD_MODEL_POSE:
        VYN_make_landmark_refiner_context_from_memory(e.blob, nullptr, &h.pose);
        debug_line("posse3D 初始化时间: %llu", elapsed());
        break;
    case VYN_FD_MODEL_EYE_STATUS:
        // The four attribute models share this maker and the age and gender one does too; the type
        // passed along tells them apart.
        make_attribute_context(e.type, e.blob, &h.eye_status);
        debug_line("eyestatus 初始化时间: %llu", elapsed());
        break;
    case VYN_FD_MODEL_MOUTH_STATUS:
        make_attribute_context(e.type, e.blob, &h.mouth_status);
        debug_line("mouthstatus 初始化时间: %llu", elapsed());
        break;
    case VYN_FD_MODEL_MINORITY:
        make_attribute_context(e.type, e.blob, &h.minority);
        debug_line("minority 初始化时间: %llu", elapsed());
        break;
    case VYN_FD_MODEL_BLURNESS:
        make_attribute_context(e.type, e.blob, &h.blurness);
        debug_line("blurness 初始化时间: %llu", elapsed());
        break;
    case VYN_FD_MODEL_AGE_GENDER:
        make_attribute_context(e.type, e.blob, &h.age_gender);
        debug_line("age_gender 初始化时间: %llu", elapsed());
        break;
    case VYN_FD_MODEL_FEATURE: {
        // The feature model gets stream id 1, while the race model gets 0.
        const ContextOption feature_option = context_option(1);
        make_feature_context(e.blob, &feature_option, &h.feature);
        debug_line("extract_feature 初始化时间: %llu", elapsed());
        break;
    }
    case VYN_FD_MODEL_FAST_TRACKER:
        // All three tracker models are made with the same options and differ just in their blob
        // and target field.
        VYN_make_tracker_context_from_memory(e.blob, &trk, &h.fast_tracker_handle);
        debug_line("track_fast 初始化时间: %llu", elapsed());
        break;
    case VYN_FD_MODEL_ROBUST_TRACKER:
        VYN_make_tracker_context_from_memory(e.blob, &trk, &h.robust_tracker);
        debug_line("track_robust 初始化时间: %llu", elapsed());
        break;
    case VYN_FD_MODEL_RECT_DETECTOR:
        VYN_make_detector_rect_context_from_memory(e.blob, nullptr, &h.rect_detector);
        debug_line("detect_rect 初始化时间: %llu", elapsed());
        break;
    case VYN_FD_MODEL_DETECTOR:
        VYN_make_detector_context_from_memory(e.blob, &det, &h.normal_detector_handle);
        debug_line("detect 初始化时间: %llu", elapsed());
        break;
    case VYN_FD_MODEL_TRACKER:
        VYN_make_tracker_context_from_memory(e.blob, &trk, &h.tracker);
        debug_line("track 初始化时间: %llu", elapsed());
        break;
    case VYN_FD_MODEL_SMILE:
        VYN_make_landmark_refiner_context_from_memory(e.blob, nullptr, &h.happy_status_handle);
        debug_line("facehappy 初始化时间: %llu", elapsed());
        break;
    case VYN_FD_MODEL_RACE: {
        // This status is logged but does not stop the creation.
        const int ret = VYN_make_landmark_rc_context_from_memory(e.blob, &race_option, &h.race);
        debug_line("race 初始化时间: %llu, ret = %d", elapsed(), ret);
        break;
    }
    default: break;
    }
}

// Leaves the pointers in the handle as they are, so it must run once, right before the handle is
// deleted.
void release_contexts(_VYN_FD_API& h) {
    ScopedTrace trace("::~_VYN_FD_API_::fast_tracker_handle");
    VYN_release(h.fast_tracker_handle);
    trace.phase("::~_VYN_FD_API_::normal_detector_handle");
    // Together with the first and last release this covers all fourteen context fields. Null ones
    // are passed as well, since a pack need not hold every model.
    for (void* c : {h.normal_detector_handle, h.tracker, h.robust_tracker, h.rect_detector, h.pose,
                    h.age_gender, h.race, h.eye_status, h.feature, h.blurness, h.minority,
                    h.mouth_status})
        VYN_release(c);
    trace.phase("::~_VYN_FD_API_::happy_status_handle");
    VYN_release(h.happy_status_handle);
}

}  // namespace

VYN_FD_DETECT_CONFIG default_config() {
    VYN_FD_DETECT_CONFIG c;
    std::memset(&c, 0, sizeof c);
    c.minface = 40;
    c.reserved0 = 30;
    c.confidence = 0.6f;
    c.smile_threshold = 0.8f;
    c.smile_window = 1.0f;
    c.detectfps = 2.0f;
    c.wakeup_interval = 30;
    return c;
}

// Returns 1 for bad arguments or an unreadable pack. The out pointer is written on success alone,
// when ownership passes to the caller.
int create_handle(const void* pack, uint32_t pack_size, int32_t max_face_count,
                  _VYN_FD_API** out) {
    if (!pack || pack_size == 0 || !out) return 1;
    std::vector<PackEntry> entries;
    if (!read_pack(pack, pack_size, entries)) {
        debug_line("whole model does not fit in %u bytes", pack_size);
        return 1;
    }
    auto h = std::make_unique<_VYN_FD_API>();
    const char* version = nullptr;
    VYN_get_version(&version);
    debug_line("version = %s", version ? version : "");
    h->max_face_count = max_face_count;
    // Raises the priority of the calling thread, and nothing in this function restores it.
    fd_boost_thread();
    debug_line("whole_model->model_count = %d \n", int(entries.size()));
    try {
        for (const PackEntry& e : entries) init_model(*h, e);
    } catch (...) {
        // The handle holds its contexts as raw pointers and has no destructor for them, so
        // unique_ptr would free the struct alone. The contexts made before the exception are
        // released here.
        release_contexts(*h);
        throw;
    }
    h->config = default_config();
    h->detect_params = DetectParams{};
    h->rect_params = DetectParams{};
    h->tracker_options = TrackerDetectorOptions{};
    h->stored_face_count = 0;
    VYN_set_log_level(0);
    *out = h.release();
    return 0;
}

int release_handle(_VYN_FD_API** handle) {
    // A null slot is an error (2), but a slot holding a null handle is fine and returns 0. The
    // slot is cleared at the end, so releasing it twice does no harm.
    if (!handle) return 2;
    if (*handle) {
        release_contexts(**handle);
        delete *handle;
    }
    *handle = nullptr;
    return 0;
}

}  // namespace faced
