// The pool under many threads: no pair is ever held by two default holders
// at once, and every count ends at 0.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "sdk/device_option.h"

namespace {

TEST(SdkDevicePoolThreads, DefaultHoldersNeverShareAPair) {
    constexpr int kThreads = 16, kRounds = 10000, kIds = 1024;
    std::unique_ptr<std::atomic<int>[]> held(new std::atomic<int>[kIds * kIds]);
    for (int i = 0; i < kIds * kIds; ++i) held[i].store(0);
    std::atomic<int> doubles{0}, taken{0};
    std::mutex seen_mutex;
    std::set<sdk::DevicePool::Pair> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            std::set<sdk::DevicePool::Pair> mine;
            for (int i = 0; i < kRounds; ++i) {
                sdk::DeviceOptionHolder holder(false);
                DeviceOption o = holder.value();
                std::atomic<int>& slot = held[o.dev_id * kIds + o.stream_id];
                if (slot.exchange(1)) doubles.fetch_add(1);
                taken.fetch_add(1);
                mine.insert({o.dev_id, o.stream_id});
                slot.store(0);
            }
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen.insert(mine.begin(), mine.end());
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, doubles.load());
    EXPECT_EQ(kThreads * kRounds, taken.load());
    // at most one pair per thread was ever needed at once
    EXPECT_LE(seen.size(), size_t(kThreads));
    for (const auto& p : seen) EXPECT_EQ(0, sdk::device_pool().use_count(p));
    EXPECT_EQ(seen.size(), sdk::device_pool().free_count());
}

}  // namespace
