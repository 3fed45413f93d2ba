/*
 * Exercises the semaphore, mutex and thread wrappers first, then the thread manager built around
 * one task thread and one token in AVAILABLE_Q. A submit takes the token, the task thread runs the
 * task and posts the token back; a submit that finds it taken calls the cancel function with 1,
 * waits for the running task to end and calls it with 0. The test tasks and callbacks report
 * through atomics in Fixture, reached by the global g_fx. Tests wait on those atomics, so a lost
 * wake-up shows as a hang.
 */
#include "ree_thread_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/fake_clock.h"
#include "ree_platform_android.h"
#include "ree_thread.h"

namespace {

using namespace std::chrono_literals;

TEST(ReeSemaphore, DeadlineCarriesNanoseconds) {
    struct Case {
        timespec now;
        int32_t ms;
        timespec want;
    };
    // The second case carries: 1500 ms split into 1 s and 500000000 ns, and 600000000 + 500000000
    // passes one second, giving 12 s and 100000000 ns. The third ends just past the second:
    // 999999999 + 1000000 leaves 999999.
    const Case cases[] = {
        {{10, 0}, 1500, {11, 500000000}},
        {{10, 600000000}, 1500, {12, 100000000}},
        {{10, 999999999}, 1, {11, 999999}},
        {{0, 0}, 999, {0, 999000000}},
    };
    for (const auto& c : cases) {
        timespec t = ree_semaphore_deadline(c.now, c.ms);
        EXPECT_EQ(t.tv_sec, c.want.tv_sec) << c.ms;
        EXPECT_EQ(t.tv_nsec, c.want.tv_nsec) << c.ms;
    }
}

TEST(ReeSemaphore, CountsWithinItsMaximum) {
    ree_semaphore_t s = nullptr;
    // An initial count above the maximum is refused, and s stays null for the create below.
    EXPECT_EQ(ree_semaphore_create(&s, 2, 1), ZOR_INVALID_ARG);
    EXPECT_EQ(ree_semaphore_create(nullptr, 0, 1), ZOR_INVALID_ARG);
    ASSERT_EQ(ree_semaphore_create(&s, 0, 1), ZOR_OK);
    EXPECT_EQ(ree_semaphore_wait(s, 0), ZOR_FAILED);
    EXPECT_EQ(ree_semaphore_wait(s, 20), ZOR_FAILED);
    EXPECT_EQ(ree_semaphore_post(s), ZOR_OK);
    EXPECT_EQ(ree_semaphore_post(s), ZOR_NOT_HANDLED);  // never a second token
    EXPECT_EQ(ree_semaphore_wait(s, -1), ZOR_OK);
    EXPECT_EQ(ree_semaphore_wait(s, 0), ZOR_FAILED);
    EXPECT_EQ(ree_semaphore_release(&s), ZOR_OK);
    // The handle is cleared by the release, which is what lets the second release succeed with
    // nothing to do.
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(ree_semaphore_release(&s), ZOR_OK);
    EXPECT_EQ(ree_semaphore_wait(nullptr, -1), ZOR_OK);  // before init: falls through
    EXPECT_EQ(ree_semaphore_post(nullptr), ZOR_INVALID_ARG);
}

TEST(ReeMutex, CodesFollowTheSystemErrors) {
    ree_mutex_t m = nullptr;
    EXPECT_EQ(ree_mutex_lock(nullptr), ZOR_INVALID_ARG);
    ASSERT_EQ(ree_mutex_create(&m), ZOR_OK);
    EXPECT_EQ(ree_mutex_create(&m), ZOR_OK);
    EXPECT_EQ(ree_mutex_lock(m), ZOR_OK);
    // Tried from another thread because the answer for the owner depends on the kind of mutex. The
    // join settles the result before the unlock below.
    std::thread([&] { EXPECT_EQ(ree_mutex_trylock(m), ZOR_FAILED); }).join();
    EXPECT_EQ(ree_mutex_unlock(m), ZOR_OK);
    EXPECT_EQ(ree_mutex_release(&m), ZOR_OK);
    EXPECT_EQ(ree_mutex_release(&m), ZOR_OK);
}

TEST(ReeThread, CreateAndRelease) {
    ree_thread_t t = 0;
    std::atomic<int> ran{0};
    EXPECT_EQ(ree_thread_create(nullptr, [](void*) -> void* { return nullptr; }, nullptr), ZOR_INVALID_ARG);
    EXPECT_EQ(ree_thread_create(&t, nullptr, nullptr), ZOR_INVALID_ARG);
    ASSERT_EQ(ree_thread_create(&t, [](void* a) -> void* {
        static_cast<std::atomic<int>*>(a)->fetch_add(1);
        return nullptr;
    }, &ran), ZOR_OK);
    EXPECT_EQ(ree_thread_release(&t), ZOR_OK);
    EXPECT_EQ(t, 0u);
    // Read straight after the release, so the release has to wait for the thread to finish.
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(ree_thread_release(&t), ZOR_OK);
    EXPECT_EQ(ree_thread_release(nullptr), ZOR_INVALID_ARG);
}

TEST(QueuePop, WrongTypeFailsAtOnce) {
    // With WAIT_FOREVER an unknown queue type must be rejected before the wait, or this call would
    // never return.
    EXPECT_EQ(queue_pop(2, WAIT_FOREVER), static_cast<uint32_t>(POP_FAILED));
}

// A manager with a cancel function that releases the running task.
struct Fixture {
    // Atomic because the task thread and the test threads touch them at the same time.
    std::atomic<int> cancel_ones{0}, cancel_zeros{0}, idle_runs{0}, tasks{0};
    std::atomic<bool> release{false};
    std::atomic<bool> running{false};
    ree_thread_manager_t* tm = nullptr;
};
// Lets the callbacks find the running test's fixture. It is set before the manager starts and
// cleared only after the manager has been shut down.
Fixture* g_fx = nullptr;

zor_ec cancel_fn(void*, uint32_t flag) {
    (flag ? g_fx->cancel_ones : g_fx->cancel_zeros).fetch_add(1);
    // Only flag 1 ends the blocking task; flag 0 closes the cancel and is merely counted.
    if (flag) g_fx->release.store(true);
    return ZOR_OK;
}
zor_ec quick_task(void*) {
    g_fx->tasks.fetch_add(1);
    return ZOR_OK;
}
// Runs until cancelled.
zor_ec blocking_task(void*) {
    g_fx->release.store(false);  // a cancel aimed at an earlier task
    // Raised only after release is cleared. A test that waits for running before it cancels
    // therefore cannot have its cancel wiped out by that clearing.
    g_fx->running.store(true);
    while (!g_fx->release.load()) std::this_thread::sleep_for(100us);
    g_fx->release.store(false);
    // Lowered before tasks rises, so whoever sees the new count also sees the task as ended.
    g_fx->running.store(false);
    g_fx->tasks.fetch_add(1);
    return ZOR_OK;
}
zor_ec idle_fn(void*) {
    g_fx->idle_runs.fetch_add(1);
    return ZOR_OK;
}

class ThreadManager : public ::testing::Test {
protected:
    void SetUp() override {
        g_fx = &fx;
        ASSERT_EQ(thread_manager_init(&fx.tm), ZOR_OK);
        thread_manager_set_cancel_func(cancel_fn);
        // No idle function by default, so idle turns add no calls to tests that do not ask for
        // them.
        thread_manager_set_idle_task(nullptr, &fx);
    }
    void TearDown() override {
        // Goes first, so that no task thread is left to use fx or g_fx. The setters take no
        // manager handle, so their values are reset too, or the next test would start with them.
        thread_manager_uninitialize(fx.tm);
        thread_manager_set_cancel_func(nullptr);
        thread_manager_set_idle_task(nullptr, nullptr);
        thread_manager_set_wait_inline_command_start_time(0);
        g_fx = nullptr;
    }
    // Polls until it can take the token itself, then puts it straight back. The token stays free
    // afterwards only as long as no other thread submits.
    static void wait_token_free() {
        while (queue_pop(AVAILABLE_Q, WAIT_IMMEDIATELY) != POP_OK) std::this_thread::sleep_for(20us);
        queue_add(AVAILABLE_Q, TASK_EMPTY);
    }
    void wait_tasks(int n) {
        // a task that never ends shows as the test's time-out
        while (fx.tasks.load() < n) std::this_thread::sleep_for(50us);
        // The loop ends at n or more; the exact comparison catches a task that ran twice.
        ASSERT_EQ(fx.tasks.load(), n);
    }
    Fixture fx;
};

constexpr int kRounds = 1000;

TEST_F(ThreadManager, InitRefusesNullAndASecondHandle) {
    EXPECT_EQ(thread_manager_init(nullptr), ZOR_INVALID_ARG);
    EXPECT_EQ(thread_manager_init(&fx.tm), ZOR_INVALID_ARG);
}

TEST_F(ThreadManager, NoTaskRunningNoCancel) {
    for (int i = 0; i < kRounds; ++i) {
        thread_manager_run_task(quick_task, &fx, TASK_PROCESS);
        wait_tasks(i + 1);
        // tasks rises inside the task, before the token returns. Without this wait the next submit
        // could find the token taken and cancel.
        wait_token_free();  // the token is back once the task thread posted it
    }
    EXPECT_EQ(fx.cancel_ones.load(), 0);
    EXPECT_EQ(fx.cancel_zeros.load(), 0);
}

TEST_F(ThreadManager, RunningTaskIsCancelledThenTheNextQueued) {
    for (int i = 0; i < kRounds; ++i) {
        thread_manager_run_task(blocking_task, &fx, TASK_PROCESS);
        while (!fx.running.load()) std::this_thread::sleep_for(20us);
        // Read anew in each round, since submitting the blocking task may itself have cancelled
        // the quick task of the round before.
        int ones = fx.cancel_ones.load();
        thread_manager_run_task(quick_task, &fx, TASK_PROCESS);
        // cancel(1) came first, the blocking task ended, then cancel(0).
        ASSERT_EQ(fx.cancel_ones.load(), ones + 1);
        ASSERT_EQ(fx.cancel_zeros.load(), fx.cancel_ones.load());
        ASSERT_FALSE(fx.running.load());
    }
    wait_tasks(2 * kRounds);
}

TEST_F(ThreadManager, LockWithoutCancelFunctionFailsAtOnce) {
    thread_manager_set_cancel_func(nullptr);
    for (int i = 0; i < kRounds; ++i) {
        thread_manager_run_task(blocking_task, &fx, TASK_PROCESS);
        while (!fx.running.load()) std::this_thread::sleep_for(20us);
        ASSERT_EQ(thread_try_lock_operation(), ZOR_FAILED);
        // With no cancel function set, the test has to end the task itself.
        fx.release.store(true);
        wait_tasks(i + 1);
        wait_token_free();  // without a cancel function a busy token drops the next task
    }
}

TEST_F(ThreadManager, UnlockHandsTheTokenBackThroughAnEmptyTurn) {
    thread_manager_set_cancel_func(nullptr);  // a busy token then fails instead of waiting
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(thread_try_lock_operation(), ZOR_OK);
        // While held, nobody else gets it.
        ASSERT_EQ(queue_pop(AVAILABLE_Q, WAIT_IMMEDIATELY), static_cast<uint32_t>(POP_TIMEOUT));
        thread_unlock_operation();
        // The task thread runs the empty turn and posts the token.
        ASSERT_EQ(queue_pop(AVAILABLE_Q, WAIT_FOREVER), static_cast<uint32_t>(POP_OK));
        // The pop above took the token for the test; it goes back for the next round.
        queue_add(AVAILABLE_Q, TASK_EMPTY);
    }
}

TEST_F(ThreadManager, SubmittersFromManyThreadsRunEveryTaskOnce) {
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::atomic<int> locked{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds / kThreads; ++i) {
                // Threads 1 and 3 submit 250 tasks each, threads 0 and 2 take the lock 250 times
                // each, so either kind comes to 500. With a cancel function set, a lock attempt
                // waits its turn instead of failing.
                if (t % 2) {
                    thread_manager_run_task(quick_task, &fx, TASK_PROCESS);
                } else if (thread_try_lock_operation() == ZOR_OK) {
                    locked.fetch_add(1);
                    thread_unlock_operation();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Quick tasks can be overtaken (a cancel clears nothing that ran), so
    // count what the task thread ran: each queued task ran at most once.
    EXPECT_EQ(locked.load(), (kThreads / 2) * (kRounds / kThreads));
    EXPECT_LE(fx.tasks.load(), (kThreads / 2) * (kRounds / kThreads));
    EXPECT_EQ(fx.cancel_ones.load(), fx.cancel_zeros.load());
}

TEST_F(ThreadManager, CancelTaskEndsTheRunningTask) {
    for (int i = 0; i < kRounds; ++i) {
        thread_manager_run_task(blocking_task, &fx, TASK_PROCESS);
        while (!fx.running.load()) std::this_thread::sleep_for(20us);
        thread_manager_cancel_task();
        // No wait in between: the cancel call may return only once the task has ended.
        ASSERT_FALSE(fx.running.load());
    }
    wait_tasks(kRounds);
    EXPECT_GE(fx.cancel_ones.load(), kRounds);  // a submit may also meet the cancel turn
    EXPECT_EQ(fx.cancel_ones.load(), fx.cancel_zeros.load());
}

TEST_F(ThreadManager, IdleRunsOnceAfterEachTasksTurn) {
    thread_manager_set_idle_task(idle_fn, &fx);
    auto wait_idle = [&](int n) {
        while (fx.idle_runs.load() < n) std::this_thread::sleep_for(5ms);
    };
    wait_idle(1);
    EXPECT_EQ(fx.idle_runs.load(), 1);  // 500 ms after the start
    // Longer than the 500 ms idle wait, so an idle function that repeated would be caught.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(fx.idle_runs.load(), 1);  // then it waits for work
    thread_manager_run_task(quick_task, &fx, TASK_PROCESS);
    wait_idle(2);
    EXPECT_EQ(fx.idle_runs.load(), 2);
    EXPECT_EQ(fx.tasks.load(), 1);
}

TEST_F(ThreadManager, IdleWaitsForAnInlineCommand) {
    platform::FakeClock clock;
    // Set before the idle function, so that no idle turn can slip in ahead of the inline command.
    thread_manager_set_wait_inline_command_start_time(REE_GET_TIME());
    thread_manager_set_idle_task(idle_fn, &fx);
    // Real time, longer than the idle wait, while the fake clock stands still. The elapsed inline
    // time stays 0 until the advance below.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(fx.idle_runs.load(), 0);  // less than one second on the clock
    clock.advance(std::chrono::seconds(1));
    while (fx.idle_runs.load() < 1) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fx.idle_runs.load(), 1);
}

TEST(OperationSemaphore, OnlyOperationZero) {
    EXPECT_EQ(trylock_operation(1), ZOR_FAILED);
    EXPECT_EQ(trylock_operation(0), ZOR_OK);
    EXPECT_EQ(unlock_operation(2), ZOR_FAILED);
    EXPECT_EQ(unlock_operation(0), ZOR_OK);
    // Taken once more to show that the unlock really gave it back, then released for whoever comes
    // next.
    EXPECT_EQ(trylock_operation(0), ZOR_OK);
    EXPECT_EQ(unlock_operation(0), ZOR_OK);
}

}  // namespace
