// Leaving the process from inside a CPU node's task, and node objects used
// after finalize. Each case runs in a forked child (death tests run before
// this process has threads) that must leave with its own status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/engine_checks.h"
#include "engine/comp_node.h"
#include "engine/comp_node_env.h"
#include "engine/tensor.h"

namespace engine {
namespace {

// A hang becomes a failure (killed by SIGALRM) instead of a stuck test.
constexpr unsigned kHangGuardSeconds = 120;

// exit() on a worker or pool thread runs the exit-time finalize there: it
// must not wait for the task it runs in nor join its own thread. The other
// parts block until the process ends, so the exiting part's thread is one
// the pool must not join.
TEST(CompNodeExitDeathTest, ExitFromInsideANodeTask) {
    ::testing::FLAGS_gtest_death_test_style = "fast";
    struct Case {
        const char* locator;
        size_t parallelism;  // 0: a plain task
        bool sync;           // the main thread waits for the node
    };
    const Case cases[] = {
            {"cpu0", 0, true},
            {"cpu0", 0, false},
            {"multithread4:0", 4, true},
            {"multithread:default:4", 4, false},
            {"multithread:default:2", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locator) + " parallelism " + std::to_string(c.parallelism));
        EXPECT_EXIT(
                {
                    alarm(kHangGuardSeconds);
                    CompNode cn = CompNode::load(c.locator);
                    DeviceTensor kept(cn, dnn::TensorShape{64});
                    auto* dispatcher = cn.env().dispatcher().get();
                    if (c.parallelism == 0) {
                        dispatcher->dispatch([] { std::exit(7); });
                    } else {
                        dispatcher->dispatch(
                                [](size_t i, size_t) {
                                    if (i == 2)
                                        std::exit(7);
                                    for (;;)
                                        pause();
                                },
                                c.parallelism);
                    }
                    if (c.sync)
                        cn.sync();
                    for (;;)
                        pause();
                },
                ::testing::ExitedWithCode(7), "");
    }
}

// An explicit finalize from a node's task cannot end the node it runs on:
// it is refused, and the node goes on.
TEST(CompNodeExitDeathTest, FinalizeFromANodeTaskIsRefused) {
    ::testing::FLAGS_gtest_death_test_style = "fast";
    for (const char* locator : {"cpu0", "multithread2:0", "multithread:default:2"}) {
        SCOPED_TRACE(locator);
        EXPECT_EXIT(
                {
                    alarm(kHangGuardSeconds);
                    CompNode cn = CompNode::load(locator);
                    std::string err;
                    cn.env().dispatcher()->dispatch(
                            [&err] { err = test::error_of([] { CompNode::finalize(); }); });
                    cn.sync();
                    if (err != "CompNode::finalize called from a task of a CPU comp node\n") {
                        fprintf(stderr, "got: %s", err.c_str());
                        std::exit(3);
                    }
                    int value = 0;
                    cn.env().dispatcher()->dispatch([&value] { value = 5; });
                    cn.sync();
                    CompNode::finalize();
                    std::exit(value);
                },
                ::testing::ExitedWithCode(5), "");
    }
}

// A record refused after finalize leaves no record behind that the
// destructor (or a wait) would block on.
TEST(CompNodeExitDeathTest, EventRecordRefusedAfterFinalize) {
    ::testing::FLAGS_gtest_death_test_style = "fast";
    for (const char* locator : {"cpu0", "multithread2:0", "cpu:default"}) {
        SCOPED_TRACE(locator);
        EXPECT_EXIT(
                {
                    alarm(kHangGuardSeconds);
                    CompNode cn = CompNode::load(locator);
                    auto ev = cn.create_event(0);
                    ev->record();
                    ev->host_wait();
                    CompNode::finalize();
                    std::string err = test::error_of([&] { ev->record(); });
                    if (err != "comp node " + cn.to_string() + " used after global finalize\n") {
                        fprintf(stderr, "got: %s", err.c_str());
                        std::exit(3);
                    }
                    ev.reset();
                    std::exit(0);
                },
                ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace engine
