/*
 * Exercises the transport runtime through a small service and callback pair: calls through a proxy
 * are queued and run on a joined pool thread, while a client's proxy runs its calls on the calling
 * thread. The HidlRuntime fixture resets the runtime, starts one pool thread, registers a Service
 * and keeps both the object and its proxy, so a test can call through one and inspect the other.
 * Further tests cover the registry, the release of the pool, death notices and reference counts.
 * The runtime state is global to the process, so tests that touch it reset it before and after.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "hidl/transport.h"
#include "test_interface.h"

namespace {

using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::IBase;
using ::android::hardware::Return;
using ::android::hardware::Void;
namespace hw = ::android::hardware;
using vyn_test::ITestCallback;
using vyn_test::ITestService;

// Turns a thread id into an integer that can pass through whereAmI and sit in an atomic. It is
// used for equality alone.
uint64_t threadTag() { return std::hash<std::thread::id>()(std::this_thread::get_id()); }

// A gate a test opens once.
class Gate {
public:
    // The flag is set under the lock, so a waiter cannot check it and then miss the notification.
    // It never goes back to false, so a gate serves once.
    void open() {
        { std::lock_guard<std::mutex> g(m_lock); m_open = true; }
        m_cv.notify_all();
    }
    // The predicate covers spurious wakeups and also a gate opened before anyone waits, in which
    // case this returns at once.
    void wait() {
        std::unique_lock<std::mutex> g(m_lock);
        m_cv.wait(g, [&] { return m_open; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_open = false;
};

// A client that counts what it receives. The value -1 makes it throw before sum and calls change,
// so both count completed calls alone.
class Callback : public ITestCallback {
public:
    Return<void> onValue(int32_t value) override {
        if (value == -1) throw std::runtime_error("refused");
        sum += value;
        calls++;
        return Void();
    }
    std::atomic<int64_t> sum{0};
    std::atomic<int> calls{0};
};

// Records how it was called: how many add calls overlapped, and whether add and post ran on a pool
// thread. The fields are atomic where test threads and the pool thread may touch them together.
class Service : public ITestService {
public:
    Return<int32_t> add(int32_t a, int32_t b) override {
        // m_inside counts the threads now in this method, so now is 1 when calls do not overlap
        // and 2 or more when they do.
        int now = ++m_inside;
        int seen = maxInside.load();
        // Raises maxInside to now without losing a larger value from another thread. With now 2
        // and seen 1 the exchange stores 2; if another thread has stored 3 meanwhile, the exchange
        // fails, loads 3 into seen and the loop ends.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {}
        calls++;
        // Once false this stays false, so a single call outside the pool is remembered to the end
        // of the test.
        servedOnPool = servedOnPool && hw::testing::isPoolThread();
        // Comes before the throw below; otherwise a refused call would leave the count one too
        // high for later calls.
        --m_inside;
        if (a == -1) throw std::runtime_error("refused");
        return a + b;
    }
    Return<void> whereAmI(whereAmI_cb cb) override {
        cb(threadTag(), hw::testing::isPoolThread());
        return Void();
    }
    Return<void> setCallback(const sp<ITestCallback>& c) override {
        std::lock_guard<std::mutex> g(lock);
        callback = c;
        return Void();
    }
    // Copies the callback under the lock and calls it after unlocking, so the lock is not held
    // while client code runs, which could itself end up in setCallback. Gives false both when no
    // callback is set and when its call fails.
    Return<bool> fireCallback(int32_t v) override {
        sp<ITestCallback> c;
        {
            std::lock_guard<std::mutex> g(lock);
            c = callback;
        }
        return c && c->onValue(v).isOk();
    }
    Return<void> post(int32_t v) override {
        // With a gate set, this blocks the thread that serves the call, which lets a test hold up
        // the whole queue.
        if (gate) gate->wait();
        posted += v;
        postedOnPool = hw::testing::isPoolThread();
        return Void();
    }
    std::atomic<int> calls{0};
    std::atomic<int> maxInside{0};
    std::atomic<bool> servedOnPool{true};
    std::atomic<int64_t> posted{0};
    std::atomic<bool> postedOnPool{false};
    // Not owned. The test must keep the gate alive until the posts that wait on it have finished.
    Gate* gate = nullptr;
    std::mutex lock;  // guards callback
    sp<ITestCallback> callback;

private:
    std::atomic<int> m_inside{0};
};

// Keeps the cookie and the object of each death notice in parallel lists, so a test can check how
// often it was told and with what.
class Recipient : public hidl_death_recipient {
public:
    void serviceDied(uint64_t cookie, const wp<IBase>& who) override {
        std::lock_guard<std::mutex> g(lock);
        cookies.push_back(cookie);
        // Takes the raw pointer without promoting it, as it serves for comparing identity and is
        // not dereferenced.
        whos.push_back(who.unsafe_get());
    }
    std::mutex lock;  // guards both lists
    std::vector<uint64_t> cookies;
    std::vector<IBase*> whos;
};

// One joined pool thread per test, released at the end.
class HidlRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        hw::testing::resetRuntime();
        hw::configureRpcThreadpool(1, true);
        m_pool = std::thread([this] {
            // Stored before the thread joins the pool, so poolTag() is valid once
            // waitForJoinedThreads has returned in SetUp.
            m_poolTag = threadTag();
            hw::joinRpcThreadpool();
        });
        // Waits until the pool thread is in place, so the tests do not depend on how fast it
        // starts.
        hw::testing::waitForJoinedThreads(1);
        service = sp<Service>::make();
        ASSERT_EQ(::android::OK, service->registerAsService());
        proxy = ITestService::getService();
        ASSERT_TRUE(proxy);
    }
    // The release has to come before the join, because the pool thread stays inside
    // joinRpcThreadpool until then and the join would never return. The proxy is dropped before
    // the runtime is reset.
    void TearDown() override {
        hw::testing::releaseRpcThreadpool();
        if (m_pool.joinable()) m_pool.join();
        proxy.clear();
        hw::testing::resetRuntime();
    }
    uint64_t poolTag() const { return m_poolTag; }

    sp<Service> service;
    sp<ITestService> proxy;

private:
    std::thread m_pool;
    std::atomic<uint64_t> m_poolTag{0};
};

// Six threads make 200 rounds each, so add runs 1200 times in all. One pool thread serves them,
// hence maxInside must stay at 1.
TEST_F(HidlRuntime, CallsFromManyThreadsRunOneAtATimeOnThePoolThread) {
    constexpr int kThreads = 6, kCalls = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // i stays below 1000, so each sum belongs to one thread and one round: thread 5 in
                // round 199 expects 5199. An answer delivered to the wrong caller would show.
                Return<int32_t> r = proxy->add(i, t * 1000);
                if (!r.isOk() || int32_t(r) != i + t * 1000) wrong++;
                uint64_t where = 0;
                bool onPool = false;
                // The lambda fills where and onPool by reference, and both are read on the next
                // line, so it must have run by the time the call returns.
                proxy->whereAmI([&](uint64_t tag, bool pool) { where = tag; onPool = pool; });
                if (where != poolTag() || !onPool) wrong++;
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(kThreads * kCalls, service->calls.load());
    EXPECT_EQ(1, service->maxInside.load());
    EXPECT_TRUE(service->servedOnPool.load());
}

TEST_F(HidlRuntime, TheServedObjectItselfRunsOnTheCaller) {
    // The second argument asks for the served object instead of a proxy. Calls on it are plain
    // virtual calls on the current thread.
    sp<ITestService> stub = ITestService::getService("default", true);
    EXPECT_EQ(service.get(), stub.get());
    EXPECT_FALSE(stub->isRemote());
    EXPECT_TRUE(proxy->isRemote());
    // Starts as true, so the check below fails if the lambda never runs.
    bool onPool = true;
    stub->whereAmI([&](uint64_t, bool pool) { onPool = pool; });
    EXPECT_FALSE(onPool);
}

// The gate holds the pool thread while four threads post the values 1 to 4. They can be joined
// only if post returns without waiting for the service.
TEST_F(HidlRuntime, OnewayCallsDoNotWait) {
    Gate gate;
    service->gate = &gate;
    std::vector<std::thread> callers;
    for (int t = 1; t <= 4; ++t) {
        callers.emplace_back([&, t] { EXPECT_TRUE(proxy->post(t).isOk()); });
    }
    for (auto& c : callers) c.join();  // all returned while the pool thread is held
    EXPECT_EQ(0, service->posted.load());
    gate.open();
    // add waits for its answer and sits behind the posts in the queue, so its return means they
    // have all run. Their sum is 1 + 2 + 3 + 4 = 10, and the local gate is no longer needed.
    EXPECT_EQ(5, proxy->add(2, 3));  // queued behind the four posts
    EXPECT_EQ(10, service->posted.load());
    EXPECT_TRUE(service->postedOnPool.load());
}

TEST_F(HidlRuntime, FailingTransportGivesNotOkWithoutCalling) {
    ASSERT_TRUE(hw::testing::setTransportFailure(proxy, true));
    Return<int32_t> r = proxy->add(1, 2);
    EXPECT_FALSE(r.isOk());
    // A failed call reads as 0 when converted, not as the sum 3, so a caller has to check isOk()
    // or use withDefault, which gives the fallback 7 here.
    EXPECT_EQ(0, int32_t(r));
    EXPECT_EQ(7, r.withDefault(7));
    EXPECT_FALSE(proxy->post(5).isOk());
    // Still 0, so the failed add was stopped before it reached the service.
    EXPECT_EQ(0, service->calls.load());
    hw::testing::setTransportFailure(proxy, false);
    EXPECT_EQ(3, proxy->add(1, 2));
    EXPECT_FALSE(hw::testing::setTransportFailure(service, true));  // not a proxy
}

TEST_F(HidlRuntime, AThrowingMethodFailsTheCallNotThePool) {
    // The Service throws for -1. The following call shows that the pool thread survived and goes
    // on serving.
    EXPECT_FALSE(proxy->add(-1, 0).isOk());
    EXPECT_EQ(4, proxy->add(2, 2));
}

// A client's proxy runs on the caller: what the client throws fails the
// call there too, instead of unwinding into the service.
TEST_F(HidlRuntime, AThrowingClientFailsTheCallOnTheCaller) {
    auto client = sp<Callback>::make();
    ASSERT_TRUE(proxy->setCallback(client).isOk());
    sp<ITestCallback> held;
    {
        std::lock_guard<std::mutex> g(service->lock);
        // The object the service stored is a proxy of client. Fetching it lets the test call the
        // client from a thread of its own.
        held = service->callback;
    }
    // Starts at the failing value, so the check passes only when the call has really returned not
    // ok.
    bool ok = true;
    // An exception that leaves a thread function ends the process, so the worker catches it and
    // reports a test failure instead.
    std::thread worker([&] {
        try {
            ok = held->onValue(-1).isOk();
        } catch (...) {
            ok = true;
            ADD_FAILURE() << "the client's exception reached the caller";
        }
    });
    worker.join();
    EXPECT_FALSE(ok);
    // Here the pool thread itself calls the client. That call runs in place; were it queued, the
    // single pool thread would wait for itself.
    EXPECT_FALSE(proxy->fireCallback(-1));  // the service's own call on the pool
    EXPECT_TRUE(held->onValue(3).isOk());
    // The refused calls threw before adding to sum, so the 3 of the last call is all it holds.
    EXPECT_EQ(3, client->sum.load());
}

TEST_F(HidlRuntime, KilledClientFiresItsRecipientsOnceWithTheirCookies) {
    auto client = sp<Callback>::make();
    ASSERT_TRUE(proxy->setCallback(client).isOk());
    sp<ITestCallback> held;
    {
        std::lock_guard<std::mutex> g(service->lock);
        held = service->callback;
    }
    ASSERT_TRUE(held->isRemote());  // the service holds a proxy of the client
    // Passing the same client again must give the service the same proxy, so that links made on
    // the held one still concern the stored one.
    ASSERT_TRUE(proxy->setCallback(client).isOk());
    {
        std::lock_guard<std::mutex> g(service->lock);
        EXPECT_EQ(held, service->callback);  // one proxy per client
    }
    EXPECT_TRUE(proxy->fireCallback(4));
    EXPECT_EQ(4, client->sum.load());

    auto first = sp<Recipient>::make();
    auto second = sp<Recipient>::make();
    auto unlinked = sp<Recipient>::make();
    // 0 is an ordinary cookie and has to be reported like any other.
    EXPECT_TRUE(held->linkToDeath(first, 0));
    EXPECT_TRUE(held->linkToDeath(second, 77));
    EXPECT_TRUE(held->linkToDeath(unlinked, 5));
    EXPECT_TRUE(held->unlinkToDeath(unlinked));
    // The first unlink removed the entry, so a second finds nothing and says false.
    EXPECT_FALSE(held->unlinkToDeath(unlinked));

    std::vector<std::thread> killers;
    // Four threads kill the same object at once, and each recipient must still be told once.
    // Joining them lets the lists be read without the lock.
    for (int i = 0; i < 4; ++i) killers.emplace_back([&] { hw::testing::killObject(client); });
    for (auto& k : killers) k.join();

    EXPECT_EQ(std::vector<uint64_t>{0}, first->cookies);
    EXPECT_EQ(std::vector<uint64_t>{77}, second->cookies);
    // The notice names the proxy that was linked, not the client behind it.
    EXPECT_EQ(std::vector<IBase*>{held.get()}, second->whos);
    EXPECT_TRUE(unlinked->cookies.empty());
    EXPECT_FALSE(proxy->fireCallback(1));  // the dead client's call fails
    // Just the earlier fireCallback(4) reached the client; the call after its death did not.
    EXPECT_EQ(1, client->calls.load());
    // A link to an object already dead is refused, as no notice would follow.
    EXPECT_FALSE(held->linkToDeath(first, 1));
}

TEST_F(HidlRuntime, AFreedRecipientIsNotCalled) {
    auto client = sp<Callback>::make();
    ASSERT_TRUE(proxy->setCallback(client).isOk());
    sp<ITestCallback> held = service->callback;
    auto kept = sp<Recipient>::make();
    auto freed = sp<Recipient>::make();
    // Watches the recipient without owning it, so a failed promote proves that freed.clear()
    // dropped the last strong reference.
    wp<Recipient> watch(freed);
    EXPECT_TRUE(held->linkToDeath(kept, 1));
    EXPECT_TRUE(held->linkToDeath(freed, 2));
    freed.clear();
    EXPECT_FALSE(watch.promote());  // the link does not keep it alive
    // Must pass over the entry whose recipient is gone and still tell the other one.
    hw::testing::killObject(client);
    EXPECT_EQ(std::vector<uint64_t>{1}, kept->cookies);
}

TEST_F(HidlRuntime, CallbacksFromAWorkerRunOnTheWorkerAndFailAfterDeath) {
    auto client = sp<Callback>::make();
    ASSERT_TRUE(proxy->setCallback(client).isOk());
    sp<ITestCallback> held;
    {
        std::lock_guard<std::mutex> g(service->lock);
        held = service->callback;
    }
    std::atomic<int> ok{0}, failed{0};
    // Opened by the worker after its 50th call has returned, so the kill cannot come before 50
    // calls succeeded.
    Gate half;
    std::thread worker([&] {
        for (int i = 1; i <= 100; ++i) {
            (held->onValue(i).isOk() ? ok : failed)++;
            if (i == 50) half.open();
        }
    });
    half.wait();
    hw::testing::killObject(held);  // a proxy kills its object too
    worker.join();
    // Each of the 100 calls ends one way or the other, whether the kill lands between calls or
    // during one.
    EXPECT_EQ(100, ok.load() + failed.load());
    // A call reported as ok ran the client once, and one reported as failed did not run it at all.
    EXPECT_EQ(ok.load(), client->calls.load());
    EXPECT_GE(ok.load(), 50);
}

TEST_F(HidlRuntime, KilledServiceLeavesTheRegistry) {
    auto recipient = sp<Recipient>::make();
    // Here the link goes the other way: the user of a service watches for the service to die.
    EXPECT_TRUE(proxy->linkToDeath(recipient, 9));
    hw::testing::killObject(service);
    EXPECT_EQ(std::vector<uint64_t>{9}, recipient->cookies);
    EXPECT_FALSE(proxy->add(1, 1).isOk());
    EXPECT_FALSE(ITestService::tryGetService());
    auto fresh = sp<Service>::make();
    // A dead object cannot be registered again, even under another name, so a new instance takes
    // over the default one.
    EXPECT_NE(::android::OK, service->registerAsService("other"));
    ASSERT_EQ(::android::OK, fresh->registerAsService());
    EXPECT_EQ(2, ITestService::getService()->add(1, 1));
}

// Two services and one callback are registered, with the name "second" used under both interfaces.
// Neither lookup may return the object of the other.
TEST(HidlRegistry, LookupsAreKeyedByDescriptorAndInstance) {
    hw::testing::resetRuntime();
    auto a = sp<Service>::make();
    auto b = sp<Service>::make();
    auto c = sp<Callback>::make();
    EXPECT_FALSE(ITestService::tryGetService());
    ASSERT_EQ(::android::OK, a->registerAsService());
    ASSERT_EQ(::android::OK, b->registerAsService("second"));
    ASSERT_EQ(::android::OK, c->registerAsService("second"));
    struct Case { const char* instance; IBase* served; };
    // Asking for the served object gives pointers that can be compared with a, b and c directly,
    // and a missing name gives null.
    for (const Case& k : {Case{"default", a.get()}, Case{"second", b.get()}, Case{"third", nullptr}}) {
        EXPECT_EQ(k.served, ITestService::tryGetService(k.instance, true).get()) << k.instance;
    }
    EXPECT_EQ(c.get(), ITestCallback::tryGetService("second", true).get());
    EXPECT_FALSE(ITestCallback::tryGetService("default"));
    // Re-registering replaces.
    ASSERT_EQ(::android::OK, b->registerAsService());
    EXPECT_EQ(b.get(), ITestService::tryGetService("default", true).get());
    hw::testing::resetRuntime();
}

TEST(HidlRegistry, GetServiceWaitsForARegistration) {
    hw::testing::resetRuntime();
    Gate looking;
    auto served = sp<Service>::make();
    // The registrar waits for the gate, which opens just before the lookup starts. The
    // registration may fall before or during the lookup, and getService has to find the object
    // either way.
    std::thread registrar([&] {
        looking.wait();
        served->registerAsService("late");
    });
    looking.open();
    sp<ITestService> found = ITestService::getService("late", true);
    registrar.join();
    EXPECT_EQ(served.get(), found.get());
    hw::testing::resetRuntime();
}

// Follows the pool through its life: a call made before any thread joins, service by a joined
// thread, the release, and calls made afterwards.
TEST(HidlPool, JoinBlocksUntilReleasedAndQueuedCallsThenFail) {
    hw::testing::resetRuntime();
    hw::configureRpcThreadpool(1, true);
    EXPECT_EQ(1u, hw::testing::configuredMaxThreads());
    EXPECT_TRUE(hw::testing::configuredCallerWillJoin());
    auto served = sp<Service>::make();
    ASSERT_EQ(::android::OK, served->registerAsService());
    sp<ITestService> proxy = ITestService::getService();

    // Nobody serves yet: a call waits, then fails when the pool is released.
    std::atomic<bool> waitingDone{false};
    Return<int32_t> early = 0;
    // add has no pool thread to run it yet, so the caller is a separate thread that may block
    // until one joins.
    std::thread caller([&] {
        early = proxy->add(1, 1);
        waitingDone = true;
    });

    std::atomic<bool> joinReturned{false};
    std::thread joiner([&] {
        hw::joinRpcThreadpool();
        joinReturned = true;
    });
    hw::testing::waitForJoinedThreads(1);
    // Returns because the joined thread served the waiting call. After this join, early can be
    // read without a lock.
    caller.join();
    EXPECT_TRUE(early.isOk());  // served once a thread joined
    EXPECT_EQ(2, int32_t(early));
    // Serving a call does not end the joining; that takes the release.
    EXPECT_FALSE(joinReturned.load());

    hw::testing::releaseRpcThreadpool();
    joiner.join();
    EXPECT_TRUE(joinReturned.load());
    EXPECT_EQ(0u, hw::testing::joinedThreadCount());
    // After the release both kinds of call fail at once instead of waiting for a thread that will
    // not come.
    EXPECT_FALSE(proxy->add(1, 1).isOk());
    EXPECT_FALSE(proxy->post(1).isOk());
    hw::joinRpcThreadpool();  // the release holds until reset
    hw::testing::resetRuntime();
}

TEST(HidlPool, ReleaseFailsACallStillQueued) {
    hw::testing::resetRuntime();
    auto served = sp<Service>::make();
    ASSERT_EQ(::android::OK, served->registerAsService());
    sp<ITestService> proxy = ITestService::getService();
    // Starts out as a good value, so isOk() being false later proves that the failed result was
    // assigned.
    Return<int32_t> r = 1;
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        r = proxy->add(1, 1);
        returned = true;
    });
    // No pool thread: the call can only end through the release.
    hw::testing::releaseRpcThreadpool();
    caller.join();
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(r.isOk());
    EXPECT_EQ(0, served->calls.load());
    hw::testing::resetRuntime();
}

TEST(HidlRefs, WeakReferencesPromoteOnlyWhileAStrongOneLives) {
    auto c = sp<Callback>::make();
    wp<ITestCallback> weak(c);
    EXPECT_EQ(c.get(), weak.promote().get());
    // The weak reference does not count, and the temporary from promote has already given back its
    // own.
    EXPECT_EQ(1, c->getStrongCount());
    c.clear();
    EXPECT_FALSE(weak.promote());
}

// In 50 rounds, four threads promote 200 times each while the main thread drops its own strong
// reference. A promote must either hold a live object or give null, even when it races with the
// last release.
TEST(HidlRefs, ConcurrentPromoteAndReleaseNeverReviveAnObject) {
    for (int round = 0; round < 50; ++round) {
        auto c = sp<Callback>::make();
        wp<ITestCallback> weak(c);
        std::atomic<int> promoted{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    // s keeps the object alive through onValue and is released at the end of each
                    // pass, so any of these threads may be the one that drops the last reference.
                    if (sp<ITestCallback> s = weak.promote()) {
                        s->onValue(1);
                        promoted++;
                    }
                }
            });
        }
        c.clear();
        for (auto& t : threads) t.join();
        // With c cleared and the threads joined no strong reference is left. How many promotes
        // succeeded depends on timing, so that number is not checked.
        EXPECT_FALSE(weak.promote());
        (void)promoted.load();
    }
}

}  // namespace
