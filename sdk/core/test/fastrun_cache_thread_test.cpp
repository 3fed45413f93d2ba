// Dumps of the installed profile cache while another thread installs new
// ones: each dump is one whole cache, never a freed one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/utils/profile_cache.h"
#include "support/fastrun_blob.h"
#include "vynbase_fd.h"

namespace {

using sdk_test::Blob;
using sdk_test::Entries;

// Round r: one category of kEntries keys whose values all name r.
constexpr int kEntries = 300;

Blob round_blob(int r) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < kEntries; ++i)
        entries.emplace_back("key" + std::to_string(i), "round" + std::to_string(r));
    return sdk_test::blob_of({{"conv", entries}});
}

TEST(SdkFastrunCacheThreads, DumpWhileAnotherThreadInstalls) {
    constexpr int kRounds = 200;
    std::shared_ptr<engine::ProfileCache> previous = engine::ProfileCache::shared_inst();
    std::vector<Blob> blobs;
    for (int r = 0; r < kRounds; ++r) blobs.push_back(round_blob(r));
    ASSERT_EQ(0, VYN_set_fastrun_cache(blobs[0].b.data(), blobs[0].b.size()));
    std::atomic<bool> done{false};
    std::atomic<int> failed_sets{0};
    std::thread installer([&] {
        for (int r = 1; r < kRounds; ++r)
            if (VYN_set_fastrun_cache(blobs[r].b.data(), blobs[r].b.size())) ++failed_sets;
        done.store(true);
    });
    // one file per process: the lane runs this binary twice at once
    const std::string path =
            testing::TempDir() + "sdk_fastrun_thread_dump_" + std::to_string(getpid()) + ".bin";
    int dumps = 0, torn = 0, failed_dumps = 0;
    while (!done.load() || dumps == 0) {
        if (VYN_dump_fastrun_cache(path.c_str())) {
            ++failed_dumps;
            continue;
        }
        ++dumps;
        std::ifstream in(path, std::ios::binary);
        Entries got = sdk_test::parse({std::istreambuf_iterator<char>(in), {}});
        // all from one round
        std::set<std::string> rounds;
        for (const auto& e : got) rounds.insert(std::get<2>(e));
        if (got.size() != size_t(kEntries) || rounds.size() != 1) ++torn;
    }
    installer.join();
    std::remove(path.c_str());
    engine::ProfileCache::set_impl(previous);
    EXPECT_EQ(0, failed_sets.load());
    EXPECT_EQ(0, failed_dumps);
    EXPECT_EQ(0, torn) << "of " << dumps;
}

}  // namespace
