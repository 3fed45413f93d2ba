// The thread-key guard: its rules over stand-ins of the C library, over the
// real one from several threads, and a module made with it loaded and
// unloaded far more often than the C library has keys.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/log_capture.h"
#include "sdk/keyleak.h"

namespace {

// A C library that hands out keys 100, 101, ... or fails when told to.
struct FakeLibc {
    static int next, fail_with, creates, deletes;
    static std::vector<pthread_key_t> deleted;
    static int create(pthread_key_t* key, void (*)(void*)) {
        ++creates;
        if (fail_with) return fail_with;
        *key = static_cast<pthread_key_t>(next++);
        return 0;
    }
    static int remove(pthread_key_t key) {
        ++deletes;
        deleted.push_back(key);
        return 0;
    }
    static void reset() {
        next = 100;
        fail_with = creates = deletes = 0;
        deleted.clear();
    }
};
int FakeLibc::next, FakeLibc::fail_with, FakeLibc::creates, FakeLibc::deletes;
std::vector<pthread_key_t> FakeLibc::deleted;

TEST(SdkKeyGuard, CreatedAndDeletedLeavesNothing) {
    FakeLibc::reset();
    sdk::KeyGuard guard(&FakeLibc::create, &FakeLibc::remove);
    pthread_key_t key;
    ASSERT_EQ(0, guard.create(&key, nullptr));
    EXPECT_EQ(100u, key);
    EXPECT_EQ(1u, guard.recorded());
    EXPECT_EQ(0, guard.remove(key));
    EXPECT_EQ(0u, guard.recorded());
    guard.cleanup();
    EXPECT_EQ(1, FakeLibc::deletes);
}

TEST(SdkKeyGuard, CleanupDeletesWhatIsLeft) {
    FakeLibc::reset();
    sdk::KeyGuard guard(&FakeLibc::create, &FakeLibc::remove);
    pthread_key_t a, b;
    ASSERT_EQ(0, guard.create(&a, nullptr));
    ASSERT_EQ(0, guard.create(&b, nullptr));
    ASSERT_EQ(0, guard.remove(a));
    guard.cleanup();
    EXPECT_TRUE(guard.finalized());
    EXPECT_EQ((std::vector<pthread_key_t>{a, b}), FakeLibc::deleted);
    EXPECT_EQ(0u, guard.recorded());
    // the cleanup deleted b: deleting it again does nothing
    EXPECT_EQ(0, guard.remove(b));
    EXPECT_EQ(2, FakeLibc::deletes);
    // a key made now could never be deleted: refused, nothing recorded
    pthread_key_t late = 7;
    EXPECT_EQ(EAGAIN, guard.create(&late, nullptr));
    EXPECT_EQ(2, FakeLibc::creates);
    EXPECT_EQ(0u, guard.recorded());
}

TEST(SdkKeyGuard, FailedCreateRecordsNothing) {
    FakeLibc::reset();
    sdk::KeyGuard guard(&FakeLibc::create, &FakeLibc::remove);
    FakeLibc::fail_with = EAGAIN;
    pthread_key_t key;
    EXPECT_EQ(EAGAIN, guard.create(&key, nullptr));
    EXPECT_EQ(0u, guard.recorded());
    guard.cleanup();
    EXPECT_EQ(0, FakeLibc::deletes);
}

// A key the guard never recorded: the SDK's delete passes it on, the
// recorded-only delete (the face-detect wrapper's) refuses it untouched;
// a recorded key goes either way.
TEST(SdkKeyGuard, UnrecordedKeys) {
    FakeLibc::reset();
    sdk::KeyGuard guard(&FakeLibc::create, &FakeLibc::remove);
    const pthread_key_t foreign = 7;
    EXPECT_EQ(EINVAL, guard.remove(foreign, true));
    EXPECT_EQ(0, FakeLibc::deletes);
    EXPECT_EQ(0, guard.remove(foreign));
    EXPECT_EQ((std::vector<pthread_key_t>{foreign}), FakeLibc::deleted);
    pthread_key_t key;
    ASSERT_EQ(0, guard.create(&key, nullptr));
    EXPECT_EQ(0, guard.remove(key, true));
    EXPECT_EQ((std::vector<pthread_key_t>{foreign, key}), FakeLibc::deleted);
    EXPECT_EQ(0u, guard.recorded());
}

// The real C library from eight threads: what one thread keeps, the cleanup
// deletes.
TEST(SdkKeyGuardThreads, RealKeysFromManyThreads) {
    sdk::KeyGuard guard(&pthread_key_create, &pthread_key_delete);
    constexpr int kThreads = 8, kRounds = 200;
    std::vector<pthread_key_t> kept(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                pthread_key_t key;
                if (guard.create(&key, nullptr) || guard.remove(key)) ++failures[t];
            }
            if (guard.create(&kept[t], nullptr)) ++failures[t];
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << t;
    EXPECT_EQ(size_t(kThreads), guard.recorded());
    int value = 0;
    EXPECT_EQ(0, pthread_setspecific(kept[0], &value));
    guard.cleanup();
    for (pthread_key_t key : kept) EXPECT_EQ(EINVAL, pthread_setspecific(key, &value));
}

using MakeKey = int (*)(int* destroyed, int* calls);

// Each load makes one key with a destructor and gives it a value on the
// loading thread; every unload must delete it. Without the guard the keys
// run out after about a thousand loads, and the thread's exit would call
// destructors of unloaded code.
TEST(SdkKeyGuardThreads, ModuleLoadedTwoThousandTimes) {
    constexpr int kLoads = 2000;
    int destroyed = 0;
    int failures = 0, stale = 0;
    // the SDK's guard has no lines of its own
    platform::log_capture_start();
    std::thread loader([&] {
        for (int i = 0; i < kLoads; ++i) {
            void* handle = dlopen(SDK_KEYLEAK_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                ++failures;
                break;
            }
            auto make_key = reinterpret_cast<MakeKey>(dlsym(handle, "keyleak_probe_make_key"));
            int calls = 0;
            if (!make_key || make_key(&destroyed, &calls)) ++failures;
            if (calls != 1) ++stale;  // the module was not unloaded
            dlclose(handle);
        }
    });
    loader.join();
    EXPECT_TRUE(platform::log_capture_stop().empty());
    EXPECT_EQ(0, failures);
    EXPECT_EQ(0, stale);
    EXPECT_EQ(0, destroyed);
    EXPECT_EQ(nullptr, dlopen(SDK_KEYLEAK_PROBE_PATH, RTLD_NOW | RTLD_NOLOAD));
    // the process still has keys, and threads start and end
    std::vector<std::thread> threads;
    std::vector<int> results(8, -1);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            pthread_key_t key;
            results[t] = pthread_key_create(&key, nullptr);
            if (!results[t]) results[t] = pthread_key_delete(key);
        });
    }
    for (auto& th : threads) th.join();
    for (int r : results) EXPECT_EQ(0, r);
}

}  // namespace
