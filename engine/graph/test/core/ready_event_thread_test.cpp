// The ready-event waiter and the worker group driven from several threads;
// values written before a mark must be seen after the wait.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/comp_node_env.h"
#include "graph/impl/ready_event.h"
#include "support/graph_test_util.h"

namespace engine {
namespace test {
namespace {

TEST(ReadyEventThreadTest, ConsumersSeeEveryProduction) {
    constexpr int kConsumers = 4, kRounds = 200;
    ReadyEventWaiter w;
    w.set_comp_node(CompNode::load("cpu0"));
    w.add_waiter_record(false, kConsumers);
    std::vector<int> data(kRounds, 0);  // written before each mark, plain
    std::atomic<int> fetched{0};
    std::vector<int> wrong(kConsumers, 0);
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c)
        consumers.emplace_back([&, c] {
            for (int r = 0; r < kRounds; ++r) {
                // marks are shared: wait for the next production only once
                // every consumer fetched this one, as a next run would
                while (fetched.load() < r * kConsumers)
                    std::this_thread::yield();
                w.wait_ready();
                if (data[r] != r + 1)
                    ++wrong[c];
                fetched.fetch_add(1);
            }
        });
    for (int r = 0; r < kRounds; ++r) {
        data[r] = r + 1;
        w.record_ready();
        // the next mark only after every wait of this one
        while (fetched.load() < (r + 1) * kConsumers)
            std::this_thread::yield();
    }
    for (auto& t : consumers)
        t.join();
    for (int c = 0; c < kConsumers; ++c)
        EXPECT_EQ(wrong[c], 0) << "consumer " << c;
    EXPECT_EQ(fetched.load(), kRounds * kConsumers);
}

TEST(ReadyEventThreadTest, EventMakesAnotherNodeWait) {
    CompNode producer = CompNode::load("cpu0"), consumer = CompNode::load("cpu1");
    ReadyEventWaiter w;
    w.set_comp_node(producer);
    w.add_waiter_record(true, 1);
    std::atomic<int> value{0};
    int seen = -1;
    producer.env().dispatcher()->dispatch(
            dnn::CpuDispatcher::Task([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                value.store(42);
            }));
    w.record_ready();
    w.get_ready_event().device_wait(consumer);
    consumer.env().dispatcher()->dispatch(dnn::CpuDispatcher::Task([&] { seen = value.load(); }));
    consumer.sync();
    EXPECT_EQ(seen, 42);
}

TEST(ReadyEventThreadTest, WorkerGroupRunsEveryCycleOnEveryThread) {
    constexpr int kWorkers = 4;
    for (int life = 0; life < 5; ++life) {
        std::vector<int> runs(kWorkers, 0);  // each written by its own worker
        {
            SyncWorkerGroup group;
            for (int i = 0; i < kWorkers; ++i)
                group.spawn("comp_node_dispatch:cpu" + std::to_string(i), [&runs, i] { ++runs[i]; });
            for (int cycle = 1; cycle <= 20; ++cycle) {
                group.start_cycle();
                group.wait_cycle();
                for (int i = 0; i < kWorkers; ++i)
                    ASSERT_EQ(runs[i], cycle) << "worker " << i;
            }
            // two cycles without a wait between: a worker behind runs twice
            group.start_cycle();
            group.start_cycle();
            group.wait_cycle();
            for (int i = 0; i < kWorkers; ++i)
                EXPECT_EQ(runs[i], 22) << "worker " << i;
        }
    }
}

TEST(ReadyEventThreadTest, WorkerErrorIsRaisedByTheNextWait) {
    SyncWorkerGroup group;
    std::atomic<int> runs{0};
    std::atomic<bool> fail{true};
    group.spawn("comp_node_dispatch:a", [&] {
        runs.fetch_add(1);
        if (fail.exchange(false))
            engine_throw("kernel failed");
    });
    group.spawn("comp_node_dispatch:b", [&] { runs.fetch_add(1); });
    group.start_cycle();
    EXPECT_GRAPH_ERROR(group.wait_cycle(), "kernel failed");
    group.start_cycle();
    EXPECT_GRAPH_ERROR(group.wait_cycle(), "<no error>");
    EXPECT_EQ(runs.load(), 4);
}

}  // namespace
}  // namespace test
}  // namespace engine
