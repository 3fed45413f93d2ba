// Makers and releases from many threads keep the count of live contexts
// exact, failed makes included.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sdk/context.h"
#include "support/sdk_test_support.h"

namespace {

// Each of 8 threads makes 100 good contexts and 100 that fail; only the 800 good ones may count.
// The arrived and go flags hold all threads between making and releasing, so the count is read
// while nothing changes it.
TEST(SdkContextThreads, LiveCountStaysExact) {
    constexpr int kThreads = 8, kEach = 100;
    sdk_test::ScopedSdkLogLevel silent(5);
    int base = sdk::live_contexts();
    std::atomic<int> arrived{0}, go{0}, failures{0};
    std::vector<std::vector<void*>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                void* ctx = nullptr;
                if (sdk_test::make_test_context_from_memory("ok", nullptr, &ctx)) ++failures;
                made[t].push_back(ctx);
                void* never = nullptr;
                // Even rounds fail with bad_alloc, odd ones with count; either must return a
                // nonzero status and leave never null.
                const char* script = i % 2 ? "count" : "bad_alloc";
                if (!sdk_test::make_test_context_from_memory(script, nullptr, &never)) ++failures;
                if (never) ++failures;
            }
            arrived.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            // Each thread releases the contexts it made, at the same time as the others release
            // theirs.
            for (void* ctx : made[t]) VYN_release(ctx);
        });
    }
    while (arrived.load() != kThreads) std::this_thread::yield();
    EXPECT_EQ(base + kThreads * kEach, sdk::live_contexts());
    go.store(1);
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(base, sdk::live_contexts());
}

}  // namespace
