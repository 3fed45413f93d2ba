// The tracker contexts through the exported entries, over the kit's tracker
// packs and drawn videos.
#include <gtest/gtest.h>

#include <cstdio>

#include "sdk/entry.h"
#include "support/drawn_video.h"

namespace {

using namespace track_test;

struct EngineStart : ::testing::Environment {
    void SetUp() override {
        sdk::start_engine();
        cv::setNumThreads(1);
    }
};
const auto* const kEngineStart = ::testing::AddGlobalTestEnvironment(new EngineStart);

TEST(TrackerContext, Explore) {
    std::vector<uint8_t> pack = tracker_pack("trk_flags3");
    Tracker t;
    ASSERT_EQ(0, VYN_make_tracker_context_from_memory(pack.data(), nullptr, &t.ctx));
    const char* text = nullptr;
    VYN_describe(t.ctx, &text);
    std::printf("%s", text);
    std::vector<Disc> discs = {{{80, 240}, {4, 0}, 15}, {{400, 100}, {0, 4}, 15}};
    Frame f;
    for (int k = 0; k < 40; ++k) {
        draw_frame(f, discs, k);
        const ResultList* r = nullptr;
        ASSERT_EQ(0, VYN_track_frame(t.ctx, f.image, &r));
        std::printf("frame %d: discs (%.0f,%.0f) (%.0f,%.0f):", k, discs[0].at(k).x, discs[0].at(k).y,
                    discs[1].at(k).x, discs[1].at(k).y);
        for (uint64_t i = 0; i < r->count; ++i) {
            const TrackRecord& x = records(r)[i];
            std::printf(" [id %lld s %.2f %d %d %d %d]", (long long)x.track_id, x.score, x.left, x.top,
                        x.right, x.bottom);
        }
        std::printf("\n");
    }
}

}  // namespace
