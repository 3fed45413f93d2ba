#pragma once
// Drawn test videos for the trackers: gray frames with bright discs that
// move a fixed step per frame, and tracker contexts made from the kit's
// packs.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "sdk/entry.h"
#include "support/fake_pace_clock.h"
#include "support/model_kit.h"
#include "support/sdk_test_support.h"
#include "vynbase_fd.h"

namespace track_test {

// The engine started before the tests; OpenCV on the test's thread only
// (it is not built with the sanitizers).
struct EngineStart : ::testing::Environment {
    void SetUp() override {
        sdk::start_engine();
        cv::setNumThreads(1);
    }
};
inline const auto* const kEngineStart = ::testing::AddGlobalTestEnvironment(new EngineStart);

struct Disc {
    cv::Point2f start;
    cv::Point2f step;  // per frame
    int radius = 15;
    cv::Point2f at(int frame) const { return start + step * float(frame); }
};

// One frame of the video, as an exported image over its own pixels.
struct Frame {
    cv::Mat mat;
    ::Image* image = nullptr;
    Frame() = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame() { VYN_release(image); }
};

inline void draw_frame(Frame& f, const std::vector<Disc>& discs, int k, int width = 640,
                       int height = 480) {
    f.mat = cv::Mat::zeros(height, width, CV_8UC1);
    for (const Disc& d : discs) {
        const cv::Point2f c = d.at(k);
        cv::circle(f.mat, cv::Point(int(std::lround(c.x)), int(std::lround(c.y))), d.radius,
                   cv::Scalar::all(255), cv::FILLED);
    }
    VYN_release(f.image);
    f.image = nullptr;
    ImageDesc desc{};
    desc.flags = VYN_IMAGE_GRAY;
    desc.height = uint64_t(height);
    desc.width = uint64_t(width);
    desc.gray = f.mat.data;
    VYN_make_image(&desc, &f.image);
}

inline std::vector<uint8_t> tracker_pack(const std::string& name) {
    return sdk_test::read_file(sdk_test::test_pack_dir() + "/contexts/" + name + ".mem");
}

// A context released at the end of the scope.
struct Tracker {
    void* ctx = nullptr;
    Tracker() = default;
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;
    ~Tracker() { VYN_release(ctx); }
};

inline const TrackRecord* records(const ResultList* r) {
    return static_cast<const TrackRecord*>(r->items);
}

inline cv::Point2f centre_of(const TrackRecord& r) {
    return {float(r.left + r.right) / 2.f, float(r.top + r.bottom) / 2.f};
}

inline TrackerDetectorOptions whole_frame() {
    TrackerDetectorOptions d{};
    d.duty_ratio = 1.f;
    return d;
}

// A enters from the left, B leaves on the right (gone from frame 24).
inline const std::vector<Disc> kDiscs = {{{-20, 304}, {4, 0}, 15}, {{560, 112}, {4, 0}, 15}};
constexpr int kFrames = 40;

struct Seen {
    int64_t id;
    cv::Point2f centre;
};
using History = std::vector<std::vector<Seen>>;

// A pause of ms on a plain host build, stretched on the slow lanes (the
// sanitizers, qemu for aarch64) so that it stays as long beside the work.
inline int pace_ms(int ms) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    return ms * 10;
#elif defined(__aarch64__)
    return ms * 8;
#else
    return ms;
#endif
}

// The video's frames, drawn on the calling thread (OpenCV is not built
// with the sanitizers: no drawing on other threads).
inline std::vector<std::unique_ptr<Frame>> draw_video(int frames = kFrames) {
    std::vector<std::unique_ptr<Frame>> out;
    for (int k = 0; k < frames; ++k) {
        out.push_back(std::make_unique<Frame>());
        draw_frame(*out.back(), kDiscs, k);
    }
    return out;
}

inline bool in_view(const Disc& d, int k) {
    const float x = d.at(k).x;
    return x >= float(d.radius) && x <= 640.f - float(d.radius);
}

// Detection runs beside the frames (threaded workers, the IoU tracker's
// detection thread), so what a frame reports depends on how far detection
// got. These pacings make it depend on the frames alone, whatever the load.
enum class Pace {
    kFree,  // frames one after the other (detection in the caller's thread)
    // A frame is tracked again while a disc in view was never reported
    // (multi-detector trackers without a delay line: their tracking step
    // follows a found disc on every frame, however far detection lags).
    kUntilFound,
    // Detection rests after every run (rate 10) on a fake pace clock, which
    // the video moves on once the run on the frame ended; the next frame
    // comes when the detecting thread sleeps again, its result handed over:
    // every frame is detected before the next, and tracked once.
    kStepPerFrame,
};

struct Pacing {
    Pace pace = Pace::kFree;
    sdk_test::FakePaceClock* clock = nullptr;  // kStepPerFrame
    // kStepPerFrame on an IoU tracker, whose calls say on standard output
    // when they start a detection (the caller's thread alone prints then).
    bool iou = false;
    // A pause before every frame (pace_ms), for the overlap with other
    // threads: no result depends on it.
    int frame_ms = 0;
};

// The discs of frame k that a face of seen lies on.
inline std::set<size_t> discs_seen(const std::vector<Seen>& seen, int k) {
    std::set<size_t> out;
    for (const Seen& s : seen)
        for (size_t d = 0; d < kDiscs.size(); ++d)
            if (cv::norm(s.centre - kDiscs[d].at(k)) < 16.f) out.insert(d);
    return out;
}

// Makes ctx's detection rest as the pacing needs (kStepPerFrame).
inline void start_pacing(void* ctx, const Pacing& pacing) {
    if (pacing.pace != Pace::kStepPerFrame) return;
    TrackerDetectorOptions d = whole_frame();
    d.rate = 10.f;
    EXPECT_EQ(0, VYN_set_tracker_detector_options(ctx, -1, &d));
}

// One call on frame, then (kStepPerFrame) the end of the detection run it
// started and of its rest; the call's status. The IoU tracker's detection
// hands its result over after its rest: a call that still finds it on its
// way starts none (the detecting thread seemed asleep in a lock on the way),
// and *again tells that the frame is to be tracked again.
inline int track_paced(void* ctx, const Frame& frame, const Pacing& pacing, const ResultList** r,
                       bool* again = nullptr) {
    if (again) *again = false;
    if (pacing.pace != Pace::kStepPerFrame) return VYN_track_frame(ctx, frame.image, r);
    const size_t rests = pacing.clock->waits().size();
    int status = -1;
    if (!pacing.iou) {
        status = VYN_track_frame(ctx, frame.image, r);
        pacing.clock->finish_wait(rests);
        return status;
    }
    const std::string out =
            sdk_test::stdout_of([&] { status = VYN_track_frame(ctx, frame.image, r); });
    if (out.find("recycled_thread start.\n") != std::string::npos)
        pacing.clock->finish_wait(rests);
    else if (again)
        *again = status == 0;
    return status;
}

// The reported faces of every frame, each from the last call on it.
inline History run_frames(void* ctx, const std::vector<std::unique_ptr<Frame>>& frames,
                          const Pacing& pacing = {}) {
    start_pacing(ctx, pacing);
    History h;
    std::set<size_t> found;
    for (size_t k = 0; k < frames.size(); ++k) {
        if (pacing.frame_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms(pacing.frame_ms)));
        std::vector<Seen> seen;
        for (bool again = true; again;) {
            const ResultList* r = nullptr;
            const int status = track_paced(ctx, *frames[k], pacing, &r, &again);
            EXPECT_EQ(0, status) << "frame " << k;
            if (status != 0) break;
            seen.clear();
            for (uint64_t i = 0; i < r->count; ++i)
                seen.push_back({records(r)[i].track_id, centre_of(records(r)[i])});
            if (pacing.pace == Pace::kUntilFound) {
                const std::set<size_t> now = discs_seen(seen, int(k));
                found.insert(now.begin(), now.end());
                for (size_t d = 0; d < kDiscs.size(); ++d)
                    again |= in_view(kDiscs[d], int(k)) && !found.count(d);
                if (again) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        h.push_back(seen);
    }
    return h;
}

inline History run_video(void* ctx, int frames = kFrames, const Pacing& pacing = {}) {
    return run_frames(ctx, draw_video(frames), pacing);
}

// Whether p lies on a disc at some frame up to k: where a face found in
// any earlier frame may be reported while detection lags.
inline bool on_a_disc_path(const cv::Point2f& p, int k) {
    for (const Disc& d : kDiscs)
        for (int j = 0; j <= k; ++j)
            if (cv::norm(p - d.at(j)) < 16.f) return true;
    return false;
}

// Every reported face lies on a disc (of the frame delay frames back); the
// first id a disc gets stays while the disc is in view (with flicker: the
// IoU tracker reports only frames its detector confirms, and the
// cell-bound detector misses a disc between cells, so the disc's reports
// carry its first id); B's faces are gone a few frames after B; A is
// tracked at the end.
inline void check_following(const History& h, int delay, int max_misses, bool flicker) {
    std::map<size_t, int64_t> first_id;
    for (int k = delay; k < int(h.size()); ++k) {
        const int shown = k - delay;
        std::set<int64_t> ids;
        for (const Seen& s : h[size_t(k)]) {
            ids.insert(s.id);
            float best = 1e9f;
            for (const Disc& d : kDiscs) best = std::min(best, float(cv::norm(s.centre - d.at(shown))));
            EXPECT_LT(best, 16.f) << "frame " << k << " id " << s.id << " at " << s.centre;
        }
        for (size_t d = 0; d < kDiscs.size(); ++d) {
            auto it = first_id.find(d);
            if (it != first_id.end() && in_view(kDiscs[d], shown) && in_view(kDiscs[d], shown + 1)) {
                if (!flicker) {
                    EXPECT_TRUE(ids.count(it->second)) << "disc " << d << " lost id " << it->second
                                                        << " at frame " << k;
                }
                for (const Seen& s : h[size_t(k)]) {
                    if (flicker && cv::norm(s.centre - kDiscs[d].at(shown)) < 16.f) {
                        EXPECT_EQ(it->second, s.id) << "disc " << d << " at frame " << k;
                    }
                }
            }
            if (it != first_id.end() || !in_view(kDiscs[d], shown)) continue;
            for (const Seen& s : h[size_t(k)])
                if (cv::norm(s.centre - kDiscs[d].at(shown)) < 16.f) first_id[d] = s.id;
        }
    }
    EXPECT_TRUE(first_id.count(0)) << "the entering disc was never tracked";
    EXPECT_TRUE(first_id.count(1)) << "the leaving disc was never tracked";
    // B is out from frame 24 (its left edge past 640)
    for (int k = 24 + delay + max_misses + 2; k < int(h.size()); ++k)
        for (const Seen& s : h[size_t(k)]) EXPECT_LT(s.centre.x, 600.f) << "frame " << k;
    bool tracked_at_end = false;
    for (size_t k = h.size() - (flicker ? 5 : 1); k < h.size(); ++k) tracked_at_end |= !h[k].empty();
    EXPECT_TRUE(tracked_at_end);
}

// Devices (dev, 0) for the tracking step and (dev, 1 + i) for detector i.
inline TrackerOptions base_options(int32_t type, int32_t dev = 55) {
    TrackerOptions o{};
    o.tracker_type = type;
    o.device_option = {VYN_DEVICE_CPU, dev, 0, 0, nullptr};
    return o;
}

inline TrackerOptions independent(int32_t count, int32_t ring, int32_t dev = 55) {
    TrackerOptions o = base_options(0, dev);
    auto& c = o.config.independent;
    c.detector_count = count;
    for (int32_t i = 0; i < std::min(count, VYN_MAX_TRACKER_DETECTORS); ++i) {
        c.detector_device_options[i] = {VYN_DEVICE_CPU, dev, 1 + i, 0, nullptr};
        c.detector_options[i] = whole_frame();
    }
    c.max_misses = 3;
    c.ring_size = ring;
    c.max_faces = -1;
    return o;
}

inline TrackerOptions shared_grid(int32_t count, uint64_t rows, uint64_t cols) {
    TrackerOptions o = base_options(1);
    auto& c = o.config.shared_grid;
    c.detector_count = count;
    for (int32_t i = 0; i < count; ++i) c.detector_device_options[i] = {VYN_DEVICE_CPU, 55, 1 + i, 0, nullptr};
    c.grid_options = whole_frame();
    c.max_misses = 3;
    c.grid_rows = rows;
    c.grid_cols = cols;
    c.max_faces = -1;
    return o;
}

inline TrackerOptions single(uint64_t rows, uint64_t cols) {
    TrackerOptions o = base_options(2);
    auto& c = o.config.single;
    c.grid_options = whole_frame();
    c.max_misses = 3;
    c.grid_rows = rows;
    c.grid_cols = cols;
    c.max_faces = -1;
    return o;
}

// IoU options: detection as often as it can run.
inline TrackerOptions iou_options() {
    TrackerOptions o{};
    o.config.iou.min_job_ms = 0;
    o.config.iou.det_height = 480;
    o.config.iou.det_width = 640;
    return o;
}

}  // namespace track_test
