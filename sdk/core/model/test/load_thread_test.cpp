// Concurrent context making from one pack with shared loaders, and the
// pinning of multithread workers.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/comp_node_env.h"
#include "sdk/entry.h"
#include "sdk/model/load_context.h"
#include "sdk/model/pack_reader.h"
#include "sdk/options.h"
#include "support/model_kit.h"
#include "support/engine_start.h"

namespace {

using namespace sdk;
using sdk_test::read_file;
using sdk_test::test_pack_dir;

// Makers of contexts from one pack with option 1 at 0: they share load
// contexts and loaders. Option and registry are put back afterwards.
class SharedLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_old = global_option(1);
        set_global_option(1, 0);
        clear_load_contexts();
    }
    void TearDown() override {
        clear_load_contexts();
        set_global_option(1, m_old);
    }

    // Makes a driver through the reader's load context, runs it once and
    // counts the wrong outputs (-2: a wrong shape).
    int wrong_outputs(FileConfigReader& reader, LoadContext& ctx, int dev) {
        DeviceOption device{VYN_DEVICE_CPU, dev, 0, 0, nullptr};
        sdk_test::TestNetDriver d(*reader.model_stream(0), ctx, device);
        const engine::HostTensor& pred = d.predict(sdk_test::host_tensor({2, 2, 8, 8}, m_x.data));
        if (pred.shape().total_nr_elems() != m_want.data.size()) return -2;
        int mismatches = 0;
        for (size_t i = 0; i < m_want.data.size(); ++i)
            mismatches += std::abs(pred.ptr<float>()[i] - m_want.data[i]) > 1e-5f;
        return mismatches;
    }

    const std::vector<uint8_t> m_blob = read_file(test_pack_dir() + "/conv_pool_default.mem");

private:
    int m_old = 1;
    const sdk_test::NpyArray m_x =
            sdk_test::read_npy(test_pack_dir() + "/graphs/conv_pool.input.npy");
    const sdk_test::NpyArray m_want =
            sdk_test::read_npy(test_pack_dir() + "/conv_pool.expected.npy");
};

// Eight threads reading one pack (each its own copy, as clients would) all
// compute right.
TEST_F(SharedLoadTest, EightMakersShareOneLoader) {
    constexpr int kThreads = 8;
    std::vector<int> bad(kThreads, -1);
    std::vector<LoadContext*> contexts(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> mine = m_blob;
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            auto reader = ConfigLoader::from_memory(mine.data(), mine.size(), &default_model_key());
            contexts[t] = reader->load_context(0, 0);
            bad[t] = wrong_outputs(*reader, *contexts[t], t);
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(0, bad[t]) << "thread " << t;
        EXPECT_EQ(contexts[0], contexts[t]);
    }
    EXPECT_EQ(1u, contexts[0]->get(0)->shared_tensor_slots().size());
}

// Releases remove load contexts (and shutdown clears them) while other
// threads make drivers through them: a reader keeps the load contexts it
// handed out until it goes.
TEST_F(SharedLoadTest, MakersOutliveRemovalsOfTheirLoadContexts) {
    constexpr int kMakers = 4, kRounds = 6;
    std::vector<int> bad(kMakers, 0);
    std::atomic<int> makers_left{kMakers};
    std::vector<std::thread> threads;
    for (int t = 0; t < kMakers; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                auto reader =
                        ConfigLoader::from_memory(m_blob.data(), m_blob.size(), &default_model_key());
                LoadContext* ctx = reader->load_context(0, 0);
                bad[t] += wrong_outputs(*reader, *ctx, t) != 0;
                // still usable, whether or not it was removed meanwhile
                bad[t] += ctx->get(0) != ctx->get(0);
            }
            makers_left.fetch_sub(1);
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            while (makers_left.load() > 0) {
                if (t == 0) {
                    clear_load_contexts();
                } else {
                    auto reader = ConfigLoader::from_memory(m_blob.data(), m_blob.size(),
                                                            &default_model_key());
                    unregister_load_context(reader->load_context(0, 0));
                }
                std::this_thread::yield();
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kMakers; ++t) EXPECT_EQ(0, bad[t]) << "thread " << t;
}

// cpu_ids {4, 5, 6, 7} on a 4-worker multithread device: each worker sees
// its CPU alone in a task it runs.
TEST(LoadThreadTest, MultithreadWorkersArePinned) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(mine), &mine));
    for (int c = 4; c < 8; ++c)
        if (!CPU_ISSET(c, &mine)) GTEST_SKIP() << "CPU " << c << " is not ours";
    std::vector<int> ids = {4, 5, 6, 7};
    DeviceOption option{VYN_DEVICE_MULTITHREAD, 0, 4, 0, ids.data()};
    LoadContext ctx;
    auto config = ctx.make_load_config(option);
    ids.assign(4, 1000);  // the configuration holds its own copy
    engine::CompNode::Locator loc{engine::CompNode::DeviceType::CPU, 0, 0};
    config.comp_node_remap(loc);
    engine::CompNode node = engine::CompNode::load(loc.to_physical(), loc);
    ASSERT_EQ(4u, node.env().dispatcher()->nr_threads());
    std::mutex mutex;  // guards seen
    std::map<size_t, std::vector<int>> seen;
    std::atomic<int> arrived{0};
    node.env().dispatcher()->dispatch(
            [&](size_t, size_t thread_id) {
                cpu_set_t set;
                CPU_ZERO(&set);
                sched_getaffinity(0, sizeof(set), &set);
                std::vector<int> cpus;
                for (int c = 0; c < CPU_SETSIZE; ++c)
                    if (CPU_ISSET(c, &set)) cpus.push_back(c);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    seen[thread_id] = cpus;
                }
                // hold every part until all four threads took one (a part
                // that never comes is the test's time-out)
                arrived.fetch_add(1);
                while (arrived.load() < 4) std::this_thread::yield();
            },
            4);
    node.sync();
    ASSERT_EQ(4u, seen.size());
    for (const auto& s : seen)
        EXPECT_EQ(std::vector<int>{4 + static_cast<int>(s.first)}, s.second)
                << "worker " << s.first;
}

}  // namespace
