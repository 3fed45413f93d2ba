// The General context from several threads at once.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "support/engine_start.h"
#include "support/enhance_test_util.h"
#include "support/human_test_util.h"
#include "vynbase_fd.h"

namespace {

using human_test::Ctx;
using namespace enhance_test;


// One context from four threads (its buffers are the next caller's, so
// only statuses count there) and distinct contexts on eight, each caller
// seeing its own picture's values.
TEST(GeneralThreadTest, SharedAndDistinctContexts) {
    Ctx shared("gen_three", VYN_make_General_context_from_memory);
    ASSERT_EQ(0, shared.status);
    std::vector<std::unique_ptr<Ctx>> own;
    for (int t = 0; t < 8; ++t) {
        own.push_back(std::make_unique<Ctx>("gen_three", VYN_make_General_context_from_memory));
        ASSERT_EQ(0, own.back()->status);
    }
    // Each thread writes only its own element, so the counters need no lock. Mismatches are
    // counted there and checked once, after the threads have ended.
    std::vector<int> bad(12, 0);
    std::vector<std::thread> threads;
    // Threads 0 to 3 use the shared context and 4 to 11 take own[0] to own[7]. The index t is
    // captured by value because the loop changes it while threads are running.
    for (int t = 0; t < 12; ++t)
        threads.emplace_back([&, t] {
            void* ctx = t < 4 ? shared.ctx : own[size_t(t - 4)]->ctx;
            // Sizes differ between threads: 2 x 3, 3 x 4, 4 x 5 and 2 x 6 meet on the shared
            // context, so its callers keep asking for new shapes.
            const int rows = 2 + t % 3, cols = 3 + t;
            const std::vector<uint8_t> p = picture(rows, cols, 3, t);
            const std::vector<float> glass = channel_means(p, 3);
            const GeneralInput in{p.data(), nullptr, rows, cols, 3};
            for (int k = 0; k < 10; ++k) {
                float* result[3] = {};
                if (VYN_General_predict(ctx, &in, result, 0) != 0) ++bad[size_t(t)];
                if (t < 4) continue;
                if (!result[1] || floats(result[0], p.size()) != floats(p.data(), p.size()) ||
                    floats(result[1], glass.size()) != glass)
                    ++bad[size_t(t)];
            }
        });
    // All threads must end before the counters are read and before the contexts they use are
    // destroyed. Destroying a thread that is still joinable would end the program.
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::vector<int>(12, 0), bad);
}

}  // namespace

namespace {

// Distinct flare and HDR contexts on eight threads give what one gives
// alone.
TEST(EnhanceThreadTest, DistinctContextsEqualAlone) {
    // One raw image and one frame serve all eight threads; only the contexts are separate. Their
    // planes hold 4 x 6 x 4 = 96 and 4 x 6 x 3 = 72 values.
    TestImage raw(4, 6);
    raw.rggb = words(96, 3);
    ASSERT_EQ(0, raw.make());
    TestImage frame(4, 6);
    frame.bgr = bytes(72, 4);
    ASSERT_EQ(0, frame.make());
    std::vector<std::unique_ptr<Ctx>> flares, hdrs;
    for (int t = 0; t < 8; ++t) {
        flares.push_back(std::make_unique<Ctx>("fl_echo", VYN_make_flare_context_from_memory));
        hdrs.push_back(std::make_unique<Ctx>("hdr_echo", VYN_make_hdr_context_from_memory));
        ASSERT_EQ(0, flares.back()->status);
        ASSERT_EQ(0, hdrs.back()->status);
    }
    std::vector<int> bad(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            Image* raws[1] = {raw.image};
            // The same frame is passed twice, so both returned items should equal it; the second
            // one is compared.
            Image* frames[2] = {frame.image, frame.image};
            for (int k = 0; k < 10; ++k) {
                DenoiseResult r{};
                ResultList items{};
                // The order of the conditions matters: a failed call or a wrong count ends the
                // test before the plane pointer is read.
                if (VYN_predict_flare(flares[size_t(t)]->ctx, raws, 1, &r, 0.f) || r.count != 1 ||
                    std::vector<uint16_t>(r.u16_planes[0], r.u16_planes[0] + 96) != raw.rggb)
                    ++bad[size_t(t)];
                if (VYN_predict_hdr(hdrs[size_t(t)]->ctx, frames, 2, &items) || items.count != 2)
                    ++bad[size_t(t)];
                auto item = static_cast<const uint8_t* const*>(items.items);
                // The count is tested again because a wrong one was only recorded above, and
                // item[1] exists only when there are two.
                if (items.count == 2 && std::vector<uint8_t>(item[1], item[1] + 72) != frame.bgr)
                    ++bad[size_t(t)];
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::vector<int>(8, 0), bad);
}

}  // namespace
