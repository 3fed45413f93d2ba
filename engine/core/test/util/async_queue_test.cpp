/*
 * Runs the engine's async queue and its pending-task counter under real threads. A small derived
 * queue supplies the storage and the worker loop, while the base class does the counting, sleeping
 * and waking. Tests push closures from one or more threads and then call wait_all_task_finish,
 * after which whatever the worker wrote may be read. Exceptions travel the other way: the worker
 * records them and the next wait raises them. A task has to be stored before it is announced, and
 * reported finished even when it failed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <platform/log_capture.h>

#include "engine/error.h"
#include "engine/log.h"
#include "engine/utils/async_queue.h"
#include "engine/utils/pending_task_counter.h"
#include "util/raise_checks.h"

namespace {

using engine::util_test::error_of;
using engine::util_test::is_assertion;

// A minimal one-worker queue over the synchronisation core, as a comp node
// builds one: tasks in a locked deque, one at a time.
class TestQueue final : public engine::AsyncQueue {
public:
    // The thread starts in the constructor body, when the mutex and deque already exist. With
    // start false, pushed tasks stay in the deque until start() is called.
    explicit TestQueue(bool start = true) {
        if (start) start_worker(std::thread([this] { worker_loop(); }));
    }
    // The worker has to end here: it uses m_mutex and m_tasks, which are destroyed before the base
    // destructor runs.
    ~TestQueue() override { stop_worker(); }

    void start() { start_worker(std::thread([this] { worker_loop(); })); }

    void push(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        // Announced only after the task is in the deque. In the other order the worker could wake
        // and call front() on an empty deque.
        notify_task_added();
    }

private:
    void worker_loop() {
        // Takes one task per turn. A false result ends the loop and with it the thread.
        while (wait_task_available(1, 1)) {
            std::function<void()> task;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Moved out under the lock but run without it, so producers can push while a long
                // task is running.
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            try {
                task();
            } catch (...) {
                // An exception leaving a thread function would terminate the process, so it is
                // handed to the base for the next wait to raise.
                record_worker_error(std::current_exception());
            }
            // Reached after a failed task too, or its count would stay open and waiters would
            // block. It follows the recording, so a waiter released by it finds the error in
            // place.
            on_tasks_finished(1);
        }
    }

    std::mutex m_mutex;  // guards m_tasks
    std::deque<std::function<void()>> m_tasks;
};

TEST(AsyncQueue, RunsTasksInOrder) {
    TestQueue q;
    std::vector<int> seen;  // written by the worker only, read after the wait
    for (int i = 0; i < 100; ++i) q.push([&seen, i] { seen.push_back(i); });
    q.wait_all_task_finish();
    ASSERT_EQ(100u, seen.size());
    for (int i = 0; i < 100; ++i) EXPECT_EQ(i, seen[i]);
}

TEST(AsyncQueue, WaitWithoutTasksOrWorkerReturnsAtOnce) {
    TestQueue idle;
    idle.wait_all_task_finish();
    TestQueue unstarted(false);
    std::atomic<int> ran{0};
    unstarted.push([&] { ran.fetch_add(1); });
    unstarted.wait_all_task_finish();  // no worker yet: nothing to wait for
    EXPECT_EQ(0, ran.load());
    unstarted.start();
    unstarted.wait_all_task_finish();
    EXPECT_EQ(1, ran.load());
}

TEST(AsyncQueue, MisuseFailsItsCheck) {
    TestQueue q;
    std::thread spare([] {});
    EXPECT_TRUE(is_assertion(error_of([&] { q.start_worker(std::move(spare)); }),
                             "!m_worker_started"));
    // std::move alone takes nothing, so spare may still own its thread after the failed check, and
    // destroying a joinable std::thread terminates the process.
    if (spare.joinable()) spare.join();

    // Checked before the queue is looked at, so an idle queue shows it.
    TestQueue idle(false);
    struct Case {
        size_t max, min;
    };
    // The first two cases break min >= 1, the second with max >= min still true (0 >= 0). The
    // third breaks max >= min, as 1 < 2.
    for (Case cs : {Case{1, 0}, Case{0, 0}, Case{1, 2}}) {
        EXPECT_TRUE(is_assertion(error_of([&] { idle.wait_task_available(cs.max, cs.min); }),
                                 "max >= min && min >= 1"))
                << cs.max << "," << cs.min;
    }
}

// The worker sleeps after the spin budget; tasks pushed in bursts with
// pauses longer than that must each wake it.
TEST(AsyncQueue, WakesSleepingWorker) {
    TestQueue q;
    std::atomic<int> ran{0};
    for (int burst = 0; burst < 5; ++burst) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        q.push([&] { ran.fetch_add(1); });
        q.wait_all_task_finish();
        EXPECT_EQ(burst + 1, ran.load());
    }
}

TEST(AsyncQueue, ManyProducersAndWaitersLoseNoWakeUp) {
    constexpr int kProducers = 6, kTasks = 400, kWaiters = 3;
    TestQueue q;
    std::atomic<long> ran{0}, pushed{0};
    std::atomic<bool> producing{true};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kTasks; ++i) {
                q.push([&] { ran.fetch_add(1); });
                // Counted only after push has returned, so a waiter's snapshot covers tasks
                // already queued. Counting first would let the snapshot include a task its wait
                // knows nothing of.
                pushed.fetch_add(1);
                // Pauses of varied length so the worker goes to sleep and
                // wakes at many different moments.
                if ((i + p) % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(6));
                else if (i % 7 == 0) std::this_thread::yield();
            }
        });
    }
    for (int w = 0; w < kWaiters; ++w) {
        threads.emplace_back([&] {
            while (producing.load()) {
                // every push that returned before the wait has run after it
                long before = pushed.load();
                q.wait_all_task_finish();
                EXPECT_GE(ran.load(), before);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // Producers fill the first six slots of threads. Once they are joined, all 6 * 400 = 2400
    // pushes lie before the final wait.
    for (int p = 0; p < kProducers; ++p) threads[p].join();
    q.wait_all_task_finish();
    EXPECT_EQ(long(kProducers) * kTasks, ran.load());
    // The waiters loop until this flag drops, so joining them first would hang.
    producing.store(false);
    for (size_t i = kProducers; i < threads.size(); ++i) threads[i].join();
}

TEST(AsyncQueue, WaitSeesEveryTaskSubmittedBefore) {
    TestQueue q;
    std::atomic<int> ran{0};
    for (int round = 1; round <= 200; ++round) {
        q.push([&] { ran.fetch_add(1); });
        q.wait_all_task_finish();
        ASSERT_EQ(round, ran.load());
    }
}

TEST(AsyncQueue, FailingTaskRaisedOnceAtNextWait) {
    TestQueue q;
    std::atomic<int> ran{0};
    // Level 4 keeps the error line of the engine_throw below out of the output. The old level is
    // put back after the wait.
    int old = engine::set_log_level(4);
    q.push([] { engine_throw("first"); });
    q.push([] { throw std::runtime_error("second"); });
    q.push([&] { ran.fetch_add(1); });
    std::string msg;
    try {
        q.wait_all_task_finish();
    } catch (const engine::EngineError& e) {
        msg = e.what();
    }
    engine::set_log_level(old);
    EXPECT_EQ("first\n", msg);
    EXPECT_EQ(1, ran.load());  // later tasks still ran
    // The second task's error does not turn up here: one wait raises the first error and leaves
    // nothing behind for later waits.
    EXPECT_NO_THROW(q.wait_all_task_finish());
    q.push([&] { ran.fetch_add(1); });
    EXPECT_NO_THROW(q.wait_all_task_finish());
    EXPECT_EQ(2, ran.load());
}

TEST(AsyncQueue, DestroyedUnsyncedFinishesTasksAndLogs) {
    std::atomic<int> ran{0};
    platform::log_capture_start();
    testing::internal::CaptureStderr();
    {
        TestQueue q;
        for (int i = 0; i < 10; ++i) q.push([&] { ran.fetch_add(1); });
    }
    std::string err = testing::internal::GetCapturedStderr();
    auto logged = platform::log_capture_stop();
    EXPECT_EQ(10, ran.load());
    // One line for the queue, not one per task, and expected however far the worker got before the
    // destructor ran.
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ(6, logged[0].priority);
    EXPECT_EQ("async queue not finished in destructor", logged[0].text);
    EXPECT_NE(std::string::npos, err.find("[ERR] async queue not finished in destructor\n"));
}

TEST(PendingTaskCounter, WaitsForZero) {
    engine::PendingTaskCounter counter;
    counter.wait_zero();  // already zero
    // Raised to 3 before any thread exists. Adding inside the threads would let wait_zero see the
    // initial zero and return early.
    counter.add(3);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Done before the decrement, so whoever sees the counter at zero also sees all three
            // increments.
            done.fetch_add(1);
            counter.add(-1);
        });
    }
    counter.wait_zero();
    EXPECT_EQ(3, done.load());
    for (auto& t : threads) t.join();
}

}  // namespace
