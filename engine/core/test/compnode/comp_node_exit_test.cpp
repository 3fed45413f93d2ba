// Leaving the process from inside a CPU node's task, and node objects used
// after finalize. Each case runs in a forked child (death tests run before
// this process has threads) that must leave with its own status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_checks.h"
#include "engine/comp_node.h"
#include "engine/comp_node_env.h"
#include "engine/error.h"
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
                    kept.raw_ptr();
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

// The other ways out while nodes are alive and hold memory: exit from a
// thread of the caller's own, and the exits that skip the exit handlers.
TEST(CompNodeExitDeathTest, OtherWaysOutWithLiveNodes) {
    ::testing::FLAGS_gtest_death_test_style = "fast";
    struct Case {
        const char* name;
        void (*leave)(CompNode cn);
    };
    const Case cases[] = {
            {"exit from a plain thread",
             [](CompNode) { std::thread([] { std::exit(7); }).join(); }},
            {"quick_exit", [](CompNode) { std::quick_exit(7); }},
            {"_exit", [](CompNode) { _exit(7); }},
            {"quick_exit from a worker task",
             [](CompNode cn) {
                 cn.env().dispatcher()->dispatch([] { std::quick_exit(7); });
                 cn.sync();
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
                {
                    alarm(kHangGuardSeconds);
                    CompNode cn = CompNode::load("multithread2:0");
                    DeviceTensor kept(cn, dnn::TensorShape{64});
                    kept.raw_ptr();
                    DeviceTensor kept_default(CompNode::default_cpu(), dnn::TensorShape{64});
                    kept_default.raw_ptr();
                    c.leave(cn);
                    for (;;)
                        pause();
                },
                ::testing::ExitedWithCode(7), "");
    }
}

// In a child: leaves with status 3 unless got is the engine error want.
void exit_unless_error(const std::string& got, const std::string& want) {
    if (got == want + "\n")
        return;
    fprintf(stderr, "got: %s", got.c_str());
    std::exit(3);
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
                    exit_unless_error(err,
                                      "CompNode::finalize called from a task of a CPU comp node");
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
                    exit_unless_error(
                            test::error_of([&] { ev->record(); }),
                            "comp node " + cn.to_string() + " used after global finalize");
                    ev.reset();
                    std::exit(0);
                },
                ::testing::ExitedWithCode(0), "");
    }
}

// Threads that meet at numbered points; never destroyed, as an exit
// handler uses it.
class Rendezvous {
public:
    explicit Rendezvous(int nr) : m_nr(nr) {}
    void meet() {
        std::unique_lock<std::mutex> lk(m_mtx);
        int round = m_round;
        if (++m_arrived == m_nr) {
            m_arrived = 0;
            ++m_round;
            m_cv.notify_all();
            return;
        }
        m_cv.wait(lk, [&] { return m_round != round; });
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    const int m_nr;
    int m_arrived = 0, m_round = 0;
};

struct ExitState {
    Rendezvous meet_threads{17};  // the workers and the main thread
    std::mutex mtx;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
};
ExitState* g_exit_state = nullptr;

// Registered before the first load, so it runs after every exit step of
// the engine: the threads then drop what they kept.
void release_threads_at_exit() {
    {
        std::lock_guard<std::mutex> lk(g_exit_state->mtx);
        g_exit_state->release = true;
    }
    g_exit_state->cv.notify_all();
    for (auto& t : g_exit_state->threads)
        t.join();
    if (g_exit_state->failures.load())
        _exit(4);
}

// Values through a node and back: a host tensor, a device copy, a host copy.
struct Kept {
    HostTensor host, back;
    DeviceTensor dev;
    std::unique_ptr<CompNode::Event> event;
};

bool round_trip(CompNode cn, int seed, Kept& kept) {
    kept.host = HostTensor(cn, dnn::TensorShape{33});
    for (int i = 0; i < 33; ++i)
        kept.host.ptr<float>()[i] = static_cast<float>(seed * 100 + i);
    kept.dev = DeviceTensor(cn, dnn::TensorShape{33});
    kept.dev.copy_from(kept.host);
    kept.back = HostTensor(cn, dnn::TensorShape{33});
    kept.back.copy_from(kept.dev);
    auto type = cn.device_type();
    if (type == CompNode::DeviceType::CPU || type == CompNode::DeviceType::MULTITHREAD) {
        kept.event = cn.create_event(0);
        kept.event->record();
        kept.event->host_wait();
    }
    cn.sync();
    for (int i = 0; i < 33; ++i)
        if (kept.back.ptr<float>()[i] != static_cast<float>(seed * 100 + i))
            return false;
    return true;
}

// 16 threads load every kind of node for the first time at once, two of
// them finalize at once while the others wait, all load again, and the
// process exits while they still hold tensors and events, which they drop
// (and try to use) only after the engine's teardown at exit.
[[noreturn]] void many_threads_child() {
    alarm(kHangGuardSeconds);
    g_exit_state = new ExitState;
    std::atexit(release_threads_at_exit);
    static const char* const kNodes[] = {
            "cpu0",     "cpu:default", "cpux",    "cpu1:1",
            "cpu0:1",   "xpux",        "hexagon0", "cadence0",
            "cadence1", "multithread2:0", "multithread3:1", "multithread:default:2"};
    constexpr int kNrNodes = sizeof(kNodes) / sizeof(kNodes[0]);
    ExitState& st = *g_exit_state;
    for (int t = 0; t < 16; ++t) {
        st.threads.emplace_back([t, &st] {
            const char* id = kNodes[t % kNrNodes];
            Kept first, again;
            st.meet_threads.meet();
            if (!round_trip(CompNode::load(id), t, first))
                st.failures.fetch_add(1);
            st.meet_threads.meet();
            if (t < 2)
                CompNode::finalize();
            st.meet_threads.meet();
            first = Kept();  // dropped on finalized nodes
            if (!round_trip(CompNode::load(id), t + 16, again))
                st.failures.fetch_add(1);
            st.meet_threads.meet();
            {
                std::unique_lock<std::mutex> lk(st.mtx);
                st.cv.wait(lk, [&] { return st.release; });
            }
            // after the teardown at exit: refused, never stuck
            if (again.event) {
                try {
                    again.event->record();
                } catch (const EngineError&) {
                }
            }
            again = Kept();
        });
    }
    for (int round = 0; round < 4; ++round)
        st.meet_threads.meet();
    std::exit(0);
}

TEST(CompNodeExitDeathTest, ManyThreadsLoadFinalizeAndExitHolding) {
    ::testing::FLAGS_gtest_death_test_style = "fast";
    EXPECT_EXIT(many_threads_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace engine
