/*
 * Checks a lock that its holder may take again, by driving it from several threads at once.
 * Ownership is observed from outside: a second thread either waits in lock() or has its unlock()
 * refused with an assertion text that error_of catches. Every helper thread is joined before its
 * results are finally judged, so plain variables can carry them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/error.h"
#include "engine/log.h"
#include "engine/utils/recursive_spinlock.h"
#include "util/raise_checks.h"

namespace {

using engine::util_test::error_of;
using engine::util_test::is_assertion;

TEST(RecursiveSpinlock, NestedLockNeedsAsManyUnlocks) {
    engine::RecursiveSpinlock lock;
    lock.lock();
    lock.lock();
    std::atomic<bool> taken{false};
    std::thread other([&] {
        lock.lock();
        taken.store(true);
        lock.unlock();
    });
    lock.unlock();
    // Gives the other thread time to reach lock(). If it starts late, taken is still false, so
    // slowness cannot fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(taken.load()) << "taken after one of two unlocks";
    lock.unlock();
    other.join();
    EXPECT_TRUE(taken.load());
}

TEST(RecursiveSpinlock, UnlockByNonOwnerFails) {
    const char* expr =
            "m_recur_count && m_owner.load(std::memory_order_relaxed) == "
            "std::this_thread::get_id()";
    engine::RecursiveSpinlock lock;
    EXPECT_TRUE(is_assertion(error_of([&] { lock.unlock(); }), expr));

    // Now the count is 1, so only the owner half of the condition can fail.
    lock.lock();
    std::string msg;
    std::thread other([&] { msg = error_of([&] { lock.unlock(); }); });
    other.join();
    EXPECT_TRUE(is_assertion(msg, expr));
    lock.unlock();  // still held by this thread
    EXPECT_TRUE(is_assertion(error_of([&] { lock.unlock(); }), expr));  // count back at 0
}

TEST(RecursiveSpinlock, MutualExclusion) {
    engine::RecursiveSpinlock lock;
    // Needs no atomic: 4 threads times 2000 rounds gives 8000 only if no increment is lost.
    long counter = 0;  // guarded by lock
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                lock.lock();
                lock.lock();
                ++counter;
                lock.unlock();
                lock.unlock();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(8000, counter);
}

}  // namespace
