// Detection and tracking: the configuration, one frame in each mode, score
// smoothing, the overlap suppression of tracked faces and the smoothing of
// landmarks and rectangles.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "fd_image.h"
#include "fd_log.h"
#include "handle.h"

namespace faced {

namespace {

// The copy writes 16 bytes from roi_left on, so what follows that field must keep the layout of
// detector_params. The score floor passed to the SDK is 0; for mode 0 the confidence test comes
// later, in detect.
void fill_params(DetectParams& p, const VYN_FD_DETECT_CONFIG& c, int32_t orientation,
                 uint64_t min_face) {
    std::memcpy(&p.roi_left, c.detector_params, 16);
    p.min_face_size = min_face;
    p.orientation = orientation;
    p.score_floor = 0.f;
}

// A null tracker is passed over, so set_detect_config can offer all three without asking which
// exist. h.tracker_options has to be filled before the call.
void push_tracker_options(_VYN_FD_API& h, void* tracker) {
    if (tracker) VYN_set_tracker_detector_options(tracker, -1, &h.tracker_options);
}

// Null means the context for the mode is absent, which detect answers with 1. A number without its
// own case, such as 2, gets the fast tracker's context, but detect then runs its general tracking
// branch, without the wake and delay steps of run_fast_tracker.
void* mode_context(const _VYN_FD_API& h, uint32_t mode) {
    switch (mode) {
    case 0: return h.normal_detector_handle;
    case 3: return h.fast_tracker_handle;
    case 4: return h.robust_tracker;
    case 5: return h.rect_detector;
    case 6: return h.tracker;
    default: return h.fast_tracker_handle;
    }
}

// The exception ends in entry, so the client sees -1 and not the status. Callers go on with their
// own list variable and not the return value: the two arguments are evaluated in no fixed order,
// so the second may be copied before the SDK call sets it.
const ResultList* checked(int status, const ResultList* list) {
    if (status != 0) throw VYNErrorCode{status};
    return list;
}

// Null stands for a missing list and for an empty one. The record type is the caller's choice and
// must fit the SDK call that filled the list.
template <typename T>
const T* items(const ResultList* list) {
    return list && list->count ? static_cast<const T*>(list->items) : nullptr;
}

// Keeps the tracked faces that pass the score floor (with smoothing, the
// mean with the previous frame's score); returns their number after the
// suppression.
int process_tracked(_VYN_FD_API& h, const ResultList* list) {
    const TrackRecord* faces = items<TrackRecord>(list);
    const size_t n = faces ? size_t(list->count) : 0;
    const float floor = h.config.confidence;
    std::vector<std::pair<size_t, float>> kept;
    if (h.score_smoothing) {
        // There is nothing to average with yet, so the frame is only stored and 0 is returned. A
        // frame without faces stores an empty list, and the next one starts over the same way.
        if (h.previous.empty()) {
            h.previous.assign(faces, faces + n);
            return 0;
        }
        // Faces are paired by position in the list, not by track id; one past the end of the
        // previous list has to wait a frame. Scores of 0.8 now and 0.4 before give 0.6, which
        // passes a floor of 0.5.
        for (size_t i = 0; i < n && i < h.previous.size(); ++i) {
            const float s = (faces[i].score + h.previous[i].score) * 0.5f;
            if (s > floor) kept.emplace_back(i, s);
        }
        // Stores the raw scores, and only after the loop has read the old ones, so a mean spans
        // two frames and does not feed the next mean.
        h.previous.assign(faces, faces + n);
    } else {
        for (size_t i = 0; i < n; ++i)
            if (faces[i].score > floor) kept.emplace_back(i, faces[i].score);
    }
    h.tracked.clear();
    for (const auto& [i, s] : kept) {
        h.tracked.push_back(faces[i]);
        h.tracked.back().score = s;
    }
    // Needed without score smoothing too: run_fast_tracker returns the size of previous on the
    // frames it bridges.
    if (!h.score_smoothing) h.previous = h.tracked;
    debug_line("VYN_track_frame rect nms");
    if (h.tracked.empty()) return 0;
    const int count = int(h.tracked.size());
    std::vector<VYN_POINT> tl(static_cast<size_t>(count)), br(static_cast<size_t>(count));
    std::vector<float> scores(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const TrackRecord& t = h.tracked[size_t(i)];
        tl[size_t(i)] = {float(t.left), float(t.top)};
        br[size_t(i)] = {float(t.right), float(t.bottom)};
        scores[size_t(i)] = t.score;
    }
    // The flags are indexed like h.tracked, not by score order, so the loop below can walk both
    // together.
    std::vector<bool> suppressed;
    const int survivors = face_rect_nms(count, tl.data(), br.data(), scores.data(), 0.1f,
                                        &suppressed);
    // the getters report indices 0..N-1: keep the survivors, in tracker order
    std::vector<TrackRecord> compact;
    compact.reserve(size_t(survivors));
    for (int i = 0; i < count; ++i)
        if (!suppressed[size_t(i)]) compact.push_back(h.tracked[size_t(i)]);
    h.tracked.swap(compact);
    return survivors;
}

// A small state machine on woken. A face sets it and zeroes the delay; while it is set, frames
// without faces count up m_track_delay_frame until track_delay clears it. With a track_delay of 3,
// two empty frames are bridged and the third gives 0 faces. While it is clear, empty frames count
// up frames_without_wakeup, which detect compares with wakeup_interval.
int run_fast_tracker(_VYN_FD_API& h, Image* frame) {
    ++h.frame_counter;
    debug_line("track frame:%d", int(h.frame_counter));
    const ResultList* list = nullptr;
    checked(VYN_track_frame(h.fast_tracker_handle, frame, &list), list);
    const size_t n = list ? size_t(list->count) : 0;
    debug_line("VYN_track_frame track num=%zu", n);
    const TrackRecord* faces = items<TrackRecord>(list);
    for (size_t i = 0; i < n && faces; ++i)
        debug_line("VYN_track_frame track index=%d conf %f", int(i), double(faces[i].score));
    if (n > 0) {
        h.m_track_delay_frame = 0;
        if (!h.woken) {
            h.woken = 1;
            debug_line("VYN_track_frame wake frame: %d", int(h.frames_without_wakeup));
        }
        return process_tracked(h, list);
    }
    if (h.woken) {
        ++h.m_track_delay_frame;
        if (h.m_track_delay_frame < h.config.track_delay) {
            debug_line("VYN_track_frame track_delay: %d, m_track_delay_frame: %d",
                       int(h.config.track_delay), int(h.m_track_delay_frame));
            // A bridged frame reports the earlier number of faces although the tracker found none.
            // smooth_faces stops at the nonzero delay, so the stored infos keep their last values.
            h.tracked.clear();
            return int(h.previous.size());
        }
        // Starting the count again from 0 lets detect wake the tracker before the coming frames.
        h.woken = 0;
        h.frames_without_wakeup = 0;
        return 0;
    }
    ++h.frames_without_wakeup;
    debug_line("VYN_track_frame no wake frame: %d", int(h.frames_without_wakeup));
    return 0;
}

// The fresh rectangle weighted against the stored one.
Rect4 blend(const Rect4& fresh, const Rect4& stored, float wn, float ws) {
    // The weights come from smoothing_weights and add up to 1. Results are cut toward zero: 111
    // fresh and 100 stored at 0.5 each give 105.5, kept as 105.
    return {int32_t(float(fresh.left) * wn + float(stored.left) * ws),
            int32_t(float(fresh.top) * wn + float(stored.top) * ws),
            int32_t(float(fresh.right) * wn + float(stored.right) * ws),
            int32_t(float(fresh.bottom) * wn + float(stored.bottom) * ws)};
}

// Smooths by index, with the movement of the top left corner measured against the width. The
// blended rectangle is stored and becomes the next frame's reference; h.rects keeps the detector's
// values.
void smooth_rects5(_VYN_FD_API& h, int count) {
    for (int i = 0; i < count; ++i) {
        const DetectRect& r = h.rects[size_t(i)];
        Rect4 fresh{r.left, r.top, r.right, r.bottom};
        // Both tests are needed. The list never shrinks here, so entries past the last frame's
        // count are stale; and reset_track empties the list without touching stored_rect5_count.
        if (i < h.stored_rect5_count && size_t(i) < h.smoothed_rects5.size()) {
            const Rect4& s = h.smoothed_rects5[size_t(i)];
            const float d = std::hypot(float(fresh.left - s.left), float(fresh.top - s.top));
            float ws, wn;
            smoothing_weights(d, float(std::abs(fresh.right - fresh.left)), &ws, &wn);
            fresh = blend(fresh, s, wn, ws);
            h.smoothed_rects5[size_t(i)] = fresh;
        } else if (size_t(i) < h.smoothed_rects5.size()) {
            h.smoothed_rects5[size_t(i)] = fresh;
        } else {
            h.smoothed_rects5.push_back(fresh);
        }
    }
    h.stored_rect5_count = count;
}

// Grows the list just far enough to hold index k; entries in a gap are value-initialised.
template <typename T>
void put_at(std::vector<T>& list, size_t k, const T& value) {
    if (list.size() <= k) list.resize(k + 1);
    list[k] = value;
}

// The limit is inclusive and applies to each edge: with a hold of 2, a shift of 2 still passes,
// while a single edge shifted by 3 fails.
bool within_hold(const Rect4& a, const Rect4& b, int hold) {
    return std::abs(a.left - b.left) <= hold && std::abs(a.top - b.top) <= hold &&
           std::abs(a.right - b.right) <= hold && std::abs(a.bottom - b.bottom) <= hold;
}

// Builds each face's info from the raw result, blends it with the entry stored at the same index
// and stores the blend as the next reference. It must run after h.detected or h.tracked has been
// filled for the frame, as face_info_fill reads them.
void smooth_faces(_VYN_FD_API& h, int count) {
    const uint32_t mode = h.config.detectmode;
    for (int i = 0; i < count; ++i) {
        // A nonzero delay marks a frame bridged by run_fast_tracker: h.tracked is empty then, and
        // the stored entries must stay as they are.
        if (h.m_track_delay_frame != 0) break;
        VYN_FACE_INFO info;
        // face_info_fill does not write every field: landmarks without a matching tag, and the
        // face_id in mode 0, stay at this 0.
        std::memset(&info, 0, sizeof info);
        if (face_info_fill(h, i, info) != 0) break;
        Landmarks81 points;
        std::copy(info.landmarks, info.landmarks + 81, points.begin());
        Rect4 rect{info.left, info.top, info.right, info.bottom};
        const size_t k = size_t(i);
        if (i < h.stored_face_count && k < h.smoothed_landmarks.size() &&
            k < h.smoothed_rects.size()) {
            const Landmarks81& sp = h.smoothed_landmarks[k];
            const Rect4& sr = h.smoothed_rects[k];
            // The point that moved farthest sets one pair of weights for all 81 points and the
            // rectangle, so the face is smoothed as a whole and its parts do not drift apart.
            float d = 0.f;
            for (int j = 0; j < 81; ++j)
                d = std::max(d, std::hypot(points[size_t(j)].x - sp[size_t(j)].x,
                                           points[size_t(j)].y - sp[size_t(j)].y));
            float ws, wn;
            smoothing_weights(d, float(std::abs(rect.right - rect.left)), &ws, &wn);
            for (int j = 0; j < 81; ++j) {
                points[size_t(j)].x = points[size_t(j)].x * wn + sp[size_t(j)].x * ws;
                points[size_t(j)].y = points[size_t(j)].y * wn + sp[size_t(j)].y * ws;
            }
            rect = blend(rect, sr, wn, ws);
            if (mode == 3) {
                debug_line("track rect smooth l:%d, r:%d, b:%d, t:%d ", rect.left, rect.right,
                           rect.bottom, rect.top);
                debug_line("track rect last l:%d, r:%d, b:%d, t:%d ", sr.left, sr.right,
                           sr.bottom, sr.top);
                // Skips the store altogether, so a face that barely moved keeps its old info and
                // landmarks as well as its rectangle, and slow drift is still measured from that
                // older reference.
                if (within_hold(rect, sr, h.rect_hold)) continue;
            }
        }
        // The info gets the smoothed points and rectangle, while its score and face_id stay those
        // of the current frame.
        std::copy(points.begin(), points.end(), info.landmarks);
        info.left = rect.left, info.top = rect.top, info.right = rect.right,
        info.bottom = rect.bottom;
        // each face's entries at its own index in every list: a reset refused
        // with 104 empties the landmark sets alone
        put_at(h.stored_infos, k, info);
        put_at(h.smoothed_landmarks, k, points);
        put_at(h.smoothed_rects, k, rect);
        if (h.face_flags.size() <= k) h.face_flags.resize(k + 1);  // appended: all 0 but
        h.face_flags[k][0] = 1;
    }
    // Only new entries get these start values; indices already present keep their countdown and
    // sum.
    const float window = h.config.smile_window;
    if (h.smile_countdown.size() < size_t(count)) h.smile_countdown.resize(size_t(count), window);
    if (h.smile_sum.size() < size_t(count)) h.smile_sum.resize(size_t(count), 0.f);
    // Limits the history used on the next frame: a face at or past this index starts unsmoothed,
    // even if the lists still hold an older entry there.
    h.stored_face_count = count;
}

}  // namespace

// Maps 0, 90, 180 and 270 degrees to 0, 3, 2 and 1; full turns drop out, so 450 gives 3 like 90.
// Other angles would be rounded down, but set_detect_config refuses them first.
int orientation_code(uint32_t rotation) {
    static const int kCodes[4] = {0, 3, 2, 1};
    return kCodes[(rotation / 90) % 4];
}

// Weighs the stored value by the movement d relative to the face width w: the smaller the
// movement, the more the stored value counts. With w = 100 and d = 2.5 the first limit above d is
// 3, so both weights are 0.5. From 4 percent of the width on, and for a width of 0, the fresh
// value is taken alone.
void smoothing_weights(float d, float w, float* stored, float* fresh) {
    static const float kLimits[5] = {0.01f, 0.02f, 0.03f, 0.035f, 0.04f};
    static const float kStored[6] = {1.0f, 0.7f, 0.5f, 0.3f, 0.1f, 0.0f};
    int k = 0;
    while (k < 5 && !(d < kLimits[k] * w)) ++k;
    *stored = kStored[k];
    *fresh = 1.0f - kStored[k];
}

int face_rect_nms(int n, const VYN_POINT* tl, const VYN_POINT* br, const float* scores,
                  float t, std::vector<bool>* suppressed_out) {
    // Corners are inclusive, hence the + 1: x from 10 to 19 is 10 wide.
    std::vector<float> area(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        area[size_t(i)] = (br[i].x - tl[i].x + 1) * (br[i].y - tl[i].y + 1);
    // ascending scores; equal scores in index order
    std::vector<int> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return scores[a] < scores[b]; });
    std::vector<bool> suppressed(size_t(n), false);
    for (int k = 0; k < n; ++k) {
        const int c = order[size_t(k)];
        if (suppressed[size_t(c)]) continue;
        for (int m = k + 1; m < n; ++m) {
            const int d = order[size_t(m)];
            if (suppressed[size_t(d)]) continue;
            // Measured in whole pixels after truncation and, like the areas, inclusive: a
            // difference of 0 is still an overlap one pixel wide, and a negative one means the
            // boxes are apart.
            const float iw = std::trunc(std::min(br[d].x, br[c].x)) -
                             std::trunc(std::max(tl[c].x, tl[d].x));
            const float ih = std::trunc(std::min(br[d].y, br[c].y)) -
                             std::trunc(std::max(tl[c].y, tl[d].y));
            if (iw >= 0 && ih >= 0 && (iw + 1) * (ih + 1) / area[size_t(d)] > t)
                suppressed[size_t(d)] = true;
        }
    }
    const int survivors = int(std::count(suppressed.begin(), suppressed.end(), false));
    if (suppressed_out) suppressed_out->swap(suppressed);
    return survivors;
}

// Fills slots first to last - 1, each with the point that carries the slot's tag in kLandmarkTags.
// A slot whose tag is absent keeps its old value, so callers clear the array beforehand. The count
// is capped because it comes from the record and indexes fixed arrays.
void remap_landmarks(const LandmarkRecord& record, VYN_POINT* points, int first, int last) {
    const uint64_t n = std::min<uint64_t>(record.count, VYN_MAX_LANDMARKS);
    for (int i = first; i < last; ++i) {
        for (uint64_t k = 0; k < n; ++k) {
            if (record.tags[k] != kLandmarkTags[i]) continue;
            points[i] = {record.points[k].x, record.points[k].y};
            break;  // the first point of a repeated tag
        }
    }
}

// Reads h.detected in mode 0 when it holds faces, and h.tracked otherwise. An index out of range
// gives 1 and leaves r untouched. Only tracked faces have an id, cut here to its low 32 bits.
int face_info_fill(const _VYN_FD_API& h, int32_t i, VYN_FACE_INFO& r) {
    if (!h.detected.empty() && h.config.detectmode == 0) {
        if (i < 0 || size_t(i) >= h.detected.size()) return 1;
        const FaceRecord& f = h.detected[size_t(i)];
        r.left = f.left, r.top = f.top, r.right = f.right, r.bottom = f.bottom;
        r.score = f.score;
        remap_landmarks(f.landmarks, r.landmarks);
        return 0;
    }
    if (i < 0 || size_t(i) >= h.tracked.size()) return 1;
    const TrackRecord& t = h.tracked[size_t(i)];
    r.left = t.left, r.top = t.top, r.right = t.right, r.bottom = t.bottom;
    r.score = t.score;
    remap_landmarks(t.landmarks, r.landmarks);
    r.face_id = uint32_t(uint64_t(t.track_id));
    return 0;
}

// The copy holds the values as set_detect_config corrected them: a client that set mode 1 reads
// back 4.
int get_detect_config(const _VYN_FD_API* h, VYN_FD_DETECT_CONFIG* out) {
    if (!h) return 2;
    if (!out) return 1;
    *out = h->config;
    return 0;
}

// Refuses a bad config before anything is written, so the handle keeps its former settings on 1.
// After that, out-of-range values are replaced, not refused, and the parameters and tracker
// options are derived from the corrected copy, which is why the corrections come first.
int set_detect_config(_VYN_FD_API* h, const VYN_FD_DETECT_CONFIG* config) {
    if (!h) return 2;
    if (!config || config->minface == 0 || config->rotation % 90 != 0) return 1;
    VYN_FD_DETECT_CONFIG& c = h->config;
    c = *config;
    if (c.confidence < 0 || c.confidence > 1) c.confidence = 0.1f;
    if (c.wakeup_interval > h->wakeup_ceiling) c.wakeup_interval = h->wakeup_default;
    if (c.track_delay > h->wakeup_ceiling) c.track_delay = h->wakeup_default;
    if (c.detectmode == 1) c.detectmode = 4;
    const int orientation = orientation_code(c.rotation);
    fill_params(h->detect_params, c, orientation, c.minface);
    fill_params(h->rect_params, c, orientation, c.minface);
    TrackerDetectorOptions& t = h->tracker_options;
    // Clears the whole record first, so fields not set below go to the trackers as 0.
    std::memset(&t, 0, sizeof t);
    std::memcpy(&t.roi_left, c.detector_params, 16);
    t.min_face_size = c.minface;
    t.orientation = orientation;
    t.rate = c.detectfps;
    h->subsampling = 1;
    h->score_smoothing = c.score_smoothing;
    h->pose_rect = c.pose_rect;
    h->smile_threshold = c.smile_threshold;
    push_tracker_options(*h, h->fast_tracker_handle);
    push_tracker_options(*h, h->robust_tracker);
    push_tracker_options(*h, h->tracker);
    // By now the config is stored and the trackers have their options, so 104 reports a missing
    // context and does not undo the change. Modes 5 and 6 are not tested here; detect answers 1 if
    // their context is absent.
    if ((c.detectmode == 4 && !h->robust_tracker) || (c.detectmode == 3 && !h->fast_tracker_handle) ||
        (c.detectmode == 0 && !h->normal_detector_handle))
        return 104;
    debug_line("setconfig  detectfps=%f minface=%d detectmode=%d confidence=%f rotation=%d "
               "attr_fps=%d",
               double(c.detectfps), int(c.minface), int(c.detectmode), double(c.confidence),
               int(c.rotation), int(h->attribute_interval));
    return 0;
}

// Returns 2 for a null handle or image and 1 for a null count, a missing context or an unusable
// image. *face_count is written only on success; an SDK failure leaves by exception before that.
int detect(_VYN_FD_API* h, VYN_FD_IMAGE* image, int32_t* face_count) {
    if (!h || !image) return 2;
    if (!face_count) return 1;
    const uint32_t mode = h->config.detectmode;
    if (!mode_context(*h, mode)) return 1;
    // Wakes the tracker for a limited run of empty frames. After a loss sets the count to 0, an
    // interval of 3 gives a wake before each of the next three empty frames and then none.
    if (mode == 3 && !h->woken && h->frames_without_wakeup < h->config.wakeup_interval) {
        debug_line("VYN_tracker_wake_up, wake_up = %d", int(h->config.wakeup_interval));
        VYN_tracker_wake_up(h->fast_tracker_handle);
    }
    if (!has_pixel_data(*image)) {
        debug_line("detect data or format error!");
        return 1;
    }
    int w = 0, hgt = 0;
    float r = 1.f;
    Image* frame = mode == 0 ? to_vynimage_detect(*image, &w, &hgt, &r)
                             : to_vynimage(*image, h->subsampling, &w, &hgt);
    if (!frame) {
        debug_line("detect data or format error!");
        return 1;
    }
    // Its lifetime covers the rest of the function, including an exit by an exception from
    // checked.
    const ImageRelease release{frame};

    // Scales minface with the square root of the area ratio. Against a reference of 640x480, a
    // 1280x960 frame has four times the area, so s is 2 and a minface of 60 becomes 120.
    const float s = std::sqrt(float(w) * float(hgt) / float(h->reference_width * h->reference_height));
    // 64 bits: a minface near 2^32 times s does not fit an i32
    const int64_t min_face = int64_t(s * float(h->config.minface));
    if (min_face != h->last_min_face) {
        if (mode == 3) {
            // Remembered so that frames of an unchanged size do not push the same options again.
            h->last_min_face = min_face;
            h->tracker_options.min_face_size = uint64_t(min_face);
            if (h->fast_tracker_handle) {
                push_tracker_options(*h, h->fast_tracker_handle);
                debug_line("track minface %lu", (unsigned long)min_face);
            }
        } else if (mode == 0) {
            h->detect_params.min_face_size = 0;
            debug_line("detect minface %lu", 0ul);
        }
    }

    const uint64_t start = now_us();
    int count = 0;
    if (mode == 0) {
        const ResultList* list = nullptr;
        checked(VYN_detect(h->normal_detector_handle, frame, &h->detect_params, &list), list);
        const size_t n = list ? size_t(list->count) : 0;
        debug_line("VYN_detect detect num=%zu", n);
        const FaceRecord* faces = items<FaceRecord>(list);
        // Cleared only after the SDK call has succeeded; a throw above leaves the faces of the
        // earlier frame in place.
        h->detected.clear();
        for (size_t i = 0; i < n && faces; ++i) {
            if (!(faces[i].score > h->config.confidence)) continue;
            FaceRecord f = faces[i];
            // Brings the face back from the converted frame to the client's image: with r = 2, a
            // left edge of 50 becomes 100. Rectangle and landmarks must be scaled together to stay
            // in the same coordinates.
            if (r != 1.f) {
                f.left = int32_t(float(f.left) * r), f.top = int32_t(float(f.top) * r);
                f.right = int32_t(float(f.right) * r), f.bottom = int32_t(float(f.bottom) * r);
                for (uint64_t k = 0; k < std::min<uint64_t>(f.landmarks.count, VYN_MAX_LANDMARKS); ++k)
                    f.landmarks.points[k].x *= r, f.landmarks.points[k].y *= r;
            }
            h->detected.push_back(f);
        }
        count = int(h->detected.size());
    } else if (mode == 3) {
        count = run_fast_tracker(*h, frame);
    } else if (mode == 5) {
        const ResultList* list = nullptr;
        checked(VYN_detect_rect(h->rect_detector, frame, &h->rect_params, &list), list);
        const DetectRect* rects = items<DetectRect>(list);
        // With no result the range is empty, so the assignment also clears the rectangles of the
        // frame before.
        h->rects.assign(rects, rects + (rects ? list->count : 0));
        count = int(h->rects.size());
    } else {
        const ResultList* list = nullptr;
        checked(VYN_track_frame(mode_context(*h, mode), frame, &list), list);
        count = process_tracked(*h, list);
    }
    debug_line("algo mode=%d time= %llu", int(mode), (unsigned long long)(now_us() - start));
    // Mode 5 fills h.rects, which has no landmarks, so it has its own smoothing and history.
    if (mode == 5)
        smooth_rects5(*h, count);
    else
        smooth_faces(*h, count);
    *face_count = count;
    return 0;
}

// Drops the smoothing history so that the next frame is taken unblended. The stored counts stay,
// which is harmless because the smoothing loops also test the list sizes. With score smoothing,
// the emptied previous list makes the next tracked frame report 0 faces.
int reset_track(_VYN_FD_API* h) {
    if (!h) return 2;
    // the tracker is reset, or 104 given, only when there are smoothed faces
    if (!h->smoothed_landmarks.empty()) {
        h->smoothed_landmarks.clear();
        void* t = h->config.detectmode == 4   ? h->robust_tracker
                  : h->config.detectmode == 3 ? h->fast_tracker_handle
                                              : nullptr;
        if (!t) return 104;
        VYN_reset_tracker_context(t);
    }
    h->smoothed_rects5.clear();
    h->smoothed_rects.clear();
    h->previous.clear();
    h->stored_infos.clear();
    return 0;
}

// Needs only the fast tracker's context and does not look at the configured mode; without that
// context it returns 1.
int track_wake_up(_VYN_FD_API* h) {
    if (!h) return 2;
    if (!h->fast_tracker_handle) return 1;
    VYN_tracker_wake_up(h->fast_tracker_handle);
    return 0;
}

}  // namespace faced
