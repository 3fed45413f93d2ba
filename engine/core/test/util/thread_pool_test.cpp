#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/error.h"
#include "engine/log.h"
#include "engine/utils/thread_pool.h"
#include "util/raise_checks.h"

namespace {

using engine::ThreadPool;
using engine::ThreadPoolTask;
using engine::util_test::error_of;
using engine::util_test::is_assertion;

// Runs one task over the pool and checks that every index ran exactly once
// and only on thread ids of the pool.
void check_coverage(ThreadPool& pool, size_t nr_threads, size_t n) {
    std::vector<std::atomic<int>> hits(n);
    std::vector<std::atomic<int>> by_thread(nr_threads);
    std::atomic<int> bad_tid{0};
    pool.add_task({[&](size_t index, size_t tid) {
                       hits[index].fetch_add(1);
                       if (tid >= nr_threads) {
                           bad_tid.fetch_add(1);
                           return;
                       }
                       by_thread[tid].fetch_add(1);
                   },
                   n});
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(1, hits[i].load()) << "index " << i << " of " << n;
    EXPECT_EQ(0, bad_tid.load());
    int total = 0;
    for (auto& c : by_thread) total += c.load();
    EXPECT_EQ(static_cast<int>(n), total);
}

// Polls until cond holds (while the pool's workers are active); a cond
// that never holds is the test's time-out.
template <class Cond>
void eventually(Cond cond) {
    while (!cond()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(ThreadPool, EveryIndexExactlyOnce) {
    for (size_t nr_threads : {1u, 2u, 3u, 4u, 8u}) {
        ThreadPool pool(nr_threads);
        for (size_t n : {0u, 1u, 2u, 3u, 7u, 10u, 64u, 1000u}) {
            check_coverage(pool, nr_threads, n);
            if (HasFatalFailure()) return;
        }
        pool.deactivate();
        check_coverage(pool, nr_threads, 17);  // wakes sleeping workers again
    }
}

TEST(ThreadPool, SinglePartOrSingleThreadRunsOnCallerInOrder) {
    struct Case {
        size_t nr_threads, n;
    };
    // A pool of 0 threads has no workers and runs like a pool of 1.
    for (Case cs : {Case{1, 5}, Case{0, 5}, Case{4, 1}}) {
        ThreadPool pool(cs.nr_threads);
        std::vector<size_t> order;
        auto caller = std::this_thread::get_id();
        bool all_on_caller = true;
        pool.add_task({[&](size_t index, size_t tid) {
                           order.push_back(index);
                           all_on_caller &= std::this_thread::get_id() == caller && tid == 0;
                       },
                       cs.n});
        std::vector<size_t> want;
        for (size_t i = 0; i < cs.n; ++i) want.push_back(i);
        EXPECT_EQ(want, order) << cs.nr_threads;
        EXPECT_TRUE(all_on_caller) << cs.nr_threads;
    }
}

TEST(ThreadPool, CallerTakesPartWithLastThreadId) {
    ThreadPool pool(4);
    auto caller = std::this_thread::get_id();
    std::mutex m;
    std::set<size_t> caller_tids;
    // Enough parts that the caller surely takes one before the workers drain them.
    pool.add_task({[&](size_t, size_t tid) {
                       if (std::this_thread::get_id() != caller) return;
                       std::lock_guard<std::mutex> lock(m);
                       caller_tids.insert(tid);
                   },
                   10000});
    EXPECT_EQ(std::set<size_t>{3}, caller_tids);
}

TEST(ThreadPool, AffinityRunsOncePerThread) {
    ThreadPool pool(4);
    std::mutex m;
    std::multiset<size_t> ran;
    pool.set_affinity([&](size_t tid) {
        std::lock_guard<std::mutex> lock(m);
        ran.insert(tid);
    });
    // Workers run it on their next active pass, the caller at its next task.
    pool.add_task({[](size_t, size_t) {}, 4});
    eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return ran.size() >= 4;
    });
    pool.add_task({[](size_t, size_t) {}, 4});
    pool.deactivate();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ((std::multiset<size_t>{0, 1, 2, 3}), ran);
}

// A callback replaced while a worker still runs the old one: the old one
// must stay alive to its end, and the new one must still reach that worker.
TEST(ThreadPool, AffinityReplacedWhileRunningIsNotLost) {
    ThreadPool pool(3);
    std::atomic<int> entered{0};
    std::atomic<bool> release{false};
    std::atomic<long> payload_sum{0};
    std::vector<long> payload(64, 1);
    pool.set_affinity([&, payload](size_t) {
        entered.fetch_add(1);
        while (!release.load()) std::this_thread::yield();
        long sum = 0;
        for (long v : payload) sum += v;  // the callable's own state, after the swap
        payload_sum.fetch_add(sum);
    });
    pool.activate();
    eventually([&] { return entered.load() == 2; });
    std::mutex m;
    std::set<size_t> second;
    pool.set_affinity([&](size_t tid) {
        std::lock_guard<std::mutex> lock(m);
        second.insert(tid);
    });
    release.store(true);
    eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return second.size() == 2;
    });
    pool.deactivate();
    EXPECT_EQ(2 * 64, payload_sum.load());
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ((std::set<size_t>{0, 1}), second);
}

// set_affinity from one thread while another keeps the pool busy: the last
// callback reaches every thread, the caller's at its next task.
TEST(ThreadPool, AffinityChangesWhileTasksRun) {
    ThreadPool pool(3);
    std::atomic<bool> stop{false};
    std::atomic<long> sum{0};
    std::thread submitter([&] {
        while (!stop.load()) pool.add_task({[&](size_t i, size_t) { sum.fetch_add(long(i)); }, 6});
    });
    std::atomic<int> calls{0};
    for (int k = 0; k < 200; ++k) {
        auto counter = std::make_shared<int>(k);
        pool.set_affinity([&calls, counter](size_t) { calls.fetch_add(*counter >= 0); });
    }
    std::mutex m;
    std::set<size_t> last;
    pool.set_affinity([&](size_t tid) {
        std::lock_guard<std::mutex> lock(m);
        last.insert(tid);
    });
    eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return last.size() == 3;
    });
    stop.store(true);
    submitter.join();
    pool.deactivate();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ((std::set<size_t>{0, 1, 2}), last);
    EXPECT_EQ(0, sum.load() % 15);
}

TEST(ThreadPool, CallerAffinityIdWithoutWorkers) {
    for (size_t nr_threads : {0u, 1u}) {
        ThreadPool pool(nr_threads);
        std::vector<size_t> ids;
        pool.set_affinity([&](size_t tid) { ids.push_back(tid); });
        pool.add_task({[](size_t, size_t) {}, 3});
        pool.add_task({[](size_t, size_t) {}, 3});  // runs once, not per task
        EXPECT_EQ(std::vector<size_t>{0}, ids) << nr_threads;
    }
}

// run_single is add_task of one part: on the caller, after the caller's
// pending affinity callback, which runs once.
TEST(ThreadPool, RunSingleRunsOnCallerAfterItsAffinity) {
    ThreadPool pool(4);
    auto caller = std::this_thread::get_id();
    std::mutex m;
    std::vector<std::string> on_caller;  // guarded by m
    pool.set_affinity([&](size_t tid) {
        std::lock_guard<std::mutex> lock(m);
        if (std::this_thread::get_id() == caller)
            on_caller.push_back("affinity " + std::to_string(tid));
    });
    for (int i = 0; i < 2; ++i)
        pool.run_single([&](size_t index, size_t tid) {
            std::lock_guard<std::mutex> lock(m);
            if (std::this_thread::get_id() == caller)
                on_caller.push_back("part " + std::to_string(index) + " " + std::to_string(tid));
        });
    pool.deactivate();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ((std::vector<std::string>{"affinity 3", "part 0 0", "part 0 0"}), on_caller);
}

TEST(ThreadPool, MisuseFailsItsCheck) {
    ThreadPool pool(2);
    EXPECT_TRUE(is_assertion(error_of([&] { pool.set_affinity(nullptr); }), "affinity_cb",
                             "The affinity callback must not be nullptr"));
    // More parts than the signed 32-bit part counter holds would run nothing.
    bool ran = false;
    EXPECT_TRUE(is_assertion(
            error_of([&] {
                pool.add_task({[&](size_t, size_t) { ran = true; }, size_t(INT32_MAX) + 1});
            }),
            "task.nr_parallelism <= static_cast<size_t>(INT32_MAX)"));
    EXPECT_FALSE(ran);
    check_coverage(pool, 2, 9);  // the pool still works
}

// A failing part must neither end the process nor leave the pool unusable;
// the error reaches the caller of add_task once.
TEST(ThreadPool, FailingPartRaisesOnceOnCaller) {
    for (size_t nr_threads : {1u, 2u, 4u}) {
        ThreadPool pool(nr_threads);
        std::atomic<int> ran{0};
        int old = engine::set_log_level(4);
        try {
            pool.add_task({[&](size_t index, size_t) {
                               ran.fetch_add(1);
                               if (index == 3) engine_throw("part %zu failed", index);
                           },
                           64});
            ADD_FAILURE() << "no error";
        } catch (const engine::EngineError& e) {
            EXPECT_STREQ("part 3 failed\n", e.what());
        }
        engine::set_log_level(old);
        EXPECT_LE(ran.load(), 64);
        EXPECT_GE(ran.load(), 4);
        check_coverage(pool, nr_threads, 50);  // the next task starts clean
        try {
            pool.add_task({[](size_t, size_t) { throw std::runtime_error("plain"); }, 8});
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("plain", e.what());
        }
    }
}

// A worker's affinity callback runs outside any add_task; its failure must
// not end the worker or vanish, but reach the caller of a later task once.
TEST(ThreadPool, FailingWorkerAffinityRaisedOnceLater) {
    ThreadPool pool(3);
    pool.set_affinity([](size_t tid) {
        if (tid == 0) engine_throw("cannot pin %zu", tid);
    });
    std::string msg;
    int old = engine::set_log_level(4);
    while (msg.empty()) {  // a failure that never comes is the test's time-out
        try {
            pool.add_task({[](size_t, size_t) {}, 4});
        } catch (const engine::EngineError& e) {
            msg = e.what();
        }
        if (msg.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    engine::set_log_level(old);
    EXPECT_EQ("cannot pin 0\n", msg);
    for (int round = 0; round < 5; ++round) check_coverage(pool, 3, 12);
}

TEST(ThreadPool, ManySubmittersAreSerialised) {
    ThreadPool pool(3);
    std::atomic<long> sum{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
        submitters.emplace_back([&] {
            for (int r = 0; r < 50; ++r)
                pool.add_task({[&](size_t index, size_t) { sum.fetch_add(long(index) + 1); }, 20});
        });
    }
    for (auto& t : submitters) t.join();
    EXPECT_EQ(4L * 50 * (20 * 21 / 2), sum.load());
}

// The pool keeps only a pointer to the caller's function: add_task must not
// return while any part of it still runs or is still to start. Each
// submitter's function is a temporary, and the state it reads dies at once
// after add_task (ASan sees a late part); its parts are counted at the
// return and again once every submitter is done, also when a part fails.
TEST(ThreadPool, NoPartRunsAfterAddTaskReturns) {
    ThreadPool pool(4);
    constexpr int kSubmitters = 4, kRounds = 40, kParts = 16;
    struct Round {
        std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
        int at_return = 0;
    };
    std::vector<std::vector<Round>> rounds(kSubmitters);
    for (auto& r : rounds) r.resize(kRounds);  // a count of its own each
    std::vector<std::string> errors(kSubmitters);
    std::vector<std::thread> submitters;
    for (int t = 0; t < kSubmitters; ++t) {
        submitters.emplace_back([&, t] {
            for (int r = 0; r < kRounds && errors[t].empty(); ++r) {
                auto count = rounds[t][r].count;
                auto state = std::make_unique<std::vector<int>>(kParts, t * 1000 + r);
                // every fourth round a part fails: the parts already started
                // still end before add_task returns
                bool fail = r % 4 == 3;
                std::string err = "<no error>";
                try {
                    pool.add_task({[&state, count, fail, t, r](size_t index, size_t) {
                                       if ((*state)[index] != t * 1000 + r) count->store(-1000);
                                       std::this_thread::yield();
                                       count->fetch_add(1);
                                       if (fail && index == 5) throw std::runtime_error("part 5");
                                   },
                                   kParts});
                } catch (const std::runtime_error& e) {
                    err = e.what();
                }
                state.reset();
                int at = rounds[t][r].at_return = count->load();
                std::string round = "round " + std::to_string(r) + ": ";
                if (err != (fail ? "part 5" : "<no error>"))
                    errors[t] = round + err;
                else if (fail ? at < 6 || at > kParts : at != kParts)
                    errors[t] = round + std::to_string(at) + " parts at the return";
            }
        });
    }
    for (auto& th : submitters) th.join();
    pool.deactivate();
    for (int t = 0; t < kSubmitters; ++t) {
        EXPECT_EQ("", errors[t]) << "submitter " << t;
        for (int r = 0; r < kRounds; ++r)
            EXPECT_EQ(rounds[t][r].at_return, rounds[t][r].count->load()) << t << " round " << r;
    }
}

}  // namespace
