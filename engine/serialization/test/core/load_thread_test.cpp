// The registry is filled once and then read from any thread: loaders on
// several threads at once, each with its own loader, compute the same values.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/model_support.h"

namespace engine {
namespace test {
namespace {

using namespace serialization;

TEST(LoadThreadTest, LoadersOnSeveralThreads) {
    HandModel m;
    const std::vector<uint8_t> bytes = m.bytes();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    const int kThreads = 4, kLoads = 10;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            init_serialization();
            for (int i = 0; i < kLoads; ++i) {
                LoadResult r = load(bytes, kAllFileKinds[(t + i) % kNrFileKinds]);
                r.graph->options().var_sanity_check_first_run = false;
                auto out = run_outputs(*r.graph, {r.outputs_by_id.at(7)});
                std::vector<float> f(3);
                std::memcpy(f.data(), out[0].data(), 12);
                good += f == std::vector<float>({101, 202, 303});
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(kThreads * kLoads, good.load());
}

}  // namespace
}  // namespace test
}  // namespace engine
