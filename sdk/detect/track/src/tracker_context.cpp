/*
 * Builds face trackers from a model pack and runs them behind C entry points. A make call goes
 * through ContextMaker and TrackerFamily to make_tracker_context, which picks a builder by the
 * pack's kind string: one assembles detectors, their workers and a tracking landmark step, the
 * other a single detector with a score model. Later calls pass on_tracker, which turns away a
 * context that is not ready, and then reach the context, where m_mutex serialises the work on the
 * engine. Tracks come back as records stored in the context itself, so a result list holds good
 * only until the next track call or the end of the context. The config values are read from one
 * stream in sequence, so the order of the reads in the builders is part of the pack format.
 */
#include "sdk/track/tracker_context.h"

#include <cstring>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/context_maker.h"
#include "sdk/detect/detector_driver.h"
#include "sdk/device_option.h"
#include "sdk/entry.h"
#include "sdk/family.h"
#include "sdk/image/image.h"
#include "sdk/landmark/extend_landmark_driver.h"
#include "sdk/landmark/fine_landmark_driver.h"
#include "sdk/landmark/landmark_drivers.h"
#include "sdk/log.h"
#include "sdk/model/pack_reader.h"
#include "sdk/track/iou_tracker.h"
#include "sdk/track/multi_detector_tracker.h"

namespace sdk {

namespace {

// These structs cross the C entry points, so a caller compiled against another layout would read
// the wrong fields. A change of size or offset stops the build here.
static_assert(sizeof(TrackerDetectorOptions) == 40, "TrackerDetectorOptions layout");
static_assert(sizeof(TrackerOptions) == 1104, "TrackerOptions layout");
static_assert(sizeof(TrackRecord) == 4984, "TrackRecord layout");
static_assert(offsetof(TrackRecord, attributes) == 4696, "TrackRecord layout");

// Stands in for a null options pointer. Everything is zero but the duty ratio, which is set to 1.
TrackerDetectorOptions default_detector_options() {
    TrackerDetectorOptions o{};
    o.duty_ratio = 1.0f;
    return o;
}

// Sets only what belongs to the detector. The duty ratio and the rate in the same options go to
// the worker, so code that applies a full set of options must do both.
void apply_region(DetectionStep& d, const TrackerDetectorOptions& o) {
    d.set_roi(o.roi_left, o.roi_top, o.roi_right, o.roi_bottom);
    d.set_min_face_size(o.min_face_size);
    d.set_orientation(o.orientation);
}

void fill_record(TrackRecord& r, const TrackedFace& t) {
    // The signed id handed out here is cast back to uint64_t in VYN_remove_track, so an id above
    // the int64_t range shows as negative but still finds its track.
    r.track_id = int64_t(t.id);
    r.score = t.score;
    r.left = t.box.left;
    r.top = t.box.top;
    r.right = t.box.right;
    r.bottom = t.box.bottom;
    copy_landmarks(t.landmarks, r.landmarks);
}

// What every kind shares: the engine, the description, the records.
template <typename Engine>
class TrackerContextParts : public TrackerContext {
public:
    // Covers the kinds that have no members for the engine to outlive. A derived class that does
    // have such members must call shut_down in its own destructor, since they are gone by the time
    // this one runs; the second call then finds a null engine and does nothing more.
    ~TrackerContextParts() override { shut_down(); }

    const char* describe() override { return m_description.c_str(); }
    int color_spaces() override { return m_engine->color_spaces(); }

    void remove_track(uint64_t id) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_engine->remove(id);
    }

    void reset() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_engine->reset();
    }

    std::string m_description;

protected:
    // Under m_mutex.
    const ResultList* hand_out(const std::vector<TrackedFace>& tracks, bool pose,
                               bool attributes) {
        // The records are reused between calls, so pointers from an earlier result may dangle or
        // show new tracks after this line. An empty track list gives a result of size 0, not a
        // null pointer.
        m_results.resize(tracks.size());
        for (size_t k = 0; k < tracks.size(); ++k) {
            TrackRecord& r = m_results[k];
            fill_record(r, tracks[k]);
            if (pose) {
                r.has_pose = tracks[k].has_pose ? 1 : 0;
                // When there is no pose, the pose values of a reused record are left as they were,
                // so they mean something only while has_pose is 1.
                if (tracks[k].has_pose) std::memcpy(r.pose, tracks[k].pose.data(), sizeof r.pose);
            } else {
                r.has_pose = 0;
            }
            if (attributes)
                std::memcpy(r.attributes, tracks[k].attributes.data(), sizeof r.attributes);
        }
        // Set again on each call because the resize above may have moved the records.
        m_result = {m_results.data(), m_results.size()};
        return &m_result;
    }

    // Not ready any more, then the engine goes (joining its threads) before
    // anything it may still use.
    void shut_down() {
        {
            // The lock makes a running operation finish before the context stops being ready. It
            // is released again before the engine goes, so m_mutex is not held while the engine's
            // threads are joined.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ready = false;
        }
        m_engine.reset();
    }

    std::vector<TrackRecord> m_results;
    std::mutex m_mutex;  // serialises the operations but wake_up
    ResultList m_result{};

public:
    std::unique_ptr<Engine> m_engine;
};

class MultiDetectorTrackerContext : public TrackerContextParts<MultiDetectorTracker> {
public:
    // m_device_holders, m_detectors and m_workers are members of this class and would be destroyed
    // before the base destructor runs. The engine's threads must be gone before that, so it is
    // shut down here already.
    ~MultiDetectorTrackerContext() override { shut_down(); }

    const ResultList* track(const Image& frame) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return hand_out(m_engine->track(&frame), true, m_copy_attributes);
    }

    void wake_up() override {
        // Runs without m_mutex, so it can get through while a track call holds the lock. That
        // works because m_workers is filled during the build and not changed afterwards; code that
        // alters the list later would need a lock here too.
        for (DetectorWorker* w : m_workers) w->wake();
    }

    // Index -1 means all detectors, and null options put the defaults back. Both index checks come
    // before the first setter, so a refused call changes nothing.
    void set_detector_options(int32_t index, const TrackerDetectorOptions* options) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        const TrackerDetectorOptions o = options ? *options : default_detector_options();
        // The cast to int32_t matters: compared with an unsigned size, -1 would turn into a huge
        // number and be refused as out of range.
        if (index < -1 || index >= int32_t(m_detectors.size()))
            sdk_error(7, "detector index is out of range");
        // In grid use the detectors share one DetectionGrid, so options cannot be given to one of
        // them alone.
        if (index != -1 && m_is_grid) sdk_error(7, "detector index must be -1 for grid use");
        // With three detectors, -1 gives the range 0 to 3 and index 1 gives the range 1 to 2, the
        // end not included.
        const size_t first = index == -1 ? 0 : size_t(index);
        const size_t last = index == -1 ? m_detectors.size() : first + 1;
        for (size_t i = first; i < last; ++i) apply_region(*m_detectors[i], o);
        for (size_t i = first; i < last; ++i) {
            m_workers[i]->set_duty_ratio(o.duty_ratio);
            m_workers[i]->set_rate(o.rate);
        }
    }

    int32_t m_config_word = 0;  // the flags, or the v2 code
    bool m_is_grid = false;
    bool m_copy_attributes = false;
    std::vector<DeviceOptionHolder> m_device_holders;  // outlive the engine's threads
    std::vector<DetectionStep*> m_detectors;  // owned by the workers
    std::vector<DetectorWorker*> m_workers;   // owned by the engine's group
};

class MultiDetectorTrackerContextV2 final : public MultiDetectorTrackerContext {
public:
    // The context classes differ only in this flag, which makes track copy the attributes into the
    // records. The other v2 differences lie in make_multi_detector.
    MultiDetectorTrackerContextV2() { m_copy_attributes = true; }
};

class IouTrackerContext final : public TrackerContextParts<IouTracker> {
public:
    const ResultList* track(const Image& frame) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return hand_out(m_engine->track(&frame), false, true);
    }

    void wake_up() override {}

    void set_detector_options(int32_t, const TrackerDetectorOptions* o) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Unlike the multi-detector kind, null leaves the current settings alone instead of
        // restoring defaults. The index and the duty ratio have no effect here.
        if (!o) return;
        m_engine->set_detector_options(o->roi_left, o->roi_top, o->roi_right, o->roi_bottom,
                                       o->min_face_size, o->orientation, iou_job_ms_of_rate(o->rate));
    }
};

std::string number_line(const char* label, float v) {
    return std::string(label) + std::to_string(v) + "\n";
}

// Makes a driver from model i, the stream's position kept for the next copy.
template <typename Make>
auto from_model(FileConfigReader& reader, int i, Make make) {
    // Each detector gets its own driver from the same model. Without the restore, the second
    // detector would start reading where the first one stopped.
    InputStream& stream = *reader.model_stream(i);
    std::unique_ptr<PositionToken> position = stream.save_position();
    auto driver = make(stream, *reader.load_context(i, 0));
    stream.restore_position(*position);
    return driver;
}

// The landmark steps a multi-detector pack chooses.
struct MultiChoice {
    bool rect_score;
    enum Tracking { kScore, kFineScore, kPose, kExtend, kDense } tracking;
};

MultiChoice choose_v1(int32_t flags) {
    // Bits 0 and 2 choose the tracking step and bit 1 the rect step. Flags 0 give kFineScore, 1
    // kScore and 5 kPose; 3 is kScore with the scored rect step. Flags 4 or 6 name no step and are
    // refused.
    const bool b0 = flags & 1, b2 = flags & 4;
    if (b2 && !b0) sdk_error(4, "tracker flags choose no tracking landmark step");
    return {bool(flags & 2), b0 ? (b2 ? MultiChoice::kPose : MultiChoice::kScore)
                                : MultiChoice::kFineScore};
}

// The score digit's errors come at the first detector, the refiner's after
// the detectors; codes that would build no step are refused first.
void refuse_negative_code(int32_t code) {
    // The remainder takes the sign of the code, so -15 gives -15 and fails here, while -5 passes
    // this line and fails the next. A code such as -100 leaves 0 in both and goes on as code 0.
    if (code % 100 < -9) sdk_error(4, "config code chooses no rect landmark step");
    if (code % 10 < 0) sdk_error(4, "config code chooses no tracking landmark step");
}
void check_score_type(int32_t code) {
    // The tens digit must be 0: code 12 is refused, while 102 passes, as the hundreds are not
    // looked at.
    if (code % 100 >= 10) sdk_error(4, "unkown lmk score type");
}
MultiChoice::Tracking refiner_of(int32_t code) {
    // The last digit picks the step, so code 102 gives kDense. The default branch returns nothing
    // and relies on sdk_error not coming back.
    switch (code % 10) {
    case 0: return MultiChoice::kScore;
    case 1: return MultiChoice::kExtend;
    case 2: return MultiChoice::kDense;
    default: sdk_error(4, "unkown lmk refiner type");
    }
}

struct MultiBuild {
    TrackerOptions options;
    bool has_options;
    bool one_face;
    TrackerCoreOptions core;
};

std::unique_ptr<TrackingStep> make_tracking_step(FileConfigReader& reader,
                                                 MultiChoice::Tracking kind,
                                                 const DeviceOption& dev, bool one_face,
                                                 const StageMakers& makers) {
    // Model 2 is read directly and not through from_model, because only one tracking step is built
    // and no later copy needs the stream's position.
    InputStream& s2 = *reader.model_stream(2);
    LoadContext& c2 = *reader.load_context(2, 0);
    switch (kind) {
    case MultiChoice::kScore:
        return make_scored_landmark_tracking_step(make_score_landmark_driver(s2, c2, dev, one_face),
                                                  landmark_face_box());
    case MultiChoice::kFineScore: {
        LandmarkStage fine = makers.fine(s2, c2, dev);
        // The only step that needs a fourth model, so a pack is asked for model 3 only when its
        // flags choose this one.
        ScoreStage score = makers.score(*reader.model_stream(3), *reader.load_context(3, 0), dev);
        return make_fine_score_tracking_step(std::move(fine), std::move(score), landmark_face_box());
    }
    case MultiChoice::kPose: {
        std::shared_ptr<PoseLandmarkDriver> pose(make_pose_landmark_driver(s2, c2, dev));
        // The lambda holds a bare pointer, so it relies on the shared_ptr passed beside it to keep
        // the driver alive for as long as the step can call it.
        PoseLandmarkDriver* raw = pose.get();
        return make_pose_tracking_step(
                pose,
                [raw](const std::vector<LandmarkInput>& in) {
                    std::vector<PoseLandmarks> out;
                    out.reserve(in.size());
                    // The landmarks are moved out of the driver's results, which must not be read
                    // again after this loop.
                    for (PoseLandmarkResult& r : raw->run(in))
                        out.push_back({r.score, std::move(r.landmarks), r.pose_values()});
                    return out;
                },
                landmark_face_box());
    }
    case MultiChoice::kExtend:
        return make_extend_landmark_tracking_step(makers.extend(s2, c2, dev, 0, 0, one_face),
                                                  landmark_face_box());
    case MultiChoice::kDense: {
        // Scored like the score landmark step: a face the model no longer
        // sees falls below the track threshold.
        std::shared_ptr<DenseLandmarkDriver> dense(make_dense_landmark_driver(s2, c2, dev));
        DenseLandmarkDriver* raw = dense.get();
        return make_scored_landmark_tracking_step(
                dense, [raw](const std::vector<LandmarkInput>& in) { return raw->run(in); },
                landmark_face_box());
    }
    }
    // Reached only if kind holds a value outside the enum, since each named case returns.
    sdk_fail("unknown tracking step");
}

std::unique_ptr<TrackerContext> make_multi_detector(FileConfigReader& reader,
                                                    const TrackerOptions* options,
                                                    const StageMakers& makers) {
    const bool v2 = reader.kind() == "ctx/tracker/multidet/v2";
    std::unique_ptr<MultiDetectorTrackerContext> ctx =
            v2 ? std::make_unique<MultiDetectorTrackerContextV2>()
               : std::make_unique<MultiDetectorTrackerContext>();
    InputStream& config = *reader.config_stream();
    // The word, the NMS threshold and the track threshold lead both multi-detector formats. A
    // fourth value may follow and is read further down, so these reads must keep their order and
    // number.
    const int32_t word = read_value<int32_t>(config);
    const float nms = read_value<float>(config);
    const float track_threshold = read_value<float>(config);
    ctx->m_config_word = word;
    std::string& text = ctx->m_description;
    text += number_line("NMS threshold: ", nms);
    text += number_line("track threshold: ", track_threshold);

    MultiChoice choice{};
    if (v2) {
        // Runs before a model is loaded, so a negative code fails early. The tracking choice stays
        // open until refiner_of reads the last digit after the detectors are built.
        refuse_negative_code(word);
        choice.rect_score = true;
    } else {
        choice = choose_v1(word);
    }

    // Devices.
    TrackerOptions o{};
    int32_t type = 2;
    // Without options the tracker is type 2: one inline detector behind a 1 by 1 grid, with 3
    // misses allowed. Given options replace the whole struct, so none of these defaults fill in
    // their zero fields.
    o.tracker_type = 2;
    o.config.single.grid_options = default_detector_options();
    o.config.single.max_misses = 3;
    o.config.single.grid_rows = o.config.single.grid_cols = 1;
    o.config.single.max_faces = -1;
    if (options) {
        o = *options;
        type = o.tracker_type;
    }
    // The result points into o for the detector devices, so o must stay in place while core is
    // used. An unknown type or a bad detector count is refused here, before the loops index the
    // option arrays.
    TrackerCoreOptions core = to_core_options(o);
    if (options) {
        // One holder is made for the common device and, for types 0 and 1, one more per detector.
        // They live in the context because the engine's threads may need them after this function
        // returns.
        ctx->m_device_holders.emplace_back(o.device_option);
        if (type != 2)
            for (int32_t i = 0; i < core.detector_count; ++i)
                ctx->m_device_holders.emplace_back(core.detector_devices[i]);
    } else {
        ctx->m_device_holders.emplace_back(false);
        // Only core.device gets the default; core.detector_devices still points at
        // o.device_option, which was not filled in. That is why the detector loop takes
        // core.device for type 2.
        core.device = ctx->m_device_holders.back().value();
    }
    const bool one_face = o.one_face_at_a_time != 0;

    std::shared_ptr<DetectionGrid> grid;
    // Types 1 and 2 put the region on one grid that the detectors share. Type 0 leaves the grid
    // null, and each detector gets its own region in the loop below.
    if (type == 1 || type == 2) {
        const bool shared = type == 1;
        const TrackerDetectorOptions& g =
                shared ? o.config.shared_grid.grid_options : o.config.single.grid_options;
        grid = std::make_shared<DetectionGrid>(
                shared ? o.config.shared_grid.grid_rows : o.config.single.grid_rows,
                shared ? o.config.shared_grid.grid_cols : o.config.single.grid_cols);
        grid->set_roi(g.roi_left, g.roi_top, g.roi_right, g.roi_bottom);
        grid->set_min_face_size(g.min_face_size);
        grid->set_orientation(g.orientation);
    }
    ctx->m_is_grid = type == 1;

    std::vector<std::unique_ptr<DetectorWorker>> workers;
    for (int32_t i = 0; i < core.detector_count; ++i) {
        const DeviceOption dev = type == 2 ? core.device : core.detector_devices[i];
        std::unique_ptr<DetectionStep> detector =
                detection_step(from_model(reader, 0, [&](InputStream& s, LoadContext& c) {
                    return make_detector_driver(s, c, dev, 0, 0, false);
                }));
        detector->set_nms_threshold(nms);
        // The detectors all come from model 0, so the description names it once, whatever their
        // count. The rect step is handled the same way.
        if (i == 0) text += "detector: " + detector->name() + "\n";
        if (type == 0) apply_region(*detector, o.config.independent.detector_options[i]);
        else detector = std::make_unique<GridDetectorDriver>(std::move(detector), grid);
        // Taken after the grid wrapper is in place, so later option changes go through the
        // wrapper. The pointer stays good when the unique_ptr moves into the worker.
        DetectionStep* detector_ptr = detector.get();

        if (v2 && i == 0) check_score_type(word);
        std::unique_ptr<RectLandmarkStep> rect =
                choice.rect_score
                        ? rect_landmark_step(from_model(reader, 1, [&](InputStream& s, LoadContext& c) {
                              return make_rect_score_landmark_driver(s, c, dev, one_face, 0);
                          }))
                        : rect_landmark_step(from_model(reader, 1, [&](InputStream& s, LoadContext& c) {
                              return make_rect_landmark_driver(s, c, dev);
                          }));
        if (i == 0)
            text += std::string(choice.rect_score ? "rect score landmark: " : "rect landmark: ") +
                    rect->name() + "\n";
        std::unique_ptr<DetectorWorker> w =
                type == 2 ? make_inline_worker(std::move(detector), std::move(rect), landmark_face_box())
                          : make_threaded_worker(std::move(detector), std::move(rect),
                                                 landmark_face_box());
        // An inline worker gets no duty ratio or rate during the build. Type 0 takes them from
        // each detector's own options, type 1 from the common grid options.
        if (type != 2) {
            const TrackerDetectorOptions& d = type == 0 ? o.config.independent.detector_options[i]
                                                        : o.config.shared_grid.grid_options;
            w->set_duty_ratio(d.duty_ratio);
            w->set_rate(d.rate);
        }
        ctx->m_detectors.push_back(detector_ptr);
        ctx->m_workers.push_back(w.get());
        workers.push_back(std::move(w));
    }
    auto group = std::make_unique<DetectorWorkerGroup>(std::move(workers));

    if (v2) choice.tracking = refiner_of(word);
    std::unique_ptr<TrackingStep> step =
            make_tracking_step(reader, choice.tracking, core.device, one_face, makers);
    text += "tracking landmark: " + step->name() + "\n";

    float detection_threshold = 0.f;
    // The fourth config value is there for v2 packs and for flags with bit 1, which are exactly
    // the packs with a scored rect step. Otherwise the threshold stays 0 and nothing is read.
    if (v2 || (word & 2)) {
        detection_threshold = read_value<float>(config);
        text += number_line("detection threshold: ", detection_threshold);
    }

    MultiDetectorSettings s;
    s.max_misses = core.max_misses;
    s.ring_size = core.ring_size;
    s.max_faces = core.max_faces;
    s.smooth_history = o.smooth_history;
    s.sort_mode = o.sort_mode;
    s.detection_threshold = detection_threshold;
    s.track_threshold = track_threshold;
    s.direct = !v2 && type == 2;
    ctx->m_engine = std::make_unique<MultiDetectorTracker>(std::move(group), std::move(step), s);
    return ctx;
}

std::unique_ptr<TrackerContext> make_iou(FileConfigReader& reader, const TrackerOptions* options) {
    auto ctx = std::make_unique<IouTrackerContext>();
    InputStream& config = *reader.config_stream();
    const float nms = read_value<float>(config);
    ctx->m_description += number_line("NMS threshold: ", nms);

    int32_t roi[4] = {0, 0, 0, 0};
    // The values used when no options are given: no minimum face size, at least 32 ms per job and
    // detector input 640 wide by 480 high.
    uint64_t min_face = 0, min_job_ms = 32, det_height = 480, det_width = 640;
    int32_t orientation = 0;
    bool one_face = false;
    if (options) {
        // The iou part is read without a look at tracker_type, so a caller who passes options must
        // have filled that part.
        const auto& io = options->config.iou;
        // Each copy moves two 32-bit values, which leaves roi as left, top, right, bottom, the
        // order set_roi takes.
        std::memcpy(roi, &io.roi_left_top, 8);
        std::memcpy(roi + 2, &io.roi_right_bottom, 8);
        min_face = io.min_face_size;
        orientation = io.orientation;
        min_job_ms = io.min_job_ms;
        det_height = io.det_height;
        det_width = io.det_width;
        one_face = options->one_face_at_a_time != 0;
    }
    // The drivers run on the CPU here, whatever device the options name.
    const DeviceOption dev{VYN_DEVICE_CPU, VYN_DEFAULT_CPU_DEVICE, 0, 0, nullptr};
    std::unique_ptr<DetectionStep> detector = detection_step(make_detector_driver(
            *reader.model_stream(0), *reader.load_context(0, 0), dev, det_height, det_width, false));
    detector->set_nms_threshold(nms);
    detector->set_roi(roi[0], roi[1], roi[2], roi[3]);
    detector->set_min_face_size(min_face);
    detector->set_orientation(orientation);
    ctx->m_description += "detector: " + detector->name() + "\n";
    std::unique_ptr<RectLandmarkStep> rect = rect_landmark_step(make_rect_score_landmark_driver(
            *reader.model_stream(1), *reader.load_context(1, 0), dev, one_face, 0));
    ctx->m_description += "rect score landmark: " + rect->name() + "\n";
    std::shared_ptr<ScoreLandmarkDriver> score(make_score_landmark_driver(
            *reader.model_stream(2), *reader.load_context(2, 0), dev, one_face));
    ctx->m_description += "tracking landmark: " + score->name() + "\n";
    // The second and last config value of this kind. The detection threshold is read for every iou
    // pack, with no flag to leave it out.
    const float detection_threshold = read_value<float>(config);
    ctx->m_description += number_line("detection threshold: ", detection_threshold);
    ctx->m_engine = std::make_unique<IouTracker>(
            std::move(detector), std::move(rect),
            [score](const std::vector<LandmarkInput>& in) { return score->run(in); },
            landmark_face_box(), min_job_ms, 4, detection_threshold);
    return ctx;
}

struct TrackerFamily : DefaultKeyPack {
    using Option = TrackerOptions;
    static std::unique_ptr<ContextBase> make(FileConfigReader& reader, const Option* option) {
        return make_tracker_context(reader, option);
    }
};

// The frame of the tracker entries: null arguments (3), a context of
// another family (VYN_STATUS_WRONG_CONTEXT), then "null pointer: nullptr"
// (3) for a tracker that is not ready.
template <typename F>
int on_tracker(void* ctx, std::initializer_list<Argument> arguments, F&& f) {
    return context_entry<TrackerContext>(ctx, arguments, [&](TrackerContext& t) {
        // Tested before f runs, so no operation reaches an engine that is still being built or has
        // been shut down.
        if (!t.ready()) return null_argument("nullptr");
        f(t);
        return int(VYN_STATUS_OK);
    });
}

}  // namespace

// Turns jobs per second into the least time per job in whole milliseconds: 30 gives 33.33 and so
// 33. A rate of 0, a NaN or a rate so small that the quotient reaches 2 to the 64th gives the
// largest value, and a negative rate gives 0. The tests come before the cast because converting a
// float outside the uint64_t range is undefined.
uint64_t iou_job_ms_of_rate(float rate) {
    const float q = 1000.f / rate;
    // A NaN is the only value that differs from itself, so the middle test catches just that.
    if (rate == 0.f || !(q == q) || q >= 18446744073709551616.f)
        return std::numeric_limits<uint64_t>::max();
    if (q < 0.f) return 0;
    return uint64_t(q);
}

// Brings the three option layouts into one form. The detector devices are pointed to and not
// copied, so the options must outlive the result.
TrackerCoreOptions to_core_options(const TrackerOptions& o) {
    TrackerCoreOptions c;
    c.device = o.device_option;
    switch (o.tracker_type) {
    case 0:
        c.detector_devices = o.config.independent.detector_device_options;
        c.detector_count = o.config.independent.detector_count;
        c.max_misses = o.config.independent.max_misses;
        c.ring_size = o.config.independent.ring_size;
        c.max_faces = o.config.independent.max_faces;
        break;
    case 1:
        c.detector_devices = o.config.shared_grid.detector_device_options;
        c.detector_count = o.config.shared_grid.detector_count;
        c.max_misses = o.config.shared_grid.max_misses;
        c.ring_size = o.config.shared_grid.ring_size;
        c.max_faces = o.config.shared_grid.max_faces;
        break;
    case 2:
        // The single detector uses the common device, so its one-element list is that field
        // itself.
        c.detector_devices = &o.device_option;
        c.detector_count = 1;
        c.max_misses = o.config.single.max_misses;
        c.ring_size = 0;
        c.max_faces = o.config.single.max_faces;
        break;
    default:
        sdk_error(8, "unknown tracker type: " + std::to_string(o.tracker_type));
    }
    // The count comes from the caller for types 0 and 1 and later serves as a loop bound over
    // their per-detector arrays.
    if (c.detector_count < 1 || c.detector_count > VYN_MAX_TRACKER_DETECTORS)
        sdk_error(10, "detector count must be 1 to " + std::to_string(VYN_MAX_TRACKER_DETECTORS));
    return c;
}

std::unique_ptr<TrackerContext> make_tracker_context(FileConfigReader& reader,
                                                     const TrackerOptions* options,
                                                     const StageMakers& makers) {
    const std::string& kind = reader.kind();
    std::unique_ptr<TrackerContext> ctx;
    if (kind == "ctx/tracker/multidet" || kind == "ctx/tracker/multidet/v2")
        ctx = make_multi_detector(reader, options, makers);
    else if (kind == "ctx/iou_tracker")
        ctx = make_iou(reader, options);
    else
        sdk_error(4, "unknown config: " + kind);
    // Done last, so the entry points accept a context only after its engine is complete. If a
    // builder throws, the half-built context is destroyed and never handed out.
    ctx->mark_ready();
    return ctx;
}

}  // namespace sdk

int VYN_make_tracker_context_from_file(const char* config_path, const TrackerOptions* options,
                                       void** result) {
    return sdk::ContextMaker<sdk::TrackerFamily>::from_file(config_path, options, result);
}

int VYN_make_tracker_context_from_memory(const void* config_data, const TrackerOptions* options,
                                         void** result) {
    return sdk::ContextMaker<sdk::TrackerFamily>::from_memory(config_data, options, result);
}

int VYN_track_frame(void* ctx, const Image* frame, const ResultList** result) {
    // The result pointer is written only after track returns, so a refused or failed call leaves
    // it alone. The list belongs to the context and must not be freed by the caller.
    return sdk::on_tracker(ctx, {{frame, "frame"}, {result, "result"}},
                           [&](sdk::TrackerContext& t) { *result = t.track(*sdk::image_of(frame)); });
}

int VYN_set_tracker_detector_options(void* ctx, int32_t detector_index,
                                     const TrackerDetectorOptions* options) {
    // The options are not listed as a required argument because null has a meaning of its own,
    // which differs between the two kinds of tracker.
    return sdk::on_tracker(ctx, {}, [&](sdk::TrackerContext& t) {
        t.set_detector_options(detector_index, options);
    });
}

int VYN_tracker_wake_up(void* ctx) {
    return sdk::on_tracker(ctx, {}, [](sdk::TrackerContext& t) { t.wake_up(); });
}

int VYN_remove_track(void* ctx, int64_t track_id) {
    return sdk::on_tracker(ctx, {},
                           [&](sdk::TrackerContext& t) { t.remove_track(uint64_t(track_id)); });
}

int VYN_reset_tracker_context(void* ctx) {
    return sdk::on_tracker(ctx, {}, [](sdk::TrackerContext& t) { t.reset(); });
}
