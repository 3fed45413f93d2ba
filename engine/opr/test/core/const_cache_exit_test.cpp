// A process that made constants exits cleanly whatever the order of the
// engine's teardown at exit and the release of the last tensors: each case
// runs in a child that builds constants on comp nodes of several kinds and
// leaves through exit; a sanitizer report or a crash there gives a non-zero
// status. Only death tests live here, so this process never uses the engine
// itself and each child, forked without re-running the binary, starts with
// no comp node.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "opr/io.h"
#include "opr/registration.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;

// What a user of the constants keeps: their graphs and copies of the
// tensors they hold (sharing the storage).
struct Kept {
    std::vector<std::shared_ptr<ComputingGraph>> graphs;
    std::vector<HostTensor> host;
    std::vector<DeviceTensor> dev;
};

// A scalar and a small constant (both cached) and a large one on cn, with
// their host copies made on the default CPU node.
void build_constants(CompNode cn, Kept& kept) {
    auto graph = ComputingGraph::make();
    OprPlacementConfig on_cn = OprPlacementConfig().comp_node(cn);
    float half = 0.5f;
    VarNode* vars[] = {
            ImmutableTensor::make(*graph, DTypeScalar(dnn::dtype::Float32(), &half), on_cn),
            ImmutableTensor::make(*graph, host_f32({3}, {1, 2, 3}), on_cn),
            ImmutableTensor::make(*graph, host_f32({29}, {}), on_cn)};
    for (VarNode* v : vars) {
        auto& value = v->owner_opr()->cast_final_safe<ImmutableTensor>().mutable_value();
        kept.host.push_back(value.host_value());
        kept.dev.push_back(value.dev());
    }
    EXPECT_EQ(std::vector<float>{0.5f}, values_f32(kept.host[0]));
    EXPECT_EQ((std::vector<float>{1, 2, 3}), values_f32(kept.host[1]));
    EXPECT_EQ(29u, kept.host[2].shape().total_nr_elems());
    kept.graphs.push_back(std::move(graph));
}

enum class Order {
    // the constants' users are still alive when the process exits
    kExitHolding,
    // finalized by hand while they are alive, dropped, then exit
    kFinalizeFirst,
    // one thread per node loads it first and builds its constants, all at once
    kFirstLoadsAtOnce,
    // a thread keeps them until the engine's own teardown at exit is done
    kHeldPastTeardown,
};

struct Case {
    const char* name;
    Order order;
    std::vector<std::string> nodes;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// The thread of kHeldPastTeardown and its release; never destroyed, as they
// are used by an exit handler.
struct Holder {
    std::mutex mtx;
    std::condition_variable cv;
    bool built = false, release = false;
    std::thread thread;
};
Holder* g_holder = nullptr;

// Registered before the first comp node exists, so it runs after every
// exit step the engine registers.
void release_at_exit() {
    {
        std::lock_guard<std::mutex> lk(g_holder->mtx);
        g_holder->release = true;
    }
    g_holder->cv.notify_all();
    g_holder->thread.join();
}

void run_and_exit(const Case& c) {
    if (c.order == Order::kHeldPastTeardown) {
        g_holder = new Holder;
        std::atexit(release_at_exit);
    }
    register_graph_operators();
    Kept kept;
    switch (c.order) {
        case Order::kExitHolding:
            for (const auto& n : c.nodes)
                build_constants(CompNode::load(n), kept);
            break;
        case Order::kFinalizeFirst:
            for (const auto& n : c.nodes)
                build_constants(CompNode::load(n), kept);
            CompNode::finalize();
            kept = Kept();  // dropped on finalized nodes
            break;
        case Order::kFirstLoadsAtOnce: {
            std::vector<Kept> per_thread(c.nodes.size());
            std::vector<std::thread> threads;
            std::atomic<bool> go{false};
            for (size_t i = 0; i < c.nodes.size(); ++i)
                threads.emplace_back([&c, &per_thread, &go, i] {
                    while (!go.load())
                        std::this_thread::yield();
                    build_constants(CompNode::load(c.nodes[i]), per_thread[i]);
                });
            go.store(true);
            for (auto& t : threads)
                t.join();
            break;
        }
        case Order::kHeldPastTeardown:
            g_holder->thread = std::thread([&c] {
                Kept mine;
                for (const auto& n : c.nodes)
                    build_constants(CompNode::load(n), mine);
                std::unique_lock<std::mutex> lk(g_holder->mtx);
                g_holder->built = true;
                g_holder->cv.notify_all();
                g_holder->cv.wait(lk, [] { return g_holder->release; });
                // mine goes here, after the engine's teardown
            });
            {
                std::unique_lock<std::mutex> lk(g_holder->mtx);
                g_holder->cv.wait(lk, [] { return g_holder->built; });
            }
            break;
    }
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

const Case kCases[] = {
        {"cpu", Order::kExitHolding, {"cpu0", "cpu:default"}},
        {"kinds", Order::kExitHolding, {"cpu1", "multithread2:0", "hexagon0", "cadence0"}},
        {"finalize_first", Order::kFinalizeFirst, {"cpu0", "multithread2:0", "hexagon0"}},
        {"first_loads_at_once", Order::kFirstLoadsAtOnce,
         {"cpu0", "cpu1", "multithread2:0", "cpu:default"}},
        {"held_past_teardown", Order::kHeldPastTeardown, {"cpu0", "cpu:default"}},
        {"kinds_held_past_teardown", Order::kHeldPastTeardown,
         {"multithread2:0", "hexagon0", "cpu1"}},
};

class ConstCacheExitDeathTest : public ::testing::TestWithParam<Case> {};

TEST_P(ConstCacheExitDeathTest, ExitsCleanly) {
    ::testing::FLAGS_gtest_death_test_style = "fast";
    EXPECT_EXIT(run_and_exit(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Orders, ConstCacheExitDeathTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// A graph whose output callback leaves the process, on the worker of the
// graph's node: the teardown at exit finalizes the graph there, which must
// not wait for the execution it runs in.
[[noreturn]] void exit_from_output_callback(const char* node) {
    alarm(120);  // a hang fails instead of stalling the run
    register_graph_operators();
    CompNode cn = CompNode::load(node);
    auto graph = ComputingGraph::make();
    VarNode* x = ImmutableTensor::make(*graph, host_f32({29}, {}),
                                       OprPlacementConfig().comp_node(cn));
    auto exec = graph->compile({{x, [](DeviceTensor&) { std::exit(7); }}});
    exec->execute().wait();
    std::exit(3);
}

TEST(GraphExitDeathTest, ExitFromAnOutputCallback) {
    ::testing::FLAGS_gtest_death_test_style = "fast";
    for (const char* node : {"cpu0", "multithread2:0"}) {
        SCOPED_TRACE(node);
        EXPECT_EXIT(exit_from_output_callback(node), ::testing::ExitedWithCode(7), "");
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
