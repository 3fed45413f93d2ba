// Tracker contexts on several threads at once: each follows its own video
// with the expected ids while wake-ups and detector options come from other
// threads; a context released while its workers run joins them.
#include <gtest/gtest.h>

#include <atomic>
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
        while (!done) {
            for (Tracker& t : trackers) {
                EXPECT_EQ(0, VYN_tracker_wake_up(t.ctx));
                EXPECT_EQ(0, VYN_set_tracker_detector_options(t.ctx, -1, &d));
                EXPECT_EQ(0, VYN_set_tracker_detector_options(t.ctx, 1, nullptr));
            }
            ++pokes;
            std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms(3)));
        }
    });
    const std::vector<std::unique_ptr<Frame>> frames = draw_video();
    std::vector<History> histories(kContexts);
    std::vector<std::thread> threads;
    for (int i = 0; i < kContexts; ++i)
        threads.emplace_back([&, i] { histories[size_t(i)] = run_frames(trackers[size_t(i)].ctx, frames, 20); });
    for (std::thread& t : threads) t.join();
    done = true;
    poker.join();
    EXPECT_GT(pokes.load(), 0);
    for (int i = 0; i < kContexts; ++i) {
        SCOPED_TRACE(packs[i]);
        check_following(histories[size_t(i)], 0, 3, false);
    }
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
