// The dispatch worker group stopped while a cycle runs: the waiting thread
// returns, no task starts after the stop, and destruction joins every thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "graph/impl/ready_event.h"

namespace engine {
namespace test {
namespace {

TEST(WorkerGroupStopThreadTest, StopDuringCycleEndsTheWait) {
    constexpr int kWorkers = 3;
    for (int life = 0; life < 10; ++life) {
        std::atomic<int> started{0}, runs{0};
        std::atomic<bool> release{false}, stopped{false};
        std::atomic<int> runs_after_stop{0};
        {
            SyncWorkerGroup group;
            for (int i = 0; i < kWorkers; ++i)
                group.spawn("comp_node_dispatch:s" + std::to_string(i), [&] {
                    if (stopped.load())
                        runs_after_stop.fetch_add(1);
                    started.fetch_add(1);
                    while (!release.load())
                        std::this_thread::yield();
                    runs.fetch_add(1);
                });
            group.start_cycle();
            group.start_cycle();  // every worker is one cycle behind
            std::thread stopper([&] {
                while (started.load() < kWorkers)
                    std::this_thread::yield();
                group.stop();
                stopped.store(true);
                release.store(true);
            });
            group.wait_cycle();
            stopper.join();
        }
        EXPECT_EQ(started.load(), kWorkers) << "life " << life;
        EXPECT_EQ(runs.load(), kWorkers) << "life " << life;
        EXPECT_EQ(runs_after_stop.load(), 0) << "life " << life;
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
