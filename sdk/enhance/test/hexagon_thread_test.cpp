// Hexagon NN calls with lock true on one context from four threads: each
// caller's output buffer holds its own batch's values.
#include <gtest/gtest.h>

#include <thread>

#include "hexagon_table.h"
#include "support/engine_start.h"
#include "support/enhance_test_util.h"
#include "support/human_test_util.h"

namespace {

using namespace enhance_test;

TEST(HexagonThreadTest, LockedCallsOnOneContext) {
    std::vector<uint8_t> blob = human_test::memory_pack("hx_plain");
    void* ctx = nullptr;
    ASSERT_EQ(0, VYN_make_denoise_hexagon_nn_context_from_memory(blob.data(), &ctx));
    const uint64_t n = 96;
    TestImage image(4, 6);
    image.rggb.assign(hexagon_table::kSamples, hexagon_table::kSamples + n);
    ASSERT_EQ(0, image.make());
    std::vector<int> bad(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const hexagon_table::Case& k = hexagon_table::kCases[1 + t % 3];
            Image* batch[1] = {image.image};
            std::vector<float> out(n);
            for (int i = 0; i < 20; ++i) {
                DenoiseResult r{};
                if (VYN_predict_denoise_hexagon_nn(ctx, batch, 1, &r, true, out.data(), k.iso) ||
                    out != std::vector<float>(k.identity, k.identity + n))
                    ++bad[size_t(t)];
                // the shared list: only the status counts
                if (VYN_predict_denoise_hexagon_nn(ctx, batch, 1, &r, true, nullptr, k.iso))
                    ++bad[size_t(t)];
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::vector<int>(4, 0), bad);
    VYN_release(ctx);
}

// Without the lock, one context per thread: each keeps its own values.
TEST(HexagonThreadTest, UnlockedCallsOnDistinctContexts) {
    std::vector<uint8_t> blob = human_test::memory_pack("hx_plain");
    const uint64_t n = 96;
    TestImage image(4, 6);
    image.rggb.assign(hexagon_table::kSamples, hexagon_table::kSamples + n);
    ASSERT_EQ(0, image.make());
    std::vector<void*> ctx(4, nullptr);
    for (void*& c : ctx) ASSERT_EQ(0, VYN_make_denoise_hexagon_nn_context_from_memory(blob.data(), &c));
    std::vector<int> bad(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const hexagon_table::Case& k = hexagon_table::kCases[1 + t % 3];
            const std::vector<float> want(k.identity, k.identity + n);
            Image* batch[1] = {image.image};
            std::vector<float> out(n);
            for (int i = 0; i < 20; ++i) {
                DenoiseResult r{};
                if (VYN_predict_denoise_hexagon_nn(ctx[size_t(t)], batch, 1, &r, false, nullptr,
                                                   k.iso) ||
                    r.count != 1 || std::vector<float>(r.f32_planes[0], r.f32_planes[0] + n) != want)
                    ++bad[size_t(t)];
                if (VYN_predict_denoise_hexagon_nn(ctx[size_t(t)], batch, 1, &r, false, out.data(),
                                                   k.iso) ||
                    out != want)
                    ++bad[size_t(t)];
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::vector<int>(4, 0), bad);
    for (void* c : ctx) VYN_release(c);
}

}  // namespace
