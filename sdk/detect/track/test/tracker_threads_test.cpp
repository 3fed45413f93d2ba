// Tracker contexts on several threads at once: each follows its own video
// with the expected ids while wake-ups and detector options come from other
// threads; one context tracks while other threads remove tracks, reset it
// and set its options; a context released while its workers run joins them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "sdk/entry.h"
#include "support/drawn_video.h"

namespace {

using namespace track_test;

// Each context over another tracking step: score, pose, extend, fine-score.
TEST(TrackerThreads, FourContextsFollowTheirVideos) {
    constexpr int kContexts = 4;
    const char* const packs[kContexts] = {"trk_flags3", "trk_flags5", "trk_v2_code101", "trk_flags0"};
    std::vector<Tracker> trackers(kContexts);
    for (int i = 0; i < kContexts; ++i) {
        std::vector<uint8_t> pack = tracker_pack(packs[i]);
        const TrackerOptions o = independent(2, 0, 70 + i);
        ASSERT_EQ(0, VYN_make_tracker_context_from_memory(pack.data(), &o, &trackers[size_t(i)].ctx));
    }
    std::atomic<bool> done{false};
    std::atomic<int> pokes{0};
    std::thread poker([&] {
        TrackerDetectorOptions d = whole_frame();
        for (;;) {  // one round at least, however late the thread runs
            for (Tracker& t : trackers) {
                EXPECT_EQ(0, VYN_tracker_wake_up(t.ctx));
                EXPECT_EQ(0, VYN_set_tracker_detector_options(t.ctx, -1, &d));
                EXPECT_EQ(0, VYN_set_tracker_detector_options(t.ctx, 1, nullptr));
            }
            ++pokes;
            if (done) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms(3)));
        }
    });
    const std::vector<std::unique_ptr<Frame>> frames = draw_video();
    std::vector<History> histories(kContexts);
    std::vector<std::thread> threads;
    // wake-ups drop frames at any moment: a frame is tracked again until the
    // discs in view were found
    const Pacing pacing{Pace::kUntilFound, nullptr, false, 20};
    for (int i = 0; i < kContexts; ++i)
        threads.emplace_back(
                [&, i] { histories[size_t(i)] = run_frames(trackers[size_t(i)].ctx, frames, pacing); });
    for (std::thread& t : threads) t.join();
    done = true;
    poker.join();
    EXPECT_GT(pokes.load(), 0);
    for (int i = 0; i < kContexts; ++i) {
        SCOPED_TRACE(packs[i]);
        check_following(histories[size_t(i)], 0, 3, false);
    }
}

// One context: the tracking thread's records hold their values while three
// other threads remove tracks, reset and set options between its frames
// (faces on the discs' paths: detection may lag any number of frames);
// once they stop, the context follows the video again.
void track_while_poked(const char* pack_name, const TrackerOptions& o, bool iou) {
    SCOPED_TRACE(pack_name);
    std::vector<uint8_t> pack = tracker_pack(pack_name);
    std::unique_ptr<sdk_test::FakePaceClock> clock;  // for the video after the pokes
    Tracker t;
    ASSERT_EQ(0, VYN_make_tracker_context_from_memory(pack.data(), &o, &t.ctx));
    const std::vector<std::unique_ptr<Frame>> frames = draw_video();
    std::atomic<bool> done{false};
    // Removes and resets drop the running detection (an IoU remove, every
    // reset); they start once a face was reported, as a loaded machine may
    // finish no detection between two of them.
    std::atomic<bool> found{false};
    std::atomic<int> pokes{0};
    std::vector<std::thread> pokers;
    for (int p = 0; p < 3; ++p)
        pokers.emplace_back([&, p] {
            TrackerDetectorOptions d = whole_frame();
            d.rate = 1000.f;  // the IoU kind: 1 ms jobs
            for (int k = 1;; ++k) {  // one round at least, however late the thread runs
                const bool drop = found.load();
                const int removed = drop && k % 10 == 0 ? VYN_remove_track(t.ctx, k % 5) : 0;
                const int reset = drop && p == 0 && k % 30 == 0 ? VYN_reset_tracker_context(t.ctx) : 0;
                EXPECT_EQ(0, removed);
                EXPECT_EQ(0, reset);
                EXPECT_EQ(0, VYN_tracker_wake_up(t.ctx));
                EXPECT_EQ(0, VYN_set_tracker_detector_options(t.ctx, -1, &d));
                ++pokes;
                if (done) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms(5)));
            }
        });
    uint64_t seen = 0;
    bool failed = false;
    for (size_t k = 0; k < frames.size() && !failed; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms(15)));
        do {  // until the first face, a frame is tracked again
            const ResultList* r = nullptr;
            const int status = VYN_track_frame(t.ctx, frames[k]->image, &r);
            EXPECT_EQ(0, status) << "frame " << k;
            failed = status != 0;
            if (failed) break;
            EXPECT_LE(r->count, kDiscs.size()) << "frame " << k;
            std::set<int64_t> ids;
            for (uint64_t i = 0; i < r->count; ++i) {
                const TrackRecord& rec = records(r)[i];
                EXPECT_TRUE(ids.insert(rec.track_id).second) << "frame " << k << " id " << rec.track_id;
                EXPECT_TRUE(on_a_disc_path(centre_of(rec), int(k)))
                        << "frame " << k << " id " << rec.track_id << " at " << centre_of(rec);
                EXPECT_GT(rec.landmarks.count, 0u) << "frame " << k;
            }
            seen += r->count;
        } while (seen == 0);
        found = true;
    }
    done = true;
    for (std::thread& p : pokers) p.join();
    EXPECT_GT(pokes.load(), 0);
    EXPECT_GT(seen, 0u);
    // The reset on the fake clock waits for a running step however long it
    // takes; then no frame waits, no step runs and, once the clock moved
    // past the longest rest (a day, for a step timed across the change of
    // clocks), none rests: the paced video starts from idle workers.
    clock = std::make_unique<sdk_test::FakePaceClock>();
    EXPECT_EQ(0, VYN_reset_tracker_context(t.ctx));
    clock->advance(std::chrono::hours(48));
    clock->await_no_waiter();
    check_following(run_frames(t.ctx, frames, {Pace::kStepPerFrame, clock.get(), iou}), 0, 4, true);
}

TEST(TrackerThreads, OneContextPokedFromOtherThreads) {
    track_while_poked("trk_flags3", independent(2, 0, 90), false);
    track_while_poked("trk_iou", iou_options(), true);
}

// One context tracks a still frame while other threads hand the tracker
// entries a rect detector's context, or the frame itself, and one runs that
// detector: the wrong contexts are refused every time, and both real ones
// keep their results.
TEST(TrackerThreads, WrongContextsFromOtherThreads) {
    std::vector<uint8_t> pack = tracker_pack("trk_flags3"), rect_pack = tracker_pack("rect");
    Tracker t, rect;
    ASSERT_EQ(0, VYN_make_tracker_context_from_memory(pack.data(), nullptr, &t.ctx));
    ASSERT_EQ(0, VYN_make_detector_rect_context_from_memory(rect_pack.data(), nullptr, &rect.ctx));
    Frame f;
    draw_frame(f, {{{336, 240}, {0, 0}, 15}}, 0);
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int p = 0; p < 3; ++p)
        threads.emplace_back([&, p] {
            void* other = p == 0 ? static_cast<void*>(f.image) : rect.ctx;
            const TrackerDetectorOptions d = whole_frame();
            for (int k = 0; k < kRounds; ++k) {
                const ResultList* r = nullptr;
                const int statuses[] = {VYN_track_frame(other, f.image, &r),
                                        VYN_set_tracker_detector_options(other, -1, &d),
                                        VYN_tracker_wake_up(other), VYN_remove_track(other, k),
                                        VYN_reset_tracker_context(other)};
                for (int s : statuses) {
                    EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, s);
                    refused += s == VYN_STATUS_WRONG_CONTEXT;
                }
                EXPECT_EQ(nullptr, r);
            }
        });
    threads.emplace_back([&] {
        for (int k = 0; k < kRounds; ++k) {
            const ResultList* r = nullptr;
            ASSERT_EQ(0, VYN_detect_rect(rect.ctx, f.image, nullptr, &r));
            EXPECT_EQ(1u, r->count) << "round " << k;
        }
    });
    // no early return here: the other threads still use these contexts
    for (int k = 0; k < kRounds; ++k) {
        const ResultList* r = nullptr;
        const int status = VYN_track_frame(t.ctx, f.image, &r);
        EXPECT_EQ(0, status) << "frame " << k;
        if (status != 0 || !r) continue;
        EXPECT_EQ(1u, r->count) << "frame " << k;
        if (r->count) {
            EXPECT_EQ(0, records(r)[0].track_id) << "frame " << k;
        }
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(3 * kRounds * 5, refused.load());
}

TEST(TrackerThreads, ReleaseWhileWorkersRun) {
    std::vector<uint8_t> pack = tracker_pack("trk_flags3");
    for (int round = 0; round < 3; ++round) {
        const TrackerOptions o = independent(2, 0, 80);
        void* ctx = nullptr;
        ASSERT_EQ(0, VYN_make_tracker_context_from_memory(pack.data(), &o, &ctx));
        Frame f;
        draw_frame(f, kDiscs, 10);
        const ResultList* r = nullptr;
        EXPECT_EQ(0, VYN_track_frame(ctx, f.image, &r));  // the workers start on it
        VYN_release(ctx);
    }
    std::vector<uint8_t> iou = tracker_pack("trk_iou");
    void* ctx = nullptr;
    ASSERT_EQ(0, VYN_make_tracker_context_from_memory(iou.data(), nullptr, &ctx));
    Frame f;
    draw_frame(f, kDiscs, 10);
    const ResultList* r = nullptr;
    EXPECT_EQ(0, VYN_track_frame(ctx, f.image, &r));  // the detection starts
    VYN_release(ctx);
}

}  // namespace
