/*
 * Serves calls and service lookups within one process. Callers queue work through runOnPool or
 * postToPool, and threads inside joinRpcThreadpool take it off the front and run it; one condition
 * variable wakes workers, waiting callers and threads that wait for joiners. A registry maps a
 * descriptor and instance to a service, while Node keeps an object's death state, death links and
 * cached proxies. Once the pool is released, new queued work is refused until resetRuntime clears
 * the flag.
 */
#include "hidl/transport.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>

namespace android {
namespace hardware {
namespace details {

bool Node::dead() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_dead;
}

// Checking m_dead and adding the link under one lock means that kill() either takes this link
// along or makes the call return false; no link can slip in after the notices went out.
bool Node::link(const sp<hidl_death_recipient>& recipient, uint64_t cookie, const wp<IBase>& who) {
    if (!recipient) return false;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_dead) return false;
    m_links.push_back(Link{wp<hidl_death_recipient>(recipient), cookie, who});
    return true;
}

// The cookie is not compared: two links that differ only in their cookie are both removed by one
// call.
bool Node::unlink(const sp<hidl_death_recipient>& recipient, const wp<IBase>& who) {
    // Must stay above the guard: locals are destroyed in reverse order, so the lock is released
    // before these entries are.
    std::vector<Link> dropped;  // released outside the lock
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_links.begin(); it != m_links.end();) {
        if (it->recipient.unsafe_get() == recipient.get() && it->who == who) {
            dropped.push_back(std::move(*it));
            it = m_links.erase(it);
        } else {
            ++it;
        }
    }
    return !dropped.empty();
}

// The first call takes all links with it under the lock, and later calls return early, so a link
// is notified at most once.
void Node::kill() {
    std::vector<Link> links;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_dead) return;
        m_dead = true;
        links.swap(m_links);
    }
    // Recipients run without the lock, so they may call link() or unlink() on this node. A link
    // already swapped out is still notified, although unlink() no longer finds it.
    for (const Link& l : links) {
        if (sp<hidl_death_recipient> r = l.recipient.promote()) r->serviceDied(l.cookie, l.who);
    }
}

sp<IBase> Node::cachedProxy(const std::string& key) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_proxies.begin(); it != m_proxies.end(); ++it) {
        if (it->first != key) continue;
        sp<IBase> proxy = it->second.promote();
        // An expired entry is dropped here and null returned. The iterator is invalid after the
        // erase, which is why the loop ends at once.
        if (!proxy) m_proxies.erase(it);
        return proxy;
    }
    return sp<IBase>();
}

void Node::cacheProxy(const std::string& key, const sp<IBase>& proxy) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_proxies.emplace_back(key, wp<IBase>(proxy));
}

namespace {

struct Task {
    std::function<void()> call;
    bool waited = false;
    bool started = false;
    bool done = false;
    bool failed = false;
    bool abandoned = false;
};

// The pool; `lock` guards every member.
struct Pool {
    std::mutex lock;
    // Shared by waiters with different conditions, so it needs notify_all: a single wakeup could
    // reach a thread that has no use for it.
    std::condition_variable changed;
    std::deque<std::shared_ptr<Task>> queue;
    bool released = false;
    size_t joined = 0;
    size_t maxThreads = 0;
    bool callerWillJoin = false;
};

Pool& pool() {
    static Pool p;
    return p;
}

// True while the thread is inside joinRpcThreadpool; runOnPool reads it to tell nested calls
// apart.
thread_local bool t_poolThread = false;

void runTask(Task& task) {
    try {
        task.call();
    } catch (...) {
        // A throwing method fails the transaction instead of the pool thread.
        task.failed = true;
    }
}

// `lock` guards the map; `changed` wakes waiting lookups.
struct Registry {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::pair<std::string, std::string>, sp<IBase>> services;
};

Registry& registry() {
    static Registry r;
    return r;
}

constexpr auto kGetServiceWait = std::chrono::seconds(5);

}  // namespace

// Runs the call and waits for it; false means that it threw or never started. A pool thread must
// not queue and wait: if it were the only one joined, it would wait for itself.
bool runOnPool(const std::function<void()>& call) {
    if (t_poolThread) {
        // A nested call from the serving thread runs on that same thread.
        Task task;
        task.call = call;
        runTask(task);
        return !task.failed;
    }
    Pool& p = pool();
    auto task = std::make_shared<Task>();
    task->call = call;
    task->waited = true;
    std::unique_lock<std::mutex> guard(p.lock);
    if (p.released) return false;
    p.queue.push_back(task);
    p.changed.notify_all();
    // After a release only a task that has not started is given up. A started one is waited for,
    // since its call may still use things the caller captured by reference.
    p.changed.wait(guard, [&] { return task->done || (p.released && !task->started); });
    if (!task->done) {
        task->abandoned = true;
        return false;
    }
    return !task->failed;
}

// Returns without waiting, so true only means queued: the outcome of the call is not reported, and
// a release may still drop it.
bool postToPool(std::function<void()> call) {
    Pool& p = pool();
    auto task = std::make_shared<Task>();
    task->call = std::move(call);
    std::lock_guard<std::mutex> guard(p.lock);
    if (p.released) return false;
    p.queue.push_back(std::move(task));
    p.changed.notify_all();
    return true;
}

status_t registerService(const char* descriptor, const std::string& instance, const sp<IBase>& service) {
    if (!service || service->hidl_node()->dead()) return UNKNOWN_ERROR;
    Registry& r = registry();
    sp<IBase> previous;  // released outside the lock
    {
        std::lock_guard<std::mutex> guard(r.lock);
        // Creates an empty slot for a new name; for a known name the new service replaces the old
        // one.
        sp<IBase>& slot = r.services[{descriptor, instance}];
        previous = slot;
        slot = service;
    }
    r.changed.notify_all();
    return OK;
}

// Returns null when nothing live is registered, with wait set only after five seconds have passed.
// The entry of a dead service counts as absent but stays in the map.
sp<IBase> lookupService(const char* descriptor, const std::string& instance, bool wait) {
    Registry& r = registry();
    std::unique_lock<std::mutex> guard(r.lock);
    sp<IBase> found;
    // Runs with the registry lock held and takes the node's lock inside it through dead().
    auto present = [&] {
        auto it = r.services.find({descriptor, instance});
        if (it == r.services.end() || it->second->hidl_node()->dead()) return false;
        found = it->second;
        return true;
    };
    if (wait) {
        r.changed.wait_for(guard, kGetServiceWait, present);
    } else {
        present();
    }
    return found;
}

}  // namespace details

void configureRpcThreadpool(size_t maxThreads, bool callerWillJoin) {
    details::Pool& p = details::pool();
    std::lock_guard<std::mutex> guard(p.lock);
    p.maxThreads = maxThreads;
    p.callerWillJoin = callerWillJoin;
}

// Turns the calling thread into a worker and returns only after a release. The lock is held except
// while a task runs, so other threads can queue and serve meanwhile.
void joinRpcThreadpool() {
    details::Pool& p = details::pool();
    details::t_poolThread = true;
    std::unique_lock<std::mutex> guard(p.lock);
    ++p.joined;
    p.changed.notify_all();
    for (;;) {
        p.changed.wait(guard, [&] { return p.released || !p.queue.empty(); });
        // Tested before the queue, so a release ends the loop even if work is left.
        if (p.released) break;
        std::shared_ptr<details::Task> task = p.queue.front();
        p.queue.pop_front();
        if (task->abandoned) continue;
        task->started = true;
        guard.unlock();
        details::runTask(*task);
        task->call = nullptr;  // drops what a oneway call held, outside the lock
        guard.lock();
        // Set under the lock after the call ended, so a waiter that sees it also sees the value
        // runTask wrote to failed without the lock.
        task->done = true;
        if (task->waited) p.changed.notify_all();
    }
    --p.joined;
    p.changed.notify_all();
    details::t_poolThread = false;
}

namespace testing {

void killObject(const sp<IBase>& object) {
    if (object) object->hidl_node()->kill();
}

bool setTransportFailure(const sp<IBase>& proxy, bool fail) {
    auto* base = dynamic_cast<details::ProxyBase*>(proxy.get());
    if (!base) return false;
    base->setTransportFailure(fail);
    return true;
}

// Setting the flag and emptying the queue in one locked step leaves no queued task to start. It
// does not wait for the workers to leave; running tasks still finish.
void releaseRpcThreadpool() {
    details::Pool& p = details::pool();
    std::deque<std::shared_ptr<details::Task>> dropped;  // destroyed outside the lock
    {
        std::lock_guard<std::mutex> guard(p.lock);
        p.released = true;
        dropped.swap(p.queue);
    }
    p.changed.notify_all();
}

void resetRuntime() {
    details::Pool& p = details::pool();
    {
        std::lock_guard<std::mutex> guard(p.lock);
        p.released = false;
        p.maxThreads = 0;
        p.callerWillJoin = false;
    }
    details::Registry& r = details::registry();
    // Lives outside the block below, so service destructors run after the registry lock is
    // released.
    std::map<std::pair<std::string, std::string>, sp<IBase>> dropped;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        dropped.swap(r.services);
    }
}

size_t joinedThreadCount() {
    details::Pool& p = details::pool();
    std::lock_guard<std::mutex> guard(p.lock);
    return p.joined;
}

// Also returns on a release, so the count may not have been reached.
void waitForJoinedThreads(size_t count) {
    details::Pool& p = details::pool();
    std::unique_lock<std::mutex> guard(p.lock);
    p.changed.wait(guard, [&] { return p.joined >= count || p.released; });
}

bool isPoolThread() { return details::t_poolThread; }

size_t configuredMaxThreads() {
    details::Pool& p = details::pool();
    std::lock_guard<std::mutex> guard(p.lock);
    return p.maxThreads;
}

bool configuredCallerWillJoin() {
    details::Pool& p = details::pool();
    std::lock_guard<std::mutex> guard(p.lock);
    return p.callerWillJoin;
}

}  // namespace testing
}  // namespace hardware
}  // namespace android
