#pragma once
// Injected steps for the tracker units: a face's landmarks carry its box in
// tags 0 (left, top) and 1 (right, bottom), so boxes are known exactly.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sdk/entry.h"
#include "sdk/image/image.h"
#include "sdk/log.h"
#include "sdk/pace_clock.h"
#include "sdk/track/detector_worker.h"
#include "support/model_kit.h"

namespace track_test {

inline sdk::LandmarkMap box_map(const sdk::TrackedBox& b) {
    sdk::LandmarkMap m;
    m.set(0, {float(b.left), float(b.top)});
    m.set(1, {float(b.right), float(b.bottom)});
    return m;
}

inline sdk::FaceBoxFn corner_box() {
    return [](const sdk::LandmarkMap& m) {
        return sdk::TrackedBox{int32_t(m.point(0).x), int32_t(m.point(0).y), int32_t(m.point(1).x),
                               int32_t(m.point(1).y)};
    };
}

// corner_box, but as the landmark face box does, landmarks on one point
// (a box without width) make no box: Error[10].
inline sdk::FaceBoxFn corner_box_refusing_points() {
    return [](const sdk::LandmarkMap& m) {
        const sdk::TrackedBox b = corner_box()(m);
        if (b.left == b.right) sdk::sdk_error(10, "face transform is degenerate");
        return b;
    };
}

// A detection step whose boxes, duration and failure the test sets; it
// records the frames (their heights), when it started and ended (on the
// pace clock) and the settings it was given.
class FakeDetection final : public sdk::DetectionStep {
public:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<DetectRect> boxes;        // guarded by mutex
        std::vector<uint64_t> heights;        // of the frames detected
        // and their first gray pixels, when asked (tests that keep writing
        // into frames they handed over do not ask)
        bool read_pixels = false;
        std::vector<uint8_t> first_pixels;
        std::vector<double> starts_ms, ends_ms;
        std::function<void()> during;          // run inside detect (may throw)
        bool block = false;                    // detect waits until cleared
        int32_t roi[4] = {0, 0, 0, 0};
        uint64_t min_face = 0;
        int32_t orientation = 0;
        int calls = 0;

        int calls_so_far() {
            std::lock_guard<std::mutex> lock(mutex);
            return calls;
        }
        std::vector<double> starts() {
            std::lock_guard<std::mutex> lock(mutex);
            return starts_ms;
        }
    };
    explicit FakeDetection(std::shared_ptr<State> s) : m_s(std::move(s)) {}

    std::string name() const override { return "fake detector"; }
    int color_spaces() const override { return 1; }
    std::vector<DetectRect> detect(const sdk::Image& frame) override {
        const double t0 = now_ms();
        std::function<void()> during;
        {
            std::unique_lock<std::mutex> lock(m_s->mutex);
            m_s->heights.push_back(frame.height());
            if (m_s->read_pixels)
                m_s->first_pixels.push_back(frame.plane(sdk::Image::GRAY).pixels()[0]);
            m_s->starts_ms.push_back(t0);
            ++m_s->calls;
            m_s->cv.notify_all();
            m_s->cv.wait(lock, [&] { return !m_s->block; });
            during = m_s->during;
        }
        if (during) during();
        std::lock_guard<std::mutex> lock(m_s->mutex);
        m_s->ends_ms.push_back(now_ms());
        m_s->cv.notify_all();
        return m_s->boxes;
    }
    void set_roi(int32_t l, int32_t t, int32_t r, int32_t b) override {
        std::lock_guard<std::mutex> lock(m_s->mutex);
        m_s->roi[0] = l;
        m_s->roi[1] = t;
        m_s->roi[2] = r;
        m_s->roi[3] = b;
    }
    void set_min_face_size(uint64_t s) override {
        std::lock_guard<std::mutex> lock(m_s->mutex);
        m_s->min_face = s;
    }
    void set_orientation(int32_t o) override {
        std::lock_guard<std::mutex> lock(m_s->mutex);
        m_s->orientation = o;
    }
    void set_nms_threshold(float) override {}

    static double now_ms() {
        return std::chrono::duration<double, std::milli>(sdk::pace_now().time_since_epoch())
                .count();
    }

private:
    std::shared_ptr<State> m_s;
};

// Landmarks on the rect itself, scored with the rect's score (scored) or 1.
class FakeRectLandmarks final : public sdk::RectLandmarkStep {
public:
    // shift: the landmarks' box lies that many pixels right of the rect
    explicit FakeRectLandmarks(bool scored, int32_t shift = 0) : m_scored(scored), m_shift(shift) {}
    std::string name() const override { return "fake rect landmarks"; }
    int color_spaces() const override { return 1; }
    bool scored() const override { return m_scored; }
    std::vector<sdk::ScoredLandmarkMap> run(const std::vector<sdk::RectInput>& in) override {
        std::vector<sdk::ScoredLandmarkMap> out;
        for (const sdk::RectInput& r : in)
            out.push_back({m_scored ? r.rect.score : 1.f,
                           box_map({r.rect.left + m_shift, r.rect.top, r.rect.right + m_shift,
                                    r.rect.bottom})});
        return out;
    }

private:
    bool m_scored;
    int32_t m_shift;
};

// The status an exported entry would return for what fn throws (0 when it
// returns).
inline int status_of(const std::function<void()>& fn) {
    return sdk::run_entry([&] {
        fn();
        return 0;
    });
}

inline DetectRect rect(int32_t l, int32_t t, int32_t r, int32_t b, float score = 0.9f) {
    return DetectRect{score, 0, l, t, r, b, 0.f};
}

// A 1 x w gray image whose height tells the frames apart.
inline std::shared_ptr<const sdk::Image> tagged_frame(std::vector<uint8_t>& pixels, uint64_t h) {
    pixels.assign(h * 4, 0);
    return std::shared_ptr<const sdk::Image>(sdk_test::image_over(pixels.data(), h, 4));
}

}  // namespace track_test
